/*
 * Tests how single ADDF and MODI patch records are applied to a scratch game directory. Records
 * are built byte by byte with RawRecord, Addf, Modi and EditList, and the UpdateSec fixture
 * applies them through ApplyRecordInSession inside a CGameDirSession. Each test then checks the
 * tree, contents, modes and owners, and the messages a CRecordingUi collected. CFaultyPosix and
 * its CFolderPermissions subclass make chosen system calls fail, or count writes and syncs, to
 * show that a failure takes the record's earlier changes back and that nearby edits share writes.
 * An invalid record only shows kInvalid and touches nothing; file errors come back either as a
 * shown message or as a thrown CFileException.
 */
#include "engine/apply/UpdateSec.h"

#include "engine/format/PatchFormat.h"
#include "engine/format/PatchWriter.h"
#include "engine/run/GameDirSession.h"
#include "platform/FileError.h"
#include "platform/FileName.h"
#include "platform/MessageStyle.h"
#include "tests/FaultyPosix.h"
#include "tests/SessionRun.h"
#include "tests/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

using namespace qd4;
using namespace qd4::test;
using namespace std::string_literals;

namespace {

// Name handed to the applier as the patch's; kInvalid shows that the invalid-data message starts
// with it.
const char kPatch[] = "patch2.0.5.qd4";
const char kInvalid[] = "patch2.0.5.qd4含有不合法的数据节!";
// Cause suffix that follows a failure message when the file or directory does not exist; a failure
// without a known cause has no suffix.
const std::string kMissing = "\n原因：文件或目录不存在。";

// A record with the name field given whole (its zero included or not).
std::string RawRecord(std::uint32_t dwType, const std::string& strNameField, const std::string& data,
                      std::uint32_t dwFinalLength = 0)
{
    // Layout: type, final length, name-field length, name field, data length, data, each number as
    // Fixed32Bytes. Example: Addf("a", "xy") gives 4+4+4+2+4+2 = 20 bytes, the name field "a\0"
    // counting its zero.
    return Fixed32Bytes(dwType) + Fixed32Bytes(dwFinalLength) + Fixed32Bytes(static_cast<std::uint32_t>(strNameField.size())) +
           strNameField + Fixed32Bytes(static_cast<std::uint32_t>(data.size())) + data;
}

std::string Addf(const std::string& strName, const std::string& data)
{
    // Always adds the name's zero and leaves the final length 0;
    // AddfCreatesFilesAndEveryMissingDirectory shows ADDF ignores that field.
    return RawRecord(ADDF, strName + '\0', data);
}

// One element of a MODI edit list: nSeek moves from where the previous element's data ended, then
// data is written there. Example: {0,"AB"},{0,"CD"},{-4,"xy"} writes AB at 0, CD at 2, then moves
// from 4 back to 0 for xy.
struct CEdit {
    std::int32_t nSeek;
    std::string data;
};

// Each element is seek, count, then count bytes; a negative seek goes in as its 32-bit two's
// complement, so -4 becomes 0xFFFFFFFC.
std::string EditList(const std::vector<CEdit>& edits)
{
    std::string s;
    for (const CEdit& e : edits)
        s += Fixed32Bytes(static_cast<std::uint32_t>(e.nSeek)) + Fixed32Bytes(static_cast<std::uint32_t>(e.data.size())) + e.data;
    return s;
}

// The edit list is the record's data; dwFinalLength is the length the file is cut or extended to
// after every edit.
std::string Modi(const std::string& strName, std::uint32_t dwFinalLength, const std::vector<CEdit>& edits)
{
    return RawRecord(MODI, strName + '\0', EditList(edits), dwFinalLength);
}

// Keeps the setuid, setgid and sticky bits as well as the permissions; a failed stat is a test
// failure and yields 0.
mode_t ModeOf(const std::string& strPath)
{
    struct stat st {};
    EXPECT_EQ(::stat(strPath.c_str(), &st), 0) << strPath;
    return st.st_mode & 07777;
}

// The umask can only be read by setting it, so it is put back at once.
mode_t CurrentUmask()
{
    const mode_t nMask = ::umask(0);
    ::umask(nMask);
    return nMask;
}

// A game directory and what the engine showed while working on it.
class UpdateSec : public ::testing::Test {
protected:
    // Ends in a slash because the expected messages join it directly with the record's name.
    std::string GameDir() const { return m_dir.Path() + "/"; }

    // Opens a fresh session for each call; when the session fails to enter, nothing is applied and
    // false is returned.
    bool Apply(const std::string& rec, const CApplyOptions& options = CApplyOptions())
    {
        CGameDirSession session(m_ui, GameDir(), options);
        return session.IsEntered() && Apply(rec, session);
    }
    // Lets a test share one session, for instance to arm a fault only after the session has
    // entered.
    bool Apply(const std::string& rec, CGameDirSession& session)
    {
        // Exactly the record's bytes, so that a read beyond it is caught by
        // the sanitizers.
        const std::vector<unsigned char> bytes(rec.begin(), rec.end());
        // Only a pointer is passed; the applier finds the record's end from its own length fields.
        return ApplyRecordInSession(m_ui, session, kPatch, bytes.data());
    }

    // Applies a record that must throw a file error, and returns it; where
    // is what Apply takes after the record.
    template <class... Where> CFileException ApplyThrowing(const std::string& rec, Where&&... where)
    {
        // Any other exception escapes to the test; only CFileException is caught and handed back.
        try {
            Apply(rec, std::forward<Where>(where)...);
        } catch (const CFileException& e) {
            return e;
        }
        // When nothing is thrown the test fails, and a none-cause exception is returned so that
        // the caller's cause checks fail too.
        ADD_FAILURE() << "no CFileException";
        return CFileException(CFileException::none);
    }

    // Expected text when ADDF cannot open or create its target; the path is the game directory
    // plus the name as the record wrote it.
    std::string AddfFailed(const std::string& strName) const
    {
        return "增添文件[" + GameDir() + strName + "]失败!\n请确认更新时游戏不在运行。";
    }
    // Expected text when MODI cannot open its target, built the same way as AddfFailed.
    std::string ModiFailed(const std::string& strName) const
    {
        return "打开要更新的文件[" + GameDir() + strName + "]失败!\n请确认更新时游戏不在运行。";
    }

    // Fresh directory for each test; the tests build paths with its / operator.
    CScratchDir m_dir;
    // Collects each shown message with its style, in order; tests compare it with Messages lists.
    CRecordingUi m_ui;
};

using Messages = std::vector<CShownMessage>;

} // namespace

// Every case must be refused before anything changes. The 0444 file shows that a refused MODI does
// not first make its target writable, as a valid one does. The edit cases: a full element followed
// by 4 bytes, half of the next element's 8-byte head; a count of 5 with only 4 bytes behind it;
// and a count of 0xFFFFFFF8 that wraps when added to an offset in 32 bits.
TEST_F(UpdateSec, InvalidRecordsTouchNothing)
{
    const struct {
        const char* pszWhat;
        std::string rec;
    } cases[] = {
        {"unknown type", RawRecord(0x12345678, "old.dat\0"s, "x")},
        {"type in the wrong case", RawRecord(MakeFourCC('a', 'd', 'd', 'f'), "new.dat\0"s, "x")},
        {"parent component", Addf("../escape.dat", "x")},
        {"parent inside the name", Addf("newdir/../old.dat", "x")},
        {"parent behind a backslash", Modi("newdir\\..\\old.dat", 3, {})},
        {"empty name", Addf("", "x")},
        {"only separators", Addf("/\\//", "x")},
        {"only the current directory", Addf("./.", "x")},
        {"name without its zero", RawRecord(MODI, "old.dat", "")},
        {"name field of length 0", RawRecord(ADDF, "", "x")},
        {"not GBK", Addf("\xFF\xFF.dat", "x")},
        {"GBK lead byte without its second byte", Addf("new\x81", "x")},
        {"edit head cut short", RawRecord(MODI, "old.dat\0"s, EditList({{0, "ab"}}) + "\0\0\0\0"s, 3)},
        {"edit count past the list",
         RawRecord(MODI, "old.dat\0"s, Fixed32Bytes(0) + Fixed32Bytes(5) + "abcd", 3)},
        {"edit count that wraps", RawRecord(MODI, "old.dat\0"s, Fixed32Bytes(0) + Fixed32Bytes(0xFFFFFFF8) + "abcd", 3)},
    };
    // The 0444 mode is checked again after each case, alongside the contents.
    WriteFile(m_dir / "old.dat", "original");
    ::chmod((m_dir / "old.dat").c_str(), 0444);
    // Snapshot of names that every case must leave unchanged.
    const std::vector<std::string> before = ListTree(m_dir.Path());

    for (const auto& c : cases) {
        // Cleared so that each case sees its own message only.
        m_ui.m_messages.clear();
        EXPECT_FALSE(Apply(c.rec)) << c.pszWhat;
        EXPECT_EQ(m_ui.m_messages, (Messages{{kInvalid, MB_ICONERROR}})) << c.pszWhat;
        EXPECT_EQ(ListTree(m_dir.Path()), before) << c.pszWhat;
        EXPECT_EQ(ReadFile(m_dir / "old.dat"), "original") << c.pszWhat;
        EXPECT_EQ(ModeOf(m_dir / "old.dat"), 0444u) << c.pszWhat;
    }
}

// Missing directories along the name are created, however deep.
TEST_F(UpdateSec, AddfCreatesFilesAndEveryMissingDirectory)
{
    ASSERT_TRUE(Apply(Addf("a.dat", "top")));
    ASSERT_TRUE(Apply(Addf("new1/new2/b.dat", "nested")));
    // A leading separator is dropped and a backslash separates levels like a slash.
    ASSERT_TRUE(Apply(Addf("/lead\\c.dat", "leading separator, backslash")));
    // A "./" level is ignored, and an empty file is created although the final length says 1234.
    ASSERT_TRUE(Apply(RawRecord(ADDF, "./empty.dat\0"s, "", 1234))); // dwFinalLength is not used
    EXPECT_TRUE(m_ui.m_messages.empty());
    EXPECT_EQ(ListTree(m_dir.Path()), (std::vector<std::string>{"a.dat", "empty.dat", "lead/", "lead/c.dat", "new1/",
                                                               "new1/new2/", "new1/new2/b.dat"}));
    EXPECT_EQ(ReadFile(m_dir / "a.dat"), "top");
    EXPECT_EQ(ReadFile(m_dir / "new1/new2/b.dat"), "nested");
    EXPECT_EQ(ReadFile(m_dir / "lead/c.dat"), "leading separator, backslash");
    EXPECT_EQ(ReadFile(m_dir / "empty.dat"), "");
    // New files get 0666 and new directories 0777, less the umask: with umask 022, 0644 and 0755.
    EXPECT_EQ(ModeOf(m_dir / "a.dat"), 0666u & ~CurrentUmask());
    EXPECT_EQ(ModeOf(m_dir / "new1/new2"), 0777u & ~CurrentUmask());
}

// A whole replacement keeps the old mode and adds owner write: 0440 becomes 0640, 0600 stays. A
// shorter new content leaves nothing of the old tail.
TEST_F(UpdateSec, AddfReplacesWholeKeepingPermissionsWithOwnerWrite)
{
    WriteFile(m_dir / "ro.dat", "a much longer old content");
    ::chmod((m_dir / "ro.dat").c_str(), 0440);
    WriteFile(m_dir / "x.dat", "old");
    ::chmod((m_dir / "x.dat").c_str(), 0600);

    ASSERT_TRUE(Apply(Addf("ro.dat", "short")));
    ASSERT_TRUE(Apply(Addf("x.dat", "")));
    EXPECT_EQ(ReadFile(m_dir / "ro.dat"), "short");
    EXPECT_EQ(ModeOf(m_dir / "ro.dat"), 0640u);
    EXPECT_EQ(ReadFile(m_dir / "x.dat"), "");
    EXPECT_EQ(ModeOf(m_dir / "x.dat"), 0600u);
    // The replacement goes through a temporary name that must be gone afterwards.
    EXPECT_EQ(ListTree(m_dir.Path()), (std::vector<std::string>{"ro.dat", "x.dat"})) << "no temporary file stays";
}

// A replaced file keeps its owner and group where the process may give
// them; where it may not, the file is replaced all the same.
TEST_F(UpdateSec, AddfReplacingKeepsOwnerAndGroup)
{
    // Handing a file to uid 1000 needs root, so the test is skipped otherwise.
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user needs root";
    const struct {
        const char* pszWhat;
        bool bRefused; // the system refuses every change of owner
        uid_t uid;
        gid_t gid;
    } cases[] = {
        {"as root", false, 1000, 1000},
        {"owner refused", true, ::geteuid(), ::getegid()},
    };
    // First case: the replaced file goes back to 1000:1000. Second: FChown fails with EPERM, the
    // file ends up owned by the process, and the replacement still succeeds with mode 0640.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        WriteFile(m_dir / "owned.dat", "the old content");
        ASSERT_EQ(::chown((m_dir / "owned.dat").c_str(), 1000, 1000), 0);
        ::chmod((m_dir / "owned.dat").c_str(), 0640);
        CFaultyPosix posix;
        if (c.bRefused)
            posix.Fail("FChown", EPERM);

        ASSERT_TRUE(Apply(Addf("owned.dat", "new"), posix.Options()));
        struct stat st {};
        ASSERT_EQ(::stat((m_dir / "owned.dat").c_str(), &st), 0);
        EXPECT_EQ(ReadFile(m_dir / "owned.dat"), "new");
        EXPECT_EQ(st.st_uid, c.uid);
        EXPECT_EQ(st.st_gid, c.gid);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
    // A new file is the process's own.
    ASSERT_TRUE(Apply(Addf("fresh.dat", "new")));
    struct stat st {};
    ASSERT_EQ(::stat((m_dir / "fresh.dat").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
}

// A name that is a directory, or one that runs through a regular file, fails at open with
// AddfFailed and no cause; nothing is created.
TEST_F(UpdateSec, AddfOverADirectoryOrThroughAFileFailsToOpen)
{
    WriteFile(m_dir / "sub/keep.dat", "keep");
    WriteFile(m_dir / "file.dat", "file");
    const std::vector<std::string> before = ListTree(m_dir.Path());

    EXPECT_FALSE(Apply(Addf("sub", "x")));
    EXPECT_FALSE(Apply(Addf("file.dat/inner.dat", "x")));
    EXPECT_EQ(m_ui.m_messages, (Messages{{AddfFailed("sub"), MB_ICONERROR},
                                         {AddfFailed("file.dat/inner.dat"), MB_ICONERROR}}));
    EXPECT_EQ(ListTree(m_dir.Path()), before);
    EXPECT_EQ(ReadFile(m_dir / "file.dat"), "file");
}

// Each case traced from position 0. "back before the first": ab at 6, position 8, back 7 to 1 for
// c. "near ones with gaps": a at 1, position 2; +3 to 5 for b, position 6; +2 to 8 for c. Writing
// past the end fills the gap with zeros; the final length then cuts or zero-extends, even through
// just-written bytes.
TEST_F(UpdateSec, ModiAppliesEditsThenTheFinalLength)
{
    const std::string ten = "0123456789";
    const struct {
        const char* pszWhat;
        std::string initial;
        std::uint32_t dwFinalLength;
        std::vector<CEdit> edits;
        std::string expected;
    } cases[] = {
        {"forward from the start", ten, 10, {{3, "ab"}}, "012ab56789"},
        {"adjacent, then back over them", ten, 10, {{0, "AB"}, {0, "CD"}, {-4, "xy"}}, "xyCD456789"},
        {"near ones with gaps", ten, 10, {{1, "a"}, {3, "b"}, {2, "c"}}, "0a234b67c9"},
        {"back before the first", ten, 10, {{6, "ab"}, {-7, "c"}}, "0c2345ab89"},
        {"count 0 only moves", ten, 10, {{2, ""}, {1, "Q"}}, "012Q456789"},
        {"past the end leaves a gap", "0123", 8, {{6, "zz"}}, "0123\0\0zz"s},
        {"empty list cuts", ten, 4, {}, "0123"},
        {"empty list extends", "0123", 6, {}, "0123\0\0"s},
        {"final length cuts what was written", ten, 9, {{8, "abcd"}}, "01234567a"},
        {"final length extends", ten, 12, {{0, "a"}}, "a123456789\0\0"s},
        {"empty file", "", 3, {{1, "x"}}, "\0x\0"s},
    };
    for (const auto& c : cases) {
        WriteFile(m_dir / "m.dat", c.initial);
        EXPECT_TRUE(Apply(Modi("m.dat", c.dwFinalLength, c.edits))) << c.pszWhat;
        EXPECT_EQ(ReadFile(m_dir / "m.dat"), c.expected) << c.pszWhat;
    }
    EXPECT_TRUE(m_ui.m_messages.empty());
}

// Both failures leave the tree as it was; the missing path gets the kMissing cause and the
// directory gets none.
TEST_F(UpdateSec, ModiNeedsAnExistingFile)
{
    WriteFile(m_dir / "dir/keep.dat", "keep");
    WriteFile(m_dir / "ro.dat", "0123");
    ::chmod((m_dir / "ro.dat").c_str(), 0444);

    EXPECT_FALSE(Apply(Modi("missing/a.dat", 3, {{0, "abc"}})));
    EXPECT_FALSE(Apply(Modi("dir", 3, {{0, "abc"}})));
    // The cause follows where there is one to tell.
    EXPECT_EQ(m_ui.m_messages, (Messages{{ModiFailed("missing/a.dat") + kMissing, MB_ICONERROR},
                                         {ModiFailed("dir"), MB_ICONERROR}}));
    EXPECT_EQ(ListTree(m_dir.Path()), (std::vector<std::string>{"dir/", "dir/keep.dat", "ro.dat"}));

    // A read-only file is made writable for good and then edited.
    EXPECT_TRUE(Apply(Modi("ro.dat", 4, {{1, "x"}})));
    EXPECT_EQ(ReadFile(m_dir / "ro.dat"), "0x23");
    EXPECT_EQ(ModeOf(m_dir / "ro.dat"), 0644u);
}

// Each list ends with a seek to a negative or over-32-bit position. "before the start": AB at 0,
// position 2, -3 reaches -1. "beyond 32 bits": two seeks of 0x7FFFFFFF reach 0xFFFFFFFE, and +2
// goes past 32 bits. The exception is thrown with badSeek and no file name, nothing is shown, and
// the earlier edits are undone.
TEST_F(UpdateSec, ASeekBeforeTheStartFailsAndTakesTheEarlierEditsBack)
{
    const struct {
        const char* pszWhat;
        std::vector<CEdit> edits;
    } cases[] = {
        {"before the start", {{0, "AB"}, {-3, "never"}}},
        {"far before the start", {{4, "cd"}, {INT32_MIN, "never"}}},
        {"beyond 32 bits", {{0x7FFFFFFF, ""}, {0x7FFFFFFF, ""}, {2, "never"}}},
    };
    for (const auto& c : cases) {
        WriteFile(m_dir / "m.dat", "0123456789");
        const CFileException e = ApplyThrowing(Modi("m.dat", 20, c.edits));
        EXPECT_EQ(e.m_cause, CFileException::badSeek) << c.pszWhat;
        EXPECT_STREQ(e.what(), "对 一未命名文件 进行查找失败。") << c.pszWhat;
        EXPECT_EQ(ReadFile(m_dir / "m.dat"), "0123456789") << c.pszWhat;
    }
    EXPECT_TRUE(m_ui.m_messages.empty());
    // No journal or temporary entry remains after the undo.
    EXPECT_EQ(ListTree(m_dir.Path()), std::vector<std::string>{"m.dat"});
}

// The edit at 2 is made first; the final length 0x80000000 then fails with badSeek, and the file
// returns to its old bytes.
TEST_F(UpdateSec, FinalLengthOfTwoGigabytesFailsAndTakesTheEditsBack)
{
    WriteFile(m_dir / "m.dat", "0123456789");
    const CFileException e = ApplyThrowing(Modi("m.dat", 0x80000000u, {{2, "ab"}}));
    EXPECT_EQ(e.m_cause, CFileException::badSeek);
    EXPECT_STREQ(e.what(), "对 一未命名文件 进行查找失败。");
    EXPECT_EQ(ReadFile(m_dir / "m.dat"), "0123456789");
}

TEST_F(UpdateSec, GbkNamesLandAsUtf8)
{
    // 更新/文件.txt, and 乗 (81 5C), whose second byte is a backslash.
    ASSERT_TRUE(Apply(Addf("\xB8\xFC\xD0\xC2/\xCE\xC4\xBC\xFE.txt", "gbk")));
    // The name is split into levels after decoding, so the 0x5C byte inside the character does not
    // separate levels.
    ASSERT_TRUE(Apply(Addf("d\\\x81\x5C.dat", "not split")));
    EXPECT_EQ(ListTree(m_dir.Path()),
              (std::vector<std::string>{"d/", "d/乗.dat", "更新/", "更新/文件.txt"}));
    EXPECT_EQ(ReadFile(m_dir / "更新/文件.txt"), "gbk");

    // Messages show the name in UTF-8 with its separators as written.
    EXPECT_FALSE(Apply(Modi("\xB8\xFC\xD0\xC2\\missing.txt", 0, {})));
    // The message keeps the record's backslash rather than turning it into a slash.
    EXPECT_EQ(m_ui.m_messages, (Messages{{ModiFailed("更新\\missing.txt") + kMissing, MB_ICONERROR}}));
}

// Each level is matched against existing entries regardless of case, and the existing spelling is
// kept. A new level under an existing one takes the record's spelling, like Sub. MODI then writes
// N over the first byte.
TEST_F(UpdateSec, ExistingEntriesAreFoundWhateverTheirCase)
{
    WriteFile(m_dir / "Data/File.BIN", "old content");
    ASSERT_TRUE(Apply(Addf("DATA/file.bin", "new content")));
    ASSERT_TRUE(Apply(Modi("data\\FILE.bin", 11, {{0, "N"}})));
    ASSERT_TRUE(Apply(Addf("data/Sub/x.dat", "x")));
    EXPECT_EQ(ListTree(m_dir.Path()), (std::vector<std::string>{"Data/", "Data/File.BIN", "Data/Sub/", "Data/Sub/x.dat"}));
    EXPECT_EQ(ReadFile(m_dir / "Data/File.BIN"), "New content");
}

// Names as Windows resolves them: a level loses its trailing dots and
// blanks, so these names reach the existing file; the name's other bytes are
// judged as the characters they decode to.
TEST_F(UpdateSec, TrailingDotsAndBlanksNameTheSameFile)
{
    // Each name must reach data/a.txt: ADDF writes "xdited" and MODI's E at 0 turns it into
    // "Edited", which proves both records found the same file.
    const char* const names[] = {"data/a.txt.", "data/a.txt ", "data/a.txt. .", "DATA. /A.TXT", "data /a.txt"};
    for (const char* pszName : names) {
        SCOPED_TRACE(pszName);
        // Rebuilt for each name so that a file created under a wrong name would show up in
        // ListTree.
        std::filesystem::remove_all(m_dir.Path());
        std::filesystem::create_directory(m_dir.Path());
        WriteFile(m_dir / "data/a.txt", "old content");
        ASSERT_TRUE(Apply(Addf(pszName, "xdited")));
        EXPECT_EQ(ReadFile(m_dir / "data/a.txt"), "xdited");
        ASSERT_TRUE(Apply(Modi(pszName, 6, {{0, "E"}})));
        EXPECT_EQ(ReadFile(m_dir / "data/a.txt"), "Edited");
        EXPECT_EQ(ListTree(m_dir.Path()), (std::vector<std::string>{"data/", "data/a.txt"}));
    }
    // Near misses of the refused names, and a GBK character whose second
    // byte is '|'.
    std::filesystem::remove_all(m_dir.Path());
    std::filesystem::create_directory(m_dir.Path());
    // Names close to refused ones that are still valid, including a character whose second byte is
    // '|'; the MODI with length 1 cuts each new file to 1 byte.
    for (const char* pszName : {"COM0", "com10.dat", "LPT", "console.txt", "nul_x", "auxx/a", "a.con", ".a",
                                " lead", "a..b", "\x81|.dat"}) {
        EXPECT_TRUE(Apply(Addf(pszName, "x"))) << pszName;
        EXPECT_TRUE(Apply(Modi(pszName, 1, {}))) << pszName;
    }
    EXPECT_EQ(ListTree(m_dir.Path()),
              (std::vector<std::string>{" lead", ".a", "COM0", "LPT", "a..b", "a.con", "auxx/", "auxx/a",
                                        "com10.dat", "console.txt", "nul_x", *GbkToUtf8("\x81|.dat")}));
    EXPECT_TRUE(m_ui.m_messages.empty());
}

// Names Windows cannot hold, and names of the program's own, are invalid
// records for both kinds: nothing is touched.
TEST_F(UpdateSec, NamesWindowsRefusesAreInvalidRecords)
{
    // Device names in any case, with an extension or trailing dots and blanks, also as a directory
    // level; the characters : * ? < > " | and control bytes; drive prefixes; all-dot levels; a
    // trailing separator; and names starting with .qd4patch in any case.
    const char* const names[] = {
        "CON", "con", "data/nul.txt", "Com1", "aux.dat", "AUX", "prn.x.y", "lpt9", "LPT1.log", "com9.",
        "nul .txt", "con/x.dat", "data/CON ", "a:b", "a*b", "a?b", "a<b", "a>b", "a\"b", "a|b", "a\x01z",
        "a\x1Fz", "C:\\escape.txt", "C:/escape.txt", "...", "data/. ./x", "data/", "data\\",
        ".qd4patch-journal/x", "a/.QD4PATCH-x.tmp", ".Qd4Patch-journal./journal"};
    WriteFile(m_dir / "data/a.txt", "original");
    const std::vector<std::string> before = ListTree(m_dir.Path());
    for (const char* pszName : names) {
        for (const bool bModi : {false, true}) {
            SCOPED_TRACE(std::string(bModi ? "MODI " : "ADDF ") + pszName);
            m_ui.m_messages.clear();
            // Both ADDF and MODI must refuse each name with only kInvalid shown.
            EXPECT_FALSE(Apply(bModi ? Modi(pszName, 1, {{0, "x"}}) : Addf(pszName, "x")));
            EXPECT_EQ(m_ui.m_messages, (Messages{{kInvalid, MB_ICONERROR}}));
            EXPECT_EQ(ListTree(m_dir.Path()), before);
        }
    }
    EXPECT_EQ(ReadFile(m_dir / "data/a.txt"), "original");
}

// Each case makes one step of ADDF fail, both while replacing old.dat and while creating new.dat.
// Every failure must leave the tree, old.dat's content and its 0640 mode as they were.
TEST_F(UpdateSec, FailedAddfLeavesTheOldFileWhole)
{
    using Write = std::function<ssize_t(int, const void*, std::size_t, off_t)>;
    const struct {
        const char* pszWhat;
        const char* pszCall; // fails from its first call, with nErrno
        int nErrno;
        bool bFromEntry;     // the call fails from the session's entry on, not only the record's
        Write write;         // else stands for pwrite on the new file
        CFileException::Cause cause; // none: the open fails, with its message
        bool bNamed;
    } cases[] = {
        {"open", "Open", EACCES, true, {}, CFileException::none, false},
        {"openat", "OpenAt", EACCES, false, {}, CFileException::none, false},
        {"full disk", nullptr, 0, false, [](int, const void*, std::size_t, off_t) -> ssize_t {
             errno = ENOSPC;
             return -1;
         }, CFileException::diskFull, true},
        {"full disk after a short first write", nullptr, 0, false, [n = 0](int fd, const void* p, std::size_t nCount,
                                                                           off_t nOffset) mutable -> ssize_t {
             errno = ENOSPC;
             return n++ == 0 ? ::pwrite(fd, p, nCount / 2, nOffset) : -1;
         }, CFileException::diskFull, true},
        {"no progress, no error", nullptr, 0, false,
         [](int, const void*, std::size_t, off_t) -> ssize_t { return 0; }, CFileException::diskFull, true},
        {"close", "Close", EIO, false, {}, CFileException::hardIO, false},
        {"renameat", "RenameAt", EACCES, false, {}, CFileException::accessDenied, true},
    };
    // Two targets: replacing the existing old.dat, and creating new.dat, which must not exist
    // afterwards.
    const std::string data(100000, 'n');
    for (const char* pszTarget : {"old.dat", "new.dat"}) {
        WriteFile(m_dir / "old.dat", "original content");
        ::chmod((m_dir / "old.dat").c_str(), 0640);
        const std::vector<std::string> before = ListTree(m_dir.Path());
        for (const auto& c : cases) {
            const std::string strWhat = std::string(pszTarget) + ": " + c.pszWhat;
            m_ui.m_messages.clear();
            CFaultyPosix posix;
            // A fault of the record's own calls must reach the record, not
            // the entering of its session; the game directory's open is the
            // session's.
            if (c.pszCall && c.bFromEntry)
                posix.Fail(c.pszCall, c.nErrno);
            CGameDirSession session(m_ui, GameDir(), posix.Options());
            ASSERT_TRUE(session.IsEntered());
            if (c.pszCall)
                posix.Fail(c.pszCall, c.nErrno);
            if (c.write)
                // The undo journal is written as usual.
                posix.m_pwrite = [&c](int fd, const void* p, std::size_t n, off_t off) {
                    return PathAt(fd, "").find(".qd4patch-journal") != std::string::npos ? ::pwrite(fd, p, n, off)
                                                                                          : c.write(fd, p, n, off);
                };

            // An open failure is shown with the permission cause and the record returns false; the
            // other faults throw and show nothing.
            if (c.cause == CFileException::none) {
                EXPECT_FALSE(Apply(Addf(pszTarget, data), session)) << strWhat;
                EXPECT_EQ(m_ui.m_messages,
                          (Messages{{AddfFailed(pszTarget) + "\n原因：没有权限。请以游戏目录所有者的身份运行本程序。",
                                     MB_ICONERROR}}))
                    << strWhat;
            } else {
                const CFileException e = ApplyThrowing(Addf(pszTarget, data), session);
                EXPECT_EQ(e.m_cause, c.cause) << strWhat;
                // The file name is the full path for named causes and empty for Close.
                EXPECT_EQ(e.m_strFileName, c.bNamed ? m_dir / pszTarget : "") << strWhat;
                if (c.cause == CFileException::diskFull) {
                    EXPECT_EQ(e.what(), "在存取 " + (m_dir / pszTarget) + " 时磁盘已满。") << strWhat;
                }
                EXPECT_TRUE(m_ui.m_messages.empty()) << strWhat;
            }
            EXPECT_EQ(ListTree(m_dir.Path()), before) << strWhat << ": no temporary file, no new file";
            EXPECT_EQ(ReadFile(m_dir / "old.dat"), "original content") << strWhat;
            EXPECT_EQ(ModeOf(m_dir / "old.dat"), 0640u) << strWhat;
        }
    }
}

// The edits reach the file through a window that gathers them; whatever the
// pattern, the file must end as if each element had been written on its own,
// and no byte that no element wrote may be written past the old end.
TEST_F(UpdateSec, GatheredEditsMatchOneWriteEach)
{
    // A fixed seed makes every round repeat exactly.
    std::mt19937 rng(20240611);
    auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
    for (int nRound = 0; nRound < 25; ++nRound) {
        std::string model(pick(300000), '\0');
        for (std::size_t i = 0; i < model.size(); ++i)
            model[i] = static_cast<char>('a' + i % 23);
        WriteFile(m_dir / "m.dat", model);
        const std::size_t nOldSize = model.size();
        // Bytes past the old end stay false until an element writes them, so a write that covers a
        // zero-filled gap is caught below.
        std::vector<bool> written(nOldSize, true); // bytes that may be written: the old ones and the edits'

        std::vector<CEdit> edits;
        std::int64_t nPos = 0;
        for (int i = 0; i < 400; ++i) {
            std::int64_t nSeek = 0;
            switch (pick(9)) {
            // Jumps to one of three spots 1280 KiB apart, given as a seek from nPos. Example:
            // pick(3)=2 and pick(1000)=7 give the absolute position 2621447.
            case 8: nSeek = pick(3) * 1280 * 1024 + pick(1000) - nPos; break;  // to and fro, windows apart
            case 0: nSeek = 0; break;                                           // adjacent
            case 1: case 2: nSeek = pick(2000); break;                          // near
            case 3: nSeek = pick(70000); break;                                 // about a window away
            case 4: nSeek = -static_cast<std::int64_t>(pick(5000)); break;      // back
            case 5: nSeek = static_cast<std::int64_t>(pick(400000)) - nPos; break; // anywhere
            case 6: nSeek = pick(100); break;
            default: nSeek = pick(20); break;
            }
            // Clamped so that the ordinary lists never seek before the start.
            if (nPos + nSeek < 0)
                nSeek = -nPos;
            // About one element in 40 is large, up to 300000 bytes; the others are under 64 bytes.
            const std::size_t nCount = pick(40) == 0 ? pick(300000) : pick(64);
            // Each element's bytes differ from its neighbours' and from the old ones.
            std::string data(nCount, '\0');
            for (std::size_t k = 0; k < nCount; ++k)
                data[k] = static_cast<char>('A' + (i + k) % 26);
            edits.push_back({static_cast<std::int32_t>(nSeek), data});
            nPos += nSeek;
            const std::size_t nAt = static_cast<std::size_t>(nPos);
            // The model grows with zeros, marked as bytes no element wrote.
            if (model.size() < nAt + nCount) {
                model.resize(nAt + nCount, '\0');
                written.resize(nAt + nCount, false);
            }
            model.replace(nAt, nCount, data);
            std::fill(written.begin() + static_cast<std::ptrdiff_t>(nAt),
                      written.begin() + static_cast<std::ptrdiff_t>(nAt + nCount), true);
            nPos += static_cast<std::int64_t>(nCount);
        }

        CFaultyPosix posix;
        // Rounds 4, 9, 14, 19 and 24 add a last seek of -nPos-1, which lands at -1, so the whole
        // list must be undone.
        if (nRound % 5 == 4) {
            // A seek before the start ends the list: everything is taken back.
            const std::string old = ReadFile(m_dir / "m.dat");
            edits.push_back({static_cast<std::int32_t>(-nPos - 1), "x"});
            ApplyThrowing(Modi("m.dat", static_cast<std::uint32_t>(model.size()), edits), posix.Options());
            ASSERT_EQ(ReadFile(m_dir / "m.dat"), old) << "round " << nRound;
            continue;
        }
        ASSERT_TRUE(Apply(Modi("m.dat", static_cast<std::uint32_t>(model.size()), edits), posix.Options()))
            << "round " << nRound;
        ASSERT_EQ(ReadFile(m_dir / "m.dat"), model) << "round " << nRound;
        // Every write the target got must lie wholly over old bytes or bytes some element wrote.
        for (const auto& [strPath, nOffset, nCount] : posix.m_writes) {
            if (strPath != m_dir / "m.dat")
                continue; // the undo journal
            const auto it = written.begin() + nOffset;
            ASSERT_TRUE(std::all_of(it, it + static_cast<std::ptrdiff_t>(nCount), [](bool b) { return b; }))
                << "round " << nRound << ": a gap byte in the write at " << nOffset << " of " << nCount;
        }
    }
}

// 1000 adjacent one-byte edits must reach the file in one write. The spread list, 99 bytes then
// one, covers 100000 bytes and may add at most 5 more writes.
TEST_F(UpdateSec, CloseEditsShareOneWrite)
{
    WriteFile(m_dir / "m.dat", std::string(200000, '.'));
    std::vector<CEdit> adjacent(1000, CEdit{0, "x"});
    std::vector<CEdit> spread(1000, CEdit{99, "y"}); // one byte every 100
    CFaultyPosix posix;
    const auto writesToFile = [&] {
        return std::count_if(posix.m_writes.begin(), posix.m_writes.end(),
                             [&](const CFaultyPosix::CWrite& w) { return w.strPath == m_dir / "m.dat"; });
    };
    ASSERT_TRUE(Apply(Modi("m.dat", 200000, adjacent), posix.Options()));
    EXPECT_EQ(writesToFile(), 1);
    ASSERT_TRUE(Apply(Modi("m.dat", 200000, spread), posix.Options()));
    EXPECT_LE(writesToFile(), 1 + 5) << "100 KB of spread edits in a few windows";
    // After both records each 100-byte block is 99 x's from the first record, then the y from the
    // second.
    std::string expected;
    for (int i = 0; i < 10; ++i)
        expected += std::string(99, 'x') + "y";
    EXPECT_EQ(ReadFile(m_dir / "m.dat").substr(0, 1000), expected);
}

// A window that starts a few bytes before its first edit, where the journal's
// unit begins, must not write back bytes another window still holds edited:
// here a window that a large unaligned edit fills to its end, and an edit
// just past that end.
TEST_F(UpdateSec, AWindowStartingBeforeItsEditKeepsTheLastWindowsBytes)
{
    const std::string old(600000, '.');
    WriteFile(m_dir / "m.dat", old);
    const std::string big(262140, 'b');
    std::string expected = old;
    // The big edit covers 1001 up to 263141; the edit after it seeks 4 and starts at 263145.
    expected.replace(1001, big.size(), big);
    // The first window ends at 1001 + 262144; the second edit starts there,
    // 9 bytes into a unit that the first edit's last bytes share.
    expected.replace(1001 + big.size() + 4, 5, "after");
    CFaultyPosix posix;
    ASSERT_TRUE(Apply(Modi("m.dat", 600000, {{1001, big}, {4, "after"}}), posix.Options()));
    // EXPECT_TRUE keeps a failure from printing two 600000-byte strings.
    EXPECT_TRUE(ReadFile(m_dir / "m.dat") == expected);
}

namespace {

// The file system as its owner sees it without root's privilege: a folder
// without owner write refuses new, renamed and removed entries.
class CFolderPermissions : public CFaultyPosix {
public:
    // Only creation is refused; an existing file in a read-only folder may still be opened and
    // written.
    int OpenAt(int dirFd, const char* pszName, int nFlags, mode_t nMode) override
    {
        return (nFlags & O_CREAT) && IsReadOnly(dirFd) ? Refuse() : CFaultyPosix::OpenAt(dirFd, pszName, nFlags, nMode);
    }
    int MkdirAt(int dirFd, const char* pszName, mode_t nMode) override
    {
        return IsReadOnly(dirFd) ? Refuse() : CFaultyPosix::MkdirAt(dirFd, pszName, nMode);
    }
    // Refused when either folder is read-only, since the entry leaves one folder and enters the
    // other.
    int RenameAt(int fromDirFd, const char* pszFrom, int toDirFd, const char* pszTo) override
    {
        return IsReadOnly(fromDirFd) || IsReadOnly(toDirFd) ? Refuse()
                                                            : CFaultyPosix::RenameAt(fromDirFd, pszFrom, toDirFd, pszTo);
    }
    // Only the folder that would gain the link is checked.
    int LinkAt(int fromDirFd, const char* pszFrom, int toDirFd, const char* pszTo, int nFlags) override
    {
        return IsReadOnly(toDirFd) ? Refuse() : CFaultyPosix::LinkAt(fromDirFd, pszFrom, toDirFd, pszTo, nFlags);
    }
    // The name is looked up first: a missing one is ENOENT whatever the folder.
    int UnlinkAt(int dirFd, const char* pszName, int nFlags) override
    {
        struct stat st {};
        return IsReadOnly(dirFd) && ::fstatat(dirFd, pszName, &st, AT_SYMLINK_NOFOLLOW) == 0
                   ? Refuse()
                   : CFaultyPosix::UnlinkAt(dirFd, pszName, nFlags);
    }

private:
    // AT_FDCWD never counts, and a failed fstat or a non-directory counts as writable; only a
    // directory without owner write is read-only.
    static bool IsReadOnly(int dirFd)
    {
        struct stat st {};
        return dirFd != AT_FDCWD && ::fstat(dirFd, &st) == 0 && S_ISDIR(st.st_mode) && !(st.st_mode & S_IWUSR);
    }
    // Fails as the system would, with EACCES.
    static int Refuse()
    {
        errno = EACCES;
        return -1;
    }
};

} // namespace

// Where a file's folder refuses a new file but the file itself may be
// written, ADDF writes it in place; a later failure of the patch puts it
// back byte for byte, its mode too.
TEST_F(UpdateSec, AddfInAFolderThePlayerMayNotWriteWritesInPlace)
{
    // The folder is 0555 and the file's own mode is set per case. A 0444 file ends at 0644 after
    // success, while an undo must bring back its 0444 mode and old bytes.
    const std::string strOld = RandomBytes(300000, 11);
    const struct {
        const char* pszWhat;
        std::string strNew;
        mode_t nMode;
        mode_t nModeAfter;
    } cases[] = {
        {"shorter", "short", 0644, 0644},
        {"longer", RandomBytes(500000, 12), 0600, 0600},
        {"streamed", RandomBytes((std::size_t(3) << 19) + 5, 13), 0644, 0644},
        {"empty", "", 0644, 0644},
        {"without owner write", RandomBytes(1000, 14), 0444, 0644},
    };
    const std::string strPatch = m_dir / "work/patch2.0.5.qd4";
    const std::string strGame = m_dir / "game/";
    std::filesystem::create_directory(m_dir / "work");
    for (const auto& c : cases) {
        for (const bool bLaterFails : {true, false}) {
            SCOPED_TRACE(std::string(c.pszWhat) + (bLaterFails ? ", undone" : ""));
            ::chmod((strGame + "ro").c_str(), 0755);
            std::filesystem::remove_all(m_dir / "game");
            WriteFile(strGame + "ro/file.dat", strOld);
            WriteFile(strGame + "ro/other.dat", "other");
            ::chmod((strGame + "ro/file.dat").c_str(), c.nMode);
            ::chmod((strGame + "ro").c_str(), 0555);
            const std::vector<std::string> before = DescribeTree(strGame);
            // The upper-case name still reaches ro/file.dat through the case-blind lookup.
            std::vector<CPatchRecord> records{CPatchRecord::Add("RO/File.dat", c.strNew)};
            // The second record is invalid, so the patch fails after the first was applied and
            // must undo it.
            if (bLaterFails)
                records.push_back(CPatchRecord::Add("../outside.dat", "x"));
            WritePatchFile(strPatch, PatchHeader{QDBZ, 0x02000005, 0}, records);
            m_ui.m_messages.clear();
            CFolderPermissions posix;

            // The patch reports success only when no record failed.
            EXPECT_EQ(ApplyPatchInSession(m_ui, kPatch, 0x02000005, m_dir / "work", strGame, posix.Options()),
                      !bLaterFails);
            if (bLaterFails) {
                // The invalid record's message comes first, then one general error message with
                // MB_OK.
                EXPECT_EQ(m_ui.m_messages, (Messages{{kInvalid, MB_ICONERROR}, {"更新中发生错误!", MB_OK}}));
                EXPECT_EQ(DescribeTree(strGame), before);
            } else {
                EXPECT_TRUE(m_ui.m_messages.empty());
                EXPECT_EQ(ReadFile(strGame + "ro/file.dat"), c.strNew);
                EXPECT_EQ(ModeOf(strGame + "ro/file.dat"), c.nModeAfter);
                // The folder keeps 0555 because the file was written in place rather than replaced
                // through the folder.
                EXPECT_EQ(ModeOf(strGame + "ro"), 0555u);
            }
            // Neither a temporary file nor a journal is left in the game directory either way.
            EXPECT_EQ(ListTree(strGame), (std::vector<std::string>{"ro/", "ro/file.dat", "ro/other.dat"}));
        }
    }
    ::chmod((strGame + "ro").c_str(), 0755);
}

// Edits that go back and forth between two places far apart read what the
// record's earlier edits left without carrying the group out early: they
// cost no more syncs than the same edits in ascending order.
TEST_F(UpdateSec, EditsBackAndForthShareTheGroupsSync)
{
    // Three MiB, so that the odd positions at 2 MiB lie far from the even ones at the start.
    const std::uint32_t nLength = 3 << 20;
    std::vector<std::uint32_t> backAndForth;
    // Even i stay at the start and odd i sit just past 2 MiB, so the positions alternate between
    // the two places.
    for (std::uint32_t i = 0; i < 400; ++i)
        backAndForth.push_back(i % 2 ? (2u << 20) + i : i);
    std::vector<std::uint32_t> ascending = backAndForth;
    std::sort(ascending.begin(), ascending.end());
    // Turns absolute positions into seeks from the end of the previous byte. Example: 0, 2097153,
    // 2 give seeks 0, 2097152 and -2097152.
    auto Edits = [](const std::vector<std::uint32_t>& at) {
        std::vector<CEdit> edits;
        std::int64_t nPos = 0;
        for (std::uint32_t n : at) {
            edits.push_back({static_cast<std::int32_t>(n - nPos), std::string(1, static_cast<char>('a' + n % 26))});
            nPos = n + 1;
        }
        return edits;
    };
    std::string expected(nLength, '.');
    for (std::uint32_t n : ascending)
        expected[n] = static_cast<char>('a' + n % 26);
    int nSyncs[2] = {};
    for (int k = 0; k < 2; ++k) {
        WriteFile(m_dir / "m.dat", std::string(nLength, '.'));
        CFaultyPosix posix;
        ASSERT_TRUE(Apply(Modi("m.dat", nLength, Edits(k ? ascending : backAndForth)), posix.Options()));
        EXPECT_EQ(ReadFile(m_dir / "m.dat"), expected);
        // m_calls counts calls by name; only FDataSync is compared.
        nSyncs[k] = posix.m_calls["FDataSync"];
    }
    // Going back and forth may cost as many syncs as the sorted order, but no more.
    EXPECT_LE(nSyncs[0], nSyncs[1]);
}
