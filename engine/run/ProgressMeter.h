// The speed of a run and the time it has left, from the compressed bytes done
// at the moments the engine reports them.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <utility>

namespace qd4 {

class CProgressMeter {
public:
    using Clock = std::chrono::steady_clock;

    // nDone of nTotal bytes are done at tNow; calls come with rising times.
    void Add(Clock::time_point tNow, std::uint64_t nDone, std::uint64_t nTotal);

    // Bytes a second over the last few seconds; 0 until a second has passed.
    double BytesPerSecond() const { return m_dBytesPerSecond; }
    // The time left at that speed, once the run has gone long enough for it
    // to be steady; -1 before.
    int SecondsLeft() const { return m_nSecondsLeft; }

private:
    std::deque<std::pair<Clock::time_point, std::uint64_t>> m_samples;
    Clock::time_point m_tStart{};
    bool m_bStarted = false;
    double m_dBytesPerSecond = 0;
    int m_nSecondsLeft = -1;
};

} // namespace qd4
