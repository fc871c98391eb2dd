#pragma once
// The prefetching iterators of one dataset draw buffers from one pool. Each
// iterator may hold at most count / (users + 1) buffers that it has not
// handed out yet (loads in flight, queued or shuffled objects). Buffers it
// took while it had fewer rivals are only given back by the host, so the
// shares leave room for one more: among several, an iterator made later
// (zip() of three iterators) finds its own share free.
//
// An iterator of a host's list alone on the pool may hold more, up to all of
// it, while the objects' bytes stay within the prefetch budget: a loader's one
// iterator at a time (a batch, an epoch) would otherwise keep half the
// configured loads idle on small objects, and a buffer's touched pages stay
// resident, so large objects keep the fair share. Tar member iterators keep
// the fair share: a shuffled read over several shards, each shard's iterator
// opened while the one before is read, ran 6x slower under latency when the
// first could take the whole pool. When a second one starts, the first's share
// shrinks at once and its buffers come home as the host takes its objects;
// until then the second gets the buffers the host drops, or a private one
// when it has none (below).
//
// Beyond that, while alone, an object of known size that all of the
// iterator's loads together could hold within the budget loads into a private
// buffer of its own size instead of waiting for a pool buffer: a batch of small
// objects then loads in one round whatever the pool's count, at the cost of
// its bytes, not of 16 MiB buffers. Large objects keep to the pool.
//
// The host's own objects count against nobody's share, and a zip() consumer
// holds up to 2 x users - 1 of them while it waits on the last iterator. So
// loading ahead (no consumer waiting) leaves one free buffer for each other
// iterator: only an iterator whose consumer waits on it may take the last
// ones. Otherwise one iterator's read-ahead could take the buffer that the
// iterator the consumer waits on needs, and neither would move again.
//
// Waits are cut into slices that re-check the owner's stop flag: a teardown
// never waits behind a buffer that nobody will give back.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>

#include "object/allocator.h"
#include "zentho/common/logger.h"
#include "zentho/thread/current.h"
#include "zentho/thread/sync.h"
#include "zentho/thread/thread.h"

// The consumer of a prefetching iterator waits on runtime objects: a host
// thread other than the dataset's creator (a loader's thread) becomes a
// runtime thread at its first wait, as the creator did.
inline void ensure_runtime_thread() {
    if (zentho::CURRENT) return;
    zentho::ZenthoOptions opts;
    opts.aio_queue_depth = 32;
    opts.pooled_stacks = false;
    opts.bypass_pool = false;
    zentho::init(zentho::INIT_EVENT_EPOLL, zentho::INIT_IO_NONE, opts);
}

// Prefetching iterators alive on a pool; shared by the pool's owner and them.
struct PoolUsers {
    std::atomic<int32_t> users{0};
    // Bytes a lone iterator's objects may fill beyond its fair share; 0: no limit.
    int64_t budget = 0;
    // Recent objects' bytes in their buffers; 0 until one is known.
    std::atomic<int64_t> mean_size{0};
    // Makes "enough left for the others, take one" one step among read-ahead
    // takes; a runtime mutex, as the take may yield.
    zentho::Mutex spare_mutex;
};

class PoolShare {
public:
    static constexpr uint64_t SLICE_US = 20000;

    PoolShare(MemAllocator* allocator, std::shared_ptr<PoolUsers> users)
        : m_allocator(allocator), m_users(std::move(users)) {
        if (m_users) m_users->users.fetch_add(1);
    }
    ~PoolShare() {
        if (m_users) m_users->users.fetch_sub(1);
    }
    PoolShare(const PoolShare&) = delete;
    PoolShare& operator=(const PoolShare&) = delete;

    int64_t cap() const {
        int64_t n = m_allocator ? m_allocator->count() : 0;
        int32_t u = m_users ? m_users->users.load() : 1;
        int64_t c = n / ((u > 0 ? u : 1) + 1);
        if (u <= 1 && m_lone_extra) c = std::max(c, alone_cap(n));
        return c > 0 ? c : 1;
    }
    // Bytes of an object this iterator loaded (or, before any, of one it will load).
    void note_size(int64_t bytes) {
        if (!m_lone_extra || !m_users || bytes <= 0) return;
        bytes = std::min<int64_t>(bytes, int64_t(m_allocator->buffer_size()));
        int64_t mean = m_users->mean_size.load();
        // a lost update between two iterators only delays the mean by one object
        m_users->mean_size.store(mean > 0 ? mean + (bytes - mean) / 8 : bytes);
    }
    bool size_known() const { return m_users && m_users->mean_size.load() > 0; }
    // This iterator may hold more than its fair share while alone (see above).
    void allow_lone_extra() { m_lone_extra = true; }

    // A buffer counted against this share. Null with ECANCELED once stop is
    // set, or with the pool's errno once the pool is stopped.
    IBuffer* take(const std::atomic<bool>& stop) {
        while (!stop.load()) {
            if (m_held.fetch_add(1) >= cap()) {
                m_held.fetch_sub(1);
                // woken by the next hand-out: small objects pass faster than any polling period
                m_room_waiters.fetch_add(1);
                if (m_held.load() >= cap()) m_room.wait(1, zentho::Timeout(SLICE_US));
                m_room_waiters.fetch_sub(1);
                continue;
            }
            errno = 0;
            m_blocked.fetch_add(1);
            IBuffer* b = alloc_slice();
            m_blocked.fetch_sub(1);
            if (b) return b;
            int e = errno;
            if (e == ETIMEDOUT && starved()) {
                // the host holds the pool's buffers (a loop variable holds the
                // only one) and waits for this iterator, which has nothing loading
                // or queued: one buffer of its own, or neither would move again
                auto* own = new MemBuffer(m_allocator->buffer_size());
                if (own->data) {
                    m_private_pending.store(true);
                    LOG_DEBUG("prefetch pool exhausted by the host, loading into a private buffer");
                    return own;
                }
                delete own;
            }
            m_held.fetch_sub(1);
            if (e != ETIMEDOUT) {
                errno = e > 0 ? e : ECANCELED;
                return nullptr;
            }
        }
        errno = ECANCELED;
        return nullptr;
    }
    // A private buffer for an object of `size` bytes (see above) when the
    // share or the pool has no buffer for it and fewer than `loads` objects
    // are held; else null, and the caller takes from the pool.
    IBuffer* take_sized(int64_t size, int32_t loads) {
        if (!m_lone_extra || !m_users || size <= 0 || loads < 1) return nullptr;
        int64_t budget = m_users->budget;
        if (budget <= 0 || size > budget / loads || uint64_t(size) > m_allocator->buffer_size()) return nullptr;
        if (m_users->users.load() > 1) return nullptr;
        int64_t held = m_held.load();
        if (held >= loads || (held < cap() && m_allocator->available() > 0)) return nullptr;
        auto* own = new MemBuffer(uint64_t(size));
        if (!own->data) {
            delete own;
            return nullptr;
        }
        m_held.fetch_add(1);
        return own;
    }
    // One object taken with take() or take_sized() left the iterator (handed out or dropped).
    // A copy made by fork wakes nobody: its waiters were the parent's.
    void handed_out(bool wake = true) {
        m_private_pending.store(false);
        m_held.fetch_sub(1);
        if (wake && m_room_waiters.load() > 0) m_room.signal(1);
    }
    // An object made without take() that next() will count as handed out.
    void count_untaken() { m_held.fetch_add(1); }
    int64_t held() const { return m_held.load(); }
    // Set while the consumer waits on this iterator's empty queue.
    void set_demand(bool on) { m_demand.store(on); }
    bool demanded() const { return m_demand.load(); }
    // Free buffers that read-ahead of this iterator leaves to the others.
    int32_t reserve() const {
        int32_t others = m_users ? m_users->users.load() - 1 : 0;
        return others > 0 && !m_demand.load() ? others : 0;
    }

private:
    int64_t alone_cap(int64_t n) const {
        if (!m_users || m_users->budget <= 0) return n;
        int64_t mean = m_users->mean_size.load();
        // sizes not known yet: no more than the fair share
        return mean > 0 ? std::min(n, m_users->budget / mean) : 0;
    }
    // Counted in m_held: the caller's take and takes blocked on the pool, and
    // nothing else (no load running, no object queued or shuffled).
    bool starved() const {
        return m_demand.load() && !m_private_pending.load() && m_allocator->available() == 0 &&
               m_held.load() == m_blocked.load() + 1;
    }
    // One slice of waiting for a buffer; null/ETIMEDOUT when the slice passed.
    IBuffer* alloc_slice() {
        int32_t others = reserve();
        if (others == 0) return m_allocator->alloc(zentho::Timeout(SLICE_US));
        {
            zentho::MutexGuard g(m_users->spare_mutex);
            if (m_allocator->available() > others) {
                // a failed try is ETIMEDOUT too: a release raced with the count
                if (IBuffer* b = m_allocator->alloc(zentho::Timeout(0))) return b;
                if (errno != ETIMEDOUT) return nullptr;
            }
        }
        zentho::thread_usleep(zentho::Timeout(SLICE_US / 10));
        errno = ETIMEDOUT;
        return nullptr;
    }

    MemAllocator* m_allocator;
    std::shared_ptr<PoolUsers> m_users;
    std::atomic<int64_t> m_held{0};
    std::atomic<bool> m_demand{false};
    bool m_lone_extra = false;
    std::atomic<int64_t> m_blocked{0};
    // A private buffer was made and its object has not been handed out yet.
    std::atomic<bool> m_private_pending{false};
    // Takes waiting for this share to have room; a stale unit only costs a re-check.
    std::atomic<int32_t> m_room_waiters{0};
    zentho::Semaphore m_room{0};
};
