#include "tar/buffered_file.h"

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>

#include "zentho/common/logger.h"

namespace tar {

namespace {

struct RefillArg {
    void* file;
    uint64_t id;
    zentho::Semaphore* tokens;
};

constexpr int REFILL_ATTEMPTS = 4;

// Buffers of destroyed readers, kept for the next ones: malloc maps a buffer
// this large anew each time (its mapping threshold stays fixed once the trim
// threshold is set), and every page of a new mapping faults in as the bytes
// arrive, which for a tar walk per DataLoader batch is a fault per 4 KiB read.
// Lock-free slots, so that a fork never inherits a held lock (a fork child
// keeps its copy). Sizes are rounded up so that walks of about one size share
// buffers; small buffers come from the heap and are not kept, nor are large ones.
constexpr int SPARE_SLOTS = 2;
constexpr uint64_t SPARE_ROUND = 1ull << 20;
constexpr uint64_t SPARE_MIN = 256ull << 10;
constexpr uint64_t SPARE_MAX = 8ull << 20;
// a buffer's capacity sits in front of its bytes (alignment kept)
constexpr uint64_t SPARE_HEAD = 64;
std::atomic<char*> g_spares[SPARE_SLOTS];

uint64_t capacity_of(char* data) {
    uint64_t cap;
    memcpy(&cap, data - SPARE_HEAD, sizeof(cap));
    return cap;
}

void free_buffer(char* data) {
    if (data) free(data - SPARE_HEAD);
}

bool kept(uint64_t cap) { return cap >= SPARE_MIN && cap <= SPARE_MAX; }

char* new_buffer(uint64_t n) {
    bool keep = kept(n);
    for (auto& slot : g_spares) {
        if (!keep) break;
        char* p = slot.exchange(nullptr, std::memory_order_acq_rel);
        if (!p) continue;
        // one twice as large would leave the walks of its own size without
        if (capacity_of(p) >= n && capacity_of(p) / 2 <= n) return p;
        // the slot goes to the sizes asked for now: one kept for a size asked for
        // no more would hold it for good
        free_buffer(p);
    }
    uint64_t cap = keep ? std::min((n + SPARE_ROUND - 1) / SPARE_ROUND * SPARE_ROUND, SPARE_MAX) : n;
    if (cap > UINT64_MAX - SPARE_HEAD) return nullptr;
    auto* raw = static_cast<char*>(malloc(cap + SPARE_HEAD));
    if (!raw) return nullptr;
    memcpy(raw, &cap, sizeof(cap));
    return raw + SPARE_HEAD;
}

void drop_buffer(char* data) {
    if (!data) return;
    if (kept(capacity_of(data))) {
        for (auto& slot : g_spares) {
            char* none = nullptr;
            if (slot.compare_exchange_strong(none, data, std::memory_order_acq_rel)) return;
        }
    }
    free_buffer(data);
}

}  // namespace

BufferedFile::BufferedFile(zentho::fs::IFile* file, bool ownership, uint64_t buffer_size, int32_t buffer_num,
                           uint64_t offset, uint64_t boundary, zentho::WorkPool* wp)
    : zentho::fs::ForwardFileBase_Ownership(file, ownership),
      m_buffer_size(buffer_size ? buffer_size : 1),
      m_buffer_num(buffer_num > 0 ? buffer_num : 1),
      m_boundary(boundary),
      m_wp(wp) {
    uint64_t total = m_buffer_size * uint64_t(m_buffer_num);
    if (total / uint64_t(m_buffer_num) == m_buffer_size) m_buffer = new_buffer(total);
    if (!m_buffer) LOG_ERROR("failed to allocate buffer ", VALUE(buffer_size), " ", VALUE(buffer_num));
    if (!m_wp) return;
    m_async = true;
    m_slots.reset(new Slot[size_t(m_buffer_num)]);
    m_origin = offset;
    m_current_id = 0;
    m_next_id = 0;
    uint64_t current_id = m_current_id.load();
    const void* pool = wp;
    LOG_DEBUG("construct BufferedFile ", VALUE(buffer_size), " ", VALUE(buffer_num), " ", VALUE(offset), " ",
              VALUE(boundary), " ", zentho::NamedValue<uint64_t>{"m_current_id", current_id}, " ",
              zentho::NamedValue<const void*>{"wp", pool});
    if (!m_buffer) {
        // nothing to fill: every read fails with ENOMEM
        m_loop_done = true;
        m_stop_errno = ENOMEM;
        return;
    }
    if (m_boundary > offset && m_buffer_num > 1) m_streams = dynamic_cast<zentho::fs::IRangeStreaming*>(file);
    m_wp->submit(zentho::Task{this, m_streams ? &BufferedFile::stream_main : &BufferedFile::async_refill});
}

bool BufferedFile::streams(zentho::fs::IFile* file) {
    return dynamic_cast<zentho::fs::IRangeStreaming*>(file) != nullptr;
}

int BufferedFile::wait_opened() {
    if (!m_streams) return 0;
    if (!m_opened_seen) {
        m_opened.wait(1);
        m_opened_seen = true;
    }
    int e = m_open_errno.load(std::memory_order_acquire);
    if (!e) return 0;
    errno = e;
    return -1;
}

BufferedFile::~BufferedFile() {
    LOG_DEBUG("destruct BufferedFile");
    if (m_async && !m_loop_done.load(std::memory_order_acquire)) {
        m_stopping = true;
        m_refill_request.signal(1);
        m_finish.wait(1);
    } else if (m_async && m_buffer) {
        m_finish.wait(1);  // the loop signals after it has marked itself done
    }
    drop_buffer(m_buffer);
    uint64_t pread_cnt = m_pread_cnt, pread_bytes = m_pread_bytes;
    uint64_t refill_cnt = m_refill_cnt.load(), refill_bytes = m_refill_bytes.load();
    double rate = refill_bytes ? double(pread_bytes) / double(refill_bytes) : double(pread_bytes);
    char read_rate[32];
    snprintf(read_rate, sizeof(read_rate), "%0.4f", rate);
    const char* rr = read_rate;
    LOG_INFO("destruct BufferedFile done ", VALUE(pread_cnt), " ", VALUE(pread_bytes), " ", VALUE(refill_cnt), " ",
             VALUE(refill_bytes), " ", zentho::NamedValue<const char*>{"read_rate", rr});
}

ssize_t BufferedFile::pread(void* buf, size_t count, off_t offset) {
    if (offset < 0) {
        errno = EINVAL;
        return -1;
    }
    if (!m_buffer) {
        errno = ENOMEM;
        return -1;
    }
    auto* dst = static_cast<char*>(buf);
    uint64_t pos = uint64_t(offset);
    size_t left = count;
    while (left > 0) {
        uint64_t start = m_start.load(std::memory_order_relaxed), end = m_end.load(std::memory_order_relaxed);
        if (!(start <= pos && pos < end)) {
            int r = m_async ? take_block(pos) : refill_from(pos);
            if (r == 0) return ssize_t(count - left);
            if (r < 0) {
                int e = errno ? errno : EIO;
                LOG_ERROR("failed to refill from file, offset ", pos, ", count ", m_buffer_size, ", ret ", -1, " ",
                          ERRNO(e));
                errno = e;
                return -1;
            }
            start = m_start.load(std::memory_order_relaxed);
            end = m_end.load(std::memory_order_relaxed);
        }
        size_t n = size_t(end - pos) < left ? size_t(end - pos) : left;
        const char* src = m_async ? m_buffer + (pos - m_origin) % (m_buffer_size * uint64_t(m_buffer_num))
                                  : m_buffer + (pos - start);
        memcpy(dst, src, n);
        pos += n;
        dst += n;
        left -= n;
    }
    m_pread_cnt++;
    m_pread_bytes += count;
    return ssize_t(count);
}

int BufferedFile::refill_from(uint64_t pos) {
    uint64_t offset = pos;
    LOG_DEBUG("refill ", VALUE(offset), " ", VALUE(m_buffer_size));
    // the failed read may have overwritten the buffer: forget its range first
    m_start = 0;
    m_end = 0;
    int err = 0;
    // no boundary here: an answer of nothing is the end of the target
    int64_t got = fill(m_buffer, pos, 0, UINT64_MAX, &err);
    if (got < 0) {
        errno = err;
        return -1;
    }
    m_refill_cnt.fetch_add(1, std::memory_order_relaxed);
    m_refill_bytes.fetch_add(uint64_t(got), std::memory_order_relaxed);
    m_start = pos;
    m_end = pos + uint64_t(got);
    return got > 0 ? 1 : 0;
}

int64_t BufferedFile::fill(char* dst, uint64_t off, uint64_t needed, uint64_t id, int* err) {
    uint64_t got = 0;
    int failures = 0;
    while (got < m_buffer_size) {
        errno = 0;
        ssize_t r = m_file->pread(dst + got, m_buffer_size - got, off_t(off + got));
        if (r > 0 && uint64_t(r) <= m_buffer_size - got) {
            got += uint64_t(r);
            continue;
        }
        if (r == 0 && got >= needed) break;
        *err = r < 0 && errno ? errno : EIO;
        if (++failures == REFILL_ATTEMPTS) {
            if (id == UINT64_MAX)
                LOG_ERROR("failed to refill from file, offset ", off + got, ", count ", m_buffer_size - got, ", ret ",
                          -1, " ", ERRNO(*err));
            else
                LOG_ERROR("failed to refill from file, id ", id, ", offset ", off + got, ", count ",
                          m_buffer_size - got, ", ret ", -1, " ", ERRNO(*err));
            return -1;
        }
        if (id == UINT64_MAX)
            LOG_WARN("failed to refill from file, offset ", off + got, ", count ", m_buffer_size - got, ", ret ", r,
                     ", retry ", REFILL_ATTEMPTS - 1 - failures);
        else
            LOG_WARN("failed to refill from file, id ", id, ", offset ", off + got, ", count ", m_buffer_size - got,
                     ", ret ", r, ", retry ", REFILL_ATTEMPTS - 1 - failures);
    }
    *err = 0;
    return int64_t(got);
}

bool BufferedFile::reaches(uint64_t pos) const {
    if (!m_async) return true;
    if (m_start.load(std::memory_order_relaxed) <= pos && pos < m_end.load(std::memory_order_relaxed)) return true;
    if (pos < m_origin) return false;
    uint64_t id = (pos - m_origin) / m_buffer_size;
    uint64_t cur = m_current_id.load(std::memory_order_acquire);
    uint64_t window = m_buffer_num > 1 ? uint64_t(m_buffer_num) : 2;
    return id >= cur && id - cur < window;
}

int BufferedFile::take_block(uint64_t pos) {
    uint64_t id = pos < m_origin ? 0 : (pos - m_origin) / m_buffer_size;
    uint64_t cur = m_current_id.load(std::memory_order_acquire);
    // the next block is always in reach, even with a single slot
    uint64_t window = m_buffer_num > 1 ? uint64_t(m_buffer_num) : 2;
    if (pos < m_origin || id < cur || id - cur >= window) {
        LOG_ERROR("failed to refill discontinuous buffer, offset ", pos);
        errno = EINVAL;
        return -1;
    }
    if (id - cur >= uint64_t(m_buffer_num)) {
        // a single slot: give up the current block so that the next one is read
        cur = id;
        m_current_id.store(id, std::memory_order_release);
        m_refill_request.signal(1);
    }
    Outcome o = wait_block(id);
    if (o.state == SLOT_END) return 0;
    if (o.state == SLOT_FAILED) {
        LOG_ERROR("failed to refill buffer, id ", id % uint64_t(m_buffer_num), ", offset ", pos);
        errno = o.err ? o.err : EIO;
        return -1;
    }
    uint64_t start = m_origin + id * m_buffer_size;
    m_start = start;
    m_end = start + o.bytes;
    if (cur < id) {
        m_current_id.store(id, std::memory_order_release);
        m_refill_request.signal(1);  // the slots left behind may be reused
    }
    // a short block ends the data inside it
    return pos < start + o.bytes ? 1 : 0;
}

BufferedFile::Outcome BufferedFile::wait_block(uint64_t id) {
    Slot& s = m_slots[size_t(id % uint64_t(m_buffer_num))];
    for (;;) {
        if (s.id.load(std::memory_order_acquire) == id)
            return {s.state.load(std::memory_order_relaxed), s.bytes.load(std::memory_order_relaxed),
                    s.err.load(std::memory_order_relaxed)};
        if (m_loop_done.load(std::memory_order_acquire)) {
            // every task has ended and none recorded this block: it was never read
            if (s.id.load(std::memory_order_acquire) == id) continue;
            int e = m_stop_errno.load(std::memory_order_relaxed);
            return {e ? int32_t(SLOT_FAILED) : int32_t(SLOT_END), 0, e};
        }
        // a unit may be left over from an earlier block of this slot: look again
        s.ready.wait(1);
    }
}

void BufferedFile::async_refill(void* self) {
    auto* bf = static_cast<BufferedFile*>(self);
    int32_t m_buffer_num = bf->m_buffer_num;
    LOG_DEBUG("async_refill started ", VALUE(m_buffer_num));
    zentho::Semaphore tokens{uint64_t(m_buffer_num)};
    while (!bf->m_stopping.load(std::memory_order_acquire)) {
        uint64_t next = bf->m_next_id.load(std::memory_order_relaxed);
        if (next - bf->m_current_id.load(std::memory_order_acquire) < uint64_t(m_buffer_num)) {
            tokens.wait(1);
            if (bf->m_stopping.load(std::memory_order_acquire)) {
                tokens.signal(1);
                break;
            }
            bf->m_next_id.store(next + 1, std::memory_order_relaxed);
            bf->m_wp->submit(zentho::Task{new RefillArg{bf, next, &tokens}, &BufferedFile::refill_task});
            if (bf->m_stopping.load(std::memory_order_acquire)) break;
        } else {
            bf->m_refill_request.wait(1);
        }
    }
    tokens.wait(uint64_t(m_buffer_num));
    bf->m_loop_done.store(true, std::memory_order_release);
    // a reader waiting for a block that was never submitted looks again and sees the end
    for (int32_t i = 0; i < m_buffer_num; i++) bf->m_slots[size_t(i)].ready.signal(1);
    bf->m_finish.signal(1);
    LOG_DEBUG("async_refill finished ", VALUE(m_buffer_num));
}

void BufferedFile::stream_main(void* self) { static_cast<BufferedFile*>(self)->stream_loop(); }

void BufferedFile::stream_loop() {
    uint64_t offset = m_origin;
    LOG_DEBUG("stream started ", VALUE(offset), " ", VALUE(m_boundary));
    std::unique_ptr<zentho::fs::IRangeReader> reader(m_streams->open_range(off_t(m_origin), m_boundary - m_origin));
    int open_errno = reader ? 0 : (errno > 0 ? errno : EIO);
    m_open_errno.store(open_errno, std::memory_order_release);
    m_opened.signal(1);
    for (uint64_t id = 0;; ++id) {
        // slot id mod n is free once the reader has moved past the block it held
        while (!m_stopping.load(std::memory_order_acquire) &&
               id - m_current_id.load(std::memory_order_acquire) >= uint64_t(m_buffer_num))
            m_refill_request.wait(1);
        if (m_stopping.load(std::memory_order_acquire)) break;
        size_t slot_index = size_t(id % uint64_t(m_buffer_num));
        Slot& s = m_slots[slot_index];
        uint64_t off = m_origin + id * m_buffer_size;
        int32_t state = SLOT_FILLED;
        uint64_t bytes = 0;
        int err = 0;
        if (off >= m_boundary) {
            state = SLOT_END;
            record_stop(0);
        } else if (!reader) {
            state = SLOT_FAILED;
            err = open_errno;
            record_stop(err);
        } else {
            char* dst = m_buffer + slot_index * m_buffer_size;
            uint64_t want = std::min(m_buffer_size, m_boundary - off);
            while (bytes < want) {
                if (m_stopping.load(std::memory_order_acquire)) {
                    err = ECANCELED;
                    break;
                }
                errno = 0;
                ssize_t r = reader->read(dst + bytes, want - bytes);
                if (r <= 0 || uint64_t(r) > want - bytes) {
                    // nothing before the boundary is the end: the target holds every byte before it
                    err = r < 0 && errno > 0 ? errno : EIO;
                    break;
                }
                bytes += uint64_t(r);
            }
            if (bytes < want) {
                if (err != ECANCELED)
                    LOG_ERROR("failed to stream block, id ", id, ", offset ", off + bytes, ", count ", want - bytes,
                              " ", ERRNO(err));
                state = SLOT_FAILED;
                bytes = 0;
                record_stop(err);
            } else {
                m_refill_bytes.fetch_add(bytes, std::memory_order_relaxed);
                m_refill_cnt.fetch_add(1, std::memory_order_relaxed);
            }
        }
        s.state.store(state, std::memory_order_relaxed);
        s.bytes.store(bytes, std::memory_order_relaxed);
        s.err.store(err, std::memory_order_relaxed);
        s.id.store(id, std::memory_order_release);
        s.ready.signal(1);
        if (state != SLOT_FILLED) break;
    }
    // its connection belongs to this vCPU
    reader.reset();
    m_loop_done.store(true, std::memory_order_release);
    for (int32_t i = 0; i < m_buffer_num; i++) m_slots[size_t(i)].ready.signal(1);
    m_finish.signal(1);
    LOG_DEBUG("stream finished ", VALUE(offset));
}

void BufferedFile::refill_task(void* p) {
    auto* arg = static_cast<RefillArg*>(p);
    auto* bf = static_cast<BufferedFile*>(arg->file);
    uint64_t id = arg->id;
    zentho::Semaphore* tokens = arg->tokens;
    delete arg;
    bf->do_refill(id);
    // bf may be gone once the token is back
    tokens->signal(1);
}

void BufferedFile::record_stop(int err) {
    if (err) {
        int none = 0;
        m_stop_errno.compare_exchange_strong(none, err);
    }
    m_stopping.store(true, std::memory_order_release);
}

void BufferedFile::do_refill(uint64_t id) {
    uint64_t off = m_origin + id * m_buffer_size;
    size_t slot_index = size_t(id % uint64_t(m_buffer_num));
    Slot& s = m_slots[slot_index];
    int32_t state = SLOT_END;
    uint64_t bytes = 0;
    int err = 0;
    if (m_boundary != 0 && off >= m_boundary) {
        uint64_t offset = off;
        LOG_INFO("async_refill reach boundary ", VALUE(offset), " ", VALUE(m_boundary));
        record_stop(0);
    } else {
        char* dst = m_buffer + slot_index * m_buffer_size;
        // Bytes the block must hold: up to the boundary, which lies inside the
        // archive, so that nothing before it is taken for the end of the data.
        uint64_t needed = m_boundary > off ? std::min(m_buffer_size, m_boundary - off) : 0;
        int64_t got = fill(dst, off, needed, id, &err);
        if (got < 0) {
            state = SLOT_FAILED;
            record_stop(err);
        } else if (got == 0) {
            LOG_INFO("async_refill reach end");
            record_stop(0);
        } else {
            m_refill_bytes.fetch_add(uint64_t(got), std::memory_order_relaxed);
            m_refill_cnt.fetch_add(1, std::memory_order_relaxed);
            state = SLOT_FILLED;
            bytes = uint64_t(got);
        }
    }
    s.state.store(state, std::memory_order_relaxed);
    s.bytes.store(bytes, std::memory_order_relaxed);
    s.err.store(err, std::memory_order_relaxed);
    s.id.store(id, std::memory_order_release);
    s.ready.signal(1);
}

}  // namespace tar
