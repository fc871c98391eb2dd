#pragma once
// What differs between the protocols an endpoint may speak: how a target is
// addressed and signed, which headers carry what, which answers mean "slow
// down", and which operations exist. Chosen once, when the file system is made.

#include <sys/uio.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "config/credential_provider.h"
#include "kivfs/kiv_sign.h"
#include "zentho/net/http/message.h"

namespace FileSystem {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class IDialect {
public:
    virtual ~IDialect() = default;
    virtual ConfigUtils::EndpointDialect kind() const = 0;
    const char* name() const { return ConfigUtils::dialect_name(kind()); }

    virtual void init_url(KivObjectURL& url, std::string_view endpoint_host, std::string_view bucket,
                          std::string_view key, bool use_http) const = 0;
    // Adds the signing headers; the body (when there is one) is the request's.
    virtual void sign(zentho::net::http::Request& req, KivObjectURL& url, CredentialProvider& cred,
                      const QueryParams& query, const struct iovec* body, int body_cnt) const = 0;

    // The answer header that names the request at the service.
    virtual std::string_view request_id_header() const = 0;
    // The query of a HEAD that asks for an object's size and time.
    virtual QueryParams stat_query() const = 0;
    // Headers of every ranged read (before signing).
    virtual void add_read_headers(HeaderList& extra) const = 0;
    // The header of a server-side copy: the source as "/bucket/encoded-key".
    virtual std::string_view copy_source_header() const = 0;
    // An answer body that asks the client to slow down (retried for the retry time).
    virtual bool throttled(int code, std::string_view body) const = 0;
    // Whether a 3xx answer is followed to its Location (else it fails the request).
    virtual bool follows_redirects() const = 0;
    virtual bool has_append() const = 0;
    // The least size of every part of a multipart upload but the last (0: any).
    virtual uint64_t min_part_size() const = 0;
    // Whether an upload of no parts completes (as an empty object).
    virtual bool completes_empty_upload() const = 0;
};

std::unique_ptr<IDialect> new_dialect(const ConfigUtils::EndpointOptions& options);

}  // namespace FileSystem
