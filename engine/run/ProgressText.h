// The progress of a run as a player reads it, the same in the dialog and on
// the terminal.
#pragma once

#include "engine/UpdateUi.h"

#include <string>

namespace qd4 {

// "补丁 2/3  12.3/45.6 MB  4.2 MB/s  剩余 1分05秒": the patch of the chain,
// the megabytes (10^6 bytes) of the patch files done of their total, the
// speed once known and the time left once steady. Totals and speeds below
// one megabyte are given in kilobytes (10^3 bytes).
std::string FormatProgressText(const CUpdateProgress& progress);

// "12秒", "1分05秒", "2小时03分".
std::string FormatDuration(int nSeconds);

} // namespace qd4
