// qd4tool apply against real failures of a real file system: a full disk
// (a small tmpfs mounted here), the file-size limit, a read-only mount, and
// directories the user may not write. Each failure is reported once with its
// own text, a replaced file stays whole, no temporary file stays, and nothing
// outside the game directory changes.
//
// Mounting needs root or a user namespace; running as another user needs real
// root. Where neither is possible the cases that need it are skipped with the
// reason.
#include "engine/format/PatchFormat.h"
#include "engine/format/PatchWriter.h"
#include "tests/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <functional>
#include <map>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace qd4;
using namespace qd4::test;

namespace {

const char kConfirm[] = "请确认游戏不在运行!\n";
const char kUpdating[] = "正在更新 patch2.0.16.qd4\n";
const char kSummary[] = "更新中发生错误!\n更新失败!\n";
constexpr uid_t kNobody = 65534;
// The exit status of a child that cannot run the tool as the chosen user.
constexpr int kUnreachable = 125;

// Mounts made here stay in this process and its children, and vanish with
// them even when a test dies half-way.
struct CNamespace {
    bool bCanMount = false;
    bool bRealRoot = false;
    std::string strWhyNot;
};

bool WriteProcFile(const char* pszPath, const std::string& strText)
{
    std::ofstream out(pszPath);
    out << strText;
    return static_cast<bool>(out.flush());
}

const CNamespace& PrivateMounts()
{
    static const CNamespace ns = [] {
        CNamespace n;
        const uid_t uid = geteuid();
        const gid_t gid = getegid();
        n.bRealRoot = uid == 0;
        if (n.bRealRoot) {
            if (unshare(CLONE_NEWNS) != 0) {
                n.strWhyNot = std::string("unshare(CLONE_NEWNS) failed: ") + std::strerror(errno);
                return n;
            }
        } else if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 ||
                   !WriteProcFile("/proc/self/setgroups", "deny") ||
                   !WriteProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
                   !WriteProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
            n.strWhyNot = "not root, and no user namespace to mount in";
            return n;
        }
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            n.strWhyNot = std::string("cannot make mounts private: ") + std::strerror(errno);
            return n;
        }
        n.bCanMount = true;
        return n;
    }();
    return ns;
}

struct CRun {
    int nExit = -1;
    std::string strOut;
    std::string strErr;
};

struct CLimits {
    rlim_t nFileSize = 0; // RLIM_INFINITY when 0
    uid_t uid = 0;        // 0: as this process
};

// qd4tool apply strGame, run in strWorkDir; output is kept in strOutDir.
CRun Apply(const std::string& strGame, const std::string& strWorkDir, const std::string& strOutDir,
           const CLimits& limits, const std::vector<std::string>& options = {})
{
    std::vector<std::string> args{"apply"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(strGame);
    const std::string strOut = strOutDir + "/stdout";
    const std::string strErr = strOutDir + "/stderr";
    const int fdOut = open(strOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int fdErr = open(strErr.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t pid = StartProgram(QD4TOOL_PATH, args, strWorkDir, fdOut, fdErr, [&] {
        if (limits.nFileSize) {
            // Beyond the limit a write then fails with EFBIG instead of a signal.
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{limits.nFileSize, limits.nFileSize};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                return false;
        }
        if (limits.uid && (setgroups(0, nullptr) != 0 || setresgid(limits.uid, limits.uid, limits.uid) != 0 ||
                           setresuid(limits.uid, limits.uid, limits.uid) != 0))
            return false;
        if (access(QD4TOOL_PATH, X_OK) != 0)
            _exit(kUnreachable);
        return true;
    });
    close(fdOut);
    close(fdErr);
    CRun run;
    run.nExit = WaitForExit(pid);
    run.strOut = ReadFile(strOut);
    run.strErr = ReadFile(strErr);
    return run;
}

// Every entry below strRoot with a digest of its content, leaving out the
// game directory and the tool's output.
std::map<std::string, std::size_t> Snapshot(const std::string& strRoot)
{
    std::map<std::string, std::size_t> entries;
    for (const std::string& strEntry : ListTree(strRoot)) {
        if (strEntry.rfind("game/", 0) == 0 || strEntry.rfind("out/", 0) == 0)
            continue;
        entries[strEntry] =
            strEntry.back() == '/' ? 0 : std::hash<std::string>()(ReadFile(strRoot + "/" + strEntry));
    }
    return entries;
}

std::string Pattern(std::size_t n, unsigned nSeed)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        nSeed = nSeed * 1103515245u + 12345u;
        s[i] = static_cast<char>(nSeed >> 16);
    }
    return s;
}

enum class Setting { Disk, SmallMount, ReadOnlyMount };

struct CCase {
    const char* pszWhat;
    Setting setting;
    CLimits limits;
    std::vector<CPatchRecord> records;
    std::string strAddfTarget; // a replaced file that must stay whole; empty for none
    // What is shown after the confirmation; %G stands for the game directory.
    std::string strShown;
};

class RealFileSystem : public ::testing::Test {
protected:
    bool m_bGameDirForAll = false; // the game directory's top may be written by anyone
    std::function<void()> m_prepare; // more set-up of the game directory, before its snapshot

    void TearDown() override
    {
        if (m_bMounted)
            umount2(m_strGame.c_str(), MNT_DETACH);
    }

    void Run(const CCase& c)
    {
        SCOPED_TRACE(c.pszWhat);
        const CNamespace& ns = PrivateMounts();
        if (c.setting != Setting::Disk && !ns.bCanMount)
            GTEST_SKIP() << c.pszWhat << ": cannot mount a tmpfs (" << ns.strWhyNot << ")";
        if (c.limits.uid && !ns.bRealRoot)
            GTEST_SKIP() << c.pszWhat << ": running as another user needs root";

        // The user a case runs as must reach the patch and the game.
        ::chmod(m_scratch.Path().c_str(), 0755);
        m_strGame = m_scratch / "game";
        const std::string strWork = m_scratch / "work";
        WriteFile(m_scratch / "outside/keep.txt", "outside the game");
        WriteFile(m_scratch / "out/.keep", "");
        std::filesystem::create_directories(strWork);
        std::filesystem::create_directories(m_strGame);
        if (c.setting != Setting::Disk) {
            ASSERT_EQ(mount("tmpfs", m_strGame.c_str(), "tmpfs", 0, "size=256k,mode=0755"), 0) << std::strerror(errno);
            m_bMounted = true;
        }
        WriteFile(m_strGame + "/update.ini", "[Setting]\r\nVersion=2.0.15\r\n");
        WriteFile(m_strGame + "/data/old.dat", m_old);
        WriteFile(m_strGame + "/data/edit.dat", m_edit);
        std::filesystem::create_directories(m_strGame + "/shared");
        ::chmod((m_strGame + "/shared").c_str(), 01777);
        WriteFile(m_strGame + "/shared/root.dat", m_old);
        WritePatchFile(strWork + "/patch2.0.16.qd4", PatchHeader{QDBZ, 0x02000010, 0}, c.records);
        if (m_prepare)
            m_prepare();
        if (m_bGameDirForAll)
            ::chmod(m_strGame.c_str(), 0777);
        if (c.setting == Setting::ReadOnlyMount) {
            ASSERT_EQ(mount(nullptr, m_strGame.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
                << std::strerror(errno);
        }

        const auto outsideBefore = Snapshot(m_scratch.Path());
        const std::vector<std::string> gameBefore = DescribeTree(m_strGame);
        const CRun run = Apply(m_strGame, strWork, m_scratch / "out", c.limits);
        if (run.nExit == kUnreachable && c.limits.uid)
            GTEST_SKIP() << c.pszWhat << ": " << QD4TOOL_PATH << " cannot be run by uid " << c.limits.uid;

        std::string strShown = c.strShown;
        for (std::size_t nAt; (nAt = strShown.find("%G")) != std::string::npos;)
            strShown.replace(nAt, 2, m_strGame);
        EXPECT_EQ(run.nExit, 1);
        EXPECT_EQ(run.strOut, kUpdating);
        // The text once, and nothing after it that the case does not name.
        EXPECT_EQ(run.strErr, kConfirm + strShown);
        if (!c.strAddfTarget.empty()) {
            EXPECT_EQ(ReadFile(m_strGame + "/" + c.strAddfTarget), m_old) << c.strAddfTarget << " changed";
        }
        // Every case fails, and the failed patch is taken back whole.
        EXPECT_EQ(DescribeTree(m_strGame), gameBefore);
        for (const std::string& strEntry : ListTree(m_strGame))
            EXPECT_EQ(strEntry.find(".qd4patch-"), std::string::npos) << "left behind: " << strEntry;
        EXPECT_EQ(Snapshot(m_scratch.Path()), outsideBefore) << "something outside the game directory changed";
    }

    CScratchDir m_scratch;
    std::string m_strGame;
    bool m_bMounted = false;
    const std::string m_old = Pattern(20 * 1024, 1);
    const std::string m_edit = Pattern(16 * 1024, 2);
};

// The program's text, then the cause on a line of its own.
const std::string kNoSpace = "原因：磁盘空间不足。\n";
const std::string kTooLarge = "原因：文件超出了系统允许的大小。\n";
const std::string kNoPermission = "原因：没有权限。请以游戏目录所有者的身份运行本程序。\n";
const std::string kDiskFull = "在存取 %G/data/old.dat 时磁盘已满。\n";
const std::string kEditDiskFull = "在存取 %G/data/edit.dat 时磁盘已满。\n";

TEST_F(RealFileSystem, DiskFillsDuringAddf)
{
    Run({"disk full, ADDF", Setting::SmallMount, {}, {CPatchRecord::Add("data/old.dat", Pattern(1 << 20, 3))},
         "data/old.dat", kDiskFull + kNoSpace});
}

TEST_F(RealFileSystem, DiskFillsDuringModi)
{
    Run({"disk full, MODI", Setting::SmallMount, {},
         {CPatchRecord::Modify("data/edit.dat", 700000, {{0, "head"}, {100, Pattern(600000, 4)}})}, "",
         kEditDiskFull + kNoSpace});
}

TEST_F(RealFileSystem, AddfBeyondTheFileSizeLimitIsDiskFull)
{
    // A payload that compresses well: the patch itself stays below the
    // limit, and its private copy with it.
    Run({"ulimit -f, ADDF", Setting::Disk, {64 * 1024, 0},
         {CPatchRecord::Add("data/old.dat", std::string(200000, 'a'))}, "data/old.dat", kDiskFull + kTooLarge});
}

TEST_F(RealFileSystem, ModiBeyondTheFileSizeLimitIsDiskFull)
{
    Run({"ulimit -f, MODI", Setting::Disk, {64 * 1024, 0},
         {CPatchRecord::Modify("data/edit.dat", 70000, {{60000, Pattern(10000, 6)}})}, "", kEditDiskFull + kTooLarge});
}

// A read-only mount and a directory the user may not write both refuse the
// open, which is the open-failure message and the summaries after it.
TEST_F(RealFileSystem, ReadOnlyMountRefusesTheOpen)
{
    Run({"read-only mount", Setting::ReadOnlyMount, {}, {CPatchRecord::Add("data/old.dat", "new")}, "data/old.dat",
         "增添文件[%G/data/old.dat]失败!\n请确认更新时游戏不在运行。\n原因：只读文件系统，无法写入。\n" +
             std::string(kSummary)});
}

TEST_F(RealFileSystem, DirectoryTheUserMayNotWriteRefusesTheOpen)
{
    Run({"no write permission", Setting::Disk, {0, kNobody}, {CPatchRecord::Add("data/old.dat", "new")},
         "data/old.dat",
         "增添文件[%G/data/old.dat]失败!\n请确认更新时游戏不在运行。\n" + kNoPermission + std::string(kSummary)});
}

// In a shared sticky directory the new file can be written but may not take
// the place of another user's file: access denied, after the open. (The game
// directory itself is the player's, so the undo journal can be made there.)
TEST_F(RealFileSystem, ReplacingAnotherUsersFileIsAccessDenied)
{
    m_bGameDirForAll = true;
    Run({"sticky directory", Setting::Disk, {0, kNobody}, {CPatchRecord::Add("shared/root.dat", "new")},
         "shared/root.dat", "对 %G/shared/root.dat 的存取被拒绝。\n" + kNoPermission});
}

// A game directory whose top the player may not write cannot hold the undo
// journal, so nothing in it is changed: the first record's open fails.
TEST_F(RealFileSystem, AGameDirectoryThePlayerMayNotWriteRefusesTheOpen)
{
    Run({"game directory of another user", Setting::Disk, {0, kNobody},
         {CPatchRecord::Add("shared/root.dat", "new")}, "shared/root.dat",
         "增添文件[%G/shared/root.dat]失败!\n请确认更新时游戏不在运行。\n" + kNoPermission + std::string(kSummary)});
}

// A dry run writes nothing, lists what the chain would do, and refuses a
// chain that does not fit on the game directory's file system.
TEST_F(RealFileSystem, ADryRunWritesNothingAndRefusesAChainThatDoesNotFit)
{
    const CNamespace& ns = PrivateMounts();
    if (!ns.bCanMount)
        GTEST_SKIP() << "cannot mount a tmpfs (" << ns.strWhyNot << ")";
    m_strGame = m_scratch / "game";
    const std::string strWork = m_scratch / "work";
    std::filesystem::create_directories(strWork);
    std::filesystem::create_directories(m_strGame);
    ASSERT_EQ(mount("tmpfs", m_strGame.c_str(), "tmpfs", 0, "size=256k,mode=0755"), 0) << std::strerror(errno);
    m_bMounted = true;
    WriteFile(m_strGame + "/update.ini", "[Setting]\r\nVersion=2.0.15\r\n");
    WriteFile(m_strGame + "/data/old.dat", m_old);
    WriteFile(m_strGame + "/data/edit.dat", m_edit);
    const std::vector<std::string> before = DescribeTree(m_strGame);
    const struct {
        const char* pszWhat;
        std::vector<CPatchRecord> records;
        int nExit;
        std::vector<const char*> lines;
    } cases[] = {
        {"fits",
         {CPatchRecord::Add("DATA/old.dat", "new"), CPatchRecord::Add("data/new/a.dat", "a"),
          CPatchRecord::Modify("data/edit.dat", 16 * 1024, {{0, "head"}})},
         0,
         {"replace DATA/old.dat", "mkdir   data/new", "add     data/new/a.dat", "edit    data/edit.dat"}},
        {"does not fit", {CPatchRecord::Add("data/old.dat", Pattern(1 << 20, 3))}, 1, {"replace data/old.dat"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        WritePatchFile(strWork + "/patch2.0.16.qd4", PatchHeader{QDBZ, 0x02000010, 0}, c.records);
        const CRun run = Apply(m_strGame, strWork, m_scratch.Path(), {}, {"--dry-run"});
        EXPECT_EQ(run.nExit, c.nExit) << run.strErr;
        EXPECT_EQ(run.strOut.rfind("发现补丁 2.0.16\npatch2.0.16.qd4: writes ", 0), 0u) << run.strOut;
        EXPECT_NE(run.strOut.find("peak extra space "), std::string::npos) << run.strOut;
        EXPECT_EQ(run.strErr.find("磁盘空间不足") != std::string::npos, c.nExit == 1) << run.strErr;
        for (const char* pszLine : c.lines)
            EXPECT_NE(run.strOut.find(std::string("\n  ") + pszLine + "\n"), std::string::npos) << run.strOut;
        EXPECT_EQ(DescribeTree(m_strGame), before);
    }
}

} // namespace

namespace {

// A folder the player may not write, holding a file the player may: the file
// is written in place, and the later invalid record takes it back.
TEST_F(RealFileSystem, AFolderThePlayerMayNotWriteGetsItsFileWrittenInPlace)
{
    m_bGameDirForAll = true;
    m_prepare = [this] {
        WriteFile(m_strGame + "/ro/file.dat", m_old);
        for (const char* pszPath : {"/ro", "/ro/file.dat"})
            ASSERT_EQ(::chown((m_strGame + pszPath).c_str(), kNobody, kNobody), 0) << std::strerror(errno);
        ::chmod((m_strGame + "/ro").c_str(), 0555);
    };
    Run({"file in a read-only folder", Setting::Disk, {0, kNobody},
         {CPatchRecord::Add("ro/file.dat", Pattern(30000, 7)), CPatchRecord::Add("../outside.dat", "x")},
         "ro/file.dat", "patch2.0.16.qd4含有不合法的数据节!\n" + std::string(kSummary)});
}

} // namespace
