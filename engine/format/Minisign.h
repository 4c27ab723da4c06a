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
// A CR before a line's LF is ignored, as minisign does.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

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

// Reads the key or signature file strPath whole into strText, through
// calls; a file over kMaxSignatureFileSize is refused unread.
MinisignRead ReadMinisignText(CPosixCalls& calls, const std::string& strPath, std::string& strText);

// The key of a minisign public key file's text; std::nullopt when the text
// is not one.
std::optional<CMinisignKey> ParseMinisignKey(const std::string& strText);

// The signature of a minisign signature file's text; std::nullopt when the
// text is not one.
std::optional<CMinisignSignature> ParseMinisignSignature(const std::string& strText);

// The key id as minisign prints it: 16 upper-case hex digits of the id read
// as a little-endian number.
std::string MinisignKeyIdText(const MinisignKeyId& keyId);

// Whether sig, made by key (the key ids must agree), covers the nSize bytes
// of the open file fd, read through calls, and its trusted comment. False
// as well when the file cannot be read whole or is too large for the legacy
// form. Throws std::bad_alloc.
bool VerifyMinisignFile(CPosixCalls& calls, int fd, std::uint64_t nSize, const CMinisignKey& key,
                        const CMinisignSignature& sig);

} // namespace qd4
