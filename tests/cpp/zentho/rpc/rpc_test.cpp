/*
 * Exercises the RPC layer end to end: a Skeleton served on a Unix socket path by an executor of
 * its own, Stubs that carry many tagged calls over one stream, and the header codec that frames
 * every message both ways. Server registers the five Handlers functions and sets the request size,
 * I/O timeout, allocator and per-connection in-flight limits, creating and deleting everything on
 * its executor. Tests call through Stubs, or write raw frames from blocking sockets or a
 * FakeServer thread to feed malformed bytes to either side. Handlers keeps atomic counters that
 * tests poll with wait_for, because answers and closes finish asynchronously.
 */
#include "zentho/rpc/rpc.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <memory>
#include <vector>

#include "guarded_buffer.h"
#include "log_capture.h"
#include "zentho/net/kernel_socket.h"
#include "zentho/rpc/uds_server.h"
#include "zentho/thread/executor.h"
#include "zentho/thread/sync.h"
#include "zentho/thread/thread.h"

using namespace zentho;
using namespace zentho::rpc;

namespace {

// Each id fixes a handler's wire contract. With an echo body of just u64(0), the sum is 0 and the
// answer is 8 + 8 = 16 bytes, which is why the echo calls below expect 16; the sum covers the
// delay bytes too.
constexpr uint64_t FN_ECHO = 1;   // body: 8-byte delay in µs, then payload; answer: body + 8-byte byte sum
constexpr uint64_t FN_ORDER = 2;  // body "A" waits until "B" was answered
constexpr uint64_t FN_BIG = 3;    // body: 8-byte length; answer: that many bytes of (i * 7)
constexpr uint64_t FN_HUGE = 4;   // tries to answer 5 GiB of address space, then answers "ok"
constexpr uint64_t FN_HOLD = 5;   // waits until released (at most 10 s), then answers nothing

// 1 GiB of address space that no access may touch.
struct Reserved {
    // Five pushes of this 1 GiB range describe 5 GiB, more than a 32-bit size field can carry (its
    // largest value is just under 4 GiB).
    static constexpr size_t SIZE = 1ull << 30;
    // PROT_NONE with MAP_NORESERVE takes address space without committing memory, so any read of
    // these bytes faults; code handed this vector must refuse it by its length alone.
    void* p = mmap(nullptr, SIZE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ~Reserved() { munmap(p, SIZE); }
    // The same range is pushed five times, so the vector's sum is 5 GiB while only 1 GiB is
    // mapped.
    void describe_5gib(iovector& v) {
        for (int i = 0; i < 5; i++) v.push_back({p, SIZE});
    }
};

// Builds only the HEADER_SIZE header bytes through encode_header; callers append any body. Magic
// and version default to valid values, so each bad case corrupts a single field.
std::string frame(uint64_t function, uint32_t size, uint64_t tag = 1, uint64_t magic = HEADER_MAGIC,
                  uint32_t version = 0) {
    Header h;
    h.magic = magic;
    h.version = version;
    h.size = size;
    h.function = function;
    h.tag = tag;
    std::string s(HEADER_SIZE, '\0');
    encode_header(h, s.data());
    return s;
}

// Raw host-order bytes of v, the same layout echo reads back with memcpy and big reads with
// gather_to.
std::string u64(uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }

// Copies the first n bytes of the vector into a string so answers can be compared whole, whatever
// segments they arrived in.
std::string gather(iovector& v, size_t n) {
    std::string s(n, '\0');
    v.view().gather_to(s.data(), n);
    return s;
}

// Counts what an iovector allocator handed out.
struct CountingAlloc {
    // Sum of size.max over every allocation. Tests compare it before and after a case to bound
    // what a peer made the other side reserve.
    std::atomic<size_t> total{0};
    static void* allocate(void* ctx, IOAlloc::RangeSize size, int* allocated) {
        static_cast<CountingAlloc*>(ctx)->total += size_t(size.max);
        *allocated = size.max;
        return malloc(size_t(size.max));
    }
    static void release(void*, void* p) { free(p); }
    // The struct itself is the context pointer, so the static callbacks can reach total.
    IOAlloc alloc() { return IOAlloc{this, &allocate, nullptr, &release}; }
};

struct Handlers {
    std::atomic<int> calls{0};
    std::atomic<int> send_failures{0};
    std::atomic<int> closed{0};
    // FN_ORDER's "B" handler signals this after its answer has been sent; the "A" handler waits on
    // it.
    Semaphore b_answered;

    static int echo(void* obj, iovector* req, Skeleton::ResponseSender send, fs::IStream*) {
        auto* self = static_cast<Handlers*>(obj);
        self->calls++;
        size_t n = req->sum();
        std::string body = gather(*req, n);
        // Only a body of at least 8 bytes carries a delay; an empty body skips the sleep and
        // answers just u64(0), as the empty-request check expects.
        if (n >= 8) {
            uint64_t delay;
            memcpy(&delay, body.data(), 8);
            thread_usleep(Timeout(delay));
        }
        uint64_t sum = 0;
        for (unsigned char c : body) sum += c;
        body += u64(sum);
        iovector resp;
        resp.push_back({body.data(), body.size()});
        // A failed send is counted rather than returned, so the never-reading-peer test can see it
        // happen.
        if (send(&resp) < 0) self->send_failures++;
        return 0;
    }
    static int order(void* obj, iovector* req, Skeleton::ResponseSender send, fs::IStream*) {
        auto* self = static_cast<Handlers*>(obj);
        self->calls++;
        std::string body = gather(*req, req->sum());
        // "A" waits up to 5 s for B's answer. If it never came, the body becomes "A without B", so
        // the test can tell the two outcomes apart.
        if (body == "A" && self->b_answered.wait(1, Timeout(5000000)) != 0) body = "A without B";
        iovector resp;
        resp.push_back({body.data(), body.size()});
        int r = send(&resp);
        // Signalling only after send means A's answer cannot leave before B's.
        if (body == "B") self->b_answered.signal(1);
        return r;
    }
    static int big(void* obj, iovector* req, Skeleton::ResponseSender send, fs::IStream*) {
        auto* self = static_cast<Handlers*>(obj);
        self->calls++;
        uint64_t n = 0;
        // The first 8 request bytes give the answer length.
        req->view().gather_to(&n, 8);
        std::string body(n, '\0');
        // Byte i is i * 7 truncated to a char: for i = 37, 259 wraps to 3. The big-response test
        // rebuilds the same pattern to compare.
        for (size_t i = 0; i < n; i++) body[i] = char(i * 7);
        iovector resp;
        resp.push_back({body.data(), body.size()});
        if (send(&resp) < 0) self->send_failures++;
        return 0;
    }
    std::atomic<int> huge_errno{0};
    // The first send describes 5 GiB and must fail; the test expects EINVAL in huge_errno. The
    // following "ok" shows the stream still frames answers after the refused one.
    static int huge(void* obj, iovector*, Skeleton::ResponseSender send, fs::IStream*) {
        auto* self = static_cast<Handlers*>(obj);
        self->calls++;
        Reserved r;
        iovector resp;
        r.describe_5gib(resp);
        if (send(&resp) < 0) self->huge_errno = errno;
        iovector ok;
        ok.push_back({const_cast<char*>("ok"), 2});
        return send(&ok);
    }
    std::atomic<int> holding{0}, most_held{0};
    std::atomic<bool> released{false};
    static int hold(void* obj, iovector*, Skeleton::ResponseSender send, fs::IStream*) {
        auto* self = static_cast<Handlers*>(obj);
        self->calls++;
        int now = ++self->holding;
        // Raises most_held to now unless another holder already set it higher; on failure
        // compare_exchange_weak reloads seen and the loop checks again.
        for (int seen = self->most_held.load(); now > seen && !self->most_held.compare_exchange_weak(seen, now);) {
        }
        // Polls every 1 ms until released or 10 s pass, then sends an empty answer.
        Timeout limit(10ull * 1000 * 1000);
        while (!self->released.load() && !limit.expired()) thread_usleep(Timeout(1000));
        self->holding--;
        iovector resp;
        return send(&resp);
    }
    // Counts closed connections; tests wait on it to see a server-side close.
    static int on_close(void* obj, fs::IStream*) {
        static_cast<Handlers*>(obj)->closed++;
        return 0;
    }
};

// A skeleton on a Unix path, served by an executor of its own.
struct Server {
    // Declared before ex, so it is destroyed after it. The destructor body deletes srv and sk
    // first, so no handler outlives h.
    Handlers h;
    Executor ex;
    Skeleton* sk = nullptr;
    UDSServer* srv = nullptr;
    int err = 0;

    // Defaults come from rpc.h; tests override only the limit they probe.
    explicit Server(const std::string& path, uint32_t max_request = DEFAULT_MAX_REQUEST,
                    uint64_t io_timeout = DEFAULT_IO_TIMEOUT, IOAlloc* alloc = nullptr,
                    uint32_t max_in_flight = DEFAULT_MAX_IN_FLIGHT) {
        // run_and_wait returns only after the lambda ran, so srv and err are set by the time the
        // constructor returns.
        ex.run_and_wait([&] {
            sk = new_skeleton(64);
            sk->add_function(FN_ECHO, &h, &Handlers::echo);
            sk->add_function(FN_ORDER, &h, &Handlers::order);
            sk->add_function(FN_BIG, &h, &Handlers::big);
            sk->add_function(FN_HUGE, &h, &Handlers::huge);
            sk->add_function(FN_HOLD, &h, &Handlers::hold);
            sk->set_close_notify(&Handlers::on_close, &h);
            // Limits are set before the server exists, so its first connection already has them.
            sk->set_limits(max_request, io_timeout, max_in_flight);
            if (alloc) sk->set_allocator(*alloc);
            srv = new_uds_rpc_server(path.c_str(), sk);
            // errno is read right after the server call, so tests can check EADDRINUSE when srv is
            // null.
            err = errno;
        });
    }
    // srv was built around sk, so it is deleted first, on the same executor that made both.
    ~Server() {
        ex.run_and_wait([&] {
            delete srv;
            delete sk;
        });
    }
};

class Rpc : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, init(INIT_EVENT_EPOLL));
        m_client = net::new_uds_client();
        m_path = m_dir.path() + "/s.sock";
    }
    void TearDown() override {
        delete m_client;
        fini();
    }
    // Returns null when no server listens on m_path. The stream's timeout defaults to 5 s.
    Stub* connect_stub(uint64_t timeout = 5000000) {
        auto* s = m_client->connect(m_path.c_str());
        if (!s) return nullptr;
        s->timeout(timeout);
        return new_rpc_stub(s, true);
    }
    // A blocking raw client whose reads give up after 5 s.
    int raw_connect() {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un un{};
        un.sun_family = AF_UNIX;
        strcpy(un.sun_path, m_path.c_str());
        if (::connect(fd, (sockaddr*)&un, sizeof(un)) < 0) {
            ::close(fd);
            return -1;
        }
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        return fd;
    }

    TempDir m_dir;
    std::string m_path;
    net::ISocketClient* m_client = nullptr;
};

// Waits on the calling vCPU until pred holds or 60 s passed.
template <typename P>
bool wait_for(P pred) {
    // Sleeps 1 ms between checks so other coroutines on this vCPU run. After 60 s it returns
    // false, letting the EXPECT report a failure instead of hanging.
    Timeout limit(60ull * 1000 * 1000);
    while (!pred()) {
        if (limit.expired()) return false;
        thread_usleep(Timeout(1000));
    }
    return true;
}

}  // namespace

// Each prefix ends right before a guard page, so reading past len would fault. A short prefix must
// fail with EAGAIN; the full header must decode.
TEST(RpcHeader, WireLayoutAndEveryTruncatedPrefixBeforeAGuardPage) {
    std::string good = frame(0x0000000100006753ull, 8, 0x1122334455667788ull);
    // Pins the magic's wire bytes as they appear at the start of the frame.
    const unsigned char magic[8] = {0xC7, 0x95, 0xAB, 0xE6, 0x02, 0x5D, 0xDE, 0x87};
    EXPECT_EQ(0, memcmp(good.data(), magic, 8));
    // Size 8 must show up at offset 12, pinning where the size field sits.
    EXPECT_EQ(8, good[12]);
    for (size_t len = 0; len <= HEADER_SIZE; len++) {
        GuardedBuffer b(good.data(), len);
        Header h;
        errno = 0;
        int r = decode_header(b.data(), len, &h);
        if (len < HEADER_SIZE) {
            EXPECT_EQ(-1, r) << len;
            EXPECT_EQ(EAGAIN, errno) << len;
        } else {
            ASSERT_EQ(0, r);
            EXPECT_EQ(8u, h.size);
            EXPECT_EQ(0x0000000100006753ull, h.function);
            EXPECT_EQ(0x1122334455667788ull, h.tag);
        }
    }
    // Full-length headers that must fail with EPROTO rather than EAGAIN, since more bytes would
    // not help.
    struct Case {
        const char* name;
        std::string bytes;
    } bad[] = {
        {"magic", frame(1, 0, 1, HEADER_MAGIC ^ 1)},
        {"version 1", frame(1, 0, 1, HEADER_MAGIC, 1)},
        {"version all ones", frame(1, 0, 1, HEADER_MAGIC, 0xFFFFFFFF)},
    };
    for (auto& c : bad) {
        GuardedBuffer b(c.bytes.data(), c.bytes.size());
        Header h;
        errno = 0;
        EXPECT_EQ(-1, decode_header(b.data(), b.size(), &h)) << c.name;
        EXPECT_EQ(EPROTO, errno) << c.name;
    }
}

TEST_F(Rpc, ManyCoroutinesOneStubResponsesOutOfOrder) {
    Server server(m_path);
    ASSERT_NE(nullptr, server.srv) << strerror(server.err);
    Stub* stub = connect_stub();
    ASSERT_NE(nullptr, stub);

    struct Ctx {
        Stub* stub;
        int id;
        std::atomic<int>* good;
        std::atomic<int>* done;
    };
    // 64 coroutines each make 8 calls through one stub, all multiplexed on one stream.
    constexpr int COROUTINES = 64, CALLS = 8;
    std::atomic<int> good{0}, done{0};
    auto body = [](void* a) -> void* {
        auto* c = static_cast<Ctx*>(a);
        for (int i = 0; i < CALLS; i++) {
            // later coroutines answer sooner, so responses overtake each other
            uint64_t delay = uint64_t(COROUTINES - c->id) * 200 + (i % 3) * 1000;
            // The payload length id * 13 + i differs per call, so a misrouted answer would differ
            // in length and sum.
            std::string payload = u64(delay) + std::string(size_t(c->id * 13 + i), char('a' + c->id % 26));
            iovector req, resp;
            req.push_back({payload.data(), payload.size()});
            int r = c->stub->do_call(FN_ECHO, &req, &resp, 10000000);
            uint64_t sum = 0;
            for (unsigned char ch : payload) sum += ch;
            // Counts a call as good only if both the length (payload + 8) and the sum match.
            if (r == int(payload.size() + 8) && gather(resp, r) == payload + u64(sum)) (*c->good)++;
        }
        (*c->done)++;
        delete c;
        return nullptr;
    };
    for (int i = 0; i < COROUTINES; i++) ASSERT_NE(nullptr, thread_create(body, new Ctx{stub, i, &good, &done}));
    ASSERT_TRUE(wait_for([&] { return done.load() == COROUTINES; }));
    EXPECT_EQ(COROUTINES * CALLS, good.load());
    EXPECT_EQ(COROUTINES * CALLS, server.h.calls.load());
    // No call is still queued in the stub once all have been answered.
    EXPECT_EQ(0, stub->get_queue_count());

    // the first call can only be answered after the second was
    std::string a_resp, b_resp;
    auto call = [&](const char* what, std::string* out) {
        iovector req, resp;
        req.push_back({const_cast<char*>(what), 1});
        int r = stub->do_call(FN_ORDER, &req, &resp, 10000000);
        if (r >= 0) *out = gather(resp, r);
    };
    struct Pair {
        decltype(call)* f;
        std::string* out;
    };
    Pair pa{&call, &a_resp};
    // A runs in its own coroutine and the yield lets it send first. The server holds A's answer
    // until B's has gone, so the stub must deliver B while A is still pending.
    auto* ta = thread_create([](void* p) -> void* {
        auto* x = static_cast<Pair*>(p);
        (*x->f)("A", x->out);
        return nullptr;
    }, &pa);
    thread_set_joinable(ta);
    thread_yield();
    call("B", &b_resp);
    thread_join(ta);
    EXPECT_EQ("A", a_resp);
    EXPECT_EQ("B", b_resp);

    // an empty request body reaches the handler as an empty vector
    iovector req, resp;
    // An empty request gives 8 bytes: the sum of no bytes.
    EXPECT_EQ(8, stub->do_call(FN_ECHO, &req, &resp, 10000000));
    EXPECT_EQ(u64(0), gather(resp, 8));
    delete stub;
}

TEST_F(Rpc, ResponseLongerThanTheCallersBufferAndTimeoutZero) {
    Server server(m_path);
    ASSERT_NE(nullptr, server.srv);
    Stub* stub = connect_stub();
    ASSERT_NE(nullptr, stub);
    // 3 MiB, far beyond the 100-byte buffer; do_call must still return the full length and grow
    // resp to hold it.
    uint64_t n = 3u << 20;
    std::string want(n, '\0');
    for (size_t i = 0; i < n; i++) want[i] = char(i * 7);
    char small[100];
    iovector req, resp;
    req.push_back({&n, 8});
    resp.push_back({small, sizeof(small)});
    ASSERT_EQ(int(n), stub->do_call(FN_BIG, &req, &resp, 10000000));
    EXPECT_EQ(n, resp.sum());
    EXPECT_EQ(want, gather(resp, n));

    // a shorter response shrinks the caller's vector to its length
    uint64_t m = 10;
    iovector req2, resp2;
    char room[64];
    req2.push_back({&m, 8});
    resp2.push_back({room, sizeof(room)});
    ASSERT_EQ(10, stub->do_call(FN_BIG, &req2, &resp2, 10000000));
    EXPECT_EQ(10u, resp2.sum());

    int before = server.h.calls.load();
    LogCapture log(ALOG_ERROR);
    iovector req3, resp3;
    errno = 0;
    // A timeout of 0 fails before anything is sent, so the handler count stays unchanged.
    EXPECT_EQ(-1, stub->do_call(FN_ECHO, &req3, &resp3, 0));
    EXPECT_EQ(ETIMEDOUT, errno);
    EXPECT_TRUE(log.contains("Timed out before rpc start"));
    EXPECT_EQ(before, server.h.calls.load());
    delete stub;
}

TEST_F(Rpc, HostileRequestsEndTheirConnectionOnlyAndAllocateLittle) {
    CountingAlloc counting;
    IOAlloc alloc = counting.alloc();
    constexpr uint32_t LIMIT = 1u << 20;
    // Requests are capped at 1 MiB and I/O at 300 ms; every allocation the server makes for
    // request bodies goes through counting.
    Server server(m_path, LIMIT, 300000, &alloc);
    ASSERT_NE(nullptr, server.srv);
    // Each case must end its connection well before the client's 5 s limit and within 64 KiB of
    // allocation. A header of exactly LIMIT passes the size check but the body stalls after 10
    // bytes, so the bound shows the full 1 MiB is not reserved before it arrives.
    struct Case {
        const char* name;
        std::string bytes;  // sent, then the client waits without closing
    } cases[] = {
        {"bad magic", frame(FN_ECHO, 0, 1, HEADER_MAGIC ^ 0x100)},
        {"version 1", frame(FN_ECHO, 0, 1, HEADER_MAGIC, 1)},
        {"unknown function", frame(99, 8) + u64(0)},
        {"size 0xFFFFFFFF", frame(FN_ECHO, 0xFFFFFFFF)},
        {"size over the limit", frame(FN_ECHO, LIMIT + 1) + "0123456789"},
        {"body stalls", frame(FN_ECHO, LIMIT) + "0123456789"},
        {"header stalls", frame(FN_ECHO, 0).substr(0, 20)},
        {"one byte", "\xC7"},
    };
    LogCapture quiet(ALOG_FATAL);
    for (auto& c : cases) {
        size_t before = counting.total.load();
        int fd = raw_connect();
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ssize_t(c.bytes.size()), ::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL));
        auto t0 = std::chrono::steady_clock::now();
        char buf[64];
        ssize_t r = ::recv(fd, buf, sizeof(buf), 0);
        int e = errno;
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // closed by the server (end of stream or reset), not the 5 s receive limit
        EXPECT_TRUE(r == 0 || (r < 0 && e == ECONNRESET)) << c.name << " r=" << r << " " << strerror(e);
        EXPECT_LT(secs, 4.0) << c.name;
        EXPECT_LE(counting.total.load() - before, 64u * 1024) << c.name;
        ::close(fd);
    }
    // No malformed request reached a handler.
    EXPECT_EQ(0, server.h.calls.load());

    // the server still serves
    Stub* stub = connect_stub();
    ASSERT_NE(nullptr, stub);
    uint64_t zero = 0;
    iovector req, resp;
    req.push_back({&zero, 8});
    // The same server answers a well-formed call afterwards: 8 body bytes plus the 8-byte sum.
    EXPECT_EQ(16, stub->do_call(FN_ECHO, &req, &resp, 10000000));
    delete stub;
}

TEST_F(Rpc, PeerThatNeverReadsIsCutByTheTimeLimit) {
    Server server(m_path, DEFAULT_MAX_REQUEST, 300000);
    ASSERT_NE(nullptr, server.srv);
    LogCapture quiet(ALOG_FATAL);
    int fd = raw_connect();
    ASSERT_GE(fd, 0);
    // Asks for a 64 MiB answer (67108864 bytes) and never reads. The socket buffer fills, the send
    // blocks until the 300 ms I/O limit, the handler counts one failure and the connection is
    // closed.
    std::string req = frame(FN_BIG, 8) + u64(64u << 20);
    ASSERT_EQ(ssize_t(req.size()), ::send(fd, req.data(), req.size(), MSG_NOSIGNAL));
    EXPECT_TRUE(wait_for([&] { return server.h.send_failures.load() == 1; }));
    EXPECT_TRUE(wait_for([&] { return server.h.closed.load() == 1; }));
    ::close(fd);
}

TEST_F(Rpc, PipelinedRequestsOfOneConnectionAreBounded) {
    // a peer that sends request after request and never reads an answer: each
    // request taken holds a coroutine (and its stack) until answered
    constexpr uint32_t LIMIT = 8;
    // 2000 FN_HOLD frames with empty bodies and tags 1 to 2000, far more than the limit of 8.
    constexpr int SENT = 2000;
    Server server(m_path, DEFAULT_MAX_REQUEST, DEFAULT_IO_TIMEOUT, nullptr, LIMIT);
    ASSERT_NE(nullptr, server.srv);
    int fd = raw_connect();
    ASSERT_GE(fd, 0);
    int other = raw_connect();
    ASSERT_GE(other, 0);
    // Non-blocking, so the send loop does not block when the server stops reading; it retries
    // until the 5 s limit.
    ASSERT_EQ(0, fcntl(fd, F_SETFL, O_NONBLOCK));
    std::string all;
    for (int i = 0; i < SENT; ++i) all += frame(FN_HOLD, 0, uint64_t(i + 1));
    size_t off = 0;
    Timeout limit(5ull * 1000 * 1000);
    while (off < all.size() && !limit.expired()) {
        ssize_t r = ::send(fd, all.data() + off, all.size() - off, MSG_NOSIGNAL);
        if (r > 0)
            off += size_t(r);
        else
            thread_usleep(Timeout(1000));
        // Once the limit is reached, the extra sleep gives the server time to take more if nothing
        // held it back.
        if (server.h.calls.load() >= int(LIMIT)) thread_usleep(Timeout(1000));
    }
    EXPECT_TRUE(wait_for([&] { return server.h.calls.load() >= int(LIMIT); }));
    thread_usleep(Timeout(200000));  // room to take more, had nothing held it back
    // The peak of concurrently held handlers must be exactly the limit.
    EXPECT_EQ(int(LIMIT), server.h.most_held.load());
    // the limit is the connection's: another one is still served at once
    std::string one = frame(FN_ECHO, 8, 9) + u64(0);
    ASSERT_EQ(ssize_t(one.size()), ::send(other, one.data(), one.size(), MSG_NOSIGNAL));
    char hdr[HEADER_SIZE];
    // A full answer header on the second connection shows it is served while the first is held at
    // its limit.
    EXPECT_EQ(ssize_t(HEADER_SIZE), ::recv(other, hdr, sizeof(hdr), MSG_WAITALL));
    // released, the held requests answer and the next ones are taken, a few at a time
    server.h.released = true;
    // After release, more than 16 calls shows the connection takes further requests, while the
    // peak stays at or below 8.
    EXPECT_TRUE(wait_for([&] { return server.h.calls.load() > int(2 * LIMIT); }));
    EXPECT_LE(server.h.most_held.load(), int(LIMIT));
    ::close(fd);
    ::close(other);
    // Both raw connections end up counted as closed.
    EXPECT_TRUE(wait_for([&] { return server.h.closed.load() == 2; }));
}

namespace {

// A fake server on one end of a socket pair: reads one request, writes the
// scripted answer (the request's tag replaces TAG_OF_REQUEST), then waits for
// the stub to close or shut its end.
constexpr uint64_t TAG_OF_REQUEST = ~0ull;

// Runs on an OS thread with blocking I/O and a 5 s receive limit, so a stub that never sends
// cannot hang the test.
struct FakeServer {
    int fd;
    std::string answer;
    uint64_t answer_tag;
    bool saw_shutdown = false;
    std::thread th;

    FakeServer(int fd_, std::string a, uint64_t tag) : fd(fd_), answer(std::move(a)), answer_tag(tag) {
        th = std::thread([this] { run(); });
    }
    void run() {
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        char hdr[HEADER_SIZE];
        if (::recv(fd, hdr, sizeof(hdr), MSG_WAITALL) != ssize_t(sizeof(hdr))) return;
        Header h;
        if (decode_header(hdr, sizeof(hdr), &h) < 0) return;
        std::string body(h.size, '\0');
        if (h.size && ::recv(fd, body.data(), h.size, MSG_WAITALL) != ssize_t(h.size)) return;
        // The tag is rewritten only when the scripted answer has a full header; the truncated
        // "header stalls" answer is sent as is.
        if (answer.size() >= HEADER_SIZE) {
            Header a;
            decode_header(answer.data(), HEADER_SIZE, &a);
            a.tag = answer_tag == TAG_OF_REQUEST ? h.tag : answer_tag;
            encode_header(a, answer.data());
        }
        if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) return;
        char c;
        // recv returning 0 means the stub shut or closed its end after the bad answer.
        saw_shutdown = ::recv(fd, &c, 1, 0) == 0;
    }
    void join() {
        if (th.joinable()) th.join();
    }
    // Joins before closing so run never uses a closed descriptor.
    ~FakeServer() {
        join();
        ::close(fd);
    }
};

}  // namespace

TEST_F(Rpc, HostileResponsesFailTheCallAndShutTheStream) {
    struct Case {
        const char* name;
        std::string answer;
        uint64_t tag;
    } cases[] = {
        {"bad magic", frame(FN_ECHO, 0, 0, HEADER_MAGIC ^ 2), TAG_OF_REQUEST},
        {"version 1", frame(FN_ECHO, 0, 0, HEADER_MAGIC, 1), TAG_OF_REQUEST},
        {"size 0xFFFFFFFF", frame(FN_ECHO, 0xFFFFFFFF), TAG_OF_REQUEST},
        {"size over the limit", frame(FN_ECHO, DEFAULT_MAX_RESPONSE + 1), TAG_OF_REQUEST},
        {"body stalls", frame(FN_ECHO, DEFAULT_MAX_RESPONSE) + "0123456789", TAG_OF_REQUEST},
        {"header stalls", frame(FN_ECHO, 0).substr(0, 30), TAG_OF_REQUEST},
        // its body is a well-formed answer for the caller: it must not be taken as one
        {"unknown tag", frame(FN_ECHO, HEADER_SIZE) + frame(FN_ECHO, 0, 1), 777},
    };
    LogCapture quiet(ALOG_FATAL);
    for (auto& c : cases) {
        int sv[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
        fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
        auto* stream = new net::KernelSocketStream(sv[0]);
        // 300 ms bounds the stall cases, well under the 4 s the test allows.
        stream->timeout(300000);
        Stub* stub = new_rpc_stub(stream, true);
        CountingAlloc counting;
        {
            FakeServer fake(sv[1], c.answer, c.tag);
            uint64_t zero = 0;
            // The response vector allocates through counting, so a large announced size would show
            // up in total.
            iovector req, resp(32, 8, counting.alloc());
            req.push_back({&zero, 8});
            auto t0 = std::chrono::steady_clock::now();
            errno = 0;
            EXPECT_EQ(-1, stub->do_call(FN_ECHO, &req, &resp, 10000000)) << c.name;
            double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            // Either errno is accepted; the call must fail quickly without allocating what the
            // header announced.
            EXPECT_TRUE(errno == ECONNRESET || errno == EFAULT) << c.name << " " << strerror(errno);
            EXPECT_LT(secs, 4.0) << c.name;
            EXPECT_LE(counting.total.load(), 64u * 1024) << c.name;
            // the stream is no longer usable: a second call fails without waiting
            iovector req2, resp2;
            req2.push_back({&zero, 8});
            // After a bad answer the stream is shut, so a second call fails without waiting.
            EXPECT_EQ(-1, stub->do_call(FN_ECHO, &req2, &resp2, 10000000)) << c.name;
            // the peer saw the stream shut while the stub still held it
            fake.join();
            EXPECT_TRUE(fake.saw_shutdown) << c.name;
            delete stub;
        }
    }
}

namespace {

// Returns 16 on success: 8 body bytes plus the 8-byte sum.
int echo_call(Stub* stub) {
    uint64_t zero = 0;
    iovector req, resp;
    req.push_back({&zero, 8});
    return stub->do_call(FN_ECHO, &req, &resp, 10000000);
}

// lstat does not follow links; matching inode and device tells whether the path still names the
// same file.
bool same_file(const std::string& path, const struct stat& st) {
    struct stat now;
    return ::lstat(path.c_str(), &now) == 0 && now.st_ino == st.st_ino && now.st_dev == st.st_dev;
}

}  // namespace

TEST_F(Rpc, SocketPathIsNeverTakenFromALiveServerNorRemovedOnceReplaced) {
    LogCapture quiet(ALOG_FATAL);
    auto first = std::make_unique<Server>(m_path);
    ASSERT_NE(nullptr, first->srv);
    // 1 means a live listener answers at the path.
    EXPECT_EQ(1, uds_path_alive(m_path.c_str()));

    // a live socket is refused, and keeps serving
    {
        Server second(m_path);
        EXPECT_EQ(nullptr, second.srv);
        EXPECT_EQ(EADDRINUSE, second.err);
    }
    Stub* stub = connect_stub();
    ASSERT_NE(nullptr, stub);
    EXPECT_EQ(16, echo_call(stub));

    // the path is replaced (a next server after a stale removal): the first one
    // must leave the new socket alone when it goes
    ASSERT_EQ(0, ::unlink(m_path.c_str()));
    auto next = std::make_unique<Server>(m_path);
    ASSERT_NE(nullptr, next->srv);
    struct stat st;
    ASSERT_EQ(0, ::lstat(m_path.c_str(), &st));
    // path_is_ours runs on the first server's own executor.
    first->ex.run_and_wait([&] { EXPECT_FALSE(first->srv->path_is_ours()); });
    delete stub;
    first.reset();
    EXPECT_TRUE(same_file(m_path, st));
    stub = connect_stub();
    ASSERT_NE(nullptr, stub);
    EXPECT_EQ(16, echo_call(stub));
    delete stub;

    // its own path goes with the server
    next.reset();
    // Deleting the server that owns the path removes it.
    EXPECT_NE(0, ::access(m_path.c_str(), F_OK));
}

TEST_F(Rpc, StalePathIsTakenOverAndOtherFilesAreRefused) {
    LogCapture quiet(ALOG_FATAL);
    // a socket file nobody listens on, as a killed server leaves it
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    strcpy(un.sun_path, m_path.c_str());
    ASSERT_EQ(0, ::bind(fd, (sockaddr*)&un, sizeof(un)));
    ::close(fd);
    EXPECT_EQ(0, uds_path_alive(m_path.c_str()));
    {
        Server server(m_path);
        ASSERT_NE(nullptr, server.srv);
        Stub* stub = connect_stub();
        ASSERT_NE(nullptr, stub);
        EXPECT_EQ(16, echo_call(stub));
        delete stub;
    }
    // a regular file is not a socket to take over
    FILE* f = fopen(m_path.c_str(), "w");
    ASSERT_NE(nullptr, f);
    fputs("keep", f);
    fclose(f);
    {
        Server server(m_path);
        EXPECT_EQ(nullptr, server.srv);
        EXPECT_EQ(EADDRINUSE, server.err);
    }
    struct stat st;
    ASSERT_EQ(0, ::lstat(m_path.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(Rpc, ListenerClosedBeforeWaitingForItsClients) {
    LogCapture quiet(ALOG_FATAL);
    Server server(m_path);
    ASSERT_NE(nullptr, server.srv);
    Stub* stub = connect_stub();
    ASSERT_NE(nullptr, stub);
    EXPECT_EQ(16, echo_call(stub));
    // close_listener removes the path and refuses new clients, yet the connected stub keeps being
    // served.
    server.ex.run_and_wait([&] { server.srv->close_listener(); });
    // no new client reaches it, and the path is free for a successor
    EXPECT_NE(0, ::access(m_path.c_str(), F_OK));
    EXPECT_EQ(nullptr, m_client->connect(m_path.c_str()));
    // the connected client is still served; waiting for it ends when it goes
    EXPECT_EQ(16, echo_call(stub));
    std::atomic<bool> stopped{false};
    // shutdown(false) blocks until the client goes, so it runs from an OS thread while this vCPU
    // keeps calling.
    std::thread waiter([&] {
        server.ex.run_and_wait([&] { server.sk->shutdown(false); });
        stopped = true;
    });
    thread_usleep(Timeout(100000));
    // After 100 ms the shutdown is still waiting for the open stub.
    EXPECT_FALSE(stopped.load());
    EXPECT_EQ(16, echo_call(stub));
    delete stub;
    EXPECT_TRUE(wait_for([&] { return stopped.load(); }));
    waiter.join();
}

TEST_F(Rpc, StubPoolConnectsAgainAfterAFailureAndAfterARecycle) {
    net::EndPoint key(net::IPAddr("127.0.0.1"), 8888);
    StubPool* pool = new_uds_stub_pool(m_path.c_str(), 30000000, 1000000, 5000000);
    {
        LogCapture log(ALOG_ERROR);
        errno = 0;
        // With no socket at the path, get_stub fails with ENOENT and logs the reason.
        EXPECT_EQ(nullptr, pool->get_stub(key, false));
        EXPECT_EQ(ENOENT, errno);
        EXPECT_TRUE(log.contains("Connect to unix domain socket failed"));
    }
    Server server(m_path);
    ASSERT_NE(nullptr, server.srv);
    Stub* a = pool->get_stub(key, false);
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(16, echo_call(a));
    EXPECT_EQ(0, pool->put_stub(key, false));
    // Each get or acquire returns the stub already pooled for the key and is matched by a put; the
    // final put with true recycles it and closes its connection.
    EXPECT_EQ(a, pool->get_stub(key, false));
    EXPECT_EQ(a, pool->acquire(key));
    EXPECT_EQ(0, pool->put_stub(key, false));
    EXPECT_EQ(0, pool->put_stub(key, true));
    // the recycled stub's connection ends; the next borrow connects anew
    EXPECT_TRUE(wait_for([&] { return server.h.closed.load() == 1; }));
    Stub* b = pool->get_stub(key, false);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(16, echo_call(b));
    EXPECT_EQ(0, pool->put_stub(key, false));
    // get_timeout reports the last value passed when the pool was made.
    EXPECT_EQ(5000000u, pool->get_timeout());
    delete pool;
    // Deleting the pool closes the second connection.
    EXPECT_TRUE(wait_for([&] { return server.h.closed.load() == 2; }));
}

TEST_F(Rpc, StopEndsIdleConnectionsPromptly) {
    // A 60 s I/O timeout on idle connections; shutdown(true) must still return in under 10 s.
    Server server(m_path, DEFAULT_MAX_REQUEST, 60ull * 1000 * 1000);
    ASSERT_NE(nullptr, server.srv);
    Stub* stub = connect_stub();
    ASSERT_NE(nullptr, stub);
    EXPECT_EQ(16, echo_call(stub));
    auto t0 = std::chrono::steady_clock::now();
    server.ex.run_and_wait([&] { server.sk->shutdown(true); });
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(secs, 10.0);
    EXPECT_EQ(1, server.h.closed.load());
    LogCapture quiet(ALOG_FATAL);
    EXPECT_EQ(-1, echo_call(stub));
    delete stub;
}

TEST_F(Rpc, PeerGoneWithManyCallsInFlightFailsEveryCaller) {
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
    fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    auto* stream = new net::KernelSocketStream(sv[0]);
    stream->timeout(30000000);
    Stub* stub = new_rpc_stub(stream, true);
    // 16 callers share one stub with no timeout. The peer answers one request, then closes after
    // 100 ms, so every other caller must fail instead of waiting forever.
    constexpr int CALLERS = 16;
    // the peer answers the first request it reads, then goes away
    std::thread peer([&] {
        char hdr[HEADER_SIZE];
        Header h;
        if (::recv(sv[1], hdr, sizeof(hdr), MSG_WAITALL) == ssize_t(sizeof(hdr)) &&
            decode_header(hdr, sizeof(hdr), &h) == 0) {
            std::string body(h.size, '\0');
            if (::recv(sv[1], body.data(), h.size, MSG_WAITALL) == ssize_t(h.size)) {
                // The answer has size 0 and the request's tag, so exactly one do_call returns 0,
                // which is what the callers count as ok.
                std::string answer = frame(FN_ECHO, 0, h.tag);
                // The empty body only consumes send's result; a failed send shows up as zero
                // callers counted ok.
                if (::send(sv[1], answer.data(), answer.size(), MSG_NOSIGNAL)) {
                }
            }
        }
        ::usleep(100000);
        ::close(sv[1]);
    });
    struct Ctx {
        Stub* stub;
        std::atomic<int>* ok;
        std::atomic<int>* failed;
    };
    std::atomic<int> ok{0}, failed{0};
    LogCapture quiet(ALOG_FATAL);
    Ctx ctx{stub, &ok, &failed};
    for (int i = 0; i < CALLERS; i++) {
        ASSERT_NE(nullptr, thread_create([](void* a) -> void* {
            auto* c = static_cast<Ctx*>(a);
            uint64_t v = 0;
            iovector req, resp;
            req.push_back({&v, 8});
            int r = c->stub->do_call(FN_ECHO, &req, &resp, Timeout::NEVER);
            (r == 0 ? *c->ok : *c->failed)++;
            return nullptr;
        }, &ctx));
    }
    EXPECT_TRUE(wait_for([&] { return ok.load() + failed.load() == CALLERS; }));
    EXPECT_EQ(1, ok.load());
    EXPECT_EQ(CALLERS - 1, failed.load());
    EXPECT_EQ(0, stub->get_queue_count());
    peer.join();
    delete stub;
}

TEST_F(Rpc, BodiesOf4GiBOrMoreAreRefusedNotTruncatedIntoTheSizeField) {
    Server server(m_path);
    ASSERT_NE(nullptr, server.srv);
    Stub* stub = connect_stub();
    ASSERT_NE(nullptr, stub);
    LogCapture log(ALOG_ERROR);
    {
        Reserved r;
        iovector req, resp;
        r.describe_5gib(req);
        // The request claims 5 GiB, more than the size field can hold; the stub must refuse it
        // before writing anything.
        ASSERT_EQ(5 * Reserved::SIZE, req.sum());
        EXPECT_EQ(-1, stub->do_call(FN_ECHO, &req, &resp, 10000000));
        EXPECT_TRUE(log.contains("toooo big"));
    }
    // Nothing reached the server, so the next echo call still frames correctly.
    EXPECT_EQ(0, server.h.calls.load());
    // nothing was sent: the stream still frames calls
    EXPECT_EQ(16, echo_call(stub));

    iovector req, resp;
    // Server side, the 5 GiB answer fails with EINVAL and the 2-byte "ok" that follows arrives
    // intact.
    ASSERT_EQ(2, stub->do_call(FN_HUGE, &req, &resp, 10000000));
    EXPECT_EQ("ok", gather(resp, 2));
    EXPECT_EQ(EINVAL, server.h.huge_errno.load());
    delete stub;
}
