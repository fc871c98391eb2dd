/*
 * Tests the kernel asynchronous I/O wrapper and the synchronous signal service. Each case runs on
 * a fresh OS thread that initialises the runtime with the epoll engine and finalises it
 * afterwards. The aio cases check that a bad depth is rejected, that a large depth is clamped,
 * that repeated init and fini are harmless, that offset reads and writes work, and that a forked
 * child gets its own context while the parent's keeps serving. The signal cases deliver blocked
 * signals to handlers run from the event loop, and check that only the starting thread can stop
 * the service and that fork resets its handlers.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "log_capture.h"
#include "zentho/io/aio-wrapper.h"
#include "zentho/io/signal.h"
#include "zentho/thread/thread.h"

using namespace zentho;

namespace {

// Body gets a runtime of its own, so init and fini state cannot leak between tests. A failed
// ASSERT only returns from the lambda, which skips body and fini; capture by reference is sound
// because join comes before return.
template <typename F>
void on_vcpu(F&& body) {
    std::thread t([&] {
        ASSERT_EQ(init(INIT_EVENT_EPOLL), 0);
        body();
        fini();
    });
    t.join();
}

// Runs body in a forked child of the calling (vCPU) thread; the child's exit
// status is body's result.
template <typename F>
int in_child(F&& body) {
    pid_t pid = fork();
    if (pid == 0) {
        // A hung child is killed by SIGALRM, so waitpid cannot block the test forever; in_child
        // then returns -SIGALRM.
        alarm(20);
        // _exit skips atexit and test-framework teardown in the child, so only body's return code
        // reaches the parent.
        _exit(body());
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -100;
    // Exit statuses are 0 to 255 and signal deaths are small negatives, so neither collides with
    // -100 for a failed waitpid.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

TEST(LibAio, StartsClampsStopsAndReadsFiles) {
    LogCapture log;
    TempDir d;
    std::string p = d.write("f", "kernel aio bytes");
    on_vcpu([&] {
        errno = 0;
        // A depth of zero fails with EINVAL and a log line and creates no context, so the depth
        // still reads -1.
        EXPECT_EQ(libaio_wrapper_init(0), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_TRUE(log.contains("iodepth should be greater than 0"));
        EXPECT_EQ(libaio_queue_depth(), -1);

        ASSERT_EQ(libaio_wrapper_init(5000), 0);
        // The requested 5000 is clamped to 2048.
        EXPECT_EQ(libaio_queue_depth(), 2048);
        // A second init keeps the existing context, so its depth of 7 is ignored.
        EXPECT_EQ(libaio_wrapper_init(7), 0);  // already there: no new context
        EXPECT_EQ(libaio_queue_depth(), 2048);
        EXPECT_TRUE(log.contains("libaio initialized"));

        int fd = ::open(p.c_str(), O_RDWR);
        char buf[32] = {};
        // Offset 7 of "kernel aio bytes" is the 'a', so 6 bytes give "aio by".
        EXPECT_EQ(libaio_pread(fd, buf, 6, 7), 6);
        EXPECT_STREQ(buf, "aio by");
        EXPECT_EQ(libaio_pwrite(fd, "AIO", 3, 7), 3);
        // A plain pread confirms that the kernel stored the aio write over bytes 7 to 9.
        EXPECT_EQ(::pread(fd, buf, 16, 0), 16);
        EXPECT_EQ(std::string(buf, 16), "kernel AIO bytes");
        errno = 0;
        EXPECT_EQ(libaio_pread(-1, buf, 1, 0), -1);
        EXPECT_EQ(errno, EBADF);
        ::close(fd);

        EXPECT_EQ(libaio_wrapper_fini(), 0);
        EXPECT_TRUE(log.contains("libaio finished"));
        EXPECT_EQ(libaio_queue_depth(), -1);
        // Fini with no context still returns 0.
        EXPECT_EQ(libaio_wrapper_fini(), 0);
    });
}

TEST(LibAio, SurvivesFork) {
    LogCapture log;
    TempDir d;
    std::string p = d.write("f", "0123456789");
    on_vcpu([&] {
        ASSERT_EQ(libaio_wrapper_init(32), 0);
        int rc = in_child([&] {
            int fd = ::open(p.c_str(), O_RDONLY);
            char buf[4] = {};
            // The child inherits an initialised wrapper: offset 4 of "0123456789" must read "456".
            if (libaio_pread(fd, buf, 3, 4) != 3 || std::string(buf) != "456") return 1;
            return libaio_wrapper_fini() == 0 ? 0 : 2;
        });
        EXPECT_EQ(rc, 0);
        EXPECT_TRUE(log.contains("reset libaio by reset handle"));
        // the parent's context is untouched
        int fd = ::open(p.c_str(), O_RDONLY);
        char buf[4] = {};
        // The parent's context still serves reads after the child used and finalised its own.
        EXPECT_EQ(libaio_pread(fd, buf, 2, 0), 2);
        EXPECT_STREQ(buf, "01");
        ::close(fd);
        EXPECT_EQ(libaio_wrapper_fini(), 0);
    });
}

// Set from handlers and read by wait_for, so both counters are atomic.
std::atomic<int> g_usr1{0};
std::atomic<int> g_usr2_pid{0};

bool wait_for(const std::atomic<int>& v, int want) {
    // Polls at most 1000 times, each followed by a thread_usleep of 1000, then reports whether the
    // value reached want.
    for (int i = 0; i < 1000 && v.load() < want; ++i) thread_usleep(Timeout(1000));
    return v.load() >= want;
}

TEST(SyncSignal, HandlesBlockedSignalsOnTheLoopAndStops) {
    LogCapture log;
    on_vcpu([&] {
        ASSERT_EQ(sync_signal_init(), 0);
        EXPECT_TRUE(log.contains("signalfd initialized"));
        // A second init on a running service returns 0.
        EXPECT_EQ(sync_signal_init(), 0);
        g_usr1 = 0;
        ASSERT_EQ(sync_signal(SIGUSR1, [](int s) { g_usr1 += s == SIGUSR1; }), 0);
        ASSERT_EQ(sync_sigaction(SIGUSR2, [](int, siginfo_t* i, void*) { g_usr2_pid = i->si_pid; }), 0);
        // SIGUSR1 is blocked while the service runs, so it reaches the handler through the loop
        // while wait_for sleeps.
        pthread_kill(pthread_self(), SIGUSR1);
        EXPECT_TRUE(wait_for(g_usr1, 1));
        pthread_kill(pthread_self(), SIGUSR1);
        EXPECT_TRUE(wait_for(g_usr1, 2));
        pthread_kill(pthread_self(), SIGUSR2);
        EXPECT_TRUE(wait_for(g_usr2_pid, 1));
        // si_pid names the sending process, which here is this one.
        EXPECT_EQ(g_usr2_pid.load(), getpid());
        // Signal number 65 is out of range and fails with EINVAL.
        EXPECT_EQ(sync_signal(65, nullptr), -1);
        EXPECT_EQ(errno, EINVAL);

        // only the starting vCPU stops it
        std::thread other([] {
            init(INIT_EVENT_EPOLL);
            // A thread with its own runtime gets 0 from fini, but the service keeps running.
            EXPECT_EQ(sync_signal_fini(), 0);
            fini();
        });
        other.join();
        EXPECT_FALSE(log.contains("signalfd finished"));
        EXPECT_EQ(sync_signal_fini(), 0);
        EXPECT_TRUE(log.contains("signalfd finished"));
        sigset_t mask;
        pthread_sigmask(SIG_SETMASK, nullptr, &mask);
        // Stopping the service unblocks SIGUSR1 again in the starting thread's mask.
        EXPECT_FALSE(sigismember(&mask, SIGUSR1));
    });
}

TEST(SyncSignal, SurvivesFork) {
    LogCapture log;
    on_vcpu([&] {
        ASSERT_EQ(sync_signal_init(), 0);
        ASSERT_EQ(sync_signal(SIGUSR1, [](int) { ++g_usr1; }), 0);
        // Reset after registering, so only deliveries count.
        g_usr1 = 0;
        int rc = in_child([&] {
            // handlers were forgotten by the reset; a new one works on the new descriptor
            if (sync_signal(SIGUSR1, [](int) { g_usr1 += 10; }) != 0) return 1;
            pthread_kill(pthread_self(), SIGUSR1);
            // Only one signal is sent, so the old +1 handler alone could never reach 10.
            if (!wait_for(g_usr1, 10)) return 2;
            return sync_signal_fini() == 0 ? 0 : 3;
        });
        EXPECT_EQ(rc, 0);
        EXPECT_TRUE(log.contains("reset signalfd by reset handle"));
        pthread_kill(pthread_self(), SIGUSR1);
        EXPECT_TRUE(wait_for(g_usr1, 1));
        // Exactly 1 shows the parent's signal was handled once, by its +1 handler.
        EXPECT_EQ(g_usr1.load(), 1);
        EXPECT_EQ(sync_signal_fini(), 0);
    });
}

// A fork while another thread starts or stops the signal service, and so
// holds its lock, must leave a child that can initialise with the signal flag.
TEST(SyncSignal, ForkWhileAnotherThreadStartsAndStopsIt) {
    std::atomic<bool> stop{false};
    std::atomic<int> cycles{0};
    std::thread churn([&] {
        while (!stop.load()) {
            if (init(INIT_EVENT_EPOLL | INIT_EVENT_SIGNAL) == 0) fini();
            cycles.fetch_add(1);
        }
    });
    while (cycles.load() == 0) std::this_thread::yield();
    for (int i = 0; i < 20; ++i) {
        int rc = in_child([] {
            alarm(5);  // a child stuck on the lock ends by the alarm
            if (init(INIT_EVENT_EPOLL | INIT_EVENT_SIGNAL) != 0) return 1;
            return fini() == 0 ? 0 : 2;
        });
        // -SIGALRM is the rc that a child killed by its alarm yields.
        ASSERT_EQ(rc, 0) << "fork " << i << " (" << -SIGALRM << ": the child hung)";
    }
    stop.store(true);
    churn.join();
}

}  // namespace
