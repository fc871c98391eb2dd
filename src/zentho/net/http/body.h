#pragma once
// Body streams of an HTTP message. Each owns nothing but itself: the socket
// stream and the working memory belong to the message. Limits: a chunk-size
// line (extensions and CR LF included) must fit the 4096-byte working area,
// and a chunk size has at most 16 hexadecimal digits.

#include <algorithm>
#include <cstdint>

#include "zentho/net/socket.h"
#include "zentho/thread/thread.h"

namespace zentho::net::http {

class ROStream : public fs::IStream {
public:
    ssize_t write(const void*, size_t) override;
    ssize_t writev(const struct iovec*, int) override;
    // One deadline for the whole body: a peer trickling bytes cannot stretch
    // it read by read. Never (the default) leaves the socket's own timeout.
    void deadline(Timeout d) { m_deadline = d; }

protected:
    // Gives the socket the time left before a read; -1/ETIMEDOUT once it passed.
    int arm(ISocketStream* s) const;

    Timeout m_deadline;
};

class WOStream : public fs::IStream {
public:
    ssize_t read(void*, size_t) override;
    ssize_t readv(const struct iovec*, int) override;
};

// A body of known length, or one that ends with the connection; the first
// part may already sit in the message buffer.
class BodyReadStream : public ROStream {
public:
    BodyReadStream(ISocketStream* stream, const char* partial, uint64_t partial_len, uint64_t body_len)
        : m_stream(stream), m_partial(partial), m_partial_len(partial_len), m_remain(body_len) {}
    // Delimited by the peer closing the connection.
    BodyReadStream(ISocketStream* stream, const char* partial, uint64_t partial_len)
        : m_stream(stream), m_partial(partial), m_partial_len(partial_len), m_remain(UINT64_MAX),
          m_until_close(true) {}
    // 0 only when the whole body was consumed and nothing else arrived behind it
    // (for a close-delimited body: once the end of the connection was read)
    int close() override;
    ssize_t read(void* buf, size_t count) override;
    ssize_t readv(const struct iovec* iov, int iovcnt) override;
    uint64_t remaining() const { return m_remain; }

private:
    ISocketStream* m_stream;
    const char* m_partial;
    uint64_t m_partial_len;
    uint64_t m_remain;
    bool m_until_close = false;
};

class ChunkedBodyReadStream : public ROStream {
public:
    static constexpr uint32_t AREA_SIZE = 4096;
    static constexpr uint32_t MAX_SIZE_DIGITS = 16;

    // area: area_size bytes (at least AREA_SIZE, and at least seeded) whose
    // first seeded bytes are body bytes already received. A chunk-size line
    // longer than AREA_SIZE fails whatever the area's size.
    ChunkedBodyReadStream(ISocketStream* stream, char* area, uint32_t seeded, uint32_t area_size = AREA_SIZE)
        : m_stream(stream), m_area(area), m_area_size(std::max({area_size, seeded, AREA_SIZE})), m_end(seeded) {}
    // 0 only once the last chunk was seen and nothing arrived behind it
    int close() override;
    ssize_t read(void* buf, size_t count) override;
    ssize_t readv(const struct iovec* iov, int iovcnt) override;
    bool finished() const { return m_finished; }

private:
    // Next line (without CR LF) from the area, refilling it: 1, 0 at a clean
    // end of stream before any byte of the line, -1 on failure.
    int next_line(const char*& line, uint32_t& len);
    int refill();

    ISocketStream* m_stream;
    char* m_area;
    uint32_t m_area_size;
    uint32_t m_start = 0, m_end;
    uint64_t m_chunk_left = 0;
    bool m_crlf_due = false;  // a chunk's data was consumed; its CR LF comes next
    bool m_finished = false;
    bool m_failed = false;
};

// Writes at most the declared size.
class BodyWriteStream : public WOStream {
public:
    BodyWriteStream(ISocketStream* stream, uint64_t size) : m_stream(stream), m_size(size) {}
    int close() override { return 0; }
    ssize_t write(const void* buf, size_t count) override;
    ssize_t writev(const struct iovec* iov, int iovcnt) override;
    uint64_t written() const { return m_written; }

private:
    ISocketStream* m_stream;
    uint64_t m_size, m_written = 0;
};

// One chunk per write; the last chunk goes out on close or destruction.
class ChunkedBodyWriteStream : public WOStream {
public:
    explicit ChunkedBodyWriteStream(ISocketStream* stream) : m_stream(stream) {}
    ~ChunkedBodyWriteStream() override {
        if (!m_finished) close();
    }
    int close() override;
    ssize_t write(const void* buf, size_t count) override;
    ssize_t writev(const struct iovec* iov, int iovcnt) override;

private:
    ISocketStream* m_stream;
    bool m_finished = false;
};

}  // namespace zentho::net::http
