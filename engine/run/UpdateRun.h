// The update run: every patch from the installed build + 1 to the last patch
// build, in rising order, stopping at the first failure.
#pragma once

#include "engine/apply/ApplyPatch.h"

#include <string>

namespace qd4 {

class IUpdateUi;

// The patch files are looked for in strPatchDir; every file-system call goes
// through options.pPosix. Returns true when every patch was applied; false
// when the run refused to begin, a patch failed (each shown through ui) or ui
// asked for a stop (then "更新失败!" is not shown). Progress goes to ui over
// the whole chain: nTotal is the size of all its patch files. Exceptions of
// the patch reader pass out unchanged.
bool RunUpdate(IUpdateUi& ui, const std::string& strPatchDir, const std::string& strGameDir, int nCurBuild,
               int nLastPatch, const CApplyOptions& options = CApplyOptions());

} // namespace qd4
