#include "engine/run/TrustedKeys.h"

#include "platform/FileName.h"
#include "platform/GameDirectory.h"
#include "platform/Posix.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>

namespace qd4 {
namespace {

bool EndsWith(const std::string& str, const std::string& strSuffix)
{
    return str.size() > strSuffix.size() && str.compare(str.size() - strSuffix.size(), strSuffix.size(), strSuffix) == 0;
}

bool AddKeyFile(CPosixCalls& calls, const std::string& strPath, CTrustedKeys& trusted)
{
    std::string strText;
    std::optional<CMinisignKey> key;
    if (ReadMinisignText(calls, strPath, strText) == MinisignRead::Read)
        key = ParseMinisignKey(strText);
    if (!key) {
        trusted.strBadFile = strPath;
        return false;
    }
    trusted.keys.push_back(std::move(*key));
    return true;
}

} // namespace

std::vector<std::string> DefaultTrustedKeyDirs()
{
    std::vector<std::string> dirs{"/etc/qd4patch/trusted-keys"};
    // A relative XDG_CONFIG_HOME is invalid and ignored, as the base
    // directory rules say.
    const char* pszConfig = std::getenv("XDG_CONFIG_HOME");
    const char* pszHome = std::getenv("HOME");
    if (pszConfig && pszConfig[0] == '/')
        dirs.push_back(std::string(pszConfig) + "/qd4patch/trusted-keys");
    else if (pszHome && pszHome[0] == '/')
        dirs.push_back(std::string(pszHome) + "/.config/qd4patch/trusted-keys");
    return dirs;
}

CTrustedKeys LoadTrustedKeys(const CApplyOptions& options)
{
    CPosixCalls& calls = *options.pPosix;
    CTrustedKeys trusted;
    for (const std::string& strDir : options.trustedKeyDirs) {
        CFileDescriptor dirFd(calls, calls.Open(strDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
        if (!dirFd.IsOpen()) {
            // A directory this user cannot see into holds no key for this
            // user (a HOME that belongs to another, say).
            if (errno == ENOENT || errno == ENOTDIR || errno == EACCES)
                continue;
            trusted.strBadFile = strDir;
            return trusted;
        }
        std::vector<std::string> names;
        if (!ForEachEntry(calls, dirFd.Get(), [&](const std::string& strName) {
                if (EndsWith(strName, ".pub"))
                    names.push_back(strName);
            })) {
            trusted.strBadFile = strDir;
            return trusted;
        }
        std::sort(names.begin(), names.end());
        for (const std::string& strName : names)
            if (!AddKeyFile(calls, JoinPath(strDir, strName), trusted))
                return trusted;
    }
    for (const std::string& strFile : options.trustedKeyFiles)
        if (!AddKeyFile(calls, strFile, trusted))
            return trusted;
    return trusted;
}

} // namespace qd4
