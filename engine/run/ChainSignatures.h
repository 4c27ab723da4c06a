// The detached signatures of patch files: each patch2.0.N.qd4 may have a
// minisign signature beside it, patch2.0.N.qd4.minisig, over the whole file.
// When a run trusts any key, every patch of its chain must carry a good
// signature by one of them before the first is applied.
#pragma once

#include "engine/ApplyOptions.h"
#include "engine/UpdateUi.h"
#include "engine/format/Minisign.h"
#include "engine/run/PatchChain.h"

#include <optional>
#include <string>
#include <vector>

namespace qd4 {

class CChainCopies;
class CGameDirSession;
class IUpdateUi;

enum class SignatureState {
    Unsigned,   // no signature file
    Good,       // signed by one of the keys
    Bad,        // a signature file that is too large, not one, or does not cover the file
    UnknownKey, // signed by a key not among them
};

struct CPatchSignature {
    SignatureState state = SignatureState::Unsigned;
    std::optional<CMinisignSignature> sig; // when the signature file parsed
    std::optional<CMinisignKey> key;       // the key that made it, when Good
};

// The path of strFileName's signature in strDir: its name with ".minisig"
// added, found whatever the ASCII case, as the patch is.
std::string SignaturePathOf(CPosixCalls& calls, const std::string& strDir, const std::string& strFileName);

// Checks the signature file sigFile over the patch file patchFile against
// keys, every call through calls. Throws std::bad_alloc.
CPatchSignature CheckPatchSignature(CPosixCalls& calls, const CFileToRead& patchFile, const CFileToRead& sigFile,
                                    const std::vector<CMinisignKey>& keys);

// The step of a run before its first write: loads the trusted keys of the
// session's options, naming through ui in a warning each file of a key
// folder that is not taken as a key, and, when any key is trusted, copies
// every one of patches through copies and checks its signature over the
// copy (found beside the patch as it was found: beneath the game directory,
// for a patch found there). Nothing when the run may go on: no key is
// trusted, or every patch is signed by one, which ui then hears through
// ShowSignatureChecked; the bytes checked are then those copies hold.
// Otherwise the one message naming the patch (a missing signature, a bad
// one, an unknown key, a patch that changed while read) or the key folder
// or file that could not be read, and why.
CUpdateResult CheckChainSignatures(IUpdateUi& ui, CGameDirSession& session, const std::vector<CPatchFile>& patches,
                                   CChainCopies& copies);

} // namespace qd4
