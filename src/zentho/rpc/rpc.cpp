/*
 * Implements the stream RPC: header encoding, a client stub, a server skeleton and a Unix-socket
 * stub pool. A stub call puts the encoded header in the request's free front slot, writes header
 * and body in one writev, and leaves header and body reads to the out-of-order engine, which
 * routes each response by tag to its caller's record. A skeleton's serve loop reads requests one
 * at a time on the connection's coroutine and runs each handler on a pool coroutine. Handlers
 * answer through send_response, and run_task's decrement of the in-flight count releases serve's
 * waits. Both sides receive bodies through recv_body, which grows buffers only as bytes arrive.
 */
#include "zentho/rpc/rpc.h"

#include <endian.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <list>
#include <string>
#include <unordered_map>

#include "zentho/common/expire_cache.h"
#include "zentho/common/logger.h"
#include "zentho/net/kernel_socket.h"
#include "zentho/rpc/out-of-order-execution.h"
#include "zentho/thread/sync.h"
#include "zentho/thread/thread-pool.h"

namespace zentho::rpc {

// Writes the six fields at byte offsets 0, 8, 12, 16, 24 and 32, each little-endian, filling
// exactly 40 bytes; memcpy allows an unaligned out.
void encode_header(const Header& h, void* out) {
    auto* p = static_cast<char*>(out);
    uint64_t v64 = htole64(h.magic);
    memcpy(p, &v64, 8);
    uint32_t v32 = htole32(h.version);
    memcpy(p + 8, &v32, 4);
    v32 = htole32(h.size);
    memcpy(p + 12, &v32, 4);
    v64 = htole64(h.function);
    memcpy(p + 16, &v64, 8);
    v64 = htole64(h.tag);
    memcpy(p + 24, &v64, 8);
    v64 = htole64(h.reserved);
    memcpy(p + 32, &v64, 8);
}

// Every field is decoded before magic and version are checked, so on EPROTO the caller can still
// tell from out->magic which check failed, as read_request does.
int decode_header(const void* buf, size_t len, Header* out) {
    if (len < HEADER_SIZE) {
        errno = EAGAIN;
        return -1;
    }
    auto* p = static_cast<const char*>(buf);
    uint64_t v64;
    uint32_t v32;
    memcpy(&v64, p, 8);
    out->magic = le64toh(v64);
    memcpy(&v32, p + 8, 4);
    out->version = le32toh(v32);
    memcpy(&v32, p + 12, 4);
    out->size = le32toh(v32);
    memcpy(&v64, p + 16, 8);
    out->function = le64toh(v64);
    memcpy(&v64, p + 24, 8);
    out->tag = le64toh(v64);
    memcpy(&v64, p + 32, 8);
    out->reserved = le64toh(v64);
    if (out->magic != HEADER_MAGIC || out->version != HEADER_VERSION) {
        errno = EPROTO;
        return -1;
    }
    return 0;
}

namespace {

constexpr size_t FIRST_CHUNK = 64 * 1024;

// Keeps the first n bytes of v's elements (dropping whole elements past them).
void fit_to(iovector* v, size_t n) {
    // Pops trailing elements while the rest still hold n, then shortens the last one. Example:
    // lengths 100, 100, 100 with n = 150 drop the third (200 left), keep the second since 100 <
    // 150, and cut it by 50, leaving 100 + 50. With n = 0 every element goes; a vector holding
    // less than n is left unchanged.
    size_t sum = v->sum();
    while (v->iovcnt() > 0 && sum - (*v)[v->iovcnt() - 1].iov_len >= n) {
        sum -= (*v)[v->iovcnt() - 1].iov_len;
        v->pop_back();
    }
    if (sum > n) (*v)[v->iovcnt() - 1].iov_len -= sum - n;
}

// Receives exactly n bytes into v: its own buffers first, then buffers of its
// allocator added as bytes arrive, each at most as large as what came so far
// (at least FIRST_CHUNK), so a peer that declares much and sends little gets
// little memory. Returns the bytes received; fewer than n with errno on failure.
size_t recv_body(fs::IStream* s, iovector* v, size_t n) {
    // After trimming, the caller's buffers take at most n bytes, so the first readv never reads
    // into the next frame.
    fit_to(v, n);
    size_t got = 0;
    size_t have = v->sum();
    if (have > 0) {
        // Any count other than the full one is a failure: a short count without an error becomes
        // ECONNRESET, and the partial total is returned so the caller's got != n check fails.
        ssize_t r = s->readv(v->iovec(), v->iovcnt());
        if (r != ssize_t(have)) {
            if (r >= 0) errno = ECONNRESET;
            return r > 0 ? size_t(r) : 0;
        }
        got = have;
    }
    while (got < n) {
        // Each chunk is at least FIRST_CHUNK and at most what arrived so far, so allocation
        // roughly doubles. Example: n = 1 MiB with no caller buffers reads 64, 64, 128, 256 and
        // 512 KiB.
        size_t chunk = std::min(n - got, std::max(FIRST_CHUNK, got));
        int start = v->iovcnt();
        size_t added = v->push_back_more(chunk);
        if (added == 0) return got;
        ssize_t r = s->readv(v->iovec() + start, v->iovcnt() - start);
        if (r != ssize_t(added)) {
            if (r >= 0) errno = ECONNRESET;
            return got + (r > 0 ? size_t(r) : 0);
        }
        got += added;
    }
    return got;
}

// Shuts both directions while keeping errno, so the caller's log and return still report the error
// that caused the shutdown.
void shut(fs::IStream* s) {
    int e = errno;
    s->shutdown(SHUT_RDWR);
    errno = e;
}

// ---- client ------------------------------------------------------------------

class StubImpl : public Stub {
public:
    // The response limit is capped at INT_MAX so do_recv_body can return a body length as int
    // without overflow.
    StubImpl(fs::IStream* stream, bool ownership, uint32_t max_response)
        : m_stream(stream), m_ownership(ownership), m_max_response(std::min<uint32_t>(max_response, INT_MAX)) {}
    // The engine is shut down first so every registered call has left before an owned stream is
    // destroyed.
    ~StubImpl() override {
        m_engine.shutdown();
        if (m_ownership) delete m_stream;
    }

    fs::IStream* get_stream() override { return m_stream; }
    int set_stream(fs::IStream* stream) override {
        // The write lock waits until each do_call holding the read lock has returned; a failed
        // lock attempt is simply retried.
        while (m_lock.lock(WLOCK) != 0) {
        }
        if (m_ownership && stream != m_stream) delete m_stream;
        m_stream = stream;
        m_lock.unlock();
        return 0;
    }
    int get_queue_count() override { return int(m_engine.pending()); }

    int do_call(uint64_t function, iovector* request, iovector* response, uint64_t timeout) override {
        // Holding the read lock for the whole call keeps set_stream from replacing the stream
        // mid-call; errno is saved around unlock so the call's own error reaches the caller.
        while (m_lock.lock(RLOCK) != 0) {
        }
        int ret = call(function, request, response, timeout);
        int e = errno;
        m_lock.unlock();
        errno = e;
        return ret;
    }

private:
    struct Call : OooRecord {
        char wire[HEADER_SIZE];
    };

    int call(uint64_t function, iovector* request, iovector* response, uint64_t timeout) {
        // A zero timeout becomes an already-expired deadline, so the check below fails at once
        // with ETIMEDOUT.
        Timeout tmo = timeout == 0 ? Timeout::from_expiration(0) : Timeout(timeout);
        if (tmo.expired())
            LOG_ERROR_RETURN(ETIMEDOUT, -1, "Timed out before rpc start ", VALUE(timeout), VALUE(tmo.expiration()));
        // The record lives in this frame while registered; wait_completion unregisters it on
        // return.
        Call c;
        c.function = function;
        c.request = request;
        c.response = response;
        c.deadline = tmo;
        c.steps = {this, &do_send, &do_recv_header, &do_recv_body, &do_abort};
        if (m_engine.issue_operation(c) < 0) {
            // Errors other than ECONNRESET become EFAULT, keeping callers to the errnos the Stub
            // interface names.
            if (errno != ECONNRESET) errno = EFAULT;
            LOG_ERROR_RETURN(0, -1, "failed to send request ", ERRNO());
        }
        int ret = m_engine.wait_completion(c);
        if (ret < 0) {
            if (errno != ECONNRESET && errno != ETIMEDOUT) errno = EFAULT;
            LOG_ERROR_RETURN(0, -1, "failed to receive response ", ERRNO());
        }
        if (size_t(ret) > response->sum()) LOG_ERROR_RETURN(0, -1, "RPC: response iov buffer is too small ", ERRNO());
        return ret;
    }

    static int do_send(void* ctx, OooRecord* rec) {
        auto* self = static_cast<StubImpl*>(ctx);
        auto* c = static_cast<Call*>(rec);
        if (c->deadline.expired()) LOG_ERROR_RETURN(ETIMEDOUT, -1, "Request timedout before send");
        size_t n = c->request->sum();
        if (n > UINT32_MAX) LOG_ERROR_RETURN(EINVAL, -1, "request size(", n, ") toooo big!");
        Header h;
        h.size = uint32_t(n);
        h.function = c->function;
        // The tag the record carries in the engine goes on the wire; the skeleton echoes it back,
        // which is how the response finds this caller.
        h.tag = c->tag;
        encode_header(h, c->wire);
        // The header takes the request's free front slot and is popped again after the write,
        // succeeded or not, so the caller's vector comes back unchanged.
        if (c->request->push_front({c->wire, HEADER_SIZE}) < 0)
            LOG_ERROR_RETURN(0, -1, "no front room for the rpc header ", ERRNO());
        ssize_t r = self->m_stream->writev(c->request->iovec(), c->request->iovcnt());
        c->request->pop_front();
        // A short write leaves a partial frame on the stream, so the stream is shut and later
        // calls on this stub fail too.
        if (r != ssize_t(n + HEADER_SIZE)) {
            shut(self->m_stream);
            LOG_ERROR_RETURN(ECONNRESET, -1, "Failed to write header ", ERRNO());
        }
        return 0;
    }

    static int do_recv_header(void* ctx, OooRecord* rec, uint64_t* tag) {
        auto* self = static_cast<StubImpl*>(ctx);
        // The deadline checked is that of the caller holding the completion lock, although the
        // header read may belong to another caller.
        if (rec->deadline.expired()) LOG_ERROR_RETURN(ETIMEDOUT, -1, "Timeout before read header ");
        char buf[HEADER_SIZE];
        // The header lands in the shared m_header; only the completion lock holder runs this step
        // and the following collect, so the body step sees this header's size.
        ssize_t r = self->m_stream->read(buf, HEADER_SIZE);
        if (r != ssize_t(HEADER_SIZE)) {
            if (r >= 0) errno = ECONNRESET;
            shut(self->m_stream);
            LOG_ERROR_RETURN(ECONNRESET, -1, "Failed to read header ", VALUE(r), ERRNO());
        }
        if (decode_header(buf, sizeof(buf), &self->m_header) < 0) {
            shut(self->m_stream);
            LOG_ERROR_RETURN(ECONNRESET, -1, "Header check failed");
        }
        // An oversized body is refused before anything is allocated; the stream is shut because
        // the unread body would leave it unframed.
        if (self->m_header.size > self->m_max_response) {
            shut(self->m_stream);
            LOG_ERROR_RETURN(ECONNRESET, -1, "response size too big ", VALUE(self->m_header.size),
                             VALUE(self->m_max_response));
        }
        *tag = self->m_header.tag;
        return 0;
    }

    static int do_recv_body(void* ctx, OooRecord* rec) {
        auto* self = static_cast<StubImpl*>(ctx);
        size_t n = self->m_header.size;
        // rec is the record the engine matched by tag, so the body fills that caller's response
        // vector; n is at most INT_MAX, so int(n) below keeps its value.
        size_t got = recv_body(self->m_stream, rec->response, n);
        if (got != n) {
            shut(self->m_stream);
            LOG_ERROR_RETURN(ECONNRESET, -1, "Failed to read body ", VALUE(got), VALUE(self->m_header.size), ERRNO());
        }
        return int(n);
    }

    static void do_abort(void* ctx) { shut(static_cast<StubImpl*>(ctx)->m_stream); }

    Header m_header;  // the last received; only the completion lock holder touches it
    fs::IStream* m_stream;
    OutOfOrderEngine m_engine;
    bool m_ownership;
    uint32_t m_max_response;
    RWLock m_lock;
};

// ---- server ------------------------------------------------------------------

class SkeletonImpl : public Skeleton {
public:
    explicit SkeletonImpl(uint32_t pool_size) : m_pool(pool_size, DEFAULT_STACK_SIZE) {}
    ~SkeletonImpl() override { shutdown(true); }

    int add_function(uint64_t function, void* obj, Handler handler) override {
        if (!m_table.emplace(function, Entry{obj, handler}).second) {
            errno = EEXIST;
            return -1;
        }
        return 0;
    }
    int remove_function(uint64_t function) override {
        m_table.erase(function);
        return 0;
    }
    int set_accept_notify(Notifier fn, void* ctx) override {
        m_accept_fn = fn;
        m_accept_ctx = ctx;
        return 0;
    }
    int set_close_notify(Notifier fn, void* ctx) override {
        m_close_fn = fn;
        m_close_ctx = ctx;
        return 0;
    }
    int set_allocator(IOAlloc alloc) override {
        m_alloc = alloc;
        return 0;
    }
    void set_limits(uint32_t max_request, uint64_t io_timeout_us, uint32_t max_in_flight) override {
        // A limit of 0 in-flight requests would leave serve waiting for a slot that no task could
        // free, so it is raised to 1.
        m_max_request = std::min<uint32_t>(max_request, INT_MAX);
        m_io_timeout = io_timeout_us;
        m_max_in_flight = std::max<uint32_t>(max_in_flight, 1);
    }

    int serve(fs::IStream* stream) override;
    int shutdown(bool no_more_requests) override;
    int shutdown_no_wait() override {
        // Interrupting each serving coroutine wakes one that is waiting, so it notices m_running
        // is false.
        m_running = false;
        for (auto* c : m_conns) thread_interrupt(c->th, EINTR);
        return 0;
    }

private:
    struct Entry {
        void* obj;
        Handler handler;
    };
    // Lives on serve's stack; serve returns only once inflight is back to 0, so tasks may hold a
    // pointer to it.
    struct Conn {
        Thread* th;
        fs::IStream* stream;
        int inflight = 0;
        Mutex lock;  // inflight waits
        ConditionVariable cond;
        Mutex write;  // one response on the stream at a time
    };
    struct Task {
        Conn* conn;
        Header header;
        Entry entry;
        iovector* request;
    };

    int read_request(Conn& conn, Header& h, Entry& entry, iovector* body);
    static void* run_task(void* arg);
    static int send_response(void* ctx, iovector* response);
    bool serving(Conn* c) const { return std::find(m_conns.begin(), m_conns.end(), c) != m_conns.end(); }

    std::unordered_map<uint64_t, Entry> m_table;
    IOAlloc m_alloc;
    Notifier m_accept_fn = nullptr, m_close_fn = nullptr;
    void* m_accept_ctx = nullptr;
    void* m_close_ctx = nullptr;
    std::list<Conn*> m_conns;
    ThreadPool m_pool;
    uint32_t m_max_request = DEFAULT_MAX_REQUEST;
    uint64_t m_io_timeout = DEFAULT_IO_TIMEOUT;
    uint32_t m_max_in_flight = DEFAULT_MAX_IN_FLIGHT;
    bool m_running = true;
};

int SkeletonImpl::read_request(Conn& conn, Header& h, Entry& entry, iovector* body) {
    fs::IStream* s = conn.stream;
    char buf[HEADER_SIZE];
    size_t got = 0;
    // On a socket the first read takes whatever part of the header has arrived, so an idle wait
    // can time out and be retried without losing bytes.
    if (auto* sock = dynamic_cast<net::ISocketStream*>(s)) {
        // idle between requests: unlimited, but the time limit lets a stop be seen
        for (;;) {
            ssize_t r = sock->recv(buf, HEADER_SIZE);
            if (r > 0) {
                got = size_t(r);
                break;
            }
            if (r == 0) {
                errno = ENXIO;
                return -1;
            }
            // A timeout while idle only repeats the wait, until the skeleton stops; any other
            // error ends the connection.
            if ((errno != ETIMEDOUT && errno != EAGAIN) || !m_running) return -1;
        }
    }
    if (got < HEADER_SIZE) {
        ssize_t r = s->read(buf + got, HEADER_SIZE - got);
        // Zero bytes at a request boundary is a clean close (ENXIO); a close or short read partway
        // through a header becomes ECONNRESET.
        if (r == 0 && got == 0) {
            errno = ENXIO;
            return -1;
        }
        if (r != ssize_t(HEADER_SIZE - got)) {
            if (r >= 0) errno = ECONNRESET;
            size_t total = got + size_t(r > 0 ? r : 0);
            shut(s);
            LOG_ERROR_RETURN(0, -1, "Failed to read rpc header ", VALUE(total), ERRNO());
        }
    }
    if (decode_header(buf, sizeof(buf), &h) < 0) {
        if (h.magic != HEADER_MAGIC) LOG_ERROR_RETURN(EPROTO, -1, "header magic doesn't match ");
        LOG_ERROR_RETURN(EPROTO, -1, "protocol version doesn't match ", VALUE(h.version));
    }
    // The function lookup and the size check both precede the body read, so an unknown id or an
    // oversized size allocates nothing; serve then shuts the stream, whose body was left unread.
    auto it = m_table.find(h.function);
    if (it == m_table.end()) LOG_ERROR_RETURN(ENOSYS, -1, "unable to find function service for ID ", h.function);
    if (h.size > m_max_request)
        LOG_ERROR_RETURN(EMSGSIZE, -1, "request size too big ", VALUE(h.size), VALUE(m_max_request));
    entry = it->second;
    size_t n = recv_body(s, body, h.size);
    if (n != h.size) {
        shut(s);
        LOG_ERROR_RETURN(0, -1, "failed to read rpc request body from stream ", VALUE(n), ERRNO());
    }
    return 0;
}

int SkeletonImpl::serve(fs::IStream* stream) {
    if (!m_running) return -1;
    Conn conn;
    conn.th = CURRENT;
    conn.stream = stream;
    // The I/O limit is set on the socket itself, which is why set_limits affects only connections
    // served afterwards.
    if (auto* sock = dynamic_cast<net::ISocketBase*>(stream)) sock->timeout(m_io_timeout);
    // Listing the connection lets shutdown interrupt its coroutine and learn, by its removal, that
    // serve has finished.
    m_conns.push_back(&conn);
    int result = 0;
    if (m_accept_fn) m_accept_fn(m_accept_ctx, stream);
    while (m_running) {
        // each request holds a coroutine until its answer is written: a peer
        // that pipelines and never reads waits here, in its socket's buffers
        if (conn.inflight >= int(m_max_in_flight)) {
            // Each wake-up rechecks m_running, and continue retests both conditions at the top of
            // the loop.
            while (conn.lock.lock() != 0) {
            }
            while (m_running && conn.inflight >= int(m_max_in_flight)) conn.cond.wait(conn.lock);
            conn.lock.unlock();
            continue;
        }
        auto* body = new iovector(256, 0, m_alloc);
        Task t{&conn, {}, {}, body};
        if (read_request(conn, t.header, t.entry, body) < 0) {
            shut(stream);
            int e = errno;
            // ENXIO is a clean close, and EINTR, ECANCELED and EAGAIN come from stops or
            // interrupts; only other errors are logged, and nothing once stopping. A failure after
            // a stop returns 0.
            if (m_running && e != ECANCELED && e != EAGAIN && e != EINTR && e != ENXIO)
                LOG_ERROR("Read request failed ", ERRNO(e));
            delete body;
            result = m_running ? -1 : 0;
            break;
        }
        auto* task = new Task(t);
        // inflight is raised before the task starts so run_task's decrement can never come first;
        // a failed start undoes it and frees what run_task would have freed.
        conn.inflight++;
        if (!m_pool.thread_create(&run_task, task)) {
            conn.inflight--;
            delete task;
            delete body;
            shut(stream);
            LOG_ERROR("failed to start the rpc handler ", ERRNO());
            result = -1;
            break;
        }
    }
    if (m_close_fn) m_close_fn(m_close_ctx, stream);
    // Running handlers still use conn and the stream, so serve waits for all of them before its
    // frame goes away.
    while (conn.lock.lock() != 0) {
    }
    while (conn.inflight > 0) conn.cond.wait(conn.lock);
    conn.lock.unlock();
    m_conns.remove(&conn);
    return result;
}

void* SkeletonImpl::run_task(void* arg) {
    auto* t = static_cast<Task*>(arg);
    Conn* conn = t->conn;
    // The sender's ctx is the task itself, giving send_response the connection and the request's
    // function and tag; conn was read out first because t is freed below.
    t->entry.handler(t->entry.obj, t->request, ResponseSender{t, &send_response}, conn->stream);
    // Freeing the request after the handler returns sends its buffers back to the skeleton's
    // allocator.
    delete t->request;
    delete t;
    while (conn->lock.lock() != 0) {
    }
    conn->inflight--;
    conn->cond.notify_all();
    conn->lock.unlock();
    return nullptr;
}

int SkeletonImpl::send_response(void* ctx, iovector* response) {
    auto* t = static_cast<Task*>(ctx);
    fs::IStream* s = t->conn->stream;
    size_t n = response->sum();
    if (n > UINT32_MAX) LOG_ERROR_RETURN(EINVAL, -1, "response size too big ", VALUE(n));
    if (!s) LOG_ERROR_RETURN(0, -1, "socket closed ", ERRNO());
    Header h;
    h.size = uint32_t(n);
    // Function and tag are echoed from the request so the stub's engine can hand the response to
    // the caller that sent it.
    h.function = t->header.function;
    h.tag = t->header.tag;
    char wire[HEADER_SIZE];
    encode_header(h, wire);
    if (response->push_front({wire, HEADER_SIZE}) < 0)
        LOG_ERROR_RETURN(0, -1, "no front room for the rpc header ", ERRNO());
    ssize_t r;
    {
        // Handlers of one connection run on separate coroutines; the mutex keeps each
        // header-and-body write whole rather than interleaved with another.
        MutexGuard guard(t->conn->write);
        r = s->writev(response->iovec(), response->iovcnt());
    }
    response->pop_front();
    if (r != ssize_t(n + HEADER_SIZE)) {
        if (r >= 0) errno = ECONNRESET;
        shut(s);
        LOG_ERROR_RETURN(0, -1, "failed to send rpc response to stream ", ERRNO());
    }
    return 0;
}

int SkeletonImpl::shutdown(bool no_more_requests) {
    // With no_more_requests false, m_running becomes true and the loop only joins each connection
    // once its client closes.
    m_running = !no_more_requests;
    while (!m_conns.empty()) {
        Conn* c = m_conns.front();
        Thread* th = c->th;
        thread_set_joinable(th);
        // an interrupt reaches only a waiting thread: repeat until it left
        while (no_more_requests && serving(c)) {
            thread_interrupt(th, EINTR);
            // An interrupt reaching a coroutine that is not waiting has no effect, so it is
            // repeated every millisecond until serve has removed the connection.
            thread_usleep(Timeout(1000));
        }
        // serve removes its connection before returning, so after each join the list's front moves
        // on, and the loop ends once every connection is gone.
        thread_join(th);
    }
    return 0;
}

// ---- stub pool ---------------------------------------------------------------

class UDSStubPoolImpl : public StubPool {
public:
    UDSStubPoolImpl(const char* path, uint64_t expiration, uint64_t connect_timeout, uint64_t rpc_timeout)
        : m_cache(expiration, expiration / 16), m_client(net::new_uds_client()), m_path(path), m_timeout(rpc_timeout) {
        m_client->timeout(connect_timeout);
    }
    ~UDSStubPoolImpl() override { delete m_client; }

    // The endpoint only keys the cache; a missing entry is filled by connecting to m_path, and tls
    // is ignored. The new stub owns its socket, and a failed connect yields null with the connect
    // errno.
    Stub* get_stub(const net::EndPoint& endpoint, bool) override {
        return m_cache.borrow(endpoint, [&]() -> Stub* {
            auto* s = m_client->connect(m_path.c_str());
            if (!s) {
                LOG_ERROR("Connect to unix domain socket failed ", VALUE(m_path), ERRNO());
                return nullptr;
            }
            s->timeout(m_timeout);
            return new_rpc_stub(s, true);
        });
    }
    int put_stub(const net::EndPoint& endpoint, bool immediately) override {
        return m_cache.release(endpoint, immediately);
    }
    Stub* acquire(const net::EndPoint& endpoint) override {
        // The factory makes nothing, so acquire hands out only a stub already cached and never
        // connects.
        return m_cache.borrow(endpoint, []() -> Stub* { return nullptr; });
    }
    uint64_t get_timeout() const override { return m_timeout; }

private:
    ObjectCache<net::EndPoint, Stub*, net::EndPointHash> m_cache;
    net::ISocketClient* m_client;
    std::string m_path;
    uint64_t m_timeout;
};

}  // namespace

Stub* new_rpc_stub(fs::IStream* stream, bool ownership, uint32_t max_response) {
    if (!stream) {
        errno = EINVAL;
        return nullptr;
    }
    return new StubImpl(stream, ownership, max_response);
}

Skeleton* new_skeleton(uint32_t pool_size) { return new SkeletonImpl(pool_size); }

StubPool* new_uds_stub_pool(const char* path, uint64_t expiration, uint64_t connect_timeout, uint64_t rpc_timeout) {
    return new UDSStubPoolImpl(path, expiration, connect_timeout, rpc_timeout);
}

}  // namespace zentho::rpc
