// The seam between the update engine and the user. The dialog, the command
// line tool and the tests each implement it; the engine gets it passed in.
#pragma once

#include "engine/UpdateError.h"

#include <cstdint>
#include <string>

namespace qd4 {

// How far a run has come over the whole chain of patch files.
struct CUpdateProgress {
    std::uint64_t nDone = 0;   // compressed bytes of the chain's patch files consumed so far
    std::uint64_t nTotal = 0;  // the total size of the chain's patch files
    std::string strPatch;      // the patch being applied, e.g. "patch2.0.16.qd4"
    std::string strFile;       // the file being written (UTF-8 name as in the patch), may be empty
    int nPatch = 0;            // the patch being applied, counted from 1 within the chain; 0 when unknown
    int nPatches = 0;          // the patches of the chain
    double dBytesPerSecond = 0; // the recent speed in compressed bytes; 0 until known
    int nSecondsLeft = -1;     // the time left; -1 until the speed is steady
};

// How a run ended.
enum class RunOutcome {
    Succeeded, // every patch of the chain was applied
    Refused,   // the run did not begin: no directory, nothing to apply
    Failed,    // a patch failed, or the chain was refused before the first one
    Stopped,   // the user asked for a stop
};

class IUpdateUi {
public:
    virtual ~IUpdateUi() = default;

    // A modal message box with one OK button; returns when it is dismissed.
    // nStyle holds MB_* values (platform/MessageStyle.h); the box itself
    // applies EffectiveMessageStyle to pick the icon.
    virtual void ShowMessage(const std::string& strText, unsigned nStyle) = 0;

    // An error of the engine; a front end may add to the text what the kind
    // and the errno tell, and must show the text itself.
    virtual void ShowError(const CUpdateError& error) { ShowMessage(error.strText, error.nStyle); }

    // Replaces the patch information text and shows it at once: the update
    // run does not return to an event loop between patches.
    virtual void ShowPatchInfo(const std::string& strText) = 0;

    // Called before each record and during large payloads, at most about a
    // thousand times a patch plus once for each file it writes.
    virtual void ShowProgress(const CUpdateProgress& /*progress*/) {}

    // Every patch of the run is signed by a trusted key. strText says so,
    // naming the comment of each key that signed ("签名已验证：…"); it
    // stays shown through the run.
    virtual void ShowSignatureChecked(const std::string& /*strText*/) {}

    // What happens in a run, as events that a front end keeps its state by;
    // the texts shown meanwhile are for the player only. strPatch is the
    // patch's name, e.g. "patch2.0.16.qd4".
    // A patch begins: before its name is shown and anything of it is read.
    virtual void OnPatchStarted(const std::string& /*strPatch*/) {}
    // A patch that failed or was stopped has been taken back whole.
    virtual void OnPatchUndone(const std::string& /*strPatch*/) {}
    // Taking a patch back failed: the directory is left for the next start
    // to recover.
    virtual void OnUndoFailed(const std::string& /*strPatch*/) {}
    // The run has ended, after its last message; not raised when an
    // exception passes out of it.
    virtual void OnRunEnded(RunOutcome /*outcome*/) {}

    // Polled by the engine before each record and between the pieces of a
    // large record (at most 1 MiB apart): true makes the patch being applied
    // stop there, be taken back, and the run end without a further message.
    // The engine calls it only on the thread the run works on.
    virtual bool IsStopRequested() { return false; }
};

inline void ShowError(IUpdateUi& ui, const CUpdateError& error)
{
    ui.ShowError(error);
}

} // namespace qd4
