#include "tools/StopSignals.h"

#include <csignal>

namespace qd4::tool {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

volatile std::sig_atomic_t g_nCaught = 0;
struct sigaction g_previous[sizeof kSignals / sizeof kSignals[0]];

// Async-signal-safe: it only stores.
extern "C" void NoteStop(int nSignal)
{
    if (g_nCaught == 0)
        g_nCaught = nSignal;
}

} // namespace

CStopSignals::CStopSignals()
{
    g_nCaught = 0;
    struct sigaction action {};
    action.sa_handler = NoteStop;
    sigemptyset(&action.sa_mask);
    // Calls under way go on: the run looks at the flag itself.
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i)
        sigaction(kSignals[i], &action, &g_previous[i]);
}

CStopSignals::~CStopSignals()
{
    for (std::size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i)
        sigaction(kSignals[i], &g_previous[i], nullptr);
}

int CStopSignals::Caught()
{
    return g_nCaught;
}

} // namespace qd4::tool
