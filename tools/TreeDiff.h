// Comparing a game tree before and after a build: which files exist where,
// and the byte runs in which a file's new content differs from its old one.
#pragma once

#include "engine/format/Manifest.h"
#include "platform/File.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qd4::tool {

// A tree or file that cannot be made into a patch; the text names the file.
class CMakeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct CTreeEntry {
    std::string strPath; // relative, '/' between levels, the bytes of the names on disk
    bool bDirectory = false;
    std::uint64_t nSize = 0; // files only
};

// Every file and directory below strRoot, sorted by path. Throws CMakeError
// for a symbolic link, for anything that is neither a file nor a directory,
// and for a directory that cannot be read.
std::vector<CTreeEntry> ScanTree(const std::string& strRoot);

// The name a patch record gives the file at strPath (relative, UTF-8): the
// GBK bytes, '/' between levels. Throws CMakeError when GBK cannot hold it
// exactly, when a component holds '\', which the game's platform takes as
// a separator, when a record could not carry the name (RecordNameProblem:
// a device name, a character Windows refuses, a name of the program's own),
// and when a level ends in a dot or a blank, which Windows drops.
std::string PatchNameOf(const std::string& strPath);

// Finds the runs in which new content differs from old content, fed in
// order as pairs of equally long pieces. Runs whose gap is no longer than an
// edit element's head are merged: rewriting the bytes between costs no more
// than the head of a further element and spares the seek.
class CEditRunFinder {
public:
    using RunFn = std::function<void(std::uint64_t nStart, std::uint64_t nLength)>;

    explicit CEditRunFinder(RunFn onRun = {}) : m_onRun(std::move(onRun)) {}

    void Feed(const unsigned char* pOld, const unsigned char* pNew, std::size_t nCount);
    // The next nCount new bytes lie past the old content's end: all differ.
    void FeedPastOldEnd(std::size_t nCount);
    // Closes the last run.
    void Finish();

    // The bytes of the edit list that the runs found so far need, heads included.
    std::uint64_t ListSize() const;

private:
    void Differs(std::uint64_t nPos);

    RunFn m_onRun;
    std::uint64_t m_nPos = 0;
    bool m_bOpen = false;
    std::uint64_t m_nRunStart = 0;
    std::uint64_t m_nRunEnd = 0;
    std::uint64_t m_nClosedSize = 0;
};

// Compares the file strNew (nNewSize bytes) with strOld (nOldSize bytes)
// over the new file's length, in pieces. Every new byte past the old end is
// in a run: what a file gains is always written, never left to the platform
// to fill when the file is extended. Calls onRun for each run. Returns the
// edit list's size, or std::nullopt once it exceeds nLimit. With pNewHash,
// the whole new file goes through it on the same reads, also past the limit.
// Throws CMakeError when a file cannot be read whole.
std::optional<std::uint64_t> FindEditRuns(const std::string& strOld, std::uint64_t nOldSize,
                                          const std::string& strNew, std::uint64_t nNewSize,
                                          std::uint64_t nLimit, const CEditRunFinder::RunFn& onRun,
                                          CContentHasher* pNewHash = nullptr);

// A file opened for reading; reads throw CMakeError naming the file.
class CInputFile {
public:
    explicit CInputFile(const std::string& strPath);

    // Reads exactly nCount bytes at nOffset.
    void ReadExactly(void* pBuf, std::size_t nCount, std::uint64_t nOffset);

private:
    std::string m_strPath;
    CFile m_file;
};

// The size of the pieces in which files are compared and copied.
constexpr std::size_t kPieceSize = std::size_t(1) << 20;

} // namespace qd4::tool
