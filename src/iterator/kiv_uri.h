#pragma once
// The host-facing name of stored objects, "kiv://bucket/key": the one parser
// of it. Anything else is a path ("/bucket/key" for objects, or a local file).

#include <string>
#include <string_view>

struct KivUri {
    std::string bucket;
    // Empty for "kiv://bucket" and "kiv://bucket/": the whole bucket, which
    // is a prefix but never an object.
    std::string key;
};

// A store URI: longer than 5 characters and starting with "kiv://".
bool is_kiv_uri(std::string_view text);
// The bucket (up to the first "/") and the key (after it) of a store URI;
// false for anything else.
bool parse_kiv_uri(std::string_view text, KivUri& out);
// The object path "/bucket/key" that a listed key names: a store URI's path,
// anything else unchanged.
std::string kiv_object_path(const std::string& key);
