#include "engine/run/GameDir.h"

#include "engine/UpdateUi.h"
#include "platform/MessageStyle.h"

namespace qd4 {

const char kNoVersionMessage[] =
    "你所选择的目录没找到版本信息，请确定在该目录的update.ini文件中有正确的版本信息！";

std::optional<CGameDirState> ExamineGameDir(IUpdateUi& ui, const std::string& strPatchDir, const std::string& strDir,
                                            GameDirRefusal* pRefusal, const CApplyOptions& options)
{
    // update.ini is read only once no half-applied patch can be behind it.
    auto pSession = std::make_shared<CGameDirSession>(ui, strDir, options);
    GameDirRefusal refusal = GameDirRefusal::NoVersion;
    switch (pSession->GetState()) {
    case CGameDirSession::State::Entered: break;
    case CGameDirSession::State::Busy: refusal = GameDirRefusal::Busy; break;
    case CGameDirSession::State::Unrecovered: refusal = GameDirRefusal::Unrecovered; break;
    }
    const std::string strVersion =
        refusal == GameDirRefusal::NoVersion ? pSession->ReadInstalledVersion() : std::string();
    if (strVersion.empty()) {
        if (refusal == GameDirRefusal::NoVersion)
            ui.ShowMessage(kNoVersionMessage, MB_OK);
        if (pRefusal)
            *pRefusal = refusal;
        return std::nullopt;
    }

    CGameDirState state;
    state.pSession = std::move(pSession);
    state.strGameDir = strDir;
    state.nCurBuild = BuildOf(ParseVersion(strVersion));
    state.strGameInfo = FormatGameInfo(state.nCurBuild);
    state.chain = FindPatchChain(*options.pPosix, strPatchDir, state.nCurBuild);
    PatchesFound found =
        DescribePatches(state.nCurBuild, state.chain.empty() ? state.nCurBuild : state.chain.back().nBuild);
    state.nLastPatch = found.nLastPatch;
    state.strPatchInfo = std::move(found.strPatchInfo);
    return state;
}

} // namespace qd4
