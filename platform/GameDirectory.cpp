#include "platform/GameDirectory.h"

#include "platform/AsciiCase.h"
#include "platform/FileName.h"
#include "platform/Posix.h"

#include <cerrno>
#include <climits>
#include <unistd.h>
#include <deque>
#include <algorithm>
#include <fcntl.h>
#include <utility>

namespace qd4 {

// A level longer than NAME_MAX is refused by every Linux file system, and a
// path of PATH_MAX bytes or more cannot be opened by name, so neither the game
// nor any other program could use such a file: refuse it before making any
// directory for it.
const std::size_t CGameDirectory::kMaxLevel = NAME_MAX;

const char kReservedPrefix[] = ".qd4patch-";

bool IsReservedLevel(const std::string& strLevel)
{
    return AsciiLower(strLevel).compare(0, sizeof kReservedPrefix - 1, kReservedPrefix) == 0;
}
const std::size_t CGameDirectory::kMaxPath = PATH_MAX - 1;

namespace {

// The kernel's own limit on links followed in one resolution.
constexpr int kMaxLinkHops = 40;
// One listing holds at most this many slots of 8 bytes (16 MiB); all listings
// together at most about twice that, counting a table while it grows.
constexpr std::size_t kMaxSlots = std::size_t(1) << 21;
constexpr std::size_t kMaxListings = 256;

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Folders kept open between resolutions: a patch's records mostly share
// their first levels, and each level walked anew cost an open and a close.
constexpr std::size_t kMaxOpenDirs = 64;

std::uint64_t HashOf(const std::string& strLower)
{
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : strLower)
        h = (h ^ c) * 1099511628211ull;
    return h;
}

std::vector<std::string> SplitLinkTarget(const std::string& strTarget)
{
    std::vector<std::string> levels;
    std::size_t nAt = 0;
    while (nAt <= strTarget.size()) {
        const std::size_t nEnd = std::min(strTarget.find('/', nAt), strTarget.size());
        if (nEnd > nAt)
            levels.push_back(strTarget.substr(nAt, nEnd - nAt));
        nAt = nEnd + 1;
    }
    return levels;
}

} // namespace

// The names of one directory as 64-bit hashes of their lower-case form in a
// flat table: a million names take 16 MiB where the names themselves took
// over 100. A hit is confirmed on disk: through the lower-case name when that
// is the only one of its kind, else by reading the directory again.
class CGameDirectory::CListing {
public:
    enum class Hit { None, Lower, Scan };

    // False when the table would outgrow its bound; it then answers Scan.
    bool Add(const std::string& strName)
    {
        if (m_bOverflow)
            return false;
        if ((m_nUsed + 1) * 4 > m_slots.size() * 3 && !Grow())
            return false;
        const std::string strLower = AsciiLower(strName);
        const std::uint64_t nKey = KeyOf(strLower);
        std::uint64_t& nSlot = m_slots[IndexOf(nKey)];
        if (nSlot == 0) {
            nSlot = nKey | (strName == strLower ? kOnlyLower : 0);
            ++m_nUsed;
        } else if (strName != strLower) {
            nSlot &= ~kOnlyLower;
        }
        return true;
    }

    Hit Find(const std::string& strLower) const
    {
        if (m_bOverflow)
            return Hit::Scan;
        if (m_slots.empty())
            return Hit::None;
        const std::uint64_t nSlot = m_slots[IndexOf(KeyOf(strLower))];
        if (nSlot == 0)
            return Hit::None;
        return (nSlot & kOnlyLower) ? Hit::Lower : Hit::Scan;
    }

    std::size_t Slots() const { return m_slots.size(); }

private:
    static constexpr std::uint64_t kOnlyLower = std::uint64_t(1) << 63;

    static std::uint64_t KeyOf(const std::string& strLower)
    {
        const std::uint64_t nKey = HashOf(strLower) & ~kOnlyLower;
        return nKey ? nKey : 1;
    }

    // The slot that holds nKey, or the empty one where it would go.
    std::size_t IndexOf(std::uint64_t nKey) const
    {
        const std::size_t nMask = m_slots.size() - 1;
        for (std::size_t i = nKey & nMask;; i = (i + 1) & nMask)
            if (m_slots[i] == 0 || (m_slots[i] & ~kOnlyLower) == nKey)
                return i;
    }

    bool Grow()
    {
        const std::size_t nNew = m_slots.empty() ? 64 : m_slots.size() * 2;
        if (nNew > kMaxSlots) {
            m_bOverflow = true;
            std::vector<std::uint64_t>().swap(m_slots);
            return false;
        }
        std::vector<std::uint64_t> old(nNew, 0);
        old.swap(m_slots);
        for (std::uint64_t nSlot : old)
            if (nSlot != 0)
                m_slots[IndexOf(nSlot & ~kOnlyLower)] = nSlot;
        return true;
    }

    std::vector<std::uint64_t> m_slots; // 0 empty, else key | kOnlyLower
    std::size_t m_nUsed = 0;
    bool m_bOverflow = false;
};

CGameDirectory::CGameDirectory(CPosixCalls& calls, const std::string& strGameDir)
    : CGameDirectory(calls,
                     CFile(calls, calls.Open(strGameDir.empty() ? "." : strGameDir.c_str(),
                                                       O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0)),
                     strGameDir)
{
}

CGameDirectory::CGameDirectory(CPosixCalls& calls, CFile rootFd, const std::string& strGameDir)
    : m_calls(calls), m_strPath(strGameDir), m_rootFd(std::move(rootFd))
{
    // Files are named in errors by their absolute path: the working
    // directory is asked once here, not once a file.
    m_strAbsolutePath = strGameDir;
    if (strGameDir.empty() || strGameDir[0] != '/') {
        char szCwd[PATH_MAX];
        if (::getcwd(szCwd, sizeof szCwd))
            m_strAbsolutePath = std::string(szCwd) + "/" + strGameDir;
    }
    std::string strDir = strGameDir.empty() ? std::string(".") : strGameDir;
    struct stat st {};
    struct stat stReal {};
    char szReal[PATH_MAX];
    // The real path serves absolute link targets; it must name the directory
    // opened, not one put in its place since.
    if (!m_rootFd.IsOpen() || m_calls.FStat(m_rootFd.Get(), &st) != 0 ||
        !m_calls.RealPath(strDir.c_str(), szReal) || m_calls.Stat(szReal, &stReal) != 0 ||
        stReal.st_dev != st.st_dev || stReal.st_ino != st.st_ino) {
        m_rootFd.Reset();
        return;
    }
    m_rootId = {st.st_dev, st.st_ino};
    m_strRealRoot = szReal;
    while (strDir.size() > 1 && strDir.back() == '/')
        strDir.pop_back();
    m_nGameDirLength = strDir.size() + 1;
}

CGameDirectory::~CGameDirectory() = default;

std::string CGameDirectory::PathOf(const std::string& strRelPath) const
{
    if (m_strAbsolutePath.empty() || m_strAbsolutePath.back() == '/')
        return m_strAbsolutePath + strRelPath;
    return m_strAbsolutePath + '/' + strRelPath;
}

void CGameDirectory::ForgetListings()
{
    m_listings.clear();
    m_openDirs.clear();
}

int CGameDirectory::OpenDir(int parentFd, const std::string& strName, CDirId& id, CFile& owned)
{
    if (id != CDirId{}) {
        const auto it = m_openDirs.find(id);
        if (it != m_openDirs.end())
            return it->second.Get();
    }
    CFile fd(m_calls, m_calls.OpenAt(parentFd, strName.c_str(), kDirFlags, 0));
    struct stat st {};
    if (!fd.IsOpen() || m_calls.FStat(fd.Get(), &st) != 0) {
        const int nError = errno;
        fd.Reset();
        errno = nError;
        return -1;
    }
    // Known by what it is: a folder put in the name's place since it was
    // looked at is the one walked.
    id = {st.st_dev, st.st_ino};
    if (m_openDirs.size() < kMaxOpenDirs && m_openDirs.count(id) == 0)
        return m_openDirs.emplace(id, std::move(fd)).first->second.Get();
    owned = std::move(fd);
    return owned.Get();
}

CGameDirectory::CListing* CGameDirectory::ListingOf(int dirFd, CDirId id)
{
    const auto it = m_listings.find(id);
    if (it != m_listings.end())
        return it->second.get();
    std::size_t nSlots = 0;
    for (const auto& entry : m_listings)
        nSlots += entry.second->Slots();
    // Rather than hold every name of the installation, read old ones again.
    if (m_listings.size() >= kMaxListings || nSlots > kMaxSlots / 2)
        m_listings.clear();
    auto pListing = std::make_unique<CListing>();
    if (!ForEachEntry(m_calls, dirFd, [&](const std::string& strName) { pListing->Add(strName); }))
        return nullptr;
    return m_listings.emplace(id, std::move(pListing)).first->second.get();
}

std::optional<std::string> CGameDirectory::FindEntry(int dirFd, CDirId id, const std::string& strName,
                                                     struct stat& st, bool& bFailed)
{
    bFailed = false;
    if (m_calls.FStatAt(dirFd, strName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return strName;
    if (errno != ENOENT) {
        bFailed = true;
        return std::nullopt;
    }
    CListing* pListing = ListingOf(dirFd, id);
    if (!pListing) {
        bFailed = true;
        return std::nullopt;
    }
    const std::string strLower = AsciiLower(strName);
    std::optional<std::string> found;
    switch (pListing->Find(strLower)) {
    case CListing::Hit::None:
        return std::nullopt;
    case CListing::Hit::Lower:
        if (m_calls.FStatAt(dirFd, strLower.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            return strLower;
        [[fallthrough]];
    case CListing::Hit::Scan:
        found = FirstEntryIgnoringCase(m_calls, dirFd, strLower, bFailed);
        break;
    }
    if (found && m_calls.FStatAt(dirFd, found->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        bFailed = errno != ENOENT;
        return std::nullopt;
    }
    return found;
}

void CGameDirectory::NoteCreated(const CResolvedName& name)
{
    const auto it = m_listings.find({name.dirDev, name.dirIno});
    if (it != m_listings.end())
        it->second->Add(name.strLeaf);
}

std::optional<CResolvedName> CGameDirectory::Resolve(const std::vector<std::string>& components, bool bMakeDirs,
                                                     const MakeDirHook& onMakeDir)
{
    m_bMetReserved = false;
    if (!IsOpen()) {
        errno = EBADF;
        return std::nullopt;
    }
    std::size_t nWhole = m_nGameDirLength;
    for (const std::string& strLevel : components) {
        nWhole += strLevel.size() + 1;
        if (strLevel.size() > kMaxLevel || nWhole - 1 > kMaxPath) {
            errno = ENAMETOOLONG;
            return std::nullopt;
        }
    }

    struct CLevel {
        std::string strName;
        CDirId id;
    };
    // Every folder kept open is a descriptor a resolution walks in; none is
    // let go while one is under way.
    if (m_openDirs.size() >= kMaxOpenDirs)
        m_openDirs.clear();
    std::vector<CLevel> levels; // below the root, as they stand on disk
    std::string strRel;         // the levels joined by '/', each with a trailing '/'
    int nCurFd = -1;            // the directory of the last level; -1 at the root
    CFile ownedFd;              // that directory when it is not kept open
    auto Current = [&] { return nCurFd >= 0 ? nCurFd : m_rootFd.Get(); };
    auto CurrentId = [&] { return levels.empty() ? m_rootId : levels.back().id; };
    auto Fail = [](int nError) -> std::optional<CResolvedName> {
        errno = nError;
        return std::nullopt;
    };
    // id: what the level was found to be; none for a folder just made.
    auto Descend = [&](const std::string& strName, CDirId id) -> bool {
        CFile owned;
        const int fd = OpenDir(Current(), strName, id, owned);
        if (fd < 0)
            return false;
        ownedFd = std::move(owned);
        nCurFd = fd;
        levels.push_back({strName, id});
        strRel += strName + '/';
        return true;
    };
    auto AtRoot = [&] {
        ownedFd.Reset();
        nCurFd = -1;
    };

    std::deque<std::string> todo(components.begin(), components.end());
    int nHops = 0;
    while (!todo.empty()) {
        const std::string strName = std::move(todo.front());
        todo.pop_front();
        const bool bLast = todo.empty();
        if (strName == "." || strName == "..") {
            // Only link targets bring these; the record's own are refused.
            if (strName == "..") {
                if (levels.empty())
                    return Fail(EXDEV);
                const CDirId parentId = levels.size() >= 2 ? levels[levels.size() - 2].id : m_rootId;
                strRel.resize(strRel.size() - levels.back().strName.size() - 1);
                levels.pop_back();
                if (levels.empty()) {
                    AtRoot();
                } else {
                    CFile parentFd(m_calls, m_calls.OpenAt(nCurFd, "..", kDirFlags, 0));
                    struct stat st {};
                    if (!parentFd.IsOpen() || m_calls.FStat(parentFd.Get(), &st) != 0)
                        return Fail(errno);
                    // A directory moved away meanwhile would lead elsewhere.
                    if (CDirId{st.st_dev, st.st_ino} != parentId)
                        return Fail(EXDEV);
                    ownedFd = std::move(parentFd);
                    nCurFd = ownedFd.Get();
                }
            }
            if (bLast)
                return Fail(EISDIR);
            continue;
        }
        if (strName.size() > kMaxLevel)
            return Fail(ENAMETOOLONG);

        struct stat st {};
        bool bFailed = false;
        const std::optional<std::string> found = FindEntry(Current(), CurrentId(), strName, st, bFailed);
        if (bFailed)
            return std::nullopt;
        if (IsReservedLevel(found ? *found : strName)) {
            m_bMetReserved = true;
            return Fail(EPERM);
        }
        if (found && S_ISLNK(st.st_mode)) {
            if (++nHops > kMaxLinkHops)
                return Fail(ELOOP);
            std::string strTarget(PATH_MAX, '\0');
            const ssize_t n = m_calls.ReadLinkAt(Current(), found->c_str(), strTarget.data(), strTarget.size());
            if (n < 0)
                return std::nullopt;
            if (n == 0 || static_cast<std::size_t>(n) >= strTarget.size())
                return Fail(ENOENT);
            strTarget.resize(static_cast<std::size_t>(n));
            std::vector<std::string> targetLevels = SplitLinkTarget(strTarget);
            if (strTarget[0] == '/') {
                // Absolute: only back into the game directory, from its root.
                const std::vector<std::string> rootLevels = SplitLinkTarget(m_strRealRoot);
                if (targetLevels.size() < rootLevels.size() ||
                    !std::equal(rootLevels.begin(), rootLevels.end(), targetLevels.begin()))
                    return Fail(EXDEV);
                targetLevels.erase(targetLevels.begin(), targetLevels.begin() + rootLevels.size());
                levels.clear();
                strRel.clear();
                AtRoot();
                if (targetLevels.empty() && bLast)
                    return Fail(EISDIR);
            }
            todo.insert(todo.begin(), targetLevels.begin(), targetLevels.end());
            continue;
        }
        if (bLast) {
            CResolvedName result;
            // The caller's own descriptor of the folder.
            result.dirFd = ownedFd.IsOpen() ? std::move(ownedFd)
                                            : CFile(m_calls, m_calls.OpenAt(Current(), ".", kDirFlags, 0));
            if (!result.dirFd.IsOpen())
                return std::nullopt;
            result.strLeaf = found ? *found : strName;
            result.bExists = found.has_value();
            if (found)
                result.st = st;
            result.dirDev = CurrentId().first;
            result.dirIno = CurrentId().second;
            result.strRelPath = strRel + result.strLeaf;
            return result;
        }
        if (found) {
            if (!S_ISDIR(st.st_mode))
                return Fail(ENOTDIR);
            if (!Descend(*found, {st.st_dev, st.st_ino}))
                return std::nullopt;
            continue;
        }
        if (!bMakeDirs)
            return Fail(ENOENT);
        // A link may have made the path longer than the name was.
        if (m_nGameDirLength + strRel.size() + strName.size() > kMaxPath)
            return Fail(ENAMETOOLONG);
        if (onMakeDir)
            onMakeDir(strRel + strName);
        if (m_calls.MkdirAt(Current(), strName.c_str(), 0777) != 0)
            return std::nullopt;
        const auto itListing = m_listings.find(CurrentId());
        if (itListing != m_listings.end())
            itListing->second->Add(strName);
        if (!Descend(strName, CDirId{}))
            return std::nullopt;
    }
    return Fail(ENOENT);
}

} // namespace qd4
