/*
 * Collects the trusted minisign keys, first from each key folder in turn and then from each named
 * key file. It stops at the first folder or file that cannot be taken and records it in strBadFile
 * and nBadErrno. In each folder, names ending in ".pub" are sorted and then read in that order.
 * Every other name is kept as a stray file, and those are sorted together once all the folders and
 * files are done.
 */
#include "engine/run/TrustedKeys.h"

#include "platform/AsciiCase.h"
#include "platform/FileName.h"
#include "platform/GameDirectory.h"
#include "platform/Posix.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace qd4 {
namespace {

bool IsKeyFileName(const std::string& strName)
{
    const std::string strSuffix = ".pub";
    // The name must be longer than the suffix, so a file named only ".pub" is a stray file, while
    // "Key.PUB" is read as a key.
    return strName.size() > strSuffix.size() &&
           AsciiLower(strName.substr(strName.size() - strSuffix.size())) == strSuffix;
}

bool Fail(CTrustedKeys& trusted, const std::string& strPath, int nErrno)
{
    trusted.strBadFile = strPath;
    trusted.nBadErrno = nErrno;
    return false;
}

bool AddKeyFile(CPosixCalls& calls, const std::string& strPath, CTrustedKeys& trusted)
{
    std::string strText;
    // A key that is too large, or text that does not parse as a key, is recorded with errno 0: it
    // was read and is no key.
    switch (ReadMinisignText(calls, strPath, strText)) {
    case MinisignRead::Read: break;
    case MinisignRead::Missing: return Fail(trusted, strPath, ENOENT);
    case MinisignRead::TooLarge: return Fail(trusted, strPath, 0);
    case MinisignRead::Failed: return Fail(trusted, strPath, errno);
    }
    std::optional<CMinisignKey> key = ParseMinisignKey(strText);
    if (!key)
        return Fail(trusted, strPath, 0);
    trusted.keys.push_back(std::move(*key));
    return true;
}

} // namespace

std::vector<std::string> TrustedKeyDirsFor(const std::string& strConfigHome)
{
    std::vector<std::string> dirs{"/etc/qd4patch/trusted-keys"};
    if (!strConfigHome.empty())
        dirs.push_back(strConfigHome + "/qd4patch/trusted-keys");
    return dirs;
}

CTrustedKeys LoadTrustedKeys(const CApplyOptions& options)
{
    CPosixCalls& calls = *options.pPosix;
    CTrustedKeys trusted;
    for (const std::string& strDir : options.trustedKeyDirs) {
        CFile dirFd(calls, calls.Open(strDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
        if (!dirFd.IsOpen()) {
            // Only a folder that is not there holds no key: one the player
            // made and this user cannot read may hold the key they rely on.
            // One this user cannot even see (beneath the HOME of another,
            // as after sudo) is no key folder of this user's.
            const int nOpenErrno = errno;
            struct stat st {};
            // The folder is skipped if it does not exist. It is also skipped if open fails with
            // EACCES and stat fails with EACCES too, meaning a folder above it cannot be searched.
            // If stat succeeds, the folder exists but cannot be read, and loading stops.
            if (nOpenErrno == ENOENT ||
                (nOpenErrno == EACCES && calls.Stat(strDir.c_str(), &st) != 0 && errno == EACCES))
                continue;
            // The stat call may have overwritten errno, so the error from the open is put back for
            // Fail.
            errno = nOpenErrno;
            Fail(trusted, strDir, errno);
            return trusted;
        }
        std::vector<std::string> names;
        if (!ForEachEntry(calls, dirFd.Get(), [&](const std::string& strName) {
                if (IsKeyFileName(strName))
                    names.push_back(strName);
                else
                    trusted.strayFiles.push_back(JoinPath(strDir, strName));
            })) {
            Fail(trusted, strDir, errno);
            return trusted;
        }
        // Directory listing order is not fixed, so sorting makes the order of the keys the same on
        // every run.
        std::sort(names.begin(), names.end());
        for (const std::string& strName : names)
            if (!AddKeyFile(calls, JoinPath(strDir, strName), trusted))
                return trusted;
    }
    for (const std::string& strFile : options.trustedKeyFiles)
        if (!AddKeyFile(calls, strFile, trusted))
            return trusted;
    std::sort(trusted.strayFiles.begin(), trusted.strayFiles.end());
    return trusted;
}

std::vector<std::string> KeyComments(const std::vector<CMinisignKey>& keys)
{
    std::vector<std::string> comments;
    // The linear search keeps the order the keys were loaded in, and names a comment shared by
    // several keys only once.
    for (const CMinisignKey& key : keys)
        if (std::find(comments.begin(), comments.end(), key.strComment) == comments.end())
            comments.push_back(key.strComment);
    return comments;
}

} // namespace qd4
