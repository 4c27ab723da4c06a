// Nothing outside the game directory changes, whatever links the game
// directory holds: every name is resolved beneath it, and a link is followed
// only while it stays inside.
#include "engine/format/PatchFormat.h"
#include "engine/format/PatchWriter.h"
#include "engine/apply/UpdateSec.h"
#include "engine/run/SessionFolder.h"
#include "platform/GameDirectory.h"
#include "platform/MessageStyle.h"
#include "tests/FaultyPosix.h"
#include "tests/SessionRun.h"
#include "tests/TestSupport.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

using namespace qd4;
using namespace qd4::test;
namespace fs = std::filesystem;

namespace {

// Patch name passed to each session; the invalid-record message checked below starts with it.
const char kPatch[] = "patch2.0.5.qd4";
// Tail of the expected box when a file cannot be added or opened: the action's wording and the
// full path come before this closing bracket.
const char kOpenHint[] = "]失败!\n请确认更新时游戏不在运行。";

// Paths below strRoot (links not followed) with their mode and content.
std::map<std::string, std::string> State(const std::string& strRoot)
{
    std::map<std::string, std::string> state;
    // recursive_directory_iterator does not follow directory links by default, so links such as
    // "root" and "loop" appear as entries and are not walked.
    for (const auto& entry : fs::recursive_directory_iterator(strRoot)) {
        // lstat rather than stat, so a link's own mode is recorded and its target text becomes its
        // content; a link replaced by a file then shows as a change.
        struct stat st {};
        ::lstat(entry.path().c_str(), &st);
        std::string strWhat = std::to_string(st.st_mode) + " ";
        if (S_ISREG(st.st_mode))
            strWhat += ReadFile(entry.path());
        else if (S_ISLNK(st.st_mode))
            strWhat += fs::read_symlink(entry.path()).string();
        // Keys are relative to strRoot, so snapshots taken at different times compare name by
        // name; the value joins mode and content, so a chmod alone is a difference.
        state[entry.path().string().substr(strRoot.size())] = strWhat;
    }
    return state;
}

mode_t ModeOf(const std::string& strPath)
{
    struct stat st {};
    EXPECT_EQ(::stat(strPath.c_str(), &st), 0) << strPath;
    // Only the permission bits are kept, so the result compares directly with values such as 0600.
    return st.st_mode & 07777;
}

std::string RealPathOf(const std::string& strPath)
{
    char sz[PATH_MAX];
    // Resolves the scratch path itself, so the absolute link "absin" names the game directory's
    // real location; if realpath fails the path is used as given.
    return ::realpath(strPath.c_str(), sz) ? std::string(sz) : strPath;
}

// scratch/game holds links of every kind; scratch/outside holds read-only
// files that no patch may touch.
class Confinement : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_strGame = m_scratch / "game";
        m_strOutside = m_scratch / "outside";
        // Outside files are made 0400, so any write to them, or any owner-write granted on the
        // way, shows up in State.
        WriteFile(m_strOutside + "/file.dat", "outside file");
        WriteFile(m_strOutside + "/dir/inner.dat", "outside inner");
        ::chmod((m_strOutside + "/file.dat").c_str(), 0400);
        ::chmod((m_strOutside + "/dir/inner.dat").c_str(), 0400);

        WriteFile(m_strGame + "/a.dat", "0123456789");
        WriteFile(m_strGame + "/data/sub/keep.dat", "keep");
        WriteFile(m_strGame + "/data/ro.dat", "read only");
        ::chmod((m_strGame + "/data/ro.dat").c_str(), 0400);
        // These links lead outside: relatively, absolutely, to a file, through ".." from data/up
        // (data, then game, then scratch), to /, and to themselves.
        Link("../outside/dir", "outdir");
        Link(m_strOutside + "/dir", "absout");
        Link("../outside/file.dat", "cfg.ini");
        Link("../../outside", "data/up");
        Link("/", "root");
        Link("loop", "loop");
        // These links stay inside the game directory, by relative path, by ".." from a subfolder,
        // or by an absolute path, and point at folders or files.
        Link("data/sub", "inlink");
        Link("../data/sub", "data/sib");
        Link(RealPathOf(m_strGame) + "/data", "absin");
        Link("a.dat", "cfgin");
        Link("data/ro.dat", "roin");
    }

    void Link(const std::string& strTarget, const std::string& strName)
    {
        // The target is stored as given, so a relative target resolves from the link's own folder:
        // "data/up" lives in data, so its "../../outside" leaves the game directory.
        fs::create_symlink(strTarget, m_strGame + "/" + strName);
    }

    bool Apply(const CPatchRecord& rec, const CApplyOptions& options = CApplyOptions())
    {
        // The record is encoded as a section and applied through a session as a real patch would
        // be; the return value is the apply's success, and any box lands in m_ui.
        const std::string bytes = EncodeUpdateSec(rec);
        return ApplyRecordInSession(m_ui, kPatch, m_strGame + "/",
                                    reinterpret_cast<const unsigned char*>(bytes.data()), options);
    }

    CScratchDir m_scratch;
    std::string m_strGame;
    std::string m_strOutside;
    // Collects every box across Apply calls; tests clear it wherever they count boxes per case.
    CRecordingUi m_ui;
};

TEST_F(Confinement, NoLinkLeadsAWriteOutside)
{
    const struct {
        const char* pszWhat;
        CPatchRecord rec;
    } cases[] = {
        {"ADDF of a new file through a directory link", CPatchRecord::Add("outdir/new.dat", "x")},
        {"ADDF over a read-only file through a directory link", CPatchRecord::Add("outdir/inner.dat", "x")},
        {"ADDF making directories through an absolute link", CPatchRecord::Add("absout/new/deeper.dat", "x")},
        {"ADDF through a link whose '..' climbs above the root", CPatchRecord::Add("data/up/file.dat", "x")},
        {"ADDF through a link to /", CPatchRecord::Add("root/tmp/qd4-confinement.dat", "x")},
        {"ADDF over a file link", CPatchRecord::Add("cfg.ini", "x")},
        {"ADDF through a link found by the case rule", CPatchRecord::Add("OUTDIR/new.dat", "x")},
        {"MODI of a file link", CPatchRecord::Modify("cfg.ini", 2, {{0, "xy"}})},
        {"MODI and owner write through a directory link", CPatchRecord::Modify("outdir/inner.dat", 20, {{0, "x"}})},
        {"MODI through a link whose '..' climbs above the root", CPatchRecord::Modify("data/up/file.dat", 1, {})},
        {"MODI through a link that loops", CPatchRecord::Modify("loop/x.dat", 1, {})},
    };
    // Snapshots are taken once, so every refused case must leave both trees exactly as they were
    // before any case ran.
    const auto outsideBefore = State(m_strOutside);
    const auto gameBefore = State(m_strGame);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        m_ui.m_messages.clear();
        // Each case must be refused with one error box naming the path as the record asked for it,
        // not where a link points.
        EXPECT_FALSE(Apply(c.rec));
        ASSERT_EQ(m_ui.m_messages.size(), 1u);
        // An ADDF gets the add-file wording; a MODI gets the open-for-update wording.
        const std::string strStart = c.rec.dwType == ADDF ? "增添文件[" : "打开要更新的文件[";
        EXPECT_EQ(m_ui.m_messages[0].strText, strStart + m_strGame + "/" + c.rec.strName + kOpenHint);
        EXPECT_EQ(m_ui.m_messages[0].nStyle, unsigned(MB_ICONERROR));
        EXPECT_EQ(State(m_strOutside), outsideBefore) << "bytes or mode outside changed";
        EXPECT_EQ(State(m_strGame), gameBefore) << "the game directory changed";
    }
    // Where the "root" case would land if the link to / were followed; /tmp lies in neither
    // snapshot, so it is checked on its own.
    EXPECT_FALSE(Exists("/tmp/qd4-confinement.dat"));
}

TEST_F(Confinement, LinksThatStayInsideKeepWorking)
{
    const struct {
        const char* pszWhat;
        CPatchRecord rec;
        const char* pszReal; // where the content lands, links resolved
        std::string expected;
    } cases[] = {
        {"a relative directory link", CPatchRecord::Add("inlink/new.dat", "via inlink"), "data/sub/new.dat",
         "via inlink"},
        {"a '..' that stays inside", CPatchRecord::Add("data/sib/sib.dat", "via sib"), "data/sub/sib.dat", "via sib"},
        {"an absolute link back inside", CPatchRecord::Add("absin/abs.dat", "via absin"), "data/abs.dat",
         "via absin"},
        {"directories made beyond a link", CPatchRecord::Add("INLINK/x/y.dat", "deep"), "data/sub/x/y.dat", "deep"},
        {"MODI of a file link", CPatchRecord::Modify("cfgin", 10, {{2, "ab"}}), "a.dat", "01ab456789"},
        {"ADDF over a file link", CPatchRecord::Add("cfgin", "new a"), "a.dat", "new a"},
        {"MODI and owner write through a file link", CPatchRecord::Modify("roin", 9, {{0, "R"}}), "data/ro.dat",
         "Read only"},
    };
    const auto outsideBefore = State(m_strOutside);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        // Cases build on one another: cfgin is modified to "01ab456789" before the later ADDF
        // replaces its content with "new a".
        EXPECT_TRUE(Apply(c.rec));
        EXPECT_EQ(ReadFile(m_strGame + "/" + c.pszReal), c.expected);
    }
    EXPECT_TRUE(m_ui.m_messages.empty());
    // data/ro.dat was 0400; the MODI through roin needed owner write, and the file is left at
    // 0600.
    EXPECT_EQ(ModeOf(m_strGame + "/data/ro.dat"), 0600u);
    // The links themselves stay links.
    EXPECT_TRUE(fs::is_symlink(m_strGame + "/cfgin"));
    EXPECT_TRUE(fs::is_symlink(m_strGame + "/roin"));
    EXPECT_EQ(State(m_strOutside), outsideBefore);
}

// A MODI refuses a file with other hard links, which may lie outside the
// game directory; an ADDF puts a new file in place of the one name and
// leaves the others with the old content and mode.
TEST_F(Confinement, ModiRefusesAHardLinkedFileAddfBreaksTheLink)
{
    WriteFile(m_strGame + "/h1.dat", "shared");
    ::chmod((m_strGame + "/h1.dat").c_str(), 0444);
    // h1 and h2 now name one file, so a change through either name would show through the other.
    ASSERT_EQ(::link((m_strGame + "/h1.dat").c_str(), (m_strGame + "/h2.dat").c_str()), 0);

    // The MODI is refused whether the file is read-only or writable, so the refusal comes from the
    // second link and not from the mode; h2 keeps its content and mode each time.
    for (mode_t nMode : {0444u, 0644u}) {
        ::chmod((m_strGame + "/h1.dat").c_str(), nMode);
        m_ui.m_messages.clear();
        EXPECT_FALSE(Apply(CPatchRecord::Modify("h1.dat", 6, {{0, "S"}})));
        ASSERT_EQ(m_ui.m_messages.size(), 1u);
        EXPECT_EQ(m_ui.m_messages[0].strText, "打开要更新的文件[" + m_strGame + "/h1.dat" + kOpenHint);
        EXPECT_EQ(ReadFile(m_strGame + "/h2.dat"), "shared");
        EXPECT_EQ(ModeOf(m_strGame + "/h2.dat"), nMode);
    }

    ::chmod((m_strGame + "/h1.dat").c_str(), 0444);
    m_ui.m_messages.clear();
    // The ADDF puts a new 0644 file under the name h1 only; h2 keeps the old file with its content
    // and its 0444 mode.
    ASSERT_TRUE(Apply(CPatchRecord::Add("h1.dat", "replaced")));
    EXPECT_EQ(ReadFile(m_strGame + "/h1.dat"), "replaced");
    EXPECT_EQ(ModeOf(m_strGame + "/h1.dat"), 0644u);
    EXPECT_EQ(ReadFile(m_strGame + "/h2.dat"), "shared");
    EXPECT_EQ(ModeOf(m_strGame + "/h2.dat"), 0444u);
}

// Names that no file system could hold fail before any directory is made,
// and a long name costs time in proportion to its length.
TEST_F(Confinement, NamesTooLongOrTooDeepFailBeforeAnyDirectory)
{
    // Builds n levels of strLevel then "f.dat": Levels(2, "a") gives "a/a/f.dat".
    auto Levels = [](std::size_t n, const std::string& strLevel) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i)
            s += strLevel + "/";
        return s + "f.dat";
    };
    const struct {
        const char* pszWhat;
        std::string strName;
    } cases[] = {
        {"a 400 KB name of one-letter levels", Levels(200000, "a")},
        {"3000 levels", Levels(3000, "d")},
        {"a level beyond NAME_MAX", "new/" + std::string(NAME_MAX + 1, 'n') + "/f.dat"},
        {"a leaf beyond NAME_MAX", "new/" + std::string(NAME_MAX + 1, 'n')},
    };
    const auto before = State(m_strGame);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        m_ui.m_messages.clear();
        // A new CFaultyPosix for each case, so the change hook and the call counts start empty.
        CFaultyPosix posix;
        // Only the program's own folders: the undo journal, which the failed
        // record's patch removes again, and the session's, which goes with it.
        std::vector<std::string> changed;
        // Called with each path the calls change; the filter drops paths in the journal and
        // session folders.
        posix.m_onChange = [&](const std::string& strPath) {
            if (strPath.find("/.qd4patch-journal") == std::string::npos &&
                strPath.find(std::string("/") + kSessionDir) == std::string::npos)
                changed.push_back(strPath);
        };
        EXPECT_FALSE(Apply(CPatchRecord::Add(c.strName, "x"), posix.Options()));
        // Nothing outside those folders changed, so the name was refused before its first
        // directory was made.
        EXPECT_EQ(changed, std::vector<std::string>{});
        ASSERT_EQ(m_ui.m_messages.size(), 1u);
        // rfind at 0 checks only that the box starts with the add-file wording; the overlong path
        // that follows is not compared.
        EXPECT_EQ(m_ui.m_messages[0].strText.rfind("增添文件[", 0), 0u);
        EXPECT_EQ(State(m_strGame), before);
    }

    // Within the limits a deep name is made whole.
    const std::string strDeep = Levels((PATH_MAX - m_strGame.size() - 16) / 2, "d");
    // Each "d/" level is two characters, so with PATH_MAX 4096 and a 40-character game path (4096
    // - 40 - 16) / 2 = 2020 levels make 4040 characters plus "f.dat", and "/" and the game path
    // keep the whole under 4096.
    ASSERT_TRUE(Apply(CPatchRecord::Add(strDeep, "deep")));
    EXPECT_EQ(ReadFile(m_strGame + "/" + strDeep), "deep");
}

TEST_F(Confinement, ANameEndingInASeparatorIsAnInvalidRecord)
{
    // A file named "dat" exists, so "dat/" has a real file beneath its name.
    WriteFile(m_strGame + "/dat", "a file named like the directory");
    const auto before = State(m_strGame);
    EXPECT_FALSE(Apply(CPatchRecord::Add("dat/", "x")));
    // A backslash counts as a separator just as a slash does.
    EXPECT_FALSE(Apply(CPatchRecord::Add("new\\", "x")));
    EXPECT_FALSE(Apply(CPatchRecord::Modify("dat/", 1, {{0, "x"}})));
    // All three records get the same invalid-section box, and the game directory stays as it was.
    const CShownMessage invalid{std::string(kPatch) + "含有不合法的数据节!", MB_ICONERROR};
    EXPECT_EQ(m_ui.m_messages, (std::vector<CShownMessage>{invalid, invalid, invalid}));
    EXPECT_EQ(State(m_strGame), before);
}

// A patch adding many files to one folder reads it once, and still finds
// every existing name by the case rule, new ones included.
TEST(GameDirectory, ReadsAFolderOnceAndKeepsItsListingUpToDate)
{
    CScratchDir dir;
    WriteFile(dir / "data/Old.DAT", "old");
    WriteFile(dir / "data/both", "lower");
    WriteFile(dir / "data/BOTH", "upper");
    CFaultyPosix posix;
    CGameDirectory gameDir(posix, dir.Path());
    for (int i = 0; i < 500; ++i) {
        // false: no directories are made; every name is new, so none exists yet.
        const std::optional<CResolvedName> name = gameDir.Resolve({"data", "n" + std::to_string(i)}, false);
        ASSERT_TRUE(name);
        EXPECT_FALSE(name->bExists);
        ::close(::openat(name->dirFd.Get(), name->strLeaf.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644));
        gameDir.NoteCreated(*name);
    }
    // Five hundred resolutions in one folder read its listing once.
    EXPECT_EQ(posix.m_calls["FdOpenDir"], 1);

    const struct {
        const char* pszAsked;
        const char* pszFound;
    } cases[] = {
        {"OLD.dat", "Old.DAT"}, {"N7", "n7"}, {"Both", "BOTH"}, {"both", "both"}, {"data", "data"},
    };
    for (const auto& c : cases) {
        const std::optional<CResolvedName> name = gameDir.Resolve({"DATA", c.pszAsked}, false);
        ASSERT_TRUE(name) << c.pszAsked;
        EXPECT_EQ(name->strRelPath, std::string("data/") + c.pszFound) << c.pszAsked;
    }
    // n500 was never created, and the listing kept up to date does not report it.
    EXPECT_FALSE(gameDir.Resolve({"data", "n500"}, false)->bExists);
}

TEST(GameDirectory, TellsOfEachDirectoryBeforeMakingIt)
{
    CScratchDir dir;
    WriteFile(dir / "Data/keep", "");
    fs::create_symlink("Data", dir / "link");
    CGameDirectory gameDir(RealPosixCalls(), dir.Path());
    std::vector<std::string> made;
    // The callback is given each directory's relative path before it is made and checks that it
    // does not exist yet; "LINK" matches the link by case and leads into Data, so the paths made
    // lie under Data.
    const std::optional<CResolvedName> name = gameDir.Resolve({"LINK", "a", "b", "leaf"}, true, [&](const std::string& s) {
        EXPECT_FALSE(Exists(dir / s)) << s;
        made.push_back(s);
    });
    ASSERT_TRUE(name);
    EXPECT_EQ(made, (std::vector<std::string>{"Data/a", "Data/a/b"}));
    EXPECT_EQ(name->strRelPath, "Data/a/b/leaf");
    EXPECT_EQ(name->strLeaf, "leaf");
    EXPECT_FALSE(name->bExists);
}

// Folders stay open from one resolution to the next, and are walked again
// only while the names still lead to them: a folder moved out of the game
// directory and put back as a link, or one replaced by another folder or by
// a file, is met as it now is.
TEST(GameDirectory, AFolderKeptOpenIsUsedOnlyWhileItsNameStillLeadsToIt)
{
    const struct {
        const char* pszCase;
        // Changes the tree after the first resolutions; bMakeDirs says whether the final
        // resolution may make directories, and nErrno is the errno it must leave.
        void (*swap)(const std::string& strGame, const std::string& strOutside);
        bool bMakeDirs;
        int nErrno;
    } cases[] = {
        {"moved outside, a link in its place",
         [](const std::string& g, const std::string& o) {
             fs::rename(g + "/data/sub", o + "/sub");
             fs::create_directory_symlink(o + "/sub", g + "/data/sub");
         },
         true, EXDEV},
        {"its parent moved aside, a new one in its place",
         [](const std::string& g, const std::string&) {
             fs::rename(g + "/data", g + "/data2");
             fs::create_directory(g + "/data");
         },
         false, ENOENT},
        {"a file in its place",
         [](const std::string& g, const std::string&) {
             fs::rename(g + "/data/sub", g + "/gone");
             WriteFile(g + "/data/sub", "file");
         },
         true, ENOTDIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszCase);
        CScratchDir game;
        CScratchDir outside;
        WriteFile(game / "data/sub/f", "f");
        WriteFile(game / "data/sub/g", "g");
        CFaultyPosix posix;
        CGameDirectory gameDir(posix, game.Path());
        ASSERT_TRUE(gameDir.Resolve({"data", "sub", "f"}, false));
        // Walking the same folders again opens only the caller's descriptor.
        const int nOpens = posix.m_calls["OpenAt"];
        ASSERT_TRUE(gameDir.Resolve({"data", "sub", "g"}, false));
        // Only one descriptor is opened, for the caller: the folders on the way are reused from
        // the ones kept open.
        EXPECT_EQ(posix.m_calls["OpenAt"], nOpens + 1);

        c.swap(game.Path(), outside.Path());
        const auto before = State(outside.Path());
        errno = 0;
        // The changed folder is met as it now is: a link leading outside gives EXDEV, a new empty
        // data without sub gives ENOENT, and a file in its place gives ENOTDIR; even with
        // bMakeDirs set, nothing outside changes.
        EXPECT_FALSE(gameDir.Resolve({"data", "sub", "x", "f"}, c.bMakeDirs));
        EXPECT_EQ(errno, c.nErrno);
        EXPECT_EQ(State(outside.Path()), before);
    }
}

} // namespace
