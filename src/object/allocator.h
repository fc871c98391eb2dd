#pragma once
// A fixed pool of equal buffers: bounds the memory of prefetching iterators.
// alloc() may block the calling coroutine until a buffer comes home; release()
// may be called from any thread.

#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

#include "object/buffer.h"
#include "zentho/thread/sync.h"

// Wakes the coroutines that wait for some state to change (a buffer came home,
// room given back, an iterator gone, a stop) so that they look again:
//     for (;;) { uint64_t seen = s.seen(); if (ready()) break; s.wait(seen); }
// A change made before notify() is seen by whoever is woken. notify() from any
// OS thread; wait() only on a vCPU. A copy made by fork wakes nobody: the
// waiters it lists were the parent's threads.
class PoolSignal {
public:
    PoolSignal();
    PoolSignal(const PoolSignal&) = delete;
    PoolSignal& operator=(const PoolSignal&) = delete;

    uint64_t seen() const { return m_epoch.load(std::memory_order_seq_cst); }
    // Returns once notify() has been called since seen() returned `epoch`.
    void wait(uint64_t epoch);
    void notify();
    // This is a copy made by fork (of a signal made before it).
    bool copied_by_fork() const;

private:
    zentho::SpinLock m_lock;
    zentho::ConditionVariable m_cond;
    std::atomic<uint64_t> m_epoch{0};
    uint32_t m_fork;  // forks counted when it was made
};

class MemAllocator : public IAllocator {
public:
    MemAllocator(uint64_t buffer_size, int count);
    ~MemAllocator() override;

    // A buffer, waiting while none is free; null once the pool is stopped.
    IBuffer* alloc() override;
    // The same, giving up with null/ETIMEDOUT when the timeout passes first
    // (so that a waiter can re-check why it waits).
    IBuffer* alloc(zentho::Timeout timeout);
    // A buffer only if more than `leave` are free, without waiting: null with
    // EAGAIN (wait on signal() for one to come home), or ECANCELED once stopped.
    IBuffer* try_alloc(int32_t leave = 0);
    int release(IBuffer* buffer) override;
    // No more allocations; waiters get null. The pool deletes itself now, or
    // with the release that brings its last buffer home.
    void stop() override;
    int64_t count() override { return m_total; }

    int32_t available() const { return __atomic_load_n(&m_available, __ATOMIC_ACQUIRE); }
    bool stopped() const { return __atomic_load_n(&m_state, __ATOMIC_ACQUIRE) != RUNNING; }
    uint64_t buffer_size() const { return m_buffer_size; }
    // Notified when a buffer comes home and when the pool stops.
    PoolSignal* signal() { return &m_signal; }

private:
    enum : int32_t { RUNNING = 0, STOPPED = 1, DELETE_ON_RELEASE = 2 };

    std::vector<MemBuffer*> m_buffers;
    std::deque<MemBuffer*> m_free;
    std::mutex m_mutex;  // held for pointer moves only, from any thread
    zentho::Semaphore m_sem;
    PoolSignal m_signal;
    int32_t m_total;
    int32_t m_available;
    int32_t m_state = RUNNING;
    uint64_t m_buffer_size;
};
