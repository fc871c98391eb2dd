// Tar member iterators (shares, ranges, prefetch, shuffle, teardown) over a
// local archive, and the host-list iterator's tar-index mode.

#include "iterator/tar_file_iterator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "iterator/py_list_iterator.h"
#include "object/allocator.h"
#include "tar/mem_file.h"
#include "tar/tar_test_support.h"
#include "zentho/thread/executor.h"
#include "zentho/thread/thread.h"

using namespace tartest;

namespace {

constexpr uint64_t POOL_BUFFER = 64 << 10;

// Members are keyed m0, m1, …; drain checks each loaded object's key against this name for the
// number in its label.
std::string member_name(size_t i) { return "m" + std::to_string(i); }

// Members m0.. holding "<i>:" followed by filler; sizes[i] bytes each.
struct Archive {
    TempDir tmp;
    std::string tar_path = tmp / "a.tar";
    std::string idx_path = tmp / "a.idx";
    std::vector<std::string> bodies;

    // Each member is written to its own source file under the temporary directory and then
    // appended under its member name, so member i of the archive holds exactly bodies[i].
    explicit Archive(const std::vector<uint64_t>& sizes) {
        std::unique_ptr<tar::TarArchive> w(tar::new_tar_archive(open_write(tar_path), open_write(idx_path), true));
        for (size_t i = 0; i < sizes.size(); ++i) {
            std::string body = std::to_string(i) + ":";
            // The first resize pads with one letter per member up to the size, but never cuts the
            // "<i>:" prefix. The second cuts to the exact size. For example, i=2 and size 5 give
            // "2:ccc", and i=12 and size 1 give "12:" and then "1".
            body.resize(std::max<size_t>(sizes[i], body.size()), char('a' + i % 26));
            body.resize(sizes[i]);
            bodies.push_back(body);
            std::string src = tmp / ("src" + std::to_string(i));
            write_file(src, body);
            std::unique_ptr<zentho::fs::IFile> f(open_read(src));
            EXPECT_EQ(w->append_regfile(f.get(), member_name(i)), 0);
        }
        EXPECT_EQ(w->finish(), 0);
    }
    // n members of the same size; drain can still tell them apart by the number each body starts
    // with.
    static Archive uniform(size_t n, uint64_t size = 1000) { return Archive(std::vector<uint64_t>(n, size)); }

    // Each call opens fresh read handles and wraps the result in a shared_ptr, so several
    // iterators can hold one archive. A failed open is only recorded by EXPECT_NE, and a null
    // pointer is still returned.
    std::shared_ptr<tar::TarArchive> open() const {
        tar::TarArchive* a = tar::open_tar_archive(open_read(tar_path), open_read(idx_path), true);
        EXPECT_NE(a, nullptr);
        return std::shared_ptr<tar::TarArchive>(a);
    }
};

class TarIteratorTest : public ::testing::Test {
protected:
    // zentho is set up once for the whole suite, before any fixture builds an executor or work
    // pool.
    static void SetUpTestSuite() { zentho::init(); }
    static void TearDownTestSuite() { zentho::fini(); }

    // Each test starts with 8 pool buffers of 64 KiB. A test that needs another read-ahead calls
    // drop_pool and then make_pool itself.
    void SetUp() override { make_pool(8); }
    void TearDown() override { drop_pool(); }

    // read_ahead 0: the walks share the pool's bytes
    void make_pool(int buffers, uint64_t size = POOL_BUFFER, int64_t read_ahead = 0) {
        // Every call makes a fresh PoolUsers, so shares are split only among iterators built on
        // this pool. Iterators left from an earlier pool do not count against the new one.
        executor = std::make_unique<zentho::Executor>();
        work_pool = std::make_unique<zentho::WorkPool>(2);
        allocator = new MemAllocator(size, buffers);
        users = std::make_shared<PoolUsers>();
        users->read_ahead = read_ahead;
    }
    void drop_pool() {
        // The work pool and executor go before the allocator is stopped. allocator is set to null
        // so that a second drop_pool, such as TearDown after a test's own call, skips the stop.
        work_pool.reset();
        executor.reset();
        if (allocator) allocator->stop();
        allocator = nullptr;
    }

    std::unique_ptr<IDataObjectIterator> tar_iter(std::shared_ptr<tar::TarArchive> a, int32_t id, int32_t total,
                                                  std::vector<uint64_t> chunks, std::vector<uint64_t> sizes,
                                                  bool prefetch, int32_t concurrency = 3, uint64_t seed = 0,
                                                  bool include_errors = true, bool shuffle = true) {
        TarIteratorOptions o{.archive = std::move(a),
                             .id = id,
                             .total = total,
                             .chunks = std::move(chunks),
                             .sizes = std::move(sizes),
                             .prefetch = prefetch,
                             .include_errors = include_errors,
                             .seed = seed,
                             .shuffle = shuffle};
        // Resources are attached only when prefetching, so a walk on the caller never registers as
        // a pool user and never shrinks another iterator's share.
        if (prefetch) o.resources = resources(concurrency);
        return std::unique_ptr<IDataObjectIterator>(new_tarfile_iterator(std::move(o)));
    }
    PrefetchResources resources(int32_t concurrency) {
        // Every prefetching iterator gets the same executor, allocator, work pool and PoolUsers.
        // The shared PoolUsers is what the tests' share fractions (a half alone, a third beside
        // another) are counted over.
        return {.executor = executor.get(),
                .allocator = allocator,
                .work_pool = work_pool.get(),
                .users = users,
                .concurrency = concurrency};
    }

    std::unique_ptr<zentho::Executor> executor;
    std::unique_ptr<zentho::WorkPool> work_pool;
    MemAllocator* allocator = nullptr;
    std::shared_ptr<PoolUsers> users;
};

// Labels of every object until the end; errors as "E<errno>".
std::vector<std::string> drain(IDataObjectIterator& it, const Archive* archive = nullptr) {
    // Objects are kept in the order next() yields them, and each is deleted once it is recorded.
    std::vector<std::string> out;
    while (IDataObject* o = it.next()) {
        // A failed member arrives as an object whose size is the errno negated, so a size of
        // -ERANGE becomes "E" followed by ERANGE's value.
        if (o->size < 0) {
            out.push_back("E" + std::to_string(-o->size));
        } else {
            out.push_back(o->label);
            if (archive) {
                // A label is the member number in decimal, which indexes bodies. Only successful
                // objects reach this line.
                size_t i = std::stoul(o->label);
                std::string got(size_t(o->size), '\0');
                EXPECT_EQ(o->readinto(got.data(), got.size()), o->size);
                EXPECT_EQ(got, archive->bodies[i]) << o->key;
                EXPECT_EQ(o->key, member_name(i));
            }
        }
        delete o;
    }
    return out;
}

// Ends the process when its scope is not left within `seconds`: a wait that
// nothing wakes fails the test instead of hanging it.
class Watchdog {
public:
    Watchdog(int seconds, const char* what)
        : m_thread([this, seconds, what] {
              std::unique_lock<std::mutex> g(m_mutex);
              // The predicate form returns at once when the destructor already set m_done before
              // this thread reached the wait, and it ignores spurious wakeups.
              if (!m_cv.wait_for(g, std::chrono::seconds(seconds), [this] { return m_done; })) {
                  fprintf(stderr, "hung for %d s: %s\n", seconds, what);
                  // _Exit skips destructors and atexit handlers, so a thread stuck in the code
                  // under test cannot keep the process from ending.
                  std::_Exit(1);
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> g(m_mutex);
            m_done = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false;
    // Declared last, so the mutex, condition variable and flag already exist when the thread
    // starts using them.
    std::thread m_thread;
};

// Until pred holds, checked every ms; false after `seconds`.
bool eventually(const std::function<bool()>& pred, int seconds = 20) {
    // Polls about once per millisecond, seconds*1000 times, and then checks once more. The real
    // wait is longer by whatever the predicate itself takes.
    for (int ms = 0; ms < seconds * 1000; ++ms) {
        if (pred()) return true;
        zentho::thread_usleep(zentho::Timeout(1000));
    }
    return pred();
}

std::vector<std::string> labels(uint64_t from, uint64_t to) {
    std::vector<std::string> v;
    // Half-open range: labels(2, 4) is {"2", "3"}.
    for (uint64_t i = from; i < to; ++i) v.push_back(std::to_string(i));
    return v;
}

}  // namespace

TEST_F(TarIteratorTest, SharesAndRangesOrRefusal) {
    struct Case {
        const char* what;
        size_t members;
        int32_t id, total;
        std::vector<uint64_t> chunks, sizes;
        bool prefetch;
        int err;  // 0: made
        uint64_t cur, end, length;
    };
    const Case cases[] = {
        {"rank 3 of 4 over 10", 10, 3, 4, {}, {}, false, 0, 9, 10, 1},
        {"rank 0 of 4 over 10", 10, 0, 4, {}, {}, false, 0, 0, 3, 3},
        {"rank 5 of 7 over 9 starts past the end", 9, 5, 7, {}, {}, false, 0, 9, 9, 0},
        {"rank 6 of 7 over 9 starts past the end", 9, 6, 7, {}, {}, true, 0, 9, 9, 0},
        {"size cut at the member count", 10, 0, 1, {7}, {100}, false, 0, 7, 10, 3},
        {"a size near 2^64 does not wrap", 10, 0, 1, {5}, {UINT64_MAX - 2}, false, 0, 5, 10, 5},
        {"a range past the end is dropped", 10, 0, 1, {2, 10}, {2, 5}, false, 0, 2, 4, 2},
        {"no range left", 10, 0, 1, {10, 20}, {1, 1}, false, ERANGE, 0, 0, 0},
        {"two ranges without prefetch", 10, 0, 1, {0, 5}, {2, 2}, false, EINVAL, 0, 0, 0},
        {"chunks without sizes", 10, 0, 1, {0, 5}, {}, false, EINVAL, 0, 0, 0},
        {"chunks without sizes, prefetch", 10, 0, 1, {0, 5}, {}, true, EINVAL, 0, 0, 0},
        {"counts differ", 10, 0, 1, {0, 5}, {1}, true, EINVAL, 0, 0, 0},
        {"total 0", 10, 0, 0, {}, {}, false, EINVAL, 0, 0, 0},
        {"negative total", 10, 0, -2, {}, {}, false, EINVAL, 0, 0, 0},
        {"id equal to total", 10, 4, 4, {}, {}, false, EINVAL, 0, 0, 0},
        {"negative id", 10, -1, 4, {}, {}, false, EINVAL, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Archive archive = Archive::uniform(c.members, 100);
        // Cleared so that a refusal's errno is checked rather than a value left by an earlier
        // case.
        errno = 0;
        auto it = tar_iter(archive.open(), c.id, c.total, c.chunks, c.sizes, c.prefetch);
        if (c.err) {
            EXPECT_EQ(it, nullptr);
            EXPECT_EQ(errno, c.err);
            continue;
        }
        ASSERT_NE(it, nullptr);
        EXPECT_EQ(it->length, c.length);
        std::vector<std::string> got = drain(*it, &archive);
        // Both lists are sorted because a prefetching iterator shuffles by default, and a bare
        // sort of labels puts "10" before "9".
        std::sort(got.begin(), got.end());
        std::vector<std::string> want = labels(c.cur, c.end);
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
    }
}

TEST_F(TarIteratorTest, SharesOfEveryRankAreDisjointAndComplete) {
    Archive archive = Archive::uniform(23, 10);
    auto a = archive.open();
    // A total of 30 over 23 members leaves some ranks empty. The multiset catches a member yielded
    // by two ranks as well as one yielded by none.
    for (int32_t total : {1, 2, 5, 7, 23, 30}) {
        for (bool prefetch : {false, true}) {
            std::multiset<std::string> all;
            for (int32_t id = 0; id < total; ++id) {
                auto it = tar_iter(a, id, total, {}, {}, prefetch, 4);
                ASSERT_NE(it, nullptr);
                for (auto& l : drain(*it)) all.insert(l);
            }
            auto want = labels(0, 23);
            EXPECT_EQ(all, std::multiset<std::string>(want.begin(), want.end())) << total << ' ' << prefetch;
        }
    }
}

TEST_F(TarIteratorTest, ShuffleYieldsEveryMemberOnceInAnOrderOfItsSeed) {
    Archive archive = Archive::uniform(60, 300);
    auto a = archive.open();
    std::map<uint64_t, std::vector<std::string>> orders;
    // Seed 1 runs twice, and the second run's order replaces the first in orders.
    for (uint64_t seed : {1, 2, 1}) {
        auto it = tar_iter(a, 0, 1, {0, 20, 40}, {20, 20, 20}, true, 3, seed);
        ASSERT_NE(it, nullptr);
        // half of a sole iterator's share of the pool's bytes: a tar iterator alone keeps the fair share
        EXPECT_EQ(static_cast<TarFileIterator*>(it.get())->shuffle_bytes(), 8 * POOL_BUFFER / 2 / 2);
        auto got = drain(*it, &archive);
        auto sorted = got;
        std::sort(sorted.begin(), sorted.end());
        auto want = labels(0, 60);
        std::sort(want.begin(), want.end());
        EXPECT_EQ(sorted, want) << seed;
        // A shuffled walk must not come out in plain member order.
        EXPECT_NE(got, labels(0, 60));
        orders[seed] = got;
    }
    EXPECT_NE(orders[1], orders[2]);
    // a caller that puts the members in its own order has no shuffle stage to wait behind
    auto it = tar_iter(a, 0, 1, {0, 20, 40}, {20, 20, 20}, true, 3, 1, true, false);
    ASSERT_NE(it, nullptr);
    EXPECT_EQ(static_cast<TarFileIterator*>(it.get())->shuffle_bytes(), 0u);
    auto got = drain(*it, &archive);
    std::sort(got.begin(), got.end());
    auto want = labels(0, 60);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
}

TEST_F(TarIteratorTest, MemberLargerThanABufferIsOneErrorAndTheRangeGoesOn) {
    // members 3 and 40 exceed the 64 KiB buffers; a long range reads ahead
    std::vector<uint64_t> sizes(50, 20000);
    // 196608 and 65537 bytes, both over one 64 KiB buffer. Concurrency 1 keeps a single load at a
    // time, so the error takes the member's place in the order.
    sizes[3] = 3 * POOL_BUFFER;
    sizes[40] = POOL_BUFFER + 1;
    Archive archive(sizes);
    auto it = tar_iter(archive.open(), 0, 1, {0}, {50}, true, 1);
    ASSERT_NE(it, nullptr);
    auto got = drain(*it, &archive);
    auto want = labels(0, 50);
    want[3] = want[40] = "E" + std::to_string(ERANGE);
    EXPECT_EQ(got, want);
}

TEST_F(TarIteratorTest, FailingMemberIsPassedOnceWithAndWithoutPrefetch) {
    Archive archive = Archive::uniform(40, 700);
    // member 5's header block no longer holds a regular file entry
    std::string bytes = read_file(archive.tar_path);
    auto a0 = archive.open();
    uint64_t off = 0, len = 0;
    // off is used as the start of member 5's header block, from which the type-flag byte is
    // reached.
    ASSERT_EQ(a0->member_span(5, &off, &len), 0);
    bytes[off + 156] = '5';  // a directory
    write_file(archive.tar_path, bytes);
    for (bool prefetch : {false, true}) {
        SCOPED_TRACE(prefetch);
        auto it = tar_iter(archive.open(), 0, 1, {0}, {40}, prefetch, 1);
        ASSERT_NE(it, nullptr);
        auto got = drain(*it);
        ASSERT_EQ(got.size(), 40u);
        EXPECT_EQ(got[5].substr(0, 1), "E");
        // The error's errno is left unchecked. It is replaced so that the rest of the walk must
        // match member order exactly, with each member once.
        got[5] = "5";
        EXPECT_EQ(got, labels(0, 40));
    }
}

TEST_F(TarIteratorTest, DroppedWhileTheHostHoldsEveryBufferReturns) {
    Archive archive = Archive::uniform(100, 5000);
    auto a = archive.open();
    for (bool shuffle : {false, true}) {
        SCOPED_TRACE(shuffle);
        std::vector<std::unique_ptr<IDataObject>> held;
        {
            // With shuffle, two ranges go through the shuffle stage. Without it, the whole archive
            // is walked with concurrency 4.
            auto it = shuffle ? tar_iter(a, 0, 1, {0, 50}, {50, 50}, true, 2) : tar_iter(a, 0, 1, {}, {}, true, 4);
            ASSERT_NE(it, nullptr);
            // handed-out objects leave the share: the host can hold more than a share's bytes
            auto* share = static_cast<TarFileIterator*>(it.get())->share();
            // 60 × 5000 = 300000 bytes are taken out and kept. They outlive the iterator, which is
            // destroyed at the closing brace while the host still holds them.
            while (held.size() < 60) {
                IDataObject* o = it->next();
                ASSERT_NE(o, nullptr);
                held.emplace_back(o);
            }
            EXPECT_LE(share->held_bytes(), share->byte_cap());
            // members load into buffers of their own size, never the pool's
            EXPECT_EQ(allocator->available(), 8);
        }
        held.clear();
        // Releasing the objects after the iterator is gone must leave every pool buffer free.
        EXPECT_EQ(allocator->available(), 8);
    }
}

TEST_F(TarIteratorTest, AWalkHoldsAsManyMembersAheadAsItsBytesAllow) {
    struct Case {
        const char* what;
        int64_t read_ahead;
        bool beside_another;  // a second prefetching iterator is alive
        uint64_t member;      // bytes of each member
        uint64_t ahead;       // members loaded and not handed out once the walk waits
    } cases[] = {
        {"alone: half of 64 KiB in members of 1000 bytes", 64 << 10, false, 1000, 32},
        {"beside another iterator: a third", 64 << 10, true, 1000, 21},
        {"alone: half of 512 KiB in members of 500 bytes", 512 << 10, false, 500, 524},
        {"a member larger than the share still loads, one at a time", 4000, false, 3000, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        drop_pool();
        make_pool(8, POOL_BUFFER, c.read_ahead);
        // 40 members beyond what fits, so the walk must block for room before draining starts.
        Archive archive = Archive::uniform(c.ahead + 40, c.member);
        auto a = archive.open();
        // A one-member range kept alive only so that PoolUsers counts a second user.
        auto other = c.beside_another ? tar_iter(a, 0, 1, {0}, {1}, true, 1) : nullptr;
        auto it = tar_iter(a, 0, 1, {0}, {c.ahead + 40}, true, 1);
        ASSERT_NE(it, nullptr);
        auto* share = static_cast<TarFileIterator*>(it.get())->share();
        // A waiting walk has filled its share, so held_bytes is compared at its ceiling.
        ASSERT_TRUE(eventually([&] { return share->waiting() > 0; })) << "the walk never waited for room";
        EXPECT_EQ(share->held_bytes(), int64_t(c.ahead * c.member));
        // members load into buffers of their own size, not the pool's
        EXPECT_EQ(allocator->available(), 8);
        EXPECT_EQ(drain(*it, &archive), labels(0, c.ahead + 40));
        EXPECT_EQ(share->held_bytes(), 0);
    }
}

TEST_F(TarIteratorTest, AShuffleStageHoldingTheRoomOfItsLoadsLetsOneGoWhenTheyWait) {
    Watchdog dog(60, "a shuffled walk whose loads wait for room the shuffle stage holds");
    drop_pool();
    // A read-ahead of 40000 gives a lone iterator 20000 bytes, with 10000 of them in the shuffle
    // stage. With five users the share is 8000, below what the stage already holds.
    make_pool(8, POOL_BUFFER, 40000);
    Archive archive = Archive::uniform(200, 1000);
    auto a = archive.open();
    // alone: a share of 20000 bytes, half of it in the stage, the rest queued
    auto it = tar_iter(a, 0, 1, {0, 100}, {100, 100}, true, 2, 7);
    ASSERT_NE(it, nullptr);
    auto* share = static_cast<TarFileIterator*>(it.get())->share();
    ASSERT_TRUE(eventually([&] { return share->waiting() > 0; }));
    // three more iterators: the share is now 8000 bytes, less than the stage holds,
    // so the loads wait on the stage, which gets nothing new to mix
    std::vector<std::unique_ptr<IDataObjectIterator>> others;
    // Kept in others until the drain ends, so the share stays shrunk the whole time.
    for (uint64_t k = 0; k < 3; ++k) others.push_back(tar_iter(a, 0, 1, {k}, {1}, true, 1));
    auto got = drain(*it, &archive);
    std::sort(got.begin(), got.end());
    auto want = labels(0, 200);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
}

TEST_F(TarIteratorTest, TwoIteratorsOnOnePoolAlternateToTheEnd) {
    Archive archive = Archive::uniform(200, 3000);
    auto a = archive.open();
    // the first one takes what it may before the second starts
    auto first = tar_iter(a, 0, 1, {}, {}, true, 4);
    ASSERT_NE(first, nullptr);
    auto* share = static_cast<TarFileIterator*>(first.get())->share();
    while (share->held_bytes() + 3000 <= share->byte_cap()) zentho::thread_usleep(zentho::Timeout(1000));
    auto second = tar_iter(a, 0, 1, {0, 100}, {100, 100}, true, 2);
    ASSERT_NE(second, nullptr);
    size_t n1 = 0, n2 = 0;
    for (;;) {
        // Both iterators are advanced in turn until both end. A null from the one that finished
        // first stays null while the other goes on. Error objects are freed but not counted.
        std::unique_ptr<IDataObject> o1(first->next()), o2(second->next());
        if (!o1 && !o2) break;
        n1 += o1 && o1->size >= 0;
        n2 += o2 && o2->size >= 0;
    }
    EXPECT_EQ(n1, 200u);
    EXPECT_EQ(n2, 200u);
}

TEST_F(TarIteratorTest, IndexListKeepsOrderAndReportsMissingMembers) {
    Archive archive = Archive::uniform(30, 2000);
    // 31 is past the 30 members and must give an ERANGE error in its place. 7 is listed twice and
    // is yielded twice, in list order.
    std::vector<uint64_t> wanted = {29, 0, 7, 31, 7, 12};
    ListConverter convert = [&] {
        std::vector<ListEntry> e;
        // Each entry carries only the member number.
        for (uint64_t i : wanted) e.push_back(ListEntry{"", int64_t(i), "", 0});
        return e;
    };
    std::unique_ptr<IDataObjectIterator> it(new_py_iterator(
        {.converter = convert, .prefetch = true, .include_errors = true, .resources = resources(4), .archive = archive.open()}));
    EXPECT_EQ(drain(*it, &archive), (std::vector<std::string>{"29", "0", "7", "E" + std::to_string(ERANGE), "7", "12"}));
}

namespace {

// The stored archive deleted after it was opened: every read answers ENOENT.
class VanishingFile : public MemFile {
public:
    // The file keeps a reference to the flag, which must outlive it. Reads succeed until the flag
    // is set and then fail.
    VanishingFile(const std::string& bytes, const std::atomic<bool>& gone)
        : MemFile(bytes.data(), bytes.size()), m_gone(gone) {}
    ssize_t pread(void* buf, size_t count, off_t offset) override {
        if (m_gone) {
            errno = ENOENT;
            return -1;
        }
        return MemFile::pread(buf, count, offset);
    }

private:
    const std::atomic<bool>& m_gone;
};

}  // namespace

TEST_F(TarIteratorTest, ArchiveGoneAfterOpeningFailsEveryWalk) {
    Archive archive = Archive::uniform(40, 3000);
    // Both files are read once, so each case's archive is served from memory and only the tar file
    // can vanish.
    std::string tar_bytes = read_file(archive.tar_path), idx_bytes = read_file(archive.idx_path);
    std::atomic<bool> gone{false};
    auto open = [&] {
        tar::TarArchive* a = tar::open_tar_archive(new VanishingFile(tar_bytes, gone),
                                                   new MemFile(idx_bytes.data(), idx_bytes.size()), true);
        EXPECT_NE(a, nullptr);
        return std::shared_ptr<tar::TarArchive>(a);
    };
    struct Case {
        const char* what;
        std::vector<uint64_t> chunks, sizes;
        bool prefetch;
        size_t max_errors;  // one per range: nothing after the archive is gone can be read
    } cases[] = {
        {"whole archive, prefetch", {}, {}, true, 3},
        {"ranges, prefetch", {0, 20}, {20, 20}, true, 2},
        {"one range, walked on the caller", {0}, {40}, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto a = open();
        // The flag is set after the archive is opened, so opening succeeds and only member reads
        // fail.
        gone = true;
        // errors not included: the host raises on each failed item
        auto it = tar_iter(a, 0, 1, c.chunks, c.sizes, c.prefetch, 3, 0, false);
        ASSERT_NE(it, nullptr);
        auto got = drain(*it);
        EXPECT_FALSE(got.empty()) << "a walk over a deleted archive ended quietly";
        // Each walk must report at least one error and at most max_errors, and every error must be
        // ENOENT.
        EXPECT_LE(got.size(), c.max_errors);
        for (auto& l : got) EXPECT_EQ(l, "E" + std::to_string(ENOENT));
        // Cleared so that the next case's open can read the archive.
        gone = false;
    }
    // by member numbers: every member fails, none is skipped as a missing listed object
    auto a = open();
    gone = true;
    std::vector<uint64_t> wanted = {3, 0, 17};
    ListConverter convert = [&] {
        std::vector<ListEntry> e;
        for (uint64_t i : wanted) e.push_back(ListEntry{"", int64_t(i), "", 0});
        return e;
    };
    std::unique_ptr<IDataObjectIterator> it(
        new_py_iterator({.converter = convert, .prefetch = true, .resources = resources(2), .archive = a}));
    std::string e2 = "E" + std::to_string(ENOENT);
    // Each listed member fails with ENOENT in list order. None is reported as ERANGE, the error
    // for a number past the archive's members.
    EXPECT_EQ(drain(*it), (std::vector<std::string>{e2, e2, e2}));
}
