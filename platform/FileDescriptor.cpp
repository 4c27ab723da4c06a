/*
 * Moves and closes an owned descriptor through the CPosixCalls it came with.
 */
#include "platform/FileDescriptor.h"

#include "platform/Posix.h"

namespace qd4 {

CFileDescriptor& CFileDescriptor::operator=(CFileDescriptor&& other) noexcept
{
    if (this != &other) {
        // Closes whatever this object holds before adopting the other's descriptor.
        Reset();
        m_pCalls = other.m_pCalls;
        m_fd = other.Release();
    }
    return *this;
}

void CFileDescriptor::Reset()
{
    if (m_fd >= 0)
        m_pCalls->Close(m_fd);
    m_fd = -1;
}

} // namespace qd4
