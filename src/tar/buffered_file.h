#pragma once
// BufferedFile sits in front of another IFile and turns many small positional
// reads into few whole-block reads. Only pread is buffered; every other
// operation goes to the target unchanged.
//
// Synchronous mode (no work pool): one buffer, refilled on a miss with
// m_buffer_size bytes starting at the missed offset, on the caller.
//
// Read-ahead mode (a work pool): a ring of m_buffer_num slots of
// m_buffer_size bytes. Blocks are counted from the start offset, so that
// nothing before it is read: block n (bytes [start + n * size,
// start + (n + 1) * size) of the target) lives in slot n mod m_buffer_num and
// is read by a task on the work pool, up to m_buffer_num blocks ahead of the
// reader and not from a block that starts at or past the boundary. Each slot
// records which block it holds, the outcome of its refill, the bytes
// delivered and the errno, so the outcome of a block, once known, is answered
// again without waiting.
//
// A target that streams (zentho::fs::IRangeStreaming) is read in read-ahead
// mode with a boundary by one task instead: one request for [start, boundary)
// sent at construction, its body taken into the slots in turn as the reader
// frees them (the socket's flow control holds the sender back meanwhile).
// The target resumes a cut body itself; a failure fails the block it was
// filling, and every read that reaches it.
//
// In both other modes a refill reads on after a short answer (a connection reset in
// the middle of a body) and asks again after a failed one; 4 failures fail
// the refill. In read-ahead mode an answer of nothing before the boundary is a
// failure too, and a failed block fails every read that reaches it.
//
// One reader at a time. In read-ahead mode pread and the destructor block the
// calling coroutine and must run on a vCPU; the destructor returns only once
// every refill task has ended. The target is borrowed unless ownership is set,
// and must allow positional reads from the work pool's threads.

#include <atomic>
#include <cstdint>
#include <memory>

#include "zentho/fs/forwardfs.h"
#include "zentho/fs/range_reader.h"
#include "zentho/thread/executor.h"
#include "zentho/thread/sync.h"

namespace tar {

class BufferedFile : public zentho::fs::ForwardFileBase_Ownership {
public:
    // offset: where reading starts (read-ahead: the first block starts there);
    // boundary: 0 for none, else an offset inside the target (the target holds
    // every byte before it). A synchronous instance takes buffer_num 1, no
    // boundary and no work pool.
    BufferedFile(zentho::fs::IFile* file, bool ownership, uint64_t buffer_size, int32_t buffer_num = 1,
                 uint64_t offset = 0, uint64_t boundary = 0, zentho::WorkPool* wp = nullptr);
    ~BufferedFile() override;
    BufferedFile(const BufferedFile&) = delete;
    BufferedFile& operator=(const BufferedFile&) = delete;

    // The bytes copied: count, fewer at the end of data, 0 when nothing is
    // left; -1 with errno (never 0) on failure, and for a read in read-ahead
    // mode behind the reader's block or m_buffer_num blocks or more ahead of
    // it (EINVAL; with a single slot the next block is still in reach).
    ssize_t pread(void* buf, size_t count, off_t offset) override;

    // Whether an instance over file with a boundary and a work pool streams.
    static bool streams(zentho::fs::IFile* file);
    // Streaming: waits for the answer to the request (from a vCPU): 0 when it
    // reads, -1 with its errno. 0 at once in the other modes.
    int wait_opened();
    // False when a read at pos would fail as discontinuous: behind the read-ahead
    // or past its window. Synchronous mode reaches everywhere.
    bool reaches(uint64_t pos) const;
    uint64_t buffer_size() const { return m_buffer_size; }
    int32_t buffer_num() const { return m_buffer_num; }
    uint64_t pread_cnt() const { return m_pread_cnt; }
    uint64_t pread_bytes() const { return m_pread_bytes; }
    uint64_t refill_cnt() const { return m_refill_cnt.load(std::memory_order_relaxed); }
    uint64_t refill_bytes() const { return m_refill_bytes.load(std::memory_order_relaxed); }

private:
    enum : int32_t { SLOT_FAILED = -1, SLOT_END = 0, SLOT_FILLED = 1 };

    struct Slot {
        std::atomic<uint64_t> id{UINT64_MAX};  // block recorded; stored last, with release
        std::atomic<int32_t> state{SLOT_END};
        std::atomic<uint64_t> bytes{0};
        std::atomic<int> err{0};
        zentho::Semaphore ready;  // one unit per finished refill of this slot; a unit only asks to look again
    };
    struct Outcome {
        int32_t state;
        uint64_t bytes;
        int err;
    };

    // Synchronous miss: reads a buffer's worth starting at pos. 1 when the
    // buffer holds pos, 0 at the end, -1 on failure.
    int refill_from(uint64_t pos);
    // Read-ahead miss: waits for the block holding pos and makes it the
    // current one. The same results.
    int take_block(uint64_t pos);
    Outcome wait_block(uint64_t id);
    // Reads a block's worth at off into dst. A short answer is asked again
    // for the rest; an answer of nothing is the end once `needed` bytes are
    // in, else a failure. The bytes read, or -1 with *err after
    // 4 failures (logged, with the block id unless that is UINT64_MAX).
    int64_t fill(char* dst, uint64_t off, uint64_t needed, uint64_t id, int* err);
    static void async_refill(void* self);
    static void stream_main(void* self);
    void stream_loop();
    static void refill_task(void* arg);
    void do_refill(uint64_t id);
    void record_stop(int err);

    char* m_buffer = nullptr;
    uint64_t m_buffer_size;
    int32_t m_buffer_num;
    uint64_t m_boundary;
    uint64_t m_origin = 0;  // read-ahead: where block 0 starts
    zentho::WorkPool* m_wp;
    std::atomic<uint64_t> m_start{0}, m_end{0};
    std::atomic<uint64_t> m_current_id{0};
    std::atomic<uint64_t> m_next_id{0};
    bool m_async = false;
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_loop_done{false};
    std::atomic<int> m_stop_errno{0};  // the errno of a failed refill, 0 when none failed
    std::unique_ptr<Slot[]> m_slots;
    zentho::fs::IRangeStreaming* m_streams = nullptr;  // the target, when this instance streams it
    zentho::Semaphore m_opened;                         // one unit once the stream's request is answered
    std::atomic<int> m_open_errno{0};
    bool m_opened_seen = false;
    zentho::Semaphore m_refill_request;
    zentho::Semaphore m_finish;
    uint64_t m_pread_cnt = 0, m_pread_bytes = 0;
    std::atomic<uint64_t> m_refill_cnt{0}, m_refill_bytes{0};
};

}  // namespace tar
