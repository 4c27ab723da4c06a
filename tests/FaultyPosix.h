// The one file system seam for tests: passes every call to the real system
// except those a test chose to fail, counts the calls, records the ranges
// that pwrite wrote, and reports the path of every call that could change
// the file system. A test hands it to what it runs, usually through
// Options() for the engine's entry points. With a durable tree it also
// stands for a power cut: what no sync covered is lost.
#pragma once

#include "engine/ApplyOptions.h"
#include "engine/journal/PatchJournal.h"
#include "platform/Posix.h"
#include "tests/TestSupport.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <unistd.h>
#include <vector>

namespace qd4::test {

inline std::string PathAt(int dirFd, const char* pszName);

// What a disk holds for certain after a power cut, kept the way a database's
// fault-injection environment keeps it: the tree below a root as it stood
// when the object was made, then for each file the data (and with fsync the
// mode) as of its last sync, and for each directory its entries as of its
// last fsync. A file or directory made since holds nothing durable until it
// is synced itself, and is reachable only through a synced directory. What
// is synced is each file and folder, never a whole file system, so a folder
// that lives on another file system is treated alike. A file system that
// does not keep its metadata in order may also have written some of a
// directory's later changes and not the earlier ones: LosePower can keep
// the last few changes of each directory since its sync. Its own calls go
// to the system directly and are not counted.
class CDurableTree {
public:
    explicit CDurableTree(std::string strRoot) : m_strRoot(std::move(strRoot))
    {
        struct stat st {};
        if (::lstat(m_strRoot.c_str(), &st) != 0)
            throw std::runtime_error("no tree at " + m_strRoot);
        m_root = {st.st_dev, st.st_ino};
        Capture(m_strRoot, st);
    }

    // fd was just made: nothing of it is durable yet.
    void NoteCreated(int fd)
    {
        struct stat st {};
        if (::fstat(fd, &st) == 0)
            m_nodes[{st.st_dev, st.st_ino}] = CNode{S_ISDIR(st.st_mode), st.st_mode & 07777, {}, {}};
    }
    void NoteCreatedAt(int dirFd, const char* pszName)
    {
        const int fd = ::openat(dirFd, pszName, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            NoteCreated(fd);
            ::close(fd);
        }
    }

    // The entry pszName of directory dirFd was just made, replaced or
    // removed.
    void NoteEntry(int dirFd, const char* pszName)
    {
        // A name of several levels changes the entry of its last level.
        const char* pszSlash = std::strrchr(pszName, '/');
        if (pszSlash) {
            const std::string strParent(pszName, static_cast<std::size_t>(pszSlash - pszName));
            const int parentFd = ::openat(dirFd, strParent.empty() ? "/" : strParent.c_str(),
                                          O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (parentFd >= 0) {
                NoteEntry(parentFd, pszSlash + 1);
                ::close(parentFd);
            }
            return;
        }
        struct stat dir {};
        if (::fstat(dirFd, &dir) != 0)
            return;
        CChange change{pszName, false, {}};
        struct stat st {};
        if (::fstatat(dirFd, pszName, &st, AT_SYMLINK_NOFOLLOW) == 0)
            change.entry = MakeEntry(dirFd, pszName, st);
        else
            change.bRemoved = true;
        m_changes[{dir.st_dev, dir.st_ino}].push_back(std::move(change));
    }

    // fd was synced: fdatasync makes its data durable, fsync its mode too,
    // and a directory's fsync its entries.
    void NoteSynced(int fd, bool bMetadata)
    {
        struct stat st {};
        if (::fstat(fd, &st) != 0)
            return;
        CNode& node = NodeOf(st);
        if (bMetadata)
            node.nMode = st.st_mode & 07777;
        if (S_ISDIR(st.st_mode)) {
            if (bMetadata) {
                ReadEntries(fd, node);
                m_changes.erase({st.st_dev, st.st_ino});
            }
        } else if (S_ISREG(st.st_mode)) {
            const int readFd = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
            if (readFd < 0)
                throw std::runtime_error("cannot read back a synced file");
            node.strData = ReadAll(readFd);
            ::close(readFd);
        }
    }

    // Puts the tree back to what is durable: every write, truncation,
    // creation, link, rename and removal since that no later sync of its
    // file or directory covers is gone, but for the last nKeepLast changes
    // of each directory.
    void LosePower(std::size_t nKeepLast = 0)
    {
        for (const auto& [id, changes] : m_changes) {
            CNode& dir = m_nodes.at(id);
            for (std::size_t i = changes.size() > nKeepLast ? changes.size() - nKeepLast : 0; i < changes.size(); ++i) {
                if (changes[i].bRemoved)
                    dir.entries.erase(changes[i].strName);
                else
                    dir.entries[changes[i].strName] = changes[i].entry;
            }
        }
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(m_strRoot)) {
            for (auto it = std::filesystem::recursive_directory_iterator(entry.path(), ec);
                 !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
                std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                             std::filesystem::perm_options::add, ec);
            std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
            std::filesystem::remove_all(entry.path());
        }
        std::map<CId, std::string> made;
        Rebuild(m_strRoot, m_nodes.at(m_root), made);
    }

private:
    using CId = std::pair<dev_t, ino_t>;
    struct CEntry {
        CId id;
        char cType; // 'f', 'd' or 'l'
        std::string strLink;
    };
    struct CNode {
        bool bDir = false;
        mode_t nMode = 0;
        std::string strData;
        std::map<std::string, CEntry> entries;
    };
    struct CChange {
        std::string strName;
        bool bRemoved;
        CEntry entry;
    };

    static std::string ReadAll(int fd)
    {
        std::string strData;
        char buffer[65536];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
            strData.append(buffer, static_cast<std::size_t>(n));
        return strData;
    }

    CNode& NodeOf(const struct stat& st)
    {
        const auto [it, bNew] = m_nodes.try_emplace(CId{st.st_dev, st.st_ino});
        if (bNew) {
            it->second.bDir = S_ISDIR(st.st_mode);
            it->second.nMode = st.st_mode & 07777;
        }
        return it->second;
    }

    void ReadEntries(int dirFd, CNode& node)
    {
        node.entries.clear();
        const int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* pDir = fd >= 0 ? ::fdopendir(fd) : nullptr;
        if (!pDir)
            throw std::runtime_error("cannot list a synced directory");
        while (const dirent* pEntry = ::readdir(pDir)) {
            const std::string strName = pEntry->d_name;
            if (strName == "." || strName == "..")
                continue;
            struct stat st {};
            if (::fstatat(::dirfd(pDir), strName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
                node.entries[strName] = MakeEntry(::dirfd(pDir), strName.c_str(), st);
        }
        ::closedir(pDir);
    }

    CEntry MakeEntry(int dirFd, const char* pszName, const struct stat& st)
    {
        CEntry entry{{st.st_dev, st.st_ino}, S_ISDIR(st.st_mode) ? 'd' : S_ISLNK(st.st_mode) ? 'l' : 'f', {}};
        if (entry.cType == 'l') {
            char szTarget[4096];
            const ssize_t n = ::readlinkat(dirFd, pszName, szTarget, sizeof szTarget);
            entry.strLink.assign(szTarget, n > 0 ? static_cast<std::size_t>(n) : 0);
        } else {
            NodeOf(st);
        }
        return entry;
    }

    // The tree below strDir as it is now, all of it durable.
    void Capture(const std::string& strDir, const struct stat& st)
    {
        CNode& node = NodeOf(st);
        const int fd = ::open(strDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ReadEntries(fd, node);
        ::close(fd);
        for (const auto& [strName, entry] : node.entries) {
            const std::string strPath = strDir + "/" + strName;
            struct stat child {};
            ::lstat(strPath.c_str(), &child);
            if (entry.cType == 'd') {
                Capture(strPath, child);
            } else if (entry.cType == 'f') {
                const int fileFd = ::open(strPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                if (fileFd >= 0) {
                    m_nodes[entry.id].strData = ReadAll(fileFd);
                    ::close(fileFd);
                }
            }
        }
    }

    void Rebuild(const std::string& strDir, const CNode& dir, std::map<CId, std::string>& made)
    {
        for (const auto& [strName, entry] : dir.entries) {
            const std::string strPath = strDir + "/" + strName;
            if (entry.cType == 'l') {
                if (::symlink(entry.strLink.c_str(), strPath.c_str()) != 0)
                    throw std::runtime_error("cannot rebuild " + strPath + ": " + std::strerror(errno));
                continue;
            }
            const CNode& node = m_nodes.at(entry.id);
            const auto [it, bFirst] = made.try_emplace(entry.id, strPath);
            if (!bFirst) {
                // Another name of the same file; a directory has only one.
                if (!node.bDir && ::link(it->second.c_str(), strPath.c_str()) != 0)
                    throw std::runtime_error("cannot link " + it->second + " to " + strPath + ": " + std::strerror(errno));
                continue;
            }
            if (node.bDir) {
                if (::mkdir(strPath.c_str(), 0700) != 0)
                    throw std::runtime_error("cannot rebuild " + strPath + ": " + std::strerror(errno));
                Rebuild(strPath, node, made);
            } else {
                const int fd = ::open(strPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                if (fd < 0 || ::write(fd, node.strData.data(), node.strData.size()) !=
                                  static_cast<ssize_t>(node.strData.size()))
                    throw std::runtime_error("cannot rebuild " + strPath + ": " + std::strerror(errno));
                ::close(fd);
            }
            ::chmod(strPath.c_str(), node.nMode);
        }
    }

    std::string m_strRoot;
    CId m_root;
    std::map<CId, CNode> m_nodes;
    std::map<CId, std::vector<CChange>> m_changes; // of each directory since its last fsync
};

class CFaultyPosix : public CPosixCalls {
public:
    CFaultyPosix() = default;
    CFaultyPosix(const CFaultyPosix&) = delete;
    CFaultyPosix& operator=(const CFaultyPosix&) = delete;

    // The engine's options with every file-system call going through this.
    CApplyOptions Options()
    {
        CApplyOptions options = TestOptions();
        options.pPosix = this;
        return options;
    }

    // Calls named strCall ("Open", "PWrite", ...) fail with nErrno from the
    // nFrom-th one on (counting from 1).
    void Fail(const std::string& strCall, int nErrno, int nFrom = 1) { m_failures[strCall] = {nErrno, nFrom}; }

    // The nCall-th call of any kind (counting from 1) fails with nErrno.
    void FailNth(long nCall, int nErrno)
    {
        m_nFailNth = nCall;
        m_nNthErrno = nErrno;
    }

    // When set, hears the path of every call that could change the file
    // system, before it is made.
    std::function<void(const std::string& strPath)> m_onChange;

    // Stands for a process that dies at its nCall-th file-system call: that
    // call and every later one fail with EIO, so nothing more reaches the
    // disk. Descriptors are still released, as the kernel would.
    void CrashAt(long nCall) { m_nCrashAt = nCall; }
    bool Crashed() const { return m_nCrashAt > 0 && m_nAllCalls >= m_nCrashAt; }

    // From now on, keeps what is durable of the tree below strRoot, so that
    // LosePower can put it back to that: with CrashAt, a power cut at a
    // chosen call.
    void TrackDurability(const std::string& strRoot) { m_durable = std::make_unique<CDurableTree>(strRoot); }
    void LosePower(std::size_t nKeepLast = 0) { Durable()->LosePower(nKeepLast); }

    // Stands for a second file system mounted on the folder strDir: a
    // rename or link between it and the rest fails with EXDEV. What lasts of
    // it is, as everywhere, what the syncs of its own files and folders
    // covered; a sync of anything else adds nothing to it.
    void MountSecondFileSystem(const std::string& strDir)
    {
        m_strSecondFs = std::filesystem::canonical(strDir).string() + "/";
    }

    long m_nAllCalls = 0;
    std::string m_strFailedCall; // the call FailNth made fail, if any

    // When set, stands in for the system's pwrite (after any Fail rule).
    std::function<ssize_t(int, const void*, std::size_t, off_t)> m_pwrite;

    std::map<std::string, int> m_calls;
    struct CWrite {
        std::string strPath; // the file as the kernel names it
        off_t nOffset;
        std::size_t nCount;
    };
    std::vector<CWrite> m_writes; // each pwrite that wrote

    int Open(const char* pszPath, int nFlags, mode_t nMode) override
    {
        if (nFlags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC))
            Changes(pszPath);
        if (Failing("Open"))
            return -1;
        const bool bNew = Creates(AT_FDCWD, pszPath, nFlags);
        const int fd = CPosixCalls::Open(pszPath, nFlags, nMode);
        if (fd >= 0 && bNew)
            Durable()->NoteCreated(fd);
        return fd;
    }
    int Close(int fd) override
    {
        if (Failing("Close")) {
            // A failing close still releases the descriptor on Linux.
            const int nError = errno;
            CPosixCalls::Close(fd);
            errno = nError;
            return -1;
        }
        return CPosixCalls::Close(fd);
    }
    ssize_t PWrite(int fd, const void* pBuf, std::size_t nCount, off_t nOffset) override
    {
        if (Failing("PWrite"))
            return -1;
        const ssize_t n = m_pwrite ? m_pwrite(fd, pBuf, nCount, nOffset) : CPosixCalls::PWrite(fd, pBuf, nCount, nOffset);
        if (n > 0)
            m_writes.push_back({PathAt(fd, ""), nOffset, static_cast<std::size_t>(n)});
        return n;
    }
    ssize_t PRead(int fd, void* pBuf, std::size_t nCount, off_t nOffset) override
    {
        return Failing("PRead") ? -1 : CPosixCalls::PRead(fd, pBuf, nCount, nOffset);
    }
    int FTruncate(int fd, off_t nLength) override
    {
        return Failing("FTruncate") ? -1 : CPosixCalls::FTruncate(fd, nLength);
    }
    int FStat(int fd, struct stat* pStat) override
    {
        return Failing("FStat") ? -1 : CPosixCalls::FStat(fd, pStat);
    }
    int Stat(const char* pszPath, struct stat* pStat) override
    {
        return Failing("Stat") ? -1 : CPosixCalls::Stat(pszPath, pStat);
    }
    int LStat(const char* pszPath, struct stat* pStat) override
    {
        return Failing("LStat") ? -1 : CPosixCalls::LStat(pszPath, pStat);
    }
    int Chmod(const char* pszPath, mode_t nMode) override
    {
        Changes(pszPath);
        return Failing("Chmod") ? -1 : CPosixCalls::Chmod(pszPath, nMode);
    }
    int FChmod(int fd, mode_t nMode) override
    {
        return Failing("FChmod") ? -1 : CPosixCalls::FChmod(fd, nMode);
    }
    int FChown(int fd, uid_t uid, gid_t gid) override
    {
        return Failing("FChown") ? -1 : CPosixCalls::FChown(fd, uid, gid);
    }
    int Mkdir(const char* pszPath, mode_t nMode) override
    {
        Changes(pszPath);
        if (Failing("Mkdir"))
            return -1;
        const int nResult = CPosixCalls::Mkdir(pszPath, nMode);
        if (nResult == 0 && m_durable)
            Durable()->NoteCreatedAt(AT_FDCWD, pszPath);
        return nResult;
    }
    int Rename(const char* pszFrom, const char* pszTo) override
    {
        Changes(pszFrom);
        Changes(pszTo);
        if (Failing("Rename") || Crosses(pszFrom, pszTo))
            return -1;
        return CPosixCalls::Rename(pszFrom, pszTo);
    }
    int Unlink(const char* pszPath) override
    {
        Changes(pszPath);
        return Failing("Unlink") ? -1 : CPosixCalls::Unlink(pszPath);
    }
    int OpenAt(int dirFd, const char* pszName, int nFlags, mode_t nMode) override
    {
        if (nFlags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC))
            Changes(dirFd, pszName);
        if (Failing("OpenAt"))
            return -1;
        const bool bNew = Creates(dirFd, pszName, nFlags);
        const int fd = CPosixCalls::OpenAt(dirFd, pszName, nFlags, nMode);
        if (fd >= 0 && bNew) {
            Durable()->NoteCreated(fd);
            Durable()->NoteEntry(dirFd, pszName);
        }
        return fd;
    }
    int FStatAt(int dirFd, const char* pszName, struct stat* pStat, int nFlags) override
    {
        return Failing("FStatAt") ? -1 : CPosixCalls::FStatAt(dirFd, pszName, pStat, nFlags);
    }
    int MkdirAt(int dirFd, const char* pszName, mode_t nMode) override
    {
        Changes(dirFd, pszName);
        if (Failing("MkdirAt"))
            return -1;
        const int nResult = CPosixCalls::MkdirAt(dirFd, pszName, nMode);
        if (nResult == 0 && m_durable) {
            Durable()->NoteCreatedAt(dirFd, pszName);
            Durable()->NoteEntry(dirFd, pszName);
        }
        return nResult;
    }
    int RenameAt(int fromDirFd, const char* pszFrom, int toDirFd, const char* pszTo) override
    {
        Changes(fromDirFd, pszFrom);
        Changes(toDirFd, pszTo);
        if (Failing("RenameAt") || Crosses(PathAt(fromDirFd, pszFrom), PathAt(toDirFd, pszTo)))
            return -1;
        const int nResult = CPosixCalls::RenameAt(fromDirFd, pszFrom, toDirFd, pszTo);
        if (nResult == 0 && m_durable) {
            Durable()->NoteEntry(fromDirFd, pszFrom);
            Durable()->NoteEntry(toDirFd, pszTo);
        }
        return nResult;
    }
    // Removals may come from several threads at once, as syncs do.
    int UnlinkAt(int dirFd, const char* pszName, int nFlags) override
    {
        {
            const std::lock_guard<std::recursive_mutex> lock(m_threadsMutex);
            Changes(dirFd, pszName);
            if (Failing("UnlinkAt"))
                return -1;
        }
        const int nResult = CPosixCalls::UnlinkAt(dirFd, pszName, nFlags);
        const int nError = errno;
        if (nResult == 0 && m_durable)
            Durable()->NoteEntry(dirFd, pszName);
        errno = nError;
        return nResult;
    }
    ssize_t ReadLinkAt(int dirFd, const char* pszName, char* pBuf, std::size_t nSize) override
    {
        return Failing("ReadLinkAt") ? -1 : CPosixCalls::ReadLinkAt(dirFd, pszName, pBuf, nSize);
    }
    DIR* FdOpenDir(int fd) override { return Failing("FdOpenDir") ? nullptr : CPosixCalls::FdOpenDir(fd); }
    dirent* ReadDir(DIR* pDir) override { return Failing("ReadDir") ? nullptr : CPosixCalls::ReadDir(pDir); }
    int CloseDir(DIR* pDir) override { return CPosixCalls::CloseDir(pDir); }
    char* RealPath(const char* pszPath, char* pszResolved) override
    {
        return Failing("RealPath") ? nullptr : CPosixCalls::RealPath(pszPath, pszResolved);
    }
    int LinkAt(int fromDirFd, const char* pszFrom, int toDirFd, const char* pszTo, int nFlags) override
    {
        Changes(toDirFd, pszTo);
        if (Failing("LinkAt") || Crosses(PathAt(fromDirFd, pszFrom), PathAt(toDirFd, pszTo)))
            return -1;
        const int nResult = CPosixCalls::LinkAt(fromDirFd, pszFrom, toDirFd, pszTo, nFlags);
        if (nResult == 0 && m_durable)
            Durable()->NoteEntry(toDirFd, pszTo);
        return nResult;
    }
    int FChmodAt(int dirFd, const char* pszName, mode_t nMode) override
    {
        Changes(dirFd, pszName);
        return Failing("FChmodAt") ? -1 : CPosixCalls::FChmodAt(dirFd, pszName, nMode);
    }
    // Where the durable tree decides what lasts, the disk's own sync adds
    // nothing but time. Syncs may come from several threads at once.
    int FDataSync(int fd) override { return Sync("FDataSync", fd, false); }
    int FSync(int fd) override { return Sync("FSync", fd, true); }
    int SyncFileRange(int fd, off_t nOffset, off_t nCount, unsigned nFlags) override
    {
        if (Failing("SyncFileRange"))
            return -1;
        return m_durable ? 0 : CPosixCalls::SyncFileRange(fd, nOffset, nCount, nFlags);
    }
    int Flock(int fd, int nOperation) override { return Failing("Flock") ? -1 : CPosixCalls::Flock(fd, nOperation); }

private:
    // Whether opening pszName with nFlags makes a new file, when durability
    // is tracked.
    bool Creates(int dirFd, const char* pszName, int nFlags) const
    {
        struct stat st {};
        return m_durable && (nFlags & O_CREAT) && ::fstatat(dirFd, pszName, &st, AT_SYMLINK_NOFOLLOW) != 0;
    }
    int Sync(const char* pszCall, int fd, bool bMetadata)
    {
        {
            const std::lock_guard<std::recursive_mutex> lock(m_threadsMutex);
            if (Failing(pszCall))
                return -1;
            if (m_durable) {
                Durable()->NoteSynced(fd, bMetadata);
                return 0;
            }
        }
        return bMetadata ? CPosixCalls::FSync(fd) : CPosixCalls::FDataSync(fd);
    }

    // Whether strFrom and strTo lie on different file systems; errno is
    // then EXDEV.
    bool Crosses(const std::string& strFrom, const std::string& strTo) const
    {
        if (m_strSecondFs.empty())
            return false;
        auto onSecond = [this](const std::string& strPath) {
            return strPath.compare(0, m_strSecondFs.size(), m_strSecondFs) == 0;
        };
        if (onSecond(strFrom) == onSecond(strTo))
            return false;
        errno = EXDEV;
        return true;
    }

    void Changes(const std::string& strPath)
    {
        if (m_onChange)
            m_onChange(strPath);
    }
    void Changes(int dirFd, const char* pszName);

    // The durable tree, locked for the length of one expression: syncs and
    // removals note what they did from other threads.
    struct CLockedTree {
        std::unique_lock<std::recursive_mutex> lock;
        CDurableTree* pTree;
        CDurableTree* operator->() const { return pTree; }
    };
    CLockedTree Durable() { return {std::unique_lock<std::recursive_mutex>(m_threadsMutex), m_durable.get()}; }

    bool Failing(const std::string& strCall)
    {
        const std::lock_guard<std::recursive_mutex> lock(m_threadsMutex);
        ++m_nAllCalls;
        if (m_nCrashAt > 0 && m_nAllCalls >= m_nCrashAt) {
            errno = EIO;
            return true;
        }
        if (m_nAllCalls == m_nFailNth) {
            m_strFailedCall = strCall;
            errno = m_nNthErrno;
            return true;
        }
        const int nCall = ++m_calls[strCall];
        const auto it = m_failures.find(strCall);
        if (it == m_failures.end() || nCall < it->second.second)
            return false;
        errno = it->second.first;
        return true;
    }

    std::map<std::string, std::pair<int, int>> m_failures; // call -> errno, first failing call
    long m_nFailNth = 0;
    long m_nCrashAt = 0;
    int m_nNthErrno = 0;
    std::unique_ptr<CDurableTree> m_durable;
    // Guards the counts, the rules and the durable tree: syncs run on other
    // threads while the patch goes on, and removals side by side.
    std::recursive_mutex m_threadsMutex;
    std::string m_strSecondFs; // with a slash at its end
};

// The path that pszName relative to the open directory dirFd stands for, as
// the kernel sees the directory now; with an empty pszName, the path of the
// open file dirFd.
inline std::string PathAt(int dirFd, const char* pszName)
{
    if (pszName[0] == '/' || dirFd == AT_FDCWD)
        return pszName;
    char szDir[4096];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(dirFd)).c_str(), szDir, sizeof szDir - 1);
    if (n < 0)
        return std::string("?/") + pszName;
    const std::string strDir(szDir, static_cast<std::size_t>(n));
    return pszName[0] ? strDir + "/" + pszName : strDir;
}

inline void CFaultyPosix::Changes(int dirFd, const char* pszName)
{
    if (m_onChange)
        m_onChange(PathAt(dirFd, pszName));
}

// Makes posix note in nLargest the length the journal reaches, and fail a
// write past nCap as on a full disk: a bound that slipped stops there rather
// than filling the disk.
inline void WatchJournalLength(CFaultyPosix& posix, std::uint64_t& nLargest, std::uint64_t nCap)
{
    posix.m_pwrite = [&nLargest, nCap](int fd, const void* p, std::size_t n, off_t off) -> ssize_t {
        if (PathAt(fd, "").find(kJournalDir) != std::string::npos) {
            nLargest = std::max<std::uint64_t>(nLargest, static_cast<std::uint64_t>(off) + n);
            if (nLargest > nCap) {
                errno = ENOSPC;
                return -1;
            }
        }
        return ::pwrite(fd, p, n, off);
    };
}

} // namespace qd4::test
