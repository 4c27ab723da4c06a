// A MODI record's edit list (see PatchFormat.h): ModiChunk elements back to
// back that fill the payload exactly. One cursor walks a list for every use,
// checking it, counting its elements and applying it, so that they all agree
// on where a list stops being whole elements.
#pragma once

#include "engine/format/PatchFormat.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace qd4 {

// Writes an element's head: nSeek, then dwCount, the data bytes that follow.
inline void EncodeEditHead(unsigned char* pHead, std::int32_t nSeek, std::uint32_t dwCount)
{
    EncodeFixed32(pHead + ModiChunk::kSeekOffset, static_cast<std::uint32_t>(nSeek));
    EncodeFixed32(pHead + ModiChunk::kCountOffset, dwCount);
}

// Appends one whole element to strList. REQUIRES: data.size() < 2^32.
void AppendEditElement(std::string& strList, std::int32_t nSeek, const std::string& data);

// Walks an edit list of a known size as its bytes arrive, in pieces of any
// size split anywhere, heads included.
class CEditListCursor {
public:
    enum class Event {
        NeedMore, // the piece is used up and the list goes on
        Head,     // an element's head: Seek() and Count() describe it
        Data,     // bytes of the current element's data: Data() and DataSize()
        End,      // the list is over, made of whole elements that fill it
        Invalid,  // the list stops being whole elements here; Problem() says why
    };

    explicit CEditListCursor(std::uint64_t nSize) : m_nLeft(nSize) {}

    // Takes bytes from the piece [p, p + n) up to the next event and moves p
    // and n past them. Once the list is over or invalid it takes nothing and
    // says so again. A list found invalid is found so as soon as its bytes
    // show it: a head that runs past the end, or one whose count does.
    // REQUIRES: no more bytes in all than the list's size.
    Event Next(const unsigned char*& p, std::size_t& n);

    // After Head.
    std::int32_t Seek() const { return m_nSeek; }
    std::uint32_t Count() const { return m_dwCount; }
    // After Data: the data bytes just taken, a part of the piece.
    const unsigned char* Data() const { return m_pData; }
    std::size_t DataSize() const { return m_nDataSize; }

    // Whether every byte was taken and the list ended with a whole element.
    bool IsComplete() const { return !m_pszProblem && m_nLeft == 0 && m_nHead == 0 && m_nData == 0; }
    // Why the list is invalid (a short English text), or nullptr.
    const char* Problem() const { return m_pszProblem; }
    // The elements whose head has been taken whole, an invalid last one
    // included.
    std::size_t Heads() const { return m_nHeads; }

private:
    Event Fail(const char* pszProblem);

    std::uint64_t m_nLeft;
    unsigned char m_head[ModiChunk::kHeadSize] = {};
    std::size_t m_nHead = 0;   // bytes of the current head gathered
    std::uint64_t m_nData = 0; // bytes of the current element's data still to come
    std::int32_t m_nSeek = 0;
    std::uint32_t m_dwCount = 0;
    const unsigned char* m_pData = nullptr;
    std::size_t m_nDataSize = 0;
    std::size_t m_nHeads = 0;
    const char* m_pszProblem = nullptr;
};

// Why the list of nSize bytes at pList is not made of whole elements that
// fill it, or nullptr.
const char* EditListProblem(const unsigned char* pList, std::uint32_t nSize);

// The elements of the list of nSize bytes at pList whose head lies whole in
// it, up to the first that makes it invalid.
std::size_t CountEditElements(const unsigned char* pList, std::uint32_t nSize);

} // namespace qd4
