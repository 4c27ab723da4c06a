#include "platform/SyncBatch.h"

#include "platform/Posix.h"
#include "platform/WorkerThreads.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <future>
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
    std::atomic<std::size_t> nNext{0};
    // The first failure stops the others taking more.
    std::atomic<bool> bFailed{false};
    std::size_t nFailed = 0;
    int nError = 0;
    std::atomic_flag reported = ATOMIC_FLAG_INIT;
    auto work = [&] {
        while (!bFailed.load()) {
            const std::size_t i = nNext.fetch_add(1);
            if (i >= m_items.size())
                return;
            if (SyncFully(m_calls, m_items[i].fd, m_items[i].bMetadata))
                continue;
            if (!reported.test_and_set()) {
                nFailed = i;
                nError = errno;
            }
            bFailed.store(true);
        }
    };
    // A single sync needs no thread; the calling one takes part in any case.
    const std::size_t nHelpers = std::min(m_items.size(), kMaxThreads) - (m_items.empty() ? 0 : 1);
    std::vector<std::future<void>> helpers;
    for (std::size_t i = 0; i < nHelpers; ++i) {
        try {
            helpers.push_back(RunOnWorkerThread(work));
        } catch (const std::system_error&) {
            break; // fewer threads; the work is the same
        }
    }
    work();
    for (std::future<void>& helper : helpers)
        helper.wait();
    if (!bFailed.load())
        return true;
    if (pnFailed)
        *pnFailed = nFailed;
    errno = nError;
    return false;
}

} // namespace qd4
