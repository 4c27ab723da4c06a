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

#include <cstddef>
#include <cstdint>
#include <string>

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

inline std::uint32_t ReadLe32(const unsigned char* p)
{
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
           (std::uint32_t(p[3]) << 24);
}

inline std::int32_t ReadLeI32(const unsigned char* p)
{
    return static_cast<std::int32_t>(ReadLe32(p));
}

inline void WriteLe32(unsigned char* p, std::uint32_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

inline void AppendLe32(std::string& str, std::uint32_t v)
{
    unsigned char b[4];
    WriteLe32(b, v);
    str.append(reinterpret_cast<const char*>(b), sizeof b);
}

// The four bytes of v, for building bodies byte by byte.
inline std::string Le32Bytes(std::uint32_t v)
{
    std::string str;
    AppendLe32(str, v);
    return str;
}

struct PatchHeader {
    std::uint32_t dwMagic = 0;
    std::uint32_t dwVersion = 0;
    std::uint32_t dwExtra = 0;

    static constexpr std::size_t kSize = 12;

    static PatchHeader Decode(const unsigned char* p)
    {
        return PatchHeader{ReadLe32(p), ReadLe32(p + 4), ReadLe32(p + 8)};
    }
    void Encode(unsigned char* p) const
    {
        WriteLe32(p, dwMagic);
        WriteLe32(p + 4, dwVersion);
        WriteLe32(p + 8, dwExtra);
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
