// Checking an installation against the manifest of the patch that made its
// build.
#pragma once

#include <ostream>
#include <string>

namespace qd4::tool {

struct CVerifyRequest {
    // Where patch2.0.N.qd4 is looked for; empty: the working directory, then
    // the game directory.
    std::string strPatchDir;
    std::string strGameDir;
    bool bJson = false;
    bool bProgress = false; // a progress line on standard error
};

// Reads the installed build N from the game directory's update.ini, takes
// the manifest of patch2.0.N.qd4 in the patch directory and compares every
// file of its listing with the game directory, found as the update program
// finds a record's name. Writes each file that is missing or differs (with
// the expected and found lengths) and a summary to out, or one JSON
// document with bJson. Returns 0 when every file matches, 1 when some
// differ or the check cannot be made (no version, no patch, no manifest:
// the reason goes to err, and into the JSON document as "error").
int VerifyInstallation(const CVerifyRequest& request, std::ostream& out, std::ostream& err);

} // namespace qd4::tool
