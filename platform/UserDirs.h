// The user's folders as the desktop names them (the XDG base directories and
// user-dirs.dirs), for the front ends: the engine gets them through its
// options and reads no environment itself.
#pragma once

#include <string>

namespace qd4 {

// $XDG_CONFIG_HOME, or $HOME/.config when it is unset or not absolute; empty
// when neither can be told.
std::string UserConfigHome();

// $TMPDIR when it is absolute, else /tmp.
std::string UserTempDir();

// XDG_DOWNLOAD_DIR of UserConfigHome()/user-dirs.dirs, with a leading $HOME
// put in place (e.g. "/home/li/下载"); empty when the file names none, or
// names the home folder itself, which the desktop uses for "no such folder".
std::string UserDownloadDir();

// One line of user-dirs.dirs: the value of XDG_DOWNLOAD_DIR="…", $HOME
// replaced by strHome; std::string() for any other line.
std::string DownloadDirOfLine(const std::string& strLine, const std::string& strHome);

} // namespace qd4
