// `qd4tool apply --dry-run`: what applying the chain would do and the disk
// space it would need, found by decoding every patch and writing nothing.
#pragma once

#include "engine/run/GameDirSession.h"
#include "engine/run/PatchChain.h"

#include <vector>

namespace qd4::tool {

// For each patch of chain, prints on standard output the files it would
// add, replace and edit and the folders it would make in the session's game
// directory, the bytes it would write and the extra space its transaction
// needs at most (new files beside the old ones they replace, the journal's
// copy of what edits overwrite, growth), then the peak over the chain
// against the free space of the directory's file system. The directory is
// read only beneath the session's descriptor, the patches read with its
// options. Returns 0 when it fits; 1 after a patch that cannot be read (its
// message on standard error) or with "磁盘空间不足" when it does not fit.
int RunDryRun(CGameDirSession& session, const std::vector<CPatchFile>& chain);

} // namespace qd4::tool
