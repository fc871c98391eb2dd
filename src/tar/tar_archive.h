#pragma once
// Tar archives with a companion index file, so that member k is reached
// without scanning: the index holds, zlib-compressed, how many 512-byte blocks
// each member spans. Only regular files are members, numbered 0..N-1 in
// archive order.
//
// Index file (little-endian): "TarIdx\0\0", bytes 8..11 = 1, 0, 1, zlib level;
// index_size (u64) at 20, index_num (u64) at 28, index_crc (u32) at 36,
// header_crc (u32) at 508 over the 512 header bytes with that field zero;
// then index_size bytes of compressed u32 block counts. Count 0 is the blocks
// in front of the first member, count k+1 the span of member k.
//
// Both files come from outside: load() validates every field against the
// sizes of the two files before allocating, and members are checked against
// their spans when opened.

#include <cstdint>
#include <string>
#include <vector>

#include "zentho/fs/filesystem.h"
#include "zentho/fs/virtual-file.h"

namespace zentho {
class WorkPool;
}

namespace tar {

using zentho::fs::IFile;

constexpr uint64_t BLOCK = 512;
// Bytes of an index file in front of the compressed counts.
constexpr uint64_t INDEX_HEADER_SIZE = 512;
// A member opened by number is read through a buffer of its span, up to this
// size (larger spans are read in pieces of it).
constexpr uint64_t OPEN_BUFFER_LIMIT = 16ull << 20;
// Bytes of an index read with its header when an archive is opened: an index
// of up to this much comes with that one request.
constexpr uint64_t INDEX_FIRST_READ = 64ull << 10;
// Read-ahead block of a member iterator.
constexpr uint64_t ITERATOR_BUFFER_SIZE = 2ull << 20;
// Slot of a member iterator that streams its range: the same window in
// smaller pieces, so that the first members are handed over sooner.
constexpr uint64_t ITERATOR_STREAM_SLOT = 256ull << 10;
// Members a range needs for a member iterator to read ahead on a work pool.
constexpr uint64_t ITERATOR_READ_AHEAD_MIN = 32;

// One member, read-only. Released before its archive; members of one iterator
// share its reader and are read one at a time, in order.
class TarArchiveFile : public zentho::fs::VirtualReadOnlyFile {
public:
    virtual std::string name() = 0;
    virtual uint64_t size() = 0;
};

class TarArchiveFileIterator : public zentho::Object {
public:
    // The next member, or null at the end of the range or on failure (errno
    // set; the iterator stays on the same member). A member reads through the
    // iterator's reader: release it before the next call.
    virtual TarArchiveFile* next() = 0;
    // From a vCPU, before the first next(): waits for the answer to the walk's
    // request when it streams its range. 0 when it reads, -1 with errno
    // (ESTALE: the archive was replaced since it was opened; ENOENT: deleted).
    // 0 at once for a walk that does not stream.
    virtual int opened() = 0;
};

// A reader (open_tar_archive) is shared: size, open and iterator may be
// called from any thread at once. A writer (new_tar_archive) is used by one
// thread at a time.
class TarArchive : public zentho::Object {
public:
    // Member k, or null with errno (ERANGE past the end, EINVAL when the entry
    // at k's span is not a regular file fitting in the span, or the read's).
    virtual TarArchiveFile* open(uint64_t index) = 0;
    // N, the number of members.
    virtual uint64_t size() = 0;
    // Members [start, end) in order; both are lowered to N. With a work pool
    // and 32 members or more, reads ahead on it. The archive must outlive it.
    virtual TarArchiveFileIterator* iterator(uint64_t start, uint64_t end, zentho::WorkPool* wp) = 0;
    // Whether iterator(start, end, wp) asks for its range with one streamed
    // request (sent when the iterator is made).
    virtual bool streams(uint64_t start, uint64_t end, zentho::WorkPool* wp) = 0;
    // Writers: appends file's bytes (all fstat's st_size of them) as a regular
    // member called name. A failure leaves the writer failed: finish then
    // reports -1 and stores no index.
    virtual int append_regfile(IFile* file, const std::string& name) = 0;
    // Writers: the end-of-archive blocks, the index, and the close of both
    // files (where a store upload reports its failure). 0 only when all of it
    // and every append succeeded; later calls return the same. Readers: 0.
    // Destruction calls it when it was not called.
    virtual int finish() = 0;
    // Writers: marks the archive incomplete (err is what finish reports);
    // finish then closes both files without end blocks or index.
    virtual void abandon(int err) = 0;
    // Byte offset and length of member k's span (header blocks included);
    // -1/ERANGE past the end.
    virtual int member_span(uint64_t index, uint64_t* offset, uint64_t* length) = 0;
};

class TarArchiveIndex : public zentho::Object {
public:
    virtual int load() = 0;
    virtual int save() = 0;
    virtual uint64_t size() = 0;
    virtual int append(uint32_t block_count) = 0;
};

// A reader over tar_file and index_file; with ownership it deletes both (also
// on failure). Null with errno: EINVAL for a missing file, a file that is not
// a tar archive or an index that is malformed or does not fit the archive,
// EIO for short reads, ENOMEM.
TarArchive* open_tar_archive(IFile* tar_file, IFile* index_file, bool ownership);
// A writer; the index is written by finish (or destruction). Null/EINVAL when
// a file is missing.
TarArchive* new_tar_archive(IFile* tar_file, IFile* index_file, bool ownership);
// Writes the index of an existing archive; takes over and deletes both files.
// 0, or -1 with errno: EIO for an archive cut short, EINVAL for malformed
// entries, EOVERFLOW for a span or count that does not fit the index; why
// (when given) then says what was wrong and at which entry's offset.
int gen_tar_archive_index(IFile* tar_file, IFile* index_file, std::string* why = nullptr);

// The index file layout, shared with tests and tools.
namespace index_format {
constexpr char MAGIC[8] = {'T', 'a', 'r', 'I', 'd', 'x', 0, 0};
constexpr size_t OFF_LEVEL = 11;
constexpr size_t OFF_SIZE = 20;
constexpr size_t OFF_NUM = 28;
constexpr size_t OFF_CRC = 36;
constexpr size_t OFF_HEADER_CRC = 508;
constexpr int LEVEL = 6;
}  // namespace index_format

}  // namespace tar
