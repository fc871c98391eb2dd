#include "iterator/py_list_iterator.h"

#include <algorithm>

#include "iterator/dataobject_wrap.h"
#include "iterator/iterator_end.h"
#include "iterator/kiv_uri.h"
#include "object/object_basic.h"
#include "object/object_mem.h"
#include "tar/tar_archive.h"
#include "zentho/common/logger.h"

using namespace zentho;

struct PyListIterator::Load {
    PyListIterator* it;
    std::string key;
    std::string label;
    int64_t size;
    IBuffer* buffer;
    int32_t idx;
};

PyListIterator::PyListIterator(PyListOptions options)
    : PrefetchingIterator(options.prefetch, options.include_errors, options.resources),
      m_fs(options.fs),
      m_converter(std::move(options.converter)),
      m_permits(uint64_t(m_concurrency)),
      m_archive(std::move(options.archive)) {}

int PyListIterator::init() {
    if (m_converter) m_entries = m_converter();
    m_converter = nullptr;
    m_iterator_count = m_entries.size();
    uint64_t count = m_iterator_count;
    bool prefetch = m_prefetch, include_errors = this->include_errors;
    LOG_INFO("copy objects from python finished, count ", count, VALUE(prefetch), VALUE(include_errors));
    if (m_prefetch) {
        if (!m_archive) m_share->allow_lone_extra();
        if (!m_archive && !m_share->size_known()) {
            // the sizes the host gave, until loaded objects tell
            int64_t sum = 0, known = 0;
            for (size_t i = 0; i < m_entries.size() && i < 1024; ++i) {
                if (m_entries[i].size > 0) {
                    sum += std::min<int64_t>(m_entries[i].size, int64_t(m_allocator->buffer_size()));
                    known += 1;
                }
            }
            if (known > 0) m_share->note_size(sum / known);
        }
        m_lister_fs = m_fs ? m_fs->get_target_fs() : nullptr;
        m_started = true;
        m_executor->submit(Task{this, &PyListIterator::prefetch_main});
    }
    return 0;
}

void PyListIterator::prefetch_main(void* arg) { static_cast<PyListIterator*>(arg)->prefetch_loop(); }

void PyListIterator::prefetch_loop() {
    LOG_DEBUG("PyListIterator prefetch objects started");
    IDataObject* failure = nullptr;
    uint64_t submitted = 0;
    while (!m_stop && m_cursor < m_entries.size()) {
        // never for tar members (their share has no lone extra; their size holds a member number)
        IBuffer* buffer = m_share->take_sized(m_entries[m_cursor].size, m_concurrency);
        if (!buffer) buffer = m_share->take(m_stop);
        if (!buffer) {
            // a pool stopped under a running iterator: say so instead of ending quietly
            if (!m_stop) {
                int e = errno > 0 ? errno : ECANCELED;
                LOG_ERROR("failed to get prefetch buffer ", ERRNO(e));
                failure = new_error_dataobject("", e, "failed to get prefetch buffer");
            }
            break;
        }
        const ListEntry& entry = m_entries[m_cursor++];
        auto* task = new Load{this, m_archive ? std::string() : kiv_object_path(entry.key), entry.label, entry.size,
                              buffer, m_next_index++};
        // reads end on their own, so this wait ends
        m_permits.wait(1);
        m_work_pool->submit(Task{task, &PyListIterator::load_main});
        submitted += 1;
    }
    // every load queued or given up (the order wait ends on stop): nothing after the end marker
    m_loads_done.wait(submitted);
    if (failure) {
        if (m_stop) {
            delete failure;
        } else {
            m_share->count_untaken();
            m_queue.push(failure);
        }
    }
    m_queue.push(new IteratorEndMarker());
    LOG_DEBUG("PyListIterator prefetch objects finished");
    m_prefetch_done.signal(1);
}

void PyListIterator::load_main(void* arg) {
    auto* task = static_cast<Load*>(arg);
    task->it->load(task);
}

void PyListIterator::load(Load* task) {
    IDataObject* obj;
    if (m_archive) {
        uint64_t index = uint64_t(task->size);
        tar::TarArchiveFile* member = m_archive->open(index);
        if (member) {
            obj = new_tarfile_dataobject(member, task->buffer, index);
            delete member;
        } else {
            int e = errno > 0 ? errno : EIO;
            std::string msg = "failed to open tar file with index '" + std::to_string(index) + "'";
            LOG_ERROR(msg, ' ', ERRNO(e));
            release_buffer(task->buffer);
            obj = new_error_dataobject("", e, msg);
        }
    } else {
        obj = new_dataobject_wrap(m_lister_fs, m_fs, task->buffer, task->key, task->label, task->size);
    }
    // read: the next load may start while this one waits for the earlier ones (its buffer bounds it)
    m_permits.signal(1);
    if (!queue_in_order(obj, task->idx)) delete obj;  // stopped: the buffer goes home
    delete task;
    // the last touch of this iterator: the loop, and so teardown, waits for every load
    m_loads_done.signal(1);
}

bool PyListIterator::queue_in_order(IDataObject* obj, int32_t idx) {
    bool queued = false;
    m_order_mutex.lock();
    while (!m_stop) {
        if (m_last_pushed + 1 == idx) {
            m_queue.push(obj);
            m_last_pushed += 1;
            queued = true;
            break;
        }
        // the destructor sets stop and notifies under the mutex
        m_order_cv.wait(m_order_mutex);
    }
    // whoever queued, or gave up on stop, lets the others re-check
    m_order_cv.notify_all();
    m_order_mutex.unlock();
    return queued;
}

bool PyListIterator::skipped(IDataObject* obj) const {
    if (m_archive || obj->size >= 0 || include_errors || -obj->size != ENOENT) return false;
    char buf[128];
    LOG_ERROR("failed to get next object, key: ", obj->key, ", err: ", strerror_r(ENOENT, buf, sizeof(buf)),
              ", msg: ", obj->label);
    return true;
}

IDataObject* PyListIterator::next() {
    if (!m_prefetch) {
        if (m_cursor >= m_entries.size()) return nullptr;
        const ListEntry& entry = m_entries[m_cursor++];
        m_list_count += 1;
        return new DataObjectBasicRO(kiv_object_path(entry.key), entry.size, entry.label, m_fs);
    }
    for (;;) {
        IDataObject* obj = next_prefetched();
        if (obj && skipped(obj)) {
            delete obj;
            continue;
        }
        if (obj && obj->size >= 0) m_list_count += 1;
        return obj;
    }
}

void PyListIterator::push(IDataObject* object) {
    if (m_prefetch) {
        m_queue.push(object);
        return;
    }
    m_entries.push_back(ListEntry{object->key, object->size, object->label, 0});
    delete object;
}

PyListIterator::~PyListIterator() {
    if (m_started && !forked()) {
        m_order_mutex.lock();
        m_stop = true;
        m_order_cv.notify_all();
        m_order_mutex.unlock();
        m_share->cancel();
        m_executor->run_and_wait([this] {
            m_order_mutex.lock();
            m_order_cv.notify_all();
            m_order_mutex.unlock();
            // queued objects give their buffers back; the loop's waits end on stop
            m_queue.clear_queue();
            m_prefetch_done.wait(1);
            m_queue.clear_queue();
        });
    } else {
        m_queue.clear_queue();
    }
    uint64_t iterator_count = m_iterator_count, list_count = m_list_count;
    LOG_INFO("destruct PyListIterator done ", VALUE(iterator_count), VALUE(list_count));
}

IDataObjectIterator* new_py_iterator(PyListOptions options) {
    auto* it = new PyListIterator(std::move(options));
    it->init();
    return it;
}
