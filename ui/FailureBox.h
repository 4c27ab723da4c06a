// What a run or a look has to tell between two steps the player must see,
// gathered into one box: the texts in the order they came, then what to do
// next. A failure is then one box with its cause and its advice, instead of
// one box for each line of the engine's.
#pragma once

#include "engine/UpdateError.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace qd4 {

class CFailureBox {
public:
    void Add(const CUpdateError& error);
    bool IsEmpty() const { return m_errors.empty(); }
    // Whether a write failed for want of space (ENOSPC, EDQUOT).
    bool IsDiskFull() const;

    // The box, and empty again. Its text has each text on its own lines,
    // without the running-game hint where the errno rules a running game
    // out, then one line of advice for each kind of failure; its style is
    // that of the first text with an icon. nBytesNeeded is the space the
    // patch that ran out of it needs, when known.
    // REQUIRES: !IsEmpty().
    CUpdateError Take(std::optional<std::uint64_t> nBytesNeeded = std::nullopt);

private:
    std::vector<CUpdateError> m_errors;
};

} // namespace qd4
