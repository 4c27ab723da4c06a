// libFuzzer target: our own bzip2 block decoder against libbz2. The input's
// first byte chooses the level (1 to 9), a kind of damage and whether the
// data is copied to past a block's size (at level 1 or 2), the next four
// where the damage goes, the rest is data. The data is compressed by libbz2,
// damaged, and then:
//   - decoded by libbz2 in one piece;
//   - split into blocks at the magics and decoded by bz2::CBlock alone. Each
//     block it accepts must be what libbz2 put out at that place, whole; an
//     undamaged stream must be accepted block by block to its end;
//   - decoded by the body decoder on two threads, where each hides one
//     block's walk behind the next one's symbols (the patch fuzzer takes
//     three, where they do not), which must give libbz2's bytes and stop
//     where it stops.
#include "engine/format/BlockDecoder.h"
#include "engine/format/Bz2Block.h"
#include "engine/format/Bz2Format.h"
#include "platform/Posix.h"

#include <bzlib.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

using namespace qd4;

namespace {

// The oracle's own loops are not the code under test: no coverage counters
// or comparison traces in them, which cost a third of the time.
#define QD4_NO_COVERAGE __attribute__((no_sanitize("coverage")))

[[noreturn]] void Fail(const std::string& strWhat)
{
    std::fprintf(stderr, "qd4fuzz_blocks: %s\n", strWhat.c_str());
    std::abort();
}

const unsigned char* Bytes(const std::string& s)
{
    return reinterpret_cast<const unsigned char*>(s.data());
}

struct CLibbz2Output {
    std::string bytes;
    bool bEnded = false;
};

CLibbz2Output DecodeWithLibbz2(const std::string& stream)
{
    CLibbz2Output out;
    bz_stream strm{};
    if (BZ2_bzDecompressInit(&strm, 0, 0) != BZ_OK)
        Fail("BZ2_bzDecompressInit failed");
    strm.next_in = const_cast<char*>(stream.data());
    strm.avail_in = static_cast<unsigned>(stream.size());
    char buf[65536];
    for (;;) {
        strm.next_out = buf;
        strm.avail_out = sizeof buf;
        const int nCode = BZ2_bzDecompress(&strm);
        out.bytes.append(buf, sizeof buf - strm.avail_out);
        if (nCode == BZ_STREAM_END)
            out.bEnded = true;
        if (nCode != BZ_OK || (strm.avail_in == 0 && strm.avail_out != 0))
            break;
    }
    BZ2_bzDecompressEnd(&strm);
    return out;
}

// Every magic's first bit, and whether it is the end marker's.
QD4_NO_COVERAGE std::vector<std::pair<std::uint64_t, bool>> Magics(const std::string& stream)
{
    std::vector<std::pair<std::uint64_t, bool>> magics;
    std::uint64_t v = 0;
    for (std::size_t j = 0; j < stream.size(); ++j) {
        v = (v << 8) | Bytes(stream)[j];
        if (j < 6)
            continue;
        for (int s = 7; s >= 0; --s) {
            const std::uint64_t w = (v >> s) & bz2::kMagicMask;
            const std::uint64_t nAt = 8 * (j + 1) - static_cast<std::uint64_t>(s) - bz2::kMagicBits;
            if (nAt >= 32 && (w == bz2::kBlockMagic || w == bz2::kEndMagic))
                magics.emplace_back(nAt, w == bz2::kEndMagic);
        }
    }
    return magics;
}

void CheckBlocks(const std::string& stream, const CLibbz2Output& theirs, bool bIntact)
{
    if (stream.size() < 4 || stream.compare(0, 3, "BZh") != 0 || stream[3] < '1' || stream[3] > '9')
        return;
    bz2::CBlock block;
    std::string ours;
    std::string piece(70000, '\0');
    std::uint64_t nStart = 32;
    bool bReachedEnd = false;
    for (const auto& [nBit, bEnd] : Magics(stream)) {
        if (nBit == 32 && bEnd) // a stream of no block
            bReachedEnd = true;
        if (nBit <= nStart)
            continue;
        if (!block.Decode(Bytes(stream), stream.size(), nStart, nBit, static_cast<unsigned>(stream[3] - '0')))
            continue;
        const std::size_t nBefore = ours.size();
        while (!block.Done())
            ours.append(piece, 0, block.Produce(reinterpret_cast<unsigned char*>(piece.data()), piece.size()));
        // libbz2 puts out a block's bytes before it finds it damaged, so what
        // it put out must go on with this block, whole.
        if (ours.size() > theirs.bytes.size() ||
            theirs.bytes.compare(nBefore, ours.size() - nBefore, ours, nBefore) != 0)
            Fail("the block accepted at bit " + std::to_string(nStart) + " is not what libbz2 put out");
        nStart = nBit;
        if (bEnd) {
            bReachedEnd = true;
            break;
        }
    }
    if (bIntact && (!bReachedEnd || ours != theirs.bytes))
        Fail("a sound stream was not accepted block by block to its end");
}

struct CBodyOutput {
    std::string bytes;
    bool bEnded = false;
};

CBodyOutput DecodeWithThreads(const std::string& stream)
{
    const int fd = ::memfd_create("qd4fuzz-blocks", MFD_CLOEXEC);
    if (fd < 0 || ::write(fd, stream.data(), stream.size()) != static_cast<ssize_t>(stream.size()))
        Fail("cannot write the stream to a memory file");
    CBodyOutput out;
    {
        const std::unique_ptr<IBodyDecoder> pDecoder = MakeBodyDecoder(RealPosixCalls(), fd, 0, stream.size(), 2);
        std::string piece(50000, '\0');
        for (;;) {
            const std::size_t n = pDecoder->Read(piece.data(), piece.size());
            out.bytes.append(piece, 0, n);
            if (n < piece.size())
                break;
        }
        out.bEnded = pDecoder->Ended();
    }
    ::close(fd);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    if (nSize < 5)
        return 0;
    unsigned nLevel = 1 + pData[0] % 9;
    const unsigned nDamage = (pData[0] / 9) % 4;
    std::uint32_t nWhere;
    std::memcpy(&nWhere, pData + 1, 4);
    std::string data(reinterpret_cast<const char*>(pData) + 5, nSize - 5);
    // One input in 64 is copied, each copy a little different, to past a
    // block's size at level 1 or 2, so that full blocks and their ends are
    // reached; more would cost more than all the others.
    if (pData[0] >= 252 && !data.empty()) {
        nLevel = 1 + nLevel % 2;
        const std::string one = data;
        for (unsigned k = 1; data.size() < 100000 * nLevel + 20000; ++k)
            data += static_cast<char>(k) + one;
    }

    std::string stream(data.size() + data.size() / 100 + 600, '\0');
    unsigned nStream = static_cast<unsigned>(stream.size());
    if (BZ2_bzBuffToBuffCompress(stream.data(), &nStream, const_cast<char*>(data.data()),
                                 static_cast<unsigned>(data.size()), static_cast<int>(nLevel), 0, 0) != BZ_OK)
        Fail("cannot compress");
    stream.resize(nStream);

    const std::uint64_t nBit = 32 + nWhere % (8 * (stream.size() - 4));
    switch (nDamage) {
    case 0: break;
    case 1: stream[nBit / 8] = static_cast<char>(stream[nBit / 8] ^ (0x80 >> (nBit % 8))); break;
    case 2: stream.resize(nBit / 8); break;
    default:
        // Two bits flipped close together: a length or a selector nudged.
        stream[nBit / 8] = static_cast<char>(stream[nBit / 8] ^ (0x80 >> (nBit % 8)));
        if (nBit / 8 + 1 < stream.size())
            stream[nBit / 8 + 1] = static_cast<char>(stream[nBit / 8 + 1] ^ (nWhere >> 24));
        break;
    }

    const CLibbz2Output theirs = DecodeWithLibbz2(stream);
    if (nDamage == 0 && !theirs.bEnded)
        Fail("libbz2 refused libbz2's own stream");
    CheckBlocks(stream, theirs, nDamage == 0);
    const CBodyOutput threads = DecodeWithThreads(stream);
    if (threads.bytes != theirs.bytes || threads.bEnded != theirs.bEnded)
        Fail("the body decoder on two threads differs from libbz2: " + std::to_string(threads.bytes.size()) + " against " +
             std::to_string(theirs.bytes.size()) + " bytes");
    return 0;
}
