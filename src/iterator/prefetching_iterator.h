#pragma once
// What the two prefetching iterators (host lists, tar members) have in common:
// the dataset's prefetch resources, their share of the buffer pool, the output
// queue and the consumer side of it.

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "iterator/iterator.h"
#include "iterator/object_queue.h"
#include "iterator/process_id.h"
#include "iterator/prefetch_share.h"
#include "zentho/thread/executor.h"

// The dataset's prefetch resources, none of them owned. Prefetch runs only
// with executor, allocator and work pool all given.
struct PrefetchResources {
    zentho::Executor* executor = nullptr;  // runs the dispatching loops
    MemAllocator* allocator = nullptr;     // one buffer per object loaded ahead
    zentho::WorkPool* work_pool = nullptr;  // runs the loads
    std::shared_ptr<PoolUsers> users{};     // the iterators sharing the allocator
    int32_t concurrency = 1;                // loads in flight; below 1 means 1

    bool complete() const { return executor && allocator && work_pool; }
};

class PrefetchingIterator : public IDataObjectIterator {
public:
    // Its share of the pool; null without prefetch.
    const PoolShare* share() const { return m_share.get(); }

protected:
    PrefetchingIterator(bool prefetch, bool include_errors, const PrefetchResources& resources);

    // The next prefetched object, or null at the end. A copy made by fork
    // serves what was queued, then fails once with ECANCELED.
    IDataObject* next_prefetched();
    bool forked() const { return m_pid != process_id(); }

    bool m_prefetch;
    std::atomic<bool> m_stop{false};
    bool m_finished = false;
    ObjectQueue m_queue;
    zentho::Executor* m_executor;
    MemAllocator* m_allocator;
    zentho::WorkPool* m_work_pool;
    std::unique_ptr<PoolShare> m_share;
    int32_t m_concurrency;
    pid_t m_pid;
    bool m_started = false;
};
