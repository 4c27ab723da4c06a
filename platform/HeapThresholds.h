// How the C library's allocator returns memory to the system.
#pragma once

namespace qd4 {

// Makes blocks from 128 KiB on come from the system and go back to it when
// freed. By default the threshold grows to the largest block freed so far,
// after which such blocks come from the arenas of the threads that asked
// for them; every patch's decoding threads may take other arenas, whose
// free memory stays resident, so that a run of several patches would hold
// the buffers of each. Large blocks that are reused (SpareBlocks) are kept
// by the program itself. Call once, at the start of main.
void UseFixedHeapThresholds();

} // namespace qd4
