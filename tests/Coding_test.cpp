// The little-endian coding against bytes written out by hand: a round trip
// alone would pass with both directions wrong the same way.
#include "engine/format/Coding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

using namespace qd4;

TEST(Coding, FixedWidthIntegersAreLittleEndian)
{
    const struct {
        std::uint64_t nValue;
        std::string strBytes32; // the low 32 bits
        std::string strBytes64;
    } cases[] = {
        {0, std::string(4, '\0'), std::string(8, '\0')},
        {0x5144425A, "ZBDQ", std::string("ZBDQ\0\0\0\0", 8)},
        {0x0102030405060708, "\x08\x07\x06\x05", "\x08\x07\x06\x05\x04\x03\x02\x01"},
        {0xFFFFFFFF80FF7F01, "\x01\x7F\xFF\x80", "\x01\x7F\xFF\x80\xFF\xFF\xFF\xFF"},
    };
    for (const auto& c : cases) {
        const auto n32 = static_cast<std::uint32_t>(c.nValue);
        std::string str32;
        PutFixed32(str32, n32);
        EXPECT_EQ(str32, c.strBytes32) << std::hex << c.nValue;
        EXPECT_EQ(Fixed32Bytes(n32), c.strBytes32);
        EXPECT_EQ(DecodeFixed32(reinterpret_cast<const unsigned char*>(c.strBytes32.data())), n32);

        std::string str64;
        PutFixed64(str64, c.nValue);
        EXPECT_EQ(str64, c.strBytes64) << std::hex << c.nValue;
        EXPECT_EQ(DecodeFixed64(reinterpret_cast<const unsigned char*>(c.strBytes64.data())), c.nValue);
    }
}
