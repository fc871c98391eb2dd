#include "iterator/tar_file_iterator.h"

#include <random>

#include "iterator/iterator_end.h"
#include "object/object_mem.h"
#include "tar/tar_archive.h"
#include "zentho/common/logger.h"

using namespace zentho;

namespace {
// What an object weighs in the shuffle stage's bound: empty members and error
// objects hold no bytes, but they are not free either.
constexpr int64_t SHUFFLE_MIN_CHARGE = 512;

uint64_t saturating_add(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

// Failures of the archive object itself, not of one member: nothing after
// the member can be read either.
bool archive_gone(int e) { return e == ENOENT || e == ESTALE; }
}  // namespace

struct TarFileIterator::Range {
    TarFileIterator* it;
    uint64_t start;
    uint64_t end;
};

TarFileIterator::TarFileIterator(TarIteratorOptions options)
    : PrefetchingIterator(options.prefetch, options.include_errors, options.resources),
      m_archive(std::move(options.archive)),
      m_id(options.id),
      m_total(options.total),
      m_chunks(std::move(options.chunks)),
      m_sizes(std::move(options.sizes)),
      m_range_permits(uint64_t(m_concurrency)),
      m_seed(options.seed),
      m_reorder(options.shuffle),
      m_verify_stored(options.verify_stored) {
    if (m_share) m_share->count_bytes();
}



int TarFileIterator::init() {
    if (!m_archive) LOG_ERROR_RETURN(EINVAL, -1, "tar archive is nullptr");
    uint64_t iter_size = m_archive->size();
    uint64_t sizes_len = m_sizes.size(), chunks_len = m_chunks.size();
    bool prefetch = m_prefetch;
    LOG_INFO("init TarFileIterator ", VALUE(iter_size), VALUE(sizes_len), VALUE(chunks_len), VALUE(prefetch));
    m_ranges.clear();
    uint64_t len = 0;
    if (!m_sizes.empty()) {
        if (m_chunks.size() != m_sizes.size())
            LOG_ERROR_RETURN(EINVAL, -1, "chunks (len: ", chunks_len, ") and sizes (len: ", sizes_len, ") not match");
        for (size_t i = 0; i < m_chunks.size(); ++i) {
            uint64_t start = m_chunks[i];
            uint64_t end = std::min(saturating_add(start, m_sizes[i]), iter_size);
            if (start < end) {
                m_ranges.emplace_back(start, end);
                len += end - start;
            }
        }
        if (m_ranges.empty()) LOG_ERROR_RETURN(ERANGE, -1, "failed to init tar archive, do not have valid range");
        if (m_ranges.size() == 1) {
            m_cur_index = m_ranges[0].first;
            m_end_index = m_ranges[0].second;
        } else if (!m_prefetch) {
            LOG_ERROR_RETURN(EINVAL, -1, "failed to init tar archive, only prefetch support multi-ranges");
        } else if (!m_reorder) {
            // the caller puts the members in its own order: they come out as they load
            m_cur_index = m_ranges.front().first;
            m_end_index = m_ranges.back().second;
        } else {
            m_cur_index = m_ranges.front().first;
            m_end_index = m_ranges.back().second;
            // half of what this iterator may hold, so that the other half reads ahead
            uint64_t shuffle_size = uint64_t(m_share->byte_cap()) / 2;
            if (shuffle_size == 0) shuffle_size = 1;
            m_shuffle_size = shuffle_size;
            // the loads tell the stage when they wait for room it may be holding
            m_share->tell_waits(&m_shuffle_ready);
            LOG_INFO("TarFileIterator need shuffle, set shuffle size ", VALUE(shuffle_size));
        }
    } else {
        // ranges are only ever given as starts with lengths
        if (!m_chunks.empty())
            LOG_ERROR_RETURN(EINVAL, -1, "tar member chunks given without sizes (len: ", chunks_len, ")");
        if (m_total <= 0 || m_id < 0 || m_id >= m_total)
            LOG_ERROR_RETURN(EINVAL, -1, "invalid share of the tar archive, id ", m_id, ", total ", m_total);
        uint64_t total = uint64_t(m_total);
        uint64_t per = iter_size / total + (iter_size % total ? 1 : 0);
        unsigned __int128 first = (unsigned __int128)per * uint64_t(m_id);
        m_cur_index = first >= iter_size ? iter_size : uint64_t(first);
        m_end_index = std::min(saturating_add(m_cur_index, per), iter_size);
        len = m_end_index - m_cur_index;
        if (m_prefetch) {
            uint64_t conc = uint64_t(m_concurrency);
            uint64_t sub = len / conc + (len % conc ? 1 : 0);
            uint64_t start = m_cur_index;
            for (uint64_t i = 0; i < conc; ++i) {
                uint64_t end = std::min(start + sub, m_end_index);
                m_ranges.emplace_back(start, end);
                start = end;
            }
        } else {
            m_ranges.emplace_back(m_cur_index, m_end_index);
        }
    }
    length = len;
    if (m_prefetch && m_ranges.size() == 1) {
        // its request goes out now, not once the dispatcher gets to it
        m_first_walk.reset(m_archive->iterator(m_ranges[0].first, m_ranges[0].second, m_work_pool));
        if (m_verify_stored && m_first_walk) {
            int e = 0;
            m_executor->run_and_wait([&] {
                if (m_first_walk->opened() < 0) {
                    e = errno > 0 ? errno : EIO;
                    m_first_walk.reset();
                }
            });
            if (e) {
                uint64_t start = m_ranges[0].first, end = m_ranges[0].second;
                LOG_ERROR_RETURN(e, -1, "the stored tar archive did not answer as opened ", VALUE(start), VALUE(end),
                                 ERRNO(e));
            }
        }
    }
    if (m_prefetch) {
        m_prefetch_running.try_subtract(1);
        m_started = true;
        m_executor->submit(Task{this, &TarFileIterator::dispatch_main});
        if (m_shuffle_size > 0) m_executor->submit(Task{this, &TarFileIterator::shuffle_main});
    }
    uint64_t cur_index = m_cur_index, end_index = m_end_index;
    LOG_INFO("init TarFileIterator done ", VALUE(cur_index), VALUE(end_index), VALUE(length));
    return 0;
}

void TarFileIterator::dispatch_main(void* arg) { static_cast<TarFileIterator*>(arg)->dispatch(); }
void TarFileIterator::shuffle_main(void* arg) { static_cast<TarFileIterator*>(arg)->shuffle(); }
void TarFileIterator::range_main(void* arg) {
    auto* r = static_cast<Range*>(arg);
    TarFileIterator* it = r->it;
    uint64_t start = r->start, end = r->end;
    delete r;
    it->read_range(start, end);
}

void TarFileIterator::dispatch() {
    LOG_INFO("TarFileIterator prefetch objects started, range [", m_cur_index, ",", m_end_index, "), concurrency ",
             m_concurrency);
    for (auto& r : m_ranges) {
        // range workers end on their own, the sooner on stop
        m_range_permits.wait(1);
        if (m_stop) {
            m_range_permits.signal(1);
            break;
        }
        m_work_pool->submit(Task{new Range{this, r.first, r.second}, &TarFileIterator::range_main});
    }
    m_range_permits.wait(uint64_t(m_concurrency));
    m_range_permits.signal(uint64_t(m_concurrency));
    if (m_shuffle_size == 0) {
        m_queue.push(new IteratorEndMarker());
    } else {
        m_shuffle_queue.push(new IteratorEndMarker());
        m_shuffle_ready.signal(1);
        m_shuffle_done.wait(1);
    }
    LOG_INFO("TarFileIterator prefetch objects finished");
    m_prefetch_running.signal(1);
}

void TarFileIterator::emit(IDataObject* obj) {
    if (m_shuffle_size == 0) {
        m_queue.push(obj);
        return;
    }
    m_shuffle_queue.push(obj);
    m_shuffle_ready.signal(1);
    thread_yield();
}

void TarFileIterator::read_range(uint64_t start, uint64_t end) {
    if (start < end) {
        std::unique_ptr<tar::TarArchiveFileIterator> walker(
            m_first_walk ? m_first_walk.release() : m_archive->iterator(start, end, m_work_pool));
        uint64_t from = start, to = end;
        LOG_DEBUG("prefetch start ", VALUE(from), VALUE(to));
        uint64_t idx = start;
        while (!m_stop && idx < end) {
            tar::TarArchiveFile* member = walker ? walker->next() : nullptr;
            if (!member) {
                int e = errno > 0 ? errno : EIO;
                LOG_ERROR("failed to get next tar file ", VALUE(idx), ERRNO(e));
                emit(new_error_dataobject("", e, "failed to get next tar file"));
                if (archive_gone(e)) break;
                // its span is known from the index: the rest of the range is still readable
                idx += 1;
                walker.reset(idx < end ? m_archive->iterator(idx, end, m_work_pool) : nullptr);
                continue;
            }
            // loaded into a buffer of its own size, once the share has room for its bytes
            uint64_t size = member->size(), limit = m_share->max_member();
            IDataObject* obj;
            if (size > limit) {
                std::string key = member->name();
                LOG_ERROR("tar file [", key, "] size ", size, " exceed buf size ", limit);
                obj = new_error_dataobject(key, ERANGE, "tar file size exceed buf size");
            } else if (!m_share->reserve_bytes(size, m_stop)) {
                delete member;
                break;  // stopped
            } else {
                obj = new_tarfile_dataobject(member, nullptr, idx);
                if (obj->size < 0) m_share->give_back_bytes(size);
            }
            delete member;
            emit(obj);
            idx += 1;
        }
        LOG_DEBUG("prefetch done ", VALUE(from), VALUE(to));
    }
    // the last touch of this iterator: teardown waits for every permit
    m_range_permits.signal(1);
}

void TarFileIterator::shuffle() {
    uint64_t shuffle_size = m_shuffle_size;
    LOG_INFO("TarFileIterator shuffle started ", VALUE(shuffle_size));
    std::mt19937 gen(m_seed ? uint32_t(m_seed) : std::random_device("default")());
    std::vector<IDataObject*> held;
    int64_t held_bytes = 0;
    uint64_t shuffle_count = 0;
    bool ended = false;
    auto weight = [](const IDataObject* o) { return std::max(PoolShare::charge(o), SHUFFLE_MIN_CHARGE); };
    auto emit_one = [&] {
        size_t i = std::uniform_int_distribution<size_t>(0, held.size() - 1)(gen);
        IDataObject* o = held[i];
        held[i] = held.back();
        held.pop_back();
        held_bytes -= weight(o);
        m_queue.push(o);
        shuffle_count += 1;
    };
    // The loads may wait for room that this stage holds (the share shrank when
    // another iterator started): while the consumer has nothing, let one go.
    // A load that starts waiting signals the stage, and every object the
    // consumer takes wakes the loads, which signal again if still short.
    auto starved = [&] { return !held.empty() && m_queue.empty() && m_share->waiting() > 0; };
    // one unit per object (or end) in the shuffle queue, per load that starts waiting, and per stop
    while (m_shuffle_ready.wait(1) == 0 && !m_stop) {
        IDataObject* obj = m_shuffle_queue.pop();
        if (!obj) {  // a load waits (or a teardown's clear took the object)
            if (starved()) emit_one();
            continue;
        }
        if (is_end_marker(obj)) {
            while (!held.empty()) emit_one();
            m_queue.push(obj);
            ended = true;
            break;
        }
        held.push_back(obj);
        held_bytes += weight(obj);
        // half of what the share allows now: it shrinks while other iterators start
        int64_t bound = std::max<int64_t>(m_share->byte_cap() / 2, 1);
        while (held.size() > 1 && held_bytes > bound) emit_one();
    }
    if (!ended) {
        uint64_t count = held.size();
        LOG_INFO("TarFileIterator shuffle clear buffer ", VALUE(count));
        for (auto* o : held) delete o;
    }
    LOG_INFO("TarFileIterator shuffle finished ", VALUE(shuffle_count));
    m_shuffle_done.signal(1);
}

IDataObject* TarFileIterator::next() {
    if (!m_prefetch) {
        if (m_cur_index >= m_end_index) return nullptr;
        if (!m_walker) m_walker.reset(m_archive->iterator(m_cur_index, m_end_index, nullptr));
        tar::TarArchiveFile* member = m_walker ? m_walker->next() : nullptr;
        if (!member) {
            int e = errno > 0 ? errno : EIO;
            uint64_t index = m_cur_index;
            LOG_ERROR("failed to open tar file ", VALUE(index), ERRNO(e));
            // move past it (its span is known from the index), so that a loader
            // skipping failed items gets on; to the end when nothing more can be read
            m_cur_index = archive_gone(e) ? m_end_index : m_cur_index + 1;
            m_walker.reset();
            return new_error_dataobject("", e, "failed to open tar file");
        }
        IDataObject* obj = new_tarfile_dataobject(member, nullptr, m_cur_index);
        delete member;
        m_list_count += 1;
        m_cur_index += 1;
        return obj;
    }
    IDataObject* obj = next_prefetched();
    if (obj) m_list_count += 1;
    return obj;
}

TarFileIterator::~TarFileIterator() {
    LOG_INFO("destruct TarFileIterator");
    m_walker.reset();
    if (m_started && !forked()) {
        m_stop = true;
        // loads waiting for room and the shuffle stage waiting for input see the stop now
        m_share->cancel();
        m_shuffle_ready.signal(1);
        m_executor->run_and_wait([this] {
            // queued objects give their buffers back; every wait of the prefetch ends on stop
            m_queue.clear_queue();
            m_shuffle_queue.clear_queue();
            m_prefetch_running.wait(1);
            m_queue.clear_queue();
            m_shuffle_queue.clear_queue();
            m_first_walk.reset();  // not taken when stopped early
        });
    } else {
        m_queue.clear_queue();
        m_shuffle_queue.clear_queue();
        // a fork's child has none of the threads its read-ahead would wait for
        (void)m_first_walk.release();
    }
    uint64_t end_index = m_end_index, cur_index = m_cur_index, list_count = m_list_count;
    LOG_INFO("destruct TarFileIterator done ", VALUE(end_index), VALUE(cur_index), VALUE(list_count));
}

IDataObjectIterator* new_tarfile_iterator(TarIteratorOptions options) {
    auto* it = new TarFileIterator(std::move(options));
    if (it->init() < 0) {
        int e = errno;
        delete it;
        LOG_ERROR_RETURN(e, nullptr, "failed to init tarfile iterator");
    }
    return it;
}
