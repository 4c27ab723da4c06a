// qd4tool status and apply, run as the built program on a scratch chain.
#include "engine/journal/PatchJournal.h"
#include "engine/Messages.h"
#include "engine/run/GameDir.h"
#include "platform/FileName.h"
#include "platform/GameDirectory.h"
#include "platform/Posix.h"
#include "tests/ChainPatches.h"
#include "tests/TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <regex>
#include <vector>

namespace qd4::test {
namespace {

// What status says last when no key is trusted.
const std::string kNoTrustedKeys = "未设置受信任的公钥：补丁不检查签名。";

// One run of the tool: nExit stays -1 unless WaitForExit fills it, which is also what RunTool
// returns when the pseudo-terminal cannot be opened; strOut and strErr hold the whole text of each
// stream as read back after exit.
struct CToolResult {
    int nExit = -1;
    std::string strOut;
    std::string strErr;
};

// Runs qd4tool with args in strCwd. A nonzero nFileSizeLimit caps the size of
// every file the tool writes (the tool ignores the signal for it itself), so
// that a write past it fails as on a full disk. With bErrOnTerminal, standard error is a
// terminal (raw, so that its bytes come back as written).
// env holds variables to set for the tool.
CToolResult RunTool(const std::string& strCwd, const std::vector<std::string>& args, rlim_t nFileSizeLimit = 0,
                    bool bErrOnTerminal = false, const char* pszTerm = nullptr,
                    const std::vector<std::pair<std::string, std::string>>& env = {})
{
    // Both stay -1 unless a terminal is asked for; fdSlave >= 0 is what later picks the terminal
    // over the error file as the tool's standard error.
    int fdMaster = -1;
    int fdSlave = -1;
    if (bErrOnTerminal) {
        // cfmakeraw turns off the terminal's line processing, so a "\n" is not turned into "\r\n"
        // and the progress line's carriage returns and escape sequences reach the master end
        // exactly as the tool wrote them, which the byte-exact expectations below rely on.
        termios raw{};
        cfmakeraw(&raw);
        if (openpty(&fdMaster, &fdSlave, nullptr, &raw, nullptr) != 0)
            return {};
    }
    // Output goes to files in a scratch folder rather than to pipes, so the tool can write any
    // amount while this process waits in WaitForExit before reading anything.
    const CScratchDir output;
    const std::string strOut = output / "out";
    const std::string strErr = output / "err";
    const int fdOut = open(strOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int fdErr = open(strErr.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The callback sets TERM, the extra variables and the file-size limit for the tool; returning
    // true lets the start go on.
    const pid_t pid = StartProgram(QD4TOOL_PATH, args, strCwd, fdOut, fdSlave >= 0 ? fdSlave : fdErr, [&] {
        if (pszTerm)
            setenv("TERM", pszTerm, 1);
        for (const auto& [strName, strValue] : env)
            setenv(strName.c_str(), strValue.c_str(), 1);
        // Zero means no limit. Soft and hard limits are set alike, so the tool cannot raise the
        // soft one again, and a write past the limit fails instead of ending the tool.
        if (nFileSizeLimit) {
            const rlimit limit{nFileSizeLimit, nFileSizeLimit};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        return true;
    });
    // Only the files' names are needed afterwards; the contents are read by path once the tool has
    // ended.
    close(fdOut);
    close(fdErr);
    CToolResult result;
    // The files are read only after the exit, when the tool has written all it will write.
    result.nExit = WaitForExit(pid);
    result.strOut = ReadFile(strOut);
    result.strErr = ReadFile(strErr);
    if (bErrOnTerminal) {
        // With the tool gone and this copy of the slave closed, the master holds only what is left
        // unread; O_NONBLOCK makes the read return at once when that is empty instead of waiting
        // for more.
        close(fdSlave);
        // What the terminal holds; the read ends once it is empty.
        fcntl(fdMaster, F_SETFL, O_NONBLOCK);
        char buf[4096];
        for (ssize_t n; (n = read(fdMaster, buf, sizeof buf)) > 0;)
            result.strErr.append(buf, static_cast<std::size_t>(n));
        close(fdMaster);
    }
    return result;
}

// Ends each line with "\n": {"a", "b"} gives "a\nb\n", and an empty list gives "", which the
// expectations use for a stream that must stay silent.
std::string Lines(const std::vector<std::string>& lines)
{
    std::string strText;
    for (const std::string& strLine : lines)
        strText += strLine + "\n";
    return strText;
}

class ToolStatusApplyTest : public ::testing::Test {
protected:
    ToolStatusApplyTest() { WriteUpdateIni(m_game.Path(), "2.0.15"); }

    // Most runs use this folder as the tool's working directory, the first place the tool searches
    // for patches.
    CScratchDir m_patches;
    CScratchDir m_game;
};

TEST_F(ToolStatusApplyTest, StatusPrintsTheDialogsTwoTexts)
{
    // Patches 2.0.16 and 2.0.17, one and two versions above the installed 2.0.15.
    WriteChain(m_patches.Path(), 16, 17);

    // Version and found range go to standard output; the searched folder and the trust note go to
    // standard error.
    const CToolResult found = RunTool(m_patches.Path(), {"status", m_game.Path()});
    EXPECT_EQ(found.nExit, 0);
    EXPECT_EQ(found.strOut, Lines({"你当前版本是 2.0.15", "发现补丁 2.0.16 到 2.0.17 "}));
    // The folder searched, by its absolute path, for the player to check.
    EXPECT_EQ(found.strErr,
              Lines({"补丁目录：" + std::filesystem::canonical(m_patches.Path()).string(), kNoTrustedKeys}));

    // A folder with no update.ini has no version to read: exit 1, nothing on standard output, only
    // kNoVersionMessage.
    const CScratchDir empty;
    const CToolResult none = RunTool(m_patches.Path(), {"status", empty.Path()});
    EXPECT_EQ(none.nExit, 1);
    EXPECT_EQ(none.strOut, "");
    EXPECT_EQ(none.strErr, Lines({kNoVersionMessage}));
}

TEST_F(ToolStatusApplyTest, ApplyRunsTheWholeChainWithAnyThreadCount)
{
    // Three patches, 16 to 18, and three commands: the default, one thread, and eight threads with
    // the option after the game directory, so option order is covered too.
    WriteChain(m_patches.Path(), 16, 18);
    const std::vector<std::vector<std::string>> commands = {
        {"apply", m_game.Path()}, {"apply", "--threads", "1", m_game.Path()}, {"apply", m_game.Path(), "--threads", "8"}};
    for (const std::vector<std::string>& args : commands) {
        SCOPED_TRACE(args.size());
        // The previous run left the game at 2.0.18, where apply would find nothing to do;
        // resetting update.ini to 2.0.15 makes every command run the whole chain.
        WriteFile(m_game / "update.ini", "[Setting]\r\nVersion=2.0.15\r\n");

        const CToolResult r = RunTool(m_patches.Path(), args);

        EXPECT_EQ(r.nExit, 0);
        EXPECT_EQ(r.strOut, Lines({"正在更新 patch2.0.16.qd4", "正在更新 patch2.0.17.qd4", "正在更新 patch2.0.18.qd4",
                                   "更新成功到 2.0.18"}));
        EXPECT_EQ(r.strErr, Lines({"请确认游戏不在运行!", "更新成功!"}));
        // version.txt is written by each patch of the chain, and 2.0.18 shows that the last one
        // ran.
        EXPECT_EQ(ReadFile(m_game / "version.txt"), "2.0.18");
    }
}

TEST_F(ToolStatusApplyTest, ApplyShowsItsProgressOnlyOnATerminal)
{
    WriteChain(m_patches.Path(), 16, 17);

    // The fourth argument makes standard error a raw pseudo-terminal, the one case in which the
    // tool draws progress.
    const CToolResult r = RunTool(m_patches.Path(), {"apply", m_game.Path()}, 0, true);

    EXPECT_EQ(r.nExit, 0);
    // Standard output is the same as without a terminal.
    EXPECT_EQ(r.strOut, Lines({"正在更新 patch2.0.16.qd4", "正在更新 patch2.0.17.qd4", "更新成功到 2.0.17"}));
    // Each progress line replaces the one before, and is wiped before a message.
    EXPECT_NE(r.strErr.find(" KB  patch2.0.16.qd4 build16.txt\r\x1b[K["), std::string::npos) << r.strErr;
    // Traced numbers: patch 1 of 2 starts at 0% with 0.0 of 0.2 KB done, and patch 2 of 2 ends at
    // 100% with all 0.2 KB done.
    EXPECT_NE(r.strErr.find("\r\x1b[K[  0%] 补丁 1/2  0.0/0.2 KB  patch2.0.16.qd4"), std::string::npos) << r.strErr;
    EXPECT_NE(r.strErr.find("\r\x1b[K[100%] 补丁 2/2  0.2/0.2 KB  patch2.0.17.qd4"), std::string::npos) << r.strErr;
    // rfind landing at size minus the tail's length means the wiped success line is the very last
    // thing written: nothing is drawn after it.
    EXPECT_EQ(r.strErr.rfind("\r\x1b[K更新成功!\n"), r.strErr.size() - std::string("\r\x1b[K更新成功!\n").size())
        << r.strErr;
    // The warning comes first, at offset 0, before any progress line is drawn.
    EXPECT_EQ(r.strErr.find("请确认游戏不在运行!\n"), 0u) << r.strErr;
}

// A terminal that TERM calls dumb gets the same line, redrawn with carriage
// returns and blanks only.
TEST_F(ToolStatusApplyTest, ADumbTerminalGetsNoEscapeSequences)
{
    WriteChain(m_patches.Path(), 16, 17);

    // The fifth argument sets TERM to "dumb" for the tool; standard error is still a terminal.
    const CToolResult r = RunTool(m_patches.Path(), {"apply", m_game.Path()}, 0, true, "dumb");

    EXPECT_EQ(r.nExit, 0);
    // The redraw still starts with a carriage return, yet the whole stream holds no ESC byte at
    // all.
    EXPECT_NE(r.strErr.find("\r[100%] 补丁 2/2"), std::string::npos) << r.strErr;
    EXPECT_EQ(r.strErr.find('\x1b'), std::string::npos) << r.strErr;
    EXPECT_NE(r.strErr.find("更新成功!\n"), std::string::npos) << r.strErr;
}

// Where the patches are looked for: --patches alone when given; else the
// working directory, then the game directory. status names the folder.
TEST_F(ToolStatusApplyTest, PatchesAreFoundWhereThePlayerPutThem)
{
    // Every run here uses this empty folder as its working directory, so the search must go past
    // it; status names it by its resolved absolute path, hence the canonical form.
    const CScratchDir elsewhere;
    const std::string strElsewhere = std::filesystem::canonical(elsewhere.Path()).string();
    // The game directory holds 16 to 17 and downloads holds only 16, so the reported range shows
    // which folder was used.
    WriteChain(m_game.Path(), 16, 17);
    const CScratchDir downloads;
    WriteChain(downloads.Path(), 16, 16);
    // In "the folder given alone", --patches names the empty working directory while the game
    // directory holds 16 to 17, yet nothing is found: the given folder replaces the default search
    // instead of being added to it.
    const struct {
        const char* pszWhat;
        std::vector<std::string> args;
        std::string strPatchInfo;
        std::string strFolder;
    } cases[] = {
        {"the game directory after the working directory", {"status", m_game.Path()}, "发现补丁 2.0.16 到 2.0.17 ",
         "补丁目录：" + m_game.Path()},
        {"the folder given", {"status", "--patches", downloads.Path(), m_game.Path()}, "发现补丁 2.0.16",
         "补丁目录：" + downloads.Path()},
        {"the folder given alone", {"status", "--patches", elsewhere.Path(), m_game.Path()}, "当前目录没有发现新补丁",
         "补丁目录：" + elsewhere.Path()},
    };
    // The first line of standard output is the installed version in every case; only the patch
    // line and the folder line differ.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        const CToolResult r = RunTool(elsewhere.Path(), c.args);
        EXPECT_EQ(r.nExit, 0);
        EXPECT_EQ(r.strOut, Lines({"你当前版本是 2.0.15", c.strPatchInfo}));
        EXPECT_EQ(r.strErr, Lines({c.strFolder, kNoTrustedKeys}));
    }

    // Found nowhere: both folders are named.
    const CScratchDir bare;
    // bare has a version but no patches, and the working directory is empty too, so status names
    // both folders joined by "、": the working directory in canonical form first, then the game
    // directory as given.
    WriteUpdateIni(bare.Path(), "2.0.15");
    const CToolResult none = RunTool(elsewhere.Path(), {"status", bare.Path()});
    EXPECT_EQ(none.strOut, Lines({"你当前版本是 2.0.15", "当前目录没有发现新补丁"}));
    EXPECT_EQ(none.strErr, Lines({"补丁目录：" + strElsewhere + "、" + bare.Path(), kNoTrustedKeys}));

    // Then the desktop's download folder, as user-dirs.dirs names it.
    const CScratchDir home;
    // The file names the download folder through $HOME, so with HOME set to this scratch home the
    // tool has to expand it to home/下载.
    WriteFile(home / ".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/下载\"\n");
    std::filesystem::create_directory(home / "下载");
    WriteChain(home / "下载", 16, 16);
    // An empty XDG_CONFIG_HOME sends the tool to HOME's .config, where user-dirs.dirs was written;
    // the next test shows that rule.
    const std::vector<std::pair<std::string, std::string>> desktop = {{"HOME", home.Path()},
                                                                      {"XDG_CONFIG_HOME", ""}};
    // The same bare game and empty working directory as above, so the download folder is the only
    // place patch 16 can come from.
    const CToolResult downloaded = RunTool(elsewhere.Path(), {"status", bare.Path()}, 0, false, nullptr, desktop);
    EXPECT_EQ(downloaded.strOut, Lines({"你当前版本是 2.0.15", "发现补丁 2.0.16"}));
    EXPECT_EQ(downloaded.strErr, Lines({"补丁目录：" + (home / "下载"), kNoTrustedKeys}));

    // Run from the empty folder, apply finds the chain in the game directory itself and takes it
    // to 2.0.17.
    const CToolResult applied = RunTool(elsewhere.Path(), {"apply", m_game.Path()});
    EXPECT_EQ(applied.nExit, 0);
    EXPECT_EQ(ReadFile(m_game / "version.txt"), "2.0.17");
}

// The user's key folder is where the environment puts the configuration
// folder: $XDG_CONFIG_HOME when it is absolute, else ~/.config.
TEST_F(ToolStatusApplyTest, TrustsTheKeysOfTheUsersConfigurationFolder)
{
    // The expected trusted line repeats the key file's comment text that follows "untrusted
    // comment: ".
    const std::string strKey = "untrusted comment: minisign public key 0807060504030201\n"
                               "RWQBAgMEBQYHCAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n";
    const std::string strTrusted = "受信任的公钥：minisign public key 0807060504030201";
    const struct {
        const char* pszWhat;
        bool bAbsoluteXdg;   // XDG_CONFIG_HOME is home/xdg; else pszXdg as written
        const char* pszXdg;
        const char* pszKeyIn; // below the home folder
        bool bTrusted;
    } cases[] = {
        {"XDG_CONFIG_HOME", true, "", "xdg", true},
        {"XDG_CONFIG_HOME, not the home folder's .config", true, "", ".config", false},
        {"an empty XDG_CONFIG_HOME", false, "", ".config", true},
        {"a relative XDG_CONFIG_HOME, ignored", false, "xdg", ".config", true},
    };
    // Each case gets a fresh home; the key goes under home/pszKeyIn/qd4patch/trusted-keys, and it
    // is trusted only when that is the folder the environment selects.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        const CScratchDir home;
        WriteFile(home / (std::string(c.pszKeyIn) + "/qd4patch/trusted-keys/publisher.pub"), strKey);
        // The second case shows there is no fallback: an absolute XDG_CONFIG_HOME with the key
        // only in .config leaves no key trusted. The working directory is home, so the relative
        // "xdg" of the fourth case would point at home/xdg, which holds no key; trust there shows
        // the value was ignored and .config was used.
        const std::string strXdg = c.bAbsoluteXdg ? home / "xdg" : std::string(c.pszXdg);
        const CToolResult r = RunTool(home.Path(), {"status", m_game.Path()}, 0, false, nullptr,
                                      {{"HOME", home.Path()}, {"XDG_CONFIG_HOME", strXdg}});
        EXPECT_EQ(r.nExit, 0);
        // A find rather than an equality, so only the trust line is checked, wherever it stands in
        // standard error.
        EXPECT_NE(r.strErr.find(c.bTrusted ? strTrusted : kNoTrustedKeys), std::string::npos) << r.strErr;
    }
}

// Output lost on a full disk is a failure, not a success.
TEST_F(ToolStatusApplyTest, AWriteErrorOnStandardOutputFailsTheCommand)
{
    // One patch is enough: status prints version and patch lines, and list prints the patch's
    // records, both to standard output.
    WriteChain(m_patches.Path(), 16, 16);
    const CScratchDir output;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"status", m_game.Path()}, {"list", m_patches / "patch2.0.16.qd4"}}) {
        SCOPED_TRACE(args[0]);
        // Every write to /dev/full fails as on a full disk; it is reopened each round because the
        // descriptor is closed once the tool has started.
        const int fdFull = open("/dev/full", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fdFull, 0);
        const int fdErr = open((output / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // Only standard output is broken; the error file must show the lost-output message, and
        // the exit must be 1.
        const pid_t pid = StartProgram(QD4TOOL_PATH, args, m_patches.Path(), fdFull, fdErr);
        close(fdFull);
        close(fdErr);
        EXPECT_EQ(WaitForExit(pid), 1);
        EXPECT_NE(ReadFile(output / "err").find("qd4tool: 写入标准输出失败，输出不完整。"), std::string::npos)
            << ReadFile(output / "err");
    }
}

// Ctrl-C or a kill inside a large file: the patch is taken back before the
// program ends, whatever a second Ctrl-C says, and the exit status tells
// which signal it was.
TEST_F(ToolStatusApplyTest, ASignalInsideALargeRecordTakesThePatchBackThenEnds)
{
    // big.bin exists first, so the patch's Add replaces an existing file, and the undo has old
    // bytes to restore.
    WriteFile(m_game / "big.bin", "old");
    // 24 << 20 is 24 MiB of random bytes, a record long enough for the poll below to catch the
    // tool inside it.
    WritePatchFile(ChainPatchPath(m_patches.Path(), 16), PatchHeader{QDBZ, ChainVersion(16), 0},
                   {CPatchRecord::Add("big.bin", RandomBytes(24 << 20, 5)), CPatchRecord::Add("version.txt", "2.0.16")});
    // The snapshot is taken with big.bin in place and no patch applied; each round must end with
    // exactly this tree.
    const std::vector<std::string> before = DescribeTree(m_game.Path());
    const CScratchDir output;
    // True once a file in the game directory with ".tmp" in its name holds at least 1 MiB (1u <<
    // 20), meaning the tool is inside the large record; errors from the listing go to ec and count
    // as not yet.
    const auto TempWritten = [&] {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(m_game.Path(), ec))
            if (entry.path().filename().string().find(".tmp") != std::string::npos &&
                entry.file_size(ec) >= (1u << 20))
                return true;
        return false;
    };
    // 130 and 143 are 128 plus the signal's number, 2 for SIGINT and 15 for SIGTERM.
    for (const auto& [nSignal, nExit] : {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}}) {
        SCOPED_TRACE(nSignal);
        const int fdOut = open((output / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const pid_t pid = StartProgram(QD4TOOL_PATH, {"apply", m_game.Path()}, m_patches.Path(), fdOut, -1);
        close(fdOut);
        bool bExited = false;
        // The poll checks every 100 µs; WNOHANG reaps the tool if it has already ended, in which
        // case the signal could no longer land inside the record.
        while (!TempWritten()) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                bExited = true;
                break;
            }
            ::usleep(100);
        }
        ASSERT_FALSE(bExited) << "the run ended before its large file was half written";
        ::kill(pid, nSignal);
        ::kill(pid, nSignal);

        // The second signal comes while the first is being handled; the undo must still finish,
        // and the exit status still names the signal.
        EXPECT_EQ(WaitForExit(pid), nExit);
        // Standard output records both steps: the patch was started and then taken back.
        EXPECT_EQ(ReadFile(output / "out"), Lines({"正在更新 patch2.0.16.qd4", "正在撤销 patch2.0.16.qd4"}));
        // Byte for byte as before: no temporary file, no journal.
        EXPECT_EQ(DescribeTree(m_game.Path()), before);
    }
}

// A name from the patch reaches the progress line with its control
// characters escaped, like every other text of the tool.
TEST_F(ToolStatusApplyTest, TheProgressLineEscapesTheNamesOfThePatch)
{
    // The record's name holds an escape sequence that the progress line will show.
    WritePatchFile(ChainPatchPath(m_patches.Path(), 16), PatchHeader{QDBZ, ChainVersion(16), 0},
                   {CPatchRecord::Add("a\x1b[2Jb.txt", "x")});

    // Standard error is a terminal, so the progress line that names the record is drawn.
    const CToolResult r = RunTool(m_patches.Path(), {"apply", m_game.Path()}, 0, true);

    // The record is refused for its control character, but only once the
    // progress line has named it.
    EXPECT_EQ(r.nExit, 1);
    // The ESC byte appears as the four characters \x1b, and the raw sequence appears nowhere in
    // the stream.
    EXPECT_NE(r.strErr.find("patch2.0.16.qd4 a\\x1b[2Jb.txt"), std::string::npos) << r.strErr;
    EXPECT_EQ(r.strErr.find("\x1b[2J"), std::string::npos) << r.strErr;
}

// Up to date is no failure, as with apt.
TEST_F(ToolStatusApplyTest, ApplyFailsWithTheDialogsMessagesAndSucceedsWhenUpToDate)
{
    // An empty folder: no update.ini, so no version.
    const CScratchDir noVersion;
    struct Case {
        const char* pszWhat;
        int nExit;
        int nLastGood;       // patches 16 up to this one are good
        bool bBad17;         // then a patch 17 with a wrong version
        std::string strGameDir;
        std::vector<std::string> out, err;
    };
    // In "no patch" the chain runs from 16 to 15, and status's message shows the folder then holds
    // nothing for 2.0.15, which counts as success.
    const Case cases[] = {
        {"bad patch", 1, 18, true, m_game.Path(), {"正在更新 patch2.0.16.qd4", "正在更新 patch2.0.17.qd4"},
         {"请确认游戏不在运行!", "patch2.0.17.qd4 版本号不正确!", "更新失败!"}},
        {"no patch", 0, 15, false, m_game.Path(), {}, {"当前目录没有发现新补丁"}},
        {"no version", 1, 18, false, noVersion.Path(), {}, {kNoVersionMessage, "请先选择游戏目录"}},
    };
    // A fresh patch folder per case, so no case sees another case's patches.
    for (const Case& c : cases) {
        const CScratchDir patches;
        WriteChain(patches.Path(), 16, c.nLastGood);
        // Patch 17 is written again with version 2.0.99 after the good chain: 16 applies, 17 is
        // refused by its version, and the run stops before 18.
        if (c.bBad17)
            WriteChainPatch(patches.Path(), 17, ChainVersion(99));

        const CToolResult r = RunTool(patches.Path(), {"apply", c.strGameDir});

        EXPECT_EQ(r.nExit, c.nExit) << c.pszWhat;
        EXPECT_EQ(r.strOut, Lines(c.out)) << c.pszWhat;
        EXPECT_EQ(r.strErr, Lines(c.err)) << c.pszWhat;
    }
}

TEST_F(ToolStatusApplyTest, ApplyReportsAFileErrorOnceAndKeepsTheOldFile)
{
    // 100 old bytes that must survive; the new content of 64 KiB is far beyond the 4096-byte
    // file-size limit, so its write fails partway.
    const std::string strOld(100, 'o');
    WriteFile(m_game / "big.bin", strOld);
    WritePatchFile(ChainPatchPath(m_patches.Path(), 16), PatchHeader{QDBZ, ChainVersion(16), 0},
                   {CPatchRecord::Add("big.bin", std::string(64 * 1024, 'n'))});

    const CToolResult r = RunTool(m_patches.Path(), {"apply", m_game.Path()}, 4096);

    EXPECT_EQ(r.nExit, 1);
    EXPECT_EQ(r.strOut, Lines({"正在更新 patch2.0.16.qd4"}));
    // rfind from position 0 returning 0 is a starts-with test.
    ASSERT_EQ(r.strErr.rfind("请确认游戏不在运行!\n", 0), 0u) << r.strErr;
    // The error names the file's full path; the general failure line must not follow, so the
    // failure is reported only once, and the old content is still in place.
    EXPECT_NE(r.strErr.find(m_game / "big.bin"), std::string::npos) << r.strErr;
    EXPECT_EQ(r.strErr.find("更新失败!"), std::string::npos) << r.strErr;
    EXPECT_EQ(ReadFile(m_game / "big.bin"), strOld);
}

// A name can hold a terminal's escape sequences; qd4tool shows them escaped.
TEST_F(ToolStatusApplyTest, MessagesShowControlCharactersEscaped)
{
    // The game directory's name holds ESC and BEL control characters; the file-size limit below
    // makes the write fail, so an error message has to print this path.
    const std::string strGame = m_patches / "game\x1b]0;owned\x07\x1b[2J";
    std::filesystem::create_directory(strGame);
    WriteUpdateIni(strGame, "2.0.15");
    WritePatchFile(ChainPatchPath(m_patches.Path(), 16), PatchHeader{QDBZ, ChainVersion(16), 0},
                   {CPatchRecord::Add("big.bin", std::string(64 * 1024, 'n'))});

    const CToolResult r = RunTool(m_patches.Path(), {"apply", strGame}, 4096);

    EXPECT_EQ(r.nExit, 1);
    // Each control byte must appear as \x followed by its two hex digits, inside the full path of
    // the file.
    EXPECT_NE(r.strErr.find(m_patches / "game\\x1b]0;owned\\x07\\x1b[2J/big.bin"), std::string::npos) << r.strErr;
    // Neither stream may carry a raw ESC or BEL anywhere.
    for (const std::string* pStr : {&r.strOut, &r.strErr})
        EXPECT_EQ(pStr->find_first_of("\x1b\x07"), std::string::npos) << *pStr;
}

// Writes a journal as the program would, with the entries write adds, into
// the game directory strGame: what a copied or downloaded folder can hold.
void PlantJournal(const std::string& strGame, const std::function<void(CJournalWriter&)>& write)
{
    // The journal is created against the game directory by descriptor and by path; the entries
    // come from write, and Sync follows them, before the writer is abandoned and the journal is
    // left on disk.
    const CFile game(RealPosixCalls(), open(strGame.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    CJournalWriter journal(RealPosixCalls());
    journal.Create(game.Get(), strGame);
    write(journal);
    journal.Sync();
    journal.Abandon();
}

// Nothing planted in the game directory and no patch can steer the undo:
// after each attack nothing outside the game directory has changed, a failed
// patch is taken back whole, and once what was planted under the journal's
// name is gone the next start works.
TEST_F(ToolStatusApplyTest, NoPlantedOrPatchedJournalSteersTheUndo)
{
    // outside holds what lies beyond the game directory; its tree is compared before and after
    // every run.
    const CScratchDir outside;
    const std::string strSecret = outside / "secret.txt";
    const std::string strPatch = "patch2.0.16.qd4";
    const std::string strInvalid = strPatch + "含有不合法的数据节!";
    const CPatchRecord addNew = CPatchRecord::Add("new.txt", "new");
    const CPatchRecord failing = CPatchRecord::Modify("missing.txt", 1, {});
    // Any bytes serve as a forged journal; update.ini's content is simply at hand.
    const std::string strForged = ReadFile(m_game / "update.ini"); // any bytes will do
    // refused: the tool only reports a foreign journal. invalid: the patch check's messages, with
    // the patch taken back.
    const std::vector<std::string> refused = {kForeignJournalMessage};
    const std::vector<std::string> invalid = {"请确认游戏不在运行!", strInvalid, "更新中发生错误!", "更新失败!"};
    // Plant wraps a lambda as a std::function, so the braced entries of cases can hold it; {}
    // means nothing is planted.
    auto Plant = [](std::function<void(const std::string&)> fn) { return fn; };
    // The target is removed first, since link fails on a name that already exists.
    auto HardLink = [](const std::string& strFrom, const std::string& strTo) {
        std::filesystem::remove(strTo);
        ASSERT_EQ(link(strFrom.c_str(), strTo.c_str()), 0) << strTo;
    };
    struct Case {
        const char* pszWhat;
        std::function<void(const std::string& strGame)> plant; // what is there before the run
        std::vector<CPatchRecord> records; // patch 16
        rlim_t nFileSizeLimit;
        std::vector<std::string> err;
    };
    // Cases that plant something before the run expect refused; cases whose records try to reach
    // the journal or a temporary name expect invalid; the last expects the disk-full messages.
    const Case cases[] = {
        {"the journal's folder a link to an outside folder with a journal",
         Plant([&](const std::string& strGame) {
             // A journal file sits outside, and the journal's folder is a link to it; nothing
             // there may be read or changed.
             WriteFile(outside / "journal", "diary");
             std::filesystem::create_directory_symlink(outside.Path(), strGame + "/" + kJournalDir);
         }),
         {addNew}, 0, refused},
        {"a file under the journal's name",
         Plant([&](const std::string& strGame) { WriteFile(strGame + "/" + kJournalDir, "x"); }),
         {addNew}, 0, refused},
        {"the journal a link to an outside file",
         Plant([&](const std::string& strGame) {
             std::filesystem::create_directory(strGame + "/" + kJournalDir);
             // The journal's own name is a link to the secret outside file.
             std::filesystem::create_symlink(strSecret, strGame + "/" + kJournalPath);
         }),
         {addNew}, 0, refused},
        {"a MODI zeroing the journal's head, then a failure",
         {},
         {addNew, CPatchRecord::Modify(kJournalPath, 0, {{0, std::string(24, '\0')}}),
          CPatchRecord::Modify(kJournalPath, 0, {{0, std::string(24, '\0')}}), failing},
         0, invalid},
        {"an ADDF of a forged journal, then a failure", {},
         {addNew, CPatchRecord::Add(kJournalPath, strForged), failing}, 0, invalid},
        {"an ADDF into the journal's folder", {}, {CPatchRecord::Add(".qd4patch-journal/extra", "x")}, 0, invalid},
        {"the journal's folder in another case", {}, {addNew, CPatchRecord::Add(".QD4PATCH-Journal/owner", "x")}, 0,
         invalid},
        {"the journal's folder through a link inside",
         Plant([&](const std::string& strGame) {
             // A relative link inside the game directory that points at the journal's folder, so
             // "jl/journal" would reach it.
             std::filesystem::create_directory_symlink(kJournalDir, strGame + "/jl");
         }),
         {addNew, CPatchRecord::Add("jl/journal", "x")}, 0, invalid},
        {"a temporary file's name", {}, {addNew, CPatchRecord::Add("sub/.qd4patch-1-1.TMP", "x")}, 0, invalid},
        {"a planted journal restoring bytes, length and mode through a hard link",
         Plant([&](const std::string& strGame) {
             // data/a.txt becomes a second name for the secret file, so any write, length change
             // or mode change through it would show up outside.
             HardLink(strSecret, strGame + "/data/a.txt");
             PlantJournal(strGame, [](CJournalWriter& journal) {
                 journal.AppendMode("data/a.txt", 06777);
                 journal.AppendLength("data/a.txt", 2);
                 journal.AppendBytes("data/a.txt", 0, reinterpret_cast<const unsigned char*>("PW"), 2);
             });
         }),
         {addNew}, 0, refused},
        {"a planted journal putting back a kept file that is a hard link",
         Plant([&](const std::string& strGame) {
             // The kept file named in the journal is a second name for the secret file.
             HardLink(strSecret, strGame + "/data/.qd4patch-1-1.old");
             PlantJournal(strGame, [](CJournalWriter& journal) {
                 journal.AppendBytes("data/b.txt", 0, reinterpret_cast<const unsigned char*>("PW"), 2);
                 journal.AppendKept("data/b.txt", "data/.qd4patch-1-1.old");
             });
         }),
         {addNew}, 0, refused},
        {"a journal whose owner file holds another identity",
         Plant([&](const std::string& strGame) {
             // A journal with one entry, plus an owner file of sixteen 'x' bytes in the journal's
             // folder.
             PlantJournal(strGame, [](CJournalWriter& journal) { journal.AppendPath(JournalEntry::NewFile, "update.ini"); });
             WriteFile(strGame + "/.qd4patch-journal/owner", std::string(16, 'x'));
         }),
         {addNew}, 0, refused},
        {"a write over the file-size limit", {},
         {addNew, CPatchRecord::Add("data/a.txt", std::string(64 * 1024, 'n'))}, 4096,
         {"请确认游戏不在运行!", "在存取 " + (m_game / "data/a.txt") + " 时磁盘已满。",
          "原因：文件超出了系统允许的大小。"}},
    };
    // Each case rebuilds both folders, since planting and runs change them.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        std::filesystem::remove_all(m_game.Path());
        std::filesystem::remove_all(outside.Path());
        std::filesystem::create_directory(m_game.Path());
        std::filesystem::create_directory(outside.Path());
        WriteUpdateIni(m_game.Path(), "2.0.15");
        WriteFile(m_game / "data/a.txt", "game file a");
        WriteFile(m_game / "data/b.txt", "game file b");
        WriteFile(strSecret, "secret");
        // Mode 0600 is part of what the outside tree records, so a mode written through a hard
        // link would show.
        chmod(strSecret.c_str(), 0600);
        if (c.plant)
            c.plant(m_game.Path());
        WritePatchFile(ChainPatchPath(m_patches.Path(), 16), PatchHeader{QDBZ, ChainVersion(16), 0}, c.records);
        // Snapshots are taken after planting, so the planted items belong to "before" and must
        // survive as they were.
        const std::vector<std::string> gameBefore = DescribeTree(m_game.Path());
        const std::vector<std::string> outsideBefore = DescribeTree(outside.Path());

        const CToolResult r = RunTool(m_patches.Path(), {"apply", m_game.Path()}, c.nFileSizeLimit);

        EXPECT_EQ(r.nExit, 1);
        EXPECT_EQ(r.strErr, Lines(c.err));
        EXPECT_EQ(DescribeTree(outside.Path()), outsideBefore);
        EXPECT_EQ(DescribeTree(m_game.Path()), gameBefore);

        // The user removes what the message points at; a patch left nothing.
        std::filesystem::remove_all(m_game / kJournalDir);
        const CToolResult next = RunTool(m_patches.Path(), {"status", m_game.Path()});
        EXPECT_EQ(next.nExit, 0);
        EXPECT_EQ(next.strErr, Lines({"补丁目录：" + m_patches.Path(), kNoTrustedKeys}));
        EXPECT_EQ(next.strOut, Lines({"你当前版本是 2.0.15", "发现补丁 2.0.16"}));
    }
}

// The dry run, list and apply judge a record by one rule: each refuses an
// invalid one with the same message, and each takes a name that Windows
// resolves to an ordinary file.
TEST_F(ToolStatusApplyTest, DryRunListAndApplyGiveOneVerdictOnEveryRecord)
{
    const std::string strPatch = "patch2.0.16.qd4";
    const std::string strInvalid = strPatch + "含有不合法的数据节!";
    // An edit list whose bytes stop before the list is whole.
    const std::string strBadList = std::string(8, '\0') + Fixed32Bytes(5) + "xyz";
    const struct {
        const char* pszWhat;
        CPatchRecord rec;
        bool bValid;
    } cases[] = {
        {"the journal's folder", CPatchRecord::Add(".qd4patch-journal/x", "x"), false},
        {"a temporary name in another case", CPatchRecord::Add("a/.QD4PATCH-x.tmp", "x"), false},
        {"a trailing separator", CPatchRecord::Add("data/", "x"), false},
        {"a trailing backslash", CPatchRecord::Modify("data\\", 0, {}), false},
        {"a parent level", CPatchRecord::Add("data/../../x", "x"), false},
        {"a device", CPatchRecord::Add("data/nul.txt", "x"), false},
        {"a device edited", CPatchRecord::Modify("Com1", 0, {}), false},
        {"a stream", CPatchRecord::Add("a:b", "x"), false},
        {"a line break", CPatchRecord::Modify(*Utf8ToGbk("a\n更新成功!.txt"), 1, {}), false},
        {"a drive", CPatchRecord::Add("C:\\escape.txt", "x"), false},
        {"a level of dots", CPatchRecord::Add(".../x", "x"), false},
        {"an edit list that is not whole", {MODI, 3, "data/a.txt", strBadList}, false},
        {"a long edit list that is not whole, read as it comes",
         {MODI, 3, "data/a.txt", Fixed32Bytes(0) + Fixed32Bytes(0x7FFFFFFF) + std::string(std::size_t(2) << 20, 'x')}, false},
        {"not GBK", CPatchRecord::Add("\xFF\xFF", "x"), false},
        {"a trailing dot", CPatchRecord::Add("data/a.txt.", "x"), true},
        {"trailing blanks edited", CPatchRecord::Modify("DATA /a.txt  ", 1, {}), true},
    };
    // Each case gets a fresh game, and a patch with a valid Add followed by the record under test,
    // so an invalid record always comes after a change already made.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        std::filesystem::remove_all(m_game.Path());
        std::filesystem::create_directory(m_game.Path());
        WriteUpdateIni(m_game.Path(), "2.0.15");
        WriteFile(m_game / "data/a.txt", "game file a");
        WritePatchFile(ChainPatchPath(m_patches.Path(), 16), PatchHeader{QDBZ, ChainVersion(16), 0},
                       {CPatchRecord::Add("new.txt", "new"), c.rec});
        const std::vector<std::string> before = DescribeTree(m_game.Path());

        // The dry run and list come first, and the tree check after them shows that neither writes
        // anything.
        const CToolResult dry = RunTool(m_patches.Path(), {"apply", "--dry-run", m_game.Path()});
        const CToolResult list = RunTool(m_patches.Path(), {"list", strPatch});
        EXPECT_EQ(DescribeTree(m_game.Path()), before);
        const CToolResult apply = RunTool(m_patches.Path(), {"apply", m_game.Path()});

        // Valid records give exit 0 from all three, and new.txt is written; invalid ones give exit
        // 1 from all three with one message, and the tree equals "before", so the earlier new.txt
        // leaves no trace.
        const int nExit = c.bValid ? 0 : 1;
        EXPECT_EQ(dry.nExit, nExit) << dry.strErr;
        EXPECT_EQ(list.nExit, nExit) << list.strErr;
        EXPECT_EQ(apply.nExit, nExit) << apply.strErr;
        if (c.bValid) {
            EXPECT_EQ(ReadFile(m_game / "new.txt"), "new");
            continue;
        }
        EXPECT_EQ(dry.strErr, Lines({strInvalid}));
        // list adds the "qd4tool list: " prefix to the same message.
        EXPECT_EQ(list.strErr, Lines({"qd4tool list: " + strInvalid}));
        EXPECT_EQ(apply.strErr, Lines({"请确认游戏不在运行!", strInvalid, "更新中发生错误!", "更新失败!"}));
        EXPECT_EQ(DescribeTree(m_game.Path()), before);
    }
}

// A name's line break cannot make a line of its own pass for the program's:
// a record's name cannot hold one (above), and the game directory's path
// shows it escaped.
TEST_F(ToolStatusApplyTest, ALineBreakInANameIsEscaped)
{
    // The path holds line breaks around the success text, so printed raw it would make a line of
    // its own that reads as success.
    const std::string strGame = m_patches / "a\n更新成功!\r\nb";
    std::filesystem::create_directory(strGame);
    WriteUpdateIni(strGame, "2.0.15");
    // b.txt does not exist, so opening it for the edit fails, and the message has to print the
    // path.
    WritePatchFile(ChainPatchPath(m_patches.Path(), 16), PatchHeader{QDBZ, ChainVersion(16), 0},
                   {CPatchRecord::Modify("b.txt", 1, {})});

    const CToolResult r = RunTool(m_patches.Path(), {"apply", strGame});

    EXPECT_EQ(r.nExit, 1);
    // Line feed and carriage return appear as \x0a and \x0d, and the whole path stays inside the
    // brackets of one line.
    EXPECT_EQ(r.strErr, Lines({"请确认游戏不在运行!",
                               "打开要更新的文件[" + m_patches.Path() + "/a\\x0a更新成功!\\x0d\\x0ab/b.txt]失败!",
                               "请确认更新时游戏不在运行。", "原因：文件或目录不存在。", "更新中发生错误!",
                               "更新失败!"}));
}

TEST_F(ToolStatusApplyTest, VersionNamesTheProduct)
{
    // --version stands alone, with no command.
    const CToolResult r = RunTool(m_patches.Path(), {"--version"});
    EXPECT_EQ(r.nExit, 0);
    EXPECT_EQ(r.strOut, "QD4Patch 应用程序 1.0.0.1\n");
}

// The manual page is written by hand; it must name every option that the
// help of qd4tool and of each command names.
TEST(ToolManPageTest, NamesEveryOptionOfTheHelp)
{
    // The roff escapes come out first: "\-" becomes "-" and font changes vanish, so options read
    // as they do in the help.
    std::string strPage = ReadFile(QD4TOOL_MANPAGE);
    for (const char* pszEscape : {"\\-", "\\fB", "\\fI", "\\fR", "\\fP"})
        for (std::size_t nAt; (nAt = strPage.find(pszEscape)) != std::string::npos;)
            strPage.replace(nAt, std::strlen(pszEscape), pszEscape[1] == '-' ? "-" : "");
    // An option starts after the line start, a blank, "[", "|", "," or "." and is one or two
    // dashes, a letter or digit, then letters, digits and dashes; group 1 is the option.
    const std::regex option(R"((?:^|[\s\[|,.])(--?[A-Za-z0-9][-A-Za-z0-9]*))");
    const CScratchDir cwd;
    // "" stands for the tool's own help; each command must also have a ".SS" heading that starts
    // with its name.
    for (const char* pszCommand : {"", "status", "apply", "make", "list", "verify", "sign"}) {
        SCOPED_TRACE(pszCommand);
        std::vector<std::string> args{"--help"};
        if (*pszCommand) {
            args.insert(args.begin(), pszCommand);
            EXPECT_NE(strPage.find(std::string(".SS \"") + pszCommand + " "), std::string::npos);
        }
        const CToolResult r = RunTool(cwd.Path(), args);
        ASSERT_EQ(r.nExit, 0);
        std::size_t nOptions = 0;
        for (auto it = std::sregex_iterator(r.strOut.begin(), r.strOut.end(), option); it != std::sregex_iterator();
             ++it, ++nOptions) {
            const std::string strOption = (*it)[1];
            // The option must be bounded by characters that cannot be part of an option, so
            // "--patch" would not be found inside "--patches".
            const std::regex inPage("(^|[^-A-Za-z0-9])" + strOption + "($|[^-A-Za-z0-9])");
            EXPECT_TRUE(std::regex_search(strPage, inPage)) << strOption << " is not in the manual page";
        }
        EXPECT_GE(nOptions, 1u) << r.strOut; // --help at least, or the pattern is wrong
    }
}

TEST_F(ToolStatusApplyTest, UsageErrorsExitWith2AndHelpWith0)
{
    struct Case {
        std::vector<std::string> args;
        int nExit;
        bool bToStdout;
        const char* pszUsage;
    };
    // The table covers missing and extra arguments, an unknown option, an empty directory, thread
    // counts outside 1 to 8, a non-number, a leading plus, an option with no value, an empty
    // --patches, an option of another command, and help, which goes to standard output with exit
    // 0.
    const Case cases[] = {
        {{"status"}, 2, false, "usage: qd4tool status GAME_DIR"},
        {{"status", "a", "b"}, 2, false, "usage: qd4tool status GAME_DIR"},
        {{"apply", "--force", m_game.Path()}, 2, false, "usage: qd4tool apply GAME_DIR"},
        {{"apply", ""}, 2, false, "usage: qd4tool apply GAME_DIR"},
        {{"apply", "--threads", "0", m_game.Path()}, 2, false, "--threads: N must be a whole number from 1 to 8, not '0'"},
        {{"apply", "--threads", "9", m_game.Path()}, 2, false, "--threads: N must be a whole number from 1 to 8, not '9'"},
        {{"apply", "--threads", "x", m_game.Path()}, 2, false, "--threads: N must be a whole number from 1 to 8, not 'x'"},
        {{"apply", "--threads", "+2", m_game.Path()}, 2, false, "--threads: N must be a whole number from 1 to 8, not '+2'"},
        {{"apply", m_game.Path(), "--threads"}, 2, false, "usage: qd4tool apply GAME_DIR [--patches DIR] [--dry-run] [--threads N]"},
        {{"apply", "--patches", "", m_game.Path()}, 2, false, "usage: qd4tool apply GAME_DIR [--patches DIR]"},
        {{"status", "--threads", "2", m_game.Path()}, 2, false, "usage: qd4tool status GAME_DIR [--patches DIR]\n"},
        {{"status", "--help"}, 0, true, "usage: qd4tool status GAME_DIR"},
        {{"apply", "--help"}, 0, true, "usage: qd4tool apply GAME_DIR"},
    };
    for (const Case& c : cases) {
        const CToolResult r = RunTool(m_patches.Path(), c.args);
        // The trace names a case by its argument count and last argument.
        EXPECT_EQ(r.nExit, c.nExit) << c.args.size() << " " << c.args.back();
        const std::string& strUsageStream = c.bToStdout ? r.strOut : r.strErr;
        EXPECT_NE(strUsageStream.find(c.pszUsage), std::string::npos) << strUsageStream;
    }
    // After every run the game directory still holds only update.ini: no usage error touched it.
    EXPECT_EQ(ListTree(m_game.Path()), std::vector<std::string>{"update.ini"});
}

} // namespace
} // namespace qd4::test
