#include "engine/journal/PatchTransaction.h"

#include "platform/AsciiCase.h"
#include "platform/FileError.h"
#include "platform/Posix.h"
#include "platform/SyncBatch.h"
#include "platform/WorkerThreads.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace qd4 {

namespace {

constexpr std::size_t kMaxKeptList = 65536;
// Written files wait open for the commit's sync up to this many; then they
// are synced together, their writeback mostly done.
constexpr std::size_t kMaxUnsynced = 64;

} // namespace

std::string SiblingPath(const std::string& strRel, const std::string& strLeaf)
{
    const std::size_t nSlash = strRel.rfind('/');
    return nSlash == std::string::npos ? strLeaf : strRel.substr(0, nSlash + 1) + strLeaf;
}

std::string ScratchLeaf(const char* pszSuffix)
{
    static std::atomic<unsigned> s_nSerial{0};
    return kReservedPrefix + std::to_string(::getpid()) + "-" + std::to_string(++s_nSerial) + pszSuffix;
}

bool IsScratchLeaf(const std::string& strLeaf)
{
    const std::size_t nPrefix = std::strlen(kReservedPrefix);
    if (strLeaf.size() < nPrefix + 7 || strLeaf.compare(0, nPrefix, kReservedPrefix) != 0)
        return false;
    const std::string strSuffix = strLeaf.substr(strLeaf.size() - 4);
    if (strSuffix != ".tmp" && strSuffix != ".old")
        return false;
    // The process and the serial: digits, a dash, digits.
    const std::string strNumbers = strLeaf.substr(nPrefix, strLeaf.size() - nPrefix - 4);
    const std::size_t nDash = strNumbers.find('-');
    auto IsNumber = [](const std::string& str) {
        return !str.empty() && std::all_of(str.begin(), str.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    return nDash != std::string::npos && IsNumber(strNumbers.substr(0, nDash)) &&
           IsNumber(strNumbers.substr(nDash + 1));
}

CPatchTransaction::CPatchTransaction(CPosixCalls& calls, int nGameFd, std::string strGameDir)
    : m_calls(calls), m_nGameFd(nGameFd), m_strGameDir(std::move(strGameDir)), m_journal(calls)
{
}

CPatchTransaction::~CPatchTransaction()
{
    Rollback();
}

bool CPatchTransaction::EnsureBegun()
{
    if (m_bOpen)
        return true;
    if (m_nGameFd < 0)
        return false;
    try {
        m_journal.Create(m_nGameFd, m_strGameDir);
    } catch (const CFileException& e) {
        // Nothing was changed yet, and what was made of the journal is gone.
        if (e.m_cause == CFileException::diskFull)
            throw;
        // The caller's message tells the player why.
        errno = e.m_lOsError;
        return false;
    }
    m_bOpen = true;
    return true;
}

void CPatchTransaction::NoteNewDir(const std::string& strRel)
{
    m_journal.AppendPath(JournalEntry::NewDir, strRel);
    m_journal.Push();
    m_dirs.AddParentOf(strRel);
}

void CPatchTransaction::NoteTemp(const std::string& strRel)
{
    m_journal.AppendPath(JournalEntry::Temp, strRel);
    m_journal.Push();
    m_dirs.AddParentOf(strRel);
}

void CPatchTransaction::NoteMode(const std::string& strRel, mode_t nOldMode)
{
    m_journal.AppendMode(strRel, nOldMode);
    m_journal.Push();
}

bool CPatchTransaction::Prepare(const std::string& strRel)
{
    if (m_pendingRels.empty() || !m_pendingRels.count(AsciiLower(strRel)))
        return false;
    Flush();
    return true;
}

void CPatchTransaction::Prepare(const std::vector<std::string>& components)
{
    std::string strPath;
    for (const std::string& strLevel : components) {
        if (m_pendingRels.empty())
            return;
        strPath += (strPath.empty() ? "" : "/") + AsciiLower(strLevel);
        if (m_pendingRels.count(strPath)) {
            Flush();
            return;
        }
    }
}

std::string CPatchTransaction::KeepName(int nDirFd, const std::string& strName) const
{
    for (int nTry = 0; nTry < 100; ++nTry) {
        std::string strLeaf = ScratchLeaf(".old");
        struct stat st {};
        if (m_calls.FStatAt(nDirFd, strLeaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            continue;
        if (errno != ENOENT)
            CFileException::ThrowOsError(errno, strName);
        return strLeaf;
    }
    CFileException::ThrowOsError(EEXIST, strName);
}

void CPatchTransaction::ReplaceFile(CFile dir, const std::string& strTempLeaf, const std::string& strLeaf,
                                    const std::string& strRel, bool bExists, const std::string& strName)
{
    COp op(COp::Rename);
    op.strFrom = strTempLeaf;
    op.strTo = strLeaf;
    op.strName = strName;
    op.strRel = strRel;
    m_dirs.AddParentOf(strRel);
    if (bExists) {
        const std::string strKeptLeaf = KeepName(dir.Get(), strName);
        const std::string strKeptRel = SiblingPath(strRel, strKeptLeaf);
        m_journal.AppendKept(strRel, strKeptRel);
        op.strKeptLeaf = strKeptLeaf;
        if (m_keptRels.size() < kMaxKeptList)
            m_keptRels.push_back(strKeptRel);
        else
            m_bKeptListFull = true;
    } else {
        m_journal.AppendPath(JournalEntry::NewFile, strRel);
    }
    // The undo puts the old file back whole, or removes the new one: what
    // the patch does to the new one later needs no copy.
    m_saved.insert_or_assign(strRel, CSavedRanges::Whole());
    op.dir = std::make_shared<CFile>(std::move(dir));
    m_pendingRels.insert(AsciiLower(strRel));
    ++m_nHeldFds;
    Push(std::move(op));
}

void CPatchTransaction::Push(COp op)
{
    m_ops.push_back(std::move(op));
    if (m_data.size() >= kMaxGroupBytes || m_ops.size() >= kMaxGroupOps || m_nHeldFds >= kMaxGroupFds)
        Flush();
}

void CPatchTransaction::Flush()
{
    if (m_ops.empty())
        return;
    m_journal.Sync();
    // Whether it fails or not, nothing is left to be carried out again; the
    // buffer keeps its memory for the next group.
    std::vector<COp> ops;
    ops.swap(m_ops);
    m_pendingRels.clear();
    m_nHeldFds = 0;
    m_heldFiles.clear();
    ++m_nGeneration;
    struct CClearData {
        std::vector<unsigned char>& data;
        ~CClearData() { data.clear(); }
    } clearData{m_data};
    // A link keeps the old file whole and in place until the commit, made
    // once the journal that lists it is durable, so that no power cut leaves
    // it unlisted; where the file system has no links the old file is
    // renamed aside instead.
    for (COp& op : ops) {
        if (op.kind != COp::Rename || op.strKeptLeaf.empty())
            continue;
        const int fd = op.dir->Get();
        if (m_calls.LinkAt(fd, op.strTo.c_str(), fd, op.strKeptLeaf.c_str(), 0) == 0)
            op.bLinked = true;
        else if (errno == ENOENT || errno == EEXIST)
            CFileException::ThrowOsError(errno, op.strName);
    }
    // The links must be on the disk before the renames that leave them the
    // only names of the old files.
    std::unordered_set<std::string> linkDirs;
    std::vector<const COp*> linkOps;
    CSyncBatch batch(m_calls);
    for (const COp& op : ops) {
        if (op.kind == COp::Rename && op.bLinked && linkDirs.insert(SiblingPath(op.strRel, "")).second) {
            batch.Add(op.dir->Get(), true);
            linkOps.push_back(&op);
        }
    }
    std::size_t nFailed = 0;
    if (!batch.Run(&nFailed))
        CFileException::ThrowOsError(errno, linkOps[nFailed]->strName);
    for (const COp& op : ops) {
        switch (op.kind) {
        case COp::Write: op.file->WriteAt(m_data.data() + op.nAt, op.nCount, op.nOffset); break;
        case COp::Truncate: op.file->SetLength(op.nOffset); break;
        case COp::Rename: {
            const int fd = op.dir->Get();
            if (!op.strKeptLeaf.empty() && !op.bLinked &&
                m_calls.RenameAt(fd, op.strTo.c_str(), fd, op.strKeptLeaf.c_str()) != 0)
                CFileException::ThrowOsError(errno, op.strName);
            if (m_calls.RenameAt(fd, op.strFrom.c_str(), fd, op.strTo.c_str()) != 0)
                CFileException::ThrowOsError(errno, op.strName);
            break;
        }
        }
    }
    // The edited files' writeback starts now, group by group.
    const CFile* pLast = nullptr;
    for (const COp& op : ops) {
        if (op.kind != COp::Rename && op.file.get() != pLast) {
            pLast = op.file.get();
            m_calls.SyncFileRange(op.file->Get(), 0, 0, SYNC_FILE_RANGE_WRITE);
            QueueSync(op.file, op.bMetadata);
        }
    }
}

void CPatchTransaction::SyncLater(std::shared_ptr<CFile> file, bool bMetadata)
{
    // Advice only: a failure shows at the sync.
    m_calls.SyncFileRange(file->Get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    QueueSync(file, bMetadata, true);
}

void CPatchTransaction::QueueSync(const std::shared_ptr<CFile>& file, bool bMetadata, bool bClose)
{
    for (CUnsynced& unsynced : m_unsynced) {
        if (unsynced.file == file) {
            unsynced.bMetadata = unsynced.bMetadata || bMetadata;
            return;
        }
    }
    if (m_unsynced.size() >= kMaxUnsynced)
        StartSyncingQueued();
    m_unsynced.push_back({file, bMetadata, bClose});
}

void CPatchTransaction::StartSyncingQueued()
{
    FinishSyncing();
    m_syncing.swap(m_unsynced);
    m_nSyncFailed = m_syncing.size();
    // The patch goes on writing while these wait on the disk; only syncs
    // run over there, and the files stay open until the batch is waited for.
    auto sync = [this] {
        CSyncBatch batch(m_calls);
        for (const CUnsynced& unsynced : m_syncing)
            batch.Add(unsynced.file->Get(), unsynced.bMetadata);
        if (!batch.Run(&m_nSyncFailed))
            m_nSyncError = errno;
    };
    try {
        m_syncingDone = RunOnWorkerThread(sync);
    } catch (const std::system_error&) {
        sync(); // no thread to be had: here, then
    }
}

void CPatchTransaction::FinishSyncing()
{
    if (m_syncingDone.valid())
        m_syncingDone.get();
    if (m_nSyncFailed < m_syncing.size()) {
        const std::string strPath = m_syncing[m_nSyncFailed].file->GetFilePath();
        m_nSyncFailed = m_syncing.size();
        CFileException::ThrowOsError(m_nSyncError, strPath);
    }
    while (!m_syncing.empty()) {
        const CUnsynced& done = m_syncing.front();
        if (done.bClose) {
            // Queued again meanwhile: closed once that sync is done too.
            const auto again = std::find_if(m_unsynced.begin(), m_unsynced.end(),
                                            [&](const CUnsynced& queued) { return queued.file == done.file; });
            if (again != m_unsynced.end())
                again->bClose = true;
            else
                done.file->Close();
        }
        m_syncing.pop_front();
    }
}

void CPatchTransaction::SyncQueued()
{
    StartSyncingQueued();
    FinishSyncing();
}

void CPatchTransaction::DeferWrite(const std::shared_ptr<CFile>& file, const std::string& strRel,
                                   const unsigned char* pData, std::size_t nCount, std::uint64_t nOffset,
                                   bool bMetadata)
{
    COp op(COp::Write);
    op.file = file;
    op.bMetadata = bMetadata;
    op.nOffset = nOffset;
    op.nAt = m_data.size();
    op.nCount = nCount;
    // Held once, not grown by doubling: a group's bytes stay within the bound.
    if (m_data.capacity() < kMaxGroupBytes + kMaxPiece)
        m_data.reserve(kMaxGroupBytes + kMaxPiece);
    m_data.insert(m_data.end(), pData, pData + nCount);
    HoldInGroup(*file, strRel);
    Push(std::move(op));
}

void CPatchTransaction::DeferLength(const std::shared_ptr<CFile>& file, const std::string& strRel,
                                    std::uint64_t nLength, bool bMetadata)
{
    COp op(COp::Truncate);
    op.file = file;
    op.bMetadata = bMetadata;
    op.nOffset = nLength;
    HoldInGroup(*file, strRel);
    Push(std::move(op));
}

// The group holds the file open until it is carried out, and a record that
// names it waits for that.
void CPatchTransaction::HoldInGroup(const CFile& file, const std::string& strRel)
{
    m_pendingRels.insert(AsciiLower(strRel));
    if (m_heldFiles.insert(&file).second)
        ++m_nHeldFds;
}

void CPatchTransaction::OverlayPending(const CFile& file, unsigned char* pBuf, std::size_t nCount,
                                       std::uint64_t nOffset) const
{
    for (const COp& op : m_ops) {
        if (op.kind != COp::Write || op.file.get() != &file)
            continue;
        const std::uint64_t nFrom = std::max(op.nOffset, nOffset);
        const std::uint64_t nTo = std::min(op.nOffset + op.nCount, nOffset + nCount);
        if (nFrom < nTo)
            std::memcpy(pBuf + (nFrom - nOffset), m_data.data() + op.nAt + (nFrom - op.nOffset),
                        static_cast<std::size_t>(nTo - nFrom));
    }
}

void CPatchTransaction::Commit()
{
    // A patch that changed nothing has no journal.
    if (!m_bOpen)
        return;
    Flush();
    // The new content must be on the disk before the journal that could take
    // it back says it is final: each file the patch wrote, and each folder
    // whose entries it changed, wherever they live; nothing else of the disk.
    SyncQueued();
    if (!m_dirs.Sync(m_calls, m_nGameFd))
        CFileException::ThrowOsError(errno, m_strGameDir);
    m_journal.MarkCommitted();
    m_journal.Abandon();
    m_bOpen = false;
    if (!RemoveLeftovers())
        // Once more through the journal; what still cannot go is left to the
        // next start's recovery.
        RecoverJournal(m_calls, m_nGameFd);
}

bool CPatchTransaction::RemoveLeftovers()
{
    if (m_bKeptListFull)
        return false;
    // The removals are durable before the journal goes, so that a power cut
    // cannot bring back kept files that no journal lists.
    if (!RemoveFilesBeneath(m_calls, m_nGameFd, m_keptRels))
        return false;
    CDirsToSync keptDirs;
    for (const std::string& strKeptRel : m_keptRels)
        keptDirs.AddParentOf(strKeptRel);
    return keptDirs.Sync(m_calls, m_nGameFd) && RemoveJournal(m_calls, m_nGameFd);
}

bool CPatchTransaction::Rollback() noexcept
{
    // A batch of syncs under way uses this object's files: it ends first,
    // whatever else is left to do.
    if (m_syncingDone.valid())
        m_syncingDone.wait();
    if (!m_bOpen)
        return true;
    m_bOpen = false;
    // What waits in the group never happened, and the entries not yet in
    // the file protect only that: what is in the journal file is what needs
    // taking back, even when a failed commit got its mark there.
    m_ops.clear();
    m_data.clear();
    m_pendingRels.clear();
    m_heldFiles.clear();
    m_syncing.clear();
    m_unsynced.clear();
    m_journal.Abandon();
    const RecoveryResult result = RecoverJournal(m_calls, m_nGameFd, true);
    // A journal kept only for what else lies in its folder has still been
    // carried out whole.
    return result == RecoveryResult::Nothing || result == RecoveryResult::Undone ||
           result == RecoveryResult::Finished || result == RecoveryResult::JournalKept;
}

// ---------------------------------------------------------------- CEditedFile

CEditedFile::CEditedFile(CPatchTransaction& tx, std::unique_ptr<CFile> file, std::string strRel, bool bModeChanged)
    : m_tx(tx), m_file(std::move(file)), m_strRel(std::move(strRel)), m_bModeChanged(bModeChanged)
{
    struct stat st {};
    if (m_tx.Calls().FStat(m_file->Get(), &st) != 0)
        CFileException::ThrowOsError(errno, m_file->GetFilePath());
    m_nOpenLength = static_cast<std::uint64_t>(st.st_size);
    m_nLength = m_nOpenLength;
    m_pSaved = &m_tx.SavedRangesOf(m_strRel, m_nOpenLength);
    // A new mode must last even when no byte changes.
    if (m_bModeChanged)
        m_tx.SyncAtCommit(m_file, true);
}

std::size_t CEditedFile::ReadAt(void* pBuf, std::size_t nCount, std::uint64_t nOffset)
{
    const std::uint64_t nEnd = std::min<std::uint64_t>(nOffset + nCount, m_nLength);
    if (nOffset >= nEnd)
        return 0;
    const std::size_t n = static_cast<std::size_t>(nEnd - nOffset);
    auto* p = static_cast<unsigned char*>(pBuf);
    const std::size_t nRead = m_file->ReadAt(p, n, nOffset);
    // The group's writes of this record are not in the file yet: they go over
    // what it holds, and over the zeros of a stretch they extend it by. The
    // group stays whole, so that edits back and forth share one sync.
    if (m_nGeneration == m_tx.Generation() && m_nPendingTo > m_nPendingFrom && nOffset < m_nPendingTo &&
        nEnd > m_nPendingFrom) {
        std::memset(p + nRead, 0, n - nRead);
        m_tx.OverlayPending(*m_file, p, n, nOffset);
        return n;
    }
    return nRead;
}

void CEditedFile::NoteLengthOnce()
{
    if (!m_bLengthNoted) {
        m_tx.NoteLength(m_strRel, m_nOpenLength);
        m_bLengthNoted = true;
    }
}

void CEditedFile::SaveOld(std::uint64_t nFrom, std::uint64_t nTo, std::uint64_t nOldAt, const unsigned char* pOld,
                          std::size_t nOld)
{
    if (!pOld)
        nOld = 0;
    m_pSaved->Save(nFrom, nTo, [&](std::uint64_t nA, std::uint64_t nB) {
        while (nA < nB) {
            const std::size_t nPiece =
                static_cast<std::size_t>(std::min<std::uint64_t>(CPatchTransaction::kMaxPiece, nB - nA));
            const std::uint64_t nEnd = nA + nPiece;
            // What the caller holds of the piece, [nKnownFrom, nKnownTo).
            const std::uint64_t nKnownFrom = std::max(nA, nOldAt);
            const std::uint64_t nKnownTo = std::min<std::uint64_t>(nEnd, nOldAt + nOld);
            if (nKnownFrom == nA && nKnownTo == nEnd) {
                m_tx.NoteBytes(m_strRel, nA, pOld + (nA - nOldAt), nPiece);
                nA = nEnd;
                continue;
            }
            // A granule reaches past what the caller holds: only the rest is
            // read.
            m_old.resize(nPiece);
            std::size_t nHave = 0;
            if (nKnownFrom < nKnownTo) {
                const std::size_t nBefore = static_cast<std::size_t>(nKnownFrom - nA);
                nHave = nBefore > 0 ? ReadAt(m_old.data(), nBefore, nA) : 0;
                if (nHave == nBefore) {
                    std::memcpy(m_old.data() + nBefore, pOld + (nKnownFrom - nOldAt),
                                static_cast<std::size_t>(nKnownTo - nKnownFrom));
                    nHave = static_cast<std::size_t>(nKnownTo - nA);
                    if (nKnownTo < nEnd)
                        nHave += ReadAt(m_old.data() + nHave, static_cast<std::size_t>(nEnd - nKnownTo), nKnownTo);
                }
            } else {
                nHave = ReadAt(m_old.data(), nPiece, nA);
            }
            if (nHave == 0)
                return;
            m_tx.NoteBytes(m_strRel, nA, m_old.data(), nHave);
            nA += nHave;
        }
    });
}

void CEditedFile::WriteAt(const unsigned char* pData, std::size_t nCount, std::uint64_t nOffset,
                          const unsigned char* pOld, std::size_t nOld)
{
    // A group takes a write in pieces no larger than it holds at once.
    constexpr std::size_t kMaxPiece = CPatchTransaction::kMaxPiece;
    while (nCount > kMaxPiece) {
        const std::size_t nKnown = std::min(nOld, kMaxPiece);
        WriteAt(pData, kMaxPiece, nOffset, pOld, nKnown);
        pData += kMaxPiece;
        nCount -= kMaxPiece;
        nOffset += kMaxPiece;
        pOld = nOld > kMaxPiece ? pOld + kMaxPiece : nullptr;
        nOld = nOld > kMaxPiece ? nOld - kMaxPiece : 0;
    }
    if (nCount == 0)
        return;
    NoteLengthOnce();
    SaveOld(nOffset, nOffset + nCount, nOffset, pOld, nOld);
    Defer(pData, nCount, nOffset);
}

void CEditedFile::WriteGathered(const unsigned char* pData, std::size_t nCount, std::uint64_t nOffset,
                                const std::vector<std::pair<std::size_t, std::size_t>>& changed,
                                const unsigned char* pOld, std::size_t nOld)
{
    if (nCount == 0)
        return;
    if (nCount > CPatchTransaction::kMaxPiece) {
        // Larger than a group takes at once: written whole, journalled whole.
        WriteAt(pData, nCount, nOffset, pOld, nOld);
        return;
    }
    NoteLengthOnce();
    for (const auto& [nFrom, nTo] : changed)
        SaveOld(nOffset + nFrom, nOffset + nTo, nOffset, pOld, nOld);
    Defer(pData, nCount, nOffset);
}

// Hands the write to the group, which carries it out once the journal that
// can take it back is durable.
void CEditedFile::Defer(const unsigned char* pData, std::size_t nCount, std::uint64_t nOffset)
{
    if (m_nGeneration != m_tx.Generation() || m_nPendingTo <= m_nPendingFrom) {
        m_nGeneration = m_tx.Generation();
        m_nPendingFrom = nOffset;
        m_nPendingTo = nOffset + nCount;
    } else {
        m_nPendingFrom = std::min(m_nPendingFrom, nOffset);
        m_nPendingTo = std::max<std::uint64_t>(m_nPendingTo, nOffset + nCount);
    }
    m_nLength = std::max<std::uint64_t>(m_nLength, nOffset + nCount);
    m_tx.DeferWrite(m_file, m_strRel, pData, nCount, nOffset, m_bModeChanged);
}

void CEditedFile::SetLength(std::uint64_t nLength)
{
    if (nLength > CFile::kMaxLength)
        throw CFileException(CFileException::badSeek, std::string(), EINVAL);
    if (nLength == m_nLength)
        return;
    NoteLengthOnce();
    if (nLength < m_nLength)
        SaveOld(nLength, m_nLength, 0, nullptr, 0);
    m_nLength = nLength;
    m_tx.DeferLength(m_file, m_strRel, nLength, m_bModeChanged);
}

} // namespace qd4
