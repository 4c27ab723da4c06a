// The one file system seam for tests: passes every call to the real system
// except those a test chose to fail, counts the calls, records the ranges
// that pwrite wrote, and reports the path of every call that could change
// the file system. A test hands it to what it runs, usually through
// Options() for the engine's entry points.
#pragma once

#include "engine/ApplyOptions.h"
#include "platform/Posix.h"

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <unistd.h>
#include <vector>

namespace qd4::test {

inline std::string PathAt(int dirFd, const char* pszName);

class CFaultyPosix : public CPosixCalls {
public:
    CFaultyPosix() = default;
    CFaultyPosix(const CFaultyPosix&) = delete;
    CFaultyPosix& operator=(const CFaultyPosix&) = delete;

    // The engine's options with every file-system call going through this.
    CApplyOptions Options()
    {
        CApplyOptions options;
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
        return Failing("Open") ? -1 : CPosixCalls::Open(pszPath, nFlags, nMode);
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
    int Mkdir(const char* pszPath, mode_t nMode) override
    {
        Changes(pszPath);
        return Failing("Mkdir") ? -1 : CPosixCalls::Mkdir(pszPath, nMode);
    }
    int Rename(const char* pszFrom, const char* pszTo) override
    {
        Changes(pszFrom);
        Changes(pszTo);
        return Failing("Rename") ? -1 : CPosixCalls::Rename(pszFrom, pszTo);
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
        return Failing("OpenAt") ? -1 : CPosixCalls::OpenAt(dirFd, pszName, nFlags, nMode);
    }
    int FStatAt(int dirFd, const char* pszName, struct stat* pStat, int nFlags) override
    {
        return Failing("FStatAt") ? -1 : CPosixCalls::FStatAt(dirFd, pszName, pStat, nFlags);
    }
    int MkdirAt(int dirFd, const char* pszName, mode_t nMode) override
    {
        Changes(dirFd, pszName);
        return Failing("MkdirAt") ? -1 : CPosixCalls::MkdirAt(dirFd, pszName, nMode);
    }
    int RenameAt(int fromDirFd, const char* pszFrom, int toDirFd, const char* pszTo) override
    {
        Changes(fromDirFd, pszFrom);
        Changes(toDirFd, pszTo);
        return Failing("RenameAt") ? -1 : CPosixCalls::RenameAt(fromDirFd, pszFrom, toDirFd, pszTo);
    }
    int UnlinkAt(int dirFd, const char* pszName, int nFlags) override
    {
        Changes(dirFd, pszName);
        return Failing("UnlinkAt") ? -1 : CPosixCalls::UnlinkAt(dirFd, pszName, nFlags);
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
        return Failing("LinkAt") ? -1 : CPosixCalls::LinkAt(fromDirFd, pszFrom, toDirFd, pszTo, nFlags);
    }
    int FChmodAt(int dirFd, const char* pszName, mode_t nMode) override
    {
        Changes(dirFd, pszName);
        return Failing("FChmodAt") ? -1 : CPosixCalls::FChmodAt(dirFd, pszName, nMode);
    }
    int FDataSync(int fd) override { return Failing("FDataSync") ? -1 : CPosixCalls::FDataSync(fd); }
    int FSync(int fd) override { return Failing("FSync") ? -1 : CPosixCalls::FSync(fd); }
    int SyncFileRange(int fd, off_t nOffset, off_t nCount, unsigned nFlags) override
    {
        return Failing("SyncFileRange") ? -1 : CPosixCalls::SyncFileRange(fd, nOffset, nCount, nFlags);
    }
    int Flock(int fd, int nOperation) override { return Failing("Flock") ? -1 : CPosixCalls::Flock(fd, nOperation); }

private:
    void Changes(const std::string& strPath)
    {
        if (m_onChange)
            m_onChange(strPath);
    }
    void Changes(int dirFd, const char* pszName);

    bool Failing(const std::string& strCall)
    {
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

} // namespace qd4::test
