#include "engine/run/ProgressText.h"

#include "platform/Messages.h"

#include <cstdio>

namespace qd4 {
namespace {

std::string Megabytes(double dBytes)
{
    char sz[32];
    std::snprintf(sz, sizeof sz, "%.1f", dBytes / 1e6);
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
    strText += Megabytes(static_cast<double>(progress.nDone)) + "/" + Megabytes(static_cast<double>(progress.nTotal)) +
               " MB";
    if (progress.dBytesPerSecond > 0)
        strText += "  " + Megabytes(progress.dBytesPerSecond) + " MB/s";
    if (progress.nSecondsLeft >= 0)
        strText += TimeLeftText(FormatDuration(progress.nSecondsLeft));
    return strText;
}

} // namespace qd4
