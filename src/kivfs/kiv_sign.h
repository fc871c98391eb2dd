#pragma once
// Version-4 request signatures: the service's "KIV4-HMAC-SHA256", whose
// payload is never hashed (every request declares "UNSIGNED-PAYLOAD"), and
// S3's "AWS4-HMAC-SHA256".

#include <sys/uio.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/credential_provider.h"
#include "zentho/net/http/message.h"

namespace FileSystem {

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// The service's accelerated-endpoint domain suffix (26 characters).
inline constexpr std::string_view ACCELERATED_SUFFIX = "kiv-accelerate.zorvex.test";

// The region of an endpoint host (a ":port" is ignored): its first label
// without the service prefix "kiv-" (accelerated endpoints: the whole first
// label), and without a trailing "-internal".
std::string derive_region(std::string_view endpoint_host);

// "host:port" -> "host"; "[v6]:port" -> "[v6]"; a host without port unchanged.
std::string_view host_without_port(std::string_view endpoint_host);

// One request target: scheme, virtual host (bucket + "." + endpoint host) and
// the percent-encoded key, with a per-minute cache of the signing timestamp.
// Used by one vCPU at a time.
class KivObjectURL {
public:
    int init(std::string_view endpoint_host, std::string_view bucket, std::string_view key,
             bool use_http);
    // An S3 target: path style ("endpoint/bucket/key") or virtual host
    // ("bucket.endpoint/key"). In both, an empty key names the bucket itself;
    // any other key ("/" too) is one object, after a separating "/".
    int init_s3(std::string_view endpoint_host, std::string_view bucket, std::string_view key, bool use_http,
                bool path_style, std::string_view region);

    std::string_view url() const { return m_url; }
    std::string_view bucket() const { return sub(m_bucket); }
    // bucket "." endpoint host, without a port
    std::string_view vhost() const { return sub(m_vhost); }
    std::string_view encoded_key() const { return sub(m_key); }
    // the URL's path, as sent
    std::string_view path() const { return sub(m_path); }
    std::string_view region() const { return m_region; }

    // "%Y%m%dT%H%M%SZ", re-made when more than 60 s old.
    std::string_view timestamp();
    // Pins the timestamp text (requests signed for a given instant).
    void set_timestamp(std::string_view text, uint64_t second);
    // The next timestamp() is the time then: a request signed again is signed for when it goes.
    void forget_timestamp() { m_date_made = false; }

private:
    struct Span {
        uint32_t off = 0, len = 0;
    };
    std::string_view sub(Span s) const { return std::string_view(m_url).substr(s.off, s.len); }

    std::string m_url;
    Span m_scheme, m_bucket, m_vhost, m_key, m_path;
    std::string m_region;
    char m_date[32] = {};
    uint64_t m_date_second = 0;
    bool m_date_made = false;
};

// Adds "x-kiv-security-token" (when there is one), "x-kiv-content-sha256",
// "x-kiv-date" and "Authorization" to a request whose other headers are final.
void sign_request(zentho::net::http::Request& req, KivObjectURL& url, CredentialProvider& cred,
                  const QueryParams& query);

// The canonical request text the signature covers (for logs and tests).
std::string canonical_request(const zentho::net::http::Request& req, const KivObjectURL& url,
                              const QueryParams& query, std::string* additional_headers);

// A canonical request (either dialect) as it may be logged: the value of every
// credential header (a session token, an Authorization) replaced by "<redacted>".
std::string loggable_canonical(std::string_view canonical);

std::string authorization(std::string_view access_key_id, std::string_view secret,
                          std::string_view timestamp, std::string_view region,
                          std::string_view canonical, std::string_view additional_headers);

// S3's hash of an empty payload (SHA-256 of nothing, hexadecimal).
inline constexpr std::string_view EMPTY_PAYLOAD_SHA256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Lower-case hexadecimal SHA-256 of the vectors.
std::string payload_sha256(const struct iovec* iov, int iovcnt);

// Adds "x-amz-security-token" (when there is one), "x-amz-content-sha256"
// (payload: a hexadecimal digest or "UNSIGNED-PAYLOAD"), "x-amz-date" and an
// "AWS4-HMAC-SHA256" "Authorization" signing every header the request holds.
void sign_request_s3(zentho::net::http::Request& req, KivObjectURL& url, CredentialProvider& cred,
                     const QueryParams& query, std::string_view payload);

// S3's canonical request: the path as sent, the query (encoded pairs, sorted,
// each "k=v"), every header (lower-cased, values trimmed and inner runs of
// blanks made one), the signed header names, the payload hash.
std::string s3_canonical_request(const zentho::net::http::Request& req, std::string_view path,
                                 const QueryParams& query, std::string_view payload,
                                 std::string* signed_headers);

std::string s3_authorization(std::string_view access_key_id, std::string_view secret,
                             std::string_view timestamp, std::string_view region,
                             std::string_view canonical, std::string_view signed_headers);

}  // namespace FileSystem
