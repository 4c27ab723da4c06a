/*
 * The real CPosixCalls hands each call straight to the system call of the same kind, with its
 * result and errno unchanged, so that a test's implementation can stand in for any one of them.
 * The free functions after it build on whichever implementation they are given. They loop over
 * short and interrupted reads, writes and syncs, so callers see a whole transfer or one failure.
 */
#include "platform/Posix.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace qd4 {

int CPosixCalls::Open(const char* pszPath, int nFlags, mode_t nMode)
{
    return ::open(pszPath, nFlags, nMode);
}

int CPosixCalls::Close(int fd)
{
    return ::close(fd);
}

ssize_t CPosixCalls::PWrite(int fd, const void* pBuf, std::size_t nCount, off_t nOffset)
{
    return ::pwrite(fd, pBuf, nCount, nOffset);
}

ssize_t CPosixCalls::PRead(int fd, void* pBuf, std::size_t nCount, off_t nOffset)
{
    return ::pread(fd, pBuf, nCount, nOffset);
}

int CPosixCalls::FTruncate(int fd, off_t nLength)
{
    return ::ftruncate(fd, nLength);
}

int CPosixCalls::FStat(int fd, struct stat* pStat)
{
    return ::fstat(fd, pStat);
}

int CPosixCalls::Stat(const char* pszPath, struct stat* pStat)
{
    return ::stat(pszPath, pStat);
}

int CPosixCalls::LStat(const char* pszPath, struct stat* pStat)
{
    return ::lstat(pszPath, pStat);
}

int CPosixCalls::Chmod(const char* pszPath, mode_t nMode)
{
    return ::chmod(pszPath, nMode);
}

int CPosixCalls::FChmod(int fd, mode_t nMode)
{
    return ::fchmod(fd, nMode);
}

int CPosixCalls::FChown(int fd, uid_t uid, gid_t gid)
{
    return ::fchown(fd, uid, gid);
}

int CPosixCalls::Mkdir(const char* pszPath, mode_t nMode)
{
    return ::mkdir(pszPath, nMode);
}

int CPosixCalls::Rename(const char* pszFrom, const char* pszTo)
{
    return ::rename(pszFrom, pszTo);
}

int CPosixCalls::Unlink(const char* pszPath)
{
    return ::unlink(pszPath);
}

int CPosixCalls::OpenAt(int dirFd, const char* pszName, int nFlags, mode_t nMode)
{
    return ::openat(dirFd, pszName, nFlags, nMode);
}

int CPosixCalls::FStatAt(int dirFd, const char* pszName, struct stat* pStat, int nFlags)
{
    return ::fstatat(dirFd, pszName, pStat, nFlags);
}

int CPosixCalls::MkdirAt(int dirFd, const char* pszName, mode_t nMode)
{
    return ::mkdirat(dirFd, pszName, nMode);
}

int CPosixCalls::RenameAt(int fromDirFd, const char* pszFrom, int toDirFd, const char* pszTo)
{
    return ::renameat(fromDirFd, pszFrom, toDirFd, pszTo);
}

int CPosixCalls::UnlinkAt(int dirFd, const char* pszName, int nFlags)
{
    return ::unlinkat(dirFd, pszName, nFlags);
}

ssize_t CPosixCalls::ReadLinkAt(int dirFd, const char* pszName, char* pBuf, std::size_t nSize)
{
    return ::readlinkat(dirFd, pszName, pBuf, nSize);
}

DIR* CPosixCalls::FdOpenDir(int fd)
{
    return ::fdopendir(fd);
}

dirent* CPosixCalls::ReadDir(DIR* pDir)
{
    return ::readdir(pDir);
}

int CPosixCalls::CloseDir(DIR* pDir)
{
    return ::closedir(pDir);
}

char* CPosixCalls::RealPath(const char* pszPath, char* pszResolved)
{
    return ::realpath(pszPath, pszResolved);
}

int CPosixCalls::LinkAt(int fromDirFd, const char* pszFrom, int toDirFd, const char* pszTo, int nFlags)
{
    return ::linkat(fromDirFd, pszFrom, toDirFd, pszTo, nFlags);
}

// Flags 0 follows a link at pszName, so the mode lands on what the link points to.
int CPosixCalls::FChmodAt(int dirFd, const char* pszName, mode_t nMode)
{
    return ::fchmodat(dirFd, pszName, nMode, 0);
}

int CPosixCalls::FDataSync(int fd)
{
    return ::fdatasync(fd);
}

int CPosixCalls::FSync(int fd)
{
    return ::fsync(fd);
}

int CPosixCalls::SyncFileRange(int fd, off_t nOffset, off_t nCount, unsigned nFlags)
{
    return ::sync_file_range(fd, nOffset, nCount, nFlags);
}

int CPosixCalls::Flock(int fd, int nOperation)
{
    return ::flock(fd, nOperation);
}

int CPosixCalls::Dup(int fd)
{
    // F_DUPFD_CLOEXEC with a floor of 0 takes the lowest free descriptor and sets close-on-exec in
    // the same step, so no exec on another thread can inherit it in between.
    return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

CPosixCalls& RealPosixCalls()
{
    // A function-local static is built once, on the first call, even when threads race to it, and
    // lasts until exit.
    static CPosixCalls s_realCalls;
    return s_realCalls;
}

ssize_t PReadAll(CPosixCalls& calls, int fd, void* pBuf, std::size_t nCount, off_t nOffset)
{
    auto* p = static_cast<unsigned char*>(pBuf);
    std::size_t nDone = 0;
    while (nDone < nCount) {
        // Each pass asks only for what is still missing, at the offset just past it: for nCount
        // 100 and a first read of 60, the next asks for 40 at nOffset + 60.
        const ssize_t n = calls.PRead(fd, p + nDone, nCount - nDone, nOffset + static_cast<off_t>(nDone));
        // An interrupted read has moved no bytes, so the same request is simply made again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        // A read of zero is the end of the file: the count so far is returned, 60 in the example
        // when the file ends there.
        if (n == 0)
            break;
        nDone += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(nDone);
}

bool PWriteAll(CPosixCalls& calls, int fd, const void* pBuf, std::size_t nCount, off_t nOffset)
{
    const auto* p = static_cast<const unsigned char*>(pBuf);
    std::size_t nDone = 0;
    while (nDone < nCount) {
        const ssize_t n = calls.PWrite(fd, p + nDone, nCount - nDone, nOffset + static_cast<off_t>(nDone));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        // No progress and no error: the file system took nothing more.
        if (n == 0) {
            // pwrite returning 0 sets no errno, so one is given here for the caller to report.
            errno = ENOSPC;
            return false;
        }
        nDone += static_cast<std::size_t>(n);
    }
    return true;
}

bool SyncFully(CPosixCalls& calls, int fd, bool bMetadata)
{
    // Only EINTR is retried; any other failure is returned at once with errno as the sync left it.
    while ((bMetadata ? calls.FSync(fd) : calls.FDataSync(fd)) != 0) {
        if (errno != EINTR)
            return false;
    }
    return true;
}

} // namespace qd4
