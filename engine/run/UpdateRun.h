// The update run: every patch from the installed build + 1 to the last patch
// build, in rising order, stopping at the first failure.
#pragma once

#include "engine/ApplyOptions.h"
#include "engine/format/PatchFormat.h"
#include "engine/run/PatchChain.h"

#include <string>
#include <vector>

namespace qd4 {

class CGameDirSession;
class IUpdateUi;

// Applies the patches of chain (as ExamineGameDir found them) from nCurBuild
// + 1 to nLastPatch to the directory pSession holds, every file-system call
// through its options. pSession is null when no directory was chosen.
// Returns true when every patch was applied; false when the run refused to
// begin, a patch failed (each shown through ui) or ui asked for a stop (then
// "更新失败!" is not shown). Progress goes to ui over the whole chain:
// nTotal is the size of all its patch files. Exceptions of the patch reader
// pass out unchanged.
bool RunUpdate(IUpdateUi& ui, CGameDirSession* pSession, const std::vector<CPatchFile>& chain, int nCurBuild,
               int nLastPatch);

// The same for a directory named by its path, under a session of its own,
// with the patch files looked for in strPatchDir. An unfinished patch that
// entering recovers makes the run start from the build it left behind.
bool RunUpdate(IUpdateUi& ui, const std::string& strPatchDir, const std::string& strGameDir, int nCurBuild,
               int nLastPatch, const CApplyOptions& options = CApplyOptions());

// Applies the one patch file strPatchDir + "/" + strPatchName (whatever the
// ASCII case of its name) to strGameDir under a session of its own, from a
// private copy, signed by a trusted key when any is; false, with the message
// shown, also when the directory cannot be entered. See the ApplyPatchFile
// that takes a game directory.
bool ApplyPatchFile(IUpdateUi& ui, const std::string& strPatchName, PackedVersion nVersion,
                    const std::string& strPatchDir, const std::string& strGameDir,
                    const CApplyOptions& options = CApplyOptions());

} // namespace qd4
