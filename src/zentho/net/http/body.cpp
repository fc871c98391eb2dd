/*
 * Implements the body streams of HTTP messages over a socket stream: readers for bodies with a
 * Content-Length, bodies that end with the connection, and chunked bodies, plus writers for bodies
 * of a fixed size and chunked bodies. Each reader first uses the body bytes already buffered with
 * the header before it reads the socket. Before each socket read it arms the socket with the time
 * left to one deadline for the whole body. The chunked reader runs a small state machine over a
 * shared working area, where next_line and refill find lines and the data bytes are copied out
 * directly. close on a reader reports whether the body was consumed exactly.
 */
#include "zentho/net/http/body.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "zentho/common/logger.h"

namespace zentho::net::http {

// A read-only stream refuses every write with EBADF and -1, as WOStream does for reads.
ssize_t ROStream::write(const void*, size_t) { LOG_ERROR_RETURN(EBADF, -1, "write to a read-only body stream"); }
ssize_t ROStream::writev(const struct iovec*, int) {
    LOG_ERROR_RETURN(EBADF, -1, "write to a read-only body stream");
}
ssize_t WOStream::read(void*, size_t) { LOG_ERROR_RETURN(EBADF, -1, "read from a write-only body stream"); }
ssize_t WOStream::readv(const struct iovec*, int) {
    LOG_ERROR_RETURN(EBADF, -1, "read from a write-only body stream");
}

// With no deadline, the socket keeps its own timeout; once the deadline has passed, the read fails
// with ETIMEDOUT before the socket is touched.
int ROStream::arm(ISocketStream* s) const {
    if (m_deadline.expiration() == Timeout::NEVER) return 0;
    uint64_t left = m_deadline.remaining();
    if (left == 0) LOG_ERROR_RETURN(ETIMEDOUT, -1, "body read deadline passed");
    s->timeout(left);
    return 0;
}

namespace {

// Fills the vectors in order through read and skips the empty ones. It stops at the first zero or
// short read. On an error it returns the bytes already copied, and -1 only if there are none.
// Example: lengths 10 and 10 with a first read of 4 give 4.
template <typename Stream>
ssize_t readv_by_vector(Stream* s, const struct iovec* iov, int iovcnt) {
    ssize_t total = 0;
    for (int i = 0; i < iovcnt; i++) {
        if (iov[i].iov_len == 0) continue;
        ssize_t r = s->read(iov[i].iov_base, iov[i].iov_len);
        if (r < 0) return total ? total : -1;
        total += r;
        if (r == 0 || size_t(r) < iov[i].iov_len) break;
    }
    return total;
}

}  // namespace

// Buffered bytes left over after m_remain reaches zero lie behind the body, so close fails with
// EIO just as it does for an unread body.
int BodyReadStream::close() {
    if (m_remain == 0 && m_partial_len == 0) return 0;
    errno = EIO;
    return -1;
}

ssize_t BodyReadStream::read(void* buf, size_t count) {
    // Example: count 100, m_remain 30 and 10 buffered bytes give n 30, from_buf 10, and a socket
    // read of 20. For a close-delimited body, m_remain is UINT64_MAX, so count decides.
    size_t n = std::min<uint64_t>(count, m_remain);
    if (n == 0) return 0;
    size_t from_buf = std::min<uint64_t>(n, m_partial_len);
    memcpy(buf, m_partial, from_buf);
    m_partial += from_buf;
    m_partial_len -= from_buf;
    m_remain -= from_buf;
    if (from_buf == n) return n;
    // On a passed deadline, the buffered bytes already copied are returned instead of being lost.
    if (arm(m_stream) < 0) return from_buf ? ssize_t(from_buf) : -1;
    ssize_t r = m_stream->read(static_cast<char*>(buf) + from_buf, n - from_buf);
    if (r < 0) {
        if (from_buf) return from_buf;
        LOG_ERROR_RETURN(0, -1, "failed to read body ", VALUE(n), ERRNO());
    }
    // A short socket read is taken as the end of the connection, so a close-delimited body ends
    // here.
    if (size_t(r) < n - from_buf) {
        if (m_until_close) {
            m_remain = 0;  // the end of the connection is the end of the body
            return from_buf + r;
        }
        // the connection ended before Content-Length: a failure, never an end of body
        if (r == 0 && !from_buf) LOG_ERROR_RETURN(ECONNRESET, -1, "body ended early ", VALUE(m_remain));
    }
    // For a Content-Length body, a short read returns what arrived and keeps the rest in m_remain.
    // The next read that gets zero bytes fails with ECONNRESET.
    m_remain -= r;
    return from_buf + r;
}

ssize_t BodyReadStream::readv(const struct iovec* iov, int iovcnt) { return readv_by_vector(this, iov, iovcnt); }

int ChunkedBodyReadStream::close() {
    // bytes behind the last chunk belong to no answer of ours
    if (m_finished && m_start == m_end) return 0;
    errno = EIO;
    return -1;
}

// Moves the pending bytes to the start of the area, so next_line can resume its scan at their old
// length, and receives into the free tail. A full area, or a peer that closes, is an error,
// because every caller needs more bytes.
int ChunkedBodyReadStream::refill() {
    if (m_start > 0) {
        memmove(m_area, m_area + m_start, m_end - m_start);
        m_end -= m_start;
        m_start = 0;
    }
    if (m_end >= m_area_size) LOG_ERROR_RETURN(EPROTO, -1, "chunk-size line too long ", VALUE(m_end));
    if (arm(m_stream) < 0) return -1;
    ssize_t r = m_stream->recv(m_area + m_end, m_area_size - m_end);
    if (r < 0) LOG_ERROR_RETURN(0, -1, "failed to receive chunked body ", ERRNO());
    if (r == 0) LOG_ERROR_RETURN(ECONNRESET, -1, "Peer closed");
    m_end += r;
    return 0;
}

// Scanning resumes where the last search for LF stopped. A line that is still open fails once 4096
// bytes are pending, because its CR LF could no longer fit.
int ChunkedBodyReadStream::next_line(const char*& line, uint32_t& len) {
    uint32_t scanned = m_start;
    for (;;) {
        const char* base = m_area + scanned;
        const char* lf = static_cast<const char*>(memchr(base, '\n', m_end - scanned));
        // a line (CR LF included) may take no more than the working area's size
        uint32_t line_end = lf ? uint32_t(lf + 1 - m_area) : m_end;
        if (line_end - m_start > AREA_SIZE || (!lf && line_end - m_start >= AREA_SIZE))
            LOG_ERROR_RETURN(EPROTO, -1, "chunk-size line too long ", VALUE(line_end - m_start));
        if (lf) {
            const char* begin = m_area + m_start;
            // A bare LF, or an LF that opens the line, breaks the framing.
            if (lf == begin || lf[-1] != '\r') LOG_ERROR_RETURN(EPROTO, -1, "chunk line without CR LF");
            line = begin;
            // line points into the area and stays valid only until the next refill moves the
            // bytes.
            len = lf - 1 - begin;
            m_start = lf + 1 - m_area;
            return 1;
        }
        uint32_t have = m_end - m_start;
        if (refill() < 0) return -1;
        scanned = have;  // refill moved the pending bytes to the area start
    }
}

ssize_t ChunkedBodyReadStream::read(void* buf, size_t count) {
    // Failures are sticky: once the framing is lost, every later read fails with EIO.
    if (m_failed) LOG_ERROR_RETURN(EIO, -1, "chunked body failed before");
    char* out = static_cast<char*>(buf);
    size_t done = 0;
    while (done < count && !m_finished) {
        if (m_chunk_left > 0) {
            size_t want = std::min<uint64_t>(count - done, m_chunk_left);
            uint32_t avail = m_end - m_start;
            if (avail > 0) {
                size_t n = std::min<size_t>(want, avail);
                memcpy(out + done, m_area + m_start, n);
                m_start += n;
                done += n;
                m_chunk_left -= n;
            } else {
                LOG_DEBUG("read from stream ", VALUE(want));
                // With the area empty, data goes straight into the caller's buffer, and anything
                // short of the full want counts as the peer closing inside the chunk.
                ssize_t r = arm(m_stream) < 0 ? -1 : m_stream->read(out + done, want);
                if (r <= 0 || size_t(r) < want) {
                    m_failed = true;
                    LOG_ERROR_RETURN(r < 0 ? errno : ECONNRESET, -1, "Peer closed inside a chunk ", VALUE(r));
                }
                done += r;
                m_chunk_left -= r;
            }
            // Once a chunk's data is done, the next line must be the empty CR LF line.
            m_crlf_due = m_chunk_left == 0;
            continue;
        }
        const char* line;
        uint32_t len;
        if (next_line(line, len) < 0) {
            m_failed = true;
            return -1;
        }
        // An empty line is valid exactly when a CR LF is due. A size line at that point, or an
        // empty line where a size is expected, fails.
        if (m_crlf_due != (len == 0)) {
            m_failed = true;
            LOG_ERROR_RETURN(EPROTO, -1, m_crlf_due ? "chunk data without its CR LF" : "empty chunk-size line");
        }
        if (m_crlf_due) {
            m_crlf_due = false;
            continue;
        }
        uint64_t size = 0;
        uint32_t digits = 0;
        // At most 16 hex digits keep the size within 64 bits. Example: "1a;x" gives the size 26
        // and stops at ';'.
        while (digits < len) {
            char c = line[digits];
            int v = (c >= '0' && c <= '9') ? c - '0'
                  : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                  : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                           : -1;
            if (v < 0) break;
            if (++digits > MAX_SIZE_DIGITS) {
                m_failed = true;
                LOG_ERROR_RETURN(EPROTO, -1, "chunk size too long");
            }
            size = size * 16 + v;
        }
        // chunk extensions after ';' are ignored
        if (digits == 0 || (digits < len && line[digits] != ';' && line[digits] != ' ' && line[digits] != '\t')) {
            m_failed = true;
            LOG_ERROR_RETURN(EPROTO, -1, "invalid chunk-size line ", std::string_view(line, std::min(len, 32u)));
        }
        // A zero size marks the last chunk. Trailer lines are read and discarded, and the bytes
        // already copied in this call are returned.
        if (size == 0) {
            // skip any trailer lines up to the empty line
            do {
                if (next_line(line, len) < 0) {
                    m_failed = true;
                    return -1;
                }
            } while (len != 0);
            m_finished = true;
            break;
        }
        m_chunk_left = size;
    }
    // Less than count once the last chunk was read; 0 on every read after that.
    return done;
}

ssize_t ChunkedBodyReadStream::readv(const struct iovec* iov, int iovcnt) {
    return readv_by_vector(this, iov, iovcnt);
}

// Bytes beyond the declared size are dropped with a warning. A partial send returns -1 and leaves
// m_written as it was.
ssize_t BodyWriteStream::write(const void* buf, size_t count) {
    uint64_t room = m_size - m_written;
    if (count > room) {
        LOG_WARN("body write beyond the declared size, truncated ", VALUE(count), VALUE(room));
        count = room;
    }
    if (count == 0) return 0;
    ssize_t r = m_stream->write(buf, count);
    if (r < 0 || size_t(r) != count) LOG_ERROR_RETURN(0, -1, "send body failed ", VALUE(r), VALUE(count), ERRNO());
    m_written += count;
    return count;
}

// Stops after the first vector that was truncated, since the declared size is then reached.
ssize_t BodyWriteStream::writev(const struct iovec* iov, int iovcnt) {
    ssize_t total = 0;
    for (int i = 0; i < iovcnt; i++) {
        ssize_t r = write(iov[i].iov_base, iov[i].iov_len);
        if (r < 0) return -1;
        total += r;
        if (size_t(r) < iov[i].iov_len) break;
    }
    return total;
}

// Wrapping the buffer in a single vector makes it exactly one chunk.
ssize_t ChunkedBodyWriteStream::write(const void* buf, size_t count) {
    struct iovec iov{const_cast<void*>(buf), count};
    return writev(&iov, 1);
}

// The whole vector goes out in one writev as a single chunk: a hex size line, the data, and CR LF.
// Example: 300 bytes give "12c\r\n" (n is 5), so expect is 307.
ssize_t ChunkedBodyWriteStream::writev(const struct iovec* iov, int iovcnt) {
    if (m_finished) LOG_ERROR_RETURN(EIO, -1, "chunked body already finished");
    size_t total = 0;
    for (int i = 0; i < iovcnt; i++) total += iov[i].iov_len;
    // an empty chunk would end the body
    if (total == 0) return 0;
    char line[24];
    int n = snprintf(line, sizeof(line), "%zx\r\n", total);
    struct iovec small[18];
    // The stack array holds up to 16 caller vectors plus the size line and the trailing CR LF;
    // more vectors are put on the heap.
    struct iovec* v = iovcnt + 2 <= 18 ? small : new struct iovec[iovcnt + 2];
    v[0] = {line, size_t(n)};
    memcpy(v + 1, iov, iovcnt * sizeof(*iov));
    v[iovcnt + 1] = {const_cast<char*>("\r\n"), 2};
    size_t expect = total + n + 2;
    ssize_t r = m_stream->writev(v, iovcnt + 2);
    if (v != small) delete[] v;
    if (r < 0 || size_t(r) != expect) LOG_ERROR_RETURN(0, -1, "send chunk failed ", VALUE(r), VALUE(expect), ERRNO());
    // The caller gets its payload count, without the framing bytes.
    return total;
}

// m_finished is set before the send, so a failed last chunk is not sent again by the destructor,
// and later writes fail with EIO.
int ChunkedBodyWriteStream::close() {
    if (m_finished) return 0;
    m_finished = true;
    // The zero-size last chunk, followed by an empty trailer section.
    ssize_t r = m_stream->write("0\r\n\r\n", 5);
    if (r != 5) LOG_ERROR_RETURN(0, -1, "send last chunk failed ", VALUE(r), ERRNO());
    return 0;
}

}  // namespace zentho::net::http
