// Ctrl-C, a kill and a closed terminal during `apply`: the run is asked to
// stop, takes the patch under way back, and only then does the program end.
#pragma once

namespace qd4::tool {

// While an object lives, SIGINT, SIGTERM and SIGHUP only note that a stop was
// asked for; a second one, during the undo, changes nothing. The handlers of
// before come back when it goes.
class CStopSignals {
public:
    CStopSignals();
    ~CStopSignals();
    CStopSignals(const CStopSignals&) = delete;
    CStopSignals& operator=(const CStopSignals&) = delete;

    // The first of the signals that came, 0 when none did.
    static int Caught();
};

} // namespace qd4::tool
