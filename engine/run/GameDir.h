// What choosing a game directory finds there: the installed version and the
// patch files that follow it. The dialog and qd4tool both take a directory
// through this one function, and keep the session it opens for the run.
#pragma once

#include "engine/ApplyOptions.h"
#include "engine/run/GameDirSession.h"
#include "engine/run/PatchChain.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qd4 {

class IUpdateUi;

struct CGameDirState {
    // The directory held, locked, from the look to the end of the run.
    std::shared_ptr<CGameDirSession> pSession;
    std::string strGameDir;
    int nCurBuild = 0;
    std::string strGameInfo;
    int nLastPatch = 0;   // 0 when no patch was found, else above nCurBuild
    std::string strPatchInfo;
    std::vector<CPatchFile> chain; // the patches from nCurBuild + 1 to nLastPatch
    // The folder the run takes the patches from, and every folder that was
    // looked in, in order, for the player to see.
    std::string strPatchDir;
    std::vector<std::string> searchedDirs;
    // Which keys a run would trust (their comments), that none is, or the
    // key folder or file that would stop it: for the player to see before
    // applying.
    std::string strTrustedKeys;
};

// Why a directory was not taken.
enum class GameDirRefusal {
    NoVersion,   // update.ini names no version
    Busy,        // another program is updating it
    Unrecovered, // an unfinished patch there could not be taken back
};

// Opens a session on strDir (its lock, and the recovery of an unfinished
// patch), then reads the installed version of its update.ini and probes
// strPatchDir for the patches after it, every call through options.pPosix.
// An empty strPatchDir is the default: the working directory (by its
// absolute path); when that holds no next patch, strDir itself, where the
// player of the Windows program kept them; then options.strDownloadDir. std::nullopt, with the
// reason in *pRefusal when given, when the directory is not taken; the
// session is then closed, and every message (a recovery, another program at
// work, no version) has been shown through ui.
std::optional<CGameDirState> ExamineGameDir(IUpdateUi& ui, const std::string& strPatchDir, const std::string& strDir,
                                            GameDirRefusal* pRefusal = nullptr,
                                            const CApplyOptions& options = CApplyOptions());

// Looks again at the directory pSession holds, as ExamineGameDir does
// after entering it: for a front end that shows what a run left behind
// without letting the directory go. std::nullopt, with kNoVersionMessage
// shown, when its update.ini names no version any more.
std::optional<CGameDirState> LookAgain(IUpdateUi& ui, std::shared_ptr<CGameDirSession> pSession,
                                       const std::string& strPatchDir, const std::string& strDir);

// "补丁目录：" and the folder the patches are taken from, or, when none
// was found, every folder looked in.
std::string FormatPatchDirInfo(const CGameDirState& state);

} // namespace qd4
