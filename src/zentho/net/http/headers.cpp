/*
 * Implements the header store over a region the caller supplies. insert writes a "key: value" CR
 * LF line at the low end and slots an 8-byte entry into the sorted index at the high end; parse
 * indexes lines that are already in place and sorts the index once at the end. Lookups
 * binary-search the index with compare, so every step that changes text or entries (insert,
 * remove_at, reset_host) must keep both the offsets and the order right. Entries are always copied
 * with memcpy, because the index may start at an odd address.
 */
#include "zentho/net/http/headers.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "zentho/common/logger.h"

namespace zentho::net::http {

// Example: "42" gives 42, while "4x" and "" give -1. A 20-character string is refused even when
// its value is small, such as one with leading zeros. "9223372036854775808" passes the digit loop
// and is refused only by the final range check.
int64_t parse_u64(std::string_view s) {
    // 19 digits cannot overflow 64 bits; the range check does the rest
    if (s.empty() || s.size() > 19) return -1;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return -1;
        v = v * 10 + (c - '0');
    }
    return v > uint64_t(INT64_MAX) ? -1 : int64_t(v);
}

// Sizes are compared first, so strncasecmp never reads past either view, and neither view needs a
// terminating NUL.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

namespace {

bool is_ows(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_ows(std::string_view v) {
    while (!v.empty() && is_ows(v.front())) v.remove_prefix(1);
    while (!v.empty() && is_ows(v.back())) v.remove_suffix(1);
    return v;
}

}  // namespace

// Clamping to 65535 keeps every offset within what the uint16_t fields of KV can hold; the index
// starts empty at the region's high end.
void Headers::reset(char* region, uint32_t size) {
    m_buf = region;
    m_capacity = std::min<uint32_t>(size, MAX_REGION);
    m_size = 0;
    m_kv_count = 0;
    m_last_kv = -1;
}

// Orders by strncasecmp over the common prefix, then by length: "Host" sorts before "Hostname",
// and "host" equals "HOST". find, kv_add_sort and parse's sort all depend on this one order.
int Headers::compare(std::string_view a, std::string_view b) {
    int r = strncasecmp(a.data(), b.data(), std::min(a.size(), b.size()));
    if (r) return r;
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// Entry i lies i*8 bytes above index_begin(), so entry 0 is at the lowest address; memcpy avoids a
// misaligned KV read.
Headers::KV Headers::entry(uint32_t i) const {
    KV kv;
    memcpy(&kv, index_begin() + i * sizeof(KV), sizeof(KV));
    return kv;
}

void Headers::set_entry(uint32_t i, const KV& kv) { memcpy(index_begin() + i * sizeof(KV), &kv, sizeof(KV)); }

std::string_view Headers::key(uint32_t i) const {
    KV kv = entry(i);
    return {m_buf + kv.key_offset, kv.key_length};
}

std::string_view Headers::value(uint32_t i) const {
    KV kv = entry(i);
    return {m_buf + kv.value_offset, kv.value_length};
}

int Headers::find(std::string_view k) const {
    // lower bound, so that duplicates answer with the first one
    uint32_t lo = 0, hi = m_kv_count;
    while (lo < hi) {
        uint32_t mid = (lo + hi) / 2;
        if (compare(key(mid), k) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    // lo is the first entry not below k, and it is a hit only if it compares equal; an empty index
    // gives lo == 0 == count and so -1.
    if (lo < m_kv_count && compare(key(lo), k) == 0) return lo;
    return -1;
}

std::string_view Headers::get(std::string_view k) const {
    int i = find(k);
    return i < 0 ? std::string_view() : value(i);
}

// Returns the slot where kv landed and records it in m_last_kv.
int Headers::kv_add_sort(const KV& kv) {
    if (space() < sizeof(KV)) LOG_ERROR_RETURN(ENOBUFS, -1, "header index full ", VALUE(m_kv_count));
    std::string_view k(m_buf + kv.key_offset, kv.key_length);
    // upper bound: a duplicate goes after the existing ones
    uint32_t lo = 0, hi = m_kv_count;
    while (lo < hi) {
        uint32_t mid = (lo + hi) / 2;
        if (compare(key(mid), k) <= 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    // Raising the count moves index_begin() 8 bytes down. Only the lo entries before the slot
    // shift into that space; entries from lo onward stay where they are and become lo+1 onward.
    // Example: with count 3 and lo 1, entry 0 moves down 8 bytes and kv is written at entry 0's
    // old address.
    char* old_begin = index_begin();
    m_kv_count++;
    memmove(index_begin(), old_begin, lo * sizeof(KV));
    set_entry(lo, kv);
    m_last_kv = lo;
    return lo;
}

int Headers::insert(std::string_view k, std::string_view v, bool allow_duplicate) {
    if (!allow_duplicate && find(k) >= 0) return -EEXIST;
    // The line needs the key, ": ", the value and CR LF, plus one index entry and INSERT_SPARE.
    // Example: "Host" with "a.b" needs 4+2+3+2+8+10 = 29 bytes. -EEXIST differs from -1, so a
    // caller can tell an existing key from a full region.
    uint64_t need = k.size() + 2 + v.size() + 2 + sizeof(KV) + INSERT_SPARE;
    if (need > space())
        LOG_ERROR_RETURN(ENOBUFS, -1, "no room to insert header ", k, VALUE(space()), VALUE(need));
    KV kv;
    char* p = m_buf + m_size;
    kv.key_offset = m_size;
    kv.key_length = k.size();
    memcpy(p, k.data(), k.size());
    p += k.size();
    *p++ = ':';
    *p++ = ' ';
    kv.value_offset = p - m_buf;
    kv.value_length = v.size();
    memcpy(p, v.data(), v.size());
    p += v.size();
    *p++ = '\r';
    *p++ = '\n';
    // The text is committed before the entry is placed; kv_add_sort's own room check then sees the
    // space left after the text, which need already covered.
    m_size = p - m_buf;
    return kv_add_sort(kv) < 0 ? -1 : 0;
}

// Raw bytes get no index entry, so lookups never see them; drop_raw takes them off again by
// shrinking the text size.
int Headers::append_raw(const char* data, uint32_t n) {
    if (space() < n) LOG_ERROR_RETURN(ENOBUFS, -1, "no room to append to headers ", VALUE(space()), VALUE(n));
    memcpy(m_buf + m_size, data, n);
    m_size += n;
    return 0;
}

// Clears the index but keeps the text. size counts everything from the region start, and the loop
// stops at the first line that begins with CR, so bytes after the blank line count as text but are
// never indexed.
int Headers::parse(uint32_t size) {
    m_kv_count = 0;
    m_last_kv = -1;
    if (size > m_capacity) LOG_ERROR_RETURN(ENOBUFS, -1, "add kv failed ", VALUE(size), VALUE(m_capacity));
    m_size = size;
    const char* p = m_buf;
    const char* end = m_buf + size;
    char* idx_end = m_buf + m_capacity;
    while (p < end && *p != '\r') {
        const char* colon = static_cast<const char*>(memchr(p, ':', end - p));
        const char* cr = static_cast<const char*>(memchr(p, '\r', end - p));
        // Refused: no colon or no CR left, a colon only after the CR, an empty name, a CR not
        // followed by LF, or a bare LF inside the line.
        if (!colon || !cr || colon > cr || colon == p || cr + 1 >= end || cr[1] != '\n' || memchr(p, '\n', cr - p))
            LOG_ERROR_RETURN(EINVAL, -1, "malformed header line ", VALUE(p - m_buf));
        // optional whitespace around the value is not part of it
        const char* v = colon + 1;
        const char* v_end = cr;
        while (v < v_end && is_ows(*v)) v++;
        while (v_end > v && is_ows(v_end[-1])) v_end--;
        // Room is checked against the whole text size, not just the lines parsed so far, so the
        // index never overlaps any of the size bytes.
        if (m_buf + m_size > idx_end - (m_kv_count + 1) * sizeof(KV))
            LOG_ERROR_RETURN(ENOBUFS, -1, "add kv failed ", VALUE(m_kv_count));
        m_kv_count++;
        // appended unsorted at the bottom of the index, sorted once at the end
        KV kv{uint16_t(p - m_buf), uint16_t(colon - p), uint16_t(v - m_buf), uint16_t(v_end - v)};
        // The n-th parsed line goes at idx_end - n*8, so before the sort entry 0 is the last line
        // and the first line sits at the top.
        memcpy(idx_end - m_kv_count * sizeof(KV), &kv, sizeof(KV));
        p = cr + 2;
    }
    // Entries were written from the top down. Ties go by text position, so
    // duplicates keep their arrival order without a stable sort's buffer.
    auto less = [this](const KV& a, const KV& b) {
        int c = compare({m_buf + a.key_offset, a.key_length}, {m_buf + b.key_offset, b.key_length});
        return c < 0 || (c == 0 && a.key_offset < b.key_offset);
    };
    KV* base = reinterpret_cast<KV*>(index_begin());
    static_assert(alignof(KV) == 2);
    // index_begin() is m_buf + m_capacity - count*8, so its alignment follows the region's end;
    // when that end is odd, sorting through a KV* would read misaligned entries.
    if (reinterpret_cast<uintptr_t>(base) % alignof(KV) == 0) {
        std::sort(base, base + m_kv_count, less);
    } else {
        // an odd region end: sort a copy
        KV tmp[256];
        // At most 65535/8 entries fit, which bounds the heap copy; the 256 entries on the stack
        // cover a usual header.
        KV* heap = m_kv_count > 256 ? new KV[m_kv_count] : nullptr;
        KV* t = heap ? heap : tmp;
        for (uint32_t i = 0; i < m_kv_count; i++) t[i] = entry(i);
        std::sort(t, t + m_kv_count, less);
        for (uint32_t i = 0; i < m_kv_count; i++) set_entry(i, t[i]);
        delete[] heap;
    }
    return 0;
}

// Moving m_buf by delta while shrinking m_capacity by delta keeps m_buf + m_capacity, the top of
// the index, fixed. The entries therefore stay put, and their offsets, relative to m_buf, still
// point at the moved text. Without a Host entry, one is inserted after the move. Otherwise the
// value is replaced in place: going from "a.com" to "bb.org" gives grow 1, and the text after the
// old value shifts up one byte.
int Headers::reset_host(int delta, std::string_view host) {
    int i = find("Host");
    int64_t old_len = i < 0 ? 0 : value(i).size();
    int64_t grow = i < 0 ? int64_t(4 + 2 + host.size() + 2 + sizeof(KV)) : int64_t(host.size()) - old_len;
    int64_t new_capacity = int64_t(m_capacity) - delta;
    if (new_capacity < 0 || int64_t(m_size) + grow + int64_t(m_kv_count * sizeof(KV)) > new_capacity)
        LOG_ERROR_RETURN(ENOBUFS, -1, "failed to move header data ", VALUE(delta), VALUE(m_size));
    // the index stays at the region's high end; only the text moves
    memmove(m_buf + delta, m_buf, m_size);
    m_buf += delta;
    m_capacity = new_capacity;
    if (i < 0) return insert("Host", host);
    KV kv = entry(i);
    uint32_t tail = kv.value_offset + kv.value_length;
    memmove(m_buf + tail + grow, m_buf + tail, m_size - tail);
    memcpy(m_buf + kv.value_offset, host.data(), host.size());
    m_size += grow;
    // Only lines that start at or after the old value's end move; the Host entry keeps its offsets
    // and takes the new value length.
    for (uint32_t j = 0; j < m_kv_count; j++) {
        KV e = entry(j);
        if (e.key_offset >= tail) {
            e.key_offset += grow;
            e.value_offset += grow;
        }
        if (j == uint32_t(i)) e.value_length = host.size();
        set_entry(j, e);
    }
    return 0;
}

int64_t Headers::content_length() const {
    int i = find("Content-Length");
    if (i < 0) return -1;
    // of a list of equal values ("5, 5") the first stands for all
    std::string_view v = value(i);
    // "7, 7" gives 7, and "abc" gives -1; trimming also drops a space before the comma.
    return parse_u64(trim_ows(v.substr(0, v.find(','))));
}

// Duplicates sit next to each other in the sorted index, starting at find's lower bound, so the
// loop walks exactly the Content-Length entries. Example: "5" with "5, 5" is consistent; "5" with
// "6" is not, nor is "5," (its empty member gives -1).
bool Headers::content_length_consistent() const {
    int i = find("Content-Length");
    if (i < 0) return true;
    int64_t first = -1;
    for (; uint32_t(i) < m_kv_count && compare(key(i), "Content-Length") == 0; i++) {
        // each copy may itself be a list ("5, 5")
        std::string_view v = value(i);
        for (;;) {
            auto comma = v.find(',');
            int64_t n = parse_u64(trim_ows(v.substr(0, comma)));
            if (n < 0 || (first >= 0 && n != first)) return false;
            first = n;
            if (comma == std::string_view::npos) break;
            v.remove_prefix(comma + 1);
        }
    }
    return true;
}

int Headers::remove(std::string_view k) {
    int n = 0;
    // Each removal shifts the index, so the lookup is repeated rather than walking the positions.
    for (int i; (i = find(k)) >= 0; n++) remove_at(i);
    return n;
}

void Headers::remove_at(uint32_t i) {
    KV kv = entry(i);
    // the whole line: key, ": ", value and CR LF (the value may have been trimmed)
    uint32_t begin = kv.key_offset;
    // The value may have been trimmed, so the line's end is found by searching for LF from the
    // value's end; without an LF, the text's end is used.
    const char* lf = static_cast<const char*>(memchr(m_buf + kv.value_offset + kv.value_length, '\n',
                                                     m_size - kv.value_offset - kv.value_length));
    uint32_t end = lf ? uint32_t(lf + 1 - m_buf) : m_size;
    uint32_t gone = end - begin;
    memmove(m_buf + begin, m_buf + end, m_size - end);
    m_size -= gone;
    char* old_begin = index_begin();
    // The i entries below entry i move up 8 bytes over it, and lowering the count raises
    // index_begin() to match.
    memmove(old_begin + sizeof(KV), old_begin, i * sizeof(KV));
    m_kv_count--;
    for (uint32_t j = 0; j < m_kv_count; j++) {
        KV e = entry(j);
        if (e.key_offset >= end) {
            e.key_offset -= gone;
            e.value_offset -= gone;
            set_entry(j, e);
        }
    }
    // Positions shift on removal, so the last inserted position is no longer known.
    m_last_kv = -1;
}

// Reads a single range only. Example: "bytes=100-" gives {100, -1} and "bytes=-500" gives {-1,
// 500}. "bytes=0-1,5-6" gives {-1, -1}, because "1,5-6" is not a number. The "bytes=" prefix is
// case-sensitive.
std::pair<int64_t, int64_t> Headers::range() const {
    std::string_view v = get("Range");
    if (v.substr(0, 6) != "bytes=") return {-1, -1};
    v.remove_prefix(6);
    auto dash = v.find('-');
    if (dash == std::string_view::npos) return {-1, -1};
    auto a = v.substr(0, dash), b = v.substr(dash + 1);
    int64_t s = a.empty() ? -1 : parse_u64(a);
    int64_t e = b.empty() ? -1 : parse_u64(b);
    if ((!a.empty() && s < 0) || (!b.empty() && e < 0)) return {-1, -1};
    return {s, e};
}

}  // namespace zentho::net::http
