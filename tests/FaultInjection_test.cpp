// Every file-system call of one patch's application fails in turn: the first
// run fails call 1, the next call 2, and so on until a run makes fewer calls
// than the one chosen. Whatever fails, the user sees one error, the patch is
// either taken back whole or applied whole, no temporary file stays, and
// nothing outside the game directory is touched.
#include "engine/apply/ApplyPatch.h"
#include "engine/journal/PatchJournal.h"
#include "engine/format/PatchReader.h"
#include "engine/format/PatchWriter.h"
#include "platform/GameDirectory.h"
#include "platform/FileError.h"
#include "platform/MessageStyle.h"
#include "platform/Posix.h"
#include "tests/FaultyPosix.h"
#include "tests/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <sys/stat.h>

using namespace qd4;
using namespace qd4::test;

namespace {

const char kPatch[] = "patch2.0.5.qd4";
const char kApplyFailed[] = "更新中发生错误!";

// Fails exactly the N-th call of any kind, and notes every call that could
// change the file system at a path outside strGame.
class CNthCallFails : public CFaultyPosix {
public:
    CNthCallFails(long nFail, int nErrno, std::string strGame) : m_strGame(std::move(strGame))
    {
        FailNth(nFail, nErrno);
        m_onChange = [this](const std::string& strPath) {
            if (strPath.compare(0, m_strGame.size(), m_strGame) != 0 || strPath.find("/../") != std::string::npos)
                m_outside.push_back(strPath);
        };
    }

    std::vector<std::string> m_outside; // paths outside the game directory

private:
    std::string m_strGame;
};

std::map<std::string, std::string> Snapshot(const std::string& strRoot)
{
    std::map<std::string, std::string> files;
    for (const std::string& strEntry : ListTree(strRoot))
        files[strEntry] = strEntry.back() == '/' ? std::string() : ReadFile(strRoot + "/" + strEntry);
    return files;
}

std::string Pattern(std::size_t n, char c)
{
    std::string s(n, c);
    for (std::size_t i = 0; i < n; i += 97)
        s[i] = static_cast<char>('A' + i % 26);
    return s;
}

// One patch that reaches every kind of call: ADDF over an existing read-only
// file, ADDF into directories yet to be made, and a MODI whose elements lie
// close enough to be gathered through a read of the file.
class FaultInjection : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_strGame = m_scratch / "game";
        WriteFile(m_scratch / "outside/keep.txt", "outside");
        std::filesystem::create_directories(m_scratch / "patch");
        WritePatchFile(m_scratch / "patch" + "/" + kPatch, PatchHeader{QDBZ, 0x02000005, 0},
                       {CPatchRecord::Add("data/old.dat", m_newOld),
                        CPatchRecord::Add("new/dir/fresh.dat", m_newFresh),
                        CPatchRecord::Modify("data/edit.dat", 9000, {{100, "abc"}, {50, "def"}, {7000, "ghi"}})});
    }

    void ResetGame()
    {
        std::filesystem::remove_all(m_strGame);
        WriteFile(m_strGame + "/data/old.dat", m_oldOld);
        ::chmod((m_strGame + "/data/old.dat").c_str(), 0444);
        WriteFile(m_strGame + "/data/edit.dat", m_edit);
    }

    CScratchDir m_scratch;
    std::string m_strGame;
    const std::string m_oldOld = Pattern(5000, 'o');
    const std::string m_newOld = Pattern(7000, 'n');
    const std::string m_newFresh = Pattern(3000, 'f');
    const std::string m_edit = Pattern(8000, 'e');
    std::vector<std::string> m_before;
};

TEST_F(FaultInjection, EveryCallFailingInTurnLeavesOneErrorAndWholeFiles)
{
    const auto outsideBefore = Snapshot(m_scratch / "outside");
    ResetGame();
    m_before = DescribeTree(m_strGame);
    bool bCompleted = false;
    bool bSawException = false;
    bool bSawFalse = false;
    for (long n = 1; !bCompleted; ++n) {
        SCOPED_TRACE("call " + std::to_string(n) + " fails");
        ResetGame();
        CRecordingUi ui;
        bool bResult = false;
        bool bThrown = false;
        std::string strFailed;
        std::vector<std::string> outside;
        {
            CNthCallFails calls(n, EIO, m_strGame + "/");
            try {
                // The directory as a locked session hands it on, opened
                // through the failing calls too.
                CGameDirectory gameDir(calls, m_strGame + "/");
                bResult = ApplyPatchFile(ui, gameDir, kPatch, 0x02000005, (m_scratch / "patch") + "/" + kPatch,
                                         calls.Options());
            } catch (const CFileException& e) {
                bThrown = true;
                // A write error names a file the user knows, or the undo
                // journal, never a temporary file.
                if (!e.m_strFileName.empty()) {
                    EXPECT_EQ(e.m_strFileName.rfind(m_strGame + "/", 0), 0u) << e.m_strFileName;
                    if (e.m_strFileName.find(kJournalDir) == std::string::npos) {
                        EXPECT_EQ(e.m_strFileName.find(".qd4patch-"), std::string::npos) << e.m_strFileName;
                    }
                }
                EXPECT_FALSE(e.GetErrorMessage().empty());
            }
            bCompleted = calls.m_nAllCalls < n;
            strFailed = calls.m_strFailedCall;
            outside = calls.m_outside;
        }
        SCOPED_TRACE("failed call: " + strFailed);
        bSawException |= bThrown;
        bSawFalse |= !bThrown && !bResult;

        if (bThrown) {
            EXPECT_TRUE(ui.m_messages.empty()) << ui.m_messages.front().strText;
        } else if (!bResult && ui.m_messages.size() == 1) {
            // The reader's own message: the file cannot be opened, its header
            // or its body cannot be read.
            // Each may be followed by its cause or the advice to download
            // the patch again.
            const std::string strText = ui.m_messages[0].strText.substr(0, ui.m_messages[0].strText.find("\n原因："));
            const std::string strAdvice = "\n补丁文件已损坏或不完整，请重新下载。";
            const bool bOpen = strText == "打开更新数据文件[patch2.0.5.qd4]失败!\n请确认更新时游戏不在运行。" ||
                               strText == "读取 patch2.0.5.qd4 文件头信息失败" + strAdvice;
            EXPECT_TRUE(bOpen || strText == "读取UpdateSec头出错" + strAdvice ||
                        strText == "读取UpdateSec 长度出错" + strAdvice || strText == "读取UpdateSec Data出错" + strAdvice)
                << strText;
            EXPECT_EQ(ui.m_messages[0].nStyle, bOpen ? MB_OK | MB_ICONERROR : MB_OK);
            EXPECT_FALSE(bResult);
        } else if (!bResult) {
            // The failed open's own message, then the reader's summary.
            ASSERT_EQ(ui.m_messages.size(), 2u);
            EXPECT_NE(ui.m_messages[0].strText.find("失败!\n请确认更新时游戏不在运行。"), std::string::npos)
                << ui.m_messages[0].strText;
            EXPECT_EQ(ui.m_messages[1].strText, kApplyFailed);
        } else {
            EXPECT_TRUE(ui.m_messages.empty());
        }
        if (bCompleted) {
            EXPECT_TRUE(bResult);
        }

        // A patch that failed is taken back whole; a failure the patch could
        // do without (removing what it no longer needs) leaves it applied.
        if (bResult) {
            EXPECT_EQ(ReadFile(m_strGame + "/data/old.dat"), m_newOld);
            EXPECT_EQ(ReadFile(m_strGame + "/new/dir/fresh.dat"), m_newFresh);
        } else {
            EXPECT_EQ(DescribeTree(m_strGame), m_before);
        }
        const std::string strOld = ReadFile(m_strGame + "/data/old.dat");
        for (const std::string& strEntry : ListTree(m_strGame))
            EXPECT_EQ(strEntry.find(".qd4patch-"), std::string::npos) << "left behind: " << strEntry;
        EXPECT_TRUE(outside.empty()) << outside.front();
        EXPECT_EQ(Snapshot(m_scratch / "outside"), outsideBefore);
        EXPECT_EQ(ListTree(m_scratch.Path()).size(), ListTree(m_strGame).size() + 5)
            << "an entry appeared beside the game directory";

        if (bCompleted) {
            // The run without a fault applied everything.
            std::string strEdited = m_edit;
            strEdited.replace(100, 3, "abc");
            strEdited.replace(153, 3, "def");
            strEdited.resize(9000, '\0');
            strEdited.replace(7156, 3, "ghi");
            EXPECT_EQ(strOld, m_newOld);
            EXPECT_EQ(ReadFile(m_strGame + "/data/edit.dat"), strEdited);
        }
    }
    // The sweep reached both ways of failing.
    EXPECT_TRUE(bSawException);
    EXPECT_TRUE(bSawFalse);
}

} // namespace
