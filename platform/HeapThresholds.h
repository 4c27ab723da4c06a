// How the C library's allocator returns memory to the system.
#pragma once

#include <cstddef>

namespace qd4 {

// Fixes the allocator's thresholds at values of our choosing. By default
// glibc raises them with the largest block freed so far, up to 32 and 64
// MiB: then no arena of a thread is ever shrunk, and as every patch's
// decoding threads may take other arenas, a run of several patches would
// keep the freed buffers of each resident. Fixed, an arena's free top goes
// back to the system beyond 128 KiB, and blocks from 4 MiB on (libbz2's
// tables, kept for reuse by SpareBlocks) are mapped on their own. Smaller
// blocks, such as the edit windows and the decoders' buffers, stay in the
// arenas: mapping each anew made a patch of many small edits half as slow
// again. Call once, at the start of main.
void UseFixedHeapThresholds();

// Gives the free memory inside every arena back to the system, not only
// their free tops: between patches, where what one patch freed would
// otherwise stay resident beside the next one's buffers.
void ReturnFreedMemory();

// Lets an arena keep up to nBytes of free memory at its top instead of
// 128 KiB: for work that frees and asks again for buffers of a megabyte
// over and over, which would otherwise be faulted in anew each time.
void KeepFreedMemory(std::size_t nBytes);

} // namespace qd4
