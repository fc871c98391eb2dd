#pragma once
// Request/response calls over a byte stream. Every request and response is a
// 40-byte header followed by its body. A Stub sends calls on one stream and
// matches responses to callers by tag; a Skeleton reads the requests of a
// connection and runs each on a pooled coroutine; a StubPool keeps one stub per
// endpoint, connected to a Unix socket path.
//
// Limits (peers are not trusted):
// - a request body above the skeleton's request limit (DEFAULT_MAX_REQUEST)
//   and a response body above the stub's response limit (DEFAULT_MAX_RESPONSE)
//   end the connection before anything is allocated for them;
// - bodies are received into buffers that grow with the bytes that arrived,
//   so a peer that declares a large body and stalls holds at most 64 KiB;
// - a response of 2^32 bytes or more is refused (the size field has 32 bits);
// - on a skeleton's connection, once the first byte of a request arrived, each
//   read of the rest and each response write must finish within the I/O time
//   limit; an idle connection between requests is not limited;
// - a skeleton runs at most DEFAULT_MAX_IN_FLIGHT requests of one connection
//   at once (set_limits): a peer that pipelines requests and never reads the
//   answers is read no further until its earlier requests are done.

#include <sys/types.h>

#include <cstdint>

#include "zentho/common/iovector.h"
#include "zentho/fs/filesystem.h"
#include "zentho/net/socket.h"

namespace zentho::rpc {

constexpr uint64_t HEADER_MAGIC = 0x87DE5D02E6AB95C7ull;
constexpr uint32_t HEADER_VERSION = 0;
constexpr size_t HEADER_SIZE = 40;
constexpr uint32_t DEFAULT_MAX_REQUEST = 16u << 20;
constexpr uint32_t DEFAULT_MAX_RESPONSE = 64u << 20;
constexpr uint64_t DEFAULT_IO_TIMEOUT = 30ull * 1000 * 1000;
constexpr uint32_t DEFAULT_MAX_IN_FLIGHT = 64;

// Host values; the wire form is little-endian without padding.
struct Header {
    uint64_t magic = HEADER_MAGIC;
    uint32_t version = HEADER_VERSION;
    uint32_t size = 0;
    uint64_t function = 0;
    uint64_t tag = 0;
    uint64_t reserved = 0;
};

void encode_header(const Header& h, void* out /* HEADER_SIZE bytes */);
// Reads exactly HEADER_SIZE bytes when len allows: 0; -1/EAGAIN when len is
// shorter (nothing beyond buf + len is touched); -1/EPROTO for a wrong magic
// or version (*out is filled all the same).
int decode_header(const void* buf, size_t len, Header* out);

// Calls on one stream from any coroutine on any vCPU; responses may arrive in
// any order. A stub whose stream failed stays failed: give it up.
class Stub : public Object {
public:
    virtual fs::IStream* get_stream() = 0;
    // Waits for the calls in flight; the old stream is destroyed when owned. 0.
    virtual int set_stream(fs::IStream* stream) = 0;
    virtual int get_queue_count() = 0;
    // The request vector needs one free front slot for the header. The body
    // of the response lands in response: its buffers first, then buffers of
    // its allocator for what does not fit. timeout in µs (all ones: none; 0
    // fails at once). The body length, or -1 with errno ETIMEDOUT, ECONNRESET
    // or EFAULT.
    virtual int do_call(uint64_t function, iovector* request, iovector* response, uint64_t timeout) = 0;
};

// Null for a null stream. With ownership the stub destroys the stream.
Stub* new_rpc_stub(fs::IStream* stream, bool ownership = false, uint32_t max_response = DEFAULT_MAX_RESPONSE);

// Serves connections on the vCPU that created it (the handler pool lives there).
class Skeleton : public Object {
public:
    // Sends one response; may be called once per request, from the handler's coroutine.
    struct ResponseSender {
        void* ctx;
        int (*fn)(void* ctx, iovector* response);
        // The response vector needs one free front slot. 0, or -1 with errno.
        int operator()(iovector* response) const { return fn(ctx, response); }
    };
    // The request body is the handler's to read; its buffers go back to the
    // skeleton's allocator after the handler returns.
    using Handler = int (*)(void* obj, iovector* request, ResponseSender sender, fs::IStream* stream);
    using Notifier = int (*)(void* ctx, fs::IStream* stream);

    // 0, or -1/EEXIST when the function already has a handler.
    virtual int add_function(uint64_t function, void* obj, Handler handler) = 0;
    virtual int remove_function(uint64_t function) = 0;
    virtual int set_accept_notify(Notifier fn, void* ctx) = 0;
    virtual int set_close_notify(Notifier fn, void* ctx) = 0;
    // Serves one connection until it fails or closes or the skeleton stops;
    // run it on the connection's own coroutine. 0 after a stop, else -1.
    virtual int serve(fs::IStream* stream) = 0;
    virtual int set_allocator(IOAlloc alloc) = 0;
    // no_more_requests: end every connection now; otherwise keep serving and
    // return once every client has closed. Waits for the serving coroutines.
    virtual int shutdown(bool no_more_requests = true) = 0;
    // Stops without waiting.
    virtual int shutdown_no_wait() = 0;
    // Request body limit in bytes, the I/O time limit (µs) for the rest of a
    // started request and for each response write, and the requests of one
    // connection handled at once (at least 1); applied to connections served
    // afterwards.
    virtual void set_limits(uint32_t max_request, uint64_t io_timeout_us,
                            uint32_t max_in_flight = DEFAULT_MAX_IN_FLIGHT) = 0;
};

Skeleton* new_skeleton(uint32_t pool_size = 128);

// One stub per endpoint; the endpoint is only the key: every stub connects to
// the pool's Unix socket path. Borrow and give back from coroutines of the
// vCPU that created the pool.
class StubPool : public Object {
public:
    // Null with the connect errno when the path does not accept connections.
    virtual Stub* get_stub(const net::EndPoint& endpoint, bool tls) = 0;
    // immediately: destroy the stub once no other borrower holds it (after a
    // failed call), so the next borrow connects anew. -1 when not borrowed.
    virtual int put_stub(const net::EndPoint& endpoint, bool immediately) = 0;
    virtual Stub* acquire(const net::EndPoint& endpoint) = 0;
    virtual uint64_t get_timeout() const = 0;
};

// expiration: idle stubs go after it; connect_timeout and rpc_timeout apply to
// connecting and to every I/O call of the pool's streams (µs).
StubPool* new_uds_stub_pool(const char* path, uint64_t expiration, uint64_t connect_timeout, uint64_t rpc_timeout);

}  // namespace zentho::rpc
