/*
 * Implements Message, an HTTP/1.1 message kept in one buffer: the start line at the front, the
 * header store in a region that begins right after it, and on receipt the first body bytes after
 * the blank line. Sending goes through send_header, which adds Connection and the final CR LF,
 * writes the whole head in one write and sets up a chunked or counted body writer. write, writev,
 * write_stream and send call send_header first while nothing has been sent. Receiving runs
 * receive_header, then receive_bytes and append_bytes, whose virtual parse_start_line belongs to
 * Request or Response, then prepare_body_read_stream. Request also builds its start line and, on a
 * redirect, rewrites that line and Host in place.
 */
#include "zentho/net/http/message.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zentho/common/logger.h"
#include "zentho/thread/error_detail.h"
#include "zentho/thread/thread.h"

namespace zentho::net::http {

// Indexed by the numeric value of Verb, so the order must follow the enum; entry 0 is also what
// out-of-range values print as.
static const std::string_view VERBS[VERB_COUNT] = {
    "UNKNOWN", "DELETE", "GET",     "HEAD",       "POST",     "PUT",      "CONNECT",   "OPTIONS",     "TRACE",
    "COPY",    "LOCK",   "MKCOL",   "MOVE",       "PROPFIND", "PROPPATCH", "SEARCH",   "UNLOCK",      "BIND",
    "REBIND",  "UNBIND", "ACL",     "REPORT",     "MKACTIVITY", "CHECKOUT", "MERGE",   "MSEARCH",     "NOTIFY",
    "SUBSCRIBE", "UNSUBSCRIBE", "PATCH", "PURGE", "MKCALENDAR", "LINK",    "UNLINK",
};

std::string_view verb_str(Verb v) {
    auto i = static_cast<uint8_t>(v);
    return i < VERB_COUNT ? VERBS[i] : VERBS[0];
}

// Matching is case-sensitive and starts at 1, so neither "get" nor "UNKNOWN" is accepted as a
// verb.
Verb string_to_verb(std::string_view text) {
    for (int i = 1; i < VERB_COUNT; i++)
        if (VERBS[i] == text) return static_cast<Verb>(i);
    return Verb::UNKNOWN;
}

namespace {

constexpr uint32_t MAX_VERSION = 5;
constexpr uint32_t RECV_CHUNK = 4096;
// receive_bytes refuses to read with less than this much free space, and it always leaves
// RECV_MIN_FREE - RECV_CHUNK = 1025 bytes unfilled.
constexpr uint32_t RECV_MIN_FREE = 5121;
constexpr size_t SCRATCH = 65536;

// The version token starting at p: optional "HTTP/", then up to 5 characters
// ending at one of the stop characters. Returns the end, or npos.
size_t parse_version(std::string_view in, size_t p, char stop, uint16_t& off, uint16_t& len) {
    // Offsets are relative to in. Example: "HTTP/1.1 200" with stop ' ' skips "HTTP/", finds the
    // space at 8 and gives off 5, len 3.
    if (in.substr(p, 5) == "HTTP/") p += 5;
    size_t e = in.find(stop, p);
    if (e == std::string_view::npos) return e;
    if (e == p || e - p > MAX_VERSION) {
        LOG_ERROR("invalid scheme ", VALUE(e - p));
        return std::string_view::npos;
    }
    off = p;
    len = e - p;
    return e;
}

// A header the peer sent that cannot be read: -1/EPROTO, the reason kept as the error detail.
int malformed(const std::string& why) {
    // The detail is set so the caller can read why the peer's head was refused; EPROTO is one of
    // the errors final_failure counts as failing again when repeated.
    set_error_detail(EPROTO, "malformed HTTP header from the peer: " + why);
    LOG_ERROR_RETURN(EPROTO, -1, "malformed HTTP header from the peer: ", why);
}

}  // namespace

// Example: "HTTP/1.1 200 OK\r\n" gives status 200 and a reason at 13 of length 2, and returns 17,
// the bytes consumed. At most four digits are read, so "2000" fails the three-digit check.
// "HTTP/1.1 204\r\n" is accepted with an empty reason.
int parse_status_line(std::string_view in, StatusLine& out) {
    size_t p = parse_version(in, 0, ' ', out.version_offset, out.version_length);
    if (p == std::string_view::npos) LOG_ERROR_RETURN(EINVAL, -1, "incomplete or invalid status line");
    p++;
    size_t d = p;
    uint32_t code = 0;
    while (d < in.size() && d - p < 4 && in[d] >= '0' && in[d] <= '9') code = code * 10 + (in[d++] - '0');
    if (d == in.size()) LOG_ERROR_RETURN(EINVAL, -1, "incomplete status line");
    if (d == p || d - p > 3 || code < 1 || code > 999 || (in[d] != ' ' && in[d] != '\r'))
        LOG_ERROR_RETURN(EINVAL, -1, "invalid status code ", std::string_view(in.substr(p, std::min<size_t>(8, d - p + 1))));
    out.status = code;
    if (in[d] == ' ') d++;
    size_t cr = in.find('\r', d);
    if (cr == std::string_view::npos || cr + 1 >= in.size()) LOG_ERROR_RETURN(EINVAL, -1, "incomplete status line");
    if (in[cr + 1] != '\n') LOG_ERROR_RETURN(EINVAL, -1, "status line without CR LF");
    out.reason_offset = d;
    out.reason_length = cr - d;
    return cr + 2;
}

// Example: "GET /a HTTP/1.1\r\n" gives a target at 4 of length 2 and version "1.1", and returns
// 17. A method not in VERBS, or in another case, is refused.
int parse_request_line(std::string_view in, RequestLine& out) {
    size_t sp = in.find(' ');
    if (sp == std::string_view::npos) LOG_ERROR_RETURN(EINVAL, -1, "incomplete request line");
    out.verb = string_to_verb(in.substr(0, sp));
    if (out.verb == Verb::UNKNOWN) LOG_ERROR_RETURN(EINVAL, -1, "invalid http method");
    size_t t = sp + 1;
    size_t sp2 = in.find(' ', t);
    if (sp2 == std::string_view::npos) LOG_ERROR_RETURN(EINVAL, -1, "incomplete request line");
    if (sp2 == t) LOG_ERROR_RETURN(EINVAL, -1, "empty request target");
    out.target_offset = t;
    out.target_length = sp2 - t;
    size_t cr = parse_version(in, sp2 + 1, '\r', out.version_offset, out.version_length);
    if (cr == std::string_view::npos || cr + 1 >= in.size()) LOG_ERROR_RETURN(EINVAL, -1, "incomplete request line");
    if (in[cr + 1] != '\n') LOG_ERROR_RETURN(EINVAL, -1, "request line without CR LF");
    return cr + 2;
}

Message::Message(void* buf, uint32_t capacity, bool buf_ownership) { reset_buffer(buf, capacity, buf_ownership); }

// The header store first spans the whole buffer; once a start line exists, Request::reset and
// append_bytes reset it to begin after that line.
void Message::reset_buffer(void* buf, uint32_t capacity, bool buf_ownership) {
    m_buf = static_cast<char*>(buf);
    m_buf_capacity = std::min(capacity, MAX_BUFFER);
    m_buf_ownership = buf_ownership;
    m_buf_size = m_header_size = m_body_in_buffer = 0;
    headers.reset(m_buf, m_buf_capacity);
}

// Only the destructor runs; the body stream's storage is not freed here.
void Message::destroy_body_stream() {
    if (m_body_stream) m_body_stream->~IStream();
    m_body_stream = nullptr;
}

// Whether or not it was closed first, an owned stream object is deleted; a stream that is not
// owned is only forgotten.
void Message::release_stream() {
    if (m_stream && m_stream_ownership) {
        // the connection is reusable only when nothing is left unread on it
        bool clean = !m_close_after_use && m_body_stream && m_body_stream->close() == 0;
        if (!clean) {
            LOG_DEBUG("close sockstream");
            m_stream->close();
        }
        delete m_stream;
    }
    m_stream = nullptr;
    m_stream_ownership = false;
}

void Message::clear_message() {
    // release_stream runs before destroy_body_stream because its reuse test closes the body
    // stream.
    release_stream();
    destroy_body_stream();
    m_state = STATE_NEW;
    m_close_after_use = false;
    m_crlf_added = false;
    m_deadline = Timeout();
}

Message::~Message() {
    // As in clear_message, the stream is released while the body stream still exists for the reuse
    // test.
    release_stream();
    if (m_buf_ownership) free(m_buf);
    destroy_body_stream();
}

int Message::close() { return m_body_stream ? m_body_stream->close() : 0; }

// Fails with EIO until a body stream exists: receive_header creates one, and send destroys it.
ssize_t Message::read(void* buf, size_t count) {
    if (!m_body_stream) LOG_ERROR_RETURN(EIO, -1, "body not readable");
    return m_body_stream->read(buf, count);
}

ssize_t Message::readv(const struct iovec* iov, int iovcnt) {
    if (!m_body_stream) LOG_ERROR_RETURN(EIO, -1, "body not readable");
    return m_body_stream->readv(iov, iovcnt);
}

ssize_t Message::write(const void* buf, size_t count) {
    // The first write sends the head; later writes find the state past STATE_NEW and go straight
    // to the body writer.
    if (m_state == STATE_NEW && send_header() < 0) return -1;
    if (!m_body_stream) LOG_ERROR_RETURN(EIO, -1, "body not writable");
    m_state = STATE_BODY_SENT;
    return m_body_stream->write(buf, count);
}

ssize_t Message::writev(const struct iovec* iov, int iovcnt) {
    if (m_state == STATE_NEW && send_header() < 0) return -1;
    if (!m_body_stream) LOG_ERROR_RETURN(EIO, -1, "body not writable");
    m_state = STATE_BODY_SENT;
    return m_body_stream->writev(iov, iovcnt);
}

int Message::prepare_body_write_stream() {
    destroy_body_stream();
    // Only a Transfer-Encoding of exactly "chunked", in any case, is chunked. A missing or invalid
    // Content-Length, or a HEAD, gives a writer for zero bytes.
    if (iequals(headers["Transfer-Encoding"], "chunked")) {
        make_body_stream<ChunkedBodyWriteStream>(m_stream);
    } else {
        int64_t len = headers.content_length();
        if (len < 0 || m_verb == Verb::HEAD) len = 0;
        make_body_stream<BodyWriteStream>(m_stream, uint64_t(len));
    }
    return 0;
}

int Message::send_header(ISocketStream* stream) {
    if (stream) socket_stream(stream, false);
    if (!m_stream) LOG_ERROR_RETURN(EINVAL, -1, "send header without a socket stream");
    // Once the head is sent, later calls succeed without writing, so write, writev and send may
    // each call this.
    if (m_state != STATE_NEW) return 0;
    // A Connection the caller already set makes insert return -EEXIST rather than -1, so the
    // caller's value is kept.
    int r = headers.insert("Connection", m_keep_alive ? "keep-alive" : "close");
    if (r == -1) return -1;
    // m_crlf_added stops a repeated send of the same head from adding a second blank line;
    // Request::rewind removes the line again.
    if (!m_crlf_added) {
        if (headers.space() < 2) LOG_ERROR_RETURN(ENOBUFS, -1, "no room for the end of the header");
        headers.append_raw("\r\n", 2);
        m_crlf_added = true;
    }
    // Counts from the buffer's front, which holds the start line, to the end of the header text
    // including the final CR LF, so the whole head goes in one write.
    size_t n = headers.region() + headers.size() - m_buf;
    ssize_t w = m_stream->write(m_buf, n);
    if (w < 0 || size_t(w) != n) {
        // A short write leaves errno meaningless, so it is reported as EIO.
        if (w >= 0) errno = EIO;
        LOG_ERROR_RETURN(0, -1, "send header failed ", VALUE(w), VALUE(n), ERRNO());
    }
    m_state = STATE_HEADER_SENT;
    return prepare_body_write_stream();
}

// Copies up to count bytes from source through a 64 KiB page-aligned scratch buffer. A source that
// ends early stops the copy and the bytes sent are returned, so a caller must compare the result
// with count. A finite deadline resets the socket timeout to the time remaining before each write.
ssize_t Message::write_stream(fs::IStream* source, size_t count, Timeout deadline) {
    if (m_state == STATE_NEW && send_header() < 0) return -1;
    if (!m_body_stream) LOG_ERROR_RETURN(EIO, -1, "body not writable");
    m_state = STATE_BODY_SENT;
    void* scratch = nullptr;
    if (posix_memalign(&scratch, 4096, SCRATCH) != 0) LOG_ERROR_RETURN(ENOMEM, -1, "no memory for body copy");
    size_t done = 0;
    ssize_t ret = 0;
    while (done < count) {
        size_t n = std::min(count - done, SCRATCH);
        ssize_t r = source->read(scratch, n);
        if (r < 0) {
            LOG_ERROR("read stream failed ", ERRNO());
            ret = -1;
            break;
        }
        if (r == 0) break;
        if (deadline.expiration() != Timeout::NEVER) m_stream->timeout(deadline.remaining());
        ssize_t w = m_body_stream->write(scratch, r);
        if (w != r) {
            LOG_ERROR("send body failed ", VALUE(w), VALUE(r), ERRNO());
            ret = -1;
            break;
        }
        done += r;
    }
    free(scratch);
    return ret < 0 ? -1 : ssize_t(done);
}

// Sends the head if it is still pending, then closes and destroys the body writer and returns the
// close result; after this, read and write fail with EIO.
int Message::send() {
    if (m_state == STATE_NEW && send_header() < 0) LOG_ERROR_RETURN(0, -1, "send response header failed");
    int r = m_body_stream ? m_body_stream->close() : 0;
    destroy_body_stream();
    return r;
}

int Message::receive_bytes() {
    // Example: with 16000 bytes free, 16000 - 4000 = 12000 is above 4096 and below 16000 - 1025,
    // so 12000 are asked for. With 5121 free, both bounds give 4096.
    uint32_t free_bytes = m_buf_capacity - m_buf_size;
    if (free_bytes < RECV_MIN_FREE)
        return malformed("header larger than " + std::to_string(m_buf_capacity - RECV_MIN_FREE) + " bytes");
    // as much as fits while a quarter of the space (at least what the minimum
    // leaves) stays for the header index: a small answer then comes in one call
    uint32_t want = std::min(std::max(RECV_CHUNK, free_bytes - free_bytes / 4),  //
                             free_bytes - (RECV_MIN_FREE - RECV_CHUNK));
    ssize_t r = m_stream->recv(m_buf + m_buf_size, want);
    if (r < 0) LOG_ERROR_RETURN(0, -1, "failed to receive data ", VALUE(r), ERRNO());
    // The peer closed before the head ended; returning 1 lets the caller tell this from an error.
    if (r == 0) return 1;
    return append_bytes(r);
}

// n bytes were just stored at m_buf_size. Returns 2 while the blank line is still missing, 0 once
// the head is parsed, and -1 on error.
int Message::append_bytes(uint32_t n) {
    if (m_state == STATE_HEADER_PARSED) LOG_ERROR_RETURN(EINVAL, -1, "double parse");
    uint32_t used = m_buf_size + n;
    if (used >= m_buf_capacity) return malformed("header larger than " + std::to_string(m_buf_capacity) + " bytes");
    // The search starts 3 bytes before the old end so that a CR LF CR LF split across receives is
    // still found: old data ending "\r\n\r" followed by new data "\n" matches.
    uint32_t from = m_buf_size > 3 ? m_buf_size - 3 : 0;
    m_buf_size = used;
    std::string_view seen(m_buf + from, used - from);
    auto pos = seen.find("\r\n\r\n");
    if (pos == std::string_view::npos) return 2;
    // m_header_size runs through the blank line; what follows is the start of the body, or of the
    // next answer after an interim one.
    m_header_size = from + pos + 4;
    m_body_in_buffer = used - m_header_size;
    int line = parse_start_line();
    if (line < 0) {
        std::string_view first(m_buf, std::min<size_t>(m_header_size, 64));
        return malformed("invalid start line '" + std::string(first.substr(0, first.find('\r'))) + "'");
    }
    LOG_DEBUG("add headers: ", VALUE(m_buf_size), VALUE(m_buf_capacity));
    headers.reset(m_buf + line, m_buf_capacity - line);
    // The text handed to parse runs to the end of the received bytes, body included. parse stops
    // at the blank line, but its room check keeps the index above every received byte, and
    // prepare_body_read_stream relies on that.
    if (headers.parse(used - line) < 0)
        return malformed(errno == ENOBUFS ? "more header lines than fit" : "a header line is not 'name: value' CR LF");
    // a length nobody can agree on leaves the message boundary to the peer's choice
    if (!headers.content_length_consistent()) {
        std::string values;
        for (uint32_t i = 0; i < headers.count(); i++)
            if (iequals(headers.key(i), "Content-Length"))
                values.append(values.empty() ? "" : ", ").append(headers.value(i).substr(0, 32));
        return malformed("conflicting or invalid Content-Length: " + values);
    }
    auto conn = headers["Connection"];
    // The connection is not reused after Connection: close, a 101 switch, a Trailer header,
    // HTTP/1.0 without keep-alive, or both Transfer-Encoding and Content-Length.
    m_close_after_use = iequals(conn, "close") || m_switched || !headers["Trailer"].empty() ||
                        (version() == "1.0" && !iequals(conn, "keep-alive")) ||
                        (headers.contains("Transfer-Encoding") && headers.contains("Content-Length"));
    m_state = STATE_HEADER_PARSED;
    LOG_DEBUG("header parsed");
    return 0;
}

// timeout_us is relative; it becomes the deadline that the body stream inherits as well. Each
// round sets the socket timeout to the time left. On a timeout or an error, an owned stream is
// closed, since its state is unknown.
int Message::receive_header(uint64_t timeout_us) {
    if (!m_stream) LOG_ERROR_RETURN(EINVAL, -1, "receive header without a socket stream");
    m_deadline = Timeout(timeout_us);
    for (;;) {
        uint64_t left = m_deadline.expiration() == Timeout::NEVER ? UINT64_MAX : m_deadline.remaining();
        if (left == 0) {
            errno = ETIMEDOUT;
            if (m_stream_ownership) m_stream->close();
            LOG_ERROR_RETURN(ETIMEDOUT, -1, "receive header timed out");
        }
        m_stream->timeout(left);
        int r = receive_bytes();
        if (r < 0) {
            if (m_stream_ownership) m_stream->close();
            return -1;
        }
        // A parsed head is followed by dropping interim answers one by one while the next answer
        // is already buffered. A 2 from here or from receive_bytes means more data must come, so
        // the loop receives again.
        if (r == 1) return 1;
        while (r == 0 && interim()) r = skip_interim();
        if (r < 0) {
            if (m_stream_ownership) m_stream->close();
            return -1;
        }
        if (r == 0) return prepare_body_read_stream();
    }
}

// Moves the bytes after the interim head to the buffer's front and parses them as a new answer; if
// there are none, 2 asks for more data.
int Message::skip_interim() {
    LOG_DEBUG("skip interim answer ", VALUE(m_header_size));
    uint32_t rest = m_body_in_buffer;
    memmove(m_buf, m_buf + m_header_size, rest);
    m_buf_size = m_header_size = m_body_in_buffer = 0;
    m_state = STATE_NEW;
    headers.reset(m_buf, m_buf_capacity);
    return rest ? append_bytes(rest) : 2;
}

// Only a body stream that is a ROStream takes the new deadline.
void Message::body_deadline(Timeout deadline) {
    m_deadline = deadline;
    if (auto* s = dynamic_cast<ROStream*>(m_body_stream)) s->deadline(deadline);
}

int Message::prepare_body_read_stream() {
    destroy_body_stream();
    auto te = headers["Transfer-Encoding"];
    // the last coding decides: chunked framing, or a body that ends with the connection
    auto last = te.substr(te.rfind(',') + 1);
    while (!last.empty() && (last.front() == ' ' || last.front() == '\t')) last.remove_prefix(1);
    // Example: "gzip, chunked" leaves " chunked", trimmed to "chunked". Without a comma, rfind
    // gives npos, and npos + 1 is 0, so the whole value is tested.
    if (!te.empty() && iequals(last, "chunked")) {
        char* area = m_buf + m_header_size;
        // The chunked reader's area starts at the body bytes already received and runs up to the
        // header index, which must leave it at least AREA_SIZE.
        if (area + ChunkedBodyReadStream::AREA_SIZE > headers.index_begin())
            LOG_ERROR_RETURN(ENOBUFS, -1, "no room for the chunked body area ", VALUE(m_header_size));
        // the received bytes all lie below the header index, so the area may take them all
        make_body_stream<ChunkedBodyReadStream>(m_stream, area, m_body_in_buffer,
                                                uint32_t(headers.index_begin() - area))
            ->deadline(m_deadline);
    } else if (body_until_close() && (!te.empty() || !has_length())) {
        // When body_until_close() holds and there is a non-chunked coding or no length, the body
        // is read with no size, and the connection is marked as not reusable.
        m_close_after_use = true;
        make_body_stream<BodyReadStream>(m_stream, m_buf + m_header_size, uint64_t(m_body_in_buffer))
            ->deadline(m_deadline);
    } else {
        // Otherwise exactly body_size() bytes are read, and the first m_body_in_buffer of them are
        // already in the buffer.
        make_body_stream<BodyReadStream>(m_stream, m_buf + m_header_size, uint64_t(m_body_in_buffer),
                                         uint64_t(body_size()))
            ->deadline(m_deadline);
    }
    return 0;
}

// Content-Range counts as a length only in its "bytes " form.
bool Message::has_length() const {
    return headers.contains("Content-Length") || headers["Content-Range"].substr(0, 6) == "bytes ";
}

int64_t Message::body_size() const {
    if (m_verb == Verb::HEAD || m_no_body) return 0;
    int64_t len = headers.content_length();
    if (len >= 0) return len;
    auto cr = headers["Content-Range"];
    if (cr.substr(0, 6) == "bytes ") {
        auto v = cr.substr(6);
        auto slash = v.find('/');
        auto range = v.substr(0, slash);
        if (range == "*") return std::max<int64_t>(0, parse_u64(v.substr(slash + 1)));
        auto dash = range.find('-');
        if (dash != std::string_view::npos) {
            int64_t s = parse_u64(range.substr(0, dash)), e = parse_u64(range.substr(dash + 1));
            if (s >= 0 && e >= s) return e - s + 1;
        }
    }
    return 0;
}

int64_t Message::resource_size() const {
    auto cr = headers["Content-Range"];
    if (!cr.empty()) {
        auto slash = cr.find('/');
        if (slash == std::string_view::npos) return -1;
        return parse_u64(cr.substr(slash + 1));  // "*" gives -1
    }
    return headers.content_length();
}

// ---- Request ----------------------------------------------------------------

Request::Request(void* buf, uint32_t capacity, Verb verb, std::string_view url, bool use_proxy)
    : Message(buf, capacity) {
    // A failed reset is only recorded in m_ok, not reported by the constructor.
    m_ok = reset(verb, url, use_proxy) == 0;
}

// Must count exactly what write_request_line writes: 11 is " HTTP/1.1\r\n", and 8 or 7 is the
// scheme written before a proxied target. redirect uses it to size the move before the line is
// written.
uint32_t Request::request_line_size(Verb verb, const URL& url, bool use_proxy) {
    uint32_t n = verb_str(verb).size() + 1 + url.target().size() + 11;
    if (use_proxy) n += (url.secure() ? 8 : 7) + url.host_port().size();
    return n;
}

int Request::write_request_line(Verb verb, const URL& url, bool use_proxy) {
    char* p = m_buf;
    auto put = [&](std::string_view s) {
        memcpy(p, s.data(), s.size());
        p += s.size();
    };
    put(verb_str(verb));
    put(" ");
    if (use_proxy) {
        put(url.secure() ? "https://" : "http://");
        put(url.host_port());
    }
    // Through a proxy the absolute form is sent, but m_target starts after host_port, so target()
    // is only the path.
    m_target.off = p - m_buf;
    put(url.target());
    m_target.len = p - m_buf - m_target.off;
    put(" HTTP/1.1\r\n");
    // Example: "GET /x HTTP/1.1\r\n" is 17 bytes, with the target at 4 of length 2 and the version
    // at 17 - 5 = 12 of length 3.
    m_version = {uint16_t(p - m_buf - 5), 3};
    m_verb = verb;
    m_port = url.port();
    m_secure = url.secure();
    return p - m_buf;
}

int Request::reset(Verb verb, std::string_view url_text, bool use_proxy) {
    URL url(url_text);
    // A first size check against the URL text, made before anything changes, so a refused URL
    // leaves the message as it was.
    if (!(verb_str(verb).size() + 1 + url.text().size() + 20 < m_buf_capacity))
        LOG_ERROR_RETURN(ENOBUFS, -1, "out of buffer ", VALUE(url_text.size()), VALUE(m_buf_capacity));
    LOG_DEBUG("requst reset ", VALUE(url_text), VALUE(use_proxy));
    // Releases any earlier connection and body stream before the buffer is reused.
    clear_message();
    int line = write_request_line(verb, url, use_proxy);
    headers.reset(m_buf + line, m_buf_capacity - line);
    if (headers.insert("Host", url.host_port()) != 0) LOG_ERROR_RETURN(ENOBUFS, -1, "out of buffer for Host");
    // Nothing has been received into this buffer, so the receive counters are zero.
    m_buf_size = m_header_size = 0;
    return 0;
}

// Returns a request whose head was sent to STATE_NEW so it can be edited and sent again. The final
// CR LF is dropped so that new lines go before it; the Connection line stays, and send_header's
// insert keeps it.
void Request::rewind() {
    if (m_crlf_added) {
        headers.drop_raw(2);
        m_crlf_added = false;
    }
    destroy_body_stream();
    m_state = STATE_NEW;
}

int Request::redirect(Verb verb, std::string_view location, bool use_proxy) {
    std::string loc;
    // An absolute Location is used as given, except for a step down from https to http.
    if (location.substr(0, 7) == "http://" || location.substr(0, 8) == "https://") {
        if (m_secure && location.substr(0, 7) == "http://")
            LOG_ERROR_RETURN(EPERM, -1, "redirect from https to http refused ", location);
        loc = location;
    } else {
        loc = m_secure ? "https://" : "http://";
        loc += host();
        if (location.empty() || location[0] != '/') {
            // relative to the directory of the current target
            auto t = target().substr(0, target().find('?'));
            loc += t.substr(0, t.rfind('/') + 1);
        }
        loc += location;
    }
    URL url(loc);
    // credentials are for the origin they were made for; a signature is bound to its host
    // anyway, and a session token beside it would go to whoever the Location names
    if (url.secure() != m_secure || url.port() != m_port || !iequals(url.host_port(), host())) {
        for (auto name : {"Authorization", "x-kiv-security-token", "x-amz-security-token"})
            if (headers.contains(name))
                LOG_ERROR_RETURN(EPERM, -1, "redirect of a signed request to another origin refused ", location);
        headers.remove("Cookie");
    }
    // rewind comes first so the final CR LF is gone before the header text moves.
    rewind();
    uint32_t old_line = headers.region() - m_buf;
    uint32_t new_line = request_line_size(verb, url, use_proxy);
    // reset_host shifts the header region by the change in start-line length before the new line
    // is written; otherwise a longer line would overwrite the first header bytes. Example: a
    // 20-byte old line and a 35-byte new one give delta 15.
    if (new_line + 20 >= m_buf_capacity || headers.reset_host(int(new_line) - int(old_line), url.host_port()) < 0)
        LOG_ERROR_RETURN(ENOBUFS, -1, "failed to move header data");
    write_request_line(verb, url, use_proxy);
    LOG_DEBUG("redirect moved the headers ", VALUE(old_line), VALUE(new_line));
    return 0;
}

// Used when a request is received; offsets are relative to the buffer's front, as
// parse_request_line saw it.
int Request::parse_start_line() {
    RequestLine rl;
    int r = parse_request_line({m_buf, m_buf_size}, rl);
    if (r < 0) return -1;
    m_verb = rl.verb;
    m_target = {rl.target_offset, rl.target_length};
    m_version = {rl.version_offset, rl.version_length};
    return r;
}

// ---- Response ---------------------------------------------------------------

void Response::reset(void* buf, uint32_t capacity, bool buf_ownership) {
    // Releases the connection and body stream and frees a buffer this response owned, then adopts
    // buf and clears everything parsed from the last answer.
    release_stream();
    destroy_body_stream();
    if (m_buf_ownership) free(m_buf);
    reset_buffer(buf, capacity, buf_ownership);
    m_state = STATE_NEW;
    m_close_after_use = false;
    m_deadline = Timeout();
    m_status = 0;
    m_no_body = false;
    m_switched = false;
    m_reason = {};
    m_version = {};
}

int Response::parse_start_line() {
    StatusLine sl;
    int r = parse_status_line({m_buf, m_buf_size}, sl);
    if (r < 0) return -1;
    m_status = sl.status;
    // 1xx, 204 and 304 answers have no body, so body_size gives 0 for them whatever their headers
    // say.
    m_no_body = m_status < 200 || m_status == 204 || m_status == 304;
    m_switched = m_status == 101;  // the connection now speaks another protocol
    m_reason = {sl.reason_offset, sl.reason_length};
    m_version = {sl.version_offset, sl.version_length};
    return r;
}

}  // namespace zentho::net::http
