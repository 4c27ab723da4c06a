#include "engine/format/PatchWriter.h"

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

// libbz2 counts in int; feed it in pieces well below that.
constexpr std::size_t kCompressPiece = std::size_t(1) << 20;

std::uint32_t CheckedLength(std::size_t nSize, const char* pszWhat)
{
    if (nSize > 0xFFFFFFFFu)
        throw std::runtime_error(std::string(pszWhat) + " does not fit in 32 bits");
    return static_cast<std::uint32_t>(nSize);
}

void AppendLe32(std::string& str, std::uint32_t v)
{
    unsigned char b[4];
    WriteLe32(b, v);
    str.append(reinterpret_cast<const char*>(b), 4);
}

// Everything of a record before its payload: 16 + c bytes.
std::string EncodeRecordHead(std::uint32_t dwType, std::uint32_t dwFinalLength, const std::string& strName,
                             std::uint32_t dwDataLength)
{
    std::string str;
    str.reserve(UpdateSec::DataOffset(0) + strName.size() + 1);
    AppendLe32(str, dwType);
    AppendLe32(str, dwFinalLength);
    AppendLe32(str, CheckedLength(strName.size() + 1, "record name"));
    str += strName;
    str += '\0';
    AppendLe32(str, dwDataLength);
    return str;
}

std::string ErrnoText(int nError)
{
    return std::strerror(nError);
}

} // namespace

CPatchRecord CPatchRecord::Add(std::string strName, std::string data)
{
    CPatchRecord rec;
    rec.dwType = ADDF;
    rec.dwFinalLength = CheckedLength(data.size(), "record data");
    rec.strName = std::move(strName);
    rec.data = std::move(data);
    return rec;
}

CPatchRecord CPatchRecord::Modify(std::string strName, std::uint32_t dwFinalLength,
                                  const std::vector<CModiElement>& elements)
{
    CPatchRecord rec;
    rec.dwType = MODI;
    rec.dwFinalLength = dwFinalLength;
    rec.strName = std::move(strName);
    for (const CModiElement& element : elements) {
        AppendLe32(rec.data, static_cast<std::uint32_t>(element.nSeek));
        AppendLe32(rec.data, CheckedLength(element.data.size(), "edit element"));
        rec.data += element.data;
    }
    return rec;
}

std::string EncodeUpdateSec(const CPatchRecord& rec)
{
    std::string str =
        EncodeRecordHead(rec.dwType, rec.dwFinalLength, rec.strName, CheckedLength(rec.data.size(), "record data"));
    str += rec.data;
    return str;
}

CPatchWriter::CPatchWriter(const std::string& strPath, const PatchHeader& header, int nBlockSize)
    : m_strPath(strPath)
{
    if (nBlockSize < 1 || nBlockSize > 9)
        throw std::runtime_error("bzip2 block size must be 1 to 9, not " + std::to_string(nBlockSize));

    // A name of our own beside the target, so that the rename in Finish stays
    // on one file system and an existing file is replaced only when whole.
    static std::atomic<unsigned> s_nSerial{0};
    int fd = -1;
    for (int nTry = 0; fd < 0; ++nTry) {
        m_strTempPath = strPath + ".part-" + std::to_string(getpid()) + "-" + std::to_string(s_nSerial++);
        fd = ::open(m_strTempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && (errno != EEXIST || nTry == 100))
            throw std::runtime_error("cannot create " + m_strTempPath + ": " + ErrnoText(errno));
    }
    m_pFile = ::fdopen(fd, "wb");
    if (!m_pFile) {
        const int nError = errno;
        ::close(fd);
        ::unlink(m_strTempPath.c_str());
        throw std::runtime_error("cannot create " + m_strTempPath + ": " + ErrnoText(nError));
    }
    std::setvbuf(m_pFile, nullptr, _IOFBF, 1 << 16);

    unsigned char raw[PatchHeader::kSize];
    header.Encode(raw);
    if (std::fwrite(raw, sizeof raw, 1, m_pFile) != 1)
        Fail("cannot write " + m_strTempPath + ": " + ErrnoText(errno));

    int nCode = BZ_OK;
    m_pBzFile = BZ2_bzWriteOpen(&nCode, m_pFile, nBlockSize, 0, 0);
    if (nCode != BZ_OK) {
        m_pBzFile = nullptr;
        Fail("cannot start compression (libbz2 code " + std::to_string(nCode) + ")");
    }
}

CPatchWriter::~CPatchWriter()
{
    Abandon();
}

void CPatchWriter::WriteRecordHead(std::uint32_t dwType, std::uint32_t dwFinalLength, const std::string& strName,
                                   std::uint32_t dwDataLength)
{
    CheckOpen();
    if (m_nDataLeft != 0)
        Fail("a record started while " + std::to_string(m_nDataLeft) + " bytes of the previous one were missing");
    const std::uint64_t nRecordSize = UpdateSec::kFixedSize + std::uint64_t(strName.size()) + 1 + dwDataLength;
    if (nRecordSize > UpdateSec::kMaxRecordSize)
        Fail("record " + strName + " has " + std::to_string(nRecordSize) + " bytes, more than the " +
             std::to_string(UpdateSec::kMaxRecordSize) + " a reader can hold");
    const std::string strHead = EncodeRecordHead(dwType, dwFinalLength, strName, dwDataLength);
    Compress(strHead.data(), strHead.size());
    m_nDataLeft = dwDataLength;
}

void CPatchWriter::WriteData(const void* pData, std::size_t nSize)
{
    CheckOpen();
    if (nSize > m_nDataLeft)
        Fail("record data longer than its declared length");
    Compress(pData, nSize);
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

    int nCode = BZ_OK;
    BZ2_bzWriteClose64(&nCode, m_pBzFile, 0, nullptr, nullptr, nullptr, nullptr);
    m_pBzFile = nullptr;
    if (nCode != BZ_OK)
        Fail("cannot complete the compressed stream of " + m_strTempPath + " (libbz2 code " +
             std::to_string(nCode) + ")");

    if (!strAfterStream.empty())
        std::fwrite(strAfterStream.data(), 1, strAfterStream.size(), m_pFile);
    // Deferred write errors surface only at the flush and the close.
    const bool bWritten = std::fflush(m_pFile) == 0 && !std::ferror(m_pFile);
    const int nFlushError = errno;
    const int nClose = std::fclose(m_pFile);
    const int nCloseError = errno;
    m_pFile = nullptr;
    if (!bWritten || nClose != 0)
        Fail("cannot write " + m_strTempPath + ": " + ErrnoText(bWritten ? nCloseError : nFlushError));

    if (std::rename(m_strTempPath.c_str(), m_strPath.c_str()) != 0)
        Fail("cannot put " + m_strPath + " in place: " + ErrnoText(errno));
    m_strTempPath.clear();
}

void CPatchWriter::CheckOpen() const
{
    if (!m_pBzFile)
        throw std::runtime_error("the patch writer for " + m_strPath + " is no longer open");
}

void CPatchWriter::Compress(const void* pData, std::size_t nSize)
{
    const char* p = static_cast<const char*>(pData);
    while (nSize > 0) {
        const std::size_t nPiece = std::min(nSize, kCompressPiece);
        int nCode = BZ_OK;
        // libbz2 takes a non-const pointer but only reads through it.
        BZ2_bzWrite(&nCode, m_pBzFile, const_cast<char*>(p), static_cast<int>(nPiece));
        if (nCode != BZ_OK)
            Fail(nCode == BZ_IO_ERROR ? "cannot write " + m_strTempPath + ": " + ErrnoText(errno)
                                      : "compression failed (libbz2 code " + std::to_string(nCode) + ")");
        p += nPiece;
        nSize -= nPiece;
    }
}

void CPatchWriter::Fail(const std::string& strWhat)
{
    Abandon();
    throw std::runtime_error(strWhat);
}

void CPatchWriter::Abandon() noexcept
{
    if (m_pBzFile) {
        int nCode = BZ_OK;
        BZ2_bzWriteClose64(&nCode, m_pBzFile, 1, nullptr, nullptr, nullptr, nullptr);
        m_pBzFile = nullptr;
    }
    if (m_pFile) {
        std::fclose(m_pFile);
        m_pFile = nullptr;
    }
    if (!m_strTempPath.empty()) {
        ::unlink(m_strTempPath.c_str());
        m_strTempPath.clear();
    }
}

void WritePatchFile(const std::string& strPath, const PatchHeader& header, const std::vector<CPatchRecord>& records,
                    const std::string& strTrailer, int nBlockSize)
{
    CPatchWriter writer(strPath, header, nBlockSize);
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
