// Fixed-width little-endian integers, the one coding of every file this
// program writes (patches, manifests, journals, signatures): the bytes are the
// same whatever the host's byte order.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace qd4 {

namespace coding_detail {

// v as its little-endian bytes lie in memory, or back.
inline std::uint32_t Little(std::uint32_t v)
{
    if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__)
        return __builtin_bswap32(v);
    return v;
}

inline std::uint64_t Little(std::uint64_t v)
{
    if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__)
        return __builtin_bswap64(v);
    return v;
}

} // namespace coding_detail

// One load or store each, at any alignment: the block decoder's walks read
// a word a step through them.
// REQUIRES: p has room for 4 (8) bytes.
inline void EncodeFixed32(unsigned char* p, std::uint32_t v)
{
    v = coding_detail::Little(v);
    std::memcpy(p, &v, sizeof v);
}

inline void EncodeFixed64(unsigned char* p, std::uint64_t v)
{
    v = coding_detail::Little(v);
    std::memcpy(p, &v, sizeof v);
}

// REQUIRES: p holds 4 (8) bytes.
inline std::uint32_t DecodeFixed32(const unsigned char* p)
{
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return coding_detail::Little(v);
}

inline std::uint64_t DecodeFixed64(const unsigned char* p)
{
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return coding_detail::Little(v);
}

// Appends the coded value to str.
inline void PutFixed32(std::string& str, std::uint32_t v)
{
    unsigned char b[4];
    EncodeFixed32(b, v);
    str.append(reinterpret_cast<const char*>(b), sizeof b);
}

inline void PutFixed64(std::string& str, std::uint64_t v)
{
    unsigned char b[8];
    EncodeFixed64(b, v);
    str.append(reinterpret_cast<const char*>(b), sizeof b);
}

// The coded value alone, for building bytes piece by piece.
inline std::string Fixed32Bytes(std::uint32_t v)
{
    std::string str;
    PutFixed32(str, v);
    return str;
}

} // namespace qd4
