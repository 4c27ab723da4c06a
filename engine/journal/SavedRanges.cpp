#include "engine/journal/SavedRanges.h"

#include <algorithm>
#include <iterator>

namespace qd4 {

CSavedRanges CSavedRanges::Whole()
{
    CSavedRanges ranges;
    ranges.m_bWhole = true;
    return ranges;
}

void CSavedRanges::Save(std::uint64_t nFrom, std::uint64_t nTo,
                        const std::function<void(std::uint64_t, std::uint64_t)>& save)
{
    nTo = std::min(nTo, m_nOldLength);
    if (m_bWhole || nFrom >= nTo)
        return;
    const std::uint64_t nFirst = nFrom / kGranule;
    const std::uint64_t nEnd = (nTo - 1) / kGranule + 1;
    auto SaveGranules = [&](std::uint64_t nA, std::uint64_t nB) {
        save(nA * kGranule, std::min(nB * kGranule, m_nOldLength));
    };
    // The runs that overlap or touch [nFirst, nEnd) are merged into one; the
    // gaps between them are what is new.
    auto it = m_runs.upper_bound(nFirst);
    if (it != m_runs.begin() && std::prev(it)->second >= nFirst)
        --it;
    std::uint64_t nMergedFirst = nFirst;
    std::uint64_t nMergedEnd = nEnd;
    std::uint64_t nAt = nFirst;
    while (it != m_runs.end() && it->first <= nEnd) {
        if (it->first > nAt)
            SaveGranules(nAt, it->first);
        nAt = std::max(nAt, it->second);
        nMergedFirst = std::min(nMergedFirst, it->first);
        nMergedEnd = std::max(nMergedEnd, it->second);
        it = m_runs.erase(it);
    }
    if (nAt < nEnd)
        SaveGranules(nAt, nEnd);
    m_runs.emplace(nMergedFirst, nMergedEnd);
}

} // namespace qd4
