#include "engine/run/GameDirSession.h"
#include "engine/run/SessionFolder.h"
#include "tests/FaultyPosix.h"
#include "tests/TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace qd4::test {
namespace {

namespace fs = std::filesystem;

// A program run as another user (uid and gid 65534, no groups) through
// setpriv, in a process group of its own. Start gives its first line of
// output, which says it is ready.
class COtherUser {
public:
    explicit COtherUser(const std::vector<std::string>& command)
    {
        int pipeFds[2];
        if (::pipe(pipeFds) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::setpgid(0, 0);
            ::dup2(pipeFds[1], STDOUT_FILENO);
            ::close(pipeFds[0]);
            std::vector<std::string> args{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
            args.insert(args.end(), command.begin(), command.end());
            std::vector<char*> argv;
            for (std::string& strArg : args)
                argv.push_back(strArg.data());
            argv.push_back(nullptr);
            ::execvp("setpriv", argv.data());
            ::_exit(127);
        }
        ::close(pipeFds[1]);
        m_pOutput = ::fdopen(pipeFds[0], "r");
    }
    ~COtherUser()
    {
        if (m_pid > 0) {
            ::kill(-m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_pOutput)
            std::fclose(m_pOutput);
    }

    std::string FirstLine()
    {
        char szLine[256] = "";
        if (!m_pOutput || !std::fgets(szLine, sizeof szLine, m_pOutput))
            return std::string();
        return szLine;
    }
    // The exit status once it ends; -1 when it did not end normally.
    int Wait()
    {
        int nStatus = 0;
        const pid_t pid = std::exchange(m_pid, -1);
        if (::waitpid(pid, &nStatus, 0) != pid || !WIFEXITED(nStatus))
            return -1;
        return WEXITSTATUS(nStatus);
    }

private:
    pid_t m_pid = -1;
    FILE* m_pOutput = nullptr;
};

// A user who may read the game directory but not write it cannot keep the
// program out of it: the lock is on a file only the directory's owner can
// open.
TEST(SessionLock, AUserWhoMayNotUpdateCannotHoldTheLock)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to run a program as another user";
    CScratchDir game;
    fs::permissions(game.Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    for (fs::path dir = fs::path(game.Path()).parent_path(); dir != dir.root_path(); dir = dir.parent_path())
        if ((fs::status(dir).permissions() & fs::perms::others_exec) == fs::perms::none)
            GTEST_SKIP() << dir << " is closed to other users";

    // The other user holds the game directory itself locked, the way the
    // program once locked it.
    COtherUser holder({"flock", "--nonblock", game.Path(), "--command", "echo held; exec sleep 60"});
    ASSERT_EQ(holder.FirstLine(), "held\n");

    CGameDirSession session(game.Path(), CApplyOptions());
    EXPECT_EQ(session.GetState(), CGameDirSession::State::Entered);
    const std::string strFolder = game / kSessionDir;
    struct stat st {};
    ASSERT_EQ(::lstat(strFolder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // Nor can they reach the lock file while the session holds it.
    COtherUser prober({"flock", "--nonblock", "--conflict-exit-code", "3", strFolder + "/lock", "true"});
    const int nStatus = prober.Wait();
    EXPECT_NE(nStatus, 0);
    EXPECT_NE(nStatus, 3) << "the lock file was opened by another user";
}

// The folder lasts as long as the session, and a second session of the
// same user is kept out while it does.
TEST(SessionLock, TheFolderLastsAsLongAsTheSession)
{
    CScratchDir game;
    {
        CGameDirSession first(game.Path(), CApplyOptions());
        ASSERT_TRUE(first.IsEntered());
        EXPECT_TRUE(fs::is_directory(game / kSessionDir));
        CGameDirSession second(game.Path(), CApplyOptions());
        EXPECT_EQ(second.GetState(), CGameDirSession::State::Busy);
    }
    EXPECT_FALSE(fs::exists(game / kSessionDir));
}

// What stands under the folder's name and is not this user's own folder is
// left alone, and nothing is done in the directory.
TEST(SessionLock, AForeignFolderIsLeftAlone)
{
    struct Case {
        const char* pszWhat;
        std::function<void(const std::string& strFolder, const std::string& strElsewhere)> plant;
    };
    const Case cases[] = {
        {"a link to another folder",
         [](const std::string& strFolder, const std::string& strElsewhere) {
             fs::create_symlink(strElsewhere, strFolder);
         }},
        {"a folder others may enter",
         [](const std::string& strFolder, const std::string&) {
             fs::create_directory(strFolder);
             fs::permissions(strFolder, fs::perms::all);
         }},
        {"a file", [](const std::string& strFolder, const std::string&) { WriteFile(strFolder, "x"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        CScratchDir game;
        CScratchDir elsewhere;
        c.plant(game / kSessionDir, elsewhere.Path());
        const std::vector<std::string> before = DescribeTree(game.Path());
        CGameDirSession session(game.Path(), CApplyOptions());
        EXPECT_EQ(session.GetState(), CGameDirSession::State::Unrecovered);
        EXPECT_EQ(DescribeTree(game.Path()), before);
        EXPECT_TRUE(fs::is_empty(elsewhere.Path()));
    }
}

} // namespace
} // namespace qd4::test
