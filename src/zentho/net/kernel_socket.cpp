/*
 * Kernel-backed TCP and UNIX-domain sockets for the coroutine runtime: every descriptor is
 * nonblocking, and each blocking-looking call tries the syscall and, on EAGAIN, parks the current
 * coroutine in wait_for_fd until the descriptor is ready or the deadline passes.
 * KernelSocketStream wraps one connected descriptor, and its full-length read and write loops
 * share a single deadline per call. KernelSocketClient creates, configures, optionally binds and
 * connects a descriptor before handing it over as a stream carrying the client's timeout.
 * KernelSocketServer creates its listening socket on the first bind and records options in
 * SockOptBuffer so that accepted sockets get them too. Its accept loop starts one thread per
 * connection, and terminate stops that loop and joins a background one.
 */
#include "zentho/net/kernel_socket.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "zentho/common/logger.h"
#include "zentho/io/event_engine.h"

namespace zentho::net {

namespace {

Timeout deadline_of(uint64_t timeout_us) { return timeout_us == UINT64_MAX ? Timeout() : Timeout(timeout_us); }

// Retries on EINTR and waits on EAGAIN; every wait uses the same deadline.
template <typename IO>
ssize_t doio(int fd, uint32_t event, Timeout deadline, IO io) {
    // Every EAGAIN wait uses the same deadline, so the deadline bounds the whole operation rather
    // than each wait. A failed wait returns -1 with the wait's errno.
    for (;;) {
        ssize_t r = io();
        if (r >= 0) return r;
        if (errno == EINTR) continue;
        // Any other error returns -1 with the syscall's errno left intact.
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        if (wait_for_fd(fd, event, deadline) < 0) return -1;
    }
}

int new_socket(int family, bool nonblock, bool nodelay) {
    int fd = ::socket(family, SOCK_STREAM | (nonblock ? SOCK_NONBLOCK : 0) | SOCK_CLOEXEC, 0);
    if (fd < 0) LOG_ERROR_RETURN(0, -1, "failed to create socket fd ", ERRNO());
    // A failure to set TCP_NODELAY is only logged and the socket is still returned. Callers pass
    // false for AF_UNIX, where the TCP option does not apply.
    if (nodelay) {
        int one = 1;
        if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) < 0)
            LOG_WARN("failed to set TCP_NODELAY ", ERRNO());
    }
    return fd;
}

// Full transfer over a copy of the vector array (at most 8 entries on the stack).
template <typename IO>
ssize_t full_vectored(const struct iovec* iov, int iovcnt, bool stop_at_eof, IO io) {
    if (iovcnt <= 0) LOG_ERROR_RETURN(EINVAL, -1, "empty I/O vector");
    struct iovec small[8];
    // A copy is needed because the loop advances iov_base and iov_len of partly transferred
    // entries, and the caller's array is const. Vectors longer than 8 entries are copied to the
    // heap.
    struct iovec* v = iovcnt <= 8 ? small : new struct iovec[iovcnt];
    memcpy(v, iov, iovcnt * sizeof(*iov));
    ssize_t total = 0;
    int i = 0;
    while (i < iovcnt) {
        // Empty entries are skipped so that io is never called starting at a zero-length entry.
        if (v[i].iov_len == 0) {
            i++;
            continue;
        }
        ssize_t r = io(v + i, iovcnt - i);
        if (r < 0) {
            total = -1;
            break;
        }
        // For reads, 0 means the peer closed, and the bytes gathered so far are returned as a
        // short count.
        if (r == 0 && stop_at_eof) break;
        total += r;
        // Spreads r over the entries. For example, with lengths 10 and 20 and r = 15, the first
        // entry is used up (i becomes 1) and the second is moved 5 bytes on with 15 left.
        while (r > 0 && i < iovcnt) {
            size_t n = std::min<size_t>(r, v[i].iov_len);
            v[i].iov_base = static_cast<char*>(v[i].iov_base) + n;
            v[i].iov_len -= n;
            r -= n;
            if (v[i].iov_len == 0) i++;
        }
    }
    if (v != small) delete[] v;
    return total;
}

// Copies the socket path, truncated to count-1 bytes plus a NUL. When count is 0 nothing is
// written, but the call still succeeds. strnlen stops at the first NUL, so a name starting with
// NUL yields an empty string.
int uds_name(int fd, char* path, size_t count, bool peer) {
    sockaddr_un un{};
    socklen_t len = sizeof(un);
    int r = peer ? ::getpeername(fd, (sockaddr*)&un, &len) : ::getsockname(fd, (sockaddr*)&un, &len);
    if (r < 0) return -1;
    if (count) {
        size_t n = strnlen(un.sun_path, sizeof(un.sun_path));
        n = std::min(n, count - 1);
        memcpy(path, un.sun_path, n);
        path[n] = 0;
    }
    return 0;
}

int ep_name(int fd, EndPoint& ep, bool peer) {
    SockAddrStorage s;
    // len is in/out for getpeername and getsockname and must start at the storage's full size.
    s.len = sizeof(s.u);
    int r = peer ? ::getpeername(fd, &s.u.addr, &s.len) : ::getsockname(fd, &s.u.addr, &s.len);
    if (r < 0) return -1;
    ep = s.to_endpoint();
    return 0;
}

}  // namespace

// The value is copied into the fixed m_store, so the pointer recorded in m_opts stays valid after
// the caller's value goes away. A value that would overflow the store fails with ENOBUFS and
// nothing is recorded.
int SockOptBuffer::put(int level, int name, const void* value, socklen_t len) {
    if (m_used + len > STORE) LOG_ERROR_RETURN(ENOBUFS, -1, "socket option store full ", VALUE(len));
    void* p = m_store + m_used;
    memcpy(p, value, len);
    m_used += len;
    m_opts.push_back({level, name, p, len});
    return 0;
}

// Stops at the first failing option with errno EINVAL, and options applied before it stay set.
int SockOptBuffer::apply(int fd) const {
    for (auto& o : m_opts)
        if (::setsockopt(fd, o.level, o.opt_name, o.opt_val, o.opt_len) < 0)
            LOG_ERROR_RETURN(EINVAL, -1, "Failed to setsockopt ", VALUE(o.level), VALUE(o.opt_name), ERRNO());
    return 0;
}

// ---- stream -------------------------------------------------------------------

int KernelSocketStream::close() {
    // Closing twice is harmless: the second call returns 0.
    if (m_fd < 0) return 0;
    // a coroutine still waiting on this descriptor would sleep until its
    // deadline, and a reused number would inherit its registration
    cancel_wait_for_fd(m_fd);
    // m_fd is reset even when close fails, so the descriptor is never closed a second time.
    int r = ::close(m_fd);
    m_fd = -1;
    return r;
}

int KernelSocketStream::shutdown(int how) { return ::shutdown(m_fd, how); }

ssize_t KernelSocketStream::recv(void* buf, size_t count, int flags) {
    // recv and send make a single transfer that may be partial. Each call gets a fresh deadline
    // from m_timeout.
    return doio(m_fd, EVENT_READ, deadline_of(m_timeout), [&] { return ::recv(m_fd, buf, count, flags); });
}

ssize_t KernelSocketStream::recv(const struct iovec* iov, int iovcnt, int flags) {
    msghdr msg{};
    msg.msg_iov = const_cast<struct iovec*>(iov);
    msg.msg_iovlen = iovcnt;
    return doio(m_fd, EVENT_READ, deadline_of(m_timeout), [&] { return ::recvmsg(m_fd, &msg, flags); });
}

ssize_t KernelSocketStream::send(const void* buf, size_t count, int flags) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE.
    return doio(m_fd, EVENT_WRITE, deadline_of(m_timeout),
                [&] { return ::send(m_fd, buf, count, flags | MSG_NOSIGNAL); });
}

ssize_t KernelSocketStream::send(const struct iovec* iov, int iovcnt, int flags) {
    msghdr msg{};
    msg.msg_iov = const_cast<struct iovec*>(iov);
    msg.msg_iovlen = iovcnt;
    return doio(m_fd, EVENT_WRITE, deadline_of(m_timeout),
                [&] { return ::sendmsg(m_fd, &msg, flags | MSG_NOSIGNAL); });
}

ssize_t KernelSocketStream::sendfile(int in_fd, off_t offset, size_t count) {
    Timeout d = deadline_of(m_timeout);
    size_t done = 0;
    while (done < count) {
        // The kernel advances offset through the pointer, so each retry continues from where the
        // last transfer stopped. A return of 0 means the input file ended, and the loop then
        // reports the bytes sent so far.
        ssize_t r = doio(m_fd, EVENT_WRITE, d, [&] { return ::sendfile(m_fd, in_fd, &offset, count - done); });
        if (r < 0) return -1;
        if (r == 0) break;
        done += r;
    }
    return done;
}

// Loops until count bytes arrive. A short result therefore happens only when the peer closes, and
// all chunks share the deadline d.
ssize_t KernelSocketStream::read(void* buf, size_t count) {
    Timeout d = deadline_of(m_timeout);
    size_t done = 0;
    while (done < count) {
        ssize_t r = doio(m_fd, EVENT_READ, d, [&] { return ::read(m_fd, (char*)buf + done, count - done); });
        if (r < 0) return -1;
        if (r == 0) break;
        done += r;
    }
    return done;
}

// Unlike read, there is no 0 case: a send of a nonzero count either makes progress or fails.
ssize_t KernelSocketStream::write(const void* buf, size_t count) {
    Timeout d = deadline_of(m_timeout);
    size_t done = 0;
    while (done < count) {
        ssize_t r = doio(m_fd, EVENT_WRITE, d,
                         [&] { return ::send(m_fd, (const char*)buf + done, count - done, MSG_NOSIGNAL); });
        if (r < 0) return -1;
        done += r;
    }
    return done;
}

ssize_t KernelSocketStream::readv(const struct iovec* iov, int iovcnt) {
    // A single-entry vector takes the plain read and write loops.
    if (iovcnt == 1) return read(iov[0].iov_base, iov[0].iov_len);
    Timeout d = deadline_of(m_timeout);
    return full_vectored(iov, iovcnt, true, [&](struct iovec* v, int n) {
        return doio(m_fd, EVENT_READ, d, [&] { return ::readv(m_fd, v, n); });
    });
}

ssize_t KernelSocketStream::writev(const struct iovec* iov, int iovcnt) {
    if (iovcnt == 1) return write(iov[0].iov_base, iov[0].iov_len);
    Timeout d = deadline_of(m_timeout);
    // Writes go through sendmsg so that MSG_NOSIGNAL applies, which plain writev cannot take.
    return full_vectored(iov, iovcnt, false, [&](struct iovec* v, int n) {
        msghdr msg{};
        msg.msg_iov = v;
        msg.msg_iovlen = n;
        return doio(m_fd, EVENT_WRITE, d, [&] { return ::sendmsg(m_fd, &msg, MSG_NOSIGNAL); });
    });
}

// Applies the option to this descriptor only; nothing is recorded.
int KernelSocketStream::setsockopt(int level, int name, const void* value, socklen_t len) {
    return ::setsockopt(m_fd, level, name, value, len);
}
int KernelSocketStream::getsockopt(int level, int name, void* value, socklen_t* len) {
    return ::getsockopt(m_fd, level, name, value, len);
}
int KernelSocketStream::getsockname(EndPoint& addr) { return ep_name(m_fd, addr, false); }
int KernelSocketStream::getpeername(EndPoint& addr) { return ep_name(m_fd, addr, true); }
int KernelSocketStream::getsockname(char* path, size_t count) { return uds_name(m_fd, path, count, false); }
int KernelSocketStream::getpeername(char* path, size_t count) { return uds_name(m_fd, path, count, true); }

// ---- client -------------------------------------------------------------------

ISocketStream* KernelSocketClient::do_connect(const sockaddr* remote, socklen_t rlen, const sockaddr* local,
                                              socklen_t llen, const std::string& name) {
    int fd = new_socket(remote->sa_family, true, remote->sa_family != AF_UNIX);
    if (fd < 0) LOG_ERROR_RETURN(0, nullptr, "Failed to create socket fd");
    auto* s = new KernelSocketStream(fd);
    // The recorded options are applied before bind and connect, and a failure discards the new
    // stream.
    if (m_opts.apply(fd) < 0) {
        delete s;
        LOG_ERROR_RETURN(EINVAL, nullptr, "Failed to setsockopt");
    }
    // The same m_timeout becomes both the stream's per-call timeout and the deadline for connect
    // below.
    s->timeout(m_timeout);
    if (local && ::bind(fd, local, llen) < 0) {
        int e = errno;
        delete s;
        LOG_ERROR_RETURN(e, nullptr, "fail to bind socket ", ERRNO(e));
    }
    Timeout d = deadline_of(m_timeout);
    int r;
    for (;;) {
        r = ::connect(fd, remote, rlen);
        if (r == 0) break;
        if (errno == EINTR) continue;
        // A nonblocking connect reports EINPROGRESS. The loop waits for writability and then reads
        // SO_ERROR to learn the real outcome, treating EADDRINUSE and EALREADY the same way.
        if (errno == EINPROGRESS || errno == EADDRINUSE || errno == EALREADY) {
            // A failed wait or getsockopt leaves r at -1, with errno set by that call.
            if (wait_for_fd(fd, EVENT_WRITE, d) < 0) break;
            int err = 0;
            socklen_t len = sizeof(err);
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) break;
            if (err) {
                errno = err;
                r = -1;
                break;
            }
            r = 0;
            break;
        }
        // Any other connect error fails at once.
        break;
    }
    if (r < 0) {
        // errno is saved before delete so the logged and returned error is connect's.
        int e = errno;
        delete s;
        LOG_ERROR_RETURN(e, nullptr, "Failed to connect to ", name, " ", ERRNO(e));
    }
    return s;
}

ISocketStream* KernelSocketClient::connect(const EndPoint& remote, const EndPoint* local) {
    SockAddrStorage r(remote);
    if (local) {
        SockAddrStorage l(*local);
        // a local address of another family is ignored
        if (l.family() == r.family()) return do_connect(&r.u.addr, r.len, &l.u.addr, l.len, remote.to_string());
    }
    return do_connect(&r.u.addr, r.len, nullptr, 0, remote.to_string());
}

ISocketStream* KernelSocketClient::connect(const char* path, size_t count) {
    sockaddr_un un;
    if (fill_uds_path(un, path, count) < 0) return nullptr;
    return do_connect((sockaddr*)&un, sizeof(un), nullptr, 0, un.sun_path);
}

// ---- server -------------------------------------------------------------------

KernelSocketServer::~KernelSocketServer() {
    // terminate runs first, so the accept loop has stopped before the listening descriptor is shut
    // down and closed.
    terminate();
    if (m_fd >= 0) {
        ::shutdown(m_fd, SHUT_RDWR);
        if (m_autoremove && !m_path.empty()) ::unlink(m_path.c_str());
        ::close(m_fd);
    }
}

// The socket is created once, so the family of the first bind decides it. SO_REUSEADDR is set for
// non-UNIX sockets, and a failure to set it is ignored.
int KernelSocketServer::ensure_socket(int family) {
    if (m_fd >= 0) return 0;
    m_fd = new_socket(family, true, family != AF_UNIX);
    if (m_fd < 0) return -1;
    if (family != AF_UNIX) {
        int one = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    }
    // Options recorded before the socket existed are applied now.
    return m_opts.apply(m_fd);
}

int KernelSocketServer::bind(const EndPoint& ep) {
    SockAddrStorage s(ep);
    if (ensure_socket(s.family()) < 0) return -1;
    if (::bind(m_fd, &s.u.addr, s.len) < 0) LOG_ERROR_RETURN(0, -1, "failed to bind to ", ep.to_string(), " ", ERRNO());
    return 0;
}

int KernelSocketServer::bind(const char* path, size_t count) {
    sockaddr_un un;
    if (fill_uds_path(un, path, count) < 0) return -1;
    struct stat st;
    // With autoremove, a leftover file at the path is removed only when it is a socket. Any other
    // file stays, and the bind below then fails.
    if (m_autoremove && ::stat(un.sun_path, &st) == 0 && S_ISSOCK(st.st_mode) && ::unlink(un.sun_path) < 0)
        LOG_ERROR_RETURN(0, -1, "failed to remove the old socket ", VALUE(un.sun_path), ERRNO());
    if (ensure_socket(AF_UNIX) < 0)
        LOG_ERROR_RETURN(0, -1, "failed to create UNIX domain socket at ", un.sun_path, " ", ERRNO());
    if (::bind(m_fd, (sockaddr*)&un, sizeof(un)) < 0)
        LOG_ERROR_RETURN(0, -1, "failed to bind to '", un.sun_path, "' ", ERRNO());
    // Remembered so the destructor can unlink it when autoremove is set.
    m_path = un.sun_path;
    return 0;
}

int KernelSocketServer::listen(int backlog) {
    if (::listen(m_fd, backlog) < 0) LOG_ERROR_RETURN(0, -1, "failed to listen ", ERRNO());
    return 0;
}

ISocketStream* KernelSocketServer::accept(EndPoint* remote) {
    SockAddrStorage s;
    s.len = sizeof(s.u);
    // Waits with a default Timeout, and terminate's interrupt (ECANCELED) can end the wait.
    // accept4 sets nonblocking and close-on-exec together with creating the descriptor.
    int fd = doio(m_fd, EVENT_READ, Timeout(),
                  [&] { return ::accept4(m_fd, &s.u.addr, &s.len, SOCK_NONBLOCK | SOCK_CLOEXEC); });
    if (fd < 0) return nullptr;
    if (remote) *remote = s.to_endpoint();
    if (!m_unix) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    }
    // Every accepted connection gets the recorded options, and a failure closes it.
    if (m_opts.apply(fd) < 0) {
        ::close(fd);
        LOG_ERROR_RETURN(EINVAL, nullptr, "Failed to setsockopt");
    }
    auto* stream = new KernelSocketStream(fd);
    stream->timeout(m_timeout);
    return stream;
}

int KernelSocketServer::setsockopt(int level, int name, const void* value, socklen_t len) {
    // Applied now when the socket exists and also recorded, so that sockets made later by
    // ensure_socket or accept get it too.
    if (m_fd >= 0 && ::setsockopt(m_fd, level, name, value, len) < 0)
        LOG_ERROR_RETURN(EINVAL, -1, "failed to setsockopt ", ERRNO());
    return m_opts.put(level, name, value, len);
}
int KernelSocketServer::getsockopt(int level, int name, void* value, socklen_t* len) {
    return ::getsockopt(m_fd, level, name, value, len);
}
int KernelSocketServer::getsockname(EndPoint& addr) { return ep_name(m_fd, addr, false); }
int KernelSocketServer::getpeername(EndPoint& addr) { return ep_name(m_fd, addr, true); }
int KernelSocketServer::getsockname(char* path, size_t count) { return uds_name(m_fd, path, count, false); }
int KernelSocketServer::getpeername(char* path, size_t count) { return uds_name(m_fd, path, count, true); }

namespace {
struct HandlerArgs {
    ISocketServer::Handler handler;
    void* ctx;
    ISocketStream* stream;
};
// The handler's thread owns the stream and deletes it once the handler returns, so the handler
// must not keep it. The arguments are copied before their heap block is freed.
void* run_handler(void* a) {
    auto args = *static_cast<HandlerArgs*>(a);
    delete static_cast<HandlerArgs*>(a);
    args.handler(args.ctx, args.stream);
    delete args.stream;
    return nullptr;
}
}  // namespace

int KernelSocketServer::accept_loop() {
    // One loop per server: a second caller on another thread gets EALREADY.
    if (m_loop && m_loop != CURRENT) LOG_ERROR_RETURN(EALREADY, -1, "Already listening");
    m_loop = CURRENT;
    // terminate clears m_loop, and the loop ends at its next check.
    while (m_loop == CURRENT) {
        // Tells terminate whether the loop is blocked in accept and needs an interrupt.
        m_waiting_accept = true;
        auto* s = accept();
        m_waiting_accept = false;
        // If the server was terminated while accept ran, a connection it returned is dropped.
        if (m_loop != CURRENT) {
            delete s;
            break;
        }
        // On accept failure the loop logs, sleeps 1 ms and retries, so repeated errors do not
        // spin.
        if (!s) {
            LOG_WARN("KernelSocketServer: failed to accept new connections: ", ERRNO());
            thread_usleep(Timeout(1000));
            continue;
        }
        // If no thread can be created, the stream is deleted at once.
        if (!thread_create(&run_handler, new HandlerArgs{m_handler, m_handler_ctx, s})) delete s;
    }
    return 0;
}

void* KernelSocketServer::loop_entry(void* self) {
    auto* srv = static_cast<KernelSocketServer*>(self);
    // terminated before it ever ran
    if (srv->m_loop == CURRENT) srv->accept_loop();
    return nullptr;
}

int KernelSocketServer::start_loop(bool block) {
    if (m_loop) LOG_ERROR_RETURN(EALREADY, -1, "Already listening");
    m_blocking_loop = block;
    // With block set, the loop runs on the caller's thread and returns only after terminate.
    // Otherwise it runs on a joinable thread stored in m_loop.
    if (block) return accept_loop();
    Thread* th = thread_create(&loop_entry, this);
    if (!th) return -1;
    thread_set_joinable(th);
    m_loop = th;
    return 0;
}

void KernelSocketServer::terminate() {
    Thread* th = m_loop;
    if (!th) return;
    // m_loop is cleared before the interrupt, so the woken loop sees it must stop. A loop started
    // as blocking, or terminate called from the loop's own thread, is not joined.
    m_loop = nullptr;
    if (m_waiting_accept) thread_interrupt(th, ECANCELED);
    if (!m_blocking_loop && th != CURRENT) thread_join(th);
}

// The bool arguments select UNIX-domain sockets, and for servers the second one enables removal of
// the socket file.
ISocketClient* new_tcp_socket_client() { return new KernelSocketClient(false); }
ISocketClient* new_uds_client() { return new KernelSocketClient(true); }
ISocketServer* new_tcp_socket_server() { return new KernelSocketServer(false, false); }
ISocketServer* new_uds_server(bool autoremove) { return new KernelSocketServer(true, autoremove); }

}  // namespace zentho::net
