// libFuzzer target over the tar header codec. The first input byte picks how
// the rest is read: bit 0 set reads the archive through a synchronous
// BufferedFile whose block size comes from the upper bits (so headers and
// special entries are met cut at odd block ends), otherwise directly. The
// archive is walked entry by entry; the same bytes are also parsed as pax data
// and as numeric fields, and a name taken from them must survive a round trip
// through the writer and the reader.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tar/buffered_file.h"
#include "tar/tar_core.h"
#include "tests/cpp/tar/mem_file.h"
#include "zentho/common/logger.h"

namespace {

void walk(zentho::fs::IFile* file) {
    tar::TarCore tc(file);
    for (int i = 0; i < 64; i++) {
        errno = 0;
        int r = tc.read_header();
        if (r != 0) {
            if (r < 0 && errno == 0) abort();  // a failure must say why
            return;
        }
        if ((tc.is_regular_file() && tc.path().empty()) || tc.size() < 0 || tc.stored_size() < 0) abort();
        if (!tc.is_sparse() && tc.stored_size() != tc.size()) abort();
        // the expanded data reads within its size, holes included
        char buf[4096];
        int64_t off = tc.size() > int64_t(sizeof(buf)) ? tc.size() - int64_t(sizeof(buf)) / 2 : 0;
        ssize_t got = tc.read_data(buf, sizeof(buf), off);
        if (got > tc.size() - off) abort();
        (void)tc.mode();
        (void)tc.uid();
        (void)tc.gid();
        (void)tc.is_regular_file();
        off_t next = tc.next_entry_offset();
        if (next < 0) return;
        if (next < tc.data_offset()) abort();  // never backwards
        tc.set_offset(next);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zentho::default_logger.m_output = zentho::log_output_null();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    uint8_t mode = data[0];
    // an exact copy, so that ASan sees any read past the input
    std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    char* exact = static_cast<char*>(malloc(bytes.size() ? bytes.size() : 1));
    memcpy(exact, bytes.data(), bytes.size());

    MemFile file(exact, bytes.size());
    if (mode & 1) {
        tar::BufferedFile bf(&file, false, uint64_t(mode >> 1) * 37 + 1);
        walk(&bf);
    } else {
        walk(&file);
    }

    tar::PaxHeader pax;
    (void)tar::parse_pax_data({exact, bytes.size()}, &pax);
    if (bytes.size() >= tar::TAR_BLOCK_SIZE) (void)tar::verify_header_checksum(exact + bytes.size() - tar::TAR_BLOCK_SIZE);
    for (size_t w : {size_t(8), size_t(12)})
        if (bytes.size() >= w) {
            int64_t v;
            (void)tar::parse_numeric_field(exact + bytes.size() - w, w, &v);
        }

    std::string name = bytes.substr(0, strnlen(exact, bytes.size() < 400 ? bytes.size() : 400));
    int64_t fsize = int64_t((uint64_t(size) << (mode & 0x3f)) & uint64_t(INT64_MAX));
    if (!name.empty()) {
        std::string h = tar::TarCore::build_header(name, fsize);
        if (h.empty()) abort();
        MemFile hf(h.data(), h.size());
        tar::TarCore tc(&hf);
        if (tc.read_header() != 0 || tc.size() != fsize) abort();
        if (tc.path() != name) abort();  // names travel exactly as given
    }
    free(exact);
    return 0;
}
