#include "platform/File.h"

#include "platform/FileError.h"
#include "platform/Posix.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <limits>
#include <unistd.h>

namespace qd4 {

namespace {

// Errors name the file by its absolute path, as the framework's did; the
// working directory is taken when the file is opened, since it may change.
std::string AbsolutePath(const std::string& strPath)
{
    if (!strPath.empty() && strPath[0] == '/')
        return strPath;
    std::string strCwd(PATH_MAX, '\0');
    if (!::getcwd(strCwd.data(), strCwd.size()))
        return strPath;
    strCwd.resize(std::char_traits<char>::length(strCwd.c_str()));
    if (strCwd.empty() || strCwd.back() != '/')
        strCwd += '/';
    return strCwd + strPath;
}

[[noreturn]] void ThrowBadSeek()
{
    throw CFileException(CFileException::badSeek, std::string(), EINVAL);
}

} // namespace

CFile::~CFile()
{
    Abort();
}

bool CFile::Open(const std::string& strPath, unsigned nOpenFlags, int* pnOsError)
{
    Abort();
    int nFlags = O_CLOEXEC;
    if (nOpenFlags & modeReadWrite)
        nFlags |= O_RDWR;
    else if (nOpenFlags & modeWrite)
        nFlags |= O_WRONLY;
    else
        nFlags |= O_RDONLY;
    if (nOpenFlags & modeCreate)
        nFlags |= O_CREAT | O_TRUNC;
    const int fd = m_pCalls->Open(strPath.c_str(), nFlags, 0666);
    if (fd < 0) {
        if (pnOsError)
            *pnOsError = errno;
        return false;
    }
    Attach(fd, strPath);
    return true;
}

void CFile::Attach(int fd, const std::string& strPath)
{
    Abort();
    m_fd = fd;
    m_strPath = AbsolutePath(strPath);
    m_nPosition = 0;
}

std::uint64_t CFile::Seek(std::int64_t lOff, SeekPosition nFrom)
{
    std::uint64_t nBase = 0;
    switch (nFrom) {
    case begin: nBase = 0; break;
    case current: nBase = m_nPosition; break;
    case end: {
        struct stat st {};
        if (m_pCalls->FStat(m_fd, &st) != 0)
            ThrowOsError(errno, false);
        nBase = static_cast<std::uint64_t>(st.st_size);
        break;
    }
    }
    std::uint64_t nNew = 0;
    if (lOff < 0) {
        // Negating through unsigned keeps INT64_MIN defined.
        const std::uint64_t nBack = 0 - static_cast<std::uint64_t>(lOff);
        if (nBack > nBase)
            ThrowBadSeek();
        nNew = nBase - nBack;
    } else {
        nNew = nBase + static_cast<std::uint64_t>(lOff);
        if (nNew < nBase)
            ThrowBadSeek();
    }
    if (nNew > kMaxPosition)
        ThrowBadSeek();
    m_nPosition = nNew;
    return m_nPosition;
}

void CFile::Write(const void* pBuf, std::size_t nCount)
{
    WriteAt(pBuf, nCount, m_nPosition);
    m_nPosition += nCount;
}

void CFile::WriteAt(const void* pBuf, std::size_t nCount, std::uint64_t nOffset)
{
    if (nCount == 0)
        return;
    if (nOffset + nCount - 1 > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
        throw CFileException(CFileException::diskFull, m_strPath, EFBIG);
    if (!PWriteAll(*m_pCalls, m_fd, pBuf, nCount, static_cast<off_t>(nOffset)))
        ThrowOsError(errno, true);
}

std::size_t CFile::ReadAt(void* pBuf, std::size_t nCount, std::uint64_t nOffset)
{
    const auto nMax = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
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
    while (m_pCalls->FTruncate(m_fd, static_cast<off_t>(nNewLength)) != 0) {
        if (errno != EINTR)
            ThrowOsError(errno, false);
    }
    m_nPosition = nNewLength;
}

void CFile::Close()
{
    if (m_fd < 0)
        return;
    const int fd = m_fd;
    m_fd = -1;
    // Never retried: after EINTR the descriptor is already gone on Linux.
    if (m_pCalls->Close(fd) != 0 && errno != EINTR)
        ThrowOsError(errno, false);
}

void CFile::Abort() noexcept
{
    if (m_fd < 0)
        return;
    const int fd = m_fd;
    m_fd = -1;
    m_pCalls->Close(fd);
}

void CFile::ThrowOsError(int nOsError, bool bNamed) const
{
    CFileException::ThrowOsError(nOsError, bNamed ? m_strPath : std::string());
}

} // namespace qd4
