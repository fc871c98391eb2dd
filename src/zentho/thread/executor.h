#pragma once
// Bridges from any OS thread to vCPUs. An Executor hosts one vCPU on its own
// OS thread and runs each submitted task on a coroutine of its own; a WorkPool
// shares one task queue among several vCPU threads. submit and run_and_wait
// may be called from any thread, vCPU or plain; a coroutine caller waits
// without blocking its vCPU, a plain thread blocks.

#include <sched.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "zentho/thread/error_detail.h"
#include "zentho/thread/sync.h"
#include "zentho/thread/thread.h"

namespace zentho {

// A null fn tells the receiving loop to stop.
struct Task {
    void* arg;
    void (*fn)(void* arg);
};

// Bounded multi-producer multi-consumer ring. Slot i % N is free for lap i / N
// when its sequence is 2 * lap and full when it is 2 * lap + 1.
template <size_t N>
class TaskRing {
    static_assert((N & (N - 1)) == 0, "power of two");

public:
    TaskRing() {
        for (size_t i = 0; i < N; ++i) m_slots[i].seq.store(0, std::memory_order_relaxed);
    }
    // false when full
    bool try_push(const Task& t) {
        for (;;) {
            uint64_t tail = m_tail.load(std::memory_order_relaxed);
            Slot& s = m_slots[tail % N];
            uint64_t lap = tail / N;
            uint64_t seq = s.seq.load(std::memory_order_acquire);
            if (seq == 2 * lap) {
                if (m_tail.compare_exchange_weak(tail, tail + 1, std::memory_order_relaxed)) {
                    s.task = t;
                    s.seq.store(2 * lap + 1, std::memory_order_release);
                    return true;
                }
            } else if (seq < 2 * lap) {
                return false;  // last lap's task still there
            }
        }
    }
    template <typename Backoff>
    void push(const Task& t, Backoff backoff) {
        while (!try_push(t)) backoff();
    }
    // false when empty
    bool pop(Task* out) {
        for (;;) {
            uint64_t head = m_head.load(std::memory_order_relaxed);
            Slot& s = m_slots[head % N];
            uint64_t lap = head / N;
            uint64_t seq = s.seq.load(std::memory_order_acquire);
            if (seq == 2 * lap + 1) {
                if (m_head.compare_exchange_weak(head, head + 1, std::memory_order_relaxed)) {
                    *out = s.task;
                    s.seq.store(2 * lap + 2, std::memory_order_release);
                    return true;
                }
            } else if (seq < 2 * lap + 1) {
                if (head == m_tail.load(std::memory_order_acquire)) return false;
                // a producer claimed the slot and is still writing it
                __builtin_ia32_pause();
            }
        }
    }

private:
    struct Slot {
        std::atomic<uint64_t> seq;
        Task task;
    };
    alignas(64) std::atomic<uint64_t> m_head{0};
    alignas(64) std::atomic<uint64_t> m_tail{0};
    alignas(64) Slot m_slots[N];
};

// Whether a waiter should look for its peer's answer for a while before it
// sleeps. Spinning pays only while the peer runs on another CPU and answers
// soon. A waiter whose peer last ran on the waiter's own CPU does not spin:
// the peer could only answer once the waiter gave the CPU up, so every spin
// there is pure delay. After a few spins in a row that ended empty (a long
// call, or a peer kept off its CPU) it spins only once in 64 waits, until a
// spin pays again. Shared by the waiters of one side of an executor; from any
// thread.
class AdaptiveSpin {
public:
    bool should_spin() {
        if (m_peer) {
            int here = sched_getcpu();
            m_cpu.store(here, std::memory_order_relaxed);
            if (here == m_peer->m_cpu.load(std::memory_order_relaxed)) return false;
        }
        return m_fails.load(std::memory_order_relaxed) < 4 || (m_tries.fetch_add(1, std::memory_order_relaxed) & 63) == 0;
    }
    void record(bool answered) {
        if (answered)
            m_fails.store(0, std::memory_order_relaxed);
        else if (m_fails.load(std::memory_order_relaxed) < 4)
            m_fails.fetch_add(1, std::memory_order_relaxed);
    }
    // Links the two sides of a hand-over, so each sees where the other runs.
    static void pair(AdaptiveSpin& a, AdaptiveSpin& b) {
        a.m_peer = &b;
        b.m_peer = &a;
    }

private:
    std::atomic<uint32_t> m_fails{0};
    std::atomic<uint32_t> m_tries{0};
    std::atomic<int> m_cpu{-1};  // where this side's waiters last ran
    AdaptiveSpin* m_peer = nullptr;
};

// A one-shot hand-over to a plain OS thread: the waiter may spin briefly, then
// sleeps on a futex. post() touches the object only in the step that
// completes it, so the waiter may free it as soon as wait() returns.
class PlainCompletion {
public:
    void post();
    void wait(AdaptiveSpin* spin);

private:
    std::atomic<uint32_t> m_state{0};  // 0 pending, 1 posted, 2 waiter asleep
};

namespace exec_detail {

// Lives on the caller's stack for the duration of one synchronous call.
template <typename F, typename R>
struct Completion {
    F* func;
    std::conditional_t<std::is_void_v<R>, char, R> result{};
    int err = 0;
    ErrorDetail detail;
    bool coroutine;
    Semaphore sem;
    PlainCompletion done;

    static void run(void* arg) {
        auto* c = static_cast<Completion*>(arg);
        clear_error_detail();
        if constexpr (std::is_void_v<R>)
            (*c->func)();
        else
            c->result = (*c->func)();
        c->err = errno;  // errno belongs to the executor's OS thread
        c->detail = take_error_detail();
        if (c->coroutine)
            c->sem.signal(1);
        else
            c->done.post();
    }
};

template <typename Submit, typename F>
auto run_and_wait(Submit&& submit, F& func, AdaptiveSpin* spin) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    Completion<F, R> c;
    c.func = &func;
    c.coroutine = CURRENT != nullptr;
    submit(Task{&c, &Completion<F, R>::run});
    if (c.coroutine) {
        while (c.sem.wait(1) != 0) {
        }
    } else {
        c.done.wait(spin);
    }
    put_error_detail(std::move(c.detail));
    errno = c.err;
    if constexpr (!std::is_void_v<R>) return c.result;
}

}  // namespace exec_detail

struct ExecutorImpl;

class Executor {
public:
    // Starts the worker OS thread, which runs init(event_flags, io_flags,
    // options), the task loop, then fini.
    explicit Executor(uint64_t event_flags = INIT_EVENT_EPOLL, uint64_t io_flags = INIT_IO_NONE,
                      const ZenthoOptions& options = {});
    // Stops the loop after the tasks already submitted, waits until every
    // task has finished, and joins the worker. Not from a coroutine of this
    // executor.
    ~Executor();
    Executor(const Executor&) = delete;
    Executor& operator=(const Executor&) = delete;

    // From any thread; a full ring makes the caller back off and retry.
    void submit(Task task);

    // Runs func() on the executor and returns its result; the errno it left is
    // copied into the caller's errno, its error detail into the caller's. func
    // runs on a coroutine of the executor and must not outlive the call (it is
    // borrowed).
    template <typename F>
    auto run_and_wait(F&& func) -> std::invoke_result_t<F&> {
        return exec_detail::run_and_wait([this](Task t) { submit(t); }, func, &m_caller_spin);
    }

    // The executor's vCPU, once its worker has started (else null).
    VCPU* vcpu() const;
    // 0 when the worker runs on a vCPU of its own, else the errno of its
    // failed runtime start (its tasks then run one at a time on a plain
    // thread, where nothing that waits on the runtime works). Waits for the
    // worker to have started. Not from a coroutine of this executor.
    int runtime_errno();

private:
    ExecutorImpl* m_impl;
    AdaptiveSpin m_caller_spin;
};

// Several vCPU OS threads sharing one task ring. thread_mode: negative runs
// tasks inline on the worker's loop, 0 on a new coroutine each, positive on a
// per-worker pool of that many coroutines. Construct and destroy from any
// thread except the pool's own workers.
//
// A worker whose runtime cannot start (no descriptor left for its event
// engine, say) leaves at once and takes no task: tasks never run without a
// vCPU. new_work_pool refuses such a pool; code that constructs one directly
// must check runtime_errno() before it submits.
class WorkPool {
public:
    WorkPool(unsigned vcpu_num, uint64_t event_flags = INIT_EVENT_EPOLL, uint64_t io_flags = INIT_IO_NONE,
             int thread_mode = 0);
    ~WorkPool();
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    void submit(Task task);
    template <typename F>
    auto run_and_wait(F&& func) -> std::invoke_result_t<F&> {
        return exec_detail::run_and_wait([this](Task t) { submit(t); }, func, &m_caller_spin);
    }

    int get_vcpu_num();
    // 0 when every worker runs on its vCPU, else the errno of a worker whose
    // runtime failed to start. Known once the constructor has returned.
    int runtime_errno() const { return m_runtime_errno.load(); }
    // The member with that index; an index at or past the count picks the
    // members in turn.
    VCPU* vcpu_at(size_t index);
    // thread_migrate(th, vcpu_at(index))
    int migrate(Thread* th, size_t index);

private:
    static void worker_main(WorkPool* pool);

    std::mutex m_mutex;  // members are only read or appended under it, never waited on
    std::vector<VCPU*> m_vcpus;
    std::atomic<uint64_t> m_rr{0};
    TaskRing<256> m_ring;
    Semaphore m_sem;
    std::atomic<int> m_waiting{0};
    std::atomic<unsigned> m_ready{0};
    std::atomic<int> m_runtime_errno{0};
    std::vector<std::thread> m_threads;
    AdaptiveSpin m_caller_spin;
    uint64_t m_event_flags;
    uint64_t m_io_flags;
    int m_mode;
};

// A pool whose every worker runs on its own vCPU, or null with errno (one
// ERROR line) when any worker's runtime failed to start; the workers that did
// start are stopped again.
WorkPool* new_work_pool(unsigned vcpu_num, uint64_t event_flags = INIT_EVENT_EPOLL,
                        uint64_t io_flags = INIT_IO_NONE, int thread_mode = 0);

// A coroutine that alternates between waiting and handling. wait returns < 0
// to stop, 0 for nothing yet, > 0 when there is work for handle. Use it on
// one vCPU.
class EventLoop {
public:
    using WaitCallback = int (*)(void* ctx, EventLoop* loop);
    using EventCallback = int (*)(void* ctx, EventLoop* loop);

    virtual ~EventLoop() = default;
    // Runs the loop on the calling coroutine until it stops.
    virtual void run() = 0;
    // Runs the loop on a new 8 MiB coroutine unless it is running already.
    virtual void async_run() = 0;
    // Ends the loop (a waiting loop is interrupted with EINTR) and waits for it.
    virtual void stop() = 0;
    // 0 stopped, 1 handling, 2 waiting, -1 stopping
    virtual int state() = 0;
    virtual Thread* loop_thread() = 0;
};

// The destructor stops the loop.
EventLoop* new_event_loop(EventLoop::WaitCallback wait, void* wait_ctx, EventLoop::EventCallback handle,
                          void* handle_ctx);

}  // namespace zentho
