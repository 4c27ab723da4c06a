// Writes patch files: a header, records, a trailer, through libbz2.
#pragma once

#include "engine/format/BodyCompressor.h"
#include "engine/format/PatchFormat.h"
#include "platform/File.h"
#include "platform/Posix.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qd4 {

struct CModiElement {
    std::int32_t nSeek = 0;
    std::string data;
};

struct CPatchRecord {
    std::uint32_t dwType = ADDF;
    std::uint32_t dwFinalLength = 0;
    std::string strName;        // the bytes of szName without its zero (GBK)
    std::string data;           // the payload as stored (for MODI: the edit list)

    // An ADDF record; dwFinalLength, which readers ignore, is the data's length.
    static CPatchRecord Add(std::string strName, std::string data);
    // A MODI record whose edit list is elements, in order.
    static CPatchRecord Modify(std::string strName, std::uint32_t dwFinalLength,
                               const std::vector<CModiElement>& elements);
};

// The bytes of one record as stored in the body.
std::string EncodeUpdateSec(const CPatchRecord& rec);

// Writes one patch file as a stream, so that no record has to be held in
// memory whole. The output appears at its path only when Finish succeeds;
// until then it is written under a temporary name beside it, which a failure
// or destruction without Finish removes, leaving any file of that name as it
// was. Every failure throws std::runtime_error and ends the writer: later
// calls throw as well.
class CPatchWriter {
public:
    // Creates the output and writes the header. nBlockSize is bzip2's block
    // size in units of 100 kB (1..9); nThreads compress blocks side by side
    // (MakeBodyCompressor), the file's bytes the same for any count. Every
    // file call goes through calls; the file is synced before it is put in
    // place.
    CPatchWriter(const std::string& strPath, const PatchHeader& header, int nBlockSize = 9, unsigned nThreads = 1,
                 CPosixCalls& calls = RealPosixCalls());
    CPatchWriter(const CPatchWriter&) = delete;
    CPatchWriter& operator=(const CPatchWriter&) = delete;
    virtual ~CPatchWriter();

    // Starts a record; its dwDataLength bytes of payload must follow through
    // WriteData before the next record or Finish. A record larger than a
    // reader can hold (UpdateSec::kMaxRecordSize) is refused.
    void WriteRecordHead(std::uint32_t dwType, std::uint32_t dwFinalLength, const std::string& strName,
                         std::uint32_t dwDataLength);
    // Payload of the current record, in pieces of any size; more than the
    // record declared is refused.
    void WriteData(const void* pData, std::size_t nSize);
    // Body bytes outside any record, for fixtures that need what no record
    // gives. Not within a record.
    void WriteRaw(const void* pData, std::size_t nSize);
    // Writes strTrailer (any length, none included), completes the stream,
    // writes strAfterStream behind it (a manifest block) and puts the file
    // in place.
    void Finish(const std::string& strTrailer, const std::string& strAfterStream = std::string());

private:
    void CheckOpen() const;
    void Compress(const void* pData, std::size_t nSize);
    void Flush();
    [[noreturn]] void Fail(const std::string& strWhat);
    void Abandon() noexcept;

    CPosixCalls& m_calls;
    std::string m_strPath;
    std::string m_strTempPath;
    CFile m_file;
    std::vector<unsigned char> m_out; // compressed bytes not yet written
    std::unique_ptr<IBodyCompressor> m_pCompressor; // null once finished or failed
    std::uint64_t m_nWritten = 0;
    std::uint64_t m_nDataLeft = 0;
};

// Writes a whole patch file at strPath through CPatchWriter. The body is the
// encoded records followed by strTrailer, compressed at nBlockSize (1..9).
// Throws std::runtime_error when the file cannot be written.
void WritePatchFile(const std::string& strPath, const PatchHeader& header,
                    const std::vector<CPatchRecord>& records, const std::string& strTrailer = std::string(4, '\0'),
                    int nBlockSize = 9);

// The same with a raw body, for fixtures that need bytes no record gives.
void WriteRawPatchFile(const std::string& strPath, const PatchHeader& header, const std::string& strBody,
                       int nBlockSize = 9);

} // namespace qd4
