/*
 * Signs HTTP requests for object storage with an HMAC-SHA256 version-4 scheme in two dialects: KIV
 * (sign_request) and S3 (sign_request_s3). KivObjectURL lays out the request URL once and keeps
 * offsets of its scheme, bucket, signed host, key and path, plus a region and a cached timestamp,
 * which the signers read. Each signer adds its date, payload and token headers and builds a
 * canonical request from the request's headers and query. It hashes that into a string to sign and
 * inserts Authorization last, so Authorization is never part of what is signed. The derived
 * signing key is cached per thread and wiped when replaced.
 */
#include "kivfs/kiv_sign.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <time.h>

#include <algorithm>

#include "zentho/common/logger.h"
#include "zentho/net/http/url.h"
#include "zentho/thread/thread.h"

namespace FileSystem {

using zentho::net::http::Request;
using zentho::net::http::verb_str;

static constexpr std::string_view ALGORITHM = "KIV4-HMAC-SHA256";

// Drops a trailing ":port" so the port never reaches the signed host or the region. A ']' after
// the last colon marks a bracketed IPv6 literal with no port: "[::1]" stays whole, "[::1]:80"
// gives "[::1]", and "h.x:81" gives "h.x".
std::string_view host_without_port(std::string_view endpoint_host) {
    size_t colon = endpoint_host.rfind(':');
    if (colon == std::string_view::npos || endpoint_host.find(']', colon) != std::string_view::npos)
        return endpoint_host;
    return endpoint_host.substr(0, colon);
}

// The region comes from the host's first dotted label. On a host ending in ACCELERATED_SUFFIX it
// is that label, less a trailing "-internal" when something precedes it. Otherwise the first four
// characters are dropped and then "-internal" is removed, so "abcdnorth-1-internal.h.x" gives
// "north-1", and a label of four characters or fewer gives an empty region.
std::string derive_region(std::string_view endpoint_host) {
    // "host:port" must sign like "host": the port is no part of the name
    std::string_view host = host_without_port(endpoint_host);
    std::string_view label = host.substr(0, host.find('.'));
    constexpr std::string_view internal = "-internal";
    bool accelerated = host.size() >= ACCELERATED_SUFFIX.size() &&
                       host.substr(host.size() - ACCELERATED_SUFFIX.size()) == ACCELERATED_SUFFIX;
    if (accelerated) {
        if (label.size() > internal.size() && label.ends_with(internal))
            label.remove_suffix(internal.size());
        return std::string(label);
    }
    label = label.size() > 4 ? label.substr(4) : std::string_view();
    if (label.ends_with(internal)) label.remove_suffix(internal.size());
    return std::string(label);
}

int KivObjectURL::init(std::string_view endpoint_host, std::string_view bucket, std::string_view key,
                       bool use_http) {
    std::string_view scheme = use_http ? "http://" : "https://";
    m_url.assign(scheme);
    m_scheme = {0, uint32_t(scheme.size())};
    m_bucket = {uint32_t(m_url.size()), uint32_t(bucket.size())};
    m_url.append(bucket).append(".").append(endpoint_host);
    // the signed host carries no port
    size_t host_len = host_without_port(endpoint_host).size();
    // This length works out to bucket + 1 + host_len, so the vhost covers "bucket.host" and stops
    // before any port.
    m_vhost = {m_bucket.off, uint32_t(m_url.size() - endpoint_host.size() + host_len - m_bucket.off)};
    if (!key.empty()) {
        // the separator is always added: a key "/" or "/a" is an object of its own, never the bucket or "a"
        m_url.push_back('/');
        std::string escaped = zentho::net::http::url_escape(key, false);
        m_key = {uint32_t(m_url.size()), uint32_t(escaped.size())};
        m_url.append(escaped);
    } else {
        m_key = {uint32_t(m_url.size()), 0};
    }
    // The path starts just past the port, at the '/' before the key.
    m_path = {uint32_t(m_vhost.off + m_vhost.len + (endpoint_host.size() - host_len)), 0};
    m_path.len = uint32_t(m_url.size() - m_path.off);
    m_region = derive_region(endpoint_host);
    m_date_made = false;
    LOG_DEBUG("kiv region ", VALUE(m_region));
    return 0;
}

// S3 layout, with the region supplied by the caller rather than derived. Path style gives "scheme
// host[:port]/bucket[/key]", with the path starting at the '/' before the bucket. Virtual-hosted
// style gives "scheme bucket.host[:port]/[key]", with the path starting at the '/' after the host.
// In both styles the vhost span leaves out the port.
int KivObjectURL::init_s3(std::string_view endpoint_host, std::string_view bucket, std::string_view key,
                          bool use_http, bool path_style, std::string_view region) {
    std::string_view scheme = use_http ? "http://" : "https://";
    m_url.assign(scheme);
    m_scheme = {0, uint32_t(scheme.size())};
    size_t host_len = host_without_port(endpoint_host).size();
    if (path_style) {
        m_vhost = {uint32_t(m_url.size()), uint32_t(host_len)};
        m_url.append(endpoint_host).append("/");
        m_bucket = {uint32_t(m_url.size()), uint32_t(bucket.size())};
        m_url.append(bucket);
        m_path = {m_bucket.off - 1, 0};
    } else {
        m_bucket = {uint32_t(m_url.size()), uint32_t(bucket.size())};
        m_url.append(bucket).append(".");
        m_vhost = {m_bucket.off, uint32_t(bucket.size() + 1 + host_len)};
        m_url.append(endpoint_host);
        m_path = {uint32_t(m_url.size()), 0};
    }
    bool bucket_root = key.empty();
    // A bucket root keeps its trailing '/' only in virtual-hosted style, so its path is "/" there
    // but "/bucket" in path style.
    if (!bucket_root || !path_style) m_url.push_back('/');
    if (!bucket_root) {
        std::string escaped = zentho::net::http::url_escape(key, false);
        m_key = {uint32_t(m_url.size()), uint32_t(escaped.size())};
        m_url.append(escaped);
    } else {
        m_key = {uint32_t(m_url.size()), 0};
    }
    m_path.len = uint32_t(m_url.size() - m_path.off);
    m_region.assign(region);
    m_date_made = false;
    return 0;
}

// Returns the UTC form YYYYMMDDTHHMMSSZ of the process clock in whole seconds. The text is rebuilt
// only when missing or more than 60 seconds old, so it may lag the clock by up to a minute. The
// view points into m_date and changes on the next rebuild.
std::string_view KivObjectURL::timestamp() {
    uint64_t now = zentho::now_us.load(std::memory_order_relaxed) / 1000000;
    // The subtraction is unsigned: a stored second later than now wraps to a huge gap and forces a
    // rebuild.
    if (!m_date_made || now - m_date_second > 60) {
        time_t t = time_t(now);
        struct tm tm;
        gmtime_r(&t, &tm);
        strftime(m_date, sizeof(m_date), "%Y%m%dT%H%M%SZ", &tm);
        m_date_second = now;
        m_date_made = true;
    }
    return m_date;
}

// Sets the timestamp text, cut to fit the buffer with its terminator. timestamp() keeps returning
// this text while now lies within 60 seconds after second.
void KivObjectURL::set_timestamp(std::string_view text, uint64_t second) {
    size_t n = std::min(text.size(), sizeof(m_date) - 1);
    memcpy(m_date, text.data(), n);
    m_date[n] = 0;
    m_date_second = second;
    m_date_made = true;
}

static std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = char(tolower(static_cast<unsigned char>(c)));
    return out;
}

// Every header goes into the canonical text, but x-kiv-* headers, content-type and content-md5 are
// signed without being named in AdditionalHeaders.
static bool signed_as_additional(std::string_view lname) {
    return !lname.starts_with("x-kiv-") && lname != "content-type" && lname != "content-md5";
}

// The KIV canonical form is: the verb; "/bucket/encoded-key", which keeps the trailing '/' for a
// bucket root; the sorted query; each header as "name:value" in store order with untrimmed values;
// a blank line; the AdditionalHeaders list; and the literal UNSIGNED-PAYLOAD.
std::string canonical_request(const Request& req, const KivObjectURL& url, const QueryParams& query,
                              std::string* additional) {
    std::string c;
    c.reserve(512);
    c.append(verb_str(req.verb())).push_back('\n');
    c.append("/").append(url.bucket()).append("/").append(url.encoded_key()).push_back('\n');

    std::vector<const std::pair<std::string, std::string>*> sorted;
    for (auto& q : query) sorted.push_back(&q);
    // Sorting is by name only, and it is stable, so parameters with the same name keep the
    // caller's order. An empty value is written bare, so {("uploads",""),("max","5")} gives
    // "max=5&uploads".
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](auto* a, auto* b) { return a->first < b->first; });
    for (size_t i = 0; i < sorted.size(); ++i) {
        if (i) c.push_back('&');
        c.append(sorted[i]->first);
        if (!sorted[i]->second.empty()) c.append("=").append(sorted[i]->second);
    }
    c.push_back('\n');

    std::string names;
    for (uint32_t i = 0; i < req.headers.count(); ++i) {
        std::string lname = lower(req.headers.key(i));
        c.append(lname).push_back(':');
        // Host is signed as the port-free vhost, whatever the header value holds.
        if (lname == "host")
            c.append(url.vhost());
        else
            c.append(req.headers.value(i));
        c.push_back('\n');
        if (signed_as_additional(lname)) {
            if (!names.empty()) names.push_back(';');
            names.append(lname);
        }
    }
    c.push_back('\n');
    c.append(names).push_back('\n');
    c.append("UNSIGNED-PAYLOAD");
    if (additional) *additional = std::move(names);
    return c;
}

// Header names as a canonical request writes them (lower case).
static bool credential_header(std::string_view lname) {
    return lname == "authorization" || lname == "proxy-authorization" || lname == "x-kiv-security-token" ||
           lname == "x-amz-security-token";
}

// Copies the canonical text line by line for logging. For authorization, proxy-authorization and
// security-token header lines, everything after the first colon becomes <redacted>.
std::string loggable_canonical(std::string_view canonical) {
    std::string out;
    out.reserve(canonical.size());
    while (!canonical.empty()) {
        size_t eol = canonical.find('\n');
        std::string_view line = canonical.substr(0, eol);
        size_t colon = line.find(':');
        if (colon != std::string_view::npos && credential_header(line.substr(0, colon)))
            out.append(line.substr(0, colon + 1)).append("<redacted>");
        else
            out.append(line);
        // A final line without a newline ends the loop, and a trailing newline in the input is
        // kept.
        if (eol == std::string_view::npos) break;
        out.push_back('\n');
        canonical.remove_prefix(eol + 1);
    }
    return out;
}

// Lower-case hex, two digits per byte: {0xab, 0x01} gives "ab01".
static std::string hex(const unsigned char* d, unsigned n) {
    static const char* digits = "0123456789abcdef";
    std::string s(n * 2, '0');
    for (unsigned i = 0; i < n; ++i) {
        s[2 * i] = digits[d[i] >> 4];
        s[2 * i + 1] = digits[d[i] & 15];
    }
    return s;
}

namespace {
// The buffer is sized for the largest OpenSSL digest; n holds the bytes actually written, 32 for
// SHA-256.
struct Mac {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
};
Mac hmac(const void* key, size_t key_len, std::string_view data) {
    Mac m;
    HMAC(EVP_sha256(), key, int(key_len), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), m.d, &m.n);
    return m;
}
Mac hmac(const Mac& key, std::string_view data) { return hmac(key.d, key.n, data); }

// The version-4 scheme both dialects share; they differ only in these names.
struct V4Names {
    std::string_view algorithm, key_prefix, service, terminator;
};
struct V4Signature {
    std::string scope, signature;
};
// The derived key changes only with the day, the region or the secret, yet
// deriving it was four of the five HMACs of every request; each thread keeps
// the last one.
struct SigningKey {
    // names is compared by address. Each dialect passes its own static V4Names, so a key derived
    // for one dialect is never returned for the other on the same thread.
    std::string secret, date8, region;
    const V4Names* names = nullptr;
    Mac key;
    ~SigningKey() { forget(); }
    void forget() {
        OPENSSL_cleanse(secret.data(), secret.size());
        OPENSSL_cleanse(key.d, sizeof(key.d));
    }
};
// Derives the key by chaining four HMACs: prefix+secret over the date, then the region, then the
// service, then the terminator. The prefix+secret buffer is wiped right after its use. The
// returned reference lives in thread-local storage and holds only until the next call on the same
// thread.
const Mac& signing_key(const V4Names& n, std::string_view secret, std::string_view date8, std::string_view region) {
    thread_local SigningKey cached;
    if (cached.names == &n && cached.secret == secret && cached.date8 == date8 && cached.region == region)
        return cached.key;
    cached.forget();
    std::string k0 = std::string(n.key_prefix) + std::string(secret);
    Mac k1 = hmac(k0.data(), k0.size(), date8);
    OPENSSL_cleanse(k0.data(), k0.size());
    Mac k2 = hmac(k1, region);
    Mac k3 = hmac(k2, n.service);
    cached.key = hmac(k3, n.terminator);
    cached.secret.assign(secret);
    cached.date8.assign(date8);
    cached.region.assign(region);
    cached.names = &n;
    return cached.key;
}
// The string to sign has four lines: the algorithm, the full timestamp, the scope
// "YYYYMMDD/region/service/terminator" and the hex SHA-256 of the canonical request. The signature
// is the hex HMAC of that text under the derived key.
V4Signature sign_v4(const V4Names& n, std::string_view secret, std::string_view timestamp, std::string_view region,
                    std::string_view canonical) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned dn = 0;
    EVP_Digest(canonical.data(), canonical.size(), digest, &dn, EVP_sha256(), nullptr);
    // The first 8 characters of the timestamp are the day, so the scope and the cached key change
    // at UTC midnight.
    std::string_view date8 = timestamp.substr(0, 8);
    std::string scope = std::string(date8) + "/" + std::string(region) + "/" + std::string(n.service) + "/" +
                        std::string(n.terminator);
    std::string to_sign = std::string(n.algorithm) + "\n" + std::string(timestamp) + "\n" + scope + "\n" +
                          hex(digest, dn);
    LOG_DEBUG("StringToSign", ' ', to_sign);
    Mac sig = hmac(signing_key(n, secret, date8, region), to_sign);
    return {std::move(scope), hex(sig.d, sig.n)};
}
}  // namespace

std::string authorization(std::string_view id, std::string_view secret, std::string_view timestamp,
                          std::string_view region, std::string_view canonical,
                          std::string_view additional) {
    // The KIV dialect uses commas without spaces and AdditionalHeaders in place of SignedHeaders.
    static const V4Names names{ALGORITHM, "zorvex_v4", "kiv", "zorvex_v4_request"};
    V4Signature v = sign_v4(names, secret, timestamp, region, canonical);
    return std::string(ALGORITHM) + " Credential=" + std::string(id) + "/" + v.scope +
           ",AdditionalHeaders=" + std::string(additional) + ",Signature=" + v.signature;
}

// The token, content-sha256 and date headers are inserted before the canonical request is built,
// so they are signed; Authorization comes afterwards, so it is not. The token header is added only
// when the provider returns one.
void sign_request(Request& req, KivObjectURL& url, CredentialProvider& cred, const QueryParams& query) {
    std::string token = cred.security_token();
    if (!token.empty()) req.headers.insert("x-kiv-security-token", token);
    req.headers.insert("x-kiv-content-sha256", "UNSIGNED-PAYLOAD");
    // Copied once so that x-kiv-date and the string to sign carry identical text.
    std::string ts(url.timestamp());
    req.headers.insert("x-kiv-date", ts);
    std::string additional;
    std::string canonical = canonical_request(req, url, query, &additional);
    LOG_DEBUG("CanonicalRequest", ' ', loggable_canonical(canonical));
    req.headers.insert("Authorization", authorization(cred.access_key_id(), cred.access_key_secret(),
                                                      ts, url.region(), canonical, additional));
}

}  // namespace FileSystem

namespace FileSystem {

// Hex SHA-256 of all buffers taken in order as one stream; with iovcnt 0 it is the hash of empty
// input.
std::string payload_sha256(const struct iovec* iov, int iovcnt) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    for (int i = 0; i < iovcnt; i++) EVP_DigestUpdate(ctx, iov[i].iov_base, iov[i].iov_len);
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx, d, &n);
    EVP_MD_CTX_free(ctx);
    return hex(d, n);
}

// Trimmed, and every inner run of blanks made one space.
static void append_trimmed(std::string& out, std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    // A blank run becomes one space only when more text follows it. For example, "  a \t b " gives
    // "a b".
    bool blank = false;
    for (char ch : v) {
        if (ch == ' ' || ch == '\t') {
            blank = true;
            continue;
        }
        if (blank) out.push_back(' ');
        blank = false;
        out.push_back(ch);
    }
}

// The S3 canonical form is: the verb; the path ("/" when empty); the sorted query; each distinct
// header name once with its trimmed values; a blank line; the SignedHeaders list; and the payload
// text. Unlike the KIV form, every header is named and every parameter writes '='.
std::string s3_canonical_request(const Request& req, std::string_view path, const QueryParams& query,
                                 std::string_view payload, std::string* signed_headers) {
    std::string c;
    c.reserve(512);
    c.append(verb_str(req.verb())).push_back('\n');
    c.append(path.empty() ? std::string_view("/") : path).push_back('\n');
    std::vector<const std::pair<std::string, std::string>*> sorted;
    for (auto& q : query) sorted.push_back(&q);
    // Pairs compare by name and then by value, so repeated names sort by their values.
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return *a < *b; });
    for (size_t i = 0; i < sorted.size(); ++i) {
        if (i) c.push_back('&');
        c.append(sorted[i]->first).append("=").append(sorted[i]->second);
    }
    c.push_back('\n');
    // the store keeps names in ascending case-insensitive order: equal names
    // are neighbours and join into one line
    std::string names, last;
    for (uint32_t i = 0; i < req.headers.count(); ++i) {
        std::string lname = lower(req.headers.key(i));
        if (i && lname == last) {
            // The newline ending the previous line becomes ',' and this value joins it. For
            // example, "X-A: 1" then "x-a: 2" yield "x-a:1,2".
            c.back() = ',';
        } else {
            if (!names.empty()) names.push_back(';');
            names.append(lname);
            c.append(lname).push_back(':');
        }
        append_trimmed(c, req.headers.value(i));
        c.push_back('\n');
        last = std::move(lname);
    }
    c.push_back('\n');
    c.append(names).push_back('\n');
    c.append(payload);
    if (signed_headers) *signed_headers = std::move(names);
    return c;
}

std::string s3_authorization(std::string_view id, std::string_view secret, std::string_view timestamp,
                             std::string_view region, std::string_view canonical, std::string_view signed_headers) {
    static const V4Names names{"AWS4-HMAC-SHA256", "AWS4", "s3", "aws4_request"};
    V4Signature v = sign_v4(names, secret, timestamp, region, canonical);
    return "AWS4-HMAC-SHA256 Credential=" + std::string(id) + "/" + v.scope + ", SignedHeaders=" +
           std::string(signed_headers) + ", Signature=" + v.signature;
}

// payload goes both into x-amz-content-sha256 and into the last line of the canonical request, so
// the two always match. The signed path here is url.path(), not "/bucket/key" as in the KIV form.
void sign_request_s3(Request& req, KivObjectURL& url, CredentialProvider& cred, const QueryParams& query,
                     std::string_view payload) {
    std::string token = cred.security_token();
    if (!token.empty()) req.headers.insert("x-amz-security-token", token);
    req.headers.insert("x-amz-content-sha256", payload);
    std::string ts(url.timestamp());
    req.headers.insert("x-amz-date", ts);
    std::string names;
    std::string canonical = s3_canonical_request(req, url.path(), query, payload, &names);
    LOG_DEBUG("CanonicalRequest", ' ', loggable_canonical(canonical));
    req.headers.insert("Authorization", s3_authorization(cred.access_key_id(), cred.access_key_secret(), ts,
                                                         url.region(), canonical, names));
}

}  // namespace FileSystem
