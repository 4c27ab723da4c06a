// Large blocks of memory kept once freed, for the next decoder or buffer
// that asks for as much: libbz2's tables and the decoders' buffers would
// otherwise be mapped, faulted in and unmapped again for every block and
// every patch, and each unmapping stops the other threads' processors.
#pragma once

#include <bzlib.h>
#include <cstddef>

namespace qd4 {

struct CSpareBlock {
    void* p = nullptr;
    std::size_t nSize = 0; // what the block holds
};

// A block of at least n bytes, not initialised: from 64 KiB on, n is rounded
// up to a power of two and a kept block of that size is taken if there is
// one. p is nullptr when memory runs out.
CSpareBlock TakeSpareBlock(std::size_t n);

// Keeps a block from TakeSpareBlock for reuse, or frees it when the blocks
// kept would pass their bound (24 MiB). An empty block is ignored.
void GiveBackBlock(CSpareBlock block);

// Frees every kept block. Between two patches of a run: what one patch's
// decoders kept would otherwise stay resident beside what the next one asks
// for, when its sizes differ.
void ReleaseSpareBlocks();

// Gives libbz2 its memory for strm from the spare blocks: its tables, as
// large as 3.6 MB, would otherwise be mapped and faulted in anew for every
// stream (each block the decoder's threads decode is one). Call before
// strm's init.
void AttachSpareBlocks(bz_stream& strm);

} // namespace qd4
