#include "engine/apply/EditWindows.h"

#include "engine/journal/PatchTransaction.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

namespace qd4 {

// Gathers the bytes of edit elements that touch or lie near each other and
// writes them in one call: a MODI of many small elements would otherwise
// cost a system call each. A small gap between two elements is filled with
// the file's own bytes, read once for a stretch ahead. Only bytes the file
// held before the edits are read back, so a gap beyond its old end stays a
// hole, as it would without the window. What the window reads is also what
// the journal keeps of the range it overwrites, so nothing is read twice.
class CEditWindows::CEditWindow {
public:
    explicit CEditWindow(CEditedFile& file) : m_file(file), m_nOldEnd(file.OldLength()) {}

    // A window is written as one piece of the group. Elements that crowd a
    // stretch larger than this share writes by the window anyway; a larger
    // one only costs memory (two buffers a window, kWindows windows).
    static constexpr std::size_t kMaxWindow = 256 * 1024;
    static_assert(kMaxWindow <= CPatchTransaction::kMaxPiece, "a window is one piece of the group");
    static_assert(kDirectWrite <= kMaxWindow, "an element not written directly fits a window");

    bool IsDirty() const { return m_nDirty > 0; }

    // Takes the element into the window when it lies within the window's
    // reach, filling a small gap before it; false, taking nothing, when not.
    bool TryWrite(const unsigned char* pData, std::size_t nCount, std::uint64_t nPos)
    {
        if (m_nDirty == 0 || nPos < m_nBase || nCount > kMaxWindow)
            return false;
        const std::uint64_t nRel = nPos - m_nBase;
        if (nRel > m_nSize && nRel - m_nSize <= kMaxGap)
            FillTo(nRel);
        if (nRel > m_nSize || nRel + nCount > kMaxWindow)
            return false;
        const std::size_t nAt = static_cast<std::size_t>(nRel);
        ReadOldTo(nAt + nCount);
        std::memcpy(m_pBuffer.get() + nAt, pData, nCount);
        NoteChanged(nAt, nCount);
        m_nSize = std::max(m_nSize, nAt + nCount);
        m_nDirty = std::max(m_nDirty, nAt + nCount);
        return true;
    }

    // Whether the window, dirty, may hold bytes of [nFrom, nTo).
    bool MayReach(std::uint64_t nFrom, std::uint64_t nTo) const
    {
        return m_nDirty > 0 && nFrom < m_nBase + kMaxWindow && m_nBase < nTo;
    }

    // Starts the window, clean, at an element of fewer than kMaxWindow bytes.
    void Start(const unsigned char* pData, std::size_t nCount, std::uint64_t nPos)
    {
        if (!m_pBuffer) {
            // Not zeroed: only bytes copied or read in are ever used.
            m_pBuffer.reset(new unsigned char[kMaxWindow]);
            m_pOld.reset(new unsigned char[kMaxWindow]);
        }
        // From the start of the journal's unit, so that the old bytes it
        // keeps of that unit are read with the rest.
        std::size_t nLead = nPos < m_nOldEnd ? static_cast<std::size_t>(nPos % CSavedRanges::kUnit) : 0;
        if (nLead + nCount > kMaxWindow)
            nLead = 0;
        m_nBase = nPos - nLead;
        m_nSize = 0;
        m_nKnown = 0;
        ReadOldTo(nLead + nCount);
        std::memcpy(m_pBuffer.get() + nLead, pData, nCount);
        m_changed.clear();
        NoteChanged(nLead, nCount);
        m_nSize = std::max(m_nSize, nLead + nCount);
        m_nDirty = nLead + nCount;
    }

    void Flush()
    {
        if (m_nDirty > 0) {
            const std::size_t nDirty = m_nDirty;
            m_nDirty = 0;
            m_file.WriteGathered(m_pBuffer.get(), nDirty, m_nBase, m_changed, m_pOld.get(), m_nKnown);
        }
        m_nSize = 0;
        m_nKnown = 0;
        m_changed.clear();
    }

private:
    static constexpr std::size_t kMaxGap = 32 * 1024;
    static constexpr std::size_t kReadAhead = 64 * 1024;

    // Only the bytes the elements wrote change: the gaps between them are
    // written back as they were, and need no place in the journal.
    void NoteChanged(std::size_t nAt, std::size_t nCount)
    {
        if (!m_changed.empty() && nAt >= m_changed.back().first && nAt <= m_changed.back().second) {
            m_changed.back().second = std::max(m_changed.back().second, nAt + nCount);
            return;
        }
        m_changed.emplace_back(nAt, nAt + nCount);
    }

    // How much of the window, from its start, lies within the file's old
    // length.
    std::size_t OldPart(std::size_t nUpTo) const
    {
        if (m_nBase >= m_nOldEnd)
            return 0;
        return static_cast<std::size_t>(std::min<std::uint64_t>(nUpTo, m_nOldEnd - m_nBase));
    }

    // Reads the file's bytes into the window (and keeps them as they were)
    // up to nUpTo, as far as the file held them before the edits. Bytes
    // before m_nKnown are already in; those after it are not yet edited.
    void ReadOldTo(std::size_t nUpTo)
    {
        // To the end of the journal's unit, for the same reason.
        const std::uint64_t nUnitEnd = (m_nBase + nUpTo + CSavedRanges::kUnit - 1) / CSavedRanges::kUnit *
                                       CSavedRanges::kUnit;
        nUpTo = static_cast<std::size_t>(std::min<std::uint64_t>(kMaxWindow, nUnitEnd - m_nBase));
        const std::size_t nTo = OldPart(nUpTo);
        if (nTo <= m_nKnown)
            return;
        const std::size_t nRead = m_file.ReadAt(m_pBuffer.get() + m_nKnown, nTo - m_nKnown, m_nBase + m_nKnown);
        std::memcpy(m_pOld.get() + m_nKnown, m_pBuffer.get() + m_nKnown, nRead);
        m_nKnown += nRead;
        m_nSize = std::max(m_nSize, m_nKnown);
    }

    // Appends the file's bytes after the window, reaching at least nRel when
    // the file held them before the edits.
    void FillTo(std::uint64_t nRel)
    {
        if (m_nBase + nRel > m_nOldEnd || m_nKnown < m_nSize)
            return;
        const std::size_t nWant = std::min({kReadAhead, kMaxWindow - m_nSize, OldPart(kMaxWindow) - m_nSize});
        if (nWant < nRel - m_nSize)
            return;
        ReadOldTo(m_nSize + nWant);
    }

    CEditedFile& m_file;
    std::unique_ptr<unsigned char[]> m_pBuffer; // the file's bytes from m_nBase on, as edited so far
    std::unique_ptr<unsigned char[]> m_pOld;    // the same before the edits, for [0, m_nKnown)
    std::size_t m_nSize = 0;                   // bytes of m_pBuffer in use
    std::size_t m_nKnown = 0;                  // bytes read from the file
    std::uint64_t m_nBase = 0;
    std::size_t m_nDirty = 0;                  // m_pBuffer[0, m_nDirty) still to be written
    std::vector<std::pair<std::size_t, std::size_t>> m_changed; // what elements wrote, from and to
    std::uint64_t m_nOldEnd;                   // the file's length before the edits
};

// A few windows, so that elements alternating between places far
// apart still share writes: each element goes to the window whose reach
// holds it, or starts one, and the window used longest ago is written out
// when all are busy. Windows never reach the same bytes, so the order in
// which they are written out does not matter, and none reads bytes another
// holds edited.
CEditWindows::CEditWindows(CEditedFile& file) : m_file(file)
{
    m_windows.reserve(kWindows);
    for (std::size_t i = 0; i < kWindows; ++i)
        m_windows.emplace_back(file);
}

CEditWindows::~CEditWindows() = default;

void CEditWindows::Write(const unsigned char* pData, std::size_t nCount, std::uint64_t nPos)
{
    if (nCount == 0)
        return;
    for (std::size_t i = 0; i < m_windows.size(); ++i) {
        if (m_windows[i].TryWrite(pData, nCount, nPos)) {
            m_nUsed[i] = ++m_nTick;
            return;
        }
    }
    // A window started here may begin up to a unit before nPos.
    const std::uint64_t nReachFrom = nPos - std::min<std::uint64_t>(nPos, CSavedRanges::kUnit);
    const std::uint64_t nReach = nPos + std::max<std::uint64_t>(nCount, CEditWindow::kMaxWindow);
    for (CEditWindow& window : m_windows)
        if (window.MayReach(nReachFrom, nReach))
            window.Flush();
    if (nCount >= kDirectWrite) {
        m_file.WriteAt(pData, nCount, nPos);
        return;
    }
    std::size_t nPick = 0;
    for (std::size_t i = 0; i < m_windows.size(); ++i) {
        if (!m_windows[i].IsDirty()) {
            nPick = i;
            break;
        }
        if (m_nUsed[i] < m_nUsed[nPick])
            nPick = i;
    }
    m_windows[nPick].Flush();
    m_windows[nPick].Start(pData, nCount, nPos);
    m_nUsed[nPick] = ++m_nTick;
}

void CEditWindows::Flush()
{
    for (CEditWindow& window : m_windows)
        window.Flush();
}

} // namespace qd4
