// qd4tool sign: signatures that minisign and the update program accept, made
// with minisign's own secret key files, and a wrong password that writes
// nothing.
#include "engine/format/Coding.h"
#include "engine/format/Minisign.h"
#include "engine/format/Sodium.h"
#include "platform/File.h"
#include "platform/Posix.h"
#include "tests/MinisignTool.h"
#include "tests/TestSupport.h"
#include "tools/Sign.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <unistd.h>

namespace qd4::test {
namespace {

using Lines = std::vector<std::string>;
// The one password used throughout: the key is made with it, minisign reads it on standard input,
// and the tool's prompt returns it, except in the case that offers a different one.
const char kPassword[] = "correct horse";

std::string Base64(const std::string& str)
{
    std::string strOut(sodium_base64_ENCODED_LEN(str.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(strOut.data(), strOut.size(), reinterpret_cast<const unsigned char*>(str.data()), str.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    strOut.resize(std::strlen(strOut.c_str()));
    return strOut;
}

// Builds the string from a pointer and a length, so zero bytes inside keys and salts are kept
// instead of ending the string.
std::string Bytes(const unsigned char* p, std::size_t n)
{
    return std::string(reinterpret_cast<const char*>(p), n);
}

// A key pair with a password in minisign's layout, as `minisign -G` writes
// it, but with scrypt's interactive cost instead of its sensitive one (a
// gigabyte and many seconds), strName.key and strName.pub in strDir.
void MakeKeyWithPassword(const std::string& strDir, const std::string& strName, const std::string& strPassword)
{
    ASSERT_TRUE(SodiumReady());
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES], keyId[8], salt[32];
    crypto_sign_keypair(pk, sk);
    randombytes_buf(keyId, sizeof keyId);
    randombytes_buf(salt, sizeof salt);
    unsigned char check[32];
    // The checksum covers the "Ed" tag, the key id and the secret key; it is stored right after
    // them and is encrypted with them.
    const std::string strChecked = "Ed" + Bytes(keyId, sizeof keyId) + Bytes(sk, sizeof sk);
    crypto_generichash(check, sizeof check, reinterpret_cast<const unsigned char*>(strChecked.data()),
                       strChecked.size(), nullptr, 0);
    std::string strKeynumSk = Bytes(keyId, sizeof keyId) + Bytes(sk, sizeof sk) + Bytes(check, sizeof check);
    const std::uint64_t nOps = crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_INTERACTIVE;
    const std::uint64_t nMem = crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_INTERACTIVE;
    // scrypt's output is used as a keystream exactly as long as the encrypted part, so each byte
    // of that part has its own stream byte.
    unsigned char stream[104];
    ASSERT_EQ(crypto_pwhash_scryptsalsa208sha256(stream, sizeof stream, strPassword.data(), strPassword.size(), salt,
                                                 nOps, nMem),
              0);
    // XOR with the keystream encrypts, and the same XOR with the same password and salt decrypts.
    for (std::size_t i = 0; i < strKeynumSk.size(); ++i)
        strKeynumSk[i] = static_cast<char>(strKeynumSk[i] ^ stream[i]);
    // Layout: tag, salt, then the operation and memory limits as fixed 64-bit fields, then the
    // encrypted part; the cost is written into the file, so a reader can rebuild the same
    // keystream at the cheaper cost.
    std::string strSecret = std::string("EdScB2") + Bytes(salt, sizeof salt);
    PutFixed64(strSecret, nOps);
    PutFixed64(strSecret, nMem);
    strSecret += strKeynumSk;
    WriteFile(strDir + "/" + strName + ".key",
              "untrusted comment: minisign encrypted secret key\n" + Base64(strSecret) + "\n");
    // The public key repeats the same key id, which ties signatures made with the secret key to
    // this file.
    WriteFile(strDir + "/" + strName + ".pub", "untrusted comment: minisign public key\n" +
                                                   Base64("Ed" + Bytes(keyId, sizeof keyId) + Bytes(pk, sizeof pk)) +
                                                   "\n");
}

// Runs minisign with args in strDir, standard input read from strInput.
bool RunMinisignWithInput(const std::string& strDir, const std::vector<std::string>& args, const std::string& strInput)
{
    const std::string strInputPath = strDir + "/input.txt";
    WriteFile(strInputPath, strInput);
    // The lambda runs in the forked child before exec and points standard input at the file; if
    // that fails, the child exits with 126, and any nonzero status makes bDone false.
    const bool bDone = WaitForExit(StartProgram(FindMinisign(), args, strDir, -1, -1, [&] {
                           const int fd = ::open(strInputPath.c_str(), O_RDONLY);
                           return fd >= 0 && ::dup2(fd, STDIN_FILENO) == STDIN_FILENO;
                       })) == 0;
    ::unlink(strInputPath.c_str());
    // The input file is removed whether minisign succeeded or not, and only then is the result
    // returned.
    return bDone;
}

// Every key, the patch and its .minisig live in m_dir; Sign fills m_strErr and m_nAsked for the
// checks that follow it.
class SignPatchTest : public ::testing::Test {
public:
    void SetUp() override
    {
        // With no minisign binary, both tests are skipped before any file is written.
        if (FindMinisign().empty())
            GTEST_SKIP() << "minisign is not installed (scripts/setup.sh installs it)";
        // A fresh 300000-byte patch is written before each test.
        WriteFile(Patch(), RandomBytes(300000, 7));
    }

    // The file name has to match the "file:" entry that the test expects in the trusted comment.
    std::string Patch() const { return m_dir / "patch2.0.16.qd4"; }
    std::string Key(const std::string& strName) const { return m_dir / strName; }

    // qd4tool sign with strPassword (none: std::nullopt) offered; the exit
    // status, and what went to standard error in m_strErr.
    int Sign(const std::string& strKey, std::optional<std::string> password)
    {
        std::ostringstream out, err;
        // Reset on each call, so m_nAsked counts only this call's prompts.
        m_nAsked = 0;
        // The prompt returns the same optional every time it is asked; the arguments are the key
        // path and then the patch path.
        const int nExit = tool::SignPatch({Key(strKey), Patch()}, [&] {
            ++m_nAsked;
            return password;
        }, out, err);
        m_strErr = err.str();
        return nExit;
    }

    // Whether the update program's check takes the signature with strPub.
    bool VerifiesWithEngine(const std::string& strPub)
    {
        // If either file fails to parse, the result is "not verified", not a test failure, so the
        // cross-key check can expect false.
        const std::optional<CMinisignKey> key = ParseMinisignKey(ReadFile(Key(strPub)));
        const std::optional<CMinisignSignature> sig = ParseMinisignSignature(ReadFile(Patch() + ".minisig"));
        if (!key || !sig)
            return false;
        CPosixCalls& calls = RealPosixCalls();
        CFile fd(calls, calls.Open(Patch().c_str(), O_RDONLY | O_CLOEXEC, 0));
        // The verifier gets the open descriptor together with the file's length, which is measured
        // by reading the whole patch separately.
        return fd.IsOpen() && VerifyMinisignFile(calls, fd.Get(), ReadFile(Patch()).size(), *key, *sig);
    }

    CScratchDir m_dir;
    std::string m_strErr;
    int m_nAsked = 0;
};

TEST_F(SignPatchTest, SignsWithMinisignKeysSoThatBothCheckersAccept)
{
    ASSERT_TRUE(MakeMinisignKey(m_dir.Path(), "plain"));
    MakeKeyWithPassword(m_dir.Path(), "locked", kPassword);
    // The key with a password is one that minisign itself opens.
    ASSERT_TRUE(RunMinisignWithInput(m_dir.Path(), {"-S", "-s", "locked.key", "-m", "patch2.0.16.qd4"},
                                     std::string(kPassword) + "\n"));
    struct Case {
        const char* pszKey;
        int nAsked; // how often a password is asked for
    };
    // The plain key must never prompt; the locked key must prompt exactly once.
    for (const Case& c : {Case{"plain", 0}, Case{"locked", 1}}) {
        SCOPED_TRACE(c.pszKey);
        const std::string strKey = c.pszKey;
        // The password is offered in both cases, so for the plain key an m_nAsked of 0 shows that
        // the tool never asked for it.
        ASSERT_EQ(Sign(strKey + ".key", std::string(kPassword)), 0) << m_strErr;
        EXPECT_EQ(m_nAsked, c.nAsked);
        EXPECT_TRUE(RunMinisign(m_dir.Path(), {"-V", "-p", strKey + ".pub", "-m", "patch2.0.16.qd4"}));
        EXPECT_TRUE(VerifiesWithEngine(strKey + ".pub"));
        const std::optional<CMinisignSignature> sig = ParseMinisignSignature(ReadFile(Patch() + ".minisig"));
        ASSERT_TRUE(sig);
        EXPECT_TRUE(sig->bPrehashed);
        // rfind at position 0 tests that the trusted comment starts with "timestamp:"; the
        // tab-separated file name and "hashed" must appear after it.
        EXPECT_EQ(sig->strTrustedComment.rfind("timestamp:", 0), 0u) << sig->strTrustedComment;
        EXPECT_NE(sig->strTrustedComment.find("\tfile:patch2.0.16.qd4\thashed"), std::string::npos);
        // Another key's public half does not take it.
        EXPECT_FALSE(VerifiesWithEngine(strKey == "plain" ? "locked.pub" : "plain.pub"));
    }
}

TEST_F(SignPatchTest, RefusesAKeyItCannotOpenAndWritesNothing)
{
    MakeKeyWithPassword(m_dir.Path(), "locked", kPassword);
    // This file has minisign's comment line, but its body is not a secret key.
    WriteFile(Key("other.key"), "untrusted comment: not a key\nAAAA\n");
    // A signature already in place must come through every refused attempt untouched.
    WriteFile(Patch() + ".minisig", "an earlier signature");
    struct Case {
        const char* pszWhat;
        std::string strKey;
        std::optional<std::string> password;
        const char* pszMessage;
    };
    const Case cases[] = {
        {"a wrong password", "locked.key", std::string("wrong horse"), "locked.key: wrong password; nothing was written"},
        {"no password", "locked.key", std::nullopt, "locked.key: the key has a password, and none was given"},
        {"no key", "other.key", std::string(kPassword), "other.key: not a minisign secret key"},
        {"a missing key", "missing.key", std::string(kPassword), "missing.key: no such file"},
    };
    // The snapshot is taken after every file exists; it records each entry's mode, size and
    // content hash, so any write, even one that restores the same bytes with a different mode,
    // breaks the equality.
    const Lines before = DescribeTree(m_dir.Path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        EXPECT_EQ(Sign(c.strKey, c.password), 1);
        EXPECT_NE(m_strErr.find(c.pszMessage), std::string::npos) << m_strErr;
        EXPECT_EQ(DescribeTree(m_dir.Path()), before);
    }
}

} // namespace
} // namespace qd4::test
