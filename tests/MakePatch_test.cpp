// Making patches: what is made must, applied by the engine to a copy of the
// old tree, give the new tree byte for byte.
#include "engine/format/PatchReader.h"
#include "tests/SessionRun.h"
#include "tests/TestSupport.h"
#include "tools/CommandLine.h"
#include "tools/PatchMaker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace qd4;
using namespace qd4::test;
using namespace qd4::tool;

namespace {

using Tree = std::map<std::string, std::string>; // relative UTF-8 path -> content

// Given to the maker as the build number, and OR-ed with 0x02000000 into the value that both the
// engine and the reader receive. The maker and the readers therefore agree on one value.
constexpr int kBuild = 16;
// Name under which the patch is written in the scratch folder. The engine and the reader are also
// given this name when they open the patch.
const std::string kPatchName = "patch2.0.16.qd4";

// Writes each entry of the map as one file below strRoot. Keys may hold nested, UTF-8 encoded
// folder names.
void WriteTree(const std::string& strRoot, const Tree& tree)
{
    // The root is made first, so an empty tree still leaves an existing folder that can be listed
    // and copied.
    fs::create_directories(strRoot);
    for (const auto& [strPath, content] : tree)
        WriteFile(strRoot + "/" + strPath, content);
}

// Both trees list the same entries and every file holds the same bytes.
void ExpectSameTree(const std::string& strActual, const std::string& strExpected)
{
    // Entries ending in '/' are folders. The listings must match exactly, folders included, before
    // any content is compared.
    const std::vector<std::string> entries = ListTree(strExpected);
    // ASSERT ends this helper on a listing mismatch, so no file is read when the trees differ in
    // shape.
    ASSERT_EQ(ListTree(strActual), entries);
    for (const std::string& strEntry : entries) {
        if (strEntry.back() == '/')
            continue;
        // Comparing with == inside EXPECT_TRUE reports only the entry name on a mismatch, never
        // the bytes, which may be large or binary.
        EXPECT_TRUE(ReadFile(strActual + "/" + strEntry) == ReadFile(strExpected + "/" + strEntry))
            << strEntry << " differs";
    }
}

// Every path lives under one scratch folder: the old tree, the new tree, the game copy the engine
// patches, and the patch file itself.
class MakePatchTest : public ::testing::Test {
protected:
    std::string OldDir() const { return m_scratch / "old"; }
    std::string NewDir() const { return m_scratch / "new"; }
    std::string GameDir() const { return m_scratch / "game"; }
    std::string PatchPath() const { return m_scratch / kPatchName; }

    // The defaults are block size 9, one thread and a manifest. Each call writes over the same
    // PatchPath, so only the last patch made is read back.
    CMakeSummary Make(int nBlockSize = 9, unsigned nThreads = 1, bool bManifest = true)
    {
        CMakeOptions options;
        options.strOldDir = OldDir();
        options.strNewDir = NewDir();
        options.nBuild = kBuild;
        options.strOutput = PatchPath();
        options.nBlockSize = nBlockSize;
        options.nThreads = nThreads;
        options.bManifest = bManifest;
        return MakePatch(options);
    }

    // Applies the made patch to a fresh copy of the old tree.
    void ApplyToCopyOfOld()
    {
        // The game folder is rebuilt from the old tree each time, so no earlier application can
        // leave files behind.
        fs::remove_all(GameDir());
        fs::copy(OldDir(), GameDir(), fs::copy_options::recursive);
        CRecordingUi ui;
        // The engine is pointed at the scratch folder to find the patch by name. The game folder
        // is passed with a trailing slash.
        EXPECT_TRUE(ApplyPatchInSession(ui, kPatchName, 0x02000000u | kBuild, m_scratch.Path(), GameDir() + "/"));
        // The first message is streamed only when the check fails, that is, when at least one
        // message exists.
        EXPECT_TRUE(ui.m_messages.empty()) << ui.m_messages.front().strText;
    }

    // Both trees also get the update.ini of their version, as a publisher's do.
    CMakeSummary RoundTrip(Tree oldTree, Tree newTree)
    {
        fs::remove_all(OldDir());
        fs::remove_all(NewDir());
        // emplace leaves any update.ini the caller already put in a tree as it is. These files use
        // CRLF line ends and versions 2.0.15 and 2.0.16.
        oldTree.emplace("update.ini", "[Setting]\r\nVersion=2.0.15\r\n");
        newTree.emplace("update.ini", "[Setting]\r\nVersion=2.0.16\r\n");
        WriteTree(OldDir(), oldTree);
        WriteTree(NewDir(), newTree);
        // The patch is made with the default block size, thread count and manifest.
        CMakeSummary summary = Make();
        ApplyToCopyOfOld();
        ExpectSameTree(GameDir(), NewDir());
        return summary;
    }

    // The records of the made patch, as (type, name as stored).
    std::vector<std::pair<std::uint32_t, std::string>> Records()
    {
        // The reader is opened with the same value and name that the engine gets, so a mismatch
        // there also fails here.
        CPatchReader reader(0x02000000u | kBuild, kPatchName);
        EXPECT_TRUE(reader.Open(PatchPath())) << reader.GetError();
        std::vector<std::pair<std::uint32_t, std::string>> records;
        // ReadUpdateSec yields one record at a time and a null pointer when it stops. The record's
        // first four bytes decode to its type.
        while (const unsigned char* p = reader.ReadUpdateSec())
            records.emplace_back(DecodeFixed32(p), reinterpret_cast<const char*>(p + UpdateSec::kNameOffset));
        // Tells a stop at the true end from a stop on an error.
        EXPECT_TRUE(reader.IsEnd()) << reader.GetError();
        return records;
    }

    // A fresh scratch folder per test, holding all four paths above.
    CScratchDir m_scratch;
};

// Gives the same n bytes for the same seed. This lets a case build an old file and its edited new
// copy from one base, and keeps RandomTrees repeatable.
std::string Bytes(std::size_t n, std::mt19937::result_type nSeed)
{
    std::mt19937 rng(nSeed);
    std::string str(n, '\0');
    // Each byte keeps only the low 8 bits of a 32-bit draw.
    for (char& c : str)
        c = static_cast<char>(rng());
    return str;
}

// Overwrites bytes in place without shifting the rest. For example, With(big, 39999, "!") changes
// only the last of 40000 bytes and keeps the length.
std::string With(std::string str, std::size_t nPos, const std::string& strBytes)
{
    return str.replace(nPos, strBytes.size(), strBytes);
}

// One hand-built pair of trees and the counts the summary must give for it.
struct CHandMadeCase {
    const char* pszWhat;
    Tree oldTree;
    Tree newTree;
    // RoundTrip adds update.ini to both trees with differing versions, so each case counts it once
    // as modified. For example, readme plus three new files gives 3 new, 1 modified and 1
    // unchanged.
    std::size_t nNew, nReplaced, nModified, nUnchanged; // update.ini is one of the MODI
};

TEST_F(MakePatchTest, HandMadeTreesRoundTrip)
{
    // 40000 random bytes, long enough for edits at the start, middle and end to fall far apart.
    // The second string is highly compressible text.
    const std::string big = Bytes(40000, 1);
    const std::string text(5000, 'x');
    const CHandMadeCase cases[] = {
        {"new GBK names in new nested directories",
         {{"readme", "a"}},
         {{"readme", "a"}, {"数据/地图/第一关.map", "地图"}, {"数据/说明.txt", "说明"}, {"a/b/c/d/e.bin", big}},
         3, 0, 1, 1},
        {"names in GBK's user-defined areas (U+E000, U+E4C5, U+E765)",
         {{"readme", "a"}},
         {{"readme", "a"}, {"\xEE\x80\x80/\xEE\x93\x85\xEE\x9D\xA5.dat", "private"}},
         1, 0, 1, 1},
        {"empty files: new, emptied, filled",
         {{"emptied", "content"}, {"filled", ""}},
         {{"emptied", ""}, {"filled", "content"}, {"新建/空.txt", ""}},
         1, 2, 1, 0},
        {"one byte changed at the start, the middle and the end",
         {{"first", big}, {"middle", big}, {"last", big}},
         {{"first", With(big, 0, "\x01")}, {"middle", With(big, 20000, "?")}, {"last", With(big, 39999, "!")}},
         0, 0, 4, 0},
        {"grow by bytes, grow by zeros, shrink, shrink and change",
         {{"grow", big}, {"zeros", text}, {"shrink", big}, {"both", big}},
         {{"grow", big + "tail"}, {"zeros", text + std::string(3000, '\0')}, {"shrink", big.substr(0, 100)},
          {"both", With(big.substr(0, 30000), 10, "changed")}},
         0, 0, 5, 0},
        {"everything changed",
         {{"all", big}, {"tiny", "ab"}},
         {{"all", Bytes(40000, 2)}, {"tiny", "ac"}},
         0, 2, 1, 0},
        {"changes near each other and far apart",
         {{"f", big}},
         {{"f", With(With(With(big, 100, "A"), 109, "B"), 30000, "C")}},
         0, 0, 2, 0},
    };
    // All cases share one fixture, and RoundTrip clears the old and new folders before each.
    for (const CHandMadeCase& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        CMakeSummary summary = RoundTrip(c.oldTree, c.newTree);
        EXPECT_EQ(summary.nNew, c.nNew);
        EXPECT_EQ(summary.nReplaced, c.nReplaced);
        EXPECT_EQ(summary.nModified, c.nModified);
        EXPECT_EQ(summary.nUnchanged, c.nUnchanged);
        // No word on these trees but on new top-level folders, which only
        // the Windows program cannot make.
        for (const std::string& strWarning : summary.warnings)
            EXPECT_NE(strWarning.find(": needs the new top-level folder "), std::string::npos) << strWarning;
        // The size the summary reports must match the file on disk.
        EXPECT_EQ(summary.nFileBytes, fs::file_size(PatchPath()));
    }
}

// New bytes differ from 64 bytes of 'o' at the listed positions, and further bytes may follow
// after byte 64.
struct CRunCase {
    std::vector<std::size_t> differing; // positions where the new bytes differ
    std::size_t nPastEnd;               // new bytes after the 64 old ones
    // Expected runs as (start, length), in the order the callback receives them.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
};

// An element's head costs 8 bytes, so runs 8 bytes apart are cheaper merged
// and runs 9 apart are not; bytes past the old end are always written. Fed in
// one piece or byte by byte, alike.
TEST(EditRunFinderTest, MergesRunsWhoseGapCostsNoMoreThanAHead)
{
    // Gap rule traced: positions 0 and 9 leave 8 equal bytes between them, so they merge into
    // (0,10). Positions 0 and 10 leave 9, so they stay apart. A difference at 55 reaches byte 64
    // across 8 equal bytes and merges with the 10 bytes past the end into (55,19). At 54 the gap
    // is 9, so the past-end run stands alone.
    const CRunCase cases[] = {
        {{}, 0, {}},
        {{5}, 0, {{5, 1}}},
        {{0, 9}, 0, {{0, 10}}},
        {{0, 10}, 0, {{0, 1}, {10, 1}}},
        {{3, 4, 5, 20, 29, 39}, 0, {{3, 3}, {20, 10}, {39, 1}}},
        {{}, 7, {{64, 7}}},
        {{60}, 10, {{60, 14}}},
        {{55}, 10, {{55, 19}}},
        {{54}, 10, {{54, 1}, {64, 10}}},
    };
    for (const CRunCase& c : cases) {
        // Differing bytes are written as 'n', so every listed position really differs from the old
        // 'o'.
        const std::string oldBytes(64, 'o');
        std::string newBytes = oldBytes;
        for (std::size_t n : c.differing)
            newBytes[n] = 'n';
        // Each case is fed twice: all 64 bytes in one call, then one byte per call. The runs and
        // sizes must agree.
        for (std::size_t nPiece : {oldBytes.size(), std::size_t(1)}) {
            std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
            CEditRunFinder finder([&](std::uint64_t s, std::uint64_t n) { runs.emplace_back(s, n); });
            for (std::size_t i = 0; i < oldBytes.size(); i += nPiece)
                finder.Feed(reinterpret_cast<const unsigned char*>(oldBytes.data()) + i,
                            reinterpret_cast<const unsigned char*>(newBytes.data()) + i, nPiece);
            // Past-end bytes are fed in pieces of the same size, with the last piece cut to what
            // remains.
            for (std::size_t i = 0; i < c.nPastEnd; i += nPiece)
                finder.FeedPastOldEnd(std::min(nPiece, c.nPastEnd - i));
            finder.Finish();
            EXPECT_EQ(runs, c.runs);
            // The list size is 8 per run plus the run's length. For example,
            // {(3,3),(20,10),(39,1)} gives 11+18+9 = 38.
            std::uint64_t nSize = 0;
            for (const auto& run : c.runs)
                nSize += 8 + run.second;
            EXPECT_EQ(finder.ListSize(), nSize);
        }
    }
}

// Trees from a seeded generator: files are added, kept, edited in places,
// grown, cut and replaced; names mix GBK characters and nested levels.
Tree RandomTree(std::mt19937& rng)
{
    // Five folders times six names gives 30 possible paths. A path drawn twice is overwritten, so
    // a tree can hold fewer than nFiles files.
    static const char* const dirs[] = {"data", "地图", "音效/环境", "bin", "界面/图标/小"};
    static const char* const names[] = {"a.dat", "说明.txt", "角色.pak", "x.bin", "配置.ini", "空"};
    Tree tree;
    // Between 3 and 12 draws.
    const int nFiles = 3 + static_cast<int>(rng() % 10);
    for (int i = 0; i < nFiles; ++i) {
        std::string strPath = std::string(dirs[rng() % 5]) + "/" + names[rng() % 6];
        // One in four sizes is 0. Of the rest, one in three is below 300000 and the others are
        // below 3000.
        std::size_t nSize = rng() % 4 == 0 ? 0 : rng() % 3 == 0 ? rng() % 300000 : rng() % 3000;
        // Content is either random bytes or one repeated letter from 'a' to 'c'. This gives both
        // poorly and highly compressible files.
        std::string content = rng() % 2 ? Bytes(nSize, rng()) : std::string(nSize, static_cast<char>('a' + rng() % 3));
        tree[strPath] = content;
    }
    return tree;
}

std::string Mutate(std::string content, std::mt19937& rng)
{
    // Seven outcomes: unchanged, scattered bytes flipped, a range rewritten, random bytes
    // appended, zeros appended, cut short, or replaced whole.
    switch (rng() % 7) {
    case 0:
        return content;
    case 1: // a few bytes here and there
        // XOR with a value from 1 to 255 changes the byte it hits. An empty file stops the loop at
        // once.
        for (int n = 1 + static_cast<int>(rng() % 6); n > 0 && !content.empty(); --n)
            content[rng() % content.size()] ^= static_cast<char>(1 + rng() % 255);
        return content;
    case 2: // a range rewritten
        if (!content.empty()) {
            // The range starts inside the content and is clamped to its end, so the length never
            // changes.
            std::size_t nAt = rng() % content.size();
            // Up to 4999 bytes, fewer near the end.
            std::size_t n = std::min<std::size_t>(content.size() - nAt, rng() % 5000);
            content.replace(nAt, n, Bytes(n, rng()));
        }
        return content;
    case 3:
        return content + Bytes(rng() % 4000, rng());
    case 4:
        return content + std::string(rng() % 4000, '\0');
    case 5:
        // A non-empty file always gets shorter, because the cut point is below its size. An empty
        // one stays empty.
        return content.substr(0, content.empty() ? 0 : rng() % content.size());
    default:
        // Case 6: fresh random bytes of up to 4999, unrelated to the old content.
        return Bytes(rng() % 5000, rng());
    }
}

// A random old tree, and a new one that changes its files and adds others.
std::pair<Tree, Tree> RandomTrees(std::mt19937& rng)
{
    // No old file is dropped: each old path reappears in the new tree, mutated.
    Tree oldTree = RandomTree(rng);
    Tree newTree;
    for (const auto& [strPath, content] : oldTree)
        newTree[strPath] = Mutate(content, rng);
    // A second random tree adds only paths that are still free. A path it shares with the old tree
    // keeps its mutated content.
    for (const auto& [strPath, content] : RandomTree(rng))
        newTree.emplace(strPath, content);
    return {oldTree, newTree};
}

TEST_F(MakePatchTest, RandomTreesRoundTripAndMakeTheSameBytesTwice)
{
    // Seeds 1 to 25 each give their own pair of trees.
    for (std::mt19937::result_type nSeed = 1; nSeed <= 25; ++nSeed) {
        SCOPED_TRACE("seed " + std::to_string(nSeed));
        std::mt19937 rng(nSeed);
        const auto [oldTree, newTree] = RandomTrees(rng);
        RoundTrip(oldTree, newTree);
        const std::string first = ReadFile(PatchPath());
        // A patch with another block size, from 1 to 9, overwrites the first. The default patch
        // made after it must match the first byte for byte, so an earlier patch at the output path
        // has no effect on the result.
        Make(static_cast<int>(1 + nSeed % 9));
        Make();
        EXPECT_TRUE(ReadFile(PatchPath()) == first);

        // Sorted by name, but update.ini (which every tree has) comes last:
        // the installation names the new version only once it holds the rest.
        const auto records = Records();
        // The list cannot be empty, because every tree has an update.ini whose version changes.
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back().second, "update.ini");
        // Checks the records before the last in strictly rising order, which also rules out a name
        // stored twice. With four records it compares pairs 0–1 and 1–2; record 3 is update.ini.
        for (std::size_t i = 2; i < records.size(); ++i)
            EXPECT_LT(records[i - 2].second, records[i - 1].second);
    }
}

// Blocks compressed side by side, trees listed and files hashed and
// compared ahead on the threads: the bytes of the patch do not depend on
// the thread count.
TEST_F(MakePatchTest, AnyThreadCountMakesTheSameBytes)
{
    // Fixed seeds, so every thread count sees the same trees.
    std::mt19937 rng(77);
    auto [oldTree, newTree] = RandomTrees(rng);
    // Enough for several blocks at -1, with runs across their boundaries.
    newTree["big/random.bin"] = Bytes(250000, 78);
    newTree["big/zeros.bin"] = std::string(700000, '\0');
    newTree["big/text.txt"] = std::string(300000, 'x') + Bytes(1000, 79);
    // The old copy differs from the new one only in the 7 bytes written at position 1000.
    oldTree["big/random.bin"] = With(Bytes(250000, 78), 1000, "changed");
    // Edited every 20th byte: more runs than are kept for the writer, which
    // finds them again.
    std::string spread = Bytes(300000, 80);
    oldTree["big/spread.bin"] = spread;
    // Flipping every 20th byte gives 15000 differences, each 19 equal bytes from the next. That is
    // more than 8, so none of them merge.
    for (std::size_t i = 0; i < spread.size(); i += 20)
        spread[i] ^= 1;
    newTree["big/spread.bin"] = spread;
    // Many small files under nested GBK folders, for many groups examined
    // ahead of the writer: unchanged, edited in place, new and replaced.
    for (int i = 0; i < 400; ++i) {
        // The folder name switches with i's parity and then varies with i modulo 7. This spreads
        // the files across 14 nested GBK folders.
        const std::string strPath = std::string(i % 2 ? "地图/区域" : "界面/图标") + std::to_string(i % 7) + "/文件" +
                                    std::to_string(i) + ".dat";
        // Sizes run from 100 to 3099 bytes. For example, i = 100 gives 3700 % 3000 + 100 = 800.
        const std::string content = Bytes(100 + static_cast<std::size_t>(i) * 37 % 3000, 1000 + i);
        // i % 5 == 3 is new only. Otherwise 2 is edited at its midpoint, 4 is replaced by random
        // bytes of the same size, and 0 and 1 stay the same.
        if (i % 5 != 3)
            oldTree[strPath] = content;
        if (i % 5 == 2)
            newTree[strPath] = With(content, content.size() / 2, "edit");
        else if (i % 5 == 4)
            newTree[strPath] = Bytes(content.size(), 2000 + i);
        else
            newTree[strPath] = content;
    }
    const CMakeSummary summary = RoundTrip(oldTree, newTree);
    // The 400 files alone give exactly 80 edited, 80 replaced and 160 unchanged. Each strict bound
    // therefore needs at least one more from the rest of the trees.
    ASSERT_GT(summary.nBodyBytes, 1000000u);
    ASSERT_GT(summary.nModified, 80u);
    ASSERT_GT(summary.nReplaced, 80u);
    ASSERT_GT(summary.nUnchanged, 160u);

    // Four settings. Within each, the single-thread patch is the reference that every other thread
    // count must match.
    for (const bool bManifest : {true, false}) {
        for (const int nBlockSize : {1, 9}) {
            SCOPED_TRACE("block size " + std::to_string(nBlockSize) + (bManifest ? "" : ", no manifest"));
            const auto make = [&](unsigned nThreads) {
                Make(nBlockSize, nThreads, bManifest);
                return ReadFile(PatchPath());
            };
            // The patch is re-made at every step, so each comparison reads a newly written file.
            const std::string one = make(1);
            for (const unsigned nThreads : {2u, 3u, 8u})
                EXPECT_TRUE(make(nThreads) == one) << nThreads << " threads";
        }
    }
}

// A file of 2 GiB, sparse so that it costs no disk.
void WriteHugeFile(const std::string& strPath)
{
    // The file is created empty first, then extended.
    WriteFile(strPath, "");
    // 1 << 31 is 2147483648 bytes.
    fs::resize_file(strPath, std::uintmax_t(1) << 31);
}

struct CErrorCase {
    const char* pszWhat;
    // Gets the old and the new root, after both already hold a small valid tree.
    std::function<void(const std::string& strOld, const std::string& strNew)> setUp;
    // Matched as a substring of the error message.
    const char* pszNamed; // what the message must name
};

TEST_F(MakePatchTest, TreesThatCannotBeCarriedAreErrorsAndLeaveNoFile)
{
    const CErrorCase cases[] = {
        {"a name GBK cannot hold",
         [](const std::string&, const std::string& n) { WriteFile(n + "/数据/smile😀.txt", "x"); }, "smile"},
        {"a name with a backslash",
         [](const std::string&, const std::string& n) { WriteFile(n + "/a\\b.txt", "x"); }, "a\\b.txt"},
        {"a symbolic link in the new tree",
         [](const std::string&, const std::string& n) { fs::create_symlink("/etc/passwd", n + "/link"); }, "link"},
        {"a symbolic link in the old tree",
         [](const std::string& o, const std::string&) { fs::create_directory_symlink("/", o + "/root"); }, "root"},
        {"a file of 2 GiB",
         [](const std::string&, const std::string& n) { WriteHugeFile(n + "/huge.pak"); }, "huge.pak"},
        {"a file where the old tree has a directory",
         [](const std::string& o, const std::string& n) {
             WriteFile(o + "/thing/inner", "x");
             WriteFile(n + "/thing", "x");
         },
         "thing"},
        {"a directory where the old tree has a file",
         [](const std::string& o, const std::string& n) {
             WriteFile(o + "/thing", "x");
             WriteFile(n + "/thing/inner", "x");
         },
         "thing"},
        {"names that differ only in case",
         [](const std::string&, const std::string& n) {
             WriteFile(n + "/Data/a.txt", "x");
             WriteFile(n + "/data/b.txt", "x");
         },
         "/data"},
        // Names Windows cannot hold, or would hold under another name.
        {"a device", [](const std::string&, const std::string& n) { WriteFile(n + "/CON", "x"); }, "/CON"},
        {"a device with an extension in a folder",
         [](const std::string&, const std::string& n) { WriteFile(n + "/data/nul.txt", "x"); }, "data/nul.txt"},
        {"a device as a folder",
         [](const std::string&, const std::string& n) { WriteFile(n + "/Com1/a.txt", "x"); }, "Com1/a.txt"},
        {"a colon", [](const std::string&, const std::string& n) { WriteFile(n + "/a:b", "x"); }, "a:b"},
        {"a star", [](const std::string&, const std::string& n) { WriteFile(n + "/a*b", "x"); }, "a*b"},
        {"a control character",
         [](const std::string&, const std::string& n) { WriteFile(n + "/a\x01z", "x"); }, "a\x01z"},
        {"a trailing dot", [](const std::string&, const std::string& n) { WriteFile(n + "/a.txt.", "x"); }, "a.txt."},
        {"a folder with a trailing blank",
         [](const std::string&, const std::string& n) { WriteFile(n + "/dir /a.txt", "x"); }, "dir /a.txt"},
        {"a name of the program's own",
         [](const std::string&, const std::string& n) { WriteFile(n + "/.qd4patch-journal/x", "x"); },
         ".qd4patch-journal/x"},
    };
    // Each case runs twice: once with no file at the output path, once with an earlier patch there
    // that must survive the failed make.
    for (bool bEarlierPatch : {false, true}) {
        for (const CErrorCase& c : cases) {
            SCOPED_TRACE(c.pszWhat);
            fs::remove_all(OldDir());
            fs::remove_all(NewDir());
            WriteTree(OldDir(), {{"keep.txt", "same"}});
            WriteTree(NewDir(), {{"keep.txt", "same"}, {"new.txt", "new"}});
            c.setUp(OldDir(), NewDir());
            fs::remove(PatchPath());
            // The earlier file is written after setUp, so only the make itself can touch it.
            if (bEarlierPatch)
                WriteFile(PatchPath(), "an earlier patch");
            try {
                Make();
                ADD_FAILURE() << "no error";
            } catch (const CMakeError& e) {
                // A make that throws anything other than CMakeError escapes the loop and fails the
                // test.
                EXPECT_NE(std::string(e.what()).find(c.pszNamed), std::string::npos) << e.what();
            }
            if (bEarlierPatch) {
                EXPECT_EQ(ReadFile(PatchPath()), "an earlier patch");
            } else {
                EXPECT_FALSE(Exists(PatchPath()));
            }
            // The scratch listing must hold the two trees' entries plus the old and new folders
            // themselves, and the earlier patch if one was written. Any leftover file from the
            // failed make breaks the count.
            EXPECT_EQ(ListTree(m_scratch.Path()).size(), ListTree(OldDir()).size() + ListTree(NewDir()).size() + 2 +
                                                             (bEarlierPatch ? 1 : 0))
                << "something was left beside the patch";
        }
    }
}

TEST_F(MakePatchTest, WhatAPatchCannotCarryIsListedAsWarnings)
{
    // Both trees carry version 2.0.15 with LF line ends, so the new tree's update.ini draws the
    // version warning.
    const std::string strIni = "[Setting]\nVersion=2.0.15\n";
    // olddir is present only in the old tree. gone.txt has no same-named match in the new tree but
    // meets Gone.TXT there, which differs only in case.
    WriteTree(OldDir(), {{"gone.txt", "old"}, {"stays.txt", "same"}, {"olddir/gone.bin", "x"}, {"update.ini", strIni}});
    fs::create_directories(OldDir() + "/emptyold");
    WriteTree(NewDir(), {{"stays.txt", "same"}, {"Gone.TXT", "renamed"}, {"update.ini", strIni}});
    fs::create_directories(NewDir() + "/新的空目录");

    // No ApplyToCopyOfOld here until the warnings are checked. A make that warns still succeeds.
    CMakeSummary summary = Make();
    std::string strAll;
    for (const std::string& str : summary.warnings)
        strAll += str + "\n";
    for (const char* psz : {"olddir/gone.bin: only in the old tree",
                            "emptyold: an empty directory only in the old tree", "新的空目录: an empty directory",
                            "Gone.TXT: will keep the name gone.txt",
                            "update.ini: says version 2.0.15, not 2.0.16"})
        EXPECT_NE(strAll.find(psz), std::string::npos) << psz << " missing in\n" << strAll;
    // Exactly five warnings. stays.txt, which is unchanged, draws none.
    EXPECT_EQ(summary.warnings.size(), 5u) << strAll;

    // The renamed file lands on the old name, as on the game's platform.
    ApplyToCopyOfOld();
    // The new content lands under the old spelling of the name.
    EXPECT_EQ(ReadFile(GameDir() + "/gone.txt"), "renamed");
    // Files found only in the old tree stay in place after applying.
    EXPECT_EQ(ReadFile(GameDir() + "/olddir/gone.bin"), "x");
}

// The original Windows program makes every folder of a new file but the
// outermost: make names the first file of each new top-level folder, and
// the patch still lands whole here.
TEST_F(MakePatchTest, ANewTopLevelFolderIsNamedInAWarning)
{
    // data/new lies under an existing top-level folder, and top.txt is a file, so neither is
    // warned about.
    const CMakeSummary summary =
        RoundTrip({{"data/a.txt", "a"}},
                  {{"data/a.txt", "a"}, {"data/new/b.txt", "b"}, {"top.txt", "t"}, {"extra/y.txt", "y"},
                   {"extra/x.txt", "x"}, {"more/deep/z.txt", "z"}});
    // Each warning starts with the full path in the new tree. extra is named by x.txt, the first
    // in sorted order, and more is named by deep/z.txt, not by its folder.
    EXPECT_EQ(summary.warnings,
              (std::vector<std::string>{NewDir() + "/extra/x.txt: needs the new top-level folder extra, which the "
                                                     "original Windows program does not make: an update by it fails "
                                                     "at this file",
                                        NewDir() + "/more/deep/z.txt: needs the new top-level folder more, which the "
                                                   "original Windows program does not make: an update by it fails "
                                                   "at this file"}));
}

// A name that differs from the old one only in case is the old file to the
// game's platform: an edit, or nothing when unchanged, under the old name,
// with one warning for the outermost such name.
TEST_F(MakePatchTest, ANameChangedOnlyInCaseIsTheOldFile)
{
    const std::string strBig = Bytes(40000, 3);
    const std::string strIni = "[Setting]\nVersion=2.0.16\n";
    // Each case pairs its trees with the records and the single warning they must produce.
    const struct {
        const char* pszWhat;
        Tree oldTree;
        Tree newTree;
        // The order here follows the stored names: "DIR/new.bin" sorts before "dir/x.bin" because
        // 'D' comes before 'd'. The new file keeps the new folder spelling in its record, yet
        // still lands in dir.
        std::vector<std::pair<std::uint32_t, std::string>> records; // update.ini left out
        std::string strWarning;
        Tree game; // what the game holds afterwards, update.ini left out
    } cases[] = {
        {"one byte changed", {{"Data.bin", strBig}}, {{"DATA.bin", With(strBig, 5, "!")}}, {{MODI, "Data.bin"}},
         "DATA.bin: will keep the name Data.bin of the old tree", {{"Data.bin", With(strBig, 5, "!")}}},
        {"unchanged", {{"Same.bin", strBig}}, {{"SAME.bin", strBig}}, {},
         "SAME.bin: will keep the name Same.bin of the old tree", {{"Same.bin", strBig}}},
        {"all of it changed", {{"a.txt", "old"}}, {{"A.TXT", "new!"}}, {{ADDF, "a.txt"}},
         "A.TXT: will keep the name a.txt of the old tree", {{"a.txt", "new!"}}},
        {"a folder renamed",
         {{"dir/x.bin", strBig}, {"dir/same.bin", "same"}},
         {{"DIR/x.bin", With(strBig, 7, "?")}, {"DIR/same.bin", "same"}, {"DIR/new.bin", "new"}},
         {{ADDF, "DIR/new.bin"}, {MODI, "dir/x.bin"}},
         "DIR: will keep the name dir of the old tree",
         {{"dir/x.bin", With(strBig, 7, "?")}, {"dir/same.bin", "same"}, {"dir/new.bin", "new"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        fs::remove_all(OldDir());
        fs::remove_all(NewDir());
        WriteTree(OldDir(), c.oldTree);
        WriteTree(NewDir(), c.newTree);
        // The versions differ here, so update.ini draws no warning and the one allowed warning is
        // the case change.
        WriteFile(OldDir() + "/update.ini", "[Setting]\nVersion=2.0.15\n");
        WriteFile(NewDir() + "/update.ini", strIni);

        const CMakeSummary summary = Make();
        // One warning even in the folder case, naming DIR rather than each file below it.
        ASSERT_EQ(summary.warnings.size(), 1u);
        EXPECT_NE(summary.warnings[0].find(c.strWarning), std::string::npos) << summary.warnings[0];
        std::vector<std::pair<std::uint32_t, std::string>> records = Records();
        ASSERT_FALSE(records.empty());
        // update.ini is always last and stored as a modification.
        EXPECT_EQ(records.back(), (std::pair<std::uint32_t, std::string>{MODI, "update.ini"}));
        // Dropped, so the rest can be compared with the case's list, which leaves update.ini out.
        records.pop_back();
        EXPECT_EQ(records, c.records);

        ApplyToCopyOfOld();
        // The expected game also holds the new update.ini.
        Tree game = c.game;
        game.emplace("update.ini", strIni);
        std::vector<std::string> files;
        for (const std::string& strEntry : ListTree(GameDir()))
            if (strEntry.back() != '/')
                files.push_back(strEntry);
        // Counting files only, so a second, differently cased copy of a file would also fail.
        ASSERT_EQ(files.size(), game.size());
        for (const auto& [strPath, content] : game)
            EXPECT_TRUE(ReadFile(GameDir() + "/" + strPath) == content) << strPath;
    }
}

// 0 for success or help, 2 for bad or missing arguments, 1 for a failure while making.
TEST_F(MakePatchTest, CommandLineStatus)
{
    WriteTree(OldDir(), {{"a", "1"}});
    WriteTree(NewDir(), {{"a", "2"}});
    // The patch is written outside both trees unless a case chooses otherwise.
    const std::string strOut = PatchPath();
    const struct {
        Args args;
        int nStatus;
    } cases[] = {
        {{OldDir(), NewDir(), "16", "-o", strOut, "-5"}, 0},
        {{"--help"}, 0},
        {{OldDir(), NewDir(), "16"}, 2},
        {{OldDir(), NewDir(), "-o", strOut}, 2},
        {{OldDir(), NewDir(), "0", "-o", strOut}, 2},
        {{OldDir(), NewDir(), "65536", "-o", strOut}, 2},
        {{OldDir(), NewDir(), "1x", "-o", strOut}, 2},
        {{OldDir(), NewDir(), "16", "-o", strOut, "-0"}, 2},
        {{OldDir(), NewDir(), "16", "-o", strOut, "--threads", "3"}, 0},
        {{OldDir(), NewDir(), "16", "-o", strOut, "--threads", "0"}, 2},
        {{OldDir(), NewDir(), "16", "-o", strOut, "--threads", "65"}, 2},
        {{OldDir(), NewDir(), "16", "-o", strOut, "--threads", "+2"}, 2},
        {{OldDir(), NewDir() + "/missing", "16", "-o", strOut}, 1},
        {{OldDir(), NewDir(), "16", "-o", NewDir() + "/" + kPatchName}, 1},
    };
    // Each case reuses the same trees and the same output path.
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        Args args = c.args;
        // The subcommand comes first, then the case's arguments.
        args.insert(args.begin(), "make");
        EXPECT_EQ(RunCommandLine(args), c.nStatus);
    }
    // An output inside the new tree fails with status 1 and must leave no patch there.
    EXPECT_FALSE(Exists(NewDir() + "/" + kPatchName));
}

// -1 .. -9 choose bzip2's block size as bzip2 does: the last one counts.
TEST_F(MakePatchTest, BlockSizeFlags)
{
    // Trees differ in one file, so each make has something to carry.
    WriteTree(OldDir(), {{"a", "1"}});
    WriteTree(NewDir(), {{"a", "2"}});
    const struct {
        Args flags;
        // The fourth byte of the stream head is the block size digit. With no flag it is 9.
        char cBlockSize; // in the bzip2 stream's head, "BZh9"
    } cases[] = {{{}, '9'}, {{"-1"}, '1'}, {{"-5", "-3"}, '3'}, {{"-2", "-7"}, '7'}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.flags));
        Args args = {"make", OldDir(), NewDir(), "16", "-o", PatchPath()};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        ASSERT_EQ(RunCommandLine(args), 0);
        // The bzip2 stream is read right after the fixed header of PatchHeader::kSize bytes.
        EXPECT_EQ(ReadFile(PatchPath()).substr(PatchHeader::kSize, 4), std::string("BZh") + c.cBlockSize);
    }
}

} // namespace
