/*
 * Tests that a patch chain is checked against minisign signatures before anything is applied. Keys
 * come from the trusted key directories and key files in CApplyOptions, and each patch needs a
 * .minisig beside it, signed by one of them. The bytes applied must be the bytes verified. The
 * fixture makes two key pairs with the minisign tool, skipping when the tool is absent. It trusts
 * key a through a key folder and writes a chain 16–17 over an install at 2.0.15. Each test spoils
 * one piece and compares the UI events and the game tree. CHostilePosix and a UI that acts when
 * patch 16 starts replace or alter patch 17 after the check. Parser tests on raw key and signature
 * text close the file.
 */
#include "engine/format/Minisign.h"
#include "engine/run/ChainSignatures.h"
#include "engine/run/GameDir.h"
#include "engine/run/TrustedKeys.h"
#include "engine/run/UpdateRun.h"
#include "platform/MessageStyle.h"
#include "tests/ChainPatches.h"
#include "tests/FaultyPosix.h"
#include "tests/MinisignTool.h"
#include "tests/SessionRun.h"
#include "tests/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <set>
#include <unistd.h>

namespace qd4::test {
namespace {

using Lines = std::vector<std::string>;
namespace fs = std::filesystem;

// Signs strFile with the secret key strKey in strDir.
void Sign(const std::string& strDir, const std::string& strKey, const std::string& strFile, bool bLegacy = false)
{
    // ASSERT_TRUE in a helper returns only from the helper, so after a failed signing the test
    // goes on and fails at its own checks.
    ASSERT_TRUE(SignWithMinisign(strDir, strKey, strFile, bLegacy)) << "minisign " << strFile;
}

// Two key pairs made by minisign without a password, the key directory that
// trusts the first, a chain of two patches, and an installation at 2.0.15.
class PatchSignatureTest : public ::testing::Test {
public:
    void SetUp() override
    {
        // Every test here needs real minisign keys and signatures, so the whole suite is skipped
        // without the tool.
        if (FindMinisign().empty())
            GTEST_SKIP() << "minisign is not installed (scripts/setup.sh installs it)";
        for (const char* pszName : {"a", "b"})
            ASSERT_TRUE(MakeMinisignKey(m_keys.Path(), pszName));
        fs::create_directory(m_keys / "trusted");
        // Only a's public key is trusted; b's key pair serves as a key the run does not know.
        fs::copy_file(m_keys / "a.pub", m_keys / "trusted/a.pub");
        WriteUpdateIni(m_game.Path(), "2.0.15");
        WriteFile(m_game / "build16.txt", "installed before");
        WriteChain(m_patches.Path(), 16, 17);
        // A trusted directory that does not exist is passed too. The runs that succeed show it is
        // passed over, unlike an unreadable folder in TrustedKeysFailClosed.
        m_options.trustedKeyDirs = {m_keys / "trusted", m_keys / "missing"};
    }

    std::string Patch(int nBuild) const { return ChainPatchPath(m_patches.Path(), nBuild); }
    std::string Key(const char* pszName) const { return m_keys / pszName; }
    void SignChain()
    {
        Sign(m_patches.Path(), Key("a.key"), PatchFileName(16));
        // 17 is signed in the legacy form, so one run verifies both signature forms.
        Sign(m_patches.Path(), Key("a.key"), PatchFileName(17), true);
    }
    bool Run() { return RunUpdateInSession(m_ui, m_patches.Path(), m_game.Path(), 15, 17, m_options); }

    // A refused run: the message first, nothing written.
    void ExpectRefused(const std::string& strMessage)
    {
        const Lines before = DescribeTree(m_game.Path());
        EXPECT_FALSE(Run());
        // A refusal shows its reason and then the failure box, with no confirmation or progress
        // before them.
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
    // Signature notices become "signed: " events, so the tests can place them among the other
    // events.
    void ShowSignatureChecked(const std::string& strText) override { m_events.push_back("signed: " + strText); }
};

TEST_F(PatchSignatureTest, ASignedChainApplies)
{
    SignChain();
    CSignatureUi ui;
    EXPECT_TRUE(RunUpdateInSession(ui, m_patches.Path(), m_game.Path(), 15, 17, m_options));
    // The notice quotes the comment that the key file carries, as ParseMinisignKey reads it.
    const std::string strComment = ParseMinisignKey(ReadFile(Key("a.pub")))->strComment;
    // The signature notice comes first, before the confirmation box and the first patch.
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
    // Key b comes only from trustedKeyFiles and key a only from the folder, and one run needs
    // both.
    m_options.trustedKeyFiles = {Key("b.pub")};
    EXPECT_TRUE(Run());
    EXPECT_EQ(ReadFile(m_game / "version.txt"), "2.0.17");
}

TEST_F(PatchSignatureTest, SignatureFileIsFoundWhateverItsCase)
{
    SignChain();
    // The signature is found under the patch's name whatever the case of its file name.
    fs::rename(m_patches / "patch2.0.17.qd4.minisig", m_patches / "PATCH2.0.17.QD4.MINISIG");
    EXPECT_TRUE(Run());
}

TEST_F(PatchSignatureTest, UnsignedPatchesApplyWhenNoKeyIsTrusted)
{
    // The trusted folder now holds no key, and the chain was never signed.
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
                // The other directory gets the chosen chain's good signatures over bytes they do
                // not sign.
                fs::copy_file(strChosen + "/" + strPatch + ".minisig", strOther + "/" + strPatch + ".minisig");
                WriteFile(strOther + "/" + strPatch, "not the patch signed");
            }
        }
        CSignatureUi ui;
        // The chosen directory is both the patch directory and the game directory; state holds
        // what ExamineGameDir found there.
        std::optional<CGameDirState> state = ExamineGameDir(ui, strChosen, strChosen, nullptr, m_options);
        ASSERT_TRUE(state);
        fs::rename(strChosen, root / "game.moved");
        // After the examination the two directories trade places: game.moved is the one examined,
        // and strChosen now names the other.
        fs::rename(strOther, strChosen);

        EXPECT_TRUE(RunUpdate(ui, state->pSession.get(), state->chain, state->nCurBuild, state->nLastPatch));
        // The update lands in the directory examined, under its new name, so the session works on
        // the directory it holds and not on the path.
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
    // flipByteAt(d) flips the low bit of the byte at d times the last index: for a 1000-byte
    // patch, 0.0 hits byte 0, 0.5 hits byte 499 and 1.0 hits byte 999.
    const auto flipByteAt = [](double dWhere) {
        return [dWhere](PatchSignatureTest& t) {
            std::string strBytes = ReadFile(t.Patch(17));
            strBytes[static_cast<std::size_t>(dWhere * static_cast<double>(strBytes.size() - 1))] ^= 0x01;
            WriteFile(t.Patch(17), strBytes);
        };
    };
    // Damage to 17's bytes, its signature or its trusted comment gives the invalid-signature text,
    // even a flipped header byte. Only a missing signature, a foreign key and a missing patch get
    // texts of their own.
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
             // The global signature covers the trusted comment, so one changed letter in "test
             // build" voids it.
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
             // Padding with newlines past 4096 bytes is refused on size alone, although the added
             // lines are empty.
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
         "打开更新数据文件[patch2.0.17.qd4]失败!\n请确认更新时游戏不在运行。\n原因：文件或目录不存在。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        // Each row starts from a freshly signed chain and a fresh UI. The patch folder is emptied
        // and rewritten afterwards, so no spoiling carries over.
        SignChain();
        c.spoil(*this);
        m_ui = CRecordingUi();
        ExpectRefused(c.pszMessage);
        for (const fs::directory_entry& e : fs::directory_iterator(m_patches.Path()))
            fs::remove_all(e.path());
        WriteChain(m_patches.Path(), 16, 17);
    }
}

// Stands for the places a patch is read from that the player does not
// control: a file system that serves other bytes from the second open of a
// file on, or a file that changes while it is read.
class CHostilePosix : public CFaultyPosix {
public:
    std::string m_strPatch;      // the patch attacked
    // The bytes served from the patch's second open onward, through a copy named .served beside
    // it.
    std::string m_strOtherBytes; // from its second open on (a lying mirror), when set
    // After the first read from a patch descriptor, one byte is appended to the patch, once.
    bool m_bGrowWhileRead = false;
    // Paths whose opens fail with EACCES, checked before anything else.
    std::set<std::string> m_denied; // opens fail with EACCES

    int Open(const char* pszPath, int nFlags, mode_t nMode) override
    {
        if (m_denied.count(pszPath)) {
            errno = EACCES;
            return -1;
        }
        if (!IsPatch(pszPath))
            return CFaultyPosix::Open(pszPath, nFlags, nMode);
        // The first open of the patch is genuine; when other bytes are set, any later open gets
        // the .served copy instead.
        if (++m_nOpens > 1 && !m_strOtherBytes.empty()) {
            const std::string strOther = m_strPatch + ".served";
            WriteFile(strOther, m_strOtherBytes);
            return CFaultyPosix::Open(strOther.c_str(), nFlags, nMode);
        }
        const int fd = CFaultyPosix::Open(pszPath, nFlags, nMode);
        // Only descriptors of the genuine file are tracked, so only reads from it make the file
        // grow.
        m_patchFds.insert(fd);
        return fd;
    }
    ssize_t PRead(int fd, void* pBuf, std::size_t nCount, off_t nOffset) override
    {
        const ssize_t n = CFaultyPosix::PRead(fd, pBuf, nCount, nOffset);
        if (m_bGrowWhileRead && m_patchFds.count(fd)) {
            // Cleared first, so the file grows only once, after the first read from it.
            m_bGrowWhileRead = false;
            WriteFile(m_strPatch, ReadFile(m_strPatch) + "x");
        }
        return n;
    }
    int Close(int fd) override
    {
        // A closed descriptor number may be reused by another file, so it stops counting as the
        // patch.
        m_patchFds.erase(fd);
        return CFaultyPosix::Close(fd);
    }

private:
    // The run may name the folder in another spelling ("//", a link).
    bool IsPatch(const std::string& strPath) const
    {
        std::error_code ec;
        // equivalent needs both paths to exist and sets ec otherwise. The fallback matches on file
        // name and weakly canonical path, so a path that differs only in spelling is still taken
        // as the patch.
        return fs::equivalent(strPath, m_strPatch, ec) ||
               (fs::path(strPath).filename() == fs::path(m_strPatch).filename() &&
                fs::weakly_canonical(strPath, ec) == fs::weakly_canonical(m_strPatch, ec));
    }

    int m_nOpens = 0;
    // Descriptors from genuine opens of the patch.
    std::set<int> m_patchFds;
};

// Calls onPatch16 once, when the run starts to apply patch 16: after every
// signature of the chain was checked.
class CAttackingUi : public CRecordingUi {
public:
    std::function<void()> m_onPatch16;
    void ShowPatchInfo(const std::string& strText) override
    {
        CRecordingUi::ShowPatchInfo(strText);
        // exchange empties m_onPatch16 before calling it, so it runs once even if it leads to more
        // patch info.
        if (strText == "正在更新 patch2.0.16.qd4" && m_onPatch16)
            std::exchange(m_onPatch16, nullptr)();
    }
};

// A signed chain 16 + 17, and an attacker who puts an unsigned patch 17
// (it writes Game.exe) in its place after the check, or a file system that
// serves it. What is applied is what was checked, or nothing is.
TEST_F(PatchSignatureTest, WhatWasCheckedIsWhatIsApplied)
{
    // An unsigned patch carrying 17's version that writes Game.exe; it lies in the patch folder
    // beside the chain.
    const std::string strEvil = m_patches / "evil.qd4";
    struct Case {
        const char* pszWhat;
        std::function<void(PatchSignatureTest&, const std::string& strEvilPatch)> onPatch16;
        bool bServeOtherBytes;
        bool bGrowWhileRead;
        const char* pszRefusal; // null: the signed chain applies
    };
    // Rows that swap or rewrite 17 after the check, or serve other bytes to a later open, still
    // apply the signed 17; only a file that grows while it is read is refused.
    const Case cases[] = {
        {"renamed in while 16 applies",
         [](PatchSignatureTest& t, const std::string& strEvilPatch) { fs::rename(strEvilPatch, t.Patch(17)); }, false, false,
         nullptr},
        {"a link swapped in while 16 applies",
         [](PatchSignatureTest& t, const std::string& strEvilPatch) {
             fs::remove(t.Patch(17));
             fs::create_symlink(strEvilPatch, t.Patch(17));
         },
         false, false, nullptr},
        {"rewritten in place while 16 applies",
         [](PatchSignatureTest& t, const std::string& strEvilPatch) {
             const std::string strBytes = ReadFile(strEvilPatch);
             const int fd = ::open(t.Patch(17).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::write(fd, strBytes.data(), strBytes.size()), static_cast<ssize_t>(strBytes.size()));
             ::close(fd);
         },
         false, false, nullptr},
        {"other bytes from the second open on", nullptr, true, false, nullptr},
        {"grown while it is read", nullptr, false, true,
         "更新数据文件[patch2.0.17.qd4]在读取期间被改动，没有更新。请重新下载该文件后再试。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        CScratchDir game;
        WriteUpdateIni(game.Path(), "2.0.15");
        WriteChain(m_patches.Path(), 16, 17);
        SignChain();
        // The replacement carries 17's version in its header, so the header alone would pass it as
        // patch 17.
        WritePatchFile(strEvil, PatchHeader{QDBZ, ChainVersion(17), 0},
                       {CPatchRecord::Add("Game.exe", "attacker"), CPatchRecord::Add("version.txt", "2.0.17")});
        CHostilePosix posix;
        posix.m_strPatch = Patch(17);
        if (c.bServeOtherBytes)
            posix.m_strOtherBytes = ReadFile(strEvil);
        posix.m_bGrowWhileRead = c.bGrowWhileRead;
        // The options come from posix, so the run's file calls go through it.
        CApplyOptions options = posix.Options();
        options.trustedKeyDirs = m_options.trustedKeyDirs;
        CAttackingUi ui;
        if (c.onPatch16)
            ui.m_onPatch16 = [&] { c.onPatch16(*this, strEvil); };
        const std::vector<std::string> before = DescribeTree(game.Path());

        const bool bApplied = RunUpdateInSession(ui, m_patches.Path(), game.Path(), 15, 17, options);

        // In every row, the replacement's Game.exe never reaches the game.
        EXPECT_FALSE(fs::exists(game / "Game.exe"));
        if (c.pszRefusal) {
            EXPECT_FALSE(bApplied);
            EXPECT_EQ(ui.m_events, (Lines{"box: " + std::string(c.pszRefusal), "box: 更新失败!"}));
            EXPECT_EQ(DescribeTree(game.Path()), before);
        } else {
            EXPECT_TRUE(bApplied);
            // build17.txt holding "build 17" shows that the signed 17 was the one applied.
            EXPECT_TRUE(fs::exists(game / "build17.txt") && ReadFile(game / "build17.txt") == "build 17");
        }
        // Emptying the folder removes the replacement and any .served copy before the next row
        // rewrites the chain.
        for (const fs::directory_entry& e : fs::directory_iterator(m_patches.Path()))
            fs::remove_all(e.path());
    }
}

// A key the player installed is in force or stops the run: it never counts
// as no key in silence.
TEST_F(PatchSignatureTest, TrustedKeysFailClosed)
{
    const std::string strTrusted = m_keys / "trusted";
    struct Case {
        const char* pszWhat;
        std::function<void(CHostilePosix&)> spoil;
        Lines events; // what the player hears first
        bool bApplied;
    };
    // A key is installed and the chain is unsigned; each row fixes the first events the player
    // sees. An unreadable folder or key, or a file that is not a key, stops the run. An upper-case
    // .PUB is still loaded as a key, so the unsigned 16 is refused. Only a name not ending in .pub
    // is set aside with a warning, which leaves no key and lets the unsigned chain apply.
    const Case cases[] = {
        {"the key folder unreadable", [&](CHostilePosix& posix) { posix.m_denied.insert(strTrusted); },
         {"box: 无法读取受信任的公钥[" + strTrusted + "]，不能更新。\n原因：没有读取权限。", "box: 更新失败!"},
         false},
        {"the key unreadable", [&](CHostilePosix& posix) { posix.m_denied.insert(strTrusted + "/a.pub"); },
         {"box: 无法读取受信任的公钥[" + strTrusted + "/a.pub]，不能更新。\n原因：没有读取权限。",
          "box: 更新失败!"},
         false},
        {"the key not a key",
         [&](CHostilePosix&) { WriteFile(strTrusted + "/a.pub", "untrusted comment: not a key\nAAAA\n"); },
         {"box: 无法读取受信任的公钥[" + strTrusted + "/a.pub]，不能更新。\n原因：它不是 minisign 公钥文件。",
          "box: 更新失败!"},
         false},
        {"the key in upper case",
         [&](CHostilePosix&) { fs::rename(strTrusted + "/a.pub", strTrusted + "/Quellmar.PUB"); },
         {"box: patch2.0.16.qd4 没有签名文件，不能更新。", "box: 更新失败!"}, false},
        {"a stray file",
         [&](CHostilePosix&) { fs::rename(strTrusted + "/a.pub", strTrusted + "/quellmar.pub.txt"); },
         {"box: 受信任公钥的文件夹中的[" + strTrusted + "/quellmar.pub.txt]不是公钥文件（*.pub），已忽略。",
          "box: 请确认游戏不在运行!"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        fs::remove_all(strTrusted);
        fs::create_directory(strTrusted);
        // Each row starts from a folder that holds a.pub alone.
        fs::copy_file(Key("a.pub"), strTrusted + "/a.pub");
        CScratchDir game;
        WriteUpdateIni(game.Path(), "2.0.15");
        CHostilePosix posix;
        // The spoiling is done before the options are taken and the run starts, so its denied
        // paths or renamed files are in place.
        c.spoil(posix);
        CApplyOptions options = posix.Options();
        options.trustedKeyDirs = m_options.trustedKeyDirs;
        CRecordingUi ui;
        const std::vector<std::string> before = DescribeTree(game.Path());

        EXPECT_EQ(RunUpdateInSession(ui, m_patches.Path(), game.Path(), 15, 17, options), c.bApplied);

        ASSERT_GE(ui.m_events.size(), c.events.size());
        // Only the leading events are compared; a run that goes on adds more after them.
        EXPECT_EQ(Lines(ui.m_events.begin(), ui.m_events.begin() + static_cast<long>(c.events.size())), c.events);
        if (!c.bApplied) {
            EXPECT_EQ(DescribeTree(game.Path()), before);
        }
    }
}

TEST_F(PatchSignatureTest, OnlyPubFilesOfAKeyDirectoryAreKeys)
{
    WriteFile(m_keys / "trusted/README", "keys of the publisher");
    fs::copy_file(m_keys / "b.pub", m_keys / "trusted/b.pub.old");
    // Only loading, without a run, to see what the folder yields.
    const CTrustedKeys trusted = LoadTrustedKeys(m_options);
    EXPECT_EQ(trusted.strBadFile, "");
    ASSERT_EQ(trusted.keys.size(), 1u);
    EXPECT_EQ(trusted.keys[0].keyId, ParseMinisignKey(ReadFile(Key("a.pub")))->keyId);
    // Files without the .pub ending are listed as stray, neither loaded nor taken as bad, so
    // strBadFile stays empty.
    EXPECT_EQ(trusted.strayFiles, (Lines{m_keys / "trusted/README", m_keys / "trusted/b.pub.old"}));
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

    // Parsing the key yields its id and the comment that follows the prefix.
    const std::optional<CMinisignKey> key = ParseMinisignKey(strKey);
    ASSERT_TRUE(key);
    EXPECT_EQ(MinisignKeyIdText(key->keyId), "0807060504030201");
    EXPECT_EQ(key->strComment, "minisign public key 0807060504030201");
    const std::optional<CMinisignSignature> sig = ParseMinisignSignature(strSig);
    ASSERT_TRUE(sig);
    // This signature is reported as prehashed, and its key id must match the key's.
    EXPECT_TRUE(sig->bPrehashed);
    EXPECT_EQ(sig->keyId, key->keyId);
    EXPECT_EQ(sig->strTrustedComment, "t");

    const auto replace = [](std::string str, const std::string& strFrom, const std::string& strTo) {
        return str.replace(str.find(strFrom), strFrom.size(), strTo);
    };
    // Line ends of CR LF are accepted in both kinds of file.
    EXPECT_TRUE(ParseMinisignKey(replace(strKey, "\n", "\r\n"))) << "CR LF";
    EXPECT_TRUE(ParseMinisignSignature(replace(strSig, "\n", "\r\n"))) << "CR LF";
    // With its first characters replaced, the signature parses as the form that is not prehashed.
    const std::optional<CMinisignSignature> legacy = ParseMinisignSignature(replace(strSig, "RUQB", "RWQB"));
    ASSERT_TRUE(legacy);
    EXPECT_FALSE(legacy->bPrehashed);

    // A key file must be exactly the comment line and the key line; any text added to either, or
    // anything malformed in either, is refused.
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
    // A signature needs the trusted comment and a full global signature, and its whole text must
    // stay within kMaxSignatureFileSize.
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
