// A file object over a POSIX descriptor, in place of the application
// framework's: Open reports failure as false, every operation on an open file
// throws CFileException, and the destructor closes without throwing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qd4 {

class CPosixCalls;

class CFile {
public:
    enum OpenFlags : unsigned {
        modeRead = 0x0000,
        modeWrite = 0x0001,
        modeReadWrite = 0x0002,
        shareDenyNone = 0x0040,
        modeCreate = 0x1000,
    };
    enum SeekPosition { begin = 0, current = 1, end = 2 };

    // Every call on the file goes through calls, which outlives the object.
    explicit CFile(CPosixCalls& calls) : m_pCalls(&calls) {}
    CFile(const CFile&) = delete;
    CFile& operator=(const CFile&) = delete;
    virtual ~CFile();

    // Opens strPath with the framework's flags. modeCreate creates the file or
    // truncates it; without it the file must exist. Returns false (and leaves
    // the errno in *pnOsError when given) when the file cannot be opened; no
    // descriptor is held then.
    bool Open(const std::string& strPath, unsigned nOpenFlags, int* pnOsError = nullptr);

    // Adopts a descriptor that is already open; strPath names it in errors.
    void Attach(int fd, const std::string& strPath);

    bool IsOpen() const { return m_fd >= 0; }
    int GetHandle() const { return m_fd; }
    const std::string& GetFilePath() const { return m_strPath; }

    // The largest position Seek accepts, and the largest length SetLength
    // accepts: the 32-bit framework this program was first written for
    // counted positions in 32 bits and lengths as signed 32-bit positions.
    static constexpr std::uint64_t kMaxPosition = 0xFFFFFFFFu;
    static constexpr std::uint64_t kMaxLength = 0x7FFFFFFFu;

    // Moves the position; a position before the start of the file, or beyond
    // kMaxPosition, is a bad seek (the position then stays). Returns the new
    // position.
    std::uint64_t Seek(std::int64_t lOff, SeekPosition nFrom);
    std::uint64_t GetPosition() const { return m_nPosition; }

    // Writes all nCount bytes at the position, which then advances. A short
    // write is a disk-full error naming the file's absolute path.
    void Write(const void* pBuf, std::size_t nCount);

    // Writes at an absolute offset without moving the position.
    void WriteAt(const void* pBuf, std::size_t nCount, std::uint64_t nOffset);

    // Reads up to nCount bytes at an absolute offset; returns the count read,
    // which is short only at the end of the file.
    std::size_t ReadAt(void* pBuf, std::size_t nCount, std::uint64_t nOffset);

    // Cuts or extends the file and puts the position at the new end. A length
    // above kMaxLength is a bad seek.
    void SetLength(std::uint64_t nNewLength);

    // Releases the descriptor; a failure of the platform is a file error.
    void Close();

    // Releases the descriptor and ignores every failure.
    void Abort() noexcept;

private:
    [[noreturn]] void ThrowOsError(int nOsError, bool bNamed) const;

    CPosixCalls* m_pCalls;
    int m_fd = -1;
    std::string m_strPath;
    std::uint64_t m_nPosition = 0;
};

} // namespace qd4
