#include "platform/FileName.h"

#include "platform/AsciiCase.h"
#include "platform/Posix.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <iconv.h>
#include <memory>
#include <sys/stat.h>

namespace qd4 {
namespace {

// Converts with iconv; std::nullopt on any invalid or unrepresentable input.
std::optional<std::string> Convert(const char* pszTo, const char* pszFrom, const std::string& strIn)
{
    iconv_t cd = iconv_open(pszTo, pszFrom);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return std::nullopt;
    std::unique_ptr<void, int (*)(iconv_t)> guard(cd, iconv_close);

    std::string strOut(strIn.size() * 2 + 8, '\0');
    char* pIn = const_cast<char*>(strIn.data());
    size_t nInLeft = strIn.size();
    size_t nDone = 0;
    for (;;) {
        char* pOut = strOut.data() + nDone;
        size_t nOutLeft = strOut.size() - nDone;
        size_t r = iconv(cd, &pIn, &nInLeft, &pOut, &nOutLeft);
        nDone = strOut.size() - nOutLeft;
        if (r != static_cast<size_t>(-1)) {
            // iconv counts irreversible conversions; GBK has none we accept.
            if (r != 0)
                return std::nullopt;
            break;
        }
        if (errno != E2BIG)
            return std::nullopt;
        strOut.resize(strOut.size() * 2);
    }
    strOut.resize(nDone);
    return strOut;
}

} // namespace

std::optional<std::string> GbkToUtf8(const std::string& strGbk)
{
    return Convert("UTF-8", "GBK", strGbk);
}

std::optional<std::string> Utf8ToGbk(const std::string& strUtf8)
{
    return Convert("GBK", "UTF-8", strUtf8);
}

std::vector<std::string> SplitPathComponents(const std::string& strPath)
{
    std::vector<std::string> components;
    std::string strCurrent;
    for (char c : strPath) {
        if (c == '/' || c == '\\') {
            if (!strCurrent.empty())
                components.push_back(std::move(strCurrent));
            strCurrent.clear();
        } else {
            strCurrent += c;
        }
    }
    if (!strCurrent.empty())
        components.push_back(std::move(strCurrent));
    return components;
}

std::optional<std::string> FindEntryIgnoringCase(CPosixCalls& calls, const std::string& strDir,
                                                 const std::string& strName)
{
    struct stat st;
    if (calls.LStat(JoinPath(strDir, strName).c_str(), &st) == 0)
        return strName;

    const std::string strListed = strDir.empty() ? "." : strDir;
    const int fd = calls.Open(strListed.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    bool bFailed = false;
    std::optional<std::string> found = FirstEntryIgnoringCase(calls, fd, strName, bFailed);
    calls.Close(fd);
    return found;
}

bool ForEachEntry(CPosixCalls& calls, int dirFd, const std::function<void(const std::string&)>& onEntry)
{
    // fdopendir takes its descriptor over: a descriptor of its own, so that
    // dirFd stays the caller's.
    const int fd = calls.OpenAt(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0)
        return false;
    DIR* pDir = calls.FdOpenDir(fd);
    if (!pDir) {
        calls.Close(fd);
        return false;
    }
    for (;;) {
        errno = 0;
        const dirent* pEntry = calls.ReadDir(pDir);
        if (!pEntry)
            break;
        const std::string strName = pEntry->d_name;
        if (strName != "." && strName != "..")
            onEntry(strName);
    }
    const int nError = errno;
    calls.CloseDir(pDir);
    errno = nError;
    return nError == 0;
}

std::optional<std::string> FirstEntryIgnoringCase(CPosixCalls& calls, int dirFd, const std::string& strName,
                                                  bool& bFailed)
{
    const std::string strLower = AsciiLower(strName);
    std::optional<std::string> found;
    bFailed = !ForEachEntry(calls, dirFd, [&](const std::string& strEntry) {
        if (strEntry.size() == strLower.size() && AsciiLower(strEntry) == strLower && (!found || strEntry < *found))
            found = strEntry;
    });
    return found;
}

std::string ResolveEntry(CPosixCalls& calls, const std::string& strDir, const std::string& strName)
{
    return JoinPath(strDir, FindEntryIgnoringCase(calls, strDir, strName).value_or(strName));
}

std::string JoinPath(const std::string& strDir, const std::string& strName)
{
    if (strDir.empty() || strDir.back() == '/')
        return strDir + strName;
    return strDir + '/' + strName;
}

} // namespace qd4
