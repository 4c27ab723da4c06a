/*
 * Opens a game directory and describes what a run there would do. ExamineGameDir opens a session
 * and hands it to LookAgain only when it is Entered; otherwise it records the refusal and drops
 * the session. LookAgain reads the installed version, then looks for the patch chain in order: the
 * given or working directory, the game directory, then the download folder, stopping at the first
 * that yields a chain. It fills a CGameDirState with the versions, the chain, the folders searched
 * and the trusted keys. FormatPatchDirInfo chooses which of those folders to show.
 */
#include "engine/run/GameDir.h"

#include "engine/Messages.h"
#include "engine/run/TrustedKeys.h"
#include "engine/run/Version.h"
#include "engine/UpdateUi.h"
#include "platform/FileName.h"
#include "platform/MessageStyle.h"
#include "platform/Posix.h"

#include <utility>
#include <vector>

namespace qd4 {

namespace {

// The working directory by its absolute path, "." when it cannot be told.
std::string WorkingDirectory()
{
    // CurrentDirectory gives an empty string when it cannot tell; "." still lets the search run,
    // relative to the working directory.
    const std::string strCwd = CurrentDirectory();
    return strCwd.empty() ? std::string(".") : strCwd;
}

// Whether two paths name one directory; false when either cannot be told.
bool IsSameDir(CPosixCalls& calls, const std::string& strA, const std::string& strB)
{
    // Comparing device and inode treats two spellings of one directory, or a link to it, as the
    // same.
    struct stat a, b;
    return calls.Stat(strA.c_str(), &a) == 0 && calls.Stat(strB.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

// Whether strDir is the game directory its session holds.
bool IsGameDir(CPosixCalls& calls, const std::string& strDir, const CGameDirectory& gameDir)
{
    // The held descriptor is compared rather than its path, so a path renamed or swapped after the
    // lock is judged by the directory actually held.
    struct stat a, b;
    return calls.Stat(strDir.c_str(), &a) == 0 && calls.FStat(gameDir.Fd(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

} // namespace

std::optional<CGameDirState> ExamineGameDir(IUpdateUi& ui, const std::string& strPatchDir, const std::string& strDir,
                                            GameDirRefusal* pRefusal, const CApplyOptions& options)
{
    // update.ini is read only once no half-applied patch can be behind it.
    auto pSession = std::make_shared<CGameDirSession>(ui, strDir, options);
    GameDirRefusal refusal = GameDirRefusal::NoVersion;
    switch (pSession->GetState()) {
    // The session moves into LookAgain; if that returns std::nullopt, the last reference drops and
    // the session closes.
    case CGameDirSession::State::Entered: return LookAgain(ui, std::move(pSession), strPatchDir, strDir);
    case CGameDirSession::State::Busy: refusal = GameDirRefusal::Busy; break;
    case CGameDirSession::State::Unrecovered: refusal = GameDirRefusal::Unrecovered; break;
    }
    // Returning drops pSession, closing the session and releasing its lock.
    if (pRefusal)
        *pRefusal = refusal;
    return std::nullopt;
}

std::optional<CGameDirState> LookAgain(IUpdateUi& ui, std::shared_ptr<CGameDirSession> pSession,
                                       const std::string& strPatchDir, const std::string& strDir)
{
    // With no version, the message is shown here, and the session closes when pSession goes at
    // return.
    const std::string strVersion = pSession->ReadInstalledVersion();
    if (strVersion.empty()) {
        ui.ShowMessage(kNoVersionMessage, MB_OK);
        return std::nullopt;
    }
    CPosixCalls& calls = *pSession->Options().pPosix;
    const std::string& strDownloadDir = pSession->Options().strDownloadDir;

    CGameDirState state;
    state.pSession = std::move(pSession);
    state.strGameDir = strDir;
    state.nCurBuild = BuildOf(ParseVersion(strVersion));
    state.strGameInfo = FormatGameInfo(state.nCurBuild);
    state.strPatchDir = strPatchDir.empty() ? WorkingDirectory() : strPatchDir;
    state.searchedDirs = {state.strPatchDir};
    // Patches in the game directory itself are read beneath its descriptor.
    CGameDirectory& gameDir = state.pSession->GameDir();
    // Patches in the held directory are read beneath its descriptor and get a strRelPath; those
    // found elsewhere are read by path.
    const bool bInGameDir = IsGameDir(calls, state.strPatchDir, gameDir);
    state.chain = bInGameDir ? FindPatchChain(gameDir, state.strPatchDir, state.nCurBuild)
                             : FindPatchChain(calls, state.strPatchDir, state.nCurBuild);
    if (strPatchDir.empty() && state.chain.empty() && !bInGameDir) {
        // Tried only for the default search, when the working directory gave nothing and is not
        // itself the game directory, which would already have been searched.
        state.searchedDirs.push_back(strDir);
        std::vector<CPatchFile> inGameDir = FindPatchChain(gameDir, strDir, state.nCurBuild);
        if (!inGameDir.empty()) {
            state.chain = std::move(inGameDir);
            state.strPatchDir = strDir;
        }
    }
    // The download folder comes last, and only when it is not one of those
    // already searched (a player may start the program from it).
    if (strPatchDir.empty() && state.chain.empty() && !strDownloadDir.empty() &&
        !IsSameDir(calls, strDownloadDir, state.strPatchDir) && !IsSameDir(calls, strDownloadDir, strDir)) {
        // state.strPatchDir is still the first folder here, since the chain is empty only when the
        // game directory gave nothing. searchedDirs then reads, for example, working directory,
        // game directory, downloads.
        state.searchedDirs.push_back(strDownloadDir);
        std::vector<CPatchFile> inDownloads = FindPatchChain(calls, strDownloadDir, state.nCurBuild);
        if (!inDownloads.empty()) {
            state.chain = std::move(inDownloads);
            state.strPatchDir = strDownloadDir;
        }
    }
    // An empty chain passes nCurBuild as the found build, so the difference is 0 and no patch is
    // reported, leaving nLastPatch at 0. With build 5 and a chain ending at 8, it reports the
    // range 6 to 8.
    PatchesFound found =
        DescribePatches(state.nCurBuild, state.chain.empty() ? state.nCurBuild : state.chain.back().nBuild);
    state.nLastPatch = found.nLastPatch;
    state.strPatchInfo = std::move(found.strPatchInfo);
    // Loaded here only for display; a bad key file shows its name and errno in place of the key
    // list.
    const CTrustedKeys trusted = LoadTrustedKeys(state.pSession->Options());
    state.strTrustedKeys = trusted.strBadFile.empty() ? TrustedKeysText(KeyComments(trusted.keys))
                                                      : TrustedKeyBadText(trusted.strBadFile, trusted.nBadErrno);
    return state;
}

std::string FormatPatchDirInfo(const CGameDirState& state)
{
    // Once a patch is found, only the folder used is shown; otherwise every folder searched is
    // shown.
    if (state.nLastPatch != 0 || state.searchedDirs.empty())
        return PatchDirText({state.strPatchDir});
    return PatchDirText(state.searchedDirs);
}

} // namespace qd4
