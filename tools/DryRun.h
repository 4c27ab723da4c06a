// `qd4tool apply --dry-run`: what applying the chain would do and the disk
// space it would need, found by decoding every patch and writing nothing.
#pragma once

#include "engine/ApplyOptions.h"

#include <string>

namespace qd4::tool {

// For each patch from nCurBuild + 1 to nLastPatch in strPatchDir, prints on
// standard output the files it would add, replace and edit and the folders
// it would make under strGameDir, the bytes it would write and the extra
// space its transaction needs at most (new files beside the old ones they
// replace, the journal's copy of what edits overwrite, growth), then the
// peak over the chain against the free space of strGameDir's file system.
// Returns 0 when it fits; 1 after a patch that cannot be read (its message on
// standard error) or with "磁盘空间不足" when it does not fit.
int RunDryRun(const std::string& strPatchDir, const std::string& strGameDir, int nCurBuild, int nLastPatch,
              const CApplyOptions& options);

} // namespace qd4::tool
