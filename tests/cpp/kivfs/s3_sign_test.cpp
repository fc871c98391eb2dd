/*
 * Checks the S3 request signer against fixed cases, then shows that changing any one signed input
 * changes the Authorization value. Credentials come from a fixed provider and the signing time
 * from S3_SIGN_STAMP, which keeps every expected value reproducible. Each request is built over a
 * caller-owned byte buffer and passed to sign_request_s3, which adds the signing headers to it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kivfs/kiv_sign.h"
#include "kivfs/s3_sign_cases.h"
#include "zentho/net/http/url.h"
#include "zentho/thread/thread.h"

using namespace FileSystem;
using zentho::net::http::Request;
using zentho::net::http::Verb;

namespace {

class FixedCreds : public CredentialProvider {
public:
    explicit FixedCreds(std::string token) : m_token(std::move(token)) {}
    std::string access_key_id() override { return S3_SIGN_KEY_ID; }
    std::string access_key_secret() override { return S3_SIGN_SECRET; }
    std::string security_token() override { return m_token; }
    int64_t expiration() override { return -1; }
    bool validate(std::string&) override { return true; }
    int reset() override { return 0; }

private:
    std::string m_token;
};

// Maps a case's method text to a Verb; any text other than the four named falls through to DELETE,
// which is what the delete_object case needs.
Verb verb_of(std::string_view m) {
    if (m == "GET") return Verb::GET;
    if (m == "HEAD") return Verb::HEAD;
    if (m == "PUT") return Verb::PUT;
    if (m == "POST") return Verb::POST;
    return Verb::DELETE;
}

}  // namespace

// Each case was signed by botocore's S3 signer (s3_sign_cases.py): the URL the
// client addresses, the canonical request and the Authorization must agree.
TEST(S3Sign, AgreesWithBotocore) {
    for (const auto& tc : S3_SIGN_CASES) {
        SCOPED_TRACE(tc.name);
        KivObjectURL url;
        url.init_s3(tc.endpoint, tc.bucket, tc.key, std::string_view(tc.scheme) == "http", tc.path_style, tc.region);
        EXPECT_EQ(url.url(), tc.url);
        // The fixed stamp matches the x-amz-date line in every expected canonical text; the
        // clock's time would change every signature.
        url.set_timestamp(S3_SIGN_STAMP, zentho::now_us.load() / 1000000);
        QueryParams query;
        std::string target(url.url());
        // Names and values are escaped and appended in the case's order, while the expected
        // canonical lines are sorted by name. In list_v2_query, list-type comes first here but
        // continuation-token comes first there, so the signer does its own ordering.
        for (auto& [k, v] : tc.query) {
            query.emplace_back(zentho::net::http::url_escape(k, true), zentho::net::http::url_escape(v, true));
            target += (query.size() == 1 ? "?" : "&") + query.back().first + "=" + query.back().second;
        }
        std::vector<char> buf(16384);
        Request req(buf.data(), uint32_t(buf.size()), verb_of(tc.method), target);
        ASSERT_TRUE(req.ok());
        for (auto& [k, v] : tc.headers) req.headers.insert(k, v);
        FixedCreds creds(tc.token);
        std::string_view body(tc.body);
        struct iovec iov{const_cast<char*>(body.data()), body.size()};
        // UNSIGNED-PAYLOAD passes through even with a body, as in put_unsigned_odd_key. An empty
        // body takes EMPTY_PAYLOAD_SHA256, and any other body is hashed from one iovec, so the
        // check below also tests payload_sha256.
        std::string payload = std::string_view(tc.payload) == "UNSIGNED-PAYLOAD" ? std::string(tc.payload)
                              : body.empty()                                 ? std::string(EMPTY_PAYLOAD_SHA256)
                                                                             : payload_sha256(&iov, 1);
        EXPECT_EQ(payload, tc.payload);
        std::string names;
        sign_request_s3(req, url, creds, query, payload);
        EXPECT_EQ(req.headers["Authorization"], tc.authorization);
        // the canonical text again, now that the request holds the signing
        // headers (without Authorization, which came last)
        std::vector<char> buf2(16384);
        // A second request copies req's headers except Authorization, so the canonical text covers
        // exactly what was signed. url.path() drops the bucket in virtual-host style, as the
        // /dir/obj.bin path of head_virtual_token shows.
        Request again(buf2.data(), uint32_t(buf2.size()), verb_of(tc.method), target);
        for (uint32_t i = 0; i < req.headers.count(); i++)
            if (req.headers.key(i) != "Authorization") again.headers.insert(req.headers.key(i), req.headers.value(i));
        EXPECT_EQ(s3_canonical_request(again, url.path(), query, payload, &names), tc.canonical);
        EXPECT_EQ(req.headers["x-amz-security-token"], tc.token);
    }
}

// A changed byte anywhere the signature covers changes it.
TEST(S3Sign, SignatureCoversMethodPathQueryHeadersAndPayload) {
    auto sign = [](Verb verb, std::string_view key, QueryParams q, std::string_view header, std::string_view payload,
                   std::string_view region) {
        KivObjectURL url;
        url.init_s3("127.0.0.1:9000", "b", key, true, true, region);
        url.set_timestamp(S3_SIGN_STAMP, zentho::now_us.load() / 1000000);
        std::string target(url.url());
        for (size_t i = 0; i < q.size(); i++) target += (i ? "&" : "?") + q[i].first + "=" + q[i].second;
        std::vector<char> buf(8192);
        Request req(buf.data(), uint32_t(buf.size()), verb, target);
        req.headers.insert("x-amz-meta-a", header);
        FixedCreds creds("");
        sign_request_s3(req, url, creds, q, payload);
        return std::string(req.headers["Authorization"]);
    };
    // Each later call changes exactly one input from base: the verb, the key's letter case, a
    // query value, the header value, the payload hash or the region.
    std::string base = sign(Verb::GET, "k", {{"a", "1"}}, "v", "UNSIGNED-PAYLOAD", "us-east-1");
    EXPECT_NE(base, sign(Verb::HEAD, "k", {{"a", "1"}}, "v", "UNSIGNED-PAYLOAD", "us-east-1"));
    EXPECT_NE(base, sign(Verb::GET, "K", {{"a", "1"}}, "v", "UNSIGNED-PAYLOAD", "us-east-1"));
    EXPECT_NE(base, sign(Verb::GET, "k", {{"a", "2"}}, "v", "UNSIGNED-PAYLOAD", "us-east-1"));
    EXPECT_NE(base, sign(Verb::GET, "k", {{"a", "1"}}, "w", "UNSIGNED-PAYLOAD", "us-east-1"));
    EXPECT_NE(base, sign(Verb::GET, "k", {{"a", "1"}}, "v", EMPTY_PAYLOAD_SHA256, "us-east-1"));
    EXPECT_NE(base, sign(Verb::GET, "k", {{"a", "1"}}, "v", "UNSIGNED-PAYLOAD", "eu-west-1"));
    // Equal inputs must give an equal value, so the differences above come from the changed input
    // alone.
    EXPECT_EQ(base, sign(Verb::GET, "k", {{"a", "1"}}, "v", "UNSIGNED-PAYLOAD", "us-east-1"));
}
