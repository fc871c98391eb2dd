#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "log_capture.h"
#include "zentho/net/utils.h"
#include "zentho/thread/thread.h"

using namespace zentho;
using namespace zentho::net;

namespace {

std::atomic<int> lookups{0};

// Three addresses for "three.test", a lookup out of descriptors for
// "full.test", nothing for anything else.
int fake_lookup(const char* host, const std::function<int(IPAddr)>& cb) {
    lookups++;
    if (std::string(host) == "full.test") {
        errno = EMFILE;
        return -1;
    }
    if (std::string(host) != "three.test") return -1;
    for (const char* a : {"127.0.0.1", "127.0.0.2", "::1"}) cb(IPAddr(a));
    return 3;
}

struct FakeResolver : DefaultResolver {
    FakeResolver() : DefaultResolver(3600ull * 1000000, UINT64_MAX) { m_lookup = &fake_lookup; }
};

class Resolve : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, init(INIT_EVENT_EPOLL));
        lookups = 0;
    }
    void TearDown() override { fini(); }
};

}  // namespace

TEST_F(Resolve, RotatesThroughTheAddressesOfOneEntry) {
    FakeResolver r;
    std::vector<std::string> got;
    for (int i = 0; i < 6; i++) got.push_back(r.resolve("three.test").to_string());
    EXPECT_EQ((std::vector<std::string>{"127.0.0.1", "127.0.0.2", "::1", "127.0.0.1", "127.0.0.2", "::1"}), got);
    EXPECT_EQ(1, lookups.load());
}

TEST_F(Resolve, DiscardRemovesAddressesAndTheLastOneDropsTheEntry) {
    FakeResolver r;
    r.resolve("three.test");
    r.discard_cache("three.test", IPAddr("127.0.0.2"));
    std::set<std::string> seen;
    for (int i = 0; i < 4; i++) seen.insert(r.resolve("three.test").to_string());
    EXPECT_EQ((std::set<std::string>{"127.0.0.1", "::1"}), seen);
    r.discard_cache("three.test", IPAddr("127.0.0.1"));
    r.discard_cache("three.test", IPAddr("::1"));
    EXPECT_EQ(1, lookups.load());
    EXPECT_FALSE(r.resolve("three.test").undefined());
    EXPECT_EQ(2, lookups.load());  // looked up again
    r.discard_cache("three.test");  // the undefined address drops the entry at once
    r.resolve("three.test");
    EXPECT_EQ(3, lookups.load());
}

TEST_F(Resolve, FailuresGiveTheUndefinedAddressAndAreNotKept) {
    FakeResolver r;
    LogCapture cap(ALOG_ERROR);
    EXPECT_TRUE(r.resolve("nowhere.test").undefined());
    EXPECT_TRUE(cap.contains("Domain resolution for 'nowhere.test' failed"));
    EXPECT_TRUE(r.resolve("nowhere.test").undefined());
    EXPECT_EQ(2, lookups.load());
}

// A process out of descriptors cannot look a name up: that must not read as
// an unknown name, which callers take for a missing object.
TEST_F(Resolve, AFailedLookupSaysWhy) {
    FakeResolver r;
    LogCapture quiet(ALOG_FATAL);
    for (auto [host, want] : {std::pair{"nowhere.test", ENOENT}, std::pair{"full.test", EMFILE}}) {
        SCOPED_TRACE(host);
        errno = 0;
        EXPECT_TRUE(r.resolve(host).undefined());
        EXPECT_EQ(errno, want);
    }
}

TEST_F(Resolve, RealLookupOfLocalhost) {
    Resolver* r = new_default_resolver();
    IPAddr a = r->resolve("localhost");
    EXPECT_TRUE(a == IPAddr("127.0.0.1") || a == IPAddr("::1")) << a.to_string();
    int n = _gethostbyname("127.0.0.1", [](IPAddr x) { return x == IPAddr("127.0.0.1") ? 0 : -1; });
    EXPECT_EQ(1, n);
    delete r;
}

namespace {
// Answers after 2 s, like a name server that does not answer in time.
int slow_lookup(const char*, const std::function<int(IPAddr)>& cb) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    cb(IPAddr("127.0.0.1"));
    return 1;
}
struct SlowResolver : DefaultResolver {
    SlowResolver() : DefaultResolver(3600ull * 1000000, UINT64_MAX) { m_lookup = &slow_lookup; }
};
}  // namespace

TEST_F(Resolve, LookupWaitsNoLongerThanTheCallersTimeout) {
    LogCapture quiet(ALOG_FATAL);
    SlowResolver r;
    uint64_t t0 = update_now();
    EXPECT_TRUE(r.resolve("slow.test", 200000).undefined());
    uint64_t took = update_now() - t0;
    EXPECT_GE(took, 190000u);
    EXPECT_LT(took, 1500000u);
    // a second caller of the same name waits for the first one's lookup, but
    // not past its own timeout
    struct First {
        SlowResolver* r;
        IPAddr got;
    } first{&r, {}};
    Thread* th = thread_create(
        [](void* a) -> void* {
            auto* f = static_cast<First*>(a);
            f->got = f->r->resolve("again.test", 5000000);
            return nullptr;
        },
        &first);
    thread_set_joinable(th);
    thread_yield();  // the first caller starts the lookup
    t0 = update_now();
    EXPECT_TRUE(r.resolve("again.test", 200000).undefined());
    took = update_now() - t0;
    EXPECT_LT(took, 1500000u);
    thread_join(th);
    EXPECT_EQ(IPAddr("127.0.0.1"), first.got);
}
