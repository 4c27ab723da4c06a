// The public keys and detached signatures of the minisign tool, and their
// check with libsodium's Ed25519.
//
//   key file       = "untrusted comment: " text, LF, base64(pk), LF
//   pk             = "Ed" (2), key id (8), Ed25519 public key (32)
//   signature file = "untrusted comment: " text, LF, base64(sig), LF,
//                    "trusted comment: " text, LF, base64(global sig), LF
//   sig            = "ED" (prehashed) or "Ed" (legacy) (2), key id (8),
//                    Ed25519 signature (64) over BLAKE2b-512 of the file
//                    ("ED") or over the file itself ("Ed")
//   global sig     = Ed25519 signature (64) over sig's 64 signature bytes
//                    followed by the trusted comment's text
//   secret key file = "untrusted comment: " text, LF, base64(sk), LF
//   sk             = "Ed" (2), KDF "Sc" (scrypt) or two zero bytes (none) (2),
//                    "B2" (2), salt (32), u64 opslimit, u64 memlimit (both
//                    little-endian), keynum sk (104), XORed with as many
//                    bytes of scrypt(password, salt, opslimit, memlimit)
//                    when the KDF is "Sc"
//   keynum sk      = key id (8), Ed25519 secret key (64), BLAKE2b-256 of
//                    "Ed", key id and secret key (32); minisign leaves it
//                    zero in a key without a password
// A CR before a line's LF is ignored, as minisign does.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/FileToRead.h"

namespace qd4 {

class CPosixCalls;

using MinisignKeyId = std::array<unsigned char, 8>;

struct CMinisignKey {
    MinisignKeyId keyId{};
    std::array<unsigned char, 32> publicKey{};
    std::string strComment; // the untrusted comment, without its prefix
};

struct CMinisignSignature {
    bool bPrehashed = true; // "ED"; false for the legacy "Ed"
    MinisignKeyId keyId{};
    std::array<unsigned char, 64> signature{};
    std::string strTrustedComment; // without its prefix
    std::array<unsigned char, 64> globalSignature{};
};

// A secret key file as read, still encrypted when it has a password.
struct CMinisignSecretKeyFile {
    bool bEncrypted = false;
    std::array<unsigned char, 32> salt{};
    std::uint64_t nOpsLimit = 0;
    std::uint64_t nMemLimit = 0;
    std::array<unsigned char, 104> keynumSk{};
};

// A secret key ready to sign; its bytes are wiped when it goes.
struct CMinisignSecretKey {
    CMinisignSecretKey() = default;
    CMinisignSecretKey(const CMinisignSecretKey&) = default;
    CMinisignSecretKey& operator=(const CMinisignSecretKey&) = default;
    ~CMinisignSecretKey();
    MinisignKeyId keyId{};
    std::array<unsigned char, 64> secretKey{};
};

enum class SecretKeyOpen {
    Opened,
    WrongPassword, // the checksum fails, or the key does not hold together
    NoMemory,      // the key derivation could not have the memory it asks for
};

// A signature file larger than this is refused unread.
constexpr std::size_t kMaxSignatureFileSize = 4096;

// The legacy form signs the file itself, which Ed25519 needs in memory whole;
// larger files are refused in that form.
constexpr std::uint64_t kMaxLegacySignedSize = std::uint64_t(1) << 30;

// How reading a key or signature file went.
enum class MinisignRead {
    Read,
    Missing,  // no such file
    TooLarge, // over kMaxSignatureFileSize: not read
    Failed,   // not a regular file, or unreadable
};

// Reads the key or signature file whole into strText, through calls; a
// file over kMaxSignatureFileSize is refused unread.
MinisignRead ReadMinisignText(CPosixCalls& calls, const CFileToRead& file, std::string& strText);

// The key of a minisign public key file's text; std::nullopt when the text
// is not one.
std::optional<CMinisignKey> ParseMinisignKey(const std::string& strText);

// The signature of a minisign signature file's text; std::nullopt when the
// text is not one.
std::optional<CMinisignSignature> ParseMinisignSignature(const std::string& strText);

// The key id as minisign prints it: 16 upper-case hex digits of the id read
// as a little-endian number.
std::string MinisignKeyIdText(const MinisignKeyId& keyId);

// The secret key file's text taken apart; std::nullopt when the text is not
// one (also another KDF or checksum than minisign's).
std::optional<CMinisignSecretKeyFile> ParseMinisignSecretKey(const std::string& strText);

// The secret key of file, decrypted with strPassword when it has one (the
// password is then ignored): Opened with key set, or why not.
SecretKeyOpen OpenMinisignSecretKey(const CMinisignSecretKeyFile& file, const std::string& strPassword,
                                    CMinisignSecretKey& key);

// The text of a signature file by key over the nSize bytes of the open file
// fd, read through calls, in the prehashed form ("ED"), with the two
// comments (one line each); std::nullopt when the file cannot be read whole.
std::optional<std::string> SignMinisignFile(CPosixCalls& calls, int fd, std::uint64_t nSize,
                                            const CMinisignSecretKey& key, const std::string& strUntrustedComment,
                                            const std::string& strTrustedComment);

// Whether sig, made by key (the key ids must agree), covers the nSize bytes
// of the open file fd, read through calls, and its trusted comment. False
// as well when the file cannot be read whole or is too large for the legacy
// form. Throws std::bad_alloc.
bool VerifyMinisignFile(CPosixCalls& calls, int fd, std::uint64_t nSize, const CMinisignKey& key,
                        const CMinisignSignature& sig);

} // namespace qd4
