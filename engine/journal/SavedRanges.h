// Which stretches of a file's old content the journal of one patch already
// holds, so that each old byte goes into it at most once, however often the
// patch's records edit, cut or regrow the file.
//
// Saving the first copy of a byte is enough: the undo runs backwards, so the
// oldest entry for a byte is the last one written back. Bytes past the
// length the patch first found need no copy, since the oldest length entry
// cuts them off.
//
// Stretches are whole granules of kGranule bytes (the last one cut at the old
// length): a journal entry then holds at least a granule, or the rest of the
// file, so its fixed part stays small beside its bytes, and the record of
// what is saved stays small however the edits are scattered.
#pragma once

#include <cstdint>
#include <functional>
#include <map>

namespace qd4 {

class CSavedRanges {
public:
    static constexpr std::uint64_t kGranule = 4096;

    // A file of nOldLength bytes, of which nothing is saved yet.
    explicit CSavedRanges(std::uint64_t nOldLength = 0) : m_nOldLength(nOldLength) {}

    // A file the undo puts back whole, or removes: none of its bytes needs a
    // copy from now on.
    static CSavedRanges Whole();

    std::uint64_t OldLength() const { return m_nOldLength; }

    // Calls save(nFrom, nTo) for each stretch not saved yet of the granules
    // that [nFrom, nTo) touches below the old length, in order, and counts
    // them as saved. save must append their present bytes to the journal.
    void Save(std::uint64_t nFrom, std::uint64_t nTo, const std::function<void(std::uint64_t, std::uint64_t)>& save);

private:
    std::uint64_t m_nOldLength;
    bool m_bWhole = false;
    // Saved granules, as first -> one past the last; neither overlapping
    // nor touching.
    std::map<std::uint64_t, std::uint64_t> m_runs;
};

} // namespace qd4
