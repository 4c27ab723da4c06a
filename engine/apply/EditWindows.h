// The write batching of an edit list applied in place: its elements are
// often small and close together, and a system call each would dominate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qd4 {

class CEditedFile;

// Gathers the writes of one file's edits into few large ones. The file ends
// as if each Write had been a CEditedFile::WriteAt of its own, in the order
// given: a small gap between writes is filled with the file's own bytes,
// and no byte past the file's old length is written that no Write wrote.
// The old bytes read to fill a gap are those the journal keeps, so nothing
// is read twice. A Write may reach the file only at the next Flush.
// Throws CFileException as CEditedFile does.
// REQUIRES: file outlives the object and is written only through it until
// the last Flush.
class CEditWindows {
public:
    explicit CEditWindows(CEditedFile& file);
    ~CEditWindows();
    CEditWindows(const CEditWindows&) = delete;
    CEditWindows& operator=(const CEditWindows&) = delete;

    void Write(const unsigned char* pData, std::size_t nCount, std::uint64_t nPos);
    // Everything written so far reaches the file.
    void Flush();

private:
    class CEditWindow;

    // Each window holds two buffers of CEditWindow::kMaxWindow bytes once used.
    static constexpr std::size_t kWindows = 4;
    static constexpr std::size_t kDirectWrite = 256 * 1024;

    CEditedFile& m_file;
    std::vector<CEditWindow> m_windows;
    std::uint64_t m_nUsed[kWindows] = {};
    std::uint64_t m_nTick = 0;
};

} // namespace qd4
