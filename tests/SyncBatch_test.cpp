// A batch of syncs: each descriptor synced once, with the kind asked for;
// they wait at the same time; a failure names its descriptor and errno.
#include "platform/Posix.h"
#include "platform/SyncBatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

using namespace qd4;

namespace {

// Records each sync instead of making it; a sync of m_nFailFd fails with
// EIO. Each sync waits until m_nTogether syncs are in at once, or long after
// that should have happened (once), so that a batch that syncs one after another
// shows as never having reached it.
class CRecordingSyncs : public CPosixCalls {
public:
    int FDataSync(int fd) override { return Sync(fd, 'd'); }
    int FSync(int fd) override { return Sync(fd, 's'); }
    int Close(int fd) override
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_closed.push_back(fd);
        return 0;
    }

    int m_nFailFd = -1;
    std::size_t m_nTogether = 1;
    bool m_bReachedTogether = false;
    std::map<int, std::string> m_synced; // each fd's syncs, 'd' or 's' each
    std::vector<int> m_closed;

private:
    int Sync(int fd, char cKind)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_synced[fd] += cKind;
        if (++m_nIn >= m_nTogether) {
            m_bReachedTogether = true;
            m_cv.notify_all();
        }
        if (!m_bGaveUp && !m_cv.wait_for(lock, std::chrono::seconds(10), [this] { return m_bReachedTogether; }))
            m_bGaveUp = true;
        --m_nIn;
        if (fd == m_nFailFd) {
            errno = EIO;
            return -1;
        }
        return 0;
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::size_t m_nIn = 0;
    bool m_bGaveUp = false;
};

TEST(SyncBatch, SyncsEachOnceAllWaitingTogether)
{
    for (const std::size_t nCount : {std::size_t(1), std::size_t(3), CSyncBatch::kMaxThreads * 3}) {
        SCOPED_TRACE(nCount);
        CRecordingSyncs calls;
        calls.m_nTogether = std::min(nCount, CSyncBatch::kMaxThreads);
        CSyncBatch batch(calls);
        for (std::size_t i = 0; i < nCount; ++i)
            batch.Add(static_cast<int>(100 + i), i % 2 == 1);
        EXPECT_TRUE(batch.Run());
        EXPECT_TRUE(calls.m_bReachedTogether);
        ASSERT_EQ(calls.m_synced.size(), nCount);
        for (std::size_t i = 0; i < nCount; ++i)
            EXPECT_EQ(calls.m_synced[static_cast<int>(100 + i)], i % 2 ? "s" : "d") << i;
    }
}

TEST(SyncBatch, AFailureNamesItsDescriptor)
{
    for (const int nFail : {100, 104, 111}) {
        SCOPED_TRACE(nFail);
        CRecordingSyncs calls;
        calls.m_nFailFd = nFail;
        CSyncBatch batch(calls);
        for (int fd = 100; fd < 112; ++fd)
            batch.Add(fd, false);
        std::size_t nFailed = 99;
        errno = 0;
        EXPECT_FALSE(batch.Run(&nFailed));
        EXPECT_EQ(errno, EIO);
        EXPECT_EQ(nFailed, static_cast<std::size_t>(nFail - 100));
    }
}

TEST(SyncBatch, ClosesWhatItHoldsWhenCleared)
{
    CRecordingSyncs calls;
    CSyncBatch batch(calls);
    batch.Add(7, true);
    batch.Hold(CFile(calls, 8), true);
    EXPECT_TRUE(batch.Run());
    EXPECT_TRUE(calls.m_closed.empty());
    batch.Clear();
    EXPECT_EQ(calls.m_closed, std::vector<int>{8});
    EXPECT_EQ(batch.Size(), 0u);
}

} // namespace
