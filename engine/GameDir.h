// What choosing a game directory finds there: the installed version and the
// patch files of the working directory that follow it. The dialog and
// qd4tool both take a directory through this one function.
#pragma once

#include <optional>
#include <string>

namespace qd4 {

// Shown when the chosen directory holds no version.
extern const char kNoVersionMessage[];

struct CGameDirState {
    std::string strGameDir;
    int nCurBuild = 0;
    std::string strGameInfo;
    int nLastPatch = 0;   // 0 when no patch was found, else above nCurBuild
    std::string strPatchInfo;
};

// Reads the installed version of strDir's update.ini and probes the working
// directory for the patches after it. std::nullopt when there is no version;
// the caller then reports kNoVersionMessage and forgets the directory.
std::optional<CGameDirState> ExamineGameDir(const std::string& strDir);

} // namespace qd4
