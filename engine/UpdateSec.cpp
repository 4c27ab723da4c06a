#include "engine/UpdateSec.h"

#include "engine/PatchFormat.h"
#include "engine/UpdateUi.h"
#include "platform/FileError.h"
#include "platform/FileName.h"
#include "platform/GameDirectory.h"
#include "platform/MessageStyle.h"
#include "platform/Posix.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <unistd.h>
#include <vector>

namespace qd4 {

namespace {

const char kInvalidSection[] = "含有不合法的数据节!";

// One record, checked and taken apart before anything on disk is touched.
struct CSection {
    std::uint32_t dwType = 0;
    std::uint32_t dwFinalLength = 0;
    std::string strName;                 // UTF-8, separators as the patch wrote them
    std::vector<std::string> components; // the name's levels, outermost first
    bool bEndsInSeparator = false;       // then it names a directory, never a file
    const unsigned char* pData = nullptr;
    std::uint32_t dwDataLength = 0;
};

// Why an edit list is not made of whole elements that fill it, or nullptr.
const char* EditListProblem(const unsigned char* pChunks, std::uint32_t nSize)
{
    std::uint64_t k = 0;
    while (k < nSize) {
        if (nSize - k < ModiChunk::kHeadSize)
            return "the edit list ends within an element's head";
        const std::uint32_t nCount = ReadLe32(pChunks + k + ModiChunk::kCountOffset);
        if (nCount > nSize - k - ModiChunk::kHeadSize)
            return "the last edit element runs past the data";
        k += ModiChunk::kHeadSize + nCount;
    }
    return nullptr;
}

// Takes the record apart, or says in pszProblem why it would be refused.
// bPayload: the payload is in memory, so a MODI's edit list can be checked;
// without it a MODI is refused.
std::optional<CSection> ParseSection(const unsigned char* pSec, bool bPayload, const char*& pszProblem)
{
    const CUpdateSecFields fields = ReadUpdateSecFields(pSec);
    CSection sec;
    sec.dwType = fields.dwType;
    if (sec.dwType != ADDF && sec.dwType != MODI) {
        pszProblem = "unknown record type";
        return std::nullopt;
    }
    sec.dwFinalLength = fields.dwFinalLength;
    if (!fields.bNameTerminated) {
        pszProblem = "the name has no terminating zero";
        return std::nullopt;
    }
    std::optional<std::string> strUtf8 = GbkToUtf8(fields.strNameBytes);
    if (!strUtf8) {
        pszProblem = "the name is not GBK";
        return std::nullopt;
    }
    sec.strName = std::move(*strUtf8);
    sec.bEndsInSeparator = sec.strName.back() == '/' || sec.strName.back() == '\\';

    // "." names the level it stands in; ".." could leave the game directory.
    for (std::string& strComponent : SplitPathComponents(sec.strName)) {
        if (strComponent == "..") {
            pszProblem = "the name leads out of the game directory";
            return std::nullopt;
        }
        if (strComponent != ".")
            sec.components.push_back(std::move(strComponent));
    }
    if (sec.components.empty()) {
        pszProblem = "the name names no file";
        return std::nullopt;
    }

    sec.dwDataLength = fields.dwDataLength;
    sec.pData = fields.pData;
    if (sec.dwType == MODI) {
        pszProblem = bPayload ? EditListProblem(sec.pData, sec.dwDataLength) : "the edit list is not in memory";
        if (pszProblem)
            return std::nullopt;
    }
    return sec;
}

// A new file in the target's directory that replaces the target only when
// complete, and is removed on every other way out. The directory's
// descriptor must outlive the object.
class CTempFile {
public:
    explicit CTempFile(int dirFd) : m_dirFd(dirFd) {}
    CTempFile(const CTempFile&) = delete;
    CTempFile& operator=(const CTempFile&) = delete;
    ~CTempFile()
    {
        if (!m_strName.empty())
            PosixCalls().UnlinkAt(m_dirFd, m_strName.c_str(), 0);
    }

    // Returns the open descriptor, or -1 with errno set.
    int Create()
    {
        static std::atomic<unsigned> s_nSerial{0};
        for (int nTry = 0; nTry < 100; ++nTry) {
            std::string strName =
                ".qd4patch-" + std::to_string(::getpid()) + "-" + std::to_string(++s_nSerial) + ".tmp";
            const int fd = PosixCalls().OpenAt(m_dirFd, strName.c_str(),
                                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd >= 0) {
                m_strName = std::move(strName);
                return fd;
            }
            if (errno != EEXIST)
                return -1;
        }
        return -1;
    }

    // strPath names the target in the error when the rename fails.
    void RenameTo(const std::string& strLeaf, const std::string& strPath)
    {
        if (PosixCalls().RenameAt(m_dirFd, m_strName.c_str(), m_dirFd, strLeaf.c_str()) != 0) {
            const int nError = errno;
            throw CFileException(CFileException::OsErrorToException(nError), strPath, nError);
        }
        m_strName.clear();
    }

private:
    int m_dirFd;
    std::string m_strName;
};

// An ADDF's content: in the record, or still in the patch stream.
class CAddContent {
public:
    CAddContent(const unsigned char* pData, std::uint32_t nSize) : m_pData(pData), m_nSize(nSize) {}
    CAddContent(IPayloadSource& source, std::uint32_t nSize) : m_pSource(&source), m_nSize(nSize) {}

    // Writes the whole content at the file's position; false when the stream
    // failed.
    bool WriteTo(CFile& file) const
    {
        if (!m_pSource) {
            file.Write(m_pData, m_nSize);
            return true;
        }
        return Stream(&file);
    }

    // Consumes the content unwritten; false when the stream failed.
    bool Skip() const { return !m_pSource || Stream(nullptr); }

private:
    static constexpr std::size_t kPiece = 256 * 1024;

    bool Stream(CFile* pFile) const
    {
        // A piece small enough to stay in the cache between the decompressor
        // and the write.
        const std::unique_ptr<unsigned char[]> pBuffer(new unsigned char[std::min<std::size_t>(kPiece, m_nSize)]);
        for (std::uint32_t nLeft = m_nSize; nLeft > 0;) {
            const std::size_t nPiece = std::min<std::size_t>(kPiece, nLeft);
            if (!m_pSource->ReadPayload(pBuffer.get(), nPiece))
                return false;
            if (pFile)
                pFile->Write(pBuffer.get(), nPiece);
            nLeft -= static_cast<std::uint32_t>(nPiece);
        }
        return true;
    }

    const unsigned char* m_pData = nullptr;
    IPayloadSource* m_pSource = nullptr;
    std::uint32_t m_nSize;
};

// The name resolved beneath the game directory, or std::nullopt when the
// record cannot name a file there: a name ending in a separator names a
// directory, as on the game's home platform, and a link may lead outside.
std::optional<CResolvedName> ResolveTarget(CGameDirectory& gameDir, const CSection& sec, bool bMakeDirs)
{
    if (sec.bEndsInSeparator)
        return std::nullopt;
    return gameDir.Resolve(sec.components, bMakeDirs);
}

SecResult AddFile(IUpdateUi& ui, CGameDirectory& gameDir, const CSection& sec, const CAddContent& content)
{
    const std::optional<CResolvedName> target = ResolveTarget(gameDir, sec, true);
    // The old file is left alone until the rename: a hard link to it keeps
    // the old content and mode.
    const bool bOpenable = target && !(target->bExists && S_ISDIR(target->st.st_mode));
    CTempFile temp(bOpenable ? target->dirFd.Get() : -1);
    const int fd = bOpenable ? temp.Create() : -1;
    if (fd < 0) {
        if (!content.Skip())
            return SecResult::PayloadFailed;
        ui.ShowMessage("增添文件[" + gameDir.GetPath() + sec.strName + "]失败!\n请确认更新时游戏不在运行。",
                       MB_ICONERROR);
        return SecResult::Refused;
    }
    CFile file;
    // Errors name the target: the temporary name means nothing to the user.
    file.Attach(fd, gameDir.PathOf(target->strRelPath));
    // A replaced file keeps its permissions, with owner write where Windows
    // cleared the read-only attribute; a new one gets the umask's.
    if (target->bExists)
        PosixCalls().FChmod(fd, (target->st.st_mode & 0777) | S_IWUSR);
    if (!content.WriteTo(file))
        return SecResult::PayloadFailed;
    file.SetLength(sec.dwDataLength);
    // No fsync, as the program never flushed: a power cut may lose the new
    // content, but a failure of the process never leaves half a file.
    file.Close();
    temp.RenameTo(target->strLeaf, file.GetFilePath());
    if (!target->bExists)
        gameDir.NoteCreated(*target);
    return SecResult::Applied;
}

// Opens the resolved regular file for editing, through no link, and gives
// the owner write permission first where Windows cleared the read-only
// attribute; it is never taken back. False when it cannot be opened.
bool OpenForEdit(const CResolvedName& target, CFile& file, const std::string& strPath)
{
    // O_NONBLOCK: a FIFO swapped in meanwhile must not wait for a reader.
    constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    const int dirFd = target.dirFd.Get();
    const char* pszLeaf = target.strLeaf.c_str();
    auto OpenWritable = [&] {
        // Reading lets the edit window gather writes; a file the user may
        // only write is still edited, one write an element.
        int fd = PosixCalls().OpenAt(dirFd, pszLeaf, O_RDWR | kFlags, 0);
        if (fd < 0)
            fd = PosixCalls().OpenAt(dirFd, pszLeaf, O_WRONLY | kFlags, 0);
        return fd;
    };
    auto IsTarget = [&](int fd, struct stat& st) {
        return PosixCalls().FStat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == target.st.st_dev &&
               st.st_ino == target.st.st_ino;
    };
    struct stat st {};
    CFileDescriptor fd(OpenWritable());
    if (!fd.IsOpen() && errno == EACCES && !(target.st.st_mode & S_IWUSR)) {
        // Not even opened for writing yet: change the mode through a
        // descriptor for reading, then open again.
        CFileDescriptor readFd(PosixCalls().OpenAt(dirFd, pszLeaf, O_RDONLY | kFlags, 0));
        if (readFd.IsOpen() && IsTarget(readFd.Get(), st))
            PosixCalls().FChmod(readFd.Get(), (st.st_mode & 07777) | S_IWUSR);
        fd.Reset(OpenWritable());
    }
    if (!fd.IsOpen() || !IsTarget(fd.Get(), st))
        return false;
    if (!(st.st_mode & S_IWUSR))
        PosixCalls().FChmod(fd.Get(), (st.st_mode & 07777) | S_IWUSR);
    file.Attach(fd.Release(), strPath);
    return true;
}

bool ModifyFile(IUpdateUi& ui, CGameDirectory& gameDir, const CSection& sec)
{
    const std::optional<CResolvedName> target = ResolveTarget(gameDir, sec, false);
    CFile file;
    // Only regular files: opening a FIFO for writing would wait for a reader.
    if (!target || !target->bExists || !S_ISREG(target->st.st_mode) ||
        !OpenForEdit(*target, file, gameDir.PathOf(target->strRelPath))) {
        ui.ShowMessage("打开要更新的文件[" + gameDir.GetPath() + sec.strName + "]失败!\n请确认更新时游戏不在运行。",
                       MB_ICONERROR);
        return false;
    }
    ApplyModiChunks(file, sec.pData, sec.dwDataLength);
    file.SetLength(sec.dwFinalLength);
    file.Close();
    return true;
}

// Gathers the bytes of edit elements that touch or lie near each other and
// writes them in one call: a MODI of many small elements would otherwise
// cost a system call each. A small gap between two elements is filled with
// the file's own bytes, read once for a stretch ahead. Only bytes the file
// held before the edits are read back, so a gap beyond its old end stays a
// hole, as it would without the window.
class CEditWindow {
public:
    explicit CEditWindow(CFile& file) : m_file(file)
    {
        struct stat st {};
        // Without the length nothing is read back; the edits still arrive.
        if (PosixCalls().FStat(file.GetHandle(), &st) == 0 && S_ISREG(st.st_mode))
            m_nOldEnd = static_cast<std::uint64_t>(st.st_size);
    }

    void Write(const unsigned char* pData, std::size_t nCount, std::uint64_t nPos)
    {
        if (nCount == 0)
            return;
        if (m_nDirty > 0) {
            if (nPos >= m_nBase && nCount <= kMaxWindow) {
                const std::uint64_t nRel = nPos - m_nBase;
                if (nRel > m_nSize && nRel - m_nSize <= kMaxGap)
                    FillTo(nRel);
                if (nRel <= m_nSize && nRel + nCount <= kMaxWindow) {
                    const std::size_t nAt = static_cast<std::size_t>(nRel);
                    std::memcpy(m_pBuffer.get() + nAt, pData, nCount);
                    m_nSize = std::max(m_nSize, nAt + nCount);
                    m_nDirty = std::max(m_nDirty, nAt + nCount);
                    return;
                }
            }
            Flush();
        }
        if (nCount >= kDirectWrite) {
            m_file.WriteAt(pData, nCount, nPos);
            return;
        }
        if (!m_pBuffer)
            // Not zeroed: only bytes copied or read in are ever used.
            m_pBuffer.reset(new unsigned char[kMaxWindow]);
        m_nBase = nPos;
        std::memcpy(m_pBuffer.get(), pData, nCount);
        m_nSize = nCount;
        m_nDirty = nCount;
    }

    void Flush()
    {
        if (m_nDirty > 0) {
            const std::size_t nDirty = m_nDirty;
            m_nDirty = 0;
            m_file.WriteAt(m_pBuffer.get(), nDirty, m_nBase);
        }
        m_nSize = 0;
    }

private:
    static constexpr std::size_t kMaxGap = 32 * 1024;
    static constexpr std::size_t kReadAhead = 64 * 1024;
    static constexpr std::size_t kMaxWindow = 1024 * 1024;
    static constexpr std::size_t kDirectWrite = 256 * 1024;

    // Appends the file's bytes after the window, reaching at least nRel when
    // the file held them before the edits.
    void FillTo(std::uint64_t nRel)
    {
        const std::uint64_t nFrom = m_nBase + m_nSize;
        if (m_nBase + nRel > m_nOldEnd)
            return;
        const std::size_t nWant = static_cast<std::size_t>(
            std::min<std::uint64_t>({kReadAhead, kMaxWindow - m_nSize, m_nOldEnd - nFrom}));
        if (nWant < nRel - m_nSize)
            return;
        try {
            m_nSize += m_file.ReadAt(m_pBuffer.get() + m_nSize, nWant, nFrom);
        } catch (const CFileException&) {
            // The read only saves calls; the elements are written without it.
        }
    }

    CFile& m_file;
    std::unique_ptr<unsigned char[]> m_pBuffer; // the file's bytes from m_nBase on, as edited so far
    std::size_t m_nSize = 0;                   // bytes of m_pBuffer in use
    std::uint64_t m_nBase = 0;
    std::size_t m_nDirty = 0;                  // m_pBuffer[0, m_nDirty) still to be written
    std::uint64_t m_nOldEnd = 0;               // the file's length before the edits
};

} // namespace

void ApplyModiChunks(CFile& file, const unsigned char* pChunks, std::uint32_t nSize)
{
    if (nSize == 0)
        return;
    CEditWindow window(file);
    std::int64_t nPos = static_cast<std::int64_t>(file.GetPosition());
    std::uint64_t k = 0;
    // The head and count checks only keep a ragged list from being read
    // beyond its end.
    while (k < nSize && nSize - k >= ModiChunk::kHeadSize) {
        const std::int32_t nSeek = ReadLeI32(pChunks + k + ModiChunk::kSeekOffset);
        const std::uint32_t nCount = ReadLe32(pChunks + k + ModiChunk::kCountOffset);
        if (nCount > nSize - k - ModiChunk::kHeadSize)
            break;
        const std::int64_t nNext = nPos + nSeek;
        if (nNext < 0 || static_cast<std::uint64_t>(nNext) > CFile::kMaxPosition) {
            // The earlier elements reach the file before the seek fails.
            window.Flush();
            file.Seek(nNext, CFile::begin);
        }
        nPos = nNext;
        window.Write(pChunks + k + ModiChunk::kDataOffset, nCount, static_cast<std::uint64_t>(nPos));
        nPos += nCount;
        k += ModiChunk::kHeadSize + nCount;
    }
    window.Flush();
    if (static_cast<std::uint64_t>(nPos) <= CFile::kMaxPosition)
        file.Seek(nPos, CFile::begin);
}

bool ApplyUpdateSec(IUpdateUi& ui, const std::string& strPatchName, CGameDirectory& gameDir,
                    const unsigned char* pSec)
{
    const char* pszProblem = nullptr;
    const std::optional<CSection> sec = ParseSection(pSec, true, pszProblem);
    if (!sec) {
        ui.ShowMessage(strPatchName + kInvalidSection, MB_ICONERROR);
        return false;
    }
    if (sec->dwType == MODI)
        return ModifyFile(ui, gameDir, *sec);
    return AddFile(ui, gameDir, *sec, CAddContent(sec->pData, sec->dwDataLength)) == SecResult::Applied;
}

bool ApplyUpdateSec(IUpdateUi& ui, const std::string& strPatchName, const std::string& strGameDir,
                    const unsigned char* pSec)
{
    CGameDirectory gameDir(strGameDir);
    return ApplyUpdateSec(ui, strPatchName, gameDir, pSec);
}

SecResult ApplyStreamedUpdateSec(IUpdateUi& ui, const std::string& strPatchName, CGameDirectory& gameDir,
                                 const unsigned char* pSecHead, IPayloadSource& payload)
{
    const std::uint32_t c = ReadLe32(pSecHead + UpdateSec::kNameLengthOffset);
    const CAddContent content(payload, ReadLe32(pSecHead + UpdateSec::DataLengthOffset(c)));
    const char* pszProblem = nullptr;
    const std::optional<CSection> sec = ParseSection(pSecHead, false, pszProblem);
    if (!sec) {
        if (!content.Skip())
            return SecResult::PayloadFailed;
        ui.ShowMessage(strPatchName + kInvalidSection, MB_ICONERROR);
        return SecResult::Refused;
    }
    return AddFile(ui, gameDir, *sec, content);
}

SecResult ApplyStreamedUpdateSec(IUpdateUi& ui, const std::string& strPatchName, const std::string& strGameDir,
                                 const unsigned char* pSecHead, IPayloadSource& payload)
{
    CGameDirectory gameDir(strGameDir);
    return ApplyStreamedUpdateSec(ui, strPatchName, gameDir, pSecHead, payload);
}

CUpdateSecFields ReadUpdateSecFields(const unsigned char* pSec)
{
    CUpdateSecFields fields;
    fields.dwType = ReadLe32(pSec + UpdateSec::kTypeOffset);
    fields.dwFinalLength = ReadLe32(pSec + UpdateSec::kFinalLengthOffset);
    const std::uint32_t c = ReadLe32(pSec + UpdateSec::kNameLengthOffset);
    const char* pName = reinterpret_cast<const char*>(pSec + UpdateSec::kNameOffset);
    const void* pZero = std::memchr(pName, 0, c);
    fields.bNameTerminated = pZero != nullptr;
    fields.strNameBytes.assign(pName, pZero ? static_cast<const char*>(pZero) - pName : c);
    fields.dwDataLength = ReadLe32(pSec + UpdateSec::DataLengthOffset(c));
    fields.pData = pSec + UpdateSec::DataOffset(c);
    return fields;
}

std::size_t CountEditElements(const unsigned char* pChunks, std::uint32_t nSize)
{
    std::size_t nElements = 0;
    for (std::uint64_t k = 0; k < nSize && nSize - k >= ModiChunk::kHeadSize; ++nElements)
        k += ModiChunk::kHeadSize + ReadLe32(pChunks + k + ModiChunk::kCountOffset);
    return nElements;
}

const char* UpdateSecProblem(const unsigned char* pSec)
{
    const char* pszProblem = nullptr;
    ParseSection(pSec, true, pszProblem);
    return pszProblem;
}

} // namespace qd4
