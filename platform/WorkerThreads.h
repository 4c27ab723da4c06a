// Threads kept for short pieces of work: the block decoder's workers and the
// syncs of a batch. Starting and ending a thread for each decoder and each
// batch maps and unmaps its stack every time, and a run applies patch after
// patch.
#pragma once

#include <cstddef>
#include <functional>
#include <future>

namespace qd4 {

// Runs task on a kept thread that is idle, or on a new one that is kept
// afterwards. The future is ready once task has returned (with what it
// threw); the thread touches nothing of the caller's after that. Throws
// std::system_error when no thread is idle and none can be started.
std::future<void> RunOnWorkerThread(std::function<void()> task);

// Calls work(i) for each i below nCount from up to nMaxThreads kept threads
// at once, the calling one among them (alone when no thread can be had):
// for calls that mostly wait on the disk. Once a call returns false no more
// are begun. Returns nCount when every call returned true; else the index of
// one that returned false, with errno as that call left it.
std::size_t RunManyAtOnce(std::size_t nCount, std::size_t nMaxThreads, const std::function<bool(std::size_t)>& work);

} // namespace qd4
