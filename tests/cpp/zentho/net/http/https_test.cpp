// The client over TLS against a peer whose records the test controls.
#include <gtest/gtest.h>

#include <string>

#include "../peers.h"
#include "client_fixture.h"
#include "log_capture.h"
#include "zentho/net/http/client.h"

using namespace zentho;
using namespace zentho::net;
using namespace zentho::net::http;

namespace {

// Shares one TLS peer, its test CA and a temp directory across every test in the suite through
// static members, so each test only builds URLs against `port`.
class Https : public ClientFixture {
protected:
    static inline peers::TestCA* ca = nullptr;
    static inline TempDir* dir = nullptr;
    static inline peers::Process* peer = nullptr;
    static inline int port = 0;

    static void SetUpTestSuite() {
        std::string script = std::string(KIV_SOURCE_DIR) + "/tests/cpp/zentho/net/http/tls_peer.py";
        std::string py = peers::which("python3");
        ASSERT_FALSE(py.empty()) << "python3 missing: run tools/setup.sh";
        ca = new peers::TestCA;
        // Points SSL_CERT_FILE at the test CA so the client can verify the peer's chain; teardown
        // unsets it again.
        setenv("SSL_CERT_FILE", ca->path("ca.pem").c_str(), 1);
        dir = new TempDir;
        // the certificate names localhost only, not its address
        port = peers::start_reporting_port(peer, {py, script, ca->path("nameonly.pem"), ca->path("nameonly.key")},
                                           dir->path() + "/port");
        // A port of 0 means the peer never reported one through the file in `dir`, so every later
        // test would fail against nothing.
        ASSERT_NE(0, port) << "TLS peer did not start";
    }
    // Deletes the peer before the directory it reported its port into, and the CA last.
    static void TearDownTestSuite() {
        delete peer;
        delete dir;
        delete ca;
        unsetenv("SSL_CERT_FILE");
    }
    std::string url(const char* host, const std::string& path) {
        return std::string("https://") + host + ":" + std::to_string(port) + path;
    }
};

}  // namespace

TEST_F(Https, PooledConnectionServesOnlyTheNameItWasVerifiedFor) {
    for (int i = 0; i < 2; i++) {
        Client::Operation op(Verb::GET, url("localhost", "/hello"), 5000000);
        ASSERT_EQ(0, client->call(&op));
        EXPECT_EQ("hello", body(op));
    }
    // same address and port, but a name the certificate does not carry
    LogCapture cap(ALOG_ERROR);
    Client::Operation op(Verb::GET, url("127.0.0.1", "/hello"), 5000000);
    op.retry = 0;
    EXPECT_EQ(-1, client->call(&op));
    EXPECT_TRUE(cap.contains("TLS peer verification failed")) << cap.text();
}

// Elapsed time must fall between 90% of the 1000000 timeout and three times it, so the call ends
// on its deadline rather than when the slow record completes.
TEST_F(Https, RecordTrickledByteByByteCannotOutliveTheDeadline) {
    LogCapture quiet(ALOG_FATAL);
    Client::Operation op(Verb::GET, url("localhost", "/trickle"), 1000000);
    op.retry = 0;
    uint64_t t0 = update_now();
    EXPECT_EQ(-1, client->call(&op));
    EXPECT_EQ(ETIMEDOUT, errno);
    uint64_t took = update_now() - t0;
    EXPECT_GE(took, 900000u);
    EXPECT_LT(took, 3000000u);  // the whole record takes over 10 s
}

// The head arrives at once, so call succeeds; the deadline then has to cut off the body drain,
// which must end in ETIMEDOUT before all 100 bytes are read.
TEST_F(Https, TrickledBodyRecordsCannotOutliveTheDeadline) {
    LogCapture quiet(ALOG_FATAL);
    // the head at once, then 100 one-byte records 100 ms apart
    Client::Operation op(Verb::GET, url("localhost", "/tricklebody"), 1000000);
    op.retry = 0;
    ASSERT_EQ(0, client->call(&op));
    Drain d = drain_in_pieces(op, 20000000);
    EXPECT_EQ(-1, d.last) << "read " << d.bytes;
    EXPECT_EQ(ETIMEDOUT, d.error);
    EXPECT_LT(d.bytes, 100u);
}
