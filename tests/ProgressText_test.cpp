// The progress a player reads: the speed and time left from the reports of a
// run, and the line that shows them.
#include "engine/run/ProgressMeter.h"
#include "engine/run/ProgressText.h"

#include <gtest/gtest.h>

namespace qd4::test {
namespace {

using namespace std::chrono_literals;

TEST(ProgressMeterTest, SpeedAfterASecondAndTimeLeftOnceSteady)
{
    const CProgressMeter::Clock::time_point t0{};
    CProgressMeter meter;
    const std::uint64_t nTotal = 100'000'000;
    meter.Add(t0, 0, nTotal);
    meter.Add(t0 + 500ms, 5'000'000, nTotal);
    // Half a second tells nothing yet.
    EXPECT_EQ(meter.BytesPerSecond(), 0);
    EXPECT_EQ(meter.SecondsLeft(), -1);

    meter.Add(t0 + 2s, 20'000'000, nTotal);
    // Two seconds and 20 MB in, the speed is 20,000,000 / 2 = 10 MB/s.
    EXPECT_DOUBLE_EQ(meter.BytesPerSecond(), 10'000'000);
    // Known, but not steady yet.
    EXPECT_EQ(meter.SecondsLeft(), -1);

    meter.Add(t0 + 4s, 40'000'000, nTotal);
    EXPECT_DOUBLE_EQ(meter.BytesPerSecond(), 10'000'000);
    // At four seconds the speed still reads 10 MB/s and 60 MB remain, so 60,000,000 / 10,000,000 =
    // 6 seconds left.
    EXPECT_EQ(meter.SecondsLeft(), 6);
}

TEST(ProgressMeterTest, TheSpeedFollowsTheLastSecondsNotTheWholeRun)
{
    const CProgressMeter::Clock::time_point t0{};
    CProgressMeter meter;
    const std::uint64_t nTotal = 1'000'000'000;
    // Fast for ten seconds, then a tenth of that for ten more.
    std::uint64_t nDone = 0;
    for (int s = 0; s <= 10; ++s)
        meter.Add(t0 + std::chrono::seconds(s), nDone = std::uint64_t(s) * 10'000'000, nTotal);
    for (int s = 11; s <= 20; ++s)
        meter.Add(t0 + std::chrono::seconds(s), nDone += 1'000'000, nTotal);
    // The last ten seconds moved 1 MB each, so the speed must follow them and not the run's
    // average of 110 MB over 20 s, which is 5.5 MB/s.
    EXPECT_NEAR(meter.BytesPerSecond(), 1'000'000, 1);
    // nDone ends at 110,000,000, leaving 890 MB at 1 MB/s: 890 seconds.
    EXPECT_EQ(meter.SecondsLeft(), static_cast<int>((nTotal - nDone) / 1'000'000));

    // Done: nothing left.
    meter.Add(t0 + 21s, nTotal, nTotal);
    EXPECT_EQ(meter.SecondsLeft(), 0);
}

TEST(ProgressTextTest, PatchMegabytesSpeedAndTimeLeft)
{
    const struct {
        int nPatch, nPatches;
        std::uint64_t nDone, nTotal;
        double dSpeed;
        int nLeft;
        const char* pszText;
    } cases[] = {
        {1, 3, 0, 45'600'000, 0, -1, "补丁 1/3  0.0/45.6 MB"},
        {2, 3, 12'345'678, 45'600'000, 4'200'000, -1, "补丁 2/3  12.3/45.6 MB  4.2 MB/s"},
        {2, 3, 12'345'678, 45'600'000, 4'200'000, 8, "补丁 2/3  12.3/45.6 MB  4.2 MB/s  剩余 8秒"},
        {3, 3, 40'000'000, 45'600'000, 90'000, 65, "补丁 3/3  40.0/45.6 MB  90.0 KB/s  剩余 1分05秒"},
        {1, 1, 250, 742, 0, -1, "补丁 1/1  0.2/0.7 KB"},
        {1, 1, 999'949, 999'949, 0, -1, "补丁 1/1  999.9/999.9 KB"},
        {0, 0, 1'000'000, 2'000'000, 0, -1, "1.0/2.0 MB"},
    };
    // Sizes use 1000-byte units: 12,345,678 bytes show as 12.3 MB, while totals under a megabyte
    // stay in KB, so 999,949 shows as 999.9 KB and 742 as 0.7 KB. An nPatch of 0 drops the patch
    // count, and a speed of 0 or a time left of -1 leaves that part out.
    for (const auto& c : cases) {
        CUpdateProgress p;
        p.nPatch = c.nPatch;
        p.nPatches = c.nPatches;
        p.nDone = c.nDone;
        p.nTotal = c.nTotal;
        p.dBytesPerSecond = c.dSpeed;
        p.nSecondsLeft = c.nLeft;
        EXPECT_EQ(FormatProgressText(p), c.pszText);
    }
}

TEST(ProgressTextTest, Durations)
{
    // Under an hour the text gives minutes and two-digit seconds; from 3600 on it gives hours and
    // two-digit minutes and drops the seconds, so 7380 seconds (2 h 3 min) reads 2小时03分.
    const std::pair<int, const char*> cases[] = {
        {0, "0秒"}, {59, "59秒"}, {60, "1分00秒"}, {3599, "59分59秒"}, {3600, "1小时00分"}, {7380, "2小时03分"},
    };
    for (const auto& [nSeconds, pszText] : cases)
        EXPECT_EQ(FormatDuration(nSeconds), pszText) << nSeconds;
}

} // namespace
} // namespace qd4::test
