// The dry run reads the game directory only beneath the descriptor that its
// session holds: a directory swapped in under the path afterwards is never
// looked at.
#include "tools/DryRun.h"

#include "engine/run/GameDir.h"
#include "tests/ChainPatches.h"
#include "tests/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace qd4::test {
namespace {

TEST(DryRun, PlansAgainstTheDirectoryHeldEvenWhenAnotherTakesItsPath)
{
    const CScratchDir patches;
    WriteChain(patches.Path(), 16, 16); // adds build16.txt, rewrites version.txt
    const CScratchDir root;
    const std::string strChosen = root / "game";
    std::filesystem::create_directory(strChosen);
    WriteUpdateIni(strChosen, "2.0.15");
    WriteFile(strChosen + "/version.txt", "2.0.15");
    const std::string strOther = root / "other";
    std::filesystem::create_directory(strOther);
    WriteFile(strOther + "/build16.txt", "not the player's");

    CRecordingUi ui;
    const std::optional<CGameDirState> state = ExamineGameDir(ui, patches.Path(), strChosen, nullptr, TestOptions());
    ASSERT_TRUE(state);
    std::filesystem::rename(strChosen, root / "game.moved");
    std::filesystem::rename(strOther, strChosen);

    testing::internal::CaptureStdout();
    const int nExit = tool::RunDryRun(*state->pSession, state->chain);
    const std::string strOut = testing::internal::GetCapturedStdout();

    EXPECT_EQ(nExit, 0);
    EXPECT_EQ(strOut.rfind("patch2.0.16.qd4: writes ", 0), 0u) << strOut;
    for (const char* pszLine : {"\n  add     build16.txt\n", "\n  replace version.txt\n"})
        EXPECT_NE(strOut.find(pszLine), std::string::npos) << pszLine << " in:\n" << strOut;
    EXPECT_NE(strOut.find("peak extra space "), std::string::npos) << strOut;
}

} // namespace
} // namespace qd4::test
