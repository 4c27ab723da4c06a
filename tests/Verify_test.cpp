// qd4tool verify and list against a made patch's manifest.
#include "engine/format/Manifest.h"
#include "tests/TestSupport.h"
#include "tools/PatchList.h"
#include "tools/PatchMaker.h"
#include "tools/Verify.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>

namespace qd4::test {
namespace {

namespace fs = std::filesystem;
using CJson = nlohmann::json;

// A substring test, for checking one line inside larger command output.
bool Holds(const std::string& str, const std::string& strPart)
{
    return str.find(strPart) != std::string::npos;
}

// Build 16 made from build 15, installed in game/ as build 16 installs.
class VerifyTest : public ::testing::Test {
protected:
    // Both builds hold kept.bin from the same seed, so it is identical in both. Build 16 changes
    // update.ini and adds Game.exe and an empty file, so its manifest lists 4 files. The patch
    // goes to patches/, and the new tree is copied to game/ as the installation under test.
    VerifyTest()
    {
        WriteFile(m_scratch / "old/update.ini", "[Setting]\nVersion=2.0.15\n");
        WriteFile(m_scratch / "old/data/kept.bin", RandomBytes(3000, 1));
        WriteFile(m_scratch / "new/update.ini", "[Setting]\nVersion=2.0.16\n");
        WriteFile(m_scratch / "new/data/kept.bin", RandomBytes(3000, 1));
        WriteFile(m_scratch / "new/Game.exe", RandomBytes(5000, 2));
        WriteFile(m_scratch / "new/empty.txt", "");
        tool::CMakeOptions options;
        options.strOldDir = m_scratch / "old";
        options.strNewDir = m_scratch / "new";
        options.nBuild = 16;
        options.strOutput = m_scratch / "patches/patch2.0.16.qd4";
        fs::create_directory(m_scratch / "patches");
        tool::MakePatch(options);
        fs::copy(m_scratch / "new", Game(""), fs::copy_options::recursive);
    }

    // Paths inside the installed game folder; Game("") gives the folder itself.
    std::string Game(const std::string& strName) const { return m_scratch / ("game/" + strName); }

    struct CResult {
        int nStatus;
        std::string strOut;
        std::string strErr;
    };
    // strPatchDir empty: the default folders.
    CResult Verify(bool bJson = false, std::optional<std::string> strPatchDir = std::nullopt)
    {
        tool::CVerifyRequest request;
        // An empty string is passed through unchanged, unlike nullopt, which selects the scratch
        // patches folder. So Verify(false, "") exercises the default search.
        request.strPatchDir = strPatchDir.value_or(m_scratch / "patches");
        request.strGameDir = Game("");
        request.bJson = bJson;
        std::ostringstream out, err;
        // Both streams are captured as text, so tests can match exact output and parse the JSON.
        const int nStatus = tool::VerifyInstallation(request, out, err);
        return {nStatus, out.str(), err.str()};
    }

    CScratchDir m_scratch;
};

// Verify looks only at the files the manifest lists and matches their names regardless of case, so
// extra saves and a renamed exe pass.
TEST_F(VerifyTest, ACleanInstallationMatches)
{
    // A file the build does not list, and a listed one in another case, are
    // no difference.
    WriteFile(Game("saves/slot1.sav"), "mine");
    fs::rename(Game("Game.exe"), Game("GAME.EXE"));
    const CResult result = Verify();
    EXPECT_EQ(result.nStatus, 0) << result.strErr;
    EXPECT_TRUE(Holds(result.strOut, "version 2.0.16, 4 files of patch2.0.16.qd4; all match\n")) << result.strOut;
    EXPECT_EQ(result.strErr, "");

    const CResult json = Verify(true);
    EXPECT_EQ(json.nStatus, 0);
    // A clean run gives ok true, an empty problems array and a null error.
    const CJson doc = CJson::parse(json.strOut);
    EXPECT_EQ(doc["ok"], true);
    EXPECT_EQ(doc["problems"], CJson::array());
    EXPECT_EQ(doc["error"], nullptr);
}

// Without --patches, as status and apply: the working directory, then the
// game directory.
TEST_F(VerifyTest, FindsThePatchInTheGameDirectoryByDefault)
{
    const CScratchDir elsewhere;
    // The working directory is an empty folder, and the patch is not yet in the game folder, so
    // the first call finds no patch and returns 1.
    const CWorkingDir cwd(elsewhere.Path());
    EXPECT_EQ(Verify(false, "").nStatus, 1);
    fs::copy_file(m_scratch / "patches/patch2.0.16.qd4", Game("patch2.0.16.qd4"));
    const CResult result = Verify(false, "");
    EXPECT_EQ(result.nStatus, 0) << result.strErr;
    EXPECT_TRUE(Holds(result.strOut, "all match\n")) << result.strOut;
}

TEST_F(VerifyTest, ReportsExactlyTheFilesChangedRemovedOrTruncated)
{
    std::string strExe = ReadFile(Game("Game.exe"));
    // Flipping one bit at offset 4000 keeps the length at 5000, so only a content comparison can
    // catch it.
    strExe[4000] ^= 0x20;
    WriteFile(Game("Game.exe"), strExe);
    fs::remove(Game("empty.txt"));
    fs::resize_file(Game("data/kept.bin"), 1000);

    const CResult text = Verify();
    EXPECT_EQ(text.nStatus, 1);
    // Problems come sorted by name, and each line shows the expected and found sizes. A missing
    // file has no found size. The summary line is prefixed with the game folder.
    EXPECT_EQ(text.strOut, "differs     expected 5000 bytes, found 5000 bytes  Game.exe\n"
                           "differs     expected 3000 bytes, found 1000 bytes  data/kept.bin\n"
                           "missing     expected 0 bytes  empty.txt\n" +
                               Game("") + ": version 2.0.16, 4 files of patch2.0.16.qd4; 3 missing or different\n");

    const CResult json = Verify(true);
    EXPECT_EQ(json.nStatus, 1);
    const CJson doc = CJson::parse(json.strOut);
    EXPECT_EQ(doc["ok"], false);
    EXPECT_EQ(doc["files"], 4);
    // The found length of a missing file is JSON null, not zero.
    EXPECT_EQ(doc["problems"], CJson::parse(R"([
        {"name": "Game.exe", "state": "differs", "expectedLength": 5000, "foundLength": 5000},
        {"name": "data/kept.bin", "state": "differs", "expectedLength": 3000, "foundLength": 1000},
        {"name": "empty.txt", "state": "missing", "expectedLength": 0, "foundLength": null}])"));
    // Written a problem at a time, yet laid out as the document whole would be.
    EXPECT_EQ(json.strOut, nlohmann::ordered_json::parse(json.strOut).dump(2) + "\n");
}

TEST_F(VerifyTest, SaysWhyItCannotCheck)
{
    struct Case {
        const char* pszWhat;
        std::function<void()> spoil;
        const char* pszError;
    };
    // The spoilers run one after another on the same fixture, so each builds on the last. The
    // third rewrites version 2.0.16 because the second left 2.0.17 behind.
    const Case cases[] = {
        {"no version", [&] { WriteFile(Game("update.ini"), "[Setting]\n"); }, "update.ini"},
        {"no patch of the build", [&] { WriteFile(Game("update.ini"), "[Setting]\nVersion=2.0.17\n"); },
         "patch2.0.17.qd4: no patch file with a manifest"},
        {"a patch without a manifest",
         [&] {
             WriteFile(Game("update.ini"), "[Setting]\nVersion=2.0.16\n");
             const std::string strPath = m_scratch / "patches/patch2.0.16.qd4";
             const std::string strPatch = ReadFile(strPath);
             // Dropping the last byte of the patch leaves a file in which no manifest is found.
             WriteFile(strPath, strPatch.substr(0, strPatch.size() - 1));
         },
         "patch2.0.16.qd4: no patch file with a manifest"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        c.spoil();
        const CResult text = Verify();
        EXPECT_EQ(text.nStatus, 1);
        EXPECT_TRUE(Holds(text.strErr, c.pszError)) << text.strErr;
        const CResult json = Verify(true);
        EXPECT_EQ(json.nStatus, 1);
        // Even when checking is impossible, the JSON output still parses and reports ok false.
        EXPECT_EQ(CJson::parse(json.strOut)["ok"], false);
    }
}

TEST_F(VerifyTest, ListShowsTheManifestAndTheSignatureState)
{
    const std::string strPath = m_scratch / "patches/patch2.0.16.qd4";
    CApplyOptions options;
    // With no trusted key folders, keys installed on the host cannot change the signature state.
    options.trustedKeyDirs.clear();
    std::ostringstream out, err;
    EXPECT_EQ(tool::ListPatch(strPath, false, out, err, options), 0) << err.str();
    // With no .minisig beside the patch, the signature state is "none".
    EXPECT_TRUE(Holds(out.str(), "manifest: 3 records, 4 files in the build, 5001 bytes written, 5001 bytes of "
                                 "peak extra space\nsignature: none\n"))
        << out.str();

    // A signature file that is no signature is bad; the body still lists.
    WriteFile(strPath + ".minisig", "untrusted comment: x\n");
    std::ostringstream json, err2;
    EXPECT_EQ(tool::ListPatch(strPath, true, json, err2, options), 0);
    const CJson doc = CJson::parse(json.str());
    EXPECT_EQ(doc["manifest"],
              CJson::parse(R"({"records": 3, "files": 4, "bytesWritten": 5001, "peakExtraSpace": 5001})"));
    EXPECT_EQ(doc["signature"], CJson::parse(R"({"state": "bad"})"));
}

} // namespace
} // namespace qd4::test
