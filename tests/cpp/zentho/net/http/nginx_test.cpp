// The client against nginx on loopback, over HTTP and HTTPS (test CA).
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../peers.h"
#include "client_fixture.h"
#include "log_capture.h"
#include "zentho/net/http/client.h"
#include "zentho/net/tls-stream.h"
#include "zentho/thread/executor.h"
#include "zentho/thread/sync.h"

using namespace zentho;
using namespace zentho::net;
using namespace zentho::net::http;

namespace {

// One nginx process serves every test of the suite from a temporary directory, using the test CA's
// certificates. The static members carry its ports, paths and expected content to the test bodies.
class Nginx : public ClientFixture {
protected:
    static inline peers::TestCA* ca = nullptr;
    static inline TempDir* dir = nullptr;
    static inline peers::Process* nginx = nullptr;
    static inline int http_port = 0, https_port = 0;
    // a port per burst case: a peer address no earlier connection left a session for
    static inline std::vector<int> burst_ports;
    // Kept in memory after being written to www/big.bin, so that full and ranged responses can be
    // compared byte for byte.
    static inline std::string big;

    static void SetUpTestSuite() {
        std::string bin = peers::which("nginx");
        ASSERT_FALSE(bin.empty()) << "nginx binary missing: run tools/setup.sh (Debian package nginx)";
        ca = new peers::TestCA;
        // SSL_CERT_FILE is OpenSSL's variable for the default CA file; it points at the CA that
        // signed good.pem, and TearDownTestSuite unsets it.
        setenv("SSL_CERT_FILE", ca->path("ca.pem").c_str(), 1);
        dir = new TempDir;
        const std::string d = dir->path();
        mkdir((d + "/www").c_str(), 0755);
        // Each of the 8 << 20 = 8388608 bytes depends on its offset, for example i = 8 gives (1048
        // >> 3) = 131. A range served from the wrong offset therefore compares unequal.
        big.resize(8 << 20);
        for (size_t i = 0; i < big.size(); i++) big[i] = char((i * 131) >> 3);
        std::ofstream(d + "/www/big.bin") << big;
        std::ofstream(d + "/www/small.txt") << "0123456789abcdefghijklmnopqrstuvwxyz";
        http_port = peers::free_port();
        https_port = peers::free_port();
        std::string burst_listen;
        // The number of burst ports must equal the number of cases in
        // ConnectionsOpenedAtOnceMakeOneFullHandshake, which asserts it.
        for (int i = 0; i < 2; i++) {
            burst_ports.push_back(peers::free_port());
            burst_listen += "    listen 127.0.0.1:" + std::to_string(burst_ports.back()) + " ssl;\n";
        }
        // Temp paths live in the directory, and keepalive_requests 10000 keeps connections open
        // across the keep-alive checks. /close sets keepalive_timeout 0, so nginx ends the
        // connection after answering. The second server logs, per request, its port, connection
        // serial, request number on that connection and $ssl_session_reused.
        std::ofstream conf(d + "/nginx.conf");
        conf << "worker_processes 1;\nuser root;\npid " << d << "/nginx.pid;\nerror_log " << d
             << "/error.log;\nevents { worker_connections 256; }\nhttp {\n"
             << "  access_log off;\n  client_body_temp_path " << d << "/tmp;\n  proxy_temp_path " << d
             << "/tmp;\n  fastcgi_temp_path " << d << "/tmp;\n  uwsgi_temp_path " << d << "/tmp;\n  scgi_temp_path "
             << d << "/tmp;\n  keepalive_requests 10000;\n"
             << "  server {\n    listen 127.0.0.1:" << http_port << ";\n    listen 127.0.0.1:" << https_port
             << " ssl;\n    listen 127.0.0.2:" << https_port << " ssl;\n    ssl_certificate " << ca->path("good.pem") << ";\n    ssl_certificate_key "
             << ca->path("good.key") << ";\n    root " << d << "/www;\n"
             << "    location = /moved { return 302 /small.txt; }\n"
             << "    location = /close { keepalive_timeout 0; try_files /small.txt =404; }\n  }\n"
             << "  log_format handshakes '$server_port $connection $connection_requests $ssl_session_reused';\n"
             << "  server {\n" << burst_listen << "    ssl_certificate " << ca->path("good.pem")
             << ";\n    ssl_certificate_key " << ca->path("good.key") << ";\n"
             << "    access_log " << d << "/handshakes.log handshakes;\n    root " << d << "/www;\n  }\n}\n";
        conf.close();
        // "daemon off;" keeps nginx in the foreground, so the Process child is nginx itself and
        // its SIGTERM on delete stops the server.
        nginx = new peers::Process({bin, "-p", d, "-c", d + "/nginx.conf", "-g", "daemon off;"}, d + "/stdout.log");
        ASSERT_TRUE(peers::wait_listening(http_port)) << "nginx did not start";
        ASSERT_TRUE(peers::wait_listening(https_port));
    }
    // nginx is stopped and waited for before its directory and the certificates it reads are
    // deleted.
    static void TearDownTestSuite() {
        delete nginx;
        delete dir;
        delete ca;
        unsetenv("SSL_CERT_FILE");
    }
    struct Handshakes {
        int full = 0, resumed = 0;
    };
    // What the server saw on port: each connection's first request tells how its handshake went.
    static Handshakes handshakes(int port, int connections) {
        Handshakes h;
        // The log line can be written after the client already has its answer, so the file is
        // reread whole up to 200 times, 10 ms apart. Polling stops once full plus resumed reaches
        // connections; if it never does, the short counts are returned and the caller's checks
        // fail.
        for (int i = 0; i < 200 && h.full + h.resumed < connections; i++) {
            if (i) usleep(10000);
            h = {};
            std::ifstream log(dir->path() + "/handshakes.log");
            std::string line;
            while (std::getline(log, line)) {
                std::istringstream in(line);
                int p = 0;
                std::string conn, requests, reused;
                in >> p >> conn >> requests >> reused;
                // Only a connection's first request is counted, so each connection counts once
                // however many requests it carried.
                if (p != port || requests != "1") continue;
                (reused == "r" ? h.resumed : h.full)++;
            }
        }
        return h;
    }
    static std::string url(bool tls, const std::string& path, const char* host = "localhost") {
        return std::string(tls ? "https://" : "http://") + host + ":" + std::to_string(tls ? https_port : http_port) + path;
    }
};

}  // namespace

TEST_F(Nginx, KeepAliveRangesRedirectsCloseAndLargeBodies) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        int port_local = -1;
        // Three requests in a row must leave from the same local port; the first sets port_local
        // and the next two are compared to it.
        for (int i = 0; i < 3; i++) {
            Client::Operation op(Verb::GET, url(tls, "/small.txt"));
            ASSERT_EQ(0, client->call(&op));
            EXPECT_EQ(200, op.status_code);
            EXPECT_EQ("0123456789abcdefghijklmnopqrstuvwxyz", body(op));
            // keep-alive: the same local port every time
            EndPoint local;
            op.resp.socket_stream()->getsockname(local);
            if (port_local >= 0) {
                EXPECT_EQ(port_local, local.port);
            }
            port_local = local.port;
        }
        {
            Client::Operation op(Verb::GET, url(tls, "/big.bin"));
            // The inclusive range 1000-1999 is 1000 bytes, which nginx answers with 206, while the
            // resource size is still the whole 8388608.
            op.req.headers.insert("Range", "bytes=1000-1999");
            ASSERT_EQ(0, client->call(&op));
            EXPECT_EQ(206, op.status_code);
            EXPECT_EQ(1000, op.resp.body_size());
            EXPECT_EQ(int64_t(big.size()), op.resp.resource_size());
            EXPECT_EQ(big.substr(1000, 1000), body(op));
        }
        {
            // nginx answers /moved with 302 to /small.txt, so status 200 and the small body mean
            // the client followed the redirect.
            Client::Operation op(Verb::GET, url(tls, "/moved"));
            ASSERT_EQ(0, client->call(&op));
            EXPECT_EQ(200, op.status_code);
            EXPECT_EQ("0123456789abcdefghijklmnopqrstuvwxyz", body(op));
        }
        {
            Client::Operation op(Verb::GET, url(tls, "/close"));
            ASSERT_EQ(0, client->call(&op));
            EXPECT_TRUE(op.resp.close_after_use());
            body(op);
        }
        {
            // EXPECT_TRUE rather than EXPECT_EQ, so that a failure does not print two 8 MiB
            // strings.
            Client::Operation op(Verb::GET, url(tls, "/big.bin"));
            ASSERT_EQ(0, client->call(&op));
            EXPECT_EQ(int64_t(big.size()), op.resp.body_size());
            EXPECT_TRUE(big == body(op));
        }
        {
            // HEAD carries no body, yet Content-Length still reports the full 8388608.
            Client::Operation op(Verb::HEAD, url(tls, "/big.bin"));
            ASSERT_EQ(0, client->call(&op));
            EXPECT_EQ(0, op.resp.body_size());
            EXPECT_EQ(int64_t(big.size()), op.resp.headers.content_length());
        }
    }
}

TEST_F(Nginx, HttpsToAnotherNameIsRefused) {
    // the certificate names localhost and 127.0.0.1, not 127.0.0.2
    LogCapture cap(ALOG_ERROR);
    Client::Operation ip(Verb::GET, url(true, "/small.txt", "127.0.0.2"));
    ip.retry = 0;
    EXPECT_EQ(-1, client->call(&ip));
    EXPECT_EQ(-1, ip.status_code);
    EXPECT_TRUE(cap.contains("TLS peer verification failed, host: 127.0.0.2 reason: IP address mismatch")) << cap.text();
}

TEST_F(Nginx, ConnectionsThePeerEndsAreReopenedByResumingTheSession) {
    // /close ends every connection after its answer, so each request makes a new one
    std::string reused;
    for (int i = 0; i < 3; i++) {
        Client::Operation op(Verb::GET, url(true, "/close"));
        ASSERT_EQ(0, client->call(&op));
        EXPECT_EQ(200, op.status_code);
        // One character per connection, 'r' when its TLS session was resumed and '.' otherwise.
        reused += tls_stream_session_reused(op.resp.socket_stream()) ? 'r' : '.';
        body(op);
    }
    // the first may resume a session an earlier test's connection left
    EXPECT_EQ("rr", reused.substr(1));
}

TEST_F(Nginx, ConnectionsOpenedAtOnceMakeOneFullHandshake) {
    // the first connection makes the full handshake, the others wait for its session and resume it
    struct Case {
        const char* name;
        int vcpus, per_vcpu;
    };
    // Both cases make n = 6 requests: 1 × 6, and 3 × 2 spread over three executors.
    const Case cases[] = {{"one vCPU", 1, 6}, {"three vCPUs", 3, 2}};
    ASSERT_EQ(std::size(cases), burst_ports.size());
    for (size_t c = 0; c < std::size(cases); c++) {
        const Case& k = cases[c];
        SCOPED_TRACE(k.name);
        const std::string u = "https://localhost:" + std::to_string(burst_ports[c]) + "/small.txt";
        std::vector<std::unique_ptr<Executor>> ex;
        std::vector<Client*> clients;
        for (int i = 0; i < k.vcpus; i++) {
            // Each executor gets its own Client, created through run_and_wait and deleted the same
            // way after the requests.
            ex.emplace_back(new Executor);
            clients.push_back(ex.back()->run_and_wait([] { return new_http_client(); }));
        }
        const int n = k.vcpus * k.per_vcpu;
        // every request keeps its connection until all have one, so none is reused
        Semaphore arrived(0), go(0);
        std::atomic<int> ok{0};
        std::vector<std::thread> callers;
        // Request i runs on executor i % vcpus and uses that executor's client, from its own
        // std::thread.
        for (int i = 0; i < n; i++)
            callers.emplace_back([&, i] {
                ex[i % k.vcpus]->run_and_wait([&] {
                    Client::Operation op(Verb::GET, u);
                    int r = clients[i % k.vcpus]->call(&op);
                    arrived.signal(1);
                    // Waits for the main thread's release, with the same 20000000 timeout the main
                    // thread uses to wait for all arrivals.
                    go.wait(1, Timeout(20000000));
                    if (r == 0 && op.status_code == 200 && body(op) == "0123456789abcdefghijklmnopqrstuvwxyz") ok++;
                });
            });
        // All n calls must have their answers before any is released; go.signal(n) then lets each
        // one read its body.
        EXPECT_EQ(0, arrived.wait(n, Timeout(20000000)));
        go.signal(n);
        for (auto& t : callers) t.join();
        for (int i = 0; i < k.vcpus; i++) ex[i]->run_and_wait([&] { delete clients[i]; });
        EXPECT_EQ(n, ok.load());
        Handshakes h = handshakes(burst_ports[c], n);
        // Over this port's connections, the expected result is exactly one full handshake and n -
        // 1 resumed ones.
        EXPECT_EQ(1, h.full);
        EXPECT_EQ(n - 1, h.resumed);
    }
}
