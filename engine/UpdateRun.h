// The update run: every patch from the installed build + 1 to the last patch
// build, in rising order, stopping at the first failure.
#pragma once

#include "engine/PatchReader.h"

#include <string>

namespace qd4 {

class IUpdateUi;

// Returns true when every patch was applied; false when the run refused to
// begin or a patch failed (each shown through ui). Exceptions of the patch
// reader pass out unchanged.
bool RunUpdate(IUpdateUi& ui, const std::string& strGameDir, int nCurBuild, int nLastPatch,
               const CApplyOptions& options = CApplyOptions());

} // namespace qd4
