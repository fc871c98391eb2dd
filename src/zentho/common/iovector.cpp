/*
 * Manages scatter/gather lists of struct iovec. iovector_view is a window of a pointer and a count
 * over an iovec array: its extract methods consume bytes from either end by editing the entries in
 * place and moving the window, while gather, scatter and slice leave the entries as they are.
 * iovector owns a fixed array whose live entries are [m_begin, m_end), with front_room free slots
 * before them for push_front. push_back_more and push_front_more fill entries with buffers from
 * the IOAlloc and record each one in m_bases, and the destructor releases exactly those; entries
 * the caller pushes are never released.
 */
#include "zentho/common/iovector.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zentho/common/logger.h"

namespace zentho {

namespace {

inline char* base_of(const struct iovec& v) { return static_cast<char*>(v.iov_base); }

// Takes up to n bytes off the front, handing each non-empty piece to
// piece(start, length, bytes taken before it); returns the bytes taken.
template <typename Piece>
size_t drop_front(iovector_view& v, size_t n, Piece&& piece) {
    // Empty entries at the front are popped without a call to piece. Example: lengths {3,5} and
    // n=4 give piece(p,3,0), pop the first entry, then piece(q,1,3), leaving {q+1,4}. When n
    // exceeds the total, the result is the total.
    size_t done = 0;
    while (v.iovcnt > 0 && done < n) {
        struct iovec& f = v.iov[0];
        size_t take = std::min(f.iov_len, n - done);
        if (take) piece(base_of(f), take, done);
        f.iov_base = base_of(f) + take;
        f.iov_len -= take;
        done += take;
        if (f.iov_len == 0) {
            ++v.iov;
            --v.iovcnt;
        }
    }
    return done;
}

// The same from the back: pieces come last first.
template <typename Piece>
size_t drop_back(iovector_view& v, size_t n, Piece&& piece) {
    // The length is cut first, so a piece starts at base plus what is left. Example: lengths {3,5}
    // and n=6 give piece(b,5,0), pop the last entry, then piece(a+2,1,5), leaving {a,2}.
    size_t done = 0;
    while (v.iovcnt > 0 && done < n) {
        struct iovec& b = v.iov[v.iovcnt - 1];
        size_t take = std::min(b.iov_len, n - done);
        b.iov_len -= take;
        if (take) piece(base_of(b) + b.iov_len, take, done);
        done += take;
        if (b.iov_len == 0) --v.iovcnt;
    }
    return done;
}

}  // namespace

size_t iovector_view::sum() const {
    size_t s = 0;
    for (int i = 0; i < iovcnt; ++i) s += iov[i].iov_len;
    return s;
}

// Keeps the first n bytes and returns n, or returns the whole sum unchanged when n is larger.
// Example: lengths {3,5} and n=3 give iovcnt 1; n=0 gives iovcnt 0.
size_t iovector_view::shrink_to(size_t n) {
    size_t acc = 0;
    for (int i = 0; i < iovcnt; ++i) {
        if (acc + iov[i].iov_len >= n) {
            size_t keep = n - acc;
            if (keep == 0) {
                iovcnt = i;
            } else {
                iov[i].iov_len = keep;
                iovcnt = i + 1;
            }
            return n;
        }
        acc += iov[i].iov_len;
    }
    return acc;
}

size_t iovector_view::extract_front(size_t n) {
    return drop_front(*this, n, [](char*, size_t, size_t) {});
}

size_t iovector_view::extract_front(size_t n, void* buf) {
    char* out = static_cast<char*>(buf);
    return drop_front(*this, n, [out](char* p, size_t take, size_t done) { memcpy(out + done, p, take); });
}

// On input, out->iovcnt is the room in out->iov; on success it becomes the number of pieces. The
// pieces point into this view's memory and are not copied. On -1 neither view is changed.
ssize_t iovector_view::extract_front(size_t n, iovector_view* out) {
    if (!out || out->iovcnt < 0) return -1;
    // count the descriptors needed first so that a failure changes nothing
    int need = 0;
    size_t acc = 0;
    for (int i = 0; i < iovcnt && acc < n; ++i) {
        if (iov[i].iov_len == 0) continue;
        acc += std::min(iov[i].iov_len, n - acc);
        ++need;
    }
    if (need > out->iovcnt) return -1;
    int k = 0;
    size_t done = drop_front(*this, n, [&](char* p, size_t take, size_t) { out->iov[k++] = {p, take}; });
    out->iovcnt = k;
    return ssize_t(done);
}

size_t iovector_view::extract_back(size_t n) {
    return drop_back(*this, n, [](char*, size_t, size_t) {});
}

size_t iovector_view::extract_back(size_t n, void* buf) {
    // The total is clamped to the sum so that offsets are computed from the bytes really taken.
    // Example: lengths {3,5} and n=6 copy the 5-byte piece to out+1, then 1 byte to out+0, so buf
    // keeps the original order.
    size_t total = std::min(n, sum());
    char* out = static_cast<char*>(buf);
    // pieces come last first: each goes below the ones already copied
    return drop_back(*this, total,
                     [out, total](char* p, size_t take, size_t done) { memcpy(out + (total - done - take), p, take); });
}

ssize_t iovector_view::extract_back(size_t n, iovector_view* out) {
    if (!out || out->iovcnt < 0) return -1;
    int need = 0;
    size_t acc = 0;
    for (int i = iovcnt - 1; i >= 0 && acc < n; --i) {
        if (iov[i].iov_len == 0) continue;
        acc += std::min(iov[i].iov_len, n - acc);
        ++need;
    }
    if (need > out->iovcnt) return -1;
    // Filled from the end, so out lists the pieces in their original order.
    int k = need;
    size_t done = drop_back(*this, n, [&](char* p, size_t take, size_t) { out->iov[--k] = {p, take}; });
    out->iovcnt = need;
    return ssize_t(done);
}

size_t iovector_view::gather_to(void* buf, size_t n) const {
    char* out = static_cast<char*>(buf);
    size_t done = 0;
    for (int i = 0; i < iovcnt && done < n; ++i) {
        size_t k = std::min(iov[i].iov_len, n - done);
        if (k) memcpy(out + done, iov[i].iov_base, k);
        done += k;
    }
    return done;
}

// The method is const, yet it writes into the memory the entries point to.
size_t iovector_view::scatter_from(const void* buf, size_t n) const {
    const char* in = static_cast<const char*>(buf);
    size_t done = 0;
    for (int i = 0; i < iovcnt && done < n; ++i) {
        size_t k = std::min(iov[i].iov_len, n - done);
        if (k) memcpy(iov[i].iov_base, in + done, k);
        done += k;
    }
    return done;
}

// Both views advance by each chunk copied; empty front entries on either side are popped. Copying
// stops at limit or when either side runs out; a null target gives 0.
size_t iovector_view::copy_to(iovector_view* target, size_t limit) {
    size_t done = 0;
    while (done < limit && iovcnt > 0 && target && target->iovcnt > 0) {
        if (front().iov_len == 0) {
            ++iov;
            --iovcnt;
            continue;
        }
        if (target->front().iov_len == 0) {
            ++target->iov;
            --target->iovcnt;
            continue;
        }
        size_t k = std::min({front().iov_len, target->front().iov_len, limit - done});
        memcpy(target->front().iov_base, front().iov_base, k);
        extract_front(k);
        target->extract_front(k);
        done += k;
    }
    return done;
}

// Reads without changing this view. Example: lengths {3,5}, offset 4 and count 2 skip the first
// entry, leave offset 1, and yield {base+1,2}. The result is short when out's room runs out first.
ssize_t iovector_view::slice(size_t count, size_t offset, iovector_view* out) const {
    if (!out || !out->iov || out->iovcnt <= 0) return -1;
    int cap = out->iovcnt, k = 0;
    size_t done = 0;
    for (int i = 0; i < iovcnt && done < count && k < cap; ++i) {
        size_t len = iov[i].iov_len;
        if (offset >= len) {
            offset -= len;
            continue;
        }
        size_t take = std::min(len - offset, count - done);
        out->iov[k++] = {base_of(iov[i]) + offset, take};
        offset = 0;
        done += take;
    }
    out->iovcnt = k;
    return ssize_t(done);
}

void* IOAlloc::default_allocate(void*, RangeSize size, int* allocated) {
    // size.min is ignored; the block always has size.max bytes.
    void* p = malloc(size_t(size.max));
    *allocated = p ? size.max : 0;
    return p;
}

void IOAlloc::default_release(void*, void* ptr) { free(ptr); }

iovector::iovector(uint16_t capacity, uint16_t front_room, IOAlloc alloc)
    : m_capacity(capacity), m_alloc(alloc) {
    // front_room is clamped to capacity; both arrays get at least one entry even when capacity is
    // 0.
    m_begin = m_end = std::min(front_room, capacity);
    m_iovs = new struct iovec[capacity ? capacity : 1];
    m_bases = new void*[capacity ? capacity : 1];
}

iovector::~iovector() {
    for (uint16_t i = 0; i < m_nbases; ++i) m_alloc.release(m_bases[i]);
    delete[] m_iovs;
    delete[] m_bases;
}

size_t iovector::sum() const {
    size_t s = 0;
    for (uint16_t i = m_begin; i < m_end; ++i) s += m_iovs[i].iov_len;
    return s;
}

int iovector::push_back(const struct iovec& v) {
    if (m_end >= m_capacity) {
        errno = ENOBUFS;
        return -1;
    }
    m_iovs[m_end++] = v;
    return 0;
}

int iovector::push_front(const struct iovec& v) {
    if (m_begin == 0) {
        errno = ENOBUFS;
        return -1;
    }
    m_iovs[--m_begin] = v;
    return 0;
}

// Buffers stay recorded until destruction, and front slots already used by push_front stay used.
void iovector::clear() { m_end = m_begin; }

// m_bases shares the capacity of m_iovs. The size is clamped to INT_MAX because the count
// allocated comes back as an int.
void* iovector::allocate_recorded(size_t remaining, int* got) {
    *got = 0;
    if (m_nbases >= m_capacity) {
        errno = ENOBUFS;
        return nullptr;
    }
    int max = int(std::min<size_t>(remaining, INT_MAX));
    void* p = m_alloc.allocate({1, max}, got);
    if (!p) return nullptr;
    m_bases[m_nbases++] = p;
    if (*got <= 0) return nullptr;  // recorded so that it is still released
    return p;
}

// Returns the bytes added, which can be fewer than n. Entries added before a failure remain.
size_t iovector::push_back_more(size_t n) {
    size_t added = 0;
    while (added < n) {
        if (m_end >= m_capacity) {
            LOG_ERROR("no more buffer space in iovs[] (capacity:", m_capacity, ")");
            errno = ENOBUFS;
            break;
        }
        int got;
        void* p = allocate_recorded(n - added, &got);
        if (!p) break;
        m_iovs[m_end++] = {p, size_t(got)};
        added += size_t(got);
    }
    return added;
}

// Each new buffer goes before the one added just before it.
size_t iovector::push_front_more(size_t n) {
    size_t added = 0;
    while (added < n) {
        if (m_begin == 0) {
            LOG_ERROR("no more preserved space iovs[]");
            errno = ENOBUFS;
            break;
        }
        int got;
        void* p = allocate_recorded(n - added, &got);
        if (!p) break;
        m_iovs[--m_begin] = {p, size_t(got)};
        added += size_t(got);
    }
    return added;
}

void iovector::debug_print() const {
    std::string text;
    char piece[64];
    for (uint16_t i = m_begin; i < m_end; ++i) {
        snprintf(piece, sizeof(piece), "{addr: %p, len: %zu}, ", m_iovs[i].iov_base, m_iovs[i].iov_len);
        text += piece;
    }
    LOG_DEBUG("iov sum: ", sum(), text);
}

}  // namespace zentho
