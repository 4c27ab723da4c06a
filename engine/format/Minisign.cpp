#include "engine/format/Minisign.h"

#include "platform/Posix.h"

#include <sodium.h>

#include <algorithm>
#include <cerrno>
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
constexpr std::size_t kPieceSize = std::size_t(1) << 20;

// libsodium picks its implementations once; sodium_init may be called again.
bool SodiumReady()
{
    static const bool bReady = sodium_init() >= 0;
    return bReady;
}

// Splits strText into lines at LF, each without a CR before it.
std::vector<std::string> Lines(const std::string& strText)
{
    std::vector<std::string> lines;
    std::size_t nStart = 0;
    while (nStart < strText.size()) {
        std::size_t nEnd = strText.find('\n', nStart);
        if (nEnd == std::string::npos)
            nEnd = strText.size();
        std::string strLine = strText.substr(nStart, nEnd - nStart);
        if (!strLine.empty() && strLine.back() == '\r')
            strLine.pop_back();
        lines.push_back(std::move(strLine));
        nStart = nEnd + 1;
    }
    return lines;
}

bool StartsWith(const std::string& str, const char* pszPrefix)
{
    return str.compare(0, std::strlen(pszPrefix), pszPrefix) == 0;
}

// Decodes base64 that must give exactly nSize bytes.
bool DecodeExactly(const std::string& strBase64, unsigned char* pOut, std::size_t nSize)
{
    if (!SodiumReady())
        return false;
    std::vector<unsigned char> bytes(strBase64.size() + 1);
    std::size_t nLength = 0;
    const char* pEnd = nullptr;
    if (sodium_base642bin(bytes.data(), bytes.size(), strBase64.data(), strBase64.size(), nullptr, &nLength, &pEnd,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        pEnd != strBase64.data() + strBase64.size() || nLength != nSize)
        return false;
    std::memcpy(pOut, bytes.data(), nSize);
    return true;
}

// Reads the nSize bytes of fd in pieces, handing each to onPiece.
template <typename PieceFn>
bool ReadWhole(CPosixCalls& calls, int fd, std::uint64_t nSize, PieceFn onPiece)
{
    std::vector<unsigned char> piece(kPieceSize);
    for (std::uint64_t nDone = 0; nDone < nSize;) {
        const std::size_t nWant = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), nSize - nDone));
        const ssize_t n = PReadAll(calls, fd, piece.data(), nWant, static_cast<off_t>(nDone));
        if (n <= 0)
            return false;
        onPiece(piece.data(), static_cast<std::size_t>(n));
        nDone += static_cast<std::uint64_t>(n);
    }
    return true;
}

} // namespace

MinisignRead ReadMinisignText(CPosixCalls& calls, const std::string& strPath, std::string& strText)
{
    strText.clear();
    const int fd = calls.Open(strPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0)
        return errno == ENOENT ? MinisignRead::Missing : MinisignRead::Failed;
    struct stat st;
    MinisignRead result = MinisignRead::Failed;
    if (calls.FStat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        if (static_cast<std::uint64_t>(st.st_size) > kMaxSignatureFileSize) {
            result = MinisignRead::TooLarge;
        } else {
            // Read up to one byte past the limit: a file that grew since is
            // refused as well.
            char buf[kMaxSignatureFileSize + 1];
            const ssize_t n = PReadAll(calls, fd, buf, sizeof buf, 0);
            if (n >= 0) {
                const auto nHave = static_cast<std::size_t>(n);
                result = nHave > kMaxSignatureFileSize ? MinisignRead::TooLarge : MinisignRead::Read;
                if (result == MinisignRead::Read)
                    strText.assign(buf, nHave);
            }
        }
    }
    calls.Close(fd);
    return result;
}

std::optional<CMinisignKey> ParseMinisignKey(const std::string& strText)
{
    const std::vector<std::string> lines = Lines(strText);
    if (lines.size() < 2 || !StartsWith(lines[0], kUntrustedPrefix))
        return std::nullopt;
    for (std::size_t i = 2; i < lines.size(); ++i)
        if (!lines[i].empty())
            return std::nullopt;
    unsigned char raw[2 + 8 + 32];
    if (!DecodeExactly(lines[1], raw, sizeof raw) || raw[0] != 'E' || raw[1] != 'd')
        return std::nullopt;
    CMinisignKey key;
    std::memcpy(key.keyId.data(), raw + 2, key.keyId.size());
    std::memcpy(key.publicKey.data(), raw + 10, key.publicKey.size());
    key.strComment = lines[0].substr(std::strlen(kUntrustedPrefix));
    return key;
}

std::optional<CMinisignSignature> ParseMinisignSignature(const std::string& strText)
{
    if (strText.size() > kMaxSignatureFileSize)
        return std::nullopt;
    const std::vector<std::string> lines = Lines(strText);
    if (lines.size() < 4 || !StartsWith(lines[0], kUntrustedPrefix) || !StartsWith(lines[2], kTrustedPrefix))
        return std::nullopt;
    for (std::size_t i = 4; i < lines.size(); ++i)
        if (!lines[i].empty())
            return std::nullopt;
    unsigned char raw[2 + 8 + 64];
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
    for (std::size_t i = keyId.size(); i-- > 0;) {
        std::snprintf(sz, sizeof sz, "%02X", keyId[i]);
        str += sz;
    }
    return str;
}

bool VerifyMinisignFile(CPosixCalls& calls, int fd, std::uint64_t nSize, const CMinisignKey& key,
                        const CMinisignSignature& sig)
{
    if (!SodiumReady() || key.keyId != sig.keyId)
        return false;
    bool bGood = false;
    if (sig.bPrehashed) {
        crypto_generichash_state state;
        unsigned char hash[crypto_generichash_BYTES_MAX];
        crypto_generichash_init(&state, nullptr, 0, sizeof hash);
        if (!ReadWhole(calls, fd, nSize, [&](const unsigned char* p, std::size_t n) {
                crypto_generichash_update(&state, p, n);
            }))
            return false;
        crypto_generichash_final(&state, hash, sizeof hash);
        bGood = crypto_sign_verify_detached(sig.signature.data(), hash, sizeof hash, key.publicKey.data()) == 0;
    } else {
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
    if (!bGood)
        return false;
    // The trusted comment is signed together with the signature, so that it
    // cannot be moved onto another file's signature.
    std::vector<unsigned char> global(sig.signature.begin(), sig.signature.end());
    global.insert(global.end(), sig.strTrustedComment.begin(), sig.strTrustedComment.end());
    return crypto_sign_verify_detached(sig.globalSignature.data(), global.data(), global.size(),
                                       key.publicKey.data()) == 0;
}

} // namespace qd4
