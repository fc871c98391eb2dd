/*
 * Tests the tar reader and header writer (TarCore and the free functions parse_numeric_field,
 * verify_header_checksum and parse_pax_data) against archive bytes built by hand, and in the
 * interop tests against GNU tar and Python's tarfile. Builders make 512-byte ustar headers (Hdr,
 * block, set_checksum), pax records (pax), GNU special entries (special) and sparse entries in the
 * old GNU layout and the pax 0.0, 0.1 and 1.0 layouts. walk drives a TarCore through the cycle
 * read_header, next_entry_offset, set_offset and records each result. TestFile is the file TarCore
 * reads and SinkFile the one write_header writes; each can be told to fail. GuardedBuffer puts an
 * input right before a guard page, so a read past its end faults instead of passing unnoticed.
 */
#include "tar/tar_core.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "guarded_buffer.h"
#include "log_capture.h"
#include "tar/mem_file.h"
#include "zentho/fs/virtual-file.h"

using namespace tar;

namespace {

// A read-only file over borrowed bytes whose pread can be made to fail from a
// given offset on, with a chosen errno (0 included, as a careless target would).
struct TestFile : MemFile {
    // Any read whose byte range reaches past this offset fails, even one that starts before it.
    // For example, with 520, a 512-byte read at 512 fails because 1024 > 520. A negative value
    // turns failures off.
    off_t fail_from = -1;
    // The errno reported on a forced failure. A value of 0 lets a test check that the reader
    // reports EIO when the file gives no errno.
    int fail_errno = EIO;

    TestFile(const char* d, size_t n) : MemFile(d, n) {}
    explicit TestFile(const std::string& s) : MemFile(s.data(), s.size()) {}
    // A temporary string would be destroyed while the file still points at its bytes, so binding
    // one is rejected when compiling.
    explicit TestFile(std::string&&) = delete;  // the bytes are borrowed
    ssize_t pread(void* buf, size_t count, off_t offset) override {
        // The check covers the whole requested range, so a read that straddles fail_from fails as
        // a whole and never returns a partial block.
        if (fail_from >= 0 && offset + off_t(count) > fail_from) {
            errno = fail_errno;
            return -1;
        }
        return MemFile::pread(buf, count, offset);
    }
};

// Appends what is written; write fails or writes short after `limit` bytes.
struct SinkFile : zentho::fs::VirtualFile {
    std::string bytes;
    // Total number of bytes the sink accepts before writes start to fail or come up short.
    size_t limit = SIZE_MAX;
    // When true, a write past the limit fails with ENOSPC. When false, it writes only the room
    // left, which is a short write the caller has to detect.
    bool fail_hard = false;
    // The offset is ignored and bytes are appended in call order, so the tests depend on
    // write_header writing its blocks one after another.
    ssize_t pwrite(const void* buf, size_t count, off_t) override {
        // For example, with limit 10 and a 512-byte write into an empty sink, the soft path writes
        // 10 bytes and returns 10. With limit 0 it returns 0.
        if (bytes.size() + count > limit) {
            if (fail_hard) {
                errno = ENOSPC;
                return -1;
            }
            count = limit - bytes.size();
        }
        bytes.append(static_cast<const char*>(buf), count);
        return ssize_t(count);
    }
    ssize_t pread(void*, size_t, off_t) override { ZENTHO_ENOSYS(-1); }
    int fstat(struct stat*) override { ZENTHO_ENOSYS(-1); }
    int close() override { return 0; }
    zentho::fs::IFileSystem* filesystem() override { return nullptr; }
    int fsync() override { return 0; }
    int fdatasync() override { return 0; }
    int fchmod(mode_t) override { return 0; }
    int fchown(uid_t, gid_t) override { return 0; }
    int ftruncate(off_t) override { return 0; }
};

// Computes the ustar checksum: the 8-byte checksum field counts as spaces, all 512 bytes are
// summed, and six octal digits are written, then a NUL, with the eighth byte left as the space
// from the memset. signed_sum adds bytes as signed char, so bytes of 0x80 and above count as
// negative.
void set_checksum(char* b, bool signed_sum = false) {
    memset(b + 148, ' ', 8);
    long sum = 0;
    // The unsigned sum is at most 512 * 255 = 130560, which fits in six octal digits. The mask
    // keeps only the low 18 bits in every case.
    for (int i = 0; i < 512; i++) sum += signed_sum ? long(static_cast<signed char>(b[i])) : long(static_cast<unsigned char>(b[i]));
    char tmp[16];
    snprintf(tmp, sizeof(tmp), "%06lo", sum & 0777777);
    memcpy(b + 148, tmp, 6);
    b[154] = '\0';
}

// Field values for one ustar header, set with designated initializers in the tests. The default
// magic is the ustar magic followed by version "00".
struct Hdr {
    std::string name{};
    char type = '0';
    std::string size = "0";  // octal text, or raw bytes when raw_size is set
    bool raw_size = false;
    std::string link{};
    std::string magic = std::string("ustar\0" "00", 8);
    std::string prefix{};
    std::string mode = "0000644";
};

// Places each field at its ustar offset: name at 0 (100 bytes), mode at 100, size at 124 (12
// bytes), typeflag at 156, linkname at 157, magic and version at 257, prefix at 345 (155 bytes).
// Longer values are cut, and every other field stays NUL.
std::string block(const Hdr& h) {
    std::string b(512, '\0');
    memcpy(&b[0], h.name.data(), std::min<size_t>(h.name.size(), 100));
    memcpy(&b[100], h.mode.data(), std::min<size_t>(h.mode.size(), 8));
    // raw_size lets a test put base-256 bytes or garbage into the size field verbatim. Otherwise
    // the octal text is parsed and printed again as 11 digits followed by a NUL.
    if (h.raw_size)
        memcpy(&b[124], h.size.data(), std::min<size_t>(h.size.size(), 12));
    else
        snprintf(&b[124], 12, "%011llo", std::stoull(h.size, nullptr, 8));
    b[156] = h.type;
    memcpy(&b[157], h.link.data(), std::min<size_t>(h.link.size(), 100));
    memcpy(&b[257], h.magic.data(), std::min<size_t>(h.magic.size(), 8));
    memcpy(&b[345], h.prefix.data(), std::min<size_t>(h.prefix.size(), 155));
    // The checksum goes in last because it covers every byte written before it.
    set_checksum(&b[0]);
    return b;
}

// Rounds up to a whole number of 512-byte blocks with NULs. For example, 3 bytes become 512, 512
// stays 512, and 0 stays 0.
std::string pad(std::string s) {
    s.resize((s.size() + 511) / 512 * 512, '\0');
    return s;
}

// Header size fields take octal text, so data lengths go through here before they are used as
// Hdr.size.
std::string octal(size_t n) {
    char t[32];
    snprintf(t, sizeof(t), "%zo", n);
    return t;
}

// A special entry ('x', 'g', 'L', 'K') with its data.
std::string special(char type, const std::string& data) {
    // Every special entry shares one name; the reader has to go by the typeflag to tell them
    // apart.
    Hdr h;
    h.name = "././@special";
    h.type = type;
    h.size = octal(data.size());
    return block(h) + pad(data);
}

// Builds one pax record, "LEN key=value\n", where LEN counts the whole record including its own
// digits.
std::string pax(const std::string& key, const std::string& value) {
    std::string body = " " + key + "=" + value + "\n";
    // LEN starts one past the body and grows until the digits plus the body add up to it. For key
    // "path" and value "abc", the body " path=abc\n" is 10 bytes. Trying 11 gives 2 + 10 = 12,
    // which does not match, so LEN becomes 12 and the record is "12 path=abc\n".
    size_t len = body.size() + 1;
    while (std::to_string(len).size() + body.size() != len) len++;
    return std::to_string(len) + body;
}

// A regular-file entry (typeflag '0') whose data is padded to whole blocks.
std::string file_entry(const std::string& name, const std::string& data) {
    Hdr h;
    h.name = name;
    h.size = octal(data.size());
    return block(h) + pad(data);
}

// Two zero blocks, the end-of-archive marker.
const std::string EOA(1024, '\0');

// One walk step. ret is read_header's result: 0 for an entry, 1 for the end and -1 for an error,
// as the tests expect. The other fields are set only when ret is 0.
struct Entry {
    int ret = 0;
    std::string path{}, link{};
    int64_t size = 0;
    char type = 0;
};

// Every entry of an archive as TarCore sees it, stopping at the first result other than 0.
std::vector<Entry> walk(const std::string& archive, int* last_errno = nullptr) {
    TestFile f(archive);
    TarCore tc(&f);
    std::vector<Entry> out;
    // The cap bounds a walk whose offsets never reach an end.
    for (int i = 0; i < 1000; i++) {
        // Cleared so that a failing step reports the errno that read_header set, not an earlier
        // one.
        errno = 0;
        int r = tc.read_header();
        if (r != 0) {
            if (last_errno) *last_errno = errno;
            out.push_back({r, "", "", 0, 0});
            break;
        }
        out.push_back({0, tc.path(), tc.link_path(), tc.size(), tc.typeflag()});
        // The next header's offset has to be set explicitly before calling read_header again. A
        // negative offset ends the walk without a final end-or-error entry.
        off_t next = tc.next_entry_offset();
        if (next < 0) break;
        tc.set_offset(next);
    }
    return out;
}

// Covers octal text with leading spaces or NULs, a space or NUL terminator, or no terminator, and
// base-256 values marked by a high bit in the first byte, checked against the int64 range.
TEST(TarNumericField, ParsedWithinItsWidth) {
    struct Case {
        std::string field;
        bool ok;
        int64_t value;
    };
    std::string b256(12, '\0');
    b256[0] = '\x80';
    // The bytes after the marker are big-endian and byte 11 is the lowest, so byte 7 weighs 2^32,
    // and 2 at byte 7 is 2^33.
    b256[7] = '\x02';  // 2 << 32 = 8 GiB
    std::string b256_big(12, '\0');
    b256_big[0] = '\x80';
    b256_big[3] = '\x01';  // 2^64: does not fit
    // All 0xff reads as -1 in two's complement.
    std::string b256_neg(12, '\xff');
    // After the marker, bytes 4 to 11 spell 0x7fffffffffffffff.
    std::string b256_max(12, '\xff');
    b256_max[0] = '\x80';
    b256_max[1] = b256_max[2] = b256_max[3] = '\0';
    b256_max[4] = '\x7f';
    // A three-byte field ff ff fe is -2. The sign comes from the field's own first byte, whatever
    // its width.
    std::string b256_short_neg("\xff\xff\xfe", 3);
    // Twenty-one octal sevens are 63 one-bits, which is INT64_MAX, while a 1 followed by 21 zeros
    // is 8^21 = 2^63 and overflows. A space between digits and a digit 9 are both rejected.
    const Case cases[] = {
        {std::string("00000000144\0", 12), true, 0144},
        {"         144", true, 0144},
        {"777777777777", true, 0777777777777},  // 12 digits, no terminator
        {std::string(12, '\0'), true, 0},
        {"            ", true, 0},
        {std::string("  1234 \0", 8), true, 01234},
        {std::string("001234\0 ", 8), true, 01234},
        {"12x", false, 0},
        {"1 2", false, 0},
        {"0000009", false, 0},
        {b256, true, int64_t(8) << 30},
        {b256_big, false, 0},
        {b256_neg, true, -1},
        {b256_max, true, INT64_MAX},
        {b256_short_neg, true, -2},
        {std::string(21, '7'), true, INT64_MAX},
        {"1" + std::string(21, '0'), false, 0},  // 2^63
        {std::string(22, '7'), false, 0},
    };
    for (const auto& c : cases) {
        // the field ends right before a guard page: a read past its width faults
        GuardedBuffer g(c.field.data(), c.field.size());
        int64_t v = 12345;
        bool ok = parse_numeric_field(g.data(), g.size(), &v);
        EXPECT_EQ(ok, c.ok) << testing::PrintToString(c.field);
        // The value is compared only when the parse was expected to succeed and did.
        if (c.ok && ok) {
            EXPECT_EQ(v, c.value) << testing::PrintToString(c.field);
        }
    }
}

// A header passes when its stored checksum matches either the unsigned or the signed byte sum.
TEST(TarChecksum, UnsignedAndSignedSumsAcceptedOthersNot) {
    Hdr h;
    h.name = "caf\xc3\xa9";  // bytes >= 0x80 make the two sums differ
    std::string b = block(h);
    {
        GuardedBuffer g(b.data(), 512);
        EXPECT_TRUE(verify_header_checksum(g.data()));
    }
    // Rewritten with the signed sum. The UTF-8 bytes 0xc3 and 0xa9 now count as negative, so the
    // stored value differs from the unsigned sum and still has to be accepted.
    set_checksum(&b[0], true);
    {
        GuardedBuffer g(b.data(), 512);
        EXPECT_TRUE(verify_header_checksum(g.data()));
    }
    // Flipping the low bit of a name byte changes both sums by one, so neither matches the stored
    // value.
    b[0] ^= 1;
    GuardedBuffer g(b.data(), 512);
    EXPECT_FALSE(verify_header_checksum(g.data()));
}

// The checksum field and everything after it become '7's, so nothing ends the field. The parse has
// to stop at the end of the block, and the guard page makes any further read fault.
TEST(TarChecksum, BlockOfOctalDigitsFromChecksumOnIsRejectedWithinTheBlock) {
    std::string b = block(Hdr{.name = "x"});
    memset(&b[148], '7', 512 - 148);
    GuardedBuffer g(b.data(), 512);
    EXPECT_FALSE(verify_header_checksum(g.data()));
    TestFile f(g.data(), g.size());
    TarCore tc(&f);
    EXPECT_EQ(tc.read_header(), -1);
    EXPECT_EQ(errno, EINVAL);
}

// Names and link targets are keys: two spellings of one path are two keys,
// as GNU tar and tarfile list them.
TEST(TarCoreRead, NamesKeptAsWritten) {
    // The names cover doubled slashes, "." and ".." parts, leading and trailing slashes and a bare
    // root.
    const std::string names[] = {"dir//sub/./x/../file", "../a/b", "/../a", "a/..", "./", "a/b/", "/", "../../x",
                                 "a/../../b", "//a//b//", "p/./dot", "p//dot", "p/dot", "./a/b", "."};
    for (const auto& n : names) {
        SCOPED_TRACE(n);
        // Each name travels four ways. The first header carries it in the ustar name. The pax
        // record gives the symlink its path and link target. The 'L' entry names the following "x"
        // header. The end marker yields 1.
        std::string archive = block({.name = n}) + special('x', pax("path", n + "/pax") + pax("linkpath", n)) +
                              block({.name = "l", .type = '2'}) + special('L', n + "/gnu" + '\0') +
                              block({.name = "x"}) + EOA;
        auto got = walk(archive);
        ASSERT_EQ(got.size(), 4u);
        EXPECT_EQ(got[0].path, n);
        EXPECT_EQ(got[1].path, n + "/pax");
        EXPECT_EQ(got[1].link, n);
        EXPECT_EQ(got[2].path, n + "/gnu");
        EXPECT_EQ(got[3].ret, 1);
    }
    // an empty key would end a walk early: a regular file needs a name
    int e = 0;
    // A regular file with an empty name fails with EINVAL.
    auto got = walk(block({.name = ""}) + EOA, &e);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].ret, -1);
    EXPECT_EQ(e, EINVAL);
    // A directory with an empty name is accepted. The walk then sees the entry and the end marker.
    got = walk(block({.name = "", .type = '5'}) + EOA);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].ret, 0);
}

TEST(TarCoreRead, ResolvesNamesSizesAndEnds) {
    std::string long_name(300, 'n');
    std::string long_link(5000, 'k');
    std::string huge_path(10000, 'p');
    // The marker byte, six zero bytes, then 02 00 00 00 05 in bytes 7 to 11, which is 2 * 2^32 +
    // 5.
    std::string b256 = std::string("\x80", 1) + std::string(6, '\0') + std::string("\x02\0\0\0\x05", 5);
    // The old GNU magic is "ustar", two spaces and a NUL. Under it, the bytes at the ustar prefix
    // offset are not joined to the name.
    std::string old_gnu_magic("ustar  \0", 8);
    struct Case {
        const char* what;
        std::string archive;
        std::vector<Entry> want;
    };
    // The 'L' case sized 5 but holding "abcdefgh" shows that a long name is read up to its NUL
    // within the padded block. In the directory case, the size of 02000 (1024) is reported but no
    // data is skipped, whereas the unknown type 'Z' has its 512 bytes skipped. A special entry may
    // hold 1 MiB; 04000001 octal is one byte more and fails.
    const Case cases[] = {
        {"ustar prefix joins the name", block({.name = "file", .prefix = "some/dir"}) + EOA,
         {{0, "some/dir/file", "", 0, '0'}, {1}}},
        {"old GNU magic: the prefix field is not a prefix",
         block({.name = "file", .magic = old_gnu_magic, .prefix = "junk"}) + EOA,
         {{0, "file", "", 0, '0'}, {1}}},
        {"GNU long name applies to the next entry only",
         special('L', long_name + '\0') + file_entry("short", "abc") + file_entry("second", "") + EOA,
         {{0, long_name, "", 3, '0'}, {0, "second", "", 0, '0'}, {1}}},
        {"GNU long name without its NUL, data exactly one block",
         special('L', std::string(512, 'a')) + file_entry("x", "") + EOA, {{0, std::string(512, 'a'), "", 0, '0'}, {1}}},
        {"GNU long name runs on to its NUL in the padding",
         block({.name = "././@LongLink", .type = 'L', .size = "5"}) + pad("abcdefgh") + file_entry("x", "") + EOA,
         {{0, "abcdefgh", "", 0, '0'}, {1}}},
        {"GNU long link", special('K', long_link + '\0') + block({.name = "l", .type = '2', .link = "short"}) + EOA,
         {{0, "l", long_link, 0, '2'}, {1}}},
        {"repeated long names: the last one holds",
         special('L', "first") + special('L', "second") + file_entry("x", "") + EOA, {{0, "second", "", 0, '0'}, {1}}},
        {"pax path kept as written", special('x', pax("path", "dir//sub/./x/../file")) + file_entry("x", "") + EOA,
         {{0, "dir//sub/./x/../file", "", 0, '0'}, {1}}},
        {"pax path over 4096 bytes", special('x', pax("path", huge_path)) + file_entry("x", "") + EOA,
         {{0, huge_path, "", 0, '0'}, {1}}},
        {"pax path beats the GNU long name",
         special('L', "gnu") + special('x', pax("path", "pax")) + file_entry("x", "") + EOA, {{0, "pax", "", 0, '0'}, {1}}},
        {"pax size 0 overrides the header", special('x', pax("size", "0")) + file_entry("x", "abc") + EOA,
         // the header's own 3 bytes are then taken for the next header and fail its checksum
         {{0, "x", "", 0, '0'}, {-1}}},
        {"pax size over 8 GiB", special('x', pax("size", "9000000000")) + block({.name = "big"}),
         {{0, "big", "", 9000000000, '0'}, {1}}},
        {"pax length in base 10 even with a leading zero",
         special('x', "012 path=ab\n") + file_entry("x", "") + EOA, {{0, "ab", "", 0, '0'}, {1}}},
        {"pax data exactly 512 bytes", special('x', pax("path", std::string(512 - 10 - 3, 'q'))) + file_entry("x", "") + EOA,
         {{0, std::string(499, 'q'), "", 0, '0'}, {1}}},
        {"pax linkpath and unknown keys",
         special('x', pax("linkpath", "t/a") + pax("mtime", "1.5") + pax("SCHILY.xattr.user.a", "v")) +
             block({.name = "l", .type = '2'}) + EOA,
         {{0, "l", "t/a", 0, '2'}, {1}}},
        {"global header skipped and forgotten",
         special('g', pax("path", "global")) + file_entry("own", "") + EOA, {{0, "own", "", 0, '0'}, {1}}},
        {"pax header applies to the next entry only",
         special('x', pax("path", "p1")) + file_entry("x", "") + file_entry("y", "") + EOA,
         {{0, "p1", "", 0, '0'}, {0, "y", "", 0, '0'}, {1}}},
        {"base-256 size", block({.name = "b", .size = b256, .raw_size = true}), {{0, "b", "", (int64_t(2) << 32) + 5, '0'}, {1}}},
        {"negative base-256 size", block({.name = "b", .size = std::string(12, '\xff'), .raw_size = true}), {{-1}}},
        {"size field with garbage", block({.name = "b", .size = "12x", .raw_size = true}), {{-1}}},
        {"one zero block then the end of the file", std::string(512, '\0'), {{1}}},
        {"two zero blocks end the archive", file_entry("a", "1") + EOA + file_entry("b", ""),
         {{0, "a", "", 1, '0'}, {1}}},
        {"empty file", "", {{1}}},
        {"directory and unknown types: data skipped by type",
         block({.name = "d/", .type = '5', .size = "2000"}) + block({.name = "s", .type = 'Z', .size = "1000"}) +
             std::string(512, 'z') + file_entry("after", "") + EOA,
         {{0, "d/", "", 01000 * 2, '5'}, {0, "s", "", 01000, 'Z'}, {0, "after", "", 0, '0'}, {1}}},
        {"end right after a special entry", special('L', "name") + EOA, {{-1}}},
        {"special entry of exactly 1 MiB", special('L', std::string(1 << 20, 'a')) + file_entry("x", "") + EOA,
         {{0, std::string(1 << 20, 'a'), "", 0, '0'}, {1}}},
        {"special entry over 1 MiB", block({.name = "x", .type = 'x', .size = "4000001"}) + std::string(1 << 21, '\n'),
         {{-1}}},
        {"8 GiB special entry", block({.name = "x", .type = 'L', .size = "100000000000", .raw_size = true}), {{-1}}},
    };
    // Fields are compared only where both the walk and the expected entry succeeded. Failed steps
    // are checked by their return value alone.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = walk(c.archive);
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].ret, c.want[i].ret) << i;
            if (got[i].ret != 0 || c.want[i].ret != 0) continue;
            EXPECT_EQ(got[i].path, c.want[i].path) << i;
            EXPECT_EQ(got[i].link, c.want[i].link) << i;
            EXPECT_EQ(got[i].size, c.want[i].size) << i;
            EXPECT_EQ(got[i].type, c.want[i].type) << i;
        }
    }
}

// ---- sparse entries ----------------------------------------------------------

struct Seg {
    int64_t offset, length;
};

// Eleven octal digits and the NUL snprintf writes, filling the 12 bytes of an offset or length in
// a sparse slot.
std::string octal_field(int64_t v) {
    char t[16];
    snprintf(t, sizeof(t), "%011llo", (unsigned long long)v);
    return std::string(t, 12);
}

// The stored bytes of a map's runs and the file they stand for.
struct SparseFile {
    std::string stored, expanded;
};
// Fills each run with letters taken from the seed and the absolute offset, and holes with NUL, so
// a byte placed at the wrong offset shows up as the wrong letter. For example, with seed 3, offset
// 5000 gets 'A' + 5003 % 26 = 'A' + 11 = 'L'.
SparseFile sparse_file(int64_t real_size, const std::vector<Seg>& runs, uint32_t seed) {
    SparseFile f{"", std::string(size_t(real_size), '\0')};
    for (auto& r : runs) {
        std::string bytes;
        for (int64_t i = 0; i < r.length; i++) bytes += char('A' + (seed + r.offset + i) % 26);
        f.stored += bytes;
        f.expanded.replace(size_t(r.offset), bytes.size(), bytes);
    }
    return f;
}

// An old GNU sparse entry ('S'): four slots in the header, 21 in each
// extension block; `slots` may add raw slot text after the runs.
std::string gnu_sparse(const std::string& name, int64_t real_size, const std::vector<Seg>& runs,
                       const std::string& stored, const std::vector<std::string>& extra_slots = {}) {
    std::vector<std::string> slots;
    // A slot is 24 bytes: a 12-byte offset followed by a 12-byte length.
    for (auto& r : runs) slots.push_back(octal_field(r.offset) + octal_field(r.length));
    for (auto& x : extra_slots) slots.push_back(x);
    // The size field holds the stored bytes, not the real size, under the old GNU magic.
    std::string h = block({.name = name, .type = 'S', .size = octal(stored.size()),
                           .magic = std::string("ustar  \0", 8)});
    // The header holds up to four slots from byte 386 on.
    for (size_t i = 0; i < 4 && i < slots.size(); i++) memcpy(&h[386 + 24 * i], slots[i].data(), 24);
    // Byte 482 is set when extension blocks follow the header.
    h[482] = slots.size() > 4;
    // The real size of the file goes at byte 483.
    memcpy(&h[483], octal_field(real_size).data(), 12);
    // The slots and flags were written after block() computed its checksum, so the checksum has to
    // be computed again.
    set_checksum(&h[0]);
    std::string out = h;
    // Each extension block holds 21 slots (504 bytes). Its byte 504 is set when another extension
    // block follows. For example, 30 runs give 4 slots in the header, 21 in a first block and 5 in
    // a second.
    for (size_t i = 4; i < slots.size(); i += 21) {
        std::string ext(512, '\0');
        for (size_t j = 0; j < 21 && i + j < slots.size(); j++) memcpy(&ext[24 * j], slots[i + j].data(), 24);
        ext[504] = i + 21 < slots.size();
        out += ext;
    }
    // The packed bytes of the runs follow the last extension block.
    return out + pad(stored);
}

// Builds the comma-separated "offset,length,offset,length" map used by pax 0.1.
std::string pax_map_01(const std::vector<Seg>& runs) {
    std::string m;
    for (auto& r : runs) m += (m.empty() ? "" : ",") + std::to_string(r.offset) + "," + std::to_string(r.length);
    return m;
}

// In pax 0.0, each run is a GNU.sparse.offset record followed by a GNU.sparse.numbytes record, and
// the entry keeps its real name.
std::string pax_sparse_00(const std::string& name, int64_t real_size, const std::vector<Seg>& runs,
                          const std::string& stored) {
    std::string recs = pax("GNU.sparse.size", std::to_string(real_size)) +
                       pax("GNU.sparse.numblocks", std::to_string(runs.size()));
    for (auto& r : runs)
        recs += pax("GNU.sparse.offset", std::to_string(r.offset)) + pax("GNU.sparse.numbytes", std::to_string(r.length));
    return special('x', recs) + file_entry(name, stored);
}

// In pax 0.1, the map is one record and the real name is in GNU.sparse.name, while the header
// carries another name. The reader must report GNU.sparse.name.
std::string pax_sparse_01(const std::string& name, int64_t real_size, const std::vector<Seg>& runs,
                          const std::string& stored) {
    return special('x', pax("GNU.sparse.size", std::to_string(real_size)) +
                            pax("GNU.sparse.numblocks", std::to_string(runs.size())) + pax("GNU.sparse.name", name) +
                            pax("GNU.sparse.map", pax_map_01(runs))) +
           file_entry("./GNUSparseFile.77/" + name, stored);
}

// The pax 1.0 map is decimal text: the run count, then an offset line and a length line for each
// run.
std::string map_10(const std::vector<Seg>& runs) {
    std::string m = std::to_string(runs.size()) + "\n";
    for (auto& r : runs) m += std::to_string(r.offset) + "\n" + std::to_string(r.length) + "\n";
    return m;
}

// The map is padded to whole blocks and placed before the packed bytes in the entry's own data.
// major lets a test write a version the reader must refuse.
std::string pax_sparse_10(const std::string& name, int64_t real_size, const std::string& map,
                          const std::string& stored, const std::string& major = "1") {
    return special('x', pax("GNU.sparse.major", major) + pax("GNU.sparse.minor", "0") + pax("GNU.sparse.name", name) +
                            pax("GNU.sparse.realsize", std::to_string(real_size))) +
           file_entry("./GNUSparseFile.77/" + name, pad(map) + stored);
}

// Sparse entries of every format read as the files they stand for, under
// their real names, and the walk goes on right after them.
TEST(TarCoreRead, SparseEntriesReadExpanded) {
    // The last run has length 0 and sits at the real size, marking the end of the file.
    std::vector<Seg> three = {{5000, 700}, {9000, 1}, {20000, 1500}, {30000, 0}};
    std::vector<Seg> many;
    // Thirty runs need two old GNU extension blocks, six runs need one, and a hundred runs make a
    // pax 1.0 map longer than one block.
    for (int i = 0; i < 30; i++) many.push_back({int64_t(i) * 4096 + 100, 300});
    std::vector<Seg> six(many.begin(), many.begin() + 6);
    std::vector<Seg> hundred;
    for (int i = 0; i < 100; i++) hundred.push_back({int64_t(i) * 5000 + 3, 7});
    struct Case {
        const char* what;
        std::function<std::string(const std::string&, int64_t, const std::vector<Seg>&, const std::string&)> make;
        int64_t real_size;
        std::vector<Seg> runs;
    };
    // These adapt the builders to the common signature of Case::make.
    auto gnu = [](auto& n, int64_t sz, auto& r, auto& d) { return gnu_sparse(n, sz, r, d); };
    auto v10 = [](auto& n, int64_t sz, auto& r, auto& d) { return pax_sparse_10(n, sz, map_10(r), d); };
    const Case cases[] = {
        {"old GNU, runs in the header only", gnu, 30000, three},
        {"old GNU, one extension block", gnu, 6 * 4096, six},
        {"old GNU, two extension blocks", gnu, 30 * 4096, many},
        {"old GNU, all hole", gnu, 1 << 20, {{1 << 20, 0}}},
        {"pax 0.0", pax_sparse_00, 30000, three},
        {"pax 0.1", pax_sparse_01, 30 * 4096, many},
        {"pax 1.0", v10, 30000, three},
        {"pax 1.0, map over two blocks", v10, 500000, hundred},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SparseFile f = sparse_file(c.real_size, c.runs, 3);
        // A name with a space and a directory part. The "after" entry checks that the walk resumes
        // right past the sparse data.
        std::string archive = c.make("dir/real name", c.real_size, c.runs, f.stored) + file_entry("after", "tail") + EOA;
        TestFile tf(archive);
        TarCore tc(&tf);
        ASSERT_EQ(tc.read_header(), 0) << errno;
        EXPECT_EQ(tc.path(), "dir/real name");
        EXPECT_TRUE(tc.is_regular_file());
        EXPECT_TRUE(tc.is_sparse());
        EXPECT_EQ(tc.size(), c.real_size);
        // The stored size counts only the packed bytes, which is less than the real size reported
        // by size().
        EXPECT_EQ(tc.stored_size(), int64_t(f.stored.size()));
        std::string got(size_t(c.real_size), 'x');
        // A request of 10 bytes past the end returns exactly the real size.
        EXPECT_EQ(tc.read_data(got.data(), got.size() + 10, 0), c.real_size);
        EXPECT_TRUE(got == f.expanded);
        // odd pieces that start and end in holes and in runs
        std::string pieces;
        // Reading in 777-byte pieces, which is not a multiple of any block, makes pieces start and
        // end both inside holes and inside runs.
        for (int64_t pos = 0; pos < c.real_size; pos += 777) {
            char buf[777];
            ssize_t r = tc.read_data(buf, sizeof(buf), pos);
            ASSERT_EQ(r, std::min<int64_t>(777, c.real_size - pos));
            pieces.append(buf, size_t(r));
        }
        EXPECT_TRUE(pieces == f.expanded);
        char b;
        // A read at the real size returns 0.
        EXPECT_EQ(tc.read_data(&b, 1, c.real_size), 0);
        // The next header lies past the map and the packed bytes, not past the real size.
        tc.set_offset(tc.next_entry_offset());
        ASSERT_EQ(tc.read_header(), 0);
        EXPECT_EQ(tc.path(), "after");
        EXPECT_FALSE(tc.is_sparse());
        char tail[8];
        EXPECT_EQ(tc.read_data(tail, sizeof(tail), 0), 4);
        EXPECT_EQ(std::string(tail, 4), "tail");
        tc.set_offset(tc.next_entry_offset());
        EXPECT_EQ(tc.read_header(), 1);
    }
}

// A map that does not describe the stored bytes fails the walk: no entry is
// read as raw packed bytes, none skipped.
TEST(TarCoreRead, MalformedSparseMapsFailWithEinval) {
    // These runs hold 10 + 20 = 30 bytes, matching the 30 stored bytes in d30.
    std::vector<Seg> ok = {{100, 10}, {300, 20}};
    std::string d30(30, 'd');
    // An all-NUL slot, which ends the map.
    std::string s20(24, '\0');
    // A slot that follows the empty one and is not itself empty: its length field is a NUL
    // followed by eleven '1's.
    std::string junk_slot = std::string(12, '\0') + std::string("\0") + std::string(11, '1');
    std::vector<Seg> at_limit, over_limit;
    // One-byte runs at even offsets, one more than TAR_SPARSE_MAX_RUNS. at_limit drops the last
    // run, giving exactly the limit.
    for (size_t i = 0; i < TAR_SPARSE_MAX_RUNS + 1; i++) over_limit.push_back({int64_t(2 * i), 1});
    at_limit.assign(over_limit.begin(), over_limit.end() - 1);
    struct Case {
        const char* what;
        std::string entry;
    };
    // The cases include overlapping runs ({100, 30} reaches 130, past 120), a run ending at 320 in
    // a 310-byte file, stored sizes one byte off the runs' total, signed or odd-length 0.1 maps,
    // records of two map versions mixed, and a 1.0 map that announces two runs but holds only one.
    const Case cases[] = {
        {"runs out of order", gnu_sparse("s", 400, {{300, 20}, {100, 10}}, d30)},
        {"runs overlap", gnu_sparse("s", 400, {{100, 30}, {120, 0}}, d30)},
        {"run past the file", gnu_sparse("s", 310, ok, d30)},
        {"runs hold more than is stored", gnu_sparse("s", 400, ok, std::string(29, 'd'))},
        {"runs hold less than is stored", gnu_sparse("s", 400, ok, std::string(31, 'd'))},
        {"empty run before the last", gnu_sparse("s", 400, {{50, 0}, {100, 10}, {300, 20}}, d30)},
        {"slot after the map's end not empty", gnu_sparse("s", 400, ok, d30, {s20, junk_slot})},
        {"slot not a number", gnu_sparse("s", 400, ok, d30, {"12345678901x" + std::string(12, '1')})},
        {"map past the limit", gnu_sparse("s", int64_t(2 * over_limit.size()), over_limit,
                                           std::string(over_limit.size(), 'd'))},
        {"pax 0.1 odd count", special('x', pax("GNU.sparse.size", "400") + pax("GNU.sparse.map", "100,10,300")) +
                                  file_entry("s", d30)},
        {"pax 0.1 sign", special('x', pax("GNU.sparse.size", "400") + pax("GNU.sparse.map", "100,10,+300,20")) +
                             file_entry("s", d30)},
        {"pax 0.1 empty map", special('x', pax("GNU.sparse.size", "400") + pax("GNU.sparse.map", "")) +
                                  file_entry("s", d30)},
        {"pax numblocks disagrees",
         special('x', pax("GNU.sparse.size", "400") + pax("GNU.sparse.numblocks", "3") +
                          pax("GNU.sparse.map", pax_map_01(ok))) +
             file_entry("s", d30)},
        {"pax 0.0 records out of order",
         special('x', pax("GNU.sparse.size", "400") + pax("GNU.sparse.numbytes", "10") +
                          pax("GNU.sparse.offset", "100") + pax("GNU.sparse.numbytes", "20") +
                          pax("GNU.sparse.offset", "300")) +
             file_entry("s", d30)},
        {"pax sparse without a size", special('x', pax("GNU.sparse.map", pax_map_01(ok))) + file_entry("s", d30)},
        {"pax sparse name alone", special('x', pax("GNU.sparse.name", "s")) + file_entry("s", d30)},
        {"pax sparse version 2.0", pax_sparse_10("s", 400, map_10(ok), d30, "2")},
        {"pax records of versions 0.0 and 1.0",
         special('x', pax("GNU.sparse.major", "1") + pax("GNU.sparse.minor", "0") + pax("GNU.sparse.size", "400") +
                          pax("GNU.sparse.offset", "100") + pax("GNU.sparse.numbytes", "30")) +
             file_entry("s", pad(map_10({{100, 30}})) + d30)},
        {"pax records of versions 0.0 and 0.1",
         special('x', pax("GNU.sparse.size", "400") + pax("GNU.sparse.map", "100,30") +
                          pax("GNU.sparse.offset", "100") + pax("GNU.sparse.numbytes", "30")) +
             file_entry("s", d30)},
        {"pax 1.0 map not decimal", pax_sparse_10("s", 400, "2\n100\n10\n300\nx20\n", d30)},
        {"pax 1.0 map number too long", pax_sparse_10("s", 400, "1\n0\n" + std::string(20, '1') + "\n", d30)},
        {"pax 1.0 map past the limit", pax_sparse_10("s", 400, "65537\n", d30)},
        {"pax 1.0 map past the data",
         special('x', pax("GNU.sparse.major", "1") + pax("GNU.sparse.minor", "0") + pax("GNU.sparse.realsize", "400")) +
             file_entry("s", "2\n100\n10\n")},
        {"old GNU entry with pax sparse records",
         special('x', pax("GNU.sparse.size", "400")) + gnu_sparse("s", 400, ok, d30)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int e = 0;
        // Each bad entry must fail on the first read_header call, so the "after" entry is never
        // reached.
        auto got = walk(c.entry + file_entry("after", "") + EOA, &e);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].ret, -1);
        EXPECT_EQ(e, EINVAL);
    }
    // the limit itself is a map like any other
    auto got = walk(gnu_sparse("s", int64_t(2 * at_limit.size()), at_limit, std::string(at_limit.size(), 'd')) +
                    file_entry("after", "") + EOA);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].size, int64_t(2 * at_limit.size()));
    EXPECT_EQ(got[1].path, "after");
}

TEST(TarCoreRead, MalformedPaxDataFailsWithEinval) {
    // The 12-byte record "11 path=abX\n1" declares 11, so byte 11 is 'X'-newline misaligned and
    // the record does not end with its newline. The record "005 \n" has nothing after its length.
    // A size of 2^63 overflows int64, and a NUL inside a path is rejected.
    const std::string cases[] = {
        "20 path=abc\n",            // length past the data
        "11 path=abc",              // no newline, length runs one past
        "11 path=abX\n1",           // record not ended by its newline
        "3 a\n",                     // length too small
        "x path=abc\n",             // no length
        "12path=abcd\n",            // no space after the length
        "11 size=1a\n",             // size not decimal
        pax("size", "9223372036854775808"),  // past int64
        pax("size", "-1"),
        pax("size", ""),
        pax("path", std::string("a\0b", 3)),
        "005 \n",  // nothing after the length

    };
    for (const auto& data : cases) {
        SCOPED_TRACE(testing::PrintToString(data));
        int e = 0;
        auto got = walk(special('x', data) + file_entry("x", "") + EOA, &e);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].ret, -1);
        EXPECT_EQ(e, EINVAL);
        // The same data parsed directly inside a guard buffer must also fail, and must not read
        // past its end.
        PaxHeader p;
        GuardedBuffer g(data.data(), data.size());
        EXPECT_EQ(parse_pax_data({g.data(), g.size()}, &p), -1);
    }
}

TEST(TarCoreRead, FailuresSetErrno) {
    // Layout: the pax header at 0, its data block at 512, the header of "a" at 1024, and its data
    // at 1536. read_header has to read through the pax data to the header it applies to.
    std::string archive = special('x', pax("path", "p")) + file_entry("a", "12345") + EOA;
    struct Case {
        const char* what;
        off_t fail_from;
        int fail_errno;
        int want;
    };
    // The fail_from values 0, 520 and 1100 make the first header read, the pax data read and the
    // header read of "a" fail, in that order. An errno of 0 has to come out as EIO.
    const Case cases[] = {
        {"read error keeps its errno", 0, EBADF, EBADF},
        {"read error without errno becomes EIO", 0, 0, EIO},
        {"read error in the pax data", 520, 0, EIO},
        {"read error in the next header", 1100, ENOTCONN, ENOTCONN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestFile f(archive);
        f.fail_from = c.fail_from;
        f.fail_errno = c.fail_errno;
        TarCore tc(&f);
        errno = 0;
        EXPECT_EQ(tc.read_header(), -1);
        EXPECT_EQ(errno, c.want);
    }
}

// Every prefix of each input, its last byte right before a PROT_NONE page:
// a complete input reads, a cut one fails (never a read past the end).
TEST(TarCoreRead, EveryTruncatedPrefixFails) {
    struct Case {
        const char* what;
        std::string input;
        std::string path;
    };
    const Case cases[] = {
        {"plain header", file_entry("plain", ""), "plain"},
        {"pax header", special('x', pax("path", std::string(700, 'p')) + pax("size", "0")) + file_entry("x", ""),
         std::string(700, 'p')},
        {"GNU long name and link", special('K', "target") + special('L', std::string(600, 'l') + '\0') +
                                       block({.name = "x", .type = '2'}),
         std::string(600, 'l')},
        {"zero block then header", std::string(512, '\0') + file_entry("z", ""), "z"},
        {"old GNU sparse with extension blocks",
         gnu_sparse("gs", 30 * 512, [] {
             // Thirty one-byte runs need a header and two extension blocks. Keeping only those
             // three blocks drops the packed data, which read_header does not need.
             std::vector<Seg> r;
             for (int i = 0; i < 30; i++) r.push_back({i * 512, 1});
             return r;
         }(), std::string(30, 'd')).substr(0, 3 * 512),
         "gs"},
        {"pax 1.0 sparse map over two blocks", [] {
             // Runs spaced 1000000 bytes apart make a map longer than one block. The five kept
             // blocks are the pax header, its data, the entry header and the two map blocks, all
             // of which read_header needs.
             std::vector<Seg> r;
             for (int i = 0; i < 80; i++) r.push_back({i * 1000000, 1});
             std::string map = map_10(r);
             EXPECT_GT(map.size(), 512u);
             return pax_sparse_10("ps", 80000000, map, std::string(80, 'd')).substr(0, 5 * 512);
         }(),
         "ps"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The cut at the full length is included, so the complete input is checked too.
        for (size_t n = 0; n <= c.input.size(); n++) {
            GuardedBuffer g(c.input.data(), n);
            TestFile f(g.data(), g.size());
            TarCore tc(&f);
            errno = 0;
            int r = tc.read_header();
            if (n == c.input.size()) {
                ASSERT_EQ(r, 0);
                EXPECT_EQ(tc.path(), c.path);
            } else if (n == 0 || (c.input[0] == '\0' && n == 512)) {
                EXPECT_EQ(r, 1) << n;  // nothing but zeros: the end
            } else {
                ASSERT_EQ(r, -1) << n;
                EXPECT_TRUE(errno == EIO || errno == EINVAL) << n << " errno " << errno;
            }
        }
    }
    // pax data alone, every prefix of a valid record list parses or fails inside the data
    std::string data = pax("path", "abc") + pax("linkpath", "de") + pax("size", "77");
    for (size_t n = 0; n <= data.size(); n++) {
        GuardedBuffer g(data.data(), n);
        PaxHeader p;
        int r = parse_pax_data({g.data(), g.size()}, &p);
        bool at_record_end = n == 0 || data[n - 1] == '\n';
        EXPECT_EQ(r, at_record_end ? 0 : -1) << n;
    }
}

// TAR_CHECK_MAGIC rejects the all-NUL V7 magic but accepts the old GNU magic. TAR_CHECK_VERSION
// rejects version "01". TAR_IGNORE_ZEROS reads past zero blocks to a later header, yet zero blocks
// followed by the end of the file still end the archive.
TEST(TarCoreRead, Options) {
    std::string v7_magic(8, '\0');
    std::string bad_version("ustar\0" "01", 8);
    struct Case {
        uint32_t options;
        std::string archive;
        int want;
    };
    const Case cases[] = {
        {0, block({.name = "a", .magic = v7_magic}), 0},
        {TAR_CHECK_MAGIC, block({.name = "a", .magic = v7_magic}), -1},
        {TAR_CHECK_MAGIC, block({.name = "a", .magic = std::string("ustar  \0", 8)}), 0},
        {0, block({.name = "a", .magic = bad_version}), 0},
        {TAR_CHECK_VERSION, block({.name = "a", .magic = bad_version}), -1},
        {0, EOA + file_entry("a", ""), 1},
        {TAR_IGNORE_ZEROS, EOA + EOA + file_entry("a", ""), 0},
        {TAR_IGNORE_ZEROS, EOA, 1},
    };
    for (const auto& c : cases) {
        TestFile f(c.archive);
        TarCore tc(&f, 0, c.options);
        errno = 0;
        EXPECT_EQ(tc.read_header(), c.want) << c.options;
        if (c.want < 0) {
            EXPECT_EQ(errno, EINVAL);
        }
    }
}

TEST(TarCoreRead, ModeAndRegularFileTest) {
    struct Case {
        Hdr h;
        uint32_t mode;
        bool regular;
    };
    // The mode combines file-type bits chosen by the typeflag with the permissions from the mode
    // field. When the field already carries type bits, as 0100644 does, they are reported as
    // written whatever the typeflag.
    const Case cases[] = {
        {{.name = "f", .type = '0', .mode = "0000644"}, 0100644, true},
        {{.name = "f", .type = '7'}, 0100644, true},
        {{.name = "d/", .type = '\0'}, 040644, true},
        {{.name = "l", .type = '2'}, 0120644, false},
        {{.name = "c", .type = '3'}, 020644, false},
        {{.name = "b", .type = '4'}, 060644, false},
        {{.name = "d", .type = '5'}, 040644, false},
        {{.name = "p", .type = '6'}, 010644, false},
        {{.name = "h", .type = '1', .mode = "0100644"}, 0100644, false},
        {{.name = "s", .type = '2', .mode = "0100644"}, 0100644, true},
    };
    for (const auto& c : cases) {
        std::string b = block(c.h);
        TestFile f(b);
        TarCore tc(&f);
        ASSERT_EQ(tc.read_header(), 0) << c.h.name;
        EXPECT_EQ(tc.mode(), c.mode) << c.h.name;
        EXPECT_EQ(tc.is_regular_file(), c.regular) << c.h.name;
    }
}

TEST(TarCoreWrite, HeaderBlocks) {
    LogCapture log(zentho::ALOG_INFO);
    std::string name120(120, 'n');
    // A 120-byte name does not fit the 100-byte name field, so a pax header goes first, then its
    // one data block, then the entry.
    std::string h = TarCore::build_header(name120, 5);
    ASSERT_EQ(h.size(), 1536u);  // pax header, its data block, the entry
    EXPECT_EQ(h[156], 'x');
    EXPECT_TRUE(verify_header_checksum(&h[0]));
    // The record is 130 bytes: a 3-digit length plus 127 bytes of body. The NUL after it is the
    // start of the data block's padding.
    EXPECT_EQ(h.substr(512, 131), pax("path", name120) + '\0');
    EXPECT_TRUE(verify_header_checksum(&h[1024]));
    EXPECT_EQ(h.substr(1024, 100), std::string(100, '\0'));  // name only in the pax record
    // The size is octal padded with spaces on the left and ending in a space.
    EXPECT_EQ(h.substr(1024 + 124, 12), "          5 ");
    // Writing a pax path is logged; no size record is needed for 5 bytes.
    EXPECT_TRUE(log.contains("pax path"));
    EXPECT_FALSE(log.contains("pax size"));

    // Eleven octal digits reach at most 8^11 - 1 = 2^33 - 1, so a size of 2^33 needs a pax size
    // record and leaves the size field all NUL. The short name stays in the ustar name field.
    h = TarCore::build_header("big", int64_t(1) << 33);
    ASSERT_EQ(h.size(), 1536u);
    std::string rec = pax("size", "8589934592");
    EXPECT_EQ(h.substr(512, rec.size()), rec);
    EXPECT_EQ(h.substr(1024 + 124, 12), std::string(12, '\0'));
    EXPECT_EQ(h.substr(1024, 3), "big");

    // A name that fits and a size of 0777 (511) need only the single ustar header.
    h = TarCore::build_header("small", 0777);
    ASSERT_EQ(h.size(), 512u);
    EXPECT_EQ(h.substr(124, 12), "        777 ");
    // This writer ends the checksum with a space and then a NUL, the reverse order of
    // set_checksum. The reader accepts both.
    EXPECT_EQ(h.substr(148, 8).substr(6), std::string(" \0", 2));
    EXPECT_EQ(h.substr(257, 8), std::string("ustar\0" "00", 8));

    // A negative size, an empty name or a name holding a NUL all give an empty string and EINVAL.
    for (auto [name, size] : {std::pair<std::string, int64_t>{"x", -1}, {"", 1}, {std::string("a\0b", 3), 1}}) {
        errno = 0;
        EXPECT_EQ(TarCore::build_header(name, size), "");
        EXPECT_EQ(errno, EINVAL);
    }
}

TEST(TarCoreWrite, RoundTripThroughTheReader) {
    // Names at 99, 100 and 155 bytes sit at the edges of the ustar fields; the 357-byte path needs
    // pax. The sizes straddle 2^33, the largest octal size plus one.
    const std::string names[] = {"a", std::string(99, 'a'), std::string(100, 'b'), std::string(155, 'c'),
                                 std::string(156, 'd') + "/" + std::string(200, 'e'), "dir/sub/\xe6\x96\x87\xe5\xad\x97.bin"};
    const int64_t sizes[] = {0, 1, 511, 512, (int64_t(1) << 33) - 1, int64_t(1) << 33, (int64_t(1) << 40) + 3};
    for (const auto& name : names)
        for (int64_t size : sizes) {
            std::string h = TarCore::build_header(name, size);
            TestFile f(h);
            TarCore tc(&f);
            ASSERT_EQ(tc.read_header(), 0);
            EXPECT_EQ(tc.path(), name);
            EXPECT_EQ(tc.size(), size);
            EXPECT_TRUE(tc.is_regular_file());
            // The data offset equals the header's length: the size of the pax blocks, if any, plus
            // one header block.
            EXPECT_EQ(tc.data_offset(), off_t(h.size()));
        }
}

TEST(TarCoreWrite, WriteFailures) {
    struct Case {
        std::string name;
        size_t limit;
        bool hard;
        int want_errno;
        const char* log;
    };
    // A 150-byte name writes 1536 bytes in two steps: the pax header with its data, then the entry
    // header. A soft limit of 100 cuts the first step short, giving EIO. A hard limit of 1100 lets
    // the first 1024 bytes through and fails the second with ENOSPC. For "short", only the single
    // header write can fail.
    const Case cases[] = {
        {std::string(150, 'x'), 100, false, EIO, "failed to write pax header"},
        {std::string(150, 'x'), 1100, true, ENOSPC, "failed to write tar header"},
        {"short", 0, true, ENOSPC, "failed to write tar header"},
        {"short", 10, false, EIO, "failed to write tar header"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        SinkFile f;
        f.limit = c.limit;
        f.fail_hard = c.hard;
        errno = 0;
        EXPECT_EQ(TarCore::write_header(&f, c.name, 3), -1);
        EXPECT_EQ(errno, c.want_errno);
        EXPECT_TRUE(log.contains(c.log)) << log.text();
    }
    SinkFile f;
    // On success the return value is the number of bytes written, and the bytes match build_header
    // exactly.
    EXPECT_EQ(TarCore::write_header(&f, std::string(150, 'x'), 3), 1536);
    EXPECT_EQ(f.bytes, TarCore::build_header(std::string(150, 'x'), 3));
}

// ---- interoperability with GNU tar and Python's tarfile ---------------------

std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    int st = pclose(p);
    if (st != 0) ADD_FAILURE() << "command failed (" << st << "): " << cmd;
    return out;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string hex(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string o;
    for (unsigned char c : s) {
        o += d[c >> 4];
        o += d[c & 15];
    }
    return o;
}

// What tarfile sees in an archive: type, size, name, link target and the data
// it extracts, one line per member, hex-encoded.
std::string tarfile_listing(const std::string& archive) {
    return run("python3 -c '"
               "import sys, tarfile\n"
               "t = tarfile.open(sys.argv[1])\n"
               "for m in t:\n"
               "    d = t.extractfile(m).read() if m.isreg() else b\"\"\n"
               "    print(m.type.decode(), m.size, m.name.encode(\"utf-8\", \"surrogateescape\").hex(),"
               " m.linkname.encode(\"utf-8\", \"surrogateescape\").hex(), d.hex())\n"
               "' " + archive);
}

// The same listing made by walking the archive with TarCore.
std::string tarcore_listing(const std::string& archive) {
    std::string bytes = read_file(archive);
    TestFile f(bytes);
    TarCore tc(&f);
    std::string out;
    for (;;) {
        int r = tc.read_header();
        if (r != 0) {
            EXPECT_EQ(r, 1) << "errno " << errno;
            break;
        }
        // A NUL typeflag is listed as '0', matching the regular-file type letter in tarfile's
        // listing.
        char type = tc.typeflag() ? tc.typeflag() : '0';
        std::string data;
        // The data is cut straight from the archive bytes at the entry's data offset.
        if (tc.is_regular_file()) data = bytes.substr(size_t(tc.data_offset()), size_t(tc.size()));
        // Links, devices, directories and FIFOs are listed with size 0, so that the listing can
        // match tarfile's.
        int64_t size = type >= '1' && type <= '6' ? 0 : tc.size();
        // names as written, but for directories, which tarfile lists without their trailing '/'
        std::string path = tc.path();
        while (type == '5' && path.size() > 1 && path.back() == '/') path.pop_back();
        out += std::string(1, type) + " " + std::to_string(size) + " " + hex(path) + " " +
               (tc.link_path() == "." ? "" : hex(tc.link_path())) + " " + hex(data) + "\n";
        tc.set_offset(tc.next_entry_offset());
    }
    return out;
}

// Builds a source tree of empty, small, one-block, nested, UTF-8 and long-path files plus a
// symlink. names lists top-level entries, and the tools recurse into directories. long_names adds
// a 300-byte path and a 150-byte link target, which ustar cannot hold.
class TarInterop : public testing::Test {
protected:
    void SetUp() override {
        root = dir.path() + "/src";
        mk("empty", "");
        mk("small.txt", "hello\n");
        mk("one_block", std::string(512, 'b'));
        mk("d/sub/nested.bin", std::string(1500, '\x01'));
        mk("unicode/\xc3\xa9t\xc3\xa9-\xe6\x97\xa5\xe6\x9c\xac.txt", "unicode\n");
        std::string p150 = std::string(60, 'm') + "/" + std::string(60, 'n') + "/" + std::string(25, 'f');
        mk(p150, "150 byte path\n");
        run("ln -s small.txt " + root + "/link");
        names = {"empty", "small.txt", "one_block", "d", "unicode", p150.substr(0, 60), "link"};
        long_names = names;
        std::string p300 = std::string(120, 'L') + "/" + std::string(120, 'M') + "/" + std::string(58, 'N');
        mk(p300, "300 byte path\n");
        run("ln -s " + std::string(150, 't') + " " + root + "/longlink");
        long_names.push_back(p300.substr(0, 120));
        long_names.push_back("longlink");
    }
    // Creates the parent directories through the shell, then writes the file's bytes.
    void mk(const std::string& rel, const std::string& data) {
        std::string p = root + "/" + rel;
        run("mkdir -p \"$(dirname '" + p + "')\"");
        std::ofstream(p, std::ios::binary) << data;
    }
    // Quotes each name in single quotes for the shell command line.
    std::string join(const std::vector<std::string>& v) {
        std::string s;
        for (auto& n : v) s += " '" + n + "'";
        return s;
    }
    TempDir dir;
    std::string root;
    std::vector<std::string> names, long_names;
};

TEST_F(TarInterop, ArchivesOfGnuTarAndTarfileReadAlike) {
    struct Case {
        std::string label;
        std::string cmd;
        bool long_ones;
    };
    std::vector<Case> cases;
    // For each format, one archive is written by GNU tar and one by tarfile, both from the same
    // tree.
    for (const char* fmt : {"gnu", "pax", "ustar"}) {
        bool lng = std::string(fmt) != "ustar";  // ustar cannot hold them
        cases.push_back({std::string("tar-") + fmt, std::string("tar --format=") + fmt + " -C " + root + " -cf ", lng});
        const char* py = std::string(fmt) == "gnu" ? "GNU" : std::string(fmt) == "pax" ? "PAX" : "USTAR";
        cases.push_back({std::string("tarfile-") + fmt,
                         std::string("cd ") + root + " && python3 -c 'import sys, tarfile\n"
                         "with tarfile.open(sys.argv[1], \"w\", format=tarfile." + py + "_FORMAT) as t:\n"
                         "    [t.add(n) for n in sys.argv[2:]]\n' ",
                         lng});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string archive = dir.path() + "/" + c.label + ".tar";
        run(c.cmd + archive + join(c.long_ones ? long_names : names));
        std::string want = tarfile_listing(archive);
        ASSERT_FALSE(want.empty());
        // tarfile's own reading of each archive is the reference that TarCore's walk must
        // reproduce line by line.
        EXPECT_EQ(tarcore_listing(archive), want);
    }
}

TEST_F(TarInterop, BaseTwoFiftySixSizesAsTheToolsWriteThem) {
    // tarfile's own header for a 10 GiB member (GNU format puts base-256 in the size field)
    std::string hdr = dir.path() + "/tarfile_b256.tar";
    run("python3 -c 'import sys, tarfile\n"
        "i = tarfile.TarInfo(\"big.bin\"); i.size = 10 << 30\n"
        "open(sys.argv[1], \"wb\").write(i.tobuf(tarfile.GNU_FORMAT))\n' " + hdr);
    std::string b = read_file(hdr);
    ASSERT_EQ(b.size(), 512u);
    // A first size byte of 0x80 confirms that the field holds base-256 rather than octal.
    EXPECT_EQ(static_cast<unsigned char>(b[124]), 0x80);
    auto got = walk(b);
    ASSERT_GE(got.size(), 1u);
    EXPECT_EQ(got[0].ret, 0);
    EXPECT_EQ(got[0].path, "big.bin");
    EXPECT_EQ(got[0].size, int64_t(10) << 30);

    // GNU tar's header for a sparse 9 GiB file: only the first blocks of the stream are kept
    std::string big = dir.path() + "/big9";
    // The 9G file is made with truncate, so it takes no disk blocks. Keeping only the first 1024
    // bytes of tar's output keeps the header, and "; true" ignores the failure caused when head
    // closes the pipe.
    run("truncate -s 9G " + big);
    std::string gnu = dir.path() + "/gnu_b256.tar";
    run("tar --format=gnu -C " + dir.path() + " -cf - big9 2>/dev/null | head -c 1024 > " + gnu + "; true");
    b = read_file(gnu);
    ASSERT_EQ(b.size(), 1024u);
    EXPECT_EQ(static_cast<unsigned char>(b[124]), 0x80);
    got = walk(b);
    EXPECT_EQ(got[0].ret, 0);
    EXPECT_EQ(got[0].path, "big9");
    EXPECT_EQ(got[0].size, int64_t(9) << 30);
}

TEST_F(TarInterop, HeadersWrittenHereAreExtractedByteForByte) {
    std::vector<std::pair<std::string, std::string>> files = {
        {"a.txt", "alpha\n"},
        {"empty", ""},
        {"block", std::string(512, 'x')},
        {std::string(99, 'a'), "99"},
        {std::string(100, 'b'), "100"},
        {std::string(80, 'c') + "/" + std::string(80, 'd'), std::string(1000, 'z')},
        {std::string(120, 'e') + "/" + std::string(120, 'f') + "/" + std::string(100, 'g'), "300"},
        {"\xc3\xbcnic\xc3\xb6" "de/\xe6\x96\x87.bin", "unicode"},
    };
    std::string archive;
    // Each member is a header from build_header followed by its data padded to whole blocks.
    for (auto& [name, data] : files) archive += TarCore::build_header(name, int64_t(data.size())) + pad(data);
    archive += EOA;
    std::string path = dir.path() + "/mine.tar";
    std::ofstream(path, std::ios::binary) << archive;

    std::string gnu_out = dir.path() + "/gnu_out", py_out = dir.path() + "/py_out";
    run("mkdir -p " + gnu_out + " " + py_out + " && tar -C " + gnu_out + " -xf " + path);
    run("python3 -c 'import sys, tarfile\ntarfile.open(sys.argv[1]).extractall(sys.argv[2])\n' " + path + " " + py_out);
    std::string listing = tarfile_listing(path);
    for (auto& [name, data] : files) {
        EXPECT_EQ(read_file(gnu_out + "/" + name), data) << name;
        EXPECT_EQ(read_file(py_out + "/" + name), data) << name;
        // The listing prints each name in hex between spaces, so a match means tarfile read the
        // name exactly.
        EXPECT_NE(listing.find(" " + hex(name) + " "), std::string::npos) << name;
    }

    // a 2^33-byte member: both tools take the size from the pax record
    std::string big = dir.path() + "/big_header.tar";
    // The archive holds only the header and no member data, so the tools read the size from the
    // pax record alone.
    std::ofstream(big, std::ios::binary) << TarCore::build_header("huge.bin", int64_t(1) << 33);
    std::string size = run("python3 -c 'import sys, tarfile\n"
                           "print(tarfile.open(sys.argv[1]).firstmember.size)\n' " + big);
    EXPECT_EQ(size, "8589934592\n");
    // tar fails on the missing data, hence "; true", but it prints the size before it fails.
    std::string tv = run("tar -tvf " + big + " 2>/dev/null; true");
    EXPECT_NE(tv.find("8589934592"), std::string::npos) << tv;
}

}  // namespace
