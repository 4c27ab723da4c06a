#include "platform/WorkerThreads.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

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
        if (m_nIdle >= m_tasks.size()) {
            m_cvTask.notify_one();
            return done;
        }
        try {
            std::thread([this] { Serve(); }).detach();
        } catch (...) {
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

} // namespace qd4
