#include "iterator/prefetching_iterator.h"

#include "iterator/iterator_end.h"
#include "object/object_mem.h"
#include "zentho/common/logger.h"

PrefetchingIterator::PrefetchingIterator(bool prefetch, bool include_errors, const PrefetchResources& resources)
    : m_prefetch(prefetch && resources.complete()),
      m_executor(resources.executor),
      m_allocator(resources.allocator),
      m_work_pool(resources.work_pool),
      m_concurrency(resources.concurrency > 0 ? resources.concurrency : 1),
      m_pid(process_id()) {
    this->include_errors = include_errors;
    if (m_prefetch) m_share = std::make_unique<PoolShare>(m_allocator, resources.users);
}

IDataObject* PrefetchingIterator::next_prefetched() {
    if (m_finished) return nullptr;
    IDataObject* obj;
    if (forked()) {
        // the loads ran in the parent: serve what was queued, then fail once
        obj = m_queue.pop();
        if (!obj) {
            m_finished = true;
            return new_error_dataobject("", ECANCELED, "iterator copied by fork");
        }
    } else {
        ensure_runtime_thread();
        obj = m_queue.pop();
        if (!obj) {
            // while the consumer waits here, this iterator may use the buffers read-ahead leaves free
            m_share->set_demand(true);
            obj = m_queue.receive();
            m_share->set_demand(false);
        }
    }
    if (is_end_marker(obj)) {
        m_finished = true;
        delete obj;
        return nullptr;
    }
    // the size first: the room handed back wakes the loads, which then see the cap it sets
    m_share->note_size(obj->size);
    m_share->handed_out(obj);
    return obj;
}
