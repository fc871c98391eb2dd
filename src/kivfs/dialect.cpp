/*
 * Supplies the two endpoint protocols behind IDialect: a kiv dialect with fixed answers and an S3
 * dialect that keeps the region and path-style flag for building URLs and signs by body size.
 * new_dialect picks one from the endpoint options, and every request-building step then asks it
 * for URL form, signature, header names, throttling detection, redirect handling and upload
 * limits.
 */
#include "kivfs/dialect.h"

namespace FileSystem {

using ConfigUtils::EndpointDialect;

namespace {

// Signs without looking at the body, and counts as throttling only a 5xx answer whose body
// contains "QpsLimitExceeded".
class KivDialect final : public IDialect {
public:
    EndpointDialect kind() const override { return EndpointDialect::kiv; }
    void init_url(KivObjectURL& url, std::string_view endpoint_host, std::string_view bucket, std::string_view key,
                  bool use_http) const override {
        url.init(endpoint_host, bucket, key, use_http);
    }
    void sign(zentho::net::http::Request& req, KivObjectURL& url, CredentialProvider& cred, const QueryParams& query,
              const struct iovec*, int) const override {
        sign_request(req, url, cred, query);
    }
    std::string_view request_id_header() const override { return "x-kiv-request-id"; }
    QueryParams stat_query() const override { return {{"objectMeta", ""}}; }
    void add_read_headers(HeaderList& extra) const override { extra.emplace_back("x-kiv-range-behavior", "standard"); }
    std::string_view copy_source_header() const override { return "x-kiv-copy-source"; }
    bool throttled(int code, std::string_view body) const override {
        return code >= 500 && code <= 599 && body.find("QpsLimitExceeded") != std::string_view::npos;
    }
    bool follows_redirects() const override { return true; }
    bool has_append() const override { return true; }
    uint64_t min_part_size() const override { return 0; }
    bool completes_empty_upload() const override { return true; }
};

// Bodies up to this size are hashed into the signature; larger ones (object
// data) go as "UNSIGNED-PAYLOAD" rather than being read twice.
constexpr size_t HASHED_BODY_LIMIT = 1 << 20;

class S3Dialect final : public IDialect {
public:
    S3Dialect(std::string region, bool path_style) : m_region(std::move(region)), m_path_style(path_style) {}
    EndpointDialect kind() const override { return EndpointDialect::s3; }
    void init_url(KivObjectURL& url, std::string_view endpoint_host, std::string_view bucket, std::string_view key,
                  bool use_http) const override {
        // The region and path-style flag given at construction decide the host or path form of the
        // URL.
        url.init_s3(endpoint_host, bucket, key, use_http, m_path_style, m_region);
    }
    void sign(zentho::net::http::Request& req, KivObjectURL& url, CredentialProvider& cred, const QueryParams& query,
              const struct iovec* body, int body_cnt) const override {
        // Sums every iovec length; a null body or a count of 0 gives 0, which signs with the
        // empty-payload hash. Example: two iovecs of 600 KiB total 1228800 bytes, above the
        // 1048576-byte limit, so that request goes as UNSIGNED-PAYLOAD.
        size_t len = 0;
        for (int i = 0; body && i < body_cnt; i++) len += body[i].iov_len;
        if (len == 0)
            sign_request_s3(req, url, cred, query, EMPTY_PAYLOAD_SHA256);
        else if (len <= HASHED_BODY_LIMIT)
            sign_request_s3(req, url, cred, query, payload_sha256(body, body_cnt));
        else
            sign_request_s3(req, url, cred, query, "UNSIGNED-PAYLOAD");
    }
    std::string_view request_id_header() const override { return "x-amz-request-id"; }
    QueryParams stat_query() const override { return {}; }
    void add_read_headers(HeaderList&) const override {}
    std::string_view copy_source_header() const override { return "x-amz-copy-source"; }
    // S3 asks for less with 503 SlowDown (a HEAD's 503 has no body to say so)
    bool throttled(int code, std::string_view body) const override {
        return code == 503 && body.find("<Code>SlowDown</Code>") != std::string_view::npos;
    }
    // S3 redirects name another region or endpoint, for which this request was not signed
    bool follows_redirects() const override { return false; }
    bool has_append() const override { return false; }
    // 5 << 20 is 5242880 bytes, so every part but the last must hold at least 5 MiB.
    uint64_t min_part_size() const override { return 5 << 20; }
    bool completes_empty_upload() const override { return false; }

private:
    std::string m_region;
    bool m_path_style;
};

}  // namespace

std::unique_ptr<IDialect> new_dialect(const ConfigUtils::EndpointOptions& options) {
    // Every dialect value other than s3 gets the kiv dialect, and region and path_style are read
    // only in the S3 case.
    if (options.dialect == EndpointDialect::s3) return std::make_unique<S3Dialect>(options.region, options.path_style);
    return std::make_unique<KivDialect>();
}

}  // namespace FileSystem
