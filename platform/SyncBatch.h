// Many descriptors made durable together. A journaling file system (ext4,
// xfs) commits its journal once for each sync that waits on its own, but once
// for all the syncs that wait at the same time: a patch of many small files
// costs a few commits instead of one a file.
#pragma once

#include "platform/File.h"

#include <cstddef>
#include <vector>

namespace qd4 {

class CPosixCalls;

class CSyncBatch {
public:
    // At most this many syncs wait at once.
    static constexpr std::size_t kMaxThreads = 32;

    explicit CSyncBatch(CPosixCalls& calls) : m_calls(calls) {}
    CSyncBatch(const CSyncBatch&) = delete;
    CSyncBatch& operator=(const CSyncBatch&) = delete;

    // Adds fd, which stays the caller's, to be synced: with fsync when
    // bMetadata (its mode, a folder's entries), else with fdatasync.
    void Add(int fd, bool bMetadata);
    // Adds an open descriptor that the batch closes when it is cleared.
    void Hold(CFile fd, bool bMetadata);
    std::size_t Size() const { return m_items.size(); }

    // Syncs every descriptor added, each from one of a few threads at once
    // (from this one alone when threads cannot be had). True when all were
    // synced; else false with errno of a failure, and *pnFailed (when given)
    // the index, in the order added, of the descriptor that failed.
    bool Run(std::size_t* pnFailed = nullptr);
    // Forgets what was added and closes what was held.
    void Clear();

private:
    struct CItem {
        int fd;
        bool bMetadata;
    };

    CPosixCalls& m_calls;
    std::vector<CItem> m_items;
    std::vector<CFile> m_held;
};

} // namespace qd4
