// Coroutine switch cost beside boost.context's fcontext and two OS threads on a
// condition variable, all on the same ping-pong; and coroutine create+join.

#include <boost/context/detail/fcontext.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include "zentho/thread/thread.h"

namespace ctx = boost::context::detail;
using clk = std::chrono::steady_clock;

// Elapsed nanoseconds since t0 on the steady clock, as a double so per-switch averages keep their
// fractions.
static double ns_since(clk::time_point t0) { return std::chrono::duration<double, std::nano>(clk::now() - t0).count(); }

// ---- this runtime: two coroutines hand control to each other directly ----
static zentho::Thread* g_a;
// The coroutine bodies receive a null argument, so both endpoints and the round count reach them
// through these globals.
static zentho::Thread* g_b;
static long g_rounds;

// Yields back to the measuring coroutine once per round; after its last yield it stays suspended
// inside the loop until one more switch lets it return.
static void* pong(void*) {
    for (long i = 0; i < g_rounds; ++i) zentho::thread_yield_to(g_a);
    return nullptr;
}

static double zentho_switch_ns(long rounds) {
    g_rounds = rounds;
    g_a = zentho::CURRENT;
    g_b = zentho::thread_create(&pong, nullptr, 64 * 1024);
    zentho::thread_set_joinable(g_b);
    uint64_t s0 = zentho::vcpu_switch_count(zentho::get_vcpu());
    auto t0 = clk::now();
    // Each round is two switches, here to pong and pong back here; the first switch also starts
    // pong.
    for (long i = 0; i < rounds; ++i) zentho::thread_yield_to(g_b);
    double ns = ns_since(t0);
    uint64_t switches = zentho::vcpu_switch_count(zentho::get_vcpu()) - s0;
    // This switch is outside both the timing and the count; without it pong would still be
    // suspended in its loop when joined.
    zentho::thread_yield_to(g_b);  // let it return
    zentho::thread_join(g_b);
    // a switch that did not happen must not pass for a fast one
    if (switches != uint64_t(2 * rounds)) {
        fprintf(stderr, "expected %ld switches, counted %lu\n", 2 * rounds, (unsigned long)switches);
        exit(1);
    }
    // Example: 2,000,000 round trips must count 4,000,000 switches, and the elapsed time is
    // divided by that counted number.
    return ns / double(switches);
}

// the same through the run queue, with the idle thread taking its turn
static void* yielder(void*) {
    for (long i = 0; i < g_rounds; ++i) zentho::thread_yield();
    return nullptr;
}

static double zentho_yield_ns(long rounds) {
    g_rounds = rounds;
    zentho::Thread* th = zentho::thread_create(&yielder, nullptr, 64 * 1024);
    zentho::thread_set_joinable(th);
    uint64_t s0 = zentho::vcpu_switch_count(zentho::get_vcpu());
    auto t0 = clk::now();
    // Both coroutines yield the same number of times; the divisor is whatever the vCPU counted,
    // with no expected total to check it against.
    for (long i = 0; i < rounds; ++i) zentho::thread_yield();
    double ns = ns_since(t0);
    uint64_t switches = zentho::vcpu_switch_count(zentho::get_vcpu()) - s0;
    zentho::thread_join(th);
    return ns / double(switches);
}

// ---- boost.context fcontext ----
static void fc_entry(ctx::transfer_t t) {
    // Each jump hands control back to whoever jumped here and receives that caller's context in t,
    // so the body ping-pongs forever and never returns.
    for (;;) t = ctx::jump_fcontext(t.fctx, nullptr);
}

static double fcontext_switch_ns(long rounds) {
    std::vector<char> stack(64 * 1024);
    ctx::fcontext_t f = ctx::make_fcontext(stack.data() + stack.size(), stack.size(), &fc_entry);
    auto t0 = clk::now();
    // Each iteration is a jump into fc_entry and its jump back; the returned fctx is where
    // fc_entry resumes next time, hence two switches per round.
    for (long i = 0; i < rounds; ++i) f = ctx::jump_fcontext(f, nullptr).fctx;
    return ns_since(t0) / double(2 * rounds);
}

// ---- two OS threads on a condition variable ----
static double os_thread_switch_ns(long rounds) {
    std::mutex m;
    std::condition_variable cv;
    // turn_b is the baton: the main thread sets it and waits for b to clear it, so each round is
    // two hand-offs, each waking the other thread.
    bool turn_b = false;
    std::thread b([&] {
        std::unique_lock<std::mutex> l(m);
        for (long i = 0; i < rounds; ++i) {
            // Because wait checks its predicate before blocking, a turn set before b first reaches
            // its wait is not missed.
            cv.wait(l, [&] { return turn_b; });
            turn_b = false;
            cv.notify_one();
        }
    });
    auto t0 = clk::now();
    {
        std::unique_lock<std::mutex> l(m);
        for (long i = 0; i < rounds; ++i) {
            turn_b = true;
            cv.notify_one();
            cv.wait(l, [&] { return !turn_b; });
        }
    }
    double ns = ns_since(t0);
    b.join();
    return ns / double(2 * rounds);
}

static void* nothing(void*) { return nullptr; }

// Times a whole life cycle per coroutine (create with the given stack size, mark joinable, join);
// the body returns at once, so no work is included.
static double create_join_ns(long n, uint64_t stack) {
    auto t0 = clk::now();
    for (long i = 0; i < n; ++i) {
        zentho::Thread* th = zentho::thread_create(&nothing, nullptr, stack);
        zentho::thread_set_joinable(th);
        zentho::thread_join(th);
    }
    return ns_since(t0) / double(n);
}

// CPU seconds of the process so far, every thread's (user + system)
static double process_cpu() {
    rusage r;
    getrusage(RUSAGE_SELF, &r);
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + 1e-6 * double(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
}

// the CPU seconds of the last best_of's runs, all of them (a clock thread or a second OS thread
// included)
static double last_cpu = 0;

template <typename F>
static double best_of(int runs, F f) {
    // Keeps the fastest run's time but sums the CPU of all runs into last_cpu, so the printed time
    // is a minimum while the CPU figure is an average.
    double best = 1e300;
    double c0 = process_cpu();
    for (int i = 0; i < runs; ++i) {
        double v = f();
        if (v < best) best = v;
    }
    last_cpu = process_cpu() - c0;
    return best;
}

int main(int argc, char** argv) {
    long rounds = argc > 1 ? atol(argv[1]) : 2000000;
    // The runtime must be initialised before any coroutine is created; on failure nothing is
    // measured and the exit status is 1.
    if (zentho::init(zentho::INIT_EVENT_EPOLL) != 0) return 1;
    const int runs = 5;

    // CPU ns per switch over all runs: 2 switches a round trip
    auto cpu_ns = [&](long r) { return 1e9 * last_cpu / (double(runs) * 2.0 * double(r)); };
    double z = best_of(runs, [&] { return zentho_switch_ns(rounds); });
    // Each *_cpu value must be taken right after its best_of, since the next best_of overwrites
    // last_cpu.
    double z_cpu = cpu_ns(rounds);
    double zy = best_of(runs, [&] { return zentho_yield_ns(rounds); });
    // The same ping-pong again with the timestamp updater running, so its clock thread's CPU lands
    // in zu_cpu.
    zentho::timestamp_updater_init();
    double zu = best_of(runs, [&] { return zentho_switch_ns(rounds); });
    double zu_cpu = cpu_ns(rounds);
    zentho::timestamp_updater_fini();
    double fc = best_of(runs, [&] { return fcontext_switch_ns(rounds); });
    double fc_cpu = cpu_ns(rounds);
    // OS threads get a twentieth of the round trips (2,000,000 becomes 100,000), and cpu_ns is
    // given the same reduced count so its divisor matches.
    double os = best_of(runs, [&] { return os_thread_switch_ns(rounds / 20); });
    double os_cpu = cpu_ns(rounds / 20);
    double cj8 = best_of(runs, [&] { return create_join_ns(20000, zentho::DEFAULT_STACK_SIZE); });
    double cj64 = best_of(runs, [&] { return create_join_ns(20000, 64 * 1024); });

    printf("one switch, ping-pong (best of %d, %ld round trips)\n", runs, rounds);
    printf("  zentho thread_yield_to               %8.2f ns\n", z);
    printf("  zentho thread_yield_to, clock thread %8.2f ns\n", zu);
    printf("  zentho thread_yield (run queue)      %8.2f ns\n", zy);
    printf("  boost.context fcontext               %8.2f ns\n", fc);
    printf("  OS threads + condition variable      %8.2f ns\n", os);
    printf("CPU per switch, all threads, every run: zentho %.2f ns, clock thread %.2f ns, fcontext %.2f ns, "
           "OS threads %.2f ns\n", z_cpu, zu_cpu, fc_cpu, os_cpu);
    printf("ratios\n");
    printf("  zentho / fcontext                    %8.2f x\n", z / fc);
    printf("  zentho (clock thread) / fcontext     %8.2f x\n", zu / fc);
    printf("  OS threads / zentho                  %8.1f x\n", os / z);
    printf("coroutine create + join\n");
    printf("  8 MiB stack                          %8.1f ns\n", cj8);
    printf("  64 KiB stack                         %8.1f ns\n", cj64);
    zentho::fini();
    return 0;
}
