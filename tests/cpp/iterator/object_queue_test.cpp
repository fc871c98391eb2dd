#include "iterator/object_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "iterator/iterator_end.h"
#include "log_capture.h"
#include "zentho/thread/thread.h"

namespace {

struct Runtime {
    Runtime() { EXPECT_EQ(zentho::init(), 0); }
    ~Runtime() { zentho::fini(); }
};

}  // namespace

TEST(ObjectQueue, FifoAndEndMarker) {
    Runtime rt;
    ObjectQueue q;
    EXPECT_EQ(q.pop(), nullptr);
    for (int i = 0; i < 5; ++i) q.push(new IDataObjectRO("/k" + std::to_string(i), i, ""));
    q.push(new IteratorEndMarker());
    for (int i = 0; i < 5; ++i) {
        std::unique_ptr<IDataObject> o(q.receive());
        EXPECT_EQ(o->key, "/k" + std::to_string(i));
    }
    std::unique_ptr<IDataObject> end(q.receive());
    EXPECT_TRUE(is_end_marker(end.get()));
    EXPECT_TRUE(q.empty());
}

TEST(ObjectQueue, ManyProducersThroughAFullQueueDeliverEachObjectOnce) {
    Runtime rt;
    ObjectQueue q;
    constexpr int producers = 3;
    constexpr int per = 20000;  // more than the capacity in all: producers wait on a full queue
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&q, p] {
            zentho::init();
            for (int i = 0; i < per; ++i) q.push(new IDataObjectRO("", int64_t(p) * per + i, ""));
            zentho::fini();
        });
    }
    // let the queue fill before consuming
    usleep(200000);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<char> seen(producers * per, 0);
    std::vector<int64_t> last(producers, -1);
    for (int n = 0; n < producers * per; ++n) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::unique_ptr<IDataObject> o(q.receive());
        int64_t v = o->size;
        ASSERT_GE(v, 0);
        ASSERT_LT(v, producers * per);
        ASSERT_EQ(seen[v], 0) << "delivered twice: " << v;
        seen[v] = 1;
        int p = int(v / per);
        EXPECT_GT(v, last[p]);  // each producer's objects stay in order
        last[p] = v;
    }
    for (auto& t : threads) t.join();
    EXPECT_TRUE(q.empty());
}

// The two waits of the queue, each woken by the other side's step on the same vCPU: a
// turn of the scheduler after it, not a polling period, must see the waiter move on.
struct QueueSide {
    ObjectQueue* q;
    int64_t pushes;                 // by the side: items pushed (0: it receives one instead)
    std::atomic<int64_t> done{0};   // items the side has pushed or received
};

void* queue_side(void* arg) {
    auto* side = static_cast<QueueSide*>(arg);
    if (side->pushes == 0) {
        delete side->q->receive();
        side->done.fetch_add(1);
        return nullptr;
    }
    for (int64_t i = 0; i < side->pushes; ++i) {
        side->q->push(new IDataObjectRO("", i, ""));
        side->done.fetch_add(1);
    }
    return nullptr;
}

TEST(ObjectQueue, AWaitingSideMovesOnWithinATurnOfTheOtherSidesStep) {
    struct Case {
        const char* what;
        bool full;  // a producer waits on a full queue (else: a consumer on an empty one)
    };
    for (const Case& c : {Case{"push on a full queue", true}, Case{"receive on an empty queue", false}}) {
        SCOPED_TRACE(c.what);
        Runtime rt;
        ObjectQueue q;
        QueueSide side{&q, c.full ? int64_t(ObjectQueue::CAPACITY) + 1 : 0};
        zentho::Thread* th = zentho::thread_create(queue_side, &side);
        ASSERT_NE(th, nullptr);
        zentho::thread_set_joinable(th);
        int64_t before = c.full ? int64_t(ObjectQueue::CAPACITY) : 0;
        // the side runs until it waits
        for (int turn = 0; turn < 100 && side.done.load() < before; ++turn) zentho::thread_yield();
        for (int turn = 0; turn < 10; ++turn) zentho::thread_yield();
        ASSERT_EQ(side.done.load(), before);
        if (c.full) {
            delete q.pop();
        } else {
            q.push(new IDataObjectRO("", 0, ""));
        }
        for (int turn = 0; turn < 3 && side.done.load() == before; ++turn) zentho::thread_yield();
        EXPECT_EQ(side.done.load(), before + 1);
        zentho::thread_join(th);
        while (IDataObject* o = q.pop()) delete o;
    }
}

TEST(ObjectQueue, ClearDestroysQueuedObjects) {
    Runtime rt;
    ObjectQueue q;
    for (int i = 0; i < 7; ++i) q.push(new IDataObjectRO("", 0, ""));
    LogCapture log(zentho::ALOG_INFO);
    q.clear_queue();
    EXPECT_TRUE(log.contains("[count=7]"));
    EXPECT_TRUE(q.empty());
}
