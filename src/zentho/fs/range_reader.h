#pragma once
// Files that can stream a byte range: one request for the whole range, its
// bytes taken in order as they arrive, instead of a request per positional
// read. A reader holds its connection from open_range until it is deleted;
// the socket's flow control holds the sender back while nobody reads.

#include <sys/types.h>

#include <cstdint>

#include "zentho/fs/filesystem.h"

namespace zentho {
namespace fs {

class IRangeReader : public Object {
public:
    // The next bytes of the range, up to count: the count placed (fewer when
    // less has arrived, or at the range's end), 0 once the whole range was
    // taken, -1 with errno. A connection cut inside the range is the reader's
    // own to resume; a failure is final.
    virtual ssize_t read(void* buf, size_t count) = 0;
};

// Implemented beside IFile by the files that stream (found with dynamic_cast).
class IRangeStreaming {
public:
    virtual ~IRangeStreaming() = default;
    // Asks for [offset, offset + count) and checks the answer: the reader, or
    // null with errno (and one log line). The reader is used, and deleted, on
    // the vCPU that opened it, by one coroutine at a time; the file outlives it.
    virtual IRangeReader* open_range(off_t offset, uint64_t count) = 0;
};

}  // namespace fs
}  // namespace zentho
