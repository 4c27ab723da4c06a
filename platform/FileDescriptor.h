// A descriptor owned by an object on the stack.
#pragma once

namespace qd4 {

class CPosixCalls;

// An owned descriptor, closed through the calls that opened it.
class CFileDescriptor {
public:
    CFileDescriptor() = default;
    // fd may be -1 (a failed open): the object then holds nothing.
    CFileDescriptor(CPosixCalls& calls, int fd) : m_pCalls(&calls), m_fd(fd) {}
    CFileDescriptor(CFileDescriptor&& other) noexcept : m_pCalls(other.m_pCalls), m_fd(other.Release()) {}
    CFileDescriptor& operator=(CFileDescriptor&& other) noexcept;
    CFileDescriptor(const CFileDescriptor&) = delete;
    CFileDescriptor& operator=(const CFileDescriptor&) = delete;
    ~CFileDescriptor() { Reset(); }

    int Get() const { return m_fd; }
    bool IsOpen() const { return m_fd >= 0; }
    int Release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    // Closes the descriptor held.
    void Reset();

private:
    CPosixCalls* m_pCalls = nullptr;
    int m_fd = -1;
};

} // namespace qd4
