/*
 * Helpers for the archive tests: a temporary directory removed on destruction, whole-file reads
 * and writes, repeatable random bytes, file adaptors for reading and writing, and builders for
 * index images and tar header blocks. make_index compresses a vector of 32-bit counts with zlib,
 * puts the data length, count and CRC32C of the data into a 512-byte header, lets the caller's
 * tweak change header or data, and only then computes the header CRC. make_header and base256 lay
 * out ustar fields byte by byte, and pad rounds member data up to whole 512-byte blocks.
 */
#pragma once
// Shared by the archive tests: temporary directories, whole-file helpers,
// hand-made index images and header blocks built independently of the code
// under test.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tar/crc32c.h"
#include "tar/tar_archive.h"
#include "zentho/fs/localfs.h"

namespace tartest {

namespace fsys = std::filesystem;

struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array; failure
        // aborts, since no test can run without the directory.
        char tmpl[] = "/tmp/tararch-test-XXXXXX";
        char* p = mkdtemp(tmpl);
        if (!p) abort();
        path = p;
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing when removal fails.
        fsys::remove_all(path, ec);
    }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const std::string& path, const std::string& data) {
    fsys::create_directories(fsys::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), std::streamsize(data.size()));
}

inline std::string random_bytes(size_t n, uint32_t seed) {
    // A fixed seed makes the output repeatable: the same n and seed always give the same bytes, so
    // a test can rebuild its expected data.
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = char(gen());
    return s;
}

inline zentho::fs::IFile* open_read(const std::string& path) {
    return zentho::fs::open_localfile_adaptor(path.c_str(), O_RDONLY);
}
inline zentho::fs::IFile* open_write(const std::string& path) {
    return zentho::fs::open_localfile_adaptor(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
}

inline void put_le(std::string& s, size_t off, uint64_t v, int n) {
    // Writes the low n bytes of v little-endian; v=0x0102 with n=4 gives 02 01 00 00. s must
    // already hold off+n bytes.
    for (int i = 0; i < n; ++i) s[off + i] = char(uint8_t(v >> (8 * i)));
}

// An index image: the counts compressed at level 6, the header filled in;
// `tweak` may change the header before the CRCs are computed, so that a
// forged field passes the CRC check.
template <typename Tweak>
std::string make_index(const std::vector<uint32_t>& counts, Tweak tweak, const std::string* data_override = nullptr) {
    // compressBound is the worst case; compress2 sets len to the real size, hence the resize.
    // Counts go in host byte order.
    uLongf len = compressBound(uLong(counts.size() * 4));
    std::string data(len, '\0');
    compress2(reinterpret_cast<Bytef*>(data.data()), &len, reinterpret_cast<const Bytef*>(counts.data()),
              uLong(counts.size() * 4), 6);
    data.resize(len);
    // Because the override happens before the header is filled, its size and CRC describe the
    // replacement.
    if (data_override) data = *data_override;
    std::string h(512, '\0');
    memcpy(h.data(), "TarIdx\0\0", 8);
    h[8] = 1;
    h[10] = 1;
    h[11] = 6;
    put_le(h, 20, data.size(), 8);
    put_le(h, 28, counts.size(), 8);
    put_le(h, 36, tar::crc32c_table(data.data(), data.size()), 4);
    tweak(h, data);
    // The header CRC is taken over all 512 bytes with its own field zeroed first.
    put_le(h, 508, 0, 4);
    put_le(h, 508, tar::crc32c_table(h.data(), h.size()), 4);
    return h + data;
}
inline std::string make_index(const std::vector<uint32_t>& counts) {
    return make_index(counts, [](std::string&, std::string&) {});
}

// A ustar header block; size_field, when given, is the raw 12 bytes.
inline std::string make_header(const std::string& name, uint64_t size, char type = '0',
                               const std::string& size_field = {}) {
    std::string b(512, '\0');
    memcpy(b.data(), name.data(), std::min<size_t>(name.size(), 100));
    memcpy(b.data() + 100, "0000644", 7);
    memcpy(b.data() + 108, "0000000", 7);
    memcpy(b.data() + 116, "0000000", 7);
    if (size_field.empty())
        snprintf(b.data() + 124, 12, "%011llo", (unsigned long long)size);
    else
        memcpy(b.data() + 124, size_field.data(), 12);
    memcpy(b.data() + 136, "00000000000", 11);
    b[156] = type;
    memcpy(b.data() + 257, "ustar\0" "00", 8);
    // The checksum is summed with its field as eight spaces, then written as six octal digits and
    // a NUL, with a space after them.
    memset(b.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : b) sum += c;
    snprintf(b.data() + 148, 8, "%06o", sum);
    b[155] = ' ';
    return b;
}

inline std::string pad(std::string s) {
    // 513 bytes become 1024; an empty string stays empty.
    s.resize((s.size() + 511) / 512 * 512, '\0');
    return s;
}

// A 12-byte base-256 size field.
inline std::string base256(uint64_t v) {
    std::string f(12, '\0');
    // The top bit of the first byte marks base-256; the value goes big-endian into the last eight
    // bytes, so 1000 gives 0x03 0xE8 in bytes 10 and 11.
    f[0] = char(0x80);
    for (int i = 11; i >= 4; --i) {
        f[i] = char(uint8_t(v));
        v >>= 8;
    }
    return f;
}

// Runs a shell command; its exit status.
inline int run(const std::string& cmd) { return system(cmd.c_str()); }

inline std::string shell_quote(const std::string& s) {
    std::string q = "'";
    // Each single quote becomes '\'' (close, escaped quote, reopen), keeping the result one shell
    // word.
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

}  // namespace tartest
