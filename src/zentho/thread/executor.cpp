#include "zentho/thread/executor.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <x86intrin.h>

#include <chrono>
#include <climits>
#include <new>

#include "zentho/common/logger.h"
#include "zentho/thread/thread-pool.h"

namespace zentho {

namespace {

constexpr uint64_t CONSUMER_WAIT_US = 100000;
// How long an idle executor loop keeps looking at its ring before it sleeps,
// and how long a plain caller looks at its completion before it sleeps, when
// their AdaptiveSpin lets them: back to back calls, and calls that come back
// within this window, then cost no kernel wake-up. A side never spins while
// its peer last ran on its own CPU (the spin would only hold the peer off), so
// the window can cover a wake-up on a busy machine: with the caller and the
// executor on CPUs of their own, both shared with other processes, a call
// cost 105 us with 3 us windows and 2.5 us with 20 us ones.
constexpr auto SPIN_TIME = std::chrono::microseconds(20);

// A full ring is drained by its consumers: a coroutine lets the other threads
// of its vCPU run (the consumer may be one of them), a plain thread the CPU.
void ring_backoff() {
    if (CURRENT)
        thread_yield();
    else
        sched_yield();
}

// Calls until done() holds or SPIN_TIME passed; true when done() held.
template <typename Step, typename Done>
bool spin_until(Step&& step, Done&& done) {
    auto until = std::chrono::steady_clock::now() + SPIN_TIME;
    for (unsigned i = 1;; ++i) {
        if (done()) return true;
        step();
        if ((i & 15) == 0 && std::chrono::steady_clock::now() >= until) return false;
    }
}

long futex(std::atomic<uint32_t>* word, int op, uint32_t value) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op | FUTEX_PRIVATE_FLAG, value, nullptr, nullptr,
                   0);
}

// Copies the task off the loop's stack, hands control straight back to the
// loop so that it keeps draining the ring, and runs the task on its next turn.
struct TaskStart {
    Task task;
    Thread* loop;
    std::atomic<int>* running;
};

void* task_entry(void* arg) {
    TaskStart s = *static_cast<TaskStart*>(arg);
    thread_yield_to(s.loop);
    s.task.fn(s.task.arg);
    if (s.running) s.running->fetch_sub(1, std::memory_order_relaxed);
    return nullptr;
}

// Until the loop's task coroutines have finished; they may sleep on I/O.
void wait_for_tasks(const std::atomic<int>& running) {
    while (running.load(std::memory_order_relaxed) > 0) thread_usleep(Timeout(1000));
}

}  // namespace

void PlainCompletion::post() {
    // the exchange is the last touch: the waiter may return once it sees 1
    if (m_state.exchange(1, std::memory_order_acq_rel) == 2) futex(&m_state, FUTEX_WAKE, 1);
}

void PlainCompletion::wait(AdaptiveSpin* spin) {
    if (spin && spin->should_spin()) {
        bool answered = spin_until([] { _mm_pause(); }, [this] { return m_state.load(std::memory_order_acquire) == 1; });
        spin->record(answered);
        if (answered) return;
    }
    uint32_t pending = 0;
    if (m_state.compare_exchange_strong(pending, 2, std::memory_order_acq_rel))
        while (m_state.load(std::memory_order_acquire) != 1) futex(&m_state, FUTEX_WAIT, 2);
}

struct alignas(64) ExecutorImpl {
    std::thread worker;
    Thread* loop = nullptr;
    std::atomic<VCPU*> vcpu{nullptr};
    Semaphore sem;
    std::atomic<int> waiting{0};
    std::atomic<int> running{0};  // task coroutines not finished yet
    AdaptiveSpin spin;
    std::atomic<int> runtime_errno{0};  // set before the worker takes its first task
    ThreadPool* pool = nullptr;
    TaskRing<32768> ring;

    void pop_wait(Task* t) {
        if (ring.pop(t)) return;
        // calls often come in bursts: look again for a while, letting the
        // vCPU's other threads run, before paying for a kernel wake-up
        if (spin.should_spin()) {
            bool got = spin_until([] { thread_yield(); }, [&] { return ring.pop(t); });
            spin.record(got);
            if (got) return;
        }
        waiting.fetch_add(1);
        while (!ring.pop(t)) sem.wait(1, Timeout(CONSUMER_WAIT_US));
        waiting.fetch_sub(1);
    }

    void run_loop() {
        loop = CURRENT;
        vcpu.store(get_vcpu());
        pool = new ThreadPool(32, DEFAULT_STACK_SIZE);
        LOG_INFO("worker start");
        for (;;) {
            Task t;
            pop_wait(&t);
            if (!t.fn) break;
            running.fetch_add(1, std::memory_order_relaxed);
            TaskStart s{t, loop, &running};
            TPControl* c = pool->thread_create(&task_entry, &s);
            if (!c) {
                // no coroutine to spare: run it here rather than drop it
                running.fetch_sub(1, std::memory_order_relaxed);
                t.fn(t.arg);
                continue;
            }
            thread_yield_to(c->th);
        }
        // what the tasks use (the pool, the vCPU's per-vCPU objects) goes
        // only after them
        wait_for_tasks(running);
        LOG_INFO("worker finished");
        delete pool;
        pool = nullptr;
    }

    // Without a vCPU the loop still serves callers, one task at a time.
    void run_plain() {
        for (;;) {
            Task t;
            while (!ring.pop(&t)) std::this_thread::sleep_for(std::chrono::microseconds(100));
            if (!t.fn) break;
            t.fn(t.arg);
        }
    }
};

Executor::Executor(uint64_t event_flags, uint64_t io_flags, const ZenthoOptions& options)
    : m_impl(new ExecutorImpl) {
    ExecutorImpl* impl = m_impl;
    AdaptiveSpin::pair(m_caller_spin, impl->spin);
    impl->worker = std::thread([impl, event_flags, io_flags, options] {
        if (init(event_flags, io_flags, options) != 0) {
            impl->runtime_errno.store(errno > 0 ? errno : EIO);
            LOG_ERROR("executor worker could not initialise the runtime; tasks run without a vCPU ", ERRNO());
            impl->run_plain();
            return;
        }
        impl->run_loop();
        fini();
    });
}

Executor::~Executor() {
    submit(Task{nullptr, nullptr});
    if (m_impl->worker.joinable()) m_impl->worker.join();
    delete m_impl;
}

void Executor::submit(Task task) {
    m_impl->ring.push(task, &ring_backoff);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (m_impl->waiting.load() > 0) m_impl->sem.signal(1);
}

VCPU* Executor::vcpu() const { return m_impl->vcpu.load(); }

int Executor::runtime_errno() {
    // the worker has taken a task only after its start was decided
    run_and_wait([] {});
    return m_impl->runtime_errno.load();
}

// ---- work pool ----------------------------------------------------------------

WorkPool::WorkPool(unsigned vcpu_num, uint64_t event_flags, uint64_t io_flags, int thread_mode)
    : m_event_flags(event_flags), m_io_flags(io_flags), m_mode(thread_mode) {
    for (unsigned i = 0; i < vcpu_num; ++i) m_threads.emplace_back(&worker_main, this);
    // readiness: workers count themselves in once their vCPU is listed
    while (m_ready.load() < vcpu_num) {
        if (CURRENT)
            thread_usleep(Timeout(1000));
        else
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

WorkPool::~WorkPool() {
    size_t n = m_threads.size();
    for (size_t i = 0; i < n; ++i) submit(Task{nullptr, nullptr});
    for (auto& t : m_threads) t.join();
}

void WorkPool::submit(Task task) {
    m_ring.push(task, &ring_backoff);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (m_waiting.load() > 0) m_sem.signal(1);
}

int WorkPool::get_vcpu_num() {
    std::lock_guard<std::mutex> g(m_mutex);
    return int(m_vcpus.size());
}

VCPU* WorkPool::vcpu_at(size_t index) {
    std::lock_guard<std::mutex> g(m_mutex);
    if (m_vcpus.empty()) return nullptr;
    if (index >= m_vcpus.size()) index = m_rr.fetch_add(1) % m_vcpus.size();
    return m_vcpus[index];
}

int WorkPool::migrate(Thread* th, size_t index) { return thread_migrate(th, vcpu_at(index)); }

void WorkPool::worker_main(WorkPool* pool) {
    ZenthoOptions opts;
    opts.aio_queue_depth = 32;
    opts.bypass_pool = true;
    if (init(pool->m_event_flags, pool->m_io_flags, opts) != 0) {
        // without a vCPU no task can wait for anything: take none (the
        // failure is logged where the pool is refused)
        int none = 0;
        pool->m_runtime_errno.compare_exchange_strong(none, errno > 0 ? errno : EIO);
        pool->m_ready.fetch_add(1);
        return;
    }
    {
        std::lock_guard<std::mutex> g(pool->m_mutex);
        pool->m_vcpus.push_back(get_vcpu());
    }
    int mode = pool->m_mode;
    ThreadPool* tpool = mode > 0 ? new ThreadPool(uint32_t(mode), DEFAULT_STACK_SIZE) : nullptr;
    pool->m_ready.fetch_add(1);

    std::atomic<int> running{0};
    Thread* loop = CURRENT;
    for (;;) {
        Task t;
        if (!pool->m_ring.pop(&t)) {
            pool->m_waiting.fetch_add(1);
            bool got = false;
            while (!got) {
                if (running.load(std::memory_order_relaxed) == 0) {
                    uint64_t start = now_us.load(std::memory_order_relaxed);
                    for (int i = 0; i < 256 && now_us.load(std::memory_order_relaxed) - start < 1024; ++i) {
                        thread_yield();
                        if ((got = pool->m_ring.pop(&t))) break;
                    }
                }
                if (!got) {
                    pool->m_sem.wait(1, Timeout(CONSUMER_WAIT_US));
                    got = pool->m_ring.pop(&t);
                }
            }
            pool->m_waiting.fetch_sub(1);
        }
        if (!t.fn) break;
        if (mode < 0) {
            t.fn(t.arg);
            continue;
        }
        running.fetch_add(1, std::memory_order_relaxed);
        TaskStart s{t, loop, &running};
        Thread* th = nullptr;
        if (tpool) {
            TPControl* c = tpool->thread_create(&task_entry, &s);
            if (c) th = c->th;
        } else {
            th = thread_create(&task_entry, &s, DEFAULT_STACK_SIZE);
        }
        if (!th) {
            running.fetch_sub(1, std::memory_order_relaxed);
            t.fn(t.arg);
            continue;
        }
        thread_yield_to(th);
    }
    wait_for_tasks(running);
    delete tpool;
    {
        std::lock_guard<std::mutex> g(pool->m_mutex);
        VCPU* me = get_vcpu();
        for (auto it = pool->m_vcpus.begin(); it != pool->m_vcpus.end(); ++it)
            if (*it == me) {
                pool->m_vcpus.erase(it);
                break;
            }
    }
    fini();
}

WorkPool* new_work_pool(unsigned vcpu_num, uint64_t event_flags, uint64_t io_flags, int thread_mode) {
    auto* pool = new WorkPool(vcpu_num, event_flags, io_flags, thread_mode);
    int e = pool->runtime_errno();
    if (e == 0) return pool;
    unsigned started = unsigned(pool->get_vcpu_num());
    delete pool;
    LOG_ERROR_RETURN(e, nullptr, "failed to start a work pool: ", vcpu_num - started, " of ", vcpu_num,
                     " workers could not initialise the runtime ", ERRNO(e));
}

// ---- event loop ---------------------------------------------------------------

namespace {

class EventLoopImpl : public EventLoop {
public:
    EventLoopImpl(WaitCallback wait, void* wctx, EventCallback handle, void* hctx)
        : m_wait(wait), m_wait_ctx(wctx), m_handle(handle), m_handle_ctx(hctx) {}
    ~EventLoopImpl() override { stop(); }

    void run() override {
        m_thread = CURRENT;
        int expected = 0;
        m_state.compare_exchange_strong(expected, 2);  // async_run may have set it already
        while (m_state.load() != -1) {
            m_state.store(2);
            int r = m_wait(m_wait_ctx, this);
            if (r < 0 || m_state.load() == -1) break;
            if (r == 0) continue;
            m_state.store(1);
            m_handle(m_handle_ctx, this);
        }
        m_state.store(0);
        m_thread = nullptr;
        m_stoppers.wake_all();
    }

    void async_run() override {
        int expected = 0;
        if (!m_state.compare_exchange_strong(expected, 2)) return;
        m_thread = thread_create(&EventLoopImpl::stub, this, DEFAULT_STACK_SIZE);
        if (!m_thread) m_state.store(0);
    }

    void stop() override {
        int s = m_state.load();
        if (s == 0) return;
        m_state.store(-1);
        if (s == 2 && m_thread) thread_interrupt(m_thread, EINTR);
        while (m_state.load() != 0) m_stoppers.wait(Timeout(10000));
    }

    int state() override { return m_state.load(); }
    Thread* loop_thread() override { return m_thread; }

private:
    static void* stub(void* self) {
        static_cast<EventLoopImpl*>(self)->run();
        return nullptr;
    }

    Thread* m_thread = nullptr;
    std::atomic<int> m_state{0};
    WaitQueue m_stoppers;
    WaitCallback m_wait;
    void* m_wait_ctx;
    EventCallback m_handle;
    void* m_handle_ctx;
};

}  // namespace

EventLoop* new_event_loop(EventLoop::WaitCallback wait, void* wait_ctx, EventLoop::EventCallback handle,
                          void* handle_ctx) {
    return new EventLoopImpl(wait, wait_ctx, handle, handle_ctx);
}

}  // namespace zentho
