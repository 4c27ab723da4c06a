#include "engine/run/PatchCopy.h"

#include "engine/Messages.h"
#include "engine/UpdateUi.h"
#include "engine/run/GameDirSession.h"
#include "engine/run/SessionFolder.h"
#include "platform/FileError.h"
#include "platform/MessageStyle.h"
#include "platform/Posix.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qd4 {
namespace {

// Large enough that the calls cost nothing beside the bytes.
constexpr std::size_t kCopyPiece = std::size_t(1) << 20;

bool SameSourceState(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

} // namespace

PatchCopyResult CPatchCopy::Fail(PatchCopyResult result)
{
    m_nErrno = errno;
    m_fd.Reset();
    return result;
}

int CPatchCopy::CreatePrivateFile(int nFolderFd)
{
    const int fd = m_calls.OpenAt(nFolderFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // EOPNOTSUPP, EISDIR or EINVAL: a file system or kernel without unnamed
    // files.
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
        return fd;
    static std::atomic<unsigned> s_nSerial{0};
    const std::string strName = kCopyPrefix + std::to_string(::getpid()) + "-" + std::to_string(++s_nSerial);
    const int named = m_calls.OpenAt(nFolderFd, strName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                     0600);
    if (named >= 0 && m_calls.UnlinkAt(nFolderFd, strName.c_str(), 0) != 0) {
        const int nError = errno;
        m_calls.Close(named);
        errno = nError;
        return -1;
    }
    return named;
}

PatchCopyResult CPatchCopy::Make(int nFolderFd, const CFileToRead& source,
                                  const std::function<bool()>& stopRequested)
{
    m_nSize = 0;
    const CFile src(m_calls, source.Open(m_calls));
    struct stat before {};
    if (!src.IsOpen() || m_calls.FStat(src.Get(), &before) != 0)
        return Fail(PatchCopyResult::Unreadable);
    if (!S_ISREG(before.st_mode)) {
        errno = 0;
        return Fail(PatchCopyResult::Unreadable);
    }
    m_fd = CFile(m_calls, CreatePrivateFile(nFolderFd));
    if (!m_fd.IsOpen())
        return Fail(PatchCopyResult::NotSaved);

    // Read to the end, not to the length fstat gave: a file that grew
    // meanwhile must show it. A buffer one byte longer than a small file is
    // enough to see that; it is left uninitialised, as every byte used is
    // read into first.
    const std::size_t nBuffer = static_cast<std::size_t>(
        std::min<std::uint64_t>(kCopyPiece, static_cast<std::uint64_t>(before.st_size) + 1));
    const std::unique_ptr<unsigned char[]> buffer(new unsigned char[nBuffer]);
    for (;;) {
        const ssize_t n = PReadAll(m_calls, src.Get(), buffer.get(), nBuffer, static_cast<off_t>(m_nSize));
        if (n < 0)
            return Fail(PatchCopyResult::Unreadable);
        if (n > 0 && !PWriteAll(m_calls, m_fd.Get(), buffer.get(), static_cast<std::size_t>(n),
                                static_cast<off_t>(m_nSize)))
            return Fail(PatchCopyResult::NotSaved);
        m_nSize += static_cast<std::uint64_t>(n);
        if (static_cast<std::size_t>(n) < nBuffer)
            break;
        if (stopRequested && stopRequested()) {
            errno = 0;
            return Fail(PatchCopyResult::Stopped);
        }
    }
    struct stat after {};
    if (m_calls.FStat(src.Get(), &after) != 0)
        return Fail(PatchCopyResult::Unreadable);
    if (!SameSourceState(before, after) || m_nSize != static_cast<std::uint64_t>(before.st_size)) {
        errno = 0;
        return Fail(PatchCopyResult::Changed);
    }
    return PatchCopyResult::Copied;
}

CUpdateResult CChainCopies::Take(std::size_t i)
{
    if (m_copies[i])
        return std::nullopt;
    const CPatchFile& patch = m_patches[i];
    CPosixCalls& calls = *m_session.Options().pPosix;
    CPatchCopy copy(calls);
    const unsigned nStyle = MB_OK | MB_ICONERROR;
    const auto stopRequested = [this] { return m_ui.IsStopRequested(); };
    PatchCopyResult result =
        copy.Make(m_session.FolderFd(), FileToReadOf(m_session.GameDir(), patch), stopRequested);
    if (result == PatchCopyResult::NotSaved) {
        // A game directory that is full, or that this user may not write,
        // still gets its failure from the records themselves: the copy
        // goes to the system's folder for temporary files instead, as
        // unnamed and private there as in the game directory.
        const std::string& strTempDir = m_session.Options().strTempDir;
        const int nTempFd =
            strTempDir.empty() ? -1 : calls.Open(strTempDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
        const CFile temp(calls, nTempFd);
        if (temp.IsOpen())
            result = copy.Make(temp.Get(), FileToReadOf(m_session.GameDir(), patch), stopRequested);
    }
    switch (result) {
    case PatchCopyResult::Copied: break;
    case PatchCopyResult::Unreadable:
        return CUpdateError{WithOsErrorCause(OpenPatchFailedText(patch.strName), copy.Errno()), nStyle, copy.Errno()};
    case PatchCopyResult::Changed: return CUpdateError{PatchChangedText(patch.strName), nStyle, 0};
    case PatchCopyResult::NotSaved:
        return CUpdateError{WithOsErrorCause(PatchNotSavedText(patch.strName), copy.Errno()), nStyle, copy.Errno()};
    case PatchCopyResult::Stopped: return StoppedError();
    }
    m_copies[i].emplace(std::move(copy));
    return std::nullopt;
}

} // namespace qd4
