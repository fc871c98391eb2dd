// The mapped object against the local object store, in each of its fill modes.

#include "object/object_mmap.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/userfaultfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kivstore_support.h"

using kivstore::pattern;
using kivstore::take;
using Mode = DataObjectMmapRO::FillMode;

namespace {

constexpr uint64_t MiB = 1 << 20;

struct ModeCase {
    const char* name;
    const char* env;  // value of the userfaultfd switch
    Mode expected;
    bool thp_off;     // the process has huge pages off altogether, as a dataset has
};

const ModeCase MODES[] = {
    {"Fault", "", Mode::FAULT, false},
    // a switch value this build does not know: the default fill
    {"FaultMoveAsked", "move", Mode::FAULT, false},
    {"FaultHugePagesOff", "", Mode::FAULT, true},
    {"FaultUserOnly", "user-only", Mode::FAULT_USER, false},
    {"Explicit", "off", Mode::EXPLICIT, false},
};

std::string mode_name(const ::testing::TestParamInfo<ModeCase>& info) { return info.param.name; }

// The ranges of the GETs in a store journal, checked to cover [0, size)
// once each: "" when they do, else what is wrong.
std::string ranges_cover_once(const std::string& journal, uint64_t size) {
    std::vector<int> seen(size / 4096 + 1, 0);
    std::regex range("bytes=([0-9]+)-([0-9]+)");
    for (auto it = std::sregex_iterator(journal.begin(), journal.end(), range); it != std::sregex_iterator(); ++it) {
        uint64_t a = std::stoull((*it)[1]), b = std::stoull((*it)[2]);
        if (a % 4096 || b >= size) return "range " + it->str();
        for (uint64_t p = a / 4096; p <= b / 4096; ++p) seen[p]++;
    }
    for (uint64_t p = 0; p < (size + 4095) / 4096; ++p)
        if (seen[p] != 1) return "page " + std::to_string(p) + " read " + std::to_string(seen[p]) + " times";
    return "";
}

// Names of this process's OS threads with their counts.
std::map<std::string, int> thread_names() {
    std::map<std::string, int> out;
    DIR* d = opendir("/proc/self/task");
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(in, name);
        out[name]++;
    }
    closedir(d);
    return out;
}


// A touch of one byte of the mapping on a thread of its own: the byte, or
// the negated signal that the touch raised (the thread survives it).
thread_local sigjmp_buf* t_touch_jump;
void on_touch_signal(int sig) {
    if (t_touch_jump) siglongjmp(*t_touch_jump, sig);
    signal(sig, SIG_DFL);
    raise(sig);
}

int touch(const void* at, bool write = false) {
    int result = 0;
    std::thread t([&] {
        // the runtime's threads may block them (a blocked fault kills the process)
        sigset_t faults;
        sigemptyset(&faults);
        sigaddset(&faults, SIGBUS);
        sigaddset(&faults, SIGSEGV);
        pthread_sigmask(SIG_UNBLOCK, &faults, nullptr);
        struct sigaction sa{}, old_bus{}, old_segv{};
        sa.sa_handler = &on_touch_signal;
        sigaction(SIGBUS, &sa, &old_bus);
        sigaction(SIGSEGV, &sa, &old_segv);
        sigjmp_buf jump;
        int sig = sigsetjmp(jump, 1);
        if (sig == 0) {
            t_touch_jump = &jump;
            std::atomic_signal_fence(std::memory_order_seq_cst);  // set before the touch
            auto* p = static_cast<volatile unsigned char*>(const_cast<void*>(at));
            if (write) *p = *p + 1;
            result = *p;
        } else {
            result = -sig;
        }
        t_touch_jump = nullptr;
        sigaction(SIGBUS, &old_bus, nullptr);
        sigaction(SIGSEGV, &old_segv, nullptr);
    });
    t.join();
    return result;
}

class DataObjectMmapROTest : public kivstore::StoreTest, public ::testing::WithParamInterface<ModeCase> {
protected:
    void SetUp() override {
        kivstore::StoreTest::SetUp();
        setenv(DataObjectMmapRO::USERFAULTFD_ENV, GetParam().env, 1);
        if (GetParam().thp_off) prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
    }
    void TearDown() override {
        if (GetParam().thp_off) prctl(PR_SET_THP_DISABLE, 0, 0, 0, 0);
        unsetenv(DataObjectMmapRO::USERFAULTFD_ENV);
        kivstore::StoreTest::TearDown();
    }
    std::unique_ptr<DataObjectMmapRO> open(const std::string& path, int64_t size, uint64_t unit = MiB,
                                           int32_t concurrency = 4, int32_t workers = 2) {
        return std::make_unique<DataObjectMmapRO>(path, size, "", fs.get(), unit, concurrency, workers);
    }
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Modes, DataObjectMmapROTest, ::testing::ValuesIn(MODES), mode_name);

TEST_P(DataObjectMmapROTest, RandomReadsMatchTheStoredBytes) {
    // the last fault unit is 10 bytes, copied as one page
    std::string data = pattern(5 * MiB + 10, 11);
    ASSERT_EQ(0, put("/kiv-test/mm/odd", data));
    for (int64_t size : {int64_t(data.size()), int64_t(0)}) {
        SCOPED_TRACE(size);
        auto o = open("/kiv-test/mm/odd", size);
        std::mt19937_64 rng(size + 1);
        std::vector<char> out(2 * MiB);
        // the tail first, before the prefetch can have reached it
        o->seek(int64_t(data.size()) - 4, 0);
        ASSERT_EQ(4, o->readinto(out.data(), 100));
        EXPECT_EQ(data.substr(data.size() - 4), std::string(out.data(), 4));
        EXPECT_EQ(GetParam().expected, o->fill_mode());
        EXPECT_EQ(int64_t(data.size()), o->size);
        for (int i = 0; i < 300; ++i) {
            uint64_t pos = rng() % (data.size() + 5);
            uint64_t len = std::vector<uint64_t>{1, 7, 4096, 4097, MiB - 3, MiB + 1, 2 * MiB}[rng() % 7];
            o->seek(int64_t(pos), 0);
            uint64_t want = pos < data.size() ? std::min(len, data.size() - pos) : 0;
            if (i % 2) {
                ASSERT_EQ(int64_t(want), o->readinto(out.data(), len)) << pos << "+" << len;
                ASSERT_TRUE(std::string(out.data(), want) == data.substr(std::min(pos, data.size()), want));
            } else {
                ASSERT_TRUE(take(o->read(len)) == data.substr(std::min(pos, data.size()), want)) << pos;
            }
            ASSERT_EQ(int64_t(pos + want), o->tell());
        }
        auto names = thread_names();
        EXPECT_EQ(1, names["obj-executor"]);
        EXPECT_EQ(2, names["obj-prefetch"]);
        EXPECT_EQ(GetParam().expected == Mode::EXPLICIT ? 0 : 2, names["ufd-worker"]);
        EXPECT_EQ(0, o->close());
        EXPECT_EQ(0, thread_names()["obj-executor"]);
    }
}

TEST_P(DataObjectMmapROTest, ConcurrentReadersOfOneUnit) {
    std::string data = pattern(8 * MiB, 5);
    ASSERT_EQ(0, put("/kiv-test/mm/shared", data));
    // slow reads: the readers' faults overlap each other and the prefetch
    rule(R"({"op":"GetObject","key":"mm/shared","delay_ms":200,"count":100})");
    reset_counters();
    auto o = open("/kiv-test/mm/shared", int64_t(data.size()), MiB, 1, 1);
    ASSERT_EQ(0, o->init());
    const void* base;
    uint64_t len;
    if (GetParam().expected == Mode::EXPLICIT) {
        // a view needs the whole object there; readers share units through readinto
        base = nullptr;
        len = 0;
    } else {
        ASSERT_EQ(0, o->export_view(&base, &len));
        ASSERT_EQ(data.size(), len);
    }
    std::atomic<int> good{0};
    std::vector<std::thread> readers;
    auto t0 = std::chrono::steady_clock::now();
    for (int t = 0; t < 6; ++t) {
        readers.emplace_back([&, t] {
            // every reader starts inside unit 5, at different pages
            uint64_t off = 5 * MiB + uint64_t(t) * 12345;
            std::string got(MiB, 0);
            if (base) {
                memcpy(got.data(), static_cast<const char*>(base) + off, MiB);
            } else {
                // objects are used by one thread at a time; the fill underneath is shared
                DataObjectMmapRO* obj = o.get();
                static std::mutex m;
                std::lock_guard<std::mutex> g(m);
                obj->seek(int64_t(off), 0);
                if (obj->readinto(got.data(), MiB) != int64_t(MiB)) return;
            }
            if (got == data.substr(off, MiB)) good++;
        });
    }
    for (auto& th : readers) th.join();
    EXPECT_EQ(6, good.load());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
    if (base) {
        EXPECT_EQ(-1, o->close());
        EXPECT_EQ(EBUSY, errno);
        o->release_view();
    }
    EXPECT_EQ(0, o->close());
    // every unit was read once, by a fault or by the prefetch, never by both
    EXPECT_LE(count("GetObject"), 8);
}

TEST_P(DataObjectMmapROTest, AFailedFaultFailsTheRead) {
    std::string data = pattern(3 * MiB + 100, 9);
    ASSERT_EQ(0, put("/kiv-test/mm/broken", data));
    auto o = open("/kiv-test/mm/broken", int64_t(data.size()));
    // every read of the object fails from the first one on
    rule(R"({"op":"GetObject","key":"mm/broken","status":403,"code":"AccessDenied","count":100000})");
    std::string out(MiB, 'x');
    o->seek(int64_t(2 * MiB), 0);
    errno = 0;
    EXPECT_EQ(-1, o->readinto(out.data(), out.size()));
    EXPECT_NE(0, errno);
    EXPECT_LT(o->size, 0);
    EXPECT_EQ(0u, o->label.find("failed to pread [key=/kiv-test/mm/broken]")) << o->label;
    // the object stays failed, also where the store would answer again
    store->clear_rules();
    o->seek(0, 0);
    EXPECT_EQ(nullptr, o->read(10));
    EXPECT_EQ(-1, o->readinto(out.data(), 10));
    const void* base;
    uint64_t len;
    EXPECT_EQ(-1, o->export_view(&base, &len));
    EXPECT_EQ(0, o->close());
}

TEST_P(DataObjectMmapROTest, MisuseGivesErrorsOrTheRightBytes) {
    std::string data = pattern(2 * MiB + 3, 21);
    ASSERT_EQ(0, put("/kiv-test/mm/misuse", data));
    auto o = open("/kiv-test/mm/misuse", int64_t(data.size()));
    char buf[64];
    // past the end: nothing, also after the host changed the size
    o->seek(int64_t(data.size()) + 100, 0);
    EXPECT_EQ(0, o->readinto(buf, sizeof(buf)));
    EXPECT_EQ("", take(o->read(UINT64_MAX)));
    o->size = int64_t(1) << 40;
    EXPECT_EQ(0, o->readinto(buf, sizeof(buf)));
    o->seek(int64_t(data.size()) - 2, 0);
    EXPECT_EQ(2, o->readinto(buf, sizeof(buf)));
    EXPECT_EQ(data.substr(data.size() - 2), std::string(buf, 2));
    o->seek(-5, 0);
    EXPECT_EQ(-1, o->readinto(buf, sizeof(buf)));
    EXPECT_EQ(EINVAL, errno);
    // a negative size written by the host is an error, not a huge length
    o->size = -3;
    o->seek(0, 0);
    EXPECT_EQ(-1, o->readinto(buf, sizeof(buf)));
    EXPECT_EQ(3, errno);
    o->size = int64_t(data.size());
    EXPECT_EQ(8, o->readinto(buf, 8));
    EXPECT_EQ(data.substr(0, 8), std::string(buf, 8));
    // closing twice is fine; reads after it fail
    EXPECT_EQ(0, o->close());
    EXPECT_EQ(0, o->close());
    EXPECT_EQ(-1, o->readinto(buf, 8));
    EXPECT_EQ(EBADF, errno);
    EXPECT_EQ(nullptr, o->read(8));
}

TEST_P(DataObjectMmapROTest, AZeroSizeObjectCannotBeMapped) {
    ASSERT_EQ(0, put("/kiv-test/mm/empty", ""));
    auto o = open("/kiv-test/mm/empty", 0);
    char c;
    EXPECT_EQ(-1, o->readinto(&c, 1));
    EXPECT_EQ("failed to init object [key=/kiv-test/mm/empty]", o->label);
    EXPECT_LT(o->size, 0);
    EXPECT_EQ(nullptr, o->read(1));
    EXPECT_EQ(0, thread_names()["obj-executor"]);
    EXPECT_EQ(0, o->close());
}

TEST_P(DataObjectMmapROTest, AForkedChildReadsOnlyWhatWasFilled) {
    std::string data = pattern(6 * MiB, 31);
    ASSERT_EQ(0, put("/kiv-test/mm/fork", data));
    // the prefetch cannot get far before the fork
    rule(R"({"op":"GetObject","key":"mm/fork","delay_ms":1500,"count":100000})");
    auto o = open("/kiv-test/mm/fork", int64_t(data.size()), MiB, 1, 1);
    // unit 0 read whole: it is known to be filled when the fork comes
    std::string head(MiB, 0);
    ASSERT_EQ(int64_t(MiB), o->readinto(head.data(), MiB));
    pid_t pid = fork();
    if (pid == 0) {
        // unit 0 was filled before the fork; unit 4 was not
        char buf[16];
        int rc = 0;
        o->seek(100, 0);
        if (o->readinto(buf, sizeof(buf)) != 16 || memcmp(buf, data.data() + 100, 16) != 0) rc |= 1;
        o->seek(int64_t(4 * MiB), 0);
        if (o->readinto(buf, sizeof(buf)) != -1 || errno != EPERM) rc |= 2;
        if (o->close() != 0) rc |= 4;
        _exit(rc);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    store->clear_rules();
    o->seek(int64_t(4 * MiB), 0);
    char buf[16];
    ASSERT_EQ(16, o->readinto(buf, sizeof(buf)));
    EXPECT_EQ(0, memcmp(buf, data.data() + 4 * MiB, 16));
    EXPECT_EQ(0, o->close());
}

// A readinto over whole units still missing reads them into the caller's
// buffer (at any alignment) and fills the mapping from it: later reads of
// the same bytes send nothing.
TEST_P(DataObjectMmapROTest, AReadintoFillsTheCallersBufferAndTheMapping) {
    std::string data = pattern(10 * MiB + 123, 41);
    ASSERT_EQ(0, put("/kiv-test/mm/direct", data));
    reset_counters();
    auto o = open("/kiv-test/mm/direct", int64_t(data.size()), MiB, 4, 2);
    const uint64_t pos = 300000;  // inside unit 0: that unit comes through the mapping
    std::vector<char> out(data.size() + 64);
    char* dst = out.data() + 16;  // no page alignment
    o->seek(int64_t(pos), 0);
    ASSERT_EQ(int64_t(data.size() - pos), o->readinto(dst, data.size()));
    EXPECT_TRUE(std::string(dst, data.size() - pos) == data.substr(pos));
    // unit 0 by its fault, units 1 to 10 in pieces of 8 MiB (or one explicit fill)
    int gets = count("GetObject");
    EXPECT_LE(gets, 3);
    for (uint64_t off = 0; off < data.size(); off += MiB) {
        o->seek(int64_t(off), 0);
        uint64_t n = std::min<uint64_t>(MiB, data.size() - off);
        ASSERT_TRUE(take(o->read(n)) == data.substr(off, n)) << off;
    }
    EXPECT_EQ(0, o->close());
    EXPECT_EQ(gets, count("GetObject"));
}

// The first bytes do not queue behind the prefetch: it starts once the first
// read has been served.
TEST_P(DataObjectMmapROTest, TheFirstReadComesBeforeThePrefetch) {
    std::string data = pattern(8 * MiB, 43);
    ASSERT_EQ(0, put("/kiv-test/mm/first", data));
    reset_counters();
    auto o = open("/kiv-test/mm/first", int64_t(data.size()), MiB, 4, 2);
    o->seek(int64_t(5 * MiB + 100), 0);
    ASSERT_TRUE(take(o->read(4096)) == data.substr(5 * MiB + 100, 4096));
    EXPECT_EQ(0, o->close());
    std::string journal = store->requests();
    size_t at = journal.find("bytes=");
    ASSERT_NE(std::string::npos, at) << journal;
    EXPECT_EQ(0, journal.compare(at, 14, "bytes=5242880-")) << journal.substr(at, 40);
    // the prefetch then read every other unit once
    EXPECT_EQ("", ranges_cover_once(journal, data.size()));
}

// The prefetch of an object nobody reads meanwhile: where pages move, each
// whole 2 MiB of the mapping arrives as one huge page; the bytes are the same
// either way, and each is read from the store once.
TEST_P(DataObjectMmapROTest, APrefetchedMappingHoldsTheStoredBytes) {
    std::string data = pattern(13 * MiB + 4097, 47);  // 6 whole huge pages and a tail
    ASSERT_EQ(0, put("/kiv-test/mm/whole", data));
    for (uint64_t unit : {MiB, 3 * MiB}) {
        SCOPED_TRACE(unit);
        reset_counters();
        auto o = open("/kiv-test/mm/whole", int64_t(data.size()), unit, 3, 2);
        const void* base;
        uint64_t len;
        ASSERT_EQ(0, o->export_view(&base, &len));
        EXPECT_EQ(0u, uint64_t(base) % DataObjectMmapRO::HUGE);
        // every unit asked for: a touch waits for the prefetch
        for (int i = 0; i < 3000 && !ranges_cover_once(store->requests(), data.size()).empty(); ++i) usleep(10000);
        EXPECT_TRUE(std::string(static_cast<const char*>(base), len) == data);
        EXPECT_EQ("", ranges_cover_once(store->requests(), data.size()));
        o->release_view();
        EXPECT_EQ(0, o->close());
    }
}

// Open, use and close in a loop, each use soon after the open: set-up,
// the fault service's start and teardown must not overlap (checked under ASan).
TEST_P(DataObjectMmapROTest, OpenUseCloseCycles) {
    std::string data = pattern(MiB + 5, 51);
    ASSERT_EQ(0, put("/kiv-test/mm/cycle", data));
    char buf[16];
    for (int i = 0; i < 60; ++i) {
        SCOPED_TRACE(i);
        auto o = open("/kiv-test/mm/cycle", int64_t(data.size()), MiB, 2, 1);
        switch (i % 4) {
            case 0:
                ASSERT_EQ(1, o->readinto(buf, 1));
                EXPECT_EQ(data[0], buf[0]);
                break;
            case 1: {
                const void* base;
                uint64_t len;
                ASSERT_EQ(0, o->export_view(&base, &len));
                EXPECT_EQ(data.back(), static_cast<const char*>(base)[len - 1]);
                o->release_view();
                break;
            }
            case 2:
                ASSERT_EQ(0, o->init());
                break;
            default:
                break;  // never used
        }
        EXPECT_EQ(0, o->close());
    }
    EXPECT_EQ(0, thread_names()["obj-executor"]);
}

// Whoever took the mapping's address (a tensor of it) keeps only the object:
// the bytes stay readable after close, until the object is destroyed.
TEST_P(DataObjectMmapROTest, TheMappingOutlivesClose) {
    std::string data = pattern(3 * MiB + 7, 53);
    ASSERT_EQ(0, put("/kiv-test/mm/outlive", data));
    auto o = open("/kiv-test/mm/outlive", int64_t(data.size()));
    const void* base;
    uint64_t len;
    ASSERT_EQ(0, o->export_view(&base, &len));
    o->release_view();
    ASSERT_EQ(0, o->close());
    // another object mapped now does not take its place
    auto other = open("/kiv-test/mm/outlive", int64_t(data.size()));
    ASSERT_EQ(0, other->init());
    EXPECT_TRUE(std::string(static_cast<const char*>(base), len) == data);
    EXPECT_EQ(0, other->close());
}

// The mapping is read-only: a write through a view faults and the object
// keeps its bytes.
TEST_P(DataObjectMmapROTest, AWriteThroughAViewFaults) {
    std::string data = pattern(2 * MiB, 55);
    ASSERT_EQ(0, put("/kiv-test/mm/ro", data));
    auto o = open("/kiv-test/mm/ro", int64_t(data.size()));
    const void* base;
    uint64_t len;
    ASSERT_EQ(0, o->export_view(&base, &len));
    const char* p = static_cast<const char*>(base);
    EXPECT_EQ(int(uint8_t(data[100])), touch(p + 100));
    EXPECT_EQ(-SIGSEGV, touch(p + 100, true));
    o->release_view();
    char c;
    o->seek(100, 0);
    ASSERT_EQ(1, o->readinto(&c, 1));
    EXPECT_EQ(data[100], c);
    EXPECT_EQ(0, o->close());
}

// Fills that fail under a live view: the toucher gets SIGBUS, never zeros,
// and the object's error is there before the host reads again.
TEST_P(DataObjectMmapROTest, AFailedFillUnderAViewRaisesSigbus) {
    if (GetParam().expected != Mode::FAULT) GTEST_SKIP() << "views wait for the whole object here";
    std::string data = pattern(6 * MiB + 100, 57);
    ASSERT_EQ(0, put("/kiv-test/mm/gone", data));
    rule(R"({"op":"GetObject","key":"mm/gone","range":"bytes=0-*","count":0})");
    rule(R"({"op":"GetObject","key":"mm/gone","status":403,"code":"AccessDenied","count":0})");
    auto o = open("/kiv-test/mm/gone", int64_t(data.size()));
    const void* base;
    uint64_t len;
    ASSERT_EQ(0, o->export_view(&base, &len));
    const char* p = static_cast<const char*>(base);
    EXPECT_EQ(int(uint8_t(data[10])), touch(p + 10));
    EXPECT_EQ(-SIGBUS, touch(p + len - 1));
    EXPECT_NE(0, o->sync_error()) << o->label;
    EXPECT_EQ(0u, o->label.find("failed to pread [key=/kiv-test/mm/gone]")) << o->label;
    store->clear_rules();
    // a unit whose read was under way may have come whole; any other is poison
    ASSERT_NE(0, data[3 * MiB]);
    int r = touch(p + 3 * MiB);
    EXPECT_TRUE(r == -SIGBUS || r == int(uint8_t(data[3 * MiB]))) << r;
    EXPECT_EQ(int(uint8_t(data[10])), touch(p + 10));
    o->release_view();
    EXPECT_EQ(0, o->close());
    EXPECT_EQ(-SIGBUS, touch(p + len - 1));
}

// A child forked under a live view reads what was filled before the fork and
// gets SIGBUS for the rest (nothing serves its faults).
TEST_P(DataObjectMmapROTest, AForkedChildTouchingAnUnfilledViewGetsSigbus) {
    if (GetParam().expected != Mode::FAULT) GTEST_SKIP() << "views wait for the whole object here";
    std::string data = pattern(8 * MiB, 59);
    ASSERT_EQ(0, put("/kiv-test/mm/forkview", data));
    rule(R"({"op":"GetObject","key":"mm/forkview","range":"bytes=0-*","count":0})");
    rule(R"({"op":"GetObject","key":"mm/forkview","delay_ms":3000,"count":0})");
    auto o = open("/kiv-test/mm/forkview", int64_t(data.size()), MiB, 1, 1);
    const void* base;
    uint64_t len;
    ASSERT_EQ(0, o->export_view(&base, &len));
    const char* p = static_cast<const char*>(base);
    ASSERT_EQ(int(uint8_t(data[MiB - 1])), touch(p + MiB - 1));
    pid_t pid = fork();
    if (pid == 0) {
        int rc = 0;
        if (touch(p + 5) != int(uint8_t(data[5]))) rc |= 1;
        if (touch(p + len - 1) != -SIGBUS) rc |= 2;
        _exit(rc);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(0, WEXITSTATUS(status));
    store->clear_rules();
    EXPECT_EQ(int(uint8_t(data[len - 1])), touch(p + len - 1));
    o->release_view();
    EXPECT_EQ(0, o->close());
}

// Mapped objects share the service's threads, however many are open.
TEST_P(DataObjectMmapROTest, ObjectsShareTheServiceThreads) {
    std::string data = pattern(100000, 61);
    ASSERT_EQ(0, put("/kiv-test/mm/many", data));
    std::vector<std::unique_ptr<DataObjectMmapRO>> objects;
    char c;
    for (int i = 0; i < 24; ++i) {
        objects.push_back(open("/kiv-test/mm/many", int64_t(data.size()), MiB, 2, 2));
        ASSERT_EQ(1, objects.back()->readinto(&c, 1));
    }
    auto names = thread_names();
    EXPECT_EQ(1, names["obj-executor"]);
    EXPECT_EQ(GetParam().expected == Mode::EXPLICIT ? 0 : 2, names["ufd-worker"]);
    EXPECT_EQ(2, names["obj-prefetch"]);
    for (auto& o : objects) EXPECT_EQ(0, o->close());
    EXPECT_EQ(0, thread_names()["obj-executor"]);
}

// A process that exits right after its first use, its object neither closed
// nor destroyed: the exit runs while the shared service's threads serve it.
// What the child writes to stderr is checked: a sanitizer's report of a
// thread using what the exit destroyed need not change its status.
TEST_P(DataObjectMmapROTest, AProcessExitsRightAfterOpening) {
    std::string data = pattern(40 * MiB, 63);
    ASSERT_EQ(0, put("/kiv-test/mm/exit", data));
    for (int i = 0; i < 4; ++i) {
        int err[2];
        ASSERT_EQ(0, pipe(err));
        pid_t pid = fork();
        if (pid == 0) {
            dup2(err[1], 2);
            ::close(err[0]);
            ::close(err[1]);
            auto* o = new DataObjectMmapRO("/kiv-test/mm/exit", int64_t(data.size()), "", fs.get(), MiB, 4, 2);
            char c = 0;
            if (i % 2) {
                const void* base;
                uint64_t len;
                if (o->export_view(&base, &len) < 0) _exit(3);
                c = static_cast<const char*>(base)[i * 1000];
            } else if (o->readinto(&c, 1) != 1) {
                _exit(2);
            }
            exit(c == data[i % 2 ? i * 1000 : 0] ? 0 : 1);
        }
        ASSERT_GT(pid, 0);
        ::close(err[1]);
        std::string said;
        char buf[4096];
        for (ssize_t n; (n = ::read(err[0], buf, sizeof(buf))) > 0;) said.append(buf, size_t(n));
        ::close(err[0]);
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        ASSERT_TRUE(WIFEXITED(status)) << i << " status " << status << "\n" << said;
        EXPECT_EQ(0, WEXITSTATUS(status)) << i << "\n" << said;
        EXPECT_EQ(std::string::npos, said.find("Sanitizer")) << said;
        EXPECT_EQ(std::string::npos, said.find("runtime error")) << said;
    }
}

// Host threads opening objects of different worker counts (each making a
// prefetch pool) while others' prefetches start on the shared executor.
TEST_P(DataObjectMmapROTest, ThreadsOpeningObjectsOfManyPoolSizes) {
    std::string data = pattern(3 * MiB, 65);
    ASSERT_EQ(0, put("/kiv-test/mm/pools", data));
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 6; ++i) {
                DataObjectMmapRO o("/kiv-test/mm/pools", int64_t(data.size()), "", fs.get(), MiB, 3, 1 + t * 6 + i);
                char c;
                if (o.readinto(&c, 1) == 1 && c == data[0] && o.close() == 0) good++;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(18, good.load());
}

int main(int argc, char** argv) { return kivstore::test_main(argc, argv); }
