/*
 * Converts versions between text and a 32-bit packed value, builds the "2.0.<build>" texts and the
 * patch file names, and reads settings from a game directory's update.ini. ParseVersion walks the
 * text with ScanInt, which follows the "%d" rules. ReadInstalledVersion goes through
 * ReadSettingString, which resolves the ini file's name through the given calls before reading its
 * "Setting" section.
 */
#include "engine/run/Version.h"

#include "engine/Messages.h"
#include "platform/FileName.h"
#include "platform/Posix.h"
#include "platform/Profile.h"

#include <cstdint>

namespace qd4 {
namespace {

bool IsScanfSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// One "%d" conversion: blanks, an optional sign, at least one digit. Numbers
// too large for 32 bits keep their low bits, as the packing keeps only those.
bool ScanInt(const std::string& s, std::size_t& i, std::uint32_t& nValue)
{
    while (i < s.size() && IsScanfSpace(s[i]))
        ++i;
    bool bNegative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        bNegative = s[i++] == '-';
    if (i >= s.size() || s[i] < '0' || s[i] > '9')
        return false;
    std::uint32_t n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9')
        n = n * 10u + std::uint32_t(s[i++] - '0');
    // Negation is done in unsigned arithmetic, so "-1" gives 0xFFFFFFFF, which the masks in
    // ParseVersion turn into a part of 0xFF or 0xFFFF.
    nValue = bNegative ? 0u - n : n;
    return true;
}

} // namespace

PackedVersion ParseVersion(const std::string& strText)
{
    std::uint32_t nParts[3];
    std::size_t i = 0;
    for (int k = 0; k < 3; ++k) {
        if (k > 0) {
            if (i >= strText.size() || strText[i] != '.')
                return 0x01000000;
            ++i;
        }
        if (!ScanInt(strText, i, nParts[k]))
            return 0x01000000;
    }
    // For example, "2.0.5" packs to 0x02000005, while "2.0.70000" keeps 70000 & 0xFFFF = 4464 as
    // its build.
    return ((nParts[0] & 0xFF) << 24) | ((nParts[1] & 0xFF) << 16) | (nParts[2] & 0xFFFF);
}

std::string FormatVersion(int nBuild)
{
    return "2.0." + std::to_string(nBuild);
}

std::string FormatPackedVersion(PackedVersion nVersion)
{
    return std::to_string(nVersion >> 24) + "." + std::to_string((nVersion >> 16) & 0xFF) + "." +
           std::to_string(nVersion & 0xFFFF);
}

std::optional<int> ParseBuildNumber(const std::string& strDigits)
{
    // Allowing at most five digits keeps n small enough for a long before the range check. "65536"
    // passes this length test but is refused below.
    if (strDigits.empty() || strDigits.size() > 5)
        return std::nullopt;
    long n = 0;
    for (char c : strDigits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        n = n * 10 + (c - '0');
    }
    if (n > 0xFFFF)
        return std::nullopt;
    return static_cast<int>(n);
}

std::string ReadSettingString(CPosixCalls& calls, const std::string& strDir, const std::string& strKey,
                              const std::string& strDefault)
{
    std::string strBase = strDir;
    if (strBase.empty()) {
        strBase = CurrentDirectory();
        if (strBase.empty())
            return std::string();
    }
    // The game's home platform finds Update.INI under the name update.ini.
    std::string strFile = ResolveEntry(calls, strBase, "update.ini");
    return GetPrivateProfileString(calls, "Setting", strKey, strDefault, strFile);
}

std::string ReadInstalledVersion(CPosixCalls& calls, const std::string& strDir)
{
    return ReadSettingString(calls, strDir, "Version", "");
}

std::string PatchFileName(int nBuild)
{
    return "patch2.0." + std::to_string(nBuild) + ".qd4";
}

std::string FormatGameInfo(int nCurBuild)
{
    return GameVersionText(FormatVersion(nCurBuild));
}

} // namespace qd4
