// A pool share's waits: each wakes on the change it waits for, within a few
// scheduler turns of it, not at the end of a time slice.

#include "iterator/prefetch_share.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "zentho/thread/thread.h"

namespace {

struct Runtime {
    Runtime() { EXPECT_EQ(zentho::init(), 0); }
    ~Runtime() { zentho::fini(); }
};

// A pool of buffers, its users and two shares on it (a walk that counts bytes,
// or a host list that takes pool buffers), and the buffers the host holds.
struct Pool {
    MemAllocator* allocator;
    std::shared_ptr<PoolUsers> users = std::make_shared<PoolUsers>();
    std::unique_ptr<PoolShare> a, b;
    std::vector<IBuffer*> held;
    std::atomic<bool> stop{false};

    Pool(int buffers, int64_t read_ahead, bool bytes) : allocator(new MemAllocator(4096, buffers)) {
        users->read_ahead = read_ahead;
        a = std::make_unique<PoolShare>(allocator, users);
        b = std::make_unique<PoolShare>(allocator, users);
        if (bytes) a->count_bytes();
    }
    ~Pool() {
        a.reset();
        b.reset();
        for (IBuffer* h : held) release_buffer(h);
        allocator->stop();
    }
    void host_holds(int n) {
        for (int i = 0; i < n; ++i) held.push_back(allocator->alloc());
    }
    void host_releases_one_from_a_plain_thread() {
        IBuffer* h = held.back();
        held.pop_back();
        std::thread([h] { h->release(); }).join();
    }
};

struct Waiter {
    std::function<bool()> wait;
    std::atomic<int> state{0};  // 0 waiting, 1 got it, 2 refused
};

void* run_waiter(void* arg) {
    auto* w = static_cast<Waiter*>(arg);
    w->state = w->wait() ? 1 : 2;
    return nullptr;
}

}  // namespace

TEST(PoolShare, AWaitWakesOnTheChangeItWaitsFor) {
    struct Case {
        const char* what;
        bool bytes;  // the share counts bytes (a tar walk), else pool buffers
        int buffers;
        int64_t read_ahead;
        std::function<void(Pool&)> before;  // leaves share a without room
        std::function<void(Pool&)> event;
        int want;  // 1: the wait gets its room or buffer, 2: it is refused
    };
    auto full_walk = [](Pool& p) {
        // two users: a's share is a third of 3000 bytes
        ASSERT_TRUE(p.a->reserve_bytes(1000, p.stop));
    };
    const Case cases[] = {
        {"bytes: the consumer takes a member", true, 2, 3000, full_walk,
         [](Pool& p) {
             IDataObjectRO obj("m", 1000, "0");
             p.a->handed_out(&obj);
         },
         1},
        {"bytes: a failed load gives its bytes back", true, 2, 3000, full_walk,
         [](Pool& p) { p.a->give_back_bytes(1000); }, 1},
        {"bytes: another iterator goes, the share grows", true, 2, 3000, full_walk, [](Pool& p) { p.b.reset(); }, 1},
        {"bytes: a stop", true, 2, 3000, full_walk, [](Pool& p) { p.a->cancel(); }, 2},
        // one pool buffer left, kept for the other iterator while a's consumer does not wait
        {"buffers: the consumer starts waiting, read-ahead may take the last buffer", false, 2, 0,
         [](Pool& p) { p.host_holds(1); }, [](Pool& p) { p.a->set_demand(true); }, 1},
        {"buffers: a buffer comes home beyond the one kept for the other", false, 3, 0,
         [](Pool& p) { p.host_holds(2); }, [](Pool& p) { p.host_releases_one_from_a_plain_thread(); }, 1},
        {"buffers: another iterator goes, nothing is kept for it", false, 2, 0, [](Pool& p) { p.host_holds(1); },
         [](Pool& p) { p.b.reset(); }, 1},
        {"buffers: the host holds the whole pool and the consumer starts waiting", false, 2, 0,
         [](Pool& p) {
             p.b.reset();
             p.host_holds(2);
         },
         [](Pool& p) { p.a->set_demand(true); }, 1},
        {"buffers: the host gives one back", false, 2, 0,
         [](Pool& p) {
             p.b.reset();
             p.host_holds(2);
         },
         [](Pool& p) { p.host_releases_one_from_a_plain_thread(); }, 1},
        {"buffers: a stop", false, 2, 0, [](Pool& p) { p.host_holds(2); }, [](Pool& p) { p.a->cancel(); }, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Runtime rt;
        Pool p(c.buffers, c.read_ahead, c.bytes);
        c.before(p);
        IBuffer* got = nullptr;
        Waiter w;
        w.wait = [&] {
            if (c.bytes) return p.a->reserve_bytes(500, p.stop);
            got = p.a->take(p.stop);
            return got != nullptr;
        };
        zentho::Thread* th = zentho::thread_create(run_waiter, &w);
        ASSERT_NE(th, nullptr);
        zentho::thread_set_joinable(th);
        for (int turn = 0; turn < 100 && p.a->waiting() == 0 && w.state == 0; ++turn) zentho::thread_yield();
        for (int turn = 0; turn < 10; ++turn) zentho::thread_yield();
        ASSERT_EQ(w.state.load(), 0) << "did not wait";
        c.event(p);
        for (int turn = 0; turn < 3 && w.state == 0; ++turn) zentho::thread_yield();
        EXPECT_EQ(w.state.load(), c.want);
        if (w.state == 0) p.a->cancel();  // end the wait the event missed
        zentho::thread_join(th);
        release_buffer(got);
    }
}
