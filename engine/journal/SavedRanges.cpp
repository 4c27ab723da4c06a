/*
 * Records, one bit per unit, which of a file's old bytes the journal holds; Save finds each
 * unsaved stretch with Find, hands its byte range to save, then marks it with MarkSaved. A chunk
 * of bits exists only while partly saved, so a missing chunk is either all saved or none, which
 * its count tells apart.
 */
#include "engine/journal/SavedRanges.h"

#include <algorithm>

namespace qd4 {

CSavedRanges::CSavedRanges(std::uint64_t nOldLength, std::uint64_t nStretchFrame)
    : m_nOldLength(nOldLength), m_nStretchFrame(nStretchFrame)
{
    // Doubles the unit until the units fit kMaxUnits: 200 MiB at 16 bytes needs 13107200 units,
    // above 2^23, so the unit becomes 32 bytes.
    while ((m_nOldLength + m_nUnit - 1) / m_nUnit > kMaxUnits)
        m_nUnit *= 2;
    m_nUnits = (m_nOldLength + m_nUnit - 1) / m_nUnit;
    m_chunks.resize(static_cast<std::size_t>((m_nUnits + kChunkUnits - 1) / kChunkUnits));
    m_chunkSaved.resize(m_chunks.size());
}

std::uint64_t CSavedRanges::UnitsIn(std::size_t nChunk) const
{
    return std::min(kChunkUnits, m_nUnits - nChunk * kChunkUnits);
}

CSavedRanges CSavedRanges::Whole()
{
    CSavedRanges ranges;
    ranges.m_bWhole = true;
    return ranges;
}

std::uint64_t CSavedRanges::Find(std::uint64_t nAt, std::uint64_t nEnd, bool bSaved) const
{
    while (nAt < nEnd) {
        const std::size_t nChunk = static_cast<std::size_t>(nAt / kChunkUnits);
        const std::uint64_t* pWords = m_chunks[nChunk].get();
        if (!pWords) {
            // A missing chunk was never touched (count zero) or was freed once full, so its count
            // decides whether the whole chunk matches.
            if (bSaved == IsFull(nChunk))
                return nAt;
            nAt = (nChunk + 1) * kChunkUnits;
            continue;
        }
        std::uint64_t nWord = pWords[(nAt % kChunkUnits) / 64];
        if (!bSaved)
            nWord = ~nWord;
        // Clears the bits below nAt; a match among bits past the last unit is cut off by the min
        // with nEnd.
        nWord &= ~std::uint64_t(0) << (nAt % 64);
        const std::uint64_t nWordStart = nAt - nAt % 64;
        if (nWord != 0)
            return std::min(nEnd, nWordStart + static_cast<std::uint64_t>(__builtin_ctzll(nWord)));
        nAt = nWordStart + 64;
    }
    return nEnd;
}

void CSavedRanges::MarkSaved(std::uint64_t nAt, std::uint64_t nEnd)
{
    while (nAt < nEnd) {
        const std::size_t nChunk = static_cast<std::size_t>(nAt / kChunkUnits);
        const std::uint64_t nChunkEnd = std::min(nEnd, (nChunk + 1) * kChunkUnits);
        std::unique_ptr<std::uint64_t[]>& chunk = m_chunks[nChunk];
        if (!chunk)
            chunk.reset(new std::uint64_t[(UnitsIn(nChunk) + 63) / 64]());
        // The count stays exact only because no unit of the range was saved before.
        m_chunkSaved[nChunk] += static_cast<std::uint32_t>(nChunkEnd - nAt);
        while (nAt < nChunkEnd) {
            const std::uint64_t nBit = nAt % 64;
            const std::uint64_t nCount = std::min<std::uint64_t>(64 - nBit, nChunkEnd - nAt);
            // A full word gets its own mask, since shifting by 64 is undefined.
            const std::uint64_t nMask = nCount == 64 ? ~std::uint64_t(0) : ((std::uint64_t(1) << nCount) - 1) << nBit;
            chunk[(nAt % kChunkUnits) / 64] |= nMask;
            nAt += nCount;
        }
        if (IsFull(nChunk))
            chunk.reset();
    }
}

void CSavedRanges::Save(std::uint64_t nFrom, std::uint64_t nTo,
                        const std::function<void(std::uint64_t, std::uint64_t)>& save)
{
    nTo = std::min(nTo, m_nOldLength);
    if (m_bWhole || nFrom >= nTo)
        return;
    // Once the frames reach their budget, even within this call, the rest
    // is saved in whole granules.
    const std::uint64_t nGranuleUnits = std::max(kGranule, m_nUnit) / m_nUnit;
    // With old length 1000 and unit 16 (63 units), nTo 1000 gives min(63, 999/16 + 1) = 63;
    // rounding to granules only moves the end up, capped at the last unit.
    auto EndUnit = [&](std::uint64_t nRound) { return std::min(m_nUnits, ((nTo - 1) / m_nUnit / nRound + 1) * nRound); };
    std::uint64_t nFirst = nFrom / m_nUnit;
    std::uint64_t nEnd = EndUnit(1);
    if (IsCoarse()) {
        nFirst -= nFirst % nGranuleUnits;
        nEnd = EndUnit(nGranuleUnits);
    }
    for (std::uint64_t nAt = Find(nFirst, nEnd, false); nAt < nEnd;) {
        const std::uint64_t nStop = Find(nAt, nEnd, true);
        // The last unit may reach past the old length, so the byte end is cut there: units 61 to
        // 63 give bytes 976 to 1000.
        save(nAt * m_nUnit, std::min(nStop * m_nUnit, m_nOldLength));
        MarkSaved(nAt, nStop);
        m_nFrames += m_nStretchFrame;
        // Once the frames pass their budget, the end is widened to a granule boundary even within
        // this call.
        if (IsCoarse())
            nEnd = EndUnit(nGranuleUnits);
        nAt = Find(nStop, nEnd, false);
    }
}

} // namespace qd4
