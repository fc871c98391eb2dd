// Interoperability with the common tools: archives written by GNU tar and by
// Python's tarfile are indexed here and every member read by number equals
// what tarfile extracts; archives written here are extracted by GNU tar and
// listed by tarfile.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include "tar/tar_archive.h"
#include "tar/tar_test_support.h"

using namespace tartest;
using tar::TarArchive;
using tar::TarArchiveFile;

namespace {

// "dump ARCHIVE OUTDIR": every regular member's bytes into OUTDIR/NNNNNN and
// its name into OUTDIR/names, one a line. "make FORMAT OUT ROOT NAMES...":
// an archive of ROOT/NAMES (recursively) in that tarfile format.
const char* TOOL = R"PY(
import os, sys, tarfile
if sys.argv[1] == "dump":
    out = sys.argv[3]
    with tarfile.open(sys.argv[2]) as t, open(os.path.join(out, "names"), "wb") as names:
        k = 0
        for m in t:
            if not m.isreg():
                continue
            with open(os.path.join(out, "%06d" % k), "wb") as f:
                f.write(t.extractfile(m).read())
            names.write(m.name.encode("utf-8", "surrogateescape") + b"\n")
            k += 1
else:
    fmt = {"gnu": tarfile.GNU_FORMAT, "pax": tarfile.PAX_FORMAT, "ustar": tarfile.USTAR_FORMAT}[sys.argv[2]]
    with tarfile.open(sys.argv[3], "w", format=fmt) as t:
        for n in sys.argv[5:]:
            t.add(os.path.join(sys.argv[4], n), arcname=n)
)PY";

struct Extracted {
    std::vector<std::string> names;
    std::vector<std::string> data;
};

Extracted tarfile_dump(const TempDir& tmp, const std::string& archive) {
    std::string out = tmp / "dump";
    fsys::remove_all(out);
    fsys::create_directories(out);
    EXPECT_EQ(run("python3 " + shell_quote(tmp / "tool.py") + " dump " + shell_quote(archive) + " " + shell_quote(out)), 0);
    Extracted e;
    std::istringstream names(read_file(out + "/names"));
    for (std::string line; std::getline(names, line);) {
        char n[16];
        snprintf(n, sizeof(n), "%06zu", e.names.size());
        e.names.push_back(line);
        e.data.push_back(read_file(out + "/" + n));
    }
    return e;
}

// A tree with what the formats make hard: long names and link names,
// directories first, empty files, a hard link, non-ASCII names.
std::vector<std::string> make_tree(const std::string& root, bool ustar) {
    write_file(root + "/d/empty", "");
    write_file(root + "/d/small", "small file\n");
    write_file(root + "/d/block", std::string(512, 'B'));
    write_file(root + "/d/big", random_bytes(300000, 11));
    write_file(root + "/d/ünïcødé-名前.bin", random_bytes(777, 12));
    // 124 bytes of directories and a 90-byte name: ustar splits it
    std::string split = "d/" + std::string(60, 'b') + "/" + std::string(60, 'c') + "/" + std::string(90, 'e');
    write_file(root + "/" + split, random_bytes(1000, 13));
    fsys::create_hard_link(root + "/d/small", root + "/d/hard");
    fsys::create_directories(root + "/d/emptydir");
    if (!ustar) {
        write_file(root + "/d/" + std::string(120, 'a'), random_bytes(5000, 14));
        write_file(root + "/d/" + std::string(200, 'f'), random_bytes(10, 15));
        fsys::create_symlink(std::string(150, 't'), root + "/d/longlink");
    }
    write_file(root + "/z-last", "last");
    return {"d", "z-last"};
}

void check_indexed_members(const TempDir& tmp, const std::string& archive, const std::string& label,
                           size_t members) {
    Extracted want = tarfile_dump(tmp, archive);
    ASSERT_EQ(want.names.size(), members) << label;
    std::string idx = archive + ".idx";
    ASSERT_EQ(tar::gen_tar_archive_index(open_read(archive), open_write(idx)), 0) << label;
    std::unique_ptr<TarArchive> r(tar::open_tar_archive(open_read(archive), open_read(idx), true));
    ASSERT_TRUE(r) << label;
    ASSERT_EQ(r->size(), want.names.size()) << label;
    for (size_t k = 0; k < want.names.size(); ++k) {
        std::unique_ptr<TarArchiveFile> m(r->open(k));
        ASSERT_TRUE(m) << label << " member " << k;
        EXPECT_EQ(m->name(), want.names[k]) << label;
        std::string got(m->size(), '\0');
        ASSERT_EQ(m->pread(got.data(), got.size(), 0), ssize_t(got.size())) << label;
        EXPECT_TRUE(got == want.data[k]) << label << " member " << k << " " << want.names[k];
    }
}

class TarInterop : public ::testing::TestWithParam<std::string> {};

}  // namespace

TEST_P(TarInterop, MembersByNumberEqualWhatTarfileExtracts) {
    TempDir tmp;
    write_file(tmp / "tool.py", TOOL);
    std::string kind = GetParam();
    bool ustar = kind.find("ustar") != std::string::npos;
    std::vector<std::string> top = make_tree(tmp / "root", ustar);
    std::string archive = tmp / "a.tar";
    std::string names;
    for (auto& n : top) names += " " + shell_quote(n);
    if (kind.rfind("gnutar-", 0) == 0) {
        ASSERT_EQ(run("tar --format=" + kind.substr(7) + " -C " + shell_quote(tmp / "root") + " -cf " +
                      shell_quote(archive) + names),
                  0);
    } else {
        ASSERT_EQ(run("python3 " + shell_quote(tmp / "tool.py") + " make " + kind.substr(8) + " " +
                      shell_quote(archive) + " " + shell_quote(tmp / "root") + names),
                  0);
    }
    // the regular files of the tree (the hard link is a link entry)
    check_indexed_members(tmp, archive, kind, ustar ? 7 : 9);
}

INSTANTIATE_TEST_SUITE_P(Tools, TarInterop,
                         ::testing::Values("gnutar-gnu", "gnutar-pax", "gnutar-ustar", "tarfile-gnu", "tarfile-pax",
                                           "tarfile-ustar"),
                         [](const auto& info) {
                             std::string n = info.param;
                             n.erase(std::remove(n.begin(), n.end(), '-'), n.end());
                             return n;
                         });

// Sparse files as GNU tar stores them (old GNU 'S' headers with extension
// blocks, pax maps of versions 0.0, 0.1 and 1.0): every member is indexed and
// reads as the file it stands for, under its real name, by number and in a
// walk, equal to what tarfile extracts and to the original file.
class TarInteropSparse : public ::testing::TestWithParam<std::string> {};

TEST_P(TarInteropSparse, MembersReadExpanded) {
    TempDir tmp;
    write_file(tmp / "tool.py", TOOL);
    std::string root = tmp / "root";
    std::vector<std::pair<std::string, std::string>> want;  // name, bytes, in archive order
    auto sparse = [&](const std::string& name, uint64_t size, const std::vector<std::pair<uint64_t, size_t>>& runs) {
        std::string bytes(size, '\0');
        for (auto& [off, len] : runs) bytes.replace(off, len, random_bytes(len, uint32_t(off + len)));
        // written with holes, so that tar finds them
        int fd = ::open((root + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        for (auto& [off, len] : runs) ASSERT_EQ(pwrite(fd, bytes.data() + off, len, off_t(off)), ssize_t(len));
        ASSERT_EQ(ftruncate(fd, off_t(size)), 0);
        close(fd);
        want.push_back({name, bytes});
    };
    fsys::create_directories(root);
    std::vector<std::string> order;
    for (int i = 0; i < 11; i++) {
        std::string name = "m" + std::to_string(i);
        if (i == 3) {
            sparse(name, 1 << 20, {{100000, 1000}, {300000, 5000}});
        } else if (i == 6) {
            // 30 runs: four in the header, the rest in two extension blocks
            std::vector<std::pair<uint64_t, size_t>> runs;
            for (uint64_t k = 0; k < 30; k++) runs.push_back({k * 40960 + 8192, 100 + k});
            sparse(name, 30 * 40960 + 8192, runs);
        } else if (i == 9) {
            sparse(name, 3 << 20, {});  // nothing but a hole
        } else {
            write_file(root + "/" + name, random_bytes(size_t(i * 700 + 5), uint32_t(i)));
            want.push_back({name, read_file(root + "/" + name)});
        }
        order.push_back(name);
    }
    std::string args;
    for (auto& n : order) args += " " + n;
    std::string archive = tmp / "s.tar";
    ASSERT_EQ(run("tar --sparse " + GetParam() + " -C " + shell_quote(root) + " -cf " + shell_quote(archive) + args), 0);

    check_indexed_members(tmp, archive, GetParam(), want.size());
    ASSERT_EQ(tar::gen_tar_archive_index(open_read(archive), open_write(archive + ".idx")), 0);
    std::unique_ptr<TarArchive> r(tar::open_tar_archive(open_read(archive), open_read(archive + ".idx"), true));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), want.size());
    std::unique_ptr<tar::TarArchiveFileIterator> it(r->iterator(0, want.size(), nullptr));
    for (size_t k = 0; k < want.size(); k++) {
        std::unique_ptr<TarArchiveFile> m(it->next());
        ASSERT_TRUE(m) << k;
        EXPECT_EQ(m->name(), want[k].first);
        ASSERT_EQ(m->size(), want[k].second.size()) << want[k].first;
        std::string got(m->size(), '\0');
        EXPECT_EQ(m->pread(got.data(), got.size(), 0), ssize_t(got.size()));
        EXPECT_TRUE(got == want[k].second) << want[k].first;
    }
}

INSTANTIATE_TEST_SUITE_P(GnuTar, TarInteropSparse,
                         ::testing::Values("--format=gnu", "--format=posix --sparse-version=0.0",
                                           "--format=posix --sparse-version=0.1",
                                           "--format=posix --sparse-version=1.0"),
                         [](const auto& info) {
                             std::string n;
                             for (char c : info.param)
                                 if (isalnum(static_cast<unsigned char>(c))) n += c;
                             return n;
                         });

// Sizes of 8 GiB and more travel base-256 in GNU tar's and tarfile's headers;
// the same encoding of small sizes exercises the reader without gigabytes.
TEST(TarInteropCrafted, Base256SizesAndOldGnuHeaders) {
    TempDir tmp;
    write_file(tmp / "tool.py", TOOL);
    std::string a = random_bytes(1000, 21), b = random_bytes(513, 22);
    std::string old_gnu = make_header("oldgnu", 513);
    // the old GNU magic "ustar  \0", as GNU tar's gnu format writes it
    memcpy(old_gnu.data() + 257, "ustar  \0", 8);
    memset(old_gnu.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : old_gnu) sum += c;
    snprintf(old_gnu.data() + 148, 8, "%06o", sum);
    std::string image = make_header("dir/", 0, '5') + make_header("dir/b256", 0, '0', base256(1000)) + pad(a) +
                        old_gnu + pad(b) + std::string(1024, '\0');
    write_file(tmp / "c.tar", image);
    check_indexed_members(tmp, tmp / "c.tar", "crafted", 2);
}

// Archives written here: GNU tar extracts them byte for byte, tarfile lists
// the same names in the same order.
TEST(TarInteropWriter, GnuTarExtractsAndTarfileListsWhatWasWritten) {
    TempDir tmp;
    write_file(tmp / "tool.py", TOOL);
    std::vector<std::pair<std::string, std::string>> files = {
        {"top/empty", ""},
        {"top/one", "1"},
        {"top/" + std::string(99, 'n'), random_bytes(512, 31)},
        {"top/" + std::string(100, 'p'), random_bytes(513, 32)},
        {"top/" + std::string(80, 'q') + "/" + std::string(80, 'r') + "/" + std::string(90, 's'), random_bytes(4000, 33)},
        {"top/ünïcødé/名前", random_bytes(2048, 34)},
        {"top/big", random_bytes(3 << 20, 35)},
    };
    {
        std::unique_ptr<TarArchive> w(tar::new_tar_archive(open_write(tmp / "w.tar"), open_write(tmp / "w.idx"), true));
        for (size_t i = 0; i < files.size(); ++i) {
            write_file(tmp / ("src" + std::to_string(i)), files[i].second);
            std::unique_ptr<zentho::fs::IFile> f(open_read(tmp / ("src" + std::to_string(i))));
            ASSERT_EQ(w->append_regfile(f.get(), files[i].first), 0);
        }
        ASSERT_EQ(w->finish(), 0);
    }
    fsys::create_directories(tmp / "x");
    ASSERT_EQ(run("tar -C " + shell_quote(tmp / "x") + " -xf " + shell_quote(tmp / "w.tar")), 0);
    for (auto& [name, data] : files) {
        EXPECT_TRUE(read_file(tmp / ("x/" + name)) == data) << name;
        // root reads any mode, so the mode itself is what shows that others can
        EXPECT_EQ(fsys::status(tmp / ("x/" + name)).permissions() & fsys::perms::all,
                  fsys::perms::owner_read | fsys::perms::owner_write | fsys::perms::group_read |
                      fsys::perms::others_read)
            << name;
    }
    Extracted listed = tarfile_dump(tmp, tmp / "w.tar");
    ASSERT_EQ(listed.names.size(), files.size());
    for (size_t k = 0; k < files.size(); ++k) {
        EXPECT_EQ(listed.names[k], files[k].first);
        EXPECT_TRUE(listed.data[k] == files[k].second) << files[k].first;
    }
}
