// Within one patch, names that earlier records created are found whatever
// their case, as they are on the game's home platform, although each
// directory is read only once.
#include "engine/format/PatchReader.h"
#include "engine/format/PatchWriter.h"
#include "tests/SessionRun.h"
#include "tests/TestSupport.h"

#include <gtest/gtest.h>

using namespace qd4;
using namespace qd4::test;

TEST(NameLookup, FindsWhatThePatchItselfCreatedWhateverTheCase)
{
    CScratchDir work, game;
    WriteFile(game / "Maps/old.map", "old");
    const std::vector<CPatchRecord> records = {
        CPatchRecord::Add("maps/new.map", "new"),
        CPatchRecord::Add("Data/One.txt", "1"),
        CPatchRecord::Add("DATA/two.txt", "2"),
        CPatchRecord::Modify("data/ONE.TXT", 1, {{0, "X"}}),
        CPatchRecord::Add("data/Three/x", "3"),
        CPatchRecord::Add("DATA/three/Y", "4"),
        CPatchRecord::Add("data/three/y", "5"),
    };
    WritePatchFile(work / "patch2.0.5.qd4", PatchHeader{QDBZ, 0x02000005, 0}, records);
    CRecordingUi ui;
    ASSERT_TRUE(ApplyPatchInSession(ui, "patch2.0.5.qd4", 0x02000005, work.Path(), game.Path() + "/"));
    EXPECT_TRUE(ui.m_messages.empty());
    EXPECT_EQ(ListTree(game.Path()),
              (std::vector<std::string>{"Data/", "Data/One.txt", "Data/Three/", "Data/Three/Y", "Data/Three/x",
                                        "Data/two.txt", "Maps/", "Maps/new.map", "Maps/old.map"}));
    EXPECT_EQ(ReadFile(game / "Data/One.txt"), "X");
    EXPECT_EQ(ReadFile(game / "Data/Three/Y"), "5");
}
