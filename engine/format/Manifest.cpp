#include "engine/format/Manifest.h"

#include "engine/format/PatchFormat.h"
#include "platform/FileName.h"
#include "platform/Posix.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <unordered_set>

namespace qd4 {
namespace {

const char kMagic[8] = {'Q', 'D', '4', 'M', 'A', 'N', 'I', 'F'};
constexpr std::size_t kHeadSize = 16;  // magic, version, n
constexpr std::size_t kTailSize = 12;  // n, magic
constexpr std::size_t kCheckSize = 32; // the checksum
constexpr std::size_t kStateSize = 8 + 32;
constexpr std::size_t kPieceSize = std::size_t(1) << 20;

void SodiumInit()
{
    static const bool bReady = sodium_init() >= 0;
    if (!bReady)
        throw std::runtime_error("libsodium cannot start");
}

void PutLe64(std::string& str, std::uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        str += static_cast<char>(v >> (8 * i));
}

void PutLe32(std::string& str, std::uint32_t v)
{
    unsigned char b[4];
    WriteLe32(b, v);
    str.append(reinterpret_cast<const char*>(b), 4);
}

void PutName(std::string& str, const std::string& strName)
{
    PutLe32(str, static_cast<std::uint32_t>(strName.size()));
    str += strName;
}

void PutState(std::string& str, const CFileState& state)
{
    PutLe64(str, state.nLength);
    str.append(reinterpret_cast<const char*>(state.hash.data()), state.hash.size());
}

ContentHash HashOf(const unsigned char* p, std::size_t n)
{
    CContentHasher hasher;
    hasher.Update(p, n);
    return hasher.Final();
}

// Takes a payload apart; every read is checked against what is left, so a
// count that the bytes do not back costs nothing.
class CPayloadReader {
public:
    CPayloadReader(const unsigned char* p, std::size_t n) : m_p(p), m_nLeft(n) {}

    bool Le32(std::uint32_t& v)
    {
        if (m_nLeft < 4)
            return false;
        v = ReadLe32(m_p);
        Skip(4);
        return true;
    }
    bool Le64(std::uint64_t& v)
    {
        std::uint32_t lo = 0, hi = 0;
        if (!Le32(lo) || !Le32(hi))
            return false;
        v = lo | (std::uint64_t(hi) << 32);
        return true;
    }
    bool Byte(unsigned char& b)
    {
        if (m_nLeft < 1)
            return false;
        b = *m_p;
        Skip(1);
        return true;
    }
    bool Name(std::string& str)
    {
        std::uint32_t n = 0;
        if (!Le32(n) || n > m_nLeft)
            return false;
        str.assign(reinterpret_cast<const char*>(m_p), n);
        Skip(n);
        return true;
    }
    bool State(CFileState& state)
    {
        if (!Le64(state.nLength) || m_nLeft < state.hash.size())
            return false;
        std::memcpy(state.hash.data(), m_p, state.hash.size());
        Skip(state.hash.size());
        return true;
    }
    // Whether nCount items of at least nEach bytes can still follow.
    bool Backs(std::uint32_t nCount, std::size_t nEach) const { return nCount <= m_nLeft / nEach; }
    bool AtEnd() const { return m_nLeft == 0; }

private:
    void Skip(std::size_t n)
    {
        m_p += n;
        m_nLeft -= n;
    }

    const unsigned char* m_p;
    std::size_t m_nLeft;
};

std::optional<CManifest> DecodePayload(const unsigned char* p, std::size_t n)
{
    CPayloadReader in(p, n);
    CManifest manifest;
    std::uint32_t nRecords = 0;
    if (!in.Le64(manifest.nBytesWritten) || !in.Le64(manifest.nPeakExtra) || !in.Le32(nRecords) ||
        !in.Backs(nRecords, 4 + 4 + 1 + kStateSize))
        return std::nullopt;
    manifest.records.resize(nRecords);
    for (CManifestRecord& rec : manifest.records) {
        unsigned char bBefore = 0;
        if (!in.Le32(rec.dwType) || !in.Name(rec.strName) || !in.Byte(bBefore) || bBefore > 1)
            return std::nullopt;
        if (bBefore) {
            rec.before.emplace();
            if (!in.State(*rec.before))
                return std::nullopt;
        }
        if (!in.State(rec.after))
            return std::nullopt;
    }
    std::uint32_t nFiles = 0;
    if (!in.Le32(nFiles) || !in.Backs(nFiles, 4 + kStateSize))
        return std::nullopt;
    manifest.files.resize(nFiles);
    std::unordered_set<std::string> keys;
    keys.reserve(nFiles);
    for (CManifestFile& file : manifest.files)
        if (!in.Name(file.strName) || !in.State(file.state) || !keys.insert(ManifestNameKey(file.strName)).second)
            return std::nullopt;
    if (!in.AtEnd())
        return std::nullopt;
    return manifest;
}

bool PReadExactly(CPosixCalls& calls, int fd, void* pBuf, std::size_t nCount, std::uint64_t nOffset)
{
    return PReadAll(calls, fd, pBuf, nCount, static_cast<off_t>(nOffset)) == static_cast<ssize_t>(nCount);
}

} // namespace

std::string ManifestNameKey(const std::string& strName)
{
    return SameFileKey(GbkToUtf8(strName).value_or(strName));
}

std::string EncodeManifest(const CManifest& manifest)
{
    std::string strPayload;
    PutLe64(strPayload, manifest.nBytesWritten);
    PutLe64(strPayload, manifest.nPeakExtra);
    PutLe32(strPayload, static_cast<std::uint32_t>(manifest.records.size()));
    for (const CManifestRecord& rec : manifest.records) {
        PutLe32(strPayload, rec.dwType);
        PutName(strPayload, rec.strName);
        strPayload += static_cast<char>(rec.before ? 1 : 0);
        if (rec.before)
            PutState(strPayload, *rec.before);
        PutState(strPayload, rec.after);
    }
    PutLe32(strPayload, static_cast<std::uint32_t>(manifest.files.size()));
    for (const CManifestFile& file : manifest.files) {
        PutName(strPayload, file.strName);
        PutState(strPayload, file.state);
    }
    if (strPayload.size() > kMaxManifestPayload)
        throw std::length_error("the manifest is larger than readers take");
    return FrameManifestPayload(strPayload);
}

std::string FrameManifestPayload(const std::string& strPayload)
{
    const auto n = static_cast<std::uint32_t>(strPayload.size());
    std::string strBlock(kMagic, sizeof kMagic);
    PutLe32(strBlock, kManifestVersion);
    PutLe32(strBlock, n);
    strBlock += strPayload;
    const ContentHash check = HashOf(reinterpret_cast<const unsigned char*>(strBlock.data()), strBlock.size());
    strBlock.append(reinterpret_cast<const char*>(check.data()), check.size());
    PutLe32(strBlock, n);
    strBlock.append(kMagic, sizeof kMagic);
    return strBlock;
}

std::optional<CManifest> DecodeManifest(const unsigned char* pBlock, std::size_t nSize)
{
    if (nSize < kHeadSize + kCheckSize + kTailSize || std::memcmp(pBlock, kMagic, sizeof kMagic) != 0 ||
        std::memcmp(pBlock + nSize - sizeof kMagic, kMagic, sizeof kMagic) != 0)
        return std::nullopt;
    const std::uint32_t n = ReadLe32(pBlock + 12);
    if (ReadLe32(pBlock + 8) != kManifestVersion || n > kMaxManifestPayload ||
        ReadLe32(pBlock + nSize - kTailSize) != n || nSize != kHeadSize + n + kCheckSize + kTailSize)
        return std::nullopt;
    const ContentHash check = HashOf(pBlock, kHeadSize + n);
    if (std::memcmp(check.data(), pBlock + kHeadSize + n, kCheckSize) != 0)
        return std::nullopt;
    return DecodePayload(pBlock + kHeadSize, n);
}

std::optional<CManifest> ReadManifest(CPosixCalls& calls, int fd, std::uint64_t nFileSize)
{
    unsigned char tail[kTailSize];
    if (nFileSize < PatchHeader::kSize + kHeadSize + kCheckSize + kTailSize ||
        !PReadExactly(calls, fd, tail, sizeof tail, nFileSize - kTailSize) ||
        std::memcmp(tail + 4, kMagic, sizeof kMagic) != 0)
        return std::nullopt;
    const std::uint32_t n = ReadLe32(tail);
    const std::uint64_t nBlock = kHeadSize + std::uint64_t(n) + kCheckSize + kTailSize;
    if (n > kMaxManifestPayload || nBlock > nFileSize - PatchHeader::kSize)
        return std::nullopt;
    std::vector<unsigned char> block(static_cast<std::size_t>(nBlock));
    if (!PReadExactly(calls, fd, block.data(), block.size(), nFileSize - nBlock))
        return std::nullopt;
    return DecodeManifest(block.data(), block.size());
}

CContentHasher::CContentHasher()
{
    SodiumInit();
    crypto_generichash_init(&m_state, nullptr, 0, kCheckSize);
}

void CContentHasher::Update(const void* pData, std::size_t nSize)
{
    crypto_generichash_update(&m_state, static_cast<const unsigned char*>(pData), nSize);
}

ContentHash CContentHasher::Final()
{
    ContentHash hash;
    crypto_generichash_final(&m_state, hash.data(), hash.size());
    return hash;
}

std::optional<CFileState> FileStateOf(CPosixCalls& calls, int fd, std::uint64_t nLength,
                                      const std::function<bool()>& stopped)
{
    CContentHasher hasher;
    std::vector<unsigned char> piece(static_cast<std::size_t>(std::min<std::uint64_t>(kPieceSize, nLength)));
    for (std::uint64_t nDone = 0; nDone < nLength;) {
        if (stopped && stopped())
            return std::nullopt;
        const std::size_t nWant = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), nLength - nDone));
        if (!PReadExactly(calls, fd, piece.data(), nWant, nDone))
            return std::nullopt;
        hasher.Update(piece.data(), nWant);
        nDone += nWant;
    }
    CFileState state;
    state.nLength = nLength;
    state.hash = hasher.Final();
    return state;
}

} // namespace qd4
