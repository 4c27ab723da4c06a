#include "engine/apply/UpdateSec.h"

#include "engine/apply/EditWindows.h"
#include "engine/apply/WrittenFiles.h"
#include "engine/format/EditList.h"
#include "engine/format/PatchFormat.h"
#include "engine/journal/PatchTransaction.h"
#include "engine/Messages.h"
#include "platform/FileError.h"
#include "platform/FileName.h"
#include "platform/GameDirectory.h"
#include "platform/MessageStyle.h"
#include "platform/Posix.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <optional>

namespace qd4 {

namespace {

// A new file in the target's directory, removed on every way out but one:
// handed to the transaction, which puts it in the target's place. The
// directory's descriptor must outlive the object.
class CTempFile {
public:
    CTempFile(CPosixCalls& calls, int dirFd) : m_calls(calls), m_dirFd(dirFd) {}
    CTempFile(const CTempFile&) = delete;
    CTempFile& operator=(const CTempFile&) = delete;
    ~CTempFile()
    {
        if (!m_strName.empty())
            m_calls.UnlinkAt(m_dirFd, m_strName.c_str(), 0);
    }

    // Returns the open descriptor, or -1 with errno set. The journal hears of
    // the file before it exists, so that a crash leaves it nowhere.
    int Create(CPatchTransaction& tx, const std::string& strRelTarget)
    {
        for (int nTry = 0; nTry < 100; ++nTry) {
            std::string strName = ScratchLeaf(".tmp");
            tx.NoteTemp(SiblingPath(strRelTarget, strName));
            const int fd = m_calls.OpenAt(m_dirFd, strName.c_str(),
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

    // The file's name; it is no longer removed.
    std::string Release()
    {
        std::string strName;
        strName.swap(m_strName);
        return strName;
    }

private:
    CPosixCalls& m_calls;
    int m_dirFd;
    std::string m_strName;
};

// A record's payload: in the record, or still in the patch stream. It is
// taken once, front to back: each call goes on from what the calls before
// took, so nothing past the record is ever asked of the stream.
class CPayload {
public:
    CPayload(const unsigned char* pData, std::uint32_t nSize) : m_pData(pData), m_nSize(nSize) {}
    CPayload(IPayloadSource& source, std::uint32_t nSize) : m_pSource(&source), m_nSize(nSize) {}
    CPayload(const CPayload&) = delete;
    CPayload& operator=(const CPayload&) = delete;

    // Hands the bytes not yet taken to use(p, n) in pieces, until use says
    // false. False when the stream failed.
    template <class Use> bool ForEachPiece(Use use)
    {
        if (!m_pSource) {
            if (m_nTaken < m_nSize) {
                const std::uint32_t nFrom = m_nTaken;
                m_nTaken = m_nSize;
                use(m_pData + nFrom, m_nSize - nFrom);
            }
            return true;
        }
        if (m_nTaken == m_nSize)
            return true;
        // A piece small enough to stay in the cache between the decompressor
        // and the write.
        const std::unique_ptr<unsigned char[]> pBuffer(
            new unsigned char[std::min<std::size_t>(kPiece, m_nSize - m_nTaken)]);
        while (m_nTaken < m_nSize) {
            const std::size_t nPiece = std::min<std::size_t>(kPiece, m_nSize - m_nTaken);
            if (!m_pSource->ReadPayload(pBuffer.get(), nPiece))
                return false;
            m_nTaken += static_cast<std::uint32_t>(nPiece);
            if (!use(pBuffer.get(), nPiece))
                break;
        }
        return true;
    }

    // Consumes what is left of the payload unused; false when the stream
    // failed.
    bool Skip()
    {
        return ForEachPiece([](const unsigned char*, std::size_t) { return true; });
    }

private:
    static constexpr std::size_t kPiece = 256 * 1024;

    const unsigned char* m_pData = nullptr;
    IPayloadSource* m_pSource = nullptr;
    const std::uint32_t m_nSize;
    std::uint32_t m_nTaken = 0;
};

// Applies an edit list as it arrives, in pieces of any size, and finds
// where it stops being made of whole elements that fill it.
class CEditListApplier {
public:
    CEditListApplier(CEditedFile& file, std::uint32_t nSize) : m_windows(file), m_cursor(nSize) {}

    // Applies the next n bytes of the list. False once the list is found
    // invalid; nothing of it from the bad element on is applied. A seek
    // before the start of the file throws, after the earlier elements.
    bool Feed(const unsigned char* p, std::size_t n);

    // Whether the list ended with a whole element, once all of it was fed.
    bool IsComplete() const { return m_cursor.IsComplete(); }

    // Hands the gathered writes on.
    void Finish() { m_windows.Flush(); }

private:
    CEditWindows m_windows;
    CEditListCursor m_cursor;
    std::int64_t m_nPos = 0; // where the next element's seek starts
};

bool CEditListApplier::Feed(const unsigned char* p, std::size_t n)
{
    for (;;) {
        switch (m_cursor.Next(p, n)) {
        case CEditListCursor::Event::Head: {
            const std::int64_t nNext = m_nPos + m_cursor.Seek();
            if (nNext < 0 || static_cast<std::uint64_t>(nNext) > CFile::kMaxPosition) {
                // The earlier elements reach the file before the seek fails.
                m_windows.Flush();
                throw CFileException(CFileException::badSeek, std::string(), EINVAL);
            }
            m_nPos = nNext;
            break;
        }
        case CEditListCursor::Event::Data:
            m_windows.Write(m_cursor.Data(), m_cursor.DataSize(), static_cast<std::uint64_t>(m_nPos));
            m_nPos += static_cast<std::int64_t>(m_cursor.DataSize());
            break;
        case CEditListCursor::Event::Invalid: return false;
        case CEditListCursor::Event::NeedMore:
        case CEditListCursor::Event::End: return true;
        }
    }
}

// The name resolved beneath the game directory, or std::nullopt when the
// record cannot name a file there: a link may lead outside.
// What the patch's earlier records left waiting for this name is carried out
// first, so the name is found as they left it. Every directory made on the
// way is in the journal before it is made.
std::optional<CResolvedName> ResolveTarget(CGameDirectory& gameDir, CPatchTransaction& tx, const CRecord& sec,
                                           bool bMakeDirs)
{
    tx.Prepare(sec.levels);
    const MakeDirHook noteDir = [&](const std::string& strRel) { tx.NoteNewDir(strRel); };
    std::optional<CResolvedName> target = gameDir.Resolve(sec.levels, bMakeDirs, noteDir);
    // A link may lead to a name that differs from the record's.
    if (target && tx.Prepare(target->strRelPath))
        target = gameDir.Resolve(sec.levels, bMakeDirs, noteDir);
    return target;
}

std::unique_ptr<CFile> OpenForEdit(CPatchTransaction& tx, const CResolvedName& target, const std::string& strPath);

// Whether a file could not be made in a folder because the folder refuses
// new entries, rather than because something is wrong with the name.
bool IsFolderRefusal(int nError)
{
    return nError == EACCES || nError == EPERM || nError == EROFS;
}

// Writes content over the open file as one edit that covers it whole: the
// journal keeps every old byte it overwrites and the old length, so the
// undo puts the file back byte for byte.
SecResult WriteInPlace(CPatchTransaction& tx, std::unique_ptr<CFile> file, const std::string& strRel,
                       CPayload& content, CWrittenFiles* pWritten)
{
    CEditedFile edited(tx, std::move(file), strRel);
    CContentHasher hasher;
    std::uint64_t nPos = 0;
    if (!content.ForEachPiece([&](const unsigned char* p, std::size_t n) {
            edited.WriteAt(p, n, nPos);
            if (pWritten)
                hasher.Update(p, n);
            nPos += n;
            return true;
        }))
        return SecResult::PayloadFailed;
    edited.SetLength(nPos);
    if (pWritten)
        pWritten->NoteWritten(strRel, CFileState{nPos, hasher.Final()});
    return SecResult::Applied;
}

CUpdateError InvalidSection(const std::string& strPatchName)
{
    return {InvalidSectionText(strPatchName), MB_ICONERROR, 0};
}

// The invalid-record message, once the payload is consumed.
CSecOutcome RefuseInvalid(const std::string& strPatchName, CPayload& payload)
{
    if (!payload.Skip())
        return SecResult::PayloadFailed;
    return {SecResult::Refused, InvalidSection(strPatchName)};
}

// An open-failure message with its cause (nError, 0 for none), once the
// payload is consumed.
CSecOutcome RefuseOpen(CPayload& payload, const std::string& strText, int nError)
{
    if (!payload.Skip())
        return SecResult::PayloadFailed;
    return {SecResult::Refused, {WithOsErrorCause(strText, nError), MB_ICONERROR, nError}};
}

CSecOutcome AddFile(CGameDirectory& gameDir, CPatchTransaction& tx, const std::string& strPatchName,
                    const CRecord& sec, CPayload& content, CWrittenFiles* pWritten)
{
    std::optional<CResolvedName> target;
    if (tx.EnsureBegun())
        target = ResolveTarget(gameDir, tx, sec, true);
    // The old file is left alone: it is kept aside, content and mode, until
    // the patch commits.
    const bool bOpenable = target && !(target->bExists && S_ISDIR(target->st.st_mode));
    CPosixCalls& calls = gameDir.Calls();
    CTempFile temp(calls, bOpenable ? target->dirFd.Get() : -1);
    const int fd = bOpenable ? temp.Create(tx, target->strRelPath) : -1;
    const int nCreateError = errno;
    // A link may lead a name to the program's own files.
    if (!target && gameDir.MetReservedLevel())
        return RefuseInvalid(strPatchName, content);
    if (fd < 0) {
        // A folder the player may not write can still hold a file the player
        // may: that file is then written in place.
        if (bOpenable && target->bExists && S_ISREG(target->st.st_mode) && IsFolderRefusal(nCreateError)) {
            if (std::unique_ptr<CFile> file = OpenForEdit(tx, *target, gameDir.PathOf(target->strRelPath)))
                return WriteInPlace(tx, std::move(file), target->strRelPath, content, pWritten);
        }
        // Why the journal, a level of the name or the new file could not be made.
        const int nError = target && !bOpenable ? EISDIR : nCreateError;
        return RefuseOpen(content, AddFileFailedText(gameDir.GetPath() + sec.strName),
                          nError);
    }
    // Errors name the target: the temporary name means nothing to the user.
    const auto file = std::make_shared<CFile>(calls, fd, gameDir.PathOf(target->strRelPath));
    // A replaced file keeps its owner and group where the player may give
    // them (root may; anyone may keep their own, and give a group they are
    // in), and its permissions, with owner write where Windows cleared the
    // read-only attribute; a new one gets what a new file gets in its folder.
    if (target->bExists) {
        if (calls.FChown(fd, target->st.st_uid, target->st.st_gid) != 0)
            calls.FChown(fd, static_cast<uid_t>(-1), target->st.st_gid);
        calls.FChmod(fd, (target->st.st_mode & 0777) | S_IWUSR);
    }
    // Hashed as written, while the bytes are still in the cache.
    CContentHasher hasher;
    std::uint64_t nWritten = 0;
    if (!content.ForEachPiece([&](const unsigned char* p, std::size_t n) {
            file->WriteAt(p, n, nWritten);
            if (pWritten)
                hasher.Update(p, n);
            nWritten += n;
            return true;
        }))
        return SecResult::PayloadFailed;
    // The new file holds exactly its content: no length to set. It stays
    // open until the commit syncs it, its writeback under way meanwhile.
    tx.SyncLater(file, true);
    // The new file takes the old one's place with the transaction's group,
    // once the journal that can take it back is durable.
    const std::string strTempLeaf = temp.Release();
    tx.ReplaceFile(std::move(target->dirFd), strTempLeaf, target->strLeaf, target->strRelPath, target->bExists,
                   file->GetFilePath());
    if (!target->bExists)
        gameDir.NoteCreated(*target);
    if (pWritten)
        pWritten->NoteWritten(target->strRelPath, CFileState{nWritten, hasher.Final()});
    return SecResult::Applied;
}

// Opens the resolved regular file for editing, through no link (hard links
// included), and gives
// the owner write permission first where Windows cleared the read-only
// attribute; only an undone patch takes it back. The file must be readable
// too: the journal keeps what every edit overwrites. nullptr when it cannot
// be opened, with errno telling why (0 when the file open is not the one to
// edit).
std::unique_ptr<CFile> OpenForEdit(CPatchTransaction& tx, const CResolvedName& target, const std::string& strPath)
{
    // O_NONBLOCK: a FIFO swapped in meanwhile must not wait for a reader.
    constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    CPosixCalls& calls = tx.Calls();
    const int dirFd = target.dirFd.Get();
    const char* pszLeaf = target.strLeaf.c_str();
    // A file with another link could be one outside the game directory too:
    // it is edited nowhere, and no journal could restore it.
    auto IsTarget = [&](int fd, struct stat& st) {
        return calls.FStat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
               st.st_dev == target.st.st_dev && st.st_ino == target.st.st_ino;
    };
    auto AllowOwnerWrite = [&](int fd, const struct stat& st) {
        tx.NoteMode(target.strRelPath, st.st_mode & 07777);
        calls.FChmod(fd, (st.st_mode & 07777) | S_IWUSR);
    };
    struct stat st {};
    CFile fd(calls, calls.OpenAt(dirFd, pszLeaf, kFlags, 0));
    if (!fd.IsOpen() && errno == EACCES && !(target.st.st_mode & S_IWUSR)) {
        // Not even opened for writing yet: change the mode through a
        // descriptor for reading, then open again.
        CFile readFd(calls, calls.OpenAt(dirFd, pszLeaf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
        if (readFd.IsOpen() && IsTarget(readFd.Get(), st))
            AllowOwnerWrite(readFd.Get(), st);
        fd = CFile(calls, calls.OpenAt(dirFd, pszLeaf, kFlags, 0));
    }
    if (!fd.IsOpen())
        return nullptr;
    // A file that is not the one to edit (another link, another kind) is no
    // failure of the system: errno must not name one an earlier call left.
    errno = 0;
    if (!IsTarget(fd.Get(), st))
        return nullptr;
    if (!(st.st_mode & S_IWUSR))
        AllowOwnerWrite(fd.Get(), st);
    return std::make_unique<CFile>(calls, fd.Release(), strPath);
}

// Applies an edit list in pieces as they come; SecResult::Refused after the
// invalid-record message when the list is not made of whole elements that
// fill it (what came before the bad element has then been applied, and is
// taken back with the patch).
CSecOutcome ModifyFile(CGameDirectory& gameDir, CPatchTransaction& tx, const std::string& strPatchName,
                       const CRecord& sec, CPayload& list, CWrittenFiles* pWritten)
{
    std::optional<CResolvedName> target;
    if (tx.EnsureBegun())
        target = ResolveTarget(gameDir, tx, sec, false);
    if (target && pWritten)
        pWritten->NoteEdited(target->strRelPath);
    std::unique_ptr<CFile> file;
    // Only regular files: opening a FIFO for writing would wait for a reader.
    if (target && target->bExists && S_ISREG(target->st.st_mode))
        file = OpenForEdit(tx, *target, gameDir.PathOf(target->strRelPath));
    if (!target && gameDir.MetReservedLevel())
        return RefuseInvalid(strPatchName, list);
    if (!file) {
        // Why the journal or the file could not be opened; a name that is
        // there but no regular file has no cause to tell.
        int nError = errno;
        if (target)
            nError = !target->bExists ? ENOENT : S_ISREG(target->st.st_mode) ? nError : 0;
        return RefuseOpen(list,
                          OpenTargetFailedText(gameDir.GetPath() + sec.strName), nError);
    }
    // OpenForEdit gives the owner write permission where it was missing.
    CEditedFile edited(tx, std::move(file), target->strRelPath, !(target->st.st_mode & S_IWUSR));
    CEditListApplier applier(edited, sec.dwDataLength);
    bool bValid = true;
    if (!list.ForEachPiece([&](const unsigned char* p, std::size_t n) { return bValid = applier.Feed(p, n); }))
        return SecResult::PayloadFailed;
    if (!bValid && !list.Skip())
        return SecResult::PayloadFailed;
    applier.Finish();
    if (!applier.IsComplete())
        return RefuseInvalid(strPatchName, list);
    edited.SetLength(sec.dwFinalLength);
    return SecResult::Applied;
}

} // namespace

CUpdateResult ApplyUpdateSec(const std::string& strPatchName, CGameDirectory& gameDir, CPatchTransaction& tx,
                             const unsigned char* pSec, CWrittenFiles* pWritten)
{
    const char* pszProblem = nullptr;
    const std::optional<CRecord> sec = CheckRecord(pSec, true, pszProblem);
    if (!sec)
        return InvalidSection(strPatchName);
    // A payload in memory is always there to read.
    CPayload payload(sec->pData, sec->dwDataLength);
    CSecOutcome outcome = sec->dwType == MODI ? ModifyFile(gameDir, tx, strPatchName, *sec, payload, pWritten)
                                              : AddFile(gameDir, tx, strPatchName, *sec, payload, pWritten);
    if (outcome.result == SecResult::Applied)
        return std::nullopt;
    return std::move(outcome.error);
}

CSecOutcome ApplyStreamedUpdateSec(const std::string& strPatchName, CGameDirectory& gameDir, CPatchTransaction& tx,
                                   const unsigned char* pSecHead, IPayloadSource& source,
                                   CWrittenFiles* pWritten)
{
    CPayload payload(source, ReadUpdateSecFields(pSecHead).dwDataLength);
    const char* pszProblem = nullptr;
    const std::optional<CRecord> sec = CheckRecord(pSecHead, false, pszProblem);
    if (!sec)
        return RefuseInvalid(strPatchName, payload);
    if (sec->dwType == MODI)
        return ModifyFile(gameDir, tx, strPatchName, *sec, payload, pWritten);
    return AddFile(gameDir, tx, strPatchName, *sec, payload, pWritten);
}

} // namespace qd4
