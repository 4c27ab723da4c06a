// Text made safe for a terminal, and fitted to its width.
#include "tools/Printable.h"

#include "engine/Messages.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace qd4::tool {
namespace {

TEST(PrintableTest, ElideMiddleKeepsTheStartAndTheEndOfALongName)
{
    const struct {
        const char* pszText;
        std::size_t nColumns;
        const char* pszShown;
    } cases[] = {
        {"patch2.0.16.qd4 data/a.pak", 40, "patch2.0.16.qd4 data/a.pak"},
        {"patch2.0.16.qd4 data/maps/level01/terrain.pak", 30, "patch2.0.16.qd...1/terrain.pak"},
        // Characters beyond ASCII take two columns and are never cut.
        {"patch2.0.16.qd4 数据/地图/第一关/地形.pak", 24, "patch2.0.16..../地形.pak"},
        {"abcdefgh", 3, "abc"},
    };
    for (const auto& c : cases) {
        const std::string strShown = ElideMiddle(c.pszText, c.nColumns);
        EXPECT_EQ(strShown, c.pszShown) << c.pszText;
        EXPECT_LE(ColumnsOf(strShown), c.nColumns) << c.pszText;
    }
}

// Only the program's own closing lines keep the break before them; a break
// that came with a name stays escaped, even at its end.
TEST(PrintableTest, KeepsOnlyTheProgramsOwnLineBreaks)
{
    const std::string strKey = "/home/p/.config/qd4patch/trusted-keys/Bad.PUB";
    const struct {
        std::string strText;
        std::string strShown;
    } cases[] = {
        {TrustedKeyBadText(strKey, 0), TrustedKeyBadText(strKey, 0)},
        {TrustedKeyBadText(strKey, EACCES), TrustedKeyBadText(strKey, EACCES)},
        {TrustedKeyBadText(strKey, ELOOP), TrustedKeyBadText(strKey, ELOOP)},
        {TrustedKeyBadText("a\nb", EIO), TrustedKeyBadText("a\\x0ab", EIO)},
        {"name\n", "name\\x0a"},
        {"name\n原因：伪造的原因。", "name\\x0a原因：伪造的原因。"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Printable(c.strText, true), c.strShown) << c.strText;
}

} // namespace
} // namespace qd4::tool
