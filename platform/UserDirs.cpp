/*
 * Finds the user's config, temp and download folders from the environment and from user-dirs.dirs.
 * An environment value is taken only when it is absolute; otherwise the code falls back to a
 * $HOME-based path, or to /tmp for the temp folder. An empty string means no folder could be
 * found. UserDownloadDir reads the file line by line through DownloadDirOfLine.
 */
#include "platform/UserDirs.h"

#include <cstdlib>
#include <fstream>

namespace qd4 {
namespace {

std::string HomeDir()
{
    const char* pszHome = std::getenv("HOME");
    // A relative or empty HOME gives an empty string, which the callers treat as an unknown home.
    return pszHome && *pszHome == '/' ? std::string(pszHome) : std::string();
}

} // namespace

std::string UserConfigHome()
{
    // A relative XDG_CONFIG_HOME is invalid and ignored, as the base
    // directory rules say.
    const char* pszConfig = std::getenv("XDG_CONFIG_HOME");
    if (pszConfig && *pszConfig == '/')
        return pszConfig;
    const std::string strHome = HomeDir();
    return strHome.empty() ? std::string() : strHome + "/.config";
}

std::string UserTempDir()
{
    const char* pszTemp = std::getenv("TMPDIR");
    return pszTemp && *pszTemp == '/' ? std::string(pszTemp) : std::string("/tmp");
}

std::string DownloadDirOfLine(const std::string& strLine, const std::string& strHome)
{
    // The file is written by xdg-user-dirs-update as shell assignments, each
    // value quoted and either absolute or "$HOME/…"; escapes are not used.
    const std::string strKey = "XDG_DOWNLOAD_DIR=\"";
    const std::size_t nStart = strLine.find_first_not_of(" \t");
    if (nStart == std::string::npos || strLine.compare(nStart, strKey.size(), strKey) != 0)
        return std::string();
    const std::size_t nValue = nStart + strKey.size();
    const std::size_t nEnd = strLine.find('"', nValue);
    if (nEnd == std::string::npos)
        return std::string();
    std::string strValue = strLine.substr(nValue, nEnd - nValue);
    const std::string strHomeVar = "$HOME";
    // "$HOME" counts only as a whole leading component: with strHome "/home/li", "$HOME/Downloads"
    // becomes "/home/li/Downloads", but "$HOMEDIR/x" is left as it is and then refused as not
    // absolute.
    if (strValue.compare(0, strHomeVar.size(), strHomeVar) == 0 &&
        (strValue.size() == strHomeVar.size() || strValue[strHomeVar.size()] == '/')) {
        if (strHome.empty())
            return std::string();
        strValue = strHome + strValue.substr(strHomeVar.size());
    }
    if (strValue.empty() || strValue.front() != '/')
        return std::string();
    // A lone "/" is kept. Trimming makes "$HOME/" equal to the home folder, so the comparison in
    // UserDownloadDir can catch it.
    while (strValue.size() > 1 && strValue.back() == '/')
        strValue.pop_back();
    return strValue;
}

std::string UserDownloadDir()
{
    const std::string strConfig = UserConfigHome();
    if (strConfig.empty())
        return std::string();
    // A missing or unreadable file leaves the stream failed, so the loop reads nothing and the
    // result is empty.
    std::ifstream file(strConfig + "/user-dirs.dirs");
    const std::string strHome = HomeDir();
    std::string strDir;
    for (std::string strLine; std::getline(file, strLine);) {
        // A later matching line overrides an earlier one, as repeated shell assignments would.
        if (std::string strFound = DownloadDirOfLine(strLine, strHome); !strFound.empty())
            strDir = std::move(strFound);
    }
    return strDir == strHome ? std::string() : strDir;
}

} // namespace qd4
