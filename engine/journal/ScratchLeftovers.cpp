/*
 * Clears scratch files left in the game directory by an interrupted patch: it walks the tree from
 * the game descriptor, unlinking regular files with a ScratchLeaf name and descending into
 * subdirectories, without following symbolic links, skipping names that begin with kReservedPrefix
 * and stopping at depth 256. A failure to open, read or examine an entry is passed over silently.
 */
#include "engine/journal/ScratchLeftovers.h"

#include "engine/journal/PatchTransaction.h"
#include "platform/AsciiCase.h"
#include "platform/GameDirectory.h"
#include "platform/Posix.h"

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace qd4 {
namespace {

// Each level holds a descriptor open: this stays well below the usual limit.
constexpr int kMaxDepth = 256;

bool IsReservedName(const std::string& strName)
{
    const std::size_t nPrefix = std::strlen(kReservedPrefix);
    // Compares the name's start with kReservedPrefix ignoring ASCII case; a name shorter than the
    // prefix never matches.
    return strName.size() >= nPrefix && EqualsIgnoringAsciiCase(strName.substr(0, nPrefix), kReservedPrefix);
}

void RemoveBelow(CPosixCalls& calls, int nDirFd, int nDepth)
{
    // The names first, then the work: removing while reading could skip one.
    std::vector<std::string> names;
    {
        // A fresh descriptor of the same directory goes to the directory stream, whose close ends
        // it, so nDirFd stays open for the calls below.
        const int nReadFd = calls.OpenAt(nDirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
        if (nReadFd < 0)
            return;
        DIR* pDir = calls.FdOpenDir(nReadFd);
        if (!pDir) {
            calls.Close(nReadFd);
            return;
        }
        while (const dirent* pEntry = calls.ReadDir(pDir)) {
            const std::string strName = pEntry->d_name;
            if (strName != "." && strName != "..")
                names.push_back(strName);
        }
        calls.CloseDir(pDir);
    }
    for (const std::string& strName : names) {
        struct stat st {};
        // Entries that vanished or cannot be examined are skipped; a symbolic link is examined
        // itself, not its target.
        if (calls.FStatAt(nDirFd, strName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISREG(st.st_mode) && IsScratchLeaf(strName)) {
            calls.UnlinkAt(nDirFd, strName.c_str(), 0);
        } else if (S_ISDIR(st.st_mode) && !IsReservedName(strName) && nDepth < kMaxDepth) {
            const int nSubFd =
                calls.OpenAt(nDirFd, strName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
            if (nSubFd >= 0) {
                RemoveBelow(calls, nSubFd, nDepth + 1);
                calls.Close(nSubFd);
            }
        }
    }
}

} // namespace

void RemoveScratchLeftovers(CPosixCalls& calls, int nGameFd)
{
    RemoveBelow(calls, nGameFd, 0);
}

} // namespace qd4
