// Fixed-width little-endian integers, the one coding of every file this
// program writes (patches, manifests, journals, signatures): the bytes are the
// same whatever the host's byte order.
#pragma once

#include <cstdint>
#include <string>

namespace qd4 {

// REQUIRES: p has room for 4 (8) bytes.
inline void EncodeFixed32(unsigned char* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

inline void EncodeFixed64(unsigned char* p, std::uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// REQUIRES: p holds 4 (8) bytes.
inline std::uint32_t DecodeFixed32(const unsigned char* p)
{
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

inline std::uint64_t DecodeFixed64(const unsigned char* p)
{
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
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
