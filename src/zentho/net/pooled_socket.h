#pragma once
// A client-side pool of idle connections keyed by endpoint. Stale idle
// connections are found by readiness (the peer closed them or sent bytes)
// rather than by failed requests. Only on the vCPU that created the pool.
// A forked child forgets the idle connections it inherited: they stay the
// parent's.

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zentho/io/reset_handle.h"
#include "zentho/net/socket.h"
#include "zentho/thread/sync.h"

namespace zentho {
class CascadingEventEngine;
}

namespace zentho::net {

class TCPSocketPool;

// What a pooled connection is shared by: the endpoint and the host name it was
// opened for (a TLS session is verified for that name only).
struct PoolKey {
    EndPoint endpoint;
    std::string host;
    bool operator==(const PoolKey&) const = default;
};
struct PoolKeyHash {
    size_t operator()(const PoolKey& k) const { return EndPointHash()(k.endpoint) * 31 + std::hash<std::string>()(k.host); }
};

// Returns its connection to the pool on destruction unless it was marked "drop".
class PooledTCPSocketStream : public ForwardSocketStream {
public:
    PooledTCPSocketStream(ISocketStream* stream, TCPSocketPool* pool, PoolKey key, bool reused)
        : ForwardSocketStream(stream, false), m_pool(pool), m_key(std::move(key)), m_reused(reused) {}
    ~PooledTCPSocketStream() override;

    int close() override;
    int shutdown(int how) override;
    ssize_t read(void* buf, size_t count) override;
    ssize_t readv(const struct iovec* iov, int iovcnt) override;
    ssize_t readv_mut(struct iovec* iov, int iovcnt) override;
    ssize_t recv(void* buf, size_t count, int flags = 0) override;
    ssize_t recv(const struct iovec* iov, int iovcnt, int flags = 0) override;
    ssize_t write(const void* buf, size_t count) override;
    ssize_t writev(const struct iovec* iov, int iovcnt) override;
    ssize_t writev_mut(struct iovec* iov, int iovcnt) override;
    ssize_t send(const void* buf, size_t count, int flags = 0) override;
    ssize_t send(const struct iovec* iov, int iovcnt, int flags = 0) override;
    ssize_t sendfile(int in_fd, off_t offset, size_t count) override;
    bool dropped() const { return m_drop; }
    // Taken from the idle connections rather than newly connected.
    bool reused() const { return m_reused; }

private:
    ssize_t check_read(ssize_t r) {
        if (r <= 0) m_drop = true;
        return r;
    }
    ssize_t check_write(ssize_t r) {
        if (r < 0) m_drop = true;
        return r;
    }
    TCPSocketPool* m_pool;
    PoolKey m_key;
    bool m_reused;
    bool m_drop = false;
};

class TCPSocketPool : public ForwardSocketClient, public ResetHandle {
public:
    // expiration_us UINT64_MAX: idle connections never expire by age
    TCPSocketPool(ISocketClient* client, uint64_t expiration_us, bool ownership);
    ~TCPSocketPool() override;

    ISocketStream* connect(const EndPoint& remote, const EndPoint* local = nullptr) override {
        return connect(remote, {}, local);
    }
    // Idle connections are handed out only to connects with the same host name,
    // and never when fresh is set.
    ISocketStream* connect(const EndPoint& remote, std::string_view host, const EndPoint* local = nullptr,
                           bool fresh = false);
    // -1/ENOSYS: only TCP-like endpoints are pooled
    ISocketStream* connect(const char* path, size_t count = 0) override;

    size_t idle_count() const { return m_idle_count; }
    // In a forked child: lets go of every idle connection without a byte on it.
    int reset() override;
    const std::vector<EndPoint>& source_ips() const { return m_src_ips; }

private:
    friend class PooledTCPSocketStream;
    struct Entry {
        PoolKey key;
        ISocketStream* stream;
        int fd;
        uint64_t expire;
    };
    void release(const PoolKey& key, ISocketStream* stream);
    // Unlinks an idle entry (its stream stays); the entry goes back to the spare list.
    ISocketStream* take_entry(Entry* e);
    void drop_entry(Entry* e) { delete take_entry(e); }
    uint64_t evict();
    static uint64_t timer_cb(void* self);
    static void* collector(void* self);

    uint64_t m_expiration;
    // Lists and entries are kept once made, so that a request that takes a
    // connection and gives it back allocates nothing here.
    std::unordered_map<PoolKey, std::vector<Entry*>, PoolKeyHash> m_idle;
    std::vector<Entry*> m_by_fd;  // idle entries by descriptor
    std::vector<Entry*> m_spare;
    size_t m_idle_count = 0;
    std::vector<EndPoint> m_src_ips;
    CascadingEventEngine* m_engine = nullptr;
    Thread* m_collector = nullptr;
    bool m_stopping = false;
    Timer* m_timer = nullptr;
};

TCPSocketPool* new_tcp_socket_pool(ISocketClient* client, uint64_t expiration_us = UINT64_MAX,
                                   bool ownership = false);

// Readable now (data or end of stream) without waiting.
bool fd_readable_now(int fd);

}  // namespace zentho::net
