// A patch lands whole or not at all: whatever goes wrong in the middle (a
// damaged byte, a cut file, a crash at any system call), the installation
// ends up byte-identical either to before the patch or to after it.
#include "engine/format/PatchReader.h"
#include "engine/format/PatchWriter.h"
#include "engine/journal/PatchJournal.h"
#include "engine/journal/SavedRanges.h"
#include "engine/Messages.h"
#include "engine/run/GameDir.h"
#include "engine/run/GameDirSession.h"
#include "platform/FileError.h"
#include "platform/MessageStyle.h"
#include "platform/Posix.h"
#include "tests/FaultyPosix.h"
#include "tests/SessionRun.h"
#include "tests/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>

using namespace qd4;
using namespace qd4::test;
namespace fs = std::filesystem;

namespace {

constexpr PackedVersion kVersion = 0x02000010;
const char kPatch[] = "patch2.0.16.qd4";

// A game directory and a patch that touches it in every way a patch can:
// new files in new directories, files replaced whole (one of them
// read-only), files edited in place (grown, cut, rewritten), and update.ini.
// The body spans several compression blocks, so damage can fall in a block
// that ends after some records have been applied.
class PatchTransactionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        WriteFile(Game("update.ini"), "[Setting]\nVersion=2.0.15\n");
        WriteFile(Game("data/old.bin"), RandomBytes(150000, 1));
        WriteFile(Game("data/readonly.txt"), "keep me");
        ::chmod(Game("data/readonly.txt").c_str(), 0444);
        m_big = RandomBytes(400000, 2);
        WriteFile(Game("big.pak"), m_big);
        WriteFile(Game("cut.txt"), std::string(5000, 'c'));
        m_before = DescribeTree(m_game.Path());

        std::vector<CPatchRecord> records;
        records.push_back(CPatchRecord::Add("data/old.bin", RandomBytes(180000, 3)));
        records.push_back(CPatchRecord::Add("data/readonly.txt", "replaced"));
        records.push_back(CPatchRecord::Add("new/deep/dir/file.dat", RandomBytes(120000, 4)));
        records.push_back(CPatchRecord::Modify(
            "big.pak", 420000,
            {{10, "head"}, {100000, RandomBytes(2000, 5)}, {50, "x"}, {250000, RandomBytes(30000, 6)}}));
        records.push_back(CPatchRecord::Modify("cut.txt", 1000, {{500, "middle"}}));
        records.push_back(CPatchRecord::Add("update.ini", "[Setting]\nVersion=2.0.16\n"));
        // Block size 1: about 100 kB of input a block.
        WritePatchFile(PatchPath(), PatchHeader{QDBZ, kVersion, 0}, records, std::string(4, '\0'), 1);

        // What the patch must give, made once by applying it to a copy.
        CScratchDir reference;
        fs::copy(m_game.Path(), reference.Path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        CRecordingUi ui;
        EXPECT_TRUE(ApplyPatchInSession(ui, kPatch, kVersion, m_work.Path(), reference.Path() + "/"));
        m_after = DescribeTree(reference.Path());
        EXPECT_NE(m_after, m_before);
    }

    std::string Game(const std::string& strRel) const { return m_game / strRel; }
    std::string PatchPath() const { return m_work / kPatch; }

    // Applies the patch, as a run would; a file error counts as a failure.
    bool Apply(CRecordingUi& ui, const CApplyOptions& options = CApplyOptions())
    {
        try {
            return ApplyPatchInSession(ui, kPatch, kVersion, m_work.Path(), m_game.Path() + "/", options);
        } catch (const CFileException&) {
            return false;
        }
    }

    // A crash late enough that files have changed, early enough that the
    // patch had not committed.
    void CrashBeforeTheCommit()
    {
        CFaultyPosix crash;
        crash.CrashAt(60);
        CRecordingUi ui;
        Apply(ui, crash.Options());
        ASSERT_TRUE(crash.Crashed());
    }

    CScratchDir m_work;
    CScratchDir m_game;
    std::string m_big;
    std::vector<std::string> m_before;
    std::vector<std::string> m_after;
};

TEST_F(PatchTransactionTest, ADamagedOrCutPatchLeavesTheInstallationAsItWas)
{
    const std::string good = ReadFile(PatchPath());
    const std::size_t nBody = good.size() - PatchHeader::kSize;
    struct CDamage {
        const char* pszWhat;
        std::size_t nAt; // within the compressed body
        bool bCut;       // cut the file there instead of flipping a bit
    };
    std::vector<CDamage> damages;
    // The last byte is left alone: its low bits may be padding.
    for (int i = 1; i < 24; ++i)
        damages.push_back({"flip", nBody * i / 24, false});
    for (int i = 1; i < 8; ++i)
        damages.push_back({"cut", nBody * i / 8, true});

    for (const CDamage& d : damages) {
        SCOPED_TRACE(std::string(d.pszWhat) + " at " + std::to_string(d.nAt) + " of " + std::to_string(nBody));
        std::string damaged = good;
        if (d.bCut)
            damaged.resize(PatchHeader::kSize + d.nAt);
        else
            damaged[PatchHeader::kSize + d.nAt] ^= 0x10;
        WriteFile(PatchPath(), damaged);

        CRecordingUi ui;
        EXPECT_FALSE(Apply(ui));
        EXPECT_FALSE(ui.m_messages.empty());
        EXPECT_EQ(DescribeTree(m_game.Path()), m_before);
    }
}

// Puts the game directory back as it was before the patch.
void Restore(const std::string& strPristine, const std::string& strGame)
{
    fs::remove_all(strGame);
    fs::copy(strPristine, strGame, fs::copy_options::recursive);
}

TEST_F(PatchTransactionTest, ACrashAtAnyCallIsRecoveredToBeforeOrAfterAndTheNextRunFinishes)
{
    CScratchDir pristine;
    fs::copy(m_game.Path(), pristine.Path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    int nBefore = 0;
    int nAfter = 0;
    for (long nCrash = 1;; ++nCrash) {
        SCOPED_TRACE("crash at call " + std::to_string(nCrash));
        Restore(pristine.Path(), m_game.Path());
        bool bCrashed = false;
        {
            CFaultyPosix crash;
            crash.CrashAt(nCrash);
            CRecordingUi ui;
            Apply(ui, crash.Options());
            bCrashed = crash.Crashed();
        }
        if (!bCrashed)
            break;

        CRecordingUi ui;
        {
            CGameDirSession session(ui, m_game.Path(), CApplyOptions());
            ASSERT_TRUE(session.IsEntered());
        }
        const std::vector<std::string> recovered = DescribeTree(m_game.Path());
        if (recovered == m_before) {
            ++nBefore;
        } else {
            ASSERT_EQ(recovered, m_after);
            ++nAfter;
        }
        // Crashes in the middle are undone with one line to the user.
        if (!ui.m_messages.empty()) {
            EXPECT_EQ(ui.m_messages, (std::vector<CShownMessage>{{kRecoveredMessage, MB_OK | MB_ICONINFORMATION}}));
        }
        if (recovered == m_before) {
            CRecordingUi again;
            EXPECT_TRUE(Apply(again));
            EXPECT_EQ(DescribeTree(m_game.Path()), m_after);
        }
    }
    // Both sides of the commit point were reached.
    EXPECT_GT(nBefore, 10);
    EXPECT_GT(nAfter, 0);
}

TEST_F(PatchTransactionTest, ASecondProgramOnTheSameDirectoryIsRefusedAndTouchesNothing)
{
    CRecordingUi holderUi;
    CGameDirSession holder(holderUi, m_game.Path(), CApplyOptions());
    ASSERT_TRUE(holder.IsEntered());

    CRecordingUi ui;
    GameDirRefusal refusal{};
    EXPECT_FALSE(ExamineGameDir(ui, m_work.Path(), m_game.Path(), &refusal));
    EXPECT_EQ(refusal, GameDirRefusal::Busy);
    EXPECT_FALSE(RunUpdateInSession(ui, m_work.Path(), m_game.Path(), 15, 16));
    const CShownMessage busy{kBusyMessage, MB_OK | MB_ICONEXCLAMATION};
    EXPECT_EQ(ui.m_messages, (std::vector<CShownMessage>{busy, busy}));
    EXPECT_EQ(DescribeTree(m_game.Path()), m_before);
}

// A session entered without a ui shows nothing itself: what the user is to
// be told waits in it, for whoever shows it.
TEST_F(PatchTransactionTest, ASessionWithoutAUiKeepsWhatEnteringHasToTell)
{
    CrashBeforeTheCommit();
    ASSERT_FALSE(HasFatalFailure());
    CGameDirSession session(m_game.Path(), CApplyOptions());
    ASSERT_TRUE(session.IsEntered());
    ASSERT_TRUE(session.EntryMessage());
    EXPECT_EQ(session.EntryMessage()->strText, kRecoveredMessage);
    EXPECT_EQ(session.EntryMessage()->nStyle, MB_OK | MB_ICONINFORMATION);
    EXPECT_EQ(DescribeTree(m_game.Path()), m_before);

    CGameDirSession second(m_game.Path(), CApplyOptions());
    EXPECT_EQ(second.GetState(), CGameDirSession::State::Busy);
    ASSERT_TRUE(second.EntryMessage());
    EXPECT_EQ(second.EntryMessage()->strText, kBusyMessage);
    EXPECT_EQ(second.EntryMessage()->nStyle, MB_OK | MB_ICONEXCLAMATION);
    EXPECT_EQ(second.EntryMessage()->nErrno, EWOULDBLOCK);
}

// Recovery says what it did: when it could not restore everything, or could
// not remove its journal, it does not claim the directory is as before, and
// keeps the journal for the next start, which finishes the job once the
// directory is put right.
TEST_F(PatchTransactionTest, RecoveryTellsWhatItCouldNotDoAndKeepsTheJournal)
{
    struct Case {
        const char* pszWhat;
        std::function<void(const std::string& strGame, const std::string& strElsewhere)> spoil, putRight;
        std::string strMessage; // its start
        bool bJournalKept;      // else only its folder, the undo being complete
    };
    const Case cases[] = {
        {"a folder of journalled files swapped for a link",
         [](const std::string& strGame, const std::string& strElsewhere) {
             fs::rename(strGame + "/data", strGame + "/data.aside");
             fs::create_symlink(strElsewhere, strGame + "/data");
         },
         [](const std::string& strGame, const std::string&) {
             fs::remove(strGame + "/data");
             fs::rename(strGame + "/data.aside", strGame + "/data");
         },
         "上次更新未完成。撤销时以下文件无法恢复或清除，因为它们所在的文件夹已被换成链接或其他文件：data/",
         true},
        {"a file planted in the journal's folder",
         [](const std::string& strGame, const std::string&) { WriteFile(strGame + "/" + kJournalDir + "/planted", "x"); },
         [](const std::string& strGame, const std::string&) { fs::remove(strGame + "/" + kJournalDir + "/planted"); },
         kJournalKeptMessage, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        CrashBeforeTheCommit();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_NE(DescribeTree(m_game.Path()), m_before);
        CScratchDir elsewhere;
        WriteFile(elsewhere / "old.bin", "not the game's");
        c.spoil(m_game.Path(), elsewhere.Path());
        {
            CRecordingUi ui;
            CGameDirSession session(ui, m_game.Path(), CApplyOptions());
            EXPECT_EQ(session.GetState(), CGameDirSession::State::Unrecovered);
            ASSERT_EQ(ui.m_messages.size(), 1u);
            EXPECT_EQ(ui.m_messages[0].strText.compare(0, c.strMessage.size(), c.strMessage), 0)
                << ui.m_messages[0].strText;
            EXPECT_EQ(ui.m_messages[0].strText.find(kRecoveredMessage), std::string::npos);
        }
        EXPECT_EQ(fs::exists(Game(kJournalPath)), c.bJournalKept);
        EXPECT_TRUE(fs::exists(Game(kJournalDir)));
        EXPECT_EQ(ReadFile(elsewhere / "old.bin"), "not the game's");
        EXPECT_EQ(ListTree(elsewhere.Path()), (std::vector<std::string>{"old.bin"}));

        c.putRight(m_game.Path(), elsewhere.Path());
        CRecordingUi ui;
        CGameDirSession session(ui, m_game.Path(), CApplyOptions());
        EXPECT_TRUE(session.IsEntered());
        if (c.bJournalKept)
            EXPECT_EQ(ui.m_messages, (std::vector<CShownMessage>{{kRecoveredMessage, MB_OK | MB_ICONINFORMATION}}));
        else
            EXPECT_TRUE(ui.m_messages.empty());
        EXPECT_EQ(DescribeTree(m_game.Path()), m_before);
    }
}

TEST_F(PatchTransactionTest, ChoosingTheDirectoryAfterACrashUndoesTheUnfinishedPatchFirst)
{
    CrashBeforeTheCommit();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(fs::exists(Game(kJournalDir)));

    CRecordingUi ui;
    const std::optional<CGameDirState> state = ExamineGameDir(ui, m_work.Path(), m_game.Path());
    ASSERT_TRUE(state);
    EXPECT_EQ(state->nCurBuild, 15);
    EXPECT_EQ(ui.m_messages, (std::vector<CShownMessage>{{kRecoveredMessage, MB_OK | MB_ICONINFORMATION}}));
    EXPECT_EQ(DescribeTree(m_game.Path()), m_before);
}

// A tiny patch that writes far past a file's end and cuts it back grows the
// journal by no more than what the file held: the rest the undo cuts anyway.
TEST(PatchJournalSize, ATinyPatchSeekingFarPastTheEndKeepsOnlyTheFilesOldBytes)
{
    CScratchDir work;
    CScratchDir game;
    const std::string old = RandomBytes(1000, 7);
    WriteFile(game / "a.dat", old);
    // Zeros compress to nearly nothing, and are more than a group holds: they
    // reach the file before its length is set.
    WritePatchFile(work / kPatch, PatchHeader{QDBZ, kVersion, 0},
                   {CPatchRecord::Modify("a.dat", 10, {{0x7FFF0000, std::string(5 << 20, '\0')}})});

    CFaultyPosix posix;
    std::uint64_t nJournal = 0;
    WatchJournalLength(posix, nJournal, std::uint64_t(64) << 20);
    CRecordingUi ui;
    EXPECT_TRUE(ApplyPatchInSession(ui, kPatch, kVersion, work.Path(), game.Path() + "/", posix.Options()));
    EXPECT_EQ(ReadFile(game / "a.dat"), old.substr(0, 10));
    // The file's old bytes, and a few entries' framing and names.
    EXPECT_LE(nJournal, old.size() + 1024);
}

// Small edits scattered over a large file cost the journal about their own
// bytes, not the pages they fall in, and the undo still brings the whole
// file back.
TEST(PatchJournalSize, ScatteredSmallEditsCostTheJournalTheirBytesNotTheirPages)
{
    CScratchDir work;
    CScratchDir game;
    constexpr std::uint32_t kLength = 4u << 20;
    constexpr std::uint32_t kEdits = 2000;
    const std::string old = RandomBytes(kLength, 11);
    WriteFile(game / "a.dat", old);
    std::vector<CModiElement> elements;
    for (std::uint32_t i = 0; i < kEdits; ++i)
        elements.push_back(CModiElement{static_cast<std::int32_t>(i == 0 ? 1001 : 2089), "8 bytes!"});
    WritePatchFile(work / kPatch, PatchHeader{QDBZ, kVersion, 0},
                   {CPatchRecord::Modify("a.dat", kLength, elements), InvalidRecord()});

    CFaultyPosix posix;
    std::uint64_t nJournal = 0;
    WatchJournalLength(posix, nJournal, std::uint64_t(64) << 20);
    CRecordingUi ui;
    EXPECT_FALSE(ApplyPatchInSession(ui, kPatch, kVersion, work.Path(), game.Path() + "/", posix.Options()));
    EXPECT_TRUE(ReadFile(game / "a.dat") == old);
    // Each edit spans at most two units, framed with the file's name; a
    // page each would be 8 MiB.
    EXPECT_LE(nJournal, kEdits * (2 * CSavedRanges::kUnit + 64) + 4096);
}

// Taking back a chain of new folders goes from the deepest up through the
// folders already open, a call for each, not a walk from the top for each,
// and so does syncing them for the commit: a patch that fails there walks
// the tree at most twice as much as one that commits.
TEST(PatchJournalSize, UndoingNestedNewFoldersWalksNoMoreThanMakingThem)
{
    CScratchDir work;
    std::string strDeep;
    for (int i = 0; i < 300; ++i)
        strDeep += "d/";
    long nWalks[2] = {};
    for (int bFail = 0; bFail < 2; ++bFail) {
        CScratchDir game;
        std::vector<CPatchRecord> records{CPatchRecord::Add(strDeep + "f", "x")};
        if (bFail)
            records.push_back(CPatchRecord::Modify("missing", 1, {}));
        WritePatchFile(work / kPatch, PatchHeader{QDBZ, kVersion, 0}, records);
        CFaultyPosix posix;
        CRecordingUi ui;
        EXPECT_EQ(ApplyPatchInSession(ui, kPatch, kVersion, work.Path(), game.Path() + "/", posix.Options()), !bFail);
        EXPECT_EQ(ListTree(game.Path()).size(), bFail ? 0u : 301u);
        for (const char* pszCall : {"OpenAt", "FStatAt", "MkdirAt", "UnlinkAt", "RenameAt"})
            nWalks[bFail] += posix.m_calls[pszCall];
    }
    // Linear in the folders for the commit too: syncing each new folder by
    // a walk from the top would take some 45,000 calls.
    EXPECT_LE(nWalks[0], 20 * 300);
    EXPECT_LE(nWalks[1], 2 * nWalks[0]);
}

// The commit removes the old files it kept, many at once and a bounded
// number of folders open at a time; one that cannot be removed is finished
// by the next start, and nothing is lost either way.
TEST(PatchCommit, ReplacingManyFilesLeavesNoKeptFileEvenWhenARemovalFails)
{
    CScratchDir work;
    std::vector<CPatchRecord> records;
    std::vector<std::string> news;
    for (int i = 0; i < 300; ++i) {
        news.push_back(RandomBytes(100 + i, 100 + i));
        records.push_back(CPatchRecord::Add("d" + std::to_string(i % 7) + "/f" + std::to_string(i), news.back()));
    }
    WritePatchFile(work / kPatch, PatchHeader{QDBZ, kVersion, 0}, records);
    for (const bool bFail : {false, true}) {
        SCOPED_TRACE(bFail ? "the 150th removal fails" : "all removals work");
        CScratchDir game;
        for (int i = 0; i < 300; ++i)
            WriteFile(game / ("d" + std::to_string(i % 7) + "/f" + std::to_string(i)), "old");
        CFaultyPosix posix;
        if (bFail)
            posix.Fail("UnlinkAt", EIO, 150);
        CRecordingUi ui;
        EXPECT_TRUE(ApplyPatchInSession(ui, kPatch, kVersion, work.Path(), game.Path() + "/", posix.Options()));
        if (bFail) {
            EXPECT_GT(ListTree(game.Path()).size(), 307u);
            // The next start finishes what the commit left.
            CRecordingUi again;
            CGameDirSession session(again, game.Path(), CApplyOptions());
            ASSERT_TRUE(session.IsEntered());
        }
        EXPECT_EQ(ListTree(game.Path()).size(), 307u);
        for (int i = 0; i < 300; ++i)
            ASSERT_EQ(ReadFile(game / ("d" + std::to_string(i % 7) + "/f" + std::to_string(i))), news[i]) << i;
    }
}

// Files are synced in batches while the patch goes on; a sync that fails in
// such a batch ends the patch as any failure does, and takes it back.
TEST(PatchCommit, ASyncFailingWhileThePatchGoesOnUndoesIt)
{
    CScratchDir work;
    CScratchDir game;
    WriteFile(game / "keep.dat", "keep");
    std::vector<CPatchRecord> records{CPatchRecord::Add("keep.dat", "replaced")};
    for (int i = 0; i < 300; ++i)
        records.push_back(CPatchRecord::Add("n/f" + std::to_string(i), RandomBytes(64, i)));
    WritePatchFile(work / kPatch, PatchHeader{QDBZ, kVersion, 0}, records);
    const std::vector<std::string> before = DescribeTree(game.Path());
    CFaultyPosix posix;
    posix.Fail("FSync", EIO, 5);
    posix.Fail("FDataSync", EIO, 5);
    CRecordingUi ui;
    // A file error goes to the run, which names the file to the player.
    EXPECT_THROW(ApplyPatchInSession(ui, kPatch, kVersion, work.Path(), game.Path() + "/", posix.Options()),
                 CFileException);
    // Every sync fails from then on, the undo's too: the next start ends it.
    CRecordingUi again;
    {
        CGameDirSession session(again, game.Path(), CApplyOptions());
        ASSERT_TRUE(session.IsEntered());
    }
    EXPECT_EQ(DescribeTree(game.Path()), before);
    // Failed before the last record was read: the syncs ran beside it.
    EXPECT_LT(posix.m_calls["FSync"] + posix.m_calls["FDataSync"], 200);
}

} // namespace
