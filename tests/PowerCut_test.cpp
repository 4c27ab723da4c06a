// The power goes at every call of a patch in turn: what no sync covered is
// lost (tests/FaultyPosix.h keeps what is durable), then the next start's
// recovery runs, and the game directory must be byte-identical to the tree
// before the patch or after it. Also with the power going during the patch
// after one that committed, whose clean-up must not come back, and during
// the recovery itself.
#include "engine/run/GameDirSession.h"
#include "engine/format/PatchWriter.h"
#include "engine/journal/PatchJournal.h"
#include "platform/FileError.h"
#include "platform/Posix.h"
#include "tests/FaultyPosix.h"
#include "tests/SessionRun.h"
#include "tests/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>

using namespace qd4;
using namespace qd4::test;

namespace {

std::string Pattern(std::size_t n, char c)
{
    std::string s(n, c);
    for (std::size_t i = 0; i < n; i += 89)
        s[i] = static_cast<char>('A' + i % 26);
    return s;
}

// The model itself: a change reaches the rebuilt tree only through the
// syncs that cover it, a file's data through its own sync and its name
// through its folder's.
TEST(PowerCutModel, KeepsOnlyWhatASyncCovered)
{
    const struct {
        const char* pszWhat;
        bool bSyncFile;
        bool bSyncDir;
        const char* pszExpected; // the new file after the cut, nullptr: gone
    } cases[] = {
        {"nothing synced", false, false, nullptr},
        {"only the file", true, false, nullptr},
        {"only the folder", false, true, ""},
        {"both", true, true, "new"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        CScratchDir root;
        WriteFile(root / "sub/old.txt", "old");
        CFaultyPosix calls;
        calls.TrackDurability(root.Path());
        const int dirFd = calls.Open((root / "sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
        ASSERT_GE(dirFd, 0);
        const int fd = calls.OpenAt(dirFd, "new.txt", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(calls.PWrite(fd, "new", 3, 0), 3);
        // Changes to a file that was there: one synced, one not.
        const int oldFd = calls.OpenAt(dirFd, "old.txt", O_WRONLY | O_CLOEXEC, 0);
        ASSERT_EQ(calls.PWrite(oldFd, "OLD", 3, 0), 3);
        if (c.bSyncFile) {
            EXPECT_EQ(calls.FDataSync(fd), 0);
            EXPECT_EQ(calls.FDataSync(oldFd), 0);
        }
        ASSERT_EQ(calls.UnlinkAt(dirFd, "old.txt", 0), 0);
        if (c.bSyncDir) {
            EXPECT_EQ(calls.FSync(dirFd), 0);
        }
        calls.Close(oldFd);
        calls.Close(fd);
        calls.Close(dirFd);
        calls.LosePower();
        EXPECT_EQ(Exists(root / "sub/new.txt"), c.pszExpected != nullptr);
        if (c.pszExpected) {
            EXPECT_EQ(ReadFile(root / "sub/new.txt"), c.pszExpected);
        }
        // The removal lasts only with the folder's sync; the data written
        // before it only with the file's.
        EXPECT_EQ(Exists(root / "sub/old.txt"), !c.bSyncDir);
        if (!c.bSyncDir) {
            EXPECT_EQ(ReadFile(root / "sub/old.txt"), c.bSyncFile ? "OLD" : "old");
        }
    }
}

// A rename or link between the second file system and the rest fails as
// the kernel's does; one within either works.
TEST(PowerCutModel, NothingMovesBetweenFileSystems)
{
    CScratchDir root;
    WriteFile(root / "mnt/a.txt", "a");
    WriteFile(root / "b.txt", "b");
    CFaultyPosix calls;
    calls.MountSecondFileSystem(root / "mnt");
    const int rootFd = calls.Open(root.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    ASSERT_GE(rootFd, 0);
    const struct {
        const char* pszFrom;
        const char* pszTo;
        int nErrno; // 0: done
    } cases[] = {
        {"mnt/a.txt", "a.txt", EXDEV},
        {"b.txt", "mnt/b.txt", EXDEV},
        {"mnt/a.txt", "mnt/c.txt", 0},
        {"b.txt", "d.txt", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pszFrom) + " to " + c.pszTo);
        if (c.nErrno) {
            EXPECT_EQ(calls.LinkAt(rootFd, c.pszFrom, rootFd, c.pszTo, 0), -1);
            EXPECT_EQ(errno, c.nErrno);
            EXPECT_EQ(calls.RenameAt(rootFd, c.pszFrom, rootFd, c.pszTo), -1);
            EXPECT_EQ(errno, c.nErrno);
            EXPECT_FALSE(Exists(root / c.pszTo));
        } else {
            EXPECT_EQ(calls.LinkAt(rootFd, c.pszFrom, rootFd, c.pszTo, 0), 0);
            ASSERT_EQ(calls.UnlinkAt(rootFd, c.pszTo, 0), 0);
            EXPECT_EQ(calls.RenameAt(rootFd, c.pszFrom, rootFd, c.pszTo), 0);
            ASSERT_EQ(calls.RenameAt(rootFd, c.pszTo, rootFd, c.pszFrom), 0);
        }
    }
    calls.Close(rootFd);
}

// tree without empty folders and, with bTemporaries, without the patch's
// temporary files.
std::vector<std::string> WithoutStrays(const std::vector<std::string>& tree, bool bTemporaries = true)
{
    std::vector<std::string> kept;
    for (const std::string& strLine : tree) {
        const std::string strPath = strLine.substr(0, strLine.find(' '));
        const std::size_t nLeaf = strPath.rfind('/', strPath.size() - 2) + 1;
        if (bTemporaries && strPath.compare(nLeaf, 10, ".qd4patch-") == 0 && strPath.size() > 4 &&
            strPath.compare(strPath.size() - 4, 4, ".tmp") == 0)
            continue;
        kept.push_back(strLine);
    }
    // Listed in order, a folder before what it holds: empty ones go from the
    // innermost out.
    for (std::size_t i = kept.size(); i-- > 0;) {
        const std::string strPath = kept[i].substr(0, kept[i].find(' '));
        const bool bEmpty = i + 1 == kept.size() || kept[i + 1].compare(0, strPath.size(), strPath) != 0;
        if (strPath.back() == '/' && bEmpty)
            kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(i));
    }
    return kept;
}

// Two patches that reach every kind of change: a read-only file replaced
// whole, files in folders yet to be made, a file edited in place and made
// longer, a new file at the top; the second replaces and edits again.
class PowerCut : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_strGame = m_scratch / "game";
        std::filesystem::create_directories(m_scratch / "patch");
        WritePatchFile(m_scratch / "patch/patch2.0.5.qd4", PatchHeader{QDBZ, 0x02000005, 0},
                       {CPatchRecord::Add("data/old.dat", Pattern(7000, 'n')),
                        CPatchRecord::Add("new/dir/fresh.dat", Pattern(3000, 'f')),
                        CPatchRecord::Modify("data/edit.dat", 9000, {{100, "abc"}, {50, "def"}, {7000, "ghi"}}),
                        CPatchRecord::Add("top.txt", "top")});
        WritePatchFile(m_scratch / "patch/patch2.0.6.qd4", PatchHeader{QDBZ, 0x02000006, 0},
                       {CPatchRecord::Add("data/old.dat", Pattern(6000, 'm')),
                        CPatchRecord::Modify("data/edit.dat", 8500, {{10, "xyz"}, {8000, "uvw"}}),
                        CPatchRecord::Add("new/other/more.dat", Pattern(2000, 'p'))});
    }

    void ResetGame()
    {
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(m_strGame, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(m_strGame);
        WriteFile(m_strGame + "/data/old.dat", Pattern(5000, 'o'));
        // The replacement's mode (0640) differs from a new file's.
        ::chmod((m_strGame + "/data/old.dat").c_str(), 0440);
        WriteFile(m_strGame + "/data/edit.dat", Pattern(8000, 'e'));
        WriteFile(m_strGame + "/readme.txt", "readme");
    }

    bool Apply(CFaultyPosix& calls, const char* pszPatch, PackedVersion nVersion)
    {
        CRecordingUi ui;
        try {
            // One thread: the cut points are the same each time.
            CApplyOptions options = calls.Options();
            options.nThreads = 1;
            return ApplyPatchInSession(ui, pszPatch, nVersion, m_scratch / "patch", m_strGame + "/", options);
        } catch (const CFileException&) {
            return false;
        }
    }

    // The tree after a clean run of the patches up to and including pszLast.
    std::vector<std::string> TreeAfter(bool bSecond)
    {
        ResetGame();
        CFaultyPosix calls;
        Mount(calls);
        EXPECT_TRUE(Apply(calls, "patch2.0.5.qd4", 0x02000005));
        if (bSecond) {
            EXPECT_TRUE(Apply(calls, "patch2.0.6.qd4", 0x02000006));
        }
        return DescribeTree(m_strGame);
    }

    // What the next start does, cut by a power loss at its nCutAt-th call
    // when given (RecoveryResult::Failed then), or followed by one: what it
    // restored must be on the disk before its journal goes.
    RecoveryResult Recover(long nCutAt = 0)
    {
        const int fd = ::open(m_strGame.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        CFaultyPosix calls;
        calls.TrackDurability(m_strGame);
        Mount(calls);
        calls.CrashAt(nCutAt);
        const RecoveryResult result = RecoverJournal(calls, fd);
        ::close(fd);
        calls.LosePower();
        if (calls.Crashed())
            return RecoveryResult::Failed;
        EXPECT_NE(result, RecoveryResult::Failed);
        return result;
    }

    // Applies the patch of the sweep with the power lost at its n-th call;
    // false when the patch made fewer calls, and the power was lost after
    // its end.
    bool CutAt(long n, std::size_t nKeepLast)
    {
        ResetGame();
        CFaultyPosix calls;
        calls.TrackDurability(m_strGame);
        Mount(calls);
        if (m_bFirstApplied) {
            EXPECT_TRUE(Apply(calls, "patch2.0.5.qd4", 0x02000005));
        }
        calls.CrashAt(calls.m_nAllCalls + n);
        const bool bApplied = m_bFirstApplied ? Apply(calls, "patch2.0.6.qd4", 0x02000006)
                                              : Apply(calls, "patch2.0.5.qd4", 0x02000005);
        calls.LosePower(nKeepLast);
        if (!calls.Crashed()) {
            EXPECT_TRUE(bApplied);
            return false;
        }
        return true;
    }

    // Cuts the power at every call of the last patch in turn, losing all
    // that no sync covered, or all but each directory's last change; then at
    // every call of the recovery of a cut that left a patch to take back and
    // of one that left a committed patch to finish. bFirstApplied: the first
    // patch committed before.
    void Sweep(bool bFirstApplied)
    {
        m_bFirstApplied = bFirstApplied;
        const std::vector<std::string> before =
            bFirstApplied ? TreeAfter(false) : (ResetGame(), DescribeTree(m_strGame));
        const std::vector<std::string> after = TreeAfter(bFirstApplied);
        ASSERT_NE(before, after);
        // bStrays: a file system that wrote a folder's later changes may have
        // written the patch's temporary files and new folders without the
        // journal entries that name them; those are all it may leave.
        auto expectWhole = [&](bool bStrays = false) {
            const std::vector<std::string> tree = DescribeTree(m_strGame);
            if (bStrays) {
                EXPECT_TRUE(WithoutStrays(tree) == WithoutStrays(before) || WithoutStrays(tree) == WithoutStrays(after))
                    << ::testing::PrintToString(tree);
            } else {
                EXPECT_TRUE(tree == before || tree == after) << ::testing::PrintToString(tree);
            }
        };
        long nLastUndo = 0;
        long nFirstFinish = 0;
        for (const std::size_t nKeepLast : {0, 1}) {
            int nBefore = 0;
            for (long n = 1; CutAt(n, nKeepLast); ++n) {
                SCOPED_TRACE("power lost at call " + std::to_string(n) + ", keeping the last " +
                             std::to_string(nKeepLast) + " change(s) of each folder");
                const RecoveryResult result = Recover();
                expectWhole(nKeepLast > 0);
                nBefore += DescribeTree(m_strGame) == before;
                if (result == RecoveryResult::Undone)
                    nLastUndo = n;
                if (result == RecoveryResult::Finished && nFirstFinish == 0)
                    nFirstFinish = n;
            }
            EXPECT_GT(nBefore, 10);
            // The power lost after the end: the patch lasts.
            expectWhole();
            EXPECT_EQ(DescribeTree(m_strGame), after);
        }
        // The sweep went past the commit.
        ASSERT_GT(nLastUndo, 0);
        ASSERT_GT(nFirstFinish, 0);
        for (const long n : {nLastUndo, nFirstFinish}) {
            for (long nRecovery = 1;; ++nRecovery) {
                SCOPED_TRACE("power lost at call " + std::to_string(n) + ", then at call " +
                             std::to_string(nRecovery) + " of the recovery");
                CutAt(n, 0);
                if (Recover(nRecovery) != RecoveryResult::Failed)
                    break;
                Recover();
                expectWhole();
            }
        }
    }

    // With m_bSecondFs, data/ stands for another file system mounted there.
    void Mount(CFaultyPosix& calls) const
    {
        if (m_bSecondFs)
            calls.MountSecondFileSystem(m_strGame + "/data");
    }

    bool m_bFirstApplied = false;
    bool m_bSecondFs = false;
    // What lasts is the durable tree's to say, not the disk's: a memory file
    // system spares the sweep the disk's waits where there is one.
    CScratchDir m_scratch{std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : ""};
    std::string m_strGame;
};

TEST_F(PowerCut, EveryCutPointRecoversToBeforeOrAfter)
{
    Sweep(false);
}

TEST_F(PowerCut, TheNextPatchCutDoesNotBringBackTheCleanUpBeforeIt)
{
    Sweep(true);
}

// The next start (a session on the directory, as status, apply and the
// dialog open) removes the temporary files a cut left beside the journal's
// back: of the strays only folders stay, and nothing else changes.
TEST_F(PowerCut, TheNextStartRemovesTheTemporariesACutLeft)
{
    ResetGame();
    const std::vector<std::string> before = WithoutStrays(DescribeTree(m_strGame), false);
    const std::vector<std::string> after = WithoutStrays(TreeAfter(false), false);
    int nCutsWithTemporaries = 0;
    for (long n = 1; CutAt(n, 1); ++n) {
        SCOPED_TRACE("power lost at call " + std::to_string(n));
        const std::vector<std::string> cut = DescribeTree(m_strGame);
        nCutsWithTemporaries += WithoutStrays(cut) != WithoutStrays(cut, false);
        {
            const CGameDirSession session(m_strGame, TestOptions());
            EXPECT_TRUE(session.IsEntered());
        }
        const std::vector<std::string> tree = WithoutStrays(DescribeTree(m_strGame), false);
        EXPECT_TRUE(tree == before || tree == after) << ::testing::PrintToString(tree);
    }
    EXPECT_GT(nCutsWithTemporaries, 0);
}

// The files of data/ and its entries last only through syncs of data/'s own
// files and folder, and nothing may be renamed or linked across into it.
TEST_F(PowerCut, AFolderOnASecondFileSystemIsCoveredToo)
{
    m_bSecondFs = true;
    for (const bool bFirstApplied : {false, true}) {
        SCOPED_TRACE(bFirstApplied ? "the patch after a committed one" : "the first patch");
        Sweep(bFirstApplied);
    }
}

} // namespace
