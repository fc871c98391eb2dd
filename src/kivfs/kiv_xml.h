#pragma once
// XML bodies of the object store: listing pages and the multi-object delete.

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace FileSystem {

struct ListedObject {
    std::string key;
    int64_t size;
    time_t mtime;  // 0 when absent
};

struct ListPage {
    std::vector<ListedObject> contents;   // document order
    std::vector<std::string> prefixes;    // CommonPrefixes, each ending in "/"
    std::string next_token;               // empty: the listing is complete
    bool truncated = false;               // IsTruncated: more keys follow this page
    bool final_page = false;              // IsTruncated given and false: nothing follows, whatever else
};

// Parses one "ListBucketResult" page. -1 with one log line: EINVAL on bad XML,
// a Contents without Key or Size, a CommonPrefixes without Prefix; EIO for a
// document that is not one listing result (another root, or more than one) and
// for a page that says more keys follow but gives no token to ask for them:
// neither may pass for the last page; EILSEQ for a name holding a NUL
// character (it would be handed out cut, as another name).
int parse_list_page(std::string_view body, ListPage& page);

// The name of a document's first element, past white space, an XML
// declaration and comments; empty when anything else comes first (a DOCTYPE,
// a processing instruction, text) or no element starts there. It looks at the
// prolog only: the rest of the document is not checked.
std::string_view xml_root_name(std::string_view body);

// "&", "<", ">", '"' and "'" as entities, so any key text stays one element.
std::string xml_escape(std::string_view text);

// "<Delete><Quiet>true</Quiet>" + one "<Object><Key>" per key + "</Delete>".
std::string delete_body(const std::vector<std::string>& keys, size_t begin, size_t end);

// A key a multi-object delete answer says was not deleted.
struct DeleteFailure {
    std::string key, code, message;
};

// The <Error> entries of a "DeleteResult" answer, appended in document order;
// an empty body has none. -1 with one log line: EINVAL on bad XML, EIO for
// another root (the answer then confirms nothing).
int parse_delete_result(std::string_view body, std::vector<DeleteFailure>& failures);

// Base64 (standard alphabet, padded) of the MD5 digest.
std::string content_md5(std::string_view body);

}  // namespace FileSystem
