// Reading a patch file: its header, then its records one at a time.
#pragma once

#include "engine/ApplyOptions.h"
#include "engine/UpdateError.h"
#include "engine/format/BlockDecoder.h"
#include "engine/format/PatchFormat.h"
#include "platform/File.h"
#include "platform/FileToRead.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace qd4 {

// The first step of a growing record buffer; a record no larger gets its
// exact size at once.
constexpr std::size_t kRecordFirstStep = std::size_t(1) << 20;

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

// Owns an open patch file, the decoder of its body and the buffer of the
// current record. The destructor stops the decoder, then closes the file.
class CPatchReader {
public:
    // nVersion is the version the header must carry; strName names the file
    // in messages. An ADDF payload larger than nStreamAbove (with
    // bStreamEditLists, a MODI's edit list too) is not read by
    // ReadUpdateSec: the record it returns ends with dwDataLength, and
    // GetPayloadLeft() counts the bytes still to be taken with ReadPayload.
    // 0 keeps every record whole. The file is read through options.pPosix,
    // its body decoded by options.nThreads (see MakeBodyDecoder).
    CPatchReader(PackedVersion nVersion, std::string strName, std::size_t nStreamAbove = 0,
                 const CApplyOptions& options = CApplyOptions(), bool bStreamEditLists = false);
    CPatchReader(const CPatchReader&) = delete;
    CPatchReader& operator=(const CPatchReader&) = delete;
    virtual ~CPatchReader();

    // Opens file and checks its header, then starts decoding the body.
    // Only a regular file (or, by path, a link to one) is opened, without
    // waiting for a writer. Returns false with GetError() set (naming the
    // file). Opening again closes the file opened before.
    bool Open(const CFileToRead& file);

    // The next record, valid until the next call or the reader's end.
    // nullptr with IsEnd(): the body is over. nullptr otherwise: a read
    // failed and GetError() holds the message.
    // A stream that ends normally no more than 13 bytes after the last
    // record (a trailer), or empty, ends the body. One that ends right after
    // a record's data has no trailer: that record is returned, and the next
    // call fails with the header message (IsMissingTrailer()). One that ends
    // within a record's name or length fields, or right after its
    // dwDataLength, fails with the length message; one that ends before the
    // data is complete, with the data message.
    // A record larger than UpdateSec::kMaxRecordSize is refused unread, and
    // the buffer grows only as the record's bytes arrive, so a length that
    // the stream does not back costs no memory.
    const unsigned char* ReadUpdateSec();

    // Reads the next nCount bytes of the current record's payload. False,
    // with GetError() set, when the stream cannot deliver them, and when
    // nCount exceeds GetPayloadLeft(): nothing past the record is read, and
    // the payload left stays as it was.
    bool ReadPayload(void* pBuf, std::size_t nCount);

    bool IsEnd() const { return m_bEnd; }
    // Whether the last read failed because the body has no trailer: the
    // stream ended right after a record, and that is all that is wrong.
    bool IsMissingTrailer() const { return m_bNoTrailer; }
    const std::string& GetError() const { return m_strError; }
    // What to tell the player after GetError(): the cause of a failed open
    // (OsErrorCause), or, for a header, length or data that could not be
    // read, that the patch is damaged and should be downloaded again. Empty
    // when there is nothing to add.
    const std::string& GetErrorAdvice() const { return m_strAdvice; }
    // GetError(), then GetErrorAdvice() on a line of its own.
    std::string GetErrorWithAdvice() const;
    // The same as an error to show with nStyle, with the errno of a failed
    // open.
    CUpdateError GetUpdateError(unsigned nStyle) const;
    const PatchHeader& GetHeader() const { return m_header; }
    std::uint64_t GetPayloadLeft() const { return m_nPayloadLeft; }
    std::size_t GetBufferCapacity() const { return m_buffer.Capacity(); }
    // How many bytes of the patch file decoding has consumed so far, and
    // the file's size; 0 before Open.
    std::uint64_t GetCompressedPosition() const;
    std::uint64_t GetFileSize() const { return m_nFileSize; }

private:
    std::size_t ReadBody(std::size_t nOffset, std::size_t nCount);
    const unsigned char* FailRead(const char* pszText);
    const unsigned char* EndBody();
    bool FailOpen(std::string strText);
    void Close();

    const PackedVersion m_nVersion;
    const std::string m_strName;
    const std::size_t m_nStreamAbove;
    CPosixCalls& m_calls;
    const unsigned m_nThreads;
    const bool m_bStreamEditLists;
    CFile m_file;
    std::uint64_t m_nFileSize = 0;
    std::unique_ptr<IBodyDecoder> m_pDecoder;
    PatchHeader m_header;
    std::string m_strError;
    std::string m_strAdvice;
    int m_nErrno = 0;
    CRecordBuffer m_buffer;
    bool m_bEnd = false;
    bool m_bRecordRead = false; // a record has been returned
    bool m_bNoTrailer = false;
    std::uint64_t m_nPayloadLeft = 0;
};

} // namespace qd4
