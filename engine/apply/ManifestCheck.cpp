#include "engine/apply/ManifestCheck.h"

#include "engine/apply/WrittenFiles.h"
#include "engine/Messages.h"
#include "platform/FileName.h"
#include "platform/GameDirectory.h"
#include "platform/MessageStyle.h"
#include "platform/Posix.h"
#include "platform/WorkerThreads.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <fcntl.h>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

namespace qd4 {
namespace {

std::string DisplayName(const std::string& strName)
{
    return GbkToUtf8(strName).value_or(strName);
}

// A file named in a manifest as found before it is hashed: open, with its
// length, when its content must still be read.
struct CLocatedFile {
    CFoundFile found;
    CFile fd;
    std::uint64_t nLength = 0;
};

// Finds strName beneath gameDir the way a record's name is found; a file that
// pKnown holds, at the length noted there, is taken as noted. A file of
// another length than nExpected differs whatever it holds: it is not read.
CLocatedFile LocateManifestFile(CGameDirectory& gameDir, const std::string& strName, std::uint64_t nExpected,
                                const CWrittenFiles* pKnown)
{
    CLocatedFile located;
    CFoundFile& found = located.found;
    const std::optional<std::string> strUtf8 = GbkToUtf8(strName);
    if (!strUtf8 || !gameDir.IsOpen())
        return located;
    const std::vector<std::string> components = WindowsLevels(*strUtf8);
    if (components.empty() || std::find(components.begin(), components.end(), "..") != components.end())
        return located;
    const std::optional<CResolvedName> target = gameDir.Resolve(components, false);
    if (!target || !target->bExists || !S_ISREG(target->st.st_mode))
        return located;
    found.bExists = true;
    const CFileState* pState = pKnown ? pKnown->Find(target->strRelPath) : nullptr;
    if (pState && pState->nLength == static_cast<std::uint64_t>(target->st.st_size)) {
        found.bReadable = true;
        found.state = *pState;
        return located;
    }
    CPosixCalls& calls = gameDir.Calls();
    CFile fd(calls, calls.OpenAt(target->dirFd.Get(), target->strLeaf.c_str(),
                                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
    struct stat st;
    if (!fd.IsOpen() || calls.FStat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode))
        return located;
    if (static_cast<std::uint64_t>(st.st_size) != nExpected) {
        found.bReadable = true;
        found.state.nLength = static_cast<std::uint64_t>(st.st_size);
        return located;
    }
    located.fd = std::move(fd);
    located.nLength = static_cast<std::uint64_t>(st.st_size);
    return located;
}

// Reads the located file's content through calls, hashes it and closes it;
// stopped, when given, is asked between pieces.
void HashLocated(CPosixCalls& calls, CLocatedFile& located, const std::function<bool()>& stopped = {})
{
    if (std::optional<CFileState> state = FileStateOf(calls, located.fd.Get(), located.nLength, stopped)) {
        located.found.bReadable = true;
        located.found.state = *state;
    }
    located.fd.Reset();
}

// The reads and closes of files located in the game directory, one thread
// at a time: a CPosixCalls is made for one caller, and the walk of the game
// directory goes on meanwhile under the same lock. Hashing, the work, runs
// outside it.
class CLockedReads final : public CPosixCalls {
public:
    CLockedReads(CPosixCalls& calls, std::mutex& mutex) : m_calls(calls), m_mutex(mutex) {}
    ssize_t PRead(int fd, void* pBuf, std::size_t nCount, off_t nOffset) override
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls.PRead(fd, pBuf, nCount, nOffset);
    }
    int Close(int fd) override
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls.Close(fd);
    }

private:
    CPosixCalls& m_calls;
    std::mutex& m_mutex;
};

// A file a check expects, and what it must hold.
struct CExpectedFile {
    const std::string* pName;
    const CFileState* pState;
};

// Finds and hashes files named in a manifest. On more than one thread the
// longest are taken first, so that one large file is not left to the end
// with the others done; on one, they are taken in their order. A stop asked
// for meanwhile ends the hashing between files and between the pieces of a
// file; the outcomes found by then are left incomplete.
class CFileHashing {
public:
    // Whether file i must still be looked at, and what it was found to be:
    // called one at a time, from whichever thread looked.
    using Needed = std::function<bool(std::size_t)>;
    using Found = std::function<void(std::size_t, const CFoundFile&)>;

    // stopRequested, when given, is asked on the calling thread only.
    CFileHashing(CGameDirectory& gameDir, const std::vector<CExpectedFile>& files, const CWrittenFiles* pKnown,
                 const StopRequested& stopRequested)
        : m_gameDir(gameDir), m_files(files), m_pKnown(pKnown), m_stopRequested(stopRequested)
    {
    }

    // False when a stop ended it. Throws what finding or hashing a file
    // threw, once no thread is left looking.
    bool Run(unsigned nThreads, const Needed& needed, const Found& found)
    {
        const std::function<bool()> stoppedHere = [this] { return PollStop(); };
        if (stoppedHere())
            return false;
        // No more threads than files, the calling thread among them.
        const std::size_t nUsed = std::min<std::size_t>(nThreads, m_files.size());
        const std::size_t nHelpers = nUsed > 1 ? nUsed - 1 : 0;
        m_order.resize(m_files.size());
        for (std::size_t i = 0; i < m_order.size(); ++i)
            m_order[i] = i;
        if (nHelpers > 0) {
            std::stable_sort(m_order.begin(), m_order.end(), [&](std::size_t a, std::size_t b) {
                return m_files[a].pState->nLength > m_files[b].pState->nLength;
            });
        }
        CLockedReads reads(m_gameDir.Calls(), m_mutex);
        const std::function<bool()> stoppedThere = [this] { return m_bStopped.load(); };
        std::vector<std::future<void>> helpers;
        for (std::size_t n = 0; n < nHelpers; ++n) {
            try {
                helpers.push_back(RunOnWorkerThread([&] { Work(reads, needed, found, stoppedThere); }));
            } catch (const std::system_error&) {
                break; // fewer threads, the same result
            }
        }
        Work(reads, needed, found, stoppedHere);
        for (std::future<void>& helper : helpers) {
            // A stop still ends what the helpers hash.
            while (helper.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
                PollStop();
        }
        if (m_error)
            std::rethrow_exception(m_error);
        return !m_bStopped;
    }

private:
    // On the calling thread: whether a stop was asked for, now or before.
    bool PollStop()
    {
        if (!m_bStopped && m_stopRequested && m_stopRequested())
            m_bStopped = true;
        return m_bStopped;
    }

    // Takes the next file, located under the lock, and hashes it outside,
    // until none is left, one could not be found or hashed, or stopped says so.
    void Work(CPosixCalls& reads, const Needed& needed, const Found& found, const std::function<bool()>& stopped)
    {
        try {
            while (!stopped()) {
                std::size_t i;
                CLocatedFile located;
                {
                    const std::lock_guard<std::mutex> lock(m_mutex);
                    do {
                        if (m_error || m_nNext == m_order.size())
                            return;
                        i = m_order[m_nNext++];
                    } while (!needed(i));
                    located = LocateManifestFile(m_gameDir, *m_files[i].pName, m_files[i].pState->nLength, m_pKnown);
                    if (located.fd.IsOpen())
                        located.fd = CFile(reads, located.fd.Release());
                }
                if (located.fd.IsOpen())
                    HashLocated(reads, located, stopped);
                const std::lock_guard<std::mutex> lock(m_mutex);
                if (!m_bStopped)
                    found(i, located.found);
            }
        } catch (...) {
            const std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_error)
                m_error = std::current_exception();
        }
    }

    CGameDirectory& m_gameDir;
    const std::vector<CExpectedFile>& m_files;
    const CWrittenFiles* m_pKnown;
    const StopRequested m_stopRequested;
    std::vector<std::size_t> m_order; // indices into m_files in the order taken
    std::atomic<bool> m_bStopped{false}; // set on the calling thread

    std::mutex m_mutex; // guards what follows, the callbacks and every call on the game directory
    std::size_t m_nNext = 0;
    std::exception_ptr m_error;
};

constexpr std::size_t kNoneFails = static_cast<std::size_t>(-1);

// The index of the first of files, in their order, that fails a check; kNoneFails
// also when a stop ended it. bUnreadablePasses: a file that exists but cannot
// be read is left to whoever reads it next.
std::size_t FirstFailing(CGameDirectory& gameDir, const std::vector<CExpectedFile>& files,
                         const CWrittenFiles* pKnown, bool bUnreadablePasses, unsigned nThreads,
                         const StopRequested& stopRequested)
{
    std::size_t nFirst = kNoneFails;
    const auto needed = [&](std::size_t i) { return i < nFirst; }; // past a failure, the outcome is known
    const auto found = [&](std::size_t i, const CFoundFile& file) {
        const bool bFails = file.bExists && !file.bReadable ? !bUnreadablePasses
                                                            : !file.bExists || file.state != *files[i].pState;
        if (bFails)
            nFirst = std::min(nFirst, i);
    };
    if (!CFileHashing(gameDir, files, pKnown, stopRequested).Run(nThreads, needed, found))
        return kNoneFails;
    return nFirst;
}

} // namespace

std::vector<CFoundFile> FindBuildFiles(CGameDirectory& gameDir, const std::vector<CManifestFile>& files,
                                       unsigned nThreads, const std::function<void(std::size_t)>& onFound)
{
    std::vector<CExpectedFile> expected;
    expected.reserve(files.size());
    for (const CManifestFile& file : files)
        expected.push_back(CExpectedFile{&file.strName, &file.state});
    std::vector<CFoundFile> found(files.size());
    CFileHashing(gameDir, expected, nullptr, {})
        .Run(nThreads, [](std::size_t) { return true; },
             [&](std::size_t i, const CFoundFile& file) {
                 found[i] = file;
                 if (onFound)
                     onFound(i);
             });
    return found;
}

std::optional<CManifest> ReadPatchManifest(CPosixCalls& calls, const CFileToRead& file)
{
    return ReadPatchFileManifest(calls, file).manifest;
}

CUpdateResult CheckEditTargets(const std::string& strPatchName, CGameDirectory& gameDir, const CManifest& manifest,
                               unsigned nThreads, const StopRequested& stopRequested)
{
    std::set<std::string> seen;
    std::vector<CExpectedFile> files;
    for (const CManifestRecord& rec : manifest.records) {
        if (seen.insert(ManifestNameKey(rec.strName)).second && rec.before)
            files.push_back(CExpectedFile{&rec.strName, &*rec.before});
    }
    const std::size_t nFailing = FirstFailing(gameDir, files, nullptr, true, nThreads, stopRequested);
    if (nFailing != kNoneFails)
        return CUpdateError{TargetDiffersText(DisplayName(*files[nFailing].pName), strPatchName),
                            MB_OK | MB_ICONERROR, 0, ErrorKind::WrongBuild};
    return std::nullopt;
}

CUpdateResult CheckWrittenFiles(const std::string& strPatchName, CGameDirectory& gameDir, const CManifest& manifest,
                                const CWrittenFiles& written, unsigned nThreads, const StopRequested& stopRequested)
{
    // The last record of each name says what the file ends as.
    std::vector<CExpectedFile> files;
    std::map<std::string, std::size_t> indexOf;
    for (const CManifestRecord& rec : manifest.records) {
        const CExpectedFile file{&rec.strName, &rec.after};
        const auto [it, bFirst] = indexOf.emplace(ManifestNameKey(rec.strName), files.size());
        if (bFirst)
            files.push_back(file);
        else
            files[it->second] = file;
    }
    const std::size_t nFailing = FirstFailing(gameDir, files, &written, false, nThreads, stopRequested);
    if (nFailing != kNoneFails)
        return CUpdateError{ResultDiffersText(DisplayName(*files[nFailing].pName), strPatchName),
                            MB_OK | MB_ICONERROR, 0};
    return std::nullopt;
}

} // namespace qd4
