#include "engine/apply/ManifestCheck.h"

#include "engine/apply/WrittenFiles.h"
#include "platform/AsciiCase.h"
#include "platform/FileName.h"
#include "platform/GameDirectory.h"
#include "platform/MessageStyle.h"
#include "platform/Messages.h"
#include "platform/Posix.h"

#include <algorithm>
#include <fcntl.h>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace qd4 {
namespace {

std::string DisplayName(const std::string& strName)
{
    return GbkToUtf8(strName).value_or(strName);
}

// One key for the names the game's platform takes as one file.
std::string NameKey(const std::string& strName)
{
    std::string str = AsciiLower(strName);
    std::replace(str.begin(), str.end(), '\\', '/');
    return str;
}

} // namespace

CFoundFile FindManifestFile(CGameDirectory& gameDir, const std::string& strName, const CWrittenFiles* pKnown)
{
    CFoundFile found;
    const std::optional<std::string> strUtf8 = GbkToUtf8(strName);
    if (!strUtf8 || !gameDir.IsOpen())
        return found;
    std::vector<std::string> components;
    for (std::string& strComponent : SplitPathComponents(*strUtf8)) {
        if (strComponent == "..")
            return found;
        if (strComponent != ".")
            components.push_back(std::move(strComponent));
    }
    if (components.empty())
        return found;
    const std::optional<CResolvedName> target = gameDir.Resolve(components, false);
    if (!target || !target->bExists || !S_ISREG(target->st.st_mode))
        return found;
    found.bExists = true;
    const CFileState* pState = pKnown ? pKnown->Find(target->strRelPath) : nullptr;
    if (pState && pState->nLength == static_cast<std::uint64_t>(target->st.st_size)) {
        found.bReadable = true;
        found.state = *pState;
        return found;
    }
    CPosixCalls& calls = gameDir.Calls();
    CFileDescriptor fd(calls, calls.OpenAt(target->dirFd.Get(), target->strLeaf.c_str(),
                                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
    struct stat st;
    if (!fd.IsOpen() || calls.FStat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode))
        return found;
    if (std::optional<CFileState> state = FileStateOf(calls, fd.Get(), static_cast<std::uint64_t>(st.st_size))) {
        found.bReadable = true;
        found.state = *state;
    }
    return found;
}

std::optional<CManifest> ReadPatchManifest(CPosixCalls& calls, const CFileToRead& file)
{
    CFileDescriptor fd(calls, file.Open(calls));
    struct stat st;
    if (!fd.IsOpen() || calls.FStat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return ReadManifest(calls, fd.Get(), static_cast<std::uint64_t>(st.st_size));
}

CUpdateResult CheckEditTargets(const std::string& strPatchName, CGameDirectory& gameDir, const CManifest& manifest)
{
    std::set<std::string> seen;
    for (const CManifestRecord& rec : manifest.records) {
        if (!seen.insert(NameKey(rec.strName)).second || !rec.before)
            continue;
        const CFoundFile found = FindManifestFile(gameDir, rec.strName);
        if (found.bExists && !found.bReadable)
            continue;
        if (!found.bExists || found.state != *rec.before)
            return CUpdateError{TargetDiffersText(DisplayName(rec.strName), strPatchName), MB_OK | MB_ICONERROR, 0};
    }
    return std::nullopt;
}

CUpdateResult CheckWrittenFiles(const std::string& strPatchName, CGameDirectory& gameDir, const CManifest& manifest,
                                const CWrittenFiles& written)
{
    // The last record of each name says what the file ends as.
    std::vector<const CManifestRecord*> last;
    std::map<std::string, std::size_t> indexOf;
    for (const CManifestRecord& rec : manifest.records) {
        const auto [it, bFirst] = indexOf.emplace(NameKey(rec.strName), last.size());
        if (bFirst)
            last.push_back(&rec);
        else
            last[it->second] = &rec;
    }
    for (const CManifestRecord* pRec : last) {
        const CManifestRecord& rec = *pRec;
        const CFoundFile found = FindManifestFile(gameDir, rec.strName, &written);
        if (!found.bReadable || found.state != rec.after)
            return CUpdateError{ResultDiffersText(DisplayName(rec.strName), strPatchName), MB_OK | MB_ICONERROR, 0};
    }
    return std::nullopt;
}

} // namespace qd4
