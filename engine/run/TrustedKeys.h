// The public keys a run trusts: minisign key files from the key directories
// and those named one by one.
#pragma once

#include "engine/ApplyOptions.h"
#include "engine/format/Minisign.h"

#include <string>
#include <vector>

namespace qd4 {

struct CTrustedKeys {
    std::vector<CMinisignKey> keys;
    // The key file that could not be taken, empty when all were. A key that
    // cannot be read must not leave a run believing that none is trusted.
    std::string strBadFile;
};

// Reads every *.pub file (or link to one) of options.trustedKeyDirs, in
// name order, and every file of options.trustedKeyFiles, through
// options.pPosix. A directory that is missing, or that this user may not
// open, holds no key; one that cannot be listed otherwise, or a key file
// that cannot be read or parsed, stops the loading and is named in
// strBadFile.
CTrustedKeys LoadTrustedKeys(const CApplyOptions& options);

} // namespace qd4
