/*
 * Checks the version text rules: ParseVersion packs "major.minor.build" into one number, and
 * PatchFileName and FormatGameInfo build texts from a build number. ReadInstalledVersion reads
 * Version from a folder's update.ini. Each case streams its input, so a failure names it.
 */
#include "engine/run/Version.h"
#include "platform/Posix.h"
#include "tests/TestSupport.h"

#include <gtest/gtest.h>

using namespace qd4;
using namespace qd4::test;

// From the cases, the major and minor each keep their low byte in the top two bytes, and the build
// keeps its low 16 bits. So 70000 (0x11170) becomes 0x1170, and 258 becomes 2. Leading blanks and
// a sign are accepted, and any text after the third number is ignored. Any text that fails to
// parse yields 0x01000000, which is also what "1.0.0" packs to.
TEST(ParseVersion, PacksThreeNumbersAndRejectsEverythingElse)
{
    const struct {
        const char* pszText;
        PackedVersion nExpected;
    } cases[] = {
        {"2.0.15", 0x0200000F},
        {"3.1.70000", 0x03011170},
        {"2.0.-1", 0x0200FFFF},
        {"258.0.0", 0x02000000},
        {"2.0.15 beta", 0x0200000F},
        {"2.0.15.7", 0x0200000F},
        {" 2. 0.+15", 0x0200000F},
        {"2.0.4294967311", 0x0200000F}, // 2^32 + 15 keeps its low bits
        {"1.0.0", 0x01000000},
        {"2.0", 0x01000000},
        {"2 .0.15", 0x01000000},
        {"2.0.x", 0x01000000},
        {"2.0.-", 0x01000000},
        {"abc", 0x01000000},
        {"", 0x01000000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParseVersion(c.pszText), c.nExpected) << '"' << c.pszText << '"';
    // BuildOf returns the low 16 bits: 70000 gives 4464, and -1 gives 65535.
    EXPECT_EQ(BuildOf(ParseVersion("2.0.70000")), 4464);
    EXPECT_EQ(BuildOf(ParseVersion("2.0.-1")), 65535);
}

TEST(PatchTexts, NamesAndGameInformation)
{
    EXPECT_EQ(PatchFileName(16), "patch2.0.16.qd4");
    // The file name keeps the full build, with no 16-bit cut.
    EXPECT_EQ(PatchFileName(65536), "patch2.0.65536.qd4");
    EXPECT_EQ(FormatGameInfo(15), "你当前版本是 2.0.15");
}

TEST(ReadInstalledVersion, ReadsUpdateIniOfTheDirectory)
{
    CScratchDir game;
    EXPECT_EQ(ReadInstalledVersion(RealPosixCalls(), game.Path()), "");
    // The file is found as "Update.INI" with CRLF line ends.
    WriteFile(game / "Update.INI", "[Setting]\r\nVersion=2.0.15\r\n");
    EXPECT_EQ(ReadInstalledVersion(RealPosixCalls(), game.Path()), "2.0.15") << "the name matches whatever its case";
    EXPECT_EQ(ReadInstalledVersion(RealPosixCalls(), game.Path() + "/"), "2.0.15");
    // A missing key gives back the default passed in.
    EXPECT_EQ(ReadSettingString(RealPosixCalls(), game.Path(), "Missing", "dflt"), "dflt");

    CWorkingDir cwd(game.Path());
    EXPECT_EQ(ReadInstalledVersion(RealPosixCalls(), ""), "2.0.15") << "the empty text means the working directory";
}
