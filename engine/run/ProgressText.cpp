/*
 * Builds the single progress line from one CUpdateProgress. It puts together the patch's place in
 * the chain, the bytes done of the total, the speed once it is above zero, and the time left once
 * it is not negative. The message texts come from Messages; this code only picks the units and
 * formats the numbers that go between them.
 */
#include "engine/run/ProgressText.h"

#include "engine/Messages.h"

#include <cstdio>

namespace qd4 {
namespace {

struct CUnit {
    const char* pszName;
    double dBytes;
};

// Megabytes, or kilobytes below one megabyte (both in powers of ten), so
// that a small patch does not read "0.0/0.0".
CUnit UnitFor(double dBytes)
{
    return dBytes < 1e6 ? CUnit{"KB", 1e3} : CUnit{"MB", 1e6};
}

std::string InUnit(double dBytes, const CUnit& unit)
{
    char sz[32];
    std::snprintf(sz, sizeof sz, "%.1f", dBytes / unit.dBytes);
    return sz;
}

} // namespace

std::string FormatDuration(int nSeconds)
{
    if (nSeconds < 60)
        return SecondsText(nSeconds);
    if (nSeconds < 3600)
        return MinutesText(nSeconds / 60, nSeconds % 60);
    // Seconds past the minute are dropped here: 7384 seconds gives 7384/3600 = 2 hours and 7384/60
    // % 60 = 3 minutes.
    return HoursText(nSeconds / 3600, nSeconds / 60 % 60);
}

std::string FormatProgressText(const CUpdateProgress& progress)
{
    std::string strText;
    if (progress.nPatch > 0 && progress.nPatches > 0)
        strText = PatchOfChainText(progress.nPatch, progress.nPatches);
    // Done and total share the unit chosen from the total, so 800000 of 2500000 bytes reads
    // "0.8/2.5 MB".
    const CUnit unit = UnitFor(static_cast<double>(progress.nTotal));
    strText += InUnit(static_cast<double>(progress.nDone), unit) + "/" +
               InUnit(static_cast<double>(progress.nTotal), unit) + " " + unit.pszName;
    if (progress.dBytesPerSecond > 0) {
        const CUnit speedUnit = UnitFor(progress.dBytesPerSecond);
        strText += "  " + InUnit(progress.dBytesPerSecond, speedUnit) + " " + speedUnit.pszName + "/s";
    }
    if (progress.nSecondsLeft >= 0)
        strText += TimeLeftText(FormatDuration(progress.nSecondsLeft));
    return strText;
}

} // namespace qd4
