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

// What next() does with one received object: the object to hand out, or null
// when it was consumed here (an ENOENT failure skipped, logged).
IDataObject* filter_failed(IDataObject* obj, bool include_errors);

class PrefetchingIterator : public IDataObjectIterator {
protected:
    // Prefetch only with all three resources; without it, the rest is unused.
    PrefetchingIterator(bool prefetch, bool include_errors, zentho::Executor* executor, MemAllocator* allocator,
                        zentho::WorkPool* work_pool, std::shared_ptr<PoolUsers> users, int32_t concurrency);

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
