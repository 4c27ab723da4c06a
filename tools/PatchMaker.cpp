#include "tools/PatchMaker.h"

#include "engine/format/EditList.h"
#include "engine/format/Manifest.h"
#include "engine/format/PatchFormat.h"
#include "engine/format/PatchWriter.h"
#include "engine/run/Version.h"
#include "platform/AsciiCase.h"
#include "platform/FileName.h"
#include "platform/GameDirectory.h"
#include "platform/Posix.h"
#include "platform/WorkerThreads.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <set>

namespace fs = std::filesystem;

namespace qd4::tool {
namespace {

// The body ends with four zero bytes, which make its end certain to readers.
const std::string kTrailer(4, '\0');

struct CPlannedFile {
    std::string strPath;    // relative, as on disk in the new tree
    std::string strOldPath; // the same file in the old tree, whose name may differ in case
    std::string strName;    // as stored: GBK
    std::uint64_t nSize = 0;
    bool bInOld = false;
    std::uint64_t nOldSize = 0;
};

struct CPlan {
    std::vector<CPlannedFile> files;
    std::vector<std::string> warnings;
    std::uint64_t nBytes = 0;
};

std::string ParentOf(const std::string& strPath)
{
    std::size_t nSlash = strPath.rfind('/');
    return nSlash == std::string::npos ? std::string() : strPath.substr(0, nSlash);
}

bool IsWithin(const fs::path& path, const fs::path& dir)
{
    fs::path rel = path.lexically_relative(dir);
    return !rel.empty() && *rel.begin() != "..";
}

// A patch written into one of the trees would become part of the next patch
// made from them.
void CheckOutputOutsideTrees(const CMakeOptions& options)
{
    std::error_code ec;
    fs::path out = fs::weakly_canonical(fs::absolute(options.strOutput, ec), ec);
    if (ec)
        throw CMakeError(options.strOutput + ": " + ec.message());
    for (const std::string* pDir : {&options.strOldDir, &options.strNewDir}) {
        fs::path dir = fs::canonical(*pDir, ec);
        if (ec)
            throw CMakeError(*pDir + ": " + ec.message());
        if (IsWithin(out.parent_path(), dir))
            throw CMakeError(options.strOutput + ": the patch file would lie inside " + *pDir);
    }
}

// The original Windows program makes every missing folder of a new file but
// the outermost, so there a patch fails at its first file in a top-level
// folder that the installation lacks. Named once per folder, at that file.
void WarnNewTopFolders(CPlan& plan, const std::map<std::string, const CTreeEntry*>& oldByLower,
                       const CMakeOptions& options)
{
    std::set<std::string> warned;
    for (const CPlannedFile& file : plan.files) {
        const std::size_t nSlash = file.strPath.find('/');
        if (file.bInOld || nSlash == std::string::npos)
            continue;
        const std::string strTop = file.strPath.substr(0, nSlash);
        if (oldByLower.count(AsciiLower(strTop)) || !warned.insert(AsciiLower(strTop)).second)
            continue;
        plan.warnings.push_back(JoinPath(options.strNewDir, file.strPath) + ": needs the new top-level folder " +
                                strTop + ", which the original Windows program does not make: an update by it fails at this file");
    }
}

// Both trees, the new one on a second thread when there is one: listing a
// tree is a system call or two for each entry, most of the time before any
// file is compared. The old tree's error comes first, as when scanned in turn.
std::pair<std::vector<CTreeEntry>, std::vector<CTreeEntry>> ScanTrees(const CMakeOptions& options, unsigned nThreads)
{
    if (nThreads == 1)
        return {ScanTree(options.strOldDir), ScanTree(options.strNewDir)};
    std::vector<CTreeEntry> newEntries;
    std::future<void> newScan = RunOnWorkerThread([&] { newEntries = ScanTree(options.strNewDir); });
    std::vector<CTreeEntry> oldEntries;
    try {
        oldEntries = ScanTree(options.strOldDir);
    } catch (...) {
        newScan.wait();
        throw;
    }
    newScan.get();
    return {std::move(oldEntries), std::move(newEntries)};
}

CPlan PlanPatch(const CMakeOptions& options, unsigned nThreads)
{
    const auto [oldEntries, newEntries] = ScanTrees(options, nThreads);

    std::map<std::string, const CTreeEntry*> oldByPath;
    std::map<std::string, const CTreeEntry*> oldByLower; // the first in name order
    std::set<std::string> oldParents;
    for (const CTreeEntry& e : oldEntries) {
        oldByPath.emplace(e.strPath, &e);
        oldByLower.emplace(AsciiLower(e.strPath), &e);
        oldParents.insert(ParentOf(e.strPath));
    }
    std::set<std::string> newParents;
    for (const CTreeEntry& e : newEntries)
        newParents.insert(ParentOf(e.strPath));

    CPlan plan;
    std::map<std::string, std::string> newByLower;
    std::set<std::string> oldMatched; // old entries that a new one takes over
    for (const CTreeEntry& e : newEntries) {
        const std::string strNewPath = JoinPath(options.strNewDir, e.strPath);
        auto [itLower, bFirst] = newByLower.emplace(AsciiLower(e.strPath), e.strPath);
        if (!bFirst)
            throw CMakeError(JoinPath(options.strNewDir, itLower->second) + " and " + strNewPath +
                             ": names that differ only in case are one name to the game's platform");

        // The game's platform finds an existing entry whatever the case of
        // its name, so a new entry that differs only in case is the old one,
        // under the old name. Only the outermost such entry is worth a word.
        auto itOld = oldByPath.find(e.strPath);
        const CTreeEntry* pOld = itOld == oldByPath.end() ? nullptr : itOld->second;
        if (!pOld) {
            auto itCase = oldByLower.find(AsciiLower(e.strPath));
            if (itCase != oldByLower.end()) {
                pOld = itCase->second;
                if (ParentOf(e.strPath).empty() || oldByPath.count(ParentOf(e.strPath)))
                    plan.warnings.push_back(strNewPath + ": will keep the name " + pOld->strPath +
                                            " of the old tree, which differs only in case");
            }
        }
        if (pOld)
            oldMatched.insert(pOld->strPath);
        if (pOld && pOld->bDirectory != e.bDirectory)
            throw CMakeError(strNewPath + ": a " + (e.bDirectory ? "directory" : "file") + " where " +
                             JoinPath(options.strOldDir, pOld->strPath) + " is a " +
                             (pOld->bDirectory ? "directory" : "file") + ", which a patch cannot remove");

        if (e.bDirectory) {
            if (!pOld && !newParents.count(e.strPath))
                plan.warnings.push_back(strNewPath + ": an empty directory, which a patch cannot create");
            continue;
        }

        CPlannedFile file;
        file.strPath = e.strPath;
        file.strOldPath = pOld ? pOld->strPath : e.strPath;
        try {
            file.strName = PatchNameOf(file.strOldPath);
        } catch (const CMakeError& err) {
            throw CMakeError(JoinPath(pOld ? options.strOldDir : options.strNewDir, err.what()));
        }
        file.nSize = e.nSize;
        if (UpdateSec::kFixedSize + file.strName.size() + 1 + e.nSize > UpdateSec::kMaxRecordSize)
            throw CMakeError(strNewPath + ": " + std::to_string(e.nSize) +
                             " bytes; a patch holds only files of less than 2 GiB");
        if (pOld) {
            file.bInOld = true;
            file.nOldSize = pOld->nSize;
        }
        plan.nBytes += e.nSize;
        plan.files.push_back(std::move(file));
    }

    for (const CTreeEntry& e : oldEntries) {
        if (oldMatched.count(e.strPath))
            continue;
        if (!e.bDirectory)
            plan.warnings.push_back(JoinPath(options.strOldDir, e.strPath) +
                                    ": only in the old tree; a patch cannot delete it");
        else if (!oldParents.count(e.strPath))
            plan.warnings.push_back(JoinPath(options.strOldDir, e.strPath) +
                                    ": an empty directory only in the old tree; a patch cannot delete it");
    }

    // update.ini goes last: an installation never names the new version
    // before it holds the files that version describes, even when it is
    // patched by a program that cannot take half a patch back.
    const auto isVersionFile = [](const CPlannedFile& f) { return EqualsIgnoringAsciiCase(f.strPath, "update.ini"); };
    std::sort(plan.files.begin(), plan.files.end(), [&](const CPlannedFile& a, const CPlannedFile& b) {
        const bool bVersionA = isVersionFile(a);
        const bool bVersionB = isVersionFile(b);
        if (bVersionA != bVersionB)
            return bVersionB;
        return a.strName < b.strName;
    });
    WarnNewTopFolders(plan, oldByLower, options);
    return plan;
}

// The length and hash of a file of the trees.
CFileState StateOfFile(const std::string& strPath, std::uint64_t nSize)
{
    CPosixCalls& calls = RealPosixCalls();
    CFile fd(calls, calls.Open(strPath.c_str(), O_RDONLY | O_CLOEXEC, 0));
    std::optional<CFileState> state;
    if (fd.IsOpen())
        state = FileStateOf(calls, fd.Get(), nSize);
    if (!state)
        throw CMakeError(strPath + ": cannot be read whole");
    return *state;
}

// What a planned file becomes, found by reading the trees before it is written.
struct CExamined {
    enum class EKind { New, Replaced, Unchanged, Modified };
    EKind eKind = EKind::New;
    std::uint64_t nList = 0;            // the edit list's size, when Modified
    // The runs of the edit list (start, length), when Modified and bRunsKept.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
    bool bRunsKept = false;
    std::optional<CFileState> newState; // with a manifest
    std::optional<CFileState> oldState; // with a manifest, when Modified
};

// A file in both trees is compared and hashed on the same reads. Its runs
// are kept for the writer, which otherwise has to compare the files again
// on its own thread, unless they would take more than an eighth of the file
// (4 kB at least) or a megabyte; so what the files ahead of the writer hold
// stays within a fraction of what they are.
CExamined Examine(const CPlannedFile& file, const CMakeOptions& options)
{
    CExamined ex;
    const std::string strNew = JoinPath(options.strNewDir, file.strPath);
    if (!file.bInOld) {
        if (options.bManifest)
            ex.newState = StateOfFile(strNew, file.nSize);
        return ex;
    }
    const std::string strOld = JoinPath(options.strOldDir, file.strOldPath);
    const std::size_t nMaxRuns = static_cast<std::size_t>(std::clamp<std::uint64_t>(file.nSize / 8, 4 << 10, 1 << 20)) /
                                 sizeof(decltype(ex.runs)::value_type);
    ex.bRunsKept = true;
    const auto keep = [&ex, nMaxRuns](std::uint64_t nStart, std::uint64_t nLength) {
        if (ex.bRunsKept && ex.runs.size() == nMaxRuns) {
            ex.bRunsKept = false;
            ex.runs = {};
        }
        if (ex.bRunsKept)
            ex.runs.emplace_back(nStart, nLength);
    };
    std::optional<CContentHasher> newHash;
    if (options.bManifest)
        newHash.emplace();
    // An edit list relies on the old content being exactly what it was
    // made from, so it has to earn its place: at most half the file.
    const std::optional<std::uint64_t> nList = FindEditRuns(strOld, file.nOldSize, strNew, file.nSize,
                                                            file.nSize / 2, keep, newHash ? &*newHash : nullptr);
    if (newHash)
        ex.newState = CFileState{file.nSize, newHash->Final()};
    if (!nList || file.nSize == 0) {
        ex.runs = {};
        ex.bRunsKept = false;
    }
    if (!nList) {
        ex.eKind = CExamined::EKind::Replaced;
    } else if (*nList == 0 && file.nSize == file.nOldSize) {
        ex.eKind = CExamined::EKind::Unchanged;
    } else if (file.nSize == 0) {
        // An empty file is as small as an ADDF, which does not rely on the old content.
        ex.eKind = CExamined::EKind::Replaced;
    } else {
        ex.eKind = CExamined::EKind::Modified;
        ex.nList = *nList;
        if (options.bManifest)
            ex.oldState = StateOfFile(strOld, file.nOldSize);
    }
    return ex;
}

// Examines the planned files in order, on worker threads a few groups of
// files ahead of the writer, so that hashing and comparing overlap with the
// compression; with one thread, in the caller's as each is taken. Files go
// to the threads in groups: handing each small file over alone costs a
// thread switch, which on a busy machine takes longer than the file.
class CExaminer {
public:
    CExaminer(const std::vector<CPlannedFile>& files, const CMakeOptions& options, unsigned nThreads)
        : m_files(files), m_options(options), m_nAhead(nThreads > 1 ? 2 * std::size_t(nThreads) : 0)
    {
    }

    ~CExaminer()
    {
        // The first group's future is spent once the writer has taken from it.
        for (const std::unique_ptr<CGroup>& pGroup : m_ahead)
            if (pGroup->done.valid())
                pGroup->done.wait();
    }

    CExaminer(const CExaminer&) = delete;
    CExaminer& operator=(const CExaminer&) = delete;

    // The next file's examination; throws what examining it threw.
    CExamined TakeNext()
    {
        if (m_nAhead == 0)
            return Examine(m_files[m_nTaken++], m_options);
        while (m_nStarted < m_files.size() && m_ahead.size() < m_nAhead)
            StartGroup();
        CGroup& group = *m_ahead.front();
        if (m_nInGroup == 0)
            group.done.get();
        if (group.errors[m_nInGroup])
            std::rethrow_exception(group.errors[m_nInGroup]);
        CExamined ex = std::move(group.results[m_nInGroup++]);
        ++m_nTaken;
        if (m_nInGroup == group.results.size()) {
            m_ahead.pop_front();
            m_nInGroup = 0;
        }
        return ex;
    }

private:
    struct CGroup {
        std::vector<CExamined> results;
        // What examining a file threw, for the writer to meet in file order;
        // the group's later files are not examined.
        std::vector<std::exception_ptr> errors;
        std::future<void> done;
    };

    void StartGroup()
    {
        constexpr std::uint64_t kGroupBytes = std::uint64_t(8) << 20;
        constexpr std::size_t kGroupFiles = 64;
        const std::size_t nFirst = m_nStarted;
        std::uint64_t nBytes = 0;
        while (m_nStarted < m_files.size() && m_nStarted - nFirst < kGroupFiles && nBytes < kGroupBytes) {
            nBytes += m_files[m_nStarted].nSize + m_files[m_nStarted].nOldSize;
            ++m_nStarted;
        }
        auto pGroup = std::make_unique<CGroup>();
        pGroup->results.resize(m_nStarted - nFirst);
        pGroup->errors.resize(m_nStarted - nFirst);
        CGroup* pRaw = pGroup.get();
        const CPlannedFile* pFiles = &m_files[nFirst];
        const CMakeOptions* pOptions = &m_options;
        pGroup->done = RunOnWorkerThread([pRaw, pFiles, pOptions] {
            for (std::size_t i = 0; i < pRaw->results.size(); ++i) {
                try {
                    pRaw->results[i] = Examine(pFiles[i], *pOptions);
                } catch (...) {
                    pRaw->errors[i] = std::current_exception();
                    return;
                }
            }
        });
        m_ahead.push_back(std::move(pGroup));
    }

    const std::vector<CPlannedFile>& m_files;
    const CMakeOptions& m_options;
    const std::size_t m_nAhead; // groups under way at most
    std::size_t m_nTaken = 0;
    std::size_t m_nStarted = 0;
    std::size_t m_nInGroup = 0; // taken of the first group
    std::deque<std::unique_ptr<CGroup>> m_ahead;
};

class CRecordWriter {
public:
    CRecordWriter(CPatchWriter& writer, const CMakeOptions& options, CMakeSummary& summary,
                  const std::function<void(std::uint64_t)>& onBytes, CManifest* pManifest)
        : m_writer(writer), m_options(options), m_summary(summary), m_onBytes(onBytes), m_pManifest(pManifest)
    {
    }

    void Write(const CPlannedFile& file, CExamined ex)
    {
        const std::string strNew = JoinPath(m_options.strNewDir, file.strPath);
        if (m_pManifest)
            m_pManifest->files.push_back(CManifestFile{file.strName, *ex.newState});
        switch (ex.eKind) {
        case CExamined::EKind::New:
            WriteAdd(file, strNew);
            ++m_summary.nNew;
            break;
        case CExamined::EKind::Replaced:
            WriteAdd(file, strNew);
            ++m_summary.nReplaced;
            break;
        case CExamined::EKind::Unchanged:
            ++m_summary.nUnchanged;
            break;
        case CExamined::EKind::Modified:
            WriteModi(file, strNew, ex);
            ++m_summary.nModified;
            break;
        }
    }

private:
    void Head(std::uint32_t dwType, const CPlannedFile& file, std::uint64_t nDataLength)
    {
        m_writer.WriteRecordHead(dwType, static_cast<std::uint32_t>(file.nSize), file.strName,
                                 static_cast<std::uint32_t>(nDataLength));
        m_summary.nBodyBytes += UpdateSec::kFixedSize + file.strName.size() + 1 + nDataLength;
    }

    void Copy(CInputFile& source, std::uint64_t nOffset, std::uint64_t nCount, bool bProgress)
    {
        for (std::uint64_t nDone = 0; nDone < nCount;) {
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(m_piece.size(), nCount - nDone));
            source.ReadExactly(m_piece.data(), n, nOffset + nDone);
            m_writer.WriteData(m_piece.data(), n);
            nDone += n;
            if (bProgress && m_onBytes)
                m_onBytes(nDone);
        }
    }

    void WriteAdd(const CPlannedFile& file, const std::string& strNew)
    {
        CInputFile source(strNew);
        Head(ADDF, file, file.nSize);
        Copy(source, 0, file.nSize, true);
        if (m_pManifest) {
            // The new content is written beside the old, which stays until the commit.
            m_pManifest->records.push_back(CManifestRecord{ADDF, file.strName, std::nullopt,
                                                           m_pManifest->files.back().state});
            m_pManifest->nBytesWritten += file.nSize;
            m_pManifest->nPeakExtra += file.nSize;
        }
    }

    // Finds the runs again where they were not kept.
    void WriteModi(const CPlannedFile& file, const std::string& strNew, const CExamined& ex)
    {
        const std::string strOld = JoinPath(m_options.strOldDir, file.strOldPath);
        const std::uint64_t nList = ex.nList;
        CInputFile source(strNew);
        Head(MODI, file, nList);
        std::uint64_t nPosition = 0;
        std::uint64_t nWritten = 0;
        std::uint64_t nData = 0;    // element bytes
        std::uint64_t nJournal = 0; // old bytes they overwrite, which the journal keeps
        auto onRun = [&](std::uint64_t nStart, std::uint64_t nLength) {
            nData += nLength;
            if (nStart < file.nOldSize)
                nJournal += std::min(nLength, file.nOldSize - nStart);
            unsigned char head[ModiChunk::kHeadSize];
            EncodeEditHead(head, static_cast<std::int32_t>(nStart - nPosition), static_cast<std::uint32_t>(nLength));
            nWritten += sizeof head + nLength;
            if (nWritten > nList)
                return; // reported below; writing on would break the record
            m_writer.WriteData(head, sizeof head);
            Copy(source, nStart, nLength, false);
            nPosition = nStart + nLength;
        };
        std::optional<std::uint64_t> nAgain = nList;
        if (ex.bRunsKept) {
            for (const auto& [nStart, nLength] : ex.runs)
                onRun(nStart, nLength);
        } else {
            nAgain = FindEditRuns(strOld, file.nOldSize, strNew, file.nSize, nList, onRun);
        }
        if (!nAgain || *nAgain != nList || nWritten != nList)
            throw CMakeError(strNew + ": the file changed while the patch was being made");
        if (m_pManifest) {
            m_pManifest->records.push_back(CManifestRecord{MODI, file.strName, ex.oldState,
                                                           m_pManifest->files.back().state});
            m_pManifest->nBytesWritten += nData;
            // A cut's bytes go into the journal too; a growth takes new space.
            m_pManifest->nPeakExtra += nJournal + (file.nSize > file.nOldSize ? file.nSize - file.nOldSize
                                                                              : file.nOldSize - file.nSize);
        }
    }

    CPatchWriter& m_writer;
    const CMakeOptions& m_options;
    CMakeSummary& m_summary;
    const std::function<void(std::uint64_t)>& m_onBytes;
    CManifest* m_pManifest;
    std::vector<unsigned char> m_piece = std::vector<unsigned char>(kPieceSize);
};

} // namespace

CMakeSummary MakePatch(const CMakeOptions& options, const std::function<void(const CMakeProgress&)>& onProgress)
{
    if (options.nBuild < 1 || options.nBuild > 0xFFFF)
        throw CMakeError("the build must be a number from 1 to 65535");
    if (options.nBlockSize < 1 || options.nBlockSize > 9)
        throw CMakeError("the block size must be a number from 1 to 9");
    for (const std::string* pDir : {&options.strOldDir, &options.strNewDir}) {
        std::error_code ec;
        if (!fs::is_directory(*pDir, ec))
            throw CMakeError(*pDir + ": not a directory");
    }
    CheckOutputOutsideTrees(options);

    const unsigned nThreads = options.nThreads ? options.nThreads : DefaultCompressThreads();
    CPlan plan = PlanPatch(options, nThreads);
    CMakeSummary summary;
    summary.warnings = std::move(plan.warnings);
    // The program never records the version it reached; only the patched
    // update.ini can, or the next run applies this patch again.
    const std::string strVersion = ReadInstalledVersion(RealPosixCalls(), options.strNewDir);
    const std::string strWanted = FormatVersion(options.nBuild);
    if (strVersion.empty())
        summary.warnings.push_back(JoinPath(options.strNewDir, "update.ini") + ": names no version; an installation "
                                   "will not know that it reached " + strWanted);
    else if (ParseVersion(strVersion) != PackBuild(options.nBuild))
        summary.warnings.push_back(JoinPath(options.strNewDir, "update.ini") + ": says version " + strVersion +
                                   ", not " + strWanted + "; an installation will not know that it reached it");

    CMakeProgress progress;
    progress.nFiles = plan.files.size();
    progress.nBytes = plan.nBytes;
    std::uint64_t nFileBase = 0;
    std::uint64_t nFileSize = 0;
    auto onBytes = [&](std::uint64_t nDone) {
        std::uint64_t nNow = nFileBase + std::min(nDone, nFileSize);
        if (nNow > progress.nBytesDone) {
            progress.nBytesDone = nNow;
            if (onProgress)
                onProgress(progress);
        }
    };
    std::function<void(std::uint64_t)> onBytesFn = onBytes;

    PatchHeader header;
    header.dwMagic = QDBZ;
    header.dwVersion = PackBuild(options.nBuild);
    header.dwExtra = 0;

    // The writer puts the file in place only when whole, so a failure leaves
    // no patch file, and an earlier one as it was.
    try {
        CPatchWriter writer(options.strOutput, header, options.nBlockSize, nThreads);
        CManifest manifest;
        CRecordWriter records(writer, options, summary, onBytesFn, options.bManifest ? &manifest : nullptr);
        CExaminer examiner(plan.files, options, nThreads);
        for (const CPlannedFile& file : plan.files) {
            nFileSize = file.nSize;
            records.Write(file, examiner.TakeNext());
            nFileBase += file.nSize;
            ++progress.nFilesDone;
            progress.nBytesDone = nFileBase;
            if (onProgress)
                onProgress(progress);
        }
        const std::string strManifest = options.bManifest ? EncodeManifest(manifest) : std::string();
        writer.Finish(kTrailer, strManifest);
        summary.nBodyBytes += kTrailer.size();
        summary.nManifestBytes = strManifest.size();
    } catch (const CMakeError&) {
        throw;
    } catch (const std::exception& e) {
        throw CMakeError(e.what());
    }
    std::error_code ec;
    summary.nFileBytes = fs::file_size(options.strOutput, ec);
    return summary;
}

} // namespace qd4::tool
