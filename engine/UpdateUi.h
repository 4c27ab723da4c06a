// The seam between the update engine and the user. The dialog, the command
// line tool and the tests each implement it; the engine gets it passed in.
#pragma once

#include <string>

namespace qd4 {

class IUpdateUi {
public:
    virtual ~IUpdateUi() = default;

    // A modal message box with one OK button; returns when it is dismissed.
    // nStyle holds MB_* values (platform/MessageStyle.h); the box itself
    // applies EffectiveMessageStyle to pick the icon.
    virtual void ShowMessage(const std::string& strText, unsigned nStyle) = 0;

    // Replaces the patch information text and shows it at once: the update
    // run does not return to an event loop between patches.
    virtual void ShowPatchInfo(const std::string& strText) = 0;
};

} // namespace qd4
