#include "engine/run/GameDir.h"

#include "engine/run/TrustedKeys.h"
#include "engine/UpdateUi.h"
#include "platform/FileName.h"
#include "platform/MessageStyle.h"
#include "platform/Messages.h"
#include "platform/Posix.h"

#include <utility>
#include <vector>

namespace qd4 {

namespace {

// The working directory by its absolute path, "." when it cannot be told.
std::string WorkingDirectory()
{
    const std::string strCwd = CurrentDirectory();
    return strCwd.empty() ? std::string(".") : strCwd;
}

// Whether strDir is the game directory its session holds.
bool IsGameDir(CPosixCalls& calls, const std::string& strDir, const CGameDirectory& gameDir)
{
    struct stat a, b;
    return calls.Stat(strDir.c_str(), &a) == 0 && calls.FStat(gameDir.Fd(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

} // namespace

std::optional<CGameDirState> ExamineGameDir(IUpdateUi& ui, const std::string& strPatchDir, const std::string& strDir,
                                            GameDirRefusal* pRefusal, const CApplyOptions& options)
{
    CPosixCalls& calls = *options.pPosix;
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
    state.strPatchDir = strPatchDir.empty() ? WorkingDirectory() : strPatchDir;
    state.searchedDirs = {state.strPatchDir};
    // Patches in the game directory itself are read beneath its descriptor.
    CGameDirectory& gameDir = state.pSession->GameDir();
    const bool bInGameDir = IsGameDir(calls, state.strPatchDir, gameDir);
    state.chain = bInGameDir ? FindPatchChain(gameDir, state.strPatchDir, state.nCurBuild)
                             : FindPatchChain(calls, state.strPatchDir, state.nCurBuild);
    if (strPatchDir.empty() && state.chain.empty() && !bInGameDir) {
        state.searchedDirs.push_back(strDir);
        std::vector<CPatchFile> inGameDir = FindPatchChain(gameDir, strDir, state.nCurBuild);
        if (!inGameDir.empty()) {
            state.chain = std::move(inGameDir);
            state.strPatchDir = strDir;
        }
    }
    PatchesFound found =
        DescribePatches(state.nCurBuild, state.chain.empty() ? state.nCurBuild : state.chain.back().nBuild);
    state.nLastPatch = found.nLastPatch;
    state.strPatchInfo = std::move(found.strPatchInfo);
    const CTrustedKeys trusted = LoadTrustedKeys(options);
    state.strTrustedKeys = trusted.strBadFile.empty() ? TrustedKeysText(KeyComments(trusted.keys))
                                                      : TrustedKeyBadText(trusted.strBadFile, trusted.nBadErrno);
    return state;
}

std::string FormatPatchDirInfo(const CGameDirState& state)
{
    if (state.nLastPatch != 0 || state.searchedDirs.empty())
        return PatchDirText({state.strPatchDir});
    return PatchDirText(state.searchedDirs);
}

} // namespace qd4
