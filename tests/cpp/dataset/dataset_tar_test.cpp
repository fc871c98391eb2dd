// The dataset's tar building blocks without a store: data objects as files,
// and the directory walk into an archive writer.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <set>

#include "dataset/dataset.h"
#include "iterator/kiv_uri.h"
#include "dataset/object_wrap_file.h"
#include "object/object_mem.h"
#include "tar/mem_file.h"
#include "tar/tar_archive.h"
#include "tar/tar_test_support.h"

using namespace tartest;

namespace {

// Copies the bytes into a MemBuffer and wraps them as a memory data object at /b/k whose size is
// the byte count.
IDataObject* memory_object(const std::string& bytes) {
    auto* buf = new MemBuffer(bytes.size());
    memcpy(buf->data, bytes.data(), bytes.size());
    return new_memory_dataobject("/b/k", int64_t(bytes.size()), "", buf, nullptr);
}

}  // namespace

TEST(ObjectWrapFile, ReadsSeeksAndRefusesWhatObjectsCannotDo) {
    std::string bytes = random_bytes(5000, 1);
    ObjectWrapFile f(memory_object(bytes), true);
    char buf[100];
    // A read past the end is cut short: 100 bytes asked at 4950 of 5000 return 50, and a read at
    // 5000 returns 0.
    EXPECT_EQ(f.pread(buf, 100, 4950), 50);
    EXPECT_EQ(std::string(buf, 50), bytes.substr(4950));
    EXPECT_EQ(f.pread(buf, 10, 5000), 0);
    // read continues from the position lseek set, so it returns bytes 10 to 29.
    EXPECT_EQ(f.lseek(10, SEEK_SET), 10);
    EXPECT_EQ(f.read(buf, 20), 20);
    EXPECT_EQ(std::string(buf, 20), bytes.substr(10, 20));
    struct stat st;
    // Preset so the test can show that fstat writes st_size and leaves st_mode alone.
    st.st_mode = 0123;
    ASSERT_EQ(f.fstat(&st), 0);
    EXPECT_EQ(st.st_size, 5000);
    EXPECT_EQ(st.st_mode, 0123u) << "only the size is set";
    // Every write-side operation returns -1.
    struct Refused {
        const char* name;
        int result;
    } refused[] = {
        {"write", int(f.write("x", 1))},   {"pwrite", int(f.pwrite("x", 1, 0))}, {"fsync", f.fsync()},
        {"ftruncate", f.ftruncate(0)},     {"fchmod", f.fchmod(0)},
    };
    for (auto& r : refused) EXPECT_EQ(r.result, -1) << r.name;
    // filesystem returns null with errno ENOSYS.
    errno = 0;
    EXPECT_EQ(f.filesystem(), nullptr);
    EXPECT_EQ(errno, ENOSYS);
    EXPECT_EQ(f.close(), 0);
}

// An error object as a file: its negative size is what fstat reports, and the
// archive writer refuses it before writing anything.
TEST(ObjectWrapFile, ErrorObjectsFailLoudlyAndAreNeverArchived) {
    // pread and close fail with errno set, while fstat succeeds and reports -ENOENT as the size.
    ObjectWrapFile f(new_error_dataobject("/b/gone", ENOENT, "failed to open"), true);
    char buf[8];
    errno = 0;
    EXPECT_EQ(f.pread(buf, 8, 0), -1);
    EXPECT_NE(errno, 0);
    errno = 0;
    EXPECT_EQ(f.close(), -1);
    EXPECT_NE(errno, 0);
    struct stat st;
    ASSERT_EQ(f.fstat(&st), 0);
    EXPECT_EQ(st.st_size, -ENOENT);

    TempDir tmp;
    std::unique_ptr<tar::TarArchive> w(tar::new_tar_archive(open_write(tmp / "a.tar"), open_write(tmp / "a.idx"), true));
    errno = 0;
    // append_regfile refuses the error object with EINVAL and the archive file stays empty.
    EXPECT_EQ(w->append_regfile(&f, "gone"), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(fsys::file_size(tmp / "a.tar"), 0u);
}

TEST(TraverseDirectory, ArchivesRegularFilesOnlyAtAnyDepthAndFollowsNoLink) {
    TempDir tmp;
    std::string src = tmp / "src";
    std::map<std::string, std::string> want;
    auto add = [&](const std::string& rel, const std::string& data) {
        write_file(src + "/" + rel, data);
        want[src + "/" + rel] = data;
    };
    add("a", "alpha");
    add("empty", "");
    add("sub/b", random_bytes(70000, 2));
    // A 200-character file name.
    add("sub/" + std::string(200, 'n'), "long");
    // deeper than PATH_MAX, made one level at a time
    std::string deep = src;
    {
        // Each of the 24 levels is made and opened relative to the previous directory's
        // descriptor, since the full path, over 24 × 201 = 4824 characters, is too long to pass
        // whole; each parent descriptor is closed once its child is open.
        int fd = open(src.c_str(), O_RDONLY | O_DIRECTORY);
        for (int i = 0; i < 24; ++i) {
            std::string part(200, char('a' + i % 26));
            ASSERT_EQ(mkdirat(fd, part.c_str(), 0755), 0);
            int inner = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY);
            close(fd);
            fd = inner;
            deep += "/" + part;
        }
        int leaf = openat(fd, "leaf", O_WRONLY | O_CREAT, 0644);
        ASSERT_EQ(write(leaf, "deep", 4), 4);
        close(leaf);
        close(fd);
        want[deep + "/leaf"] = "deep";
    }
    ASSERT_GT(deep.size(), 4096u);
    // Links to a file, to a directory, to themselves and outside the tree, plus a FIFO: none is in
    // want, so traversal must neither follow links nor archive special files.
    fsys::create_symlink("a", src + "/link-file");
    fsys::create_symlink("sub", src + "/link-dir");
    fsys::create_symlink("loop", src + "/loop");
    fsys::create_symlink("/etc", src + "/sub/outside");
    ASSERT_EQ(mkfifo((src + "/fifo").c_str(), 0644), 0);

    {
        // The writer is scoped so it is finished and destroyed before the archive is read back.
        std::unique_ptr<tar::TarArchive> w(tar::new_tar_archive(open_write(tmp / "t.tar"), open_write(tmp / "t.idx"), true));
        ASSERT_EQ(traverse_directory(src, w.get()), 0);
        ASSERT_EQ(w->finish(), 0);
    }
    std::unique_ptr<tar::TarArchive> r(tar::open_tar_archive(open_read(tmp / "t.tar"), open_read(tmp / "t.idx"), true));
    ASSERT_TRUE(r);
    std::map<std::string, std::string> got;
    // Members are keyed by the full path under src, so names keep the prefix given to
    // traverse_directory.
    for (uint64_t k = 0; k < r->size(); ++k) {
        std::unique_ptr<tar::TarArchiveFile> m(r->open(k));
        ASSERT_TRUE(m);
        std::string data(m->size(), '\0');
        ASSERT_EQ(m->pread(data.data(), data.size(), 0), ssize_t(data.size()));
        got[m->name()] = data;
    }
    // Exact equality: every regular file, the empty and the deep ones included, and nothing else.
    EXPECT_EQ(got, want);
}

namespace {

// A writer output that fails every write.
class FullOut : public MemFile {
public:
    FullOut() : MemFile(nullptr, 0) {}
    ssize_t write(const void*, size_t) override {
        ++writes;
        errno = ENOSPC;
        return -1;
    }
    int writes = 0;
};

}  // namespace

TEST(TraverseDirectory, StopsAtTheFirstFailure) {
    TempDir tmp;
    for (int i = 0; i < 5; ++i) write_file(tmp / ("src/f" + std::to_string(i)), "data");
    // The raw pointer is kept to read the write count after the archive takes ownership; both
    // outputs fail every write.
    auto* out = new FullOut;
    std::unique_ptr<tar::TarArchive> w(tar::new_tar_archive(out, new FullOut, true));
    errno = 0;
    EXPECT_EQ(traverse_directory(tmp / "src", w.get()), -1);
    EXPECT_EQ(errno, ENOSPC);
    // Only one write is attempted: the walk stops at the first failing entry.
    EXPECT_EQ(out->writes, 1) << "nothing after the failed entry";
    // finish also fails after a failed write, and walking a missing directory returns -1.
    EXPECT_EQ(w->finish(), -1);
    EXPECT_EQ(traverse_directory(tmp / "missing", w.get()), -1);
}

TEST(KivUri, BucketKeyAndObjectPath) {
    struct Case {
        const char* uri;
        bool store;
        const char* bucket;
        const char* key;
        const char* path;  // the object path a listed key names
        bool s3 = false;
    } cases[] = {
        {"kiv://b/k/x.tar", true, "b", "k/x.tar", "/b/k/x.tar"},
        // the whole bucket, never an object named like it
        {"kiv://bucket", true, "bucket", "", "/bucket/"},
        {"kiv://b/", true, "b", "", "/b/"},
        {"kiv://", true, "", "", "//"},
        {"kiv://b//k", true, "b", "/k", "/b//k"},
        {"s3://b/k/x.tar", true, "b", "k/x.tar", "/b/k/x.tar", true},
        {"s3://bucket", true, "bucket", "", "/bucket/", true},
        {"s3://", true, "", "", "//", true},
        {"/local/x.tar", false, "", "", "/local/x.tar"},
        {"kivx://b/k", false, "", "", "kivx://b/k"},
        {"kiv:/", false, "", "", "kiv:/"},
        {"s3:/b/k", false, "", "", "s3:/b/k"},
        {"S3://b/k", false, "", "", "S3://b/k"},
        {"s3", false, "", "", "s3"},
    };
    // The object path is "/" + bucket + "/" + key for store URIs, so a bare bucket ends in a
    // slash; other input is returned unchanged.
    for (auto& c : cases) {
        KivUri uri;
        EXPECT_EQ(parse_kiv_uri(c.uri, uri), c.store) << c.uri;
        EXPECT_EQ(is_kiv_uri(c.uri), c.store) << c.uri;
        if (c.store) {
            EXPECT_EQ(uri.bucket, c.bucket) << c.uri;
            EXPECT_EQ(uri.key, c.key) << c.uri;
            EXPECT_EQ(uri.s3, c.s3) << c.uri;
            // an s3:// URI names nothing on a store of the service's own dialect
            EXPECT_EQ(uri_refusal(uri, c.uri, false).empty(), !c.s3) << c.uri;
            // With the flag set to true, both schemes are accepted.
            EXPECT_TRUE(uri_refusal(uri, c.uri, true).empty()) << c.uri;
        }
        EXPECT_EQ(kiv_object_path(c.uri), c.path) << c.uri;
    }
}
