// Fitting names to a terminal's width.
#include "tools/Printable.h"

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

} // namespace
} // namespace qd4::tool
