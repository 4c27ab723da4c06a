/*
 * Checks GetPrivateProfileString, read through the real system calls, against a table of ini
 * texts. Each text is written in turn to the same scratch file, which is then searched for Version
 * in section Setting with "dflt" as the default. The cases pin down section and key matching,
 * quotes, comments, which match wins, the cutting of long values and the 64 KiB read bound; a
 * missing file gives the default.
 */
#include "platform/Profile.h"
#include "platform/Posix.h"
#include "tests/TestSupport.h"

#include <gtest/gtest.h>

using namespace qd4;
using namespace qd4::test;

namespace {

// A section line and a comment that bring the text to nLength bytes.
std::string PaddedTo(std::size_t nLength)
{
    const std::string strHead = "[Setting]\n;";
    // The result is exactly nLength bytes: the 11-byte head, nLength - 12 'x's and the newline, so
    // nLength must be at least 12. PaddedTo(65521) plus the 15-byte line "Version=2.0.15\n" ends
    // at byte 65536, exactly 64 KiB; with PaddedTo(65523) that line ends two bytes past it.
    return strHead + std::string(nLength - strHead.size() - 1, 'x') + "\n";
}

} // namespace

TEST(GetPrivateProfileString, FollowsTheRulesOfAPlayersFile)
{
    const struct {
        const char* pszWhat;
        std::string strFile;
        const char* pszExpected;
    } cases[] = {
        {"plain", "[Setting]\nVersion=2.0.15\n", "2.0.15"},
        {"CRLF", "[Setting]\r\nVersion=2.0.15\r\n", "2.0.15"},
        {"byte-order mark", "\xEF\xBB\xBF[Setting]\nVersion=2.0.15", "2.0.15"},
        {"case of names", "[setting]\nVERSION=2.0.15\n", "2.0.15"},
        {"blanks", "  [ Setting ]  \n  Version =  2.0.15  \n", "2.0.15"},
        {"double quotes", "[Setting]\nVersion=\"2.0.15\"\n", "2.0.15"},
        {"single quotes", "[Setting]\nVersion='2.0.15'\n", "2.0.15"},
        {"unmatched quote kept", "[Setting]\nVersion=\"2.0.15\n", "\"2.0.15"},
        {"comment", "[Setting]\n;Version=1.0.0\nVersion=2.0.15\n", "2.0.15"},
        {"semicolon inside a value", "[Setting]\nVersion=2.0.15 ;x\n", "2.0.15 ;x"},
        {"first match wins", "[Setting]\nVersion=2.0.15\nVersion=2.0.16\n", "2.0.15"},
        {"other section", "[Other]\nVersion=1.0.0\n[Setting]\nVersion=2.0.15\n", "2.0.15"},
        {"key in another section only", "[Other]\nVersion=1.0.0\n", "dflt"},
        {"key in a second section of the name only", "[Setting]\nOther=1\n[Other]\n[setting]\nVersion=2.0.15\n",
         "dflt"},
        {"first section of the name wins", "[Setting]\nVersion=2.0.15\n[Setting]\nVersion=2.0.16\n", "2.0.15"},
        {"no section", "Version=2.0.15\n", "dflt"},
        {"empty value", "[Setting]\nVersion=\n", ""},
        {"long value cut", "[Setting]\nVersion=" + std::string(2000, 'v') + "\n", nullptr},
        // Only the first 64 KiB are read; the line that ends at the bound is
        // whole, the one that crosses it is dropped rather than cut short.
        {"value ending at the bound", PaddedTo(65521) + "Version=2.0.15\n;more\n", "2.0.15"},
        {"value crossing the bound", PaddedTo(65523) + "Version=2.0.15\n;more\n", "dflt"},
        {"value past the bound", PaddedTo(70000) + "Version=2.0.15\n", "dflt"},
    };
    CScratchDir dir;
    for (const auto& c : cases) {
        WriteFile(dir / "update.ini", c.strFile);
        std::string strValue = GetPrivateProfileString(RealPosixCalls(), "Setting", "Version", "dflt", dir / "update.ini");
        // A null expectation marks the long-value case, where the 2000 'v's must come back as
        // 1023.
        if (c.pszExpected)
            EXPECT_EQ(strValue, c.pszExpected) << c.pszWhat;
        else
            EXPECT_EQ(strValue, std::string(1023, 'v')) << c.pszWhat;
    }
    EXPECT_EQ(GetPrivateProfileString(RealPosixCalls(), "Setting", "Version", "dflt", dir / "missing.ini"), "dflt");
}
