#include "engine/run/ProgressText.h"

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
    char sz[48];
    if (nSeconds < 60)
        std::snprintf(sz, sizeof sz, "%d秒", nSeconds);
    else if (nSeconds < 3600)
        std::snprintf(sz, sizeof sz, "%d分%02d秒", nSeconds / 60, nSeconds % 60);
    else
        std::snprintf(sz, sizeof sz, "%d小时%02d分", nSeconds / 3600, nSeconds / 60 % 60);
    return sz;
}

std::string FormatProgressText(const CUpdateProgress& progress)
{
    std::string strText;
    if (progress.nPatch > 0 && progress.nPatches > 0)
        strText = "补丁 " + std::to_string(progress.nPatch) + "/" + std::to_string(progress.nPatches) + "  ";
    strText += Megabytes(static_cast<double>(progress.nDone)) + "/" + Megabytes(static_cast<double>(progress.nTotal)) +
               " MB";
    if (progress.dBytesPerSecond > 0)
        strText += "  " + Megabytes(progress.dBytesPerSecond) + " MB/s";
    if (progress.nSecondsLeft >= 0)
        strText += "  剩余 " + FormatDuration(progress.nSecondsLeft);
    return strText;
}

} // namespace qd4
