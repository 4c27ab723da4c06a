#include "platform/HeapThresholds.h"

#include <malloc.h>

namespace qd4 {

void UseFixedHeapThresholds()
{
    // Setting either stops both from moving.
    mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 128 * 1024);
}

void ReturnFreedMemory()
{
    malloc_trim(0);
}

void KeepFreedMemory(std::size_t nBytes)
{
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(nBytes));
}

} // namespace qd4
