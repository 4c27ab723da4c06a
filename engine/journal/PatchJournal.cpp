#include "engine/journal/PatchJournal.h"

#include "engine/format/Coding.h"
#include "platform/FileError.h"
#include "platform/GameDirectory.h"
#include "platform/Posix.h"
#include "platform/SyncBatch.h"
#include "platform/WorkerThreads.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <optional>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace qd4 {

const char kJournalDir[] = ".qd4patch-journal";
const char kJournalPath[] = ".qd4patch-journal/journal";

namespace {

const char kJournalLeaf[] = "journal";
const char kOwnerLeaf[] = "owner";
const unsigned char kHead[8] = {'Q', 'D', '4', 'J', 'R', 'N', 'L', '2'};
constexpr std::size_t kIdentitySize = 16;
constexpr std::size_t kFullHead = sizeof kHead + kIdentitySize;
constexpr std::size_t kEntryHead = 8;                      // type, n
constexpr std::size_t kEntryTail = 12;                     // check, n
constexpr std::size_t kEntryFrame = kEntryHead + kEntryTail;
// Hands appends to the file once this much is gathered.
constexpr std::size_t kPushAbove = std::size_t(1) << 20;
// No entry is larger: a longer run of old bytes is split.
constexpr std::uint32_t kMaxPayload = (std::uint32_t(1) << 20) + 64 * 1024;

// Finds an entry that a crash or a failing disk left incomplete; it guards
// against accidents, not against an attacker, who could write any file here.
std::uint64_t Check(const unsigned char* p, std::size_t n)
{
    std::uint64_t h = 0x9E3779B97F4A7C15u ^ n;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        h = (h ^ w) * 0x100000001B3u;
        h ^= h >> 29;
    }
    for (; i < n; ++i)
        h = (h ^ p[i]) * 0x100000001B3u;
    return h ^ (h >> 32);
}

} // namespace

// ---------------------------------------------------------------- writing

namespace {

bool Missing(int nError)
{
    return nError == ENOENT || nError == ENOTDIR;
}

enum class FolderState { Missing, Ours, Foreign, Failed };

// Opens the journal's folder beneath nGameFd through no link; it is ours
// when it is a real folder of this user.
FolderState OpenJournalDir(CPosixCalls& calls, int nGameFd, CFile& dir)
{
    dir = CFile(calls, calls.OpenAt(nGameFd, kJournalDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
    if (!dir.IsOpen()) {
        if (errno == ENOENT)
            return FolderState::Missing;
        return errno == ENOTDIR || errno == ELOOP ? FolderState::Foreign : FolderState::Failed;
    }
    struct stat st {};
    if (calls.FStat(dir.Get(), &st) != 0)
        return FolderState::Failed;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() ? FolderState::Ours : FolderState::Foreign;
}

// fsync, not fdatasync: a folder's entries, and a new file's existence,
// count as its metadata.
void SyncDescriptor(CPosixCalls& calls, int fd, const std::string& strPath)
{
    if (!SyncFully(calls, fd, true))
        CFileException::ThrowOsError(errno, strPath);
}

} // namespace

void CJournalWriter::Create(int nGameFd, const std::string& strGameDir)
{
    std::string strDir = strGameDir;
    if (strDir.empty() || strDir.back() != '/')
        strDir += '/';
    strDir += kJournalDir;
    unsigned char identity[kIdentitySize];
    if (::getrandom(identity, sizeof identity, 0) != static_cast<ssize_t>(sizeof identity))
        CFileException::ThrowOsError(errno, strDir);
    const bool bMadeDir = m_calls.MkdirAt(nGameFd, kJournalDir, 0700) == 0;
    if (!bMadeDir && errno != EEXIST)
        CFileException::ThrowOsError(errno, strDir);
    CFile dir;
    const FolderState state = OpenJournalDir(m_calls, nGameFd, dir);
    if (state != FolderState::Ours) {
        const int nError = state == FolderState::Foreign ? EEXIST : errno;
        // A folder swapped in for the one just made is left alone.
        if (bMadeDir && state == FolderState::Failed)
            m_calls.UnlinkAt(nGameFd, kJournalDir, AT_REMOVEDIR);
        CFileException::ThrowOsError(nError, strDir);
    }
    bool bMadeOwner = false;
    try {
        MakeFiles(dir.Get(), strDir, identity, bMadeOwner);
        // The journal must be found after a power cut before anything relies
        // on it: its folder's entry in the game directory too.
        if (!SyncDirBeneath(m_calls, nGameFd, ""))
            CFileException::ThrowOsError(errno, strDir);
    } catch (const CFileException&) {
        // Only what this call made goes: files already there belong to a
        // journal that waits for its recovery.
        if (m_file.IsOpen()) {
            m_file.Reset();
            m_calls.UnlinkAt(dir.Get(), kJournalLeaf, 0);
        }
        if (bMadeOwner)
            m_calls.UnlinkAt(dir.Get(), kOwnerLeaf, 0);
        if (bMadeDir)
            m_calls.UnlinkAt(nGameFd, kJournalDir, AT_REMOVEDIR);
        throw;
    }
}

// The owner file, durable before the journal that names the same identity
// exists; then the journal with its head.
void CJournalWriter::MakeFiles(int nDirFd, const std::string& strDir, const unsigned char* pIdentity,
                               bool& bMadeOwner)
{
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    {
        const std::string strOwner = strDir + "/" + kOwnerLeaf;
        const CFile owner(m_calls, m_calls.OpenAt(nDirFd, kOwnerLeaf, kFlags, 0600));
        if (!owner.IsOpen())
            CFileException::ThrowOsError(errno, strOwner);
        bMadeOwner = true;
        if (!PWriteAll(m_calls, owner.Get(), pIdentity, kIdentitySize, 0))
            CFileException::ThrowOsError(errno, strOwner);
        SyncDescriptor(m_calls, owner.Get(), strOwner);
    }
    // The owner file's entry before the journal's: a journal found without
    // its owner file would be no one's, and left alone for good.
    SyncDescriptor(m_calls, nDirFd, strDir);
    const std::string strPath = strDir + "/" + kJournalLeaf;
    const int fd = m_calls.OpenAt(nDirFd, kJournalLeaf, kFlags, 0600);
    if (fd < 0)
        CFileException::ThrowOsError(errno, strPath);
    m_file = CFile(m_calls, fd, strPath);
    m_nEnd = 0;
    m_pending.assign(kHead, kHead + sizeof kHead);
    m_pending.insert(m_pending.end(), pIdentity, pIdentity + kIdentitySize);
    Sync();
    // The folder's entries too, or a power cut could take the owner file and
    // leave a journal no one may trust.
    SyncDescriptor(m_calls, nDirFd, strDir);
}

void CJournalWriter::Append(JournalEntry type, std::initializer_list<CPart> parts)
{
    std::size_t n = 0;
    for (const CPart& part : parts)
        n += part.second;
    const std::size_t nAt = m_pending.size();
    m_pending.resize(nAt + kEntryFrame + n);
    unsigned char* p = m_pending.data() + nAt;
    EncodeFixed32(p, static_cast<std::uint32_t>(type));
    EncodeFixed32(p + 4, static_cast<std::uint32_t>(n));
    unsigned char* pPayload = p + kEntryHead;
    for (const auto& [pPart, nSize] : parts) {
        if (nSize > 0)
            std::memcpy(pPayload, pPart, nSize);
        pPayload += nSize;
    }
    EncodeFixed64(pPayload, Check(p, kEntryHead + n));
    EncodeFixed32(pPayload + 8, static_cast<std::uint32_t>(n));
    if (m_pending.size() >= kPushAbove)
        Push();
}

namespace {

// A path as a payload part: its length, then its bytes.
struct CPathPart {
    explicit CPathPart(const std::string& str) : strPath(str)
    {
        EncodeFixed32(size, static_cast<std::uint32_t>(str.size()));
    }
    const std::string& strPath;
    unsigned char size[4];
};

} // namespace

void CJournalWriter::AppendPath(JournalEntry type, const std::string& strRel)
{
    const CPathPart path(strRel);
    Append(type, {{path.size, 4}, {strRel.data(), strRel.size()}});
}

void CJournalWriter::AppendKept(const std::string& strRel, const std::string& strKeptRel)
{
    const CPathPart path(strRel);
    const CPathPart kept(strKeptRel);
    Append(JournalEntry::Kept,
           {{path.size, 4}, {strRel.data(), strRel.size()}, {kept.size, 4}, {strKeptRel.data(), strKeptRel.size()}});
}

void CJournalWriter::AppendMode(const std::string& strRel, mode_t nMode)
{
    const CPathPart path(strRel);
    unsigned char mode[4];
    EncodeFixed32(mode, static_cast<std::uint32_t>(nMode));
    Append(JournalEntry::Mode, {{path.size, 4}, {strRel.data(), strRel.size()}, {mode, 4}});
}

void CJournalWriter::AppendLength(const std::string& strRel, std::uint64_t nLength)
{
    const CPathPart path(strRel);
    unsigned char length[8];
    EncodeFixed64(length, nLength);
    Append(JournalEntry::Length, {{path.size, 4}, {strRel.data(), strRel.size()}, {length, 8}});
}

void CJournalWriter::AppendBytes(const std::string& strRel, std::uint64_t nOffset, const unsigned char* pData,
                                 std::size_t nCount)
{
    const CPathPart path(strRel);
    constexpr std::size_t kPiece = std::size_t(1) << 20;
    do {
        const std::size_t nPiece = nCount < kPiece ? nCount : kPiece;
        unsigned char offset[8];
        EncodeFixed64(offset, nOffset);
        Append(JournalEntry::Bytes,
               {{path.size, 4}, {strRel.data(), strRel.size()}, {offset, 8}, {pData, nPiece}});
        pData += nPiece;
        nOffset += nPiece;
        nCount -= nPiece;
    } while (nCount > 0);
}

std::size_t CJournalWriter::BytesFrame(const std::string& strRel)
{
    return kEntryFrame + 4 + strRel.size() + 8;
}

void CJournalWriter::Push()
{
    if (m_pending.empty())
        return;
    m_file.WriteAt(m_pending.data(), m_pending.size(), m_nEnd);
    m_nEnd += m_pending.size();
    m_pending.clear();
    m_bUnsynced = true;
}

void CJournalWriter::Sync()
{
    Push();
    if (!m_bUnsynced)
        return;
    if (!SyncFully(m_calls, m_file.Get(), false))
        CFileException::ThrowOsError(errno, m_file.GetFilePath());
    m_bUnsynced = false;
}

void CJournalWriter::MarkCommitted()
{
    Append(JournalEntry::Commit, {});
    Sync();
}

// ---------------------------------------------------------------- recovery

namespace {

// One entry as read back.
struct CEntry {
    JournalEntry type{};
    std::string strRel;
    std::string strKeptRel;
    std::uint64_t nValue = 0; // mode, length or offset
    const unsigned char* pData = nullptr;
    std::size_t nData = 0;
};

std::optional<CEntry> DecodeEntry(const unsigned char* p, std::size_t nPayload)
{
    CEntry entry;
    entry.type = static_cast<JournalEntry>(DecodeFixed32(p));
    const unsigned char* q = p + kEntryHead;
    const unsigned char* pEnd = q + nPayload;
    auto takePath = [&](std::string& str) {
        if (pEnd - q < 4)
            return false;
        const std::uint32_t n = DecodeFixed32(q);
        q += 4;
        if (static_cast<std::size_t>(pEnd - q) < n)
            return false;
        str.assign(reinterpret_cast<const char*>(q), n);
        q += n;
        return true;
    };
    auto takeNumber = [&](int nBytes) {
        if (pEnd - q < nBytes)
            return false;
        entry.nValue = nBytes == 4 ? DecodeFixed32(q) : DecodeFixed64(q);
        q += nBytes;
        return true;
    };
    bool bGood = false;
    switch (entry.type) {
    case JournalEntry::NewDir:
    case JournalEntry::Temp:
    case JournalEntry::NewFile: bGood = takePath(entry.strRel); break;
    case JournalEntry::Kept: bGood = takePath(entry.strRel) && takePath(entry.strKeptRel); break;
    case JournalEntry::Mode: bGood = takePath(entry.strRel) && takeNumber(4); break;
    case JournalEntry::Length: bGood = takePath(entry.strRel) && takeNumber(8); break;
    case JournalEntry::Bytes:
        bGood = takePath(entry.strRel) && takeNumber(8);
        entry.pData = q;
        entry.nData = static_cast<std::size_t>(pEnd - q);
        q = pEnd;
        break;
    case JournalEntry::Commit: bGood = true; break;
    }
    if (!bGood || q != pEnd)
        return std::nullopt;
    return entry;
}

// Reads the journal file: where its sound part ends, whether it is
// committed, and its entries from the last to the first.
class CJournalReader {
public:
    CJournalReader(CPosixCalls& calls, int fd) : m_calls(calls), m_fd(fd) {}

    // Finds the end of the last sound entry. False when the file cannot be
    // read; a file cut before the end of its head has no entries.
    bool Scan()
    {
        unsigned char head[kFullHead];
        bool bShort = false;
        if (!ReadExactly(head, sizeof head, 0, bShort))
            return bShort;
        m_bHead = true;
        m_bOurHead = std::memcmp(head, kHead, sizeof kHead) == 0;
        std::memcpy(m_identity, head + sizeof kHead, kIdentitySize);
        if (!m_bOurHead)
            return true;
        std::uint64_t nAt = kFullHead;
        m_nEnd = nAt;
        for (;;) {
            bShort = false;
            if (!ReadEntry(nAt, bShort))
                return bShort;
            nAt += kEntryFrame + m_nPayload;
            m_nEnd = nAt;
            m_bCommitted = static_cast<JournalEntry>(DecodeFixed32(m_buffer.data())) == JournalEntry::Commit;
        }
    }

    // Whether a whole head is there, and whether it is the program's with
    // the identity in pIdentity.
    bool HasHead() const { return m_bHead; }
    bool HeadIs(const unsigned char* pIdentity) const
    {
        return m_bOurHead && std::memcmp(m_identity, pIdentity, kIdentitySize) == 0;
    }

    bool IsCommitted() const { return m_bCommitted; }

    // Calls visit for each entry from the last to the first; stops at the
    // first false. False when the file cannot be read or visit said so.
    template <class Visit> bool VisitBackwards(Visit visit)
    {
        std::uint64_t nAt = m_nEnd;
        while (nAt > kFullHead) {
            unsigned char tail[4];
            bool bShort = false;
            if (!ReadExactly(tail, 4, nAt - 4, bShort))
                return false;
            const std::uint64_t nStart = nAt - kEntryFrame - DecodeFixed32(tail);
            if (!ReadEntry(nStart, bShort))
                return false;
            const std::optional<CEntry> entry = DecodeEntry(m_buffer.data(), m_nPayload);
            if (!entry || !visit(*entry))
                return false;
            nAt = nStart;
        }
        return true;
    }

private:
    // Reads the entry at nAt into m_buffer; false with bShort set when there
    // is no sound entry there.
    bool ReadEntry(std::uint64_t nAt, bool& bShort)
    {
        unsigned char head[kEntryHead];
        if (!ReadExactly(head, sizeof head, nAt, bShort))
            return false;
        m_nPayload = DecodeFixed32(head + 4);
        if (m_nPayload > kMaxPayload) {
            bShort = true;
            return false;
        }
        m_buffer.resize(kEntryFrame + m_nPayload);
        if (!ReadExactly(m_buffer.data(), m_buffer.size(), nAt, bShort))
            return false;
        const unsigned char* pTail = m_buffer.data() + kEntryHead + m_nPayload;
        if (DecodeFixed64(pTail) != Check(m_buffer.data(), kEntryHead + m_nPayload) ||
            DecodeFixed32(pTail + 8) != m_nPayload || !DecodeEntry(m_buffer.data(), m_nPayload)) {
            bShort = true;
            return false;
        }
        return true;
    }

    bool ReadExactly(unsigned char* p, std::size_t n, std::uint64_t nAt, bool& bShort)
    {
        const ssize_t nDone = PReadAll(m_calls, m_fd, p, n, static_cast<off_t>(nAt));
        if (nDone == static_cast<ssize_t>(n))
            return true;
        bShort = nDone >= 0;
        return false;
    }

    CPosixCalls& m_calls;
    int m_fd;
    std::uint64_t m_nEnd = 0;
    bool m_bCommitted = false;
    bool m_bHead = false;
    bool m_bOurHead = false;
    unsigned char m_identity[kIdentitySize] = {};
    std::vector<unsigned char> m_buffer;
    std::uint32_t m_nPayload = 0;
};

// The directory that holds a journalled path, opened level by level without
// following links, and the path's last level. The journal only holds paths
// with their links resolved, so a link met here was put there since, and is
// not followed.
bool OpenParent(CPosixCalls& calls, int nGameFd, const std::string& strRel, CFile& dir,
                std::string& strLeaf)
{
    const std::size_t nSlash = strRel.rfind('/');
    strLeaf = nSlash == std::string::npos ? strRel : strRel.substr(nSlash + 1);
    if (strLeaf.empty() || strLeaf == "." || strLeaf == "..")
        return false;
    dir = CFile(calls, calls.OpenAt(nGameFd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
    if (dir.Get() < 0 || nSlash == std::string::npos)
        return dir.Get() >= 0;
    std::size_t nFrom = 0;
    while (nFrom <= nSlash) {
        const std::size_t nTo = strRel.find('/', nFrom);
        const std::string strLevel = strRel.substr(nFrom, nTo - nFrom);
        if (strLevel.empty() || strLevel == "." || strLevel == "..")
            return false;
        dir = CFile(calls, calls.OpenAt(dir.Get(), strLevel.c_str(),
                                                  O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
        if (dir.Get() < 0)
            return false;
        nFrom = nTo + 1;
    }
    return true;
}

// Whether a path as the journal holds it is one: levels joined by '/', none
// of them empty, "." or "..".
bool IsJournalPath(const std::string& strRel)
{
    std::size_t nFrom = 0;
    for (;;) {
        const std::size_t nTo = std::min(strRel.find('/', nFrom), strRel.size());
        const std::size_t n = nTo - nFrom;
        if (n == 0 || (n <= 2 && strRel.compare(nFrom, n, std::string("..", n)) == 0))
            return false;
        if (nTo == strRel.size())
            return true;
        nFrom = nTo + 1;
    }
}

// What the entries of a journal would touch, checked before any is carried
// out: regular files where the patch wrote files, and a file whose bytes,
// length or mode would be restored linked under no name but those the
// journal holds. Anything else the program did not leave, and nothing is
// done.
class CEntryCheck {
public:
    // Called for each entry from the last to the first, as they are undone.
    void Note(const CEntry& entry)
    {
        switch (entry.type) {
        case JournalEntry::NewDir: m_paths[entry.strRel] |= kDir; break;
        case JournalEntry::Temp:
        case JournalEntry::NewFile: m_paths[entry.strRel] |= kFile; break;
        case JournalEntry::Kept:
            m_paths[entry.strRel] |= kFile;
            m_paths[entry.strKeptRel] |= kFile;
            // Once this is undone, the kept file holds the name again: what
            // earlier entries restore there goes into it.
            m_holder[entry.strRel] = entry.strKeptRel;
            break;
        case JournalEntry::Mode:
        case JournalEntry::Length:
        case JournalEntry::Bytes: {
            m_paths[entry.strRel] |= kFile;
            const auto it = m_holder.find(entry.strRel);
            m_paths[it == m_holder.end() ? entry.strRel : it->second] |= kContent;
            break;
        }
        case JournalEntry::Commit: break;
        }
    }

    // std::nullopt when everything holds, else what recovery ends with.
    std::optional<RecoveryResult> Check(CPosixCalls& calls, int nGameFd) const
    {
        std::map<std::pair<dev_t, ino_t>, nlink_t> named; // names the journal holds, per file
        std::vector<std::pair<struct stat, unsigned>> content;
        for (const auto& [strRel, nKinds] : m_paths) {
            if (!IsJournalPath(strRel))
                return RecoveryResult::Foreign;
            // Removing a folder takes only an empty one, and nothing else:
            // no need to walk to each of a chain of them.
            if (nKinds == kDir)
                continue;
            CFile dir;
            std::string strLeaf;
            // A level that is gone, or is no folder, ends the path: nothing
            // beyond it is touched.
            if (!OpenParent(calls, nGameFd, strRel, dir, strLeaf)) {
                if (Missing(errno))
                    continue;
                return RecoveryResult::Failed;
            }
            struct stat st {};
            if (calls.FStatAt(dir.Get(), strLeaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (Missing(errno))
                    continue;
                return RecoveryResult::Failed;
            }
            if (!S_ISREG(st.st_mode))
                return RecoveryResult::Foreign;
            ++named[{st.st_dev, st.st_ino}];
            if (nKinds & kContent)
                content.emplace_back(st, nKinds);
        }
        for (const auto& [st, nKinds] : content)
            if (st.st_nlink != named[{st.st_dev, st.st_ino}])
                return RecoveryResult::Foreign;
        return std::nullopt;
    }

private:
    enum : unsigned { kDir = 1, kFile = 2, kContent = 4 };
    std::unordered_map<std::string, unsigned> m_paths;
    std::unordered_map<std::string, std::string> m_holder;
};

// Takes back or finishes the entries of one journal.
class CJournalPlayer {
public:
    CJournalPlayer(CPosixCalls& calls, int nGameFd) : m_calls(calls), m_nGameFd(nGameFd) {}

    bool Undo(const CEntry& entry)
    {
        switch (entry.type) {
        case JournalEntry::NewDir: return RemoveIfThere(entry.strRel, AT_REMOVEDIR);
        case JournalEntry::Temp:
        case JournalEntry::NewFile: return RemoveIfThere(entry.strRel, 0);
        case JournalEntry::Kept: return PutBack(entry.strRel, entry.strKeptRel);
        case JournalEntry::Mode: return RestoreMode(entry.strRel, static_cast<mode_t>(entry.nValue));
        case JournalEntry::Length: return WithFile(entry.strRel, [&](int fd) {
            return m_calls.FTruncate(fd, static_cast<off_t>(entry.nValue)) == 0;
        });
        case JournalEntry::Bytes: return WithFile(entry.strRel, [&](int fd) {
            return WriteAll(fd, entry.pData, entry.nData, entry.nValue);
        });
        case JournalEntry::Commit: return true;
        }
        return false;
    }

    bool Finish(const CEntry& entry)
    {
        if (entry.type == JournalEntry::Temp)
            return RemoveIfThere(entry.strRel, 0);
        if (entry.type == JournalEntry::Kept)
            return RemoveIfThere(entry.strKeptRel, 0);
        return true;
    }

    // Whether a file met on the way was not one the journal may touch.
    bool FoundForeign() const { return m_bForeign; }
    // The files that could not be restored (or, made by the patch, removed)
    // because a level of their path is no folder any more; everything else
    // was undone.
    const std::vector<std::string>& Unrestored() const { return m_unrestored; }

    // Makes what Undo and Finish changed durable: the file written last and
    // every directory whose entries changed. False with errno set.
    bool SyncTouched()
    {
        return SyncOpenFile() && m_dirs.Sync(m_calls, m_nGameFd);
    }

private:
    bool SyncOpenFile()
    {
        if (!m_bOpenWritten)
            return true;
        if (!SyncFully(m_calls, m_open.Get(), false))
            return false;
        m_bOpenWritten = false;
        return true;
    }

    // Removes what the patch added (nFlags as for unlinkat). Folders go
    // from the deepest up, after the files in them: the levels above the
    // last removal stay open for the next, so a chain of folders costs a
    // call each.
    bool RemoveIfThere(const std::string& strRel, int nFlags)
    {
        m_dirs.AddParentOf(strRel);
        m_strOpenRel.clear();
        std::vector<std::string> levels;
        for (std::size_t nFrom = 0;;) {
            const std::size_t nTo = std::min(strRel.find('/', nFrom), strRel.size());
            levels.push_back(strRel.substr(nFrom, nTo - nFrom));
            if (nTo == strRel.size())
                break;
            nFrom = nTo + 1;
        }
        std::size_t nKeep = 0;
        while (nKeep < m_dirChain.size() && nKeep + 1 < levels.size() && m_dirChain[nKeep].first == levels[nKeep])
            ++nKeep;
        m_dirChain.erase(m_dirChain.begin() + static_cast<std::ptrdiff_t>(nKeep), m_dirChain.end());
        auto Parent = [&] { return m_dirChain.empty() ? m_nGameFd : m_dirChain.back().second.Get(); };
        for (std::size_t i = nKeep; i + 1 < levels.size(); ++i) {
            CFile fd(m_calls, m_calls.OpenAt(Parent(), levels[i].c_str(),
                                                       O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
            if (!fd.IsOpen())
                return errno == ENOTDIR ? NoteUnrestored(strRel) : Missing(errno);
            m_dirChain.emplace_back(levels[i], std::move(fd));
        }
        if (m_calls.UnlinkAt(Parent(), levels.back().c_str(), nFlags) == 0 || Missing(errno))
            return true;
        // Something else was put into a directory the patch made: it stays.
        return nFlags == AT_REMOVEDIR && (errno == ENOTEMPTY || errno == EEXIST);
    }

    // A level of strRel's path that is no folder any more (a link swapped
    // in, say) keeps the file from being restored; the others are undone,
    // and the journal stays to tell.
    bool NoteUnrestored(const std::string& strRel)
    {
        if (std::find(m_unrestored.begin(), m_unrestored.end(), strRel) == m_unrestored.end())
            m_unrestored.push_back(strRel);
        return true;
    }

    bool PutBack(const std::string& strRel, const std::string& strKeptRel)
    {
        m_strOpenRel.clear();
        CFile keptDir;
        CFile dir;
        std::string strKeptLeaf;
        std::string strLeaf;
        if (!OpenParent(m_calls, m_nGameFd, strKeptRel, keptDir, strKeptLeaf)) {
            if (keptDir.Get() < 0 && errno == ENOTDIR)
                return NoteUnrestored(strRel);
            return keptDir.Get() < 0 && Missing(errno);
        }
        if (!OpenParent(m_calls, m_nGameFd, strRel, dir, strLeaf))
            return dir.Get() < 0 && errno == ENOTDIR && NoteUnrestored(strRel);
        m_dirs.AddParentOf(strRel);
        m_dirs.AddParentOf(strKeptRel);
        struct stat kept {};
        if (m_calls.FStatAt(keptDir.Get(), strKeptLeaf.c_str(), &kept, AT_SYMLINK_NOFOLLOW) != 0)
            return Missing(errno);
        // While the new file has not taken the old one's place, the kept
        // link is the old file itself, and only goes.
        struct stat now {};
        const bool bStillOld = m_calls.FStatAt(dir.Get(), strLeaf.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                               now.st_dev == kept.st_dev && now.st_ino == kept.st_ino;
        if (!bStillOld && m_calls.RenameAt(keptDir.Get(), strKeptLeaf.c_str(), dir.Get(), strLeaf.c_str()) != 0)
            return false;
        return bStillOld ? m_calls.UnlinkAt(keptDir.Get(), strKeptLeaf.c_str(), 0) == 0 || Missing(errno)
                         : true;
    }

    // Only a regular file with no other link: never one swapped in since
    // the check.
    bool IsOnlyName(const struct stat& st)
    {
        if (S_ISREG(st.st_mode) && st.st_nlink == 1)
            return true;
        m_bForeign = true;
        return false;
    }

    bool RestoreMode(const std::string& strRel, mode_t nMode)
    {
        CFile dir;
        std::string strLeaf;
        if (!OpenParent(m_calls, m_nGameFd, strRel, dir, strLeaf)) {
            if (dir.Get() < 0 && errno == ENOTDIR)
                return NoteUnrestored(strRel);
            return dir.Get() < 0 && Missing(errno);
        }
        struct stat st {};
        if (m_calls.FStatAt(dir.Get(), strLeaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return Missing(errno);
        if (!IsOnlyName(st))
            return false;
        if ((st.st_mode & 07777) == (nMode & 07777))
            return true;
        if (m_calls.FChmodAt(dir.Get(), strLeaf.c_str(), nMode & 07777) != 0)
            return false;
        // A mode lives in the file's own metadata, which only fsync writes.
        const CFile file(m_calls, m_calls.OpenAt(dir.Get(), strLeaf.c_str(),
                                                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
        return file.IsOpen() && m_calls.FSync(file.Get()) == 0;
    }

    template <class Act> bool WithFile(const std::string& strRel, Act act)
    {
        if (strRel != m_strOpenRel) {
            if (!SyncOpenFile())
                return false;
            m_open = CFile(m_calls, OpenFile(strRel, O_WRONLY));
            m_strOpenRel = strRel;
            m_nOpenError = errno;
            struct stat st {};
            if (m_open.IsOpen() && (m_calls.FStat(m_open.Get(), &st) != 0 || !IsOnlyName(st)))
                return false;
        }
        // A file that is gone was removed by an entry undone after this one.
        if (m_open.Get() < 0)
            return m_nOpenError == ENOTDIR ? NoteUnrestored(strRel) : Missing(m_nOpenError);
        m_bOpenWritten = true;
        return act(m_open.Get());
    }

    int OpenFile(const std::string& strRel, int nFlags)
    {
        CFile dir;
        std::string strLeaf;
        if (!OpenParent(m_calls, m_nGameFd, strRel, dir, strLeaf)) {
            if (dir.Get() >= 0)
                errno = EINVAL;
            return -1;
        }
        return m_calls.OpenAt(dir.Get(), strLeaf.c_str(), nFlags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    }

    bool WriteAll(int fd, const unsigned char* p, std::size_t n, std::uint64_t nAt)
    {
        return PWriteAll(m_calls, fd, p, n, static_cast<off_t>(nAt));
    }

    CPosixCalls& m_calls;
    int m_nGameFd;
    CFile m_open;
    std::string m_strOpenRel;
    int m_nOpenError = 0;
    bool m_bForeign = false;
    std::vector<std::string> m_unrestored;
    std::vector<std::pair<std::string, CFile>> m_dirChain; // the levels of the last folder's parent
    bool m_bOpenWritten = false;
    CDirsToSync m_dirs;
};

// Reads the owner file of the journal's folder dirFd: 1 when it holds an
// identity, 0 when it is missing or no plain file of that size, -1 when it
// could not be read.
int ReadOwner(CPosixCalls& calls, int dirFd, unsigned char* pIdentity)
{
    CFile fd(calls, calls.OpenAt(dirFd, kOwnerLeaf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
    if (!fd.IsOpen())
        return errno == ENOENT || errno == ELOOP ? 0 : -1;
    struct stat st {};
    if (calls.FStat(fd.Get(), &st) != 0)
        return -1;
    if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kIdentitySize))
        return 0;
    const ssize_t n = PReadAll(calls, fd.Get(), pIdentity, kIdentitySize, 0);
    if (n < 0)
        return -1;
    return n == static_cast<ssize_t>(kIdentitySize) ? 1 : 0;
}

// What removing the journal's folder ends with when something stays in it.
RecoveryResult RemovalFailure()
{
    return errno == ENOTEMPTY || errno == EEXIST ? RecoveryResult::Foreign : RecoveryResult::Failed;
}

} // namespace

bool RemoveBeneath(CPosixCalls& calls, int nGameFd, const std::string& strRel, int nFlags)
{
    CFile dir;
    std::string strLeaf;
    if (!OpenParent(calls, nGameFd, strRel, dir, strLeaf))
        return dir.Get() < 0 && Missing(errno);
    return calls.UnlinkAt(dir.Get(), strLeaf.c_str(), nFlags) == 0 || Missing(errno);
}

bool RemoveFilesBeneath(CPosixCalls& calls, int nGameFd, const std::vector<std::string>& rels)
{
    // The folders are opened here, a bounded number at a time; only the
    // removals, which may wait, run side by side.
    constexpr std::size_t kAtOnce = 4 * CSyncBatch::kMaxThreads;
    std::vector<CFile> dirs(kAtOnce);
    std::vector<std::string> leaves(kAtOnce);
    for (std::size_t nFrom = 0; nFrom < rels.size(); nFrom += kAtOnce) {
        const std::size_t nCount = std::min(kAtOnce, rels.size() - nFrom);
        for (std::size_t i = 0; i < nCount; ++i) {
            dirs[i].Reset();
            if (!OpenParent(calls, nGameFd, rels[nFrom + i], dirs[i], leaves[i]) &&
                !(dirs[i].Get() < 0 && Missing(errno)))
                return false;
        }
        const std::size_t nFailed = RunManyAtOnce(nCount, CSyncBatch::kMaxThreads, [&](std::size_t i) {
            return !dirs[i].IsOpen() || calls.UnlinkAt(dirs[i].Get(), leaves[i].c_str(), 0) == 0 || Missing(errno);
        });
        if (nFailed != nCount)
            return false;
    }
    return true;
}

bool RemoveJournal(CPosixCalls& calls, int nGameFd)
{
    CFile dir;
    switch (OpenJournalDir(calls, nGameFd, dir)) {
    case FolderState::Missing: return true;
    case FolderState::Ours: break;
    case FolderState::Foreign:
    case FolderState::Failed: return false;
    }
    // The journal goes first, durably: a folder with only its owner file
    // left is known to hold nothing to undo, one with only a journal is
    // no one's.
    return (calls.UnlinkAt(dir.Get(), kJournalLeaf, 0) == 0 || Missing(errno)) && SyncFully(calls, dir.Get(), true) &&
           (calls.UnlinkAt(dir.Get(), kOwnerLeaf, 0) == 0 || Missing(errno)) &&
           (calls.UnlinkAt(nGameFd, kJournalDir, AT_REMOVEDIR) == 0 || Missing(errno)) &&
           SyncDirBeneath(calls, nGameFd, "");
}

namespace {

// Opens the directory strRel below the directory nFromFd for reading,
// following no link at any level; -1 with errno set when it cannot.
int OpenDirBelow(CPosixCalls& calls, int nFromFd, const std::string& strRel)
{
    CFile level;
    int nAt = nFromFd;
    std::size_t nFrom = 0;
    for (;;) {
        const std::size_t nTo = std::min(strRel.find('/', nFrom), strRel.size());
        const std::string strLevel = strRel.substr(nFrom, nTo - nFrom);
        if (strLevel.empty() || strLevel == "." || strLevel == "..") {
            errno = EINVAL;
            return -1;
        }
        const bool bLast = nTo == strRel.size();
        const int fd = calls.OpenAt(nAt, strLevel.c_str(),
                                    (bLast ? O_RDONLY : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
        if (fd < 0 || bLast)
            return fd;
        level = CFile(calls, fd);
        nAt = fd;
        nFrom = nTo + 1;
    }
}

// Folders opened at once for one batch of syncs: the descriptors held stay
// bounded.
constexpr std::size_t kDirsAtOnce = 64;

} // namespace

bool SyncDirBeneath(CPosixCalls& calls, int nGameFd, const std::string& strRelDir)
{
    if (strRelDir.empty())
        return SyncFully(calls, nGameFd, true);
    const CFile dir(calls, OpenDirBelow(calls, nGameFd, strRelDir));
    // A folder gone since is covered by its parent's sync.
    return dir.IsOpen() ? SyncFully(calls, dir.Get(), true) : Missing(errno);
}

void CDirsToSync::AddParentOf(const std::string& strRel)
{
    const std::size_t nSlash = strRel.rfind('/');
    m_dirs.insert(nSlash == std::string::npos ? std::string() : strRel.substr(0, nSlash));
}

bool CDirsToSync::Sync(CPosixCalls& calls, int nGameFd)
{
    // In sorted order a folder follows the folders above it, so each walk
    // goes on from the folder synced before when it lies beneath that one:
    // a chain of nested new folders costs one open a level, not one a level
    // per folder.
    std::string strLast;
    CFile last;
    while (!m_dirs.empty()) {
        CSyncBatch batch(calls);
        auto it = m_dirs.begin();
        for (std::size_t n = 0; it != m_dirs.end() && n < kDirsAtOnce; ++it, ++n) {
            const std::string& strDir = *it;
            if (strDir.empty()) {
                batch.Add(nGameFd, true);
                continue;
            }
            const bool bBelowLast = last.IsOpen() && strDir.size() > strLast.size() + 1 &&
                                    strDir.compare(0, strLast.size(), strLast) == 0 &&
                                    strDir[strLast.size()] == '/';
            CFile dir(calls, bBelowLast ? OpenDirBelow(calls, last.Get(), strDir.substr(strLast.size() + 1))
                                                  : OpenDirBelow(calls, nGameFd, strDir));
            if (!dir.IsOpen()) {
                // A folder gone since is covered by its parent's sync.
                if (!Missing(errno))
                    return false;
                continue;
            }
            // The batch closes its own descriptor; this one leads the next walk.
            CFile synced(calls, calls.OpenAt(dir.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
            if (!synced.IsOpen())
                return false;
            batch.Hold(std::move(synced), true);
            strLast = strDir;
            last = std::move(dir);
        }
        if (!batch.Run())
            return false;
        m_dirs.erase(m_dirs.begin(), it);
    }
    return true;
}

RecoveryResult RecoverJournal(CPosixCalls& calls, int nGameFd, bool bUndo, std::vector<std::string>* pUnrestored)
{
    CFile dir;
    switch (OpenJournalDir(calls, nGameFd, dir)) {
    case FolderState::Missing: return RecoveryResult::Nothing;
    case FolderState::Ours: break;
    case FolderState::Foreign: return RecoveryResult::Foreign;
    case FolderState::Failed: return RecoveryResult::Failed;
    }
    CFile journal(calls,
                            calls.OpenAt(dir.Get(), kJournalLeaf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
    if (journal.Get() < 0) {
        if (errno == ELOOP)
            return RecoveryResult::Foreign;
        if (errno != ENOENT)
            return RecoveryResult::Failed;
        // A folder without a journal is what a crash right after its making
        // or right before its removal leaves.
        dir.Reset();
        return RemoveJournal(calls, nGameFd) ? RecoveryResult::Finished : RemovalFailure();
    }
    struct stat st {};
    if (calls.FStat(journal.Get(), &st) != 0)
        return RecoveryResult::Failed;
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1)
        return RecoveryResult::Foreign;

    CJournalReader reader(calls, journal.Get());
    if (!reader.Scan())
        return RecoveryResult::Failed;
    // A journal cut within its head never protected a change.
    if (reader.HasHead()) {
        unsigned char owner[kIdentitySize];
        const int nOwner = ReadOwner(calls, dir.Get(), owner);
        if (nOwner < 0)
            return RecoveryResult::Failed;
        if (nOwner == 0 || !reader.HeadIs(owner))
            return RecoveryResult::Foreign;
    }
    CEntryCheck check;
    if (!reader.VisitBackwards([&](const CEntry& entry) {
            check.Note(entry);
            return true;
        }))
        return RecoveryResult::Failed;
    if (const std::optional<RecoveryResult> stop = check.Check(calls, nGameFd))
        return *stop;

    const bool bCommitted = reader.IsCommitted() && !bUndo;
    bool bDone;
    std::vector<std::string> unrestored;
    {
        CJournalPlayer player(calls, nGameFd);
        bDone = reader.VisitBackwards([&](const CEntry& entry) {
            return bCommitted ? player.Finish(entry) : player.Undo(entry);
        });
        if (player.FoundForeign())
            return RecoveryResult::Foreign;
        // The restored state, and the leftovers' removal, must be on the
        // disk before the journal that could carry them out again is gone.
        bDone = bDone && player.SyncTouched();
        unrestored = player.Unrestored();
    }
    if (!bDone)
        return RecoveryResult::Failed;
    if (!unrestored.empty()) {
        if (pUnrestored)
            *pUnrestored = std::move(unrestored);
        return RecoveryResult::Incomplete;
    }
    journal.Reset();
    dir.Reset();
    // What the journal listed was carried out: something left in its folder
    // keeps the journal, but nothing was left untouched.
    if (!RemoveJournal(calls, nGameFd))
        return RemovalFailure() == RecoveryResult::Foreign ? RecoveryResult::JournalKept : RecoveryResult::Failed;
    return bCommitted ? RecoveryResult::Finished : RecoveryResult::Undone;
}

} // namespace qd4
