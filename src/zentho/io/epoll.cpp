/*
 * Implements the epoll engine. A per-descriptor table records which waiter owns each of the read,
 * write and error interests, and ctl keeps the kernel registration, keyed by descriptor number, in
 * step with that table. Events are fetched in batches into m_events and consumed from the end.
 * Each fired kind hands its waiter to a callback: the master engine wakes a Thread with ENXIO,
 * while a cascading wait stores the pointer. One-shot interests are removed from table and kernel
 * just before their waiter is handed on. An eventfd in the same set lets wakeup end a blocking
 * fetch.
 */
#include "zentho/io/epoll.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "zentho/common/logger.h"

namespace zentho {

namespace {

constexpr uint32_t KINDS = EVENT_READ | EVENT_WRITE | EVENT_ERROR;

// Reading also asks for EPOLLRDHUP, so a peer's half-close wakes a reader. Without EPOLLET or
// EPOLLONESHOT, kernel readiness stays level-triggered.
uint32_t epoll_mask(uint32_t interests) {
    uint32_t m = 0;
    if (interests & EVENT_READ) m |= EPOLLIN | EPOLLRDHUP;
    if (interests & EVENT_WRITE) m |= EPOLLOUT;
    if (interests & EVENT_ERROR) m |= EPOLLERR;
    return m;
}

}  // namespace

EventEngineEPoll::EventEngineEPoll() { LOG_INFO("Init event engine: epoll"); }

EventEngineEPoll::~EventEngineEPoll() {
    LOG_INFO("Finish event engine: epoll");
    close_descriptors();
}

void EventEngineEPoll::close_descriptors() {
    if (m_epfd >= 0) close(m_epfd);
    if (m_evfd >= 0) close(m_evfd);
    m_epfd = m_evfd = -1;
}

int EventEngineEPoll::init() {
    m_epfd = epoll_create1(EPOLL_CLOEXEC);
    if (m_epfd < 0) LOG_ERROR_RETURN(0, -1, "failed to epoll_create(1) ", ERRNO());
    m_evfd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_evfd < 0) {
        LOG_ERROR("failed to create eventfd ", ERRNO());
        close_descriptors();
        return -1;
    }
    epoll_event ev{};
    // Only the eventfd is edge-triggered, and process_last drains its counter each time it is
    // reported, so one wake-up is seen once.
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = uint64_t(m_evfd);
    if (epoll_ctl(m_epfd, EPOLL_CTL_ADD, m_evfd, &ev) != 0) {
        // errno is saved before logging and restored before returning, so the log calls cannot
        // change what the caller sees.
        int e = errno;
        LOG_WARN("failed to call epoll_ctl(", VALUE(m_epfd), ", EPOLL_CTL_ADD, ", VALUE(m_evfd), ", ",
                 VALUE(ev.events), ", ", VALUE(ev.data.u64), ") ", ERRNO(e));
        LOG_ERROR("failed to add eventfd(", m_evfd, ") to epollfd(", m_epfd, ") ", ERRNO(e));
        close_descriptors();
        errno = e;
        return -1;
    }
    return 0;
}

int EventEngineEPoll::reset() {
    close_descriptors();
    // entries emptied, length kept: a coroutine that waited across the fork
    // removes its forgotten interest quietly when it wakes
    std::fill(m_table.begin(), m_table.end(), Entry());
    m_nevents = 0;
    return init();
}

// Returns 0, or the negated errno with errno also set. data carries the descriptor so process_last
// can find its table entry.
int EventEngineEPoll::ctl(int op, int fd, uint32_t interests) {
    epoll_event ev{};
    ev.events = epoll_mask(interests);
    ev.data.u64 = uint64_t(fd);
    if (epoll_ctl(m_epfd, op, fd, &ev) == 0) return 0;
    int e = errno;
    LOG_WARN("failed to call epoll_ctl(", VALUE(m_epfd), ", ", VALUE(op), ", ", VALUE(fd), ", ",
             VALUE(ev.events), ", ", VALUE(ev.data.u64), ") ", ERRNO(e));
    errno = e;
    return -e;
}

int EventEngineEPoll::add_interest(Event e) {
    if (e.fd < 0) LOG_ERROR_RETURN(EINVAL, -1, "invalid file descriptor ", e.fd);
    size_t fd = size_t(e.fd);
    // Grows to twice the descriptor number, or one past it. For example, fd 0 gives 1 entry, and
    // fd 5 in a 3-entry table gives 10.
    if (fd >= m_table.size()) m_table.resize(std::max(2 * fd, fd + 1));
    Entry& en = m_table[fd];
    uint32_t want = e.interests & KINDS;
    uint32_t have = en.interests & KINDS;
    uint32_t overlap = want & have;
    // A kind that is already registered may be added again only with the same waiter; a different
    // waiter on that kind gets EALREADY.
    if (((overlap & EVENT_READ) && en.reader != e.data) || ((overlap & EVENT_WRITE) && en.writer != e.data) ||
        ((overlap & EVENT_ERROR) && en.error != e.data))
        LOG_ERROR_RETURN(EALREADY, -1, "conflicted interest(s)");
    // Once a descriptor has interests, new ones must share its ONE_SHOT bit: a one-shot wait
    // cannot join a permanent registration, or the reverse.
    if (have && ((e.interests ^ en.interests) & ONE_SHOT))
        LOG_ERROR_RETURN(EINVAL, -1, "do not support ONE_SHOT on no-oneshot interested fd");
    // The entry is restored from this copy if the kernel refuses, so the table and the kernel
    // never disagree after a failure.
    Entry saved = en;
    if (want & EVENT_READ) en.reader = e.data;
    if (want & EVENT_WRITE) en.writer = e.data;
    if (want & EVENT_ERROR) en.error = e.data;
    en.interests |= e.interests;
    int r = ctl(have ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, e.fd, en.interests);
    // a descriptor closed and reused behind the table's back is new to the kernel
    if (r == -ENOENT && have) r = ctl(EPOLL_CTL_ADD, e.fd, en.interests);
    if (r < 0) en = saved;
    return r;
}

int EventEngineEPoll::rm_interest(Event e) {
    if (e.fd < 0 || size_t(e.fd) >= m_table.size()) LOG_ERROR_RETURN(EINVAL, -1, "invalid file descriptor ", e.fd);
    Entry& en = m_table[size_t(e.fd)];
    uint32_t r = e.interests & en.interests & KINDS;
    // a waiter that gave up removes only its own interests: the descriptor may
    // meanwhile serve another waiter (a one-shot fired, or it was closed and reused)
    if (e.data) {
        if (en.reader != e.data) r &= ~EVENT_READ;
        if (en.writer != e.data) r &= ~EVENT_WRITE;
        if (en.error != e.data) r &= ~EVENT_ERROR;
    }
    // No matching kind left means no kernel call at all.
    if (!r) return 0;
    en.interests &= ~r;
    if (r & EVENT_READ) en.reader = nullptr;
    if (r & EVENT_WRITE) en.writer = nullptr;
    if (r & EVENT_ERROR) en.error = nullptr;
    // When the last kind is gone, the whole entry is emptied, including its ONE_SHOT bit, and the
    // descriptor leaves the epoll set.
    if (!(en.interests & KINDS)) {
        en = Entry();
        return ctl(EPOLL_CTL_DEL, e.fd, 0);
    }
    return ctl(EPOLL_CTL_MOD, e.fd, en.interests);
}

void EventEngineEPoll::fetch(uint64_t timeout_us) {
    if (m_nevents) return;
    while (m_epfd >= 0) {
        // Microseconds become milliseconds by shifting by 10, which divides by 1024 and rounds
        // down, so 5000 us waits 4 ms. Any nonzero value below 1024 becomes 1 ms instead of 0,
        // which would only poll. The cap keeps the int argument from overflowing.
        int ms = timeout_us == 0 ? 0 : timeout_us < 1024 ? 1 : int(std::min<uint64_t>(timeout_us >> 10, INT_MAX));
        int n = epoll_wait(m_epfd, m_events, MAX_EVENTS, ms);
        if (n >= 0) {
            m_nevents = uint16_t(n);
            return;
        }
        // A signal interruption retries. Any other error sleeps about a millisecond and returns
        // with no events, so a caller looping on fetch does not spin.
        if (errno == EINTR) continue;
        usleep(1024);
        return;
    }
}

template <typename Fire>
void EventEngineEPoll::process_last(Fire&& fire) {
    const epoll_event& ev = m_events[--m_nevents];
    int fd = int(ev.data.u64);
    if (fd == m_evfd) {
        eventfd_t value;
        eventfd_read(m_evfd, &value);
        return;
    }
    if (fd < 0 || size_t(fd) >= m_table.size()) return;
    uint32_t events = ev.events;
    // The waiter is read before rm_interest clears its slot. The entry is looked up afresh each
    // time because an earlier kind's removal may have emptied it.
    auto fire_kind = [&](uint32_t kind, void* Entry::*slot) {
        Entry& en = m_table[size_t(fd)];
        void* data = en.*slot;
        if (en.interests & ONE_SHOT) rm_interest({fd, kind | ONE_SHOT, data});
        fire(data);
    };
    // Kinds fire in the order error, read, write. A hang-up also wakes readers and writers, and an
    // error wakes all three. Each test rereads the interests, so a one-shot kind removed by an
    // earlier fire is not fired twice.
    if ((events & EPOLLERR) && (m_table[size_t(fd)].interests & EVENT_ERROR)) fire_kind(EVENT_ERROR, &Entry::error);
    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) && (m_table[size_t(fd)].interests & EVENT_READ))
        fire_kind(EVENT_READ, &Entry::reader);
    if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) && (m_table[size_t(fd)].interests & EVENT_WRITE))
        fire_kind(EVENT_WRITE, &Entry::writer);
}

ssize_t EventEngineEPoll::dispatch_events(uint64_t timeout_us) {
    fetch(timeout_us);
    ssize_t woken = 0;
    while (m_nevents) {
        process_last([&](void* data) {
            // ENXIO is the error wait_for_fd reads as readiness rather than failure.
            thread_interrupt(static_cast<Thread*>(data), ENXIO);
            ++woken;
        });
    }
    return woken;
}

// Adds 1 to the eventfd counter; epoll then reports it, and a blocked fetch returns.
int EventEngineEPoll::wakeup() { return eventfd_write(m_evfd, 1); }

int EventEngineEPoll::cancel_wait(int fd, int error_number) {
    if (fd < 0 || size_t(fd) >= m_table.size()) return 0;
    // Copied before the entry is cleared, so the waiters are still known after the table forgets
    // them.
    Entry en = m_table[size_t(fd)];
    if (!(en.interests & KINDS)) return 0;
    m_table[size_t(fd)] = Entry();
    // fails quietly enough when the descriptor is closed already
    epoll_event ev{};
    epoll_ctl(m_epfd, EPOLL_CTL_DEL, fd, &ev);
    int woken = 0;
    void* seen[3] = {};
    // Each distinct waiter is interrupted once. With reader and writer both A and error B: A is
    // woken, the second A is skipped, B is woken, and 2 is returned.
    for (void* d : {en.reader, en.writer, en.error}) {
        if (!d || d == seen[0] || d == seen[1]) continue;
        seen[woken++] = d;
        thread_interrupt(static_cast<Thread*>(d), error_number);
    }
    return woken;
}

int EventEngineEPoll::wait_for_fd(int fd, uint32_t interests, Timeout timeout) {
    // Registered one-shot under the current thread, so firing removes the interest before the
    // thread wakes.
    Event ev{fd, interests | ONE_SHOT, CURRENT};
    if (add_interest(ev) < 0) LOG_ERROR_RETURN(0, -1, "failed to add event interest");
    int r = thread_usleep(timeout);
    int e = errno;
    // ENXIO comes from dispatch_events, whose one-shot removal has already run, so there is
    // nothing left to remove.
    if (r < 0 && e == ENXIO) return 0;
    // Otherwise, on a timeout or on an interrupt such as cancel_wait's error number, the thread
    // takes back only its own interests. A sleep that completed with 0 means the deadline passed.
    rm_interest(ev);
    errno = r == 0 ? ETIMEDOUT : e;
    return -1;
}

ssize_t EventEngineEPoll::wait_for_events(void** data, size_t capacity, Timeout timeout) {
    // events left over from the last call are served without waiting
    if (!m_nevents) {
        // The epoll descriptor itself turns readable when any registered descriptor is ready, so
        // the wait goes through the vCPU's master engine; a timeout returns 0.
        if (zentho::wait_for_fd(m_epfd, EVENT_READ, timeout) < 0) return errno == ETIMEDOUT ? 0 : -1;
        fetch(0);
    }
    size_t n = 0;
    while (m_nevents && capacity - n >= 3) process_last([&](void* p) { data[n++] = p; });
    return ssize_t(n);
}

// Both factories build the same engine and differ only in the interface they return. A failed init
// deletes the engine and returns null.
MasterEventEngine* new_epoll_engine() {
    auto* e = new EventEngineEPoll();
    if (e->init() == 0) return e;
    delete e;
    return nullptr;
}

CascadingEventEngine* new_epoll_cascading_engine() {
    auto* e = new EventEngineEPoll();
    if (e->init() == 0) return e;
    delete e;
    return nullptr;
}

}  // namespace zentho
