#include "engine/format/SpareBlocks.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace qd4 {

namespace {

// Smaller blocks are the allocator's own business.
constexpr std::size_t kMinKeptBytes = std::size_t(64) << 10;
// Four decoding threads' libbz2 tables at the largest block size and the
// buffers around them. Blocks that do not fit are freed, so that what is
// kept stays what the first decoders used: a run's patches mostly ask for
// the same sizes again.
constexpr std::size_t kMaxKeptBytes = std::size_t(24) << 20;
constexpr std::size_t kMaxKeptBlocks = 32;

struct CKept {
    std::mutex mutex;
    std::vector<CSpareBlock> blocks;
    std::size_t nBytes = 0;
};

CKept& Kept()
{
    // Never destroyed: decoders' threads may outlive static destruction.
    static CKept* s_pKept = new CKept;
    return *s_pKept;
}

std::size_t RoundUp(std::size_t n)
{
    std::size_t nSize = kMinKeptBytes;
    while (nSize < n && nSize <= ~std::size_t(0) / 2)
        nSize *= 2;
    return nSize < n ? n : nSize;
}

// Each of libbz2's blocks starts with its size, as its free gives none.
constexpr std::size_t kBzBlockHead = 16;

void* BzAlloc(void*, int nItems, int nSize)
{
    const CSpareBlock block = TakeSpareBlock(kBzBlockHead + std::size_t(nItems) * std::size_t(nSize));
    if (!block.p)
        return nullptr;
    std::memcpy(block.p, &block.nSize, sizeof block.nSize);
    return static_cast<char*>(block.p) + kBzBlockHead;
}

void BzFree(void*, void* p)
{
    if (!p)
        return;
    CSpareBlock block;
    block.p = static_cast<char*>(p) - kBzBlockHead;
    std::memcpy(&block.nSize, block.p, sizeof block.nSize);
    GiveBackBlock(block);
}

} // namespace

CSpareBlock TakeSpareBlock(std::size_t n)
{
    if (n < kMinKeptBytes)
        return {std::malloc(n), n};
    const std::size_t nSize = RoundUp(n);
    CKept& kept = Kept();
    {
        const std::lock_guard<std::mutex> lock(kept.mutex);
        for (auto it = kept.blocks.begin(); it != kept.blocks.end(); ++it) {
            if (it->nSize == nSize) {
                const CSpareBlock block = *it;
                kept.blocks.erase(it);
                kept.nBytes -= nSize;
                return block;
            }
        }
    }
    return {std::malloc(nSize), nSize};
}

void GiveBackBlock(CSpareBlock block)
{
    if (!block.p)
        return;
    if (block.nSize >= kMinKeptBytes) {
        CKept& kept = Kept();
        const std::lock_guard<std::mutex> lock(kept.mutex);
        if (kept.nBytes + block.nSize <= kMaxKeptBytes && kept.blocks.size() < kMaxKeptBlocks) {
            kept.blocks.push_back(block);
            kept.nBytes += block.nSize;
            return;
        }
    }
    std::free(block.p);
}

void ReleaseSpareBlocks()
{
    std::vector<CSpareBlock> blocks;
    {
        CKept& kept = Kept();
        const std::lock_guard<std::mutex> lock(kept.mutex);
        blocks.swap(kept.blocks);
        kept.nBytes = 0;
    }
    for (const CSpareBlock& block : blocks)
        std::free(block.p);
}

void AttachSpareBlocks(bz_stream& strm)
{
    strm.bzalloc = &BzAlloc;
    strm.bzfree = &BzFree;
    strm.opaque = nullptr;
}

} // namespace qd4
