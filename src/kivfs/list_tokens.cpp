#include "kivfs/list_tokens.h"

#include <cerrno>

#include "zentho/common/logger.h"
#include "zentho/thread/error_detail.h"

namespace FileSystem {

int ListTokens::check(std::string_view bucket, std::string_view prefix, const std::string& token) {
    if (token.empty() || m_seen.insert(token).second) return 0;
    // tokens come from the peer: only a bounded part of one goes into texts
    std::string_view shown = std::string_view(token).substr(0, 256);
    std::string where = "kiv://" + std::string(bucket) + "/" + std::string(prefix);
    zentho::set_error_detail(EIO, "the same next token was received twice, listing " + where + ", token '" +
                                      std::string(shown) + "'");
    LOG_ERROR_RETURN(EIO, -1, "the same next token was received twice, listing ", where, ", token '", shown, "'");
}

}  // namespace FileSystem
