// Reading a patch file and applying its records one at a time.
#pragma once

#include "engine/PatchFormat.h"

#include <bzlib.h>
#include <cstdio>
#include <string>
#include <vector>

namespace qd4 {

class IUpdateUi;

// Owns an open patch file, libbz2's read handle on it and the buffer of the
// current record. The destructor closes the stream, then the file.
class CPatchReader {
public:
    CPatchReader() = default;
    CPatchReader(const CPatchReader&) = delete;
    CPatchReader& operator=(const CPatchReader&) = delete;
    virtual ~CPatchReader();

    // Opens strPath and checks its header against m_nVersion, then opens the
    // bzip2 stream. Returns false with m_strError set (naming m_strName).
    bool Open(const std::string& strPath);

    // The next record, valid until the next call or the reader's end.
    // nullptr with m_bEnd set: the body is over. nullptr with m_bEnd clear: a
    // read failed and m_strError holds the message.
    const unsigned char* ReadUpdateSec();

    PackedVersion m_nVersion = 0;
    std::FILE* m_pFile = nullptr;
    BZFILE* m_pBzFile = nullptr;
    PatchHeader m_header;
    std::string m_strName;
    std::string m_strError;
    std::vector<unsigned char> m_buffer;
    bool m_bEnd = false;
};

// Applies the patch file strPatchDir + "/" + strPatchName to strGameDir
// (which ends in '/'). Returns true when every record was applied and the
// body ended; false after a failure that has been shown through ui. File
// errors of section application and exhausted memory pass out as exceptions.
bool ApplyPatchFile(IUpdateUi& ui, const std::string& strPatchName, PackedVersion nVersion,
                    const std::string& strPatchDir, const std::string& strGameDir);

} // namespace qd4
