// An error of the engine as a value: the text a player is shown, the style of
// its message box, and the errno behind it where a system call failed. The
// steps of a patch return it, and so does entering a game directory (with
// the notice of a recovery too); the update run or the front end shows it.
#pragma once

#include "platform/MessageStyle.h"

#include <optional>
#include <string>

namespace qd4 {

// What a front end may advise beyond the text: a failure whose remedy is
// not in the player's own system.
enum class ErrorKind {
    Other,
    WrongBuild,   // a file is not what the patch was made for
    BadSignature, // a patch is unsigned, badly signed, or by an unknown key
    Stopped,      // the user asked to stop before the step wrote anything; no text
};

struct CUpdateError {
    std::string strText; // from engine/Messages.h, complete with any cause line
    unsigned nStyle = MB_OK;
    int nErrno = 0; // 0 when no system call is behind it
    ErrorKind kind = ErrorKind::Other;
};

// How a step ended: empty when it succeeded.
using CUpdateResult = std::optional<CUpdateError>;

// A step's end when the user asked to stop before it wrote anything.
inline CUpdateError StoppedError()
{
    return CUpdateError{std::string(), MB_OK, 0, ErrorKind::Stopped};
}

} // namespace qd4
