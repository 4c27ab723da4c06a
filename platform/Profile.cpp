#include "platform/Profile.h"

#include "platform/AsciiCase.h"

#include "platform/Posix.h"

#include <cerrno>
#include <fcntl.h>
#include <sstream>

namespace qd4 {
namespace {

// The value buffer of the private-profile call holds 1024 bytes with its zero.
constexpr std::size_t kMaxValue = 1023;

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

std::string Trim(const std::string& s)
{
    std::size_t b = 0, e = s.size();
    while (b < e && IsBlank(s[b]))
        ++b;
    while (e > b && IsBlank(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

// The first kMaxProfileBytes of the file, through the seam like every other
// file access of the run. A file that goes on past them loses its last,
// unfinished line too, so that a value cut at the bound is never taken for
// a shorter one.
bool ReadProfileHead(CPosixCalls& calls, int fd, std::string& strText)
{
    strText.resize(kMaxProfileBytes + 1);
    const ssize_t n = PReadAll(calls, fd, strText.data(), strText.size(), 0);
    if (n < 0)
        return false;
    strText.resize(static_cast<std::size_t>(n));
    if (strText.size() > kMaxProfileBytes) {
        const std::size_t nLineEnd = strText.rfind('\n', kMaxProfileBytes - 1);
        strText.resize(nLineEnd == std::string::npos ? 0 : nLineEnd + 1);
    }
    return true;
}

bool ReadProfileFile(CPosixCalls& calls, int fd, std::string& strText)
{
    if (fd < 0)
        return false;
    const bool bRead = ReadProfileHead(calls, fd, strText);
    calls.Close(fd);
    return bRead;
}

std::string Unquote(std::string strValue)
{
    if (strValue.size() >= 2 && (strValue.front() == '"' || strValue.front() == '\'') &&
        strValue.back() == strValue.front())
        return strValue.substr(1, strValue.size() - 2);
    return strValue;
}

} // namespace

std::string GetPrivateProfileString(CPosixCalls& calls, const std::string& strSection, const std::string& strKey,
                                    const std::string& strDefault, const std::string& strPath)
{
    std::string strText;
    if (!ReadProfileFile(calls, calls.Open(strPath.c_str(), O_RDONLY | O_CLOEXEC, 0), strText))
        return strDefault;
    return FindProfileString(strText, strSection, strKey, strDefault);
}

std::string GetPrivateProfileStringAt(CPosixCalls& calls, int dirFd, const std::string& strName,
                                      const std::string& strSection, const std::string& strKey,
                                      const std::string& strDefault)
{
    // O_NONBLOCK: a FIFO put there must not hold the program.
    std::string strText;
    if (!ReadProfileFile(calls, calls.OpenAt(dirFd, strName.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0), strText))
        return strDefault;
    return FindProfileString(strText, strSection, strKey, strDefault);
}

std::string FindProfileString(std::string strText, const std::string& strSection, const std::string& strKey,
                              const std::string& strDefault)
{
    if (strText.compare(0, 3, "\xEF\xBB\xBF") == 0)
        strText.erase(0, 3);

    std::istringstream lines(strText);
    std::string strLine;
    bool bInSection = false;
    while (std::getline(lines, strLine)) {
        std::string strTrimmed = Trim(strLine);
        if (strTrimmed.empty() || strTrimmed[0] == ';')
            continue;
        if (strTrimmed[0] == '[') {
            // Only the first section of the name is searched.
            if (bInSection)
                break;
            std::size_t nClose = strTrimmed.find(']');
            std::string strName = Trim(strTrimmed.substr(1, nClose == std::string::npos ? std::string::npos : nClose - 1));
            bInSection = EqualsIgnoringAsciiCase(strName, strSection);
            continue;
        }
        if (!bInSection)
            continue;
        std::size_t nEq = strTrimmed.find('=');
        if (nEq == std::string::npos || !EqualsIgnoringAsciiCase(Trim(strTrimmed.substr(0, nEq)), strKey))
            continue;
        std::string strValue = Unquote(Trim(strTrimmed.substr(nEq + 1)));
        if (strValue.size() > kMaxValue)
            strValue.resize(kMaxValue);
        return strValue;
    }
    return strDefault;
}

} // namespace qd4
