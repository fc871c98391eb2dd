/*
 * Checks the object writer, which takes sequential writes into a ring buffer and uploads them
 * either as parts of a multipart upload or as one PUT, publishing only at close. The first group
 * runs it on a local file system wrapped by FaultyFS, whose files can fail writes past a byte
 * budget or fail their close, with the zentho runtime brought up by Runtime or within. The second
 * group uses the kivstore store fixture, whose request counters and injected-fault rules show
 * which store calls the writer made. Constructor arguments are path, file system, write (slice)
 * size, part size, worker count and ring size, as the invalid-size labels confirm.
 */
#include "object/object_write.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#include "kivstore_support.h"
#include "log_capture.h"
#include "zentho/fs/forwardfs.h"
#include "zentho/fs/localfs.h"
#include "zentho/thread/thread.h"

using namespace zentho::fs;

namespace {

// Binary mode keeps every byte as stored, so the comparisons against the expected pattern are
// exact.
std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A local file whose sequential writes fail after `budget` bytes, or whose
// close (the upload's completion) fails.
struct FaultyFile : ForwardFileBase_Ownership {
    // A negative budget means writes never fail; budget and fail_close are copied per file, so
    // each opened file starts with the full budget.
    FaultyFile(IFile* f, int64_t budget, bool fail_close)
        : ForwardFileBase_Ownership(f, true), m_budget(budget), m_fail_close(fail_close) {}
    // The budget is charged before forwarding, so a refused write reaches the underlying file with
    // none of its bytes.
    ssize_t write(const void* buf, size_t n) override {
        if (!spend(n)) return -1;
        return ForwardFileBase_Ownership::write(buf, n);
    }
    // The whole vector is charged as one amount: either every buffer is forwarded or none is.
    ssize_t writev(const struct iovec* iov, int iovcnt) override {
        size_t n = 0;
        for (int i = 0; i < iovcnt; ++i) n += iov[i].iov_len;
        if (!spend(n)) return -1;
        return ForwardFileBase_Ownership::writev(iov, iovcnt);
    }
    // Example: with a budget of 8192 and parts of 4096, two writes pass and leave 0, and the third
    // fails with EIO.
    bool spend(size_t n) {
        // A write larger than what remains fails without spending anything.
        if (m_budget >= 0 && int64_t(n) > m_budget) {
            errno = EIO;
            return false;
        }
        if (m_budget >= 0) m_budget -= int64_t(n);
        return true;
    }
    // The real close always runs first, so the file is closed and its bytes are on disk even when
    // EPERM is then reported.
    int close() override {
        int r = ForwardFileBase_Ownership::close();
        if (m_fail_close) {
            errno = EPERM;
            return -1;
        }
        return r;
    }
    int64_t m_budget;
    bool m_fail_close;
};

// Wraps a fresh local file system, handing each opened file to a FaultyFile with the same fault
// settings.
struct FaultyFS : ForwardFSBase_Ownership {
    FaultyFS(int64_t budget, bool fail_close)
        : ForwardFSBase_Ownership(new_local_file_system(), true), m_budget(budget), m_fail_close(fail_close) {}
    IFile* open(const char* path, int flags, mode_t mode) override {
        // The multipart flag is stripped because the local file system underneath gets plain open
        // flags.
        IFile* f = ForwardFSBase_Ownership::open(path, flags & ~DataObjectWrite::O_MULTIPART_UPLOAD, mode);
        return f ? new FaultyFile(f, m_budget, m_fail_close) : nullptr;
    }
    int64_t m_budget;
    bool m_fail_close;
};

// Each test needs the zentho runtime initialised on its thread for the writer's lifetime; fini
// runs on scope exit.
struct Runtime {
    Runtime() { EXPECT_EQ(zentho::init(), 0); }
    ~Runtime() { zentho::fini(); }
};

// Runs body on a runtime thread of its own; one still running after the
// bound is a hang, and the test binary ends rather than wait for ever.
void within(int seconds, const std::function<void()>& body) {
    // The promise is fulfilled only after Runtime's destructor, so the bound also covers the
    // runtime's shutdown.
    std::promise<void> done;
    auto finished = done.get_future();
    // The thread captures locals by reference; that is sound only because the function waits for
    // it or ends the process.
    std::thread t([&] {
        {
            Runtime rt;
            body();
        }
        // An ASSERT failing inside body only returns from body, so the promise is still set and
        // the test continues to report.
        done.set_value();
    });
    // On timeout neither join nor destruction is possible: join would block, and destroying a
    // joinable std::thread would terminate.
    if (finished.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
        fprintf(stderr, "FAILED: still running after %d s: the writer hangs\n", seconds);
        fflush(stderr);
        // _exit skips destructors, which could otherwise touch the still-running thread's state.
        _exit(1);
    }
    t.join();
}

}  // namespace

// Every ring shape a configuration can give (parts that fit it), written to
// in every pattern, stores the bytes as written.
TEST(DataObjectWrite, EveryRingShapeAndWritePatternArrivesWhole) {
    // ring is the buffer size, slice the write size, part the upload part size, workers the upload
    // concurrency.
    struct Ring {
        const char* name;
        uint64_t ring, slice, part, workers;
    } rings[] = {
        {"ring larger than slice and part", 64 * 1024, 5000, 4096, 4},
        {"ring smaller than slice + part", 64 * 1024, 48 * 1024, 48 * 1024, 2},
        {"slice = part = ring, one worker", 16 * 1024, 16 * 1024, 16 * 1024, 1},
        {"slice = part = ring, three workers", 16 * 1024, 16 * 1024, 16 * 1024, 3},
        {"part not dividing the ring", 40000, 30000, 25000, 2},
    };
    // sizes returns the lengths of successive writes for a given ring.
    struct Pattern {
        const char* name;
        std::function<std::vector<size_t>(const Ring&)> sizes;
    } patterns[] = {
        // leaves less than a part in the ring and less than a slice free, where
        // rings smaller than slice + part can be
        {"some, then large", [](const Ring& r) { return std::vector<size_t>{r.ring - r.slice + 1, 3 * r.slice + 5, 7}; }},
        {"one write of several rings", [](const Ring& r) { return std::vector<size_t>{5 * r.ring + 3}; }},
        {"nothing", [](const Ring&) { return std::vector<size_t>{0}; }},
        {"uneven", [](const Ring& r) {
             // Example for the 64 KiB ring with slice 5000: "some, then large" writes 60537, 15005
             // and 7 bytes.
             std::vector<size_t> v;
             // A fixed seed gives each ring the same sequence of draws; lengths fall in [0, 2 *
             // ring) and can be zero.
             std::mt19937 rng(11);
             for (int i = 0; i < 40; ++i) v.push_back(rng() % (2 * r.ring));
             return v;
         }},
    };
    // FaultyFS with budget -1 and no close failure: every write and close succeeds.
    TempDir dir;
    FaultyFS fs(-1, false);
    for (auto& r : rings) {
        for (auto& p : patterns) {
            std::string what = std::string(r.name) + ", " + p.name;
            // All combinations share one path; each run replaces the file, and read_all checks it
            // right after that run.
            std::string path = dir.path() + "/ckpt";
            std::string expect;
            // expect is filled inside the body and read only after within returns, when the writer
            // has closed.
            within(60, [&] {
                DataObjectWrite w(path, &fs, r.slice, r.part, r.workers, r.ring);
                // Each piece gets its own seed, so pieces stored out of order or repeated differ
                // from expect.
                unsigned seed = 1;
                for (size_t n : p.sizes(r)) {
                    std::string piece = kivstore::pattern(n, seed++);
                    expect += piece;
                    ASSERT_EQ(int64_t(n), w.write(piece.data(), n)) << what;
                    EXPECT_EQ(int64_t(expect.size()), w.tell()) << what;
                }
                EXPECT_EQ(0, w.close()) << what;
            });
            std::string got = read_all(path);
            EXPECT_EQ(expect.size(), got.size()) << what;
            EXPECT_TRUE(got == expect) << what;
        }
    }
}

// Two hundred random-length writes of up to 19999 bytes through a ring where slices, parts and
// ring size share no multiple.
TEST(DataObjectWrite, UnevenWritesThroughASmallRingArriveInOrder) {
    Runtime rt;
    TempDir dir;
    FaultyFS fs(-1, false);
    std::string path = dir.path() + "/ckpt";
    std::string expect;
    std::mt19937 rng(7);
    {
        // ring of 64 KiB, slices of 5000 bytes, parts of 4096 bytes, 4 workers
        DataObjectWrite w(path, &fs, 5000, 4096, 4, 64 * 1024);
        for (int i = 0; i < 200; ++i) {
            // Lengths from 0 to 19999 and random bytes, so a lost, repeated or reordered piece
            // changes the file.
            std::string piece(rng() % 20000, '\0');
            for (auto& c : piece) c = char(rng());
            expect += piece;
            ASSERT_EQ(w.write(piece.data(), piece.size()), int64_t(piece.size()));
        }
        EXPECT_EQ(w.close(), 0);
        // total_write_count must equal every byte accepted, empty writes included.
        EXPECT_EQ(w.total_write_count(), expect.size());
    }
    std::string got = read_all(path);
    ASSERT_EQ(got.size(), expect.size());
    EXPECT_TRUE(got == expect);
}

// A single zero-length write followed by close must still leave a file of size 0.
TEST(DataObjectWrite, ZeroBytesGiveAnEmptyObject) {
    Runtime rt;
    TempDir dir;
    FaultyFS fs(-1, false);
    std::string path = dir.path() + "/empty";
    DataObjectWrite w(path, &fs, 1024, 1024, 2, 4096);
    EXPECT_EQ(w.write("", 0), 0);
    EXPECT_EQ(w.close(), 0);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
}

// An object opened for writing and closed without error exists afterwards,
// also when no write ever came (a done marker); given up or dropped unclosed,
// it never does.
TEST(DataObjectWrite, NeverWrittenObjectsAreStoredEmptyUnlessGivenUp) {
    // end returns the summed results of the calls it makes, so zero means every call returned 0.
    struct Case {
        const char* name;
        std::function<int(DataObjectWrite&)> end;  // what the user does; the object is then dropped
        int result;
        bool stored;
    } cases[] = {
        {"closed", [](DataObjectWrite& w) { return w.close(); }, 0, true},
        {"closed twice", [](DataObjectWrite& w) { return w.close() + w.close(); }, 0, true},
        {"dropped without close", [](DataObjectWrite&) { return 0; }, 0, false},
        {"aborted", [](DataObjectWrite& w) { return w.abort(); }, 0, false},
        {"aborted, then closed", [](DataObjectWrite& w) { return w.abort() + w.close(); }, 0, false},
    };
    Runtime rt;
    TempDir dir;
    FaultyFS fs(-1, false);
    for (auto& c : cases) {
        // The case index names the path, so a file stored by one case cannot satisfy another
        // case's stat.
        std::string path = dir.path() + "/" + std::to_string(&c - cases);
        {
            // The inner scope destroys the writer before stat, which is what the dropped case
            // depends on.
            DataObjectWrite w(path, &fs, 1024, 1024, 2, 4096);
            EXPECT_EQ(c.end(w), c.result) << c.name;
        }
        struct stat st;
        // stored cases must exist with size 0; every other case must leave no file at all.
        EXPECT_EQ(::stat(path.c_str(), &st) == 0, c.stored) << c.name;
        if (c.stored) {
            EXPECT_EQ(st.st_size, 0) << c.name;
        }
    }
}

TEST(DataObjectWrite, FailedUploadFailsLaterWritesAndClose) {
    Runtime rt;
    TempDir dir;
    // Parts of 4096 against a per-file budget of 8192: parts one and two are written, part three
    // fails.
    FaultyFS fs(8192, false);  // the third part fails
    std::string path = dir.path() + "/fail";
    DataObjectWrite w(path, &fs, 4096, 4096, 2, 16384);
    std::string block(4096, 'x');
    LogCapture log(zentho::ALOG_ERROR);
    int64_t r = 0;
    // The 64-write bound keeps the loop finite should the failure never surface; it stops at the
    // first -1.
    for (int i = 0; i < 64 && r >= 0; ++i) r = w.write(block.data(), block.size());
    EXPECT_EQ(r, -1);
    EXPECT_EQ(w.label, "failed to write buffer [key=" + path + "][wc=-2]");
    EXPECT_TRUE(log.contains("write kiv failed "));
    EXPECT_EQ(w.close(), -1);
    // -5 is the negated EIO that FaultyFile set when the budget ran out.
    EXPECT_EQ(w.size, -5);
    EXPECT_EQ(w.label, "upload failed [key=" + path + "]");
}

TEST(DataObjectWrite, RefusedCompletionIsAFailure) {
    Runtime rt;
    TempDir dir;
    // Writes succeed but the file's close reports EPERM, which stands for the upload's completion
    // failing.
    FaultyFS fs(-1, true);
    std::string path = dir.path() + "/refused";
    DataObjectWrite w(path, &fs, 4096, 4096, 2, 16384);
    EXPECT_EQ(w.write("abc", 3), 3);
    LogCapture log(zentho::ALOG_ERROR);
    EXPECT_EQ(w.close(), -1);
    // The size carries the negated errno of the failed close.
    EXPECT_EQ(w.size, -EPERM);
    EXPECT_EQ(w.label, "upload failed [key=" + path + "]");
}

// Sizes with which no byte could ever be uploaded fail with EINVAL; those
// found at open store nothing.
TEST(DataObjectWrite, SizesThatCannotWorkAreInvalid) {
    // label is the expected text after the key; log is a substring the error log must contain;
    // opened selects whether the label reports a failed write or a failed open.
    struct Case {
        const char* name;
        uint64_t slice, part, workers, ring;
        std::string label;  // after the key
        const char* log;
        bool opened;
    } cases[] = {
        {"slice larger than the ring", 8192, 1024, 1, 4096, "][wc=-1]", "count (8192) > capacity (4096)", true},
        {"part larger than the ring", 4096, 16384, 2, 8192,
         "]: upload part size 16384 does not fit the upload buffer of 8192 bytes (write size 4096, concurrency 2)",
         "does not fit the upload buffer", false},
        {"no workers", 4096, 4096, 0, 8192, "]: upload part size 4096 does not fit the upload buffer of 8192 bytes "
         "(write size 4096, concurrency 0)", "concurrency 0", false},
    };
    Runtime rt;
    TempDir dir;
    FaultyFS fs(-1, false);
    for (auto& k : cases) {
        std::string path = dir.path() + "/" + std::to_string(&k - cases);
        // Each case uses its own path so the stat check sees only what that writer left.
        DataObjectWrite w(path, &fs, k.slice, k.part, k.workers, k.ring);
        LogCapture log(zentho::ALOG_ERROR);
        std::string block(8192, 'x');
        EXPECT_EQ(-1, w.write(block.data(), block.size())) << k.name;
        EXPECT_EQ(-EINVAL, w.size) << k.name;
        EXPECT_EQ((k.opened ? "failed to write buffer [key=" : "failed to open [key=") + path + k.label, w.label)
            << k.name;
        EXPECT_TRUE(log.contains(k.log)) << k.name;
        // nothing of a failed write is stored, not even an empty object: close says so
        EXPECT_EQ(-1, w.close()) << k.name;
        struct stat st;
        // stat must fail: a writer whose sizes can never upload leaves no object, not even an
        // empty one.
        EXPECT_NE(0, ::stat(path.c_str(), &st)) << k.name;
    }
}

// A write that failed after earlier ones were taken leaves the object short of
// its caller's bytes: close reports it and what was stored before stays.
TEST(DataObjectWrite, CloseAfterAFailedWriteKeepsThePreviousObject) {
    Runtime rt;
    TempDir dir;
    FaultyFS fs(-1, false);
    std::string path = dir.path() + "/ckpt";
    {
        // The temporary stream is closed at the end of this scope, so "old" is on disk before the
        // writer opens the path.
        std::ofstream(path) << "old";
    }
    // Slice 8192 exceeds the 4096 ring, so the 100-byte write is taken but the 8192-byte one
    // fails, as in the first invalid-size case.
    DataObjectWrite w(path, &fs, 8192, 1024, 1, 4096);
    std::string head(100, 'h'), block(8192, 'x');
    ASSERT_EQ(100, w.write(head.data(), head.size()));
    ASSERT_EQ(-1, w.write(block.data(), block.size()));
    EXPECT_EQ(-1, w.close());
    EXPECT_EQ("upload failed [key=" + path + "]", w.label);
    EXPECT_EQ("old", read_all(path));
    // written again whole, the object is stored
    ASSERT_EQ(100, w.write(head.data(), head.size()));
    EXPECT_EQ(0, w.close());
    EXPECT_EQ(head, read_all(path));
}

namespace {

// Store-backed tests; the fixture provides fs, put, get, rule, count and reset_counters.
class DataObjectWriteStore : public kivstore::StoreTest {
protected:
    static constexpr uint64_t KiB = 1024, MiB = 1024 * KiB;
    // Returns -1 when the key does not exist, so tests can tell a missing object from an empty
    // one.
    int64_t stat_size(const std::string& path) {
        struct stat st;
        return fs->stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
    }
};

}  // namespace

TEST_F(DataObjectWriteStore, MultipartUploadReadsBackByteForByte) {
    std::string data = kivstore::pattern(10 * MiB + 512 * KiB, 4);
    {
        // ring of 4 MiB, slices of 256 KiB, parts of 1 MiB, 4 workers
        DataObjectWrite w("/kiv-test/ckpt/a", fs.get(), 256 * KiB, MiB, 4, 4 * MiB);
        // Counters are reset after construction, so the counts below cover only the writes and
        // close.
        reset_counters();
        // A step of 700001 bytes matches neither the slice nor the part, so writes straddle both
        // boundaries.
        size_t done = 0, step = 700001;
        while (done < data.size()) {
            size_t n = std::min(step, data.size() - done);
            ASSERT_EQ(int64_t(n), w.write(data.data() + done, n));
            done += n;
        }
        ASSERT_EQ(0, w.close());
        // 10.5 MiB in parts of 1 MiB: ten whole parts plus a 512 KiB tail make 11.
        EXPECT_EQ(11, count("UploadPart"));
        EXPECT_EQ(1, count("CompleteMultipartUpload"));
    }
    EXPECT_TRUE(get("/kiv-test/ckpt/a") == data);
}

// Writing nothing over an existing object replaces it with an empty one.
TEST_F(DataObjectWriteStore, ZeroBytesGiveAnEmptyObject) {
    ASSERT_EQ(0, put("/kiv-test/ckpt/empty", "old content"));
    DataObjectWrite w("/kiv-test/ckpt/empty", fs.get(), MiB, MiB, 2, 4 * MiB);
    EXPECT_EQ(0, w.write("", 0));
    EXPECT_EQ(0, w.close());
    EXPECT_EQ(0, stat_size("/kiv-test/ckpt/empty"));
}

TEST_F(DataObjectWriteStore, AFailedPartFailsLaterWritesAndClose) {
    // the second part is refused; the 1 MiB ring then fills up
    rule(R"({"op":"UploadPart","skip":1,"status":403,"code":"AccessDenied"})");
    const std::string key = "/kiv-test/ckpt/failed";
    // Slices of 128 KiB, parts of 256 KiB, two workers, a 1 MiB ring: after the refused part, the
    // ring stops draining and a write fails.
    DataObjectWrite w(key, fs.get(), 128 * KiB, 256 * KiB, 2, MiB);
    reset_counters();
    std::string block = kivstore::pattern(128 * KiB, 5);
    LogCapture log(zentho::ALOG_ERROR);
    int64_t r = 0;
    // Writes of 128 KiB repeat until one returns -1, at most 64 times.
    for (int i = 0; i < 64 && r >= 0; ++i) r = w.write(block.data(), block.size());
    EXPECT_EQ(-1, r);
    EXPECT_EQ("failed to write buffer [key=" + key + "][wc=-2]", w.label);
    EXPECT_TRUE(log.contains("write kiv failed "));
    EXPECT_EQ(-1, w.close());
    // The write side failed with EIO (-5), and close reports that code rather than the store's
    // 403.
    EXPECT_EQ(-5, w.size);
    EXPECT_TRUE(w.label.starts_with("upload failed [key=" + key + "]: HTTP 403, Code: AccessDenied, ")) << w.label;
    // the parts that made it are not published as the object
    EXPECT_EQ(-1, stat_size(key));
    // The upload is given up exactly once and never completed.
    EXPECT_EQ(1, count("AbortMultipartUpload"));
    EXPECT_EQ(0, count("CompleteMultipartUpload"));
}

TEST_F(DataObjectWriteStore, ARefusedCompletionFailsClose) {
    rule(R"({"op":"CompleteMultipartUpload","status":403,"code":"AccessDenied"})");
    const std::string key = "/kiv-test/ckpt/refused";
    DataObjectWrite w(key, fs.get(), MiB, MiB, 2, 4 * MiB);
    // more than a part: a multipart upload, which the store refuses to complete
    std::string data = kivstore::pattern(MiB + 3, 10);
    // The write is accepted; the refusal shows only at close.
    EXPECT_EQ(int64_t(data.size()), w.write(data.data(), data.size()));
    LogCapture log(zentho::ALOG_ERROR);
    EXPECT_EQ(-1, w.close());
    EXPECT_EQ(-EPERM, w.size);
    // the store's reason outlives the abort that follows the refusal
    EXPECT_TRUE(w.label.starts_with("upload failed [key=" + key + "]: HTTP 403, Code: AccessDenied")) << w.label;
    EXPECT_EQ(-1, stat_size(key));
}

TEST_F(DataObjectWriteStore, AbortKeepsThePreviousObject) {
    const std::string key = "/kiv-test/ckpt/aborted";
    ASSERT_EQ(0, put(key, "previous"));
    DataObjectWrite w(key, fs.get(), 128 * KiB, 256 * KiB, 2, MiB);
    std::string block = kivstore::pattern(600 * KiB, 6);
    ASSERT_EQ(int64_t(block.size()), w.write(block.data(), block.size()));
    EXPECT_EQ(int64_t(block.size()), w.tell());
    EXPECT_EQ("previous", get(key));
    reset_counters();
    // 600 KiB exceeded the 256 KiB part, so a multipart upload was under way; abort sends its
    // AbortMultipartUpload.
    EXPECT_EQ(0, w.abort());
    EXPECT_EQ(1, count("AbortMultipartUpload"));
    EXPECT_EQ(0, count("CompleteMultipartUpload"));
    EXPECT_EQ("previous", get(key));
    // After abort, close finds no upload to finish, so no completion is sent either.
    EXPECT_EQ(0, w.close());  // nothing left to finish
    EXPECT_EQ(0, count("CompleteMultipartUpload"));
}

TEST_F(DataObjectWriteStore, AFailedOpenStoresNothing) {
    const std::string key = "/kiv-test/ckpt/unopened";
    ASSERT_EQ(0, put(key, "previous"));
    rule(R"({"op":"InitiateMultipartUpload","status":403,"code":"AccessDenied"})");
    reset_counters();
    {
        DataObjectWrite w(key, fs.get(), MiB, MiB, 2, 4 * MiB);
        LogCapture log(zentho::ALOG_ERROR);
        // the upload opens once a whole part waits
        std::string data = kivstore::pattern(MiB + 3, 9);
        // MiB + 3 bytes reach a whole 1 MiB part, so the upload opens during this write and the
        // refused initiate fails it, with size -EPERM.
        EXPECT_EQ(-1, w.write(data.data(), data.size()));
        EXPECT_EQ(-EPERM, w.size);
        EXPECT_TRUE(w.label.starts_with("failed to open [key=" + key + "]: HTTP 403, Code: AccessDenied, "))
            << w.label;
        // what was accepted before cannot be stored: close says so
        EXPECT_EQ(-1, w.write("abc", 3));
        EXPECT_EQ(-1, w.close());
        EXPECT_EQ("upload failed [key=" + key + "]", w.label);
    }
    EXPECT_EQ(0, count("PutObject"));
    EXPECT_EQ(0, count("DeleteObject"));
    EXPECT_EQ("previous", get(key));
}

// Fewer bytes than a part are stored with one PUT at close, without a
// multipart upload; from a whole part on, the multipart upload carries them.
TEST_F(DataObjectWriteStore, ObjectsSmallerThanAPartTakeOnePut) {
    // Each case gives an object size, the write size used to reach it, and the PUT and part counts
    // the store should see.
    constexpr uint64_t PART = 256 * KiB;
    struct Case {
        const char* name;
        uint64_t size, piece;
        int puts, parts;
    } cases[] = {
        {"empty", 0, 1, 1, 0},
        {"one byte", 1, 1, 1, 0},
        {"a part less one byte, in uneven writes", PART - 1, 10007, 1, 0},
        {"a part less one byte, in one write", PART - 1, PART - 1, 1, 0},
        {"exactly one part", PART, PART, 0, 1},
        {"one part and one byte", PART + 1, 4096, 0, 2},
    };
    for (auto& k : cases) {
        std::string key = "/kiv-test/small/" + std::to_string(&k - cases);
        std::string data = kivstore::pattern(k.size, unsigned(k.size) + 1);
        ASSERT_EQ(0, put(key, "previous"));
        reset_counters();
        {
            DataObjectWrite w(key, fs.get(), 64 * KiB, PART, 2, 4 * PART);
            // An empty write first: it must start no upload, so the empty case still ends with
            // exactly one PUT.
            EXPECT_EQ(0, w.write("", 0)) << k.name;
            for (uint64_t done = 0; done < k.size; done += k.piece) {
                uint64_t n = std::min(k.piece, k.size - done);
                ASSERT_EQ(int64_t(n), w.write(data.data() + done, n)) << k.name;
            }
            EXPECT_EQ(int64_t(k.size), w.tell()) << k.name;
            EXPECT_EQ(0, w.close()) << k.name;
        }
        // Below one part there is a single PUT and no multipart calls; from exactly one part on,
        // no PUT at all.
        EXPECT_EQ(k.puts, count("PutObject")) << k.name;
        EXPECT_EQ(k.parts, count("UploadPart")) << k.name;
        EXPECT_EQ(k.parts ? 1 : 0, count("InitiateMultipartUpload")) << k.name;
        EXPECT_EQ(k.parts ? 1 : 0, count("CompleteMultipartUpload")) << k.name;
        EXPECT_TRUE(get(key) == data) << k.name;
    }
}

// A PUT that cannot be made fails close and leaves the previous object; one
// the HTTP client may send again (a server error once) stores the bytes; an
// abort sends nothing at all.
TEST_F(DataObjectWriteStore, ASmallObjectIsStoredWholeOrNotAtAll) {
    // err is the errno whose negation the size must equal, with 0 meaning only that the size is
    // negative; stored selects whether the new bytes must be readable afterwards.
    struct Case {
        const char* name;
        const char* rule;
        bool abort, stored;
        int err;
        // what the store said, after the label
        const char* store_said = "";
    } cases[] = {
        {"PUT refused", R"({"op":"PutObject","status":403,"code":"AccessDenied"})", false, false, EPERM,
         ": HTTP 403, Code: AccessDenied, Message: injected fault, RequestId: "},
        {"PUT failing on the server every time", R"({"op":"PutObject","status":500,"code":"InternalError","count":100})",
         false, false, 0, ": HTTP 500, Code: InternalError, Message: injected fault, RequestId: "},
        {"PUT failing on the server once", R"({"op":"PutObject","status":500,"code":"InternalError"})", false, true, 0},
        {"aborted", nullptr, true, false, 0},
    };
    for (auto& k : cases) {
        std::string key = "/kiv-test/small/failed-" + std::to_string(&k - cases);
        ASSERT_EQ(0, put(key, "previous"));
        if (k.rule) rule(k.rule);
        // Counting starts after the fixture's own put, so PUT counts cover only the writer.
        reset_counters();
        std::string data = kivstore::pattern(100 * KiB, 3);
        {
            DataObjectWrite w(key, fs.get(), 64 * KiB, MiB, 2, 4 * MiB);
            ASSERT_EQ(int64_t(data.size()), w.write(data.data(), data.size())) << k.name;
            LogCapture log(zentho::ALOG_ERROR);
            if (k.abort) {
                EXPECT_EQ(0, w.abort()) << k.name;
                // The total count of zero shows an abort of a small object sends no request at
                // all.
                EXPECT_EQ(0, count("total")) << k.name;
            } else if (k.stored) {
                EXPECT_EQ(0, w.close()) << k.name;
                // The first PUT gets the injected 500 and the repeated one succeeds; the store
                // counts both.
                EXPECT_EQ(2, count("PutObject")) << k.name;
            } else {
                EXPECT_EQ(-1, w.close()) << k.name;
                EXPECT_TRUE(w.label.starts_with("upload failed [key=" + key + "]" + k.store_said))
                    << k.name << ": " << w.label;
                if (k.err) {
                    EXPECT_EQ(-k.err, w.size) << k.name;
                }
                EXPECT_LT(w.size, 0) << k.name;
                EXPECT_GE(count("PutObject"), 1) << k.name;
            }
        }
        // Rules are cleared before reading back, so the injected faults cannot affect the get or
        // the next case.
        store->clear_rules();
        EXPECT_EQ(0, count("InitiateMultipartUpload")) << k.name;
        if (k.stored) {
            EXPECT_TRUE(get(key) == data) << k.name;
        } else {
            EXPECT_EQ("previous", get(key)) << k.name;
        }
    }
}

// Only close publishes: a writer destroyed unclosed, whether its upload was
// one PUT to come or a multipart upload under way, gives it up and says so.
TEST_F(DataObjectWriteStore, AWriterDroppedWithoutCloseKeepsThePreviousObject) {
    // aborts is how many multipart uploads the drop must give up: one once the 1 MiB part size has
    // been passed, none otherwise.
    struct Case {
        const char* name;
        uint64_t size;
        int aborts;  // multipart uploads given up
    } cases[] = {
        {"never written", 0, 0},
        {"less than a part: one PUT to come", 100 * KiB, 0},
        {"parts under way", 3 * MiB + 5, 1},
    };
    for (auto& k : cases) {
        std::string key = "/kiv-test/dropped/" + std::to_string(&k - cases);
        ASSERT_EQ(0, put(key, "previous"));
        reset_counters();
        // The warning is expected in every case, including a writer that never received a byte.
        LogCapture log(zentho::ALOG_WARN);
        {
            DataObjectWrite w(key, fs.get(), 256 * KiB, MiB, 2, 2 * MiB);
            std::string data = kivstore::pattern(k.size, 11);
            if (k.size) {
                ASSERT_EQ(int64_t(k.size), w.write(data.data(), data.size())) << k.name;
            }
        }
        EXPECT_EQ(0, count("PutObject")) << k.name;
        EXPECT_EQ(0, count("CompleteMultipartUpload")) << k.name;
        EXPECT_EQ(k.aborts, count("AbortMultipartUpload")) << k.name;
        EXPECT_TRUE(get(key) == "previous") << k.name;
        EXPECT_TRUE(log.contains("writer dropped without close: upload aborted, the stored object is kept [key=" +
                                 key + "]"))
            << k.name << ": " << log.text();
    }
}

// A child forked while an upload runs has no upload thread: dropping the
// writer there fails at once instead of waiting for it, and sends nothing.
TEST_F(DataObjectWriteStore, AWriterDroppedInAForkedChildDoesNotWait) {
    const std::string key = "/kiv-test/ckpt/forked";
    ASSERT_EQ(0, put(key, "previous"));
    std::string data = kivstore::pattern(3 * MiB + 5, 8);
    // Created with new so the child can delete its copy and the parent can keep using and then
    // delete its own.
    auto* w = new DataObjectWrite(key, fs.get(), 256 * KiB, MiB, 2, 2 * MiB);
    ASSERT_EQ(int64_t(MiB), w->write(data.data(), MiB));
    reset_counters();
    // Counters are reset just before the fork, so the counts below show what the child sent.
    pid_t child = fork();
    if (child == 0) {
        // In the child both write and close must fail at once with EPERM.
        int ok = w->write("x", 1) == -1 && errno == EPERM;
        ok &= w->close() == -1 && errno == EPERM;
        delete w;
        _exit(ok ? 0 : 2);
    }
    ASSERT_GT(child, 0);
    int status = -1;
    // Polls up to 3000 times at 10 ms, about 30 s; status stays -1 until the child is reaped,
    // which marks a hang.
    for (int i = 0; i < 3000 && waitpid(child, &status, WNOHANG) == 0; i++) usleep(10000);
    if (status == -1) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        ADD_FAILURE() << "the child hung dropping the writer";
    } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    // Neither completion nor abort reached the store, so the child's drop sent nothing.
    EXPECT_EQ(0, count("CompleteMultipartUpload"));
    EXPECT_EQ(0, count("AbortMultipartUpload"));
    // the parent's upload goes on
    ASSERT_EQ(int64_t(data.size() - MiB), w->write(data.data() + MiB, data.size() - MiB));
    EXPECT_EQ(0, w->close());
    delete w;
    EXPECT_TRUE(get(key) == data);
}

// The shared kivstore test entry point runs every test in this binary.
int main(int argc, char** argv) { return kivstore::test_main(argc, argv); }
