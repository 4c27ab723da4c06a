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

// The user-defined areas map both ways to the private-use characters that
// Windows' code page 936 gives them, row by row.
TEST(GbkConversion, UserDefinedAreasAreThePrivateUseCharactersOfCodePage936)
{
    const struct {
        const char* pszGbk;
        char32_t c;
    } cases[] = {
        {"\xAA\xA1", 0xE000}, {"\xAA\xFE", 0xE05D}, {"\xAB\xA1", 0xE05E}, {"\xAF\xFE", 0xE233},
        {"\xF8\xA1", 0xE234}, {"\xFE\xFE", 0xE4C5}, {"\xA1\x40", 0xE4C6}, {"\xA1\x7E", 0xE504},
        {"\xA1\x80", 0xE505}, {"\xA1\xA0", 0xE525}, {"\xA2\x40", 0xE526}, {"\xA7\xA0", 0xE765},
    };
    const auto utf8 = [](char32_t c) {
        return std::string{static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                           static_cast<char>(0x80 | (c & 0x3F))};
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(std::to_string(tc.c));
        EXPECT_EQ(GbkToUtf8(tc.pszGbk), std::optional<std::string>(utf8(tc.c)));
        EXPECT_EQ(Utf8ToGbk(utf8(tc.c)), std::optional<std::string>(tc.pszGbk));
    }
    // Among other text, after a one-byte 0x80 and beside pairs iconv knows.
    const std::string strGbk = "a\xAA\xA1\xCA\xFD\x80\xFE\xFE/\xA1\x7E.dat";
    const std::string strUtf8 = "a" + utf8(0xE000) + "数€" + utf8(0xE4C5) + "/" + utf8(0xE504) + ".dat";
    EXPECT_EQ(GbkToUtf8(strGbk), std::optional<std::string>(strUtf8));
    EXPECT_EQ(Utf8ToGbk(strUtf8), std::optional<std::string>(strGbk));
    // Beside the areas: trail 0x7F is no character; U+E766 is none of them.
    EXPECT_FALSE(GbkToUtf8("\xA1\x7F"));
    EXPECT_FALSE(Utf8ToGbk(utf8(0xE766)));
    EXPECT_FALSE(GbkToUtf8("\xAA\xA1\xFF\xFF"));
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

// Spellings that Windows resolves to one file share one key; ".." stays for
// the caller to refuse.
TEST(SameFileKey, OneKeyForEverySpellingOfAFile)
{
    const struct {
        const char* pszA;
        const char* pszB;
        bool bSame;
    } cases[] = {
        {"data/a.txt", "DATA\\A.TXT", true},
        {"data/a.txt", "data. /./a.txt. ", true},
        {"data/a.txt", "/data//a.txt", true},
        {"data/a.txt", "data/a.txt/..", false},
        {"data/a.txt", "data/a..txt", false},
        {"data/a.txt", "data/ a.txt", false},
        {"dätä", "DÄTÄ", false}, // only ASCII letters fold
    };
    for (const auto& c : cases)
        EXPECT_EQ(SameFileKey(c.pszA) == SameFileKey(c.pszB), c.bSame) << c.pszA << " | " << c.pszB;
    EXPECT_EQ(WindowsLevels("a/../b. /."), (std::vector<std::string>{"a", "..", "b"}));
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
