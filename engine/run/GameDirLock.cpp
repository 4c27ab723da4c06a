/*
 * Keeps one run at a time in a game directory. Enter opens the directory, takes a non-blocking
 * exclusive flock on that descriptor, then recovers any unfinished journal under the lock, mapping
 * the outcome to a Result and a message. m_dir holds the lock.
 */
#include "engine/run/GameDirLock.h"

#include "engine/journal/PatchJournal.h"
#include "engine/UpdateUi.h"
#include "platform/MessageStyle.h"
#include "platform/Posix.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>

namespace qd4 {

const char kBusyMessage[] = "另一个程序正在更新该目录，请稍后再试。";

CGameDirLock::Result CGameDirLock::Enter(IUpdateUi& ui, const std::string& strGameDir)
{
    // Cleared first so that a repeated Enter reports only its own recovery.
    m_bRecovered = false;
    m_dir = CFileDescriptor(m_calls, m_calls.Open(strGameDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (!m_dir.IsOpen())
        return Result::Entered;
    // An interrupted call is retried; EWOULDBLOCK means another holder, while any other error
    // leaves the directory unlocked.
    while (m_calls.Flock(m_dir.Get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        // A file system without locks cannot tell; the run goes on as before.
        if (errno != EWOULDBLOCK)
            break;
        // Closing the descriptor leaves a Busy object holding nothing.
        m_dir.Reset();
        ui.ShowMessage(kBusyMessage, MB_OK | MB_ICONEXCLAMATION);
        return Result::Busy;
    }
    // Recovery runs only after the lock is taken (or the file system has no locks), so it does not
    // run beside another locked run.
    switch (RecoverJournal(m_calls, m_dir.Get())) {
    case RecoveryResult::Nothing: return Result::Entered;
    // Finished is entered silently; only Undone is reported to the user.
    case RecoveryResult::Finished:
        // The patch had completed; only its leftovers went.
        m_bRecovered = true;
        return Result::Entered;
    case RecoveryResult::Undone:
        m_bRecovered = true;
        ui.ShowMessage(kRecoveredMessage, MB_OK | MB_ICONINFORMATION);
        return Result::Entered;
    case RecoveryResult::Foreign:
        ui.ShowMessage(kForeignJournalMessage, MB_OK | MB_ICONERROR);
        return Result::Unrecovered;
    case RecoveryResult::Failed: break;
    }
    ui.ShowMessage(kRecoveryFailedMessage, MB_OK | MB_ICONERROR);
    return Result::Unrecovered;
}

} // namespace qd4
