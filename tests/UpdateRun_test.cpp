#include "engine/run/UpdateRun.h"

#include "engine/run/GameDir.h"
#include "engine/run/SessionFolder.h"

#include "engine/Messages.h"
#include "platform/FileError.h"
#include "platform/FileName.h"
#include "platform/MessageStyle.h"
#include "tests/ChainPatches.h"
#include "tests/FaultyPosix.h"
#include "tests/SessionRun.h"
#include "tests/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

namespace qd4::test {
namespace {

using Events = std::vector<std::string>;

// Patches in a directory of their own, the installation elsewhere, and the
// working directory neither: the run must find the patches where it is told
// and write only below the game directory.
class UpdateRunTest : public ::testing::Test {
protected:
    UpdateRunTest() : m_cwd(m_elsewhere.Path()) { WriteUpdateIni(m_game.Path(), "2.0.15"); }

    std::string Game(const std::string& strName) const { return m_game / strName; }
    bool Run(IUpdateUi& ui, const std::string& strGameDir, int nCurBuild, int nLastPatch)
    {
        return RunUpdateInSession(ui, m_patches.Path(), strGameDir, nCurBuild, nLastPatch, TestOptions());
    }

    CScratchDir m_patches;
    CScratchDir m_game;
    CScratchDir m_elsewhere;
    CWorkingDir m_cwd;
    CRecordingUi m_ui;
};

TEST_F(UpdateRunTest, AppliesEveryPatchInRisingOrder)
{
    WriteChain(m_patches.Path(), 16, 18);

    EXPECT_TRUE(Run(m_ui, m_game.Path(), 15, 18));

    EXPECT_EQ(m_ui.m_events, (Events{"box: 请确认游戏不在运行!", "info: 正在更新 patch2.0.16.qd4",
                                     "info: 正在更新 patch2.0.17.qd4", "info: 正在更新 patch2.0.18.qd4",
                                     "info: 更新成功到 2.0.18", "box: 更新成功!"}));
    for (const CShownMessage& m : m_ui.m_messages)
        EXPECT_EQ(m.nStyle, MB_OK) << m.strText;
    EXPECT_EQ(ReadFile(Game("version.txt")), "2.0.18");
    EXPECT_EQ(ListTree(m_game.Path()),
              (Events{"build16.txt", "build17.txt", "build18.txt", "update.ini", "version.txt"}));
    // The run leaves recording the new version to others.
    EXPECT_EQ(ReadFile(Game("update.ini")), "[Setting]\nVersion=2.0.15\n");
}

TEST_F(UpdateRunTest, AppliesPatchFilesWhateverTheCaseOfTheirNames)
{
    WriteChain(m_patches.Path(), 16, 16);
    std::filesystem::rename(m_patches / "patch2.0.16.qd4", m_patches / "Patch2.0.16.QD4");

    EXPECT_TRUE(Run(m_ui, m_game.Path(), 15, 16));
    EXPECT_EQ(m_ui.m_events, (Events{"box: 请确认游戏不在运行!", "info: 正在更新 patch2.0.16.qd4",
                                     "info: 更新成功到 2.0.16", "box: 更新成功!"}));
    EXPECT_EQ(ReadFile(Game("version.txt")), "2.0.16");
}

TEST_F(UpdateRunTest, StopsAtABadPatchAndStartsOverFromTheInstalledBuildNextTime)
{
    WriteChain(m_patches.Path(), 16, 18);
    WriteChainPatch(m_patches.Path(), 17, ChainVersion(99));
    const Events failedRun{"box: 请确认游戏不在运行!", "info: 正在更新 patch2.0.16.qd4",
                           "info: 正在更新 patch2.0.17.qd4", "box: patch2.0.17.qd4 版本号不正确!",
                           "box: 更新失败!"};

    EXPECT_FALSE(Run(m_ui, m_game.Path(), 15, 18));
    EXPECT_EQ(m_ui.m_events, failedRun);
    EXPECT_EQ(ReadFile(Game("build16.txt")), "build 16");
    EXPECT_FALSE(Exists(Game("build18.txt")));

    // Nothing was rolled back and nothing advanced the installed build, so a
    // second run writes patch 16 again before it retries 17.
    std::remove(Game("build16.txt").c_str());
    m_ui = CRecordingUi();
    EXPECT_FALSE(Run(m_ui, m_game.Path(), 15, 18));
    EXPECT_EQ(m_ui.m_events, failedRun);
    EXPECT_EQ(ReadFile(Game("build16.txt")), "build 16");
}

TEST_F(UpdateRunTest, RefusesWithOneMessageInTheOrderOfItsTests)
{
    WriteChain(m_patches.Path(), 1, 20);
    struct Case {
        std::string strDir;
        int nCurBuild;
        int nLastPatch;
        const char* pszMessage;
    };
    const std::string strDir = m_game.Path();
    const Case cases[] = {
        {"", 15, 18, "请先选择游戏目录"},
        {"", 15, 0, "请先选择游戏目录"},
        {strDir, 15, 0, "当前目录没有发现新补丁"},
        {strDir, 15, -3, "当前目录没有发现新补丁"},
        {strDir, -1, 5, "不需要更新"},
        {strDir, INT_MAX, 18, "不需要更新"},
        {strDir, 18, 18, "不需要更新"},
        {strDir, 19, 18, "不需要更新"},
    };
    for (const Case& c : cases) {
        CRecordingUi ui;
        EXPECT_FALSE(Run(ui, c.strDir, c.nCurBuild, c.nLastPatch));
        EXPECT_EQ(ui.m_messages, (std::vector<CShownMessage>{{c.pszMessage, MB_OK}}))
            << "dir '" << c.strDir << "' " << c.nCurBuild << " -> " << c.nLastPatch;
        EXPECT_TRUE(ui.m_patchInfos.empty());
    }
    EXPECT_EQ(ListTree(m_game.Path()), Events{"update.ini"});
}

TEST_F(UpdateRunTest, AppliesASinglePatchToADirectoryGivenWithItsSeparator)
{
    WriteChain(m_patches.Path(), 16, 16);

    EXPECT_TRUE(Run(m_ui, m_game.Path() + "/", 15, 16));

    EXPECT_EQ(m_ui.m_events, (Events{"box: 请确认游戏不在运行!", "info: 正在更新 patch2.0.16.qd4",
                                     "info: 更新成功到 2.0.16", "box: 更新成功!"}));
    EXPECT_EQ(ReadFile(Game("version.txt")), "2.0.16");
}

TEST_F(UpdateRunTest, HandsOnTheGameDirectoryWithExactlyOneTrailingSeparator)
{
    // A directory in the way of patch 16's file makes the record fail with a
    // message that shows the directory as the run handed it on.
    WriteChain(m_patches.Path(), 16, 16);
    std::filesystem::create_directory(Game("build16.txt"));
    const std::string strExpected = "增添文件[" + Game("build16.txt") + "]失败!\n请确认更新时游戏不在运行。";

    for (const std::string& strDir : {m_game.Path(), m_game.Path() + "/"}) {
        CRecordingUi ui;
        EXPECT_FALSE(Run(ui, strDir, 15, 16));
        ASSERT_GE(ui.m_messages.size(), 2u);
        EXPECT_EQ(ui.m_messages[1].strText, strExpected) << strDir;
    }
}

TEST_F(UpdateRunTest, NamesBuildsPast65535InFullButChecksOnlyTheirLow16Bits)
{
    WriteChain(m_patches.Path(), 65536, 65537);

    EXPECT_TRUE(Run(m_ui, m_game.Path(), 65535, 65537));

    EXPECT_EQ(m_ui.m_patchInfos, (Events{"正在更新 patch2.0.65536.qd4", "正在更新 patch2.0.65537.qd4",
                                         "更新成功到 2.0.65537"}));
    EXPECT_EQ(ReadFile(Game("version.txt")), "2.0.65537");
}

// Records the progress too, and asks for a stop once fnStopAt says so.
class CProgressUi : public CRecordingUi {
public:
    void ShowProgress(const CUpdateProgress& progress) override
    {
        m_progress.push_back(progress);
        if (m_fnStopAt && m_fnStopAt(progress))
            m_bStop = true;
    }
    bool IsStopRequested() override { return m_bStop; }

    std::vector<CUpdateProgress> m_progress;
    std::function<bool(const CUpdateProgress&)> m_fnStopAt;
    bool m_bStop = false;
};

TEST_F(UpdateRunTest, ReportsProgressOverTheWholeChainByCompressedBytes)
{
    WriteChain(m_patches.Path(), 16, 18);
    // A payload large enough to be streamed in pieces, under a GBK name.
    const std::string strBigName = *Utf8ToGbk("数据/大文件.bin");
    WritePatchFile(ChainPatchPath(m_patches.Path(), 17), PatchHeader{QDBZ, ChainVersion(17), 0},
                   {CPatchRecord::Add("build17.txt", "build 17"), CPatchRecord::Add(strBigName, RandomBytes(3 << 20, 7)),
                    CPatchRecord::Add("version.txt", "2.0.17")});
    std::uint64_t nTotal = 0;
    for (int b = 16; b <= 18; ++b)
        nTotal += std::filesystem::file_size(ChainPatchPath(m_patches.Path(), b));

    CProgressUi ui;
    EXPECT_TRUE(Run(ui, m_game.Path(), 15, 18));

    ASSERT_FALSE(ui.m_progress.empty());
    std::uint64_t nLast = 0;
    std::vector<std::string> patches;
    int nBigReports = 0;
    for (const CUpdateProgress& p : ui.m_progress) {
        EXPECT_EQ(p.nTotal, nTotal);
        EXPECT_GE(p.nDone, nLast) << p.strPatch << " " << p.strFile;
        // Patch k of n, counted over the chain.
        EXPECT_EQ(p.nPatches, 3);
        EXPECT_EQ(p.strPatch, PatchFileName(15 + p.nPatch));
        nLast = p.nDone;
        if (patches.empty() || patches.back() != p.strPatch)
            patches.push_back(p.strPatch);
        if (p.strFile == "数据/大文件.bin")
            ++nBigReports;
    }
    EXPECT_EQ(nLast, nTotal);
    EXPECT_EQ(patches, (Events{"patch2.0.16.qd4", "patch2.0.17.qd4", "patch2.0.18.qd4"}));
    // The bar moves while the large file is written, not only between files.
    EXPECT_GT(nBigReports, 3);
    // ...but a front end is not flooded: about a thousand calls a patch at most.
    EXPECT_LT(ui.m_progress.size(), 3u * 1000u + 20u);
    // Progress leaves the messages and texts of the run as they were.
    EXPECT_EQ(ui.m_patchInfos, (Events{"正在更新 patch2.0.16.qd4", "正在更新 patch2.0.17.qd4",
                                       "正在更新 patch2.0.18.qd4", "更新成功到 2.0.18"}));
}

TEST_F(UpdateRunTest, AStopEndsThePatchBeforeItsNextRecordWithoutAFailureMessage)
{
    WriteChain(m_patches.Path(), 16, 18);
    CProgressUi ui;
    ui.m_fnStopAt = [](const CUpdateProgress& p) {
        return p.strPatch == "patch2.0.17.qd4" && p.strFile == "build17.txt";
    };

    EXPECT_FALSE(Run(ui, m_game.Path(), 15, 18));

    EXPECT_EQ(ui.m_events, (Events{"box: 请确认游戏不在运行!", "info: 正在更新 patch2.0.16.qd4",
                                   "info: 正在更新 patch2.0.17.qd4", "info: 正在撤销 patch2.0.17.qd4"}));
    // The stopped patch was taken back whole; the one before it stays.
    EXPECT_EQ(ListTree(m_game.Path()), (Events{"build16.txt", "update.ini", "version.txt"}));
    EXPECT_EQ(ReadFile(Game("version.txt")), "2.0.16");
}

// A stop asked for while a patch is copied, before any of it is written,
// ends the copy within a piece of a megabyte and the run without a word of
// an undo: nothing of that patch needs one.
TEST_F(UpdateRunTest, AStopWhileAPatchIsCopiedEndsTheCopy)
{
    WriteChain(m_patches.Path(), 16, 18);
    WritePatchFile(ChainPatchPath(m_patches.Path(), 17), PatchHeader{QDBZ, ChainVersion(17), 0},
                   {CPatchRecord::Add("big.bin", RandomBytes(4 << 20, 3)), CPatchRecord::Add("version.txt", "2.0.17")});
    struct CStopAt17 : CRecordingUi {
        void OnPatchStarted(const std::string& strPatch) override { m_bStop |= strPatch == "patch2.0.17.qd4"; }
        bool IsStopRequested() override { return m_bStop; }
        bool m_bStop = false;
    } ui;
    CFaultyPosix posix;
    std::size_t nCopied17 = 0;
    posix.m_pwrite = [&](int fd, const void* p, std::size_t n, off_t off) {
        if (ui.m_bStop && PathAt(fd, "").find(kSessionDir) != std::string::npos)
            nCopied17 += n;
        return ::pwrite(fd, p, n, off);
    };
    CApplyOptions options = TestOptions();
    options.pPosix = &posix;

    EXPECT_FALSE(RunUpdateInSession(ui, m_patches.Path(), m_game.Path(), 15, 18, options));

    EXPECT_GT(nCopied17, 0u);
    EXPECT_LE(nCopied17, std::size_t(1) << 20);
    EXPECT_EQ(ui.m_events, (Events{"box: 请确认游戏不在运行!", "info: 正在更新 patch2.0.16.qd4",
                                   "info: 正在更新 patch2.0.17.qd4"}));
    EXPECT_EQ(ReadFile(Game("version.txt")), "2.0.16");
    EXPECT_FALSE(Exists(Game("big.bin")));
}

// A game directory at strDir with update.ini naming strVersion; strDir.
std::string MakeGameDir(const std::string& strDir, const char* pszVersion)
{
    std::filesystem::create_directory(strDir);
    WriteUpdateIni(strDir, pszVersion);
    return strDir;
}

// Once the run has looked and asks to close the game, moves the chosen
// directory away and puts another under its name.
class CSwappingUi : public CRecordingUi {
public:
    CSwappingUi(std::string strChosen, std::string strMoved, std::string strOther)
        : m_strChosen(std::move(strChosen)), m_strMoved(std::move(strMoved)), m_strOther(std::move(strOther))
    {
    }
    void ShowMessage(const std::string& strText, unsigned nStyle) override
    {
        CRecordingUi::ShowMessage(strText, nStyle);
        if (strText == "请确认游戏不在运行!") {
            std::filesystem::rename(m_strChosen, m_strMoved);
            std::filesystem::rename(m_strOther, m_strChosen);
        }
    }

private:
    const std::string m_strChosen;
    const std::string m_strMoved;
    const std::string m_strOther;
};

TEST_F(UpdateRunTest, ADirectorySwappedInForTheChosenOneAfterTheLookIsNeverTouched)
{
    // The player's directory is moved away and another put under its name
    // while the run asks to close the game: the run goes on in the
    // directory it looked at and locked, and never into the other.
    WriteChain(m_patches.Path(), 16, 17);
    CScratchDir root;
    const std::string strChosen = root / "game";
    const std::string strMoved = root / "game.moved";
    std::filesystem::create_directory(strChosen);
    WriteUpdateIni(strChosen, "2.0.15");
    const std::string strOther = root / "other";
    std::filesystem::create_directory(strOther);
    WriteUpdateIni(strOther, "2.0.99");
    WriteFile(strOther + "/version.txt", "not a game");

    CSwappingUi ui(strChosen, strMoved, strOther);
    std::optional<CGameDirState> state = ExamineGameDir(ui, m_patches.Path(), strChosen, nullptr, TestOptions());
    ASSERT_TRUE(state);
    const std::vector<std::string> otherBefore = DescribeTree(strOther);

    EXPECT_TRUE(RunUpdate(ui, state->pSession.get(), state->chain, state->nCurBuild, state->nLastPatch));

    EXPECT_EQ(DescribeTree(strChosen), otherBefore);
    EXPECT_EQ(ReadFile(strMoved + "/version.txt"), "2.0.17");
    // Reading the version afterwards, too, goes to the directory held.
    EXPECT_EQ(state->pSession->ReadInstalledVersion(), "2.0.15");
}

TEST_F(UpdateRunTest, PatchesLookedForInTheGameDirectoryAreThoseOfTheDirectoryHeld)
{
    // The chosen directory, with patch 16 beside the game, is swapped for
    // another with patches 16 to 18 once the look has opened its update.ini.
    CScratchDir root;
    const std::string strChosen = root / "game";
    std::filesystem::create_directory(strChosen);
    WriteUpdateIni(strChosen, "2.0.15");
    WriteChain(strChosen, 16, 16);
    const std::string strOther = root / "other";
    std::filesystem::create_directory(strOther);
    WriteUpdateIni(strOther, "2.0.15");
    WriteChain(strOther, 16, 18);

    class CSwappingCalls : public CPosixCalls {
    public:
        std::function<void()> m_fnSwap;
        int OpenAt(int dirFd, const char* pszName, int nFlags, mode_t nMode) override
        {
            const int fd = CPosixCalls::OpenAt(dirFd, pszName, nFlags, nMode);
            if (fd >= 0 && std::string(pszName) == "update.ini" && m_fnSwap)
                std::exchange(m_fnSwap, nullptr)();
            return fd;
        }
    } calls;
    calls.m_fnSwap = [&] {
        std::filesystem::rename(strChosen, root / "game.moved");
        std::filesystem::rename(strOther, strChosen);
    };
    CApplyOptions options = TestOptions();
    options.pPosix = &calls;
    // The working directory holds no patch, so the game directory is searched.
    const CScratchDir empty;
    const CWorkingDir cwd(empty.Path());
    CRecordingUi ui;
    const std::optional<CGameDirState> state = ExamineGameDir(ui, "", strChosen, nullptr, options);

    ASSERT_TRUE(state);
    EXPECT_TRUE(ui.m_messages.empty());
    EXPECT_EQ(state->strPatchDir, strChosen);
    EXPECT_EQ(state->nLastPatch, 16);
    ASSERT_EQ(state->chain.size(), 1u);
    EXPECT_EQ(state->chain[0].nSize, std::filesystem::file_size(root / "game.moved/patch2.0.16.qd4"));
}

TEST_F(UpdateRunTest, APatchInTheGameDirectoryIsReadFromTheDirectoryHeld)
{
    // Patch 16 lies beside the game; once the run has looked, another
    // directory is put under the game's name with a file of that name that
    // is no patch. The patch applied is the one of the directory held.
    CScratchDir root;
    const std::string strChosen = MakeGameDir(root / "game", "2.0.15");
    const std::string strMoved = root / "game.moved";
    WriteChain(strChosen, 16, 16);
    const std::string strOther = MakeGameDir(root / "other", "2.0.15");
    WriteFile(strOther + "/patch2.0.16.qd4", "not a patch");

    CSwappingUi ui(strChosen, strMoved, strOther);
    const CScratchDir empty;
    const CWorkingDir cwd(empty.Path());
    std::optional<CGameDirState> state = ExamineGameDir(ui, "", strChosen, nullptr, TestOptions());
    ASSERT_TRUE(state);
    ASSERT_EQ(state->strPatchDir, strChosen);
    const std::vector<std::string> otherBefore = DescribeTree(strOther);

    EXPECT_TRUE(RunUpdate(ui, state->pSession.get(), state->chain, state->nCurBuild, state->nLastPatch));

    EXPECT_EQ(ReadFile(strMoved + "/version.txt"), "2.0.16");
    EXPECT_EQ(DescribeTree(strChosen), otherBefore);
}

// A stop is honoured inside a large record: the file is left written only
// in part, then taken back with its patch. Stops at the record's second
// report, once some of it has reached the disk, for a whole file and for an
// edit list alike.
TEST_F(UpdateRunTest, AStopInsideALargeRecordEndsItBeforeItIsWritten)
{
    constexpr std::size_t kBig = 6 << 20;
    const std::string strOld = RandomBytes(kBig, 3);
    struct CCase {
        const char* pszName;
        CPatchRecord record;
    };
    // Elements of 1 KiB with a gap of 512 bytes before each.
    std::vector<CModiElement> edits;
    for (unsigned n = 0; n < 4096; ++n)
        edits.push_back({n == 0 ? 0 : 512, RandomBytes(1024, 100 + n)});
    const CCase cases[] = {
        {"add", CPatchRecord::Add("big.bin", RandomBytes(kBig, 9))},
        {"edit", CPatchRecord::Modify("big.bin", static_cast<std::uint32_t>(kBig), edits)},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        CScratchDir game, patches;
        WriteUpdateIni(game.Path(), "2.0.15");
        WriteFile(game / "big.bin", strOld);
        WritePatchFile(ChainPatchPath(patches.Path(), 16), PatchHeader{QDBZ, ChainVersion(16), 0},
                       {CPatchRecord::Add("first.txt", "first"), c.record, CPatchRecord::Add("last.txt", "last")});
        const std::vector<std::string> before = DescribeTree(game.Path());

        CProgressUi ui;
        int nBigReports = 0;
        ui.m_fnStopAt = [&](const CUpdateProgress& p) { return p.strFile == "big.bin" && ++nBigReports == 2; };
        CFaultyPosix posix;
        EXPECT_FALSE(RunUpdateInSession(ui, patches.Path(), game.Path(), 15, 16, posix.Options()));

        EXPECT_EQ(ui.m_patchInfos, (Events{"正在更新 patch2.0.16.qd4", "正在撤销 patch2.0.16.qd4"}));
        EXPECT_EQ(ui.m_messages.size(), 1u); // the request to close the game only
        // Part of the record reached the file, not all of it.
        std::size_t nWritten = 0;
        for (const CFaultyPosix::CWrite& w : posix.m_writes)
            if (w.strPath.find("/.qd4patch-journal") == std::string::npos &&
                w.strPath.find("/.qd4patch-session") == std::string::npos)
                nWritten += w.nCount;
        EXPECT_GT(nWritten, 0u);
        EXPECT_LT(nWritten, c.record.data.size() / 2);
        EXPECT_EQ(DescribeTree(game.Path()), before);
    }
}

TEST_F(UpdateRunTest, TwoRunsAtOnceEachWorkOnlyThroughTheirOwnCalls)
{
    WriteChain(m_patches.Path(), 16, 17);
    CScratchDir fullGame;
    WriteUpdateIni(fullGame.Path(), "2.0.15");
    const std::vector<std::string> fullBefore = DescribeTree(fullGame.Path());

    // One run on a sound disk, on a thread of its own; the other at the same
    // time on a disk where every write fails.
    CFaultyPosix sound;
    std::vector<std::string> soundChanges;
    sound.m_onChange = [&](const std::string& strPath) { soundChanges.push_back(strPath); };
    bool bSoundApplied = false;
    std::thread soundRun([&] {
        CRecordingUi ui;
        bSoundApplied = RunUpdateInSession(ui, m_patches.Path(), m_game.Path(), 15, 17, sound.Options());
    });
    CFaultyPosix full;
    full.Fail("PWrite", ENOSPC);
    CRecordingUi fullUi;
    // Its first write is the private copy of the first patch, after the
    // request to close the game.
    EXPECT_FALSE(RunUpdateInSession(fullUi, m_patches.Path(), fullGame.Path(), 15, 17, full.Options()));
    ASSERT_EQ(fullUi.m_messages.size(), 3u);
    EXPECT_EQ(fullUi.m_messages[1].strText,
              WithOsErrorCause(PatchNotSavedText("patch2.0.16.qd4"), ENOSPC));
    soundRun.join();

    EXPECT_TRUE(bSoundApplied);
    EXPECT_EQ(ReadFile(Game("version.txt")), "2.0.17");
    // The journal, the new files and the sync that commits each patch all
    // went through the run's own calls, and only into its own directory.
    const auto Saw = [&](const char* pszPart) {
        return std::any_of(soundChanges.begin(), soundChanges.end(),
                           [&](const std::string& strPath) { return strPath.find(pszPart) != std::string::npos; });
    };
    EXPECT_TRUE(Saw("/.qd4patch-journal/journal"));
    EXPECT_TRUE(Saw(".tmp"));
    EXPECT_GT(sound.m_calls["FSync"], 0);
    for (const std::string& strPath : soundChanges)
        EXPECT_EQ(strPath.rfind(m_game.Path() + "/", 0), 0u) << strPath;
    EXPECT_GT(full.m_calls["PWrite"], 0);
    EXPECT_EQ(DescribeTree(fullGame.Path()), fullBefore);
}

} // namespace
} // namespace qd4::test
