#pragma once
// The fork scenario of a connection pool, for each kind of stream it pools:
// a forked child must not use the connections it inherited, and the parent's
// must come through the child's exit untouched.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "log_capture.h"
#include "zentho/net/pooled_socket.h"
#include "zentho/thread/thread.h"

namespace pool_fork {

// Two bytes out, the same two back.
inline bool echo(zentho::net::ISocketStream* s, const char* two) {
    char buf[2];
    return s->write(two, 2) == 2 && s->read(buf, 2) == 2 && memcmp(buf, two, 2) == 0;
}

// Leaves one connection to ep idle in pool and forks. The child finds nothing
// idle, runs child_check with the inherited descriptor (non-zero: its exit
// code), dials and uses a connection of its own and deletes the pool. The
// parent, which serves the peer meanwhile, then gets its idle connection back
// and it still answers. The caller deletes the pool.
inline void check(zentho::net::TCPSocketPool* pool, const zentho::net::EndPoint& ep,
                  const std::function<int(int)>& child_check = {}) {
    auto* a = pool->connect(ep);
    ASSERT_NE(nullptr, a);
    ASSERT_TRUE(echo(a, "ab"));
    int inherited = a->get_underlay_fd();
    delete a;
    ASSERT_EQ(1u, pool->idle_count());
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        LogCapture quiet(zentho::ALOG_FATAL);
        if (pool->idle_count() != 0) _exit(10);
        if (child_check)
            if (int code = child_check(inherited)) _exit(code);
        auto* c = pool->connect(ep);
        if (!c) _exit(12);
        if (!echo(c, "cd")) _exit(13);
        delete c;
        delete pool;  // its own connections close, the inherited ones silently
        _exit(0);
    }
    int status = 0;
    // the child's connection is served by this process's loop
    while (waitpid(pid, &status, WNOHANG) == 0) zentho::thread_usleep(zentho::Timeout(1000));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    auto* b = pool->connect(ep);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(inherited, b->get_underlay_fd());
    EXPECT_TRUE(echo(b, "ef"));
    delete b;
}

}  // namespace pool_fork
