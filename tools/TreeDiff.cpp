/*
 * Supports making patches by scanning directory trees, turning tree paths into the GBK names
 * stored in records, and measuring MODI edit lists. ScanTree lists every entry with one lstat
 * each, refuses links and special files, and sorts by path. PatchNameOf requires an exact round
 * trip through GBK and names Windows keeps unchanged. CEditRunFinder groups differing byte
 * positions into runs, each costing a chunk head plus its bytes. FindEditRuns feeds it piece by
 * piece from two CInputFiles, can hash the new file on the way, and gives up once the list passes
 * a limit.
 */
#include "tools/TreeDiff.h"

#include "engine/format/PatchFormat.h"
#include "engine/format/Record.h"
#include "platform/FileName.h"
#include "platform/Posix.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace qd4::tool {

std::vector<CTreeEntry> ScanTree(const std::string& strRoot)
{
    std::vector<CTreeEntry> entries;
    const fs::path root(strRoot);
    std::error_code ec;
    // Without options the iterator does not descend into symbolic links to directories, and lstat
    // reports the link itself, so links are refused below.
    fs::recursive_directory_iterator it(root, ec);
    if (ec)
        throw CMakeError(strRoot + ": cannot read the directory: " + ec.message());
    // An error while advancing ends the loop and is thrown after it, not mid-scan.
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        const fs::path& path = it->path();
        // One call for the kind and the size: a tree holds thousands of files.
        struct stat st {};
        if (RealPosixCalls().LStat(path.c_str(), &st) != 0)
            throw CMakeError(path.string() + ": " + std::strerror(errno));
        CTreeEntry entry;
        // Relative to root with '/' separators: root "/t/new" and "/t/new/data/x.pak" give
        // "data/x.pak".
        entry.strPath = path.lexically_relative(root).generic_string();
        if (S_ISDIR(st.st_mode))
            entry.bDirectory = true;
        else if (S_ISREG(st.st_mode))
            entry.nSize = static_cast<std::uint64_t>(st.st_size);
        else if (S_ISLNK(st.st_mode))
            throw CMakeError(path.string() + ": a symbolic link; a patch can only carry files");
        else
            throw CMakeError(path.string() + ": neither a file nor a directory");
        entries.push_back(std::move(entry));
    }
    if (ec)
        throw CMakeError(strRoot + ": cannot read the directory tree: " + ec.message());
    // A byte-wise sort makes the order independent of the order in which the directory was read.
    std::sort(entries.begin(), entries.end(),
              [](const CTreeEntry& a, const CTreeEntry& b) { return a.strPath < b.strPath; });
    return entries;
}

std::string PatchNameOf(const std::string& strPath)
{
    if (strPath.find('\\') != std::string::npos)
        throw CMakeError(strPath + ": the name holds '\\', which the game's platform takes as a separator");
    std::optional<std::string> gbk = Utf8ToGbk(strPath);
    // A name must come back as itself, or the file would land under another one.
    if (!gbk || GbkToUtf8(*gbk) != strPath)
        throw CMakeError(strPath + ": the name cannot be written in GBK");
    // The program would refuse the record, or Windows would not hold it.
    if (const char* pszProblem = RecordNameProblem(*gbk))
        throw CMakeError(strPath + ": " + pszProblem);
    // Windows would give the file another name than the tree's.
    for (const std::string& strLevel : SplitPathComponents(strPath))
        if (TrimWindowsLevel(strLevel) != strLevel)
            throw CMakeError(strPath + ": a level ends in a dot or a blank, which Windows drops");
    // The GBK bytes are returned; the UTF-8 path remains the caller's name for messages.
    return *gbk;
}

void CEditRunFinder::Differs(std::uint64_t nPos)
{
    // nPos - m_nRunEnd equal bytes lie between the open run and this byte. Up to kHeadSize of them
    // are cheaper to carry than a new chunk head. Example: run [10,12) and a difference at 15 give
    // a gap of 3; if kHeadSize is at least 3, the run becomes [10,16).
    if (m_bOpen && nPos - m_nRunEnd <= ModiChunk::kHeadSize) {
        m_nRunEnd = nPos + 1;
        return;
    }
    if (m_bOpen) {
        // A closed run costs its chunk head plus its length.
        m_nClosedSize += ModiChunk::kHeadSize + (m_nRunEnd - m_nRunStart);
        if (m_onRun)
            m_onRun(m_nRunStart, m_nRunEnd - m_nRunStart);
    }
    m_bOpen = true;
    m_nRunStart = nPos;
    m_nRunEnd = nPos + 1;
}

void CEditRunFinder::Feed(const unsigned char* pOld, const unsigned char* pNew, std::size_t nCount)
{
    constexpr std::size_t kBlock = 64;
    // Comparing the whole piece first, then 64-byte blocks, scans byte by byte only inside blocks
    // that differ.
    if (std::memcmp(pOld, pNew, nCount) != 0) {
        for (std::size_t i = 0; i < nCount; i += kBlock) {
            std::size_t n = std::min(kBlock, nCount - i);
            if (std::memcmp(pOld + i, pNew + i, n) == 0)
                continue;
            for (std::size_t j = i; j < i + n; ++j)
                if (pOld[j] != pNew[j])
                    Differs(m_nPos + j);
        }
    }
    m_nPos += nCount;
}

void CEditRunFinder::FeedPastOldEnd(std::size_t nCount)
{
    if (nCount == 0)
        return;
    // Bytes past the old end all count as changed. With an old size of 100 and a new size of 130,
    // the run is stretched to end at 130, and it may merge with a run that ended close before 100.
    Differs(m_nPos);
    m_nRunEnd = m_nPos + nCount;
    m_nPos += nCount;
}

void CEditRunFinder::Finish()
{
    // Must follow the last Feed. ListSize already counts an open run, so limit checks during the
    // scan see its cost.
    if (!m_bOpen)
        return;
    m_bOpen = false;
    m_nClosedSize += ModiChunk::kHeadSize + (m_nRunEnd - m_nRunStart);
    if (m_onRun)
        m_onRun(m_nRunStart, m_nRunEnd - m_nRunStart);
}

std::uint64_t CEditRunFinder::ListSize() const
{
    return m_nClosedSize + (m_bOpen ? ModiChunk::kHeadSize + (m_nRunEnd - m_nRunStart) : 0);
}

std::optional<std::uint64_t> FindEditRuns(const std::string& strOld, std::uint64_t nOldSize,
                                          const std::string& strNew, std::uint64_t nNewSize,
                                          std::uint64_t nLimit, const CEditRunFinder::RunFn& onRun,
                                          CContentHasher* pNewHash)
{
    CInputFile oldFile(strOld);
    CInputFile newFile(strNew);
    const std::uint64_t nCommon = std::min(nOldSize, nNewSize);
    // Without a hasher, new bytes beyond the old size are never compared, so only the common part
    // is read.
    const std::uint64_t nRead = pNewHash ? nNewSize : nCommon; // of the new file
    std::vector<unsigned char> oldPiece(std::min<std::uint64_t>(kPieceSize, nCommon));
    std::vector<unsigned char> newPiece(std::min<std::uint64_t>(kPieceSize, nRead));
    CEditRunFinder finder(onRun);
    bool bOver = false;
    // After the limit is passed, the loop goes on only to finish hashing the new file.
    for (std::uint64_t nPos = 0; nPos < nNewSize && (!bOver || pNewHash);) {
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>(kPieceSize, nPos < nCommon ? nCommon - nPos : nNewSize - nPos));
        if (nPos < nRead)
            newFile.ReadExactly(newPiece.data(), n, nPos);
        if (pNewHash)
            pNewHash->Update(newPiece.data(), n);
        if (!bOver && nPos < nCommon) {
            oldFile.ReadExactly(oldPiece.data(), n, nPos);
            finder.Feed(oldPiece.data(), newPiece.data(), n);
        } else if (!bOver) {
            finder.FeedPastOldEnd(n);
        }
        nPos += n;
        // Checked once per piece, so the list may pass nLimit by up to a piece before the scan
        // stops.
        bOver = bOver || finder.ListSize() > nLimit;
    }
    // The list would exceed nLimit. Runs already closed may have been passed to onRun before this
    // point.
    if (bOver)
        return std::nullopt;
    finder.Finish();
    return finder.ListSize();
}

CInputFile::CInputFile(const std::string& strPath)
    : m_strPath(strPath), m_file(RealPosixCalls(), RealPosixCalls().Open(strPath.c_str(), O_RDONLY | O_CLOEXEC, 0))
{
    // errno still holds the failure from Open in the member initializer.
    if (!m_file.IsOpen())
        throw CMakeError(strPath + ": cannot open: " + std::strerror(errno));
}

void CInputFile::ReadExactly(void* pBuf, std::size_t nCount, std::uint64_t nOffset)
{
    const ssize_t n = PReadAll(RealPosixCalls(), m_file.Get(), pBuf, nCount, static_cast<off_t>(nOffset));
    if (n < 0)
        throw CMakeError(m_strPath + ": cannot read: " + std::strerror(errno));
    // A read that ends early means the file shrank after its size was taken.
    if (static_cast<std::size_t>(n) != nCount)
        throw CMakeError(m_strPath + ": the file became shorter while the patch was being made");
}

} // namespace qd4::tool
