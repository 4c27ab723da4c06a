// The one handle on an open file or folder: a descriptor owned by an object
// on the stack (or shared by the edits that use it), closed through the calls
// that opened it. Its reads and writes throw CFileException naming the file;
// the destructor closes without throwing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qd4 {

class CPosixCalls;

class CFile {
public:
    CFile() = default;
    // Adopts fd, which may be -1 (a failed open): the object then holds
    // nothing. strPath names the file in errors; a relative one is made
    // absolute against the working directory of now, since that may change.
    // Every call on the file goes through calls, which outlives the object.
    CFile(CPosixCalls& calls, int fd, const std::string& strPath = std::string());
    CFile(CFile&& other) noexcept;
    CFile& operator=(CFile&& other) noexcept;
    CFile(const CFile&) = delete;
    CFile& operator=(const CFile&) = delete;
    ~CFile() { Reset(); }

    int Get() const { return m_fd; }
    bool IsOpen() const { return m_fd >= 0; }
    const std::string& GetFilePath() const { return m_strPath; }
    // Gives the descriptor up to the caller, who closes it.
    int Release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    // Closes the descriptor held, ignoring every failure.
    void Reset() noexcept;

    // The largest position an edit may reach, and the largest length
    // SetLength accepts: the 32-bit framework this program was first written
    // for counted positions in 32 bits and lengths as signed 32-bit
    // positions.
    static constexpr std::uint64_t kMaxPosition = 0xFFFFFFFFu;
    static constexpr std::uint64_t kMaxLength = 0x7FFFFFFFu;

    // Writes all nCount bytes at an absolute offset. A short write is a
    // disk-full error naming the file.
    void WriteAt(const void* pBuf, std::size_t nCount, std::uint64_t nOffset);

    // Reads up to nCount bytes at an absolute offset; returns the count read,
    // which is short only at the end of the file.
    std::size_t ReadAt(void* pBuf, std::size_t nCount, std::uint64_t nOffset);

    // Cuts or extends the file. A length above kMaxLength is a bad seek.
    void SetLength(std::uint64_t nNewLength);

    // Releases the descriptor; a failure of the platform is a file error.
    void Close();

private:
    [[noreturn]] void ThrowOsError(int nOsError, bool bNamed) const;

    CPosixCalls* m_pCalls = nullptr;
    int m_fd = -1;
    std::string m_strPath;
};

} // namespace qd4
