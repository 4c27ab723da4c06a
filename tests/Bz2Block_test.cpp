#include "engine/format/Bz2Block.h"
#include "engine/format/Bz2Format.h"
#include "tests/TestSupport.h"

#include <bzlib.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace qd4;
using namespace qd4::test;

namespace {

const unsigned char* Bytes(const std::string& s)
{
    return reinterpret_cast<const unsigned char*>(s.data());
}

struct CMagicAt {
    std::uint64_t nBit;
    bool bEnd;
};

// Every bit at which a block magic or the end magic starts, in order.
std::vector<CMagicAt> Magics(const std::string& stream)
{
    std::vector<CMagicAt> magics;
    for (std::uint64_t nBit = 0; nBit + bz2::kMagicBits <= 8 * std::uint64_t(stream.size()); ++nBit) {
        const std::uint64_t v =
            (std::uint64_t(bz2::BitsAt(Bytes(stream), nBit, 24)) << 24) | bz2::BitsAt(Bytes(stream), nBit + 24, 24);
        if (v == bz2::kBlockMagic || v == bz2::kEndMagic)
            magics.push_back({nBit, v == bz2::kEndMagic});
    }
    return magics;
}

struct CSplit {
    std::string bytes;
    std::size_t nBlocks = 0;
    bool bReachedEnd = false;
    std::uint32_t dwCombinedCrc = 0;
};

// Decodes a stream block by block with bz2::CBlock alone: each block runs
// from its magic to the first later magic at which the decoder accepts it.
CSplit DecodeByBlocks(const std::string& stream, std::size_t nPiece)
{
    CSplit out;
    bz2::CBlock block;
    std::uint64_t nStart = 32;
    std::string piece(nPiece, '\0');
    for (const CMagicAt& magic : Magics(stream)) {
        if (magic.nBit <= nStart)
            continue;
        if (!block.Decode(Bytes(stream), stream.size(), nStart, magic.nBit, unsigned(stream[3] - '0')))
            continue;
        ++out.nBlocks;
        out.dwCombinedCrc = bz2::CombineCrc(out.dwCombinedCrc, block.Crc());
        while (!block.Done()) {
            const std::size_t n = block.Produce(reinterpret_cast<unsigned char*>(piece.data()), nPiece);
            EXPECT_GT(n, 0u);
            out.bytes.append(piece, 0, n);
        }
        EXPECT_EQ(block.Produce(reinterpret_cast<unsigned char*>(piece.data()), nPiece), 0u);
        nStart = magic.nBit;
        if (magic.bEnd) {
            out.bReachedEnd = true;
            break;
        }
    }
    return out;
}

// Runs of every length from 1 to 300 of one byte, then of the next: each
// count byte from 0 to 255 comes, and runs meet at block ends.
std::string Runs()
{
    std::string s;
    for (unsigned len = 1; len <= 300; ++len)
        s.append(len, static_cast<char>(len * 37));
    return s;
}

std::string Text()
{
    std::string s;
    for (int i = 0; s.size() < 700000; ++i)
        s += "line " + std::to_string(i * 7919 % 100003) + ": the quick brown fox, " + std::to_string(i % 17) + "\n";
    return s;
}

std::string EveryByte()
{
    std::string s;
    for (int k = 0; k < 3000; ++k)
        for (int c = 0; c < 256; ++c)
            s += static_cast<char>((c * 13 + k) & 0xFF);
    return s;
}

TEST(Bz2BlockTest, DecodesWhatLibbz2MakesAtEveryLevel)
{
    const std::vector<int> every = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    const std::vector<int> ends = {1, 9};
    const struct {
        std::string strLabel;
        std::string data;
        std::vector<int> levels;
        bool bFullBlocks = false; // no run of four: every block but the last holds its level's most
    } inputs[] = {
        {"one byte", "x", ends},
        {"two equal bytes", "xx", ends},
        {"three bytes", "abc", ends},
        {"random, past a block's size at every level", RandomBytes(950000, 7), every, true},
        {"text", Text(), every},
        {"runs of every length", Runs() + Runs(), every},
        {"one byte repeated past a block's worth of output", std::string(6000000, 'Q'), ends},
        {"every byte value", EveryByte(), ends},
        {"runs of four around the random part", "aaaa" + RandomBytes(120000, 9) + "bbbb", ends},
    };
    for (const auto& input : inputs) {
        for (int nLevel : input.levels) {
            SCOPED_TRACE(input.strLabel + ", level " + std::to_string(nLevel));
            const std::string stream = Bz2Compress(input.data, nLevel);
            const CSplit out = DecodeByBlocks(stream, 100003);
            EXPECT_TRUE(out.bReachedEnd);
            EXPECT_TRUE(out.bytes == input.data) << out.bytes.size() << " of " << input.data.size() << " bytes";
            if (input.bFullBlocks) {
                // A block holds up to 19 bytes fewer than its level's 100,000s.
                EXPECT_EQ(out.nBlocks, (input.data.size() + 100000 * nLevel - 20) / (100000 * nLevel - 19));
            }
            // The stream's own CRC, after the end magic, agrees with the blocks'.
            EXPECT_EQ(bz2::BitsAt(Bytes(stream), Magics(stream).back().nBit + bz2::kMagicBits, 32),
                      out.dwCombinedCrc);
        }
    }
}

TEST(Bz2BlockTest, PutsOutTheSameBytesInAnyPieces)
{
    const std::string data = Runs() + Text().substr(0, 200000) + std::string(50000, '\0');
    const std::string stream = Bz2Compress(data, 1);
    for (std::size_t nPiece : {std::size_t(1), std::size_t(7), std::size_t(255), std::size_t(4096)}) {
        SCOPED_TRACE(nPiece);
        EXPECT_TRUE(DecodeByBlocks(stream, nPiece).bytes == data);
    }
}

// Anything unusual is refused, so that libbz2 decides on it.
TEST(Bz2BlockTest, RefusesWhatIsNotASoundBlockEndingWhereSaid)
{
    const std::string data = Text().substr(0, 90000);
    const std::string stream = Bz2Compress(data, 1);
    const std::vector<CMagicAt> magics = Magics(stream);
    ASSERT_EQ(magics.size(), 2u); // one block, then the end
    const std::uint64_t nEnd = magics[1].nBit;
    const auto flip = [&](std::uint64_t nBit) {
        std::string s = stream;
        s[nBit / 8] = static_cast<char>(s[nBit / 8] ^ (0x80 >> (nBit % 8)));
        return s;
    };
    bz2::CBlock block;
    ASSERT_TRUE(block.Decode(Bytes(stream), stream.size(), 32, nEnd, 1));

    const struct {
        const char* pLabel;
        std::string stream;
        std::uint64_t nEndBit;
        unsigned nLevel;
    } cases[] = {
        {"magic", flip(40), nEnd, 1},
        {"CRC", flip(32 + 48 + 5), nEnd, 1},
        {"randomised", flip(32 + 48 + 32), nEnd, 1},
        {"the original row", flip(32 + 48 + 32 + 1 + 3), nEnd, 1},
        {"a symbol", flip(nEnd - 3000), nEnd, 1},
        {"the end symbol", flip(nEnd - 1), nEnd, 1},
        {"an end one bit early", stream, nEnd - 1, 1},
        {"an end one bit late", stream, nEnd + 1, 1},
        {"cut before its end", stream.substr(0, nEnd / 8 - 10), nEnd, 1},
        {"level 0", stream, nEnd, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pLabel);
        EXPECT_FALSE(block.Decode(Bytes(c.stream), c.stream.size(), 32, c.nEndBit, c.nLevel));
    }
    // A block larger than its stream's level allows.
    const std::string big = Bz2Compress(RandomBytes(150000, 3), 2);
    EXPECT_TRUE(block.Decode(Bytes(big), big.size(), 32, Magics(big)[1].nBit, 2));
    EXPECT_FALSE(block.Decode(Bytes(big), big.size(), 32, Magics(big)[1].nBit, 1));
}

// Random damage anywhere in a block: whatever the decoder accepts is what
// libbz2 puts out for that stream.
TEST(Bz2BlockTest, AcceptsDamageOnlyWhereLibbz2AgreesByteForByte)
{
    const std::string data = Runs() + Text().substr(0, 60000);
    const std::string stream = Bz2Compress(data, 1);
    const std::uint64_t nEnd = Magics(stream).back().nBit;
    std::uint64_t nState = 12345;
    unsigned nAccepted = 0;
    bz2::CBlock block;
    for (int i = 0; i < 400; ++i) {
        nState = nState * 6364136223846793005ull + 1442695040888963407ull;
        const std::uint64_t nBit = 32 + 48 + (nState >> 33) % (nEnd - 80);
        std::string damaged = stream;
        damaged[nBit / 8] = static_cast<char>(damaged[nBit / 8] ^ (0x80 >> (nBit % 8)));
        if (!block.Decode(Bytes(damaged), damaged.size(), 32, nEnd, 1))
            continue;
        ++nAccepted;
        std::string ours(data.size() + 1000, '\0');
        ours.resize(block.Produce(reinterpret_cast<unsigned char*>(ours.data()), ours.size()));
        std::string theirs(data.size() + 1000, '\0');
        unsigned nTheirs = static_cast<unsigned>(theirs.size());
        ASSERT_EQ(BZ2_bzBuffToBuffDecompress(theirs.data(), &nTheirs, damaged.data(),
                                             static_cast<unsigned>(damaged.size()), 0, 0),
                  BZ_OK)
            << "bit " << nBit;
        theirs.resize(nTheirs);
        EXPECT_TRUE(ours == theirs) << "bit " << nBit;
    }
    // A flipped bit in the unused part of a code table, or in a selector
    // that picks an equal table, leaves the block sound now and then; most
    // flips do not.
    EXPECT_LT(nAccepted, 40u);
}

// A block written bit by bit: a last column and an original row as given,
// every symbol's code 3 bits long, one selector.
class CBitWriter {
public:
    void Put(std::uint64_t v, unsigned nBits)
    {
        for (unsigned i = nBits; i-- > 0;) {
            if (m_nBits % 8 == 0)
                m_bytes.push_back('\0');
            if ((v >> i) & 1)
                m_bytes.back() = static_cast<char>(m_bytes.back() | (0x80 >> (m_nBits % 8)));
            ++m_nBits;
        }
    }
    std::string Bytes() const { return m_bytes; }

private:
    std::string m_bytes;
    std::uint64_t m_nBits = 0;
};

std::uint32_t Crc32Msb(const std::string& data)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : data) {
        crc ^= std::uint32_t(c) << 24;
        for (int k = 0; k < 8; ++k)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return ~crc;
}

// A stream of one block whose last column is strLast (bytes below 16, no
// runs) and whose stated CRC is that of strCrcOf.
std::string HandMadeStream(const std::string& strLast, std::uint32_t nOrigin, const std::string& strCrcOf)
{
    std::vector<unsigned char> used;
    for (unsigned c = 0; c < 16; ++c)
        if (strLast.find(static_cast<char>(c)) != std::string::npos)
            used.push_back(static_cast<unsigned char>(c));
    const std::uint32_t dwCrc = Crc32Msb(strCrcOf);
    CBitWriter w;
    w.Put('B', 8), w.Put('Z', 8), w.Put('h', 8), w.Put('1', 8);
    w.Put(bz2::kBlockMagic, 48);
    w.Put(dwCrc, 32);
    w.Put(0, 1);
    w.Put(nOrigin, 24);
    w.Put(0x8000, 16); // the first group of 16 bytes
    std::uint32_t dwMap = 0;
    for (unsigned char c : used)
        dwMap |= 0x8000u >> c;
    w.Put(dwMap, 16);
    w.Put(2, 3);  // two tables
    w.Put(1, 15); // one selector: the first table
    w.Put(0, 1);
    const unsigned nAlphabet = static_cast<unsigned>(used.size()) + 2;
    for (int t = 0; t < 2; ++t) {
        w.Put(3, 5);
        for (unsigned s = 0; s < nAlphabet; ++s)
            w.Put(0, 1);
    }
    std::vector<unsigned char> mtf = used;
    for (char ch : strLast) {
        unsigned j = 0;
        while (mtf[j] != static_cast<unsigned char>(ch))
            ++j;
        mtf.erase(mtf.begin() + j);
        mtf.insert(mtf.begin(), static_cast<unsigned char>(ch));
        EXPECT_GT(j, 0u) << "the hand-made column must have no runs";
        w.Put(j + 1, 3);
    }
    w.Put(nAlphabet - 1, 3);
    w.Put(bz2::kEndMagic, 48);
    w.Put(dwCrc, 32); // the stream's CRC of its one block
    return w.Bytes();
}

std::string Libbz2Decodes(const std::string& stream, bool& bOk)
{
    std::string out(4096, '\0');
    unsigned nOut = static_cast<unsigned>(out.size());
    bOk = BZ2_bzBuffToBuffDecompress(out.data(), &nOut, const_cast<char*>(stream.data()),
                                     static_cast<unsigned>(stream.size()), 0, 0) == BZ_OK;
    out.resize(bOk ? nOut : 0);
    return out;
}

// A last column that is no real one can split the rows into several cycles.
// Walked forward from the original row all the way, as libbz2 does, "\1\0\2"
// from row 0 goes round a cycle of two: "\0\1\0". Walked from both ends it
// would read "\0\1\1"; the decoder must see that its walks do not meet.
TEST(Bz2BlockTest, RefusesAColumnWhoseWalksFromBothEndsDoNotMeet)
{
    const std::string last("\1\0\2", 3);
    bz2::CBlock block;
    for (const std::string& strCrcOf : {std::string("\0\1\0", 3), std::string("\0\1\1", 3)}) {
        const std::string stream = HandMadeStream(last, 0, strCrcOf);
        bool bOk = false;
        const std::string theirs = Libbz2Decodes(stream, bOk);
        EXPECT_EQ(bOk, strCrcOf == std::string("\0\1\0", 3));
        if (bOk) {
            EXPECT_TRUE(theirs == strCrcOf);
        }
        EXPECT_FALSE(block.Decode(Bytes(stream), stream.size(), 32, Magics(stream).back().nBit, 1));
    }
    // The hand-made writer itself, on a real column: "\2\0\1" from row 2 is
    // "\0\1\2" sorted, a single cycle.
    const std::string sound = HandMadeStream(std::string("\2\0\1", 3), 0, std::string("\0\1\2", 3));
    bool bOk = false;
    EXPECT_TRUE(Libbz2Decodes(sound, bOk) == std::string("\0\1\2", 3));
    EXPECT_TRUE(bOk);
    ASSERT_TRUE(block.Decode(Bytes(sound), sound.size(), 32, Magics(sound).back().nBit, 1));
    std::string ours(3, '\0');
    EXPECT_EQ(block.Produce(reinterpret_cast<unsigned char*>(ours.data()), 3), 3u);
    EXPECT_TRUE(ours == std::string("\0\1\2", 3));
}

} // namespace
