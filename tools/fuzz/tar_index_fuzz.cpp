// libFuzzer target over index loading and index generation. The first input
// byte picks the mode:
//   0: the rest is an index image, loaded against a fixed archive;
//   1: the same with both CRCs recomputed first, so that every field past the
//      CRC checks is reached;
//   2: the rest is a list of u32 block counts, packed into a valid index;
//   3: the rest is an archive: its index is generated, then loaded.
// After a successful load every member is opened by number and by range and
// read whole.
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tar/crc32c.h"
#include "tar/tar_archive.h"
#include "tar/tar_core.h"
#include "tests/cpp/tar/mem_file.h"
#include "tests/cpp/tar/tar_test_support.h"
#include "zentho/common/logger.h"

using tartest::make_header;
using tartest::put_le;

namespace {

// An output file that keeps what is written.
class SinkFile : public MemFile {
public:
    SinkFile(std::string* out) : MemFile(nullptr, 0), m_out(out) {}
    ssize_t write(const void* buf, size_t count) override {
        m_out->append(static_cast<const char*>(buf), count);
        return ssize_t(count);
    }

private:
    std::string* m_out;
};

const std::string& fixed_archive() {
    static const std::string a = [] {
        std::string s = make_header("d/", 0, '5');
        s += make_header("d/a", 100, '0') + std::string(512, 'a');
        s += make_header("d/b", 600, '0') + std::string(1024, 'b');
        s += make_header("d/l", 0, '2');
        s += make_header("d/e", 0, '0');
        return s + std::string(1024, '\0');
    }();
    return a;
}

void fix_crcs(std::string& img) {
    if (img.size() < 512) return;
    uint64_t size = 0;
    memcpy(&size, img.data() + 20, 8);
    if (size <= img.size() - 512) put_le(img, 36, tar::crc32c(img.data() + 512, size), 4);
    put_le(img, 508, 0, 4);
    put_le(img, 508, tar::crc32c(img.data(), 512), 4);
}

void exercise(const std::string& archive, const std::string& index) {
    MemFile t(archive.data(), archive.size()), i(index.data(), index.size());
    std::unique_ptr<tar::TarArchive> a(tar::open_tar_archive(&t, &i, false));
    if (!a) {
        if (errno == 0) __builtin_trap();  // a failure must say why
        return;
    }
    char buf[4096];
    uint64_t n = a->size();
    for (uint64_t k = 0; k < n && k < 64; ++k) {
        std::unique_ptr<tar::TarArchiveFile> m(a->open(k));
        if (!m) continue;
        // a sparse member may stand for a file of exabytes: its head is enough
        for (uint64_t off = 0; off < m->size() && off < (1u << 20); off += sizeof(buf))
            if (m->pread(buf, sizeof(buf), off_t(off)) <= 0) break;
    }
    std::unique_ptr<tar::TarArchiveFileIterator> it(a->iterator(0, 64, nullptr));
    while (std::unique_ptr<tar::TarArchiveFile> m{it->next()}) m->pread(buf, sizeof(buf), 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zentho::set_log_level(zentho::ALOG_FATAL);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    int mode = data[0] & 3;
    std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (mode) {
        case 0:
            exercise(fixed_archive(), rest);
            break;
        case 1:
            fix_crcs(rest);
            exercise(fixed_archive(), rest);
            break;
        case 2: {
            std::vector<uint32_t> counts(rest.size() / 4);
            if (!counts.empty()) memcpy(counts.data(), rest.data(), counts.size() * 4);
            uLongf len = compressBound(uLong(counts.size() * 4));
            std::string img(512 + len, '\0');
            compress2(reinterpret_cast<Bytef*>(img.data() + 512), &len, reinterpret_cast<const Bytef*>(counts.data()),
                      uLong(counts.size() * 4), 6);
            img.resize(512 + len);
            memcpy(img.data(), "TarIdx\0\0\1\0\1\6", 12);
            put_le(img, 20, len, 8);
            put_le(img, 28, counts.size(), 8);
            fix_crcs(img);
            exercise(fixed_archive(), img);
            break;
        }
        case 3: {
            std::string index;
            errno = 0;
            int r = tar::gen_tar_archive_index(new MemFile(rest.data(), rest.size()), new SinkFile(&index));
            if (r < 0 && errno == 0) __builtin_trap();
            if (r == 0) exercise(rest, index);
            break;
        }
    }
    return 0;
}
