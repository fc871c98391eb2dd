// Archives and index files: the stored layout, members by number and by
// range, the writer's failure reporting, and the index generator.

#include "tar/tar_archive.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <random>

#include "guarded_buffer.h"
#include "tar/crc32c.h"
#include "tar/mem_file.h"
#include "tar/tar_test_support.h"
#include "zentho/thread/executor.h"
#include "zentho/thread/thread.h"

using namespace tartest;
using tar::TarArchive;
using tar::TarArchiveFile;
using zentho::fs::IFile;

namespace {

// Reads a member whole with one pread at offset 0 into a buffer of the member's size. A short or
// failed read is recorded as a test failure and leaves zero bytes at the end of the result, so the
// caller's comparison fails as well.
std::string member_bytes(TarArchiveFile* m) {
    std::string s(m->size(), '\0');
    EXPECT_EQ(m->pread(s.data(), s.size(), 0), ssize_t(s.size()));
    return s;
}

// Writes files (name, bytes) with the archive writer; the writer's finish.
int write_archive(const std::string& tar_path, const std::string& idx_path,
                  const std::vector<std::pair<std::string, std::string>>& files, const TempDir& tmp) {
    // Members are appended in the order of files, so member k of the archive is files[k]. That
    // ordering is what the tests below compare names and bytes against.
    std::unique_ptr<TarArchive> w(tar::new_tar_archive(open_write(tar_path), open_write(idx_path), true));
    for (size_t i = 0; i < files.size(); ++i) {
        // Each file's bytes go to a numbered source file in tmp first, because append_regfile
        // takes an open file rather than a string.
        std::string src = tmp / ("src" + std::to_string(i));
        write_file(src, files[i].second);
        std::unique_ptr<IFile> f(open_read(src));
        EXPECT_EQ(w->append_regfile(f.get(), files[i].first), 0) << files[i].first;
    }
    // The caller checks finish's result; every caller here requires 0 from it.
    return w->finish();
}

// Reads the counts back out of an index image. The number of counts is at byte 28 and the
// compressed length at byte 20, both copied as 8-byte host integers. The zlib stream that starts
// after the 512-byte header is then inflated into that many 32-bit counts. For the two-file
// archive below this gives {0, 2, 3}.
std::vector<uint32_t> index_counts(const std::string& idx) {
    uint64_t num = 0, size = 0;
    memcpy(&num, idx.data() + 28, 8);
    memcpy(&size, idx.data() + 20, 8);
    std::vector<uint32_t> counts(num);
    // The output buffer holds exactly num × 4 bytes, so a stream that inflates to more than that
    // does not return Z_OK, and the EXPECT fails.
    uLongf len = uLongf(num * 4);
    EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(counts.data()), &len,
                         reinterpret_cast<const Bytef*>(idx.data() + 512), uLong(size)),
              Z_OK);
    return counts;
}

// ru_maxrss is the process's peak resident size so far. The difference of two calls therefore
// shows only growth above the earlier peak.
long max_rss_kib() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

}  // namespace

// The check string is hashed by the table method, by the dispatching crc32c and, where the CPU has
// the instruction, by the hardware method; all must give the same stored value. The 1000 zero
// bytes must leave the value at 0 for both the table and hardware methods.
TEST(Crc32c, CheckValuesOfTheStoredVariant) {
    const char* s = "123456789";
    std::string zeros(1000, '\0');
    EXPECT_EQ(tar::crc32c_table(s, 9), 0x58E3FA20u);
    EXPECT_EQ(tar::crc32c(s, 9), 0x58E3FA20u);
    EXPECT_EQ(tar::crc32c_table(zeros.data(), zeros.size()), 0u);
    if (tar::crc32c_hw_available()) {
        EXPECT_EQ(tar::crc32c_hw(s, 9), 0x58E3FA20u);
        EXPECT_EQ(tar::crc32c_hw(zeros.data(), zeros.size()), 0u);
    }
}

// Without the instruction there is nothing to compare against, so the test is skipped rather than
// passed.
TEST(Crc32c, MethodsAgreeOnEveryLengthAlignmentAndSplit) {
    if (!tar::crc32c_hw_available()) GTEST_SKIP() << "no CRC-32C instruction";
    std::string buf = random_bytes(300, 7);
    // Start offsets 0 through 8 cover every remainder modulo 8. For each one, every length that
    // stays within the first 290 bytes is compared between the two methods.
    for (size_t off = 0; off < 9; ++off)
        for (size_t len = 0; off + len <= 290; ++len)
            ASSERT_EQ(tar::crc32c_table(buf.data() + off, len), tar::crc32c_hw(buf.data() + off, len))
                << off << " " << len;
    uint32_t whole = tar::crc32c(buf.data(), buf.size());
    // Every 13 bytes the buffer is split in two. The hardware CRC of the prefix is passed as the
    // starting value of the table CRC of the rest, and the result must equal the one-shot CRC. For
    // example, cut 26 hashes bytes 0..25 one way and 26..299 the other. This shows that the third
    // argument continues a running value.
    for (size_t cut = 0; cut <= buf.size(); cut += 13)
        ASSERT_EQ(tar::crc32c_table(buf.data() + cut, buf.size() - cut, tar::crc32c_hw(buf.data(), cut)), whole);
}

// Member a (100 bytes) takes a header block and one data block. Member b (600 bytes) takes a
// header and two data blocks. With two zero end blocks the archive is (2 + 3 + 2) × 512 = 3584
// bytes. The counts are {0, 2, 3}: no blocks in front of the first member, then each member's span
// in blocks.
TEST(TarArchive, TwoFilesGiveTheDocumentedLayout) {
    TempDir tmp;
    std::string a(100, 'a'), b = random_bytes(600, 1);
    ASSERT_EQ(write_archive(tmp / "x.tar", tmp / "x.idx", {{"a", a}, {"b", b}}, tmp), 0);
    EXPECT_EQ(read_file(tmp / "x.tar").size(), 3584u);
    std::string idx = read_file(tmp / "x.idx");
    ASSERT_GT(idx.size(), 512u);
    // The leading bytes are compared with an explicit length of 12 because the expected string
    // holds embedded zeros.
    EXPECT_EQ(idx.substr(0, 12), std::string("TarIdx\0\0\1\0\1\6", 12));
    EXPECT_EQ(index_counts(idx), (std::vector<uint32_t>{0, 2, 3}));
    uint64_t size = 0;
    memcpy(&size, idx.data() + 20, 8);
    // The index is the 512-byte header followed by exactly index_size bytes of compressed counts,
    // with nothing after them.
    EXPECT_EQ(idx.size(), 512 + size);
    uint32_t crc, hcrc;
    // The data CRC at byte 36 covers the compressed bytes. The header CRC at byte 508 covers the
    // whole header with its own four bytes taken as zero, which the copy h reproduces before
    // hashing.
    memcpy(&crc, idx.data() + 36, 4);
    memcpy(&hcrc, idx.data() + 508, 4);
    EXPECT_EQ(crc, tar::crc32c_table(idx.data() + 512, size));
    std::string h = idx.substr(0, 512);
    memset(h.data() + 508, 0, 4);
    EXPECT_EQ(hcrc, tar::crc32c_table(h.data(), 512));
    EXPECT_EQ(h.find_first_not_of('\0', 40), std::string::npos) << "reserved bytes are zero";

    std::unique_ptr<TarArchive> r(tar::open_tar_archive(open_read(tmp / "x.tar"), open_read(tmp / "x.idx"), true));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 2u);
    uint64_t off = 0, len = 0;
    // Member 1 starts after member a's two blocks, at 2 × 512 = 1024. It spans its own three
    // blocks, 1536 bytes, counting its header.
    ASSERT_EQ(r->member_span(1, &off, &len), 0);
    EXPECT_EQ(off, 1024u);
    EXPECT_EQ(len, 1536u);
    std::unique_ptr<TarArchiveFile> m(r->open(1));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->name(), "b");
    EXPECT_EQ(member_bytes(m.get()), b);
    char buf[64];
    // A pread at the member's size returns 0, as at end of file. Asking 64 bytes at 590 returns
    // the 10 bytes left, so reads stop at the member's size and not at the end of its padded span.
    EXPECT_EQ(m->pread(buf, 10, 600), 0);
    EXPECT_EQ(m->pread(buf, 64, 590), 10);
    EXPECT_EQ(std::string(buf, 10), b.substr(590));
    EXPECT_EQ(m->pread(buf, 1, -1), -1);
    // read keeps its own position, which starts at 0 and advances by each read. The preads made
    // before it do not move that position, since the two reads return bytes 0..9.
    EXPECT_EQ(m->read(buf, 5), 5);
    EXPECT_EQ(m->read(buf + 5, 5), 5);
    EXPECT_EQ(std::string(buf, 10), b.substr(0, 10));
    struct stat st;
    ASSERT_EQ(m->fstat(&st), 0);
    EXPECT_EQ(st.st_size, 600);
    errno = 0;
    // A member file is read-only: write fails with ENOSYS, and close does too. The member is
    // released by deleting it, as the unique_ptr does, rather than by closing it.
    EXPECT_EQ(m->write("x", 1), -1);
    EXPECT_EQ(errno, ENOSYS);
    errno = 0;
    EXPECT_EQ(m->close(), -1);
    EXPECT_EQ(errno, ENOSYS);
    errno = 0;
    // Members are numbered 0 to size() - 1. For this two-member archive, index 2 is outside that
    // range and fails with ERANGE.
    EXPECT_EQ(r->open(2), nullptr);
    EXPECT_EQ(errno, ERANGE);
}

TEST(TarArchive, ArchiveWithoutMembersAndAllZeroArchive) {
    TempDir tmp;
    // With no members the writer emits only the two zero end blocks (1024 bytes). Its index holds
    // one count, 0, for the blocks in front of a first member that does not exist.
    ASSERT_EQ(write_archive(tmp / "e.tar", tmp / "e.idx", {}, tmp), 0);
    EXPECT_EQ(read_file(tmp / "e.tar"), std::string(1024, '\0'));
    EXPECT_EQ(index_counts(read_file(tmp / "e.idx")), (std::vector<uint32_t>{0}));
    // what the writer makes of an empty directory opens and walks as empty,
    // with its own index and with one generated for it
    ASSERT_EQ(tar::gen_tar_archive_index(open_read(tmp / "e.tar"), open_write(tmp / "g.idx")), 0);
    // The generator reproduces the writer's index byte for byte even for the empty archive.
    EXPECT_EQ(read_file(tmp / "g.idx"), read_file(tmp / "e.idx"));
    {
        std::unique_ptr<TarArchive> e(tar::open_tar_archive(open_read(tmp / "e.tar"), open_read(tmp / "e.idx"), true));
        ASSERT_TRUE(e) << errno;
        EXPECT_EQ(e->size(), 0u);
        errno = 0;
        EXPECT_EQ(e->open(0), nullptr);
        EXPECT_EQ(errno, ERANGE);
        std::unique_ptr<tar::TarArchiveFileIterator> it(e->iterator(0, 100, nullptr));
        ASSERT_TRUE(it);
        // errno is set to a nonzero value first, so the check below proves that next() cleared it
        // at the end instead of leaving an older value in place.
        errno = EBADF;
        EXPECT_EQ(it->next(), nullptr);
        EXPECT_EQ(errno, 0) << "the end, not a failure";
    }
    // zero blocks with an index that names members: not a tar file
    write_file(tmp / "one.idx", make_index({0, 1}));
    // The index claims one member of one block, but block 0 of e.tar is all zeros. The mismatch is
    // caught when the archive is opened, not later when the member is opened.
    errno = 0;
    EXPECT_EQ(tar::open_tar_archive(open_read(tmp / "e.tar"), open_read(tmp / "one.idx"), true), nullptr);
    EXPECT_EQ(errno, EINVAL);

    // a directory and no regular file: one count, N = 0
    std::string dir_only = make_header("d/", 0, '5') + std::string(1024, '\0');
    // The directory's header block is not a regular file, so the generator counts it among the
    // blocks in front of the first member: one count, 1.
    write_file(tmp / "d.tar", dir_only);
    ASSERT_EQ(tar::gen_tar_archive_index(open_read(tmp / "d.tar"), open_write(tmp / "d.idx")), 0);
    EXPECT_EQ(index_counts(read_file(tmp / "d.idx")), (std::vector<uint32_t>{1}));
    std::unique_ptr<TarArchive> r(tar::open_tar_archive(open_read(tmp / "d.tar"), open_read(tmp / "d.idx"), true));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 0u);
    errno = 0;
    EXPECT_EQ(r->open(0), nullptr);
    EXPECT_EQ(errno, ERANGE);
}

// Keys are stored as given and read back as stored: spellings of one path that
// a normalising reader would fold together stay distinct members.
TEST(TarArchive, NamesReadBackAsWritten) {
    // Nine spellings that a path normaliser would merge into fewer names. They include a trailing
    // slash, absolute and parent-relative paths, and a 133-byte name with a dot segment in the
    // middle.
    TempDir tmp;
    std::vector<std::pair<std::string, std::string>> files = {
        {"p/dot", "1"}, {"p/./dot", "2"}, {"p//dot", "3"}, {"./p/dot", "4"}, {"p/x/../dot", "5"}, {"p/dot/", "6"},
        {"/abs", "7"}, {"../up", "8"}, {std::string(120, 'l') + "/./" + std::string(10, 'm'), "9"},
    };
    ASSERT_EQ(write_archive(tmp / "n.tar", tmp / "n.idx", files, tmp), 0);
    ASSERT_EQ(tar::gen_tar_archive_index(open_read(tmp / "n.tar"), open_write(tmp / "g.idx")), 0);
    // The writer's own index and the generated one must each open the archive with the same
    // members, in writing order.
    for (const char* idx : {"n.idx", "g.idx"}) {
        std::unique_ptr<TarArchive> r(tar::open_tar_archive(open_read(tmp / "n.tar"), open_read(tmp / idx), true));
        ASSERT_TRUE(r);
        ASSERT_EQ(r->size(), files.size());
        for (size_t k = 0; k < files.size(); ++k) {
            std::unique_ptr<TarArchiveFile> m(r->open(k));
            ASSERT_TRUE(m);
            EXPECT_EQ(m->name(), files[k].first);
            EXPECT_EQ(member_bytes(m.get()), files[k].second);
        }
        // The iterator hands out the same members in the same order as opening them by number.
        std::unique_ptr<tar::TarArchiveFileIterator> it(r->iterator(0, files.size(), nullptr));
        for (size_t k = 0; k < files.size(); ++k) {
            std::unique_ptr<TarArchiveFile> m(it->next());
            ASSERT_TRUE(m);
            EXPECT_EQ(m->name(), files[k].first);
        }
    }
}

// The generator over an archive written here reproduces its index exactly.
TEST(TarArchive, GeneratedIndexEqualsTheWritersIndex) {
    // The sizes straddle block boundaries: 0 bytes take only a header, 512 bytes one data block,
    // 513 bytes two. The names of 99, 102 and 304 bytes, and the multibyte UTF-8 one, fall around
    // and past the 100-byte name field of a tar header.
    TempDir tmp;
    std::vector<std::pair<std::string, std::string>> files = {
        {"empty", ""},
        {"one", "1"},
        {"block", std::string(512, 'b')},
        {"block+1", std::string(513, 'c')},
        {std::string(99, 'n'), "ninety-nine"},
        {std::string(100, 'p') + "/x", random_bytes(3000, 2)},
        {"dir/" + std::string(300, 'q'), random_bytes(70000, 3)},
        {"ünï/名前", "unicode"},
    };
    ASSERT_EQ(write_archive(tmp / "w.tar", tmp / "w.idx", files, tmp), 0);
    ASSERT_EQ(tar::gen_tar_archive_index(open_read(tmp / "w.tar"), open_write(tmp / "g.idx")), 0);
    // The two index files must be equal byte for byte, not merely describe the same spans.
    EXPECT_EQ(read_file(tmp / "g.idx"), read_file(tmp / "w.idx"));

    std::unique_ptr<TarArchive> r(tar::open_tar_archive(open_read(tmp / "w.tar"), open_read(tmp / "g.idx"), true));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), files.size());
    for (size_t k = 0; k < files.size(); ++k) {
        std::unique_ptr<TarArchiveFile> m(r->open(k));
        ASSERT_TRUE(m) << k;
        EXPECT_EQ(m->name(), files[k].first);
        EXPECT_EQ(member_bytes(m.get()), files[k].second) << k;
    }
}

TEST(TarArchive, IteratorRangesWithAndWithoutReadAhead) {
    zentho::init();  // read-ahead waits on runtime semaphores
    TempDir tmp;
    std::vector<std::pair<std::string, std::string>> files;
    // Member i holds i × 97 mod 20000 bytes, so member 0 is empty and the others vary up to just
    // under 20000 bytes.
    for (int i = 0; i < 300; ++i) files.push_back({"f" + std::to_string(i), random_bytes(size_t(i * 97 % 20000), i)});
    ASSERT_EQ(write_archive(tmp / "r.tar", tmp / "r.idx", files, tmp), 0);
    std::unique_ptr<TarArchive> r(tar::open_tar_archive(open_read(tmp / "r.tar"), open_read(tmp / "r.idx"), true));
    ASSERT_TRUE(r);
    zentho::WorkPool pool(2);
    // first is the number of the first member the case must yield, and count is how many members
    // it must yield.
    struct Case {
        uint64_t start, end;
        bool pool;
        uint64_t first, count;
    } cases[] = {
        {5, 3, false, 0, 0},    {5, 3, true, 0, 0},     {0, 310, false, 0, 300}, {10, 40, true, 10, 30},
        {0, 1000, true, 0, 300}, {250, 400, true, 250, 50}, {299, 300, true, 299, 1},
    };
    // A start past the end yields nothing, and an end past size() is clipped. So {0, 310} yields
    // all 300 members, {250, 400} yields 50, and {299, 300} yields only the last. The cases
    // alternate between the caller's thread and the pool.
    for (const auto& c : cases) {
        std::unique_ptr<tar::TarArchiveFileIterator> it(r->iterator(c.start, c.end, c.pool ? &pool : nullptr));
        ASSERT_TRUE(it);
        uint64_t n = 0;
        // The loop stops at the first null. An errno of 0 afterwards tells the end of the range
        // apart from a failed read.
        while (std::unique_ptr<TarArchiveFile> m{it->next()}) {
            ASSERT_LT(n, c.count);
            EXPECT_EQ(m->name(), files[c.first + n].first);
            EXPECT_EQ(member_bytes(m.get()), files[c.first + n].second);
            ++n;
        }
        EXPECT_EQ(errno, 0) << "the end is not a failure";
        EXPECT_EQ(n, c.count) << c.start << ".." << c.end;
        // Once the end has been reached, a further next() keeps returning null.
        EXPECT_EQ(it->next(), nullptr);
    }
}

// A consumer may pass over a member without reading it (one too large for its
// buffer is handed out as an error): the walk goes on past a member larger than
// the read-ahead window, whether its bytes were read, partly read or skipped.
TEST(TarArchive, ReadAheadWalkPassesOverMembersLargerThanItsWindow) {
    zentho::init();
    TempDir tmp;
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 40; ++i) {
        // Members 3, 20 and 21 hold 9 MiB plus i bytes. The adjacent pair puts one large member
        // directly after another; all other members are under 5000 bytes.
        size_t size = (i == 3 || i == 20 || i == 21) ? (9u << 20) + size_t(i) : size_t(i * 331 % 5000);
        files.push_back({"f" + std::to_string(i), random_bytes(size, i)});
    }
    ASSERT_EQ(write_archive(tmp / "w.tar", tmp / "w.idx", files, tmp), 0);
    std::unique_ptr<TarArchive> r(tar::open_tar_archive(open_read(tmp / "w.tar"), open_read(tmp / "w.idx"), true));
    ASSERT_TRUE(r);
    zentho::WorkPool pool(2);
    enum Use { SKIP, HEAD, ALL };
    for (Use use : {SKIP, HEAD, ALL}) {
        std::unique_ptr<tar::TarArchiveFileIterator> it(r->iterator(0, 40, &pool));
        ASSERT_TRUE(it);
        size_t n = 0;
        while (std::unique_ptr<TarArchiveFile> m{it->next()}) {
            ASSERT_LT(n, files.size());
            EXPECT_EQ(m->name(), files[n].first);
            const std::string& want = files[n].second;
            // Members under 1 MiB are always read whole. For larger ones, SKIP reads nothing, HEAD
            // reads the first 4096 bytes, and ALL reads every byte.
            if (want.size() < (1u << 20)) {
                EXPECT_EQ(member_bytes(m.get()), want) << n;
            } else if (use == HEAD) {
                std::string head(4096, '\0');
                EXPECT_EQ(m->pread(head.data(), head.size(), 0), ssize_t(head.size()));
                EXPECT_EQ(head, want.substr(0, head.size()));
            } else if (use == ALL) {
                EXPECT_EQ(member_bytes(m.get()), want) << n;
            }
            ++n;
        }
        EXPECT_EQ(errno, 0) << "use " << int(use) << " stopped after member " << n;
        EXPECT_EQ(n, files.size()) << "use " << int(use);
    }
}

namespace {

// A stored archive whose answers are cut once at chosen offsets, as a
// connection reset in the middle of a body cuts them (nothing, or part).
struct CutFile : zentho::fs::VirtualReadOnlyFile {
    // The wrapped file, owned by this object; every read that survives the cut check is passed on
    // to it.
    std::unique_ptr<IFile> inner;
    // The pool's threads may read while the test inspects cuts, so the cut list is guarded.
    std::mutex mu;
    std::vector<uint64_t> cuts;  // each cuts the first read that crosses it
    explicit CutFile(IFile* f) : inner(f) {}
    // A cut c applies to the first read with offset ≤ c < offset + count. The count is shortened
    // to c - offset and the cut is removed, so that read returns only the bytes before c and later
    // reads see the whole file. For example, a read at 0 asking 2 MiB with a cut at 1000000
    // returns 1000000 bytes. A cut equal to the offset makes the read return 0 without touching
    // inner.
    ssize_t pread(void* buf, size_t count, off_t offset) override {
        {
            std::lock_guard<std::mutex> g(mu);
            for (auto it = cuts.begin(); it != cuts.end(); ++it) {
                if (*it >= uint64_t(offset) && *it < uint64_t(offset) + count) {
                    count = size_t(*it - uint64_t(offset));
                    cuts.erase(it);
                    break;
                }
            }
        }
        if (count == 0) return 0;
        return inner->pread(buf, count, offset);
    }
    int fstat(struct stat* st) override { return inner->fstat(st); }
    int close() override { return 0; }
    zentho::fs::IFileSystem* filesystem() override { return nullptr; }
};

}  // namespace

// A read-ahead block cut short before the end of the member range is read on,
// so every member after the cut arrives whole.
TEST(TarArchive, ReadAheadWalkReadsOnAfterACutAnswer) {
    zentho::init();
    TempDir tmp;
    std::vector<std::pair<std::string, std::string>> files;
    // 200 members of 20000 to 27363 bytes make an archive of a few MiB, so every cut offset below
    // falls inside it.
    for (int i = 0; i < 200; ++i) files.push_back({"f" + std::to_string(i), random_bytes(size_t(20000 + i * 37), i)});
    ASSERT_EQ(write_archive(tmp / "c.tar", tmp / "c.idx", files, tmp), 0);
    zentho::WorkPool pool(2);
    struct Case {
        const char* what;
        std::vector<uint64_t> cuts;
    };
    const Case cases[] = {
        {"cut inside the first block", {1000000}},
        {"nothing answered for a block", {2u << 20}},
        {"several cuts", {3000, (2u << 20) + 1, (3u << 20) + 77}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The archive is handed this wrapper, and the test still reads its cut list at the end
        // while r is alive.
        auto* cut = new CutFile(open_read(tmp / "c.tar"));
        cut->cuts = c.cuts;
        std::unique_ptr<TarArchive> r(tar::open_tar_archive(cut, open_read(tmp / "c.idx"), true));
        ASSERT_TRUE(r);
        std::unique_ptr<tar::TarArchiveFileIterator> it(r->iterator(0, files.size(), &pool));
        size_t n = 0;
        while (std::unique_ptr<TarArchiveFile> m{it->next()}) {
            ASSERT_LT(n, files.size());
            EXPECT_EQ(m->name(), files[n].first);
            // The comparison goes through == inside EXPECT_TRUE, so a failure reports the member
            // number rather than two long byte strings.
            EXPECT_TRUE(member_bytes(m.get()) == files[n].second) << n;
            ++n;
        }
        EXPECT_EQ(errno, 0) << "stopped after member " << n;
        EXPECT_EQ(n, files.size());
        // The lock is taken while the iterator and archive still exist, and their read-ahead may
        // still be using the file.
        std::lock_guard<std::mutex> g(cut->mu);
        EXPECT_TRUE(cut->cuts.empty()) << "every cut was met";
    }
}

namespace {

// An archive of `blocks` copies of one header block (an empty regular file):
// every block is a member, without storing them.
class RepeatedHeaderFile : public zentho::fs::VirtualReadOnlyFile {
public:
    explicit RepeatedHeaderFile(uint64_t blocks) : m_block(make_header("m", 0)), m_size(blocks * 512) {}
    ssize_t pread(void* buf, size_t count, off_t offset) override {
        if (offset < 0) {
            errno = EINVAL;
            return -1;
        }
        uint64_t off = uint64_t(offset);
        if (off >= m_size) return 0;
        size_t n = size_t(std::min<uint64_t>(count, m_size - off));
        // Each byte comes from the header at the same position within its block, (off + i) % 512,
        // so a read may start and end mid-block. For example, offset 700 begins at header byte
        // 188.
        for (size_t i = 0; i < n; ++i) static_cast<char*>(buf)[i] = m_block[(off + i) % 512];
        return ssize_t(n);
    }
    int fstat(struct stat* st) override {
        memset(st, 0, sizeof(*st));
        st->st_size = off_t(m_size);
        st->st_mode = S_IFREG | 0644;
        return 0;
    }
    int close() override { return 0; }
    zentho::fs::IFileSystem* filesystem() override { ZENTHO_ENOSYS(nullptr); }

private:
    std::string m_block;
    uint64_t m_size;
};

}  // namespace

// Finding every member of a large index costs time linear in the member count
// (summing the spans in front of each member on every lookup would not finish
// within the test's time limit). Opens log, so a sample of them is opened.
TEST(TarArchive, EveryMemberOfALargeIndexOpensAtItsOffset) {
    // N = 2^20 = 1048576 members, all over a file that stores a single block.
    constexpr uint64_t N = 1 << 20;
    // one block in front of the first member, then N members of one block each
    std::vector<uint32_t> counts(N + 1, 1);
    std::string image = make_index(counts);
    // That is N + 3 blocks: the leading one, N members, and two further header blocks that the
    // index never names.
    RepeatedHeaderFile t(N + 3);
    MemFile i(image.data(), image.size());
    std::unique_ptr<TarArchive> a(tar::open_tar_archive(&t, &i, false));
    ASSERT_TRUE(a);
    ASSERT_EQ(a->size(), N);
    uint64_t bad_spans = 0, bad_opens = 0;
    for (uint64_t k = 0; k < N; ++k) {
        uint64_t off = 0, len = 0;
        // Member k starts after the leading block and k members of one block each, so at (k + 1) ×
        // 512; member 0 is at 512. Every member's span is checked, not a sample.
        if (a->member_span(k, &off, &len) != 0 || off != (k + 1) * 512 || len != 512) ++bad_spans;
        // Only members whose number is a multiple of 64, plus the last one, are opened: 16384 + 1
        // = 16385 opens.
        if (k % 64 != 0 && k != N - 1) continue;
        std::unique_ptr<TarArchiveFile> m(a->open(k));
        if (!m || m->name() != "m" || m->size() != 0) ++bad_opens;
    }
    EXPECT_EQ(bad_spans, 0u);
    EXPECT_EQ(bad_opens, 0u);
    uint64_t off = 0, len = 0;
    errno = 0;
    // N is one past the last member, so its span lookup fails with ERANGE.
    EXPECT_EQ(a->member_span(N, &off, &len), -1);
    EXPECT_EQ(errno, ERANGE);
    // a range at the end starts at its own member's offset
    std::unique_ptr<tar::TarArchiveFileIterator> it(a->iterator(N - 3, N + 5, nullptr));
    ASSERT_TRUE(it);
    uint64_t n = 0;
    while (std::unique_ptr<TarArchiveFile> m{it->next()}) {
        EXPECT_EQ(m->name(), "m");
        ++n;
    }
    EXPECT_EQ(n, 3u);
}

// Spans of unequal size, some past 2^32 bytes, around every boundary of the
// index's sparse running sums and of the widths its groups of counts are held
// in: each member's offset is the sum of the counts in front of it, its span
// its own count, and a range starts at its first member's offset.
TEST(TarArchive, UnequalSpansOpenAtTheSumOfTheCountsInFrontOfThem) {
    struct Pattern {
        const char* name;
        uint32_t (*count)(uint64_t k);
    } patterns[] = {
        {"a large span now and then",
         [](uint64_t k) { return k % 97 == 5 ? (1u << 23) + uint32_t(k) : 1 + uint32_t(k * 7919 % 13); }},
        {"up to 255", [](uint64_t k) { return k % 64 == 9 ? 255u : 1 + uint32_t(k * 7919 % 255); }},
        {"256 once in a group", [](uint64_t k) { return k % 64 == 40 ? 256u : 1 + uint32_t(k % 7); }},
        {"up to 65535", [](uint64_t k) { return k % 3 ? 65535u : 200 + uint32_t(k); }},
        {"65536 once in a group", [](uint64_t k) { return k % 64 == 63 ? 65536u : 3u; }},
        {"groups of each width in turn", [](uint64_t k) {
             // UINT32_MAX / 8 = 536870911 blocks, so a group holding it puts later offsets near
             // 2^38 bytes.
             uint32_t top[] = {255, 65535, UINT32_MAX / 8};
             return k % 64 == 17 ? top[k / 64 % 3] : uint32_t(k % 251 + 1);
         }},
    };
    for (const Pattern& p : patterns) {
        // The member counts sit just below, at and just past 64 and 128, so the last group is
        // partly filled, exactly filled or holds a single count.
        for (uint64_t n : {1, 2, 63, 64, 65, 127, 128, 129, 1000}) {
            SCOPED_TRACE(std::string(p.name) + ", members " + std::to_string(n));
            std::vector<uint32_t> counts(n + 1);
            // Three blocks in front of the first member, so member 0 starts at 3 × 512 = 1536.
            counts[0] = 3;
            for (uint64_t k = 1; k <= n; ++k) counts[k] = p.count(k);
            uint64_t blocks = 0;
            // blocks can run to hundreds of millions. RepeatedHeaderFile computes its bytes
            // instead of storing them, so this costs no memory.
            for (uint32_t c : counts) blocks += c;
            std::string image = make_index(counts);
            // Records the offset of the first pread since first was last reset to -1.
            struct FirstReadFile : RepeatedHeaderFile {
                using RepeatedHeaderFile::RepeatedHeaderFile;
                int64_t first = -1;
                ssize_t pread(void* buf, size_t count, off_t offset) override {
                    if (first < 0) first = offset;
                    return RepeatedHeaderFile::pread(buf, count, offset);
                }
            } t(blocks);
            MemFile i(image.data(), image.size());
            std::unique_ptr<TarArchive> a(tar::open_tar_archive(&t, &i, false));
            ASSERT_TRUE(a);
            ASSERT_EQ(a->size(), n);
            uint64_t front = counts[0];
            for (uint64_t k = 0; k < n; ++k) {
                uint64_t off = 0, len = 0;
                ASSERT_EQ(a->member_span(k, &off, &len), 0) << k;
                // A member's offset is 512 times the running sum front of all counts before it.
                ASSERT_EQ(off, 512 * front) << k;
                ASSERT_EQ(len, 512 * uint64_t(counts[k + 1])) << k;
                front += counts[k + 1];
            }
            // Starts at the last, middle and first member. For n = 1, all three are member 0.
            for (uint64_t start : {n - 1, n / 2, uint64_t(0)}) {
                t.first = -1;
                std::unique_ptr<tar::TarArchiveFileIterator> it(a->iterator(start, n, nullptr));
                ASSERT_TRUE(it);
                std::unique_ptr<TarArchiveFile> m(it->next());
                ASSERT_TRUE(m) << start;
                uint64_t off = 0, len = 0;
                ASSERT_EQ(a->member_span(start, &off, &len), 0);
                // The iterator's first read must begin exactly at the start member's offset, so a
                // range reads nothing in front of its own first member.
                EXPECT_EQ(t.first, int64_t(off)) << start;
            }
        }
    }
}

// Opening an archive reads the first bytes of both files side by side (each is a
// request's wait on a store), and with them all of an index of up to
// INDEX_FIRST_READ bytes; a larger index with one more read, of the rest.
TEST(TarArchive, OpeningReadsBothFilesAtOnceAndASmallIndexWithThem) {
    // Each read below waits through the runtime, which init sets up.
    zentho::init();
    // reads that wait on the runtime, counted: those that brought bytes, and how many were
    // in flight at once
    struct WaitingFile : zentho::fs::VirtualReadOnlyFile {
        IFile* inner;
        int* in_flight;
        int* most;
        int reads = 0;
        WaitingFile(IFile* f, int* now, int* top) : inner(f), in_flight(now), most(top) {}
        // Both wrappers share in_flight, so most records how many reads of either file overlapped.
        // Each read waits before answering, so reads issued together are seen as overlapping.
        ssize_t pread(void* buf, size_t count, off_t offset) override {
            *most = std::max(*most, ++*in_flight);
            zentho::thread_usleep(zentho::Timeout(2000));
            ssize_t r = inner->pread(buf, count, offset);
            --*in_flight;
            // Only reads that returned bytes are counted; a read that returns 0 at end of file
            // does not count.
            reads += r > 0;
            return r;
        }
        int fstat(struct stat* st) override { return inner->fstat(st); }
        int close() override { return 0; }
        zentho::fs::IFileSystem* filesystem() override { ZENTHO_ENOSYS(nullptr); }
    };
    std::mt19937 rng(7);
    for (uint64_t n : {1, 1000, 100000}) {
        SCOPED_TRACE(n);
        std::vector<uint32_t> counts(n + 1);
        uint64_t blocks = counts[0] = 1;
        // Spans of 1 to 255 blocks from a seeded generator give the same images on every run.
        for (uint64_t k = 1; k <= n; ++k) blocks += counts[k] = 1 + rng() % 255;
        std::string image = make_index(counts);
        bool small = image.size() <= tar::INDEX_FIRST_READ;
        // This guards the sizes the test relies on: below 100000 members the image fits
        // INDEX_FIRST_READ, and 100000 members do not.
        ASSERT_EQ(small, n < 100000) << image.size();
        RepeatedHeaderFile t(blocks);
        MemFile i(image.data(), image.size());
        int in_flight = 0, most = 0;
        WaitingFile wt(&t, &in_flight, &most), wi(&i, &in_flight, &most);
        std::unique_ptr<TarArchive> a(tar::open_tar_archive(&wt, &wi, false));
        ASSERT_TRUE(a);
        ASSERT_EQ(a->size(), n);
        // Two reads in flight at once means the archive and the index were read side by side.
        EXPECT_EQ(most, 2);
        EXPECT_EQ(wt.reads, 1);
        // A small index arrives with the first read; a larger one needs exactly one more read.
        EXPECT_EQ(wi.reads, small ? 1 : 2);
        uint64_t off = 0, len = 0;
        ASSERT_EQ(a->member_span(n - 1, &off, &len), 0);
        // The file holds exactly the counted blocks, with no end blocks, so the last member ends
        // at the file's size.
        EXPECT_EQ(off + len, 512 * blocks);
        EXPECT_EQ(len, 512 * uint64_t(counts[n]));
    }
}

// A short range reads its own members' bytes, not a read-ahead block of the
// members after it (many prefetch workers each walk a short range).
// A walk reads the bytes of its range and nothing of the members around it:
// with read-ahead too, whose blocks start where the range starts.
TEST(TarArchive, RangesReadOnlyTheirOwnBytes) {
    zentho::init();  // read-ahead waits on runtime semaphores
    TempDir tmp;
    std::vector<std::pair<std::string, std::string>> files;
    // 400 members of 15000 to 27369 bytes, so each range below covers several hundred KiB or more.
    for (int i = 0; i < 400; ++i) files.push_back({"f" + std::to_string(i), random_bytes(size_t(15000 + i * 31), i)});
    ASSERT_EQ(write_archive(tmp / "s.tar", tmp / "s.idx", files, tmp), 0);
    std::string image = read_file(tmp / "s.tar"), idx = read_file(tmp / "s.idx");
    struct CountingFile : MemFile {
        using MemFile::MemFile;
        // Atomic because the pool's threads read through this file too.
        std::atomic<uint64_t> bytes{0};
        ssize_t pread(void* buf, size_t count, off_t offset) override {
            ssize_t r = MemFile::pread(buf, count, offset);
            if (r > 0) bytes += uint64_t(r);
            return r;
        }
    } t(image.data(), image.size());
    MemFile i(idx.data(), idx.size());
    std::unique_ptr<TarArchive> a(tar::open_tar_archive(&t, &i, false));
    ASSERT_TRUE(a);
    zentho::WorkPool pool(2);
    struct Case {
        uint64_t start, end;
        bool pool;
    } cases[] = {
        {10, 20, false},  // one block on the caller
        {37, 120, true},  // about one block, read ahead
        {37, 250, true},  // more than two blocks, none starting at a multiple of their size
        {13, 45, true},   {250, 400, true}, {0, 400, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + ".." + std::to_string(c.end));
        // first is the range's first member offset, last is its last member's offset, and len is
        // the last member's span. So last + len - first is exactly the range's byte length.
        uint64_t first = 0, last = 0, len = 0;
        ASSERT_EQ(a->member_span(c.start, &first, &len), 0);
        ASSERT_EQ(a->member_span(c.end - 1, &last, &len), 0);
        t.bytes = 0;
        std::unique_ptr<tar::TarArchiveFileIterator> it(a->iterator(c.start, c.end, c.pool ? &pool : nullptr));
        ASSERT_TRUE(it);
        uint64_t n = 0;
        while (std::unique_ptr<TarArchiveFile> m{it->next()}) {
            EXPECT_EQ(member_bytes(m.get()), files[c.start + n].second);
            ++n;
        }
        // Every member of the range is read whole, so the count bound below includes at least
        // these bytes.
        EXPECT_EQ(n, c.end - c.start);
        it.reset();  // its read-ahead has ended
        // equal blocks that tile the range may run past its end by less than one byte each
        EXPECT_LE(t.bytes.load(), last + len - first + 8);
    }
}

// ---- hostile index files -------------------------------------------------------

namespace {

// Builds the same two-member archive as the layout test: counts {0, 2, 3} and a tar of 3584 bytes.
struct HostileFixture {
    TempDir tmp;
    std::string tar, idx;
    HostileFixture() {
        EXPECT_EQ(write_archive(tmp / "h.tar", tmp / "h.idx", {{"a", std::string(100, 'a')}, {"b", std::string(600, 'b')}},
                                tmp),
                  0);
        tar = read_file(tmp / "h.tar");
        idx = read_file(tmp / "h.idx");
    }
};

// A reader over the two images, or null with errno.
TarArchive* open_images(const std::string& tar, const char* idx, size_t idx_len) {
    // Both files live on this stack and are passed with false; the images belong to the caller.
    MemFile t(tar.data(), tar.size()), i(idx, idx_len);
    errno = 0;
    TarArchive* a = tar::open_tar_archive(&t, &i, false);
    // the files are borrowed; a reader keeps them, so this one is only checked
    if (a) delete a;
    // Callers compare the returned pointer only with null, to learn whether the open succeeded.
    return a;
}

}  // namespace

TEST(TarArchiveIndex, HostileIndexesAreRejectedWithoutLargeAllocations) {
    HostileFixture fx;
    // The hand-made image equals the writer's, so each case below differs from a real index only
    // in the fields it changes.
    ASSERT_EQ(fx.idx, make_index({0, 2, 3})) << "the hand-made image matches the writer's";
    // set(off, v, n) makes a header edit that writes v as n little-endian bytes at off.
    auto set = [](size_t off, uint64_t v, int n = 8) {
        return [=](std::string& h, std::string&) { put_le(h, off, v, n); };
    };
    std::string not_zlib = random_bytes(40, 9);
    std::string trailing;
    {
        // A correct zlib stream of the three counts (12 bytes), followed by four bytes of junk.
        std::vector<uint32_t> c{0, 2, 3};
        uLongf len = 100;
        trailing.resize(len);
        compress2(reinterpret_cast<Bytef*>(trailing.data()), &len, reinterpret_cast<const Bytef*>(c.data()), 12, 6);
        trailing.resize(len);
        trailing += "junk";
    }
    std::string crc_flip = fx.idx;
    crc_flip[40] ^= 1;  // a reserved byte: the header CRC covers it
    std::string data_flip = fx.idx;
    // Byte 514 lies inside the compressed stream, so the data changes but its length does not.
    data_flip[514] ^= 0x10;
    // An image too short to hold the header (empty, or cut to 300 bytes) fails with EIO; every
    // other case reads fully and fails a check with EINVAL. The count of 0xffffffff leading blocks
    // lies far beyond the seven-block archive. In the overflow case, (2^62 + 1) × 4 wraps to 4 in
    // 64 bits.
    struct Case {
        const char* name;
        std::string image;
        int err;
    } cases[] = {
        {"random bytes", random_bytes(4096, 5), EINVAL},
        {"empty file", "", EIO},
        {"header cut short", fx.idx.substr(0, 300), EIO},
        {"reserved header byte changed", crc_flip, EINVAL},
        {"compressed byte changed", data_flip, EINVAL},
        {"zero index_num", make_index({0, 2, 3}, set(28, 0)), EINVAL},
        {"huge index_num", make_index({0, 2, 3}, set(28, 1ull << 40)), EINVAL},
        {"index_num whose 4x overflows", make_index({0, 2, 3}, set(28, (1ull << 62) + 1)), EINVAL},
        {"index_num one more than stored", make_index({0, 2, 3}, set(28, 4)), EINVAL},
        {"index_num one less than stored", make_index({0, 2, 3}, set(28, 2)), EINVAL},
        {"zero index_size", make_index({0, 2, 3}, set(20, 0)), EINVAL},
        {"index_size past the file", make_index({0, 2, 3}, [](std::string& h, std::string& d) { put_le(h, 20, d.size() + 1, 8); }), EINVAL},
        {"huge index_size", make_index({0, 2, 3}, set(20, 1ull << 62)), EINVAL},
        {"counts past the archive", make_index({0, 2, 1u << 20}), EINVAL},
        {"count 0 past the archive", make_index({0xffffffffu, 2, 3}), EINVAL},
        {"a member spanning no block", make_index({0, 0, 3}), EINVAL},
        {"not a zlib stream", make_index({0, 2, 3}, [](std::string&, std::string&) {}, &not_zlib), EINVAL},
        {"bytes after the zlib stream", make_index({0, 2, 3}, [](std::string&, std::string&) {}, &trailing), EINVAL},
    };
    // The peak is taken before the cases, so only growth caused by them is measured.
    long before = max_rss_kib();
    for (const auto& c : cases) {
        TarArchive* a = open_images(fx.tar, c.image.data(), c.image.size());
        int e = errno;
        EXPECT_EQ(a, nullptr) << c.name;
        EXPECT_EQ(e, c.err) << c.name;
    }
    // ru_maxrss is in KiB, so this allows 64 MiB of peak growth. An index_num of 2^40 would call
    // for 4 TiB of 4-byte counts.
    EXPECT_LT(max_rss_kib() - before, 64 * 1024) << "a forged header drove an allocation";
    // the unchanged image opens
    MemFile t(fx.tar.data(), fx.tar.size()), i(fx.idx.data(), fx.idx.size());
    std::unique_ptr<TarArchive> ok(tar::open_tar_archive(&t, &i, false));
    EXPECT_TRUE(ok);
}

// Every prefix of a valid index, its last byte right before a PROT_NONE page.
TEST(TarArchiveIndex, EveryTruncatedPrefixFailsWithoutReadingPastIt) {
    HostileFixture fx;
    // len runs from 0 to one short of the full size, so every proper prefix is tried, including
    // the empty one.
    for (size_t len = 0; len < fx.idx.size(); ++len) {
        // A read past the prefix hits the protected page and stops the process instead of
        // returning stale bytes.
        GuardedBuffer g(fx.idx.data(), len);
        TarArchive* a = open_images(fx.tar, g.data(), len);
        int e = errno;
        EXPECT_EQ(a, nullptr) << len;
        // The error depends on where the prefix ends: EIO for a short read, EINVAL for a check
        // that fails.
        EXPECT_TRUE(e == EIO || e == EINVAL) << len << " errno " << e;
    }
    // The whole image, guarded in the same way, opens, so the failures above come from the length
    // alone.
    GuardedBuffer whole(fx.idx.data(), fx.idx.size());
    MemFile t(fx.tar.data(), fx.tar.size()), i(whole.data(), whole.size());
    std::unique_ptr<TarArchive> ok(tar::open_tar_archive(&t, &i, false));
    EXPECT_TRUE(ok);
}

// Indexes that pass every check but do not describe the archive: members
// fail one by one, never read outside their spans.
TEST(TarArchiveIndex, MembersThatDoNotFitTheirSpansFail) {
    HostileFixture fx;
    struct Case {
        const char* name;
        std::vector<uint32_t> counts;
        uint64_t member;
        bool opens;
    } cases[] = {
        {"header claims more data than its span", {0, 1, 4}, 0, false},
        {"span starts in the previous member's data", {0, 1, 4}, 1, false},
        {"span starts at the end blocks", {0, 5, 2}, 1, false},
        {"exact spans", {0, 2, 3}, 1, true},
        {"a span larger than needed", {0, 4, 1}, 0, true},
    };
    // In the fixture, a's header is block 0 and its data block 1; b's header is block 2 and its
    // data blocks 3 and 4; blocks 5 and 6 end the archive. With {0, 1, 4}, member 0 gets one block
    // although its header claims 100 bytes, and member 1 starts at a's data. With {0, 5, 2},
    // member 1 starts at a zero end block. With {0, 4, 1}, member 0 spans four blocks where it
    // needs two, and still opens. Every image sums to at most seven blocks, so each archive opens.
    MemFile t(fx.tar.data(), fx.tar.size());
    for (const auto& c : cases) {
        std::string image = make_index(c.counts);
        MemFile i(image.data(), image.size());
        std::unique_ptr<TarArchive> a(tar::open_tar_archive(&t, &i, false));
        ASSERT_TRUE(a) << c.name;
        errno = 0;
        std::unique_ptr<TarArchiveFile> m(a->open(c.member));
        int e = errno;
        EXPECT_EQ(bool(m), c.opens) << c.name;
        if (!c.opens) {
            EXPECT_NE(e, 0) << c.name;
        }
    }
}

// ---- truncated archives and the generator's bounds ------------------------------

TEST(TarArchiveGenerator, TruncatedArchivesFailUnlessCutBetweenEntries) {
    TempDir tmp;
    std::vector<std::pair<std::string, std::string>> files;
    // Five members of 700 to 1900 bytes, then one whose name is 150 bytes long.
    for (int i = 0; i < 5; ++i) files.push_back({"m" + std::to_string(i), random_bytes(700 + i * 300, i)});
    files.push_back({std::string(150, 'L'), "long name"});
    ASSERT_EQ(write_archive(tmp / "t.tar", tmp / "t.idx", files, tmp), 0);
    std::string whole = read_file(tmp / "t.tar");
    std::string full_index = read_file(tmp / "t.idx");
    std::vector<uint32_t> counts = index_counts(full_index);
    std::vector<uint64_t> boundaries{0};
    // boundaries[j] is the byte offset where member j ends. The 700-byte member spans a header and
    // two data blocks, so the first boundary after 0 is 1536. counts[0] is skipped because the
    // writer sets it to 0.
    for (size_t k = 1; k < counts.size(); ++k) boundaries.push_back(boundaries.back() + 512ull * counts[k]);
    // data_end excludes the two end blocks, so every cut below loses at least one byte of member
    // data.
    uint64_t data_end = boundaries.back();
    // Steps of 128 bytes land on every block boundary and on three points inside each block.
    for (uint64_t cut = 0; cut < data_end; cut += 128) {
        std::string part = whole.substr(0, cut);
        MemFile t(part.data(), part.size());
        write_file(tmp / "cut.idx", "");
        errno = 0;
        // The generator is handed a heap-made file. t stays on the stack for the reader below.
        int r = tar::gen_tar_archive_index(new MemFile(part.data(), part.size()), open_write(tmp / "cut.idx"));
        auto at = std::find(boundaries.begin(), boundaries.end(), cut);
        if (cut == 0) {
            // nothing at all is not an archive: no index that the reader would refuse
            EXPECT_EQ(r, -1);
            EXPECT_EQ(errno, EINVAL);
        } else if (at != boundaries.end()) {
            EXPECT_EQ(r, 0) << cut;
            // A cut at boundary j keeps j whole members, so the generated index holds j + 1
            // counts.
            EXPECT_EQ(index_counts(read_file(tmp / "cut.idx")).size(), size_t(at - boundaries.begin()) + 1) << cut;
        } else {
            EXPECT_EQ(r, -1) << cut;
            EXPECT_NE(errno, 0) << cut;
        }
        // the index of the whole archive does not fit the cut one
        MemFile i(full_index.data(), full_index.size());
        errno = 0;
        // The full index's counts need more blocks than any cut below data_end holds, so every
        // open fails.
        std::unique_ptr<TarArchive> a(tar::open_tar_archive(&t, &i, false));
        EXPECT_FALSE(a) << cut;
        EXPECT_NE(errno, 0) << cut;
    }
}

namespace {

// A huge file of zeros with chosen blocks, for spans no test could store.
class SparseFile : public MemFile {
public:
    // The base MemFile holds nothing; this object's own size comes from m_size.
    SparseFile(uint64_t size) : MemFile(nullptr, 0), m_size(size) {}
    std::map<uint64_t, std::string> blocks;
    // The read window is zero-filled, then every stored byte that falls inside it is copied over.
    // A span of 2^41 bytes therefore costs only its stored blocks.
    ssize_t pread(void* buf, size_t count, off_t offset) override {
        if (uint64_t(offset) >= m_size) return 0;
        if (count > m_size - uint64_t(offset)) count = size_t(m_size - uint64_t(offset));
        memset(buf, 0, count);
        for (auto& [off, data] : blocks)
            for (size_t i = 0; i < data.size(); ++i)
                if (off + i >= uint64_t(offset) && off + i < uint64_t(offset) + count)
                    static_cast<char*>(buf)[off + i - uint64_t(offset)] = data[i];
        return ssize_t(count);
    }
    // Only st_size is set; the rest of *st is left as the caller passed it.
    int fstat(struct stat* st) override {
        st->st_size = off_t(m_size);
        return 0;
    }

private:
    uint64_t m_size;
};

}  // namespace

TEST(TarArchiveGenerator, SpansAndOffsetsThatDoNotFitFail) {
    TempDir tmp;
    struct Case {
        const char* name;
        uint64_t file_size;
        std::map<uint64_t, std::string> blocks;
        int err;
    };
    // 2^41 bytes is 2^32 blocks of 512 bytes.
    uint64_t big = 1ull << 41;  // 2^32 blocks and more
    std::string pax_data = "28 size=9223372036854775000\n";
    // The header of "huge" claims 2^41 bytes, written with base256, so its span is 1 + 2^32
    // blocks, one more than 32 bits can count; a header sits where its data would end. The pax
    // record is 28 bytes long, as its own length field says, and sets a size just under 2^63, so
    // no 64-bit signed offset can hold the end of its data. The last header claims 2 MiB in a 1
    // MiB file.
    std::vector<Case> cases = {
        {"a span of 2^32 blocks", big + 4096,
         {{0, make_header("huge", 0, '0', base256(big))}, {512 + big, make_header("next", 0)}},
         EOVERFLOW},
        {"a pax size that wraps the offset", 1 << 20,
         {{0, make_header("p", pax_data.size(), 'x')}, {512, pad(pax_data)}, {1024, make_header("f", 0)}},
         0},
        {"a size past the end of the file", 1 << 20, {{0, make_header("f", 1 << 21)}}, EIO},
    };
    for (auto& c : cases) {
        auto* f = new SparseFile(c.file_size);
        f->blocks = c.blocks;
        errno = 0;
        EXPECT_EQ(tar::gen_tar_archive_index(f, open_write(tmp / "s.idx")), -1) << c.name;
        // A zero err means the case requires only some nonzero errno.
        if (c.err)
            EXPECT_EQ(errno, c.err) << c.name;
        else
            EXPECT_NE(errno, 0) << c.name;
    }
}

// ---- the writer reports every failure --------------------------------------------

namespace {

// An output whose writes fail after `limit` bytes and whose close may fail.
class FlakyOut : public MemFile {
public:
    FlakyOut(std::string* sink, uint64_t limit, bool close_fails)
        : MemFile(nullptr, 0), m_sink(sink), m_limit(limit), m_close_fails(close_fails) {}
    // A write that would take the sink past m_limit appends nothing and fails with ENOSPC.
    // Otherwise the whole buffer is accepted.
    ssize_t write(const void* buf, size_t count) override {
        if (m_sink->size() + count > m_limit) {
            errno = ENOSPC;
            return -1;
        }
        m_sink->append(static_cast<const char*>(buf), count);
        return ssize_t(count);
    }
    int close() override {
        if (!m_close_fails) return 0;
        errno = EIO;
        return -1;
    }

private:
    std::string* m_sink;
    uint64_t m_limit;
    bool m_close_fails;
};

// A source whose fstat claims `claimed` bytes while it holds `held`.
class ShortSource : public MemFile {
public:
    // The bytes come from held, while fstat claims m_claimed, which may be negative or larger than
    // held.
    ShortSource(const std::string& held, int64_t claimed) : MemFile(held.data(), held.size()), m_claimed(claimed) {}
    int fstat(struct stat* st) override {
        st->st_size = off_t(m_claimed);
        return 0;
    }

private:
    int64_t m_claimed;
};

}  // namespace

TEST(TarArchiveWriter, FailuresAreNeverReportedAsSuccess) {
    std::string data(5000, 'd');
    struct Case {
        const char* name;
        int64_t claimed;            // source size as fstat reports it
        uint64_t tar_limit;         // bytes the tar output accepts
        bool tar_close_fails, index_close_fails;
        int append_result;          // of the failing append
        bool writes_before_check;   // whether the failing append may have written
    } cases[] = {
        {"negative source size", -5, UINT64_MAX, false, false, -1, false},
        {"source shorter than its size", 9000, UINT64_MAX, false, false, -1, true},
        {"source too large for a span", int64_t(1ull << 42), UINT64_MAX, false, false, -1, false},
        {"tar output full", 5000, 3000, false, false, -1, true},
        {"tar close fails", 5000, UINT64_MAX, true, false, 0, true},
        {"index close fails", 5000, UINT64_MAX, false, true, 0, true},
    };
    // The "shorter" source claims 9000 bytes and holds 5000, so it runs out partway through
    // copying. 2^42 bytes is 2^33 blocks, more than a 32-bit count holds, and can be refused from
    // fstat alone. With a 3000-byte limit, the second member's 512 + 5120 bytes cannot follow the
    // first's 1024.
    for (const auto& c : cases) {
        std::string tar_out, idx_out;
        auto* t = new FlakyOut(&tar_out, c.tar_limit, c.tar_close_fails);
        auto* i = new FlakyOut(&idx_out, UINT64_MAX, c.index_close_fails);
        std::unique_ptr<TarArchive> w(tar::new_tar_archive(t, i, true));
        // The first 100 bytes of data make a two-block member, so a whole archive afterwards has
        // counts {0, 2}.
        MemFile good(data.data(), 100);
        ASSERT_EQ(w->append_regfile(&good, "first"), 0) << c.name;
        size_t before = tar_out.size();
        ShortSource src(data, c.claimed);
        errno = 0;
        EXPECT_EQ(w->append_regfile(&src, "second"), c.append_result) << c.name;
        if (c.append_result < 0) {
            EXPECT_NE(errno, 0) << c.name;
            // A source refused from its fstat alone must leave the tar output exactly as it was.
            if (!c.writes_before_check) {
                EXPECT_EQ(tar_out.size(), before) << c.name << ": rejected before writing";
            }
        }
        errno = 0;
        int fin = w->finish();
        if (!c.writes_before_check) {
            // a rejected file leaves the archive whole
            EXPECT_EQ(fin, 0) << c.name;
            // The refused file adds no count; only the first member's two blocks remain.
            EXPECT_EQ(index_counts(idx_out), (std::vector<uint32_t>{0, 2})) << c.name;
        } else {
            EXPECT_EQ(fin, -1) << c.name;
            EXPECT_NE(errno, 0) << c.name;
            // A repeated finish keeps reporting the failure instead of turning it into success.
            EXPECT_EQ(w->finish(), -1) << c.name << ": a second finish says the same";
            if (c.tar_close_fails || c.append_result < 0) {
                EXPECT_EQ(idx_out, "") << c.name << ": no index for a broken archive";
            }
        }
    }
}
