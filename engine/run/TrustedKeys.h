// The public keys a run trusts: minisign key files from the key directories
// and those named one by one. They fail closed: a key the player installed
// and the program cannot read stops the run, it never counts as no key.
#pragma once

#include "engine/ApplyOptions.h"
#include "engine/format/Minisign.h"

#include <string>
#include <vector>

namespace qd4 {

struct CTrustedKeys {
    std::vector<CMinisignKey> keys;
    // The key folder or key file that could not be taken, empty when all
    // were, and why: its errno, 0 when it was read and is no key.
    std::string strBadFile;
    int nBadErrno = 0;
    // Files of the key folders that are not taken as keys, to be named in
    // a warning.
    std::vector<std::string> strayFiles;
};

// Reads every file whose name ends in ".pub" (whatever its ASCII case; or a
// link to one) of options.trustedKeyDirs, in name order, and every file of
// options.trustedKeyFiles, through options.pPosix. A directory that does not
// exist holds no key; one that exists and cannot be opened or listed (also
// for want of permission), or a key file that cannot be read or parsed,
// stops the loading and is named in strBadFile.
CTrustedKeys LoadTrustedKeys(const CApplyOptions& options);

// The comments of the keys, in the order loaded, each once.
std::vector<std::string> KeyComments(const std::vector<CMinisignKey>& keys);

} // namespace qd4
