#include "object/allocator.h"

#include <pthread.h>
#include <unistd.h>

#include "zentho/common/logger.h"

namespace {
// Counts forks in the child, so that a signal tells a copy from its original
// without asking the kernel at every notify.
std::atomic<uint32_t> g_forks{0};
void count_fork() { g_forks.fetch_add(1, std::memory_order_relaxed); }
uint32_t forks() {
    static const bool registered = pthread_atfork(nullptr, nullptr, &count_fork) == 0;
    (void)registered;
    return g_forks.load(std::memory_order_relaxed);
}
}  // namespace

PoolSignal::PoolSignal() : m_fork(forks()) {}

void PoolSignal::wait(uint64_t epoch) {
    m_lock.lock();
    while (m_epoch.load(std::memory_order_seq_cst) == epoch) m_cond.wait(m_lock);
    m_lock.unlock();
}

bool PoolSignal::copied_by_fork() const { return forks() != m_fork; }

void PoolSignal::notify() {
    // a fork copy's lock may have been held by a thread the child does not have
    if (copied_by_fork()) return;
    m_lock.lock();
    m_epoch.fetch_add(1, std::memory_order_seq_cst);
    // under the lock: a woken waiter may free the signal once it holds it
    if (m_cond.has_waiters()) m_cond.notify_all();
    m_lock.unlock();
}

MemAllocator::MemAllocator(uint64_t buffer_size, int count)
    : m_sem(uint64_t(count > 0 ? count : 0)), m_total(count > 0 ? count : 0),
      m_available(m_total), m_buffer_size(buffer_size) {
    m_buffers.reserve(m_total);
    for (int32_t i = 0; i < m_total; ++i) {
        auto* b = new MemBuffer(buffer_size, this);
        m_buffers.push_back(b);
        m_free.push_back(b);
    }
    int32_t total = m_total;
    LOG_INFO("new allocator ", VALUE(total));
}

MemAllocator::~MemAllocator() {
    int32_t total = m_total, available = m_available;
    LOG_INFO("destruct allocator ", VALUE(total), VALUE(available));
    for (auto* b : m_buffers) delete b;
}

IBuffer* MemAllocator::alloc() { return alloc(zentho::Timeout()); }

IBuffer* MemAllocator::alloc(zentho::Timeout timeout) {
    if (__atomic_load_n(&m_state, __ATOMIC_ACQUIRE) != RUNNING) return nullptr;
    if (m_sem.wait(1, timeout) < 0) return nullptr;
    if (__atomic_load_n(&m_state, __ATOMIC_ACQUIRE) != RUNNING) return nullptr;
    m_mutex.lock();
    --m_available;
    MemBuffer* b = m_free.back();
    m_free.pop_back();
    m_mutex.unlock();
    return b;
}

IBuffer* MemAllocator::try_alloc(int32_t leave) {
    std::lock_guard<std::mutex> g(m_mutex);
    if (m_state != RUNNING) {
        errno = ECANCELED;
        return nullptr;
    }
    // a unit taken by a waiter of alloc() that has not popped yet keeps its buffer
    if (m_available <= leave || !m_sem.try_subtract(1)) {
        errno = EAGAIN;
        return nullptr;
    }
    --m_available;
    MemBuffer* b = m_free.back();
    m_free.pop_back();
    return b;
}

int MemAllocator::release(IBuffer* buffer) {
    m_mutex.lock();
    m_free.push_back(static_cast<MemBuffer*>(buffer));
    ++m_available;
    m_sem.signal(1);
    m_signal.notify();
    bool last = m_state == DELETE_ON_RELEASE && m_available == m_total;
    m_mutex.unlock();
    if (last) {
        LOG_INFO("delete allocator in release ", VALUE(this));
        delete this;
    }
    return 0;
}

void MemAllocator::stop() {
    __atomic_store_n(&m_state, STOPPED, __ATOMIC_RELEASE);
    m_sem.signal(uint64_t(m_total));
    m_signal.notify();
    m_mutex.lock();
    if (m_available == m_total) {
        m_mutex.unlock();
        LOG_INFO("delete allocator in stop ", VALUE(this));
        delete this;
        return;
    }
    m_state = DELETE_ON_RELEASE;
    int32_t total = m_total, available = m_available;
    m_mutex.unlock();
    LOG_INFO("allocator will be delete in release", VALUE(total), VALUE(available), VALUE(this));
}
