/*
 * Keeps a process-wide pool of detached threads that never exit. Run queues a packaged_task and
 * either wakes an idle thread or starts one more, so the pool grows to the most tasks pending at
 * once. Each thread's Serve loop holds the mutex except while it runs a task. RunManyAtOnce lets
 * helper threads and the caller share one atomic index counter until the indexes run out or a call
 * fails.
 */
#include "platform/WorkerThreads.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace qd4 {

namespace {

class CWorkerThreads {
public:
    std::future<void> Run(std::function<void()> fn)
    {
        std::packaged_task<void()> task(std::move(fn));
        std::future<void> done = task.get_future();
        std::unique_lock<std::mutex> lock(m_mutex);
        m_tasks.push_back(std::move(task));
        // The count of queued tasks includes this one. For example, 2 idle threads and 3 queued
        // tasks means a new thread is started.
        if (m_nIdle >= m_tasks.size()) {
            m_cvTask.notify_one();
            return done;
        }
        try {
            std::thread([this] { Serve(); }).detach();
        } catch (...) {
            // The thread could not start, so the task is taken back off the queue before the
            // std::system_error reaches the caller. The lock has been held since the push, so no
            // thread can have taken it.
            m_tasks.pop_back();
            throw;
        }
        return done;
    }

private:
    void Serve()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            ++m_nIdle;
            m_cvTask.wait(lock, [this] { return !m_tasks.empty(); });
            --m_nIdle;
            std::packaged_task<void()> task = std::move(m_tasks.front());
            m_tasks.pop_front();
            lock.unlock();
            task();
            // The function and its captures are dropped now rather than held until the next task
            // arrives.
            task = {};
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_cvTask;
    std::deque<std::packaged_task<void()>> m_tasks;
    std::size_t m_nIdle = 0;
};

CWorkerThreads& Workers()
{
    // Never destroyed: its threads wait on it until the process ends.
    static CWorkerThreads* s_pWorkers = new CWorkerThreads;
    return *s_pWorkers;
}

} // namespace

std::future<void> RunOnWorkerThread(std::function<void()> task)
{
    return Workers().Run(std::move(task));
}

std::size_t RunManyAtOnce(std::size_t nCount, std::size_t nMaxThreads, const std::function<bool(std::size_t)>& work)
{
    std::atomic<std::size_t> nNext{0};
    // The first failure stops the others taking more.
    std::atomic<bool> bFailed{false};
    // nCount doubles as the "no failure" result that the header promises.
    std::size_t nFailed = nCount;
    int nError = 0;
    std::atomic_flag reported = ATOMIC_FLAG_INIT;
    auto serve = [&] {
        while (!bFailed.load()) {
            const std::size_t i = nNext.fetch_add(1);
            if (i >= nCount)
                return;
            if (work(i))
                continue;
            // Only the first failing call records its index and errno. Others that fail at the
            // same time still set bFailed.
            if (!reported.test_and_set()) {
                nFailed = i;
                nError = errno;
            }
            bFailed.store(true);
        }
    };
    // A single call needs no thread; the calling one takes part in any case.
    const std::size_t nHelpers = nCount == 0 ? 0 : std::min(nCount, std::max<std::size_t>(nMaxThreads, 1)) - 1;
    std::vector<std::future<void>> helpers;
    for (std::size_t i = 0; i < nHelpers; ++i) {
        try {
            helpers.push_back(RunOnWorkerThread(serve));
        } catch (const std::system_error&) {
            break; // fewer threads; the work is the same
        }
    }
    serve();
    // serve captures locals by reference, so every helper must finish before they go out of scope.
    for (std::future<void>& helper : helpers)
        helper.wait();
    // errno is set on the calling thread because the failure may have happened on a helper.
    if (bFailed.load())
        errno = nError;
    return nFailed;
}

} // namespace qd4
