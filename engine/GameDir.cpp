/*
 * Turns a chosen game directory into a CGameDirState, or std::nullopt when update.ini yields no
 * version string; otherwise the parsed build drives the game text and the search for later
 * patches.
 */
#include "engine/GameDir.h"

#include "engine/Version.h"

namespace qd4 {

const char kNoVersionMessage[] =
    "你所选择的目录没找到版本信息，请确定在该目录的update.ini文件中有正确的版本信息！";

std::optional<CGameDirState> ExamineGameDir(const std::string& strDir)
{
    const std::string strVersion = ReadInstalledVersion(strDir);
    if (strVersion.empty())
        return std::nullopt;

    CGameDirState state;
    state.strGameDir = strDir;
    // The build found here is the one the patch search starts after.
    state.nCurBuild = BuildOf(ParseVersion(strVersion));
    state.strGameInfo = FormatGameInfo(state.nCurBuild);
    PatchesFound found = DescribePatches(state.nCurBuild, FindLastPatch(state.nCurBuild));
    state.nLastPatch = found.nLastPatch;
    state.strPatchInfo = std::move(found.strPatchInfo);
    return state;
}

} // namespace qd4
