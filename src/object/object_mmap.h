#pragma once
// A stored object presented as a private anonymous mapping whose pages are
// filled on demand. The mapping is registered with userfaultfd in missing-page
// mode: a touch of a page not filled yet blocks the toucher in the kernel while
// a "ufd-worker" reads the 1 MiB unit around it and copies it in. Once the
// first read has been served, "obj-prefetch" workers fill the whole mapping
// front to back (they start then, so that the first bytes do not queue behind
// the prefetch), copying from their own buffers. Asked to (the switch below)
// and where the kernel can move pages between mappings, the prefetch instead
// reads into a private staging area of huge pages and moves those into the
// mapping: no copy, one page-table entry per 2 MiB, an unmap that frees 512
// times fewer pages; but each huge page is a fresh one the kernel zeroes,
// which on a virtual machine that hands freed memory back to its host costs
// more than the copy, so it is not the default. A readinto over
// whole missing units reads them straight into the caller's buffer and copies
// them into the mapping from there. Where the kernel refuses userfaultfd,
// reads fill their units explicitly before copying.
//
// Threads: setup, the fault service loop, the object prefetch and teardown run
// on the object's own "obj-executor". The host calls read, readinto, seek and
// close from one thread at a time; several threads may touch the mapping (views
// of it) at once. The mapping belongs to the process that initialised it: in a
// forked child only the units filled before the fork can be read.

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "object/dataobject.h"
#include "zentho/fs/filesystem.h"
#include "zentho/thread/sync.h"

namespace zentho {
class Executor;
class WorkPool;
}  // namespace zentho

class ObjectUserFdLoop {
public:
    virtual ~ObjectUserFdLoop() = default;
    // Creates the descriptor, registers the mapping and starts the service
    // loop on the calling vCPU. 0, or -1 with errno.
    virtual int run() = 0;
};

class DataObjectMmapRO : public IDataObjectRO {
public:
    static constexpr uint64_t UNIT = 1ull << 20;  // fault unit, aligned to object offsets
    static constexpr uint64_t PAGE = 4096;
    static constexpr int ATTEMPTS = 4;

    static constexpr uint64_t HUGE = 2ull << 20;  // pages moved as one entry
    // Read at init: "off" refuses userfaultfd as an unprivileged process under
    // vm.unprivileged_userfaultfd = 0 would see it, "user-only" refuses only the
    // request without UFFD_USER_MODE_ONLY. Lets tests reach the fallbacks as
    // root. "move" has the prefetch move staged huge pages (Linux 6.8 on), and
    // lets this process have huge pages where it asks for them.
    static constexpr const char* USERFAULTFD_ENV = "KIV_USERFAULTFD";

    enum class FillMode {
        NONE,       // not initialised
        FAULT,      // userfaultfd, kernel and user faults
        FAULT_USER, // userfaultfd with UFFD_USER_MODE_ONLY
        EXPLICIT,   // no userfaultfd: reads fill their units first
    };

    // No I/O. fs is not owned; prefetch_unit is a multiple of UNIT.
    DataObjectMmapRO(std::string key, int64_t size, std::string label, zentho::fs::IFileSystem* fs,
                     uint64_t prefetch_unit, int32_t prefetch_concurrency, int32_t prefetch_worker);
    ~DataObjectMmapRO() override;

    int init();
    int64_t readinto(void* dst, uint64_t count) override;
    // A view of the mapping (no copy), valid until close; its units are filled
    // and checked before it is returned.
    IBuffer* read(uint64_t count) override;
    // Waits for the prefetch, stops every thread and unmaps. Idempotent; fails
    // with EBUSY while exported views are alive.
    int close() override;

    // The whole mapping for a host buffer view: inits, checks the error state,
    // and counts the view until release_view. Without a full userfaultfd the
    // whole object is filled first (nothing would serve a touch of the view).
    // -1 with errno on failure.
    int export_view(const void** addr, uint64_t* len);
    void release_view();

    FillMode fill_mode() const { return m_mode; }
    // Fills move staged pages into the mapping (else they copy them).
    bool moves_pages() const { return m_move.load(std::memory_order_relaxed); }
    uint64_t mapped_length() const { return m_len; }

private:
    friend class ObjectUserFdLoopImpl;
    struct Prefetch;
    struct DirectFill;
    class Stage;

    enum : uint8_t { MISSING = 0, LOADING = 1, READY = 2 };

    int setup();  // on the object executor
    int create_mapping();
    void object_prefetch();
    static void prefetch_reader(void* arg);
    // From the host, after the first read: starts the prefetch on the executor.
    void start_prefetch();
    // On the executor: the prefetch work pool, made on first need.
    void ensure_pool();
    // Reads the missing whole units of [pos, pos + n) straight into dst (the
    // caller's bytes for pos) and fills the mapping from there. placed[i] is
    // set for unit first + i when dst holds its bytes; returns the first unit.
    uint64_t fill_direct(uint64_t pos, uint64_t n, char* dst, std::vector<uint8_t>& placed);
    static void direct_reader(void* arg);
    // A short host read fills its own missing units on the host thread.
    void host_fill(uint64_t off, uint64_t n);
    void direct_run(DirectFill& fill, uint64_t first, uint64_t end);
    void teardown(bool owner);

    // A host-side check before touching the mapping: the object's error state,
    // close, the owning process. -1 with errno when the read must fail.
    int check_readable(uint64_t off, uint64_t n);
    // Makes [off, off + n) resident and checks for a failure on the way.
    int make_ready(uint64_t off, uint64_t n);
    int fill_explicit(uint64_t off, uint64_t n);
    // stage: where reads land before they are placed; null reads straight into
    // the mapping (explicit fill only).
    int load_units(uint64_t first, uint64_t count, bool prefetch, Stage* stage = nullptr);
    // Puts n bytes at src (staged for object offset off) into the mapping:
    // whole huge pages by moving them, the rest by copying. 0, or -1 with errno.
    int place(uint64_t off, char* src, uint64_t n);

    // From any thread: records the first failure; the host thread turns it
    // into the error object (size and label) at its next call.
    void record_failure(int err, const std::string& label);
    bool absorb_failure();
    void set_units(uint64_t off, uint64_t n, uint8_t state);
    bool units_ready(uint64_t off, uint64_t n) const;
    void mark_resident(uint64_t off, uint64_t n);
    void notify_fill();

    zentho::fs::IFileSystem* m_fs;
    uint64_t m_prefetch_unit;
    int32_t m_prefetch_concurrency;
    int32_t m_prefetch_worker;

    std::unique_ptr<zentho::Executor> m_exec;
    std::unique_ptr<zentho::fs::IFile> m_file;
    std::unique_ptr<ObjectUserFdLoop> m_loop;
    std::unique_ptr<zentho::WorkPool> m_prefetch_pool;
    std::unique_ptr<Prefetch> m_prefetch_ctx;  // lives until the pool is gone
    zentho::Semaphore m_prefetch_done{0};
    std::atomic<bool> m_prefetch_started{false};
    zentho::Mutex m_pool_lock;  // executor coroutines making the pool
    std::atomic<bool> m_copy_from_caller{true};  // the kernel takes unaligned sources
    std::atomic<bool> m_move{false};             // the descriptor moves pages
    std::unique_ptr<char, void (*)(void*)> m_host_buffer{nullptr, free};  // one unit, for host_fill

    char* m_addr = nullptr;
    uint64_t m_len = 0;      // object length, fixed at init
    uint64_t m_map_len = 0;  // m_len rounded up to pages
    int m_ufd = -1;          // the loop's descriptor, for prefetch copies
    FillMode m_mode = FillMode::NONE;
    pid_t m_owner_pid = 0;
    bool m_closed = false;
    std::atomic<int> m_views{0};

    std::unique_ptr<std::atomic<uint8_t>[]> m_units;
    uint64_t m_unit_count = 0;
    std::mutex m_fill_mutex;
    std::condition_variable m_fill_cond;

    std::atomic<int> m_fault_errno{0};
    std::mutex m_fault_mutex;
    std::string m_fault_label;
};
