#include "platform/FileName.h"
#include "platform/Posix.h"
#include "tests/TestSupport.h"

#include <gtest/gtest.h>

using namespace qd4;
using namespace qd4::test;

TEST(GbkConversion, RoundTripsAndRejectsInvalidText)
{
    const std::string strGbk = "\xCA\xFD\xBE\xDD/\xB5\xD8\xCD\xBC.dat"; // 数据/地图.dat
    EXPECT_EQ(GbkToUtf8(strGbk), std::optional<std::string>("数据/地图.dat"));
    EXPECT_EQ(Utf8ToGbk("数据/地图.dat"), std::optional<std::string>(strGbk));
    EXPECT_EQ(GbkToUtf8("plain.dat"), std::optional<std::string>("plain.dat"));
    EXPECT_FALSE(GbkToUtf8("\xCA"));           // a lead byte without its second byte
    EXPECT_FALSE(GbkToUtf8("\xFF\xFF"));       // not a GBK character
    EXPECT_FALSE(Utf8ToGbk("\xF0\x9F\x98\x80")); // an emoji GBK cannot hold
}

TEST(GbkConversion, SecondByteBackslashIsNotASeparator)
{
    // 乗 is 81 5C in GBK: its second byte is the byte of a backslash.
    std::optional<std::string> strUtf8 = GbkToUtf8("a\\\x81\x5C.dat");
    ASSERT_TRUE(strUtf8);
    EXPECT_EQ(SplitPathComponents(*strUtf8), (std::vector<std::string>{"a", *GbkToUtf8("\x81\x5C.dat")}));
}

TEST(SplitPathComponents, SplitsOnBothSeparatorsAndDropsEmptyOnes)
{
    EXPECT_EQ(SplitPathComponents("/data//maps\\a.map"), (std::vector<std::string>{"data", "maps", "a.map"}));
    EXPECT_TRUE(SplitPathComponents("/\\/").empty());
}

TEST(FindEntryIgnoringCase, PrefersTheExactNameThenAnyCase)
{
    CScratchDir dir;
    EXPECT_FALSE(FindEntryIgnoringCase(RealPosixCalls(), dir.Path(), "data"));
    WriteFile(dir / "Data/x", "");
    EXPECT_EQ(FindEntryIgnoringCase(RealPosixCalls(), dir.Path(), "DATA"), std::optional<std::string>("Data"));
    EXPECT_EQ(ResolveEntry(RealPosixCalls(), dir.Path(), "data"), dir / "Data");
    WriteFile(dir / "data", "");
    EXPECT_EQ(FindEntryIgnoringCase(RealPosixCalls(), dir.Path(), "data"), std::optional<std::string>("data"));
    EXPECT_EQ(FindEntryIgnoringCase(RealPosixCalls(), dir.Path(), "DATA"), std::optional<std::string>("Data")) << "first in name order";
    EXPECT_EQ(ResolveEntry(RealPosixCalls(), dir.Path() + "/", "new.txt"), dir / "new.txt");
    EXPECT_FALSE(FindEntryIgnoringCase(RealPosixCalls(), dir.Path(), "dätä")) << "only ASCII letters fold";
}
