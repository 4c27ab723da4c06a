// Where a patch's private copy goes when the game directory cannot hold it:
// the temporary folder the options name, and nowhere when they name none.
#include "engine/Messages.h"
#include "engine/run/GameDir.h"
#include "engine/run/UpdateRun.h"
#include "platform/FileError.h"
#include "tests/ChainPatches.h"
#include "tests/FaultyPosix.h"
#include "tests/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <string>
#include <unistd.h>

namespace qd4::test {
namespace {

// The file fd stands for, as the kernel names it (" (deleted)" after an
// unnamed or unlinked one).
std::string PathOfFd(int fd)
{
    char sz[PATH_MAX];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), sz, sizeof sz);
    return n < 0 ? std::string() : std::string(sz, static_cast<std::size_t>(n));
}

TEST(PatchCopy, AGameDirectoryTooFullForTheCopyPutsItInTheTemporaryFolder)
{
    const struct {
        const char* pszWhat;
        bool bTempDir; // the options name a temporary folder
    } cases[] = {
        {"a temporary folder named", true},
        {"no temporary folder", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        const CScratchDir game, patches, temp;
        WriteUpdateIni(game.Path(), "2.0.15");
        WriteChain(patches.Path(), 16, 16);
        // The copy in the game directory's private folder finds the disk
        // full; everything else is written.
        CFaultyPosix posix;
        bool bCopiedToTemp = false;
        posix.m_pwrite = [&](int fd, const void* p, std::size_t n, off_t off) -> ssize_t {
            const std::string strPath = PathOfFd(fd);
            if (strPath.find("/.qd4patch-session/") != std::string::npos) {
                errno = ENOSPC;
                return -1;
            }
            bCopiedToTemp = bCopiedToTemp || strPath.rfind(temp.Path() + "/", 0) == 0;
            return ::pwrite(fd, p, n, off);
        };
        CApplyOptions options = posix.Options();
        options.strTempDir = c.bTempDir ? temp.Path() : std::string();

        CRecordingUi ui;
        std::optional<CGameDirState> state = ExamineGameDir(ui, patches.Path(), game.Path(), nullptr, options);
        ASSERT_TRUE(state);
        const bool bApplied =
            RunUpdate(ui, state->pSession.get(), state->chain, state->nCurBuild, state->nLastPatch);
        EXPECT_EQ(bApplied, c.bTempDir);
        EXPECT_EQ(bCopiedToTemp, c.bTempDir);
        EXPECT_EQ(Exists(game / "version.txt"), c.bTempDir);
        if (c.bTempDir && Exists(game / "version.txt")) {
            EXPECT_EQ(ReadFile(game / "version.txt"), "2.0.16");
        } else if (!c.bTempDir) {
            bool bSaid = false;
            for (const CShownMessage& m : ui.m_messages)
                bSaid = bSaid || m.strText == WithOsErrorCause(PatchNotSavedText("patch2.0.16.qd4"), ENOSPC);
            EXPECT_TRUE(bSaid);
        }
    }
}

} // namespace
} // namespace qd4::test
