// What a run of the engine works with besides its arguments, the way a
// database takes its environment in its options. Each run, and each look at
// a game directory, gets its own: nothing the engine uses is shared between
// two of them, so choosing a directory on one thread never touches a run on
// another.
#pragma once

#include "platform/Posix.h"

#include <string>
#include <vector>

namespace qd4 {

// Where trusted public keys are looked for: the system's
// /etc/qd4patch/trusted-keys, then strConfigHome/qd4patch/trusted-keys when
// the user's configuration folder (platform/UserDirs.h) is known.
std::vector<std::string> TrustedKeyDirsFor(const std::string& strConfigHome);

// The defaults are the program's own, short of what only the user's
// environment tells: the front ends fill that in.
struct CApplyOptions {
    // Threads that decode the patch body: 1 decodes it in one piece as
    // libbz2 does, 0 takes one per core (at most 8).
    unsigned nThreads = 0;
    // Every file-system call of the run goes through it; it must outlive
    // the run.
    CPosixCalls* pPosix = &RealPosixCalls();
    // The minisign public keys (*.pub) of these directories, and the key
    // files named here, are trusted: when there is any, every patch of a run
    // must carry a good signature by one of them.
    std::vector<std::string> trustedKeyDirs = TrustedKeyDirsFor(std::string());
    std::vector<std::string> trustedKeyFiles = {};
    // The desktop's download folder, where browsers put the patches: looked
    // in last when no patch folder is given. Empty: none. The front end
    // finds it; the engine reads no environment.
    std::string strDownloadDir = {};
    // The system's folder for temporary files, where a patch's private copy
    // goes when the game directory cannot hold it. Empty: none.
    std::string strTempDir = "/tmp";
};

} // namespace qd4
