#include "iterator/prefetching_iterator.h"

#include <cstring>

#include "iterator/iterator_end.h"
#include "object/object_mem.h"
#include "zentho/common/logger.h"

IDataObject* filter_failed(IDataObject* obj, bool include_errors) {
    if (obj->size >= 0 || include_errors) return obj;
    int e = int(-obj->size);
    if (e == ENOENT) {
        char buf[128];
        LOG_ERROR("failed to get next object, key: ", obj->key, ", err: ", strerror_r(e, buf, sizeof(buf)),
                  ", msg: ", obj->label);
        delete obj;
        return nullptr;
    }
    return obj;
}

PrefetchingIterator::PrefetchingIterator(bool prefetch, bool include_errors, zentho::Executor* executor,
                                         MemAllocator* allocator, zentho::WorkPool* work_pool,
                                         std::shared_ptr<PoolUsers> users, int32_t concurrency)
    : m_prefetch(prefetch && executor && allocator && work_pool),
      m_executor(executor),
      m_allocator(allocator),
      m_work_pool(work_pool),
      m_concurrency(concurrency > 0 ? concurrency : 1),
      m_pid(process_id()) {
    this->include_errors = include_errors;
    if (m_prefetch) m_share = std::make_unique<PoolShare>(allocator, std::move(users));
}

IDataObject* PrefetchingIterator::next_prefetched() {
    for (;;) {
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
        m_share->handed_out(!forked());
        obj = filter_failed(obj, include_errors);
        if (obj) return obj;
    }
}
