/*
 * Keeps one failure detail per OS thread, stamped with the coroutine that last set or put it.
 * Reads and takes check that stamp, so another coroutine of the same OS thread gets nothing.
 * Clearing empties the detail but keeps the stamp.
 */
#include "zentho/thread/error_detail.h"

#include "zentho/thread/current.h"

namespace zentho {

namespace {

struct Record {
    const Thread* owner = nullptr;
    ErrorDetail detail;
};

thread_local Record t_record;

bool mine() { return t_record.owner == CURRENT; }

}  // namespace

void set_error_detail(int err, std::string_view text) {
    if (text.size() > ERROR_DETAIL_LIMIT) {
        // text[n] is the first byte dropped. If a 3-byte character starts at byte 1023, text[1024]
        // is a continuation byte, so n backs off to 1023 and the whole character goes.
        size_t n = ERROR_DETAIL_LIMIT;
        // never leave half a character: back off over continuation bytes
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
        text = text.substr(0, n);
    }
    t_record.owner = CURRENT;
    t_record.detail.err = err;
    std::string& out = t_record.detail.text;
    out.assign(text);
    for (char& c : out) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) c = ' ';
    }
}

void clear_error_detail() {
    t_record.detail.err = 0;
    t_record.detail.text.clear();
}

std::string error_detail(int err) {
    if (!mine() || err == 0 || t_record.detail.err != err) return {};
    return t_record.detail.text;
}

ErrorDetail take_error_detail() {
    if (!mine()) return {};
    ErrorDetail d = std::move(t_record.detail);
    clear_error_detail();
    return d;
}

void put_error_detail(ErrorDetail detail) {
    t_record.owner = CURRENT;
    t_record.detail = std::move(detail);
}

}  // namespace zentho
