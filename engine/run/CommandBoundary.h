// Where a command of a front end ends: the exceptions that the engine lets
// pass (file errors after an open, exhausted memory) are reported to the user
// here, once, and the command counts as handled.
#pragma once

#include "engine/UpdateUi.h"

#include <exception>
#include <functional>

namespace qd4 {

// Runs fnCommand. A CFileException that leaves it is shown through ui with its
// own text, a line with its cause (OsErrorCause) when there is one, and
// MB_ICONSTOP; std::bad_alloc as "内存不足。" with
// MB_ICONEXCLAMATION | MB_SYSTEMMODAL; any other std::exception with its
// what() text and MB_ICONSTOP. Returns true when the command ended by one of
// these exceptions, false when it returned.
bool RunAtCommandBoundary(IUpdateUi& ui, const std::function<void()>& fnCommand);

// The error that pException, a std::exception, is shown as there; a file
// error keeps its errno.
CUpdateError ErrorOfException(const std::exception_ptr& pException);

} // namespace qd4
