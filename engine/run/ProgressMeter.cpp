#include "engine/run/ProgressMeter.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qd4 {
namespace {

// The speed is taken over this span, so that it follows a change of disk or
// of compression within a few seconds without jumping at every record.
constexpr std::chrono::seconds kWindow{5};
constexpr std::chrono::seconds kFirstSpeed{1};
// Before this the time left still swings with the caches filling.
constexpr std::chrono::seconds kSteady{3};

double Seconds(CProgressMeter::Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

} // namespace

void CProgressMeter::Add(Clock::time_point tNow, std::uint64_t nDone, std::uint64_t nTotal)
{
    if (!m_bStarted) {
        m_bStarted = true;
        m_tStart = tNow;
    }
    m_samples.emplace_back(tNow, nDone);
    // One sample older than the window stays, so that the window is full.
    while (m_samples.size() > 2 && tNow - m_samples[1].first >= kWindow)
        m_samples.pop_front();

    const auto& [tFirst, nFirst] = m_samples.front();
    if (tNow - tFirst < kFirstSpeed || nDone < nFirst)
        return;
    m_dBytesPerSecond = static_cast<double>(nDone - nFirst) / Seconds(tNow - tFirst);
    m_nSecondsLeft = -1;
    if (tNow - m_tStart < kSteady || m_dBytesPerSecond <= 0)
        return;
    const double dLeft = static_cast<double>(nTotal > nDone ? nTotal - nDone : 0) / m_dBytesPerSecond;
    m_nSecondsLeft = static_cast<int>(std::min(std::ceil(dLeft), double(std::numeric_limits<int>::max())));
}

} // namespace qd4
