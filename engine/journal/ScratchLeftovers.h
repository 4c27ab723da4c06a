// What a patch cut short by a power cut can leave that its journal does not
// list: the journal entry of a hidden temporary or kept file is handed to the
// file before the file is made but synced only later, so the file can
// outlive its entry.
#pragma once

namespace qd4 {

class CPosixCalls;

// Removes every regular file beneath nGameFd named as the program names its
// temporary and kept files (IsScratchLeaf in engine/journal/PatchTransaction.h):
// no record may name such a file, so each is the program's, and with the
// journal carried out none is still needed. The walk follows no link, skips
// the program's own folders (the journal's among them) and goes no deeper
// than 256 levels. Nothing else is touched; what cannot be removed stays.
// Never throws a file error.
void RemoveScratchLeftovers(CPosixCalls& calls, int nGameFd);

} // namespace qd4
