// Showing what a patch file holds.
#pragma once

#include "engine/ApplyOptions.h"

#include <ostream>
#include <string>

namespace qd4::tool {

// Reads the whole patch file at strPath with the patch reader and writes its
// header, one line per record and a summary to out, or with bJson the same as
// one JSON document. Returns 0 when the update program would take the file
// record by record to the end; otherwise 1, after writing the reader's text
// (or the text the program shows for an invalid record, or for a version
// that differs from the one in a name like patch2.0.N.qd4) to err, and in the
// JSON document as "error". Records before a damaged place are still listed.
// Then the manifest's summary and the state of the signature beside the
// file, checked against the trusted keys of options; neither changes the
// result.
int ListPatch(const std::string& strPath, bool bJson, std::ostream& out, std::ostream& err,
              const CApplyOptions& options = CApplyOptions());

} // namespace qd4::tool
