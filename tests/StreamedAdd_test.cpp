// Files too large to hold whole go from the patch stream to the disk in
// pieces; a stream that fails on the way must leave the old file whole.
#include "engine/format/EditList.h"
#include "engine/format/PatchReader.h"
#include "engine/format/PatchWriter.h"
#include "platform/FileError.h"
#include "platform/MessageStyle.h"
#include "tests/FaultyPosix.h"
#include "tests/SessionRun.h"
#include "tests/TestSupport.h"

#include <filesystem>
#include <gtest/gtest.h>

using namespace qd4;
using namespace qd4::test;

namespace {

// The same version is written into the header and passed to the apply call, so the two must agree.
constexpr PackedVersion kVersion = 0x02000005;
const std::string kName = "patch2.0.5.qd4";
// Every failing case must leave big.dat holding exactly this content.
const std::string kOld = "the old content";

class StreamedAddTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        WriteFile(m_game / "big.dat", kOld);
        // This directory exists so that a record naming "dir" collides with it.
        std::filesystem::create_directory(m_game / "dir");
    }

    // Writes the patch with strBody, cut to nKeep bytes of the compressed
    // stream when given, and applies it.
    bool Apply(const std::string& strBody, std::size_t nKeep = std::string::npos,
               const CApplyOptions& options = TestOptions())
    {
        const std::string strPath = m_work / kName;
        WriteRawPatchFile(strPath, PatchHeader{QDBZ, kVersion, 0}, strBody);
        // The cut is counted after the header: the file is resized to the header size plus nKeep,
        // so nKeep counts body bytes only.
        if (nKeep != std::string::npos)
            std::filesystem::resize_file(strPath, PatchHeader::kSize + nKeep);
        // The game path is passed with a trailing '/'.
        return ApplyPatchInSession(m_ui, kName, kVersion, m_work.Path(), m_game.Path() + "/", options);
    }

    // Returns the texts of the shown messages in order, leaving out their styles.
    std::vector<std::string> Boxes() const
    {
        std::vector<std::string> texts;
        for (const CShownMessage& m : m_ui.m_messages)
            texts.push_back(m.strText);
        return texts;
    }

    CScratchDir m_work;
    CScratchDir m_game;
    CRecordingUi m_ui;
    // 3 MiB + 11 = 3145739 random bytes; they do not compress, so the compressed stream stays
    // about that size and the cut at nHalf lands inside the payload.
    const std::string m_payload = RandomBytes(3 * 1024 * 1024 + 11, 7);
};

TEST_F(StreamedAddTest, WritesALargeFileAndGoesOnWithTheNextRecord)
{
    // The second record's directory "sub" does not exist yet, so applying it has to create that
    // directory.
    const std::string strBody = EncodeUpdateSec(CPatchRecord::Add("big.dat", m_payload)) +
                                EncodeUpdateSec(CPatchRecord::Add("sub/small.dat", "small"));
    // Without a trailer both records are read, then the body fails.
    EXPECT_FALSE(Apply(strBody));
    // Both records were read, yet nothing may remain: big.dat keeps its old content and no sub/
    // appears.
    EXPECT_EQ(Boxes(), (std::vector<std::string>{"读取UpdateSec头出错"}));
    EXPECT_EQ(ReadFile(m_game / "big.dat"), kOld);
    EXPECT_EQ(ListTree(m_game.Path()), (std::vector<std::string>{"big.dat", "dir/"}));

    m_ui.m_messages.clear();
    // Four zero bytes after the records end the body, and the same two records then apply.
    EXPECT_TRUE(Apply(strBody + std::string(4, '\0')));
    EXPECT_TRUE(m_ui.m_messages.empty());
    EXPECT_EQ(ReadFile(m_game / "big.dat"), m_payload);
    EXPECT_EQ(ReadFile(m_game / "sub/small.dat"), "small");
    EXPECT_EQ(ListTree(m_game.Path()), (std::vector<std::string>{"big.dat", "dir/", "sub/", "sub/small.dat"}));
}

TEST_F(StreamedAddTest, FailuresReportTheFirstThingThatWentWrong)
{
    const std::string kDataFailed = "读取UpdateSec Data出错\n补丁文件已损坏或不完整，请重新下载。";
    const std::string kApplyFailed = "更新中发生错误!";
    const std::string strBig = EncodeUpdateSec(CPatchRecord::Add("big.dat", m_payload));
    const std::string strOutside = EncodeUpdateSec(CPatchRecord::Add("../big.dat", m_payload));
    const std::string strOnDir = EncodeUpdateSec(CPatchRecord::Add("dir", m_payload));
    // 1536 KiB = 1572864 bytes, about half of the 3145739-byte payload.
    const std::size_t nHalf = 1536 * 1024; // compressed bytes: within the payload
    const struct {
        const char* pszWhat;
        std::string strBody;
        std::size_t nKeep;
        // The expected message texts, in the order they are shown; a cut stream expects only the
        // read error, even when the name or the target is bad too.
        std::vector<std::string> boxes;
    } cases[] = {
        {"stream cut within the payload", strBig, nHalf, {kDataFailed}},
        {"a name out of the game directory", strOutside, std::string::npos, {kName + "含有不合法的数据节!", kApplyFailed}},
        {"a bad name and a cut stream", strOutside, nHalf, {kDataFailed}},
        {"a directory in the way",
         strOnDir,
         std::string::npos,
         {"增添文件[" + m_game.Path() + "/dir]失败!\n请确认更新时游戏不在运行。", kApplyFailed}},
        {"a directory in the way and a cut stream", strOnDir, nHalf, {kDataFailed}},
    };
    for (const auto& c : cases) {
        m_ui.m_messages.clear();
        EXPECT_FALSE(Apply(c.strBody, c.nKeep)) << c.pszWhat;
        EXPECT_EQ(Boxes(), c.boxes) << c.pszWhat;
        EXPECT_EQ(ReadFile(m_game / "big.dat"), kOld) << c.pszWhat;
        EXPECT_EQ(ListTree(m_game.Path()), (std::vector<std::string>{"big.dat", "dir/"})) << c.pszWhat;
        // A failed add must leave no piece of big.dat in the work directory either.
        EXPECT_FALSE(Exists(m_work / "big.dat")) << c.pszWhat;
    }
}

// An edit list too large to hold whole is applied as it arrives; where it
// stops being whole elements the rest of it is skipped, and only it, so that
// the record gets the invalid-record message even at the body's very end.
TEST_F(StreamedAddTest, ALongEditListThatTurnsInvalidIsRefusedAsInvalid)
{
    // (3 << 19) - 8 = 1572856 bytes of payload for the first element.
    const std::string strFirst = m_payload.substr(0, (std::size_t(3) << 19) - 8); // past a held record
    // Two whole elements, then a head of 0 and dwBadCount, then strTail; the cases make that third
    // element claim more bytes than follow it.
    const auto list = [&](std::uint32_t dwBadCount, const std::string& strTail) {
        std::string s;
        AppendEditElement(s, 0, strFirst);
        AppendEditElement(s, 4, "edit");
        PutFixed32(s, 0);
        PutFixed32(s, dwBadCount);
        return s + strTail;
    };
    const auto modi = [](const std::string& strList) {
        // The record is built with an empty list, and its data is then replaced by the raw bytes,
        // so the malformed list goes into the record as given.
        CPatchRecord rec = CPatchRecord::Modify("big.dat", 10, {});
        rec.data = strList;
        return EncodeUpdateSec(rec);
    };
    std::string strBadFirst;
    PutFixed32(strBadFirst, 0);
    PutFixed32(strBadFirst, 0xFFFFFFF0);
    const struct {
        const char* pszWhat;
        std::string strList;
    } cases[] = {
        {"an element that runs past the list", list(1000, std::string(100, 'x'))},
        {"an element that runs past the list by one byte", list(101, std::string(100, 'x'))},
        {"a head cut short", list(0, "").substr(0, strFirst.size() + 8 + 12 + 5)},
        {"a first element that runs past the list", strBadFirst + strFirst},
    };
    const std::string strInvalid = kName + "含有不合法的数据节!";
    for (const auto& c : cases) {
        // Each case runs with one and two threads, with the record either last before the trailer
        // or followed by another record.
        for (const unsigned nThreads : {1u, 2u}) {
            for (const std::string& strAfter :
                 {std::string(4, '\0'), EncodeUpdateSec(CPatchRecord::Add("after.dat", "x")) + std::string(4, '\0')}) {
                SCOPED_TRACE(std::string(c.pszWhat) + ", " + std::to_string(nThreads) + " threads, " +
                             std::to_string(strAfter.size()) + " bytes after it");
                // Each list must be over 1 MiB (1048576 bytes) for the streamed edit list to be
                // the path that is tested.
                ASSERT_GT(c.strList.size(), std::size_t(1) << 20);
                m_ui.m_messages.clear();
                CApplyOptions options = TestOptions();
                options.nThreads = nThreads;
                EXPECT_FALSE(Apply(modi(c.strList) + strAfter, std::string::npos, options));
                // Whether or not "after.dat" follows, the messages are the same, and ListTree
                // shows it was never written.
                EXPECT_EQ(Boxes(), (std::vector<std::string>{strInvalid, "更新中发生错误!"}));
                EXPECT_EQ(ReadFile(m_game / "big.dat"), kOld);
                EXPECT_EQ(ListTree(m_game.Path()), (std::vector<std::string>{"big.dat", "dir/"}));
            }
        }
    }
}

TEST_F(StreamedAddTest, AFullDiskMidwayKeepsTheOldFile)
{
    CFaultyPosix posix;
    // The disk fills once the journal and the patch's private copy are
    // written.
    posix.m_pwrite = [](int fd, const void* p, std::size_t n, off_t off) -> ssize_t {
        // PathAt resolves the descriptor's path: writes to the journal and the session copy reach
        // the real pwrite, and every other write fails with ENOSPC.
        const std::string strPath = PathAt(fd, "");
        if (strPath.find(".qd4patch-journal") != std::string::npos ||
            strPath.find(".qd4patch-session") != std::string::npos)
            return ::pwrite(fd, p, n, off);
        errno = ENOSPC;
        return -1;
    };
    // Apply must throw a CFileException; if it returns at all, the test fails.
    try {
        Apply(EncodeUpdateSec(CPatchRecord::Add("big.dat", m_payload)) + std::string(4, '\0'), std::string::npos,
              posix.Options());
        FAIL() << "no file error";
    } catch (const CFileException& e) {
        // The message names the game file that was being written.
        EXPECT_EQ(e.GetErrorMessage(), "在存取 " + m_game.Path() + "/big.dat 时磁盘已满。");
    }
    EXPECT_EQ(ReadFile(m_game / "big.dat"), kOld);
    EXPECT_EQ(ListTree(m_game.Path()), (std::vector<std::string>{"big.dat", "dir/"}));
}

} // namespace
