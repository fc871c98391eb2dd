/*
 * Tests the HTTP client against a Python peer server, started once per suite, which reports its
 * port through a file in a temporary directory. The peer's /hits path reports how often a path was
 * requested, and the tests use it to count attempts. Helpers give a port where nothing listens,
 * count log lines, supply a body of fixed size, and fetch a body over a raw socket that bypasses
 * the client's pools. Cases cover keep-alive reuse, chunked parsing, deadlines, redirects, retry
 * and back-off rules, body framing, credentials across origins, and malformed answers.
 */
#include "zentho/net/http/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "../peers.h"
#include "client_fixture.h"
#include "log_capture.h"
#include "zentho/net/kernel_socket.h"
#include "zentho/thread/error_detail.h"

using namespace zentho;
using namespace zentho::net;
using namespace zentho::net::http;

namespace {

// Includes a chunk extension ";x=y", a one-byte chunk " " and a hex 10 (16-byte) chunk, so the
// decoded body is "hello 0123456789abcdef".
const std::string CHUNKED =
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
    "5\r\nhello\r\n1;x=y\r\n \r\n10\r\n0123456789abcdef\r\n0\r\n\r\n";

class HttpClient : public ClientFixture {
protected:
    // Suite-wide state shared by every test, set in SetUpTestSuite and freed in TearDownTestSuite.
    static inline peers::Process* server = nullptr;
    static inline int port = 0;
    static inline TempDir* dir = nullptr;

    static void SetUpTestSuite() {
        std::string script = std::string(KIV_SOURCE_DIR) + "/tests/cpp/zentho/net/http/peer_server.py";
        std::string py = peers::which("python3");
        ASSERT_FALSE(py.empty()) << "python3 missing: run tools/setup.sh";
        dir = new TempDir;
        // Zero means the peer never wrote its port, which the next line turns into a suite
        // failure.
        port = peers::start_reporting_port(server, {py, script}, dir->path() + "/port");
        ASSERT_NE(0, port) << "peer server did not start";
    }
    static void TearDownTestSuite() {
        delete server;
        delete dir;
    }
    std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

// A port on 127.0.0.1 where nothing listens.
uint16_t closed_port() {
    ISocketServer* gone = new_tcp_socket_server();
    // Port 0 lets the kernel choose a free port. Deleting the server afterwards leaves that port
    // with no listener.
    gone->bind(EndPoint(IPAddr("127.0.0.1"), 0));
    EndPoint ep;
    gone->getsockname(ep);
    delete gone;
    return ep.port;
}

size_t count_of(const std::string& text, const char* needle) {
    size_t n = 0;
    // Resumes one byte past each match, so overlapping matches each count.
    for (size_t p = 0; (p = text.find(needle, p)) != std::string::npos; p++) n++;
    return n;
}

// `left` bytes of 'z', then the end.
struct FillStream : fs::IStream {
    size_t left;
    explicit FillStream(size_t n) : left(n) {}
    int close() override { return 0; }
    // Returns at most left bytes: FillStream(10) read with n=4 gives 4, 4, 2, then 0 at the end.
    ssize_t read(void* buf, size_t n) override {
        n = std::min(n, left);
        memset(buf, 'z', n);
        left -= n;
        return n;
    }
    // Only read is supported; the client is expected to call nothing else.
    ssize_t readv(const struct iovec*, int) override { return -1; }
    ssize_t write(const void*, size_t) override { return -1; }
    ssize_t writev(const struct iovec*, int) override { return -1; }
};

// The body of a GET made with plain blocking calls on a connection of its
// own, outside the client and its pools.
std::string raw_get(int port, const std::string& path) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string in;
    if (connect(fd, (sockaddr*)&a, sizeof(a)) == 0) {
        std::string req = "GET " + path + " HTTP/1.1\r\nHost: peer\r\n\r\n";
        if (write(fd, req.data(), req.size()) == ssize_t(req.size())) {
            shutdown(fd, SHUT_WR);  // the peer ends the connection after its answer
            char buf[512];
            ssize_t n;
            while ((n = read(fd, buf, sizeof(buf))) > 0) in.append(buf, n);
        }
    }
    close(fd);
    // Drops the status line and headers. A failed connect or write yields "", as does an answer
    // with no header end.
    auto p = in.find("\r\n\r\n");
    return p == std::string::npos ? "" : in.substr(p + 4);
}

}  // namespace

TEST_F(HttpClient, KeepAliveReusesOneConnection) {
    // /conns reports the peer's count of accepted connections.
    std::string before;
    {
        Client::Operation op(Verb::GET, url("/conns"));
        ASSERT_EQ(0, client->call(&op));
        before = body(op);
    }
    for (int i = 0; i < 5; i++) {
        Client::Operation op(Verb::GET, url("/hello"));
        ASSERT_EQ(0, client->call(&op));
        EXPECT_EQ(200, op.status_code);
        EXPECT_EQ("hello", body(op));
    }
    Client::Operation op(Verb::GET, url("/conns"));
    ASSERT_EQ(0, client->call(&op));
    // An unchanged count after five calls means all of them went over the connection already open.
    EXPECT_EQ(before, body(op));  // no new connection was accepted
}

TEST_F(HttpClient, ChunkedAnswerCutAtEveryByteBoundary) {
    // Runs every cut position from 0 to the full length inclusive; the decoded body must be the
    // same whatever the position.
    for (size_t cut = 0; cut <= CHUNKED.size(); cut++) {
        Client::Operation op(Verb::GET, url("/chunked?cut=" + std::to_string(cut)));
        ASSERT_EQ(0, client->call(&op)) << cut;
        EXPECT_EQ("hello 0123456789abcdef", body(op)) << cut;
    }
}

TEST_F(HttpClient, PeerClosingAnIdleConnectionCostsNoRetry) {
    // The /idleclosed answer changes once the peer has closed the client's idle connection, so the
    // loop below waits for that change.
    std::string before = raw_get(port, "/idleclosed");
    {
        Client::Operation op(Verb::GET, url("/closeidle"));
        ASSERT_EQ(0, client->call(&op));
        EXPECT_EQ("bye soon", body(op));
    }
    // a loaded peer may close later than it meant to: wait for its close, not
    // for a time (on loopback the end of the connection has arrived with it)
    auto start = std::chrono::steady_clock::now();
    while (raw_get(port, "/idleclosed") == before && std::chrono::steady_clock::now() - start < std::chrono::seconds(20))
        thread_usleep(Timeout(10000));
    ASSERT_NE(before, raw_get(port, "/idleclosed"));
    Client::Operation op(Verb::GET, url("/hello"));
    // With no retries, a pooled connection the peer already closed must be noticed before sending,
    // or the call would fail.
    op.retry = 0;
    LogCapture cap(ALOG_ERROR);
    ASSERT_EQ(0, client->call(&op));
    EXPECT_EQ("hello", body(op));
    // No error may be logged, so the dead connection cost no failed attempt.
    EXPECT_EQ("", cap.text());
}

TEST_F(HttpClient, SlowAnswerHitsTheDeadline) {
    LogCapture quiet(ALOG_FATAL);
    // The third argument is a deadline of 150000 µs against an 800 ms delay; the bounds 140 to 700
    // ms show it ended near 150 ms.
    Client::Operation op(Verb::GET, url("/slow?ms=800"), 150000);
    uint64_t t0 = update_now();
    EXPECT_EQ(-1, client->call(&op));
    EXPECT_EQ(ETIMEDOUT, errno);
    uint64_t took = update_now() - t0;
    EXPECT_GE(took, 140000u);
    EXPECT_LT(took, 700000u);
    // the client timeout caps an operation without a deadline
    client->timeout(100000);
    Client::Operation op2(Verb::GET, url("/slow?ms=800"));
    EXPECT_EQ(-1, client->call(&op2));
    EXPECT_EQ(ETIMEDOUT, errno);
}

TEST_F(HttpClient, TrickledBodyCannotOutliveTheCallDeadline) {
    LogCapture quiet(ALOG_FATAL);
    // 100 bytes, one every 100 ms: the body takes ten times the call's second
    for (const char* framing : {"", "&chunked=1"}) {
        Client::Operation op(Verb::GET, url(std::string("/tricklebody?n=100&ms=100") + framing), 1000000);
        op.retry = 0;
        ASSERT_EQ(0, client->call(&op)) << framing;
        // The call returns once the headers arrive. The 20 s bound only keeps the loop from
        // running forever if the deadline does not stop the body.
        Drain d = drain_in_pieces(op, 20000000);
        EXPECT_EQ(-1, d.last) << framing << " read " << d.bytes;
        EXPECT_EQ(ETIMEDOUT, d.error) << framing;
        // ETIMEDOUT with fewer than 100 bytes read means the call's 1 s deadline also covers the
        // body reads.
        EXPECT_LT(d.bytes, 100u) << framing;
    }
}

TEST_F(HttpClient, Redirects) {
    struct Case {
        Verb verb;
        const char* path;
        uint16_t follow;
        int result, status;
        const char* body;
    } cases[] = {
        {Verb::POST, "/redirect?code=302&to=/echo", 8, 0, 200, "POST 0 KIVConnector"},
        {Verb::PUT, "/redirect?code=303&to=/echo", 8, 0, 200, "GET 0 KIVConnector"},
        {Verb::GET, "/redirect?code=307&to=/redirect%3Fcode%3D301%26to%3D/hello", 8, 0, 200, "hello"},
        {Verb::GET, "/redirect?code=301&to=/hello", 0, 0, 301, "moved"},
        {Verb::GET, "/redirect?code=304&to=/hello", 8, -1, 304, nullptr},
        {Verb::GET, "/redirect?code=302&to=/redirect?code=302", 1, -1, -1, nullptr},
    };
    LogCapture quiet(ALOG_FATAL);
    for (auto& c : cases) {
        Client::Operation op(c.verb, url(c.path));
        op.follow = c.follow;
        errno = 0;
        EXPECT_EQ(c.result, client->call(&op)) << c.path;
        EXPECT_EQ(c.status, op.status_code) << c.path;
        if (c.body) {
            EXPECT_EQ(c.body, body(op)) << c.path;
        }
        if (c.status == 304) {
            EXPECT_EQ(EINVAL, errno);
        }
    }
}

TEST_F(HttpClient, RefusedOnEveryAttemptMakesRetryPlusOneAttemptsWithoutSleeping) {
    LogCapture cap(ALOG_ERROR);
    Client::Operation op(Verb::GET, "http://127.0.0.1:" + std::to_string(closed_port()) + "/");
    // Retry 5 means 6 attempts, each logging "connection refused". Under 500 ms in total shows no
    // sleep between refusals.
    op.retry = 5;
    uint64_t t0 = update_now();
    EXPECT_EQ(-1, client->call(&op));
    EXPECT_LT(update_now() - t0, 500000u);
    std::string log = cap.text();
    EXPECT_EQ(6u, count_of(log, "connection refused"));
    EXPECT_NE(std::string::npos, log.find("connection failed"));
}

TEST_F(HttpClient, TransportFailuresBackOffZeroThenOneSecond) {
    // From 0 with true the back-off is 0. Otherwise 0 goes to 1000, 1000 to 3000, and 3000 to
    // 7000, each twice the last plus 1000.
    EXPECT_EQ(0u, next_backoff_ms(0, true));
    EXPECT_EQ(1000u, next_backoff_ms(0, false));
    EXPECT_EQ(3000u, next_backoff_ms(1000, false));
    EXPECT_EQ(7000u, next_backoff_ms(3000, false));
    // a peer that accepts and hangs up at once: every header receive fails
    ISocketServer* srv = new_tcp_socket_server();
    srv->bind(EndPoint(IPAddr("127.0.0.1"), 0));
    srv->listen();
    EndPoint ep;
    srv->getsockname(ep);
    int accepted = 0;
    // The handler only counts and returns without keeping the stream, so each connection ends at
    // once.
    srv->set_handler([](void* n, ISocketStream*) -> int { return ++*static_cast<int*>(n); }, &accepted);
    srv->start_loop();
    LogCapture quiet(ALOG_FATAL);
    Client::Operation op(Verb::GET, "http://127.0.0.1:" + std::to_string(ep.port) + "/");
    op.retry = 2;
    uint64_t t0 = update_now();
    EXPECT_EQ(-1, client->call(&op));
    uint64_t took = update_now() - t0;
    // Retry 2 gives 3 accepted connections. The sleeps of 0 and 1000 ms put the total between 1 s
    // and 2.5 s.
    EXPECT_EQ(3, accepted);
    EXPECT_GE(took, 1000000u);  // sleeps of 0 and 1000 ms
    EXPECT_LT(took, 2500000u);
    delete srv;
}

TEST_F(HttpClient, BodiesAndTheConflictingFramingRule) {
    FillStream src(100000);
    Client::Operation op(Verb::PUT, url("/echo"));
    op.req.headers.insert("Content-Length", "100000");
    op.body_stream = &src;
    ASSERT_EQ(0, client->call(&op));
    // /echo answers with the verb, the body length it received and the User-Agent.
    EXPECT_EQ("PUT 100000 KIVConnector", body(op));

    Client::Operation chunked(Verb::POST, url("/echo"));
    chunked.req.headers.insert("Transfer-Encoding", "chunked");
    // Returns the sum of both writes, 10 + 3 = 13, which the peer reports.
    chunked.body_writer = [](Request* r) { return r->write("0123456789", 10) + r->write("abc", 3); };
    ASSERT_EQ(0, client->call(&chunked));
    EXPECT_EQ("POST 13 KIVConnector", body(chunked));

    LogCapture cap(ALOG_ERROR);
    Client::Operation bad(Verb::PUT, url("/echo"));
    bad.req.headers.insert("Content-Length", "5");
    bad.req.headers.insert("Transfer-Encoding", "chunked");
    // Conflicting framing headers return 1, not -1, with no status code, errno EINVAL and a log
    // line.
    EXPECT_EQ(1, client->call(&bad));
    EXPECT_EQ(-1, bad.status_code);
    EXPECT_EQ(EINVAL, errno);
    EXPECT_TRUE(cap.contains("Content-Length and Transfer-Encoding conflicted"));
}

TEST_F(HttpClient, UnknownHostIsRefusedAndCommonHeadersAreSent) {
    client->common_headers().insert("User-Agent", "custom");  // the client's own one wins
    client->common_headers().insert("X-Common", "1");
    Client::Operation op(Verb::GET, url("/echo"));
    ASSERT_EQ(0, client->call(&op));
    EXPECT_EQ("GET 0 KIVConnector", body(op));
    // The common header is merged into the request's own headers, found here by its lower-case
    // name.
    EXPECT_EQ("1", op.req.headers["x-common"]);
    LogCapture quiet(ALOG_FATAL);
    // The .invalid top-level domain never resolves, so the call fails even with a retry.
    Client::Operation nx(Verb::GET, "http://no-such-host.invalid/");
    nx.retry = 1;
    EXPECT_EQ(-1, client->call(&nx));
}

namespace {

int hits(Client* client, const std::string& base, const std::string& path) {
    // Returns -1 if the call fails; atoi yields 0 for a body that is not a number.
    Client::Operation op(Verb::GET, base + "/hits?p=" + path);
    if (client->call(&op) != 0) return -1;
    std::string out;
    char buf[64];
    ssize_t n;
    while ((n = op.resp.read(buf, sizeof(buf))) > 0) out.append(buf, n);
    return atoi(out.c_str());
}

// Errnos meaning the request never reached the peer.
bool nothing_sent_errno(int e) { return e == ECONNREFUSED || e == EHOSTUNREACH || e == ENETUNREACH || e == ENOENT; }

}  // namespace

TEST_F(HttpClient, AfterDeliveryOnlyIdempotentVerbsAreRetried) {
    struct Case {
        Verb verb;
        int attempts;
    } cases[] = {{Verb::POST, 1}, {Verb::PATCH, 1}, {Verb::GET, 2}, {Verb::HEAD, 2}, {Verb::PUT, 2}, {Verb::DELETE, 2}};
    LogCapture quiet(ALOG_FATAL);
    std::string base = url("");
    for (auto& c : cases) {
        // /drop/<verb> takes the request and drops the connection without answering, so every
        // attempt counts as delivered.
        std::string path = "/drop/" + std::string(verb_str(c.verb));
        Client::Operation op(c.verb, base + path);
        op.retry = 1;
        errno = 0;
        EXPECT_EQ(-1, client->call(&op)) << verb_str(c.verb);
        // the object store layer retries a POST only on these: never after delivery
        EXPECT_FALSE(nothing_sent_errno(errno)) << verb_str(c.verb) << " " << errno;
        EXPECT_NE(0, errno);
        // With retry 1, POST and PATCH go once and the idempotent verbs go twice.
        EXPECT_EQ(c.attempts, hits(client, base, path)) << verb_str(c.verb);
    }
    // nothing sent: a POST is retried, and the errno says so
    LogCapture cap(ALOG_ERROR);
    Client::Operation op(Verb::POST, "http://127.0.0.1:" + std::to_string(closed_port()) + "/");
    op.retry = 2;
    EXPECT_EQ(-1, client->call(&op));
    EXPECT_EQ(ECONNREFUSED, errno);
    // A refused POST was never sent, so retry 2 gives 3 refusals and keeps ECONNREFUSED.
    EXPECT_EQ(3u, count_of(cap.text(), "connection refused"));
}

TEST_F(HttpClient, AnAnswerBeforeTheWholeBodyIsTheCallsAnswer) {
    // the server answers 403 from the head and closes with the body unread: the send fails
    // part way, and the answer waiting on the connection must be the call's, not a resend
    LogCapture quiet(ALOG_FATAL);
    std::string base = url("");
    static const std::string piece(1 << 20, 'b');
    constexpr int PIECES = 64;
    for (bool stream : {false, true}) {
        // 64 MiB, far more than the peer reads before it answers and closes.
        FillStream src(size_t(PIECES) << 20);
        Client::Operation op(Verb::PUT, base + "/refuse");
        op.req.headers.insert("Content-Length", std::to_string(size_t(PIECES) << 20));
        if (stream) {
            op.body_stream = &src;
        } else {
            op.body_writer = [](Request* r) {
                for (int i = 0; i < PIECES; i++)
                    if (r->write(piece.data(), piece.size()) < 0) return -1;
                return 0;
            };
        }
        // Succeeds with the 403 even though sending the body failed part way.
        ASSERT_EQ(0, client->call(&op)) << stream << " " << errno;
        EXPECT_EQ(403, op.status_code) << stream;
        EXPECT_EQ("refused", body(op)) << stream;
    }
    // One request per mode, so two hits: the failed send was never resent.
    EXPECT_EQ(2, hits(client, base, "/refuse"));
}

TEST_F(HttpClient, ConsumedBodyStreamIsNeverSentAgain) {
    LogCapture quiet(ALOG_FATAL);
    std::string base = url("");
    struct Case {
        const char* path;
        int result;
        const char* counted;  // a path and how often the peer saw it
        int seen;
        const char* body;
    } cases[] = {
        // a PUT may be retried after delivery, but not with a body that is gone
        {"/drop/body", -1, "/drop/body", 1, nullptr},
        // a 307 would need the body again
        {"/redirect?code=307&to=/drop/307", -1, "/drop/307", 0, nullptr},
        // a 303 drops it and goes on as a GET
        {"/redirect?code=303&to=/echo", 0, "/echo", 1, "GET 0 KIVConnector"},
    };
    for (auto& c : cases) {
        FillStream src(10);
        // Deadline of 5 s. Retry 2 would allow resends, but the stream is empty after the first
        // send.
        Client::Operation op(Verb::PUT, base + c.path, 5000000);
        op.req.headers.insert("Content-Length", "10");
        op.body_stream = &src;
        op.retry = 2;
        int before = hits(client, base, c.counted);
        ASSERT_EQ(c.result, client->call(&op)) << c.path;
        if (c.body) {
            EXPECT_EQ(c.body, body(op));
        }
        // Counts the hits made by this call alone, using the value taken before it.
        EXPECT_EQ(c.seen, hits(client, base, c.counted) - before) << c.path;
    }
}

// A signed request follows redirects within its origin only: elsewhere its
// signature is no good and its session token would go to whoever the
// Location names. The call fails at once, naming the Location.
TEST_F(HttpClient, CredentialsStayWithTheirOrigin) {
    struct Case {
        std::string to;
        const char* seen;  // null: not followed
    } cases[] = {
        {"/auth", "auth=1 token=1"},
        {url("/auth"), "auth=1 token=1"},
        // another host name for the same server is another origin
        {"http://localhost:" + std::to_string(port) + "/auth", nullptr},
        {"http://127.0.0.2:" + std::to_string(port) + "/auth", nullptr},
    };
    LogCapture quiet(ALOG_FATAL);
    std::string base = url("");
    // Each of the two token header names must keep credentials within their origin.
    for (const char* token : {"x-kiv-security-token", "x-amz-security-token"}) {
        for (auto& c : cases) {
            SCOPED_TRACE(std::string(token) + " " + c.to);
            int before = hits(client, base, "/auth");
            // The target is escaped so that it survives as one query value of the first URL.
            Client::Operation op(Verb::GET, url("/redirect?code=302&to=" + url_escape(c.to)));
            op.req.headers.insert("Authorization", "AWS4-HMAC-SHA256 secret");
            op.req.headers.insert(token, "token");
            // Clearing first means the detail checked below comes only from this call.
            clear_error_detail();
            errno = 0;
            if (c.seen) {
                ASSERT_EQ(0, client->call(&op));
                EXPECT_EQ(c.seen, body(op));
                continue;
            }
            EXPECT_EQ(-1, client->call(&op));
            EXPECT_EQ(EPERM, errno);
            EXPECT_TRUE(final_failure(EPERM));
            // The error detail must name the refused Location.
            EXPECT_NE(std::string::npos, error_detail(EPERM).find("Location: " + c.to)) << error_detail(EPERM);
            // An unchanged count shows the refused target was never requested.
            EXPECT_EQ(before, hits(client, base, "/auth"));
        }
    }
    // without credentials a redirect goes anywhere
    Client::Operation op(Verb::GET, url("/redirect?code=302&to=" + url_escape(cases[2].to)));
    ASSERT_EQ(0, client->call(&op));
    EXPECT_EQ("auth=0 token=0", body(op));
}

// An answer that breaks HTTP fails the call with the parser's reason (EPROTO)
// after one more try on a new connection: not retried to the deadline, and
// not reported as a time-out.
TEST_F(HttpClient, MalformedAnswersFailAtOnceWithTheirReason) {
    struct Case {
        const char* name;
        const char* reason;
    } cases[] = {
        {"long-line", "header larger than"},
        {"many-headers", "header larger than"},
        {"length-2-63", "Content-Length: 9223372036854775808"},
        {"length-negative", "Content-Length: -5"},
        {"length-twice", "Content-Length: 5, 7"},
        {"garbage-status", "invalid start line 'SSH-2.0-OpenSSH_9.2p1 garbage'"},
    };
    LogCapture quiet(ALOG_FATAL);
    std::string base = url("");
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = std::string("/malformed/") + c.name;
        for (Verb verb : {Verb::GET, Verb::PUT}) {
            int before = hits(client, base, path);
            // A deadline of 20 s and retry 5, yet exactly 2 attempts are expected.
            Client::Operation op(verb, base + path, 20000000);
            op.retry = 5;
            clear_error_detail();
            errno = 0;
            EXPECT_EQ(-1, client->call(&op));
            EXPECT_EQ(EPROTO, errno);
            EXPECT_TRUE(final_failure(errno));
            EXPECT_NE(std::string::npos, error_detail(EPROTO).find(c.reason)) << error_detail(EPROTO);
            // One try plus one on a new connection, whatever the retry count.
            EXPECT_EQ(2, hits(client, base, path) - before);
        }
        // a request that may not go twice goes once
        int before = hits(client, base, path);
        Client::Operation post(Verb::POST, base + path, 20000000);
        EXPECT_EQ(-1, client->call(&post));
        EXPECT_EQ(EPROTO, errno);
        // A POST is not sent again, so it hits the peer once.
        EXPECT_EQ(1, hits(client, base, path) - before);
    }
}
