#pragma once
// A stored object presented as a private anonymous read-only mapping whose
// pages are filled on demand. The mapping is registered with userfaultfd in
// missing-page mode: a touch of a page not filled yet blocks the toucher in
// the kernel while a "ufd-worker" reads the 1 MiB unit around it and copies it
// in. Once the first read has been served, "obj-prefetch" workers fill the
// whole mapping front to back. A readinto over whole missing units reads them
// straight into the caller's buffer and copies them into the mapping from
// there. Where the kernel refuses userfaultfd, reads fill their units
// explicitly before copying.
//
// Every unit is filled by one helper (fill_units) with one policy: a unit that
// cannot be read or placed after its attempts fails the object at once, and
// its pages become poison: a thread touching them gets SIGBUS, as past the end
// of a file mapping, never zeros. The host's own reads never touch a page that
// is not filled; they fail with the object's error instead.
//
// The mapping is read-only: a consumer's write through a view faults. It is
// unmapped when the object is destroyed, not at close: a consumer that took
// the address (torch.frombuffer) keeps only a reference to the object.
//
// Threads: every mapped object of a process shares one "obj-executor" (set-up,
// the objects' fault loops, their prefetch drivers, teardown), two
// "ufd-worker"s and the "obj-prefetch" workers (one pool per worker count asked
// for); they exist while at least one object is initialised. The host calls
// read, readinto, seek and close from one thread at a time; several threads may
// touch the mapping (views of it) at once. The mapping belongs to the process
// that initialised it: in a forked child only the units filled before the fork
// can be read, the others are poison.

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

class MappedService;
class ObjectUserFdLoopImpl;
namespace zentho {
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
    static constexpr uint64_t UNIT = 1ull << 20;  // fill unit, aligned to object offsets
    static constexpr uint64_t PAGE = 4096;
    static constexpr uint64_t HUGE = 2ull << 20;  // the mapping starts on this boundary
    static constexpr int ATTEMPTS = 4;             // reads of a unit before the object fails

    // Read at init: "off" refuses userfaultfd as an unprivileged process under
    // vm.unprivileged_userfaultfd = 0 would see it, "user-only" refuses only the
    // request without UFFD_USER_MODE_ONLY. Lets tests reach the fallbacks as root.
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
    // A view of the mapping (no copy), valid while the object exists; its units
    // are filled and checked before it is returned.
    IBuffer* read(uint64_t count) override;
    // Waits for the prefetch and lets go of the object's share of the threads
    // and of its descriptor; the mapping stays until destruction. Idempotent;
    // fails with EBUSY while exported views are alive.
    int close() override;

    // The whole mapping for a host buffer view: inits, checks the error state,
    // and counts the view until release_view. Without a full userfaultfd the
    // whole object is filled first (nothing would serve a touch of the view).
    // -1 with errno on failure.
    int export_view(const void** addr, uint64_t* len);
    void release_view();

    // From the host thread: takes a failure recorded by a fill on another
    // thread into the object (size and label). Returns the object's errno, or 0.
    int sync_error();

    FillMode fill_mode() const { return m_mode; }
    uint64_t mapped_length() const { return m_len; }

private:
    friend class ObjectUserFdLoopImpl;
    friend class MappedService;
    struct Landing;
    struct Parallel;

    // MISSING -> LOADING (claimed by one filler) -> READY, or -> FAILED (poison)
    enum : uint8_t { MISSING = 0, LOADING = 1, READY = 2, FAILED = 3 };

    int setup();  // on the executor
    int create_mapping();
    void object_prefetch();  // on the executor
    static void parallel_reader(void* arg);
    // From the host: starts the prefetch on the executor once.
    void start_prefetch();
    // Fills [first, end) with `readers` readers on the prefetch pool, pieces of
    // `piece` units each, landing as `land` says; waits for them.
    void fill_parallel(uint64_t first, uint64_t end, const Landing& land, int32_t readers, uint64_t piece,
                       std::vector<uint8_t>* filled = nullptr);

    // The one claim-and-publish path (see the top of this file). 0, or -1 with
    // errno once the object has failed.
    int fill_units(uint64_t first, uint64_t end, const Landing& land, std::vector<uint8_t>* filled = nullptr);
    // The last read's result (n when whole), with errno.
    ssize_t read_run(uint64_t off, uint64_t n, char* buf);
    int publish(uint64_t off, uint64_t n, char* src, const Landing& land);
    // Fails the object (when err is set) and makes the units poison.
    void fail_units(uint64_t first, uint64_t end, int err, const std::string& text);
    // Pages of [off, off + len) become poison; wake: the threads faulting
    // there touch them again (on the poison).
    void poison(uint64_t off, uint64_t len, bool wake);
    // On a fault worker: the unit around the address, filled or poison.
    void serve_fault(uint64_t fault_address);
    void teardown(bool owner);
    // At the process's exit: stops the prefetch early and tears down.
    void stop_at_exit();
    // In a forked child: units not filled before the fork become poison.
    void seal_after_fork();

    // A host-side check before reading: the object's error state, close, the
    // owning process. -1 with errno when the read must fail.
    int check_readable(uint64_t off, uint64_t n);
    // Fills [off, off + n) on the host's behalf (units wholly inside go
    // straight to dst when given, marked in *direct) and waits until every unit
    // there is filled or the object failed. 0, or -1 with errno.
    int make_ready(uint64_t off, uint64_t n, char* dst = nullptr, std::vector<uint8_t>* direct = nullptr,
                   uint64_t* direct_first = nullptr);

    void record_failure(int err, const std::string& label);
    bool failed() const { return m_fault_errno.load(std::memory_order_acquire) != 0; }
    void set_units(uint64_t first, uint64_t end, uint8_t state);
    bool units_ready(uint64_t off, uint64_t n) const;
    void notify_fill();

    zentho::fs::IFileSystem* m_fs;
    uint64_t m_prefetch_unit;
    int32_t m_prefetch_concurrency;
    int32_t m_prefetch_worker;

    MappedService* m_svc = nullptr;  // the shared threads, while initialised
    std::unique_ptr<zentho::fs::IFile> m_file;
    std::unique_ptr<ObjectUserFdLoopImpl> m_loop;
    zentho::Semaphore m_prefetch_done{0};
    std::atomic<bool> m_prefetch_started{false};
    zentho::WorkPool* m_prefetch_pool = nullptr;  // the service's, found before the prefetch starts
    std::atomic<bool> m_stopping{false};  // the process exits: fills stop
    std::atomic<bool> m_copy_from_caller{true};  // the kernel takes unaligned sources
    std::unique_ptr<char, void (*)(void*)> m_host_buffer{nullptr, free};  // one unit, for host fills

    char* m_addr = nullptr;
    uint64_t m_len = 0;      // object length, fixed at init
    uint64_t m_map_len = 0;  // m_len rounded up to pages
    int m_ufd = -1;          // the loop's descriptor, for copies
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
