// A game directory held from the first look to the last write: opened once,
// locked on that descriptor, recovered, and then reached only through the
// resolver built on it. Whatever happens to the path afterwards (a rename, a
// link swapped in), the directory locked is the directory read and written.
#pragma once

#include "engine/ApplyOptions.h"
#include "engine/UpdateUi.h"
#include "engine/run/SessionFolder.h"
#include "platform/GameDirectory.h"

#include <string>

namespace qd4 {

class IUpdateUi;

class CGameDirSession {
public:
    enum class State {
        Entered,    // locked (where the file system has locks), nothing unfinished left
        Busy,       // another program holds the directory; nothing was touched
        Unrecovered // an unfinished patch could not be taken back, or what stands under the
                    // journal's or the private folder's name is not the program's; it stays
                    // for the next start
    };

    // Opens strGameDir (a link there is the user's choice and is followed;
    // empty is the working directory),
    // takes its lock without waiting (on a lock file in the directory's
    // private folder, see SessionFolder.h), and recovers an unfinished patch,
    // telling the user through ui what happened. A directory that cannot be
    // opened holds nothing to recover: the session is entered, and whatever
    // is then done there fails on its own. Every call goes through
    // options.pPosix, which outlives the session.
    CGameDirSession(IUpdateUi& ui, const std::string& strGameDir, const CApplyOptions& options);
    // The same, keeping what the user is to be told in EntryMessage instead,
    // for a caller that shows it elsewhere (another thread, a later time).
    CGameDirSession(const std::string& strGameDir, const CApplyOptions& options);
    CGameDirSession(const CGameDirSession&) = delete;
    CGameDirSession& operator=(const CGameDirSession&) = delete;
    // Releases the lock.
    ~CGameDirSession();

    State GetState() const { return m_state; }
    bool IsEntered() const { return m_state == State::Entered; }
    // Whether entering found an unfinished patch and dealt with it.
    bool Recovered() const { return m_bRecovered; }
    // What entering has to tell the user: the directory is busy, an
    // unfinished patch was taken back, or could not be; nothing otherwise.
    const CUpdateResult& EntryMessage() const { return m_entryMessage; }

    // The directory as it was given, for messages only; it ends in '/'
    // unless it is empty, the working directory.
    const std::string& GetPath() const { return m_strPath; }
    const CApplyOptions& Options() const { return m_options; }
    // Every name beneath the directory is resolved here.
    CGameDirectory& GameDir() { return m_gameDir; }
    // The session's private folder, where the copies of the patches go;
    // -1 when this user may not write the directory.
    int FolderFd() const { return m_folder.Fd(); }

    // The text of Version in section Setting of the directory's update.ini
    // (found whatever its ASCII case, read beneath the held descriptor);
    // empty when there is none.
    std::string ReadInstalledVersion();

private:
    const CApplyOptions m_options;
    const std::string m_strPath;
    CGameDirectory m_gameDir;
    CSessionFolder m_folder;
    State m_state = State::Entered;
    bool m_bRecovered = false;
    CUpdateResult m_entryMessage;
};

} // namespace qd4
