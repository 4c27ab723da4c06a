#include "engine/UpdateRun.h"

#include "engine/GameDirLock.h"
#include "engine/PatchReader.h"
#include "engine/UpdateUi.h"
#include "engine/Version.h"
#include "platform/MessageStyle.h"

namespace qd4 {

bool RunUpdate(IUpdateUi& ui, const std::string& strGameDir, int nCurBuild, int nLastPatch)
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
    std::string strSeparatedDir = strGameDir;
    if (strSeparatedDir.back() != '/')
        strSeparatedDir += '/';

    // Held to the end of the run: a second program never writes here at the
    // same time, and never sees a patch half applied.
    CGameDirLock lock;
    if (lock.Enter(ui, strSeparatedDir) != CGameDirLock::Result::Entered)
        return false;
    if (lock.Recovered()) {
        // Another run broke off since the directory was chosen: start from
        // the build it left behind.
        const std::string strVersion = ReadInstalledVersion(strSeparatedDir);
        if (!strVersion.empty())
            nCurBuild = BuildOf(ParseVersion(strVersion));
        if (nLastPatch <= nCurBuild) {
            ui.ShowMessage("不需要更新", MB_OK);
            return false;
        }
    }
    const int nFirst = nCurBuild + 1;

    ui.ShowMessage("请确认游戏不在运行!", MB_OK);

    // Counting up to the bound rather than past it keeps a bound of INT_MAX
    // from overflowing.
    for (int nBuild = nFirst;; ++nBuild) {
        const PackedVersion nVersion = PackBuild(nBuild);
        const std::string strPatchName = PatchFileName(nBuild);
        ui.ShowPatchInfo("正在更新 " + strPatchName);
        if (!ApplyPatchFile(ui, strPatchName, nVersion, ".", strSeparatedDir)) {
            ui.ShowMessage("更新失败!", MB_OK);
            return false;
        }
        if (nBuild == nLastPatch)
            break;
    }

    ui.ShowPatchInfo("更新成功到 " + FormatVersion(nLastPatch));
    ui.ShowMessage("更新成功!", MB_OK);
    return true;
}

} // namespace qd4
