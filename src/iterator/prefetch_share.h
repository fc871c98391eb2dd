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
// Tar walks count bytes instead (count_bytes): a member loads into a buffer of
// its own size, and a walk may hold read_ahead / (users + 1) bytes of members
// it has not handed out, at least one member whatever its size (up to a pool
// buffer's: a larger one is an error object the host reads on its own). With
// 30 KiB members a walk then reads hundreds ahead instead of a handful, and
// waits for its consumer only when that much is waiting for it.
//
// A wait wakes on the change it waits for: room given back (an object handed
// out, a failed load's bytes), a buffer come home, an iterator gone (the
// others' shares grow), a consumer that starts waiting, a stop. Whoever makes
// the change notifies the share's signal; a stop wakes every waiter.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <vector>

#include "object/allocator.h"
#include "object/dataobject.h"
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
    // Bytes of tar members the walks hold loaded ahead, together; 0: the pool's bytes.
    int64_t read_ahead = 0;
    // Recent objects' bytes in their buffers; 0 until one is known.
    std::atomic<int64_t> mean_size{0};

    // The shares' own signals: an iterator that goes lets every other share grow.
    void enroll(PoolSignal* s) {
        std::lock_guard<zentho::SpinLock> g(m_lock);
        m_signals.push_back(s);
    }
    void leave(PoolSignal* s) {
        std::lock_guard<zentho::SpinLock> g(m_lock);
        std::erase(m_signals, s);
    }
    void notify_all() {
        // under the lock: a share leaving waits until its signal is done with
        std::lock_guard<zentho::SpinLock> g(m_lock);
        for (PoolSignal* s : m_signals) s->notify();
    }

private:
    zentho::SpinLock m_lock;
    std::vector<PoolSignal*> m_signals;
};

class PoolShare {
public:
    PoolShare(MemAllocator* allocator, std::shared_ptr<PoolUsers> users)
        : m_allocator(allocator), m_users(std::move(users)), m_signal(allocator->signal()) {
        if (m_users) {
            m_users->users.fetch_add(1);
            m_users->enroll(&m_own);
        }
    }
    ~PoolShare() {
        if (!m_users) return;
        m_users->users.fetch_sub(1);
        // a fork copy's registry lock may have been held by a thread the child does not have
        if (m_own.copied_by_fork()) return;
        m_users->leave(&m_own);
        // every other share may hold more now, and read-ahead leaves one buffer fewer
        m_users->notify_all();
        m_allocator->signal()->notify();
    }
    PoolShare(const PoolShare&) = delete;
    PoolShare& operator=(const PoolShare&) = delete;

    // Before any take: this share counts the bytes of tar members, each in a
    // buffer of its own size (see above); its waiters are its own.
    void count_bytes() {
        m_bytes = true;
        m_signal = &m_own;
    }
    bool counts_bytes() const { return m_bytes; }

    int64_t cap() const {
        int64_t n = m_allocator ? m_allocator->count() : 0;
        int64_t c = n / (users() + 1);
        if (users() <= 1 && m_lone_extra) c = std::max(c, alone_cap(n));
        return c > 0 ? c : 1;
    }
    // Bytes of members this share may hold (one member more when it holds none).
    int64_t byte_cap() const {
        int64_t total = m_users && m_users->read_ahead > 0
                            ? m_users->read_ahead
                            : m_allocator->count() * int64_t(m_allocator->buffer_size());
        int64_t c = total / (users() + 1);
        return c > 0 ? c : 1;
    }
    // The largest member loaded ahead; a larger one is an error object (ERANGE).
    uint64_t max_member() const { return m_allocator->buffer_size(); }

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

    // A pool buffer counted against this share, waiting for room and for a
    // buffer. Null with ECANCELED once stop is set or the pool is stopped.
    IBuffer* take(const std::atomic<bool>& stop) {
        for (;;) {
            uint64_t seen = m_signal->seen();
            if (stop.load() || m_cancelled.load()) break;
            if (m_held.load() < cap()) {
                int32_t leave = reserve();
                if (IBuffer* b = m_allocator->try_alloc(leave)) {
                    m_held.fetch_add(1);
                    return b;
                }
                if (errno == ECANCELED) return nullptr;
                if (starved()) {
                    // the host holds the pool's buffers (a loop variable holds the
                    // only one) and waits for this iterator, which has nothing loading
                    // or queued: one buffer of its own, or neither would move again
                    auto* own = new MemBuffer(m_allocator->buffer_size());
                    if (own->data) {
                        m_private_pending.store(true);
                        m_held.fetch_add(1);
                        LOG_DEBUG("prefetch pool exhausted by the host, loading into a private buffer");
                        return own;
                    }
                    delete own;
                }
                // another take got the buffer first: look again
                if (m_allocator->available() > leave) continue;
            }
            wait_change(seen);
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
    // Room for a member of `size` bytes in a share that counts bytes, waiting
    // until the consumer takes enough; false with ECANCELED once stop is set.
    bool reserve_bytes(uint64_t size, const std::atomic<bool>& stop) {
        for (;;) {
            uint64_t seen = m_signal->seen();
            if (stop.load() || m_cancelled.load()) break;
            int64_t held = m_held_bytes.load();
            if (held == 0 || held + int64_t(size) <= byte_cap()) {
                if (m_held_bytes.compare_exchange_weak(held, held + int64_t(size))) return true;
                continue;
            }
            wait_change(seen);
        }
        errno = ECANCELED;
        return false;
    }
    // Bytes reserved for a member whose load failed (its error object holds none).
    void give_back_bytes(uint64_t size) {
        m_held_bytes.fetch_sub(int64_t(size));
        m_signal->notify();
    }
    // An object taken with take(), take_sized() or reserve_bytes() left the
    // iterator (handed out or dropped): its room goes to the waiters.
    void handed_out(const IDataObject* obj) {
        m_private_pending.store(false);
        if (m_bytes)
            m_held_bytes.fetch_sub(charge(obj));
        else
            m_held.fetch_sub(1);
        m_signal->notify();
    }
    // Bytes an object holds against a share that counts bytes.
    static int64_t charge(const IDataObject* obj) { return obj->size > 0 ? obj->size : 0; }
    // An object made without take() that next() will count as handed out.
    void count_untaken() { m_held.fetch_add(1); }
    int64_t held() const { return m_held.load(); }
    int64_t held_bytes() const { return m_held_bytes.load(); }
    // Set while the consumer waits on this iterator's empty queue.
    void set_demand(bool on) {
        m_demand.store(on);
        if (on) m_signal->notify();
    }
    bool demanded() const { return m_demand.load(); }
    // Free buffers that read-ahead of this iterator leaves to the others.
    int32_t reserve() const {
        int32_t others = m_users ? m_users->users.load() - 1 : 0;
        return others > 0 && !m_demand.load() ? others : 0;
    }
    // The owner stops: every take returns.
    void cancel() {
        m_cancelled.store(true);
        m_signal->notify();
    }
    // Takes waiting for room or a buffer now.
    int32_t waiting() const { return m_waiting.load(); }
    // Signalled by 1 whenever a take starts waiting (a stage that holds objects
    // back learns that the loads wait for them). Before any take.
    void tell_waits(zentho::Semaphore* s) { m_on_wait = s; }

private:
    int32_t users() const {
        int32_t u = m_users ? m_users->users.load() : 1;
        return u > 0 ? u : 1;
    }
    int64_t alone_cap(int64_t n) const {
        if (!m_users || m_users->budget <= 0) return n;
        int64_t mean = m_users->mean_size.load();
        // sizes not known yet: no more than the fair share
        return mean > 0 ? std::min(n, m_users->budget / mean) : 0;
    }
    // Nothing of this iterator's is loading, queued or shuffled, the pool is
    // empty and the consumer waits on it.
    bool starved() const {
        return m_demand.load() && !m_private_pending.load() && m_allocator->available() == 0 && m_held.load() == 0;
    }
    void wait_change(uint64_t seen) {
        m_waiting.fetch_add(1);
        if (m_on_wait) m_on_wait->signal(1);
        m_signal->wait(seen);
        m_waiting.fetch_sub(1);
    }

    MemAllocator* m_allocator;
    std::shared_ptr<PoolUsers> m_users;
    // Where this share's waiters wait: the pool's signal (a buffer coming home
    // matters to them), or its own when it counts bytes.
    PoolSignal* m_signal;
    PoolSignal m_own;
    bool m_bytes = false;
    std::atomic<int64_t> m_held{0};
    std::atomic<int64_t> m_held_bytes{0};
    std::atomic<bool> m_demand{false};
    std::atomic<bool> m_cancelled{false};
    bool m_lone_extra = false;
    // A private buffer was made and its object has not been handed out yet.
    std::atomic<bool> m_private_pending{false};
    std::atomic<int32_t> m_waiting{0};
    zentho::Semaphore* m_on_wait = nullptr;
};
