// One block of a bzip2 stream, decoded from the format alone and faster than
// libbz2 does it: table-driven Huffman decoding, and an inverse transform
// that walks the block from both ends at once, so that two independent
// memory reads are in flight where libbz2 waits for one.
//
// It is strict: anything a bzip2 compressor does not make (a randomised
// block, an incomplete code that is used, a run past the block's end, a
// block that does not end exactly where the caller says) is a doubt, and
// the caller then decodes the block with libbz2, which has the last word.
// A block's CRC is checked before it puts out its first byte, so that what
// it puts out is the block's output or nothing.
#pragma once

#include "engine/format/ByteBuffer.h"

#include <cstddef>
#include <cstdint>

namespace qd4::bz2 {

class CBlock {
public:
    // Decodes the block whose magic starts at bit nStartBit of p[0, nBytes)
    // and whose last symbol must end at bit nEndBit, where the next magic
    // starts. nLevel is the stream's level digit (1 to 9). True when the
    // block is sound and its CRC right; Produce then puts out its bytes.
    // Throws std::bad_alloc.
    bool Decode(const unsigned char* p, std::size_t nBytes, std::uint64_t nStartBit, std::uint64_t nEndBit,
                unsigned nLevel);

    // The same in three steps, for a thread that decodes one block after
    // another and hides the walk of one behind the symbols of the next:
    // a.Read(...), a.Link(entries), b.Read(..., &a), a.Finish(), b.Link(entries),
    // c.Read(..., &b), b.Finish()... pEntries holds EntryBytes(nLevel) bytes
    // and is the block's until Finish. Read and Finish return false where
    // Decode would.
    bool Read(const unsigned char* p, std::size_t nBytes, std::uint64_t nStartBit, std::uint64_t nEndBit,
              unsigned nLevel, CBlock* pWalking = nullptr);
    void Link(unsigned char* pEntries);
    bool Finish();
    static std::size_t EntryBytes(unsigned nLevel);

    // The block's CRC as stored in it; valid after Read.
    std::uint32_t Crc() const { return m_dwCrc; }

    // Copies up to nRoom further bytes of the decoded block to pOut; fewer
    // only at the block's end.
    std::size_t Produce(unsigned char* pOut, std::size_t nRoom);
    bool Done() const { return m_nRepeat == 0 && m_nAt == m_nSize; }

private:
    bool DecodeSymbols(const unsigned char* p, std::size_t nBytes, std::uint64_t nStartBit, std::uint64_t nEndBit,
                       std::uint32_t nMaxSize, CBlock* pWalking);
    // Where the walks are: from the original row forward for the first half
    // of the text, and backward for the second half.
    struct CWalk {
        std::uint32_t nForward = 0;  // the row whose first byte comes next
        std::uint32_t nBackward = 0; // the row whose first byte came last
        std::uint32_t k = 0;         // the text's bytes the forward walk has put
        std::uint32_t kBack = 0;     // where the backward walk has come down to
        std::uint32_t nHalf = 0;     // the forward walk's share
    };
    // One step of this block's walk each way, on a copy of its state that
    // the caller keeps in registers.
    void Step(CWalk& walk, unsigned char* pText) const;
    // The first byte of a row of the sorted rotations.
    unsigned char FirstByte(std::uint32_t nRow) const
    {
        unsigned c = m_firstBy16[nRow / 16];
        while (nRow >= m_start[c + 1])
            ++c;
        return static_cast<unsigned char>(c);
    }
    bool CrcRight() const;

    // Decode's own entries: five bytes for each row of the sorted
    // rotations, where the walk goes next forward and backward (20 bits
    // each). Three more bytes let every entry be read as eight.
    CByteBuffer m_entries;
    // The block's bytes before the runs of four are expanded: first the
    // last column of the sorted rotations, then the block itself.
    CByteBuffer m_text;
    std::uint32_t m_nSize = 0;
    std::uint32_t m_nOrigin = 0;
    std::uint32_t m_dwCrc = 0;
    std::uint32_t m_counts[256] = {};

    // The walk. A row's first byte is known from the rows that start with
    // each byte: those of the byte before it come first.
    std::uint32_t m_start[257] = {};
    unsigned char m_firstBy16[900000 / 16] = {}; // the first byte of every 16th row
    unsigned char* m_pEntries = nullptr;
    CWalk m_walk;

    // Where Produce is.
    std::uint32_t m_nAt = 0;
    std::uint32_t m_nCountAt = 0; // the next count byte in m_text, if any
    unsigned m_nRepeat = 0;       // copies of the byte before m_nAt's count still to put out
};

} // namespace qd4::bz2
