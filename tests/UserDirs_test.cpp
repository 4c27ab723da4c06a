// The user's folders as the environment and user-dirs.dirs name them.
#include "platform/UserDirs.h"

#include "tests/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace qd4::test {
namespace {

// Each case runs one user-dirs.dirs line with home "/home/li": "$HOME" is expanded, a trailing
// slash and leading blanks are dropped, and an absolute path passes as it is. Any line that yields
// nothing gives the empty string.
TEST(UserDirsTest, ReadsTheDownloadFolderOfALine)
{
    const struct {
        const char* pszLine;
        const char* pszDir;
    } cases[] = {
        {"XDG_DOWNLOAD_DIR=\"$HOME/下载\"", "/home/li/下载"},
        {"  XDG_DOWNLOAD_DIR=\"$HOME/Downloads/\"", "/home/li/Downloads"},
        {"XDG_DOWNLOAD_DIR=\"/srv/dl\"", "/srv/dl"},
        {"XDG_DOWNLOAD_DIR=\"$HOME\"", "/home/li"},
        // Not the download folder, not absolute, not closed, $HOME only as a whole word.
        {"XDG_DESKTOP_DIR=\"$HOME/桌面\"", ""},
        {"# XDG_DOWNLOAD_DIR=\"$HOME/x\"", ""},
        {"XDG_DOWNLOAD_DIR=\"Downloads\"", ""},
        {"XDG_DOWNLOAD_DIR=\"$HOME/x", ""},
        {"XDG_DOWNLOAD_DIR=\"$HOMEx/y\"", ""},
    };
    // Streaming the line names the failing case in the test output.
    for (const auto& c : cases)
        EXPECT_EQ(DownloadDirOfLine(c.pszLine, "/home/li"), c.pszDir) << c.pszLine;
}

// The scratch folder stands in as HOME, and its "conf" subfolder as XDG_CONFIG_HOME; both
// variables are set for the whole process.
TEST(UserDirsTest, FindsTheDownloadFolderInTheUsersConfigButNotTheHomeFolderItself)
{
    const CScratchDir home;
    const std::string strConfig = home / "conf";
    WriteFile(strConfig + "/user-dirs.dirs",
              "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/桌面\"\nXDG_DOWNLOAD_DIR=\"$HOME/下载\"\n");
    const char* pszHome = std::getenv("HOME");
    // HOME may be unset, so its old value is kept as text to be put back at the end.
    const std::string strOldHome = pszHome ? pszHome : "";
    setenv("HOME", home.Path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", strConfig.c_str(), 1);
    EXPECT_EQ(UserConfigHome(), strConfig);
    // The "$HOME/下载" line resolves against the HOME just set.
    EXPECT_EQ(UserDownloadDir(), home / "下载");
    // The desktop's way of saying there is no such folder.
    WriteFile(strConfig + "/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n");
    // The line alone would give the home folder itself, as the "$HOME" case above shows;
    // UserDownloadDir turns that into the empty string.
    EXPECT_EQ(UserDownloadDir(), "");
    // Without XDG_CONFIG_HOME, below the home folder.
    unsetenv("XDG_CONFIG_HOME");
    // With XDG_CONFIG_HOME unset, the config folder falls back to HOME plus ".config".
    EXPECT_EQ(UserConfigHome(), home / ".config");
    setenv("HOME", strOldHome.c_str(), 1);
}

// A relative, empty or unset TMPDIR falls back to "/tmp".
TEST(UserDirsTest, TakesTheTemporaryFolderFromTmpdirOnlyWhenAbsolute)
{
    const char* pszOld = std::getenv("TMPDIR");
    // TMPDIR's prior state is saved and restored after the cases, so later tests see the
    // environment as it was.
    const std::string strOld = pszOld ? pszOld : "";
    const struct {
        const char* pszTmpdir; // nullptr: unset
        const char* pszDir;
    } cases[] = {
        {"/var/tmp/li", "/var/tmp/li"},
        {"tmp", "/tmp"},
        {"", "/tmp"},
        {nullptr, "/tmp"},
    };
    for (const auto& c : cases) {
        if (c.pszTmpdir)
            setenv("TMPDIR", c.pszTmpdir, 1);
        else
            unsetenv("TMPDIR");
        EXPECT_EQ(UserTempDir(), c.pszDir) << (c.pszTmpdir ? c.pszTmpdir : "(unset)");
    }
    if (pszOld)
        setenv("TMPDIR", strOld.c_str(), 1);
    else
        unsetenv("TMPDIR");
}

} // namespace
} // namespace qd4::test
