// One patch file applied as a whole or not at all. Section application asks
// the transaction before it changes anything; the patch's normal end commits
// it; any other end undoes it from its journal (engine/journal/PatchJournal.h).
//
// The journal is made durable once for a group of changes, not once for
// each: a change that overwrites something (a file put in place of another,
// a write into an existing file, a new length) waits in the group until the
// journal holds what it overwrites and has been synced. A change that only
// adds (a new directory, a temporary file, an added permission bit) is made
// at once, after its entry has been handed to the file, so that a killed
// process still leaves the entry behind it.
#pragma once

#include "engine/journal/PatchJournal.h"
#include "engine/journal/SavedRanges.h"
#include "platform/File.h"
#include "platform/GameDirectory.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <sys/types.h>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace qd4 {

// strRel's directory joined with strLeaf.
std::string SiblingPath(const std::string& strRel, const std::string& strLeaf);

// A new leaf name for a file of the patch's own beside its target, ending in
// pszSuffix (".tmp", ".old"); no two calls of this process give the same.
std::string ScratchLeaf(const char* pszSuffix);
// Whether strLeaf is a name ScratchLeaf gives, with ".tmp" or ".old".
bool IsScratchLeaf(const std::string& strLeaf);

class CPatchTransaction {
public:
    // nGameFd: an open descriptor of the game directory, which outlives the
    // transaction, as does calls, through which every call goes; strGameDir
    // names files in errors.
    CPatchTransaction(CPosixCalls& calls, int nGameFd, std::string strGameDir);
    // Undoes what was not committed, ignoring failures.
    ~CPatchTransaction();
    CPatchTransaction(const CPatchTransaction&) = delete;
    CPatchTransaction& operator=(const CPatchTransaction&) = delete;

    // Makes the journal unless it is there. False when the game directory
    // cannot hold it (not writable, not there): nothing can be changed
    // there then. A full disk throws CFileException.
    bool EnsureBegun();

    // Notes a change that is made at once, right after the call.
    void NoteNewDir(const std::string& strRel);
    void NoteTemp(const std::string& strRel);
    void NoteMode(const std::string& strRel, mode_t nOldMode);

    // Carries out what waits in the group when it concerns strRel, so that a
    // record finds the path as the records before it left it. True when
    // something was carried out.
    bool Prepare(const std::string& strRel);
    // The same for a name and each of its parents, before they are resolved
    // (matched ignoring ASCII case).
    void Prepare(const std::vector<std::string>& components);

    // Puts the complete temporary file strTempLeaf of directory dir in place
    // of strLeaf (strRel below the game directory) with the group. An
    // existing file stays linked aside until the commit. Throws
    // CFileException naming strName.
    void ReplaceFile(CFile dir, const std::string& strTempLeaf, const std::string& strLeaf,
                     const std::string& strRel, bool bExists, const std::string& strName);

    // Carries out the group once the journal is durable. Throws
    // CFileException.
    void Flush();

    // What a file edited in place (CEditedFile) hands to the group.
    //
    // The most one write adds to a group: the edit window's size.
    static constexpr std::size_t kMaxPiece = std::size_t(1) << 20;
    // Counts the groups carried out: a write deferred under a lower count
    // has reached its file.
    std::uint64_t Generation() const { return m_nGeneration; }
    // What the journal holds of strRel's old bytes, across every record of
    // the patch; nLength is its length now, taken as the old one when the
    // patch meets the file for the first time.
    CSavedRanges& SavedRangesOf(const std::string& strRel, std::uint64_t nLength)
    {
        return m_saved.try_emplace(strRel, nLength, CJournalWriter::BytesFrame(strRel)).first->second;
    }
    // Appends to the journal what a deferred change will overwrite: the
    // file's length, its bytes from nOffset on.
    void NoteLength(const std::string& strRel, std::uint64_t nLength) { m_journal.AppendLength(strRel, nLength); }
    void NoteBytes(const std::string& strRel, std::uint64_t nOffset, const unsigned char* pData, std::size_t nCount)
    {
        m_journal.AppendBytes(strRel, nOffset, pData, nCount);
    }
    // Hands a write of at most kMaxPiece bytes, or a new length, of file
    // (strRel) to the group, which holds the file open until it is carried
    // out, and then queues it for the commit's sync (bMetadata: its mode
    // changed too). May carry the group out.
    void DeferWrite(const std::shared_ptr<CFile>& file, const std::string& strRel, const unsigned char* pData,
                    std::size_t nCount, std::uint64_t nOffset, bool bMetadata);
    void DeferLength(const std::shared_ptr<CFile>& file, const std::string& strRel, std::uint64_t nLength,
                     bool bMetadata);
    // Lays what the group's writes to file will put in [nOffset, nOffset +
    // nCount) over pBuf, in the order they were made.
    void OverlayPending(const CFile& file, unsigned char* pBuf, std::size_t nCount, std::uint64_t nOffset) const;

    // Takes file, whose last byte the patch has written, to be made durable
    // before the commit, and starts its writeback now so that the commit
    // waits only for what is still in flight. bMetadata: its mode or
    // existence matters too (fsync rather than fdatasync). The file is
    // closed once synced. Throws CFileException when a file cannot be synced
    // or closed.
    void SyncLater(std::shared_ptr<CFile> file, bool bMetadata);
    // Takes file, still open for more, to be made durable before the commit.
    void SyncAtCommit(const std::shared_ptr<CFile>& file, bool bMetadata) { QueueSync(file, bMetadata); }

    // Makes the patch's changes durable and final, then removes the journal.
    // Throws CFileException; the patch is then still undoable.
    void Commit();

    // Takes back everything done since the journal was begun (EnsureBegun).
    // False when that could not be finished; the journal then stays for the
    // next start.
    bool Rollback() noexcept;

    CPosixCalls& Calls() const { return m_calls; }

private:
    // A group carries out its changes once it holds this much: memory stays
    // bounded, and one sync of the journal covers many records. Renames hold
    // their directory open, and edits their file, until the group is carried
    // out; kMaxGroupFds leaves room below the usual limit of 1024.
    static constexpr std::size_t kMaxGroupBytes = std::size_t(4) << 20;
    static constexpr std::size_t kMaxGroupOps = 4096;
    static constexpr std::size_t kMaxGroupFds = 256;

    struct COp {
        enum Kind { Write, Truncate, Rename };
        explicit COp(Kind k) : kind(k) {}
        Kind kind;
        std::shared_ptr<CFile> file;        // Write, Truncate
        std::uint64_t nOffset = 0;          // Write: where; Truncate: the length
        std::size_t nAt = 0;                // Write: the bytes in m_data
        std::size_t nCount = 0;
        bool bMetadata = false;             // Write, Truncate: the file's mode changed too
        std::shared_ptr<CFile> dir;         // Rename
        std::string strFrom, strTo, strKeptLeaf, strName;
        std::string strRel;                 // Rename: the target below the game directory
        bool bLinked = false;               // Rename: the old file is kept by a link, made at the flush
    };
    // A file written by the patch and not yet synced.
    struct CUnsynced {
        std::shared_ptr<CFile> file;
        bool bMetadata;
        bool bClose; // the patch is done with the file: closed once synced
    };

    void Push(COp op);
    void HoldInGroup(const CFile& file, const std::string& strRel);
    // Queues file for the commit's sync; a full queue is handed to the
    // background, so the descriptors held stay bounded.
    void QueueSync(const std::shared_ptr<CFile>& file, bool bMetadata, bool bClose = false);
    // Hands the queued files to a batch of syncs that runs while the patch
    // goes on, once the batch before it has ended (FinishSyncing).
    void StartSyncingQueued();
    // Waits for the batch under way and closes those of its files the patch
    // is done with. Throws CFileException naming a file that failed.
    void FinishSyncing();
    // Syncs every queued file, the batch under way first, and closes those
    // the patch is done with. Throws CFileException naming a file that failed.
    void SyncQueued();
    // Removes the kept old files and the journal of a committed patch;
    // false when something stayed.
    bool RemoveLeftovers();
    std::string KeepName(int nDirFd, const std::string& strName) const;

    CPosixCalls& m_calls;
    int m_nGameFd;
    std::string m_strGameDir;
    CJournalWriter m_journal;
    bool m_bOpen = false;          // begun, and neither committed nor rolled back
    std::vector<COp> m_ops;
    std::vector<unsigned char> m_data;
    std::size_t m_nHeldFds = 0;
    std::set<const CFile*> m_heldFiles; // the edited files the group holds open
    std::unordered_set<std::string> m_pendingRels; // in ASCII lower case
    std::deque<CUnsynced> m_unsynced;
    // The batch of syncs under way on other threads, and how it ended: the
    // index of a file that failed (m_syncing.size() when none) and errno.
    std::deque<CUnsynced> m_syncing;
    std::future<void> m_syncingDone;
    std::size_t m_nSyncFailed = 0;
    int m_nSyncError = 0;
    CDirsToSync m_dirs; // whose entries the patch changed
    std::uint64_t m_nGeneration = 0; // counts flushes
    // The kept files, removed at the commit; past kMaxKeptList the commit
    // reads them back from the journal instead.
    std::vector<std::string> m_keptRels;
    bool m_bKeptListFull = false;
    // Per path below the game directory, as the journal holds it.
    std::unordered_map<std::string, CSavedRanges> m_saved;
};

// A file that one record edits in place. Its writes and new length reach the
// file through the transaction's group, after the journal holds what they
// overwrite; its reads see the file as the record's earlier writes left it.
class CEditedFile {
public:
    // file is open for reading and writing; strRel is its path below the
    // game directory.
    // bModeChanged: the record changed the file's mode before.
    CEditedFile(CPatchTransaction& tx, std::unique_ptr<CFile> file, std::string strRel, bool bModeChanged = false);

    // The file's length when the record opened it.
    std::uint64_t OldLength() const { return m_nOpenLength; }
    // The length the record has given it so far.
    std::uint64_t Length() const { return m_nLength; }

    // Reads up to nCount bytes at nOffset; short only at the end.
    std::size_t ReadAt(void* pBuf, std::size_t nCount, std::uint64_t nOffset);

    // Writes nCount bytes at nOffset; the journal keeps the old bytes it
    // does not hold yet (see engine/journal/SavedRanges.h). pOld, when given,
    // holds the nOld bytes the file has now from nOffset on, read by the
    // caller, so they are not read again.
    void WriteAt(const unsigned char* pData, std::size_t nCount, std::uint64_t nOffset,
                 const unsigned char* pOld = nullptr, std::size_t nOld = 0);

    // Writes nCount bytes at nOffset of which only the ranges in changed
    // (from and to, relative to nOffset) differ from what the file holds:
    // the journal keeps only the granules of those it does not hold yet.
    // pOld holds the file's bytes from nOffset on as far as nOld.
    void WriteGathered(const unsigned char* pData, std::size_t nCount, std::uint64_t nOffset,
                       const std::vector<std::pair<std::size_t, std::size_t>>& changed, const unsigned char* pOld,
                       std::size_t nOld);

    // Cuts or extends the file; a length that is already right costs nothing.
    void SetLength(std::uint64_t nLength);

    const std::string& GetFilePath() const { return m_file->GetFilePath(); }

private:
    void NoteLengthOnce();
    void Defer(const unsigned char* pData, std::size_t nCount, std::uint64_t nOffset);
    // Puts the old bytes that [nFrom, nTo) would change into the journal,
    // unless it holds them; pOld, when given, holds the nOld bytes the file
    // has now from nOldAt on, which are then not read again, even where the
    // journal's granules reach beyond [nFrom, nTo).
    void SaveOld(std::uint64_t nFrom, std::uint64_t nTo, std::uint64_t nOldAt, const unsigned char* pOld,
                 std::size_t nOld);

    CPatchTransaction& m_tx;
    std::shared_ptr<CFile> m_file;
    std::string m_strRel;
    std::uint64_t m_nOpenLength = 0;
    std::uint64_t m_nLength = 0;
    bool m_bLengthNoted = false;
    bool m_bModeChanged;
    // The range this record's writes cover in the group of m_nGeneration.
    std::uint64_t m_nGeneration = 0;
    std::uint64_t m_nPendingFrom = 0;
    std::uint64_t m_nPendingTo = 0;
    CSavedRanges* m_pSaved;
    std::vector<unsigned char> m_old;
};

} // namespace qd4
