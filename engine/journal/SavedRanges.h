// Which stretches of a file's old content the journal of one patch already
// holds, so that each old byte goes into it at most once, however often the
// patch's records edit, cut or regrow the file.
//
// Saving the first copy of a byte is enough: the undo runs backwards, so the
// oldest entry for a byte is the last one written back. Bytes past the
// length the patch first found need no copy, since the oldest length entry
// cuts them off.
//
// A stretch is saved as exactly as a unit allows (16 bytes for a file of up
// to 128 MiB, more for a larger one, so that the record of what is saved
// stays within 1 MiB a file): an edit of a few bytes costs the journal a few
// bytes and one entry's frame, not a whole page. Frames are the price of
// exactness, so it is paid only while the frames of a file's stretches stay
// within an eighth of its old length; from then on its stretches are whole
// granules of kGranule bytes (the last one cut at the old length), whose
// frames stay small beside their bytes however the edits are scattered.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace qd4 {

class CSavedRanges {
public:
    static constexpr std::uint64_t kGranule = 4096;
    static constexpr std::uint64_t kUnit = 16;
    // The most units a file's record tracks, one bit each.
    static constexpr std::uint64_t kMaxUnits = std::uint64_t(1) << 23;

    // A file of nOldLength bytes, of which nothing is saved yet; the journal
    // adds nStretchFrame bytes to each stretch it saves.
    explicit CSavedRanges(std::uint64_t nOldLength = 0, std::uint64_t nStretchFrame = 0);

    // A file the undo puts back whole, or removes: none of its bytes needs a
    // copy from now on.
    static CSavedRanges Whole();

    std::uint64_t OldLength() const { return m_nOldLength; }
    // Whether stretches are rounded out to granules now.
    bool IsCoarse() const { return m_nFrames > m_nOldLength / 8; }

    // Calls save(nFrom, nTo) for each stretch not saved yet of the units (or
    // granules) that [nFrom, nTo) touches below the old length, in order,
    // and counts them as saved. save must append their present bytes to the
    // journal.
    void Save(std::uint64_t nFrom, std::uint64_t nTo, const std::function<void(std::uint64_t, std::uint64_t)>& save);

private:
    // One bit a unit, in chunks made when first touched.
    static constexpr std::uint64_t kChunkWords = 512;
    static constexpr std::uint64_t kChunkUnits = kChunkWords * 64;

    // The first unit of [nAt, nEnd) whose bit is bSaved, or nEnd.
    std::uint64_t Find(std::uint64_t nAt, std::uint64_t nEnd, bool bSaved) const;
    // REQUIRES: no unit of [nAt, nEnd) is saved yet.
    void MarkSaved(std::uint64_t nAt, std::uint64_t nEnd);

    std::uint64_t m_nOldLength;
    std::uint64_t m_nStretchFrame;
    std::uint64_t m_nUnit = kUnit;  // bytes a bit stands for
    std::uint64_t m_nUnits = 0;     // units below the old length
    std::uint64_t m_nFrames = 0;    // the frames of the stretches saved so far
    bool m_bWhole = false;
    // A chunk whose units are all saved is let go again: a file edited all
    // over costs no more than one edited in a few places.
    std::vector<std::unique_ptr<std::uint64_t[]>> m_chunks;
    std::vector<std::uint32_t> m_chunkSaved; // the units saved in each chunk

    std::uint64_t UnitsIn(std::size_t nChunk) const;
    bool IsFull(std::size_t nChunk) const { return m_chunkSaved[nChunk] == UnitsIn(nChunk); }
};

} // namespace qd4
