// Compressing on threads: the stream must be, byte for byte, what libbz2
// writes alone when given the input with BZ_RUN and then told BZ_FINISH.
#include "engine/format/BodyCompressor.h"
#include "tests/TestSupport.h"

#include <bzlib.h>
#include <gtest/gtest.h>
#include <stdexcept>

using namespace qd4;
using namespace qd4::test;

namespace {

// Symbols that libbz2's first stage puts into a block before it is full.
std::size_t BlockLimit(int nLevel)
{
    return std::size_t(100000) * nLevel - 19;
}

// libbz2 alone, as bzip2(1) drives it.
std::string Bzip2(const std::string& in, int nLevel)
{
    bz_stream strm{};
    if (BZ2_bzCompressInit(&strm, nLevel, 0, 0) != BZ_OK)
        throw std::runtime_error("BZ2_bzCompressInit");
    std::string out(in.size() + in.size() / 50 + 1024, '\0');
    strm.next_in = const_cast<char*>(in.data());
    strm.avail_in = static_cast<unsigned>(in.size());
    strm.next_out = out.data();
    strm.avail_out = static_cast<unsigned>(out.size());
    int nCode = in.empty() ? BZ_RUN_OK : BZ2_bzCompress(&strm, BZ_RUN);
    while (nCode == BZ_RUN_OK || nCode == BZ_FINISH_OK)
        nCode = BZ2_bzCompress(&strm, BZ_FINISH);
    const unsigned nOut = strm.total_out_lo32;
    BZ2_bzCompressEnd(&strm);
    if (nCode != BZ_STREAM_END)
        throw std::runtime_error("BZ2_bzCompress " + std::to_string(nCode));
    return out.substr(0, nOut);
}

std::string Compress(const std::string& in, int nLevel, unsigned nThreads, std::size_t nPiece)
{
    std::vector<unsigned char> out;
    std::unique_ptr<IBodyCompressor> pCompressor = MakeBodyCompressor(nLevel, nThreads, out);
    for (std::size_t nAt = 0; nAt < in.size(); nAt += nPiece)
        pCompressor->Write(in.data() + nAt, std::min(nPiece, in.size() - nAt));
    pCompressor->Finish();
    return std::string(out.begin(), out.end());
}

// n random bytes of which no two neighbours are equal: one symbol each.
std::string NoRuns(std::size_t n, unsigned nSeed)
{
    std::string str = RandomBytes(n, nSeed);
    for (std::size_t i = 1; i < n; ++i)
        if (str[i] == str[i - 1])
            str[i] = static_cast<char>(str[i] ^ 1);
    return str;
}

// Runs of every length from 1 to 300, byte after byte.
std::string EveryRunLength()
{
    std::string str;
    for (int nRound = 0; nRound < 12; ++nRound)
        for (std::size_t n = 1; n <= 300; ++n)
            str.append(n, static_cast<char>('a' + (n + nRound) % 26));
    return str;
}

std::string Text(std::size_t n)
{
    const std::string sentence = "The quick brown fox jumps over the lazy dog; 敏捷的棕色狐狸. ";
    std::string str;
    while (str.size() < n)
        str += sentence + std::to_string(str.size() % 977) + "\n";
    return str.substr(0, n);
}

// Incompressible, text, runs and tables, in one input.
std::string Mixed(std::size_t n, unsigned nSeed)
{
    std::string str = RandomBytes(n / 5, nSeed) + Text(n / 5) + std::string(n / 5, '\0');
    for (std::size_t i = 0; str.size() < n; ++i)
        str += static_cast<char>(i % 97 < 60 ? i % 7 : 'x');
    return str;
}

struct CCase {
    std::string strWhat;
    int nLevel;
    std::string input;
};

std::vector<CCase> Cases()
{
    const std::size_t nLimit = BlockLimit(1);
    std::vector<CCase> cases = {
        {"empty", 9, ""},
        {"one byte", 9, "a"},
        {"random, three blocks", 1, RandomBytes(250000, 7)},
        {"text, ten blocks", 1, Text(1000000)},
        {"zeros, 51 input bytes a symbol", 1, std::string(12000000, '\0')},
        {"runs of every length", 1, EveryRunLength()},
    };
    // The block is full once it holds nLimit symbols; without runs the last
    // byte is still in hand, so nLimit + 1 bytes fill it exactly.
    for (std::size_t n = nLimit - 1; n <= nLimit + 3; ++n)
        cases.push_back({std::to_string(n) + " bytes without runs", 1, NoRuns(n, 11)});
    // A run pending or just ended when the block fills goes on in the next.
    for (std::size_t nBefore = nLimit - 6; nBefore <= nLimit + 1; ++nBefore)
        for (std::size_t nRun : {3, 4, 255, 256, 300})
            cases.push_back({std::to_string(nBefore) + " bytes, a run of " + std::to_string(nRun), 1,
                             NoRuns(nBefore, 12) + std::string(nRun, 'x') + NoRuns(1000, 13)});
    for (int nLevel = 1; nLevel <= 9; ++nLevel)
        cases.push_back({"level " + std::to_string(nLevel) + ", two blocks", nLevel,
                         Mixed(BlockLimit(nLevel) + 20000, static_cast<unsigned>(nLevel))});
    return cases;
}

TEST(BodyCompressor, WritesWhatLibbz2WritesAloneWhateverTheThreads)
{
    for (const CCase& c : Cases()) {
        SCOPED_TRACE(c.strWhat);
        const std::string expected = Bzip2(c.input, c.nLevel);
        for (const unsigned nThreads : {1u, 2u, 3u, 8u}) {
            SCOPED_TRACE(std::to_string(nThreads) + " threads");
            // Pieces of odd sizes as well: the boundaries depend on the bytes alone.
            const std::size_t nPiece = nThreads == 3 ? 4093 : std::max<std::size_t>(c.input.size(), 1);
            try {
                EXPECT_TRUE(Compress(c.input, c.nLevel, nThreads, nPiece) == expected);
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
        }
    }
}

TEST(BodyCompressor, BadBlockSizesAreRefused)
{
    std::vector<unsigned char> out;
    for (const unsigned nThreads : {1u, 2u}) {
        EXPECT_THROW(MakeBodyCompressor(0, nThreads, out), std::runtime_error);
        EXPECT_THROW(MakeBodyCompressor(10, nThreads, out), std::runtime_error);
    }
}

} // namespace
