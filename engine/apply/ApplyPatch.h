// Applying one patch file to the game directory as one transaction: its
// records one at a time, then the commit, or the undo on any other end.
#pragma once

#include "engine/ApplyOptions.h"
#include "engine/format/PatchFormat.h"
#include "platform/FileToRead.h"

#include <string>

namespace qd4 {

class CGameDirectory;
class IUpdateUi;

// Applies the patch file patchFile to the game directory gameDir, every
// file-system call through options.pPosix; strPatchName names it in
// messages. Returns true when every record was applied and the body ended;
// false after a failure that has been shown through ui. File errors of
// section application and exhausted memory pass out as exceptions.
// The patch is one transaction: it commits only when its body has ended
// normally, and any other end takes back what its records did.
// Progress goes to ui counted within this one file (nTotal its size). When
// ui asks for a stop, before a record or between the pieces of a large one,
// the patch information text becomes "正在撤销 " and the patch's name, the
// patch is taken back, and the result is false with no further message.
// REQUIRES: the caller holds the game directory's lock.
bool ApplyPatchFile(IUpdateUi& ui, CGameDirectory& gameDir, const std::string& strPatchName, PackedVersion nVersion,
                    const CFileToRead& patchFile, const CApplyOptions& options);

} // namespace qd4
