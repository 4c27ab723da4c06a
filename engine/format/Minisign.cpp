/*
 * Parses and produces the texts of minisign public keys, signatures and secret keys, and checks or
 * makes signatures over an open file read through CPosixCalls. Each text is split by Lines and its
 * base64 line is decoded by DecodeExactly into a fixed-size byte array, whose fields are then
 * copied out at fixed offsets. Verifying and signing hash the file with BLAKE2b-512 in pieces
 * through ReadWhole and PrehashFile; the legacy form instead holds the file whole. The signature
 * and the trusted comment are then covered by a second signature built by GlobalMessage. Secret
 * keys are decrypted with scrypt output, checked twice, and every buffer that held secret bytes is
 * wiped.
 */
#include "engine/format/Minisign.h"

#include "engine/format/Coding.h"
#include "engine/format/Sodium.h"
#include "platform/Posix.h"

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <fcntl.h>
#include <sys/stat.h>
#include <vector>

namespace qd4 {
namespace {

const char kUntrustedPrefix[] = "untrusted comment: ";
const char kTrustedPrefix[] = "trusted comment: ";
// One buffer of this size is allocated per ReadWhole call, so memory stays at one megabyte however
// large the file is.
constexpr std::size_t kPieceSize = std::size_t(1) << 20;

// Splits strText into lines at LF, each without a CR before it.
std::vector<std::string> Lines(const std::string& strText)
{
    std::vector<std::string> lines;
    std::size_t nStart = 0;
    // The loop stops at the text's end, so a final LF adds no empty line: "a\nb\n" gives
    // {"a","b"}, "a\n\nb" gives {"a","","b"}, and empty text gives no lines.
    while (nStart < strText.size()) {
        std::size_t nEnd = strText.find('\n', nStart);
        if (nEnd == std::string::npos)
            nEnd = strText.size();
        std::string strLine = strText.substr(nStart, nEnd - nStart);
        // Only one CR is dropped, and only directly before the LF or the text's end.
        if (!strLine.empty() && strLine.back() == '\r')
            strLine.pop_back();
        lines.push_back(std::move(strLine));
        nStart = nEnd + 1;
    }
    return lines;
}

bool StartsWith(const std::string& str, const char* pszPrefix)
{
    // A string shorter than the prefix compares unequal, so it is simply not a match.
    return str.compare(0, std::strlen(pszPrefix), pszPrefix) == 0;
}

// Decodes base64 that must give exactly nSize bytes.
bool DecodeExactly(const std::string& strBase64, unsigned char* pOut, std::size_t nSize)
{
    if (!SodiumReady())
        return false;
    // Base64 yields at most three bytes per four characters, so this buffer always holds the
    // result, and a text that decodes to too many bytes is caught by the nLength check.
    std::vector<unsigned char> bytes(strBase64.size() + 1);
    std::size_t nLength = 0;
    const char* pEnd = nullptr;
    // With no characters to ignore, decoding must consume the whole line: any trailing character
    // leaves pEnd short and fails. A 42-byte public key needs exactly 56 characters.
    if (sodium_base642bin(bytes.data(), bytes.size(), strBase64.data(), strBase64.size(), nullptr, &nLength, &pEnd,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        pEnd != strBase64.data() + strBase64.size() || nLength != nSize)
        return false;
    std::memcpy(pOut, bytes.data(), nSize);
    return true;
}

// A key file's text: its untrusted comment (strComment, without the
// prefix), then one line of base64 that must give exactly nSize bytes, then
// nothing but empty lines.
bool DecodeKeyFile(const std::string& strText, unsigned char* pOut, std::size_t nSize, std::string& strComment)
{
    const std::vector<std::string> lines = Lines(strText);
    // The first line must be the comment and the second the key; any further non-empty line
    // refuses the whole text.
    if (lines.size() < 2 || !StartsWith(lines[0], kUntrustedPrefix))
        return false;
    for (std::size_t i = 2; i < lines.size(); ++i)
        if (!lines[i].empty())
            return false;
    strComment = lines[0].substr(std::strlen(kUntrustedPrefix));
    return DecodeExactly(lines[1], pOut, nSize);
}

// Reads the nSize bytes of fd in pieces, handing each to onPiece.
template <typename PieceFn>
bool ReadWhole(CPosixCalls& calls, int fd, std::uint64_t nSize, PieceFn onPiece)
{
    std::vector<unsigned char> piece(kPieceSize);
    for (std::uint64_t nDone = 0; nDone < nSize;) {
        // Pieces follow the remaining size: 2.5 MiB is read as 1, 1 and 0.5 MiB.
        const std::size_t nWant = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), nSize - nDone));
        const ssize_t n = PReadAll(calls, fd, piece.data(), nWant, static_cast<off_t>(nDone));
        // An error, or an end of file before nSize bytes (a file that shrank), stops the read; the
        // caller then reports failure.
        if (n <= 0)
            return false;
        onPiece(piece.data(), static_cast<std::size_t>(n));
        nDone += static_cast<std::uint64_t>(n);
    }
    return true;
}

// BLAKE2b-512 of the nSize bytes of fd: what the prehashed form signs.
bool PrehashFile(CPosixCalls& calls, int fd, std::uint64_t nSize, unsigned char (&hash)[crypto_generichash_BYTES_MAX])
{
    crypto_generichash_state state;
    // The output length is 64 bytes, which makes this BLAKE2b-512, the hash the "ED" form signs.
    crypto_generichash_init(&state, nullptr, 0, sizeof hash);
    if (!ReadWhole(calls, fd, nSize,
                   [&](const unsigned char* p, std::size_t n) { crypto_generichash_update(&state, p, n); }))
        return false;
    crypto_generichash_final(&state, hash, sizeof hash);
    return true;
}

// What the global signature covers: the signature, then the trusted comment.
std::vector<unsigned char> GlobalMessage(const std::array<unsigned char, 64>& signature,
                                         const std::string& strTrustedComment)
{
    // A 10-character trusted comment gives a 74-byte message: 64 signature bytes, then the
    // comment's bytes.
    std::vector<unsigned char> global(signature.begin(), signature.end());
    global.insert(global.end(), strTrustedComment.begin(), strTrustedComment.end());
    return global;
}

std::string Base64(const unsigned char* p, std::size_t n)
{
    // The encoded length includes a terminating zero, which the resize below trims: 74 bytes give
    // 100 characters plus the zero.
    std::string str(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(str.data(), str.size(), p, n, sodium_base64_VARIANT_ORIGINAL);
    str.resize(std::strlen(str.c_str()));
    return str;
}

// The checksum a key with a password carries: BLAKE2b-256 of the signature
// algorithm, the key id and the secret key.
void SecretKeyChecksum(const unsigned char* pKeynumSk, unsigned char (&check)[32])
{
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, sizeof check);
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>("Ed"), 2);
    // The key id (8) and the secret key (64) lie next to each other in keynum sk, so one update
    // covers both.
    crypto_generichash_update(&state, pKeynumSk, 8 + 64);
    crypto_generichash_final(&state, check, sizeof check);
}

} // namespace

CMinisignSecretKey::~CMinisignSecretKey()
{
    // Each copy wipes its own bytes when destroyed.
    sodium_memzero(secretKey.data(), secretKey.size());
}

MinisignRead ReadMinisignText(CPosixCalls& calls, const CFileToRead& file, std::string& strText)
{
    strText.clear();
    const int fd = file.Open(calls);
    // Open leaves errno set, so only a missing file is told apart from other failures.
    if (fd < 0)
        return errno == ENOENT ? MinisignRead::Missing : MinisignRead::Failed;
    struct stat st;
    MinisignRead result = MinisignRead::Failed;
    const bool bStat = calls.FStat(fd, &st) == 0;
    // A directory or another non-regular file falls through to Failed.
    if (bStat && S_ISREG(st.st_mode)) {
        if (static_cast<std::uint64_t>(st.st_size) > kMaxSignatureFileSize) {
            result = MinisignRead::TooLarge;
        } else {
            // Read up to one byte past the limit: a file that grew since is
            // refused as well.
            char buf[kMaxSignatureFileSize + 1];
            // The buffer is one byte larger than the limit, so a read that fills it shows the file
            // grew past the limit after the stat.
            const ssize_t n = PReadAll(calls, fd, buf, sizeof buf, 0);
            if (n >= 0) {
                const auto nHave = static_cast<std::size_t>(n);
                result = nHave > kMaxSignatureFileSize ? MinisignRead::TooLarge : MinisignRead::Read;
                if (result == MinisignRead::Read)
                    strText.assign(buf, nHave);
            }
        }
    } else if (bStat) {
        // No system error: the file is simply not one to read.
        errno = 0;
    }
    // A failure keeps its errno for the caller's message.
    const int nError = errno;
    // Close may change errno, so the value is saved first and restored after it.
    calls.Close(fd);
    errno = nError;
    return result;
}

std::optional<CMinisignKey> ParseMinisignKey(const std::string& strText)
{
    CMinisignKey key;
    // 42 bytes: "Ed" at 0, key id at 2, public key at 10.
    unsigned char raw[2 + 8 + 32];
    if (!DecodeKeyFile(strText, raw, sizeof raw, key.strComment) || raw[0] != 'E' || raw[1] != 'd')
        return std::nullopt;
    std::memcpy(key.keyId.data(), raw + 2, key.keyId.size());
    std::memcpy(key.publicKey.data(), raw + 10, key.publicKey.size());
    return key;
}

std::optional<CMinisignSignature> ParseMinisignSignature(const std::string& strText)
{
    // The size is checked before any splitting or decoding.
    if (strText.size() > kMaxSignatureFileSize)
        return std::nullopt;
    const std::vector<std::string> lines = Lines(strText);
    // Four lines are required: the comment, the signature, the trusted comment and the global
    // signature.
    if (lines.size() < 4 || !StartsWith(lines[0], kUntrustedPrefix) || !StartsWith(lines[2], kTrustedPrefix))
        return std::nullopt;
    for (std::size_t i = 4; i < lines.size(); ++i)
        if (!lines[i].empty())
            return std::nullopt;
    unsigned char raw[2 + 8 + 64];
    // 74 bytes: 'E', then 'D' (prehashed) or 'd' (legacy), the key id at 2 and the signature at
    // 10.
    if (!DecodeExactly(lines[1], raw, sizeof raw) || raw[0] != 'E' || (raw[1] != 'D' && raw[1] != 'd'))
        return std::nullopt;
    CMinisignSignature sig;
    sig.bPrehashed = raw[1] == 'D';
    std::memcpy(sig.keyId.data(), raw + 2, sig.keyId.size());
    std::memcpy(sig.signature.data(), raw + 10, sig.signature.size());
    sig.strTrustedComment = lines[2].substr(std::strlen(kTrustedPrefix));
    if (!DecodeExactly(lines[3], sig.globalSignature.data(), sig.globalSignature.size()))
        return std::nullopt;
    return sig;
}

std::string MinisignKeyIdText(const MinisignKeyId& keyId)
{
    std::string str;
    char sz[3];
    // Bytes are printed from last to first: id bytes 01 02 03 04 05 06 07 08 give
    // "0807060504030201".
    for (std::size_t i = keyId.size(); i-- > 0;) {
        std::snprintf(sz, sizeof sz, "%02X", keyId[i]);
        str += sz;
    }
    return str;
}

bool VerifyMinisignFile(CPosixCalls& calls, int fd, std::uint64_t nSize, const CMinisignKey& key,
                        const CMinisignSignature& sig)
{
    // A key id mismatch is refused before any byte of the file is read.
    if (!SodiumReady() || key.keyId != sig.keyId)
        return false;
    bool bGood = false;
    if (sig.bPrehashed) {
        unsigned char hash[crypto_generichash_BYTES_MAX];
        if (!PrehashFile(calls, fd, nSize, hash))
            return false;
        bGood = crypto_sign_verify_detached(sig.signature.data(), hash, sizeof hash, key.publicKey.data()) == 0;
    } else {
        // The legacy form is refused above one GiB before any memory is reserved for the file.
        if (nSize > kMaxLegacySignedSize)
            return false;
        std::vector<unsigned char> content;
        content.reserve(static_cast<std::size_t>(nSize));
        if (!ReadWhole(calls, fd, nSize,
                       [&](const unsigned char* p, std::size_t n) { content.insert(content.end(), p, p + n); }))
            return false;
        bGood = crypto_sign_verify_detached(sig.signature.data(), content.data(), content.size(),
                                            key.publicKey.data()) == 0;
    }
    // The global signature is checked only after the file's own signature holds.
    if (!bGood)
        return false;
    // The trusted comment is signed together with the signature, so that it
    // cannot be moved onto another file's signature.
    const std::vector<unsigned char> global = GlobalMessage(sig.signature, sig.strTrustedComment);
    return crypto_sign_verify_detached(sig.globalSignature.data(), global.data(), global.size(),
                                       key.publicKey.data()) == 0;
}

std::optional<CMinisignSecretKeyFile> ParseMinisignSecretKey(const std::string& strText)
{
    CMinisignSecretKeyFile file;
    // 158 bytes: the KDF at 2, "B2" at 4, salt at 6, opslimit at 38, memlimit at 46, keynum sk at
    // 54.
    unsigned char raw[2 + 2 + 2 + 32 + 8 + 8 + 104];
    std::string strComment;
    if (!DecodeKeyFile(strText, raw, sizeof raw, strComment) || std::memcmp(raw, "Ed", 2) != 0 ||
        std::memcmp(raw + 4, "B2", 2) != 0)
        return std::nullopt;
    // "Sc" marks an encrypted key and two zero bytes an unencrypted one; any other KDF field
    // refuses the text.
    if (std::memcmp(raw + 2, "Sc", 2) == 0)
        file.bEncrypted = true;
    else if (raw[2] != 0 || raw[3] != 0)
        return std::nullopt;
    std::memcpy(file.salt.data(), raw + 6, file.salt.size());
    file.nOpsLimit = DecodeFixed64(raw + 38);
    file.nMemLimit = DecodeFixed64(raw + 46);
    std::memcpy(file.keynumSk.data(), raw + 54, file.keynumSk.size());
    // The raw bytes may hold an unencrypted secret key, so they are wiped once copied.
    sodium_memzero(raw, sizeof raw);
    return file;
}

SecretKeyOpen OpenMinisignSecretKey(const CMinisignSecretKeyFile& file, const std::string& strPassword,
                                    CMinisignSecretKey& key)
{
    // A libsodium that cannot start is reported the same way as a derivation short of memory.
    if (!SodiumReady())
        return SecretKeyOpen::NoMemory;
    std::array<unsigned char, 104> keynumSk = file.keynumSk;
    if (file.bEncrypted) {
        std::array<unsigned char, 104> stream;
        // A memlimit that does not fit size_t is refused before scrypt runs, and a failed
        // derivation is also reported as NoMemory.
        if (file.nMemLimit > SIZE_MAX ||
            crypto_pwhash_scryptsalsa208sha256(stream.data(), stream.size(), strPassword.data(), strPassword.size(),
                                               file.salt.data(), file.nOpsLimit,
                                               static_cast<std::size_t>(file.nMemLimit)) != 0)
            return SecretKeyOpen::NoMemory;
        // All 104 bytes are XORed, so the key id and the checksum are encrypted along with the
        // secret key.
        for (std::size_t i = 0; i < keynumSk.size(); ++i)
            keynumSk[i] ^= stream[i];
        sodium_memzero(stream.data(), stream.size());
    }
    unsigned char check[32];
    SecretKeyChecksum(keynumSk.data(), check);
    static const unsigned char kNone[32] = {};
    // minisign writes no checksum into a key without a password.
    const unsigned char* pStored = keynumSk.data() + 8 + 64;
    // The stored checksum must match, except that an unencrypted key may carry 32 zero bytes in
    // its place.
    const bool bChecked = std::memcmp(check, pStored, sizeof check) == 0 ||
                          (!file.bEncrypted && std::memcmp(kNone, pStored, sizeof kNone) == 0);
    // The secret key holds its public half: the two must belong together.
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    // The first 32 bytes of the Ed25519 secret key are its seed; rebuilding from the seed yields
    // the whole 64 bytes including the public half, so comparing all 64 shows the halves belong
    // together.
    crypto_sign_seed_keypair(pk, sk, keynumSk.data() + 8);
    const bool bWhole = std::memcmp(sk, keynumSk.data() + 8, sizeof sk) == 0;
    sodium_memzero(sk, sizeof sk);
    // On failure key is left as it was.
    if (bChecked && bWhole) {
        std::memcpy(key.keyId.data(), keynumSk.data(), key.keyId.size());
        std::memcpy(key.secretKey.data(), keynumSk.data() + 8, key.secretKey.size());
    }
    sodium_memzero(keynumSk.data(), keynumSk.size());
    // A failed check is reported as WrongPassword even when the key has no password.
    return bChecked && bWhole ? SecretKeyOpen::Opened : SecretKeyOpen::WrongPassword;
}

std::optional<std::string> SignMinisignFile(CPosixCalls& calls, int fd, std::uint64_t nSize,
                                            const CMinisignSecretKey& key, const std::string& strUntrustedComment,
                                            const std::string& strTrustedComment)
{
    unsigned char hash[crypto_generichash_BYTES_MAX];
    if (!SodiumReady() || !PrehashFile(calls, fd, nSize, hash))
        return std::nullopt;
    unsigned char sig[2 + 8 + 64];
    // Signing always makes the prehashed "ED" form.
    std::memcpy(sig, "ED", 2);
    std::memcpy(sig + 2, key.keyId.data(), key.keyId.size());
    // The signature goes at offset 10, after the algorithm and the key id.
    crypto_sign_detached(sig + 10, nullptr, hash, sizeof hash, key.secretKey.data());
    std::array<unsigned char, 64> signature;
    std::memcpy(signature.data(), sig + 10, signature.size());
    const std::vector<unsigned char> global = GlobalMessage(signature, strTrustedComment);
    unsigned char globalSig[64];
    crypto_sign_detached(globalSig, nullptr, global.data(), global.size(), key.secretKey.data());
    // Four lines, each ending in LF, in the order ParseMinisignSignature expects.
    return kUntrustedPrefix + strUntrustedComment + "\n" + Base64(sig, sizeof sig) + "\n" + kTrustedPrefix +
           strTrustedComment + "\n" + Base64(globalSig, sizeof globalSig) + "\n";
}

} // namespace qd4
