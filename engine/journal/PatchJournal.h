// The undo journal of one patch. It lives in a hidden folder of the game
// directory and lists, in the order they happen, the changes a patch makes,
// each with what it takes to take it back: a new directory or file, a kept
// old file, an old permission, an old length, the old bytes of a range.
// Each entry is appended before the change it protects; a closing entry marks
// the patch committed. Paths are relative to the game directory, with every
// link resolved, levels joined by '/'.
//
// Layout: an 8-byte head and the run's 16-byte identity, then entries of
//   u32 type, u32 n, n bytes of payload, u64 check, u32 n
// little-endian. The trailing n lets the journal be read backwards; the check
// finds an entry that a crash cut short, which ends the journal there.
//
// The journal belongs to the program alone. Its folder is opened beneath the
// game directory through no link, and must be a folder of the user's own; a
// file "owner" beside the journal, made before it, holds the same identity,
// and no patch can name either (IsReservedLevel in platform/GameDirectory.h).
// Recovery touches nothing unless all of this holds, and unless every file
// the entries name is a regular file, one whose content or mode would be
// restored linked under no name but those the journal holds. Folders are
// only ever removed when empty.
#pragma once

#include "platform/File.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <set>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace qd4 {

class CPosixCalls;
class IUpdateUi;

// The folder beneath the game directory, and the journal file in it (as a
// path below the game directory).
extern const char kJournalDir[];
extern const char kJournalPath[];

enum class JournalEntry : std::uint32_t {
    NewDir = 1,  // rel: a directory made by the patch
    Temp = 2,    // rel: a temporary file of the patch, never part of the result
    NewFile = 3, // rel: a file the patch creates where none was
    Kept = 4,    // rel, kept rel: the old file, linked or renamed aside until the commit
    Mode = 5,    // rel, mode: the permission bits before the patch changed them
    Length = 6,  // rel, length: the length before the patch changed it
    Bytes = 7,   // rel, offset, bytes: what a range held before it was written
    Commit = 8,  // the patch is complete
};

// Writes the journal of one patch. Appends are gathered in memory; Push hands
// them to the file, Sync makes them durable.
class CJournalWriter {
public:
    // Every call goes through calls, which outlives the object.
    explicit CJournalWriter(CPosixCalls& calls) : m_calls(calls) {}
    CJournalWriter(const CJournalWriter&) = delete;
    CJournalWriter& operator=(const CJournalWriter&) = delete;

    // Makes the folder, the owner file and the journal beneath nGameFd and
    // writes the head durably; what it made goes again when that fails.
    // strGameDir names the file in errors. Throws CFileException.
    void Create(int nGameFd, const std::string& strGameDir);
    bool IsOpen() const { return m_file.IsOpen(); }

    void AppendPath(JournalEntry type, const std::string& strRel);
    void AppendKept(const std::string& strRel, const std::string& strKeptRel);
    void AppendMode(const std::string& strRel, mode_t nMode);
    void AppendLength(const std::string& strRel, std::uint64_t nLength);
    void AppendBytes(const std::string& strRel, std::uint64_t nOffset, const unsigned char* pData, std::size_t nCount);
    // What AppendBytes adds to the bytes of a stretch of up to 1 MiB.
    static std::size_t BytesFrame(const std::string& strRel);

    // Writes what was appended to the file: before any change that is made
    // at once, so that a killed process leaves the entry behind it.
    void Push();
    // Push, then makes the file durable: before a change that a power cut
    // must not outlive without its entry.
    void Sync();
    // Appends the closing entry and makes it durable.
    void MarkCommitted();
    // Closes the file, ignoring errors (the journal stays for the undo).
    void Abandon() noexcept { m_file.Reset(); }

private:
    // An entry whose payload is the parts, each a pointer and a size, in order.
    using CPart = std::pair<const void*, std::size_t>;
    void Append(JournalEntry type, std::initializer_list<CPart> parts);

    CPosixCalls& m_calls;
    CFile m_file;
    std::uint64_t m_nEnd = 0;              // bytes in the file
    std::vector<unsigned char> m_pending;  // appended, not yet in the file
    bool m_bUnsynced = false;

    void MakeFiles(int nDirFd, const std::string& strDir, const unsigned char* pIdentity, bool& bMadeOwner);
};

enum class RecoveryResult {
    Nothing,  // no journal
    Undone,   // an unfinished patch was taken back
    Finished, // a committed patch had its leftovers removed
    Failed,   // the journal could not be carried out and stays for the next start
    Foreign,  // what stands under the journal's name is not the program's, or
              // names what the program would not touch: it was left alone
    Incomplete, // undone but for files a level of whose path is no longer a
                // folder (a link or a file stands there): the journal stays
    JournalKept, // carried out, but the journal's folder holds something else,
                 // so the folder stays
};

// Carries out the journal beneath nGameFd, if there is one, through calls: an uncommitted
// journal is undone in reverse order, a committed one has its kept files and
// temporary files removed; then the journal goes. With bUndo a committed
// journal is undone too: a commit that reported an error is not one, whatever
// reached the file. Every step may be repeated, so a recovery cut short by a
// crash is finished by the next one. Never throws a file error; Failed,
// Foreign and Incomplete leave the journal in place, JournalKept its folder.
// With
// Incomplete, *pUnrestored (when given) learns the paths not restored.
RecoveryResult RecoverJournal(CPosixCalls& calls, int nGameFd, bool bUndo = false,
                              std::vector<std::string>* pUnrestored = nullptr);

// Removes strRel, a path as the journal holds it, beneath nGameFd without
// following a link at any level (nFlags as for unlinkat). True when it is gone
// or was never there; false with errno set otherwise.
bool RemoveBeneath(CPosixCalls& calls, int nGameFd, const std::string& strRel, int nFlags = 0);

// Removes each file of rels as RemoveBeneath does, many at once: removing a
// file may wait on the disk (a file system mounted with discard trims its
// blocks there and then). True when all are gone; false with errno set when
// one could not be removed, after which any of the others may be gone.
bool RemoveFilesBeneath(CPosixCalls& calls, int nGameFd, const std::vector<std::string>& rels);

// Removes the journal file, the owner file and their folder, when the folder
// is the program's, durably: the next patch's journal must not find the
// removal undone by a power cut. True when all are gone.
bool RemoveJournal(CPosixCalls& calls, int nGameFd);

// Makes the entries of strRelDir, a directory below the game directory as
// the journal holds paths ("" for the game directory itself, whose
// descriptor nGameFd must be open for reading), durable with fsync, without
// following a link at any level. True when synced or gone (its parent's sync
// then covers it); false with errno set otherwise.
bool SyncDirBeneath(CPosixCalls& calls, int nGameFd, const std::string& strRelDir);

// The directories whose entries a patch or its undo changed, to be synced
// together before the step that relies on them: whatever file system each
// lives on, so a folder mounted inside the game directory is covered too.
class CDirsToSync {
public:
    // Notes the directory that holds strRel.
    void AddParentOf(const std::string& strRel);
    // Syncs every noted directory and forgets them, many at once (see
    // platform/SyncBatch.h). False with errno set when one could not be
    // synced; those not yet known synced stay noted.
    bool Sync(CPosixCalls& calls, int nGameFd);

private:
    std::set<std::string> m_dirs;
};

} // namespace qd4
