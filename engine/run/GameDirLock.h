// One run at a time in a game directory: an advisory lock on the directory
// itself, held for a whole update run or look at the directory, under which
// an unfinished patch of an earlier run is recovered first.
#pragma once

#include "platform/GameDirectory.h"

#include <string>

namespace qd4 {

class IUpdateUi;

extern const char kBusyMessage[];

class CGameDirLock {
public:
    // Every call goes through calls, which outlives the object.
    explicit CGameDirLock(CPosixCalls& calls) : m_calls(calls) {}

    enum class Result {
        Entered,    // locked, and nothing unfinished is left
        Busy,       // another program holds the directory; nothing was touched
        Unrecovered // an unfinished patch could not be taken back, or what stands under the
                    // journal's name is not the program's; it stays for the next start
    };

    // Opens strGameDir, takes its lock without waiting, and recovers an
    // unfinished patch, telling the user through ui what happened. A
    // directory that cannot be opened holds nothing to recover: it is entered
    // unlocked, and what is then done there fails on its own.
    Result Enter(IUpdateUi& ui, const std::string& strGameDir);

    // Whether the last Enter found an unfinished patch and dealt with it.
    bool Recovered() const { return m_bRecovered; }

private:
    CPosixCalls& m_calls;
    CFileDescriptor m_dir; // holds the lock until the object goes
    bool m_bRecovered = false;
};

} // namespace qd4
