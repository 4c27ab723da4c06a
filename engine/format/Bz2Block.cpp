#include "engine/format/Bz2Block.h"

#include "engine/format/Bz2Format.h"
#include "engine/format/Coding.h"

#include <algorithm>
#include <array>
#include <cstring>

// A block, after its magic and CRC: a bit that marks the long-gone
// randomised blocks, the 24-bit row of the original text among the sorted
// rotations, the map of the bytes used (16 bits for the groups of 16, then
// 16 for each group present), 3 bits of table count, 15 bits of selector
// count, the selectors as move-to-front indexes in unary, each table's code
// lengths as a 5-bit start and a delta per symbol, then the symbols: every 50
// of them in the code table their selector names. Symbols 0 and 1 spell a
// run's length in bijective base 2, the last ends the block, the others are
// move-to-front indexes. The result is the last column of the sorted
// rotations, whose inverse transform gives the text in which every four
// equal bytes are followed by a count of further copies.

namespace qd4::bz2 {

namespace {

constexpr unsigned kMaxCodeBits = 20;
constexpr unsigned kTableBits = 10; // codes up to this long take one look-up
constexpr unsigned kMaxTables = 6;
constexpr unsigned kGroupSymbols = 50;
constexpr unsigned kMaxAlphabet = 258;
// Enough for the largest block: one symbol for each of its 900,000 bytes
// and the end.
constexpr std::uint32_t kMaxSelectors = (900000 + 1 + kGroupSymbols - 1) / kGroupSymbols;
constexpr std::uint32_t kMaxRunBits = 21;

constexpr std::size_t kEntryBytes = 5;
constexpr std::uint64_t kPosMask = (std::uint64_t(1) << 20) - 1;
constexpr unsigned kBackShift = 20;

// CRC-32 with the polynomial 0x04C11DB7, most significant bit first, eight
// bytes at a time: table k gives a byte's effect k bytes before the end.
using CCrcTables = std::array<std::array<std::uint32_t, 256>, 8>;
const CCrcTables kCrcTables = [] {
    CCrcTables tables{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i << 24;
        for (int k = 0; k < 8; ++k)
            c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
        tables[0][i] = c;
    }
    for (std::size_t k = 1; k < 8; ++k)
        for (std::size_t i = 0; i < 256; ++i)
            tables[k][i] = (tables[k - 1][i] << 8) ^ tables[0][tables[k - 1][i] >> 24];
    return tables;
}();

std::uint32_t CrcByte(std::uint32_t crc, unsigned c)
{
    return (crc << 8) ^ kCrcTables[0][(crc >> 24) ^ c];
}

// crc over eight bytes, given as they lie in memory.
std::uint32_t CrcEight(std::uint32_t crc, const unsigned char* p)
{
    crc ^= (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
    return kCrcTables[7][crc >> 24] ^ kCrcTables[6][(crc >> 16) & 0xFF] ^ kCrcTables[5][(crc >> 8) & 0xFF] ^
           kCrcTables[4][crc & 0xFF] ^ kCrcTables[3][p[4]] ^ kCrcTables[2][p[5]] ^ kCrcTables[1][p[6]] ^
           kCrcTables[0][p[7]];
}

std::uint32_t CrcBytes(std::uint32_t crc, const unsigned char* p, std::size_t n)
{
    for (; n >= 8; n -= 8, p += 8)
        crc = CrcEight(crc, p);
    for (; n > 0; --n)
        crc = CrcByte(crc, *p++);
    return crc;
}

std::uint32_t CrcRepeated(std::uint32_t crc, unsigned char c, std::size_t n)
{
    unsigned char eight[8];
    std::memset(eight, c, sizeof eight);
    for (; n >= 8; n -= 8)
        crc = CrcEight(crc, eight);
    for (; n > 0; --n)
        crc = CrcByte(crc, c);
    return crc;
}

constexpr std::uint32_t kNoCount = ~std::uint32_t(0);

// Where the first count byte lies when a run starts afresh at nFrom: right
// after the first four equal bytes. kNoCount when none end before nSize.
// Eight places at a time: a byte of x is zero where four equal bytes end.
std::uint32_t NextCountAt(const unsigned char* p, std::uint32_t nFrom, std::uint32_t nSize)
{
    constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
    std::uint32_t k = nFrom + 3;
    for (; k + 8 <= nSize; k += 8) {
        const std::uint64_t a = DecodeFixed64(p + k - 3);
        const std::uint64_t b = DecodeFixed64(p + k - 2);
        const std::uint64_t c = DecodeFixed64(p + k - 1);
        const std::uint64_t d = DecodeFixed64(p + k);
        const std::uint64_t x = (a ^ b) | (b ^ c) | (c ^ d);
        const std::uint64_t zero = ~(((x & kLow7) + kLow7) | x | kLow7);
        if (zero != 0)
            return k + static_cast<std::uint32_t>(__builtin_ctzll(zero) / 8) + 1;
    }
    for (; k < nSize; ++k)
        if (p[k - 3] == p[k] && p[k - 2] == p[k] && p[k - 1] == p[k])
            return k + 1;
    return kNoCount;
}

// Moves the byte at j of the list to its front: a short move in one word,
// a long one by the library's memmove, which beats any loop of ours.
unsigned char MoveToFront(unsigned char* pList, unsigned j)
{
    const unsigned char c = pList[j];
    if (j < 8) {
        const std::uint64_t w = DecodeFixed64(pList);
        const std::uint64_t nMask = j == 7 ? ~std::uint64_t(0) : (std::uint64_t(1) << (8 * (j + 1))) - 1;
        EncodeFixed64(pList, (((w << 8) | c) & nMask) | (w & ~nMask));
    } else {
        std::memmove(pList + 1, pList, j);
        pList[0] = c;
    }
    return c;
}

// Bits most significant first, from a byte at any bit offset; past the end
// of the input it reads zeros, which the caller's end check then rejects.
class CBitReader {
public:
    CBitReader(const unsigned char* p, std::size_t nBytes, std::uint64_t nBit)
        : m_p(p), m_nBytes(nBytes), m_nNext(static_cast<std::size_t>(nBit / 8))
    {
        Refill();
        Skip(static_cast<unsigned>(nBit % 8));
    }

    // At least 56 bits are held after it.
    void Refill()
    {
        if (m_nNext + 8 <= m_nBytes) {
            // The next eight bytes, the first of them on top.
            const std::uint64_t v = DecodeFixed64(m_p + m_nNext);
            m_buf |= __builtin_bswap64(v) >> m_nHave;
            m_nNext += (63 - m_nHave) >> 3;
            m_nHave |= 56;
            return;
        }
        while (m_nHave <= 56) {
            const std::uint64_t b = m_nNext < m_nBytes ? m_p[m_nNext] : 0;
            m_buf |= b << (56 - m_nHave);
            ++m_nNext;
            m_nHave += 8;
        }
    }
    unsigned Held() const { return m_nHave; }
    // The next n bits (1 to 32) without taking them; Held() >= n.
    std::uint32_t Peek(unsigned n) const { return static_cast<std::uint32_t>(m_buf >> (64 - n)); }
    void Skip(unsigned n)
    {
        m_buf <<= n;
        m_nHave -= n;
    }
    std::uint32_t Get(unsigned n)
    {
        if (m_nHave < n)
            Refill();
        const std::uint32_t v = Peek(n);
        Skip(n);
        return v;
    }
    // Bits taken so far, counted from the input's first bit.
    std::uint64_t Position() const { return 8 * std::uint64_t(m_nNext) - m_nHave; }

private:
    const unsigned char* m_p;
    std::size_t m_nBytes;
    std::size_t m_nNext; // the first byte not yet in m_buf
    std::uint64_t m_buf = 0; // the bits held, from the top
    unsigned m_nHave = 0;
};

// One code table: a look-up of the next kTableBits bits for the short codes,
// and the canonical order for the longer ones.
struct CCodeTable {
    // (symbol << 5) | length; 0 when the code is longer or unused.
    std::uint16_t fast[1u << kTableBits];
    std::uint32_t first[kMaxCodeBits + 1]; // the first code of each length
    std::uint32_t count[kMaxCodeBits + 1];
    std::uint32_t index[kMaxCodeBits + 1]; // its symbols' start in sorted
    std::uint16_t sorted[kMaxAlphabet];    // by length, then symbol

    // False when the lengths do not make a prefix code.
    bool Build(const unsigned char* lengths, unsigned nSymbols)
    {
        std::fill(std::begin(count), std::end(count), 0u);
        for (unsigned s = 0; s < nSymbols; ++s)
            ++count[lengths[s]];
        std::uint64_t nKraft = 0;
        for (unsigned len = 1; len <= kMaxCodeBits; ++len)
            nKraft += std::uint64_t(count[len]) << (kMaxCodeBits - len);
        if (nKraft > (std::uint64_t(1) << kMaxCodeBits))
            return false;
        std::uint32_t nCode = 0;
        std::uint32_t nIndex = 0;
        std::uint32_t next[kMaxCodeBits + 1];
        std::uint32_t nextIndex[kMaxCodeBits + 1];
        for (unsigned len = 1; len <= kMaxCodeBits; ++len) {
            first[len] = next[len] = nCode;
            index[len] = nextIndex[len] = nIndex;
            nIndex += count[len];
            nCode = (nCode + count[len]) << 1;
        }
        std::fill(std::begin(fast), std::end(fast), std::uint16_t(0));
        for (unsigned s = 0; s < nSymbols; ++s) {
            const unsigned len = lengths[s];
            const std::uint32_t nCodeOf = next[len]++;
            sorted[nextIndex[len]++] = static_cast<std::uint16_t>(s);
            if (len <= kTableBits) {
                const std::uint32_t nFrom = nCodeOf << (kTableBits - len);
                const std::uint32_t nTo = (nCodeOf + 1) << (kTableBits - len);
                std::fill(fast + nFrom, fast + nTo, static_cast<std::uint16_t>((s << 5) | len));
            }
        }
        return true;
    }

    // The next symbol, or -1 for a code no symbol has; Held() >= 20.
    int Decode(CBitReader& bits) const
    {
        const std::uint16_t e = fast[bits.Peek(kTableBits)];
        if (e != 0) {
            bits.Skip(e & 31u);
            return e >> 5;
        }
        for (unsigned len = kTableBits + 1; len <= kMaxCodeBits; ++len) {
            const std::uint32_t v = bits.Peek(len) - first[len];
            if (v < count[len]) {
                bits.Skip(len);
                return sorted[index[len] + v];
            }
        }
        return -1;
    }
};

// An entry's five bytes, and three of the next, as one little-endian word.
std::uint64_t LoadEntry(const unsigned char* pEntries, std::uint32_t nPos)
{
    return DecodeFixed64(pEntries + kEntryBytes * nPos);
}

void StoreEntry(unsigned char* pEntries, std::uint32_t nPos, std::uint64_t v)
{
    EncodeFixed64(pEntries + kEntryBytes * nPos, v);
}

} // namespace

// The walks' common step, kept inline: it is taken once for each symbol of
// the next block, and in the loop that ends the walk.
inline void CBlock::Step(CWalk& walk, unsigned char* pText) const
{
    const std::uint64_t vf = LoadEntry(m_pEntries, walk.nForward);
    const std::uint64_t vb = LoadEntry(m_pEntries, walk.nBackward);
    pText[walk.k++] = FirstByte(walk.nForward);
    walk.nForward = static_cast<std::uint32_t>(vf & kPosMask);
    walk.nBackward = static_cast<std::uint32_t>((vb >> kBackShift) & kPosMask);
    pText[--walk.kBack] = FirstByte(walk.nBackward);
}

std::size_t CBlock::EntryBytes(unsigned nLevel)
{
    return kEntryBytes * 100000 * nLevel + 3;
}

bool CBlock::Decode(const unsigned char* p, std::size_t nBytes, std::uint64_t nStartBit, std::uint64_t nEndBit,
                    unsigned nLevel)
{
    if (!Read(p, nBytes, nStartBit, nEndBit, nLevel))
        return false;
    if (m_entries.size() < EntryBytes(nLevel))
        m_entries.resize(EntryBytes(nLevel));
    Link(m_entries.data());
    return Finish();
}

bool CBlock::Read(const unsigned char* p, std::size_t nBytes, std::uint64_t nStartBit, std::uint64_t nEndBit,
                  unsigned nLevel, CBlock* pWalking)
{
    m_nSize = 0;
    m_nAt = 0;
    m_nRepeat = 0;
    m_nCountAt = kNoCount;
    if (nLevel < 1 || nLevel > 9)
        return false;
    const std::uint32_t nMaxSize = 100000 * nLevel;
    if (m_text.size() < nMaxSize)
        m_text.resize(nMaxSize);
    if (!DecodeSymbols(p, nBytes, nStartBit, nEndBit, nMaxSize, pWalking)) {
        m_nSize = 0;
        return false;
    }
    return true;
}

bool CBlock::Finish()
{
    unsigned char* pEntries = m_pEntries;
    unsigned char* pText = m_text.data();
    CWalk walk = m_walk;
    while (walk.kBack > walk.nHalf)
        Step(walk, pText);
    if (walk.k < walk.nHalf) {
        pText[walk.k++] = FirstByte(walk.nForward);
        walk.nForward = static_cast<std::uint32_t>(LoadEntry(pEntries, walk.nForward) & kPosMask);
    }
    m_walk = walk;
    // The walks must meet: a cycle through the original row whose length
    // does not divide the block's would make them put out other bytes than
    // one walk all the way forward.
    if (m_nSize == 0 || walk.nForward != walk.nBackward || !CrcRight()) {
        m_nSize = 0;
        return false;
    }
    m_nCountAt = NextCountAt(pText, 0, m_nSize);
    return true;
}

bool CBlock::DecodeSymbols(const unsigned char* p, std::size_t nBytes, std::uint64_t nStartBit,
                           std::uint64_t nEndBit, std::uint32_t nMaxSize, CBlock* pWalking)
{
    // The other block's walk, in locals for the loop below, and put back
    // however the loop ends.
    CWalk walk;
    unsigned char* pWalkText = nullptr;
    if (pWalking) {
        walk = pWalking->m_walk;
        pWalkText = pWalking->m_text.data();
    }
    struct CPutBack {
        CBlock* pBlock;
        const CWalk& walk;
        ~CPutBack()
        {
            if (pBlock)
                pBlock->m_walk = walk;
        }
    } putBack{pWalking, walk};
    bool bWalking = pWalking && walk.kBack > walk.nHalf;

    CBitReader bits(p, nBytes, nStartBit);
    const std::uint64_t nMagic = (std::uint64_t(bits.Get(24)) << 24) | bits.Get(24);
    if (nMagic != kBlockMagic)
        return false;
    m_dwCrc = bits.Get(32);
    if (bits.Get(1) != 0) // randomised
        return false;
    m_nOrigin = bits.Get(24);

    unsigned char used[256];
    unsigned nUsed = 0;
    const std::uint32_t dwGroups = bits.Get(16);
    for (unsigned g = 0; g < 16; ++g) {
        if (!(dwGroups & (0x8000u >> g)))
            continue;
        const std::uint32_t dwBytes = bits.Get(16);
        for (unsigned b = 0; b < 16; ++b)
            if (dwBytes & (0x8000u >> b))
                used[nUsed++] = static_cast<unsigned char>(16 * g + b);
    }
    if (nUsed == 0)
        return false;
    const unsigned nAlphabet = nUsed + 2;

    const unsigned nTables = bits.Get(3);
    const std::uint32_t nSelectors = bits.Get(15);
    if (nTables < 2 || nTables > kMaxTables || nSelectors == 0 || nSelectors > kMaxSelectors)
        return false;
    unsigned char selectors[kMaxSelectors];
    unsigned char order[kMaxTables];
    for (unsigned t = 0; t < nTables; ++t)
        order[t] = static_cast<unsigned char>(t);
    for (std::uint32_t i = 0; i < nSelectors; ++i) {
        unsigned j = 0;
        while (bits.Get(1)) {
            if (++j >= nTables)
                return false;
        }
        const unsigned char t = order[j];
        std::memmove(order + 1, order, j);
        order[0] = t;
        selectors[i] = t;
    }

    CCodeTable tables[kMaxTables];
    for (unsigned t = 0; t < nTables; ++t) {
        unsigned char lengths[kMaxAlphabet];
        int nLen = static_cast<int>(bits.Get(5));
        for (unsigned s = 0; s < nAlphabet; ++s) {
            for (;;) {
                if (nLen < 1 || nLen > static_cast<int>(kMaxCodeBits))
                    return false;
                if (!bits.Get(1))
                    break;
                nLen += bits.Get(1) ? -1 : 1;
            }
            lengths[s] = static_cast<unsigned char>(nLen);
        }
        if (!tables[t].Build(lengths, nAlphabet))
            return false;
    }

    // The symbols, into the last column.
    unsigned char mtf[256];
    std::memcpy(mtf, used, nUsed);
    std::fill(std::begin(m_counts), std::end(m_counts), 0u);
    unsigned char* pOut = m_text.data();
    std::uint32_t n = 0;
    std::uint32_t nRun = 0;
    unsigned nRunBit = 0;
    const unsigned nEnd = nAlphabet - 1;
    std::uint32_t nGroup = 0;
    unsigned nLeft = 0;
    const CCodeTable* pTable = nullptr;
    for (;;) {
        if (nLeft == 0) {
            if (nGroup == nSelectors)
                return false;
            pTable = &tables[selectors[nGroup++]];
            nLeft = kGroupSymbols;
        }
        --nLeft;
        if (bits.Held() < kMaxCodeBits)
            bits.Refill();
        const int nSymbol = pTable->Decode(bits);
        if (nSymbol < 0)
            return false;
        // The other block's walk waits on memory; this work fills the wait.
        if (bWalking) {
            pWalking->Step(walk, pWalkText);
            bWalking = walk.kBack > walk.nHalf;
        }
        if (nSymbol <= 1) {
            if (nRunBit == kMaxRunBits)
                return false;
            nRun += std::uint32_t(nSymbol + 1) << nRunBit++;
            continue;
        }
        if (nRunBit != 0) {
            if (nRun > nMaxSize - n)
                return false;
            std::memset(pOut + n, mtf[0], nRun);
            m_counts[mtf[0]] += nRun;
            n += nRun;
            nRun = 0;
            nRunBit = 0;
        }
        if (static_cast<unsigned>(nSymbol) == nEnd)
            break;
        if (n == nMaxSize)
            return false;
        const unsigned j = static_cast<unsigned>(nSymbol) - 1;
        const unsigned char c = MoveToFront(mtf, j);
        pOut[n++] = c;
        ++m_counts[c];
    }
    // The next magic must follow the end symbol at once.
    if (bits.Position() != nEndBit || m_nOrigin >= n)
        return false;
    m_nSize = n;
    return true;
}

// Builds each position's next step both ways from the last column, then
// sets the walks up: from the original row forward for the first half of the
// text and backward for the second half, both at once.
void CBlock::Link(unsigned char* pEntries)
{
    m_pEntries = pEntries;
    const std::uint32_t n = m_nSize;
    m_walk = CWalk();
    if (n == 0)
        return;
    std::uint32_t next[256];
    std::uint32_t nSum = 0;
    for (unsigned c = 0; c < 256; ++c) {
        m_start[c] = next[c] = nSum;
        nSum += m_counts[c];
    }
    m_start[256] = n;
    for (std::uint32_t g = 0, c = 0; g < (n + 15) / 16; ++g) {
        while (16 * g >= m_start[c + 1])
            ++c;
        m_firstBy16[g] = static_cast<unsigned char>(c);
    }
    const unsigned char* pLast = m_text.data();
    std::uint32_t start[256];
    std::memcpy(start, next, sizeof next);
    // Row j is row i rotated right by one, where j counts the rows that start
    // with a smaller byte or with i's last byte at an earlier row: i's
    // backward step is j, j's forward step is i. First each entry whole with
    // its backward step, in order; then the forward steps, which land in
    // order within each byte's rows. Two passes, because a write of a whole
    // entry followed by the read of the next one that overlaps it would wait
    // for the write to land.
    for (std::uint32_t i = 0; i < n; ++i)
        StoreEntry(pEntries, i, std::uint64_t(next[pLast[i]]++) << kBackShift);
    for (std::uint32_t i = 0; i < n; ++i) {
        unsigned char* pEntry = pEntries + kEntryBytes * start[pLast[i]]++;
        EncodeFixed32(pEntry, (DecodeFixed32(pEntry) & ~static_cast<std::uint32_t>(kPosMask)) | i);
    }
    m_walk.nHalf = n - n / 2;
    m_walk.kBack = n;
    m_walk.nForward = m_walk.nBackward = m_nOrigin;
}

bool CBlock::CrcRight() const
{
    const unsigned char* pText = m_text.data();
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::uint32_t nAt = 0; nAt < m_nSize;) {
        const std::uint32_t nCountAt = NextCountAt(pText, nAt, m_nSize);
        crc = CrcBytes(crc, pText + nAt, std::min(nCountAt, m_nSize) - nAt);
        if (nCountAt >= m_nSize)
            // A block never ends where a count must follow.
            return nCountAt == kNoCount && ~crc == m_dwCrc;
        crc = CrcRepeated(crc, pText[nCountAt - 1], pText[nCountAt]);
        nAt = nCountAt + 1;
    }
    return ~crc == m_dwCrc;
}

std::size_t CBlock::Produce(unsigned char* pOut, std::size_t nRoom)
{
    const unsigned char* pText = m_text.data();
    std::size_t nDone = 0;
    while (nDone < nRoom) {
        if (m_nRepeat != 0) {
            const std::size_t n = std::min<std::size_t>(m_nRepeat, nRoom - nDone);
            std::memset(pOut + nDone, pText[m_nAt - 2], n);
            nDone += n;
            m_nRepeat -= static_cast<unsigned>(n);
            continue;
        }
        if (m_nAt == m_nSize)
            break;
        if (m_nAt == m_nCountAt) {
            m_nRepeat = pText[m_nAt++];
            m_nCountAt = NextCountAt(pText, m_nAt, m_nSize);
            continue;
        }
        const std::size_t n = std::min<std::size_t>(std::min(m_nCountAt, m_nSize) - m_nAt, nRoom - nDone);
        std::memcpy(pOut + nDone, pText + m_nAt, n);
        nDone += n;
        m_nAt += static_cast<std::uint32_t>(n);
    }
    return nDone;
}

} // namespace qd4::bz2
