#include "tar/buffered_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "log_capture.h"
#include "tar/mem_file.h"
#include "zentho/fs/range_reader.h"
#include "zentho/fs/virtual-file.h"
#include "zentho/thread/thread.h"

using namespace tar;

namespace {

char byte_at(uint64_t off) { return char((off * 7 + off / 4093) & 0xff); }

std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = byte_at(i);
    return s;
}

// A target over a pattern of bytes that records its reads and can, per block,
// fail a number of times (scribbling over the caller's buffer first, as a
// failed read may), or answer after a delay. Safe to read from several threads.
struct Bytes {
    std::string bytes;
};

struct TestFile : Bytes, MemFile {  // Bytes first: the bytes exist before MemFile borrows them
    size_t len;
    uint64_t block = 0;  // block size for the per-block settings
    std::mutex mu;
    std::vector<std::pair<off_t, size_t>> reads;
    std::vector<int> fail_left;  // per block
    int fail_errno = EIO;
    std::vector<int> short_left;  // per block: answers cut to short_bytes, as a reset in a body cuts them
    size_t short_bytes = 0;
    uint64_t delay_from_block = UINT64_MAX;
    useconds_t delay_us = 0;
    useconds_t jitter_us = 0;  // a further delay that varies from call to call
    std::atomic<int> in_flight{0};
    std::atomic<int> calls{0};

    explicit TestFile(size_t n) : Bytes{pattern(n)}, MemFile(bytes.data(), n), len(n) {}
    std::string expect(uint64_t off, size_t n) const { return off < len ? bytes.substr(off, n) : ""; }
    ssize_t pread(void* buf, size_t count, off_t offset) override {
        in_flight++;
        calls++;
        uint64_t b = block ? uint64_t(offset) / block : 0;
        bool fail = false;
        {
            std::lock_guard<std::mutex> g(mu);
            reads.push_back({offset, count});
            if (b < fail_left.size() && fail_left[b] > 0) {
                fail_left[b]--;
                fail = true;
            } else if (b < short_left.size() && short_left[b] > 0) {
                short_left[b]--;
                count = std::min(count, short_bytes);
            }
        }
        if (b >= delay_from_block) usleep(delay_us);
        if (jitter_us) usleep(useconds_t((uint64_t(offset) * 2654435761u + uint64_t(calls.load()) * 40503u) % jitter_us));
        ssize_t r;
        if (fail) {
            memset(buf, 0xEE, count);
            errno = fail_errno;
            r = -1;
        } else {
            r = MemFile::pread(buf, count, offset);
        }
        in_flight--;
        return r;
    }
    size_t read_count() {
        std::lock_guard<std::mutex> g(mu);
        return reads.size();
    }
};

std::string read_at(BufferedFile& bf, off_t off, size_t n, ssize_t* ret = nullptr) {
    std::string s(n, '\0');
    errno = 0;
    ssize_t r = bf.pread(s.data(), n, off);
    if (ret) *ret = r;
    s.resize(r > 0 ? size_t(r) : 0);
    return s;
}

TEST(BufferedFileSync, RefillsFromTheMissedOffset) {
    TestFile f(10000);
    BufferedFile bf(&f, false, 1000);
    EXPECT_EQ(read_at(bf, 10, 100), f.expect(10, 100));
    EXPECT_EQ(read_at(bf, 110, 100), f.expect(110, 100));
    ASSERT_EQ(f.reads.size(), 1u);
    EXPECT_EQ(f.reads[0], (std::pair<off_t, size_t>{10, 1000}));
    EXPECT_EQ(read_at(bf, 5, 10), f.expect(5, 10));
    ASSERT_EQ(f.reads.size(), 2u);
    EXPECT_EQ(f.reads[1], (std::pair<off_t, size_t>{5, 1000}));
    // a read over several buffers
    EXPECT_EQ(read_at(bf, 1, 3500), f.expect(1, 3500));
    EXPECT_EQ(bf.pread_cnt(), 4u);
    EXPECT_EQ(bf.pread_bytes(), 3710u);
}

TEST(BufferedFileSync, EndOfTheTarget) {
    TestFile f(1500);
    BufferedFile bf(&f, false, 1000);
    ssize_t r;
    EXPECT_EQ(read_at(bf, 1400, 300, &r), f.expect(1400, 100));
    EXPECT_EQ(r, 100);
    EXPECT_EQ(read_at(bf, 1500, 10, &r), "");
    EXPECT_EQ(r, 0);
    EXPECT_EQ(read_at(bf, 0, 0, &r), "");
    EXPECT_EQ(r, 0);
    EXPECT_EQ(bf.pread_cnt(), 1u);  // only the empty read delivered all it was asked
}

TEST(BufferedFileSync, FailedRefillForgetsTheBuffer) {
    struct Case {
        int target_errno;
        int want;
    };
    for (auto c : {Case{ENETDOWN, ENETDOWN}, Case{0, EIO}}) {
        LogCapture log;
        TestFile f(10000);
        f.block = 1000;
        f.fail_left = {0, 0, 0, 4};
        f.fail_errno = c.target_errno;
        BufferedFile bf(&f, false, 1000);
        EXPECT_EQ(read_at(bf, 0, 10), f.expect(0, 10));
        ssize_t r;
        read_at(bf, 3000, 10, &r);  // the target scribbles over the buffer, then fails every attempt
        EXPECT_EQ(r, -1);
        EXPECT_EQ(errno, c.want);
        EXPECT_TRUE(log.contains("failed to refill from file, offset 3000, count 1000, ret -1"));
        // the range once held is refilled, not served from the scribbled buffer
        EXPECT_EQ(read_at(bf, 0, 10), f.expect(0, 10));
        EXPECT_EQ(f.read_count(), 6u);
    }
}

// A reset in the middle of a body cuts an answer short or fails it: the
// refill asks again for what is missing, as read-ahead does.
TEST(BufferedFileSync, CutAndFailedAnswersAreReadAgain) {
    struct Case {
        const char* what;
        int fails;   // of block 1, before any cut
        int shorts;  // of block 1
        int want;    // errno of the read reaching block 1, 0 when it succeeds
    };
    const Case cases[] = {
        {"cut once", 0, 1, 0},
        {"cut many times", 0, 30, 0},
        {"failed three times", 3, 0, 0},
        {"failed three times, then cut", 3, 5, 0},
        {"failed four times", 4, 0, ECONNRESET},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture quiet(zentho::ALOG_FATAL);
        TestFile f(5000);
        f.block = 1000;
        f.fail_left = {0, c.fails};
        f.fail_errno = ECONNRESET;
        f.short_left = {0, c.shorts};
        f.short_bytes = 30;
        BufferedFile bf(&f, false, 1000);
        EXPECT_EQ(read_at(bf, 0, 1000), f.expect(0, 1000));
        ssize_t r;
        std::string got = read_at(bf, 1000, 4000, &r);
        if (c.want) {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(errno, c.want);
        } else {
            EXPECT_EQ(r, 4000);
            EXPECT_TRUE(got == f.expect(1000, 4000));
        }
    }
}

TEST(BufferedFileSync, OwnershipAndForwarding) {
    LogCapture log(zentho::ALOG_INFO);
    auto* f = new TestFile(100);
    struct stat st;
    {
        BufferedFile bf(f, true, 64);
        EXPECT_EQ(bf.fstat(&st), 0);
        EXPECT_EQ(st.st_size, 100);
    }
    // the owned target was deleted with the wrapper (ASan reports otherwise);
    // nothing read or refilled gives a read rate of 0
    EXPECT_TRUE(log.contains("destruct BufferedFile done [pread_cnt=0] [pread_bytes=0] [refill_cnt=0] "
                             "[refill_bytes=0] [read_rate=0.0000]"))
        << log.text();
}

class BufferedFileAsync : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, zentho::init(zentho::INIT_EVENT_EPOLL));
        pool = new zentho::WorkPool(2);
    }
    void TearDown() override {
        delete pool;
        zentho::fini();
    }
    zentho::WorkPool* pool = nullptr;
};

constexpr uint64_t BS = 4096;

TEST_F(BufferedFileAsync, SequentialReadInOddPieces) {
    TestFile f(50 * BS + 123);
    f.block = BS;
    {
        BufferedFile bf(&f, false, BS, 4, 0, 0, pool);
        std::string got;
        for (;;) {
            ssize_t r;
            std::string piece = read_at(bf, off_t(got.size()), 1000 + got.size() % 777, &r);
            ASSERT_GE(r, 0);
            if (r == 0) break;
            got += piece;
        }
        EXPECT_EQ(got, f.expect(0, f.len));
        EXPECT_EQ(bf.refill_bytes(), f.len);
    }
    EXPECT_EQ(f.in_flight.load(), 0);
}

TEST_F(BufferedFileAsync, BoundaryStopsBlocksThatStartPastIt) {
    LogCapture log(zentho::ALOG_INFO);
    TestFile f(20 * BS);
    f.block = BS;
    BufferedFile bf(&f, false, BS, 4, 0, 5 * BS / 2, pool);
    ssize_t r;
    // blocks 0, 1, 2 are read whole (2 begins before the boundary); 3 is the end
    std::string got = read_at(bf, 0, 4 * BS, &r);
    EXPECT_EQ(r, ssize_t(3 * BS));
    EXPECT_EQ(got, f.expect(0, 3 * BS));
    EXPECT_EQ(read_at(bf, off_t(3 * BS), 10, &r), "");
    EXPECT_EQ(r, 0);
    EXPECT_EQ(bf.refill_cnt(), 3u);
    EXPECT_TRUE(log.contains("async_refill reach boundary [offset=12288] [m_boundary=10240]")) << log.text();
}

TEST_F(BufferedFileAsync, ReadsOutsideTheWindowFail) {
    LogCapture log;
    TestFile f(20 * BS);
    f.block = BS;
    BufferedFile bf(&f, false, BS, 4, 0, 0, pool);
    EXPECT_EQ(read_at(bf, off_t(3 * BS), 10), f.expect(3 * BS, 10));
    ssize_t r;
    read_at(bf, off_t(BS), 10, &r);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(log.contains("failed to refill discontinuous buffer, offset 4096"));
    read_at(bf, off_t(7 * BS), 10, &r);
    EXPECT_EQ(r, -1);
    EXPECT_TRUE(log.contains("failed to refill discontinuous buffer, offset 28672"));
    // the reader's own block and the window ahead still read
    EXPECT_EQ(read_at(bf, off_t(3 * BS + 5), 2 * BS), f.expect(3 * BS + 5, 2 * BS));
}

// Blocks skipped inside the window leave a finished refill behind in their
// slot; a later block of the same slot must still be waited for, not taken
// from the earlier one.
TEST_F(BufferedFileAsync, SkippedBlocksDoNotStandInForLaterOnes) {
    TestFile f(16 * BS);
    f.block = BS;
    f.delay_from_block = 4;
    f.delay_us = 30000;
    BufferedFile bf(&f, false, BS, 4, 0, 0, pool);
    EXPECT_EQ(read_at(bf, 0, 10), f.expect(0, 10));
    usleep(20000);  // let blocks 1 to 3 finish; only their outcome matters, not the timing
    EXPECT_EQ(read_at(bf, off_t(3 * BS), 10), f.expect(3 * BS, 10));
    for (uint64_t b = 4; b < 16; b++) EXPECT_EQ(read_at(bf, off_t(b * BS), 100), f.expect(b * BS, 100)) << b;
}

TEST_F(BufferedFileAsync, FailedBlockFailsEveryReadThatReachesIt) {
    struct Case {
        int failures;  // of block 2
        int target_errno;
        int want;  // 0: the read succeeds
    };
    for (auto c : {Case{4, ECONNRESET, ECONNRESET}, Case{4, 0, EIO}, Case{3, ECONNRESET, 0}}) {
        SCOPED_TRACE(c.failures);
        SCOPED_TRACE(c.target_errno);
        LogCapture log;
        TestFile f(10 * BS);
        f.block = BS;
        f.fail_left = {0, 0, c.failures};
        f.fail_errno = c.target_errno;
        auto start = std::chrono::steady_clock::now();
        {
            BufferedFile bf(&f, false, BS, 2, 0, 0, pool);
            EXPECT_EQ(read_at(bf, 0, BS + 10), f.expect(0, BS + 10));
            ssize_t r;
            for (int again = 0; again < (c.want ? 3 : 1); again++) {  // a failure is answered again
                std::string got = read_at(bf, off_t(BS + 100), 2 * BS, &r);
                if (c.want == 0) {
                    EXPECT_EQ(r, ssize_t(2 * BS));
                    EXPECT_EQ(got, f.expect(BS + 100, 2 * BS));
                } else {
                    EXPECT_EQ(r, -1);
                    EXPECT_EQ(errno, c.want);
                }
            }
            if (c.want) {
                EXPECT_TRUE(log.contains("retry 0"));
                EXPECT_TRUE(log.contains("failed to refill buffer, id 0, offset 8192"));
                // the block before it stays readable
                EXPECT_EQ(read_at(bf, off_t(BS + 1), 10), f.expect(BS + 1, 10));
            }
        }
        EXPECT_EQ(f.in_flight.load(), 0);
        // a hang would never get here; the bound only guards against a regression to waiting
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    }
}

TEST_F(BufferedFileAsync, ShortLastBlockAndBlocksNeverRead) {
    TestFile f(BS + BS / 2);
    f.block = BS;
    BufferedFile bf(&f, false, BS, 4, 0, 0, pool);
    ssize_t r;
    EXPECT_EQ(read_at(bf, off_t(BS + 10), BS, &r), f.expect(BS + 10, BS / 2 - 10));
    // past the delivered bytes of the same block: the end, without waiting
    EXPECT_EQ(read_at(bf, off_t(BS + BS / 2 + 100), 10, &r), "");
    EXPECT_EQ(r, 0);
    // blocks after the end, recorded or never read, give the end again and again
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(read_at(bf, off_t(2 * BS), 10, &r), "");
        EXPECT_EQ(r, 0);
        EXPECT_EQ(read_at(bf, off_t(4 * BS - 1), 10, &r), "");
        EXPECT_EQ(r, 0);
    }
}

// Many shapes at once (slots, boundary, a block failing some number of times,
// refills finishing out of order): sequential reads in random pieces get
// exactly the bytes up to the end of data, or fail exactly at a block that
// failed four times, and every instance is destroyed. Also with more pool
// vCPUs than cores, so that refills are stopped at arbitrary points.
TEST_F(BufferedFileAsync, RandomShapesReadExactly) {
    zentho::WorkPool crowded(6);
    for (unsigned seed = 1; seed <= 120; seed++) {
        SCOPED_TRACE(seed);
        zentho::WorkPool* pool = seed % 2 ? this->pool : &crowded;
        LogCapture quiet(zentho::ALOG_FATAL);
        std::mt19937 rnd(seed);
        auto pick = [&](uint64_t lo, uint64_t hi) { return lo + rnd() % (hi - lo + 1); };
        uint64_t blocks = pick(1, 24);
        TestFile f(size_t(blocks * BS - pick(0, BS - 1)));
        f.block = BS;
        f.jitter_us = useconds_t(pick(1, 3000));
        uint64_t fail_block = pick(0, blocks);
        int failures = int(pick(0, 5));
        f.fail_left.assign(fail_block + 1, 0);
        f.fail_left[fail_block] = failures;
        int32_t num = int32_t(pick(1, 4));
        // the boundary lies inside the target, as a member range lies inside its archive
        uint64_t boundary = pick(0, 1) ? pick(1, f.len) : 0;
        uint64_t end = boundary ? std::min<uint64_t>(f.len, (boundary + BS - 1) / BS * BS) : f.len;
        bool fails = failures >= 4 && fail_block * BS < end;
        SCOPED_TRACE("len " + std::to_string(f.len) + " slots " + std::to_string(num) + " boundary " +
                     std::to_string(boundary) + " block " + std::to_string(fail_block) + " fails " +
                     std::to_string(failures));
        {
            BufferedFile bf(&f, false, BS, num, 0, boundary, pool);
            uint64_t pos = 0;
            for (;;) {
                size_t piece = size_t(pick(1, 3 * BS));
                uint64_t want_n = std::min<uint64_t>(piece, end - std::min(end, pos));
                bool hits_failure = fails && pos < (fail_block + 1) * BS && pos + want_n > fail_block * BS;
                ssize_t r;
                std::string got = read_at(bf, off_t(pos), piece, &r);
                if (hits_failure) {
                    ASSERT_EQ(r, -1) << pos;
                    EXPECT_EQ(errno, EIO);
                    break;
                }
                ASSERT_EQ(r, ssize_t(want_n)) << pos << " errno " << errno;
                ASSERT_EQ(got, f.expect(pos, want_n)) << pos;
                if (r == 0) break;
                pos += uint64_t(r);
            }
        }
        EXPECT_EQ(f.in_flight.load(), 0);
    }
}

// An answer cut short (a connection reset in the middle of a body) is not the
// end of the data: the rest of the block is asked for again, and an answer of
// nothing before the boundary counts as a failed read.
TEST_F(BufferedFileAsync, ShortAnswersAreReadOn) {
    struct Case {
        const char* what;
        size_t short_bytes;
        int shorts;          // of block 1
        uint64_t boundary;   // 0: none
        int want;            // errno of the read reaching block 1, 0 when it succeeds
    };
    const Case cases[] = {
        {"cut in the middle once", 1000, 1, 0, 0},
        {"cut in the middle many times", 100, 30, 0, 0},
        {"nothing, before the boundary, three times", 0, 3, 10 * BS, 0},
        {"nothing, before the boundary, four times", 0, 4, 10 * BS, EIO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture quiet(zentho::ALOG_FATAL);
        TestFile f(10 * BS);
        f.block = BS;
        f.short_left = {0, c.shorts};
        f.short_bytes = c.short_bytes;
        BufferedFile bf(&f, false, BS, 4, 0, c.boundary, pool);
        std::string got;
        ssize_t r = 0;
        for (;;) {
            std::string piece = read_at(bf, off_t(got.size()), 1500, &r);
            if (r <= 0) break;
            got += piece;
        }
        if (c.want) {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(errno, c.want);
            EXPECT_EQ(got, f.expect(0, got.size()));
            EXPECT_LT(got.size(), 2 * BS);
        } else {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(got.size(), f.len);
            EXPECT_TRUE(got == f.expect(0, f.len));
        }
    }
}

TEST_F(BufferedFileAsync, DestructionWaitsForRefillsInFlight) {
    TestFile f(100 * BS);
    f.block = BS;
    f.delay_from_block = 0;
    f.delay_us = 50000;
    auto* bf = new BufferedFile(&f, false, BS, 4, 0, 0, pool);
    while (f.calls.load() == 0) usleep(1000);
    delete bf;
    EXPECT_EQ(f.in_flight.load(), 0);
    int calls = f.calls.load();
    usleep(100000);
    EXPECT_EQ(f.calls.load(), calls);  // no refill started after the destructor returned
}

// A target that streams: each open_range is recorded; its reader hands out
// the pattern in pieces of varying size, and can fail at a byte, or end early.
struct StreamFile : TestFile, zentho::fs::IRangeStreaming {
    struct Reader : zentho::fs::IRangeReader {
        StreamFile* f;
        uint64_t pos, end;
        Reader(StreamFile* file, uint64_t p, uint64_t e) : f(file), pos(p), end(e) { f->live++; }
        ~Reader() override { f->live--; }
        ssize_t read(void* buf, size_t count) override {
            uint64_t stop = std::min(end, f->ends_at);
            if (pos >= f->fail_at && f->fail_at < stop) {
                errno = ECONNRESET;
                return -1;
            }
            if (pos >= stop) return 0;
            size_t n = std::min<uint64_t>({count, stop - pos, 1 + (pos * 2654435761u) % 3000});
            if (f->fail_at > pos) n = std::min<uint64_t>(n, f->fail_at - pos);
            memcpy(buf, f->bytes.data() + pos, n);
            pos += n;
            f->streamed += n;
            return ssize_t(n);
        }
    };
    explicit StreamFile(size_t n) : TestFile(n) {}
    zentho::fs::IRangeReader* open_range(off_t offset, uint64_t count) override {
        {
            std::lock_guard<std::mutex> g(mu);
            opens.push_back({offset, count});
        }
        if (open_errno) {
            errno = open_errno;
            return nullptr;
        }
        return new Reader(this, uint64_t(offset), uint64_t(offset) + count);
    }
    std::vector<std::pair<off_t, uint64_t>> opens;
    int open_errno = 0;
    uint64_t fail_at = UINT64_MAX, ends_at = UINT64_MAX;
    std::atomic<int> live{0};
    std::atomic<uint64_t> streamed{0};
};

// A range read ahead from a target that streams: one request for [start,
// boundary), sent at construction, and no positional read; every byte of the
// range read back in order, none past the boundary.
TEST_F(BufferedFileAsync, StreamsTheRangeWithOneRequest) {
    StreamFile f(50 * BS + 123);
    const uint64_t start = 1000, boundary = 40 * BS + 7;
    {
        BufferedFile bf(&f, false, BS, 8, start, boundary, pool);
        EXPECT_EQ(0, bf.wait_opened());
        std::string got;
        for (;;) {
            ssize_t r;
            std::string piece = read_at(bf, off_t(start + got.size()), 1000 + got.size() % 777, &r);
            ASSERT_GE(r, 0) << got.size();
            if (r == 0) break;
            got += piece;
        }
        EXPECT_TRUE(got == f.expect(start, boundary - start)) << got.size();
        EXPECT_EQ(bf.refill_bytes(), boundary - start);
    }
    ASSERT_EQ(f.opens.size(), 1u);
    EXPECT_EQ(f.opens[0], std::make_pair(off_t(start), boundary - start));
    EXPECT_EQ(f.read_count(), 0u);
    EXPECT_EQ(f.live.load(), 0);
}

// A failed stream fails the block it was filling and every read reaching it
// (earlier blocks stay readable); a failed request fails the first read and
// is told by wait_opened; a range that ends before the boundary fails (EIO).
TEST_F(BufferedFileAsync, StreamFailuresFailTheBlocksTheyReach) {
    struct Case {
        const char* name;
        int open_errno;
        uint64_t fail_at, ends_at;
        uint64_t readable;  // bytes read before the failure
        int err;
    } cases[] = {
        {"cut", 0, 10 * BS + 5, UINT64_MAX, 10 * BS, ECONNRESET},
        {"refused", ESTALE, UINT64_MAX, UINT64_MAX, 0, ESTALE},
        {"ended early", 0, UINT64_MAX, 7 * BS + 1, 7 * BS, EIO},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        StreamFile f(30 * BS);
        f.open_errno = c.open_errno;
        f.fail_at = c.fail_at;
        f.ends_at = c.ends_at;
        {
            BufferedFile bf(&f, false, BS, 4, 0, 20 * BS, pool);
            errno = 0;
            EXPECT_EQ(c.open_errno ? -1 : 0, bf.wait_opened());
            if (c.open_errno) {
                EXPECT_EQ(c.open_errno, errno);
            }
            std::string got;
            ssize_t r = 0;
            while (got.size() < c.readable) {
                std::string piece = read_at(bf, off_t(got.size()), std::min<uint64_t>(BS, c.readable - got.size()), &r);
                ASSERT_GT(r, 0) << got.size();
                got += piece;
            }
            EXPECT_TRUE(got == f.expect(0, c.readable));
            for (int again = 0; again < 2; again++) {
                errno = 0;
                read_at(bf, off_t(c.readable), 10, &r);
                EXPECT_EQ(-1, r);
                EXPECT_EQ(c.err, errno);
            }
        }
        EXPECT_EQ(f.live.load(), 0);
        EXPECT_EQ(f.opens.size(), 1u);
    }
}

// Destroyed while the stream waits for the reader to free a slot: returns,
// the reader deleted, nothing streamed after.
TEST_F(BufferedFileAsync, DestructionEndsAStreamWaitingForRoom) {
    StreamFile f(100 * BS);
    auto* bf = new BufferedFile(&f, false, BS, 4, 0, 90 * BS, pool);
    std::string got = read_at(*bf, 0, 10);
    EXPECT_TRUE(got == f.expect(0, 10));
    while (f.streamed.load() < 4 * BS) usleep(1000);
    delete bf;
    EXPECT_EQ(f.live.load(), 0);
    uint64_t streamed = f.streamed.load();
    EXPECT_EQ(streamed, 4 * BS);  // the window, no more
    usleep(20000);
    EXPECT_EQ(f.streamed.load(), streamed);
}

}  // namespace
