#include "tools/DryRun.h"

#include "engine/format/EditList.h"
#include "engine/format/PatchFormat.h"
#include "engine/format/PatchReader.h"
#include "engine/format/Record.h"
#include "engine/Messages.h"
#include "engine/run/TrustedKeys.h"
#include "engine/run/Version.h"
#include "platform/AsciiCase.h"
#include "platform/FileName.h"
#include "platform/Posix.h"
#include "tools/Printable.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qd4::tool {
namespace {

// What the journal adds for each record besides the bytes it keeps: the
// entry, the names and a share of the directory blocks.
constexpr std::uint64_t kJournalPerRecord = 4096;

std::string Megabytes(std::uint64_t nBytes)
{
    char sz[32];
    std::snprintf(sz, sizeof sz, "%.1f MB", static_cast<double>(nBytes) / 1e6);
    return sz;
}

// The game directory as the chain leaves it so far: what is on disk, and
// over it what earlier records would have made. Names are matched whatever
// their ASCII case, as the program matches them.
class CSimulatedTree {
public:
    explicit CSimulatedTree(CGameDirectory& gameDir) : m_gameDir(gameDir) {}

    struct CEntry {
        bool bExists = false;
        bool bDir = false;
        std::uint64_t nSize = 0;
    };

    CEntry Look(const std::vector<std::string>& components)
    {
        const std::string strKey = Key(components);
        if (const auto it = m_made.find(strKey); it != m_made.end())
            return it->second;
        // A name the run could not resolve (a missing folder above it, a
        // link leading out) holds nothing yet.
        const std::optional<CResolvedName> name = m_gameDir.Resolve(components, false);
        if (!name || !name->bExists)
            return {};
        const struct stat& st = name->st;
        return {true, S_ISDIR(st.st_mode), S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0};
    }

    // The folders above the name that do not exist yet, outermost first.
    std::vector<std::string> MissingFolders(const std::vector<std::string>& components)
    {
        std::vector<std::string> missing;
        std::vector<std::string> prefix;
        for (std::size_t i = 0; i + 1 < components.size(); ++i) {
            prefix.push_back(components[i]);
            if (!Look(prefix).bExists)
                missing.push_back(Join(prefix));
        }
        return missing;
    }

    void Make(const std::vector<std::string>& components, bool bDir, std::uint64_t nSize)
    {
        m_made[Key(components)] = {true, bDir, nSize};
    }

    static std::string Join(const std::vector<std::string>& components)
    {
        std::string str;
        for (const std::string& strLevel : components)
            str += (str.empty() ? "" : "/") + strLevel;
        return str;
    }

private:
    static std::string Key(const std::vector<std::string>& components) { return AsciiLower(Join(components)); }

    CGameDirectory& m_gameDir;
    std::map<std::string, CEntry> m_made;
};

struct CPatchPlan {
    std::vector<std::string> lines;  // "add NAME", ...
    std::uint64_t nWrite = 0;        // bytes the records write
    std::uint64_t nInFlight = 0;     // extra space until the commit
    std::int64_t nGrowth = 0;        // how much the tree grows once committed
};

// Reads the payload that the reader left in the stream, through list when
// it is an edit list to check. False when the stream fails; the reader then
// has the message.
bool ReadLeftPayload(CPatchReader& reader, CEditListCursor* pList)
{
    unsigned char buf[64 * 1024];
    while (const std::uint64_t nLeft = reader.GetPayloadLeft()) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, nLeft));
        if (!reader.ReadPayload(buf, n))
            return false;
        const unsigned char* p = buf;
        while (pList && n > 0 && pList->Next(p, n) != CEditListCursor::Event::Invalid) {
        }
    }
    return true;
}

// Decodes one patch and plans it; std::nullopt after its message.
std::optional<CPatchPlan> PlanPatch(CSimulatedTree& tree, CGameDirectory& gameDir, const CPatchFile& patch,
                                    const CApplyOptions& options)
{
    const std::string& strName = patch.strName;
    CPatchReader reader(PackBuild(patch.nBuild), strName, kRecordFirstStep, options, true);
    if (!reader.Open(FileToReadOf(gameDir, patch))) {
        std::fprintf(stderr, "%s\n", Printable(reader.GetErrorWithAdvice(), true).c_str());
        return std::nullopt;
    }
    CPatchPlan plan;
    while (const unsigned char* pSec = reader.ReadUpdateSec()) {
        const bool bWhole = reader.GetPayloadLeft() == 0;
        const char* pszProblem = nullptr;
        std::optional<CRecord> rec = CheckRecord(pSec, bWhole, pszProblem);
        // As in the apply, a payload still in the stream is read to its end
        // before the record is judged, and an edit list as it comes.
        if (!bWhole) {
            std::optional<CEditListCursor> list;
            if (rec && rec->dwType == MODI)
                list.emplace(rec->dwDataLength);
            if (!ReadLeftPayload(reader, list ? &*list : nullptr))
                break;
            if (list && !list->IsComplete())
                rec.reset();
        }
        if (!rec) {
            std::fprintf(stderr, "%s\n", Printable(InvalidSectionText(strName)).c_str());
            return std::nullopt;
        }
        const std::vector<std::string>& components = rec->levels;
        const std::string strShown = CSimulatedTree::Join(components);
        plan.nInFlight += kJournalPerRecord;
        const CSimulatedTree::CEntry old = tree.Look(components);
        if (rec->dwType == ADDF) {
            for (const std::string& strDir : tree.MissingFolders(components)) {
                plan.lines.push_back("mkdir   " + strDir);
                tree.Make(SplitPathComponents(strDir), true, 0);
            }
            plan.lines.push_back((old.bExists ? "replace " : "add     ") + strShown);
            plan.nWrite += rec->dwDataLength;
            // The old file stays beside the new one until the commit.
            plan.nInFlight += rec->dwDataLength;
            plan.nGrowth += static_cast<std::int64_t>(rec->dwDataLength) - static_cast<std::int64_t>(old.nSize);
            tree.Make(components, false, rec->dwDataLength);
        } else {
            plan.lines.push_back("edit    " + strShown);
            // At most the edit list's bytes are written, and the journal
            // keeps at most as many old ones; growth is zeros or data.
            const std::uint64_t nGrow = rec->dwFinalLength > old.nSize ? rec->dwFinalLength - old.nSize : 0;
            plan.nWrite += rec->dwDataLength + nGrow;
            plan.nInFlight += rec->dwDataLength + nGrow;
            plan.nGrowth += static_cast<std::int64_t>(rec->dwFinalLength) - static_cast<std::int64_t>(old.nSize);
            tree.Make(components, false, rec->dwFinalLength);
        }
    }
    if (!reader.IsEnd()) {
        std::fprintf(stderr, "%s\n", Printable(reader.GetErrorWithAdvice(), true).c_str());
        return std::nullopt;
    }
    return plan;
}

} // namespace

int RunDryRun(CGameDirSession& session, const std::vector<CPatchFile>& chain)
{
    CSimulatedTree tree(session.GameDir());
    std::int64_t nNet = 0;  // growth of the patches before
    std::int64_t nPeak = 0; // the most the chain needs at any moment
    // Each patch is applied from a private copy, removed once it is
    // applied; with a trusted key every copy is made before the first.
    const bool bCopiesUpFront = !LoadTrustedKeys(session.Options()).keys.empty();
    std::uint64_t nCopies = 0; // the copies not yet removed
    for (const CPatchFile& patch : chain)
        nCopies += bCopiesUpFront ? patch.nSize : 0;
    for (const CPatchFile& patch : chain) {
        const std::optional<CPatchPlan> plan = PlanPatch(tree, session.GameDir(), patch, session.Options());
        if (!plan)
            return 1;
        const std::uint64_t nCopiesNow = bCopiesUpFront ? nCopies : patch.nSize;
        nCopies -= bCopiesUpFront ? patch.nSize : 0;
        const std::int64_t nNeed = nNet + static_cast<std::int64_t>(plan->nInFlight + nCopiesNow);
        nPeak = std::max(nPeak, nNeed);
        std::printf("%s: writes %s, needs %s more while it is applied\n", patch.strName.c_str(),
                    Megabytes(plan->nWrite).c_str(), Megabytes(plan->nInFlight + nCopiesNow).c_str());
        for (const std::string& strLine : plan->lines)
            std::printf("  %s\n", Printable(strLine).c_str());
        nNet += plan->nGrowth;
        nPeak = std::max(nPeak, nNet);
    }
    struct statvfs fs {};
    if (::fstatvfs(session.GameDir().Fd(), &fs) != 0) {
        std::printf("peak extra space %s; free space unknown\n", Megabytes(static_cast<std::uint64_t>(nPeak)).c_str());
        return 0;
    }
    const std::uint64_t nFree = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
    std::printf("peak extra space %s, free %s\n", Megabytes(static_cast<std::uint64_t>(nPeak)).c_str(),
                Megabytes(nFree).c_str());
    std::fflush(stdout);
    if (static_cast<std::uint64_t>(nPeak) > nFree) {
        std::fprintf(stderr, "%s\n",
                     DiskTooSmallText(Megabytes(static_cast<std::uint64_t>(nPeak)), Megabytes(nFree)).c_str());
        return 1;
    }
    return 0;
}

} // namespace qd4::tool
