// The update run: every patch from the installed build + 1 to the last patch
// build, in rising order, stopping at the first failure.
#pragma once

#include "engine/run/PatchChain.h"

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

} // namespace qd4
