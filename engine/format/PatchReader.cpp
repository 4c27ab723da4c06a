#include "engine/format/PatchReader.h"

#include "engine/Messages.h"
#include "platform/FileError.h"
#include "platform/Posix.h"

#include <algorithm>
#include <bzlib.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <utility>

namespace qd4 {

namespace {

constexpr std::size_t kHeadRead = 13;
constexpr std::size_t kFirstStep = kRecordFirstStep;

} // namespace

CRecordBuffer::~CRecordBuffer()
{
    Release();
}

void CRecordBuffer::Reserve(std::size_t nCapacity)
{
    if (nCapacity <= m_nCapacity)
        return;
    void* p = std::realloc(m_pData, nCapacity);
    if (!p)
        throw std::bad_alloc();
    m_pData = static_cast<unsigned char*>(p);
    m_nCapacity = nCapacity;
}

void CRecordBuffer::Resize(std::size_t nSize)
{
    Reserve(nSize);
    m_nSize = nSize;
}

void CRecordBuffer::Release()
{
    std::free(m_pData);
    m_pData = nullptr;
    m_nSize = 0;
    m_nCapacity = 0;
}

CPatchReader::CPatchReader(PackedVersion nVersion, std::string strName, std::size_t nStreamAbove,
                           const CApplyOptions& options, bool bStreamEditLists)
    : m_nVersion(nVersion), m_strName(std::move(strName)), m_nStreamAbove(nStreamAbove), m_calls(*options.pPosix),
      m_nThreads(options.nThreads), m_bStreamEditLists(bStreamEditLists)
{
}

CPatchReader::~CPatchReader()
{
    Close();
}

void CPatchReader::Close()
{
    // The decoder reads the file until it is gone.
    m_pDecoder.reset();
    m_file.Reset();
}

bool CPatchReader::Open(const CFileToRead& file)
{
    Close();
    m_bEnd = false;
    m_bRecordRead = false;
    m_bNoTrailer = false;
    m_nPayloadLeft = 0;
    m_strError.clear();
    m_strAdvice.clear();
    m_nErrno = 0;
    m_buffer.Release();

    // Anything but a regular file is refused as Windows refuses a directory.
    m_file = CFile(m_calls, file.Open(m_calls));
    int nError = errno;
    struct stat st;
    if (m_file.IsOpen() && (m_calls.FStat(m_file.Get(), &st) != 0 || !S_ISREG(st.st_mode))) {
        nError = 0;
        Close();
    }
    if (!m_file.IsOpen()) {
        FailOpen(OpenPatchFailedText(m_strName));
        m_strAdvice = PatchOpenCauseText(nError);
        m_nErrno = nError;
        return false;
    }
    m_nFileSize = static_cast<std::uint64_t>(st.st_size);

    unsigned char raw[PatchHeader::kSize];
    if (PReadAll(m_calls, m_file.Get(), raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) {
        FailOpen(PatchHeaderUnreadText(m_strName));
        m_strAdvice = kDownloadAgain;
        return false;
    }
    m_header = PatchHeader::Decode(raw);
    if (m_header.dwMagic != QDBZ) {
        FailOpen(NotAPatchText(m_strName));
        m_strAdvice = kNotAPatchAdvice;
        return false;
    }
    if (m_header.dwVersion != m_nVersion)
        return FailOpen(BadPatchVersionText(m_strName));

    // libbz2 refuses here only when it was built wrongly or memory is short.
    bz_stream probe{};
    switch (BZ2_bzDecompressInit(&probe, 0, 0)) {
    case BZ_OK: BZ2_bzDecompressEnd(&probe); break;
    case BZ_CONFIG_ERROR: return FailOpen(DecompressorConfigText(m_strName));
    case BZ_MEM_ERROR: return FailOpen(DecompressorMemoryText(m_strName));
    default: return FailOpen(DecompressorParamText(m_strName));
    }
    m_pDecoder = MakeBodyDecoder(m_calls, m_file.Get(), PatchHeader::kSize, m_nFileSize, m_nThreads);
    return true;
}

std::uint64_t CPatchReader::GetCompressedPosition() const
{
    return m_pDecoder ? m_pDecoder->CompressedPosition() : 0;
}

const unsigned char* CPatchReader::ReadUpdateSec()
{
    // Memory follows the largest record, not the patch: a large buffer goes
    // with its record.
    if (m_buffer.Capacity() > kFirstStep)
        m_buffer.Release();
    m_buffer.Resize(0);
    // A payload left in the stream belongs to the record before.
    while (m_nPayloadLeft > 0) {
        unsigned char scratch[4096];
        if (!ReadPayload(scratch, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof scratch, m_nPayloadLeft))))
            return nullptr;
    }
    if (!m_pDecoder)
        return FailRead(kRecordHeadUnread);
    if (m_bEnd)
        return EndBody();

    // The original notices the stream's end only on the read of a record's
    // first 13 bytes, and only when that read meets it. After a record that
    // ends the stream it does not: its next read fails, every record already
    // applied. Up to 13 bytes before the end are the trailer.
    const std::size_t nHead = ReadBody(0, kHeadRead);
    if (nHead == 0 && m_bRecordRead && m_pDecoder->Ended()) {
        m_bNoTrailer = true;
        FailRead(kRecordHeadUnread);
        // Nothing is damaged: the patch was made so.
        m_strAdvice.clear();
        return nullptr;
    }
    if (nHead != kHeadRead)
        return m_pDecoder->Ended() ? EndBody() : FailRead(kRecordHeadUnread);
    if (!m_pDecoder->MoreFollows() && m_pDecoder->Ended())
        return EndBody();

    const std::uint32_t c = DecodeFixed32(m_buffer.Data() + UpdateSec::kNameLengthOffset);
    if (UpdateSec::DataOffset(c) > UpdateSec::kMaxRecordSize)
        return FailRead(kRecordLengthUnread);
    const std::size_t nRest = UpdateSec::DataOffset(c) - kHeadRead;
    // The original reads the length and the end together and reports the
    // length as unread, whatever the length.
    if (ReadBody(kHeadRead, nRest) != nRest || (!m_pDecoder->MoreFollows() && m_pDecoder->Ended()))
        return FailRead(kRecordLengthUnread);

    const std::uint32_t f = DecodeFixed32(m_buffer.Data() + UpdateSec::DataLengthOffset(c));
    m_bRecordRead = true;
    if (f == 0)
        return m_buffer.Data();
    if (UpdateSec::DataOffset(c) + std::uint64_t(f) > UpdateSec::kMaxRecordSize)
        return FailRead(kRecordDataUnread);
    const std::uint32_t dwType = DecodeFixed32(m_buffer.Data() + UpdateSec::kTypeOffset);
    if (m_nStreamAbove > 0 && f > m_nStreamAbove && (dwType == ADDF || (m_bStreamEditLists && dwType == MODI))) {
        m_nPayloadLeft = f;
        return m_buffer.Data();
    }
    if (ReadBody(UpdateSec::DataOffset(c), f) != f)
        return FailRead(kRecordDataUnread);
    return m_buffer.Data();
}

// Reads nCount bytes of the body to nOffset in the buffer, which grows only
// as the bytes arrive, never beyond nOffset + nCount. Returns the count
// delivered; a short count means that the stream is over.
std::size_t CPatchReader::ReadBody(std::size_t nOffset, std::size_t nCount)
{
    std::size_t nDone = 0;
    while (nDone < nCount) {
        const std::size_t nAt = nOffset + nDone;
        if (m_buffer.Capacity() <= nAt)
            m_buffer.Reserve(std::min(nOffset + nCount, std::max(2 * m_buffer.Capacity(), nAt + kFirstStep)));
        const std::size_t nPiece = std::min(nCount - nDone, m_buffer.Capacity() - nAt);
        const std::size_t n = m_pDecoder->Read(m_buffer.Data() + nAt, nPiece);
        nDone += n;
        m_buffer.Resize(nOffset + nDone);
        if (n != nPiece)
            break;
    }
    return nDone;
}

bool CPatchReader::ReadPayload(void* pBuf, std::size_t nCount)
{
    // What lies past the payload belongs to the next record.
    if (nCount > m_nPayloadLeft || !m_pDecoder) {
        FailRead(kRecordDataUnread);
        return false;
    }
    const std::size_t nDone = m_pDecoder->Read(pBuf, nCount);
    m_nPayloadLeft -= nDone;
    if (nDone != nCount) {
        // The rest of this payload is lost with the stream.
        m_nPayloadLeft = 0;
        FailRead(kRecordDataUnread);
        return false;
    }
    return true;
}

const unsigned char* CPatchReader::EndBody()
{
    m_bEnd = true;
    return nullptr;
}

const unsigned char* CPatchReader::FailRead(const char* pszText)
{
    m_strError = pszText;
    // Every read that fails here found the body cut short or damaged.
    m_strAdvice = kDownloadAgain;
    return nullptr;
}

std::string CPatchReader::GetErrorWithAdvice() const
{
    return m_strAdvice.empty() ? m_strError : m_strError + "\n" + m_strAdvice;
}

CUpdateError CPatchReader::GetUpdateError(unsigned nStyle) const
{
    return {GetErrorWithAdvice(), nStyle, m_nErrno};
}

bool CPatchReader::FailOpen(std::string strText)
{
    Close();
    m_strError = std::move(strText);
    return false;
}

} // namespace qd4
