// The layout of a patch file. Everything that knows a magic number, an offset
// or a field width lives here; all integers are little-endian whatever the
// host, and fields follow each other without gaps.
//
//   file    = PatchHeader (12 bytes), then one bzip2 stream holding the body
//   body    = UpdateSec*, then a trailer of 1 to 12 bytes that nobody reads
//   UpdateSec = dwType u32, dwFinalLength u32, dwNameLength u32 (c),
//               szName c bytes (zero-terminated GBK path, '/' between levels),
//               dwDataLength u32 (f), data f bytes
//   MODI data = ModiChunk*, filling f exactly
//   ModiChunk = nSeek i32 (relative to the current position), dwCount u32 (n),
//               data n bytes
#pragma once

#include "engine/format/Coding.h"

#include <cstddef>
#include <cstdint>

namespace qd4 {

using PackedVersion = std::uint32_t;

constexpr std::uint32_t MakeFourCC(char a, char b, char c, char d)
{
    return (std::uint32_t(std::uint8_t(a)) << 24) | (std::uint32_t(std::uint8_t(b)) << 16) |
           (std::uint32_t(std::uint8_t(c)) << 8) | std::uint32_t(std::uint8_t(d));
}

constexpr std::uint32_t QDBZ = MakeFourCC('Q', 'D', 'B', 'Z'); // 0x5144425A, stored "ZBDQ"
constexpr std::uint32_t ADDF = MakeFourCC('A', 'D', 'D', 'F'); // 0x41444446, stored "FDDA"
constexpr std::uint32_t MODI = MakeFourCC('M', 'O', 'D', 'I'); // 0x4D4F4449, stored "IDOM"

struct PatchHeader {
    std::uint32_t dwMagic = 0;
    std::uint32_t dwVersion = 0;
    std::uint32_t dwExtra = 0;

    static constexpr std::size_t kSize = 12;

    static PatchHeader Decode(const unsigned char* p)
    {
        return PatchHeader{DecodeFixed32(p), DecodeFixed32(p + 4), DecodeFixed32(p + 8)};
    }
    void Encode(unsigned char* p) const
    {
        EncodeFixed32(p, dwMagic);
        EncodeFixed32(p + 4, dwVersion);
        EncodeFixed32(p + 8, dwExtra);
    }
};

// Offsets within one UpdateSec record; c is dwNameLength.
namespace UpdateSec {
constexpr std::size_t kTypeOffset = 0;
constexpr std::size_t kFinalLengthOffset = 4;
constexpr std::size_t kNameLengthOffset = 8;
constexpr std::size_t kNameOffset = 12;
constexpr std::size_t DataLengthOffset(std::uint32_t c) { return 12 + std::size_t(c); }
constexpr std::size_t DataOffset(std::uint32_t c) { return 16 + std::size_t(c); }
// A record occupies 16 + c + f bytes.
constexpr std::size_t kFixedSize = 16;
// The largest record a reader holds: libbz2 counts in signed 32-bit.
constexpr std::uint64_t kMaxRecordSize = 0x7FFFFFFF;
} // namespace UpdateSec

namespace ModiChunk {
constexpr std::size_t kSeekOffset = 0;
constexpr std::size_t kCountOffset = 4;
constexpr std::size_t kDataOffset = 8;
constexpr std::size_t kHeadSize = 8;
} // namespace ModiChunk

} // namespace qd4
