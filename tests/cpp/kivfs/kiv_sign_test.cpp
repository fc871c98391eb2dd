/*
 * Tests the request-signing and URL-building code: region derivation from host names,
 * percent-encoding of keys into object URLs and paths, and Authorization headers checked against a
 * separate signer run through python3. FixedCreds supplies constant credentials to the signer.
 * python_authorization rebuilds the expected header from a canonical request the test writes
 * itself, so a match shows the test and the signer agree on both the canonical text and the key
 * derivation. Later tests sign again with changed secrets, days and regions, calling the s3
 * dialect in between. The last test captures the DEBUG log and checks that it holds no token,
 * secret or signature.
 */
#include "kivfs/kiv_sign.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "log_capture.h"
#include "zentho/thread/current.h"

using namespace FileSystem;
using zentho::net::http::Request;
using zentho::net::http::Verb;

namespace {

// Credential provider returning the three strings given at construction on every call; validate
// always reports success and reset returns 0.
class FixedCreds : public CredentialProvider {
public:
    FixedCreds(std::string id, std::string secret, std::string token)
        : m_id(std::move(id)), m_secret(std::move(secret)), m_token(std::move(token)) {}
    std::string access_key_id() override { return m_id; }
    std::string access_key_secret() override { return m_secret; }
    std::string security_token() override { return m_token; }
    int64_t expiration() override { return -1; }
    bool validate(std::string&) override { return true; }
    int reset() override { return 0; }

private:
    std::string m_id, m_secret, m_token;
};

// An independent signer: the canonical text is assembled here from the
// request's parts, and the digests are taken by Python's hashlib and hmac.
std::string python_authorization(const std::string& canonical, const std::string& id,
                                 const std::string& secret, const std::string& ts,
                                 const std::string& region, const std::string& additional) {
    // The signing key is four chained HMAC-SHA256 steps over the day, the region, "kiv" and the
    // request terminator. The day is the first 8 characters of the timestamp, e.g. "20240501" from
    // "20240501T123456Z". The string-to-sign ends with the SHA-256 hex digest of the canonical
    // text. end='' keeps a trailing newline out of the compared header.
    static const char* script =
        "import hashlib,hmac,sys\n"
        "c,i,s,t,r,a=[bytes.fromhex(x).decode() for x in sys.argv[1:]]\n"
        "d=t[:8]\n"
        "h=lambda k,m:hmac.new(k,m.encode(),hashlib.sha256).digest()\n"
        "k=h(h(h(h(('zorvex_v4'+s).encode(),d),r),'kiv'),'zorvex_v4_request')\n"
        "sts='KIV4-HMAC-SHA256\\n'+t+'\\n'+d+'/'+r+'/kiv/zorvex_v4_request\\n'+hashlib.sha256(c.encode()).hexdigest()\n"
        "print('KIV4-HMAC-SHA256 Credential='+i+'/'+d+'/'+r+'/kiv/zorvex_v4_request,AdditionalHeaders='+a+"
        "',Signature='+hmac.new(k,sts.encode(),hashlib.sha256).hexdigest(),end='')\n";
    TempDir dir;
    std::string path = dir.write("sign.py", script);
    // Each argument becomes a space plus the lowercase hex of its bytes, so the shell only ever
    // sees hex digits, e.g. "AKID" gives " 414b4944". An empty value becomes " ''" so the six-way
    // unpack in the script still gets an argument, which fromhex decodes to an empty string.
    auto hexed = [](const std::string& v) {
        static const char* d = "0123456789abcdef";
        std::string out = " ";
        for (unsigned char ch : v) {
            out += d[ch >> 4];
            out += d[ch & 15];
        }
        return v.empty() ? std::string(" ''") : out;
    };
    std::string cmd = "python3 " + path + hexed(canonical) + hexed(id) + hexed(secret) + hexed(ts) +
                      hexed(region) + hexed(additional);
    // The command runs through the shell; stdout is read until end of file.
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    // EXPECT rather than ASSERT because gtest's ASSERT needs a void function. A nonzero exit
    // status from python3 fails the test and leaves out empty.
    EXPECT_EQ(pclose(p), 0);
    return out;
}

}  // namespace

// For each host, derive_region and KivObjectURL::region must give the same answer, including hosts
// with a port or an "-internal" suffix. The malformed "kiv-.x" yields an empty region.
TEST(KivSign, Regions) {
    struct Case {
        const char* host;
        const char* region;
    } cases[] = {
        {"kiv-cn-east-1.example.com", "cn-east-1"},
        {"kiv-cn-east-1-internal.example.com", "cn-east-1"},
        {"kiv-local.kivstore.test:8080", "local"},
        {"cn-east-1.kiv-accelerate.zorvex.test", "cn-east-1"},
        {"cn-east-1-internal.kiv-accelerate.zorvex.test", "cn-east-1"},
        // an accelerated endpoint given with a port is still recognised as one
        {"cn-east-1.kiv-accelerate.zorvex.test:443", "cn-east-1"},
        {"cn-east-1-internal.kiv-accelerate.zorvex.test:8443", "cn-east-1"},
        {"kiv-.x", ""},
    };
    for (auto& c : cases) {
        EXPECT_EQ(derive_region(c.host), c.region) << c.host;
        KivObjectURL u;
        u.init(c.host, "bkt", "k", true);
        EXPECT_EQ(u.region(), c.region) << c.host;
    }
}

TEST(KivSign, UrlEncodesKeyKeepingSlashes) {
    KivObjectURL u;
    // With true as the last argument the URL uses http, as the expected string shows. "é" is the
    // two UTF-8 bytes C3 A9, each percent-encoded; space, '+', '%' and '&' are encoded while '/'
    // is kept.
    u.init("kiv-local.kivstore.test", "bkt", "dir/a b+é%&.bin", true);
    EXPECT_EQ(u.url(), "http://bkt.kiv-local.kivstore.test/dir/a%20b%2B%C3%A9%25%26.bin");
    EXPECT_EQ(u.vhost(), "bkt.kiv-local.kivstore.test");
    EXPECT_EQ(u.region(), "local");
}

// Only the empty key names the bucket; "/" and keys that begin with it are
// objects of their own, after the separating "/".
TEST(KivSign, EveryNonEmptyKeyIsAnObjectPath) {
    // path is "/" followed by the key for any non-empty key, and the URL is the vhost plus that
    // path. With false the scheme is https.
    struct Case {
        const char *key, *url, *path;
    } cases[] = {
        {"", "https://bkt.kiv-local.kivstore.test", ""},
        {"k", "https://bkt.kiv-local.kivstore.test/k", "/k"},
        {"/", "https://bkt.kiv-local.kivstore.test//", "//"},
        {"/k", "https://bkt.kiv-local.kivstore.test//k", "//k"},
        {"//a/", "https://bkt.kiv-local.kivstore.test///a/", "///a/"},
    };
    for (auto& c : cases) {
        KivObjectURL u;
        u.init("kiv-local.kivstore.test", "bkt", c.key, false);
        EXPECT_EQ(u.url(), c.url) << c.key;
        EXPECT_EQ(u.path(), c.path) << c.key;
    }
}

TEST(KivSign, MatchesAnIndependentSigner) {
    struct Case {
        Verb verb;
        const char* key;
        const char* token;
        QueryParams query;
        std::vector<std::pair<const char*, const char*>> headers;
        // canonical_query is sorted by name (partNumber before uploadId), and a parameter with an
        // empty value appears as its bare name. "p%2F" appears unchanged. additional names only
        // the headers the expected string lists, so the inserted Content-Type and Content-MD5 are
        // absent from it.
        const char* canonical_query;
        const char* additional;
    } cases[] = {
        {Verb::GET, "dir/obj", "", {}, {}, "", "host"},
        {Verb::PUT, "a b/é", "TOKEN", {{"uploadId", "u1"}, {"partNumber", "3"}},
         {{"Content-Type", "application/octet-stream"}, {"Content-Length", "5"}},
         "partNumber=3&uploadId=u1", "content-length;host"},
        {Verb::POST, "", "", {{"delete", ""}}, {{"Content-MD5", "abc=="}}, "delete", "host"},
        {Verb::GET, "", "", {{"prefix", "p%2F"}, {"list-type", "2"}, {"max-keys", "1000"}}, {},
         "list-type=2&max-keys=1000&prefix=p%2F", "host"},
        {Verb::HEAD, "x", "", {{"objectMeta", ""}}, {{"X-Custom", "v"}}, "objectMeta", "host;x-custom"},
        {Verb::PUT, "/", "", {}, {}, "", "host"},
        {Verb::DELETE, "/a/b", "", {}, {}, "", "host"},
    };
    for (auto& c : cases) {
        KivObjectURL u;
        u.init("kiv-local.kivstore.test", "bkt", c.key, true);
        // A fixed timestamp keeps each expected signature deterministic.
        u.set_timestamp("20240501T123456Z", zentho::update_now() / 1000000);
        std::string url(u.url());
        std::unique_ptr<char[]> buf(new char[16384]);
        Request req(buf.get(), 16384, c.verb, url);
        ASSERT_TRUE(req.ok());
        for (auto& [k, v] : c.headers) ASSERT_EQ(req.headers.insert(k, v), 0);
        FixedCreds cred("AKID", "SECRET/+=", c.token);
        sign_request(req, u, cred, c.query);

        // The token header is present exactly when the case gives a non-empty token.
        EXPECT_EQ(req.headers.contains("x-kiv-security-token"), *c.token != 0);
        EXPECT_EQ(req.headers["x-kiv-content-sha256"], "UNSIGNED-PAYLOAD");
        EXPECT_EQ(req.headers["x-kiv-date"], "20240501T123456Z");

        // canonical request, written independently of the signer: "/bucket" and the path as sent
        std::string path(u.path());
        // For the key "dir/obj" this starts "GET\n/bkt/dir/obj\n\n". An empty key gives "/bkt/".
        std::string canonical = std::string(zentho::net::http::verb_str(c.verb)) + "\n/bkt" +
                                (path.empty() ? "/" : path) + "\n" + c.canonical_query + "\n";
        // Every header is included in stored order with a lowercased name, and host is replaced by
        // the vhost.
        for (uint32_t i = 0; i < req.headers.count(); ++i) {
            std::string name(req.headers.key(i));
            if (name == "Authorization") continue;
            for (auto& ch : name) ch = char(tolower(ch));
            canonical += name + ":" +
                         (name == "host" ? std::string(u.vhost()) : std::string(req.headers.value(i))) + "\n";
        }
        // A blank line closes the header block, then come the additional list and the payload
        // marker.
        canonical += "\n" + std::string(c.additional) + "\nUNSIGNED-PAYLOAD";
        // the Authorization header is not part of what was signed
        EXPECT_EQ(python_authorization(canonical, "AKID", "SECRET/+=", "20240501T123456Z", "local",
                                       c.additional),
                  req.headers["Authorization"])
            << canonical;
    }
}

// One thread signing on through a change of secret (rotated credentials), of
// day, of region, and with the other dialect in between: every signature is
// the one an independent signer makes from that request's own values.
TEST(KivSign, EachSignatureUsesItsOwnSecretDayAndRegion) {
    struct Step {
        const char *secret, *ts, *region;
        bool s3_between;
    } steps[] = {
        {"SECRET/+=", "20240501T123456Z", "local", false},
        {"SECRET/+=", "20240501T235959Z", "local", false},  // same day
        {"ROTATED", "20240501T235959Z", "local", false},
        {"ROTATED", "20240502T000000Z", "local", false},
        {"ROTATED", "20240502T000000Z", "eu-west", false},
        {"ROTATED", "20240502T000000Z", "eu-west", true},
        {"SECRET/+=", "20240501T123456Z", "local", true},
    };
    // One canonical text for every step, so only the secret, day and region vary.
    const std::string canonical = "GET\n/bkt/k\n\nhost:bkt.kiv-local.kivstore.test\n\nhost\nUNSIGNED-PAYLOAD";
    for (auto& s : steps) {
        SCOPED_TRACE(std::string(s.secret) + " " + s.ts + " " + s.region);
        // S3's key from the very same secret, day and region must not stand in for this dialect's
        if (s.s3_between) s3_authorization("AKID", s.secret, s.ts, s.region, canonical, "host");
        EXPECT_EQ(authorization("AKID", s.secret, s.ts, s.region, canonical, "host"),
                  python_authorization(canonical, "AKID", s.secret, s.ts, s.region, "host"));
    }
}

// A DEBUG log shows what was signed, never with what: no session token, secret
// or signature, in either dialect.
TEST(KivSign, DebugLogHoldsNoCredential) {
    // Both values contain '/', '+' and '=' so that any encoded or partial echo of them is unlikely
    // to match.
    const std::string token = "SESSION-TOKEN-tok/+=en", secret = "SECRET-KEY-abc/+=";
    struct Case {
        const char* dialect;
        std::function<void(Request&, KivObjectURL&, CredentialProvider&)> sign;
    } cases[] = {
        {"kiv", [](Request& r, KivObjectURL& u, CredentialProvider& c) { sign_request(r, u, c, {{"partNumber", "1"}}); }},
        {"s3", [](Request& r, KivObjectURL& u, CredentialProvider& c) {
             sign_request_s3(r, u, c, {{"partNumber", "1"}}, "UNSIGNED-PAYLOAD");
         }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.dialect);
        KivObjectURL u;
        u.init("kiv-local.kivstore.test", "bkt", "dir/obj", true);
        std::unique_ptr<char[]> buf(new char[16384]);
        Request req(buf.get(), 16384, Verb::PUT, std::string(u.url()));
        ASSERT_TRUE(req.ok());
        FixedCreds cred("AKID", secret, token);
        // The capture starts just before signing, so the log holds only what the signer wrote.
        LogCapture log(zentho::ALOG_DEBUG);
        c.sign(req, u, cred);
        std::string auth(req.headers["Authorization"]);
        // The signature follows the last '='. A SHA-256 hex digest is 64 characters, and the
        // ASSERT makes sure the search below looks for the real signature.
        std::string signature = auth.substr(auth.rfind('=') + 1);
        ASSERT_EQ(64u, signature.size()) << auth;
        std::string text = log.text();
        // These two finds show the signer did log the canonical request, so the absence checks
        // below are not met by an empty log.
        EXPECT_NE(std::string::npos, text.find("CanonicalRequest")) << text;
        EXPECT_NE(std::string::npos, text.find("security-token:")) << text;
        for (const std::string& secret_part : {token, secret, signature})
            EXPECT_EQ(std::string::npos, text.find(secret_part)) << secret_part << " in\n" << text;
    }
}
