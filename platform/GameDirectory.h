// The game directory as a patch sees it: every name is resolved beneath it,
// one level at a time from an open descriptor, so that no level, link or ".."
// can lead a write outside it. Existing levels are found whatever their ASCII
// case, as on the game's home platform.
#pragma once

#include "platform/File.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace qd4 {

class CPosixCalls;

// A name resolved beneath the game directory.
struct CResolvedName {
    CFile dirFd;            // the directory that holds the leaf
    std::string strLeaf;    // the leaf as it stands there, or as given when missing
    bool bExists = false;
    struct stat st {};      // the leaf's own data when it exists (never a link)
    std::string strRelPath; // the leaf below the game directory, links resolved, levels joined by '/'
    dev_t dirDev = 0;       // which directory dirFd is, for NoteCreated
    ino_t dirIno = 0;
};

// What every name of the program's own beneath the game directory begins
// with: the journal's folder, the temporary and kept files beside a target.
extern const char kReservedPrefix[];

// Whether one level of a name is, in any ASCII case, a name of the program's
// own, which no patch may reach.
bool IsReservedLevel(const std::string& strLevel);

// Called with the new directory's path below the game directory before it is made.
using MakeDirHook = std::function<void(const std::string& strRelDir)>;

class CGameDirectory {
public:
    // Opens strGameDir (a link there is the user's choice and is followed);
    // when that fails every Resolve fails. Every call goes through calls,
    // which outlives the object.
    CGameDirectory(CPosixCalls& calls, const std::string& strGameDir);
    // Takes over rootFd, the game directory as its holder opened it once;
    // strGameDir names it in messages. When rootFd is not open, or the path
    // no longer leads to the directory it holds, every Resolve fails.
    CGameDirectory(CPosixCalls& calls, CFile rootFd, const std::string& strGameDir);
    ~CGameDirectory();
    CGameDirectory(const CGameDirectory&) = delete;
    CGameDirectory& operator=(const CGameDirectory&) = delete;

    bool IsOpen() const { return m_rootFd.IsOpen(); }
    CPosixCalls& Calls() const { return m_calls; }
    // The game directory's descriptor; -1 when it could not be opened.
    int Fd() const { return m_rootFd.Get(); }
    // The game directory as it was given.
    const std::string& GetPath() const { return m_strPath; }
    // A path below the game directory as an absolute path (made from the
    // working directory at the opening when GetPath() is relative).
    std::string PathOf(const std::string& strRelPath) const;

    // Resolves the levels of a record's name, as WindowsLevels gives them
    // (trailing dots and blanks already gone). Each existing level is taken by
    // the case rule; a link is followed only while its target, resolved the
    // same way, stays beneath the game directory. With bMakeDirs the missing
    // directory levels are made (onMakeDir hears of each first); without it a
    // missing directory fails. std::nullopt, with errno set, when the name
    // leads outside, loops, passes through a file, names a directory by "."
    // or "..", is longer than the file system allows (checked before any
    // directory is made), meets a level of the program's own (a reserved
    // level, found or to be made, link names and link targets included:
    // MetReservedLevel then says so, and nothing below it is made), or a
    // call fails.
    std::optional<CResolvedName> Resolve(const std::vector<std::string>& components, bool bMakeDirs,
                                         const MakeDirHook& onMakeDir = {});

    // Whether the last Resolve failed on a reserved level.
    bool MetReservedLevel() const { return m_bMetReserved; }

    // Tells the case-blind listing that the resolved leaf now exists.
    void NoteCreated(const CResolvedName& name);

    // Drops every listing read so far: what an undo removed, or another
    // program changed between two patches, is then read afresh.
    void ForgetListings();

    // Longest level and longest whole path the resolution accepts; see the
    // definition for why.
    static const std::size_t kMaxLevel;
    static const std::size_t kMaxPath;

private:
    class CListing;
    using CDirId = std::pair<dev_t, ino_t>;

    // The entry of the open directory dirFd called strName, exactly or else by
    // the case rule, with its lstat data; std::nullopt when missing, and
    // errno set and bFailed when the directory could not be examined.
    std::optional<std::string> FindEntry(int dirFd, CDirId id, const std::string& strName, struct stat& st,
                                         bool& bFailed);
    CListing* ListingOf(int dirFd, CDirId id);
    // A descriptor of the directory strName in parentFd, found to be id (or
    // none yet: {}): kept open, or else opened into owned. id becomes what
    // the descriptor is. -1 with errno set when it cannot be opened.
    int OpenDir(int parentFd, const std::string& strName, CDirId& id, CFile& owned);

    CPosixCalls& m_calls;
    std::string m_strPath;
    std::string m_strAbsolutePath;
    CFile m_rootFd;
    CDirId m_rootId{};
    std::string m_strRealRoot; // for absolute link targets
    std::size_t m_nGameDirLength = 0;
    std::map<CDirId, std::unique_ptr<CListing>> m_listings;
    std::map<CDirId, CFile> m_openDirs; // folders kept open, by what they are
    bool m_bMetReserved = false;
};

} // namespace qd4
