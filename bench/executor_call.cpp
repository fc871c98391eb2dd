// Cost of one synchronous call from a plain thread: an executor's run_and_wait
// beside handing a task to a waiting std::thread worker and waiting on a
// std::promise. Both sides run the same trivial function.
// Usage: executor_call [calls per round] [rounds] [first configuration] [placement]
// placement: "free" (the scheduler places the threads; default), "split" (the
// caller on one CPU, the executor's and the worker's threads on another) or
// "shared" (all on one CPU). On a shared CPU every call costs two context
// switches whatever the mechanism; only threads on CPUs of their own can hand
// a call over without one.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include "zentho/common/logger.h"
#include "zentho/thread/executor.h"

namespace {

class PromiseWorker {
public:
    PromiseWorker() : m_thread([this] { loop(); }) {}
    ~PromiseWorker() {
        {
            std::lock_guard<std::mutex> g(m_mutex);
            m_stop = true;
        }
        m_cv.notify_one();
        m_thread.join();
    }
    long call(const std::function<long()>& f) {
        std::promise<long> p;
        std::future<long> fut = p.get_future();
        {
            std::lock_guard<std::mutex> g(m_mutex);
            m_queue.push_back([&] { p.set_value(f()); });
        }
        m_cv.notify_one();
        return fut.get();
    }

private:
    void loop() {
        std::unique_lock<std::mutex> l(m_mutex);
        for (;;) {
            m_cv.wait(l, [this] { return m_stop || !m_queue.empty(); });
            if (m_queue.empty()) return;
            auto job = std::move(m_queue.front());
            m_queue.pop_front();
            l.unlock();
            job();
            l.lock();
        }
    }
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_queue;
    bool m_stop = false;
    std::thread m_thread;
};

// CPU seconds of the process so far, every thread's (user + system)
double process_cpu() {
    rusage r;
    getrusage(RUSAGE_SELF, &r);
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + 1e-6 * double(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
}

template <typename F>
double ns_per_call(int n, F&& f) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) f();
    auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / n;
}

struct Spread {
    double min, median, max;
};

Spread spread(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}

// Binds the calling OS thread to one CPU.
int pin_to(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

struct Config {
    const char* name;
    bool bypass_pool;
    bool pooled_stacks;
};

}  // namespace

int main(int argc, char** argv) {
    int n = argc > 1 ? atoi(argv[1]) : 20000;
    int rounds = argc > 2 ? atoi(argv[2]) : 5;
    // a third argument runs the configurations from that index on (2: the
    // dataset executor's alone)
    int first = argc > 3 ? atoi(argv[3]) : 0;
    std::string placement = argc > 4 ? argv[4] : "free";
    if (placement != "free" && placement != "split" && placement != "shared") {
        fprintf(stderr, "placement must be free, split or shared\n");
        return 2;
    }
    int caller_cpu = -1, peer_cpu = -1;
    if (placement != "free") {
        cpu_set_t allowed;
        sched_getaffinity(0, sizeof(allowed), &allowed);
        for (int c = 0; c < CPU_SETSIZE && peer_cpu < 0; ++c) {
            if (!CPU_ISSET(c, &allowed)) continue;
            if (caller_cpu < 0)
                caller_cpu = c;
            else
                peer_cpu = c;
        }
        if (placement == "shared" || peer_cpu < 0) peer_cpu = caller_cpu;
        pin_to(caller_cpu);
    }
    zentho::set_log_level(zentho::ALOG_WARN);
    long sink = 0;
    PromiseWorker worker;
    // bypass_pool and pooled_stacks, once set by any init, stay on: the
    // configurations run in this order
    const Config configs[] = {
        {"pooled task coroutines", false, false},
        {"a coroutine per task (bypass_pool)", true, false},
        {"a coroutine per task on pooled stacks (bypass_pool, pooled_stacks)", true, true},
    };
    for (const Config& cfg : configs) {
        if (&cfg - configs < first) continue;
        zentho::ZenthoOptions opts;
        opts.bypass_pool = cfg.bypass_pool;
        opts.pooled_stacks = cfg.pooled_stacks;
        zentho::Executor ex(zentho::INIT_EVENT_EPOLL, zentho::INIT_IO_NONE, opts);
        if (peer_cpu >= 0) {
            ex.run_and_wait([&] { return pin_to(peer_cpu); });
            worker.call([&] { return long(pin_to(peer_cpu)); });
        }
        for (int i = 0; i < 1000; ++i) {
            sink += ex.run_and_wait([&] { return long(i); });
            sink += worker.call([&] { return long(i); });
        }
        std::vector<double> xs, ys, ratios;
        long same_cpu = 0;
        double x_cpu = 0, y_cpu = 0;  // CPU seconds of each side's rounds, both threads
        for (int r = 0; r < rounds; ++r) {
            double c0 = process_cpu();
            double x = ns_per_call(n, [&] {
                int there = ex.run_and_wait([] { return sched_getcpu(); });
                same_cpu += there == sched_getcpu();
                sink += there & 1;
            });
            double c1 = process_cpu();
            double y = ns_per_call(n, [&] { sink += worker.call([&] { return sink & 1; }); });
            y_cpu += process_cpu() - c1;
            x_cpu += c1 - c0;
            xs.push_back(x);
            ys.push_back(y);
            ratios.push_back(x / y);
        }
        Spread x = spread(xs), y = spread(ys), q = spread(ratios);
        printf("synchronous call from a plain thread, %d calls x %d rounds, %s, placement %s (min / median / max)\n",
               n, rounds, cfg.name, placement.c_str());
        printf("  executor run_and_wait          : %8.0f %8.0f %8.0f ns/call\n", x.min, x.median, x.max);
        printf("  std::promise to std::thread    : %8.0f %8.0f %8.0f ns/call\n", y.min, y.median, y.max);
        printf("  ratio executor / promise (per round): %6.2f %6.2f %6.2f\n", q.min, q.median, q.max);
        // what a call costs the machine, the caller's and the callee's threads together
        printf("  CPU per call, all threads: executor %.0f ns, promise %.0f ns\n", 1e9 * x_cpu / (double(n) * rounds),
               1e9 * y_cpu / (double(n) * rounds));
        // a waiter spinning on the CPU its peer needs only delays the answer
        printf("  executor task ran on the caller's CPU: %.0f%% of calls\n", 100.0 * double(same_cpu) / (double(n) * rounds));
    }
    return sink == 42 ? 1 : 0;
}
