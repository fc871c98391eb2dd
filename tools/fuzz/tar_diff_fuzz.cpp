// Differential libFuzzer target: the tar reader against Python's tarfile.
// Each input is an archive. The reader walks it entry by entry (TarCore), and
// generates its index and opens every member by number and in a walk
// (TarArchive); tarfile lists it in a helper process (tar_diff_driver.py,
// found beside this file or through TAR_DIFF_DRIVER). For every member:
// name, size and a SHA-256 of its first READ_LIMIT bytes (sparse members
// expanded). A discrepancy aborts, so that libFuzzer keeps the input:
// - the walk and the index disagree, or the index succeeds where the walk
//   failed, or a failure leaves errno 0;
// - a member both list differs in name, size or bytes;
// - the reader reports success with fewer members than tarfile lists (a
//   member silently lost). The reader may list more (tarfile ends quietly at
//   a lone zero block or at a header it finds invalid) and may fail where
//   tarfile reads on (it refuses what it cannot serve soundly).
// A custom mutator rewrites the checksum of every block that carries one, so
// that mutations reach past the header check. With TAR_DIFF_STATS set, the
// counts of what was compared are printed at exit (run the corpus with
// -runs=0 to see what it covers).
#include <openssl/sha.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tar/tar_archive.h"
#include "tar/tar_core.h"
#include "tests/cpp/tar/mem_file.h"
#include "zentho/common/logger.h"

extern char** environ;
extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace {

constexpr uint64_t READ_LIMIT = 1 << 20;

struct Member {
    std::string name;
    int64_t size;
    std::string hash;
    bool operator==(const Member&) const = default;
};

std::string hex(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string o;
    for (unsigned char c : s) {
        o += d[c >> 4];
        o += d[c & 15];
    }
    return o;
}

std::string sha256_hex(const std::string& bytes) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
    return hex(std::string(reinterpret_cast<char*>(md), sizeof(md)));
}

class SinkFile : public MemFile {
public:
    explicit SinkFile(std::string* out) : MemFile(nullptr, 0), m_out(out) {}
    ssize_t write(const void* buf, size_t count) override {
        m_out->append(static_cast<const char*>(buf), count);
        return ssize_t(count);
    }

private:
    std::string* m_out;
};

[[noreturn]] void fail(const std::string& why) {
    fprintf(stderr, "tar_diff_fuzz: %s\n", why.c_str());
    abort();
}

std::string describe(const std::vector<Member>& v) {
    std::string s;
    for (auto& m : v) s += "  " + hex(m.name) + " " + std::to_string(m.size) + " " + m.hash.substr(0, 16) + "\n";
    return s;
}

// The walk: members until the end (true) or a failure (false).
bool walk(const std::string& archive, std::vector<Member>* out, std::vector<bool>* sparse) {
    MemFile f(archive.data(), archive.size());
    tar::TarCore tc(&f);
    for (;;) {
        errno = 0;
        int r = tc.read_header();
        if (r == 1) return true;
        if (r < 0) {
            if (errno == 0) fail("walk failed without errno");
            return false;
        }
        if (tc.is_regular_file()) {
            uint64_t n = std::min<uint64_t>(uint64_t(tc.size()), READ_LIMIT);
            std::string bytes(n, '\0');
            if (tc.read_data(bytes.data(), n, 0) != ssize_t(n)) return false;
            out->push_back({tc.path(), tc.size(), sha256_hex(bytes)});
            sparse->push_back(tc.is_sparse());
        }
        off_t next = tc.next_entry_offset();
        if (next < 0) return false;
        tc.set_offset(next);
    }
}

// The index, then every member by number and in a walk; false when any of it fails.
bool indexed(const std::string& archive, std::vector<Member>* out) {
    std::string index;
    errno = 0;
    if (tar::gen_tar_archive_index(new MemFile(archive.data(), archive.size()), new SinkFile(&index)) < 0) {
        if (errno == 0) fail("index generation failed without errno");
        return false;
    }
    MemFile t(archive.data(), archive.size()), i(index.data(), index.size());
    std::unique_ptr<tar::TarArchive> a(tar::open_tar_archive(&t, &i, false));
    if (!a) fail("an index just generated does not open, errno " + std::to_string(errno));
    std::unique_ptr<tar::TarArchiveFileIterator> it(a->iterator(0, a->size(), nullptr));
    for (uint64_t k = 0; k < a->size(); ++k) {
        std::unique_ptr<tar::TarArchiveFile> m(a->open(k));
        std::unique_ptr<tar::TarArchiveFile> w(it->next());
        if (!m || !w) fail("member " + std::to_string(k) + " of a generated index does not open");
        uint64_t n = std::min<uint64_t>(m->size(), READ_LIMIT);
        std::string bytes(n, '\0'), walked(n, '\0');
        if (m->pread(bytes.data(), n, 0) != ssize_t(n) || w->pread(walked.data(), n, 0) != ssize_t(n))
            fail("member " + std::to_string(k) + " reads short");
        if (m->name() != w->name() || m->size() != w->size() || bytes != walked)
            fail("member " + std::to_string(k) + " differs by number and in a walk");
        out->push_back({m->name(), int64_t(m->size()), sha256_hex(bytes)});
    }
    if (it->next()) fail("the walk goes past the index");
    return true;
}

// The tarfile helper process, started once.
struct Driver {
    pid_t pid = -1;
    FILE* to = nullptr;
    FILE* from = nullptr;

    void start() {
        const char* path = getenv("TAR_DIFF_DRIVER");
        std::string script = path ? path : std::string(__FILE__).substr(0, std::string(__FILE__).rfind('/') + 1) +
                                               "tar_diff_driver.py";
        int in[2], out[2];
        if (pipe(in) || pipe(out)) fail("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        const char* python = getenv("TAR_DIFF_PYTHON") ? getenv("TAR_DIFF_PYTHON") : "python3";
        char* argv[] = {const_cast<char*>(python), const_cast<char*>(script.c_str()), nullptr};
        if (posix_spawnp(&pid, python, &fa, nullptr, argv, environ) != 0) fail("cannot start " + script);
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        to = fdopen(in[1], "w");
        from = fdopen(out[0], "r");
    }

    // tarfile's ending ("end", "stopped", "raised", "skip") and its members.
    std::string list(const std::string& archive, std::vector<Member>* out) {
        uint64_t n = archive.size();
        if (fwrite(&n, 8, 1, to) != 1 || fwrite(archive.data(), 1, n, to) != n || fflush(to) != 0)
            fail("tarfile helper gone");
        if (fread(&n, 8, 1, from) != 1) fail("tarfile helper gone");
        std::string text(n, '\0');
        if (fread(text.data(), 1, n, from) != n) fail("tarfile helper gone");
        std::istringstream in(text);
        std::string status, name_hex, hash;
        int64_t size;
        in >> status;
        while (in >> name_hex >> size >> hash) {
            std::string name;
            for (size_t i = 0; i + 1 < name_hex.size(); i += 2) name += char(std::stoi(name_hex.substr(i, 2), nullptr, 16));
            out->push_back({name, size, hash});
        }
        return status;
    }
};

Driver driver;

struct Stats {
    uint64_t inputs = 0, index_ok = 0, walk_ok = 0, compared = 0, sparse = 0;
    std::map<std::string, uint64_t> endings;
} stats;

void print_stats() {
    fprintf(stderr, "tar_diff_fuzz: %lu inputs, index ok %lu, walk ok %lu, members compared %lu (sparse %lu)",
            (unsigned long)stats.inputs, (unsigned long)stats.index_ok, (unsigned long)stats.walk_ok,
            (unsigned long)stats.compared, (unsigned long)stats.sparse);
    for (auto& [k, v] : stats.endings) fprintf(stderr, ", tarfile %s %lu", k.c_str(), (unsigned long)v);
    fprintf(stderr, "\n");
}

// Rewrites the checksum of every 512-byte block whose checksum field holds an
// octal number, as a header's does.
void fix_checksums(uint8_t* data, size_t size) {
    for (size_t off = 0; off + tar::TAR_BLOCK_SIZE <= size; off += tar::TAR_BLOCK_SIZE) {
        char* b = reinterpret_cast<char*>(data + off);
        int digits = 0;
        for (int i = 148; i < 156 && b[i] >= '0' && b[i] <= '7'; i++) digits++;
        if (digits < 6) continue;
        memset(b + 148, ' ', 8);
        unsigned sum = 0;
        for (size_t i = 0; i < tar::TAR_BLOCK_SIZE; i++) sum += static_cast<unsigned char>(b[i]);
        snprintf(b + 148, 8, "%06o", sum & 0777777);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zentho::set_log_level(zentho::ALOG_FATAL);
    driver.start();
    if (getenv("TAR_DIFF_STATS")) atexit(print_stats);
    return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned int) {
    size = LLVMFuzzerMutate(data, size, max_size);
    fix_checksums(data, size);
    return size;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string archive(reinterpret_cast<const char*>(data), size);
    std::vector<Member> walked, by_index, theirs;
    std::vector<bool> sparse;
    bool walk_ok = walk(archive, &walked, &sparse);
    bool index_ok = indexed(archive, &by_index);
    if (index_ok && (!walk_ok || walked != by_index))
        fail("walk and index disagree\nwalk:\n" + describe(walked) + "index:\n" + describe(by_index));
    std::string status = driver.list(archive, &theirs);
    stats.inputs++;
    stats.index_ok += index_ok;
    stats.walk_ok += walk_ok;
    stats.endings[status]++;
    if (status == "skip") return 0;
    const std::vector<Member>& ours = index_ok ? by_index : walked;
    for (size_t k = 0; k < ours.size() && k < theirs.size(); ++k, ++stats.compared) {
        if (k < sparse.size() && sparse[k]) stats.sparse++;
        if (!(ours[k] == theirs[k]))
            fail("member " + std::to_string(k) + " differs from tarfile's (" + status + ")\nours:\n" + describe(ours) +
                 "tarfile:\n" + describe(theirs));
    }
    if (index_ok && theirs.size() > ours.size())
        fail("tarfile lists more members (" + status + ")\nours:\n" + describe(ours) + "tarfile:\n" + describe(theirs));
    return 0;
}
