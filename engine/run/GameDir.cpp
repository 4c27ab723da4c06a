#include "engine/run/GameDir.h"

#include "engine/run/GameDirLock.h"
#include "engine/UpdateUi.h"
#include "engine/run/Version.h"
#include "platform/MessageStyle.h"

namespace qd4 {

const char kNoVersionMessage[] =
    "你所选择的目录没找到版本信息，请确定在该目录的update.ini文件中有正确的版本信息！";

std::optional<CGameDirState> ExamineGameDir(IUpdateUi& ui, const std::string& strPatchDir, const std::string& strDir,
                                            GameDirRefusal* pRefusal, const CApplyOptions& options)
{
    CPosixCalls& calls = *options.pPosix;
    // update.ini is read only once no half-applied patch can be behind it.
    CGameDirLock lock(calls);
    GameDirRefusal refusal = GameDirRefusal::NoVersion;
    switch (lock.Enter(ui, strDir)) {
    case CGameDirLock::Result::Entered: break;
    case CGameDirLock::Result::Busy: refusal = GameDirRefusal::Busy; break;
    case CGameDirLock::Result::Unrecovered: refusal = GameDirRefusal::Unrecovered; break;
    }
    const std::string strVersion =
        refusal == GameDirRefusal::NoVersion ? ReadInstalledVersion(calls, strDir) : std::string();
    if (strVersion.empty()) {
        if (refusal == GameDirRefusal::NoVersion)
            ui.ShowMessage(kNoVersionMessage, MB_OK);
        if (pRefusal)
            *pRefusal = refusal;
        return std::nullopt;
    }

    CGameDirState state;
    state.strGameDir = strDir;
    state.nCurBuild = BuildOf(ParseVersion(strVersion));
    state.strGameInfo = FormatGameInfo(state.nCurBuild);
    PatchesFound found = DescribePatches(state.nCurBuild, FindLastPatch(calls, strPatchDir, state.nCurBuild));
    state.nLastPatch = found.nLastPatch;
    state.strPatchInfo = std::move(found.strPatchInfo);
    return state;
}

} // namespace qd4
