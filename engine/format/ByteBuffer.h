// A byte buffer for data that is always written before it is read: growing
// it leaves the new bytes as they are, where a vector would zero them one by
// one (half a megabyte for a body of a few kilobytes costs more than
// decoding it), and its memory comes from the spare blocks.
#pragma once

#include <cstddef>

namespace qd4 {

class CByteBuffer {
public:
    CByteBuffer() = default;
    explicit CByteBuffer(std::size_t nSize) { resize(nSize); }
    ~CByteBuffer();
    CByteBuffer(CByteBuffer&& other) noexcept;
    CByteBuffer& operator=(CByteBuffer&& other) noexcept;
    CByteBuffer(const CByteBuffer&) = delete;
    CByteBuffer& operator=(const CByteBuffer&) = delete;

    unsigned char* data() { return m_p; }
    const unsigned char* data() const { return m_p; }
    std::size_t size() const { return m_nSize; }
    bool empty() const { return m_nSize == 0; }
    unsigned char& operator[](std::size_t i) { return m_p[i]; }
    unsigned char operator[](std::size_t i) const { return m_p[i]; }

    // Keeps the first bytes up to the smaller size; throws std::bad_alloc.
    void resize(std::size_t nSize);
    // Drops the first n bytes (at most size()).
    void EraseFront(std::size_t n);

private:
    unsigned char* m_p = nullptr;
    std::size_t m_nSize = 0;
    std::size_t m_nCapacity = 0;
};

} // namespace qd4
