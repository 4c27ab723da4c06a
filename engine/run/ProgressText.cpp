#include "engine/run/ProgressText.h"

#include "platform/Messages.h"

#include <cstdio>

namespace qd4 {
namespace {

// Bytes in megabytes, or in kilobytes below one megabyte (both in powers of
// ten), so that a small patch does not read "0.0/0.0".
const char* Unit(double dBytes)
{
    return dBytes < 1e6 ? "KB" : "MB";
}

std::string InUnit(double dBytes, const char* pszUnit)
{
    char sz[32];
    std::snprintf(sz, sizeof sz, "%.1f", dBytes / (pszUnit[0] == 'K' ? 1e3 : 1e6));
    return sz;
}

} // namespace

std::string FormatDuration(int nSeconds)
{
    if (nSeconds < 60)
        return SecondsText(nSeconds);
    if (nSeconds < 3600)
        return MinutesText(nSeconds / 60, nSeconds % 60);
    return HoursText(nSeconds / 3600, nSeconds / 60 % 60);
}

std::string FormatProgressText(const CUpdateProgress& progress)
{
    std::string strText;
    if (progress.nPatch > 0 && progress.nPatches > 0)
        strText = PatchOfChainText(progress.nPatch, progress.nPatches);
    const char* pszUnit = Unit(static_cast<double>(progress.nTotal));
    strText += InUnit(static_cast<double>(progress.nDone), pszUnit) + "/" +
               InUnit(static_cast<double>(progress.nTotal), pszUnit) + " " + pszUnit;
    if (progress.dBytesPerSecond > 0) {
        const char* pszSpeedUnit = Unit(progress.dBytesPerSecond);
        strText += "  " + InUnit(progress.dBytesPerSecond, pszSpeedUnit) + " " + pszSpeedUnit + "/s";
    }
    if (progress.nSecondsLeft >= 0)
        strText += TimeLeftText(FormatDuration(progress.nSecondsLeft));
    return strText;
}

} // namespace qd4
