/*
 * Parses store URIs by trying each scheme prefix in turn and splitting the rest at the first
 * slash. The object path and the refusal text are both derived from the parsed form.
 */
#include "iterator/kiv_uri.h"

namespace {
constexpr std::string_view SCHEME = "kiv://";
constexpr std::string_view S3_SCHEME = "s3://";

// The scheme text starts with, or empty (the scheme alone is a URI too: of no bucket).
std::string_view scheme_of(std::string_view text) {
    for (std::string_view s : {SCHEME, S3_SCHEME})
        if (text.starts_with(s)) return s;
    return {};
}
}  // namespace

bool is_kiv_uri(std::string_view text) { return !scheme_of(text).empty(); }

bool parse_kiv_uri(std::string_view text, KivUri& out) {
    std::string_view scheme = scheme_of(text);
    if (scheme.empty()) return false;
    std::string_view rest = text.substr(scheme.size());
    size_t slash = rest.find('/');
    out.bucket = std::string(rest.substr(0, slash));
    out.key = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash + 1));
    out.s3 = scheme == S3_SCHEME;
    return true;
}

std::string kiv_object_path(const std::string& key) {
    KivUri uri;
    if (!parse_kiv_uri(key, uri)) return key;
    return "/" + uri.bucket + "/" + uri.key;
}

std::string uri_refusal(const KivUri& uri, std::string_view text, bool s3_store) {
    if (!uri.s3 || s3_store) return {};
    return "'" + std::string(text) +
           "' is an s3:// URI but the store speaks the 'kiv' endpoint dialect: use kiv:// URIs with it, or a store "
           "configured with \"endpointDialect\": \"s3\"";
}
