// The manifest after a patch's compressed stream: its block, what make puts
// into it, and the checks of an apply against it.
#include "engine/apply/ManifestCheck.h"
#include "engine/apply/WrittenFiles.h"
#include "engine/format/Manifest.h"
#include "engine/format/PatchReader.h"
#include "engine/format/PatchWriter.h"
#include "platform/GameDirectory.h"
#include "platform/MessageStyle.h"
#include "platform/Posix.h"
#include "tests/FaultyPosix.h"
#include "tests/SessionRun.h"
#include "tests/TestSupport.h"
#include "tools/PatchMaker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fcntl.h>
#include <unistd.h>

namespace qd4::test {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

constexpr int kBuild = 16;
constexpr PackedVersion kVersion = 0x02000000u | kBuild;
const std::string kPatchName = "patch2.0.16.qd4";

CFileState StateOf(const std::string& strContent)
{
    CContentHasher hasher;
    hasher.Update(strContent.data(), strContent.size());
    return CFileState{strContent.size(), hasher.Final()};
}

std::optional<CManifest> DecodeText(const std::string& strBlock)
{
    return DecodeManifest(reinterpret_cast<const unsigned char*>(strBlock.data()), strBlock.size());
}

CManifest SampleManifest()
{
    CManifest m;
    m.nBytesWritten = 1234;
    m.nPeakExtra = 0x1'0000'0005ull;
    m.records = {{ADDF, "data/new.bin", std::nullopt, StateOf("new")},
                 {MODI, "Quellmar.exe", StateOf("old exe"), StateOf("new exe")}};
    m.files = {{"Quellmar.exe", StateOf("new exe")}, {"data/new.bin", StateOf("new")}, {"\xD1\xA9.map", StateOf("")}};
    return m;
}

void ExpectEqual(const CManifest& a, const CManifest& b)
{
    EXPECT_EQ(a.nBytesWritten, b.nBytesWritten);
    EXPECT_EQ(a.nPeakExtra, b.nPeakExtra);
    ASSERT_EQ(a.records.size(), b.records.size());
    for (std::size_t i = 0; i < a.records.size(); ++i) {
        EXPECT_EQ(a.records[i].dwType, b.records[i].dwType);
        EXPECT_EQ(a.records[i].strName, b.records[i].strName);
        EXPECT_EQ(a.records[i].before, b.records[i].before);
        EXPECT_EQ(a.records[i].after, b.records[i].after);
    }
    ASSERT_EQ(a.files.size(), b.files.size());
    for (std::size_t i = 0; i < a.files.size(); ++i) {
        EXPECT_EQ(a.files[i].strName, b.files[i].strName);
        EXPECT_EQ(a.files[i].state, b.files[i].state);
    }
}

TEST(ManifestBlock, RoundTripsAndRefusesEveryDamage)
{
    const std::string strBlock = EncodeManifest(SampleManifest());
    const std::optional<CManifest> decoded = DecodeText(strBlock);
    ASSERT_TRUE(decoded);
    ExpectEqual(*decoded, SampleManifest());
    ASSERT_TRUE(DecodeText(EncodeManifest(CManifest())));

    // Every bit of the block is covered by the checksum or by the frame.
    for (std::size_t i = 0; i < strBlock.size(); ++i) {
        std::string str = strBlock;
        str[i] ^= 0x10;
        EXPECT_FALSE(DecodeText(str)) << "byte " << i;
    }
    for (std::size_t n = 0; n < strBlock.size(); ++n)
        EXPECT_FALSE(DecodeText(strBlock.substr(0, n))) << "cut to " << n;
}

// Payloads with a good frame and checksum that still do not parse: a block
// made by a hand that gets the frame right.
TEST(ManifestBlock, RefusesPayloadsThatDoNotParseToTheirEnd)
{
    const auto frame = [](const std::string& strPayload) { return FrameManifestPayload(strPayload); };
    const std::string strSizes(16, '\0');
    const std::string strNone(4, '\0');
    const std::pair<const char*, std::string> cases[] = {
        {"a record count the bytes do not back", strSizes + std::string("\xFF\xFF\xFF\x7F", 4) + strNone},
        {"a file count the bytes do not back", strSizes + strNone + std::string("\xFF\xFF\xFF\xFF", 4)},
        {"a name longer than the payload", strSizes + strNone + std::string("\x01\0\0\0\xFF\xFF\0\0", 8)},
        {"bytes after the listing", strSizes + strNone + strNone + "x"},
        {"a cut payload", strSizes.substr(0, 8)},
    };
    EXPECT_TRUE(DecodeText(frame(strSizes + strNone + strNone))) << "the frame itself is sound";
    for (const auto& [pszWhat, strPayload] : cases)
        EXPECT_FALSE(DecodeText(frame(strPayload))) << pszWhat;
}

class ManifestTest : public ::testing::Test {
protected:
    ManifestTest()
    {
        WriteFile(m_scratch / "old/update.ini", "[Setting]\nVersion=2.0.15\n");
        WriteFile(m_scratch / "old/Quellmar.exe", RandomBytes(20000, 1));
        WriteFile(m_scratch / "old/same.txt", "unchanged");
        WriteFile(m_scratch / "old/data/replaced.bin", "old content");
        fs::copy(m_scratch / "old", m_scratch / "new", fs::copy_options::recursive);
        WriteFile(m_scratch / "new/update.ini", "[Setting]\nVersion=2.0.16\n");
        std::string strExe = RandomBytes(20000, 1);
        strExe.replace(5000, 3, "NEW");
        WriteFile(m_scratch / "new/Quellmar.exe", strExe);
        WriteFile(m_scratch / "new/data/replaced.bin", RandomBytes(300, 2));
        WriteFile(m_scratch / "new/data/added.txt", "added");
        fs::copy(m_scratch / "old", m_scratch / "game", fs::copy_options::recursive);
        fs::create_directory(m_scratch / "plain");
    }

    std::string Game(const std::string& strName) const { return m_scratch / ("game/" + strName); }
    std::string PatchPath() const { return m_scratch / kPatchName; }
    std::string Plain() const { return m_scratch / ("plain/" + kPatchName); }

    void Make(bool bManifest, const std::string& strOutput)
    {
        tool::CMakeOptions options;
        options.strOldDir = m_scratch / "old";
        options.strNewDir = m_scratch / "new";
        options.nBuild = kBuild;
        options.strOutput = strOutput;
        options.bManifest = bManifest;
        tool::MakePatch(options);
    }

    bool Apply()
    {
        return ApplyPatchInSession(m_ui, kPatchName, kVersion, m_scratch.Path(), Game(""), TestOptions());
    }

    // The patch was refused with strMessage and the game is as it was.
    void ExpectRefused(const std::string& strMessage)
    {
        const Lines before = DescribeTree(Game(""));
        EXPECT_FALSE(Apply());
        ASSERT_EQ(m_ui.m_messages.size(), 1u);
        EXPECT_EQ(m_ui.m_messages[0].strText, strMessage);
        EXPECT_EQ(DescribeTree(Game("")), before);
    }

    CScratchDir m_scratch;
    CRecordingUi m_ui;
};

TEST_F(ManifestTest, MakeAppendsItBehindRecordsThatStayTheSame)
{
    Make(true, PatchPath());
    Make(false, Plain());
    const std::string strWith = ReadFile(PatchPath());
    const std::string strWithout = ReadFile(Plain());
    ASSERT_GT(strWith.size(), strWithout.size());
    EXPECT_TRUE(strWith.compare(0, strWithout.size(), strWithout) == 0) << "the stream differs";

    // A reader that stops at the stream's end takes both alike.
    for (const std::string& strPath : Lines{PatchPath(), Plain()}) {
        CPatchReader reader(kVersion, kPatchName, 0, TestOptions());
        ASSERT_TRUE(reader.Open(strPath)) << reader.GetError();
        std::size_t nRecords = 0;
        while (reader.ReadUpdateSec())
            ++nRecords;
        EXPECT_TRUE(reader.IsEnd()) << reader.GetError();
        EXPECT_EQ(nRecords, 4u);
    }

    const std::optional<CManifest> manifest = ReadPatchManifest(RealPosixCalls(), PatchPath());
    ASSERT_TRUE(manifest);
    EXPECT_FALSE(ReadPatchManifest(RealPosixCalls(), Plain()));
    const auto oldOf = [&](const char* psz) { return StateOf(ReadFile(m_scratch / (std::string("old/") + psz))); };
    const auto newOf = [&](const char* psz) { return StateOf(ReadFile(m_scratch / (std::string("new/") + psz))); };
    CManifest expected;
    expected.records = {{MODI, "Quellmar.exe", oldOf("Quellmar.exe"), newOf("Quellmar.exe")},
                        {ADDF, "data/added.txt", std::nullopt, newOf("data/added.txt")},
                        {ADDF, "data/replaced.bin", std::nullopt, newOf("data/replaced.bin")},
                        {MODI, "update.ini", oldOf("update.ini"), newOf("update.ini")}};
    expected.files = {{"Quellmar.exe", newOf("Quellmar.exe")},
                      {"data/added.txt", newOf("data/added.txt")},
                      {"data/replaced.bin", newOf("data/replaced.bin")},
                      {"same.txt", newOf("same.txt")},
                      {"update.ini", newOf("update.ini")}};
    // Three bytes of the program, both ADDF whole, the version's last digit.
    expected.nBytesWritten = 3 + 5 + 300 + 1;
    expected.nPeakExtra = 3 + 5 + 300 + 1;
    ExpectEqual(*manifest, expected);
}

TEST_F(ManifestTest, AppliesWhenEveryFileIsAsItSays)
{
    Make(true, PatchPath());
    EXPECT_TRUE(Apply());
    EXPECT_TRUE(m_ui.m_messages.empty());
    EXPECT_EQ(DescribeTree(Game("")), DescribeTree(m_scratch / "new"));
}

TEST_F(ManifestTest, AnEditedFileThatIsNotTheOneExpectedRefusesThePatch)
{
    Make(true, PatchPath());
    const std::string strRefused = "文件[Quellmar.exe]与补丁 patch2.0.16.qd4 要更新的版本不符，不能更新。";
    struct Case {
        const char* pszWhat;
        std::function<void()> spoil;
    };
    const Case cases[] = {
        {"one byte changed",
         [&] {
             std::string str = ReadFile(Game("Quellmar.exe"));
             str[17000] ^= 1;
             WriteFile(Game("Quellmar.exe"), str);
         }},
        {"one byte longer", [&] { WriteFile(Game("Quellmar.exe"), ReadFile(Game("Quellmar.exe")) + "x"); }},
        {"missing", [&] { fs::remove(Game("Quellmar.exe")); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        fs::copy_file(m_scratch / "old/Quellmar.exe", Game("Quellmar.exe"), fs::copy_options::overwrite_existing);
        c.spoil();
        m_ui = CRecordingUi();
        ExpectRefused(strRefused);
    }
}

TEST_F(ManifestTest, AWrittenFileThatDiffersUndoesThePatch)
{
    // The body writes "new", the manifest promises "other".
    WritePatchFile(PatchPath(), PatchHeader{QDBZ, kVersion, 0},
                   {CPatchRecord::Add("data/added.txt", "new"), CPatchRecord::Add("same.txt", "changed")});
    CManifest manifest;
    manifest.records = {{ADDF, "data/added.txt", std::nullopt, StateOf("new")},
                        {ADDF, "same.txt", std::nullopt, StateOf("other")}};
    WriteFile(PatchPath(), ReadFile(PatchPath()) + EncodeManifest(manifest));
    ExpectRefused("文件[same.txt]更新后与补丁 patch2.0.16.qd4 的记录不符，已撤销该补丁。");
}

TEST_F(ManifestTest, ANameWrittenTwiceIsCheckedByItsFirstAndLastRecords)
{
    WritePatchFile(PatchPath(), PatchHeader{QDBZ, kVersion, 0},
                   {CPatchRecord::Modify("Same.TXT", 9, {{0, "U"}}), CPatchRecord::Add("same.txt", "final")});
    CManifest manifest;
    manifest.records = {{MODI, "Same.TXT", StateOf("unchanged"), StateOf("Unchanged")},
                        {MODI, "same.txt", StateOf("Unchanged"), StateOf("final")}};
    WriteFile(PatchPath(), ReadFile(PatchPath()) + EncodeManifest(manifest));
    EXPECT_TRUE(Apply());
    EXPECT_EQ(ReadFile(Game("same.txt")), "final");
}

TEST_F(ManifestTest, AFileWrittenWholeThenEditedIsCheckedAsEdited)
{
    // The file is written whole, then edited under another case of its name:
    // what it held when written says nothing about what it holds at the end.
    struct Case {
        const char* pszWhat;
        std::string strPromised;
        bool bApplies;
    };
    const Case cases[] = {
        {"the edit's result promised", "xbc", true},
        {"what was first written promised", "abc", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        fs::remove_all(m_scratch / "game");
        fs::copy(m_scratch / "old", m_scratch / "game", fs::copy_options::recursive);
        WritePatchFile(PatchPath(), PatchHeader{QDBZ, kVersion, 0},
                       {CPatchRecord::Add("data/new.txt", "abc"), CPatchRecord::Modify("DATA/New.TXT", 3, {{0, "x"}})});
        CManifest manifest;
        manifest.records = {{ADDF, "data/new.txt", std::nullopt, StateOf("abc")},
                            {MODI, "DATA/New.TXT", StateOf("abc"), StateOf(c.strPromised)}};
        WriteFile(PatchPath(), ReadFile(PatchPath()) + EncodeManifest(manifest));
        m_ui = CRecordingUi();
        if (c.bApplies) {
            EXPECT_TRUE(Apply());
            EXPECT_EQ(ReadFile(Game("data/new.txt")), "xbc");
        } else {
            ExpectRefused("文件[DATA/New.TXT]更新后与补丁 patch2.0.16.qd4 的记录不符，已撤销该补丁。");
        }
    }
}

TEST_F(ManifestTest, APatchWhoseManifestDoesNotParseAppliesAsBefore)
{
    Make(true, PatchPath());
    const std::string strPatch = ReadFile(PatchPath());
    std::string strFlipped = strPatch;
    strFlipped[strPatch.size() - 30] ^= 0x01; // in the checksum
    // A cut download, and a checksum that fails: the wrong target that the
    // manifest would have caught goes through, as it always did.
    for (const std::string& strSpoilt : Lines{strPatch.substr(0, strPatch.size() - 40), strFlipped}) {
        fs::remove_all(m_scratch / "game");
        fs::copy(m_scratch / "old", m_scratch / "game", fs::copy_options::recursive);
        WriteFile(Game("update.ini"), "[Setting]\nVersion=3.0.15\n");
        WriteFile(PatchPath(), strSpoilt);
        EXPECT_TRUE(Apply());
        EXPECT_EQ(ReadFile(Game("update.ini")), "[Setting]\nVersion=3.0.16\n");
    }
    EXPECT_TRUE(m_ui.m_messages.empty());
    WriteFile(PatchPath(), strPatch);
    fs::remove_all(m_scratch / "game");
    fs::copy(m_scratch / "old", m_scratch / "game", fs::copy_options::recursive);
    WriteFile(Game("update.ini"), "[Setting]\nVersion=3.0.15\n");
    ExpectRefused("文件[update.ini]与补丁 patch2.0.16.qd4 要更新的版本不符，不能更新。");
}

// Asks for a stop when the checks open the program for reading for the
// nth time, and counts what they read of it from then on.
class CStopAtCheckRead final : public CPosixCalls {
public:
    explicit CStopAtCheckRead(int nStopAt) : m_nStopAt(nStopAt) {}
    int OpenAt(int dirFd, const char* pszName, int nFlags, mode_t nMode) override
    {
        const int fd = CPosixCalls::OpenAt(dirFd, pszName, nFlags, nMode);
        // The checks open what they hash for reading, without blocking; the
        // edit opens it for writing.
        const bool bCheckOpen = (nFlags & O_ACCMODE) == O_RDONLY && (nFlags & O_NONBLOCK);
        if (fd >= 0 && std::string(pszName) == "Quellmar.exe" && bCheckOpen && ++m_nOpens == m_nStopAt) {
            m_nWatched = fd;
            m_bStop = true;
        }
        return fd;
    }
    ssize_t PRead(int fd, void* pBuf, std::size_t nCount, off_t nOffset) override
    {
        const ssize_t n = CPosixCalls::PRead(fd, pBuf, nCount, nOffset);
        if (fd == m_nWatched && n > 0)
            m_nReadAfterStop += static_cast<std::uint64_t>(n);
        return n;
    }
    int Close(int fd) override
    {
        if (fd == m_nWatched)
            m_nWatched = -1;
        return CPosixCalls::Close(fd);
    }

    std::atomic<bool> m_bStop{false};
    std::uint64_t m_nReadAfterStop = 0;

private:
    const int m_nStopAt;
    int m_nOpens = 0;
    int m_nWatched = -1;
};

class CStoppableUi final : public CRecordingUi {
public:
    explicit CStoppableUi(const std::atomic<bool>& bStop) : m_bStop(bStop) {}
    bool IsStopRequested() override { return m_bStop; }

private:
    const std::atomic<bool>& m_bStop;
};

// A stop asked for while the checks hash a large file ends the hashing
// there, and the patch ends as stopped, with nothing changed: before the
// first write, and before the commit.
TEST_F(ManifestTest, AStopWhileALargeFileIsHashedEndsThePatchThere)
{
    constexpr std::size_t kSize = 16 << 20;
    std::string strExe = RandomBytes(kSize, 1);
    WriteFile(m_scratch / "old/Quellmar.exe", strExe);
    WriteFile(Game("Quellmar.exe"), strExe);
    strExe.replace(kSize / 2, 3, "NEW");
    WriteFile(m_scratch / "new/Quellmar.exe", strExe);
    Make(true, PatchPath());
    const Lines before = DescribeTree(Game(""));

    for (const int nStopAt : {1, 2}) { // the check before the first write, then the one before the commit
        for (const unsigned nThreads : {1u, 2u}) {
            SCOPED_TRACE("stop at check " + std::to_string(nStopAt) + ", threads " + std::to_string(nThreads));
            CStopAtCheckRead posix(nStopAt);
            CStoppableUi ui(posix.m_bStop);
            CApplyOptions options = TestOptions();
            options.pPosix = &posix;
            options.nThreads = nThreads;
            EXPECT_FALSE(ApplyPatchInSession(ui, kPatchName, kVersion, m_scratch.Path(), Game(""), options));
            EXPECT_TRUE(posix.m_bStop);
            EXPECT_TRUE(ui.m_messages.empty());
            EXPECT_EQ(ui.m_patchInfos, Lines{"正在撤销 " + kPatchName});
            EXPECT_EQ(DescribeTree(Game("")), before);
            // At most a piece or two of the file after the stop, not all of
            // it. On threads the calling thread sees the stop between waits
            // of its own, and a loaded machine lets a helper read a few pieces
            // more meanwhile: still far from the whole file.
            EXPECT_LE(posix.m_nReadAfterStop, nThreads == 1 ? 2u << 20 : kSize / 2);
        }
    }
}

// Many edited files, so that the checks spread them over threads: the
// longest are hashed first, yet the file named is the first in the
// records' order, whatever the count of threads. Looking at a whole build
// finds every file that differs, each once.
TEST(ManifestChecks, NameTheFirstFileThatFailsInRecordOrderOnAnyThreadCount)
{
    CScratchDir scratch;
    constexpr std::size_t kFiles = 24;
    const auto name = [](std::size_t i) { return "data/f" + std::to_string(100 + i) + ".bin"; };
    // The longest files lie in the middle of the records; f117 is so much
    // longer that the files after it in the schedule are done first.
    const auto content = [](std::size_t i) {
        return RandomBytes(i == 17 ? 4 << 20 : 1000 + 3000 * ((i * 7) % kFiles), static_cast<unsigned>(i));
    };
    CManifest manifest;
    for (std::size_t i = 0; i < kFiles; ++i) {
        manifest.records.push_back({MODI, name(i), StateOf(content(i)), StateOf(content(i))});
        manifest.files.push_back({name(i), StateOf(content(i))});
    }
    const std::string strBefore = "与补丁 patch2.0.16.qd4 要更新的版本不符，不能更新。";
    const std::string strAfter = "更新后与补丁 patch2.0.16.qd4 的记录不符，已撤销该补丁。";
    struct Case {
        const char* pszWhat;
        std::vector<std::size_t> changed; // one byte flipped
        std::vector<std::size_t> removed;
        std::optional<std::size_t> named;  // the file the checks name
    };
    const Case cases[] = {
        {"all as expected", {}, {}, std::nullopt},
        {"one late file changed", {kFiles - 1}, {}, kFiles - 1},
        {"the longest file changed, and a shorter one before it", {17, 2}, {}, 2},
        {"a missing file before the longest one changed", {17}, {9}, 9},
        {"the longest file changed before a missing one", {17}, {20}, 17},
    };
    for (const Case& c : cases) {
        for (std::size_t i = 0; i < kFiles; ++i)
            WriteFile(scratch / name(i), content(i));
        for (const std::size_t i : c.changed) {
            std::string str = ReadFile(scratch / name(i));
            str[str.size() / 2] ^= 1;
            WriteFile(scratch / name(i), str);
        }
        for (const std::size_t i : c.removed)
            fs::remove(scratch / name(i));
        for (const unsigned nThreads : {1u, 2u, 3u, 8u}) {
            SCOPED_TRACE(std::string(c.pszWhat) + ", threads " + std::to_string(nThreads));
            CGameDirectory gameDir(RealPosixCalls(), scratch.Path());
            const CUpdateResult before = CheckEditTargets(kPatchName, gameDir, manifest, nThreads);
            const CUpdateResult after = CheckWrittenFiles(kPatchName, gameDir, manifest, CWrittenFiles(), nThreads);

            std::vector<int> reported(kFiles, 0);
            const std::vector<CFoundFile> found =
                FindBuildFiles(gameDir, manifest.files, nThreads, [&](std::size_t i) { ++reported[i]; });
            EXPECT_EQ(reported, std::vector<int>(kFiles, 1));
            for (std::size_t i = 0; i < kFiles; ++i) {
                const bool bChanged = std::count(c.changed.begin(), c.changed.end(), i) != 0;
                const bool bRemoved = std::count(c.removed.begin(), c.removed.end(), i) != 0;
                EXPECT_EQ(found[i].bExists, !bRemoved) << name(i);
                EXPECT_EQ(found[i].bReadable && found[i].state == manifest.files[i].state, !bChanged && !bRemoved)
                    << name(i);
            }

            if (!c.named) {
                EXPECT_FALSE(before);
                EXPECT_FALSE(after);
                continue;
            }
            ASSERT_TRUE(before);
            ASSERT_TRUE(after);
            EXPECT_EQ(before->strText, "文件[" + name(*c.named) + "]" + strBefore);
            EXPECT_EQ(after->strText, "文件[" + name(*c.named) + "]" + strAfter);
        }
    }
}

// What the checks take of a file that cannot be read, and of one noted as
// written, when they run on threads.
TEST(ManifestChecks, UnreadableAndNotedFilesOnThreads)
{
    CScratchDir scratch;
    CManifest manifest;
    for (const char* psz : {"a.bin", "b.bin", "c.bin"}) {
        WriteFile(scratch / psz, std::string(psz) + " content");
        manifest.records.push_back(
            {MODI, psz, StateOf(std::string(psz) + " content"), StateOf(std::string(psz) + " content")});
    }
    for (const unsigned nThreads : {1u, 2u}) {
        SCOPED_TRACE(nThreads);
        {
            // Left to the record's own message before, a failure after.
            CFaultyPosix posix;
            posix.Fail("PRead", EIO);
            CGameDirectory gameDir(posix, scratch.Path());
            EXPECT_FALSE(CheckEditTargets(kPatchName, gameDir, manifest, nThreads));
            const CUpdateResult after = CheckWrittenFiles(kPatchName, gameDir, manifest, CWrittenFiles(), nThreads);
            ASSERT_TRUE(after);
            EXPECT_EQ(after->strText, "文件[a.bin]更新后与补丁 patch2.0.16.qd4 的记录不符，已撤销该补丁。");
        }
        // A file noted as written is taken as noted, unread.
        CGameDirectory gameDir(RealPosixCalls(), scratch.Path());
        CWrittenFiles written;
        written.NoteWritten("b.bin", StateOf("b.bin CONTENT"));
        const CUpdateResult after = CheckWrittenFiles(kPatchName, gameDir, manifest, written, nThreads);
        ASSERT_TRUE(after);
        EXPECT_EQ(after->strText, "文件[b.bin]更新后与补丁 patch2.0.16.qd4 的记录不符，已撤销该补丁。");
        written.NoteWritten("b.bin", StateOf("b.bin content"));
        EXPECT_FALSE(CheckWrittenFiles(kPatchName, gameDir, manifest, written, nThreads));
    }
}

} // namespace
} // namespace qd4::test
