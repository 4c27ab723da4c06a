#include "engine/run/SessionFolder.h"

#include "platform/FileName.h"
#include "platform/Posix.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qd4 {

const char kSessionDir[] = ".qd4patch-session";
const char kCopyPrefix[] = "copy-";

namespace {

const char kLockLeaf[] = "lock";
// A session that ends removes the folder; one that enters meanwhile tries
// again on the new one, a few times at most.
constexpr int kMaxTries = 8;

bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

CSessionFolder::~CSessionFolder()
{
    if (!m_lock.IsOpen())
        return;
    // The names go while the lock is still held: a session that opened the
    // old lock file meanwhile finds it no longer under the name, and tries
    // again.
    m_calls.UnlinkAt(m_dir.Get(), kLockLeaf, 0);
    m_calls.UnlinkAt(m_nGameFd, kSessionDir, AT_REMOVEDIR);
}

CSessionFolder::State CSessionFolder::Enter()
{
    State state = State::Busy;
    for (int nTry = 0; nTry < kMaxTries; ++nTry) {
        if (TryEnter(state)) {
            if (state == State::Held)
                RemoveLeftovers();
            return state;
        }
    }
    return state;
}

bool CSessionFolder::TryEnter(State& state)
{
    m_lock.Reset();
    m_dir.Reset();
    if (m_calls.MkdirAt(m_nGameFd, kSessionDir, 0700) != 0 && errno != EEXIST) {
        state = errno == EACCES || errno == EPERM || errno == EROFS ? State::ReadOnly : State::Failed;
        return true;
    }
    m_dir = CFile(
        m_calls, m_calls.OpenAt(m_nGameFd, kSessionDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
    if (!m_dir.IsOpen()) {
        if (errno == ENOENT)
            return false;
        state = errno == ELOOP || errno == ENOTDIR ? State::Foreign : State::Failed;
        return true;
    }
    struct stat dir {};
    if (m_calls.FStat(m_dir.Get(), &dir) != 0) {
        state = State::Failed;
        return true;
    }
    // Another user's folder, or one others may enter, could hold a lock
    // file they keep open.
    if (dir.st_uid != ::geteuid() || (dir.st_mode & 077) != 0) {
        m_dir.Reset();
        state = State::Foreign;
        return true;
    }
    m_lock = CFile(m_calls, m_calls.OpenAt(m_dir.Get(), kLockLeaf,
                                                     O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!m_lock.IsOpen()) {
        if (errno == ENOENT)
            return false;
        state = errno == ELOOP ? State::Foreign : State::Failed;
        return true;
    }
    struct stat lock {};
    if (m_calls.FStat(m_lock.Get(), &lock) != 0 || !S_ISREG(lock.st_mode) || lock.st_uid != ::geteuid()) {
        m_lock.Reset();
        state = State::Foreign;
        return true;
    }
    while (m_calls.Flock(m_lock.Get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        if (errno == EWOULDBLOCK) {
            m_lock.Reset();
            m_dir.Reset();
            state = State::Busy;
            return true;
        }
        // A file system without locks cannot tell; the session goes on
        // unlocked, as on such a system it always has.
        break;
    }
    // The lock counts only on the files that still stand under the names:
    // a session that ended meanwhile removed them.
    struct stat named {};
    if (m_calls.FStatAt(m_dir.Get(), kLockLeaf, &named, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(named, lock) ||
        m_calls.FStatAt(m_nGameFd, kSessionDir, &named, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(named, dir))
        return false;
    state = State::Held;
    return true;
}

void CSessionFolder::RemoveLeftovers()
{
    // Only a copy that a crash kept under its name of a moment is there to
    // remove; anything else is left alone.
    std::vector<std::string> leftovers;
    const std::string strPrefix = kCopyPrefix;
    ForEachEntry(m_calls, m_dir.Get(), [&](const std::string& strName) {
        if (strName.compare(0, strPrefix.size(), strPrefix) == 0)
            leftovers.push_back(strName);
    });
    for (const std::string& strName : leftovers)
        m_calls.UnlinkAt(m_dir.Get(), strName.c_str(), 0);
}

} // namespace qd4
