/*
 * Tests patch discovery and how it is summed up. FindPatchChain probes a directory, through the
 * real POSIX calls, for the builds that follow the installed one. DescribePatches turns the
 * installed build and the last build found into the number and the text the run shows.
 * LastBuildFound reduces each chain to one build number, so cases compare integers. The discovery
 * fixture gives each test a scratch directory, which Touch fills with placeholder patches under
 * the names PatchFileName gives.
 */
#include "engine/run/PatchChain.h"

#include "engine/run/Version.h"
#include "platform/Posix.h"
#include "tests/TestSupport.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace qd4;
using namespace qd4::test;

namespace {

// The last build of the chain found after nCurBuild, nCurBuild when none is.
int LastBuildFound(const std::string& strDir, int nCurBuild)
{
    const std::vector<CPatchFile> chain = FindPatchChain(RealPosixCalls(), strDir, nCurBuild);
    // An empty chain maps to nCurBuild, so "nothing new" and a chain ending at the current build
    // read alike; a chain of 16, 17, 18 gives 18.
    return chain.empty() ? nCurBuild : chain.back().nBuild;
}

} // namespace

TEST(DescribePatches, ClassifiesTheLastBuildFound)
{
    // Where nFound does not exceed nCur, a row expects 0 and the no-patch text. Above it, nLast
    // equals nFound, and the text names one build or the range from nCur + 1 to nFound.
    const struct {
        int nCur, nFound, nLast;
        const char* pszInfo;
    } cases[] = {
        {15, 15, 0, "当前目录没有发现新补丁"},
        {15, 3, 0, "当前目录没有发现新补丁"},
        {15, 16, 16, "发现补丁 2.0.16"},
        {15, 18, 18, "发现补丁 2.0.16 到 2.0.18 "},
        {-5, 0, 0, "发现补丁 2.0.-4 到 2.0.0 "}, // signed: 0 is above -5
    };
    for (const auto& c : cases) {
        PatchesFound found = DescribePatches(c.nCur, c.nFound);
        EXPECT_EQ(found.nLastPatch, c.nLast) << c.nCur << " " << c.nFound;
        EXPECT_EQ(found.strPatchInfo, c.pszInfo) << c.nCur << " " << c.nFound;
    }
}

class DiscoveryTest : public ::testing::Test {
protected:
    void Touch(int nBuild) { WriteFile(m_work / PatchFileName(nBuild), "x"); }

    CScratchDir m_work;
};

TEST_F(DiscoveryTest, FindsTheUnbrokenRunAfterTheInstalledBuild)
{
    EXPECT_EQ(LastBuildFound(m_work.Path(), 15), 15);
    Touch(17);
    // Probing stops at the first build with no file, so 17 stays out of reach until 16 exists.
    EXPECT_EQ(LastBuildFound(m_work.Path(), 15), 15) << "a gap at 16 hides 17";
    Touch(16);
    Touch(18);
    EXPECT_EQ(LastBuildFound(m_work.Path(), 15), 18);
    EXPECT_EQ(LastBuildFound(m_work.Path(), 16), 18);
    std::filesystem::create_directory(m_work / PatchFileName(19));
    // Only the presence of the name is probed, not what kind of entry it is.
    EXPECT_EQ(LastBuildFound(m_work.Path(), 15), 19) << "a directory named like a patch counts as present";
}

TEST_F(DiscoveryTest, FindsPatchFilesWhateverTheirCase)
{
    WriteFile(m_work / "Patch2.0.16.QD4", "x");
    WriteFile(m_work / "PATCH2.0.17.qd4", "x");
    EXPECT_EQ(LastBuildFound(m_work.Path(), 15), 17);
}

// The probe follows links, as opening the patch does.
TEST_F(DiscoveryTest, ALinkCountsAsThePatchItLeadsTo)
{
    const struct {
        const char* pszWhat;
        const char* pszLink;
        bool bTargetThere;
        int nLast;
    } cases[] = {
        {"a link to a patch file", "patch2.0.16.qd4", true, 16},
        {"a dangling link", "patch2.0.16.qd4", false, 15},
        {"a link to a patch file, named in another case", "Patch2.0.16.QD4", true, 16},
        {"a dangling link, named in another case", "Patch2.0.16.QD4", false, 15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        CScratchDir work;
        const std::string strTarget = m_work / "elsewhere.qd4";
        // The target is removed first, so a file left by an earlier case cannot make a dangling
        // link resolve.
        std::filesystem::remove(strTarget);
        if (c.bTargetThere)
            WriteFile(strTarget, "x");
        std::filesystem::create_symlink(strTarget, work / c.pszLink);
        EXPECT_EQ(LastBuildFound(work.Path(), 15), c.nLast);
    }
}

TEST_F(DiscoveryTest, LooksOnlyInThePatchDirectory)
{
    CScratchDir game;
    WriteFile(game / PatchFileName(16), "x");
    const CWorkingDir cwd(game.Path());
    EXPECT_EQ(LastBuildFound(m_work.Path(), 15), 15);
}

TEST_F(DiscoveryTest, StopsAfter999Probes)
{
    for (int b = 1; b <= 1000; ++b)
        Touch(b);
    // Builds 1 to 1000 all exist. From 0, the probes for 1 to 999 stop there, giving 999; from 1,
    // the 999 probes cover 2 to 1000.
    EXPECT_EQ(LastBuildFound(m_work.Path(), 0), 999);
    EXPECT_EQ(LastBuildFound(m_work.Path(), 1), 1000);
}
