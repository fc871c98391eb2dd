#pragma once
// A skeleton served on a Unix socket path that this process owns alone.
// Binding refuses a path whose socket still accepts connections (another live
// server) and takes over only a stale one; the path is removed only while it
// still names the socket this server bound, so a successor's socket survives.
// Create, close and destroy on one vCPU; connections are served there.

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "zentho/net/socket.h"
#include "zentho/rpc/rpc.h"

namespace zentho::rpc {

// 1 when a socket at path accepts connections, 0 when nothing listens there
// (no file, or a stale socket), -1 with errno when that cannot be told.
int uds_path_alive(const char* path);

class UDSServer {
public:
    ~UDSServer() { close_listener(); }
    UDSServer(const UDSServer&) = delete;
    UDSServer& operator=(const UDSServer&) = delete;

    // Stops accepting, removes the path if it is still ours and closes the
    // listening socket; connections already accepted keep being served.
    void close_listener();
    // Whether the path still names the socket bound here.
    bool path_is_ours() const;
    const std::string& path() const { return m_path; }

private:
    friend UDSServer* new_uds_rpc_server(const char*, Skeleton*, int);
    UDSServer() = default;
    static int serve_client(void* skeleton, net::ISocketStream* stream);

    net::ISocketServer* m_server = nullptr;
    std::string m_path;
    dev_t m_dev = 0;
    ino_t m_ino = 0;
};

// Binds path (EADDRINUSE when a live socket or another file is there), makes
// the socket owner-only (mode 0600), listens and starts accepting; every connection is served by skeleton, which
// must outlive the server's connections. Null with errno on failure.
UDSServer* new_uds_rpc_server(const char* path, Skeleton* skeleton, int backlog = 1024);

}  // namespace zentho::rpc
