// A waiter that was woken from another OS thread may return and free the
// object it waited on at once (a semaphore on its stack is the common case).
// The waker here runs at SCHED_IDLE on the same CPU as a busy thread, so the
// kernel stops it at arbitrary points, also between the hand-over and its last
// steps; the waiter's vCPU keeps polling its standby queue, so it runs the
// woken thread at once. Every round frees the object, fills its memory with a
// pattern and checks, once the waker reports it is done, that the pattern is
// whole: a waker that touched the object late either crashes on the pattern
// or leaves a mark in it.

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#include "zentho/common/logger.h"
#include "zentho/thread/executor.h"
#include "zentho/thread/sync.h"
#include "zentho/thread/thread.h"

using namespace zentho;

namespace {

constexpr int ROUNDS = 2000;
constexpr auto TIME_BOUND = std::chrono::seconds(8);
constexpr unsigned char PATTERN = 0xA5;
// the busy thread's cycle: each pause lets the idle thread run, each end of a
// pause stops it wherever it is
constexpr int BUSY_US = 200;
constexpr int PAUSE_US = 30;

int first_allowed_cpu() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) return c;
    return 0;
}

void pin_to(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

// A normal-priority thread that keeps one CPU busy, sleeping briefly now and
// then so that a SCHED_IDLE thread beside it makes progress in short, randomly
// cut slices.
class BusyThread {
public:
    explicit BusyThread(int cpu)
        : m_thread([this, cpu] {
              pin_to(cpu);
              while (!m_stop.load(std::memory_order_relaxed)) {
                  auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(BUSY_US);
                  while (std::chrono::steady_clock::now() < until) __builtin_ia32_pause();
                  std::this_thread::sleep_for(std::chrono::microseconds(PAUSE_US));
              }
          }) {}
    ~BusyThread() {
        m_stop.store(true);
        m_thread.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Puts the executor's worker on cpu at SCHED_IDLE.
void make_preemptible(Executor& ex, int cpu) {
    int r = ex.run_and_wait([cpu] {
        pin_to(cpu);
        sched_param p{};
        return pthread_setschedparam(pthread_self(), SCHED_IDLE, &p);
    });
    ASSERT_EQ(r, 0) << "SCHED_IDLE refused";
}

// Keeps the caller's vCPU busy: with other threads ready, the idle thread
// takes hand-overs from the standby queue without waiting for the engine.
struct Spinner {
    std::atomic<bool> stop{false};
    Thread* th = nullptr;
    static void* run(void* p) {
        auto* s = static_cast<Spinner*>(p);
        while (!s->stop.load(std::memory_order_relaxed)) thread_yield();
        return nullptr;
    }
    void start() {
        th = thread_create(&run, this, 64 * 1024);
        thread_set_joinable(th);
    }
    void finish() {
        stop.store(true);
        thread_join(th);
    }
};


// The executor whose worker the kernel stops at arbitrary points, beside a
// busy thread, with this vCPU kept busy by a spinner.
struct PreemptedExecutor {
    int cpu = first_allowed_cpu();
    Executor ex;
    BusyThread busy{cpu};
    Spinner spinner;
    PreemptedExecutor() {
        make_preemptible(ex, cpu);
        spinner.start();
    }
    ~PreemptedExecutor() { spinner.finish(); }
};

// A joinable thread on a small stack that runs at once, up to its first wait.
Thread* start_now(thread_entry f, void* arg) {
    Thread* th = thread_create(f, arg, 64 * 1024);
    if (!th) return nullptr;
    thread_set_joinable(th);
    thread_yield_to(th);
    return th;
}

// One kind of object: made in a buffer, waited on by the test's coroutine,
// woken by a coroutine of the preempted executor.
struct Kind {
    const char* name;
    void (*make)(void* buf);
    void (*prepare_waker)(void* obj);  // on the executor, before the waiter waits
    void (*wait)(void* obj);
    void (*wake)(void* obj);  // on the executor
    void (*destroy)(void* obj);
};

struct Gate {
    Mutex mutex{0};  // no yielding retries: a contended lock queues at once
    std::atomic<int> held{0};
};

const Kind KINDS[] = {
    {"semaphore signalled from another vCPU", [](void* b) { new (b) Semaphore(0); }, [](void*) {},
     [](void* o) { EXPECT_EQ(static_cast<Semaphore*>(o)->wait(1), 0); },
     [](void* o) { static_cast<Semaphore*>(o)->signal(1); }, [](void* o) { static_cast<Semaphore*>(o)->~Semaphore(); }},
    {"mutex handed over to a waiter on another vCPU", [](void* b) { new (b) Gate; },
     [](void* o) {
         auto* g = static_cast<Gate*>(o);
         while (g->mutex.lock() != 0) {
         }
         g->held.store(1);
     },
     [](void* o) {
         auto* g = static_cast<Gate*>(o);
         while (!g->held.load()) thread_yield();
         while (g->mutex.lock() != 0) {
         }
         g->mutex.unlock();
     },
     [](void* o) {
         // give the waiter time to queue, so that most rounds are hand-overs
         thread_usleep(Timeout(50));
         static_cast<Gate*>(o)->mutex.unlock();
     },
     [](void* o) { static_cast<Gate*>(o)->~Gate(); }},
};

// One round: WAITERS coroutines of the test's vCPU each wait on an object of
// their own stack, and one task of the executor wakes them all in turn.
constexpr int WAITERS = 64;

struct Round {
    const Kind* kind;
    void* objs[WAITERS];
    std::atomic<int> ready{0};
    std::atomic<int> woken{0};
    std::atomic<int> damaged{0};
};

void waker_task(void* p) {
    auto* r = static_cast<Round*>(p);
    for (void* o : r->objs) r->kind->prepare_waker(o);
    for (void* o : r->objs) r->kind->wake(o);
    r->woken.store(1, std::memory_order_release);
}

struct WaiterStart {
    Round* round;
    int index;
};

void* waiter_main(void* p) {
    WaiterStart w = *static_cast<WaiterStart*>(p);
    const Kind* kind = w.round->kind;
    alignas(64) unsigned char buf[256];
    kind->make(buf);
    w.round->objs[w.index] = buf;
    w.round->ready.fetch_add(1);
    kind->wait(buf);
    kind->destroy(buf);
    memset(buf, PATTERN, sizeof(buf));
    while (!w.round->woken.load(std::memory_order_acquire)) thread_yield();
    int bad = 0;
    for (unsigned char c : buf) bad += c != PATTERN;
    w.round->damaged.fetch_add(bad);
    return nullptr;
}

// Runs WAITERS coroutines that each make a synchronous call and reuse their
// stack right after it.
struct Caller {
    Executor* ex;
    int index;
    int rounds;
    std::chrono::steady_clock::time_point until;
    std::atomic<int>* wrong;
    std::atomic<int>* calls;
};

__attribute__((noinline)) void scribble_stack() {
    volatile unsigned char junk[4096];
    for (size_t i = 0; i < sizeof(junk); ++i) junk[i] = PATTERN;
}

void* caller_main(void* p) {
    Caller c = *static_cast<Caller*>(p);
    for (int i = 0; i < c.rounds && std::chrono::steady_clock::now() < c.until; ++i) {
        int want = c.index * 1000 + i;
        int got = c.ex->run_and_wait([want] {
            errno = want % 100 + 1;
            return want;
        });
        if (got != want || errno != want % 100 + 1) c.wrong->fetch_add(1);
        c.calls->fetch_add(1);
        scribble_stack();
    }
    return nullptr;
}

}  // namespace

// The test's OS thread is the waiters' vCPU.
class OnVcpu : public ::testing::Test {
protected:
    void SetUp() override {
        set_log_level(ALOG_WARN);
        ASSERT_EQ(init(), 0);
    }
    void TearDown() override { fini(); }
};

class WakeLifetime : public OnVcpu, public ::testing::WithParamInterface<int> {};

TEST_P(WakeLifetime, WokenWaiterMayFreeTheObjectAtOnce) {
    const Kind& kind = KINDS[GetParam()];
    PreemptedExecutor pe;

    int rounds = 0;
    auto until = std::chrono::steady_clock::now() + TIME_BOUND;
    for (; rounds < ROUNDS && std::chrono::steady_clock::now() < until; ++rounds) {
        Round r;
        r.kind = &kind;
        Thread* waiters[WAITERS];
        for (int i = 0; i < WAITERS; ++i) {
            WaiterStart w{&r, i};
            ASSERT_NE(waiters[i] = start_now(&waiter_main, &w), nullptr);  // it copies w, then waits
        }
        while (r.ready.load() < WAITERS) thread_yield();
        pe.ex.submit(Task{&r, &waker_task});
        for (Thread* w : waiters) thread_join(w);
        ASSERT_EQ(r.damaged.load(), 0) << kind.name << ": the waker wrote into an object after round " << rounds;
    }
    EXPECT_GT(rounds, 0);
    printf("%d rounds of %d waiters\n", rounds, WAITERS);
}

// The executor's synchronous call keeps its completion on the caller's stack.
TEST_F(OnVcpu, CoroutineCallsToAPreemptedExecutorSurviveStackReuse) {
    PreemptedExecutor pe;

    constexpr int CALLS = 400;  // per caller
    std::atomic<int> wrong{0}, calls{0};
    auto until = std::chrono::steady_clock::now() + TIME_BOUND;
    Thread* callers[WAITERS];
    for (int i = 0; i < WAITERS; ++i) {
        Caller c{&pe.ex, i, CALLS, until, &wrong, &calls};
        ASSERT_NE(callers[i] = start_now(&caller_main, &c), nullptr);
    }
    for (Thread* c : callers) thread_join(c);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(calls.load(), 0);
    printf("%d calls\n", calls.load());
}

INSTANTIATE_TEST_SUITE_P(Kinds, WakeLifetime, ::testing::Range(0, int(std::size(KINDS))));
