/*
 * Creates the Unix-domain listener for a Skeleton and passes each accepted connection to the
 * skeleton's serve on that connection's coroutine. Before binding, an existing path is probed with
 * a non-blocking connect: a live listener or a non-socket makes creation fail, while a stale
 * socket is unlinked if it is still the same inode. After binding, the socket's device and inode
 * are recorded, so path_is_ours, chmod and close_listener act only on the file this server bound.
 * The mode is narrowed before listen starts accepting.
 */
#include "zentho/rpc/uds_server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

#include "zentho/common/logger.h"
#include "zentho/net/kernel_socket.h"

namespace zentho::rpc {

// Returns 1 when something listens at path, 0 when the socket is stale or absent, else -1 with
// errno; the non-blocking connect lets the probe return at once.
int uds_path_alive(const char* path) {
    sockaddr_un un;
    if (net::fill_uds_path(un, path, 0) < 0) return -1;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int r = ::connect(fd, (sockaddr*)&un, sizeof(un));
    // errno is taken before close, which could overwrite it.
    int e = errno;
    ::close(fd);
    if (r == 0 || e == EAGAIN || e == EINPROGRESS) return 1;  // EAGAIN: listening with a full backlog
    if (e == ECONNREFUSED || e == ENOENT) return 0;
    errno = e;
    return -1;
}

int UDSServer::serve_client(void* skeleton, net::ISocketStream* stream) {
    LOG_DEBUG("serve client ", VALUE(stream));
    return static_cast<Skeleton*>(skeleton)->serve(stream);
}

// lstat does not follow symlinks, and an unrecorded inode (0) never matches, so a different file
// at the path is not taken for this server's socket.
bool UDSServer::path_is_ours() const {
    struct stat st;
    return m_ino != 0 && ::lstat(m_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == m_dev &&
           st.st_ino == m_ino;
}

void UDSServer::close_listener() {
    if (!m_server) return;
    int e = errno;
    // Unlinking only our own inode leaves alone a socket another server has since bound at the
    // same path.
    if (path_is_ours()) ::unlink(m_path.c_str());
    delete m_server;
    m_server = nullptr;
    errno = e;
}

UDSServer* new_uds_rpc_server(const char* path, Skeleton* skeleton, int backlog) {
    struct stat st;
    if (::lstat(path, &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) LOG_ERROR_RETURN(EADDRINUSE, nullptr, "failed to bind to path ", path, ": not a socket");
        // A live listener fails with EADDRINUSE; a failed probe keeps the probe's errno.
        int alive = uds_path_alive(path);
        if (alive != 0)
            LOG_ERROR_RETURN(alive > 0 ? EADDRINUSE : 0, nullptr, "failed to bind to path ", path,
                             alive > 0 ? ": a live server listens there " : " ", ERRNO(alive > 0 ? EADDRINUSE : 0));
        // stale: remove it only if it is still the socket that refused us
        struct stat again;
        // The path is unlinked only if it still has the probed socket's device and inode; a file
        // already gone (ENOENT) is not an error.
        if (::lstat(path, &again) == 0 && again.st_dev == st.st_dev && again.st_ino == st.st_ino &&
            ::unlink(path) < 0 && errno != ENOENT)
            LOG_ERROR_RETURN(0, nullptr, "failed to remove the stale socket ", path, " ", ERRNO());
    }
    auto* srv = new UDSServer;
    srv->m_path = path;
    srv->m_server = net::new_uds_server(false);
    if (srv->m_server->bind(path) < 0) {
        int e = errno == EADDRINUSE ? EADDRINUSE : errno;
        delete srv;
        LOG_ERROR_RETURN(e, nullptr, "failed to bind to path ", path, " ", ERRNO(e));
    }
    // The bound socket's identity is recorded here for path_is_ours and close_listener.
    if (::lstat(path, &st) == 0) {
        srv->m_dev = st.st_dev;
        srv->m_ino = st.st_ino;
    }
    // connecting needs write permission: only this user's processes may
    // reach the server, and none before this (nothing listens yet)
    if (!srv->path_is_ours() || ::chmod(path, 0600) < 0) {
        // A path that no longer names our socket reports EADDRINUSE; a failed chmod keeps its own
        // errno.
        int e = srv->path_is_ours() ? errno : EADDRINUSE;
        delete srv;
        LOG_ERROR_RETURN(e, nullptr, "failed to make the socket ", path, " owner-only ", ERRNO(e));
    }
    if (srv->m_server->listen(backlog) < 0) {
        int e = errno;
        delete srv;
        LOG_ERROR_RETURN(e, nullptr, "failed to listen to domain socket ", ERRNO(e));
    }
    // The skeleton pointer is the handler's context and is cast back in serve_client.
    srv->m_server->set_handler(&UDSServer::serve_client, skeleton);
    if (srv->m_server->start_loop(false) < 0) {
        int e = errno;
        delete srv;
        LOG_ERROR_RETURN(e, nullptr, "failed to start accepting on ", path, " ", ERRNO(e));
    }
    LOG_INFO("uds server initialized ", VALUE(path));
    return srv;
}

}  // namespace zentho::rpc
