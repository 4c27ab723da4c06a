// The manifest a patch file may carry after its compressed stream: what each
// record expects and leaves, and the whole build it makes. A reader that
// stops at the stream's end never sees it. All integers little-endian.
//
//   block    = magic "QD4MANIF" (8), u32 version (1), u32 n, payload (n bytes),
//              BLAKE2b-256 of everything before it (32),
//              u32 n again, magic "QD4MANIF" (8)   -- the block ends the file
//   payload  = u64 bytes written, u64 peak extra space,
//              u32 record count, record*, u32 file count, file*
//   record   = u32 type (ADDF or MODI, as in the body), name,
//              u8 1 when a state before follows (an edit) else 0,
//              [state before], state after
//   file     = name, state
//   name     = u32 length, the bytes (GBK, '/' between levels, no zero)
//   state    = u64 length, BLAKE2b-256 of the content (32)
// Records are in the body's order; files are the new build's every file.
#pragma once

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qd4 {

class CFileToRead;
class CPosixCalls;

using ContentHash = std::array<unsigned char, 32>;

// A file's length and the hash of its content.
struct CFileState {
    std::uint64_t nLength = 0;
    ContentHash hash{};
    bool operator==(const CFileState& o) const { return nLength == o.nLength && hash == o.hash; }
    bool operator!=(const CFileState& o) const { return !(*this == o); }
};

struct CManifestRecord {
    std::uint32_t dwType = 0;
    std::string strName; // as stored in the record, without its zero
    std::optional<CFileState> before; // an edit's target as it must be
    CFileState after;
};

struct CManifestFile {
    std::string strName;
    CFileState state;
};

struct CManifest {
    std::uint64_t nBytesWritten = 0; // payload bytes that reach files
    std::uint64_t nPeakExtra = 0;    // disk space the patch takes at most until it commits
    std::vector<CManifestRecord> records;
    std::vector<CManifestFile> files;
};

constexpr std::uint32_t kManifestVersion = 1;
// Bounds the block a reader takes; a build of 100,000 files needs a tenth.
constexpr std::uint32_t kMaxManifestPayload = 64u << 20;

// The block that carries manifest.
std::string EncodeManifest(const CManifest& manifest);

// The block around a payload as given, whether it parses or not: the frame
// and checksum that EncodeManifest puts around its payload.
std::string FrameManifestPayload(const std::string& strPayload);

// One key for the spellings of a GBK name that the game's platform takes as
// one file: SameFileKey of its decoded text, so either separator, doubled
// ones, "." levels, trailing dots and blanks and ASCII case make no difference.
std::string ManifestNameKey(const std::string& strName);

// What the end of a patch file holds: no manifest, a damaged one (with a
// short English reason), or the manifest.
struct CManifestRead {
    std::optional<CManifest> manifest;
    std::string strDamage; // empty unless damaged
    bool IsDamaged() const { return !strDamage.empty(); }
};

// The manifest of a block of nSize bytes (the whole block), or why it is
// not one: a wrong magic or version, lengths that disagree, a failed
// checksum, a payload that does not parse to its end, or a build that lists
// one file twice (ManifestNameKey): each file is hashed once.
CManifestRead DecodeManifestBlock(const unsigned char* pBlock, std::size_t nSize);
// The same, when only the manifest matters.
std::optional<CManifest> DecodeManifest(const unsigned char* pBlock, std::size_t nSize);

// The manifest at the end of the open patch file fd (nFileSize bytes),
// read through calls in pieces, so memory follows what it parses to. A file
// that does not end in the block's magic has none, unless nStreamEnd (where
// the compressed stream ends, when known) leaves bytes before the end: then
// they are a damaged manifest, cut short or not one at all.
// Throws std::bad_alloc.
CManifestRead ReadManifest(CPosixCalls& calls, int fd, std::uint64_t nFileSize,
                           std::optional<std::uint64_t> nStreamEnd = std::nullopt);

// ReadManifest of the patch file that file names; none when it is not a
// regular file that opens.
CManifestRead ReadPatchFileManifest(CPosixCalls& calls, const CFileToRead& file,
                                    std::optional<std::uint64_t> nStreamEnd = std::nullopt);

// BLAKE2b-256, fed in pieces.
class CContentHasher {
public:
    CContentHasher();
    void Update(const void* pData, std::size_t nSize);
    ContentHash Final();

private:
    crypto_generichash_state m_state;
};

// The state of the open file fd from its first nLength bytes, read through
// calls; std::nullopt when it cannot be read so far, or when stopped (asked
// between pieces of a megabyte) says so.
std::optional<CFileState> FileStateOf(CPosixCalls& calls, int fd, std::uint64_t nLength,
                                      const std::function<bool()>& stopped = {});

} // namespace qd4
