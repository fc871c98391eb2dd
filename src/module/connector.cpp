/*
 * Builds error texts from data objects, which hold a failure's errno negated in size and its
 * message in label, and checks key arguments.
 */
#include "module/connector.h"

#include <cstring>

#include "iterator/kiv_uri.h"

namespace connector {

// Uses the GNU strerror_r, whose returned text need not be in buf.
static std::string errno_text(int e) {
    char buf[128];
    return strerror_r(e, buf, sizeof(buf));
}

std::string object_error(const char* op, const IDataObject& obj, int err) {
    // A size of -2 gives errno 2 and the label as message; a size of zero or more falls back to
    // err with no message.
    int e = obj.size < 0 ? int(-obj.size) : err;
    std::string msg = obj.size < 0 ? obj.label : std::string();
    return op + std::to_string(e) + "(" + errno_text(e) + ")" + ", msg=" + msg;
}

std::string next_error(const IDataObject& obj) {
    int e = int(-obj.size);
    return "failed to get next object, key=" + obj.key + ", errno=" + std::to_string(e) + "(" +
           errno_text(e) + ")" + ", msg=" + obj.label;
}

bool valid_kiv_key(const std::string& key) { return is_kiv_uri(key) || (!key.empty() && key[0] == '/'); }

}  // namespace connector
