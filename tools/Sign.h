// Signing a patch file as the minisign tool does, for publishers who do not
// have it.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>

namespace qd4::tool {

struct CSignRequest {
    std::string strKeyPath;   // a minisign secret key file
    std::string strPatchPath; // the file to sign
};

// Asks for the secret key's password; std::nullopt when none can be had.
using PasswordSource = std::function<std::optional<std::string>()>;

// Writes strPatchPath.minisig, a prehashed minisign signature of the whole
// file by the key of strKeyPath with a trusted comment as minisign's
// default ("timestamp:SECONDS\tfile:NAME\thashed"); an existing one is
// replaced, and the file appears only when whole. The password is asked of
// readPassword only when the key has one. Says what was signed on out and
// returns 0; returns 1 after a message on err, with nothing written, when
// the key cannot be read or opened (a wrong password) or the file cannot be
// read or the signature written.
int SignPatch(const CSignRequest& request, const PasswordSource& readPassword, std::ostream& out, std::ostream& err);

// The password from the terminal without echo when standard input is one,
// else the first line of standard input.
std::optional<std::string> ReadPasswordFromInput();

} // namespace qd4::tool
