#include "engine/UpdateRun.h"

#include "engine/PatchReader.h"
#include "engine/UpdateUi.h"
#include "engine/Version.h"
#include "platform/MessageStyle.h"

#include <cstdio>

namespace qd4 {

bool RunUpdate(IUpdateUi& ui, const std::string& strGameDir, int nCurBuild, int nLastPatch,
               const CApplyOptions& options)
{
    // The order of these tests decides which message a state gets.
    if (strGameDir.empty()) {
        ui.ShowMessage("请先选择游戏目录", MB_OK);
        return false;
    }
    if (nLastPatch < 1) {
        ui.ShowMessage("当前目录没有发现新补丁", MB_OK);
        return false;
    }
    // A last patch at or below the installed build would leave the run with no
    // version text to report, so it is refused like a build with no successor
    // (which also keeps nCurBuild + 1 from overflowing).
    if (nCurBuild < 0 || nLastPatch <= nCurBuild) {
        ui.ShowMessage("不需要更新", MB_OK);
        return false;
    }
    const int nFirst = nCurBuild + 1;

    std::string strSeparatedDir = strGameDir;
    if (strSeparatedDir.back() != '/')
        strSeparatedDir += '/';

    ui.ShowMessage("请确认游戏不在运行!", MB_OK);

    char szVersion[256] = "";
    // Counting up to the bound rather than past it keeps a bound of INT_MAX
    // from overflowing.
    for (int nBuild = nFirst;; ++nBuild) {
        std::snprintf(szVersion, sizeof szVersion, "2.0.%d", nBuild);
        const PackedVersion nVersion = ParseVersion(szVersion);
        const std::string strPatchName = PatchFileName(nBuild);
        ui.ShowPatchInfo("正在更新 " + strPatchName);
        if (!ApplyPatchFile(ui, strPatchName, nVersion, ".", strSeparatedDir, options)) {
            ui.ShowMessage("更新失败!", MB_OK);
            return false;
        }
        if (nBuild == nLastPatch)
            break;
    }

    ui.ShowPatchInfo(std::string("更新成功到 ") + szVersion);
    ui.ShowMessage("更新成功!", MB_OK);
    return true;
}

} // namespace qd4
