// What the patch tools know of the bzip2 stream format itself: "BZh" and a
// level digit, then blocks, each opening with a 48-bit magic and its CRC at
// any bit offset, then an end marker (another 48-bit magic) with the CRC of
// the whole stream, then zero bits to the next byte. Bits are most
// significant first.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qd4::bz2 {

constexpr std::size_t kHeaderBytes = 4; // "BZh" and the level digit
constexpr std::uint64_t kBlockMagic = 0x314159265359ull;
constexpr std::uint64_t kEndMagic = 0x177245385090ull;
constexpr std::uint64_t kMagicMask = (std::uint64_t(1) << 48) - 1;
constexpr std::uint64_t kMagicBits = 48;
constexpr std::uint64_t kCrcBits = 32;

// The stream's CRC after one more block.
inline std::uint32_t CombineCrc(std::uint32_t dwStreamCrc, std::uint32_t dwBlockCrc)
{
    return ((dwStreamCrc << 1) | (dwStreamCrc >> 31)) ^ dwBlockCrc;
}

// The bits [nBit, nBit + nCount) of p, nCount <= 32, most significant first.
inline std::uint32_t BitsAt(const unsigned char* p, std::uint64_t nBit, unsigned nCount)
{
    std::uint64_t v = 0;
    for (unsigned i = 0; i < nCount; ++i) {
        const std::uint64_t b = nBit + i;
        v = (v << 1) | ((p[b / 8] >> (7 - b % 8)) & 1u);
    }
    return static_cast<std::uint32_t>(v);
}

} // namespace qd4::bz2
