// The update engine's seam to the user on a terminal: each message box's text
// goes to standard error and each patch information text to standard output,
// one line each, with control characters escaped. No box waits for an
// answer.
#pragma once

#include "engine/UpdateUi.h"

namespace qd4::tool {

class CConsoleUi : public IUpdateUi {
public:
    void ShowMessage(const std::string& strText, unsigned nStyle) override;
    void ShowPatchInfo(const std::string& strText) override;
};

} // namespace qd4::tool
