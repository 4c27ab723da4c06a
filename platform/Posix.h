// The one seam between the platform layer and the operating system's file
// calls. What the engine does to a game directory, a patch file or a journal
// goes through a CPosixCalls it was handed, the way a database takes its
// environment in its options: an update run passes its own down to every
// object it makes, so a test can hand it a failing implementation (the N-th
// call fails, a disk fills up, ...) without touching any other run.
#pragma once

#include <cstddef>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace qd4 {

class CPosixCalls {
public:
    virtual ~CPosixCalls() = default;
    // Each returns what the system call returns and leaves errno as it does.
    virtual int Open(const char* pszPath, int nFlags, mode_t nMode);
    virtual int Close(int fd);
    virtual ssize_t PWrite(int fd, const void* pBuf, std::size_t nCount, off_t nOffset);
    virtual ssize_t PRead(int fd, void* pBuf, std::size_t nCount, off_t nOffset);
    virtual int FTruncate(int fd, off_t nLength);
    virtual int FStat(int fd, struct stat* pStat);
    virtual int Stat(const char* pszPath, struct stat* pStat);
    virtual int LStat(const char* pszPath, struct stat* pStat);
    virtual int Chmod(const char* pszPath, mode_t nMode);
    virtual int FChmod(int fd, mode_t nMode);
    virtual int FChown(int fd, uid_t uid, gid_t gid);
    virtual int Mkdir(const char* pszPath, mode_t nMode);
    virtual int Rename(const char* pszFrom, const char* pszTo);
    virtual int Unlink(const char* pszPath);
    // The same calls relative to an open directory, for walking the game
    // directory level by level without following links by accident.
    virtual int OpenAt(int dirFd, const char* pszName, int nFlags, mode_t nMode);
    virtual int FStatAt(int dirFd, const char* pszName, struct stat* pStat, int nFlags);
    virtual int MkdirAt(int dirFd, const char* pszName, mode_t nMode);
    virtual int RenameAt(int fromDirFd, const char* pszFrom, int toDirFd, const char* pszTo);
    virtual int UnlinkAt(int dirFd, const char* pszName, int nFlags);
    virtual ssize_t ReadLinkAt(int dirFd, const char* pszName, char* pBuf, std::size_t nSize);
    // fdopendir takes fd over: CloseDir closes it.
    virtual DIR* FdOpenDir(int fd);
    virtual dirent* ReadDir(DIR* pDir);
    virtual int CloseDir(DIR* pDir);
    // realpath(3) into a buffer of PATH_MAX bytes.
    virtual char* RealPath(const char* pszPath, char* pszResolved);
    // Keeping an old file, durability and the lock of the game directory.
    virtual int LinkAt(int fromDirFd, const char* pszFrom, int toDirFd, const char* pszTo, int nFlags);
    virtual int FChmodAt(int dirFd, const char* pszName, mode_t nMode);
    // The two syncs may be called from several threads at once (while the
    // thread that started them waits for them all); every other call comes
    // from one thread at a time.
    virtual int FDataSync(int fd);
    virtual int FSync(int fd);
    // sync_file_range(2): starts the writeback of a range early, so that a
    // later sync waits only for what is still in flight.
    virtual int SyncFileRange(int fd, off_t nOffset, off_t nCount, unsigned nFlags);
    virtual int Flock(int fd, int nOperation);
    // A second close-on-exec descriptor of the same open file (its offset
    // is shared: read it with PRead only).
    virtual int Dup(int fd);
};

// pread and pwrite until nCount bytes are done, a call fails or (reading)
// the file ends; an interrupted call is made again. PReadAll returns the
// count read, short only at the end, or -1 with errno; PWriteAll false with
// errno (ENOSPC when the file system takes nothing more).
ssize_t PReadAll(CPosixCalls& calls, int fd, void* pBuf, std::size_t nCount, off_t nOffset);
bool PWriteAll(CPosixCalls& calls, int fd, const void* pBuf, std::size_t nCount, off_t nOffset);

// fsync (bMetadata: the file's metadata, a folder's entries) or fdatasync,
// made again when interrupted; false with errno.
bool SyncFully(CPosixCalls& calls, int fd, bool bMetadata);

// The operating system's own calls. They hold no state, so one object serves
// every thread.
CPosixCalls& RealPosixCalls();

} // namespace qd4
