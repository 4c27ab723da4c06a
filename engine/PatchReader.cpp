#include "engine/PatchReader.h"

#include "engine/PatchTransaction.h"
#include "engine/UpdateSec.h"
#include "engine/UpdateUi.h"
#include "platform/FileName.h"
#include "platform/GameDirectory.h"
#include "platform/MessageStyle.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <new>
#include <sys/stat.h>

namespace qd4 {

namespace {

constexpr std::size_t kHeadRead = 13;
// The first step of a growing record buffer; a record no larger gets its
// exact size at once.
constexpr std::size_t kFirstStep = std::size_t(1) << 20;
// libbz2 reads the file in pieces of 5000 bytes; a larger stdio buffer saves
// system calls.
constexpr std::size_t kFileBuffer = std::size_t(1) << 16;

const char* const kOpenFailed = "打开更新数据文件[%s]失败!\n请确认更新时游戏不在运行。";
const char* const kHeaderFailed = "读取 %s 文件头信息失败";
const char* const kBadMagic = "%s 不是合法的更新文件";
const char* const kBadVersion = "%s 版本号不正确!";
const char* const kHeadFailed = "读取UpdateSec头出错";
const char* const kLengthFailed = "读取UpdateSec 长度出错";
const char* const kDataFailed = "读取UpdateSec Data出错";
const char* const kApplyFailed = "更新中发生错误!";

std::string FormatName(const char* pszFormat, const std::string& strName)
{
    std::string str(pszFormat);
    const std::size_t nAt = str.find("%s");
    if (nAt != std::string::npos)
        str.replace(nAt, 2, strName);
    return str;
}

bool IsDirectory(std::FILE* pFile)
{
    struct stat st;
    return ::fstat(fileno(pFile), &st) == 0 && S_ISDIR(st.st_mode);
}

// Passes the reader's position on to ui, but only when a new file starts or
// the position has moved by a thousandth of the file, so that a front end
// gets no more calls than it can show.
class CProgressReporter {
public:
    CProgressReporter(IUpdateUi& ui, const CPatchReader& reader) : m_ui(ui), m_reader(reader)
    {
        m_progress.strPatch = reader.m_strName;
        struct stat st;
        if (::fstat(fileno(reader.m_pFile), &st) == 0 && st.st_size > 0)
            m_progress.nTotal = static_cast<std::uint64_t>(st.st_size);
        m_nStep = std::max<std::uint64_t>(m_progress.nTotal / 1000, 1);
    }

    void StartRecord(const unsigned char* pSec)
    {
        const std::uint32_t c = ReadLe32(pSec + UpdateSec::kNameLengthOffset);
        const char* pszName = reinterpret_cast<const char*>(pSec + UpdateSec::kNameOffset);
        const std::string strName(pszName, strnlen(pszName, c));
        m_progress.strFile = GbkToUtf8(strName).value_or(strName);
        Show();
    }

    void Advance()
    {
        if (m_reader.GetCompressedPosition() >= m_progress.nDone + m_nStep)
            Show();
    }

    void Finish()
    {
        m_progress.strFile.clear();
        m_progress.nDone = m_progress.nTotal;
        m_ui.ShowProgress(m_progress);
    }

private:
    void Show()
    {
        m_progress.nDone = std::min(m_reader.GetCompressedPosition(), m_progress.nTotal);
        m_ui.ShowProgress(m_progress);
    }

    IUpdateUi& m_ui;
    const CPatchReader& m_reader;
    CUpdateProgress m_progress;
    std::uint64_t m_nStep = 1;
};

class CStreamedPayload : public IPayloadSource {
public:
    CStreamedPayload(CPatchReader& reader, CProgressReporter& progress) : m_reader(reader), m_progress(progress) {}
    bool ReadPayload(void* pBuf, std::size_t nCount) override
    {
        const bool bRead = m_reader.ReadPayload(pBuf, nCount);
        m_progress.Advance();
        return bRead;
    }

private:
    CPatchReader& m_reader;
    CProgressReporter& m_progress;
};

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

CPatchReader::~CPatchReader()
{
    if (m_pBzFile) {
        int nCode = BZ_OK;
        BZ2_bzReadClose(&nCode, m_pBzFile);
        m_pBzFile = nullptr;
    }
    if (m_pFile) {
        std::fclose(m_pFile);
        m_pFile = nullptr;
    }
}

bool CPatchReader::Open(const std::string& strPath)
{
    m_pFile = std::fopen(strPath.c_str(), "rb");
    // Windows cannot open a directory as a file; here fopen can.
    if (m_pFile && IsDirectory(m_pFile)) {
        std::fclose(m_pFile);
        m_pFile = nullptr;
    }
    if (!m_pFile)
        return FailOpen(kOpenFailed);
    std::setvbuf(m_pFile, nullptr, _IOFBF, kFileBuffer);

    unsigned char raw[PatchHeader::kSize];
    if (std::fread(raw, sizeof raw, 1, m_pFile) != 1)
        return FailOpen(kHeaderFailed);
    m_header = PatchHeader::Decode(raw);
    if (m_header.dwMagic != QDBZ)
        return FailOpen(kBadMagic);
    if (m_header.dwVersion != m_nVersion)
        return FailOpen(kBadVersion);

    int nCode = 0;
    m_pBzFile = BZ2_bzReadOpen(&nCode, m_pFile, 0, 0, nullptr, 0);
    if (nCode == BZ_OK && m_pBzFile)
        return true;
    m_pBzFile = nullptr;
    switch (nCode) {
    case BZ_CONFIG_ERROR: return FailOpen("%s BZ_CONFIG_ERROR!");
    case BZ_IO_ERROR: return FailOpen("%s ferror(f) is nonzero!");
    case BZ_MEM_ERROR: return FailOpen("%s 解压内存不足!");
    // BZ_PARAM_ERROR, and anything else libbz2 might one day report.
    default: return FailOpen("%s BZ_PARAM_ERROR!");
    }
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
    // Once libbz2 has reported the end it refuses every further read.
    if (m_bEnd || m_bStreamEnd) {
        m_bEnd = true;
        return nullptr;
    }

    int nCode = BZ_OK;
    std::size_t n = ReadBody(0, kHeadRead, nCode);
    if (nCode == BZ_STREAM_END) {
        // Whatever this read delivered is the trailer.
        m_bEnd = true;
        return nullptr;
    }
    if (nCode != BZ_OK || n != kHeadRead)
        return FailRead(kHeadFailed);

    const std::uint32_t c = ReadLe32(m_buffer.Data() + UpdateSec::kNameLengthOffset);
    const std::size_t nRest = UpdateSec::DataOffset(c) - kHeadRead;
    if (UpdateSec::DataOffset(c) > UpdateSec::kMaxRecordSize) {
        // Thirteen bytes at the very end are the trailer, wherever libbz2
        // reports that end; only then is this length an error.
        unsigned char probe;
        n = static_cast<std::size_t>(BZ2_bzRead(&nCode, m_pBzFile, &probe, 1));
        if (nCode == BZ_STREAM_END && n == 0) {
            m_bEnd = true;
            return nullptr;
        }
        return FailRead(kLengthFailed);
    }
    n = ReadBody(kHeadRead, nRest, nCode);
    if (nCode == BZ_STREAM_END && n == 0) {
        m_bEnd = true;
        return nullptr;
    }
    if (n != nRest || (nCode != BZ_OK && nCode != BZ_STREAM_END))
        return FailRead(kLengthFailed);
    m_bStreamEnd = nCode == BZ_STREAM_END;

    const std::uint32_t f = ReadLe32(m_buffer.Data() + UpdateSec::DataLengthOffset(c));
    if (f == 0)
        return m_buffer.Data();
    if (UpdateSec::DataOffset(c) + std::uint64_t(f) > UpdateSec::kMaxRecordSize)
        return FailRead(kDataFailed);
    if (m_nStreamAbove > 0 && f > m_nStreamAbove) {
        m_nPayloadLeft = f;
        return m_buffer.Data();
    }
    // After an end reported with the length fields libbz2 refuses this read,
    // which makes the payload short, as an end reported here would.
    n = ReadBody(UpdateSec::DataOffset(c), f, nCode);
    if (n != f || (nCode != BZ_OK && nCode != BZ_STREAM_END))
        return FailRead(kDataFailed);
    m_bStreamEnd = nCode == BZ_STREAM_END;
    return m_buffer.Data();
}

// Reads nCount bytes of the body to nOffset in the buffer, which grows only
// as the bytes arrive, never beyond nOffset + nCount. Returns the count
// delivered, with nCode the last code of libbz2: a short count comes with the
// code that ended it.
std::size_t CPatchReader::ReadBody(std::size_t nOffset, std::size_t nCount, int& nCode)
{
    nCode = BZ_OK;
    std::size_t nDone = 0;
    while (nDone < nCount) {
        const std::size_t nAt = nOffset + nDone;
        if (m_buffer.Capacity() <= nAt)
            m_buffer.Reserve(std::min(nOffset + nCount, std::max(2 * m_buffer.Capacity(), nAt + kFirstStep)));
        // The record limit keeps every piece within libbz2's int.
        const std::size_t nPiece = std::min(nCount - nDone, m_buffer.Capacity() - nAt);
        const int n = BZ2_bzRead(&nCode, m_pBzFile, m_buffer.Data() + nAt, static_cast<int>(nPiece));
        if (n > 0) {
            nDone += static_cast<std::size_t>(n);
            m_buffer.Resize(nOffset + nDone);
        }
        if (nCode != BZ_OK || n <= 0)
            break;
    }
    return nDone;
}

bool CPatchReader::ReadPayload(void* pBuf, std::size_t nCount)
{
    std::size_t nDone = 0;
    int nCode = BZ_OK;
    // After the end has been reported libbz2 refuses to read: the payload is
    // then short, as it would be had the end come within it.
    while (nDone < nCount && !m_bStreamEnd) {
        const int n = BZ2_bzRead(&nCode, m_pBzFile, static_cast<unsigned char*>(pBuf) + nDone,
                                 static_cast<int>(std::min<std::size_t>(nCount - nDone, INT_MAX)));
        if (n > 0)
            nDone += static_cast<std::size_t>(n);
        m_bStreamEnd = nCode == BZ_STREAM_END;
        if (nCode != BZ_OK || n <= 0)
            break;
    }
    m_nPayloadLeft -= nDone;
    if (nDone != nCount || (nCode != BZ_OK && nCode != BZ_STREAM_END)) {
        // The rest of this payload is lost with the stream.
        m_nPayloadLeft = 0;
        FailRead(kDataFailed);
        return false;
    }
    return true;
}

std::uint64_t CPatchReader::GetCompressedPosition() const
{
    if (!m_pFile)
        return 0;
    const off_t nAt = ::ftello(m_pFile);
    return nAt > 0 ? static_cast<std::uint64_t>(nAt) : 0;
}

const unsigned char* CPatchReader::FailRead(const char* pszText)
{
    m_strError = pszText;
    return nullptr;
}

bool CPatchReader::FailOpen(const char* pszFormat)
{
    m_strError = FormatName(pszFormat, m_strName);
    return false;
}

namespace {

// Applies the records of an open patch one by one; false after the first
// failure has been shown, or when the user asked to stop.
bool ApplyRecords(IUpdateUi& ui, CPatchReader& reader, const std::string& strPatchName, CGameDirectory& gameDir,
                  CPatchTransaction& tx)
{
    CProgressReporter progress(ui, reader);
    const unsigned char* pSec = reader.ReadUpdateSec();
    while (!reader.m_bEnd) {
        if (!pSec) {
            ui.ShowMessage(reader.m_strError, MB_OK);
            return false;
        }
        // What the patch wrote so far is the transaction's to undo.
        if (ui.IsStopRequested()) {
            ui.ShowPatchInfo("正在撤销 " + strPatchName);
            return false;
        }
        progress.StartRecord(pSec);
        SecResult result;
        if (reader.m_nPayloadLeft > 0) {
            CStreamedPayload payload(reader, progress);
            result = ApplyStreamedUpdateSec(ui, strPatchName, gameDir, tx, pSec, payload);
        } else {
            result = ApplyUpdateSec(ui, strPatchName, gameDir, tx, pSec) ? SecResult::Applied : SecResult::Refused;
        }
        if (result == SecResult::PayloadFailed) {
            ui.ShowMessage(reader.m_strError, MB_OK);
            return false;
        }
        if (result == SecResult::Refused) {
            ui.ShowMessage(kApplyFailed, MB_OK);
            return false;
        }
        pSec = reader.ReadUpdateSec();
    }
    progress.Finish();
    return true;
}

} // namespace

bool ApplyPatchFile(IUpdateUi& ui, const std::string& strPatchName, PackedVersion nVersion,
                    const std::string& strPatchDir, const std::string& strGameDir)
{
    CPatchReader reader;
    reader.m_nVersion = nVersion;
    reader.m_strName = strPatchName;
    // Large files and edit lists go from the decompressor to the disk in
    // pieces: memory stays bounded, and the pieces stay in the cache.
    reader.m_nStreamAbove = kFirstStep;
    // Found whatever the ASCII case of its name; messages keep the name asked for.
    if (!reader.Open(ResolveEntry(strPatchDir, strPatchName))) {
        ui.ShowMessage(reader.m_strError, MB_OK | MB_ICONERROR);
        return false;
    }

    // Nothing else changes the installation while a patch is applied, so
    // each directory is read at most once for the case-blind name lookup.
    CGameDirectory gameDir(strGameDir);
    // The patch commits only once its body has ended normally, which is when
    // libbz2 has checked every block's CRC and the stream's; any other end
    // takes back what its records did.
    CPatchTransaction tx(gameDir.Fd(), strGameDir);
    try {
        if (ApplyRecords(ui, reader, strPatchName, gameDir, tx)) {
            tx.Commit();
            return true;
        }
    } catch (...) {
        if (!tx.Rollback())
            ui.ShowMessage(kRecoveryFailedMessage, MB_OK | MB_ICONERROR);
        throw;
    }
    if (!tx.Rollback())
        ui.ShowMessage(kRecoveryFailedMessage, MB_OK | MB_ICONERROR);
    return false;
}

} // namespace qd4
