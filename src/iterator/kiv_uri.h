#pragma once
// The host-facing names of stored objects, "kiv://bucket/key" and, on stores
// spoken to in S3, "s3://bucket/key": the one parser of them. Anything else is
// a path ("/bucket/key" for objects, or a local file).

#include <string>
#include <string_view>

struct KivUri {
    std::string bucket;
    // Empty for "kiv://bucket" and "kiv://bucket/": the whole bucket, which
    // is a prefix but never an object.
    std::string key;
    // Written "s3://": it names an object only on a store spoken to in S3.
    bool s3 = false;
};

// A store URI: starting with "kiv://" or "s3://".
bool is_kiv_uri(std::string_view text);
// The bucket (up to the first "/") and the key (after it) of a store URI;
// false for anything else.
bool parse_kiv_uri(std::string_view text, KivUri& out);
// The object path "/bucket/key" that a listed key names: a store URI's path,
// anything else unchanged.
std::string kiv_object_path(const std::string& key);
// Why uri names no object of a store (s3_store: spoken to in S3); empty when
// it does. "kiv://" is taken by either store, "s3://" only by an S3 one.
std::string uri_refusal(const KivUri& uri, std::string_view text, bool s3_store);
