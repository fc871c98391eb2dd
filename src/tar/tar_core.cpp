/*
 * Reads and writes tar entry headers over an IFile: ustar, old GNU (long names, sparse maps) and
 * pax. A TarCore keeps one read position, m_offset. read_header clears the previous entry, reads
 * header blocks, takes in the GNU long-name, long-link and pax entries that come before a real
 * entry, then resolve_entry settles its path, link path, size and sparse map. read_data then maps
 * offsets of the entry's contents onto stored bytes, and next_entry_offset gives where the
 * following header starts. build_header and write_header produce a regular-file header, preceded
 * by a pax header when the name or size does not fit ustar fields.
 */
#include "tar/tar_core.h"

#include <cinttypes>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <vector>

#include "zentho/common/logger.h"

namespace tar {

namespace {

// ustar field offsets and widths
constexpr size_t NAME_OFF = 0, NAME_LEN = 100;
constexpr size_t MODE_OFF = 100, MODE_LEN = 8;
constexpr size_t UID_OFF = 108, UID_LEN = 8;
constexpr size_t GID_OFF = 116, GID_LEN = 8;
constexpr size_t SIZE_OFF = 124, SIZE_LEN = 12;
constexpr size_t CHKSUM_OFF = 148, CHKSUM_LEN = 8;
constexpr size_t TYPEFLAG_OFF = 156;
constexpr size_t LINKNAME_OFF = 157, LINKNAME_LEN = 100;
constexpr size_t MAGIC_OFF = 257, MAGIC_LEN = 6;
constexpr size_t VERSION_OFF = 263;
constexpr size_t PREFIX_OFF = 345, PREFIX_LEN = 155;

// The field ends at its first NUL, or at its full width when it has none; a name of exactly 100
// characters has no NUL.
std::string_view field_string(const char* field, size_t width) { return {field, strnlen(field, width)}; }

// True when all 512 bytes are zero; read_header_internal uses it to find end-of-archive blocks.
bool all_zero(const char* block) {
    for (size_t i = 0; i < TAR_BLOCK_SIZE; i++)
        if (block[i]) return false;
    return true;
}

// Sums over unsigned and signed bytes, the checksum field counted as spaces.
void checksums(const char* block, int64_t* usum, int64_t* ssum) {
    // Both sums are kept so that headers whose checksum was made from signed bytes still verify; a
    // byte 0x80 adds 128 to u but -128 to s.
    int64_t u = 0, s = 0;
    for (size_t i = 0; i < TAR_BLOCK_SIZE; i++) {
        char c = (i >= CHKSUM_OFF && i < CHKSUM_OFF + CHKSUM_LEN) ? ' ' : block[i];
        u += static_cast<unsigned char>(c);
        s += static_cast<signed char>(c);
    }
    *usum = u;
    *ssum = s;
}

// Accepts only plain digits: an empty text, a sign or a space fails. The check rejects any v for
// which v * 10 + d would pass INT64_MAX.
bool parse_decimal(std::string_view s, int64_t* value) {
    if (s.empty()) return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        unsigned d = unsigned(c - '0');
        if (v > (uint64_t(INT64_MAX) - d) / 10) return false;
        v = v * 10 + d;
    }
    *value = int64_t(v);
    return true;
}

// Counts the decimal digits of n, 1 for 0.
size_t decimal_digits(size_t n) {
    size_t d = 1;
    while (n >= 10) {
        n /= 10;
        d++;
    }
    return d;
}

// "<len> key=value\n" where len counts the whole record, its own digits included.
std::string pax_record(std::string_view key, std::string_view value) {
    // body is the space, key, '=', value and newline. The loop grows digits until the total's own
    // digit count agrees: key "size", value "12345" gives body 12, digits 2, total 14, "14
    // size=12345\n"; body 99 gives digits 2, then 101 needs 3, so the total is 102.
    size_t body = 1 + key.size() + 1 + value.size() + 1;
    size_t digits = decimal_digits(body);
    while (decimal_digits(body + digits) != digits) digits++;
    std::string r = std::to_string(body + digits);
    r += ' ';
    r += key;
    r += '=';
    r += value;
    r += '\n';
    return r;
}

// Writes v in octal, right-aligned with leading spaces, into exactly width bytes; no NUL is
// written by this function.
void put_octal(char* field, size_t width, uint64_t v) {
    // right-aligned in width characters with leading spaces
    char tmp[32];
    snprintf(tmp, sizeof(tmp), "%*" PRIo64, int(width), v);
    memcpy(field, tmp, width);
}

// The checksum field is set to spaces before summing, then written as six octal digits, a space
// and a NUL.
void finish_block(char* block) {
    memset(block + CHKSUM_OFF, ' ', CHKSUM_LEN);
    int64_t usum, ssum;
    checksums(block, &usum, &ssum);
    put_octal(block + CHKSUM_OFF, 6, uint64_t(usum));
    block[CHKSUM_OFF + 6] = ' ';
    block[CHKSUM_OFF + 7] = '\0';
}

// Clears the whole block, so fields not set later read as empty; the six bytes of magic include
// the terminating NUL.
void init_ustar_block(char* block, char typeflag) {
    memset(block, 0, TAR_BLOCK_SIZE);
    block[TYPEFLAG_OFF] = typeflag;
    memcpy(block + MAGIC_OFF, "ustar", MAGIC_LEN);  // with its NUL
    memcpy(block + VERSION_OFF, "00", 2);
}

// Old GNU sparse headers: four runs in the header, 21 in each extension
// block that follows while the "is extended" byte is set.
constexpr size_t GNU_SPARSE_OFF = 386, GNU_SPARSE_RUN_LEN = 24, GNU_SPARSE_FIELD_LEN = 12;
constexpr size_t GNU_SPARSE_HEADER_RUNS = 4, GNU_SPARSE_EXT_RUNS = 21;
constexpr size_t GNU_ISEXTENDED_OFF = 482, GNU_REALSIZE_OFF = 483, GNU_EXT_ISEXTENDED_OFF = 504;
// A number of a version 1.0 sparse map: decimal digits and a newline.
constexpr size_t SPARSE_NUMBER_MAX_DIGITS = 19;

// The pieces of a log line as one text.
template <typename... Ts>
std::string text_of(const Ts&... pieces) {
    // The fold appends each piece to one log buffer in order.
    zentho::LogBuffer b;
    (zentho::log_append(b, pieces), ...);
    return std::string(b.begin(), b.end());
}

}  // namespace

// In a reader's member: logs the failure, keeps it as error(), returns -1 with errno err.
#define CORE_FAIL(err, ...)             \
    do {                                \
        m_error = text_of(__VA_ARGS__); \
        LOG_ERROR_RETURN(err, -1, m_error); \
    } while (0)

// Reads until count bytes arrive or pread returns 0, so a result below count means the file ended.
// errno is cleared before each call; a negative return without errno, or a return larger than
// asked, becomes EIO.
ssize_t pread_full(zentho::fs::IFile* file, void* buf, size_t count, off_t offset) {
    size_t got = 0;
    while (got < count) {
        errno = 0;
        ssize_t r = file->pread(static_cast<char*>(buf) + got, count - got, offset + off_t(got));
        if (r < 0 || size_t(r) > count - got) {
            if (r >= 0 || errno == 0) errno = EIO;
            return -1;
        }
        if (r == 0) break;
        got += size_t(r);
    }
    return ssize_t(got);
}

// Reads a numeric header field in either encoding. A first byte of 0x80 or 0xff marks base-256;
// any other field is octal with optional leading spaces and trailing spaces up to a NUL, and a
// field of only spaces or NULs reads as 0. False on malformed text or a value outside int64.
bool parse_numeric_field(const char* field, size_t width, int64_t* value) {
    const auto* p = reinterpret_cast<const unsigned char*>(field);
    if (width == 0) {
        *value = 0;
        return true;
    }
    if (p[0] == 0x80 || p[0] == 0xff) {
        // base-256: the bytes after the marker, big-endian two's complement
        bool negative = p[0] == 0xff;
        size_t n = width - 1;
        // Only the last 8 bytes can carry the value; any bytes in front of them must be sign fill.
        // In a 12-byte size field n is 11 and low 8, so bytes 1..3 must be 0x00 (or 0xff when
        // negative) and bytes 4..11 form the number.
        size_t low = n < 8 ? n : 8;
        for (size_t i = 1; i < 1 + n - low; i++)
            if (p[i] != (negative ? 0xff : 0x00)) return false;
        uint64_t v = 0;
        for (size_t i = 1 + n - low; i < width; i++) v = (v << 8) | p[i];
        if (!negative) {
            if (v > uint64_t(INT64_MAX)) return false;
            *value = int64_t(v);
            return true;
        }
        // A negative value shorter than 8 bytes is sign-extended: in an 8-byte field low is 7, and
        // the top byte of v is filled with ones.
        if (low < 8) {
            v |= ~uint64_t(0) << (8 * low);
        } else if (!(v >> 63)) {
            return false;  // below INT64_MIN
        }
        *value = int64_t(v);
        return true;
    }
    size_t i = 0;
    while (i < width && p[i] == ' ') i++;
    uint64_t v = 0;
    while (i < width && p[i] >= '0' && p[i] <= '7') {
        // Past INT64_MAX >> 3 another octal digit would push v beyond INT64_MAX.
        if (v > (uint64_t(INT64_MAX) >> 3)) return false;
        v = (v << 3) | unsigned(p[i] - '0');
        i++;
    }
    // the rest, up to a NUL, may only be spaces
    while (i < width && p[i] != '\0') {
        if (p[i] != ' ') return false;
        i++;
    }
    *value = int64_t(v);
    return true;
}

// offset is where the first header is read; every later read continues from m_offset.
TarCore::TarCore(zentho::fs::IFile* file, off_t offset, uint32_t options)
    : m_file(file), m_options(options), m_offset(offset) {
    memset(m_header, 0, sizeof(m_header));
}

TarCore::~TarCore() = default;

// Clears all per-entry state, including long names and pax records, so nothing from one entry
// carries into the next; m_offset is left where the walk stands.
void TarCore::reset_entry() {
    m_error.clear();
    m_long_name.reset();
    m_long_link.reset();
    m_pax.reset();
    memset(m_header, 0, sizeof(m_header));
    m_path.clear();
    m_link_path.clear();
    m_size = 0;
    m_stored_size = 0;
    m_data_offset = 0;
    m_sparse = false;
    m_runs.clear();
}

// Returns 512 with a header in m_header, 0 at the end of the archive, -1 on failure. The end is an
// end of file at a block boundary or two zero blocks; with TAR_IGNORE_ZEROS all zero blocks are
// skipped until the file ends.
int TarCore::read_header_internal() {
    int zeros = 0;
    for (;;) {
        // Checked before reading so that advancing m_offset by 512 cannot overflow.
        if (m_offset < 0 || m_offset > INT64_MAX - off_t(TAR_BLOCK_SIZE))
            CORE_FAIL(EINVAL, "invalid tar header offset ", m_offset);
        ssize_t r = pread_full(m_file, m_header, TAR_BLOCK_SIZE, m_offset);
        if (r < 0) CORE_FAIL(0, "failed to read tar header, offset ", m_offset, " ", ERRNO());
        if (r == 0) return 0;
        if (size_t(r) < TAR_BLOCK_SIZE)
            CORE_FAIL(EIO, "short read of tar header, offset ", m_offset, ", ret ", r);
        // m_offset already points past the header, so error messages subtract 512 to report the
        // header's own offset.
        m_offset += off_t(TAR_BLOCK_SIZE);
        // The first byte is tested first, so a full scan runs only on blocks that may be empty.
        if (m_header[0] == '\0' && all_zero(m_header)) {
            if (m_options & TAR_IGNORE_ZEROS) continue;
            if (++zeros >= 2) return 0;
            continue;
        }
        if (!verify_header_checksum(m_header))
            CORE_FAIL(EINVAL, "bad header checksum at offset ", m_offset - off_t(TAR_BLOCK_SIZE));
        if ((m_options & TAR_CHECK_MAGIC) && memcmp(m_header + MAGIC_OFF, "ustar", 5) != 0)
            CORE_FAIL(EINVAL, "no ustar magic at offset ", m_offset - off_t(TAR_BLOCK_SIZE));
        // The version is checked only with the full "ustar\0" magic, so old GNU headers with
        // "ustar  " still pass.
        if ((m_options & TAR_CHECK_VERSION) && memcmp(m_header + MAGIC_OFF, "ustar", MAGIC_LEN) == 0 &&
            memcmp(m_header + VERSION_OFF, "00", 2) != 0)
            CORE_FAIL(EINVAL, "bad ustar version at offset ", m_offset - off_t(TAR_BLOCK_SIZE));
        return int(TAR_BLOCK_SIZE);
    }
}

// Reads the data of a special entry that follows the header just read, up to TAR_SPECIAL_MAX
// bytes. m_offset always moves by the padded size: a size of 600 reads 600 bytes (or 1024 with
// padding) and advances 1024.
int TarCore::read_special_file(std::string* out, bool with_padding) {
    char type = typeflag();
    int64_t size;
    if (!parse_numeric_field(m_header + SIZE_OFF, SIZE_LEN, &size) || size < 0)
        CORE_FAIL(EINVAL, "invalid size of special tar entry, type ", type);
    if (uint64_t(size) > TAR_SPECIAL_MAX)
        CORE_FAIL(EINVAL, "special tar entry too large, type ", type, " ", VALUE(size));
    size_t padded = (size_t(size) + TAR_BLOCK_SIZE - 1) / TAR_BLOCK_SIZE * TAR_BLOCK_SIZE;
    // exactly the data, so that a parser over-read leaves the allocation (a
    // missing padding shows when the next header is read); or the whole
    // blocks, where a name runs to its NUL
    std::string data(with_padding ? padded : size_t(size), '\0');
    ssize_t r = pread_full(m_file, data.data(), data.size(), m_offset);
    if (r < 0)
        CORE_FAIL(0, "failed to read special tar entry, type ", type, ", offset ", m_offset, " ",
                         ERRNO());
    if (size_t(r) < data.size())
        CORE_FAIL(EIO, "short read of special tar entry, type ", type, ", offset ", m_offset,
                         ", ret ", r);
    *out = std::move(data);
    m_offset += off_t(padded);
    return 0;
}

// A checksum field that does not parse counts as 0 and is compared against both sums.
bool verify_header_checksum(const char* block) {
    int64_t stored;
    if (!parse_numeric_field(block + CHKSUM_OFF, CHKSUM_LEN, &stored)) stored = 0;
    int64_t usum, ssum;
    checksums(block, &usum, &ssum);
    return stored == usum || stored == ssum;
}

// In parse_pax_data: logs the failure, keeps it in why, returns -1 with errno EINVAL.
#define PAX_FAIL(...)                             \
    do {                                          \
        std::string _text = text_of(__VA_ARGS__); \
        if (why) *why = _text;                    \
        LOG_ERROR_RETURN(EINVAL, -1, _text);      \
    } while (0)

// Parses pax records of the form "len key=value\n" into out. A record needs at least one digit, a
// space after the digits and a length fitting the remaining data, at least 5 and at least the
// digits plus the space and newline; it must end in a newline and hold some text. Text without '='
// is skipped; for a repeated key the last record wins.
int parse_pax_data(std::string_view data, PaxHeader* out, std::string* why) {
    PaxHeader& pax = *out;
    pax = PaxHeader();
    size_t pos = 0;
    while (pos < data.size()) {
        size_t p = pos;
        size_t len = 0;
        while (p < data.size() && data[p] >= '0' && data[p] <= '9') {
            len = len * 10 + size_t(data[p] - '0');
            // Stops accumulating once len exceeds the data, so a long digit run cannot overflow; p
            // then rests on a digit and the record fails the check below.
            if (len > data.size()) break;
            p++;
        }
        if (p == pos || len > data.size() - pos || p >= data.size() || data[p] != ' ' || len < 5 ||
            len < (p - pos) + 2)
            PAX_FAIL("invalid pax record length, at ", pos);
        size_t end = pos + len;
        if (data[end - 1] != '\n') PAX_FAIL("pax record without newline, at ", pos);
        std::string_view content = data.substr(p + 1, end - 1 - (p + 1));
        if (content.empty()) PAX_FAIL("empty pax record, at ", pos);
        size_t eq = content.find('=');
        if (eq != std::string_view::npos) {
            std::string key(content.substr(0, eq));
            std::string value(content.substr(eq + 1));
            LOG_DEBUG("pax record ", VALUE(key), " ", VALUE(value));
            // Offset and numbytes records are also kept in arrival order, since records keeps only
            // the last value of each key and version 0.0 maps need every pair.
            if (key == "GNU.sparse.offset" || key == "GNU.sparse.numbytes") {
                if (pax.sparse_pairs.size() >= 2 * TAR_SPARSE_MAX_RUNS)
                    PAX_FAIL("too many sparse runs in pax header, at ", pos);
                pax.sparse_pairs.emplace_back(key, value);
            }
            pax.records[std::move(key)] = std::move(value);
        }
        pos = end;
    }
    // Only after all records are in place are size, path and linkpath checked and applied; other
    // keys are just logged.
    for (auto& [key, value] : pax.records) {
        if (key == "size") {
            int64_t v;
            if (!parse_decimal(value, &v)) PAX_FAIL("invalid pax size ", VALUE(value));
            pax.size = v;
        } else if (key == "path" || key == "linkpath") {
            if (value.find('\0') != std::string::npos)
                PAX_FAIL("pax ", key, " holds a NUL");
            (key == "path" ? pax.path : pax.link_path) = value;
        } else if (key.starts_with("SCHILY.xattr.")) {
            LOG_DEBUG("found pax record with 'SCHILY.xattr.' prefix: ", key);
        } else if (key.starts_with("GNU.sparse.")) {
            LOG_DEBUG("found pax record with 'GNU.sparse.' prefix: ", key);
        } else {
            LOG_DEBUG("found and ignored unknown pax record: ", key);
        }
    }
    return 0;
}
#undef PAX_FAIL

// The path comes from a pax path, else a GNU long name, else the ustar name with its prefix; the
// link path and the size follow the same precedence. m_data_offset is set to just after the
// header, and resolve_sparse may still change the path, both sizes and the data offset.
int TarCore::resolve_entry() {
    if (m_pax && m_pax->path) {
        m_path = *m_pax->path;
    } else if (m_long_name) {
        m_path = *m_long_name;
    } else {
        std::string_view name = field_string(m_header + NAME_OFF, NAME_LEN);
        std::string_view prefix = field_string(m_header + PREFIX_OFF, PREFIX_LEN);
        // old GNU headers, and sparse ones in any case, keep other data where
        // the prefix would be
        if (memcmp(m_header + MAGIC_OFF, "ustar", MAGIC_LEN) == 0 && typeflag() != 'S' && !prefix.empty()) {
            m_path.assign(prefix);
            m_path += '/';
            m_path += name;
        } else {
            m_path.assign(name);
        }
    }
    if (m_pax && m_pax->link_path)
        m_link_path = *m_pax->link_path;
    else if (m_long_link)
        m_link_path = *m_long_link;
    else
        m_link_path.assign(field_string(m_header + LINKNAME_OFF, LINKNAME_LEN));

    if (m_pax && m_pax->size) {
        m_size = *m_pax->size;
    } else {
        int64_t size;
        if (!parse_numeric_field(m_header + SIZE_OFF, SIZE_LEN, &size) || size < 0)
            CORE_FAIL(EINVAL, "invalid tar size field, offset ", m_offset - off_t(TAR_BLOCK_SIZE));
        m_size = size;
    }
    // Equal unless the entry turns out sparse, in which case the stored bytes are fewer than the
    // file's size.
    m_stored_size = m_size;
    m_data_offset = m_offset;
    if (resolve_sparse() < 0) return -1;
    // an empty key would be taken for the end of a walk by those who read members
    if (m_path.empty() && is_regular_file())
        CORE_FAIL(EINVAL, "tar entry without a name, offset ", m_data_offset);
    return 0;
}

// Builds m_runs for a sparse entry: an old GNU 'S' header carries its map in the header and
// extension blocks, while pax entries use GNU.sparse.* records of version 0.0, 0.1 or 1.0. Entries
// with neither are left as they are. at is the offset of the real header, since m_offset stands
// just past it.
int TarCore::resolve_sparse() {
    bool old_gnu = typeflag() == 'S';
    bool pax_sparse = false;
    if (m_pax)
        for (auto& [key, value] : m_pax->records)
            if (key.starts_with("GNU.sparse.")) pax_sparse = true;
    if (!old_gnu && !pax_sparse) return 0;
    off_t at = m_offset - off_t(TAR_BLOCK_SIZE);
    if (old_gnu && pax_sparse) CORE_FAIL(EINVAL, "sparse tar entry with two sparse maps, offset ", at);
    m_sparse = true;
    if (old_gnu) {
        int64_t real_size;
        if (!parse_numeric_field(m_header + GNU_REALSIZE_OFF, GNU_SPARSE_FIELD_LEN, &real_size) || real_size < 0)
            CORE_FAIL(EINVAL, "invalid size of sparse tar entry, offset ", at);
        if (read_old_gnu_sparse_map() < 0) return -1;
        return check_sparse_map(real_size);
    }

    auto record = [&](const char* key) -> const std::string* {
        auto it = m_pax->records.find(key);
        return it == m_pax->records.end() ? nullptr : &it->second;
    };
    auto number = [&](const std::string& text, int64_t* v) {
        if (parse_decimal(text, v)) return true;
        LOG_ERROR("invalid number in sparse tar entry ", VALUE(text), ", offset ", at);
        errno = EINVAL;
        return false;
    };
    // realsize is preferred; GNU.sparse.size is taken only when it is missing.
    const std::string* real = record("GNU.sparse.realsize");
    if (!real) real = record("GNU.sparse.size");
    if (!real) CORE_FAIL(EINVAL, "sparse tar entry without its size, offset ", at);
    int64_t real_size;
    if (!number(*real, &real_size)) return -1;
    // A GNU.sparse.name replaces the path settled from pax path or the header.
    if (const std::string* name = record("GNU.sparse.name")) {
        if (name->find('\0') != std::string::npos) CORE_FAIL(EINVAL, "sparse name holds a NUL, offset ", at);
        m_path = *name;
    }

    const std::string* major = record("GNU.sparse.major");
    const std::string* minor = record("GNU.sparse.minor");
    const std::string* map = record("GNU.sparse.map");
    // one map, named one way: a header that could be read as two versions is
    // refused rather than read as either
    int versions = (map ? 1 : 0) + (major || minor ? 1 : 0) +
                   (!m_pax->sparse_pairs.empty() || record("GNU.sparse.size") ? 1 : 0);
    // The one mixture allowed is a 0.1 map with GNU.sparse.size, which counts as a second version
    // here but carries no competing map.
    if (versions > 1 && !(map && !major && !minor && m_pax->sparse_pairs.empty()))
        CORE_FAIL(EINVAL, "sparse tar entry with records of several versions, offset ", at);
    std::vector<int64_t> numbers;
    if (map) {
        // version 0.1: "offset,length,offset,length..."
        std::string_view rest(*map);
        // An empty map or an empty item between commas fails as an invalid number.
        for (;;) {
            size_t comma = rest.find(',');
            int64_t v;
            if (!number(std::string(rest.substr(0, comma)), &v)) return -1;
            if (numbers.size() >= 2 * TAR_SPARSE_MAX_RUNS)
                CORE_FAIL(EINVAL, "too many sparse runs, offset ", at);
            numbers.push_back(v);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    } else if (major || minor) {
        // Only version 1.0 is accepted, and only with both records present.
        if (!major || !minor || *major != "1" || *minor != "0")
            CORE_FAIL(EINVAL, "unsupported sparse tar format ", VALUE(major ? *major : ""), " ",
                             VALUE(minor ? *minor : ""), ", offset ", at);
        if (read_sparse_map_blocks() < 0) return -1;
    } else if (!m_pax->sparse_pairs.empty() || record("GNU.sparse.size")) {
        // version 0.0: GNU.sparse.offset and GNU.sparse.numbytes records in turn
        for (size_t i = 0; i < m_pax->sparse_pairs.size(); i++) {
            const auto& [key, value] = m_pax->sparse_pairs[i];
            // Even positions must hold offsets and odd positions lengths, so each pair is read in
            // the order written.
            if (key != (i % 2 ? "GNU.sparse.numbytes" : "GNU.sparse.offset"))
                CORE_FAIL(EINVAL, "sparse records out of order, offset ", at);
            int64_t v;
            if (!number(value, &v)) return -1;
            numbers.push_back(v);
        }
    } else {
        CORE_FAIL(EINVAL, "sparse tar entry without a map, offset ", at);
    }
    if (numbers.size() % 2) CORE_FAIL(EINVAL, "sparse map with an odd count of numbers, offset ", at);
    for (size_t i = 0; i < numbers.size(); i += 2) m_runs.push_back({numbers[i], numbers[i + 1], 0});
    // When present, the stated run count must equal the runs parsed from the map.
    if (const std::string* blocks = record("GNU.sparse.numblocks")) {
        int64_t n;
        if (!number(*blocks, &n)) return -1;
        if (uint64_t(n) != m_runs.size())
            CORE_FAIL(EINVAL, "sparse map does not hold GNU.sparse.numblocks runs ", VALUE(n), ", offset ", at);
    }
    return check_sparse_map(real_size);
}

// Reads an old GNU sparse map: four 24-byte slots (12-byte offset, 12-byte length) in the header,
// then 21 slots per extension block while the extension flag is set. Extension blocks are read
// from m_offset, and m_data_offset is moved past them.
int TarCore::read_old_gnu_sparse_map() {
    off_t at = m_offset - off_t(TAR_BLOCK_SIZE);
    bool ended = false;
    // A slot whose length field starts with a NUL ends the map; the slots after
    // it must be empty, so that no reader finds runs where another found none.
    auto take = [&](const char* slot) {
        if (!ended && slot[GNU_SPARSE_FIELD_LEN] == '\0') ended = true;
        if (ended) {
            for (size_t i = 0; i < GNU_SPARSE_RUN_LEN; i++)
                if (slot[i]) CORE_FAIL(EINVAL, "sparse map slot after its end is not empty, offset ", at);
            return 0;
        }
        int64_t off, len;
        if (!parse_numeric_field(slot, GNU_SPARSE_FIELD_LEN, &off) ||
            !parse_numeric_field(slot + GNU_SPARSE_FIELD_LEN, GNU_SPARSE_FIELD_LEN, &len))
            CORE_FAIL(EINVAL, "invalid sparse map slot, offset ", at);
        if (m_runs.size() >= TAR_SPARSE_MAX_RUNS) CORE_FAIL(EINVAL, "too many sparse runs, offset ", at);
        m_runs.push_back({off, len, 0});
        return 0;
    };
    for (size_t i = 0; i < GNU_SPARSE_HEADER_RUNS; i++)
        if (take(m_header + GNU_SPARSE_OFF + i * GNU_SPARSE_RUN_LEN) < 0) return -1;
    bool extended = m_header[GNU_ISEXTENDED_OFF] != '\0';
    size_t blocks = 0;
    char ext[TAR_BLOCK_SIZE];
    while (extended) {
        // runs may not outnumber the limit, nor may empty blocks pile up past it
        if (++blocks > TAR_SPARSE_MAX_RUNS / GNU_SPARSE_EXT_RUNS + 1)
            CORE_FAIL(EINVAL, "too many sparse extension blocks, offset ", at);
        if (m_offset > INT64_MAX - off_t(TAR_BLOCK_SIZE))
            CORE_FAIL(EINVAL, "invalid tar header offset ", m_offset);
        ssize_t r = pread_full(m_file, ext, TAR_BLOCK_SIZE, m_offset);
        if (r < 0) CORE_FAIL(0, "failed to read sparse map, offset ", m_offset, " ", ERRNO());
        if (size_t(r) < TAR_BLOCK_SIZE)
            CORE_FAIL(EIO, "short read of sparse map, offset ", m_offset, ", ret ", r);
        m_offset += off_t(TAR_BLOCK_SIZE);
        for (size_t i = 0; i < GNU_SPARSE_EXT_RUNS; i++)
            if (take(ext + i * GNU_SPARSE_RUN_LEN) < 0) return -1;
        extended = ext[GNU_EXT_ISEXTENDED_OFF] != '\0';
    }
    m_data_offset = m_offset;
    return 0;
}

// Version 1.0 keeps the map at the start of the entry's data, in decimal
// lines: the number of runs, then offset and length of each; it fills whole
// blocks, and the runs' bytes follow.
int TarCore::read_sparse_map_blocks() {
    off_t at = m_offset - off_t(TAR_BLOCK_SIZE);
    std::vector<int64_t> numbers;
    int64_t want = -1;  // numbers still to come once the count is known
    uint64_t value = 0;
    size_t digits = 0;
    char blk[TAR_BLOCK_SIZE];
    int64_t used = 0;
    while (want != 0) {
        // The map may not use more blocks than the entry stores.
        if (used + int64_t(TAR_BLOCK_SIZE) > m_stored_size)
            CORE_FAIL(EINVAL, "sparse map runs past the entry's data, offset ", at);
        ssize_t r = pread_full(m_file, blk, TAR_BLOCK_SIZE, m_offset);
        if (r < 0) CORE_FAIL(0, "failed to read sparse map, offset ", m_offset, " ", ERRNO());
        if (size_t(r) < TAR_BLOCK_SIZE)
            CORE_FAIL(EIO, "short read of sparse map, offset ", m_offset, ", ret ", r);
        m_offset += off_t(TAR_BLOCK_SIZE);
        used += int64_t(TAR_BLOCK_SIZE);
        for (size_t i = 0; i < TAR_BLOCK_SIZE && want != 0; i++) {
            char c = blk[i];
            if (c >= '0' && c <= '9') {
                // Nineteen digits always fit in a uint64, so value cannot wrap before the
                // INT64_MAX check below.
                if (++digits > SPARSE_NUMBER_MAX_DIGITS)
                    CORE_FAIL(EINVAL, "sparse map number too long, offset ", at);
                value = value * 10 + unsigned(c - '0');
                continue;
            }
            if (c != '\n' || digits == 0 || value > uint64_t(INT64_MAX))
                CORE_FAIL(EINVAL, "malformed sparse map, offset ", at);
            if (want < 0) {
                if (value > TAR_SPARSE_MAX_RUNS) CORE_FAIL(EINVAL, "too many sparse runs, offset ", at);
                want = int64_t(2 * value);
            } else {
                numbers.push_back(int64_t(value));
                want--;
            }
            value = 0;
            digits = 0;
        }
    }
    for (size_t i = 0; i + 1 < numbers.size(); i += 2) m_runs.push_back({numbers[i], numbers[i + 1], 0});
    m_stored_size -= used;
    m_data_offset = m_offset;
    return 0;
}

// Runs must rise without overlap and lie inside real_size, and only the last may be empty. Each
// run's stored offset is the sum of the lengths before it: runs (0,512) and (4096,512) get stored
// 0 and 512, and the total of 1024 must equal m_stored_size. On success m_size becomes real_size.
int TarCore::check_sparse_map(int64_t real_size) {
    off_t at = m_data_offset;
    int64_t end = 0, stored = 0;
    for (size_t i = 0; i < m_runs.size(); i++) {
        SparseRun& run = m_runs[i];
        // The last test is written as a subtraction so that offset + length cannot overflow.
        if (run.offset < end || run.length < 0 || run.length > real_size || run.offset > real_size - run.length)
            CORE_FAIL(EINVAL, "sparse map runs out of order or past the file, run ", i, ", offset ", at);
        if (run.length == 0 && i + 1 != m_runs.size())
            CORE_FAIL(EINVAL, "empty sparse run before the last, run ", i, ", offset ", at);
        run.stored = stored;
        stored += run.length;  // no overflow: the runs lie apart inside real_size
        end = run.offset + run.length;
    }
    if (stored != m_stored_size)
        CORE_FAIL(EINVAL, "sparse map does not match the stored data ", VALUE(stored), " ",
                         VALUE(m_stored_size), ", offset ", at);
    m_size = real_size;
    return 0;
}

// Reads entry contents at offset, clamped to the entry's size; 0 at or past the end. A plain entry
// reads straight from the data offset. A sparse entry zero-fills holes and reads each run from
// m_data_offset + stored + the offset within the run; with runs (0,512) and (4096,512), offset
// 4100 reads from m_data_offset + 516, and offset 1000 yields zeros.
ssize_t TarCore::read_data(void* buf, size_t count, int64_t offset) const {
    if (offset < 0) {
        errno = EINVAL;
        return -1;
    }
    if (offset >= m_size) return 0;
    if (uint64_t(count) > uint64_t(m_size - offset)) count = size_t(m_size - offset);
    if (!m_sparse) return m_file->pread(buf, count, m_data_offset + offset);
    auto* dst = static_cast<char*>(buf);
    int64_t pos = offset, last = offset + int64_t(count);
    // the first run that ends past pos
    auto it = std::upper_bound(m_runs.begin(), m_runs.end(), pos,
                               [](int64_t p, const SparseRun& r) { return p < r.offset + r.length; });
    while (pos < last) {
        if (it == m_runs.end() || pos < it->offset) {
            int64_t hole_end = it == m_runs.end() ? last : std::min(last, it->offset);
            memset(dst, 0, size_t(hole_end - pos));
            dst += hole_end - pos;
            pos = hole_end;
            continue;
        }
        int64_t n = std::min(last, it->offset + it->length) - pos;
        ssize_t r = m_file->pread(dst, size_t(n), m_data_offset + it->stored + (pos - it->offset));
        if (r < 0) return -1;
        dst += r;
        pos += r;
        // A short pread ends the read, and the bytes got so far are returned.
        if (r < n) break;
        ++it;
    }
    return ssize_t(pos - offset);
}

// Returns 1 at the end of the archive, -1 on failure, otherwise resolve_entry's result for the
// entry now in m_header. Special entries (long link, long name, global and per-entry pax) are
// consumed in a loop, each needing a real header after it.
int TarCore::read_header() {
    reset_entry();
    int r = read_header_internal();
    if (r == 0) return 1;
    if (r < 0) return -1;
    for (;;) {
        char type = typeflag();
        std::string data;
        if (type == 'K' || type == 'L') {
            if (read_special_file(&data, true) < 0) return -1;
            // the name ends at its first NUL, in the padding if the size stops
            // short of it, as GNU tar and tarfile read it; or at the blocks' end
            data.resize(strnlen(data.data(), data.size()));
            if (type == 'K') {
                LOG_DEBUG("found gnu longlink");
                m_long_link = std::move(data);
            } else {
                LOG_DEBUG("found gnu longname");
                m_long_name = std::move(data);
            }
        } else if (type == 'g') {
            if (read_special_file(&data) < 0) return -1;
            LOG_WARN("found and ignored pax global header");
        } else if (type == 'x') {
            if (read_special_file(&data) < 0) return -1;
            LOG_DEBUG("found pax header");
            // A second pax entry before the same header replaces the first; a repeated long name
            // or link likewise keeps the last.
            m_pax.emplace();
            std::string why;
            if (parse_pax_data(data, &*m_pax, &why) < 0) {
                m_error = "bad pax record: " + why;
                return -1;
            }
        } else {
            break;
        }
        r = read_header_internal();
        if (r < 0) return -1;
        if (r == 0) CORE_FAIL(EINVAL, "tar archive ends after a special entry, offset ", m_offset);
    }
    return resolve_entry();
}

// Uses the mode field's file-type bits when it has them; otherwise they come from the type flag:
// symlink, character device, block device, directory, FIFO. An old '\0' entry whose name ends in
// '/' is a directory, and anything else is regular. A mode that does not parse or exceeds 32 bits
// counts as 0.
uint32_t TarCore::mode() const {
    int64_t m;
    if (!parse_numeric_field(m_header + MODE_OFF, MODE_LEN, &m) || m < 0 || m > UINT32_MAX) m = 0;
    uint32_t mode = uint32_t(m);
    if (mode & 0xF000) return mode;
    switch (typeflag()) {
    case '2': return mode | 0xA000;
    case '3': return mode | 0x2000;
    case '4': return mode | 0x6000;
    case '5': return mode | 0x4000;
    case '6': return mode | 0x1000;
    case '\0': {
        std::string_view name = field_string(m_header + NAME_OFF, NAME_LEN);
        if (!name.empty() && name.back() == '/') return mode | 0x4000;
        return mode | 0x8000;
    }
    default: return mode | 0x8000;
    }
}

// An owner that does not parse or lies outside 32 bits reads as 0; gid below does the same.
uint32_t TarCore::uid() const {
    int64_t v;
    if (!parse_numeric_field(m_header + UID_OFF, UID_LEN, &v) || v < 0 || v > UINT32_MAX) return 0;
    return uint32_t(v);
}

uint32_t TarCore::gid() const {
    int64_t v;
    if (!parse_numeric_field(m_header + GID_OFF, GID_LEN, &v) || v < 0 || v > UINT32_MAX) return 0;
    return uint32_t(v);
}

// Types '0', '\0', '7' and 'S' are regular; for other types only a mode with regular-file bits
// counts, and never a hard link.
bool TarCore::is_regular_file() const {
    char t = typeflag();
    if (t == '0' || t == '\0' || t == '7' || t == 'S') return true;
    int64_t m;
    if (!parse_numeric_field(m_header + MODE_OFF, MODE_LEN, &m)) return false;
    return (m & 0xF000) == 0x8000 && t != '1';
}

// Link, device, directory and FIFO entries that are not regular files take no data blocks,
// whatever their size field says. Otherwise the stored size is rounded up to whole blocks: 600
// gives 1024.
int64_t TarCore::data_span() const {
    char t = typeflag();
    if (t >= '1' && t <= '6' && !is_regular_file()) return 0;
    if (m_stored_size > INT64_MAX - int64_t(TAR_BLOCK_SIZE - 1)) {
        errno = EOVERFLOW;
        return -1;
    }
    return (m_stored_size + int64_t(TAR_BLOCK_SIZE) - 1) / int64_t(TAR_BLOCK_SIZE) * int64_t(TAR_BLOCK_SIZE);
}

// The next header follows the data; -1 with EOVERFLOW when the sum passes int64.
off_t TarCore::next_entry_offset() const {
    int64_t span = data_span();
    if (span < 0) return -1;
    if (m_data_offset > INT64_MAX - span) {
        errno = EOVERFLOW;
        return -1;
    }
    return m_data_offset + span;
}

// Returns the header blocks for a regular file, or an empty string with EINVAL for a negative
// size, an empty name or a name holding a NUL. A size or name at or past the pax limits goes into
// a pax entry placed first and padded to whole blocks; the regular header is always the last 512
// bytes.
std::string TarCore::build_header(std::string_view name, int64_t size) {
    if (size < 0 || name.empty() || name.find('\0') != std::string_view::npos) {
        LOG_ERROR("invalid tar entry, ", VALUE(name), " ", VALUE(size));
        errno = EINVAL;
        return {};
    }
    bool pax_size = uint64_t(size) >= TAR_PAX_SIZE_MIN;
    bool pax_path = name.size() >= TAR_PAX_NAME_MIN;
    std::string out;
    char block[TAR_BLOCK_SIZE];
    if (pax_size || pax_path) {
        std::string data;
        if (pax_size) {
            LOG_INFO("pax size ", size);
            data += pax_record("size", std::to_string(size));
        }
        if (pax_path) {
            LOG_INFO("pax path ", name);
            data += pax_record("path", name);
        }
        init_ustar_block(block, 'x');
        // Eleven octal digits, and the twelfth byte a space as terminator.
        put_octal(block + SIZE_OFF, SIZE_LEN - 1, data.size());
        block[SIZE_OFF + SIZE_LEN - 1] = ' ';
        finish_block(block);
        out.append(block, TAR_BLOCK_SIZE);
        out += data;
        out.resize((out.size() + TAR_BLOCK_SIZE - 1) / TAR_BLOCK_SIZE * TAR_BLOCK_SIZE, '\0');
    }
    init_ustar_block(block, '0');
    // An empty mode field extracts as mode 000: files no one but root can open.
    put_octal(block + MODE_OFF, MODE_LEN - 1, 0644);
    // A name carried in the pax path leaves the ustar name field empty; a size carried in pax
    // leaves the size field empty, which parses as 0 and is overridden on reading.
    if (!pax_path) memcpy(block + NAME_OFF, name.data(), name.size());
    if (!pax_size) {
        put_octal(block + SIZE_OFF, SIZE_LEN - 1, uint64_t(size));
        block[SIZE_OFF + SIZE_LEN - 1] = ' ';
    }
    finish_block(block);
    out.append(block, TAR_BLOCK_SIZE);
    return out;
}

// Writes the pax blocks, if any, then the final header block, and returns the total written. Any
// short write fails with EIO when the write left no errno.
ssize_t TarCore::write_header(zentho::fs::IFile* file, std::string_view name, int64_t size) {
    std::string blocks = build_header(name, size);
    if (blocks.empty()) return -1;
    size_t pax_len = blocks.size() - TAR_BLOCK_SIZE;
    if (pax_len) {
        errno = 0;
        ssize_t r = file->write(blocks.data(), pax_len);
        if (r != ssize_t(pax_len)) {
            int e = r < 0 && errno ? errno : EIO;  // a short write is a failure too
            LOG_ERROR_RETURN(e, -1, "failed to write pax header, ret ", r, " ", ERRNO(e));
        }
    }
    errno = 0;
    ssize_t r = file->write(blocks.data() + pax_len, TAR_BLOCK_SIZE);
    if (r != ssize_t(TAR_BLOCK_SIZE)) {
        int e = r < 0 && errno ? errno : EIO;
        LOG_ERROR_RETURN(e, -1, "failed to write tar header, ret ", r, " ", ERRNO(e));
    }
    return ssize_t(blocks.size());
}

}  // namespace tar
