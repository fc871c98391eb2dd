#include "zentho/thread/error_detail.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "zentho/thread/executor.h"
#include "zentho/thread/thread.h"

using namespace zentho;

namespace {

struct TextCase {
    std::string in;
    std::string out;
};

TEST(ErrorDetail, PeerTextIsCleanedAndBounded) {
    std::string cap(ERROR_DETAIL_LIMIT, 'a');
    // a two-byte character straddling the limit is dropped whole
    std::string straddle = std::string(ERROR_DETAIL_LIMIT - 1, 'b') + "\xC3\xA9" + "tail";
    const TextCase cases[] = {
        {"Code: NoSuchKey", "Code: NoSuchKey"},
        {"line\r\nInjected: x\tTab\x1b[31mred\x7f", "line  Injected: x Tab [31mred "},
        {std::string("nul\0inside", 10), "nul inside"},
        {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},  // UTF-8 kept as it is
        {cap, cap},
        {cap + "z", cap},
        {straddle, std::string(ERROR_DETAIL_LIMIT - 1, 'b')},
    };
    for (const auto& c : cases) {
        set_error_detail(ENOENT, c.in);
        EXPECT_EQ(error_detail(ENOENT), c.out) << c.in.substr(0, 40);
    }
}

TEST(ErrorDetail, ReadOnlyForTheErrnoItExplains) {
    set_error_detail(EPERM, "Code: AccessDenied");
    EXPECT_EQ(error_detail(ENOENT), "");
    EXPECT_EQ(error_detail(0), "");
    EXPECT_EQ(error_detail(EPERM), "Code: AccessDenied");
    clear_error_detail();
    EXPECT_EQ(error_detail(EPERM), "");
}

// Another coroutine of the same OS thread must not read (or be given) a
// detail it did not make.
TEST(ErrorDetail, BelongsToTheCoroutineThatSetIt) {
    std::thread t([] {
        ASSERT_EQ(init(INIT_EVENT_EPOLL), 0);
        set_error_detail(ENOENT, "Code: NoSuchBucket");
        std::string seen = "unset";
        Thread* th = thread_create(
            [](void* arg) -> void* {
                *static_cast<std::string*>(arg) = error_detail(ENOENT);
                return nullptr;
            },
            &seen);
        thread_set_joinable(th);
        thread_join(th);
        EXPECT_EQ(seen, "");
        EXPECT_EQ(error_detail(ENOENT), "Code: NoSuchBucket");
        fini();
    });
    t.join();
}

// A call forwarded to an executor brings back its detail with its errno, and a
// call that made none leaves the caller none (not the one of an older call).
TEST(ErrorDetail, TravelsBackFromAnExecutorWithErrno) {
    Executor exec;
    int r = exec.run_and_wait([] {
        set_error_detail(ENOENT, "HTTP 404, Code: NoSuchKey");
        errno = ENOENT;
        return -1;
    });
    EXPECT_EQ(r, -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(error_detail(ENOENT), "HTTP 404, Code: NoSuchKey");
    r = exec.run_and_wait([] {
        errno = ENOENT;
        return -1;
    });
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(error_detail(ENOENT), "");
}

}  // namespace
