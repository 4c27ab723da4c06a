#include "engine/run/PatchChain.h"

#include "engine/Messages.h"
#include "engine/run/Version.h"
#include "platform/FileName.h"
#include "platform/GameDirectory.h"
#include "platform/Posix.h"

#include <functional>
#include <optional>
#include <sys/stat.h>
#include <utility>

namespace qd4 {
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

} // namespace qd4
