#pragma once
// Tar header codec: reads an archive one entry header at a time through an
// IFile, resolving pax extended headers ('x') and GNU long names and links
// ('L', 'K'), and builds the header blocks the archive writer produces.
//
// The bytes read are untrusted. Limits of the reader:
// - every numeric field is parsed within its own width (octal, or base-256
//   when its first byte has the high bit set); a value that does not fit a
//   signed 64-bit number, or a negative size, is a format error;
// - the data of a special entry ('x', 'g', 'L', 'K') is at most
//   TAR_SPECIAL_MAX bytes and is allocated only after that check;
// - a pax record must lie wholly inside the data, start with a base-10
//   length, and end with a newline at that length;
// - a sparse entry's map holds at most TAR_SPARSE_MAX_RUNS runs, sorted, not
//   overlapping, inside the expanded size, only the last one empty, and their
//   lengths add up to the bytes stored in the archive.
// Format errors fail with EINVAL, a file that ends inside a header or inside
// the data of a special entry with EIO; a failed read keeps its own errno.
//
// A TarCore is used by one thread at a time; the file is borrowed and must
// outlive it.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zentho/fs/filesystem.h"

namespace tar {

constexpr size_t TAR_BLOCK_SIZE = 512;
// Largest data of a special entry the reader accepts.
constexpr uint64_t TAR_SPECIAL_MAX = 1 << 20;
// Sizes from this one up travel in a pax "size" record when written.
constexpr uint64_t TAR_PAX_SIZE_MIN = uint64_t(1) << 33;
// Names this long or longer travel in a pax "path" record when written.
constexpr size_t TAR_PAX_NAME_MIN = 100;
// Most runs of data a sparse entry's map may hold.
constexpr size_t TAR_SPARSE_MAX_RUNS = 1 << 16;

// Options of the reader (the system passes 0).
enum : uint32_t {
    TAR_CHECK_MAGIC = 1,    // reject headers without the "ustar" magic
    TAR_CHECK_VERSION = 2,  // reject headers whose version is not "00" (with "ustar\0")
    TAR_IGNORE_ZEROS = 4,   // skip zero blocks instead of ending at two of them
};

// Parses a numeric header field within its width: octal digits after
// optional spaces, ended by the field's end, a NUL or a space; or base-256
// (first byte 0x80 for positive values, 0xff for negative ones). An empty
// field is 0. Returns false for anything else or a value outside int64.
bool parse_numeric_field(const char* field, size_t width, int64_t* value);

// Checks a 512-byte header block against its chksum field, the sum taken
// over unsigned bytes or over signed bytes. Reads exactly 512 bytes.
bool verify_header_checksum(const char* block);

// The records of one pax extended header.
struct PaxHeader {
    std::optional<std::string> path;
    std::optional<std::string> link_path;
    std::optional<int64_t> size;
    std::map<std::string, std::string> records;  // every key, a later record replacing an earlier one
    // "GNU.sparse.offset" and "GNU.sparse.numbytes" records in archive order:
    // they repeat, one pair per run of a sparse map
    std::vector<std::pair<std::string, std::string>> sparse_pairs;
};

// A run of data in the file a sparse entry stands for; the bytes between runs
// are zeros. stored is where the run's bytes begin in the entry's data.
struct SparseRun {
    int64_t offset;
    int64_t length;
    int64_t stored;
};

// Parses pax data ("<len> key=value\n" records, len in base 10 counting the
// whole record) strictly within data; records without '=' are skipped.
// 0, or -1 with errno EINVAL (logged, and kept in why when given) for a
// malformed record, a "size" that is not a decimal int64, or a path or link
// path holding a NUL.
int parse_pax_data(std::string_view data, PaxHeader* out, std::string* why = nullptr);

class TarCore {
public:
    // Reads from file (borrowed) starting at offset (0 for a whole archive).
    TarCore(zentho::fs::IFile* file, off_t offset = 0, uint32_t options = 0);
    ~TarCore();
    TarCore(const TarCore&) = delete;
    TarCore& operator=(const TarCore&) = delete;

    // 0 when a data entry's header is ready, 1 at the end of the archive,
    // -1 on error with errno set (never 0).
    int read_header();

    // The entry read by the last successful read_header. Names are exactly
    // as the archive spells them.
    const std::string& path() const { return m_path; }
    const std::string& link_path() const { return m_link_path; }
    // The size of the file the entry stands for (a sparse entry's expanded size).
    int64_t size() const { return m_size; }
    // Bytes of data the archive holds for the entry from data_offset() on
    // (less than size() for a sparse entry).
    int64_t stored_size() const { return m_stored_size; }
    // First byte of the entry's stored data (after its header blocks and, for
    // a sparse entry, its map).
    off_t data_offset() const { return m_data_offset; }
    // Old GNU sparse entries ('S') and pax entries with GNU.sparse records.
    bool is_sparse() const { return m_sparse; }
    const std::vector<SparseRun>& sparse_map() const { return m_runs; }
    // Reads count bytes at offset of the file the entry stands for (holes of a
    // sparse entry read as zeros), through the file read_header read from:
    // the bytes placed, fewer when the file ends or a read of it came short,
    // or -1 with errno.
    ssize_t read_data(void* buf, size_t count, int64_t offset) const;
    char typeflag() const { return m_header[156]; }
    // Mode field with file-type bits added from the typeflag when it has none.
    uint32_t mode() const;
    uint32_t uid() const;
    uint32_t gid() const;
    // Typeflag '0', '\0', '7' or 'S', or a mode with the regular-file type
    // bits and a typeflag other than '1'.
    bool is_regular_file() const;
    // Bytes of data blocks that follow data_offset(): the stored size rounded
    // up to whole blocks, except for links, devices, directories and FIFOs,
    // which carry no data. -1 with EOVERFLOW when the rounding overflows.
    int64_t data_span() const;
    // Offset of the next entry's first block: data_offset() + data_span(),
    // or -1 with EOVERFLOW.
    off_t next_entry_offset() const;

    // Why the last read_header failed, with the offset where it did (empty
    // when the file's own read failed without a reason of the reader's).
    const std::string& error() const { return m_error; }

    // The position where the next read_header starts.
    off_t offset() const { return m_offset; }
    void set_offset(off_t offset) { m_offset = offset; }
    // The raw 512 bytes of the current header block.
    const char* header() const { return m_header; }

    // The header blocks for a regular file of the given name and size: a pax
    // header first when size >= TAR_PAX_SIZE_MIN or the name has
    // TAR_PAX_NAME_MIN bytes or more, then the entry's header. Empty with
    // errno EINVAL for a negative size or an empty name or one holding a NUL.
    static std::string build_header(std::string_view name, int64_t size);
    // Writes build_header(name, size) to file with write(); returns the
    // bytes written (a multiple of 512) or -1 with errno.
    static ssize_t write_header(zentho::fs::IFile* file, std::string_view name, int64_t size);

private:
    void reset_entry();
    // 512 when a header block was read, 0 at the end of the archive, -1 on
    // error (errno set).
    int read_header_internal();
    // Reads the data of the special entry in m_header into out, with the
    // padding up to whole blocks when asked.
    int read_special_file(std::string* out, bool with_padding = false);
    int resolve_entry();
    // The map of a sparse entry, its expanded size and where its data starts.
    int resolve_sparse();
    int read_old_gnu_sparse_map();
    int read_sparse_map_blocks();
    int check_sparse_map(int64_t real_size);

    char m_header[TAR_BLOCK_SIZE];
    std::optional<std::string> m_long_name;
    std::optional<std::string> m_long_link;
    zentho::fs::IFile* m_file;
    uint32_t m_options;
    std::optional<PaxHeader> m_pax;
    off_t m_offset;
    std::string m_path;
    std::string m_link_path;
    int64_t m_size = 0;
    int64_t m_stored_size = 0;
    off_t m_data_offset = 0;
    bool m_sparse = false;
    std::vector<SparseRun> m_runs;
    std::string m_error;
};

// Reads until count bytes or the end of the file: the bytes read (fewer only
// at the end of the file), or -1 with errno (never 0). A short read is asked
// again for the rest: only a read of 0 bytes is the end.
ssize_t pread_full(zentho::fs::IFile* file, void* buf, size_t count, off_t offset);

}  // namespace tar
