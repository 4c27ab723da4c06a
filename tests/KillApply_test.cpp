// A real qd4tool apply killed with SIGKILL in the middle of a large patch:
// the next start takes the unfinished patch back (or finishes a committed
// one), and a new apply then reaches the final build exactly.
#include "engine/journal/PatchJournal.h"
#include "engine/format/PatchReader.h"
#include "engine/format/PatchWriter.h"
#include "tests/ChainPatches.h"
#include "tests/SessionRun.h"
#include "tests/TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace qd4;
using namespace qd4::test;
namespace fs = std::filesystem;

namespace {

// Starts qd4tool with args in strCwd, its output thrown away.
pid_t StartTool(const std::string& strCwd, const std::vector<std::string>& args)
{
    return StartProgram(QD4TOOL_PATH, args, strCwd);
}

std::uint64_t SizeOf(const std::string& strPath)
{
    struct stat st {};
    // A missing file reads as size 0, so the size checks below simply wait until the journal
    // appears and grows.
    return ::stat(strPath.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

class KillApplyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        WriteUpdateIni(m_pristine.Path(), "2.0.15");
        std::vector<CPatchRecord> records;
        // Each 1 MiB pristine file is replaced by 1.5 MiB of other bytes, so the apply writes
        // enough that the kill points below can fall inside it.
        for (int i = 0; i < 12; ++i) {
            const std::string strName = "data/f" + std::to_string(i) + ".bin";
            WriteFile(m_pristine / strName, RandomBytes(1 << 20, static_cast<unsigned>(i)));
            records.push_back(CPatchRecord::Add(strName, RandomBytes(3 << 19, static_cast<unsigned>(100 + i))));
        }
        WriteFile(m_pristine / "big.pak", RandomBytes(24 << 20, 7));
        std::vector<CModiElement> edits;
        for (int i = 0; i < 3000; ++i)
            edits.push_back({i == 0 ? 0 : 7000, RandomBytes(1000, static_cast<unsigned>(1000 + i))});
        records.push_back(CPatchRecord::Modify("big.pak", 30 << 20, edits));
        records.push_back(CPatchRecord::Add("new/dir/added.bin", RandomBytes(2 << 20, 9)));
        records.push_back(CPatchRecord::Add("update.ini", "[Setting]\nVersion=2.0.16\n"));
        WritePatchFile(ChainPatchPath(m_patches.Path(), 16), PatchHeader{QDBZ, ChainVersion(16), 0}, records);

        // m_before and m_after are the only states a recovered tree may be in. The first is the
        // untouched tree. The second is what an uninterrupted apply produces on a copy, made here
        // in-process by ApplyPatchInSession.
        m_before = DescribeTree(m_pristine.Path());
        const CScratchDir reference;
        fs::copy(m_pristine.Path(), reference.Path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        CRecordingUi ui;
        ASSERT_TRUE(
            ApplyPatchInSession(ui, "patch2.0.16.qd4", ChainVersion(16), m_patches.Path(), reference.Path() + "/"));
        m_after = DescribeTree(reference.Path());
    }

    CScratchDir m_patches;
    CScratchDir m_pristine;
    CScratchDir m_scratch;
    std::vector<std::string> m_before;
    std::vector<std::string> m_after;
};

TEST_F(KillApplyTest, AKilledApplyIsRecoveredAndTheNextOneReachesTheFinalBuild)
{
    const std::string strGame = m_scratch / "game";
    const std::string strJournal = strGame + "/" + kJournalPath;
    const struct {
        const char* pszWhen;
        std::function<bool()> fnNow;
    } points[] = {
        {"as soon as the journal exists", [&] { return fs::exists(strJournal); }},
        {"once the journal holds 64 KB", [&] { return SizeOf(strJournal) >= (64u << 10); }},
        {"once the journal holds 4 MB", [&] { return SizeOf(strJournal) >= (4u << 20); }},
        {"once the new directory is there", [&] { return fs::exists(strGame + "/new/dir"); }},
    };
    int nKilled = 0;
    for (const auto& point : points) {
        SCOPED_TRACE(point.pszWhen);
        fs::remove_all(strGame);
        fs::copy(m_pristine.Path(), strGame, fs::copy_options::recursive);

        const pid_t pid = StartTool(m_patches.Path(), {"apply", strGame});
        ASSERT_GT(pid, 0);
        bool bExited = false;
        // The loop polls every 100 microseconds. If the tool exits first, waitpid reaps it and the
        // point is skipped instead of being waited for forever.
        while (!point.fnNow()) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                bExited = true;
                break;
            }
            ::usleep(100);
        }
        if (bExited)
            continue; // the run was quicker than the point; nothing to recover
        ::kill(pid, SIGKILL);
        // The killed run must not report a normal exit status: WaitForExit is expected to return
        // -1.
        EXPECT_EQ(WaitForExit(pid), -1);
        ++nKilled;

        // The next start recovers before it reads update.ini.
        EXPECT_EQ(WaitForExit(StartTool(m_patches.Path(), {"status", strGame})), 0);
        const std::vector<std::string> recovered = DescribeTree(strGame);
        // Recovery must leave one whole state, never a mix. An unfinished patch is rolled back to
        // m_before, and a committed one is completed to m_after.
        EXPECT_TRUE(recovered == m_before || recovered == m_after);
        // Only a rolled-back tree needs a fresh apply; a completed one must already match m_after.
        if (recovered == m_before) {
            EXPECT_EQ(WaitForExit(StartTool(m_patches.Path(), {"apply", strGame})), 0);
        }
        EXPECT_EQ(DescribeTree(strGame), m_after);
    }
    // More than one run must actually be killed, so the test cannot pass when a fast tool beats
    // every point.
    EXPECT_GT(nKilled, 1);
}

} // namespace
