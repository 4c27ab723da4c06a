#include "engine/run/CommandBoundary.h"

#include "engine/UpdateUi.h"
#include "platform/FileError.h"
#include "platform/MessageStyle.h"
#include "platform/Messages.h"

#include <new>

namespace qd4 {

bool RunAtCommandBoundary(IUpdateUi& ui, const std::function<void()>& fnCommand)
{
    try {
        fnCommand();
        return false;
    } catch (const CFileException& e) {
        ui.ShowMessage(WithOsErrorCause(e.GetErrorMessage(), e.m_lOsError), MB_ICONSTOP);
    } catch (const std::bad_alloc&) {
        ui.ShowMessage(kOutOfMemory, MB_ICONEXCLAMATION | MB_SYSTEMMODAL);
    } catch (const std::exception& e) {
        ui.ShowMessage(e.what(), MB_ICONSTOP);
    }
    return true;
}

} // namespace qd4
