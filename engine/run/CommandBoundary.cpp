/*
 * Turns an exception that escapes a front-end command into one shown error. ErrorOfException
 * rethrows the exception to choose the text, icon and errno by its type.
 */
#include "engine/run/CommandBoundary.h"

#include "engine/Messages.h"
#include "platform/FileError.h"
#include "platform/MessageStyle.h"

#include <new>

namespace qd4 {

bool RunAtCommandBoundary(IUpdateUi& ui, const std::function<void()>& fnCommand)
{
    try {
        fnCommand();
        return false;
    } catch (const std::exception&) {
        // Exceptions not derived from std::exception are not caught here and pass on to the
        // caller.
        ShowError(ui, ErrorOfException(std::current_exception()));
    }
    return true;
}

CUpdateError ErrorOfException(const std::exception_ptr& pException)
{
    try {
        // The specific handlers come first, since the std::exception handler would otherwise take
        // any type derived from it.
        std::rethrow_exception(pException);
    } catch (const CFileException& e) {
        return {WithOsErrorCause(e.GetErrorMessage(), e.m_lOsError), MB_ICONSTOP, e.m_lOsError};
    } catch (const std::bad_alloc&) {
        return {kOutOfMemory, MB_ICONEXCLAMATION | MB_SYSTEMMODAL, 0};
    } catch (const std::exception& e) {
        return {e.what(), MB_ICONSTOP, 0};
    }
}

} // namespace qd4
