/*
 * Collects descriptors to be synced and syncs them all at once on up to kMaxThreads threads.
 * Descriptors given by Add must stay open until Run; Hold keeps its CFile here, so the descriptor
 * stays open until Clear.
 */
#include "platform/SyncBatch.h"

#include "platform/Posix.h"
#include "platform/WorkerThreads.h"

#include <vector>

namespace qd4 {

void CSyncBatch::Add(int fd, bool bMetadata)
{
    m_items.push_back({fd, bMetadata});
}

void CSyncBatch::Hold(CFile fd, bool bMetadata)
{
    Add(fd.Get(), bMetadata);
    m_held.push_back(std::move(fd));
}

void CSyncBatch::Clear()
{
    m_items.clear();
    m_held.clear();
}

bool CSyncBatch::Run(std::size_t* pnFailed)
{
    const std::size_t nFailed = RunManyAtOnce(m_items.size(), kMaxThreads, [this](std::size_t i) {
        return SyncFully(m_calls, m_items[i].fd, m_items[i].bMetadata);
    });
    if (nFailed == m_items.size())
        return true;
    if (pnFailed)
        *pnFailed = nFailed;
    return false;
}

} // namespace qd4
