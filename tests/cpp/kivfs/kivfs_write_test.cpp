// Object store writes against the local store process: names that cannot
// address an object, replacing an object without losing the old one, and
// which failed requests may be sent again.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>

#include "kivfs/kivfs_v2.h"
#include "kivstore_support.h"
#include "log_capture.h"
#include "zentho/net/peers.h"
#include "zentho/thread/current.h"
#include "zentho/thread/error_detail.h"
#include "zentho/thread/thread.h"

using namespace FileSystem;
using kivstore::pattern;
using zentho::fs::IFile;

namespace {

class KivWrite : public kivstore::StoreTest {
protected:
    // Create, write-only and truncate, plus the multipart flag; in the tests below an open with
    // these flags already sends InitiateMultipartUpload, and each write sends a part.
    static constexpr int MP = O_CREAT | O_WRONLY | O_TRUNC | kivFile_v2::O_MULTIPART;

    // Arrivals of an operation in the journal since the last reset.
    int arrivals(const std::string& op) { return count(op); }
    // A failed read comes back as "<error N>", so it never equals expected content and the error
    // number shows up in the failure message.
    std::string content(const std::string& path) {
        int err = 0;
        std::string s = get(path, &err);
        return err ? "<error " + std::to_string(err) + ">" : s;
    }
    // Existing rules are cleared before the new ones are added, so no rule from an earlier case
    // carries over; an empty list leaves the store with no rules at all.
    void rules(std::initializer_list<std::string> list) {
        store->clear_rules();
        for (auto& r : list) rule(r);
    }
};

// Overlapping matches count because the search resumes one character after each hit; for example,
// "aa" occurs twice in "aaa".
size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
}

}  // namespace

// A key of exactly MAX_KEY_LENGTH is accepted and one more character is rejected. Empty names, a
// NUL inside either name, and a slash in the bucket are all refused with EINVAL. The NUL strings
// are built with explicit lengths (3 and 8) so the NUL stays inside the std::string.
TEST(ObjectName, WhatAPathCanAddress) {
    struct Case {
        std::string bucket, key;
        int result;
    } cases[] = {
        {"kiv-test", "a", 0},
        {"kiv-test", "dir/with spaces/ü", 0},
        {"kiv-test", std::string(MAX_KEY_LENGTH, 'k'), 0},
        {"kiv-test", "", -1},
        {"kiv-test", std::string(MAX_KEY_LENGTH + 1, 'k'), -1},
        {"kiv-test", std::string("a\0b", 3), -1},
        {"", "a", -1},
        {"kiv-test/sub", "a", -1},
        {std::string("kiv\0test", 8), "a", -1},
    };
    for (auto& k : cases) {
        // Cleared so that the EINVAL check can only see a value set by this call; the message
        // prints the key's size because some keys are very long or hold a NUL.
        errno = 0;
        EXPECT_EQ(k.result, check_object_name(k.bucket, k.key)) << k.bucket << " / " << k.key.size();
        if (k.result < 0) { EXPECT_EQ(EINVAL, errno) << k.bucket << " / " << k.key.size(); }
    }
}

// Each path names no object key, so the call must fail with EINVAL before any request reaches the
// store, which keeps the journal's "total" at 0. "keep" is stored first so the rename has a real
// source, and the last check shows that no failed call changed it.
TEST_F(KivWrite, PathsWithoutAKeySendNothing) {
    std::string long_key = "/kiv-test/" + std::string(MAX_KEY_LENGTH + 1, 'k');
    struct Case {
        const char* name;
        std::function<bool()> op;  // true when the call failed
    } cases[] = {
        {"open for reading", [&] { return !std::unique_ptr<IFile>(fs->open("/kiv-test/", O_RDONLY)); }},
        {"open the bucket", [&] { return !std::unique_ptr<IFile>(fs->open("/kiv-test", O_RDONLY)); }},
        {"truncating open", [&] { return !std::unique_ptr<IFile>(fs->open("/kiv-test/", O_CREAT | O_WRONLY | O_TRUNC)); }},
        {"multipart open", [&] { return !std::unique_ptr<IFile>(fs->open("/kiv-test/", MP)); }},
        {"no bucket", [&] { return !std::unique_ptr<IFile>(fs->open("//", O_CREAT | O_WRONLY)); }},
        {"key too long", [&] { return !std::unique_ptr<IFile>(fs->open(long_key.c_str(), O_CREAT | O_WRONLY)); }},
        {"unlink", [&] { return fs->unlink("/kiv-test/") < 0; }},
        {"mkdir of the bucket", [&] { return fs->mkdir("/kiv-test", 0755) < 0; }},
        {"rename onto the bucket", [&] { return fs->rename("/kiv-test/keep", "/kiv-test/") < 0; }},
    };
    ASSERT_EQ(0, put("/kiv-test/keep", "kept"));
    for (auto& k : cases) {
        // Reset for each case, so "total" counts only the requests made by this one call.
        reset_counters();
        errno = 0;
        EXPECT_TRUE(k.op()) << k.name;
        EXPECT_EQ(EINVAL, errno) << k.name;
        EXPECT_EQ(0, count("total")) << k.name;
    }
    EXPECT_EQ("kept", content("/kiv-test/keep"));
}

// Neither a plain truncating open nor a multipart open deletes or empties the object. The old
// bytes stay readable until close stores the new ones, and no DeleteObject is ever sent.
TEST_F(KivWrite, ATruncatingOpenKeepsTheOldObjectUntilTheNewOneIsStored) {
    const std::string path = "/kiv-test/ck/replace";
    ASSERT_EQ(0, put(path, "old"));
    reset_counters();
    {
        std::unique_ptr<IFile> f(fs->open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC));
        ASSERT_TRUE(f);
        // Still "old" after the open, so O_TRUNC did not empty the object as soon as it was
        // opened.
        EXPECT_EQ("old", content(path));
        ASSERT_EQ(3, f->write("new", 3));
        ASSERT_EQ(0, f->close());
    }
    EXPECT_EQ("new", content(path));
    std::unique_ptr<IFile> m(fs->open(path.c_str(), MP));
    ASSERT_TRUE(m);
    ASSERT_EQ(4, m->write("part", 4));
    // The part has been sent but the upload is not completed, so readers still see the previous
    // object.
    EXPECT_EQ("new", content(path));
    ASSERT_EQ(0, m->close());
    EXPECT_EQ("part", content(path));
    EXPECT_EQ(0, arrivals("DeleteObject"));
}

// Each failure of a multipart replacement leaves the previous object as it was.
TEST_F(KivWrite, AFailedUploadLeavesThePreviousObject) {
    const std::string path = "/kiv-test/ck/keep";
    // some stores report a failed completion in a 200 answer
    auto error_200 = [](int n) {
        // The rule answers the first n CompleteMultipartUpload requests with status 200 and an S3
        // Error document in the body.
        return R"({"op":"CompleteMultipartUpload","status":200,"count":)" + std::to_string(n) +
               R"(,"body":"<Error><Code>InternalError</Code><Message>Please try again.</Message></Error>"})";
    };
    struct Case {
        const char* name;
        std::string rule;
        bool opens, part_ok;
        int close_result, close_errno;
        const char* stored;
        int completions, aborts;
        // Left null by the cases that set no detail, which skips the detail check.
        const char* detail = nullptr;  // the store's reason, kept in the close's error past the abort
    } cases[] = {
        {"initiate refused", R"({"op":"InitiateMultipartUpload","status":403})", false, false, 0, 0, "old", 0, 0},
        {"initiate fails", R"({"op":"InitiateMultipartUpload","status":500,"count":4})", false, false, 0, 0, "old", 0, 0},
        {"part refused", R"({"op":"UploadPart","status":403})", true, false, 0, 0, "old", 0, 1},
        {"completion refused", R"({"op":"CompleteMultipartUpload","status":403})", true, true, -1, EPERM, "old", 1, 1,
         "HTTP 403, Code: AccessDenied"},
        {"completion fails", R"({"op":"CompleteMultipartUpload","status":500,"count":4})", true, true, -1, EIO, "old", 4, 1,
         "HTTP 500, Code: InternalError"},
        {"completion answered 200 with an error", error_200(4), true, true, -1, EIO, "old", 4, 1,
         "HTTP 200, Code: InternalError, Message: Please try again."},
        {"one error answer, then done", error_200(1), true, true, 0, 0, "new!", 2, 0},
    };
    // Rules are cleared before putting "old" so the previous case's rule cannot hit that PUT. The
    // new rule is added and the counters are reset only afterwards, so the PUT is neither failed
    // nor counted.
    for (auto& k : cases) {
        rules({});
        ASSERT_EQ(0, put(path, "old"));
        rule(k.rule);
        reset_counters();
        std::unique_ptr<IFile> f(fs->open(path.c_str(), MP));
        EXPECT_EQ(k.opens, bool(f)) << k.name;
        if (f) {
            // The 4-byte write already sends UploadPart, so a refused part shows up here as -1
            // rather than at close.
            EXPECT_EQ(k.part_ok ? 4 : -1, f->write("new!", 4)) << k.name;
            // a part that failed is abandoned as the writable object does it
            if (!k.part_ok) { EXPECT_EQ(0, f->ioctl(kivFile_v2::IOCTL_ABORT_UPLOAD)) << k.name; }
            errno = 0;
            EXPECT_EQ(k.close_result, f->close()) << k.name;
            if (k.close_result < 0) { EXPECT_EQ(k.close_errno, errno) << k.name; }
            if (k.detail) {
                // The store's reason has to survive the AbortMultipartUpload that close sends
                // after a failed completion; in the "completion refused" case, for example, the
                // detail must still contain "HTTP 403, Code: AccessDenied".
                EXPECT_NE(std::string::npos, zentho::error_detail(k.close_errno).find(k.detail))
                    << k.name << ": " << zentho::error_detail(k.close_errno);
            }
        }
        // The file is destroyed before checking content, so whatever its destructor sends has
        // already happened.
        f.reset();
        EXPECT_EQ(k.stored, content(path)) << k.name;
        // The expected counts show the retry rule: a 403 completion is sent once, but a 500 or an
        // error in a 200 answer is sent again, up to 4 times. With error_200(1), the second
        // completion succeeds, giving 2 arrivals and "new!".
        EXPECT_EQ(k.completions, arrivals("CompleteMultipartUpload")) << k.name;
        EXPECT_EQ(k.aborts, arrivals("AbortMultipartUpload")) << k.name;
        // A failed multipart upload never falls back to a single PutObject, nor deletes the old
        // object.
        EXPECT_EQ(0, arrivals("PutObject")) << k.name;
        EXPECT_EQ(0, arrivals("DeleteObject")) << k.name;
    }
}

// Stores name the root of a CreateMultipartUpload answer differently (rclone:
// InitiateMultipartUpload): the UploadId counts, under whatever root; an
// answer without one, or an error document, starts no upload.
TEST_F(KivWrite, UploadIdIsReadUnderAnyRoot) {
    // The rule answers `count` InitiateMultipartUpload requests with status 200 and the given XML
    // body.
    auto answer = [](const std::string& body, int count = 1) {
        return R"({"op":"InitiateMultipartUpload","status":200,"count":)" + std::to_string(count) + R"(,"body":")" +
               body + "\"}";
    };
    struct Case {
        const char* name;
        std::string rule;
        const char* upload_id;  // null: the open fails
        int err;
        const char* detail;
    } cases[] = {
        {"the usual root", answer("<InitiateMultipartUploadResult><UploadId>u-1</UploadId></InitiateMultipartUploadResult>"),
         "u-1", 0, nullptr},
        {"another root", answer("<InitiateMultipartUpload><Bucket>kiv-test</Bucket><Key>up/id</Key>"
                                "<UploadId>u-2</UploadId></InitiateMultipartUpload>"),
         "u-2", 0, nullptr},
        {"no UploadId", answer("<InitiateMultipartUploadResult><Key>up/id</Key></InitiateMultipartUploadResult>"),
         nullptr, EIO, "answer without an UploadId"},
        {"an error document", answer("<Error><Code>InternalError</Code><Message>m</Message></Error>", 4), nullptr, EIO,
         "Code: InternalError"},
    };
    for (auto& k : cases) {
        // Labels every failure in this iteration with the case name.
        SCOPED_TRACE(k.name);
        rules({k.rule});
        errno = 0;
        std::unique_ptr<IFile> f(fs->open("/kiv-test/up/id", MP));
        if (!k.upload_id) {
            EXPECT_EQ(nullptr, f.get());
            EXPECT_EQ(k.err, errno);
            EXPECT_NE(std::string::npos, zentho::error_detail(k.err).find(k.detail)) << zentho::error_detail(k.err);
            continue;
        }
        ASSERT_NE(nullptr, f.get());
        // The cast relies on a multipart open returning a kivFile_v2, whose upload_id must equal
        // the id found in the XML, whatever its root element.
        EXPECT_EQ(k.upload_id, static_cast<kivFile_v2*>(f.get())->upload_id());
        // the made-up upload is given up; the store knows no such upload
        f->ioctl(kivFile_v2::IOCTL_ABORT_UPLOAD);
    }
    // Cleared so the canned initiate answer cannot reach later requests.
    rules({});
}

// A request that went out and got no answer in time may have been carried
// out: only what cannot act twice goes again.
TEST_F(KivWrite, OnlyIdempotentRequestsAreSentAgainAfterTheyWentOut) {
    // A client whose per-call timeout is shorter than the 1600 ms delay below, so each delayed
    // request is sent and then times out.
    kivFs_v2 slow(store->endpoint(), &creds, 1000000);  // 1 s per call
    auto late = [](const char* op) {
        return std::string(R"({"op":")") + op + R"(","delay_ms":1600})";
    };
    struct Case {
        const char* name;
        const char* op;
        std::function<bool()> run;  // true on success
        bool ok;
        // PutObject is expected twice and succeeds, because storing the same bytes again gives the
        // same object. Append, initiate and completion are expected once and fail, because a
        // second send could append twice or start a second upload.
        int arrivals;
    } cases[] = {
        {"PUT", "PutObject",
         [&] {
             std::unique_ptr<IFile> f(slow.open("/kiv-test/late/put", O_CREAT | O_WRONLY));
             return f && f->write("put", 3) == 3 && f->close() == 0;
         },
         true, 2},
        {"append", "AppendObject",
         [&] {
             std::unique_ptr<IFile> f(slow.open("/kiv-test/late/append", O_WRONLY | O_APPEND));
             return f && f->write("once", 4) == 4;
         },
         false, 1},
        {"initiate", "InitiateMultipartUpload",
         [&] { return bool(std::unique_ptr<IFile>(slow.open("/kiv-test/late/mp", MP))); }, false, 1},
        {"completion", "CompleteMultipartUpload",
         [&] {
             std::unique_ptr<IFile> f(slow.open("/kiv-test/late/done", MP));
             return f && f->write("part", 4) == 4 && f->close() == 0;
         },
         false, 1},
    };
    for (auto& k : cases) {
        rules({late(k.op)});
        reset_counters();
        EXPECT_EQ(k.ok, k.run()) << k.name;
        EXPECT_EQ(k.arrivals, arrivals(k.op)) << k.name;
    }
    // the append that went out unanswered was made, once
    for (int i = 0; i < 300 && content("/kiv-test/late/append") != "once"; i++) usleep(10000);
    EXPECT_EQ("once", content("/kiv-test/late/append"));
}

TEST_F(KivWrite, ARequestThatNeverWentOutIsSentAgain) {
    // a port nothing listens on: the connection is refused before any byte goes out
    int port = 0;
    // The socket stays open until the end, which keeps the port bound while no one listens on it.
    int fd = peers::bound_loopback_socket(&port);
    ASSERT_LE(0, fd);
    std::string endpoint = kivstore::ENDPOINT_HOST + ":" + std::to_string(port);
    kivFs_v2 nowhere(endpoint, &creds, 2000000);
    // Error-level log lines are captured so the call attempts can be counted.
    LogCapture log(zentho::ALOG_ERROR);
    errno = 0;
    // The refused connection means no byte went out, so even InitiateMultipartUpload, which was
    // sent only once in the previous test, may be tried again.
    EXPECT_EQ(nullptr, nowhere.open("/kiv-test/refused", MP));
    EXPECT_EQ(ECONNREFUSED, errno);
    // Three log lines mean three attempts were made before the open gave up with ECONNREFUSED.
    EXPECT_EQ(3u, count_of(log.text(), "failed to call http, target: ")) << log.text();
    ::close(fd);
}

// Setup and running are handed to kivstore::test_main.
int main(int argc, char** argv) { return kivstore::test_main(argc, argv); }
