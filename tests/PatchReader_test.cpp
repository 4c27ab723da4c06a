/*
 * Tests CPatchReader and the session run that applies what it reads. The reader opens a patch,
 * checks its header's magic and packed version, and decompresses the bzip2 body into UpdateSec
 * records, handed out one at a time by ReadUpdateSec until IsEnd. Outcomes are judged by the
 * messages CRecordingUi records and by the game tree, which a failed patch must leave empty.
 * Helpers build patches with exact byte layouts, false lengths included. ReadAll drains a reader
 * into a CReadOutcome holding the record bytes, end state, error text and peak buffer size.
 * WriteAlignedPatch places the stream's end against libbz2's input pieces, so every tail case runs
 * under both alignments.
 */
#include "engine/format/PatchReader.h"
#include "engine/format/PatchWriter.h"
#include "engine/Messages.h"
#include "engine/run/UpdateRun.h"
#include "platform/FileError.h"
#include "platform/MessageStyle.h"
#include "tests/FaultyPosix.h"
#include "tests/SessionRun.h"
#include "tests/TestSupport.h"

#include <cerrno>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace qd4;
using namespace qd4::test;
namespace fs = std::filesystem;

namespace {

// The version the reader is built to expect; headers with any other packed value, such as
// 0x02000006 or 0x02010005 in the table below, are refused.
constexpr PackedVersion kVersion = 0x02000005;
// The bare name that every message quotes, whatever path the file was opened from.
const std::string kName = "patch2.0.5.qd4";

// The reader's texts, each with the advice to download a damaged patch again.
const std::string kDownloadAgain = "\n补丁文件已损坏或不完整，请重新下载。";
// The reader fails at one of three stages of a record (head, lengths, data), and the tests name
// the stage that each kind of damage must reach.
const std::string kHeadFailed = "读取UpdateSec头出错" + kDownloadAgain;
const std::string kLengthFailed = "读取UpdateSec 长度出错" + kDownloadAgain;
const std::string kDataFailed = "读取UpdateSec Data出错" + kDownloadAgain;
// A file that is no patch at all is not damaged.
const std::string kNotAPatch = "\n该文件不是更新补丁，请下载正确的补丁文件。";
// A body without a trailer is not damaged: the header text comes alone.
const std::string kNoTrailer = "读取UpdateSec头出错";

PatchHeader Header(PackedVersion nVersion = kVersion, std::uint32_t dwExtra = 0)
{
    return PatchHeader{QDBZ, nVersion, dwExtra};
}

// The start of a record with the lengths given outright, lies included.
std::string RecordStart(std::uint32_t c, const std::string& strName, std::uint32_t f)
{
    // The name bytes are written as given, so c may disagree with strName's size: RecordStart(6,
    // "ab", 0) claims six name bytes but is followed by only two and then the data length. Names
    // count their NUL, as string("ab", 3) with c = 3 shows.
    return Fixed32Bytes(ADDF) + Fixed32Bytes(0) + Fixed32Bytes(c) + strName + Fixed32Bytes(f);
}

std::size_t FileSize(const std::string& strPath)
{
    return static_cast<std::size_t>(fs::file_size(strPath));
}

std::size_t OpenDescriptors()
{
    // The directory iterator's own descriptor appears in every count alike, so differences between
    // two counts stay exact.
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

// Where the compressed stream ends relative to the 5000-byte pieces in which
// libbz2 reads the file. Late: a piece boundary falls within the stream's end
// marker, so libbz2 reports the end one read after the body's last byte.
enum class EAlign { Prompt, Late };

const char* AlignName(EAlign align)
{
    return align == EAlign::Prompt ? "prompt" : "late";
}

// Writes a patch whose body is one incompressible filler record followed by
// strTail, with the filler sized so that the stream ends as align asks.
// Returns the filler's payload.
std::string WriteAlignedPatch(const std::string& strPath, const std::string& strTail, EAlign align)
{
    // An incompressible filler of about 4450 bytes brings the stream near
    // its first piece boundary.
    for (std::size_t nSize = align == EAlign::Late ? 4440 : 4000; nSize < 20000; ++nSize) {
        // Seeding by size makes each attempt repeatable, yet different from the one before.
        const std::string payload = RandomBytes(nSize, static_cast<unsigned>(nSize));
        WriteRawPatchFile(strPath, Header(), EncodeUpdateSec(CPatchRecord::Add("filler.bin", payload)) + strTail, 1);
        // The bytes of the compressed stream past its last 5000-byte boundary: a 10004-byte stream
        // leaves 4, which is late, and a 4600-byte stream leaves 4600, which is prompt.
        const std::size_t nInLastPiece = (FileSize(strPath) - PatchHeader::kSize) % 5000;
        const bool bLate = nInLastPiece >= 1 && nInLastPiece <= 9;
        // Prompt keeps at least 100 bytes from either boundary, so the end marker lies wholly
        // inside one piece; sizes that land between the two windows are passed over.
        const bool bPrompt = nInLastPiece >= 100 && nInLastPiece <= 4900;
        if (align == EAlign::Late ? bLate : bPrompt)
            return payload;
    }
    // Reached only when no filler size below 20000 lands in the wanted window.
    throw std::runtime_error("no filler size gives the wanted stream end");
}

struct CReadOutcome {
    // Each record's bytes, from its start through its data, copied out of the reader's buffer
    // before the next call.
    std::vector<std::string> records;
    bool bEnd = false;
    bool bNoTrailer = false;
    std::string strError;
    // The largest buffer capacity seen after any call; the tail test keeps it below 16 MiB.
    std::size_t nPeakCapacity = 0;
};

// Everything a reader gives for the file at strPath.
CReadOutcome ReadAll(const std::string& strPath)
{
    CReadOutcome out;
    CPatchReader reader(kVersion, kName, 0, TestOptions());
    if (!reader.Open(strPath)) {
        out.strError = reader.GetError();
        return out;
    }
    for (;;) {
        // Null both at the proper end and on failure; IsEnd and GetError, read after the loop,
        // tell the two apart.
        const unsigned char* pSec = reader.ReadUpdateSec();
        out.nPeakCapacity = std::max(out.nPeakCapacity, reader.GetBufferCapacity());
        if (!pSec)
            break;
        const std::uint32_t c = DecodeFixed32(pSec + UpdateSec::kNameLengthOffset);
        // A record's length is DataOffset(c) + f: the name length c places the data length, and f
        // adds the data itself.
        const std::uint32_t f = DecodeFixed32(pSec + UpdateSec::DataLengthOffset(c));
        out.records.emplace_back(reinterpret_cast<const char*>(pSec), UpdateSec::DataOffset(c) + f);
    }
    out.bEnd = reader.IsEnd();
    out.bNoTrailer = reader.IsMissingTrailer();
    out.strError = reader.GetError();
    return out;
}

class PatchReaderTest : public testing::Test {
protected:
    // Apply writes into this subdirectory, so the patch file beside it never shows up in the game
    // tree.
    void SetUp() override { fs::create_directory(m_dir / "game"); }

    std::string PatchPath() const { return m_dir / kName; }
    // The trailing slash lets ReadFile calls below join file names straight onto the path.
    std::string GameDir() const { return m_dir / "game/"; }
    bool Apply() { return ApplyPatchInSession(m_ui, kName, kVersion, m_dir.Path(), GameDir(), TestOptions()); }

    CScratchDir m_dir;
    CRecordingUi m_ui;
};

TEST_F(PatchReaderTest, FileAndHeaderFailuresShowTheBareNameWithTheErrorIcon)
{
    const std::vector<CPatchRecord> records = {CPatchRecord::Add("a.txt", "a")};
    // goodPatch writes a valid one-record patch and returns its bytes for a case to cut or alter.
    const auto goodPatch = [&] {
        WritePatchFile(PatchPath(), Header(), records);
        return ReadFile(PatchPath());
    };
    // Each row builds PatchPath its own way. Every one must be refused before any record is read,
    // with the error icon and the bare name.
    const struct {
        const char* pszLabel;
        std::function<void()> makeFile;
        std::string strText;
    } cases[] = {
        {"missing", [] {}, "打开更新数据文件[patch2.0.5.qd4]失败!\n请确认更新时游戏不在运行。\n原因：文件或目录不存在。"},
        {"a directory", [&] { fs::create_directory(PatchPath()); },
         "打开更新数据文件[patch2.0.5.qd4]失败!\n请确认更新时游戏不在运行。"},
        // Nobody writes to it: opening it must not wait.
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(PatchPath().c_str(), 0600), 0); },
         "打开更新数据文件[patch2.0.5.qd4]失败!\n请确认更新时游戏不在运行。"},
        {"a link to a directory", [&] { fs::create_directory_symlink(m_dir / "game", PatchPath()); },
         "打开更新数据文件[patch2.0.5.qd4]失败!\n请确认更新时游戏不在运行。"},
        {"empty", [&] { WriteFile(PatchPath(), ""); }, "读取 patch2.0.5.qd4 文件头信息失败" + kDownloadAgain},
        {"11 bytes", [&] { WriteFile(PatchPath(), goodPatch().substr(0, 11)); },
         "读取 patch2.0.5.qd4 文件头信息失败" + kDownloadAgain},
        {"magic flipped", [&] { std::string s = goodPatch(); s[0] ^= 1; WriteFile(PatchPath(), s); },
         "patch2.0.5.qd4 不是合法的更新文件" + kNotAPatch},
        {"magic stored big-endian",
         [&] { std::string s = goodPatch(); s.replace(0, 4, "QDBZ"); WriteFile(PatchPath(), s); },
         "patch2.0.5.qd4 不是合法的更新文件" + kNotAPatch},
        {"version of build 6", [&] { WritePatchFile(PatchPath(), Header(0x02000006), records); },
         "patch2.0.5.qd4 版本号不正确!"},
        {"version 2.1.5", [&] { WritePatchFile(PatchPath(), Header(0x02010005), records); },
         "patch2.0.5.qd4 版本号不正确!"},
        {"version stored big-endian", [&] { WritePatchFile(PatchPath(), Header(0x05000002), records); },
         "patch2.0.5.qd4 版本号不正确!"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.pszLabel);
        // remove_all, because some rows leave a directory, a FIFO or a link where the file goes;
        // on a link it removes only the link.
        fs::remove_all(PatchPath());
        m_ui.m_messages.clear();
        tc.makeFile();

        EXPECT_FALSE(Apply());
        EXPECT_EQ(m_ui.m_messages, (std::vector<CShownMessage>{{tc.strText, MB_OK | MB_ICONERROR}}));
        EXPECT_TRUE(ListTree(GameDir()).empty());
    }
}

TEST_F(PatchReaderTest, DamagedStreamsFailWithAReadErrorAndNoIcon)
{
    WritePatchFile(PatchPath(), Header(), {CPatchRecord::Add("a.txt", "first"), CPatchRecord::Add("b.txt", "second")});
    const std::string good = ReadFile(PatchPath());
    const std::size_t nStream = good.size() - PatchHeader::kSize;
    // Inverts every bit of one byte at offset nAt of the compressed body and leaves the header
    // intact.
    const auto flip = [&](std::size_t nAt) {
        std::string s = good;
        s[PatchHeader::kSize + nAt] = static_cast<char>(s[PatchHeader::kSize + nAt] ^ 0xFF);
        return s;
    };
    // Damage near the stream's start, or a cut in its middle, is met before any record is
    // delivered. Damage at the very end, in the stream CRC or the last byte, may surface at any
    // stage once records have come.
    const struct {
        const char* pszLabel;
        std::string file;
        bool bHeadErrorOnly; // damage that libbz2 meets before any record is delivered
    } cases[] = {
        {"nothing after the header", good.substr(0, PatchHeader::kSize), true},
        {"a body that is not bzip2", good.substr(0, PatchHeader::kSize) + "plain text, not compressed", true},
        {"stream magic flipped", flip(0), true},
        {"block size flipped", flip(3), true},
        {"block magic flipped", flip(5), true},
        {"cut in the middle", good.substr(0, PatchHeader::kSize + nStream / 2), true},
        {"stream CRC flipped", flip(nStream - 1), false},
        {"cut before the end", good.substr(0, good.size() - 1), false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.pszLabel);
        WriteFile(PatchPath(), tc.file);
        m_ui.m_messages.clear();

        EXPECT_FALSE(Apply());
        ASSERT_EQ(m_ui.m_messages.size(), 1u);
        // Damaged streams show no icon, unlike the open and header failures above.
        EXPECT_EQ(m_ui.m_messages[0].nStyle, MB_OK);
        if (tc.bHeadErrorOnly) {
            EXPECT_EQ(m_ui.m_messages[0].strText, kHeadFailed);
            EXPECT_TRUE(ListTree(GameDir()).empty());
        } else {
            // Which of the three texts appears depends on where libbz2 reports the damage, so any
            // of them is accepted.
            EXPECT_TRUE(m_ui.m_messages[0].strText == kHeadFailed || m_ui.m_messages[0].strText == kLengthFailed ||
                        m_ui.m_messages[0].strText == kDataFailed)
                << m_ui.m_messages[0].strText;
        }
    }
}

// What follows the last complete record decides the outcome, and never where
// the stream's end falls among libbz2's input pieces.
TEST_F(PatchReaderTest, WhatFollowsTheLastRecordDecidesAloneHowThePatchEnds)
{
    // Thirteen bytes of 0x01, the longest tail that still counts as a trailer, as the 13- and
    // 14-byte rows show.
    const std::string k13(13, '\x01');
    // tail goes inside the compressed stream after the filler record; afterStream goes into the
    // file behind the stream and, by the rows, is ignored. A tail of 1 to 13 bytes ends the patch
    // whatever it holds. An empty tail fails for want of a trailer. Fourteen bytes or more are
    // read as a record and fail at its lengths or its data.
    const struct {
        const char* pszLabel;
        std::string tail;
        std::string afterStream; // bytes behind the compressed stream
        std::string strError;    // empty: the patch succeeds
        std::vector<std::string> files; // what the game directory holds after a success
    } cases[] = {
        {"no trailer", "", "", kNoTrailer, {}},
        {"1-byte trailer", std::string(1, '\0'), "", "", {"filler.bin"}},
        {"4-byte trailer", std::string(4, '\0'), "", "", {"filler.bin"}},
        {"12-byte trailer", std::string(12, '\xEE'), "", "", {"filler.bin"}},
        {"13-byte trailer", k13, "", "", {"filler.bin"}},
        {"13-byte trailer claiming a huge name", std::string(13, '\xFF'), "", "", {"filler.bin"}},
        {"garbage after the stream", std::string(4, '\0'), std::string(50, '\xFF') + "BZh9", "", {"filler.bin"}},
        {"garbage after a stream without trailer", "", std::string(13, '\x01'), kNoTrailer, {}},
        // The original meets the end on the read of the lengths here.
        {"an empty file as the last record, no trailer", EncodeUpdateSec(CPatchRecord::Add("empty.txt", "")), "",
         kLengthFailed, {}},
        {"an empty file as the last record, then a trailer",
         EncodeUpdateSec(CPatchRecord::Add("empty.txt", "")) + std::string(4, '\0'), "", "",
         {"empty.txt", "filler.bin"}},
        {"14-byte trailer", std::string(14, '\x01'), "", kLengthFailed, {"filler.bin"}},
        {"20-byte trailer", std::string(20, '\x01'), "", kLengthFailed, {"filler.bin"}},
        {"16-byte zero trailer", std::string(16, '\0'), "", kLengthFailed, {"filler.bin"}},
        {"cut within the name", RecordStart(6, "ab", 0), "", kLengthFailed, {"filler.bin"}},
        {"cut within the data length", RecordStart(3, std::string("ab", 3), 0).substr(0, 17), "", kLengthFailed,
         {"filler.bin"}},
        {"cut after the data length", RecordStart(3, std::string("ab", 3), 5), "", kLengthFailed, {"filler.bin"}},
        {"cut within the data", RecordStart(3, std::string("ab", 3), 5) + "xyz", "", kDataFailed, {"filler.bin"}},
        {"name too long for any record", RecordStart(0x7FFFFFF0, "ab", 0) + std::string(40, 'x'), "", kLengthFailed,
         {"filler.bin"}},
        {"data too long for any record", RecordStart(3, std::string("ab", 3), 0x7FFFFFED) + std::string(40, 'x'), "",
         kDataFailed, {"filler.bin"}},
        {"name length the stream does not hold", RecordStart(0x7FFFFF00, "ab", 0) + std::string(40, 'x'), "",
         kLengthFailed, {"filler.bin"}},
        {"data length the stream does not hold", RecordStart(3, std::string("ab", 3), 0x7FFFFF00) + "xyz", "",
         kDataFailed, {"filler.bin"}},
    };
    for (const auto& tc : cases) {
        // Each row runs under both stream-end alignments, because libbz2 may report the end one
        // read late.
        for (EAlign align : {EAlign::Prompt, EAlign::Late}) {
            SCOPED_TRACE(std::string(tc.pszLabel) + ", stream end " + AlignName(align));
            const std::string payload = WriteAlignedPatch(PatchPath(), tc.tail, align);
            // Rewriting the file with afterStream appended puts those bytes behind the compressed
            // stream, outside it.
            WriteFile(PatchPath(), ReadFile(PatchPath()) + tc.afterStream);
            fs::remove_all(GameDir());
            // A fresh game directory for each run, so each check sees only this run's files.
            fs::create_directory(GameDir());
            m_ui.m_messages.clear();

            EXPECT_EQ(Apply(), tc.strError.empty());
            if (tc.strError.empty())
                EXPECT_TRUE(m_ui.m_messages.empty());
            else
                EXPECT_EQ(m_ui.m_messages, (std::vector<CShownMessage>{{tc.strError, MB_OK}}));
            // A patch that fails is taken back whole.
            EXPECT_EQ(ListTree(GameDir()), tc.strError.empty() ? tc.files : std::vector<std::string>{});
            if (tc.strError.empty()) {
                // The filler must land byte for byte even when the stream ends late.
                EXPECT_EQ(ReadFile(GameDir() + "filler.bin"), payload);
            }

            // A length that the stream does not back must not be allocated.
            const CReadOutcome out = ReadAll(PatchPath());
            EXPECT_EQ(out.bEnd, tc.strError.empty());
            // Without a trailer every record is read, and only then does the
            // body fail.
            EXPECT_EQ(out.bNoTrailer, tc.strError == kNoTrailer);
            if (tc.strError == kNoTrailer) {
                EXPECT_EQ(out.records.size(), 1u);
            }
            // The reader's own text comes without the advice shown after it.
            EXPECT_EQ(out.strError, tc.strError.substr(0, tc.strError.find(kDownloadAgain)));
            // Rows claiming names or data near 0x7FFFFFF0 bytes must not make the buffer grow
            // toward that size; 16 MiB is the ceiling checked.
            EXPECT_LT(out.nPeakCapacity, std::size_t(16) << 20);
        }
    }
}

TEST_F(PatchReaderTest, ReadsEveryRecordExactlyAsStored)
{
    // A payload over 2 MiB, an empty payload, a Modify with two edits, and a nested name: read
    // back, each must match its own encoding byte for byte.
    const std::vector<CPatchRecord> records = {
        CPatchRecord::Add("big.bin", RandomBytes((std::size_t(2) << 20) + 7, 1)), // several buffer steps and blocks
        CPatchRecord::Add("empty.txt", ""),
        CPatchRecord::Modify("big.bin", 10, {{-4, "edit"}, {2, ""}}),
        CPatchRecord::Add("dir/small.txt", "small"),
    };
    // The header carries a non-zero extra word and the body ends in a 4-byte zero trailer; neither
    // may change what is read.
    WritePatchFile(PatchPath(), Header(kVersion, 0xDEADBEEF), records, std::string(4, '\0'), 1);

    const CReadOutcome out = ReadAll(PatchPath());
    ASSERT_EQ(out.records.size(), records.size());
    for (std::size_t i = 0; i < records.size(); ++i)
        EXPECT_TRUE(out.records[i] == EncodeUpdateSec(records[i])) << "record " << i;
    EXPECT_TRUE(out.bEnd);
    EXPECT_EQ(out.strError, "");
}

TEST_F(PatchReaderTest, EmptyBodiesEndWithoutARecord)
{
    const struct {
        std::string body;
        std::uint32_t dwExtra;
    } cases[] = {{"", 0}, {std::string(4, '\0'), 0xFFFFFFFF}, {std::string(12, '\x7F'), 0x12345678}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.body.size());
        WriteRawPatchFile(PatchPath(), Header(kVersion, tc.dwExtra), tc.body);

        EXPECT_TRUE(Apply());
        EXPECT_TRUE(m_ui.m_messages.empty());
        EXPECT_TRUE(ListTree(GameDir()).empty());
    }
}

TEST_F(PatchReaderTest, AppliesRecordsInFileOrder)
{
    // Each edit only makes sense after the record before it.
    WritePatchFile(PatchPath(), Header(),
                   {CPatchRecord::Add("data/x.bin", "AAAA"), CPatchRecord::Modify("data/x.bin", 6, {{2, "BB"}}),
                    CPatchRecord::Add("data/y.txt", "old"), CPatchRecord::Add("data/y.txt", "new")});

    EXPECT_TRUE(Apply());
    EXPECT_TRUE(m_ui.m_messages.empty());
    // The Modify with 6 and the edit "BB" at 2 turns "AAAA" into "AABB" followed by two zero
    // bytes, so the file takes length 6; the second Add of y.txt replaces the first.
    EXPECT_EQ(ReadFile(GameDir() + "data/x.bin"), std::string("AABB\0\0", 6));
    EXPECT_EQ(ReadFile(GameDir() + "data/y.txt"), "new");
}

TEST_F(PatchReaderTest, FailedRecordStopsThePatchWithASummary)
{
    CPatchRecord bad = CPatchRecord::Add("bad.txt", "x");
    // An unknown type makes the second record fail, so b.txt after it is never applied.
    bad.dwType = MakeFourCC('X', 'X', 'X', 'X');
    WritePatchFile(PatchPath(), Header(), {CPatchRecord::Add("a.txt", "a"), bad, CPatchRecord::Add("b.txt", "b")});

    EXPECT_FALSE(Apply());
    ASSERT_EQ(m_ui.m_messages.size(), 2u); // section application's own, then the summary
    // After the record's own message, the run adds its summary without an icon.
    EXPECT_EQ(m_ui.m_messages[1], (CShownMessage{"更新中发生错误!", MB_OK}));
    // The record before the bad one is taken back with the patch.
    EXPECT_TRUE(ListTree(GameDir()).empty());
}

TEST_F(PatchReaderTest, ALinkToAPatchFileIsFollowed)
{
    const std::string strTarget = m_dir / "elsewhere.bin";
    WritePatchFile(strTarget, Header(), {CPatchRecord::Add("a.txt", "linked")});
    // PatchPath is only a link; Open must follow it to elsewhere.bin.
    fs::create_symlink(strTarget, PatchPath());

    EXPECT_TRUE(Apply());
    EXPECT_TRUE(m_ui.m_messages.empty());
    EXPECT_EQ(ReadFile(GameDir() + "a.txt"), "linked");
}

TEST_F(PatchReaderTest, OpeningAgainReadsTheNewFileAndKeepsNoDescriptor)
{
    WritePatchFile(PatchPath(), Header(), {CPatchRecord::Add("first.txt", "1")});
    const std::string strSecond = m_dir / "second.qd4";
    WritePatchFile(strSecond, Header(), {CPatchRecord::Add("second.txt", "2")});
    const std::size_t nOpenBefore = OpenDescriptors();
    {
        CPatchReader reader(kVersion, kName, 0, CApplyOptions{2});
        ASSERT_TRUE(reader.Open(PatchPath()));
        // Opening a reader that already holds a file must close the first file before taking the
        // second.
        ASSERT_TRUE(reader.Open(strSecond));
        const unsigned char* pSec = reader.ReadUpdateSec();
        ASSERT_NE(pSec, nullptr) << reader.GetError();
        // Names are stored with their NUL, so the name reads as a C string straight from the
        // buffer.
        EXPECT_STREQ(reinterpret_cast<const char*>(pSec + UpdateSec::kNameOffset), "second.txt");
        // Exactly one extra descriptor, for the patch that is open.
        EXPECT_EQ(OpenDescriptors(), nOpenBefore + 1);
        // A failed open leaves nothing open either.
        EXPECT_FALSE(reader.Open(m_dir / "missing.qd4"));
        // The failed open has released second.qd4 as well, dropping back to the baseline.
        EXPECT_EQ(OpenDescriptors(), nOpenBefore);
    }
    EXPECT_EQ(OpenDescriptors(), nOpenBefore);
}

// The reader's failure as an error to show: the errno of an open that
// failed travels with it, a damaged header has none.
TEST_F(PatchReaderTest, AFailedOpenCarriesItsErrnoAndADamagedHeaderNone)
{
    CPatchReader reader(kVersion, kName);
    ASSERT_FALSE(reader.Open(m_dir / "missing.qd4"));
    // GetUpdateError keeps the style it is given and the errno of the failed open.
    const CUpdateError missing = reader.GetUpdateError(MB_OK | MB_ICONERROR);
    EXPECT_EQ(missing.strText, "打开更新数据文件[patch2.0.5.qd4]失败!\n请确认更新时游戏不在运行。\n"
                               "原因：文件或目录不存在。");
    EXPECT_EQ(missing.nStyle, MB_OK | MB_ICONERROR);
    EXPECT_EQ(missing.nErrno, ENOENT);

    // Two bytes are too few for a header: a read failure with no errno, so no cause is appended.
    WriteFile(PatchPath(), "QD");
    ASSERT_FALSE(reader.Open(PatchPath()));
    const CUpdateError damaged = reader.GetUpdateError(MB_OK);
    EXPECT_EQ(damaged.strText, "读取 patch2.0.5.qd4 文件头信息失败" + kDownloadAgain);
    EXPECT_EQ(damaged.nErrno, 0);

    // A patch is only read: the game directory's owner is no remedy.
    CFaultyPosix denied;
    // The Open call is made to fail with EACCES; for a patch this cause gets a text of its own,
    // unlike a missing file.
    denied.Fail("Open", EACCES);
    CPatchReader deniedReader(kVersion, kName, 0, denied.Options());
    ASSERT_FALSE(deniedReader.Open(PatchPath()));
    EXPECT_EQ(deniedReader.GetUpdateError(MB_OK).strText,
              "打开更新数据文件[patch2.0.5.qd4]失败!\n请确认更新时游戏不在运行。\n原因：没有读取补丁文件的权限。");
}

TEST_F(PatchReaderTest, FileErrorPassesOutAndTheReaderClosesThePatch)
{
    WriteFile(GameDir() + "x.bin", "content");
    WritePatchFile(PatchPath(), Header(), {CPatchRecord::Modify("x.bin", 7, {{-1, "z"}})});
    const std::size_t nOpenBefore = OpenDescriptors();

    // The edit makes applying throw CFileException, which Apply passes out instead of showing a
    // message; the reader's descriptor must still be closed as the exception unwinds.
    EXPECT_THROW(Apply(), CFileException);
    EXPECT_EQ(OpenDescriptors(), nOpenBefore);
    EXPECT_TRUE(m_ui.m_messages.empty());
}

} // namespace

// A streamed payload is read only up to its record's end: asking for more
// reads nothing, and the records after it are read whole.
TEST_F(PatchReaderTest, APayloadIsNeverReadPastItsRecord)
{
    const std::string strBig = RandomBytes(100000, 3);
    WritePatchFile(PatchPath(), Header(), {CPatchRecord::Add("big.bin", strBig), CPatchRecord::Add("next.txt", "next")});
    // With 1000 as the third argument, the 100000-byte payload is not delivered with its record:
    // ReadUpdateSec returns the head and leaves the whole payload to ReadPayload.
    CPatchReader reader(kVersion, kName, 1000, TestOptions());
    ASSERT_TRUE(reader.Open(PatchPath()));
    ASSERT_NE(reader.ReadUpdateSec(), nullptr) << reader.GetError();
    ASSERT_EQ(reader.GetPayloadLeft(), strBig.size());

    std::string strPiece(60000, '\0');
    ASSERT_TRUE(reader.ReadPayload(strPiece.data(), strPiece.size()));
    EXPECT_EQ(strPiece, strBig.substr(0, strPiece.size()));
    std::string strTooMuch(strBig.size() - strPiece.size() + 1, '\0');
    // 40001 bytes are asked for when 40000 remain, so the request is refused whole and nothing is
    // consumed.
    EXPECT_FALSE(reader.ReadPayload(strTooMuch.data(), strTooMuch.size()));
    EXPECT_EQ(reader.GetErrorWithAdvice(), kDataFailed);
    EXPECT_EQ(reader.GetPayloadLeft(), strBig.size() - strPiece.size());

    // The next ReadUpdateSec passes over the 40000 unread bytes and delivers next.txt whole.
    const unsigned char* pSec = reader.ReadUpdateSec();
    ASSERT_NE(pSec, nullptr) << reader.GetError();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pSec), EncodeUpdateSec(CPatchRecord::Add("next.txt", "next")).size()),
              EncodeUpdateSec(CPatchRecord::Add("next.txt", "next")));
    EXPECT_EQ(reader.ReadUpdateSec(), nullptr);
    EXPECT_TRUE(reader.IsEnd());
}
