// The object store file system against the local store process.

#include "kivfs/kivfs_v2.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kivstore_support.h"
#include "zentho/thread/current.h"
#include "zentho/thread/error_detail.h"
#include "zentho/thread/thread.h"

using namespace FileSystem;
using kivstore::FixedCreds;
using kivstore::pattern;
using zentho::fs::IFile;

namespace {

// Every test runs in both dialects the local store speaks: the service's own
// and S3 (path style, AWS4 signatures).
class KivFs : public kivstore::StoreTest, public ::testing::WithParamInterface<const char*> {
protected:
    bool s3() const { return std::string_view(GetParam()) == "s3"; }
    kivFs_v2* make_fs() override {
        ConfigUtils::EndpointOptions o;
        if (s3()) o.dialect = ConfigUtils::EndpointDialect::s3;
        return new kivFs_v2(store->endpoint(), &creds, 10000000, o);
    }

    std::set<std::string> names(const std::string& path) {
        std::set<std::string> out;
        std::unique_ptr<zentho::fs::DIR> d(fs->opendir(path.c_str()));
        if (!d) return {"<opendir failed>"};
        while (auto* e = d->readdir()) out.insert(e->d_name);
        return out;
    }
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Dialects, KivFs, ::testing::Values("kiv", "s3"),
                         [](const auto& info) { return std::string(info.param); });

TEST(KivFsEndpoint, SchemeChoosesTransport) {
    FixedCreds c;
    struct Case {
        const char* endpoint;
        bool http;
        const char* host;
    } cases[] = {
        {"kiv-local.kivstore.test", true, "kiv-local.kivstore.test"},
        {"http://kiv-local.kivstore.test:80", true, "kiv-local.kivstore.test:80"},
        {"https://kiv-local.kivstore.test", false, "kiv-local.kivstore.test"},
    };
    ASSERT_EQ(0, zentho::init(zentho::INIT_EVENT_EPOLL));
    for (auto& k : cases) {
        kivFs_v2 fs(k.endpoint, &c, 1000000);
        EXPECT_EQ(k.http, fs.use_http()) << k.endpoint;
        EXPECT_EQ(k.host, fs.endpoint_host()) << k.endpoint;
    }
    zentho::fini();
}

TEST_P(KivFs, PutReadStatRanges) {
    std::string data = pattern(300000, 1);
    ASSERT_EQ(0, put("/kiv-test/rw/obj.bin", data));
    EXPECT_EQ(data, get("/kiv-test/rw/obj.bin"));

    struct stat st;
    ASSERT_EQ(0, fs->stat("/kiv-test/rw/obj.bin", &st));
    EXPECT_EQ(300000, st.st_size);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_GT(st.st_mtime, time(nullptr) - 3600);

    std::unique_ptr<IFile> f(fs->open("/kiv-test/rw/obj.bin", O_RDONLY));
    char buf[1000];
    ASSERT_EQ(1000, f->pread(buf, 1000, 1234));
    EXPECT_EQ(data.substr(1234, 1000), std::string(buf, 1000));
    // the first read learned the size: a read crossing it is cut, one at it sends nothing
    ASSERT_EQ(100, f->pread(buf, 1000, 299900));
    EXPECT_EQ(data.substr(299900), std::string(buf, 100));
    reset_counters();
    EXPECT_EQ(0, f->pread(buf, 1000, 300000));
    EXPECT_EQ(0, count("total"));
    ASSERT_EQ(0, f->fstat(&st));
    EXPECT_EQ(300000, st.st_size);
    EXPECT_EQ(0, count("total"));
    // a read-only file refuses writes
    errno = 0;
    EXPECT_EQ(-1, f->write("x", 1));
    EXPECT_EQ(EPERM, errno);

    // vectored read across two buffers
    char a[10], b[20];
    struct iovec iov[2] = {{a, 10}, {b, 20}};
    ASSERT_EQ(30, f->preadv(iov, 2, 5));
    EXPECT_EQ(data.substr(5, 30), std::string(a, 10) + std::string(b, 20));
}

TEST_P(KivFs, StatDirectoryProbeAndMissing) {
    ASSERT_EQ(0, put("/kiv-test/probe/dir/x", "x"));
    struct stat st;
    ASSERT_EQ(0, fs->stat("/kiv-test/probe/dir", &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(0, st.st_size);
    errno = 0;
    EXPECT_EQ(-1, fs->stat("/kiv-test/probe/none", &st));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_EQ(-1, fs->stat(nullptr, &st));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(0, fs->access("/kiv-test/probe/dir/x", R_OK));
}

TEST_P(KivFs, PlainWritesReplaceTheObject) {
    std::unique_ptr<IFile> f(fs->open("/kiv-test/w/plain", O_CREAT | O_WRONLY));
    ASSERT_TRUE(f);
    ASSERT_EQ(5, f->write("first", 5));
    struct iovec iov[2] = {{(void*)"sec", 3}, {(void*)"ond", 3}};
    ASSERT_EQ(6, f->writev(iov, 2));
    errno = 0;
    EXPECT_EQ(-1, f->pwrite("x", 1, 10));
    EXPECT_EQ(EPERM, errno);
    EXPECT_EQ(0, f->close());
    EXPECT_EQ(-1, f->close());
    EXPECT_EQ(EBADF, errno);
    EXPECT_EQ("second", get("/kiv-test/w/plain"));

    // O_CREAT|O_EXCL is refused; O_CREAT closed without writes stores an empty object
    EXPECT_EQ(nullptr, fs->open("/kiv-test/w/plain", O_CREAT | O_EXCL | O_WRONLY));
    EXPECT_EQ(EEXIST, errno);
    f.reset(fs->open("/kiv-test/w/empty", O_CREAT | O_WRONLY));
    ASSERT_EQ(0, f->close());
    struct stat st;
    ASSERT_EQ(0, fs->stat("/kiv-test/w/empty", &st));
    EXPECT_EQ(0, st.st_size);
}

TEST_P(KivFs, AppendWrites) {
    if (s3()) {
        // S3 has no appends: refused at open, before any request, naming the dialect
        ASSERT_EQ(0, put("/kiv-test/w/app", "kept"));
        reset_counters();
        LogCapture log;
        for (int flags : {O_CREAT | O_WRONLY | O_APPEND | O_TRUNC, O_WRONLY | O_APPEND}) {
            errno = 0;
            EXPECT_EQ(nullptr, fs->open("/kiv-test/w/app", flags));
            EXPECT_EQ(EOPNOTSUPP, errno);
        }
        EXPECT_TRUE(log.contains("appends are not supported by the 's3' endpoint dialect: kiv-test/w/app"))
            << log.text();
        EXPECT_EQ(0, count("total"));
        EXPECT_EQ("kept", get("/kiv-test/w/app"));
        return;
    }
    std::unique_ptr<IFile> f(fs->open("/kiv-test/w/app", O_CREAT | O_WRONLY | O_APPEND | O_TRUNC));
    ASSERT_TRUE(f);
    ASSERT_EQ(3, f->write("abc", 3));
    ASSERT_EQ(3, f->pwrite("def", 3, 3));
    errno = 0;
    EXPECT_EQ(-1, f->pwrite("zz", 2, 2));
    EXPECT_EQ(EPERM, errno);
    ASSERT_EQ(0, f->close());
    EXPECT_EQ("abcdef", get("/kiv-test/w/app"));
}

TEST_P(KivFs, MultipartManyPartsReadBack) {
    std::string all;
    {
        std::unique_ptr<IFile> f(fs->open("/kiv-test/mp/big", O_CREAT | O_WRONLY | kivFile_v2::O_MULTIPART));
        ASSERT_TRUE(f);
        // S3 takes no part but the last under 5 MiB
        unsigned parts = s3() ? 3 : 12;
        size_t base = s3() ? (5 << 20) : 100000;
        for (unsigned i = 0; i < parts; i++) {
            std::string part = pattern(base + i * 777, i);
            ASSERT_EQ(ssize_t(part.size()), f->write(part.data(), part.size()));
            all += part;
        }
        reset_counters();
        ASSERT_EQ(0, f->close());
        EXPECT_EQ(1, count("CompleteMultipartUpload"));
    }
    EXPECT_EQ(all, get("/kiv-test/mp/big"));

    // by ioctl, as the writable object does it; vioctl(101) on a file with data is refused
    std::unique_ptr<IFile> g(fs->open("/kiv-test/mp/ioctl", O_CREAT | O_WRONLY));
    ASSERT_EQ(0, g->ioctl(kivFile_v2::IOCTL_MULTI_PART));
    ASSERT_EQ(4, g->write("part", 4));
    ASSERT_EQ(0, g->close());
    EXPECT_EQ("part", get("/kiv-test/mp/ioctl"));
    std::unique_ptr<IFile> h(fs->open("/kiv-test/mp/held", O_CREAT | O_WRONLY));
    ASSERT_EQ(4, h->write("data", 4));
    EXPECT_EQ(-1, h->ioctl(kivFile_v2::IOCTL_MULTI_PART));
    EXPECT_EQ(EPERM, errno);
}

TEST_P(KivFs, MultipartWithoutWrites) {
    // with O_CREAT an empty upload is completed; without it the upload is aborted
    std::unique_ptr<IFile> f(fs->open("/kiv-test/mp/none", O_CREAT | O_WRONLY | kivFile_v2::O_MULTIPART));
    ASSERT_TRUE(f);
    reset_counters();
    ASSERT_EQ(0, f->close());
    // S3 completes no upload of no parts: the upload is given up and the empty object PUT
    EXPECT_EQ(s3() ? 0 : 1, count("CompleteMultipartUpload"));
    EXPECT_EQ(s3() ? 1 : 0, count("AbortMultipartUpload"));
    EXPECT_EQ(s3() ? 1 : 0, count("PutObject"));
    struct stat st;
    ASSERT_EQ(0, fs->stat("/kiv-test/mp/none", &st));
    EXPECT_EQ(0, st.st_size);

    std::unique_ptr<IFile> g(fs->open("/kiv-test/mp/aborted", O_WRONLY));
    ASSERT_EQ(0, g->ioctl(kivFile_v2::IOCTL_MULTI_PART));
    reset_counters();
    ASSERT_EQ(0, g->close());
    EXPECT_EQ(1, count("AbortMultipartUpload"));
    EXPECT_EQ(0, count("CompleteMultipartUpload"));
    EXPECT_EQ(-1, fs->stat("/kiv-test/mp/aborted", &st));
}

TEST_P(KivFs, SizeHintAndRangeNotSatisfiable) {
    ASSERT_EQ(0, put("/kiv-test/hint", "0123456789"));
    std::unique_ptr<IFile> f(fs->open("/kiv-test/hint", O_RDONLY));
    int64_t size = 4;
    ASSERT_EQ(0, f->ioctl(kivFile_v2::IOCTL_SET_SIZE, size));
    char buf[16];
    EXPECT_EQ(4, f->pread(buf, 16, 0));
    // unknown size: a read past the end is answered 416, which is end of file
    std::unique_ptr<IFile> g(fs->open("/kiv-test/hint", O_RDONLY));
    EXPECT_EQ(0, g->pread(buf, 16, 100));
}

TEST_P(KivFs, UnlinkMkdirOpendir) {
    ASSERT_EQ(0, put("/kiv-test/ls/a", "1"));
    ASSERT_EQ(0, put("/kiv-test/ls/b", "22"));
    ASSERT_EQ(0, put("/kiv-test/ls/sub/c", "333"));
    ASSERT_EQ(0, fs->mkdir("/kiv-test/ls/made", 0755));
    struct stat st;
    ASSERT_EQ(0, fs->stat("/kiv-test/ls/made/", &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ((std::set<std::string>{".", "..", "a", "b", "sub", "made"}), names("/kiv-test/ls"));

    std::unique_ptr<zentho::fs::DIR> d(fs->opendir("/kiv-test/ls/"));
    ASSERT_TRUE(d);
    auto& entries = static_cast<StatDir*>(d.get())->entries();
    for (auto& e : entries) {
        if (std::string(e.d.d_name) == "b") {
            EXPECT_EQ(DT_REG, e.d.d_type);
            EXPECT_EQ(2, e.size);
        }
        if (std::string(e.d.d_name) == "sub") {
            EXPECT_EQ(DT_DIR, e.d.d_type);
        }
    }
    d->rewinddir();
    EXPECT_STREQ(".", d->readdir()->d_name);

    ASSERT_EQ(0, fs->unlink("/kiv-test/ls/a"));
    EXPECT_EQ(-1, fs->stat("/kiv-test/ls/a", &st));
    EXPECT_EQ(ENOENT, errno);
}

TEST_P(KivFs, ListObjectsPagesWithAndWithoutDelimiter) {
    for (int i = 0; i < 25; i++) ASSERT_EQ(0, put("/kiv-test/pg/k" + std::to_string(100 + i), "v"));
    ASSERT_EQ(0, put("/kiv-test/pg/d/x", "v"));
    struct Ctx {
        std::vector<std::string> keys;
    };
    auto cb = [](void* ctx, size_t len, const char* key, int64_t, time_t, bool) -> int {
        static_cast<Ctx*>(ctx)->keys.emplace_back(key, len);
        return 0;
    };
    for (bool recursive : {true, false}) {
        Ctx ctx;
        std::string token;
        int pages = 0;
        do {
            ASSERT_EQ(0, fs->list_objects("kiv-test", "pg/", &token, cb, &ctx, 10, recursive));
            pages++;
        } while (!token.empty() && pages < 10);
        EXPECT_EQ(recursive ? 26u : 25u, ctx.keys.size());
        EXPECT_GE(pages, 3);
        // "pg/d/" sorts first: an object when recursive, a common prefix otherwise
        EXPECT_EQ(recursive ? "pg/d/x" : "pg/k100", ctx.keys.front());
    }
    // a failing callback stops the listing
    auto stop = [](void*, size_t, const char*, int64_t, time_t, bool) -> int { return -1; };
    EXPECT_EQ(-1, fs->list_objects("kiv-test", "pg/", nullptr, stop, nullptr, 10, true));
}

// A listing body may be as long as 16 MiB and no longer, whatever its framing;
// a longer one fails at once, without being asked for again.
TEST_P(KivFs, ListingBodyLimit) {
    const size_t limit = 0x1000000;
    const std::string page = "<ListBucketResult><Contents><Key>big/k</Key><Size>1</Size></Contents></ListBucketResult>";
    struct Case {
        size_t size;
        bool chunked;
        int ret;
    } cases[] = {{limit, false, 0}, {limit + 1, false, -1}, {limit, true, 0}, {limit + 1, true, -1}};
    for (auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + (c.chunked ? " chunked" : ""));
        // white space after the root pads the page to the size
        std::string body = page + std::string(c.size - page.size(), ' ');
        store->clear_rules();
        rule(R"({"op":"ListObjectsV2","status":200,"count":4,"chunked":)" + std::string(c.chunked ? "true" : "false") +
             R"(,"chunk_size":1048576,"body":")" + body + R"("})");
        reset_counters();
        std::vector<std::string> keys;
        auto cb = [](void* ctx, size_t len, const char* key, int64_t, time_t, bool) -> int {
            static_cast<std::vector<std::string>*>(ctx)->emplace_back(key, len);
            return 0;
        };
        std::string token;
        LogCapture log;
        errno = 0;
        EXPECT_EQ(c.ret, fs->list_objects("kiv-test", "big/", &token, cb, &keys, 1000, true));
        EXPECT_EQ(1, count("ListObjectsV2"));
        if (c.ret == 0) {
            EXPECT_EQ(std::vector<std::string>{"big/k"}, keys);
        } else {
            EXPECT_EQ(EINVAL, errno);
            EXPECT_TRUE(keys.empty());
            EXPECT_TRUE(log.contains("xml length limit excceed"));
        }
    }
}

TEST_P(KivFs, RmdirAndRenameOfALargePrefix) {
    // many keys are made by server-side copies of one object
    ASSERT_EQ(0, put("/kiv-test/big/seed", "s"));
    std::string long_name(300, 'L');
    for (int i = 0; i < 2499; i++) {
        std::string key = i == 0 ? "big/" + long_name : "big/n" + std::to_string(i);
        ASSERT_EQ(0, copy("kiv-test", key, "/kiv-test/big/seed"));
    }
    reset_counters();
    ASSERT_EQ(0, fs->rename("/kiv-test/big", "/kiv-test/moved"));
    EXPECT_EQ(3, count("DeleteMultipleObjects"));
    struct stat st;
    EXPECT_EQ(-1, fs->stat("/kiv-test/big", &st));
    // the 300-byte key was moved whole, though its entry name holds 255 bytes
    ASSERT_EQ(0, fs->stat(("/kiv-test/moved/" + long_name).c_str(), &st));
    EXPECT_EQ("s", get("/kiv-test/moved/seed"));

    reset_counters();
    ASSERT_EQ(0, fs->rmdir("/kiv-test/moved"));
    EXPECT_EQ(3, count("DeleteMultipleObjects"));
    EXPECT_EQ(-1, fs->stat("/kiv-test/moved", &st));
    EXPECT_EQ(ENOENT, errno);

    reset_counters();
    EXPECT_EQ(-1, fs->rmdir("/kiv-test"));
    EXPECT_EQ(EPERM, errno);
    EXPECT_EQ(0, count("total"));
}

// A copy and a quiet multi-delete report failures inside a 200 answer: neither may pass for done.
TEST_P(KivFs, FailuresInsideSuccessfulAnswers) {
    ASSERT_EQ(0, put("/kiv-test/ok/a", "a"));
    rule(R"({"op":"PutObject","key":"ok/b","status":200,"count":10,)"
         R"("body":"<Error><Code>InternalError</Code><Message>copy failed</Message></Error>"})");
    errno = 0;
    EXPECT_EQ(-1, fs->rename("/kiv-test/ok/a", "/kiv-test/ok/b"));
    EXPECT_EQ(EIO, errno);
    struct stat st;
    EXPECT_EQ(0, fs->stat("/kiv-test/ok/a", &st));  // the source stays
    store->clear_rules();

    ASSERT_EQ(0, put("/kiv-test/ok/d/x", "x"));
    rule(R"({"op":"DeleteMultipleObjects","status":200,"count":1,"body":"<DeleteResult><Error><Key>ok/d/x</Key>)"
         R"(<Code>AccessDenied</Code><Message>Access Denied</Message></Error></DeleteResult>"})");
    errno = 0;
    EXPECT_EQ(-1, fs->rmdir("/kiv-test/ok/d"));
    EXPECT_EQ(EPERM, errno);
}

TEST_P(KivFs, OddKeysRoundTripAndDeleteExactly) {
    const std::vector<std::string> keys = {
        "odd/with space", "odd/caf\xc3\xa9", "odd/a+b", "odd/100%", "odd/x&y", "odd/p/q",
        "odd/x</Key></Object><Object><Key>odd/keep", "odd/<lt>",
    };
    for (auto& k : keys) ASSERT_EQ(0, put("/kiv-test/" + k, "v:" + k)) << k;
    ASSERT_EQ(0, put("/kiv-test-2/odd/keep", "other bucket"));
    for (auto& k : keys) EXPECT_EQ("v:" + k, get("/kiv-test/" + k)) << k;

    // a file renamed within the odd names, then the whole prefix removed
    ASSERT_EQ(0, fs->rename("/kiv-test/odd/x&y", "/kiv-test/odd/x&y moved"));
    EXPECT_EQ("v:odd/x&y", get("/kiv-test/odd/x&y moved"));
    ASSERT_EQ(0, put("/kiv-test/odd-keep", "kept"));
    // unescaped, this key would also name "odd/x" and "odd/keep": only it goes
    ASSERT_EQ(0, put("/kiv-test/odd/x", "x"));
    ASSERT_EQ(0, put("/kiv-test/odd/keep", "k"));
    std::vector<DirEntry> one(1);
    one[0].key = "x</Key></Object><Object><Key>odd/keep";
    ASSERT_EQ(0, fs->delete_multiple_objects("kiv-test", "odd", one));
    struct stat st;
    EXPECT_EQ(-1, fs->stat("/kiv-test/odd/x</Key></Object><Object><Key>odd/keep", &st));
    EXPECT_EQ(0, fs->stat("/kiv-test/odd/x", &st));
    EXPECT_EQ(0, fs->stat("/kiv-test/odd/keep", &st));
    ASSERT_EQ(0, fs->rmdir("/kiv-test/odd"));
    EXPECT_EQ(-1, fs->stat("/kiv-test/odd", &st));
    EXPECT_EQ("kept", get("/kiv-test/odd-keep"));
    EXPECT_EQ("other bucket", get("/kiv-test-2/odd/keep"));
}

TEST_P(KivFs, RetryPolicyAndStatusMapping) {
    ASSERT_EQ(0, put("/kiv-test/r/obj", "payload"));
    struct Case {
        const char* name;
        std::string rule;
        ssize_t result;
        int err;
        int attempts;
    } cases[] = {
        {"404 not retried", R"({"op":"GetObject","key":"r/obj","status":404,"code":"NoSuchKey"})", -1, ENOENT, 1},
        {"three 500 then 200", R"({"op":"GetObject","key":"r/obj","status":500,"count":3})", 7, 0, 4},
        {"four 500", R"({"op":"GetObject","key":"r/obj","status":500,"count":4})", -1, EIO, 4},
        {"403", R"({"op":"GetObject","key":"r/obj","status":403,"code":"AccessDenied"})", -1, EPERM, 1},
        {"400", R"({"op":"GetObject","key":"r/obj","status":400,"code":"InvalidArgument"})", -1, EINVAL, 1},
    };
    // the dialect's "slow down" answer is retried past the limit; the other
    // dialect's is an ordinary server error
    std::string slow = s3() ? "SlowDown" : "QpsLimitExceeded", other = s3() ? "QpsLimitExceeded" : "SlowDown";
    std::vector<Case> all(std::begin(cases), std::end(cases));
    all.push_back({"slow down retried past the limit",
                   R"({"op":"GetObject","key":"r/obj","status":503,"count":5,"code":")" + slow + "\"}", 7, 0, 6});
    // an error body is read whatever its framing
    all.push_back({"slow down in chunked bodies",
                   R"({"op":"GetObject","key":"r/obj","status":503,"count":5,"chunked":true,"chunk_size":7,"code":")" +
                       slow + "\"}",
                   7, 0, 6});
    all.push_back({"the other dialect's slow down is a server error",
                   R"({"op":"GetObject","key":"r/obj","status":503,"count":5,"code":")" + other + "\"}", -1, EIO, 4});
    for (auto& k : all) {
        store->clear_rules();
        rule(k.rule);
        reset_counters();
        std::unique_ptr<IFile> f(fs->open("/kiv-test/r/obj", O_RDONLY));
        char buf[16];
        errno = 0;
        uint64_t t0 = zentho::update_now();
        EXPECT_EQ(k.result, f->pread(buf, sizeof(buf), 0)) << k.name;
        uint64_t took = zentho::update_now() - t0;
        if (k.result < 0) { EXPECT_EQ(k.err, errno) << k.name; }
        EXPECT_EQ(k.attempts, count("GetObject")) << k.name;
        // back-off 20, 40, 80 ms (and 160, 200 for the QPS case) between attempts
        if (k.attempts == 4) { EXPECT_GE(took, 140000u) << k.name; }
        if (k.attempts == 6) { EXPECT_GE(took, 500000u) << k.name; }
    }
}

TEST_P(KivFs, FsLevelCalls) {
    struct statfs sfs;
    ASSERT_EQ(0, fs->statfs("/kiv-test", &sfs));
    EXPECT_EQ(0xE32DF01A, (unsigned long)sfs.f_type);
    struct statvfs svfs;
    ASSERT_EQ(0, fs->statvfs("/kiv-test", &svfs));
    EXPECT_EQ(4096u, svfs.f_bsize);
    EXPECT_EQ(0x180000000000ULL, svfs.f_bavail);
    EXPECT_EQ(255u, svfs.f_namemax);
    std::vector<std::pair<const char*, std::function<int()>>> unsupported = {
        {"symlink", [&] { return fs->symlink("/a", "/b"); }},
        {"readlink", [&] { char b[4]; return int(fs->readlink("/a", b, 4)); }},
        {"link", [&] { return fs->link("/a", "/b"); }},
        {"chmod", [&] { return fs->chmod("/a", 0); }},
        {"chown", [&] { return fs->chown("/a", 0, 0); }},
        {"truncate", [&] { return fs->truncate("/a", 0); }},
        {"utime", [&] { return fs->utime("/a", nullptr); }},
        {"mknod", [&] { return fs->mknod("/a", 0, 0); }},
        {"syncfs", [&] { return fs->syncfs(); }},
        {"creat", [&] { return fs->creat("/a", 0) ? 0 : -1; }},
    };
    for (auto& [name, call] : unsupported) {
        errno = 0;
        EXPECT_EQ(-1, call()) << name;
        EXPECT_EQ(ENOSYS, errno) << name;
    }
}

TEST_P(KivFs, Https) {
    setenv("SSL_CERT_FILE", store->ca_file.c_str(), 1);
    kivFs_v2 tls("https://kiv-local.kivstore.test:" + std::to_string(store->https_port), &creds, 10000000);
    std::string data = pattern(70000, 9);
    {
        std::unique_ptr<IFile> f(tls.open("/kiv-test/tls/obj", O_CREAT | O_WRONLY));
        ASSERT_TRUE(f);
        ASSERT_EQ(ssize_t(data.size()), f->write(data.data(), data.size()));
        ASSERT_EQ(0, f->close());
    }
    std::unique_ptr<IFile> f(tls.open("/kiv-test/tls/obj", O_RDONLY));
    std::string out(data.size(), 0);
    ASSERT_EQ(ssize_t(data.size()), f->pread(out.data(), out.size(), 0));
    EXPECT_EQ(data, out);
    struct stat st;
    ASSERT_EQ(0, tls.stat("/kiv-test/tls", &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// The connection id the store saw for the latest request of the journal.
static int last_conn(const std::string& journal) {
    auto p = journal.rfind("\"conn\":");
    return p == std::string::npos ? -1 : kivstore::json_int(journal, "conn", p);
}

TEST_P(KivFs, ResetInsideTheBodyFailsTheReadAndDropsTheConnection) {
    std::string data = pattern(300000, 5);
    ASSERT_EQ(0, put("/kiv-test/rst/obj", data));
    for (int after : {0, 1000, 299999}) {
        SCOPED_TRACE(after);
        std::unique_ptr<IFile> f(fs->open("/kiv-test/rst/obj", O_RDONLY));
        std::string out(data.size(), 0);
        // a warm pooled connection first, so that the broken one would be the pool's
        ASSERT_EQ(10, f->pread(out.data(), 10, 0));
        rule(R"({"op":"GetObject","key":"rst/obj","reset_after":)" + std::to_string(after) + "}");
        reset_counters();
        errno = 0;
        EXPECT_EQ(-1, f->pread(out.data(), out.size(), 0));
        EXPECT_NE(0, errno);
        EXPECT_EQ(1, count("GetObject"));
        int broken = last_conn(store->requests());
        ASSERT_GT(broken, 0);

        LogCapture log(zentho::ALOG_WARN);
        reset_counters();
        ASSERT_EQ(ssize_t(data.size()), f->pread(out.data(), out.size(), 0));
        EXPECT_TRUE(out == data);
        // one request, on another connection, and no failed attempt on the broken one
        EXPECT_EQ(1, count("GetObject"));
        EXPECT_NE(broken, last_conn(store->requests()));
        EXPECT_EQ("", log.text());
    }
}

int main(int argc, char** argv) { return kivstore::test_main(argc, argv); }

// A quiet multi-object delete answers 200 and lists only the keys it did not
// delete: those fail the call, naming the key; a key already gone does not.
TEST_P(KivFs, DeleteKeysReportsKeysTheStoreKept) {
    auto answer = [](const std::string& errors) {
        return R"({"op":"DeleteMultipleObjects","status":200,"count":1,"body":"<?xml version=\"1.0\"?>)"
               R"(<DeleteResult>)" + errors + R"(</DeleteResult>"})";
    };
    auto error = [](const char* key, const char* code) {
        return std::string("<Error><Key>") + key + "</Key><Code>" + code + "</Code><Message>m</Message></Error>";
    };
    struct Case {
        const char* name;
        std::string rule;  // empty: the store's own answer
        int ret;
        int err;
        const char* failed;
        bool deleted;  // the store itself acted (no rule took the request)
    } cases[] = {
        {"all deleted", "", 0, 0, "", true},
        {"refused key", answer(error("dk/b", "AccessDenied")), -1, EPERM, "dk/b", false},
        {"other error", answer(error("dk/c", "InternalError")), -1, EIO, "dk/c", false},
        {"already gone", answer(error("dk/a", "NoSuchKey")), 0, 0, "", false},
        {"not a delete result", R"({"op":"DeleteMultipleObjects","status":200,"count":1,"body":"<Other/>"})", -1,
         EIO, "dk/a", false},
    };
    const std::vector<std::string> keys = {"dk/a", "dk/b", "dk/c"};
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto& k : keys) ASSERT_EQ(0, put("/kiv-test/" + k, "v"));
        store->clear_rules();
        if (!c.rule.empty()) rule(c.rule);
        std::string failed;
        errno = 0;
        EXPECT_EQ(c.ret, fs->delete_keys("kiv-test", keys, &failed));
        if (c.ret < 0) {
            EXPECT_EQ(c.err, errno);
            EXPECT_EQ(c.failed, failed);
        }
        struct stat st;
        EXPECT_EQ(c.deleted ? -1 : 0, fs->stat("/kiv-test/dk/b", &st));
    }
    // a name no request can carry fails before any request
    store->clear_rules();
    reset_counters();
    std::string failed;
    EXPECT_EQ(-1, fs->delete_keys("kiv-test", {"dk/a", ""}, &failed));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ("", failed);
    EXPECT_EQ(0, count("total"));
}

// Ranged reads as servers answer them: the Content-Range of any 2xx answer says
// which bytes came (rclone answers a range with 200), and a piece shorter than
// asked, where the object goes on, is asked on from where it ended.
TEST_P(KivFs, RangedReadsTakeTheRangeTheAnswerNames) {
    const std::string data = pattern(10000, 7);
    ASSERT_EQ(0, put("/kiv-test/cr/obj", data));
    struct Case {
        const char* name;
        std::string rule;
        int64_t offset, length;
        int gets;  // requests the read takes
        int err;   // 0: the bytes asked for
    } cases[] = {
        {"200 with Content-Range", R"({"op":"GetObject","key":"cr/obj","range_status":200,"count":10})", 5000, 1000, 1,
         0},
        {"short 206", R"({"op":"GetObject","key":"cr/obj","serve_range":"3000-3499"})", 3000, 3000, 2, 0},
        {"short 200 with Content-Range", R"({"op":"GetObject","key":"cr/obj","serve_range":"3000-3099","range_status":200})",
         3000, 3000, 2, 0},
        {"a piece from before the offset", R"({"op":"GetObject","key":"cr/obj","serve_range":"2000-3999"})", 3000, 3000, 2,
         0},
        {"pieces to the end of the object", R"({"op":"GetObject","key":"cr/obj","serve_range":"9000-9499","count":1})",
         9000, 4000, 2, 0},
        {"a range that starts after the offset", R"({"op":"GetObject","key":"cr/obj","serve_range":"3500-3999"})", 3000,
         1000, 1, EIO},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        store->clear_rules();
        rule(c.rule);
        reset_counters();
        std::unique_ptr<IFile> f(fs->open("/kiv-test/cr/obj", O_RDONLY));
        std::string out(size_t(c.length), 0);
        errno = 0;
        ssize_t n = f->pread(out.data(), out.size(), c.offset);
        int64_t want = std::min<int64_t>(c.length, int64_t(data.size()) - c.offset);
        if (c.err) {
            EXPECT_EQ(-1, n);
            EXPECT_EQ(c.err, errno);
        } else {
            ASSERT_EQ(want, n);
            EXPECT_TRUE(out.substr(0, size_t(want)) == data.substr(size_t(c.offset), size_t(want)));
        }
        EXPECT_EQ(c.gets, count("GetObject"));
    }
    store->clear_rules();
}

// An empty object costs one request at most, and none once its size is known;
// a range past the end is answered once, not asked again.
TEST_P(KivFs, EmptyObjectsAndRangesPastTheEnd) {
    ASSERT_EQ(0, put("/kiv-test/e/empty", ""));
    ASSERT_EQ(0, put("/kiv-test/e/ten", "0123456789"));
    char buf[4096];
    struct stat st;
    {
        SCOPED_TRACE("size unknown");
        LogCapture log(zentho::ALOG_WARN);
        reset_counters();
        std::unique_ptr<IFile> f(fs->open("/kiv-test/e/empty", O_RDONLY));
        EXPECT_EQ(0, f->pread(buf, sizeof(buf), 0));
        ASSERT_EQ(0, f->fstat(&st));  // the answer told the size
        EXPECT_EQ(0, st.st_size);
        EXPECT_EQ(0, f->pread(buf, sizeof(buf), 0));
        EXPECT_EQ(1, count("total")) << store->requests();
        EXPECT_EQ("", log.text());
    }
    {
        SCOPED_TRACE("size stated first");
        reset_counters();
        std::unique_ptr<IFile> f(fs->open("/kiv-test/e/empty", O_RDONLY));
        ASSERT_EQ(0, f->fstat(&st));
        EXPECT_EQ(0, st.st_size);
        EXPECT_EQ(0, f->pread(buf, sizeof(buf), 0));
        EXPECT_EQ(1, count("total")) << store->requests();
    }
    {
        SCOPED_TRACE("past the end of a known size");
        reset_counters();
        std::unique_ptr<IFile> f(fs->open("/kiv-test/e/ten", O_RDONLY));
        EXPECT_EQ(10, f->pread(buf, sizeof(buf), 0));
        EXPECT_EQ(0, f->pread(buf, sizeof(buf), 10));
        EXPECT_EQ(1, count("total")) << store->requests();
    }
}

// An object replaced after its size was read is never read as a mix of the two
// or cut at the old size: the read fails with ESTALE naming the object, whether
// the store honours If-Match or ignores it.
TEST_P(KivFs, ObjectReplacedAfterItsSizeWasReadFailsStale) {
    for (bool ignores : {false, true}) {
        SCOPED_TRACE(ignores ? "store ignores If-Match" : "store honours If-Match");
        const std::string old_data = pattern(8000, 1), new_data = pattern(16384, 2);
        ASSERT_EQ(0, put("/kiv-test/st/obj", old_data));
        std::unique_ptr<IFile> f(fs->open("/kiv-test/st/obj", O_RDONLY));
        struct stat st;
        ASSERT_EQ(0, f->fstat(&st));
        ASSERT_EQ(8000, st.st_size);
        ASSERT_EQ(0, put("/kiv-test/st/obj", new_data));
        store->clear_rules();
        if (ignores) rule(R"({"op":"GetObject","key":"st/obj","ignore_conditions":true,"count":10})");
        std::string out(8000, 0);
        errno = 0;
        EXPECT_EQ(-1, f->pread(out.data(), out.size(), 0));
        EXPECT_EQ(ESTALE, errno);
        EXPECT_NE(std::string::npos, zentho::error_detail(ESTALE).find("kiv://kiv-test/st/obj"))
            << zentho::error_detail(ESTALE);
    }
    store->clear_rules();
}

// A bucket in another region is answered with a redirect the client cannot
// follow (its signature is for this endpoint): one request, and an error that
// says where the bucket is and which region to configure.
TEST_P(KivFs, PermanentRedirectNamesTheRegionToConfigure) {
    if (!s3()) GTEST_SKIP() << "an S3 answer";
    ASSERT_EQ(0, put("/kiv-test/pr/obj", "data"));
    rule(R"({"status":301,"count":100,"headers":{"x-amz-bucket-region":"eu-west-1"},"body":)"
         R"("<Error><Code>PermanentRedirect</Code><Message>The bucket you are attempting to access must be )"
         R"(addressed using the specified endpoint.</Message><Endpoint>kiv-test.s3.eu-west-1.example</Endpoint>)"
         R"(<Bucket>kiv-test</Bucket></Error>"})");
    struct Case {
        const char* name;
        std::function<int()> call;
        bool has_body;
    } cases[] = {
        {"read",
         [&] {
             std::unique_ptr<IFile> f(fs->open("/kiv-test/pr/obj", O_RDONLY));
             char buf[8];
             return int(f->pread(buf, sizeof(buf), 0));
         },
         true},
        {"stat",
         [&] {
             struct stat st;
             return fs->stat("/kiv-test/pr/obj", &st);
         },
         false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_counters();
        errno = 0;
        EXPECT_EQ(-1, c.call());
        EXPECT_EQ(EINVAL, errno);
        std::string detail = zentho::error_detail(EINVAL);
        EXPECT_EQ(1, count("total")) << store->requests();
        EXPECT_NE(std::string::npos, detail.find("HTTP 301")) << detail;
        EXPECT_NE(std::string::npos, detail.find("configure \"region\": \"eu-west-1\"")) << detail;
        if (c.has_body) {
            EXPECT_NE(std::string::npos, detail.find("PermanentRedirect")) << detail;
            EXPECT_NE(std::string::npos, detail.find("kiv-test.s3.eu-west-1.example")) << detail;
        }
    }
    store->clear_rules();
}

// Retries are bounded in attempts and in time, a store that keeps asking to
// slow down included; the failure names the last status and code; and every
// attempt is signed when it goes, not re-sent as first signed.
TEST_P(KivFs, RetryBudgetBoundsEveryAnswerAndSignsEachAttempt) {
    ASSERT_EQ(0, put("/kiv-test/rb/obj", "payload"));
    std::string slow = s3() ? "SlowDown" : "QpsLimitExceeded";
    struct Case {
        const char* name;
        RetryOptions retry;
        std::string rule;
        int min_gets, max_gets;
        std::string detail;  // in the failure's detail
    } cases[] = {
        {"slow down until the time is spent", {.max_attempts = 4, .max_time_us = 1000000},
         R"({"op":"GetObject","key":"rb/obj","status":503,"count":40,"code":")" + slow + "\"}", 3, 20,
         "HTTP 503, Code: " + slow},
        {"server errors until the attempts are spent", {.max_attempts = 2, .max_time_us = 60000000},
         R"({"op":"GetObject","key":"rb/obj","status":500,"count":3,"code":"InternalError"})", 2, 2,
         "HTTP 500, Code: InternalError"},
        {"no time for a retry", {.max_attempts = 4, .max_time_us = 0},
         R"({"op":"GetObject","key":"rb/obj","status":500,"count":3,"code":"InternalError"})", 1, 1,
         "HTTP 500, Code: InternalError"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        store->clear_rules();
        rule(c.rule);
        reset_counters();
        fs->set_retry(c.retry);
        std::unique_ptr<IFile> f(fs->open("/kiv-test/rb/obj", O_RDONLY));
        char buf[16];
        errno = 0;
        uint64_t t0 = zentho::update_now();
        EXPECT_EQ(-1, f->pread(buf, sizeof(buf), 0));
        uint64_t took = zentho::update_now() - t0;
        EXPECT_EQ(EIO, errno);
        EXPECT_NE(std::string::npos, zentho::error_detail(EIO).find(c.detail)) << zentho::error_detail(EIO);
        EXPECT_GE(count("GetObject"), c.min_gets);
        EXPECT_LE(count("GetObject"), c.max_gets);
        EXPECT_LT(took, c.retry.max_time_us + 2000000);
    }
    store->clear_rules();
    fs->set_retry({});

    // the first answer comes a second later: the attempt after it carries a later date
    rule(R"({"op":"GetObject","key":"rb/obj","status":503,"count":1,"delay_ms":1100,"code":")" + slow + "\"}");
    reset_counters();
    std::unique_ptr<IFile> f(fs->open("/kiv-test/rb/obj", O_RDONLY));
    char buf[16];
    ASSERT_EQ(7, f->pread(buf, sizeof(buf), 0));
    std::string journal = store->requests(), header = s3() ? "\"x-amz-date\": \"" : "\"x-kiv-date\": \"";
    std::vector<std::string> dates;
    for (size_t p = journal.find(header); p != std::string::npos; p = journal.find(header, p + 1))
        dates.push_back(journal.substr(p + header.size(), 16));
    ASSERT_EQ(2u, dates.size()) << journal;
    EXPECT_LT(dates[0], dates[1]);
}

namespace {
// The range [offset, offset + count) through a streamed reader, taken in
// pieces of 4096 bytes; -1 with errno when opening or a read failed.
int stream_range(IFile* f, off_t offset, uint64_t count, std::string& out) {
    auto* streaming = dynamic_cast<zentho::fs::IRangeStreaming*>(f);
    if (!streaming) return -1;
    std::unique_ptr<zentho::fs::IRangeReader> reader(streaming->open_range(offset, count));
    if (!reader) return -1;
    out.clear();
    char buf[4096];
    for (;;) {
        ssize_t r = reader->read(buf, sizeof(buf));
        if (r < 0) return -1;
        if (r == 0) return 0;
        out.append(buf, size_t(r));
    }
}

// The first byte of each GetObject request's Range, in the journal's order.
std::vector<int64_t> range_starts(const std::string& journal) {
    std::vector<int64_t> out;
    for (size_t p = journal.find("bytes="); p != std::string::npos; p = journal.find("bytes=", p + 1))
        out.push_back(strtoll(journal.c_str() + p + 6, nullptr, 10));
    return out;
}
}  // namespace

// A streamed range is one request, taken as it arrives. A body cut inside it,
// or an answer that holds less, is asked on from the byte where it stopped; an
// answer holding more is read to the range's end; one that starts elsewhere
// fails (EIO), as a cut that keeps coming does, with the last cause.
TEST_P(KivFs, StreamedRangesAskOnWhereTheyStopped) {
    const std::string data = pattern(300000, 9);
    ASSERT_EQ(0, put("/kiv-test/sr/obj", data));
    const off_t offset = 10000;
    const uint64_t length = 250000;
    const std::string want = data.substr(size_t(offset), length);
    struct Case {
        const char* name;
        std::string rule;
        int min_gets, max_gets;
        int err;  // 0: the range's bytes
    } cases[] = {
        {"one answer", "", 1, 1, 0},
        {"cut in the body", R"({"op":"GetObject","key":"sr/obj","reset_after":100000})", 2, 2, 0},
        {"chunked", R"({"op":"GetObject","key":"sr/obj","chunked":true,"chunk_size":7000})", 1, 1, 0},
        {"fewer bytes than asked", R"({"op":"GetObject","key":"sr/obj","serve_range":"10000-59999"})", 2, 2, 0},
        {"more bytes than asked", R"({"op":"GetObject","key":"sr/obj","serve_range":"0-299999"})", 1, 1, 0},
        {"the whole object", R"({"op":"GetObject","key":"sr/obj","ignore_range":true})", 1, 1, 0},
        {"another range", R"({"op":"GetObject","key":"sr/obj","serve_range":"20000-29999"})", 1, 1, EIO},
        {"cut again and again", R"({"op":"GetObject","key":"sr/obj","reset_after":0,"count":100})", 4, 16,
         ECONNRESET},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        store->clear_rules();
        std::unique_ptr<IFile> f(fs->open("/kiv-test/sr/obj", O_RDONLY));
        if (!c.rule.empty()) rule(c.rule);
        reset_counters();
        std::string out;
        errno = 0;
        int r = stream_range(f.get(), offset, length, out);
        int gets = count("GetObject");
        EXPECT_LE(c.min_gets, gets);
        EXPECT_GE(c.max_gets, gets);
        if (c.err) {
            EXPECT_EQ(-1, r);
            EXPECT_EQ(c.err, errno);
            continue;
        }
        ASSERT_EQ(0, r) << errno;
        EXPECT_TRUE(out == want) << out.size();
        auto starts = range_starts(store->requests());
        ASSERT_EQ(size_t(gets), starts.size());
        EXPECT_EQ(offset, starts[0]);
        // on from where the first answer stopped: never again from the start, never past it
        if (gets == 2) {
            EXPECT_TRUE(starts[1] > offset && starts[1] <= 110000) << starts[1];
        }
    }
    store->clear_rules();
}

// A streamed range asks for the version first read: one replaced since fails
// ESTALE naming the object, whether the store honours If-Match or ignores it.
TEST_P(KivFs, StreamedRangeOfAReplacedObjectFailsStale) {
    for (bool ignores : {false, true}) {
        SCOPED_TRACE(ignores ? "store ignores If-Match" : "store honours If-Match");
        ASSERT_EQ(0, put("/kiv-test/srs/obj", pattern(8000, 1)));
        std::unique_ptr<IFile> f(fs->open("/kiv-test/srs/obj", O_RDONLY));
        char byte;
        ASSERT_EQ(1, f->pread(&byte, 1, 0));
        ASSERT_EQ(0, put("/kiv-test/srs/obj", pattern(8000, 2)));
        store->clear_rules();
        if (ignores) rule(R"({"op":"GetObject","key":"srs/obj","ignore_conditions":true,"count":10})");
        std::string out;
        errno = 0;
        EXPECT_EQ(-1, stream_range(f.get(), 0, 8000, out));
        EXPECT_EQ(ESTALE, errno);
        EXPECT_NE(std::string::npos, zentho::error_detail(ESTALE).find("kiv://kiv-test/srs/obj"))
            << zentho::error_detail(ESTALE);
    }
    store->clear_rules();
}
