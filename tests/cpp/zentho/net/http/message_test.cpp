/*
 * Tests the HTTP/1.x message layer without a network, using in-memory streams that deliver the
 * wire in pieces. Start-line parsers are fed every prefix of each line, and only the complete line
 * of a valid case may parse. Response tests cut the wire at chosen or every byte positions, read
 * the body in small pieces and check framing, sizes, error reasons and whether the stream is
 * closed or kept when the response lets it go. Request tests compare the exact bytes sent, the
 * truncation of bodies to their declared length, and what redirects keep, drop or refuse.
 */
#include "zentho/net/http/message.h"
#include "zentho/thread/error_detail.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "log_capture.h"
#include "test_streams.h"

using namespace zentho::net::http;

// Each prefix from 0 bytes to the whole line is parsed; any shorter prefix must give -1. The full
// line gives its own length only when the case is valid. For "HTTP/1.1 999\r\n" that is 14, with
// an empty reason. The version and reason come back as offsets into the buffer, not copies. The
// cases accept status 1 to 999, a bare "1.1" version, and reject a double space or CR without LF.
TEST(StartLine, StatusLineEveryPrefixBeforeAGuardPage) {
    struct Case {
        const char* line;
        int status;  // 0: invalid
        const char* version;
        const char* reason;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\n", 200, "1.1", "OK"},
        {"HTTP/1.0 404 Not Found\r\n", 404, "1.0", "Not Found"},
        {"1.1 301 Moved\r\n", 301, "1.1", "Moved"},
        {"HTTP/1.1 999\r\n", 999, "1.1", ""},
        {"HTTP/1.1 1 x\r\n", 1, "1.1", "x"},
        {"HTTP/123456 200 OK\r\n", 0, "", ""},
        {"HTTP/1.1 0 OK\r\n", 0, "", ""},
        {"HTTP/1.1 1000 OK\r\n", 0, "", ""},
        {"HTTP/1.1 2x0 OK\r\n", 0, "", ""},
        {"HTTP/1.1 200 OK\rX", 0, "", ""},
        {"HTTP/1.1  200 OK\r\n", 0, "", ""},
    };
    LogCapture quiet(zentho::ALOG_FATAL);
    for (auto& c : cases) {
        std::string s = c.line;
        for (size_t n = 0; n <= s.size(); n++) {
            GuardedBytes g(std::string_view(s).substr(0, n));
            StatusLine sl;
            int r = parse_status_line(g.view(), sl);
            if (n < s.size() || c.status == 0) {
                EXPECT_EQ(-1, r) << s << " prefix " << n;
                continue;
            }
            ASSERT_EQ(int(s.size()), r) << s;
            EXPECT_EQ(c.status, sl.status);
            EXPECT_EQ(c.version, std::string(g.data() + sl.version_offset, sl.version_length));
            EXPECT_EQ(c.reason, std::string(g.data() + sl.reason_offset, sl.reason_length));
        }
    }
}

// Uses the same every-prefix scheme as the status line. Lowercase or unlisted methods, an empty
// target and an over-long version are all refused, while a version without the "HTTP/" prefix is
// accepted.
TEST(StartLine, RequestLineEveryPrefixBeforeAGuardPage) {
    struct Case {
        const char* line;
        Verb verb;  // UNKNOWN: invalid
        const char* target;
    } cases[] = {
        {"GET /a?b HTTP/1.1\r\n", Verb::GET, "/a?b"},
        {"PROPPATCH / HTTP/1.0\r\n", Verb::PROPPATCH, "/"},
        {"UNLINK http://h/x 1.1\r\n", Verb::UNLINK, "http://h/x"},
        {"get / HTTP/1.1\r\n", Verb::UNKNOWN, ""},
        {"FETCH / HTTP/1.1\r\n", Verb::UNKNOWN, ""},
        {"GET  HTTP/1.1\r\n", Verb::UNKNOWN, ""},
        {"GET / HTTP/1.1234\r\n", Verb::UNKNOWN, ""},
    };
    LogCapture quiet(zentho::ALOG_FATAL);
    for (auto& c : cases) {
        std::string s = c.line;
        for (size_t n = 0; n <= s.size(); n++) {
            GuardedBytes g(std::string_view(s).substr(0, n));
            RequestLine rl;
            int r = parse_request_line(g.view(), rl);
            if (n < s.size() || c.verb == Verb::UNKNOWN) {
                EXPECT_EQ(-1, r) << s << " prefix " << n;
                continue;
            }
            ASSERT_EQ(int(s.size()), r) << s;
            EXPECT_EQ(c.verb, rl.verb);
            EXPECT_EQ(c.target, std::string(g.data() + rl.target_offset, rl.target_length));
        }
    }
}

// Every verb from 1 up to VERB_COUNT-1 must map to its name and back. The text "UNKNOWN" and
// near-misses such as "GETX" both map to UNKNOWN.
TEST(Verbs, TableRoundTrips) {
    EXPECT_EQ("UNKNOWN", verb_str(Verb::UNKNOWN));
    EXPECT_EQ("DELETE", verb_str(Verb::DELETE));
    EXPECT_EQ("UNLINK", verb_str(Verb::UNLINK));
    EXPECT_EQ(33, int(Verb::UNLINK));
    for (int i = 1; i < VERB_COUNT; i++) EXPECT_EQ(Verb(i), string_to_verb(verb_str(Verb(i))));
    EXPECT_EQ(Verb::UNKNOWN, string_to_verb("UNKNOWN"));
    EXPECT_EQ(Verb::UNKNOWN, string_to_verb("GETX"));
}

namespace {

// Receives `wire` into a response cut at the given points; the body is read back whole.
struct Received {
    // Holds 0 when the header was received, -1 on a protocol error, and 1 when the peer closed
    // before the header ended.
    int header_result;
    int status;
    std::string body;
    // Becomes -1 if any read failed, and stays 0 when the body ended cleanly.
    ssize_t read_result;
    bool close_after_use;
    // Read from the stream after the response is gone, so it counts any close the response made
    // when letting the stream go.
    int stream_closes;
};

// Passes false to socket_stream and deletes the stream itself afterwards, so the close count can
// still be read once the response is out of scope. Reads of at most 7 bytes land straight in a
// scratch string sized from the whole wire, since the body cannot be longer than the wire.
Received receive(const std::string& wire, std::vector<size_t> cuts, Verb verb = Verb::GET, size_t cap = 16384) {
    std::vector<char> buf(cap);
    auto* s = new MemSocketStream(wire, cuts);
    Received out{};
    {
        Response resp(buf.data(), cap);
        resp.request_verb(verb);
        resp.socket_stream(s, false);
        out.header_result = resp.receive_header();
        out.status = resp.status_code();
        out.close_after_use = resp.close_after_use();
        if (out.header_result == 0) {
            std::string body(wire.size() + 1, 0);
            out.read_result = 0;
            for (;;) {
                ssize_t r = resp.read(body.data() + out.body.size(), 7);  // small reads cross every boundary
                if (r <= 0) {
                    if (r < 0) out.read_result = -1;
                    break;
                }
                out.body.append(body.data() + out.body.size(), r);
            }
        }
    }
    out.stream_closes = s->closes;
    delete s;
    return out;
}

}  // namespace

TEST(Response, HeaderAndPartOfBodyInOneRecvThenTheRest) {
    std::string body(3000, 'b');
    for (size_t i = 0; i < body.size(); i++) body[i] = 'a' + i % 26;
    std::string wire = "HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n\r\n" + body;
    // The header here is 41 bytes. Cuts 0 and 10 fall inside it, 43 and 44 fall two and three
    // bytes into the body, and wire.size() means one single delivery. The letters cycle a to z, so
    // a lost or repeated piece changes the body.
    for (size_t cut : {size_t(0), size_t(10), size_t(43), size_t(44), size_t(1000), wire.size()}) {
        auto r = receive(wire, {cut});
        ASSERT_EQ(0, r.header_result) << cut;
        EXPECT_EQ(200, r.status);
        EXPECT_EQ(body, r.body) << cut;
    }
}

// Every first cut a is paired with second cuts b stepping by 5. The wire has a chunk extension
// (";ext=1"), a one-byte chunk holding a space, a 16-byte chunk sized as hex "10", and a trailer
// after the last chunk. None of these may leak into the body, and the read must end at 0, not -1.
TEST(Response, ChunkedBodyCutAtEveryByteBoundary) {
    std::string wire =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5\r\nhello\r\n1;ext=1\r\n \r\n10\r\n0123456789abcdef\r\n0\r\nX-Trailer: t\r\n\r\n";
    std::string expect = "hello 0123456789abcdef";
    for (size_t a = 0; a <= wire.size(); a++) {
        for (size_t b = a; b <= wire.size(); b += 5) {
            auto r = receive(wire, {a, b});
            ASSERT_EQ(0, r.header_result) << a << "," << b;
            ASSERT_EQ(expect, r.body) << a << "," << b;
            ASSERT_EQ(0, r.read_result);
        }
    }
}

TEST(Response, ChunkedBodyRejectsBadFraming) {
    LogCapture quiet(zentho::ALOG_FATAL);
    const char* head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // The cases are: a non-hex size, a bare LF after the size, data cut short by the end of the
    // wire, a size of 17 hex digits (68 bits, more than fits in 64), and the data and empty-line
    // rules noted above. The header itself is always accepted; only the body read fails.
    for (const char* body : {"zz\r\nab\r\n0\r\n\r\n", "5\nhello\r\n0\r\n\r\n", "5\r\nhel", "11111111111111111\r\n",
                             // chunk data must end with CR LF, and there are no empty size lines
                             "5\r\nhello3\r\nabc\r\n0\r\n\r\n", "5\r\nhelloX\r\n0\r\n\r\n", "\r\n5\r\nhello\r\n0\r\n\r\n",
                             "5\r\nhello\r\n\r\n0\r\n\r\n"}) {
        auto r = receive(std::string(head) + body, {});
        ASSERT_EQ(0, r.header_result);
        EXPECT_EQ(-1, r.read_result) << body;
    }
}

// For 4096 the size line is "1;" (2 bytes) plus 4092 'e' plus CR LF (2), exactly 4096, and the
// one-byte chunk "Z" is delivered. One byte more makes the read fail.
TEST(Response, ChunkSizeLineLimitIsTheWorkingArea) {
    const char* head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    LogCapture quiet(zentho::ALOG_FATAL);
    for (size_t line : {size_t(4096), size_t(4097)}) {
        // "1;" + extension + CR LF is exactly `line` bytes
        std::string body = "1;" + std::string(line - 4, 'e') + "\r\nZ\r\n0\r\n\r\n";
        auto r = receive(std::string(head) + body, {});
        ASSERT_EQ(0, r.header_result);
        if (line == 4096) {
            EXPECT_EQ("Z", r.body);
            EXPECT_EQ(0, r.read_result);
        } else {
            EXPECT_EQ(-1, r.read_result);
        }
    }
}

// With "bytes 0-99/1000" the body is 99-0+1 = 100 and the resource is 1000. A "*" total gives -1.
// Content-Length wins for the body when a range is also present. HEAD reports no body but keeps
// the length as the resource size. With no headers the body is 0 and the resource -1.
TEST(Response, BodyAndResourceSizes) {
    struct Case {
        const char* headers;
        Verb verb;
        int64_t body, resource;
    } cases[] = {
        {"Content-Length: 10\r\n", Verb::GET, 10, 10},
        {"Content-Range: bytes 0-99/1000\r\n", Verb::GET, 100, 1000},
        {"Content-Range: bytes */1000\r\n", Verb::GET, 1000, 1000},
        {"Content-Range: bytes 5-9/*\r\n", Verb::GET, 5, -1},
        {"Content-Length: 100\r\nContent-Range: bytes 100-199/5000\r\n", Verb::GET, 100, 5000},
        {"Content-Length: 10\r\n", Verb::HEAD, 0, 10},
        {"", Verb::GET, 0, -1},
    };
    for (auto& c : cases) {
        std::string wire = std::string("HTTP/1.1 200 OK\r\n") + c.headers + "\r\n";
        std::vector<char> buf(8191);
        MemSocketStream s(wire);
        Response resp(buf.data(), buf.size());
        resp.request_verb(c.verb);
        resp.socket_stream(&s, false);
        ASSERT_EQ(0, resp.receive_header()) << c.headers;
        EXPECT_EQ(c.body, resp.body_size()) << c.headers;
        EXPECT_EQ(c.resource, resp.resource_size()) << c.headers;
    }
}

// Expects no close when the connection can be kept, and one close otherwise. It is not kept when
// the body was not read to its end, when the peer asks to close, when a Trailer header is present,
// for HTTP/1.0, or when bytes follow the body. A 304 with a Content-Length of 500 is still
// reusable, because no body follows it.
TEST(Response, ConnectionReuseDecision) {
    struct Case {
        const char* wire;
        bool read_body;
        bool reusable;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true, true},
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, false},
        {"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", true, false},
        {"HTTP/1.1 200 OK\r\nTrailer: X\r\nContent-Length: 2\r\n\r\nok", true, false},
        {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", true, false},
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA", true, false},
        {"HTTP/1.1 304 Not Modified\r\nContent-Length: 500\r\n\r\n", true, true},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", true, true},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", false, false},
    };
    for (auto& c : cases) {
        std::vector<char> buf(16384);
        auto* s = new MemSocketStream(c.wire);
        // Starts at -1, so a Probe that is never destroyed fails the check instead of passing as
        // 0.
        int closes = -1;
        struct Probe : MemSocketStream {
            using MemSocketStream::MemSocketStream;
            int* out;
            ~Probe() override { *out = closes; }
        };
        auto* p = new Probe(c.wire);
        p->out = &closes;
        delete s;
        {
            Response resp(buf.data(), buf.size());
            // Passes true, and the test never deletes p; only its destructor, run when the
            // response releases it, fills in `closes`.
            resp.socket_stream(p, true);
            ASSERT_EQ(0, resp.receive_header()) << c.wire;
            if (c.read_body) {
                char tmp[64];
                while (resp.read(tmp, sizeof(tmp)) > 0) {
                }
            }
        }
        EXPECT_EQ(c.reusable ? 0 : 1, closes) << c.wire;
    }
}

TEST(Response, PeerClosedBeforeHeaderAndBufferLimits) {
    LogCapture quiet(zentho::ALOG_FATAL);
    auto r = receive("HTTP/1.1 200 OK\r\nContent-Le", {});
    // A header cut off by the end of the stream gives 1, not -1, so callers can tell a closed peer
    // from a malformed answer.
    EXPECT_EQ(1, r.header_result);
    // header text that never ends fills the buffer: ENOBUFS, not an overflow
    std::string endless = "HTTP/1.1 200 OK\r\n" + std::string(20000, 'x');
    errno = 0;
    // The buffer is 8191 bytes against 20000 bytes of header, so the header can never be completed
    // inside it.
    r = receive(endless, {}, Verb::GET, 8191);
    EXPECT_EQ(-1, r.header_result);
    EXPECT_EQ(EPROTO, errno);
    r = receive("HTTP/1.1 abc\r\n\r\n", {});
    EXPECT_EQ(-1, r.header_result);
}

// What the peer got wrong is a protocol error (EPROTO) whose reason is kept
// for the caller's error, not only in the log.
TEST(Response, MalformedHeadersFailWithTheirReason) {
    struct Case {
        std::string wire;
        const char* reason;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\n" + std::string(20000, 'x'), "header larger than"},
        {"HTTP/1.1 200 OK\r\nX-Long: " + std::string(20000, 'y') + "\r\n\r\n", "header larger than"},
        {"garbage\r\n\r\n", "invalid start line 'garbage'"},
        {"HTTP/1.1 2000 OK\r\n\r\n", "invalid start line"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\n", "Content-Length: 9223372036854775808"},
        {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", "Content-Length: -1"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello", "Content-Length: 5, 6"},
        {"HTTP/1.1 200 OK\r\nno colon here\r\n\r\n", "not 'name: value'"},
    };
    LogCapture quiet(zentho::ALOG_FATAL);
    for (auto& c : cases) {
        zentho::clear_error_detail();
        errno = 0;
        auto r = receive(c.wire, {}, Verb::GET, 16383);
        EXPECT_EQ(-1, r.header_result) << c.wire.substr(0, 60);
        EXPECT_EQ(EPROTO, errno) << c.wire.substr(0, 60);
        EXPECT_NE(std::string::npos, zentho::error_detail(EPROTO).find(c.reason))
            << c.wire.substr(0, 60) << ": " << zentho::error_detail(EPROTO);
    }
    // equal copies of one length agree
    auto ok = receive("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello", {});
    EXPECT_EQ(0, ok.header_result);
}

// The header goes out with Host first, then the inserted headers, then Connection. Writes past a
// Content-Length of 5 are cut to 5 bytes. After reset, the chunked request is never given
// send_header: the first write emits the header. Each non-empty write becomes one chunk sized in
// hex, so 16 bytes appear as "10", and send closes the body with "0\r\n\r\n". keep_alive(false)
// turns the last header into "Connection: close".
TEST(Request, BuildSendAndFraming) {
    char buf[1024];
    Request req(buf, sizeof(buf), Verb::PUT, "http://h.example:8080/b/k?x=1");
    ASSERT_TRUE(req.ok());
    EXPECT_EQ("/b/k?x=1", req.target());
    EXPECT_EQ("h.example:8080", req.host());
    EXPECT_EQ(8080, req.port());
    req.headers.insert("Content-Length", "5");
    MemSocketStream s;
    ASSERT_EQ(0, req.send_header(&s));
    EXPECT_EQ(5, req.write("hello!!", 7));  // truncated to the declared size
    EXPECT_EQ(0, req.send());
    EXPECT_EQ("PUT /b/k?x=1 HTTP/1.1\r\nHost: h.example:8080\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\nhello",
              s.out);

    MemSocketStream c;
    ASSERT_EQ(0, req.reset(Verb::POST, "https://h/x", true));
    req.keep_alive(false);
    req.headers.insert("Transfer-Encoding", "chunked");
    req.socket_stream(&c, false);
    EXPECT_EQ(3, req.write("abc", 3));
    EXPECT_EQ(0, req.write("", 0));  // an empty write must not end the body
    EXPECT_EQ(16, req.write("0123456789abcdef", 16));
    EXPECT_EQ(0, req.send());
    EXPECT_EQ("POST https://h/x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
              "3\r\nabc\r\n10\r\n0123456789abcdef\r\n0\r\n\r\n",
              c.out);
}

// The stream fails once 10 bytes are written, so send_header returns -1 partway through. rewind
// lets the same request send its whole header again on a new stream.
TEST(Request, ShortHeaderWriteFailsAndRewindAllowsAResend) {
    LogCapture quiet(zentho::ALOG_FATAL);
    char buf[512];
    Request req(buf, sizeof(buf), Verb::GET, "http://h/x");
    MemSocketStream bad;
    bad.fail_write_after = 10;
    EXPECT_EQ(-1, req.send_header(&bad));
    req.rewind();
    MemSocketStream good;
    ASSERT_EQ(0, req.send_header(&good));
    EXPECT_EQ("GET /x HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\n\r\n", good.out);
}

TEST(Request, UrlThatCannotFitFailsWithEnobufs) {
    LogCapture quiet(zentho::ALOG_FATAL);
    // request line 83 bytes, Host line 9, its entry 8 and 10 spare: 110 bytes
    std::string url = "http://h/" + std::string(67, 'p');
    std::vector<char> buf(110);
    // Per the count above, 110 bytes is the exact minimum: the same URL in 109 bytes is refused
    // with ENOBUFS, not truncated.
    Request fits(buf.data(), 110, Verb::GET, url);
    EXPECT_TRUE(fits.ok());
    Request full(buf.data(), 109, Verb::GET, url);
    EXPECT_FALSE(full.ok());
    EXPECT_EQ(ENOBUFS, errno);
}

// A relative location resolves against the old path, so "c/d" from "/a/b" gives "/a/c/d". The
// origin is judged by scheme, host and port: "H.example" and "h.example:80" over http count as the
// same origin, while a change of scheme or port does not.
TEST(Request, RedirectKeepsHeadersAndResolvesRelativeLocations) {
    struct Case {
        const char* from;
        const char* location;
        const char* line;
        const char* host;
        bool same_origin;  // credentials stay only then
    } cases[] = {
        {"http://h.example/a/b?q=1", "/other", "GET /other HTTP/1.1\r\n", "h.example", true},
        {"https://h.example:8443/a/b", "c/d", "GET /a/c/d HTTP/1.1\r\n", "h.example:8443", true},
        {"http://H.example/a", "http://h.example:80/z", "GET /z HTTP/1.1\r\n", "h.example", true},
        {"http://h/a", "https://far.example.com/very/long/path/name?x=y", "GET /very/long/path/name?x=y HTTP/1.1\r\n",
         "far.example.com", false},
        {"http://some.long.host.name/a/b/c/d/e/f", "http://s/", "GET / HTTP/1.1\r\n", "s", false},
        {"http://h/a", "https://h/a", "GET /a HTTP/1.1\r\n", "h", false},
        {"http://h/a", "http://h:8080/a", "GET /a HTTP/1.1\r\n", "h:8080", false},
    };
    LogCapture quiet(zentho::ALOG_FATAL);
    for (auto& c : cases) {
        // a request with a credential goes to its own origin only; cookies never leave it
        for (const char* cred : {"Authorization", "x-kiv-security-token", "x-amz-security-token", (const char*)nullptr}) {
            SCOPED_TRACE(std::string(c.location) + " " + (cred ? cred : "unsigned"));
            char buf[512];
            Request req(buf, sizeof(buf), Verb::GET, c.from);
            if (cred) req.headers.insert(cred, "secret");
            req.headers.insert("Cookie", "c");
            req.headers.insert("X-Zeta", "z");
            std::string from_host(req.host());
            errno = 0;
            if (cred && !c.same_origin) {
                EXPECT_EQ(-1, req.redirect(Verb::GET, c.location));
                EXPECT_EQ(EPERM, errno);
                EXPECT_EQ(from_host, req.host());
                continue;
            }
            ASSERT_EQ(0, req.redirect(Verb::GET, c.location));
            EXPECT_EQ(c.host, req.host());
            MemSocketStream s;
            ASSERT_EQ(0, req.send_header(&s));
            std::string creds = cred ? std::string(cred) + ": secret\r\n" : "";
            std::string cookie = c.same_origin ? "Cookie: c\r\n" : "";
            EXPECT_EQ(std::string(c.line) + "Host: " + c.host + "\r\n" + creds + cookie + "X-Zeta: z\r\n" +
                          "Connection: keep-alive\r\n\r\n",
                      s.out);
        }
    }
    // A location that cannot fit in the 128-byte buffer is refused with ENOBUFS.
    char buf[128];
    Request req(buf, sizeof(buf), Verb::GET, "http://h/a");
    EXPECT_EQ(-1, req.redirect(Verb::GET, "http://h/" + std::string(150, 'x')));
    EXPECT_EQ(ENOBUFS, errno);
    // leaving https for http would send the request in clear
    Request secure(buf, sizeof(buf), Verb::GET, "https://h/a");
    EXPECT_EQ(-1, secure.redirect(Verb::GET, "http://h/a"));
    EXPECT_EQ(EPERM, errno);
}

namespace {

// Receives `wire` cut at every byte into a response that owns its stream;
// the body is read until it ends. Reports whether the stream was closed
// (not reusable) when the response went away.
struct Owned {
    // `closes` starts at -1 so a stream that was never released shows up as neither kept nor
    // closed.
    int header_result = 0;
    int status = 0;
    std::string body;
    ssize_t last_read = 0;
    int closes = -1;
};

// Reads in 5-byte pieces to cross every framing boundary. resp.reset runs before the return, so
// the Probe is released and its close count is written into `o` while `o` is still being filled.
Owned receive_owned(const std::string& wire, size_t cut, Verb verb = Verb::GET) {
    struct Probe : MemSocketStream {
        using MemSocketStream::MemSocketStream;
        int* out = nullptr;
        ~Probe() override { *out = closes; }
    };
    Owned o;
    std::vector<char> buf(16384);
    auto* p = new Probe(wire, {cut});
    p->out = &o.closes;
    Response resp(buf.data(), buf.size());
    resp.request_verb(verb);
    resp.socket_stream(p, true);
    o.header_result = resp.receive_header();
    o.status = resp.status_code();
    if (o.header_result == 0) {
        char tmp[5];
        while ((o.last_read = resp.read(tmp, sizeof(tmp))) > 0) o.body.append(tmp, o.last_read);
    }
    resp.reset(nullptr, 0);
    return o;
}

}  // namespace

// Interim 1xx answers before the final one are skipped, but a 101 is returned as the answer and
// its connection is not kept. With no length the body runs until the peer closes, so that
// connection cannot be reused. An unknown transfer coding without chunked also reads to the end,
// ignoring the length. Chunked as the last coding decodes the body.
TEST(Response, FramingInterimAnswersAndReuse) {
    struct Case {
        const char* wire;
        int header_result;  // -1: the answer is refused
        int status;
        const char* body;
        bool reusable;
    } cases[] = {
        // interim answers are skipped; the real one follows on the same connection
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 0, 200, "ok", true},
        {"HTTP/1.1 103 Hints\r\nLink: </x>\r\n\r\nHTTP/1.1 102 P\r\n\r\nHTTP/1.1 204 No\r\n\r\n", 0, 204, "", true},
        {"HTTP/1.1 101 Switching\r\nUpgrade: x\r\n\r\n", 0, 101, "", false},
        // a length given twice must agree; anything else is refused
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 7\r\n\r\nokHTTP/", -1, 200, "", false},
        {"HTTP/1.1 200 OK\r\nContent-Length: 2, 7\r\n\r\nokHTTP/", -1, 200, "", false},
        {"HTTP/1.1 200 OK\r\nContent-Length: x2\r\n\r\nok", -1, 200, "", false},
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok", 0, 200, "ok", true},
        {"HTTP/1.1 200 OK\r\nContent-Length: 2 , 2\r\n\r\nok", 0, 200, "ok", true},
        // optional whitespace around a value
        {"HTTP/1.1 200 OK\r\nContent-Length: 5 \r\n\r\nhello", 0, 200, "hello", true},
        {"HTTP/1.1 200 OK\r\nContent-Length:\t5\t \r\n\r\nhello", 0, 200, "hello", true},
        // no length: the body runs to the end of the connection
        {"HTTP/1.1 200 OK\r\n\r\nhello, world", 0, 200, "hello, world", false},
        {"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n\r\nold", 0, 200, "old", false},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\nabcdef", 0, 200, "abcdef", false},
        // chunked wins over a length, and the connection is not kept
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 0, 200, "abc",
         false},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 0, 200, "abc", true},
        // bytes behind the last chunk answer nothing we asked
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\nHTTP/1.1 200 OK\r\n", 0, 200, "ok",
         false},
    };
    LogCapture quiet(zentho::ALOG_FATAL);
    for (auto& c : cases) {
        std::string wire = c.wire;
        for (size_t cut = 0; cut <= wire.size(); cut++) {
            auto o = receive_owned(wire, cut);
            ASSERT_EQ(c.header_result, o.header_result) << wire << " cut " << cut;
            // stray bytes that have not arrived yet are the pool's to find (readiness)
            bool stray_unseen = cut > 0 && cut == wire.rfind("HTTP/1.1");
            if (!stray_unseen) {
                EXPECT_EQ(c.reusable, o.closes == 0) << wire << " cut " << cut;
            }
            if (c.header_result < 0) continue;
            EXPECT_EQ(c.status, o.status) << wire;
            EXPECT_EQ(c.body, o.body) << wire << " cut " << cut;
            // A last read of 0 means the body ended cleanly, never on an error.
            EXPECT_EQ(0, o.last_read) << wire << " cut " << cut;
        }
    }
}
