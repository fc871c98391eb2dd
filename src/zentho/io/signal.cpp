/*
 * Runs a process-wide signal service on one vCPU. Signals are collected through a signalfd and
 * dispatched to registered handlers by an EventLoop that alternates wait_signal and fire_signal.
 * All state lives in one SignalService. sync_signal_init creates the descriptor and the loop.
 * register_handler routes each signal to the signalfd by blocking it, or releases it by unblocking
 * it. sync_signal_fini, accepted only from the vCPU that started the service, tears everything
 * down. Fork handlers keep the mutex usable in the child, and a reset handle rebuilds the signalfd
 * there.
 */
#include "zentho/io/signal.h"

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "zentho/common/logger.h"
#include "zentho/io/event_engine.h"
#include "zentho/io/reset_handle.h"
#include "zentho/thread/executor.h"
#include "zentho/thread/sync.h"

namespace zentho {

namespace {

// handlers is indexed directly by signal number, so it has 65 slots and slot 0 stays unused.
constexpr int MAX_SIGNAL = 64;

class SignalResetHandle : public ResetHandle {
public:
    int reset() override;
};

struct SignalService {
    // held only for a few steps that never switch threads, so that the fork
    // handlers can take it from any OS thread (a fork while another thread
    // held it would leave it held for good in the child)
    std::mutex mutex;
    int fd = -1;
    // Each slot holds either a sync_signal_handler or a sync_sigaction_handler stored as void*;
    // infoset says which one.
    void* handlers[MAX_SIGNAL + 1] = {};
    sigset_t infoset;  // handlers taking siginfo
    // Filled before each signalfd call so that the descriptor accepts every signal, then emptied
    // once the loop exists.
    sigset_t blockset;
    EventLoop* loop = nullptr;
    VCPU* vcpu = nullptr;
    SignalResetHandle* reset_handle = nullptr;
};

SignalService& service() {
    static SignalService s;
    return s;
}

void lock_before_fork() { service().mutex.lock(); }
void unlock_in_parent() { service().mutex.unlock(); }
// the child's only thread is the one that locked it
void unlock_in_child() { service().mutex.unlock(); }

// Returns 1 when the signalfd is readable, 0 on a timeout and -1 otherwise. The timeout path is
// also how the loop survives reset(), which interrupts it with ETIMEDOUT.
int wait_signal(void*, EventLoop*) {
    SignalService& s = service();
    if (wait_for_fd_readable(s.fd, Timeout()) == 0) return 1;
    if (errno == ETIMEDOUT) {
        LOG_DEBUG("timeout during wait for signal");
        return 0;
    }
    LOG_DEBUG("wait for signalfd failed because ", ERRNO(), ", stop watching");
    return -1;
}

int fire_signal(void*, EventLoop*) {
    SignalService& s = service();
    struct signalfd_siginfo rec;
    // Reads one record per call. The descriptor is non-blocking, so an empty queue gives EAGAIN
    // instead of a stall.
    ssize_t n = ::read(s.fd, &rec, sizeof(rec));
    if (n < 0) {
        // nothing pending after all (another reader, or a spurious wake-up)
        if (errno == EAGAIN) return 0;
        LOG_ERROR_RETURN(0, -1, "SignalFD read failed ", ERRNO());
    }
    if (n == 0) LOG_ERROR_RETURN(0, -1, "SignalFD readable happend but nothing to read");
    if (size_t(n) < sizeof(rec)) LOG_ERROR_RETURN(0, -1, "SignalFD partial read");
    int signo = int(rec.ssi_signo);
    if (signo > MAX_SIGNAL) LOG_ERROR_RETURN(EINVAL, -1, "signal number ", signo, " too big (", MAX_SIGNAL, " maximum)");
    void* h = s.handlers[signo];
    // A signal without a handler is consumed and dropped.
    if (!h) return 0;
    if (sigismember(&s.infoset, signo)) {
        // The siginfo is rebuilt field by field from the signalfd record, and the handler receives
        // no context pointer.
        siginfo_t info;
        memset(&info, 0, sizeof(info));
        info.si_signo = signo;
        info.si_errno = rec.ssi_errno;
        info.si_code = rec.ssi_code;
        info.si_pid = pid_t(rec.ssi_pid);
        info.si_uid = uid_t(rec.ssi_uid);
        info.si_status = rec.ssi_status;
        reinterpret_cast<sync_sigaction_handler>(h)(signo, &info, nullptr);
    } else {
        reinterpret_cast<sync_signal_handler>(h)(signo);
    }
    return 0;
}

int SignalResetHandle::reset() {
    SignalService& s = service();
    if (s.fd < 0) return 0;
    LOG_INFO("reset signalfd by reset handle");
    sigset_t none;
    sigemptyset(&none);
    // Unblocks everything on this thread, since the inherited registrations are cleared along with
    // the handlers.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    memset(s.handlers, 0, sizeof(s.handlers));
    sigemptyset(&s.infoset);
    ::close(s.fd);
    sigfillset(&s.blockset);
    // Without a new descriptor there is no way left to collect signals, so the process exits.
    s.fd = signalfd(-1, &s.blockset, SFD_NONBLOCK | SFD_CLOEXEC);
    if (s.fd < 0) {
        LOG_ERROR("failed to create signalfd() or kqueue() ", ERRNO());
        exit(1);
    }
    // The interrupt ends wait_signal's wait with ETIMEDOUT, so it returns 0 and the loop waits
    // again, this time on the new descriptor.
    if (s.loop && s.loop->loop_thread()) thread_interrupt(s.loop->loop_thread(), ETIMEDOUT);
    return 0;
}

// signum must be in 1..64 and the service must be running. A null handler unblocks the signal in
// the calling thread, so it is delivered normally again.
int register_handler(int signum, void* handler, bool info) {
    if (signum < 1 || signum > MAX_SIGNAL) LOG_ERROR_RETURN(EINVAL, -1, "invalid signal number ", VALUE(signum));
    SignalService& s = service();
    if (s.fd < 0) LOG_ERROR_RETURN(EINVAL, -1, "signal service not started");
    s.handlers[signum] = handler;
    if (info)
        sigaddset(&s.infoset, signum);
    else
        sigdelset(&s.infoset, signum);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signum);
    // blocked signals are the ones that reach the signalfd
    if (sigprocmask(handler ? SIG_BLOCK : SIG_UNBLOCK, &one, nullptr) != 0)
        LOG_ERROR_RETURN(0, -1, "failed to set sigprocmask() ", ERRNO());
    return 0;
}

}  // namespace

int sync_signal_init() {
    // The loop runs as a coroutine on the calling vCPU, so a thread without one is refused.
    if (!CURRENT) LOG_ERROR_RETURN(ENOSYS, -1, "the signal service needs a vCPU on this thread");
    // The static initializer installs the fork handlers once per process, on the first call.
    static bool fork_handlers = [] { return pthread_atfork(&lock_before_fork, &unlock_in_parent, &unlock_in_child) == 0; }();
    (void)fork_handlers;
    SignalService& s = service();
    EventLoop* loop = nullptr;
    int err = 0;
    {
        std::lock_guard<std::mutex> g(s.mutex);
        // A service that is already running makes this call a no-op that returns 0.
        if (s.fd >= 0) return 0;
        memset(s.handlers, 0, sizeof(s.handlers));
        sigemptyset(&s.infoset);
        sigfillset(&s.blockset);
        s.fd = signalfd(-1, &s.blockset, SFD_NONBLOCK | SFD_CLOEXEC);
        if (s.fd < 0) err = errno;
        if (s.fd >= 0) {
            s.loop = new_event_loop(&wait_signal, nullptr, &fire_signal, nullptr);
            if (s.loop) {
                s.vcpu = get_vcpu();
                sigemptyset(&s.blockset);
            } else {
                ::close(s.fd);
                s.fd = -1;
            }
        }
        loop = s.loop;
    }
    // err is set only when signalfd failed; a failed loop creation is reported as EFAULT instead.
    if (err && !loop) LOG_ERROR_RETURN(err, -1, "failed to create signalfd() or kqueue() ", ERRNO(err));
    if (!loop) LOG_ERROR_RETURN(EFAULT, -1, "failed to thread_create() for signal handling");
    // only this vCPU stops the service, so the rest needs no lock
    loop->async_run();
    // Yields once so the loop coroutine can start waiting before init returns.
    thread_yield();
    if (!s.reset_handle) s.reset_handle = new SignalResetHandle;
    LOG_INFO("signalfd initialized");
    sigset_t none;
    sigemptyset(&none);
    // Leaves this thread with nothing blocked; a signal reaches the signalfd only after
    // register_handler blocks it.
    if (sigprocmask(SIG_SETMASK, &none, nullptr) != 0)
        LOG_ERROR_RETURN(0, -1, "failed to set sigprocmask() ", ERRNO());
    return 0;
}

int sync_signal_fini() {
    if (!CURRENT) return 0;
    SignalService& s = service();
    EventLoop* loop;
    int fd;
    SignalResetHandle* handle;
    {
        std::lock_guard<std::mutex> g(s.mutex);
        // Only the starting vCPU stops a running service; any other caller gets 0. The fields are
        // taken and cleared under the lock, so a later init starts from scratch.
        if (s.vcpu != get_vcpu() || s.fd < 0) return 0;
        loop = s.loop;
        fd = s.fd;
        handle = s.reset_handle;
        s.loop = nullptr;
        s.fd = -1;
        s.vcpu = nullptr;
        s.reset_handle = nullptr;
        memset(s.handlers, 0, sizeof(s.handlers));
    }
    // the loop waits on the descriptor it was given: stop it before closing it
    loop->stop();
    ::close(fd);
    delete loop;
    delete handle;
    LOG_INFO("signalfd finished");
    sigset_t none;
    sigemptyset(&none);
    if (sigprocmask(SIG_SETMASK, &none, nullptr) != 0) LOG_ERROR_RETURN(0, -1, "failed to set sigprocmask()");
    return 0;
}

// The false here, and the true in sync_sigaction, sets the infoset bit that decides how
// fire_signal calls the handler.
int sync_signal(int signum, sync_signal_handler handler) {
    return register_handler(signum, reinterpret_cast<void*>(handler), false);
}

int sync_sigaction(int signum, sync_sigaction_handler handler) {
    return register_handler(signum, reinterpret_cast<void*>(handler), true);
}

}  // namespace zentho
