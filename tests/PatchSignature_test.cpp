#include "engine/format/Minisign.h"
#include "engine/run/ChainSignatures.h"
#include "engine/run/GameDir.h"
#include "engine/run/TrustedKeys.h"
#include "engine/run/UpdateRun.h"
#include "platform/MessageStyle.h"
#include "tests/MinisignTool.h"
#include "tests/PatchChain.h"
#include "tests/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace qd4::test {
namespace {

using Lines = std::vector<std::string>;
namespace fs = std::filesystem;

// Signs strFile with the secret key strKey in strDir.
void Sign(const std::string& strDir, const std::string& strKey, const std::string& strFile, bool bLegacy = false)
{
    ASSERT_TRUE(SignWithMinisign(strDir, strKey, strFile, bLegacy)) << "minisign " << strFile;
}

// Two key pairs made by minisign without a password, the key directory that
// trusts the first, a chain of two patches, and an installation at 2.0.15.
class PatchSignatureTest : public ::testing::Test {
public:
    void SetUp() override
    {
        if (FindMinisign().empty())
            GTEST_SKIP() << "minisign is not installed (scripts/setup.sh installs it)";
        for (const char* pszName : {"a", "b"})
            ASSERT_TRUE(MakeMinisignKey(m_keys.Path(), pszName));
        fs::create_directory(m_keys / "trusted");
        fs::copy_file(m_keys / "a.pub", m_keys / "trusted/a.pub");
        WriteUpdateIni(m_game.Path(), "2.0.15");
        WriteFile(m_game / "build16.txt", "installed before");
        WriteChain(m_patches.Path(), 16, 17);
        m_options.trustedKeyDirs = {m_keys / "trusted", m_keys / "missing"};
    }

    std::string Patch(int nBuild) const { return ChainPatchPath(m_patches.Path(), nBuild); }
    std::string Key(const char* pszName) const { return m_keys / pszName; }
    void SignChain()
    {
        Sign(m_patches.Path(), Key("a.key"), PatchFileName(16));
        Sign(m_patches.Path(), Key("a.key"), PatchFileName(17), true);
    }
    bool Run() { return RunUpdate(m_ui, m_patches.Path(), m_game.Path(), 15, 17, m_options); }

    // A refused run: the message first, nothing written.
    void ExpectRefused(const std::string& strMessage)
    {
        const Lines before = DescribeTree(m_game.Path());
        EXPECT_FALSE(Run());
        EXPECT_EQ(m_ui.m_events, (Lines{"box: " + strMessage, "box: 更新失败!"}));
        EXPECT_EQ(DescribeTree(m_game.Path()), before);
    }

    CScratchDir m_keys;
    CScratchDir m_patches;
    CScratchDir m_game;
    CRecordingUi m_ui;
    CApplyOptions m_options;
};

class CSignatureUi : public CRecordingUi {
public:
    void ShowSignatureChecked(const std::string& strText) override { m_events.push_back("signed: " + strText); }
};

TEST_F(PatchSignatureTest, ASignedChainApplies)
{
    SignChain();
    CSignatureUi ui;
    EXPECT_TRUE(RunUpdate(ui, m_patches.Path(), m_game.Path(), 15, 17, m_options));
    const std::string strComment = ParseMinisignKey(ReadFile(Key("a.pub")))->strComment;
    EXPECT_EQ(ui.m_events, (Lines{"signed: 签名已验证：" + strComment, "box: 请确认游戏不在运行!",
                                  "info: 正在更新 patch2.0.16.qd4", "info: 正在更新 patch2.0.17.qd4",
                                  "info: 更新成功到 2.0.17", "box: 更新成功!"}));
    EXPECT_EQ(ReadFile(m_game / "version.txt"), "2.0.17");
}

TEST_F(PatchSignatureTest, KeysFromEveryPlaceAreTrustedAtOnce)
{
    // A publisher rolling its key over: 16 by the old key, 17 by the new,
    // the new one named on the command line.
    Sign(m_patches.Path(), Key("a.key"), PatchFileName(16));
    Sign(m_patches.Path(), Key("b.key"), PatchFileName(17));
    m_options.trustedKeyFiles = {Key("b.pub")};
    EXPECT_TRUE(Run());
    EXPECT_EQ(ReadFile(m_game / "version.txt"), "2.0.17");
}

TEST_F(PatchSignatureTest, SignatureFileIsFoundWhateverItsCase)
{
    SignChain();
    fs::rename(m_patches / "patch2.0.17.qd4.minisig", m_patches / "PATCH2.0.17.QD4.MINISIG");
    EXPECT_TRUE(Run());
}

TEST_F(PatchSignatureTest, UnsignedPatchesApplyWhenNoKeyIsTrusted)
{
    fs::remove(m_keys / "trusted/a.pub");
    EXPECT_TRUE(Run());
    EXPECT_EQ(ReadFile(m_game / "version.txt"), "2.0.17");
}

TEST_F(PatchSignatureTest, PatchesInTheGameDirectoryAreCheckedInTheDirectoryHeld)
{
    // A signed chain lies beside the game; once the run has looked, another
    // directory is put under the game's name whose patches or signatures
    // would be refused. The chain checked and applied is the one held.
    struct Case {
        const char* pszWhat;
        bool bOtherSignedByUnknownKey; // else: its patches damaged under good signatures
    };
    for (const Case& c : {Case{"signatures by an unknown key", true}, Case{"damaged patches", false}}) {
        SCOPED_TRACE(c.pszWhat);
        CScratchDir root;
        const std::string strChosen = root / "game";
        const std::string strOther = root / "other";
        for (const std::string& strDir : {strChosen, strOther}) {
            fs::create_directory(strDir);
            WriteUpdateIni(strDir, "2.0.15");
            WriteChain(strDir, 16, 17);
        }
        for (const int nBuild : {16, 17}) {
            const std::string strPatch = PatchFileName(nBuild);
            Sign(strChosen, Key("a.key"), strPatch);
            if (c.bOtherSignedByUnknownKey) {
                Sign(strOther, Key("b.key"), strPatch);
            } else {
                fs::copy_file(strChosen + "/" + strPatch + ".minisig", strOther + "/" + strPatch + ".minisig");
                WriteFile(strOther + "/" + strPatch, "not the patch signed");
            }
        }
        CSignatureUi ui;
        std::optional<CGameDirState> state = ExamineGameDir(ui, strChosen, strChosen, nullptr, m_options);
        ASSERT_TRUE(state);
        fs::rename(strChosen, root / "game.moved");
        fs::rename(strOther, strChosen);

        EXPECT_TRUE(RunUpdate(ui, state->pSession.get(), state->chain, state->nCurBuild, state->nLastPatch));
        EXPECT_EQ(ReadFile(root / "game.moved/version.txt"), "2.0.17");
        EXPECT_FALSE(fs::exists(strChosen + "/version.txt"));
    }
}

// Every refusal comes before the first patch is applied, so a fault in the
// second patch of the chain leaves the first unapplied as well.
TEST_F(PatchSignatureTest, RefusesTheRunBeforeAnythingIsWritten)
{
    struct Case {
        const char* pszWhat;
        std::function<void(PatchSignatureTest&)> spoil;
        const char* pszMessage;
    };
    const auto flipByteAt = [](double dWhere) {
        return [dWhere](PatchSignatureTest& t) {
            std::string strBytes = ReadFile(t.Patch(17));
            strBytes[static_cast<std::size_t>(dWhere * static_cast<double>(strBytes.size() - 1))] ^= 0x01;
            WriteFile(t.Patch(17), strBytes);
        };
    };
    const Case cases[] = {
        {"a byte of the header flipped", flipByteAt(0.0), "patch2.0.17.qd4 的签名无效，不能更新。"},
        {"a byte of the body flipped", flipByteAt(0.5), "patch2.0.17.qd4 的签名无效，不能更新。"},
        {"the last byte flipped", flipByteAt(1.0), "patch2.0.17.qd4 的签名无效，不能更新。"},
        {"a byte added after the stream",
         [](PatchSignatureTest& t) { WriteFile(t.Patch(17), ReadFile(t.Patch(17)) + "x"); },
         "patch2.0.17.qd4 的签名无效，不能更新。"},
        {"the signature missing", [](PatchSignatureTest& t) { fs::remove(t.Patch(17) + ".minisig"); },
         "patch2.0.17.qd4 没有签名文件，不能更新。"},
        {"signed by another key",
         [](PatchSignatureTest& t) { Sign(t.m_patches.Path(), t.Key("b.key"), PatchFileName(17)); },
         "patch2.0.17.qd4 的签名不是受信任的密钥所签，不能更新。"},
        {"the trusted comment altered",
         [](PatchSignatureTest& t) {
             std::string strSig = ReadFile(t.Patch(17) + ".minisig");
             strSig.replace(strSig.find("test build"), 10, "test buile");
             WriteFile(t.Patch(17) + ".minisig", strSig);
         },
         "patch2.0.17.qd4 的签名无效，不能更新。"},
        {"another patch's signature",
         [](PatchSignatureTest& t) { fs::copy_file(t.Patch(16) + ".minisig", t.Patch(17) + ".minisig",
                                                   fs::copy_options::overwrite_existing); },
         "patch2.0.17.qd4 的签名无效，不能更新。"},
        {"a signature file over 4 KiB",
         [](PatchSignatureTest& t) {
             WriteFile(t.Patch(17) + ".minisig", ReadFile(t.Patch(17) + ".minisig") + std::string(4096, '\n'));
         },
         "patch2.0.17.qd4 的签名无效，不能更新。"},
        {"a directory for a signature",
         [](PatchSignatureTest& t) {
             fs::remove(t.Patch(17) + ".minisig");
             fs::create_directory(t.Patch(17) + ".minisig");
         },
         "patch2.0.17.qd4 的签名无效，不能更新。"},
        {"the second patch missing", [](PatchSignatureTest& t) { fs::remove(t.Patch(17)); },
         "patch2.0.17.qd4 的签名无效，不能更新。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        SignChain();
        c.spoil(*this);
        m_ui = CRecordingUi();
        ExpectRefused(c.pszMessage);
        for (const fs::directory_entry& e : fs::directory_iterator(m_patches.Path()))
            fs::remove_all(e.path());
        WriteChain(m_patches.Path(), 16, 17);
    }
}

TEST_F(PatchSignatureTest, AKeyFileThatCannotBeReadStopsTheRun)
{
    SignChain();
    WriteFile(m_keys / "trusted/broken.pub", "untrusted comment: not a key\nAAAA\n");
    ExpectRefused("无法读取受信任的公钥[" + m_keys / "trusted/broken.pub" + "]。");
}

TEST_F(PatchSignatureTest, OnlyPubFilesOfAKeyDirectoryAreKeys)
{
    WriteFile(m_keys / "trusted/README", "keys of the publisher");
    fs::copy_file(m_keys / "b.pub", m_keys / "trusted/b.pub.old");
    const CTrustedKeys trusted = LoadTrustedKeys(m_options);
    EXPECT_EQ(trusted.strBadFile, "");
    ASSERT_EQ(trusted.keys.size(), 1u);
    EXPECT_EQ(trusted.keys[0].keyId, ParseMinisignKey(ReadFile(Key("a.pub")))->keyId);
}

TEST(MinisignFormat, TakesOnlyWellFormedKeysAndSignatures)
{
    // A key and a signature as minisign writes them (key id 0102030405060708).
    const std::string strKey = "untrusted comment: minisign public key 0807060504030201\n"
                               "RWQBAgMEBQYHCAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n";
    const std::string strSigLine =
        "RUQBAgMEBQYHCAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
    const std::string strGlobal = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==";
    const std::string strSig = "untrusted comment: x\n" + strSigLine + "\ntrusted comment: t\n" + strGlobal + "\n";

    const std::optional<CMinisignKey> key = ParseMinisignKey(strKey);
    ASSERT_TRUE(key);
    EXPECT_EQ(MinisignKeyIdText(key->keyId), "0807060504030201");
    EXPECT_EQ(key->strComment, "minisign public key 0807060504030201");
    const std::optional<CMinisignSignature> sig = ParseMinisignSignature(strSig);
    ASSERT_TRUE(sig);
    EXPECT_TRUE(sig->bPrehashed);
    EXPECT_EQ(sig->keyId, key->keyId);
    EXPECT_EQ(sig->strTrustedComment, "t");

    const auto replace = [](std::string str, const std::string& strFrom, const std::string& strTo) {
        return str.replace(str.find(strFrom), strFrom.size(), strTo);
    };
    EXPECT_TRUE(ParseMinisignKey(replace(strKey, "\n", "\r\n"))) << "CR LF";
    EXPECT_TRUE(ParseMinisignSignature(replace(strSig, "\n", "\r\n"))) << "CR LF";
    const std::optional<CMinisignSignature> legacy = ParseMinisignSignature(replace(strSig, "RUQB", "RWQB"));
    ASSERT_TRUE(legacy);
    EXPECT_FALSE(legacy->bPrehashed);

    const std::pair<const char*, std::string> badKeys[] = {
        {"no comment line", strKey.substr(strKey.find('\n') + 1)},
        {"another prefix", replace(strKey, "untrusted comment: ", "comment: ")},
        {"an unknown algorithm", replace(strKey, "RWQB", "RWUB")},
        {"a short key", replace(strKey, "AAAA\n", "\n")},
        {"not base64", replace(strKey, "RWQB", "RW!B")},
        {"a line after the key", strKey + "more\n"},
        {"empty", ""},
    };
    for (const auto& [pszWhat, strText] : badKeys)
        EXPECT_FALSE(ParseMinisignKey(strText)) << pszWhat;
    const std::pair<const char*, std::string> badSigs[] = {
        {"an unknown algorithm", replace(strSig, "RUQB", "RUYB")},
        {"no trusted comment", replace(strSig, "trusted comment: t", "comment: t")},
        {"no global signature", strSig.substr(0, strSig.find(strGlobal))},
        {"a short global signature", replace(strSig, strGlobal, strGlobal.substr(4))},
        {"a short signature", replace(strSig, strSigLine, strSigLine.substr(4))},
        {"over 4 KiB", strSig + std::string(kMaxSignatureFileSize, '\n')},
    };
    for (const auto& [pszWhat, strText] : badSigs)
        EXPECT_FALSE(ParseMinisignSignature(strText)) << pszWhat;
}

} // namespace
} // namespace qd4::test
