#pragma once
// The prefetching iterators of one dataset draw buffers from one pool. Each
// iterator may hold at most count / (users + 1) buffers that it has not
// handed out yet (loads in flight, queued or shuffled objects). Buffers it
// took while it had fewer rivals are only given back by the host, so the
// shares leave room for one more: an iterator made later (zip() of two
// iterators) always finds its own share free. Buffers the host keeps are the
// host's own business.
//
// Waits are cut into slices that re-check the owner's stop flag: a teardown
// never waits behind a buffer that nobody will give back.

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>

#include "object/allocator.h"
#include "zentho/thread/current.h"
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
        return c > 0 ? c : 1;
    }

    // A buffer counted against this share. Null with ECANCELED once stop is
    // set, or with the pool's errno once the pool is stopped.
    IBuffer* take(const std::atomic<bool>& stop) {
        while (!stop.load()) {
            if (m_held.fetch_add(1) >= cap()) {
                m_held.fetch_sub(1);
                zentho::thread_usleep(zentho::Timeout(SLICE_US / 10));
                continue;
            }
            errno = 0;
            if (IBuffer* b = m_allocator->alloc(zentho::Timeout(SLICE_US))) return b;
            int e = errno;
            m_held.fetch_sub(1);
            if (e != ETIMEDOUT) {
                errno = e > 0 ? e : ECANCELED;
                return nullptr;
            }
        }
        errno = ECANCELED;
        return nullptr;
    }
    // One object taken with take() left the iterator (handed out or dropped).
    void handed_out() { m_held.fetch_sub(1); }
    // An object made without take() that next() will count as handed out.
    void count_untaken() { m_held.fetch_add(1); }
    int64_t held() const { return m_held.load(); }

private:
    MemAllocator* m_allocator;
    std::shared_ptr<PoolUsers> m_users;
    std::atomic<int64_t> m_held{0};
};
