#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "peers.h"
#include "pool_fork.h"
#include "zentho/net/http/client.h"
#include "zentho/net/kernel_socket.h"
#include "zentho/net/pooled_socket.h"
#include "zentho/net/tls-stream.h"
#include "zentho/thread/current.h"
#include "zentho/thread/error_detail.h"
#include "zentho/thread/thread.h"

using namespace zentho;
using namespace zentho::net;

namespace {

class Tls : public ::testing::Test {
protected:
    static inline peers::TestCA* ca = nullptr;
    static void SetUpTestSuite() {
        ca = new peers::TestCA;
        setenv("SSL_CERT_FILE", ca->path("ca.pem").c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete ca;
        unsetenv("SSL_CERT_FILE");
    }
    void SetUp() override {
        ASSERT_FALSE(peers::which("openssl").empty()) << "openssl binary missing: run tools/setup.sh";
        ASSERT_EQ(0, init(INIT_EVENT_EPOLL));
    }
    void TearDown() override { fini(); }

    // s_server with the named certificate; extra arguments appended.
    std::unique_ptr<peers::Process> s_server(const std::string& cert, int& port, std::vector<std::string> extra = {}) {
        port = peers::free_port();
        std::vector<std::string> argv = {peers::which("openssl"), "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                         "-cert", ca->path(cert + ".pem"), "-key", ca->path(cert + ".key"), "-www", "-quiet"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        auto p = std::make_unique<peers::Process>(argv);
        EXPECT_TRUE(peers::wait_listening(port)) << "openssl s_server did not start";
        return p;
    }

    static std::string slurp(const std::string& p) {
        std::ifstream in(p);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // Our own TLS server on 127.0.0.1 with the "good" certificate, accepting; null on failure.
    static ISocketServer* own_server(ISocketServer::Handler handler, TLSContext** sctx, EndPoint* ep) {
        std::string cert = slurp(ca->path("good.pem")), key = slurp(ca->path("good.key"));
        *sctx = new_tls_context(cert.c_str(), key.c_str(), nullptr, 0);
        if (!*sctx) return nullptr;
        ISocketServer* srv = new_tls_server(*sctx, new_tcp_socket_server(), true);
        if (srv->bind(EndPoint(IPAddr("127.0.0.1"), 0)) != 0 || srv->listen() != 0) {
            delete srv;
            return nullptr;
        }
        srv->getsockname(*ep);
        srv->set_handler(handler, nullptr);
        if (srv->start_loop() != 0) {
            delete srv;
            return nullptr;
        }
        return srv;
    }

    // GET / through TLS to host; returns the first bytes of the answer or "" on failure.
    static std::string get(int port, const char* host, TLSContext* ctx) {
        auto* tcp = new_tcp_socket_client();
        auto* client = new_tls_client(ctx, tcp, true);
        auto* s = client->connect(EndPoint(IPAddr("127.0.0.1"), port));
        std::string out;
        if (s) {
            s->timeout(5000000);
            EXPECT_EQ(0, tls_stream_set_hostname(s, host));
            const char req[] = "GET / HTTP/1.0\r\n\r\n";
            if (s->write(req, sizeof(req) - 1) == ssize_t(sizeof(req) - 1)) {
                char buf[64];
                ssize_t n = s->read(buf, 15);
                if (n > 0) out.assign(buf, n);
            }
            delete s;
        }
        delete client;
        return out;
    }
};

}  // namespace

TEST_F(Tls, HandshakeWithTrustedCertificateByNameAndAddress) {
    int port;
    auto srv = s_server("good", port);
    TLSContext* ctx = new_tls_context(nullptr, nullptr, nullptr, 2);
    ASSERT_NE(nullptr, ctx);
    EXPECT_EQ("HTTP/1.0 200 ok", get(port, "localhost", ctx));
    EXPECT_EQ("HTTP/1.0 200 ok", get(port, "127.0.0.1", ctx));
    delete ctx;
}

TEST_F(Tls, ServerNameIndicationReachesThePeer) {
    int port;
    // the default certificate names other.example; only the server name "localhost" gets the good
    // one, so a handshake that verifies proves the name was sent
    auto srv = s_server("wrong", port,
                        {"-servername", "localhost", "-servername_fatal", "-cert2", ca->path("good.pem"), "-key2",
                         ca->path("good.key")});
    TLSContext* ctx = new_tls_context(nullptr, nullptr, nullptr, 2);
    EXPECT_EQ("HTTP/1.0 200 ok", get(port, "localhost", ctx));
    LogCapture quiet(ALOG_FATAL);
    // another name draws the fatal alert
    EXPECT_EQ("", get(port, "other.example", ctx));
    delete ctx;
}

TEST_F(Tls, WrongNameAndUnknownCaAreRefusedWithOneLine) {
    struct Case {
        const char* cert;
        const char* host;
        const char* reason;
    } cases[] = {
        {"wrong", "localhost", "hostname mismatch"},
        {"good", "other.example", "hostname mismatch"},
        {"stranger", "localhost", "unable to get local issuer certificate"},
    };
    for (auto& c : cases) {
        int port;
        auto srv = s_server(c.cert, port);
        TLSContext* ctx = new_tls_context(nullptr, nullptr, nullptr, 0);
        LogCapture cap(ALOG_ERROR);
        EXPECT_EQ("", get(port, c.host, ctx)) << c.cert;
        std::string log = cap.text();
        size_t lines = std::count(log.begin(), log.end(), '\n');
        EXPECT_EQ(1u, lines) << log;
        EXPECT_NE(std::string::npos, log.find(std::string("host: ") + c.host)) << log;
        EXPECT_NE(std::string::npos, log.find(c.reason)) << log;
        delete ctx;
    }
}

TEST_F(Tls, ContextLoadsCertificateAndKey) {
    std::string cert = slurp(ca->path("good.pem")), key = slurp(ca->path("good.key"));
    TLSContext* ok = new_tls_context(cert.c_str(), key.c_str(), nullptr, 0);
    EXPECT_NE(nullptr, ok);
    delete ok;
    LogCapture quiet(ALOG_FATAL);
    std::string other = slurp(ca->path("wrong.key"));
    EXPECT_EQ(nullptr, new_tls_context(cert.c_str(), other.c_str(), nullptr, 0));  // key does not match
    EXPECT_EQ(nullptr, new_tls_context("not a pem", nullptr, nullptr, 0));
    EXPECT_EQ(nullptr, new_tls_stream(nullptr, nullptr, SecurityRole::Client, false));
    EXPECT_EQ(EINVAL, errno);
}

TEST_F(Tls, OwnServerAndClientTalkOverTls) {
    TLSContext* sctx = nullptr;
    EndPoint ep;
    ISocketServer* srv = own_server([](void*, ISocketStream* s) -> int {
        char buf[5];
        if (s->read(buf, 5) != 5) return -1;
        return s->write(buf, 5) == 5 ? 0 : -1;
    }, &sctx, &ep);
    ASSERT_NE(nullptr, srv);
    TLSContext* cctx = new_tls_context(nullptr, nullptr, nullptr, 2);
    auto* client = new_tls_client(cctx, new_tcp_socket_client(), true);
    auto* s = client->connect(ep);
    ASSERT_NE(nullptr, s);
    ASSERT_EQ(0, tls_stream_set_hostname(s, "localhost"));
    EXPECT_EQ(5, s->write("hello", 5));
    char buf[5];
    EXPECT_EQ(5, s->read(buf, 5));
    EXPECT_EQ("hello", std::string(buf, 5));
    delete s;
    delete client;
    delete cctx;
    delete srv;
    delete sctx;
}

TEST_F(Tls, ReconnectsResumeTheSessionKeptForTheirTrustNameAndPeer) {
    // s_server -www ends every connection after its page, which says whether the
    // session was new or resumed
    int port;
    auto srv = s_server("good", port);
    // "New" or "Reused" as the server saw it, then "+" when the client says it resumed
    auto visit = [&](TLSContext* ctx, const char* host) {
        auto* client = new_tls_client(ctx, new_tcp_socket_client(), true);
        ISocketStream* s = client->connect(EndPoint(IPAddr("127.0.0.1"), port));
        std::string page, out = "failed";
        if (s) {
            s->timeout(5000000);
            const char req[] = "GET / HTTP/1.0\r\n\r\n";
            char buf[4096];
            ssize_t n;
            if (tls_stream_set_hostname(s, host) == 0 && s->write(req, sizeof(req) - 1) == ssize_t(sizeof(req) - 1))
                while ((n = s->read(buf, sizeof(buf))) > 0) page.append(buf, n);
            out = page.find("\nReused, ") != std::string::npos ? "Reused"
                  : page.find("\nNew, ") != std::string::npos ? "New"
                                                              : "no page";
            if (tls_stream_session_reused(s)) out += "+";
            delete s;
        }
        delete client;
        return out;
    };
    // the same CA under another name: a trust of its own
    std::string copy = ca->path("ca-copy.pem");
    std::ofstream(copy) << slurp(ca->path("ca.pem"));
    for (int version : {2, 0}) {  // TLS 1.2 (session ids and tickets) and 1.3 (tickets after the handshake)
        SCOPED_TRACE(version);
        TLSContext* ctx = new_tls_context(nullptr, nullptr, nullptr, version);
        TLSContext* same = new_tls_context(nullptr, nullptr, nullptr, version);
        setenv("SSL_CERT_FILE", copy.c_str(), 1);
        TLSContext* other = new_tls_context(nullptr, nullptr, nullptr, version);
        setenv("SSL_CERT_FILE", ca->path("ca.pem").c_str(), 1);
        EXPECT_EQ("New", visit(ctx, "localhost"));
        EXPECT_EQ("Reused+", visit(ctx, "localhost"));
        EXPECT_EQ("Reused+", visit(ctx, "localhost"));
        // another name at the same address is verified afresh
        EXPECT_EQ("New", visit(ctx, "127.0.0.1"));
        EXPECT_EQ("Reused+", visit(ctx, "127.0.0.1"));
        // a context that trusts the same (another vCPU's) resumes; one that trusts otherwise does not
        EXPECT_EQ("Reused+", visit(same, "localhost"));
        EXPECT_EQ("New", visit(other, "localhost"));
        delete other;
        delete same;
        delete ctx;
    }
}

TEST_F(Tls, ForkedChildLetsGoOfInheritedSessions) {
    // A pooled TLS session handed to a forked child would be one stream for two
    // processes; dropping it there must not speak either (a close_notify would
    // end the parent's session).
    static int accepted;
    accepted = 0;
    TLSContext* sctx = nullptr;
    EndPoint ep;
    ISocketServer* srv = own_server([](void*, ISocketStream* s) -> int {
        accepted++;
        char buf[2];
        for (;;) {
            ssize_t n = s->read(buf, 2);
            if (n <= 0 || s->write(buf, n) != n) return 0;
        }
    }, &sctx, &ep);
    ASSERT_NE(nullptr, srv);
    TLSContext* cctx = new_tls_context(nullptr, nullptr, nullptr, 2);
    auto* pool = new_tcp_socket_pool(new_tls_client(cctx, new_tcp_socket_client(), true), UINT64_MAX, true);
    pool_fork::check(pool, ep);
    EXPECT_EQ(2, accepted);
    delete pool;
    delete cctx;
    delete srv;
    delete sctx;
}

TEST_F(Tls, ConnectionsOpenedAtOnceResumeTheFirstOnesSession) {
    // the server tells each connection's handshake: full or resumed
    static std::string seen;
    TLSContext* sctx = nullptr;
    EndPoint ep;
    ISocketServer* srv = own_server([](void*, ISocketStream* s) -> int {
        char buf[2];
        if (s->read(buf, 2) != 2) return 0;
        seen += tls_stream_session_reused(s) ? 'r' : 'F';
        if (s->write(buf, 2) != 2) return 0;
        while (s->read(buf, 2) > 0) {
        }
        return 0;
    }, &sctx, &ep);
    ASSERT_NE(nullptr, srv);
    constexpr int N = 5;
    for (int version : {2, 0}) {  // TLS 1.2 keeps the session at the handshake's end, 1.3 with the first data
        SCOPED_TRACE(version);
        seen.clear();
        TLSContext* ctx = new_tls_context(nullptr, nullptr, nullptr, version);
        auto* client = new_tls_client(ctx, new_tcp_socket_client(), true);
        struct Conn {
            ISocketClient* client;
            EndPoint ep;
            bool ok = false;
            ISocketStream* s = nullptr;
        };
        std::vector<Conn> conns(N, Conn{client, ep});
        std::vector<Thread*> ths;
        for (auto& c : conns)
            ths.push_back(thread_create([](void* arg) -> void* {
                auto* c = static_cast<Conn*>(arg);
                c->s = c->client->connect(c->ep);
                if (!c->s) return nullptr;
                c->s->timeout(5000000);
                char buf[2];
                c->ok = tls_stream_set_hostname(c->s, "localhost") == 0 && c->s->write("hi", 2) == 2 &&
                        c->s->read(buf, 2) == 2;
                return nullptr;
            }, &c));
        for (auto* th : ths) thread_set_joinable(th);
        for (auto* th : ths) thread_join(th);
        // every connection stays open until all have been made, so each is a handshake of its own
        for (auto& c : conns) {
            EXPECT_TRUE(c.ok);
            delete c.s;
        }
        std::string sorted = seen;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ("Frrrr", sorted);
        delete client;
        delete ctx;
    }
    delete srv;
    delete sctx;
}

TEST_F(Tls, ConnectionsWaitingForAFirstHandshakeThatNeverEndsGiveUpWithinTheirTimeout) {
    // a peer that takes connections and never answers
    int port = 0;
    int fd = peers::bound_loopback_socket(&port);
    ASSERT_LE(0, fd);
    ASSERT_EQ(0, listen(fd, 16));
    EndPoint ep(IPAddr("127.0.0.1"), port);
    TLSContext* ctx = new_tls_context(nullptr, nullptr, nullptr, 2);
    auto* client = new_tls_client(ctx, new_tcp_socket_client(), true);
    struct Conn {
        ISocketClient* client;
        EndPoint ep;
        int r = 0, err = 0;
        uint64_t took = 0;
    };
    constexpr int N = 4;
    constexpr uint64_t TIMEOUT_US = 600000;
    std::vector<Conn> conns(N, Conn{client, ep});
    std::vector<Thread*> ths;
    for (auto& c : conns)
        ths.push_back(thread_create([](void* arg) -> void* {
            auto* c = static_cast<Conn*>(arg);
            ISocketStream* s = c->client->connect(c->ep);
            if (!s) return nullptr;
            s->timeout(TIMEOUT_US);
            uint64_t t0 = update_now();
            tls_stream_set_hostname(s, "localhost");
            c->r = tls_stream_handshake(s);
            c->err = errno;
            c->took = update_now() - t0;
            delete s;
            return nullptr;
        }, &c));
    for (auto* th : ths) thread_set_joinable(th);
    for (auto* th : ths) thread_join(th);
    for (auto& c : conns) {
        EXPECT_EQ(-1, c.r);
        EXPECT_EQ(ETIMEDOUT, c.err);
        // the wait for another's handshake counts within the stream's own timeout, not before it
        EXPECT_LT(c.took, TIMEOUT_US * 3 / 2);
    }
    delete client;
    delete ctx;
    close(fd);
}

TEST_F(Tls, PooledConnectionWithBytesLeftInItsTlsLayerIsNotHandedOutAgain) {
    // Bytes behind an answer belong to no later one. Over plain TCP they stay in
    // the socket, where the pool sees them; over TLS they may sit in the TLS
    // layer (the rest of the answer's record, or read ahead) where a poll does not.
    TLSContext* sctx = nullptr;
    EndPoint ep;
    ISocketServer* srv = own_server([](void*, ISocketStream* s) -> int {
        char req[5];
        while (s->read(req, 5) == 5) {
            // "more\n": the answer and four bytes nobody asked for, in one record;
            // "late\n": the same in a record of their own
            std::string ask(req, 5);
            std::string answer = ask == "more\n" ? "pongJUNK" : "pong";
            if (s->write(answer.data(), answer.size()) != ssize_t(answer.size())) return -1;
            if (ask == "late\n" && s->write("JUNK", 4) != 4) return -1;
        }
        return 0;
    }, &sctx, &ep);
    ASSERT_NE(nullptr, srv);
    TLSContext* cctx = new_tls_context(nullptr, nullptr, nullptr, 2);
    auto* pool = new_tcp_socket_pool(new_tls_client(cctx, new_tcp_socket_client(), true), UINT64_MAX, true);
    struct Case {
        const char* request;
        bool next_reuses;
    } cases[] = {{"ping\n", true}, {"more\n", false}, {"ping\n", true}, {"late\n", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        auto* s = static_cast<PooledTCPSocketStream*>(pool->connect(ep, "localhost"));
        ASSERT_NE(nullptr, s);
        s->timeout(5000000);
        if (!s->reused()) {
            ASSERT_EQ(0, tls_stream_set_hostname(s, "localhost"));
        }
        char buf[4];
        ASSERT_EQ(5, s->write(c.request, 5));
        thread_usleep(Timeout(20000));  // the whole answer has come
        ASSERT_EQ(4, s->read(buf, 4));
        EXPECT_EQ("pong", std::string(buf, 4));
        delete s;
        // the next request's answer is its own, on whichever connection
        auto* t = static_cast<PooledTCPSocketStream*>(pool->connect(ep, "localhost"));
        ASSERT_NE(nullptr, t);
        t->timeout(5000000);
        EXPECT_EQ(c.next_reuses, t->reused());
        if (!t->reused()) {
            ASSERT_EQ(0, tls_stream_set_hostname(t, "localhost"));
        }
        ASSERT_EQ(5, t->write("ping\n", 5));
        ASSERT_EQ(4, t->read(buf, 4));
        EXPECT_EQ("pong", std::string(buf, 4));
        delete t;
    }
    delete pool;
    delete cctx;
    delete srv;
    delete sctx;
}

TEST_F(Tls, ContextsThatTrustTheSameReadTheTrustFileOnce) {
    // Every vCPU's dialer makes a context, in every forked worker again; a
    // system's bundle takes tens of milliseconds to read. Shown here by a trust
    // file emptied after the first context read it: those made later still trust
    // what it held, in this process and in a child forked from it.
    int port;
    auto srv = s_server("good", port);
    std::string file = ca->path("ca-once.pem");
    std::ofstream(file) << slurp(ca->path("ca.pem"));
    setenv("SSL_CERT_FILE", file.c_str(), 1);
    TLSContext* first = new_tls_context(nullptr, nullptr, nullptr, 2);
    std::ofstream(file, std::ios::trunc).close();
    TLSContext* later = new_tls_context(nullptr, nullptr, nullptr, 2);
    setenv("SSL_CERT_FILE", ca->path("ca.pem").c_str(), 1);
    // the later first, and another name in the child: a resumed session is not verified again
    EXPECT_EQ("HTTP/1.0 200 ok", get(port, "localhost", later));
    EXPECT_EQ("HTTP/1.0 200 ok", get(port, "localhost", first));
    pid_t pid = fork();
    if (pid == 0) {
        setenv("SSL_CERT_FILE", file.c_str(), 1);
        TLSContext* child = new_tls_context(nullptr, nullptr, nullptr, 2);
        _exit(get(port, "127.0.0.1", child) == "HTTP/1.0 200 ok" ? 0 : 2);
    }
    ASSERT_LT(0, pid);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    delete later;
    delete first;
}

namespace {
// GET / over https through the HTTP client: 0, or -1 with errno.
int https_get(int port, const char* host, uint64_t timeout_us = 10000000) {
    auto* client = http::new_http_client();
    http::Client::Operation op(http::Verb::GET, std::string("https://") + host + ":" + std::to_string(port) + "/",
                               timeout_us);
    clear_error_detail();
    errno = 0;
    int r = client->call(&op);
    int e = errno;
    if (r == 0 && op.status_code != 200) r = -1, e = EIO;
    delete client;
    errno = e;
    return r;
}
}  // namespace

// TLS 1.2 and 1.3 are spoken (1.3 preferred); an older peer, a certificate
// that does not verify, or a peer that does not speak TLS fails the call at
// once (one handshake, no retries) with the reason in the error.
TEST_F(Tls, HttpsCallsSpeakTls12And13AndFailAtOnceWithTheHandshakesReason) {
    struct Case {
        const char* name;
        const char* cert;
        std::vector<std::string> args;
        int err;  // 0: the call succeeds
        const char* reason;
    } cases[] = {
        {"TLS 1.3 only", "good", {"-tls1_3"}, 0, nullptr},
        {"TLS 1.2 only", "good", {"-tls1_2"}, 0, nullptr},
        {"TLS 1.1 only", "good", {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, EPROTO, "protocol version"},
        {"TLS 1.0 only", "good", {"-tls1", "-cipher", "DEFAULT@SECLEVEL=0"}, EPROTO, "protocol version"},
        {"wrong name", "wrong", {}, TLS_VERIFY_FAILED, "hostname mismatch"},
        {"expired", "expired", {}, TLS_VERIFY_FAILED, "certificate has expired"},
    };
    ca->wait_expired();
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        int port;
        auto srv = s_server(c.cert, port, c.args);
        LogCapture cap(ALOG_ERROR);
        int r = https_get(port, "localhost");
        int e = errno;
        if (!c.err) {
            EXPECT_EQ(0, r) << cap.text();
            continue;
        }
        EXPECT_EQ(-1, r);
        EXPECT_EQ(c.err, e);
        EXPECT_TRUE(http::final_failure(e));
        EXPECT_NE(std::string::npos, error_detail(e).find(c.reason)) << error_detail(e) << "\n" << cap.text();
        // one handshake: the first failure is the call's
        std::string log = cap.text();
        size_t dials = 0;
        for (size_t p = 0; (p = log.find("connection failed, ssl : 1", p)) != std::string::npos; p++) dials++;
        EXPECT_EQ(1u, dials) << log;
    }
}

// An https:// endpoint whose port speaks plain HTTP (its answer to the
// handshake is an HTTP error page) fails at once, saying so.
TEST_F(Tls, PlainHttpPortBehindAnHttpsEndpointFailsAtOnce) {
    ISocketServer* srv = new_tcp_socket_server();
    ASSERT_EQ(0, srv->bind(EndPoint(IPAddr("127.0.0.1"), 0)));
    ASSERT_EQ(0, srv->listen());
    EndPoint ep;
    srv->getsockname(ep);
    static int accepted;
    accepted = 0;
    // as a web server does with bytes that are no request line
    srv->set_handler(
        [](void*, ISocketStream* s) -> int {
            accepted++;
            char buf[512];
            s->recv(buf, sizeof(buf));
            const char page[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            s->write(page, sizeof(page) - 1);
            return 0;
        },
        nullptr);
    ASSERT_EQ(0, srv->start_loop());
    LogCapture cap(ALOG_ERROR);
    EXPECT_EQ(-1, https_get(ep.port, "localhost"));
    EXPECT_EQ(EPROTO, errno);
    EXPECT_NE(std::string::npos, error_detail(EPROTO).find("did not answer TLS (it answered plain HTTP)"))
        << error_detail(EPROTO);
    EXPECT_EQ(1, accepted);
    delete srv;
}
