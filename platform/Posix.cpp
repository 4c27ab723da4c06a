#include "platform/Posix.h"

#include <cstdio>
#include <fcntl.h>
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

namespace {

CPosixCalls g_realCalls;
CPosixCalls* g_pCalls = &g_realCalls;

} // namespace

CPosixCalls& PosixCalls()
{
    return *g_pCalls;
}

CPosixCalls* SetPosixCalls(CPosixCalls* pCalls)
{
    CPosixCalls* pPrevious = g_pCalls;
    g_pCalls = pCalls ? pCalls : &g_realCalls;
    return pPrevious;
}

} // namespace qd4
