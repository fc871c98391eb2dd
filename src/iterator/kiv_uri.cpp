#include "iterator/kiv_uri.h"

namespace {
constexpr std::string_view SCHEME = "kiv://";
}

bool is_kiv_uri(std::string_view text) { return text.size() > 5 && text.starts_with(SCHEME); }

bool parse_kiv_uri(std::string_view text, KivUri& out) {
    if (!is_kiv_uri(text)) return false;
    std::string_view rest = text.substr(SCHEME.size());
    size_t slash = rest.find('/');
    out.bucket = std::string(rest.substr(0, slash));
    out.key = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash + 1));
    return true;
}

std::string kiv_object_path(const std::string& key) {
    KivUri uri;
    if (!parse_kiv_uri(key, uri)) return key;
    return "/" + uri.bucket + "/" + uri.key;
}
