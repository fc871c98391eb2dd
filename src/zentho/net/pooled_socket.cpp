/*
 * Keeps idle client connections for reuse, keyed by endpoint and host name. connect hands out
 * either a pooled stream or a new one from the underlying client, wrapped in
 * PooledTCPSocketStream. That wrapper's destructor gives the stream back through release unless a
 * close, shutdown, end of stream or error marked it dropped. release files the stream as an Entry
 * in the per-key list and the per-descriptor table, and registers read interest for it. Any idle
 * connection that becomes readable is dropped by the collector thread, and any past its expiry by
 * the timer's evict; unlinked entries are recycled through m_spare.
 */
#include "zentho/net/pooled_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "zentho/common/logger.h"
#include "zentho/io/epoll.h"
#include "zentho/io/event_engine.h"
#include "zentho/net/tls-stream.h"

namespace zentho::net {

bool fd_readable_now(int fd) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    int r = ::poll(&p, 1, 0);
    return r != 0;  // an error counts as readable: the connection is unusable
}

// A dropped stream is destroyed here; otherwise the pool takes it back under the key it was opened
// for, so a stream must not outlive its pool.
PooledTCPSocketStream::~PooledTCPSocketStream() {
    if (m_drop)
        delete m_underlay;
    else
        m_pool->release(m_key, m_underlay);
}

// Once closed or shut down, the connection can never be pooled again, whatever close returns.
int PooledTCPSocketStream::close() {
    m_drop = true;
    return m_underlay->close();
}
int PooledTCPSocketStream::shutdown(int how) {
    m_drop = true;
    return m_underlay->shutdown(how);
}
ssize_t PooledTCPSocketStream::read(void* buf, size_t count) {
    // A zero-length read returns 0 without touching the stream, because check_read would take that
    // 0 as end of stream and drop the connection.
    if (count == 0) return 0;
    // check_read drops on 0 (peer closed) or on error; check_write drops only on a negative
    // result.
    return check_read(m_underlay->read(buf, count));
}
ssize_t PooledTCPSocketStream::readv(const struct iovec* iov, int iovcnt) {
    return check_read(m_underlay->readv(iov, iovcnt));
}
ssize_t PooledTCPSocketStream::readv_mut(struct iovec* iov, int iovcnt) {
    return check_read(m_underlay->readv_mut(iov, iovcnt));
}
ssize_t PooledTCPSocketStream::recv(void* buf, size_t count, int flags) {
    if (count == 0) return 0;
    return check_read(m_underlay->recv(buf, count, flags));
}
ssize_t PooledTCPSocketStream::recv(const struct iovec* iov, int iovcnt, int flags) {
    return check_read(m_underlay->recv(iov, iovcnt, flags));
}
ssize_t PooledTCPSocketStream::write(const void* buf, size_t count) {
    if (count == 0) return 0;
    return check_write(m_underlay->write(buf, count));
}
ssize_t PooledTCPSocketStream::writev(const struct iovec* iov, int iovcnt) {
    return check_write(m_underlay->writev(iov, iovcnt));
}
ssize_t PooledTCPSocketStream::writev_mut(struct iovec* iov, int iovcnt) {
    return check_write(m_underlay->writev_mut(iov, iovcnt));
}
ssize_t PooledTCPSocketStream::send(const void* buf, size_t count, int flags) {
    if (count == 0) return 0;
    return check_write(m_underlay->send(buf, count, flags));
}
ssize_t PooledTCPSocketStream::send(const struct iovec* iov, int iovcnt, int flags) {
    return check_write(m_underlay->send(iov, iovcnt, flags));
}
ssize_t PooledTCPSocketStream::sendfile(int in_fd, off_t offset, size_t count) {
    return check_write(m_underlay->sendfile(in_fd, offset, count));
}

TCPSocketPool::TCPSocketPool(ISocketClient* client, uint64_t expiration_us, bool ownership)
    : ForwardSocketClient(client, ownership), m_expiration(expiration_us) {
    // HTTP_SOURCE_IP is a comma-separated list of local addresses. Empty pieces, as in "a,,b", are
    // skipped, and unparsable ones are logged and left out; each address gets port 0.
    const char* env = getenv("HTTP_SOURCE_IP");
    LOG_INFO("env_src_ips ", VALUE(env ? env : ""));
    if (env) {
        std::string_view all(env);
        while (!all.empty()) {
            auto comma = all.find(',');
            auto piece = all.substr(0, comma);
            if (!piece.empty()) {
                IPAddr a(piece);
                if (a.undefined())
                    LOG_WARN("ignored source address ", piece);
                else
                    m_src_ips.emplace_back(a, 0);
            }
            if (comma == std::string_view::npos) break;
            all.remove_prefix(comma + 1);
        }
    }
    LOG_INFO("total_ip ", VALUE(m_src_ips.size()));
    // Seeds rand for the random source-address pick in connect.
    srand(now_us.load());
    // Without an engine there is no collector thread, and idle connections are checked only when
    // connect takes them.
    m_engine = new_epoll_cascading_engine();
    if (m_engine) {
        m_collector = thread_create(&collector, this, 8ull << 20);
        if (m_collector) thread_set_joinable(m_collector);
    }
    // timer_cb's return value becomes the next interval (see evict).
    if (m_expiration != UINT64_MAX) m_timer = new Timer(m_expiration, &timer_cb, this, true, 64 * 1024);
}

TCPSocketPool::~TCPSocketPool() {
    // The timer goes first so that evict cannot run while entries are being freed below.
    delete m_timer;
    m_stopping = true;
    if (m_collector) {
        // ECANCELED makes the collector's wait fail, and its loop stops on that errno.
        thread_interrupt(m_collector, ECANCELED);
        thread_join(m_collector);
    }
    for (auto* e : m_by_fd)
        if (e) {
            delete e->stream;
            delete e;
        }
    for (auto* e : m_spare) delete e;
    m_by_fd.clear();
    m_idle.clear();
    delete m_engine;
}

int TCPSocketPool::reset() {
    // An inherited connection is shared with the parent: a request from here
    // would interleave with the parent's on one stream, and a close that
    // speaks (TLS close_notify) would end the parent's session. Each one's
    // descriptor becomes /dev/null first, so the stream's own close path runs
    // against that instead. The engine is not touched: until its own reset
    // it is the parent's epoll instance.
    if (!m_idle_count) return 0;
    int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    size_t dropped = 0;
    for (auto*& e : m_by_fd) {
        if (!e) continue;
        // dup3 replaces the inherited descriptor with /dev/null under the same number. Only when
        // that is impossible is the descriptor closed outright.
        if (null_fd < 0 || ::dup3(null_fd, e->fd, O_CLOEXEC) < 0)
            ::close(e->fd);  // the stream's close then fails on a closed descriptor: no bytes either way
        delete e->stream;
        m_spare.push_back(e);
        e = nullptr;
        dropped++;
    }
    if (null_fd >= 0) ::close(null_fd);
    m_idle.clear();
    m_idle_count = 0;
    LOG_INFO("forked child let go of inherited idle connections ", VALUE(dropped));
    // the collector waits on the old engine; it waits on the rebuilt one once woken
    if (m_collector) thread_interrupt(m_collector, EAGAIN);
    return 0;
}

ISocketStream* TCPSocketPool::take_entry(Entry* e) {
    // Finds the entry by pointer in its key's list with a linear scan; the list itself stays in
    // the map even when empty.
    auto it = m_idle.find(e->key);
    if (it != m_idle.end()) {
        auto& list = it->second;
        for (auto i = list.begin(); i != list.end(); ++i)
            if (*i == e) {
                list.erase(i);
                break;
            }
    }
    m_by_fd[e->fd] = nullptr;
    m_idle_count--;
    // Removes read interest before the entry is reused, so a later event for this descriptor
    // cannot reach it.
    if (m_engine) m_engine->rm_interest({e->fd, EVENT_READ, nullptr});
    ISocketStream* s = e->stream;
    m_spare.push_back(e);
    return s;
}

void* TCPSocketPool::collector(void* self) {
    auto* pool = static_cast<TCPSocketPool*>(self);
    void* data[16];
    while (!pool->m_stopping) {
        ssize_t n = pool->m_engine->wait_for_events(data, 16, Timeout());
        if (pool->m_stopping) break;
        if (n < 0) {
            if (errno == ECANCELED || errno == EPERM) break;
            thread_usleep(Timeout(1000));
            continue;
        }
        for (ssize_t i = 0; i < n; i++) {
            // The event data is the descriptor itself, stored by release. The slot may have been
            // emptied since the event fired, hence the bounds and null checks.
            size_t fd = size_t(reinterpret_cast<intptr_t>(data[i]));
            // Any readiness on an idle connection means the peer closed it or sent unrequested
            // bytes, so it is dropped.
            if (fd < pool->m_by_fd.size() && pool->m_by_fd[fd]) pool->drop_entry(pool->m_by_fd[fd]);
        }
    }
    return nullptr;
}

uint64_t TCPSocketPool::evict() {
    uint64_t now = now_us.load(std::memory_order_relaxed);
    // The next interval is the soonest remaining lifetime, never more than m_expiration.
    uint64_t next = m_expiration;
    std::vector<Entry*> dead;
    for (auto* e : m_by_fd) {
        if (!e) continue;
        if (e->expire <= now)
            dead.push_back(e);
        else
            next = std::min(next, e->expire - now);
    }
    // Expired entries are dropped only after the scan of m_by_fd is finished.
    for (auto* e : dead) drop_entry(e);
    // Floored at 1 ms: with entries 200 µs and 5 s from expiry and a 30 s expiration, the scan
    // gives 200 and the timer waits 1000 µs.
    return std::max<uint64_t>(next, 1000);
}

uint64_t TCPSocketPool::timer_cb(void* self) { return static_cast<TCPSocketPool*>(self)->evict(); }

ISocketStream* TCPSocketPool::connect(const EndPoint& remote, std::string_view host, const EndPoint* local,
                                      bool fresh) {
    PoolKey key{remote, std::string(host)};
    // Reuse is tried only when fresh is false. The key is moved only on return, so each retry
    // looks up an intact key.
    while (!fresh) {
        // looked up again each time: closing a stale stream may let others change the map
        auto it = m_idle.find(key);
        if (it == m_idle.end() || it->second.empty()) break;
        Entry* e = it->second.front();
        int fd = e->fd;
        ISocketStream* s = take_entry(e);
        // the peer closed it or sent something nobody asked for
        if (fd_readable_now(fd)) {
            delete s;
            continue;
        }
        return new PooledTCPSocketStream(s, this, std::move(key), true);
    }
    EndPoint src;
    // Only connects without an explicit local address get a randomly chosen source address.
    if (!local && !m_src_ips.empty()) {
        src = m_src_ips[rand() % m_src_ips.size()];
        local = &src;
    }
    ISocketStream* s = m_underlay->connect(remote, local);
    if (!s) return nullptr;
    return new PooledTCPSocketStream(s, this, std::move(key), false);
}

ISocketStream* TCPSocketPool::connect(const char*, size_t) {
    LOG_ERROR_RETURN(ENOSYS, nullptr, "Socket pool supports TCP-like socket only");
}

void TCPSocketPool::release(const PoolKey& key, ISocketStream* stream) {
    // a connection that became readable is found by the collector (its
    // interest fires at once) or by the next connect, without a poll here;
    // bytes a TLS layer took off the socket no poll sees
    int fd = stream->get_underlay_fd();
    // A stream with no descriptor, one returned during shutdown, or one with decrypted bytes still
    // buffered in TLS is deleted rather than pooled.
    if (fd < 0 || m_stopping || tls_stream_holds_unread(stream)) {
        delete stream;
        return;
    }
    Entry* e;
    if (m_spare.empty()) {
        e = new Entry;
    } else {
        e = m_spare.back();
        m_spare.pop_back();
    }
    *e = {key, stream, fd, Timeout::saturating_add(now_us.load(), m_expiration)};
    m_idle[key].push_back(e);
    // The table grows to fd+1 as needed: returning fd 7 with a table of 4 slots resizes it to 8.
    if (size_t(fd) >= m_by_fd.size()) m_by_fd.resize(fd + 1);
    m_by_fd[fd] = e;
    m_idle_count++;
    // If the interest cannot be registered, the connection is dropped, because nothing would
    // notice if it went stale.
    if (m_engine && m_engine->add_interest({fd, EVENT_READ, reinterpret_cast<void*>(intptr_t(fd))}) < 0)
        drop_entry(e);
}

TCPSocketPool* new_tcp_socket_pool(ISocketClient* client, uint64_t expiration_us, bool ownership) {
    return new TCPSocketPool(client, expiration_us, ownership);
}

}  // namespace zentho::net
