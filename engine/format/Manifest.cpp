/*
 * Writes and reads the manifest block that ends a patch file. The block is a head (magic, version,
 * payload length), the payload, a 32-byte libsodium generic hash of everything before it, and a
 * tail that repeats the length and magic, so a reader can find the block from the file's end.
 * Reading follows one path whether the block is in memory or read from a file in pieces, through
 * IBlockBytes. CPayloadReader parses the payload while feeding every byte it takes to the hash.
 * ReadManifest locates the block by its tail and tells a cut or foreign trailer apart from no
 * manifest at all.
 */
#include "engine/format/Manifest.h"

#include "engine/format/PatchFormat.h"
#include "engine/format/Sodium.h"
#include "platform/File.h"
#include "platform/FileName.h"
#include "platform/FileToRead.h"
#include "platform/Posix.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <sys/stat.h>
#include <set>
#include <utility>

namespace qd4 {
namespace {

const char kMagic[8] = {'Q', 'D', '4', 'M', 'A', 'N', 'I', 'F'};
// The head holds the version at offset 8 and the payload length at offset 12, so a block with n
// payload bytes is 16 + n + 32 + 12 bytes; an empty payload makes a 60-byte block.
constexpr std::size_t kHeadSize = 16;  // magic, version, n
constexpr std::size_t kTailSize = 12;  // n, magic
constexpr std::size_t kCheckSize = 32; // the checksum
// A file state is its 64-bit length followed by its 32-byte hash, as PutState writes it and
// CPayloadReader::State reads it.
constexpr std::size_t kStateSize = 8 + 32;
// FileStateOf reads in 1 MiB pieces; CFileBytes reads a block in 64 KiB pieces.
constexpr std::size_t kPieceSize = std::size_t(1) << 20;
constexpr std::size_t kBlockPieceSize = std::size_t(64) << 10;

// A name is its 32-bit byte count, then its bytes with no terminator; CPayloadReader::Name reads
// it back the same way.
void PutName(std::string& str, const std::string& strName)
{
    PutFixed32(str, static_cast<std::uint32_t>(strName.size()));
    str += strName;
}

void PutState(std::string& str, const CFileState& state)
{
    PutFixed64(str, state.nLength);
    str.append(reinterpret_cast<const char*>(state.hash.data()), state.hash.size());
}

ContentHash HashOf(const unsigned char* p, std::size_t n)
{
    CContentHasher hasher;
    hasher.Update(p, n);
    return hasher.Final();
}

// True only when PReadAll gives back exactly nCount bytes, so a short read at the end of the file
// counts as a failure, just as an error does.
bool PReadExactly(CPosixCalls& calls, int fd, void* pBuf, std::size_t nCount, std::uint64_t nOffset)
{
    return PReadAll(calls, fd, pBuf, nCount, static_cast<off_t>(nOffset)) == static_cast<ssize_t>(nCount);
}

// The bytes of a block, in order; false when they cannot be had.
class IBlockBytes {
public:
    virtual ~IBlockBytes() = default;
    virtual bool Read(unsigned char* p, std::size_t n) = 0;
};

// It keeps no end of its own. DecodeBlock reads exactly nSize bytes, because it matches nSize
// against the head's length before reading the payload.
class CMemoryBytes : public IBlockBytes {
public:
    explicit CMemoryBytes(const unsigned char* p) : m_p(p) {}
    bool Read(unsigned char* p, std::size_t n) override
    {
        std::memcpy(p, m_p, n);
        m_p += n;
        return true;
    }

private:
    const unsigned char* m_p;
};

// Reads a file from nOffset on in pieces, so a large block never sits in
// memory whole.
class CFileBytes : public IBlockBytes {
public:
    CFileBytes(CPosixCalls& calls, int fd, std::uint64_t nOffset, std::uint64_t nSize)
        : m_calls(calls), m_fd(fd), m_nOffset(nOffset), m_nLeft(nSize)
    {
    }
    // Serves bytes from the current piece and refills when it is used up. A read past the block's
    // size fails, because Refill with nothing left wants zero bytes and returns false.
    bool Read(unsigned char* p, std::size_t n) override
    {
        while (n) {
            if (m_nAt == m_piece.size() && !Refill())
                return false;
            const std::size_t nTake = std::min(n, m_piece.size() - m_nAt);
            std::memcpy(p, m_piece.data() + m_nAt, nTake);
            m_nAt += nTake;
            p += nTake;
            n -= nTake;
        }
        return true;
    }

private:
    bool Refill()
    {
        // Each refill takes at most 64 KiB of what is left: a 100 KiB block is read as 64 KiB,
        // then 36 KiB. A short read of a piece fails the whole read.
        const auto nWant = static_cast<std::size_t>(std::min<std::uint64_t>(kBlockPieceSize, m_nLeft));
        m_piece.resize(nWant);
        m_nAt = 0;
        if (!nWant || !PReadExactly(m_calls, m_fd, m_piece.data(), nWant, m_nOffset))
            return false;
        m_nOffset += nWant;
        m_nLeft -= nWant;
        return true;
    }

    CPosixCalls& m_calls;
    int m_fd;
    std::uint64_t m_nOffset, m_nLeft;
    std::vector<unsigned char> m_piece;
    std::size_t m_nAt = 0;
};

// Takes a payload of nSize bytes apart as it reads it, feeding the block's
// checksum; every read is checked against what is left, so a count that the
// bytes do not back costs nothing.
class CPayloadReader {
public:
    CPayloadReader(IBlockBytes& bytes, CContentHasher& hasher, std::size_t nSize)
        : m_bytes(bytes), m_hasher(hasher), m_nLeft(nSize)
    {
    }

    bool Le32(std::uint32_t& v)
    {
        unsigned char b[4];
        if (!Take(b, 4))
            return false;
        v = DecodeFixed32(b);
        return true;
    }
    bool Le64(std::uint64_t& v)
    {
        unsigned char b[8];
        if (!Take(b, 8))
            return false;
        v = DecodeFixed64(b);
        return true;
    }
    bool Byte(unsigned char& b) { return Take(&b, 1); }
    // The length is checked against the bytes left before str is resized. A count of 4 GiB in a
    // 100-byte payload therefore fails without allocating.
    bool Name(std::string& str)
    {
        std::uint32_t n = 0;
        if (!Le32(n) || n > m_nLeft)
            return false;
        str.resize(n);
        return Take(reinterpret_cast<unsigned char*>(str.data()), n);
    }
    bool State(CFileState& state) { return Le64(state.nLength) && Take(state.hash.data(), state.hash.size()); }
    // Whether nCount items of at least nEach bytes can still follow.
    bool Backs(std::uint32_t nCount, std::size_t nEach) const { return nCount <= m_nLeft / nEach; }
    bool AtEnd() const { return m_nLeft == 0; }
    // Reads what is left, for the checksum; false when it cannot be read.
    bool Drain()
    {
        // Drain takes the rest of the payload through Take, so the hash covers every payload byte
        // even when the parse stopped early. Once a read has failed, the first Take returns false.
        unsigned char buf[4096];
        while (m_nLeft)
            if (!Take(buf, std::min(sizeof buf, m_nLeft)))
                return false;
        return !m_bUnreadable;
    }
    bool IsUnreadable() const { return m_bUnreadable; }

private:
    // A failed read is sticky, and m_nLeft and the hash change only for bytes that were actually
    // read, so the hash never covers bytes that were not had.
    bool Take(unsigned char* p, std::size_t n)
    {
        if (n > m_nLeft || m_bUnreadable)
            return false;
        if (!m_bytes.Read(p, n)) {
            m_bUnreadable = true;
            return false;
        }
        m_hasher.Update(p, n);
        m_nLeft -= n;
        return true;
    }

    IBlockBytes& m_bytes;
    CContentHasher& m_hasher;
    std::size_t m_nLeft;
    bool m_bUnreadable = false;
};

// Whether two files of the build are one file (ManifestNameKey). It keeps a
// digest of each key rather than the key, so the check costs little next to
// the files themselves; keys are formed again only where digests meet, and
// kept in a tree there, so that keys made to collide cost no more than a
// sort.
bool ListsOneFileTwice(const std::vector<CManifestFile>& files)
{
    // Sorting the (digest, index) pairs puts equal digests side by side. With digests a, b, a for
    // files 0 to 2, the order (a,0), (a,2), (b,1) leaves one group of two to check with real keys,
    // and b alone is skipped.
    std::vector<std::pair<std::size_t, std::size_t>> digests; // digest, index
    digests.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i)
        digests.emplace_back(std::hash<std::string>{}(ManifestNameKey(files[i].strName)), i);
    std::sort(digests.begin(), digests.end());
    for (std::size_t nFirst = 0, nEnd = 0; nFirst < digests.size(); nFirst = nEnd) {
        nEnd = nFirst + 1;
        while (nEnd < digests.size() && digests[nEnd].first == digests[nFirst].first)
            ++nEnd;
        if (nEnd - nFirst == 1)
            continue;
        std::set<std::string> keys;
        for (std::size_t i = nFirst; i < nEnd; ++i)
            if (!keys.insert(ManifestNameKey(files[digests[i].second].strName)).second)
                return true;
    }
    return false;
}

// The payload's manifest, or why it is not one.
CManifestRead DecodePayload(CPayloadReader& in)
{
    // Every parse failure gives this same result, with no manifest.
    const CManifestRead unparsed{std::nullopt, "its content does not parse"};
    CManifestRead read;
    CManifest& manifest = read.manifest.emplace();
    std::uint32_t nRecords = 0;
    // The smallest record is 4 (type) + 4 (empty name's length) + 1 (flag) + 40 (after state) = 49
    // bytes. A remainder of 1000 bytes backs at most 20 records, so a bare count cannot drive
    // resize.
    if (!in.Le64(manifest.nBytesWritten) || !in.Le64(manifest.nPeakExtra) || !in.Le32(nRecords) ||
        !in.Backs(nRecords, 4 + 4 + 1 + kStateSize))
        return unparsed;
    manifest.records.resize(nRecords);
    for (CManifestRecord& rec : manifest.records) {
        unsigned char bBefore = 0;
        // The flag byte must be exactly 0 or 1; 1 means a before state comes next.
        if (!in.Le32(rec.dwType) || !in.Name(rec.strName) || !in.Byte(bBefore) || bBefore > 1)
            return unparsed;
        if (bBefore) {
            rec.before.emplace();
            if (!in.State(*rec.before))
                return unparsed;
        }
        if (!in.State(rec.after))
            return unparsed;
    }
    std::uint32_t nFiles = 0;
    // Each file takes at least 4 + 40 = 44 bytes, with an empty name.
    if (!in.Le32(nFiles) || !in.Backs(nFiles, 4 + kStateSize))
        return unparsed;
    manifest.files.resize(nFiles);
    for (CManifestFile& file : manifest.files)
        if (!in.Name(file.strName) || !in.State(file.state))
            return unparsed;
    // Any bytes left after the last file mean the payload does not parse.
    if (!in.AtEnd())
        return unparsed;
    // Duplicates are looked for only once the whole payload has parsed.
    if (ListsOneFileTwice(manifest.files))
        return {std::nullopt, "it lists one file twice"};
    return read;
}

// The block of nSize bytes that bytes yields: head, payload parsed as it
// is read, checksum, tail. A failed checksum or read outranks what the
// payload's parse says, since the parse then saw bytes that are not the
// ones written.
CManifestRead DecodeBlock(IBlockBytes& bytes, std::size_t nSize)
{
    const auto damaged = [](const char* pszWhy) { return CManifestRead{std::nullopt, pszWhy}; };
    unsigned char head[kHeadSize];
    if (nSize < kHeadSize + kCheckSize + kTailSize)
        return damaged("it is too short");
    if (!bytes.Read(head, sizeof head))
        return damaged("it cannot be read");
    const std::uint32_t n = DecodeFixed32(head + 12);
    if (std::memcmp(head, kMagic, sizeof kMagic) != 0)
        return damaged("its head is not one");
    if (DecodeFixed32(head + 8) != kManifestVersion)
        return damaged("its version is unknown");
    if (n > kMaxManifestPayload)
        return damaged("it is larger than readers take");
    // The block must be exactly 60 + n bytes; this also bounds every read from a CMemoryBytes.
    if (nSize != kHeadSize + std::size_t(n) + kCheckSize + kTailSize)
        return damaged("its lengths disagree");
    CContentHasher hasher;
    // The hash covers the head and the payload, as FrameManifestPayload hashes them before
    // appending the check.
    hasher.Update(head, sizeof head);
    CPayloadReader in(bytes, hasher, n);
    // The parse result is held back until the checksum is known, because a failed read or checksum
    // replaces it.
    CManifestRead read = DecodePayload(in);
    unsigned char check[kCheckSize], tail[kTailSize];
    // The payload is drained even after a failed parse, so the checksum is computed over all n
    // bytes.
    if (!in.Drain() || !bytes.Read(check, sizeof check) || !bytes.Read(tail, sizeof tail))
        return damaged("it cannot be read");
    if (const ContentHash sum = hasher.Final(); std::memcmp(sum.data(), check, sizeof check) != 0)
        return damaged("its checksum fails");
    // The tail must repeat the head's length and the magic.
    if (DecodeFixed32(tail) != n || std::memcmp(tail + 4, kMagic, sizeof kMagic) != 0)
        return damaged("its lengths disagree");
    return read;
}

} // namespace

// When GbkToUtf8 yields a value, that value is keyed; otherwise the name's own bytes are.
std::string ManifestNameKey(const std::string& strName)
{
    return SameFileKey(GbkToUtf8(strName).value_or(strName));
}

// The payload layout mirrors DecodePayload: two 64-bit totals, records as type, name, flag,
// optional before state and after state, then files as name and state. A payload over
// kMaxManifestPayload throws, so nothing written is one that readers refuse.
std::string EncodeManifest(const CManifest& manifest)
{
    std::string strPayload;
    PutFixed64(strPayload, manifest.nBytesWritten);
    PutFixed64(strPayload, manifest.nPeakExtra);
    PutFixed32(strPayload, static_cast<std::uint32_t>(manifest.records.size()));
    for (const CManifestRecord& rec : manifest.records) {
        PutFixed32(strPayload, rec.dwType);
        PutName(strPayload, rec.strName);
        strPayload += static_cast<char>(rec.before ? 1 : 0);
        if (rec.before)
            PutState(strPayload, *rec.before);
        PutState(strPayload, rec.after);
    }
    PutFixed32(strPayload, static_cast<std::uint32_t>(manifest.files.size()));
    for (const CManifestFile& file : manifest.files) {
        PutName(strPayload, file.strName);
        PutState(strPayload, file.state);
    }
    if (strPayload.size() > kMaxManifestPayload)
        throw std::length_error("the manifest is larger than readers take");
    return FrameManifestPayload(strPayload);
}

// The check is the hash of magic, version, length and payload together, written right after them;
// then the length and magic follow again.
std::string FrameManifestPayload(const std::string& strPayload)
{
    const auto n = static_cast<std::uint32_t>(strPayload.size());
    std::string strBlock(kMagic, sizeof kMagic);
    PutFixed32(strBlock, kManifestVersion);
    PutFixed32(strBlock, n);
    strBlock += strPayload;
    const ContentHash check = HashOf(reinterpret_cast<const unsigned char*>(strBlock.data()), strBlock.size());
    strBlock.append(reinterpret_cast<const char*>(check.data()), check.size());
    PutFixed32(strBlock, n);
    strBlock.append(kMagic, sizeof kMagic);
    return strBlock;
}

CManifestRead DecodeManifestBlock(const unsigned char* pBlock, std::size_t nSize)
{
    CMemoryBytes bytes(pBlock);
    return DecodeBlock(bytes, nSize);
}

std::optional<CManifest> DecodeManifest(const unsigned char* pBlock, std::size_t nSize)
{
    return DecodeManifestBlock(pBlock, nSize).manifest;
}

CManifestRead ReadManifest(CPosixCalls& calls, int fd, std::uint64_t nFileSize,
                           std::optional<std::uint64_t> nStreamEnd)
{
    // Bytes after the stream that are not a whole block: a manifest cut in
    // a download, or something else tacked on.
    if (nStreamEnd && *nStreamEnd >= nFileSize)
        return {};
    // No valid tail was found. With the stream's end unknown, this is simply no manifest.
    // Otherwise, at least 8 bytes after the stream starting with the magic are a manifest cut
    // short, and any other bytes are not a manifest.
    const auto notEnded = [&]() -> CManifestRead {
        if (!nStreamEnd)
            return {};
        unsigned char head[sizeof kMagic];
        const bool bHead = nFileSize - *nStreamEnd >= sizeof head &&
                           PReadExactly(calls, fd, head, sizeof head, *nStreamEnd) &&
                           std::memcmp(head, kMagic, sizeof kMagic) == 0;
        return {std::nullopt, bHead ? "it is cut short" : "the bytes after the compressed stream are not one"};
    };
    unsigned char tail[kTailSize];
    // The smallest file with a manifest is a patch header plus a 60-byte empty block.
    if (nFileSize < PatchHeader::kSize + kHeadSize + kCheckSize + kTailSize ||
        !PReadExactly(calls, fd, tail, sizeof tail, nFileSize - kTailSize) ||
        std::memcmp(tail + 4, kMagic, sizeof kMagic) != 0)
        return notEnded();
    const std::uint32_t n = DecodeFixed32(tail);
    // Computed in 64 bits, so an n near 2^32 cannot wrap the sum.
    const std::uint64_t nBlock = kHeadSize + std::uint64_t(n) + kCheckSize + kTailSize;
    if (n > kMaxManifestPayload)
        return {std::nullopt, "it is larger than readers take"};
    // The block must fit after the patch header and, when the stream's end is known, after that
    // end too.
    if (nBlock > nFileSize - PatchHeader::kSize || (nStreamEnd && nBlock > nFileSize - *nStreamEnd))
        return {std::nullopt, "its lengths disagree"};
    CFileBytes bytes(calls, fd, nFileSize - nBlock, nBlock);
    return DecodeBlock(bytes, static_cast<std::size_t>(nBlock));
}

// A file that cannot be opened or stat'ed, or that is not a regular file, gives an empty read.
CManifestRead ReadPatchFileManifest(CPosixCalls& calls, const CFileToRead& file,
                                    std::optional<std::uint64_t> nStreamEnd)
{
    CFile fd(calls, file.Open(calls));
    struct stat st;
    if (!fd.IsOpen() || calls.FStat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode))
        return {};
    return ReadManifest(calls, fd.Get(), static_cast<std::uint64_t>(st.st_size), nStreamEnd);
}

// Throws when SodiumReady reports that libsodium cannot start. The hash is unkeyed, with a 32-byte
// output.
CContentHasher::CContentHasher()
{
    if (!SodiumReady())
        throw std::runtime_error("libsodium cannot start");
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

// Hashes the first nLength bytes in pieces of up to 1 MiB, asking stopped before each one. It
// gives nullopt when stopped or on a short read. A zero nLength reads nothing and gives the hash
// of no bytes.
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
