/*
 * Keeps bytes in a block taken from the spare blocks and gives it back when replaced or destroyed;
 * growing copies only the live bytes, and a moved-from buffer holds no block.
 */
#include "engine/format/ByteBuffer.h"

#include "engine/format/SpareBlocks.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace qd4 {


CByteBuffer::~CByteBuffer()
{
    // An empty or moved-from buffer passes a null pointer with capacity zero.
    GiveBackBlock({m_p, m_nCapacity});
}

CByteBuffer::CByteBuffer(CByteBuffer&& other) noexcept
    : m_p(std::exchange(other.m_p, nullptr)), m_nSize(std::exchange(other.m_nSize, 0)),
      m_nCapacity(std::exchange(other.m_nCapacity, 0))
{
}

CByteBuffer& CByteBuffer::operator=(CByteBuffer&& other) noexcept
{
    if (this != &other) {
        GiveBackBlock({m_p, m_nCapacity});
        m_p = std::exchange(other.m_p, nullptr);
        m_nSize = std::exchange(other.m_nSize, 0);
        m_nCapacity = std::exchange(other.m_nCapacity, 0);
    }
    return *this;
}

void CByteBuffer::resize(std::size_t nSize)
{
    if (nSize > m_nCapacity) {
        // Grows by at least half, so 100 bytes resized to 101 asks for 150; the block's own nSize
        // becomes the capacity.
        const CSpareBlock block = TakeSpareBlock(std::max(nSize, m_nCapacity + m_nCapacity / 2));
        if (!block.p)
            throw std::bad_alloc();
        if (m_nSize)
            std::memcpy(block.p, m_p, m_nSize);
        GiveBackBlock({m_p, m_nCapacity});
        m_p = static_cast<unsigned char*>(block.p);
        m_nCapacity = block.nSize;
    }
    m_nSize = nSize;
}

void CByteBuffer::EraseFront(std::size_t n)
{
    n = std::min(n, m_nSize);
    // Dropping everything skips the move and leaves the buffer empty.
    if (n < m_nSize)
        std::memmove(m_p, m_p + n, m_nSize - n);
    m_nSize -= n;
}

} // namespace qd4
