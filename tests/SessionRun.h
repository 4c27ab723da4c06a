// The tests' way into the engine: the product's own, through a session on
// the game directory (its lock, the recovery of an unfinished patch, the
// private copies of the patches and their signatures), with the game and
// patch folders named by path.
#pragma once

#include "engine/ApplyOptions.h"
#include "engine/format/PatchFormat.h"

#include <string>

namespace qd4 {
class CGameDirSession;
class IUpdateUi;
}

namespace qd4::test {

// A run over the patches found in strPatchDir, from nCurBuild + 1 to
// nLastPatch, on strGameDir; what RunUpdate gives. An empty strGameDir is
// no directory chosen. A directory that cannot be entered gives false, its
// message shown; an unfinished patch that entering recovers makes the run
// start from the build it left behind.
bool RunUpdateInSession(IUpdateUi& ui, const std::string& strPatchDir, const std::string& strGameDir, int nCurBuild,
                        int nLastPatch, const CApplyOptions& options = CApplyOptions());

// Applies the one patch file strPatchName of strPatchDir (whatever the ASCII
// case of its name), carrying nVersion, to strGameDir as a run applies each
// of its patches: from a private copy, signed by a trusted key when any is.
// True when applied; false after the message has been shown, also when the
// directory cannot be entered.
bool ApplyPatchInSession(IUpdateUi& ui, const std::string& strPatchName, PackedVersion nVersion,
                         const std::string& strPatchDir, const std::string& strGameDir,
                         const CApplyOptions& options = CApplyOptions());

// Applies the one record at pSec (laid out as in PatchFormat.h) to strGameDir
// as a transaction of its own: committed when applied, undone otherwise;
// false after the message has been shown, also when the directory cannot be
// entered. File errors pass out.
bool ApplyRecordInSession(IUpdateUi& ui, const std::string& strPatchName, const std::string& strGameDir,
                          const unsigned char* pSec, const CApplyOptions& options = CApplyOptions());
// The same in a session already entered, for a test whose faults are to
// reach the record and not the entering.
bool ApplyRecordInSession(IUpdateUi& ui, CGameDirSession& session, const std::string& strPatchName,
                          const unsigned char* pSec);

} // namespace qd4::test
