#pragma once
// The continuation tokens of one listing. A service that hands out a token it
// gave before would keep the listing going forever, yielding the same keys
// again; every loop over listing pages asks this before it follows a token.

#include <string>
#include <string_view>
#include <unordered_set>

namespace FileSystem {

class ListTokens {
public:
    // 0 when token is empty (the listing ends) or new to this listing; -1
    // with EIO, the error detail and one log line naming the bucket, the
    // prefix and the token when it came before.
    int check(std::string_view bucket, std::string_view prefix, const std::string& token);
    // A new listing (another range, another start) begins.
    void clear() { m_seen.clear(); }

private:
    std::unordered_set<std::string> m_seen;
};

}  // namespace FileSystem
