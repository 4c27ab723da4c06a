/*
 * Implements CFile, which owns a descriptor and sends every read, write, truncate and close
 * through a CPosixCalls object, turning failures into CFileException. Positioned reads and writes
 * take absolute offsets, which are checked against off_t's range before the call. SetLength is
 * capped at kMaxLength. Moves hand the descriptor over through Release, so the source object no
 * longer closes it.
 */
#include "platform/File.h"

#include "platform/FileError.h"
#include "platform/Posix.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <limits>
#include <unistd.h>
#include <utility>

namespace qd4 {

namespace {

// Errors name the file by its absolute path, as the framework's did; the
// working directory is taken when the handle is made, since it may change.
std::string AbsolutePath(const std::string& strPath)
{
    if (!strPath.empty() && strPath[0] == '/')
        return strPath;
    std::string strCwd(PATH_MAX, '\0');
    // If getcwd fails, the relative path is kept as given.
    if (!::getcwd(strCwd.data(), strCwd.size()))
        return strPath;
    // getcwd leaves a NUL-terminated string, so trimming at the NUL drops the padding.
    strCwd.resize(std::char_traits<char>::length(strCwd.c_str()));
    // The root "/" already ends in a slash, so "a" becomes "/a", not "//a".
    if (strCwd.empty() || strCwd.back() != '/')
        strCwd += '/';
    return strCwd + strPath;
}

[[noreturn]] void ThrowBadSeek()
{
    throw CFileException(CFileException::badSeek, std::string(), EINVAL);
}

} // namespace

// An empty path stays empty rather than becoming the working directory.
CFile::CFile(CPosixCalls& calls, int fd, const std::string& strPath)
    : m_pCalls(&calls), m_fd(fd), m_strPath(strPath.empty() ? strPath : AbsolutePath(strPath))
{
}

CFile::CFile(CFile&& other) noexcept
    : m_pCalls(other.m_pCalls), m_fd(other.Release()), m_strPath(std::move(other.m_strPath))
{
}

CFile& CFile::operator=(CFile&& other) noexcept
{
    if (this != &other) {
        // The self-check stops an object from closing its own descriptor before adopting it.
        Reset();
        m_pCalls = other.m_pCalls;
        m_fd = other.Release();
        m_strPath = std::move(other.m_strPath);
    }
    return *this;
}

void CFile::Reset() noexcept
{
    if (m_fd < 0)
        return;
    const int fd = m_fd;
    m_fd = -1;
    m_pCalls->Close(fd);
}

void CFile::WriteAt(const void* pBuf, std::size_t nCount, std::uint64_t nOffset)
{
    if (nCount == 0)
        return;
    // The last byte written lies at nOffset + nCount - 1 and must fit in off_t, or the write fails
    // with EFBIG.
    if (nOffset + nCount - 1 > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
        throw CFileException(CFileException::diskFull, m_strPath, EFBIG);
    if (!PWriteAll(*m_pCalls, m_fd, pBuf, nCount, static_cast<off_t>(nOffset)))
        ThrowOsError(errno, true);
}

std::size_t CFile::ReadAt(void* pBuf, std::size_t nCount, std::uint64_t nOffset)
{
    const auto nMax = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
    // An offset past off_t's range reads nothing; otherwise nCount is clamped, e.g. nOffset at the
    // maximum allows 1 byte.
    if (nOffset > nMax)
        return 0;
    // Nothing lies beyond the largest offset.
    nCount = static_cast<std::size_t>(std::min<std::uint64_t>(nCount, nMax - nOffset + 1));
    const ssize_t nDone = PReadAll(*m_pCalls, m_fd, pBuf, nCount, static_cast<off_t>(nOffset));
    if (nDone < 0)
        ThrowOsError(errno, true);
    return static_cast<std::size_t>(nDone);
}

void CFile::SetLength(std::uint64_t nNewLength)
{
    if (nNewLength > kMaxLength)
        ThrowBadSeek();
    // Interrupted truncates are retried; any other failure throws without the file's name.
    while (m_pCalls->FTruncate(m_fd, static_cast<off_t>(nNewLength)) != 0) {
        if (errno != EINTR)
            ThrowOsError(errno, false);
    }
}

void CFile::Close()
{
    if (m_fd < 0)
        return;
    const int fd = m_fd;
    // Clearing m_fd first means that, even if the close throws, the destructor never closes fd
    // again.
    m_fd = -1;
    // Never retried: after EINTR the descriptor is already gone on Linux.
    if (m_pCalls->Close(fd) != 0 && errno != EINTR)
        ThrowOsError(errno, false);
}

void CFile::ThrowOsError(int nOsError, bool bNamed) const
{
    CFileException::ThrowOsError(nOsError, bNamed ? m_strPath : std::string());
}

} // namespace qd4
