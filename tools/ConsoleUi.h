// The update engine's seam to the user on a terminal: each message box's text
// goes to standard error and each patch information text to standard output,
// one line each, with control characters escaped. No box waits for an
// answer. When standard error is a terminal, the progress of the run is shown
// there too, on a line of its own that each message and text replaces, the
// way make shows its own; a terminal that TERM calls dumb gets no escape
// sequences, only carriage returns and blanks. A stop is asked for once a
// CStopSignals has caught a signal.
#pragma once

#include "engine/UpdateUi.h"

#include <chrono>
#include <optional>

namespace qd4::tool {

class CConsoleUi : public IUpdateUi {
public:
    CConsoleUi();

    void ShowMessage(const std::string& strText, unsigned nStyle) override;
    void ShowPatchInfo(const std::string& strText) override;
    void ShowProgress(const CUpdateProgress& progress) override;
    bool IsStopRequested() override;
    // On standard output, like a patch information text.
    void ShowSignatureChecked(const std::string& strText) override { ShowPatchInfo(strText); }
    void OnRunEnded(RunOutcome outcome) override { m_outcome = outcome; }

    // How the last run ended; std::nullopt before one has, or when an
    // exception ended it.
    std::optional<RunOutcome> Outcome() const { return m_outcome; }

private:
    void ClearProgress();

    bool m_bProgress;
    bool m_bEscapes;
    bool m_bProgressShown = false;
    int m_nShownPercent = -1;
    std::string m_strShownFile;
    std::chrono::steady_clock::time_point m_tShown{};
    std::optional<RunOutcome> m_outcome;
};

} // namespace qd4::tool
