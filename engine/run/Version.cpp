#include "engine/run/Version.h"

#include "platform/FileName.h"
#include "platform/GameDirectory.h"
#include "platform/Messages.h"
#include "platform/Posix.h"
#include "platform/Profile.h"

#include <cstdint>
#include <functional>
#include <sys/stat.h>
#include <utility>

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

namespace {

// The unbroken run after nCurBuild in strDir, each name looked up once by
// find: false when the file is missing, else its path and data (links
// followed).
std::vector<CPatchFile> FindChain(const std::string& strDir, int nCurBuild,
                                  const std::function<bool(const std::string& strName, std::string& strPath,
                                                           struct stat& st)>& find)
{
    std::vector<CPatchFile> chain;
    const std::int64_t nFirst = std::int64_t(nCurBuild) + 1;
    for (std::int64_t b = nFirst; b < nFirst + 999; ++b) {
        CPatchFile patch;
        patch.nBuild = static_cast<int>(b);
        patch.strName = PatchFileName(patch.nBuild);
        patch.strDir = strDir;
        struct stat st {};
        if (!find(patch.strName, patch.strPath, st))
            break;
        if (S_ISREG(st.st_mode))
            patch.nSize = static_cast<std::uint64_t>(st.st_size);
        chain.push_back(std::move(patch));
    }
    return chain;
}

} // namespace

std::vector<CPatchFile> FindPatchChain(CPosixCalls& calls, const std::string& strPatchDir, int nCurBuild)
{
    return FindChain(strPatchDir, nCurBuild, [&](const std::string& strName, std::string& strPath, struct stat& st) {
        // Found whatever the ASCII case of their names, as on the game's home
        // platform, and through links, as the update run opens them: a
        // dangling link is no patch.
        strPath = ResolveEntry(calls, strPatchDir, strName);
        return calls.Stat(strPath.c_str(), &st) == 0;
    });
}

std::vector<CPatchFile> FindPatchChain(CGameDirectory& gameDir, const std::string& strGameDir, int nCurBuild)
{
    std::vector<std::string> relPaths;
    std::vector<CPatchFile> chain = FindChain(strGameDir, nCurBuild, [&](const std::string& strName, std::string& strPath, struct stat& st) {
        const std::optional<CResolvedName> name = gameDir.Resolve({strName}, false);
        if (!name || !name->bExists)
            return false;
        strPath = JoinPath(strGameDir, name->strRelPath);
        st = name->st;
        relPaths.push_back(name->strRelPath);
        return true;
    });
    for (std::size_t i = 0; i < chain.size(); ++i)
        chain[i].strRelPath = relPaths[i];
    return chain;
}

CFileToRead FileToReadOf(CGameDirectory& gameDir, const CPatchFile& patch)
{
    if (patch.strRelPath.empty())
        return CFileToRead(patch.strPath);
    return CFileToRead(gameDir, patch.strRelPath);
}

int FindLastPatch(CPosixCalls& calls, const std::string& strPatchDir, int nCurBuild)
{
    const std::vector<CPatchFile> chain = FindPatchChain(calls, strPatchDir, nCurBuild);
    return chain.empty() ? nCurBuild : chain.back().nBuild;
}

PatchesFound DescribePatches(int nCurBuild, int nFoundBuild)
{
    const std::int64_t nDiff = std::int64_t(nFoundBuild) - nCurBuild;
    if (nDiff <= 0)
        return {0, kNoNewPatch};
    if (nDiff == 1)
        return {nFoundBuild, PatchFoundText(FormatVersion(nFoundBuild))};
    // nCurBuild + 1 cannot overflow here: nFoundBuild lies above it.
    return {nFoundBuild, PatchesFoundText(FormatVersion(nCurBuild + 1), FormatVersion(nFoundBuild))};
}

std::string FormatGameInfo(int nCurBuild)
{
    return GameVersionText(FormatVersion(nCurBuild));
}

} // namespace qd4
