/*
 * Holds a game directory for a run. The constructor opens it once, enters its private session
 * folder, which carries the lock, then recovers any unfinished journal beneath the held descriptor
 * and clears scratch leftovers. It records the resulting state and the message for the user. The
 * constructor taking ui delegates here and shows that message at once. Later reads, such as
 * ReadInstalledVersion, go through m_gameDir.
 */
#include "engine/run/GameDirSession.h"

#include "engine/journal/PatchJournal.h"
#include "engine/journal/ScratchLeftovers.h"
#include "engine/Messages.h"
#include "platform/FileError.h"
#include "platform/MessageStyle.h"
#include "platform/Posix.h"
#include "platform/Profile.h"

#include <cerrno>
#include <fcntl.h>
#include <vector>

namespace qd4 {
namespace {

// An empty path stays empty: it names the working directory.
std::string WithSeparator(std::string strDir)
{
    // The separator lets messages append names, as m_strPath + kSessionDir does: "game" becomes
    // "game/".
    if (!strDir.empty() && strDir.back() != '/')
        strDir += '/';
    return strDir;
}

CFile OpenGameDir(CPosixCalls& calls, const std::string& strGameDir)
{
    // An empty path opens the working directory.
    const char* pszDir = strGameDir.empty() ? "." : strGameDir.c_str();
    return CFile(calls, calls.Open(pszDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
}

} // namespace

CGameDirSession::CGameDirSession(IUpdateUi& ui, const std::string& strGameDir, const CApplyOptions& options)
    : CGameDirSession(strGameDir, options)
{
    if (m_entryMessage)
        ShowError(ui, *m_entryMessage);
}

// The initializers use m_strPath for m_gameDir and m_gameDir's descriptor for m_folder, which
// works because the members are declared in that order.
CGameDirSession::CGameDirSession(const std::string& strGameDir, const CApplyOptions& options)
    : m_options(options), m_strPath(WithSeparator(strGameDir)),
      m_gameDir(*options.pPosix, OpenGameDir(*options.pPosix, m_strPath), m_strPath),
      m_folder(*options.pPosix, m_gameDir.Fd())
{
    CPosixCalls& calls = *m_options.pPosix;
    // An unopened directory stays Entered with no message.
    if (!m_gameDir.IsOpen())
        return;
    switch (m_folder.Enter()) {
    case CSessionFolder::State::Held: break;
    // Nothing can be written here by this user, nor then recovered; what
    // is tried fails on its own.
    case CSessionFolder::State::ReadOnly: return;
    case CSessionFolder::State::Busy:
        m_entryMessage = CUpdateError{kBusyMessage, MB_OK | MB_ICONEXCLAMATION, EWOULDBLOCK};
        m_state = State::Busy;
        return;
    case CSessionFolder::State::Foreign:
        m_entryMessage = CUpdateError{kForeignSessionFolderMessage, MB_OK | MB_ICONERROR, 0};
        m_state = State::Unrecovered;
        return;
    case CSessionFolder::State::Failed:
        // The errno left by Enter is both described in the text and kept as the error's code.
        m_entryMessage = CUpdateError{WithOsErrorCause(SessionFolderFailedText(m_strPath + kSessionDir), errno),
                                      MB_OK | MB_ICONERROR, errno};
        m_state = State::Unrecovered;
        return;
    }
    // Filled by recovery with the files it could not restore, for the Incomplete message.
    std::vector<std::string> unrestored;
    switch (RecoverJournal(calls, m_gameDir.Fd(), false, &unrestored)) {
    case RecoveryResult::Nothing: return;
    case RecoveryResult::Finished:
        // The patch had completed; only its leftovers went.
        m_bRecovered = true;
        // Scratch leftovers are removed only once the journal has been carried out, Finished or
        // Undone, when none of them can still be needed.
        RemoveScratchLeftovers(calls, m_gameDir.Fd());
        return;
    case RecoveryResult::Undone:
        m_bRecovered = true;
        RemoveScratchLeftovers(calls, m_gameDir.Fd());
        // Only an undone patch is reported; a finished one is cleared silently.
        m_entryMessage = CUpdateError{kRecoveredMessage, MB_OK | MB_ICONINFORMATION, 0};
        return;
    case RecoveryResult::Foreign:
        m_entryMessage = CUpdateError{kForeignJournalMessage, MB_OK | MB_ICONERROR, 0};
        m_state = State::Unrecovered;
        return;
    case RecoveryResult::Incomplete:
        m_entryMessage = CUpdateError{UnrestoredText(unrestored), MB_OK | MB_ICONERROR, 0};
        m_state = State::Unrecovered;
        return;
    case RecoveryResult::JournalKept:
        m_entryMessage = CUpdateError{kJournalKeptMessage, MB_OK | MB_ICONERROR, 0};
        m_state = State::Unrecovered;
        return;
    case RecoveryResult::Failed: break;
    }
    // Failed, like any other outcome that breaks out of the switch, is reported with the general
    // recovery failure.
    m_entryMessage = CUpdateError{kRecoveryFailedMessage, MB_OK | MB_ICONERROR, 0};
    m_state = State::Unrecovered;
}

CGameDirSession::~CGameDirSession() = default;

std::string CGameDirSession::ReadInstalledVersion()
{
    // The game's home platform finds Update.INI under the name update.ini.
    const std::optional<CResolvedName> ini = m_gameDir.Resolve({"update.ini"}, false);
    if (!ini || !ini->bExists)
        return std::string();
    // Reads through the resolved parent descriptor and leaf name; the empty default makes a
    // missing key read as no version.
    return GetPrivateProfileStringAt(*m_options.pPosix, ini->dirFd.Get(), ini->strLeaf, "Setting", "Version", "");
}

} // namespace qd4
