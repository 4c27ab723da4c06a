/*
 * Writes a patch file as a stream. The encoded header goes unpacked into m_out. Every body byte
 * then goes through Compress into the compressor, whose output also collects in m_out: record
 * heads, payloads, raw bytes and the trailer. Flush writes m_out at offset m_nWritten once it
 * holds 64 KiB. m_nDataLeft counts the payload the last record head promised, and a new head, raw
 * bytes or Finish are refused until it is zero. Any failure goes through Fail, which drops the
 * compressor and the file and unlinks the temporary name. After that, CheckOpen refuses every
 * later call.
 */
#include "engine/format/PatchWriter.h"

#include "engine/format/EditList.h"
#include "platform/Posix.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace qd4 {

namespace {

// The compressor is fed in pieces, so that its output is written as it comes.
constexpr std::size_t kCompressPiece = std::size_t(1) << 20;
// Compressed output is written in pieces of this size.
constexpr std::size_t kOutPiece = std::size_t(1) << 16;

// Lengths are stored in 32-bit fields, so a size of 0x100000000 throws here instead of being
// stored as 0.
std::uint32_t CheckedLength(std::size_t nSize, const char* pszWhat)
{
    if (nSize > 0xFFFFFFFFu)
        throw std::runtime_error(std::string(pszWhat) + " does not fit in 32 bits");
    return static_cast<std::uint32_t>(nSize);
}

// Everything of a record before its payload: 16 + c bytes.
std::string EncodeRecordHead(std::uint32_t dwType, std::uint32_t dwFinalLength, const std::string& strName,
                             std::uint32_t dwDataLength)
{
    std::string str;
    // The exact size of the head: the fixed fields plus the name and its zero, so the string never
    // reallocates.
    str.reserve(UpdateSec::DataOffset(0) + strName.size() + 1);
    PutFixed32(str, dwType);
    PutFixed32(str, dwFinalLength);
    // The stored name length counts the terminating zero: the name "a.txt" stores 6 and is
    // followed by its five bytes and a zero.
    PutFixed32(str, CheckedLength(strName.size() + 1, "record name"));
    str += strName;
    str += '\0';
    PutFixed32(str, dwDataLength);
    return str;
}

std::string ErrnoText(int nError)
{
    return std::strerror(nError);
}

} // namespace

// A payload over 4 GiB throws here, since its size becomes dwFinalLength.
CPatchRecord CPatchRecord::Add(std::string strName, std::string data)
{
    CPatchRecord rec;
    rec.dwType = ADDF;
    rec.dwFinalLength = CheckedLength(data.size(), "record data");
    rec.strName = std::move(strName);
    rec.data = std::move(data);
    return rec;
}

// The final length is taken as given, not derived from the elements.
CPatchRecord CPatchRecord::Modify(std::string strName, std::uint32_t dwFinalLength,
                                  const std::vector<CModiElement>& elements)
{
    CPatchRecord rec;
    rec.dwType = MODI;
    rec.dwFinalLength = dwFinalLength;
    rec.strName = std::move(strName);
    for (const CModiElement& element : elements) {
        // Each element is checked against 32 bits before AppendEditElement encodes it into
        // rec.data, so a failure leaves no partial element behind.
        CheckedLength(element.data.size(), "edit element");
        AppendEditElement(rec.data, element.nSeek, element.data);
    }
    return rec;
}

std::string EncodeUpdateSec(const CPatchRecord& rec)
{
    // CPatchRecord's fields are public, so the data length is checked again here; the record may
    // not have come from Add or Modify.
    std::string str =
        EncodeRecordHead(rec.dwType, rec.dwFinalLength, rec.strName, CheckedLength(rec.data.size(), "record data"));
    str += rec.data;
    return str;
}

CPatchWriter::CPatchWriter(const std::string& strPath, const PatchHeader& header, int nBlockSize, unsigned nThreads,
                           CPosixCalls& calls)
    : m_calls(calls), m_strPath(strPath)
{
    if (nBlockSize < 1 || nBlockSize > 9)
        throw std::runtime_error("bzip2 block size must be 1 to 9, not " + std::to_string(nBlockSize));

    // A name of our own beside the target, so that the rename in Finish stays
    // on one file system and an existing file is replaced only when whole.
    static std::atomic<unsigned> s_nSerial{0};
    // O_EXCL makes creation fail when the name exists, so a file already there is never truncated.
    // On EEXIST the next serial is tried, and any other error ends the loop at once. Creation is
    // given up after the 101st failed attempt. The pid separates processes, and the static atomic
    // serial separates writers within one process, on any thread.
    for (int nTry = 0; !m_file.IsOpen(); ++nTry) {
        m_strTempPath = strPath + ".part-" + std::to_string(getpid()) + "-" + std::to_string(s_nSerial++);
        m_file = CFile(m_calls, m_calls.Open(m_strTempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (!m_file.IsOpen() && (errno != EEXIST || nTry == 100)) {
            // errno is saved first, because clearing the path and building the message may
            // allocate and change it.
            const int nError = errno;
            m_strTempPath.clear();
            throw std::runtime_error("cannot create " + strPath + ".part-…: " + ErrnoText(nError));
        }
    }

    unsigned char raw[PatchHeader::kSize];
    header.Encode(raw);
    // The header leads m_out unpacked, so it is the first thing written, at offset 0, before any
    // compressed byte.
    m_out.assign(raw, raw + sizeof raw);

    // The destructor does not run when a constructor throws, so Fail is what unlinks the file
    // already created here.
    try {
        m_pCompressor = MakeBodyCompressor(nBlockSize, nThreads, m_out);
    } catch (const std::exception& e) {
        Fail(e.what());
    }
}

CPatchWriter::~CPatchWriter()
{
    // After a successful Finish the temporary path is empty, so nothing is unlinked and the file
    // put in place stays.
    Abandon();
}

void CPatchWriter::WriteRecordHead(std::uint32_t dwType, std::uint32_t dwFinalLength, const std::string& strName,
                                   std::uint32_t dwDataLength)
{
    CheckOpen();
    if (m_nDataLeft != 0)
        Fail("a record started while " + std::to_string(m_nDataLeft) + " bytes of the previous one were missing");
    // The sum is taken in 64 bits, so a long name plus a dwDataLength near 0xFFFFFFFF cannot wrap
    // below the limit.
    const std::uint64_t nRecordSize = UpdateSec::kFixedSize + std::uint64_t(strName.size()) + 1 + dwDataLength;
    if (nRecordSize > UpdateSec::kMaxRecordSize)
        Fail("record " + strName + " has " + std::to_string(nRecordSize) + " bytes, more than the " +
             std::to_string(UpdateSec::kMaxRecordSize) + " a reader can hold");
    const std::string strHead = EncodeRecordHead(dwType, dwFinalLength, strName, dwDataLength);
    Compress(strHead.data(), strHead.size());
    // Set only after the head is compressed; WriteData counts it down to 0.
    m_nDataLeft = dwDataLength;
}

void CPatchWriter::WriteData(const void* pData, std::size_t nSize)
{
    CheckOpen();
    if (nSize > m_nDataLeft)
        Fail("record data longer than its declared length");
    Compress(pData, nSize);
    // The subtraction cannot underflow, because nSize was checked against m_nDataLeft above.
    m_nDataLeft -= nSize;
}

void CPatchWriter::WriteRaw(const void* pData, std::size_t nSize)
{
    CheckOpen();
    if (m_nDataLeft != 0)
        Fail("raw body bytes within a record");
    Compress(pData, nSize);
}

void CPatchWriter::Finish(const std::string& strTrailer, const std::string& strAfterStream)
{
    CheckOpen();
    if (m_nDataLeft != 0)
        Fail("the last record lacks " + std::to_string(m_nDataLeft) + " bytes of data");
    Compress(strTrailer.data(), strTrailer.size());
    try {
        // Finishing the compressor flushes its last output into m_out. The reset that follows
        // makes CheckOpen refuse any further write.
        m_pCompressor->Finish();
    } catch (const std::exception& e) {
        Fail(e.what());
    }
    m_pCompressor.reset();
    // Whatever follows the stream, the manifest, goes after it unpacked.
    m_out.insert(m_out.end(), strAfterStream.begin(), strAfterStream.end());
    Flush();

    // The content is on the disk before the name says it is there.
    if (m_calls.FDataSync(m_file.Get()) != 0)
        Fail("cannot write " + m_strTempPath + ": " + ErrnoText(errno));
    // Release hands the descriptor to Close, so a later Abandon (after a failed rename) does not
    // close it again. EINTR from close is not treated as a failure.
    if (m_calls.Close(m_file.Release()) != 0 && errno != EINTR)
        Fail("cannot write " + m_strTempPath + ": " + ErrnoText(errno));
    if (m_calls.Rename(m_strTempPath.c_str(), m_strPath.c_str()) != 0)
        Fail("cannot put " + m_strPath + " in place: " + ErrnoText(errno));
    // Clearing the path keeps Abandon, run by the destructor, from unlinking the file now at the
    // target name.
    m_strTempPath.clear();
}

void CPatchWriter::CheckOpen() const
{
    if (!m_pCompressor)
        throw std::runtime_error("the patch writer for " + m_strPath + " is no longer open");
}

void CPatchWriter::Compress(const void* pData, std::size_t nSize)
{
    // Input goes in 1 MiB pieces: 3.5 MiB becomes writes of 1, 1, 1 and 0.5 MiB. Flushing m_out
    // after each piece keeps it from holding the whole output.
    const char* p = static_cast<const char*>(pData);
    while (nSize > 0) {
        const std::size_t nPiece = std::min(nSize, kCompressPiece);
        try {
            // A compressor exception becomes Fail, so the temporary file is removed before the
            // error propagates.
            m_pCompressor->Write(p, nPiece);
        } catch (const std::exception& e) {
            Fail(e.what());
        }
        if (m_out.size() >= kOutPiece)
            Flush();
        p += nPiece;
        nSize -= nPiece;
    }
}

void CPatchWriter::Flush()
{
    // A positioned write at m_nWritten, so the result does not depend on the descriptor's file
    // offset.
    if (!PWriteAll(m_calls, m_file.Get(), m_out.data(), m_out.size(), static_cast<off_t>(m_nWritten)))
        Fail("cannot write " + m_strTempPath + ": " + ErrnoText(errno));
    m_nWritten += m_out.size();
    m_out.clear();
}

void CPatchWriter::Fail(const std::string& strWhat)
{
    Abandon();
    throw std::runtime_error(strWhat);
}

void CPatchWriter::Abandon() noexcept
{
    // The compressor is dropped before the file is reset; it is the compressor whose absence
    // CheckOpen tests.
    m_pCompressor.reset();
    m_file.Reset();
    if (!m_strTempPath.empty()) {
        m_calls.Unlink(m_strTempPath.c_str());
        m_strTempPath.clear();
    }
}

void WritePatchFile(const std::string& strPath, const PatchHeader& header, const std::vector<CPatchRecord>& records,
                    const std::string& strTrailer, int nBlockSize)
{
    CPatchWriter writer(strPath, header, nBlockSize);
    // Each record is written as a head declaring its data's length, then that data in one piece.
    for (const CPatchRecord& rec : records) {
        writer.WriteRecordHead(rec.dwType, rec.dwFinalLength, rec.strName,
                               CheckedLength(rec.data.size(), "record data"));
        writer.WriteData(rec.data.data(), rec.data.size());
    }
    writer.Finish(strTrailer);
}

void WriteRawPatchFile(const std::string& strPath, const PatchHeader& header, const std::string& strBody,
                       int nBlockSize)
{
    CPatchWriter writer(strPath, header, nBlockSize);
    writer.WriteRaw(strBody.data(), strBody.size());
    writer.Finish(std::string());
}

} // namespace qd4
