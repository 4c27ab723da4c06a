/*
 * Writes edit-list elements and runs the cursor that takes a list apart as its bytes arrive. Next
 * gathers each head, possibly across several pieces, and checks its count against the bytes the
 * list still owes. It then hands out that element's data as slices of the caller's pieces.
 * EditListProblem and CountEditElements run the same cursor over a whole list held in memory.
 */
#include "engine/format/EditList.h"

#include <algorithm>
#include <cstring>

namespace qd4 {

void AppendEditElement(std::string& strList, std::int32_t nSeek, const std::string& data)
{
    unsigned char head[ModiChunk::kHeadSize];
    EncodeEditHead(head, nSeek, static_cast<std::uint32_t>(data.size()));
    strList.append(reinterpret_cast<const char*>(head), sizeof head);
    strList += data;
}

// Setting m_pszProblem makes every later Next return Invalid at once, because Next tests it before
// taking any byte.
CEditListCursor::Event CEditListCursor::Fail(const char* pszProblem)
{
    m_pszProblem = pszProblem;
    return Event::Invalid;
}

CEditListCursor::Event CEditListCursor::Next(const unsigned char*& p, std::size_t& n)
{
    if (m_pszProblem)
        return Event::Invalid;
    if (m_nData > 0) {
        if (n == 0)
            return Event::NeedMore;
        // The data is never copied: Data() points into the caller's piece, capped at what the
        // element still lacks. With 10 data bytes due and 4096 in the piece, this returns Data for
        // 10 and leaves 4086 for the next head.
        const std::size_t nTake = static_cast<std::size_t>(std::min<std::uint64_t>(n, m_nData));
        m_pData = p;
        m_nDataSize = nTake;
        p += nTake;
        n -= nTake;
        m_nData -= nTake;
        m_nLeft -= nTake;
        return Event::Data;
    }
    // m_nLeft counts head and data bytes alike, so at an element boundary it is what the list
    // still owes: zero is a whole list, and fewer than a head's size fails before any byte is
    // taken.
    if (m_nHead == 0) {
        if (m_nLeft == 0)
            return Event::End;
        // Less than a head left can never be a whole element.
        if (m_nLeft < ModiChunk::kHeadSize)
            return Fail("the edit list ends within an element's head");
    }
    // A head may arrive in pieces.
    const std::size_t nTake = std::min(n, ModiChunk::kHeadSize - m_nHead);
    std::memcpy(m_head + m_nHead, p, nTake);
    m_nHead += nTake;
    p += nTake;
    n -= nTake;
    m_nLeft -= nTake;
    if (m_nHead < ModiChunk::kHeadSize)
        return Event::NeedMore;
    m_nHead = 0;
    ++m_nHeads;
    m_nSeek = static_cast<std::int32_t>(DecodeFixed32(m_head + ModiChunk::kSeekOffset));
    m_dwCount = DecodeFixed32(m_head + ModiChunk::kCountOffset);
    // The count is checked against the bytes after the head, so an overlong element fails on its
    // head rather than after part of its data has been handed out.
    if (m_dwCount > m_nLeft)
        return Fail("the last edit element runs past the data");
    m_nData = m_dwCount;
    return Event::Head;
}

namespace {

// Walks the whole list in memory; data is stepped over, never copied.
CEditListCursor WalkEditList(const unsigned char* pList, std::uint32_t nSize)
{
    CEditListCursor cursor(nSize);
    std::size_t n = nSize;
    for (;;) {
        // With every byte at hand, only the end or an invalid element stops it.
        const CEditListCursor::Event event = cursor.Next(pList, n);
        if (event != CEditListCursor::Event::Head && event != CEditListCursor::Event::Data)
            return cursor;
    }
}

} // namespace

const char* EditListProblem(const unsigned char* pList, std::uint32_t nSize)
{
    return WalkEditList(pList, nSize).Problem();
}

std::size_t CountEditElements(const unsigned char* pList, std::uint32_t nSize)
{
    return WalkEditList(pList, nSize).Heads();
}

} // namespace qd4
