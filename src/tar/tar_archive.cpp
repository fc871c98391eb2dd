#include "tar/tar_archive.h"

#include <sys/mman.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "tar/buffered_file.h"
#include "tar/crc32c.h"
#include "tar/tar_core.h"
#include "zentho/common/logger.h"
#include "zentho/thread/current.h"
#include "zentho/thread/thread.h"

namespace tar {

namespace {

using namespace index_format;

uint64_t get_le64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
uint32_t get_le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
void put_le64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
void put_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Reads exactly count bytes at offset: 0, or -1 with errno (EIO when the file
// ends first).
int pread_exact(IFile* f, void* buf, size_t count, off_t offset) {
    ssize_t r = pread_full(f, buf, count, offset);
    if (r < 0) return -1;
    if (size_t(r) != count) {
        errno = EIO;
        return -1;
    }
    return 0;
}

// Arrays of an index of a few pages or more get pages of their own, unmapped when freed. From
// the heap, an index freed below the next shard's, or at the top of a thread's arena, stayed
// resident: in every forked worker that read shards in turn, an index's worth per shard size.
template <class T>
struct IndexAllocator {
    using value_type = T;
    static constexpr size_t MAP_MIN = 16 << 10;

    IndexAllocator() = default;
    template <class U>
    IndexAllocator(const IndexAllocator<U>&) {}

    T* allocate(size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        size_t bytes = n * sizeof(T);
        if (bytes < MAP_MIN) return static_cast<T*>(::operator new(bytes));
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t n) {
        size_t bytes = n * sizeof(T);
        if (bytes < MAP_MIN)
            ::operator delete(p);
        else
            munmap(p, bytes);
    }
    friend bool operator==(const IndexAllocator&, const IndexAllocator&) { return true; }
};

using Counts = std::vector<uint32_t, IndexAllocator<uint32_t>>;

// A loaded index as a reader holds it, which every worker does for each shard it reads (a
// shuffled pass, for every shard at once): counts in groups of 64, each group in the fewest
// bytes its largest count needs, beside the running sum at its first count. A member takes
// 1.25 bytes where no span of its group reaches 128 KiB, 2.25 where none reaches 32 MiB, else
// 4.25 (4.125 unpacked).
class PackedCounts {
public:
    static constexpr uint64_t GROUP = 64;

    // 0, or -1 with ENOMEM; counts[0..n) are copied.
    int build(const uint32_t* counts, uint64_t n) {
        try {
            m_groups.assign((n + GROUP - 1) / GROUP, Group{0, 0});
            uint64_t bytes = 0;
            for (uint64_t g = 0; g < m_groups.size(); ++g) {
                uint64_t end = std::min(n, (g + 1) * GROUP);
                uint32_t top = *std::max_element(counts + g * GROUP, counts + end);
                uint64_t width = top <= UINT8_MAX ? 1 : top <= UINT16_MAX ? 2 : 4;
                // a full group's bytes are 64, 128 or 256: offsets keep their low 6 bits free
                m_groups[g].at = bytes | width;
                bytes += width * (end - g * GROUP);
            }
            m_bytes.assign(bytes, 0);
        } catch (const std::bad_alloc&) {
            clear();
            errno = ENOMEM;
            return -1;
        }
        uint64_t sum = 0;
        for (uint64_t k = 0; k < n; ++k) {
            Group& g = m_groups[k / GROUP];
            sum += counts[k];
            if (k % GROUP == 0) g.sum = sum;
            uint8_t* p = m_bytes.data() + (g.at & ~WIDTH_MASK);
            uint64_t i = k % GROUP;
            switch (g.at & WIDTH_MASK) {
            case 1:
                p[i] = uint8_t(counts[k]);
                break;
            case 2: {
                uint16_t v = uint16_t(counts[k]);
                memcpy(p + 2 * i, &v, 2);
                break;
            }
            default:
                memcpy(p + 4 * i, &counts[k], 4);
            }
        }
        m_size = n;
        m_total = sum;
        return 0;
    }
    void clear() {
        decltype(m_groups)().swap(m_groups);
        decltype(m_bytes)().swap(m_bytes);
        m_size = m_total = 0;
    }

    uint64_t size() const { return m_size; }
    // k < size()
    uint32_t count(uint64_t k) const { return get(m_groups[k / GROUP], k % GROUP); }
    // count 0 + ... + count k (all of them from the last on)
    uint64_t ends(uint64_t k) const {
        if (k + 1 >= m_size) return m_total;
        const Group& g = m_groups[k / GROUP];
        uint64_t sum = g.sum;
        for (uint64_t i = 1; i <= k % GROUP; ++i) sum += get(g, i);
        return sum;
    }

private:
    static constexpr uint64_t WIDTH_MASK = 63;
    struct Group {
        uint64_t sum;  // count 0 + ... + the group's first count
        uint64_t at;   // offset of its counts in m_bytes | bytes a count
    };
    uint32_t get(const Group& g, uint64_t i) const {
        const uint8_t* p = m_bytes.data() + (g.at & ~WIDTH_MASK);
        switch (g.at & WIDTH_MASK) {
        case 1: return p[i];
        case 2: {
            uint16_t v;
            memcpy(&v, p + 2 * i, 2);
            return v;
        }
        default: {
            uint32_t v;
            memcpy(&v, p + 4 * i, 4);
            return v;
        }
        }
    }

    std::vector<Group, IndexAllocator<Group>> m_groups;
    std::vector<uint8_t, IndexAllocator<uint8_t>> m_bytes;
    uint64_t m_size = 0;
    uint64_t m_total = 0;
};

int write_full(IFile* f, const void* buf, size_t count) {
    size_t done = 0;
    while (done < count) {
        ssize_t r = f->write(static_cast<const char*>(buf) + done, count - done);
        if (r <= 0) {
            if (r == 0 || !errno) errno = EIO;
            return -1;
        }
        done += size_t(r);
    }
    return 0;
}

int file_size(IFile* f, uint64_t* size) {
    struct stat st;
    memset(&st, 0, sizeof(st));
    if (f->fstat(&st) < 0) {
        if (!errno) errno = EIO;
        return -1;
    }
    if (st.st_size < 0) {
        errno = EINVAL;
        return -1;
    }
    *size = uint64_t(st.st_size);
    return 0;
}

std::string hex8(uint32_t v) {
    char buf[16];
    snprintf(buf, sizeof(buf), "%08X", v);
    return buf;
}

// The first block of an archive (r bytes of it read into blk, or r = -1 with
// errno e) must carry a valid header checksum: 0. An archive of nothing but
// zero blocks, as an empty directory is written: 1.
int tar_head_kind(const char* blk, ssize_t r, int e) {
    if (r < 0) {
        LOG_ERROR("read tar file header failed ", ERRNO(e));
        LOG_ERROR_RETURN(e, -1, "not a tar file");
    }
    if (r < ssize_t(BLOCK)) {
        LOG_WARN("read tar file header error, expect ", BLOCK, ", ret ", r);
        LOG_ERROR_RETURN(EINVAL, -1, "not a tar file");
    }
    if (std::all_of(blk, blk + BLOCK, [](char c) { return c == '\0'; })) return 1;
    if (!verify_header_checksum(blk)) {
        LOG_INFO("tar header checksum error");
        LOG_ERROR_RETURN(EINVAL, -1, "not a tar file");
    }
    return 0;
}

int is_tar_file(IFile* file) {
    char blk[BLOCK];
    ssize_t r = pread_full(file, blk, BLOCK, 0);
    return tar_head_kind(blk, r, errno);
}

// The first bytes of a file; `got` and `err` as pread_full leaves them.
struct FirstRead {
    IFile* file;
    void* buf;
    size_t count;
    ssize_t got = -1;
    int err = 0;

    void run() {
        got = pread_full(file, buf, count, 0);
        err = got < 0 ? errno : 0;
    }
    static void* entry(void* arg) {
        static_cast<FirstRead*>(arg)->run();
        return nullptr;
    }
};

// Runs both reads; on a runtime thread side by side (on a store each is a
// request's wait), elsewhere in turn.
void read_both(FirstRead& a, FirstRead& b) {
    zentho::Thread* th = zentho::CURRENT ? zentho::thread_create(&FirstRead::entry, &b) : nullptr;
    if (th) zentho::thread_set_joinable(th);
    a.run();
    if (th)
        zentho::thread_join(th);
    else
        b.run();
}

class TarArchiveIndexImpl : public TarArchiveIndex {
public:
    // tar_size bounds what a loaded index may describe.
    TarArchiveIndexImpl(IFile* index_file, uint64_t tar_size) : m_file(index_file), m_tar_size(tar_size) {
        memset(m_header, 0, sizeof(m_header));
    }

    void init_header() {
        memcpy(m_header, MAGIC, sizeof(MAGIC));
        m_header[8] = 1;
        m_header[10] = 1;
        m_header[OFF_LEVEL] = LEVEL;
    }

    int load() override;
    // As load, from the index's first bytes already read (got bytes of them,
    // or got = -1 with errno err): only the rest of the counts is read.
    int load_from(const uint8_t* first, ssize_t got, int err);
    int save() override;
    uint64_t size() override {
        uint64_t n = get_le64(m_header + OFF_NUM);
        if (n) return n - 1;
        return m_counts.empty() ? 0 : m_counts.size() - 1;
    }
    // Writers and the generator: the counts are saved as appended.
    int append(uint32_t block_count) override {
        m_counts.push_back(block_count);
        return 0;
    }

    // Readers, once loaded: count k (k <= size()).
    uint32_t count(uint64_t k) const { return m_loaded.count(k); }
    // Blocks up to the end of count k (count 0 .. count k): member k's span
    // starts there.
    uint64_t ends(uint64_t k) const { return m_loaded.ends(k); }

private:
    IFile* m_file;
    uint8_t m_header[INDEX_HEADER_SIZE];

    Counts m_counts;
    PackedCounts m_loaded;
    uint64_t m_tar_size;
};

int TarArchiveIndexImpl::load() {
    uint8_t head[INDEX_HEADER_SIZE];
    ssize_t r = pread_full(m_file, head, INDEX_HEADER_SIZE, 0);
    return load_from(head, r, errno);
}

int TarArchiveIndexImpl::load_from(const uint8_t* first, ssize_t got, int err) {
    ssize_t r = got < ssize_t(INDEX_HEADER_SIZE) ? got : ssize_t(INDEX_HEADER_SIZE);
    if (r != ssize_t(INDEX_HEADER_SIZE)) {
        int e = r < 0 ? err : EIO;
        memset(m_header, 0, sizeof(m_header));
        LOG_ERROR_RETURN(e, -1, "failed to read tar index header ", VALUE(r), ' ', ERRNO(e));
    }
    memcpy(m_header, first, INDEX_HEADER_SIZE);
    if (memcmp(m_header, MAGIC, sizeof(MAGIC)) != 0) {
        LOG_ERROR("header magic mismatch");
        memset(m_header, 0, sizeof(m_header));
        LOG_ERROR_RETURN(EINVAL, -1, "invalid tar index header");
    }
    uint32_t stored = get_le32(m_header + OFF_HEADER_CRC);
    put_le32(m_header + OFF_HEADER_CRC, 0);
    uint32_t computed = crc32c(m_header, INDEX_HEADER_SIZE);
    put_le32(m_header + OFF_HEADER_CRC, stored);
    LOG_INFO("tar index header crc: ", hex8(computed), " (", hex8(stored), " expected)");
    if (computed != stored) {
        LOG_ERROR("invalid tar index header crc");
        memset(m_header, 0, sizeof(m_header));
        LOG_ERROR_RETURN(EINVAL, -1, "invalid tar index header");
    }
    // A CRC only says the header is intact, not that it is honest: every field
    // is checked against the two files before anything is allocated.
    uint64_t index_size = get_le64(m_header + OFF_SIZE);
    uint64_t index_num = get_le64(m_header + OFF_NUM);
    uint32_t index_crc = get_le32(m_header + OFF_CRC);
    auto reject = [&](const char* what) {
        memset(m_header, 0, sizeof(m_header));
        LOG_ERROR_RETURN(EINVAL, -1, what, ' ', VALUE(index_size), VALUE(index_num));
    };
    uint64_t index_file_size = 0;
    if (file_size(m_file, &index_file_size) < 0) {
        int e = errno;
        memset(m_header, 0, sizeof(m_header));
        LOG_ERROR_RETURN(e, -1, "failed to stat tar index ", ERRNO(e));
    }
    if (index_num < 1) return reject("invalid tar index, no block count");
    // every member spans at least its header block
    if (index_num - 1 > m_tar_size / BLOCK) return reject("invalid tar index, more members than archive blocks");
    if (index_size == 0 || index_size > index_file_size - INDEX_HEADER_SIZE)
        return reject("invalid tar index, index_size past the index file");
    uint64_t raw_len = 4 * index_num;  // no overflow: index_num <= 2^55
    if (index_size > compressBound(raw_len)) return reject("invalid tar index, index_size too large for index_num");

    // from pages of its own, as the counts below: a worker opens an index per shard
    std::vector<uint8_t, IndexAllocator<uint8_t>> data;
    try {
        data.resize(index_size);
    } catch (const std::bad_alloc&) {
        memset(m_header, 0, sizeof(m_header));
        LOG_ERROR_RETURN(ENOMEM, -1, "failed to allocate tar index ", VALUE(index_size));
    }
    // what the first read brought; the rest (of a larger index) with one more
    uint64_t have = std::min<uint64_t>(index_size, uint64_t(got) - INDEX_HEADER_SIZE);
    memcpy(data.data(), first + INDEX_HEADER_SIZE, have);
    if (have < index_size && pread_exact(m_file, data.data() + have, index_size - have, INDEX_HEADER_SIZE + have) < 0) {
        int e = errno;
        memset(m_header, 0, sizeof(m_header));
        LOG_ERROR_RETURN(e, -1, "failed to read index ", ERRNO(e));
    }
    uint32_t crc = crc32c(data.data(), index_size);
    LOG_INFO("tar index crc: ", hex8(crc), " (", hex8(index_crc), " expected)");
    if (crc != index_crc) {
        memset(m_header, 0, sizeof(m_header));
        LOG_ERROR_RETURN(EINVAL, -1, "invalid tar index crc");
    }
    // unpacked only while it is checked
    Counts counts;
    try {
        counts.resize(index_num);
    } catch (const std::bad_alloc&) {
        memset(m_header, 0, sizeof(m_header));
        LOG_ERROR_RETURN(ENOMEM, -1, "failed to allocate tar index ", VALUE(index_num));
    }
    uLongf out_len = uLongf(raw_len);
    uLong in_len = uLong(index_size);
    int z = uncompress2(reinterpret_cast<Bytef*>(counts.data()), &out_len, data.data(), &in_len);
    if (z != Z_OK || in_len != index_size) {
        memset(m_header, 0, sizeof(m_header));
        int e = z == Z_MEM_ERROR ? ENOMEM : EINVAL;
        LOG_ERROR_RETURN(e, -1, "failed to uncompress tar index ", VALUE(z));
    }
    if (out_len != raw_len) {
        memset(m_header, 0, sizeof(m_header));
        index_size = out_len;
        LOG_ERROR_RETURN(EINVAL, -1, "invalid index size ", VALUE(index_size));
    }
    uint64_t blocks = counts[0];
    uint64_t limit = m_tar_size / BLOCK;
    for (uint64_t k = 1; k < index_num && blocks <= limit; ++k) {
        if (counts[k] == 0) blocks = limit + 1;
        blocks += counts[k];
    }
    if (blocks > limit) {
        memset(m_header, 0, sizeof(m_header));
        LOG_ERROR_RETURN(EINVAL, -1, "tar index does not fit the archive ", VALUE(m_tar_size));
    }
    // no overflow in its running sums: their total was just bounded by the archive's blocks
    if (m_loaded.build(counts.data(), index_num) < 0) {
        memset(m_header, 0, sizeof(m_header));
        LOG_ERROR_RETURN(ENOMEM, -1, "failed to allocate tar index ", VALUE(index_num));
    }
    LOG_INFO("uncompress tar index done, original len: ", uint64_t(out_len), ", compressed len: ", index_size);
    LOG_INFO("tar index loaded, index_num: ", index_num, ", tar_indices: ", m_loaded.size());
    return 0;
}

int TarArchiveIndexImpl::save() {
    uint64_t n = 4 * uint64_t(m_counts.size());
    uLongf out_len = compressBound(uLong(n));
    std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[out_len]);
    if (!out) LOG_ERROR_RETURN(ENOMEM, -1, "failed to compress tar index ", ERRNO(ENOMEM));
    int level = m_header[OFF_LEVEL] <= 9 ? m_header[OFF_LEVEL] : LEVEL;
    int z = compress2(out.get(), &out_len, reinterpret_cast<const Bytef*>(m_counts.data()), uLong(n), level);
    if (z != Z_OK) {
        int e = z == Z_MEM_ERROR ? ENOMEM : EINVAL;
        LOG_ERROR_RETURN(e, -1, "failed to compress tar index ", VALUE(z), ' ', ERRNO(e));
    }
    LOG_INFO("compress tar index done, original len: ", n, ", compressed len: ", uint64_t(out_len));
    uint32_t index_crc = crc32c(out.get(), out_len);
    put_le64(m_header + OFF_SIZE, out_len);
    put_le64(m_header + OFF_NUM, m_counts.size());
    put_le32(m_header + OFF_CRC, index_crc);
    put_le32(m_header + OFF_HEADER_CRC, 0);
    uint32_t header_crc = crc32c(m_header, INDEX_HEADER_SIZE);
    put_le32(m_header + OFF_HEADER_CRC, header_crc);
    LOG_INFO("write index header, header_crc: ", hex8(header_crc));
    if (write_full(m_file, m_header, INDEX_HEADER_SIZE) < 0)
        LOG_ERROR_RETURN(0, -1, "failed to write tar index header ", ERRNO());
    if (write_full(m_file, out.get(), out_len) < 0) LOG_ERROR_RETURN(0, -1, "failed to write tar index ", ERRNO());
    // for a stored index, close is where the upload succeeds or fails
    if (m_file->close() < 0) {
        if (!errno) errno = EIO;
        LOG_ERROR_RETURN(0, -1, "failed to close tar index ", ERRNO());
    }
    LOG_INFO("tar index saved, index_num: ", uint64_t(m_counts.size()), ", index_size: ", uint64_t(out_len),
             ", index_crc: ", hex8(index_crc));
    return 0;
}

class TarArchiveFileImpl : public TarArchiveFile {
public:
    // reader is borrowed; own_reader (may be null) is the member's own buffer.
    TarArchiveFileImpl(IFile* reader, IFile* own_reader, uint64_t span_off)
        : m_core(reader, off_t(span_off)), m_span_off(span_off), m_own_reader(own_reader) {}

    // Reads the header at the span's start; the member's data must end inside
    // [span_off, span_end).
    int init(uint64_t span_end) {
        int r = m_core.read_header();
        if (r != 0) {
            int e = r == 1 ? EINVAL : (errno ? errno : EIO);
            LOG_ERROR_RETURN(e, -1, "failed to read tar header, offset ", m_span_off, ", ret ", r, ' ', ERRNO(e));
        }
        if (!m_core.is_regular_file()) {
            char type = m_core.typeflag();
            LOG_ERROR_RETURN(EIO, -1, "not a regular file, offset ", m_span_off, ", type ", type);
        }
        uint64_t data_off = uint64_t(m_core.data_offset());
        uint64_t stored = uint64_t(m_core.stored_size());
        if (data_off > span_end || stored > span_end - data_off)
            LOG_ERROR_RETURN(EINVAL, -1, "tar member runs past its span, offset ", m_span_off, ' ', VALUE(data_off),
                             VALUE(stored), VALUE(span_end));
        m_data_off = data_off;
        m_size = uint64_t(m_core.size());
        m_name = m_core.path();
        return 0;
    }

    std::string name() override { return m_name; }
    uint64_t size() override { return m_size; }

    ssize_t pread(void* buf, size_t count, off_t offset) override {
        if (offset < 0) {
            errno = EINVAL;
            return -1;
        }
        if (uint64_t(offset) >= m_size) return 0;
        uint64_t left = m_size - uint64_t(offset);
        if (count > left) count = size_t(left);
        LOG_DEBUG(VALUE(offset), VALUE(count), VALUE(m_span_off), VALUE(m_data_off));
        // a sparse member's holes are zeros; its runs are read from the span
        return m_core.read_data(buf, count, offset);
    }
    int fstat(struct stat* st) override {
        st->st_size = off_t(m_size);
        return 0;
    }
    int close() override { ZENTHO_ENOSYS(-1); }
    ssize_t write(const void*, size_t) override { ZENTHO_ENOSYS(-1); }
    ssize_t writev(const struct iovec*, int) override { ZENTHO_ENOSYS(-1); }
    zentho::fs::IFileSystem* filesystem() override { ZENTHO_ENOSYS(nullptr); }

private:
    TarCore m_core;
    uint64_t m_span_off;
    uint64_t m_data_off = 0;
    std::string m_name;
    uint64_t m_size = 0;
    std::unique_ptr<IFile> m_own_reader;
};

class TarArchiveImpl : public TarArchive {
public:
    class TarArchiveFileIteratorImpl;

    TarArchiveImpl(IFile* tar_file, IFile* index_file, bool ownership, bool writable, uint64_t tar_size)
        : m_tar(tar_file),
          m_index_file(index_file),
          m_index(index_file, tar_size),
          m_ownership(ownership),
          m_writable(writable) {}
    ~TarArchiveImpl() override {
        finish();
        if (m_ownership) {
            delete m_tar;
            delete m_index_file;
        }
        LOG_INFO("destruct TarArchiveImpl done");
    }

    // From the first reads of both files.
    int init(const FirstRead& tar_head, const FirstRead& index_first) {
        int kind = tar_head_kind(static_cast<const char*>(tar_head.buf), tar_head.got, tar_head.err);
        if (kind < 0) return -1;
        if (m_index.load_from(static_cast<const uint8_t*>(index_first.buf), index_first.got, index_first.err) < 0)
            LOG_ERROR_RETURN(0, -1, "failed to load tar index");
        // a zero block first is an empty archive, or blocks in front of the
        // first member (whose header is checked when it is opened)
        if (kind == 1 && m_index.size() != 0 && m_index.count(0) == 0) {
            LOG_ERROR("an archive that starts with a zero block where its index puts a member");
            LOG_ERROR_RETURN(EINVAL, -1, "not a tar file");
        }
        LOG_INFO("tar archive size: ", m_index.size());
        return 0;
    }
    void init_writer() {
        m_index.init_header();
        m_index.append(0);
    }

    TarArchiveFile* open(uint64_t index) override;
    uint64_t size() override { return m_index.size(); }
    TarArchiveFileIterator* iterator(uint64_t start, uint64_t end, zentho::WorkPool* wp) override;
    bool streams(uint64_t start, uint64_t end, zentho::WorkPool* wp) override {
        uint64_t n = m_writable ? 0 : m_index.size();
        return reads_ahead(std::min(start, n), std::min(end, n), wp) && BufferedFile::streams(m_tar);
    }
    int append_regfile(IFile* file, const std::string& name) override;
    int finish() override;
    int member_span(uint64_t index, uint64_t* offset, uint64_t* length) override {
        if (m_writable || index >= m_index.size()) {
            errno = ERANGE;
            return -1;
        }
        *offset = span_start(index);
        *length = BLOCK * m_index.count(index + 1);
        return 0;
    }

private:
    // 512 * (count 0 + ... + count k); the loaded index fits the archive, so
    // this cannot overflow.
    uint64_t span_start(uint64_t k) const { return m_index.ends(k) * BLOCK; }
    static bool reads_ahead(uint64_t start, uint64_t end, zentho::WorkPool* wp) {
        return wp && end >= start + ITERATOR_READ_AHEAD_MIN;
    }
    void abandon(int err) override {
        if (!m_writable) return;
        m_failed = true;
        m_failed_errno = err ? err : EIO;
    }
    int fail_writer(int e) {
        if (!m_failed) m_failed_errno = e;
        m_failed = true;
        errno = e;
        return -1;
    }

    IFile* m_tar;
    IFile* m_index_file;
    TarArchiveIndexImpl m_index;
    bool m_ownership;
    bool m_writable;
    uint64_t m_offset = 0;
    bool m_failed = false;
    int m_failed_errno = 0;
    bool m_finished = false;
    int m_finish_result = 0;
    int m_finish_errno = 0;
};

class TarArchiveImpl::TarArchiveFileIteratorImpl : public TarArchiveFileIterator {
public:
    TarArchiveFileIteratorImpl(TarArchiveImpl* archive, BufferedFile* reader, uint64_t start, uint64_t end,
                               uint64_t offset, uint64_t boundary, zentho::WorkPool* wp)
        : m_archive(archive), m_reader(reader), m_index(start), m_end(end), m_offset(offset), m_boundary(boundary),
          m_wp(wp) {}

    TarArchiveFile* next() override {
        if (m_index >= m_end) {
            uint64_t index = m_index, end = m_end;
            LOG_INFO("reach end ", VALUE(index), VALUE(end));
            errno = 0;
            return nullptr;
        }
        uint64_t index = m_index, offset = m_offset;
        LOG_DEBUG(VALUE(index), VALUE(offset));
        uint64_t span = BLOCK * m_archive->m_index.count(m_index + 1);
        if (!m_reader->reaches(m_offset)) {
            // the consumer passed over a member larger than the read-ahead window
            // without reading it: read ahead again from here
            uint64_t buffer_size = m_reader->buffer_size();
            int32_t buffer_num = m_reader->buffer_num();
            LOG_DEBUG("restart read-ahead ", VALUE(index), VALUE(offset));
            m_reader.reset();
            m_reader.reset(new BufferedFile(m_archive->m_tar, false, buffer_size, buffer_num, m_offset, m_boundary,
                                            m_wp));
        }
        auto* member = new TarArchiveFileImpl(m_reader.get(), nullptr, m_offset);
        if (member->init(m_offset + span) < 0) {
            int e = errno;
            delete member;
            errno = e;
            return nullptr;
        }
        m_offset += span;
        ++m_index;
        return member;
    }
    int opened() override { return m_reader->wait_opened(); }

private:
    TarArchiveImpl* m_archive;
    std::unique_ptr<BufferedFile> m_reader;
    uint64_t m_index;
    uint64_t m_end;
    uint64_t m_offset;
    uint64_t m_boundary;
    zentho::WorkPool* m_wp;
};

TarArchiveFile* TarArchiveImpl::open(uint64_t index) {
    if (m_writable || index >= m_index.size()) LOG_ERROR_RETURN(ERANGE, nullptr, "invalid index ", index);
    uint64_t start = span_start(index);
    uint64_t span = BLOCK * m_index.count(index + 1);
    uint64_t buffer_size = span < OPEN_BUFFER_LIMIT ? span : OPEN_BUFFER_LIMIT;
    auto* reader = new BufferedFile(m_tar, false, buffer_size, 1, 0, 0, nullptr);
    auto* member = new TarArchiveFileImpl(reader, reader, start);
    if (member->init(start + span) < 0) {
        int e = errno;
        delete member;
        errno = e;
        return nullptr;
    }
    return member;
}

TarArchiveFileIterator* TarArchiveImpl::iterator(uint64_t start, uint64_t end, zentho::WorkPool* wp) {
    uint64_t n = m_writable ? 0 : m_index.size();
    if (start > n) start = n;
    if (end > n) end = n;
    uint64_t offset = span_start(start);
    uint64_t boundary = end > start ? span_start(end) : offset;
    // blocks of equal size that tile the range: the walk reads its own bytes,
    // none of the members before or after it
    uint64_t span = boundary - offset;
    uint64_t blocks = span / ITERATOR_BUFFER_SIZE + (span % ITERATOR_BUFFER_SIZE ? 1 : 0);
    uint64_t buffer_size = std::max(BLOCK, blocks ? span / blocks + (span % blocks ? 1 : 0) : BLOCK);
    int32_t buffer_num = 1;
    BufferedFile* reader;
    if (!reads_ahead(start, end, wp)) {
        reader = new BufferedFile(m_tar, false, buffer_size, 1, 0, 0, nullptr);
    } else {
        buffer_num = end - start < 128 ? 2 : 4;
        if (BufferedFile::streams(m_tar)) {
            // one request for the range: the slots need not tile it
            buffer_num *= int32_t(ITERATOR_BUFFER_SIZE / ITERATOR_STREAM_SLOT);
            buffer_size = ITERATOR_STREAM_SLOT;
        }
        reader = new BufferedFile(m_tar, false, buffer_size, buffer_num, offset, boundary, wp);
    }
    LOG_INFO(VALUE(start), VALUE(end), VALUE(offset), VALUE(boundary), VALUE(buffer_size), VALUE(buffer_num));
    return new TarArchiveFileIteratorImpl(this, reader, start, end, offset, boundary, wp);
}

int TarArchiveImpl::append_regfile(IFile* file, const std::string& name) {
    if (!m_writable || m_finished) LOG_ERROR_RETURN(EINVAL, -1, "not an open tar archive writer");
    // once a member is half written the archive is broken for good
    if (m_failed) LOG_ERROR_RETURN(EIO, -1, "tar archive writer failed earlier");
    const std::string& path = name;
    struct stat st;
    memset(&st, 0, sizeof(st));
    if (file->fstat(&st) < 0) {
        int e = errno ? errno : EIO;
        LOG_ERROR_RETURN(e, -1, "failed to stat file ", VALUE(path), ' ', ERRNO(e));
    }
    uint64_t tar_offset = m_offset;
    LOG_DEBUG("append file ", VALUE(path), VALUE(st.st_size), VALUE(tar_offset));
    // checked before anything is written, so a rejected file leaves no trace
    if (st.st_size < 0) LOG_ERROR_RETURN(EINVAL, -1, "negative file size ", VALUE(path), VALUE(st.st_size));
    uint64_t size = uint64_t(st.st_size);
    uint64_t data_blocks = (size + BLOCK - 1) / BLOCK;
    if (data_blocks + 3 + (name.size() + 64) / BLOCK > UINT32_MAX)
        LOG_ERROR_RETURN(EOVERFLOW, -1, "file too large for a tar index span ", VALUE(path), VALUE(size));
    ssize_t h = TarCore::write_header(m_tar, name, int64_t(size));
    if (h < 0) {
        int e = errno ? errno : EIO;
        LOG_ERROR("failed to write tar header");
        return fail_writer(e);
    }
    static constexpr uint64_t COPY_SIZE = 1 << 20;
    std::unique_ptr<char[]> buf(new (std::nothrow) char[COPY_SIZE]);
    if (!buf) {
        LOG_ERROR("failed to allocate copy buffer");
        return fail_writer(ENOMEM);
    }
    uint64_t pos = 0, left = size, total = uint64_t(h);
    while (left > 0) {
        uint64_t rsz = left < COPY_SIZE ? left : COPY_SIZE;
        ssize_t ret = pread_full(file, buf.get(), rsz, off_t(pos));
        if (ret != ssize_t(rsz)) {
            int e = ret < 0 ? errno : EIO;  // a file that ends early is a failed read
            LOG_ERROR("failed to read block ", VALUE(rsz), VALUE(pos), VALUE(ret), ' ', ERRNO(e));
            return fail_writer(e);
        }
        pos += rsz;
        left -= rsz;
        uint64_t wsz = (rsz + BLOCK - 1) / BLOCK * BLOCK;
        if (wsz > rsz) memset(buf.get() + rsz, 0, wsz - rsz);
        if (write_full(m_tar, buf.get(), wsz) < 0) {
            int e = errno ? errno : EIO;
            LOG_ERROR("failed to write file ", VALUE(wsz), VALUE(pos), ' ', ERRNO(e));
            return fail_writer(e);
        }
        total += wsz;
    }
    m_index.append(uint32_t(total / BLOCK));
    m_offset += total;
    return 0;
}

int TarArchiveImpl::finish() {
    if (!m_writable) return 0;
    if (m_finished) {
        errno = m_finish_errno;
        return m_finish_result;
    }
    m_finished = true;
    int err = m_failed ? m_failed_errno : 0;
    if (!m_failed) {
        LOG_INFO("append EOF blocks");
        static const char zeros[2 * BLOCK] = {};
        if (write_full(m_tar, zeros, sizeof(zeros)) < 0) {
            err = errno ? errno : EIO;
            LOG_ERROR("failed to write EOF block ", ERRNO(err));
        } else {
            m_offset += sizeof(zeros);
        }
    }
    // the tar file is closed before the index is written: a stored archive
    // whose upload failed gets no index
    if (m_tar->close() < 0) {
        int e = errno ? errno : EIO;
        LOG_ERROR("failed to close tar file ", ERRNO(e));
        if (!err) err = e;
    }
    if (!err) {
        if (m_index.save() < 0) {
            err = errno ? errno : EIO;
            LOG_ERROR("failed to save tar index ", ERRNO(err));
        }
    } else if (m_index_file->close() < 0) {
        LOG_WARN("failed to close tar index file ", ERRNO());
    }
    m_finish_result = err ? -1 : 0;
    m_finish_errno = err;
    if (err) LOG_ERROR("tar archive is incomplete ", VALUE(m_offset), ' ', ERRNO(err));
    errno = err;
    return m_finish_result;
}

// A factory that fails still takes over the files it was given to own.
void release_files(IFile* tar_file, IFile* index_file, bool ownership) {
    if (!ownership) return;
    int e = errno;
    delete tar_file;
    delete index_file;
    errno = e;
}

}  // namespace

TarArchive* open_tar_archive(IFile* tar_file, IFile* index_file, bool ownership) {
    if (!tar_file || !index_file) {
        release_files(tar_file, index_file, ownership);
        LOG_ERROR_RETURN(EINVAL, nullptr, "tar file or index file is nullptr");
    }
    // The archive's first block and the index's first bytes (all of a small index) are read at
    // once, before the sizes: on a store the reads bring the sizes with them, and each request
    // is a wait.
    char tar_block[BLOCK];
    std::unique_ptr<uint8_t[]> index_bytes(new (std::nothrow) uint8_t[INDEX_FIRST_READ]);
    if (!index_bytes) {
        release_files(tar_file, index_file, ownership);
        LOG_ERROR_RETURN(ENOMEM, nullptr, "failed to allocate the tar index's first read");
    }
    FirstRead tar_head{tar_file, tar_block, BLOCK};
    FirstRead index_first{index_file, index_bytes.get(), INDEX_FIRST_READ};
    read_both(tar_head, index_first);
    uint64_t tar_size = 0;
    if (tar_head.got >= 0 && file_size(tar_file, &tar_size) < 0) {
        int e = errno;
        release_files(tar_file, index_file, ownership);
        LOG_ERROR_RETURN(e, nullptr, "failed to stat tar file ", ERRNO(e));
    }
    auto* archive = new TarArchiveImpl(tar_file, index_file, ownership, false, tar_size);
    if (archive->init(tar_head, index_first) < 0) {
        int e = errno ? errno : EINVAL;
        delete archive;
        errno = e;
        return nullptr;
    }
    return archive;
}

TarArchive* new_tar_archive(IFile* tar_file, IFile* index_file, bool ownership) {
    if (!tar_file || !index_file) {
        release_files(tar_file, index_file, ownership);
        LOG_ERROR_RETURN(EINVAL, nullptr, "tar file or index file is nullptr");
    }
    auto* archive = new TarArchiveImpl(tar_file, index_file, ownership, true, 0);
    archive->init_writer();
    return archive;
}

int gen_tar_archive_index(IFile* tar_file, IFile* index_file, std::string* why) {
    std::unique_ptr<IFile> tar_owner(tar_file), index_owner(index_file);
    // the reason goes to the log and to why; errno e (0 keeps the current one)
    auto fail = [&](int e, std::string text) {
        if (e) errno = e;
        LOG_ERROR(text, ' ', ERRNO());
        if (why) *why = std::move(text);
        return -1;
    };
    if (!tar_file || !index_file) LOG_ERROR_RETURN(EINVAL, -1, "tar file or index file is nullptr");
    uint64_t file_end = 0;
    if (file_size(tar_file, &file_end) < 0) LOG_ERROR_RETURN(0, -1, "failed to stat tar file ", ERRNO());
    // no index for a file the reader would refuse to open
    if (is_tar_file(tar_file) < 0) {
        int e = errno;
        return fail(e, e == EINVAL ? "not a tar archive: no valid header block at offset 0"
                                   : "cannot read the tar archive's first block");
    }
    TarArchiveIndexImpl index(index_file, file_end);
    index.init_header();
    TarCore core(tar_file, 0);
    uint64_t offset = 0, last_offset = 0, total_cnt = 0, reg_cnt = 0;
    auto append_span = [&]() {
        uint64_t length = offset - last_offset;
        if ((length >> 9) > UINT32_MAX)
            return fail(EOVERFLOW, "tar member at offset " + std::to_string(last_offset) + " spans " +
                                       std::to_string(length) + " bytes, too many for the index");
        LOG_DEBUG(VALUE(reg_cnt), VALUE(offset), VALUE(last_offset), VALUE(length), VALUE(length >> 9));
        try {
            index.append(uint32_t(length >> 9));
        } catch (const std::bad_alloc&) {
            LOG_ERROR_RETURN(ENOMEM, -1, "failed to grow tar index");
        }
        return 0;
    };
    auto at = [&] { return " (tar entry at offset " + std::to_string(offset) + ")"; };
    for (;;) {
        int r = core.read_header();
        if (r < 0) {
            int e = errno ? errno : EINVAL;
            return fail(e, (core.error().empty() ? "cannot read the tar header" : core.error()) + at());
        }
        if (r == 1) break;
        ++total_cnt;
        // next_entry_offset is data_offset + the data blocks (none for links,
        // directories and devices); it must move forward and stay in the file
        off_t next = core.next_entry_offset();
        if (next < 0 || uint64_t(next) <= offset)
            return fail(next < 0 ? 0 : EINVAL, "tar entry size " + std::to_string(core.stored_size()) +
                                                    " does not fit an offset" + at());
        // a cut anywhere in an entry, its padding included, is a truncated archive
        if (uint64_t(next) > file_end)
            return fail(EIO, "tar entry size " + std::to_string(core.stored_size()) +
                                 " runs beyond the archive: it ends at " + std::to_string(next) + ", the archive at " +
                                 std::to_string(file_end) + at());
        if (core.is_regular_file()) {
            if (append_span() < 0) return -1;
            ++reg_cnt;
            last_offset = offset;
        }
        offset = uint64_t(next);
        core.set_offset(next);
    }
    if (append_span() < 0) return -1;
    if (index.save() < 0) LOG_ERROR_RETURN(0, -1, "failed to save tar index ", ERRNO());
    uint64_t size = index.size();
    LOG_INFO("generate tar archive index done ", VALUE(total_cnt), VALUE(reg_cnt), VALUE(size));
    return 0;
}

}  // namespace tar
