// The game directory's private folder for one session: the lock that keeps
// a second program out, and the private copies of the patches a run
// applies. It is made beneath the directory's descriptor through no link,
// belongs to this user alone (mode 0700), and lasts as long as the session.
// Only a user who may write the game directory can make it, and no one else
// can open the lock file inside, so no one who may not update can hold the
// lock. No patch can name it (IsReservedLevel).
#pragma once

#include "platform/File.h"

namespace qd4 {

class CPosixCalls;

extern const char kSessionDir[];
// The name a private copy has for a moment where the file system cannot
// make a file without one.
extern const char kCopyPrefix[];

class CSessionFolder {
public:
    enum class State {
        Held,     // the folder is ours and locked (where the file system has locks)
        Busy,     // another program holds the lock
        ReadOnly, // this user may not make the folder: nothing can be written here anyway
        Foreign,  // what stands under the folder's name is not this user's folder
        Failed,   // it could not be made or opened; errno tells why
    };

    // Every call goes through calls; nGameFd is the game directory, held
    // open by the caller for the object's life.
    CSessionFolder(CPosixCalls& calls, int nGameFd) : m_calls(calls), m_nGameFd(nGameFd) {}
    CSessionFolder(const CSessionFolder&) = delete;
    CSessionFolder& operator=(const CSessionFolder&) = delete;
    // Removes the lock file and the folder while the lock is still held.
    ~CSessionFolder();

    // Makes or opens the folder, takes its lock without waiting, and
    // removes the copies a crashed session left there.
    State Enter();
    // The folder, open for *At calls; -1 unless Enter gave Held.
    int Fd() const { return m_dir.Get(); }

private:
    // One attempt; false when the folder or lock file was removed or
    // replaced meanwhile by the session that held it, to be tried again.
    bool TryEnter(State& state);
    void RemoveLeftovers();

    CPosixCalls& m_calls;
    const int m_nGameFd;
    CFile m_dir;
    CFile m_lock;
};

} // namespace qd4
