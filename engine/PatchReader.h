// Reading a patch file and applying its records one at a time.
#pragma once

#include "engine/PatchFormat.h"

#include <bzlib.h>
#include <cstddef>
#include <cstdio>
#include <string>

namespace qd4 {

class IUpdateUi;

// The storage of one record. It grows without zero-filling the new bytes and
// through realloc, so that a large buffer is extended in place rather than
// copied into a second one as large.
class CRecordBuffer {
public:
    CRecordBuffer() = default;
    CRecordBuffer(const CRecordBuffer&) = delete;
    CRecordBuffer& operator=(const CRecordBuffer&) = delete;
    ~CRecordBuffer();

    unsigned char* Data() { return m_pData; }
    const unsigned char* Data() const { return m_pData; }
    std::size_t Size() const { return m_nSize; }
    std::size_t Capacity() const { return m_nCapacity; }

    // Makes room for nCapacity bytes, keeping the content; the storage may
    // move. Throws std::bad_alloc.
    void Reserve(std::size_t nCapacity);
    // Sets the size, reserving as needed; bytes beyond the old size are
    // indeterminate until written.
    void Resize(std::size_t nSize);
    // Frees the storage; the buffer is then empty.
    void Release();

private:
    unsigned char* m_pData = nullptr;
    std::size_t m_nSize = 0;
    std::size_t m_nCapacity = 0;
};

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
    // The end is the same wherever libbz2 happens to report it: a stream that
    // ends right after a complete record, or after no more than 13 further
    // bytes, ends the body. A stream that ends within a record's name or
    // length fields, or before its payload is complete, is a read failure.
    // A record larger than UpdateSec::kMaxRecordSize is refused unread, and
    // the buffer grows only as the record's bytes arrive, so a length that
    // the stream does not back costs no memory.
    const unsigned char* ReadUpdateSec();

    PackedVersion m_nVersion = 0;
    std::FILE* m_pFile = nullptr;
    BZFILE* m_pBzFile = nullptr;
    PatchHeader m_header;
    std::string m_strName;
    std::string m_strError;
    CRecordBuffer m_buffer;
    bool m_bEnd = false;
    // libbz2 has reported the end of the stream; no further read may ask it
    // for bytes.
    bool m_bStreamEnd = false;

    // A payload larger than this is not read by ReadUpdateSec: the
    // record it returns ends with dwDataLength, and m_nPayloadLeft counts the
    // bytes still to be taken with ReadPayload. 0 keeps every record whole.
    std::size_t m_nStreamAbove = 0;
    std::uint64_t m_nPayloadLeft = 0;

    // Reads the next nCount bytes of the current record's payload. False,
    // with m_strError set, when the stream cannot deliver them.
    // REQUIRES: nCount <= m_nPayloadLeft.
    bool ReadPayload(void* pBuf, std::size_t nCount);

    // How many bytes of the patch file have been read so far, header
    // included; 0 before Open.
    std::uint64_t GetCompressedPosition() const;

private:
    std::size_t ReadBody(std::size_t nOffset, std::size_t nCount, int& nCode);
    const unsigned char* FailRead(const char* pszText);
    bool FailOpen(const char* pszFormat);
};

// Applies the patch file strPatchDir + "/" + strPatchName to strGameDir
// (which ends in '/'). Returns true when every record was applied and the
// body ended; false after a failure that has been shown through ui. File
// errors of section application and exhausted memory pass out as exceptions.
// Progress goes to ui counted within this one file (nTotal its size). When
// ui asks for a stop before a record, the patch information text becomes
// "正在撤销 " and the patch's name, and the result is false with no message.
bool ApplyPatchFile(IUpdateUi& ui, const std::string& strPatchName, PackedVersion nVersion,
                    const std::string& strPatchDir, const std::string& strGameDir);

} // namespace qd4
