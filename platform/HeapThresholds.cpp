#include "platform/HeapThresholds.h"

#include <malloc.h>

namespace qd4 {

void UseFixedHeapThresholds()
{
    // Setting it also stops the threshold, and the trim threshold with it,
    // from moving.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

} // namespace qd4
