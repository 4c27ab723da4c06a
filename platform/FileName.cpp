/*
 * Converts names between GBK and UTF-8 and treats names as Windows would. Conversion goes through
 * iconv, except for GBK's user-defined areas: ConvertAround cuts those characters out and maps
 * them itself through kUserAreas. Names are split on both separators, stripped of trailing dots
 * and blanks, checked for device names and forbidden characters, and folded to a key. Lookups go
 * through CPosixCalls: the exact name is tried first, and the directory is listed only when it is
 * missing. Among case-insensitive matches the smallest name wins, so the result does not depend on
 * listing order.
 */
#include "platform/FileName.h"

#include "platform/AsciiCase.h"
#include "platform/Posix.h"

#include <cerrno>
#include <dirent.h>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iconv.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace qd4 {
namespace {

// Converts with iconv; std::nullopt on any invalid or unrepresentable input.
std::optional<std::string> Convert(const char* pszTo, const char* pszFrom, const std::string& strIn)
{
    // iconv_open returns (iconv_t)-1 when either encoding is unknown to it.
    iconv_t cd = iconv_open(pszTo, pszFrom);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return std::nullopt;
    // Closes the conversion descriptor on every return path.
    std::unique_ptr<void, int (*)(iconv_t)> guard(cd, iconv_close);

    // Starting room; each E2BIG below doubles it.
    std::string strOut(strIn.size() * 2 + 8, '\0');
    char* pIn = const_cast<char*>(strIn.data());
    size_t nInLeft = strIn.size();
    size_t nDone = 0;
    for (;;) {
        char* pOut = strOut.data() + nDone;
        size_t nOutLeft = strOut.size() - nDone;
        // iconv advances pIn and pOut and lowers both counts, so nDone is recovered from what is
        // left of the current buffer.
        size_t r = iconv(cd, &pIn, &nInLeft, &pOut, &nOutLeft);
        nDone = strOut.size() - nOutLeft;
        if (r != static_cast<size_t>(-1)) {
            // iconv counts irreversible conversions; GBK has none we accept.
            if (r != 0)
                return std::nullopt;
            break;
        }
        // Any error but E2BIG fails the whole conversion, including an invalid sequence (EILSEQ)
        // or one cut off at the end (EINVAL).
        if (errno != E2BIG)
            return std::nullopt;
        // The resize may move the buffer, which is why pOut is rebuilt from nDone on each pass;
        // pIn still points into strIn.
        strOut.resize(strOut.size() * 2);
    }
    strOut.resize(nDone);
    return strOut;
}

// GBK's user-defined areas, which iconv refuses and Windows' code page 936
// maps, row by row, to consecutive private-use characters.
struct CUserArea {
    unsigned char nLeadFirst, nLeadLast;
    unsigned char nTrailFirst, nTrailLast; // trail 0x7F is never one
    char32_t nFirst;                       // the code point of the first
};
// The areas follow one another without gaps. The first holds 6 rows of 94 (0x234) and ends where
// the second begins, at 0xE234. The second holds 7×94 (0x292) and leads to 0xE4C6. The third holds
// 7×96 and ends at 0xE765.
constexpr CUserArea kUserAreas[] = {
    {0xAA, 0xAF, 0xA1, 0xFE, 0xE000},
    {0xF8, 0xFE, 0xA1, 0xFE, 0xE234},
    {0xA1, 0xA7, 0x40, 0xA0, 0xE4C6},
};

unsigned TrailsPerRow(const CUserArea& area)
{
    const unsigned n = area.nTrailLast - area.nTrailFirst + 1u;
    // 0x7F is skipped inside a row: the third area's 0x40..0xA0 spans 97 values, so it has 96 per
    // row; the other two have 94.
    return area.nTrailFirst < 0x7F && area.nTrailLast > 0x7F ? n - 1 : n;
}

// The private-use character of a GBK pair in a user-defined area, or 0.
char32_t UserAreaCharacter(unsigned char nLead, unsigned char nTrail)
{
    for (const CUserArea& area : kUserAreas) {
        if (nLead < area.nLeadFirst || nLead > area.nLeadLast || nTrail < area.nTrailFirst ||
            nTrail > area.nTrailLast || nTrail == 0x7F)
            continue;
        // Position in the row, less one past 0x7F. For lead 0xA2 and trail 0x80 in the third area:
        // 0x80−0x40−1 = 63, row 1, so the result is 0xE4C6+96+63.
        const unsigned nInRow = nTrail - area.nTrailFirst - (nTrail > 0x7F && area.nTrailFirst < 0x7F ? 1u : 0u);
        return area.nFirst + (nLead - area.nLeadFirst) * TrailsPerRow(area) + nInRow;
    }
    return 0;
}

// The GBK pair of a private-use character in a user-defined area, or an
// empty string.
std::string UserAreaPair(char32_t c)
{
    for (const CUserArea& area : kUserAreas) {
        const unsigned nPerRow = TrailsPerRow(area);
        const unsigned nCount = (area.nLeadLast - area.nLeadFirst + 1u) * nPerRow;
        if (c < area.nFirst || c >= area.nFirst + nCount)
            continue;
        const unsigned nIndex = static_cast<unsigned>(c - area.nFirst);
        unsigned nTrail = area.nTrailFirst + nIndex % nPerRow;
        // The inverse of that skip: index 63 gives 0x40+63 = 0x7F, which is bumped to 0x80.
        if (area.nTrailFirst < 0x7F && nTrail >= 0x7F)
            ++nTrail;
        return {static_cast<char>(area.nLeadFirst + nIndex / nPerRow), static_cast<char>(nTrail)};
    }
    return std::string();
}

// A private-use character as UTF-8 (three bytes: all of them lie in U+E000
// to U+E765).
std::string Utf8Of(char32_t c)
{
    // The three-byte UTF-8 form; for example, 0xE000 becomes EE 80 80.
    return {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
            static_cast<char>(0x80 | (c & 0x3F))};
}

// Converts strIn with iconv but for the characters it has no table for:
// pick(strIn, i, strOwn) says how many bytes the character at i takes, and
// puts in strOwn what it becomes when iconv is not to convert it.
template <class Pick>
std::optional<std::string> ConvertAround(const char* pszTo, const char* pszFrom, const std::string& strIn, Pick pick)
{
    std::string strOut;
    std::string strOwn;
    std::size_t nFrom = 0;
    // Bytes from nFrom up to i form a pending run for iconv. Each own character converts that run,
    // appends strOwn and restarts the run after itself.
    for (std::size_t i = 0; i < strIn.size();) {
        strOwn.clear();
        // pick must return at least 1, or the loop would not advance; both callers return 1, 2 or
        // 3.
        const std::size_t n = pick(strIn, i, strOwn);
        if (!strOwn.empty()) {
            const std::optional<std::string> strRun = Convert(pszTo, pszFrom, strIn.substr(nFrom, i - nFrom));
            if (!strRun)
                return std::nullopt;
            strOut += *strRun + strOwn;
            nFrom = i + n;
        }
        i += n;
    }
    // The run after the last own character, or the whole input when there was none.
    const std::optional<std::string> strRun = Convert(pszTo, pszFrom, strIn.substr(nFrom));
    if (!strRun)
        return std::nullopt;
    return strOut + *strRun;
}

} // namespace

std::optional<std::string> GbkToUtf8(const std::string& strGbk)
{
    return ConvertAround("UTF-8", "GBK", strGbk, [](const std::string& s, std::size_t i, std::string& strOwn) {
        const unsigned char nLead = static_cast<unsigned char>(s[i]);
        // 0x80 and 0xFF lead no pair.
        if (nLead < 0x81 || nLead == 0xFF || i + 1 == s.size())
            return std::size_t(1);
        // A pair outside the user areas yields no own character and stays in the run for iconv.
        if (const char32_t c = UserAreaCharacter(nLead, static_cast<unsigned char>(s[i + 1])))
            strOwn = Utf8Of(c);
        // A pair always advances by 2, so a trail byte in the ASCII range is never read as a
        // character of its own.
        return std::size_t(2);
    });
}

std::optional<std::string> Utf8ToGbk(const std::string& strUtf8)
{
    return ConvertAround("GBK", "UTF-8", strUtf8, [](const std::string& s, std::size_t i, std::string& strOwn) {
        // U+E000 to U+E765 are EE 80 80 to EE 9D A5.
        if (i + 2 >= s.size() || static_cast<unsigned char>(s[i]) != 0xEE)
            return std::size_t(1);
        const unsigned char b1 = static_cast<unsigned char>(s[i + 1]);
        const unsigned char b2 = static_cast<unsigned char>(s[i + 2]);
        if ((b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80)
            return std::size_t(1);
        // For EE 9D A5, (0x1D<<6)|0x25 is 0x765, giving 0xE765, the last mapped character. Beyond
        // that, UserAreaPair is empty and iconv handles the character.
        strOwn = UserAreaPair(char32_t(0xE000) | char32_t(b1 & 0x3F) << 6 | char32_t(b2 & 0x3F));
        // When nothing is mapped, bytes advance one at a time; continuation bytes are never 0xEE,
        // so they are not taken as a start.
        return std::size_t(strOwn.empty() ? 1 : 3);
    });
}

std::vector<std::string> SplitPathComponents(const std::string& strPath)
{
    std::vector<std::string> components;
    std::string strCurrent;
    for (char c : strPath) {
        // Leading, trailing or repeated separators give no empty component: "a//b\" becomes
        // {"a","b"}.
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

std::string TrimWindowsLevel(const std::string& strLevel)
{
    // "foo. ." becomes "foo", and "..." becomes empty.
    const std::size_t nKeep = strLevel.find_last_not_of(". ");
    return nKeep == std::string::npos ? std::string() : strLevel.substr(0, nKeep + 1);
}

std::vector<std::string> WindowsLevels(const std::string& strPath)
{
    std::vector<std::string> levels;
    for (std::string& strLevel : SplitPathComponents(strPath)) {
        if (strLevel == ".")
            continue;
        // "." is dropped before trimming and ".." kept, so "a/../b." gives {a, .., b}. A level
        // such as "..." becomes empty and is kept for WindowsLevelProblem to refuse.
        levels.push_back(strLevel == ".." ? std::move(strLevel) : TrimWindowsLevel(strLevel));
    }
    return levels;
}

const char* WindowsLevelProblem(const std::string& strLevel)
{
    if (strLevel.empty())
        return "a level of the name is nothing but dots and blanks";
    // UTF-8 bytes below 0x80 are always the ASCII characters themselves.
    for (const char c : strLevel) {
        if (static_cast<unsigned char>(c) < 0x20)
            return "the name holds a control character";
        // This runs only after bytes below 0x20 have returned, so c is never '\0', which strchr
        // would match at the terminator.
        if (std::strchr("<>:\"|?*", c))
            return "the name holds one of <>:\"|?*";
    }
    // Windows knows a device by the part before the first dot, without the
    // blanks that end it.
    std::string strBase = AsciiLower(strLevel.substr(0, strLevel.find('.')));
    // With only blanks, npos+1 wraps to 0 and the whole string is erased; "nul .txt" becomes
    // "nul".
    strBase.erase(strBase.find_last_not_of(' ') + 1);
    // Only digits 1 to 9 count, so "com0" passes and "COM1.txt" is refused.
    const bool bNumbered = strBase.size() == 4 && strBase[3] >= '1' && strBase[3] <= '9' &&
                           (strBase.compare(0, 3, "com") == 0 || strBase.compare(0, 3, "lpt") == 0);
    if (bNumbered || strBase == "con" || strBase == "prn" || strBase == "aux" || strBase == "nul")
        return "a level of the name is a device name";
    return nullptr;
}

std::string SameFileKey(const std::string& strPath)
{
    std::string strKey;
    for (const std::string& strLevel : WindowsLevels(strPath))
        strKey += (strKey.empty() ? "" : "/") + AsciiLower(strLevel);
    return strKey;
}

std::optional<std::string> FindEntryIgnoringCase(CPosixCalls& calls, const std::string& strDir,
                                                 const std::string& strName)
{
    struct stat st;
    // LStat does not follow a link, so a link named exactly strName counts as found even when it
    // dangles.
    if (calls.LStat(JoinPath(strDir, strName).c_str(), &st) == 0)
        return strName;

    const std::string strListed = strDir.empty() ? "." : strDir;
    const int fd = calls.Open(strListed.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    bool bFailed = false;
    // bFailed is not passed on: an unreadable directory gives the same std::nullopt as no match.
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
        // errno is cleared so that the end of the listing (null with errno 0) can be told apart
        // from a read error (null with errno set).
        errno = 0;
        const dirent* pEntry = calls.ReadDir(pDir);
        if (!pEntry)
            break;
        const std::string strName = pEntry->d_name;
        if (strName != "." && strName != "..")
            onEntry(strName);
    }
    const int nError = errno;
    // CloseDir also closes fd, which fdopendir took over; only the failure above needs Close.
    // errno is saved around it so the caller sees the read error.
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
        // The size test skips lowering names that cannot match, since ASCII lowering keeps length.
        // Among matches, the one least in byte order is kept.
        if (strEntry.size() == strLower.size() && AsciiLower(strEntry) == strLower && (!found || strEntry < *found))
            found = strEntry;
    });
    return found;
}

std::string ResolveEntry(CPosixCalls& calls, const std::string& strDir, const std::string& strName)
{
    // With no existing entry, strName is joined as given, for a name about to be created.
    return JoinPath(strDir, FindEntryIgnoringCase(calls, strDir, strName).value_or(strName));
}

std::string CurrentDirectory()
{
    // getcwd with a null buffer allocates one of the needed size, which free releases.
    std::unique_ptr<char, void (*)(void*)> cwd(::getcwd(nullptr, 0), std::free);
    return cwd ? std::string(cwd.get()) : std::string();
}

std::string JoinPath(const std::string& strDir, const std::string& strName)
{
    // "a/" with "b" gives "a/b", and "" with "b" gives "b".
    if (strDir.empty() || strDir.back() == '/')
        return strDir + strName;
    return strDir + '/' + strName;
}

} // namespace qd4
