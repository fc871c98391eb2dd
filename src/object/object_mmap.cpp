#include "object/object_mmap.h"

#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zentho/common/logger.h"
#include "zentho/io/event_engine.h"
#include "zentho/thread/executor.h"
#include "zentho/thread/thread.h"

using namespace zentho;

// Page moves between mappings came with Linux 6.8; older headers lack them.
#ifndef UFFDIO_MOVE
struct uffdio_move {
    __u64 dst;
    __u64 src;
    __u64 len;
    __u64 mode;
    __s64 move;
};
#define _UFFDIO_MOVE (0x05)
#define UFFDIO_MOVE _IOWR(UFFDIO, _UFFDIO_MOVE, struct uffdio_move)
#define UFFD_FEATURE_MOVE (1 << 16)
#endif

#ifndef PR_THP_DISABLE_EXCEPT_ADVISED
#define PR_THP_DISABLE_EXCEPT_ADVISED (1 << 1)
#endif

namespace {

// Size hint accepted by object store files: spares the stat request.
constexpr int IOCTL_SET_SIZE_HINT = 102;
constexpr uint64_t PAGE = DataObjectMmapRO::PAGE;
constexpr uint64_t UNIT = DataObjectMmapRO::UNIT;
constexpr uint64_t HUGE = DataObjectMmapRO::HUGE;
// A read of an explicit fill is cut into pieces of this size.
constexpr uint64_t FILL_PIECE = 32ull << 20;
// A readinto's own reads: pieces of at least this size, at most this many at once.
constexpr uint64_t DIRECT_PIECE = 8ull << 20;
constexpr int32_t DIRECT_READERS = 8;
// Host reads spanning at most this many units fill them on the host thread.
constexpr uint64_t HOST_FILL_UNITS = 2;
// UFFDIO_COPY answers EAGAIN while the address space changes (a fork in progress).
constexpr int COPY_AGAIN_LIMIT = 100000;

uint64_t page_round(uint64_t n) { return (n + PAGE - 1) & ~(PAGE - 1); }
uint64_t huge_round(uint64_t n) { return (n + HUGE - 1) & ~(HUGE - 1); }

// An anonymous area of len bytes starting on a huge-page boundary (the slack
// around it is given back). Null with errno on failure.
char* map_aligned(uint64_t len) {
    if (len == 0) {
        errno = EINVAL;  // as mmap says of an empty mapping
        return nullptr;
    }
    void* p = mmap(nullptr, len + HUGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    uintptr_t raw = uintptr_t(p), at = (raw + HUGE - 1) & ~(uintptr_t(HUGE) - 1);
    if (at > raw) munmap(p, at - raw);
    munmap(reinterpret_cast<void*>(at + len), raw + HUGE - at);
    return reinterpret_cast<char*>(at);
}

int error_or_eio(ssize_t rc) { return rc < 0 && errno > 0 ? errno : EIO; }

// errno of an object whose size the host may have overwritten
int size_errno(int64_t size) {
    int64_t e = -size;
    return e > 0 && e < 4096 ? int(e) : EIO;
}

void uffd_wake(int ufd, char* dst, uint64_t len) {
    struct uffdio_range r{uint64_t(dst), len};
    if (ioctl(ufd, UFFDIO_WAKE, &r) < 0)
        LOG_ERROR("failed to ioctl wake ", VALUE(r.start), VALUE(r.len), ' ', ERRNO());
}

// Drives a fill ioctl over len bytes of whole pages: step(done) issues it for
// the rest and returns the bytes it placed, or -errno. Pages that exist are
// skipped (a prefetch unit may span a unit a fault filled, and the rest of the
// range still needs its pages); EAGAIN, seen while the address space changes
// (a fork), is retried. 0, or -1 with errno.
template <typename Step>
int fill_pages(uint64_t len, bool* existed, Step step) {
    uint64_t done = 0;
    int again = 0;
    while (done < len) {
        int64_t r = step(done);
        if (r > 0) {
            done += std::min(uint64_t(r), len - done);
        } else if (r == -EAGAIN && ++again < COPY_AGAIN_LIMIT) {
            sched_yield();
        } else if (r == -EEXIST) {
            *existed = true;
            done += PAGE;
        } else {
            errno = int(-r);
            return -1;
        }
    }
    return 0;
}

// Copies len bytes (whole pages) into the registered range. The range is woken
// whenever a page existed, so a thread that faulted on it is never left
// waiting. 0, or -1 with errno.
int uffd_copy(int ufd, char* dst, const char* src, uint64_t len, bool log_failure = true) {
    bool existed = false;
    struct uffdio_copy c{};
    int r = fill_pages(len, &existed, [&](uint64_t done) -> int64_t {
        c = {};
        c.dst = uint64_t(dst + done);
        c.src = uint64_t(src + done);
        c.len = len - done;
        if (ioctl(ufd, UFFDIO_COPY, &c) == 0) return int64_t(c.len);
        return c.copy > 0 ? c.copy : -errno;
    });
    if (r < 0) {
        if (!log_failure) return -1;
        LOG_ERROR_RETURN(0, -1, "failed to ioctl copy ", VALUE(c.dst), VALUE(c.len), VALUE(c.copy), ' ', ERRNO());
    }
    if (existed) uffd_wake(ufd, dst, len);
    return 0;
}

// Moves the pages of [src, src + len) (whole pages, each present) to dst,
// which wakes the range moved. Returns the bytes moved from the front; on a
// shortfall *err holds why (EBUSY: a page shared with a forked child).
uint64_t uffd_move(int ufd, char* dst, char* src, uint64_t len, int* err) {
    uint64_t done = 0;
    int again = 0;
    *err = 0;
    while (done < len) {
        struct uffdio_move m{};
        m.dst = uint64_t(dst + done);
        m.src = uint64_t(src + done);
        m.len = len - done;
        if (ioctl(ufd, UFFDIO_MOVE, &m) == 0) return len;
        int e = errno;
        if (m.move > 0) {
            done += uint64_t(m.move);
        } else if ((e == EAGAIN || m.move == -EAGAIN) && ++again < COPY_AGAIN_LIMIT) {
            sched_yield();
        } else {
            *err = m.move < 0 ? int(-m.move) : e;
            break;
        }
    }
    return done;
}

// Maps zero pages where nothing is yet and wakes the range: only to release
// the threads waiting on a unit that could not be read. Its bytes are never
// returned as data: the object is failed before this runs.
void uffd_zero(int ufd, char* dst, uint64_t len) {
    bool existed = false;
    struct uffdio_zeropage z{};
    int r = fill_pages(len, &existed, [&](uint64_t done) -> int64_t {
        z = {};
        z.range.start = uint64_t(dst + done);
        z.range.len = len - done;
        z.mode = UFFDIO_ZEROPAGE_MODE_DONTWAKE;
        if (ioctl(ufd, UFFDIO_ZEROPAGE, &z) == 0) return int64_t(z.range.len);
        return z.zeropage > 0 ? z.zeropage : -errno;
    });
    if (r < 0) LOG_ERROR("failed to ioctl zeropage ", VALUE(z.range.start), VALUE(z.range.len), ' ', ERRNO());
    uffd_wake(ufd, dst, len);
}

// Gives every OS thread of a pool the name by visiting each member vCPU with
// the calling coroutine, then returns it home.
void name_pool_threads(WorkPool* pool, const char* name) {
    Thread* me = CURRENT;
    VCPU* home = get_vcpu();
    if (!me || !home) return;
    int n = pool->get_vcpu_num();
    for (int i = 0; i < n; ++i)
        if (thread_migrate(me, pool->vcpu_at(size_t(i))) == 0) prctl(PR_SET_NAME, name);
    thread_migrate(me, home);
}

// Moves pay off with huge pages only: a small page moved costs a fault that
// zeroes it, more than the copy it replaces. A process that has them off
// altogether (as a dataset sets it) keeps them off except where asked for.
bool huge_pages_for_moves() {
    int r = prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0);
    if (r > 0 && !(r & PR_THP_DISABLE_EXCEPT_ADVISED)) {
        if (prctl(PR_SET_THP_DISABLE, 1, PR_THP_DISABLE_EXCEPT_ADVISED, 0, 0) < 0)
            LOG_ERROR_RETURN(0, false, "no huge pages for page moves, fills copy ", ERRNO());
        LOG_INFO("huge pages off in this process except where asked for, for page moves");
        r = prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0);
    }
    if (r < 0 || ((r & 1) && !(r & PR_THP_DISABLE_EXCEPT_ADVISED))) return false;
    FILE* f = fopen("/sys/kernel/mm/transparent_hugepage/enabled", "r");
    if (!f) return false;
    char line[128] = {};
    bool never = fgets(line, sizeof(line), f) && strstr(line, "[never]");
    fclose(f);
    return !never;
}

const char* userfaultfd_switch() {
    const char* v = getenv(DataObjectMmapRO::USERFAULTFD_ENV);
    return v ? v : "";
}

}  // namespace

// ---- fault service ------------------------------------------------------------

class ObjectUserFdLoopImpl : public ObjectUserFdLoop {
public:
    ObjectUserFdLoopImpl(zentho::fs::IFile* file, char* addr, uint64_t size, uint64_t map_len,
                         std::string key, DataObjectMmapRO* owner)
        : m_file(file), m_addr(addr), m_size(size), m_key(std::move(key)), m_owner(owner) {
        m_range.start = uint64_t(addr);
        m_range.len = map_len;
    }
    ~ObjectUserFdLoopImpl() override;

    int run() override;
    // The fault workers and the loop that feeds them, made after run has
    // returned (faults wait in the kernel until then): the first read does
    // not wait for their threads.
    void start();

    int fd() const { return m_fd; }
    bool user_mode_only() const { return m_user_only; }
    bool moves() const { return m_moves; }

private:
    struct FaultJob {
        ObjectUserFdLoopImpl* loop;
        uint64_t address;
    };
    static int wait_step(void* ctx, EventLoop*);
    static int accept_step(void* ctx, EventLoop*);
    static void fault_task(void* arg);
    void serve(uint64_t fault_address);

    int m_fd = -1;
    bool m_user_only = false;
    bool m_moves = false;
    bool m_registered = false;
    std::unique_ptr<EventLoop> m_loop;
    std::unique_ptr<WorkPool> m_pool;
    zentho::fs::IFile* m_file;
    char* m_addr;
    uint64_t m_size;
    struct uffdio_range m_range {};
    uint64_t m_mode = UFFDIO_REGISTER_MODE_MISSING;
    std::string m_key;
    DataObjectMmapRO* m_owner;
};

int ObjectUserFdLoopImpl::run() {
    std::string force = userfaultfd_switch();
    int fd = -1;
    if (force == "off" || force == "user-only")
        errno = EPERM;
    else
        fd = int(syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK));
    if (fd < 0) {
        // refused to processes that may not handle kernel faults; the host
        // only ever touches the mapping from user space
        LOG_INFO("userfaultfd refused, retry with UFFD_USER_MODE_ONLY ", ERRNO());
        if (force == "off")
            errno = EPERM;
        else
            fd = int(syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK | UFFD_USER_MODE_ONLY));
        if (fd < 0) return -1;  // the owner falls back and says so
        m_user_only = true;
    }
    m_fd = fd;
    int ufd = fd;
    LOG_INFO("userfd ", VALUE(ufd));

    struct uffdio_api api{};
    api.api = UFFD_API;
    bool want_move = force == "move";
    api.features = want_move ? UFFD_FEATURE_MOVE : 0;
    int r = ioctl(m_fd, UFFDIO_API, &api);
    if (r < 0 && want_move && errno == EINVAL) {
        // a kernel without page moves refuses the feature; a descriptor
        // takes the handshake once, so a fresh one goes without it
        LOG_INFO("userfaultfd cannot move pages, fills copy them ", ERRNO());
        ::close(m_fd);
        m_fd = int(syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK | (m_user_only ? UFFD_USER_MODE_ONLY : 0)));
        if (m_fd < 0) LOG_ERROR_RETURN(0, -1, "failt to create userfaultfd ", ERRNO());
        api = {};
        api.api = UFFD_API;
        r = ioctl(m_fd, UFFDIO_API, &api);
    } else if (r == 0) {
        m_moves = want_move;
    }
    if (r < 0) LOG_ERROR_RETURN(0, -1, "failt to UFFDIO_API ", ERRNO());
    struct uffdio_register reg{};
    reg.range = m_range;
    reg.mode = m_mode;
    if (ioctl(m_fd, UFFDIO_REGISTER, &reg) < 0)
        LOG_ERROR_RETURN(0, -1, "failt to UFFDIO_REGISTER ", ERRNO());
    m_registered = true;
    if (m_moves && !(reg.ioctls & (uint64_t(1) << _UFFDIO_MOVE))) m_moves = false;
    return 0;
}

void ObjectUserFdLoopImpl::start() {
    m_pool.reset(new WorkPool(2, INIT_EVENT_EPOLL, INIT_IO_NONE, 4));
    name_pool_threads(m_pool.get(), "ufd-worker");
    m_loop.reset(new_event_loop(&wait_step, this, &accept_step, this));
    m_loop->async_run();
}

ObjectUserFdLoopImpl::~ObjectUserFdLoopImpl() {
    LOG_INFO("destruct ObjectUserFdLoopImpl");
    // the loop submits fault tasks: stop it before the pool goes
    m_loop.reset();
    m_pool.reset();
    if (m_fd >= 0) {
        if (m_registered && ioctl(m_fd, UFFDIO_UNREGISTER, &m_range) < 0)
            LOG_ERROR("failed to UFFDIO_UNREGISTER ", ERRNO());
        ::close(m_fd);
        m_fd = -1;
    }
    LOG_INFO("destruct ObjectUserFdLoopImpl done");
}

int ObjectUserFdLoopImpl::wait_step(void* ctx, EventLoop*) {
    auto* self = static_cast<ObjectUserFdLoopImpl*>(ctx);
    if (wait_for_fd_readable(self->m_fd) == 0) return 1;
    if (errno == ETIMEDOUT || errno == EINTR || errno == ECANCELED) return 0;
    LOG_ERROR_RETURN(0, -1, "failed to wait for userfaultfd ", ERRNO());
}

int ObjectUserFdLoopImpl::accept_step(void* ctx, EventLoop*) {
    auto* self = static_cast<ObjectUserFdLoopImpl*>(ctx);
    struct uffd_msg msg;
    ssize_t r = ::read(self->m_fd, &msg, sizeof(msg));
    if (r == 0) LOG_ERROR_RETURN(0, -1, "EOF on userfaultfd", ' ', ERRNO());
    if (r != ssize_t(sizeof(msg))) {
        LOG_DEBUG("failed to read userfaultfd msg");
        return -1;
    }
    if (msg.event != UFFD_EVENT_PAGEFAULT) return 0;
    auto* job = new FaultJob{self, uint64_t(msg.arg.pagefault.address)};
    self->m_pool->submit(Task{job, &ObjectUserFdLoopImpl::fault_task});
    return 0;
}

void ObjectUserFdLoopImpl::fault_task(void* arg) {
    std::unique_ptr<FaultJob> job(static_cast<FaultJob*>(arg));
    job->loop->serve(job->address);
}

void ObjectUserFdLoopImpl::serve(uint64_t fault_address) {
    uint64_t addr = uint64_t(m_addr);
    if (fault_address < addr || fault_address - addr >= m_range.len)
        LOG_ERROR_RETURN(0, , "page fault outside the mapping ", VALUE(fault_address));
    uint64_t offset = fault_address - addr;
    uint64_t obj_begin = offset & ~(UNIT - 1);
    char* addr_begin = m_addr + obj_begin;
    uint64_t count = std::min(UNIT, m_size - obj_begin);
    LOG_DEBUG("handle kiv page fault ", VALUE(addr), VALUE(offset), VALUE((void*)addr_begin),
              VALUE(obj_begin), VALUE(count));
    uint64_t start = now_us.load(std::memory_order_relaxed);

    // one reader per unit: whoever loads it copies it in (which wakes this
    // fault) or gives it back and wakes the range (the fault comes again)
    uint8_t state = DataObjectMmapRO::MISSING;
    if (!m_owner->m_units[obj_begin / UNIT].compare_exchange_strong(state, DataObjectMmapRO::LOADING)) {
        if (state == DataObjectMmapRO::READY) uffd_wake(m_fd, m_addr + (offset & ~(PAGE - 1)), PAGE);
        return;
    }
    alignas(4096) char buf[UNIT];
    ssize_t rc = -1;
    for (int attempt = 1; attempt <= DataObjectMmapRO::ATTEMPTS; ++attempt) {
        rc = m_file->pread(buf, count, off_t(obj_begin));
        if (rc == ssize_t(count)) break;
        if (attempt < DataObjectMmapRO::ATTEMPTS)
            LOG_WARN("failed to pread, retry ", VALUE(m_key), VALUE(obj_begin), VALUE(count), VALUE(rc),
                     ' ', ERRNO());
    }
    uint64_t len = page_round(count);
    if (rc == ssize_t(count)) {
        memset(buf + count, 0, len - count);
        if (uffd_copy(m_fd, addr_begin, buf, len) == 0) {
            m_owner->set_units(obj_begin, count, DataObjectMmapRO::READY);
        } else {
            m_owner->set_units(obj_begin, count, DataObjectMmapRO::MISSING);
            int e = errno > 0 ? errno : EIO;
            m_owner->record_failure(e, "failed to copy [key=" + m_key + "][pos=" + std::to_string(obj_begin) +
                                           "][count=" + std::to_string(count) + "]");
            uffd_zero(m_fd, addr_begin, len);
        }
    } else {
        int e = error_or_eio(rc);
        m_owner->record_failure(e, "failed to pread [key=" + m_key + "][pos=" + std::to_string(obj_begin) +
                                       "][count=" + std::to_string(count) + "][rc=" + std::to_string(rc) + "]");
        LOG_ERROR("failed to pread ", VALUE(m_key), VALUE(obj_begin), VALUE(count), VALUE(rc), ' ', ERRNO(e));
        m_owner->set_units(obj_begin, count, DataObjectMmapRO::MISSING);
        uffd_zero(m_fd, addr_begin, len);
    }
    uint64_t latency = now_us.load(std::memory_order_relaxed) - start;
    LOG_AUDIT("ufd:read [key=", m_key, "][offset=", obj_begin, "][count=", count, "][latency=", latency, "]");
}

// ---- the object ----------------------------------------------------------------

struct DataObjectMmapRO::Prefetch {
    DataObjectMmapRO* owner;
    std::atomic<uint64_t> next{0};
    Semaphore done{0};
};

// Where a reader's bytes land before they are placed in the mapping: room for
// `bytes`. For moves, at the same offset within a huge page as in the
// mapping, so that whole huge pages can move (pages moved out leave holes
// that the next read fills with fresh ones); for copies, always at the start,
// so that the same pages serve every read.
class DataObjectMmapRO::Stage {
public:
    Stage(uint64_t bytes, bool huge)
        : m_len(huge ? huge_round(bytes) + HUGE : page_round(bytes) + HUGE), m_huge(huge) {
        m_base = map_aligned(m_len);
        if (m_base && huge) madvise(m_base, m_len, MADV_HUGEPAGE);
    }
    ~Stage() {
        if (m_base) munmap(m_base, m_len);
    }
    Stage(const Stage&) = delete;
    Stage& operator=(const Stage&) = delete;

    bool ok() const { return m_base != nullptr; }
    uint64_t capacity() const { return m_len - HUGE; }
    // where up to capacity() bytes of object offset off go, with their last
    // page (for moves the capacity is a multiple of huge pages, one more is
    // spare)
    char* at(uint64_t off) const { return m_huge ? m_base + (off & (HUGE - 1)) : m_base; }

private:
    uint64_t m_len;
    bool m_huge;
    char* m_base;
};

DataObjectMmapRO::DataObjectMmapRO(std::string key, int64_t size, std::string label,
                                   zentho::fs::IFileSystem* fs, uint64_t prefetch_unit,
                                   int32_t prefetch_concurrency, int32_t prefetch_worker)
    : IDataObjectRO(std::move(key), size, std::move(label)),
      m_fs(fs),
      m_prefetch_unit(prefetch_unit < UNIT ? UNIT : prefetch_unit & ~(UNIT - 1)),
      m_prefetch_concurrency(prefetch_concurrency < 1 ? 1 : prefetch_concurrency),
      m_prefetch_worker(prefetch_worker < 1 ? 1 : prefetch_worker) {
    LOG_INFO("construct DataObjectMmapRO ", VALUE(size), VALUE(prefetch_unit), VALUE(prefetch_concurrency),
             VALUE(prefetch_worker));
}

DataObjectMmapRO::~DataObjectMmapRO() {
    m_views = 0;  // the host's views keep the object alive; none can be left here
    close();
}

int DataObjectMmapRO::init() {
    if (m_mode != FillMode::NONE || m_closed) return 0;
    if (size < 0) {
        errno = size_errno(size);
        return -1;
    }
    if (!m_fs) {
        set_error(ENOSYS, "fs can't be nullptr [key=" + key + "]");
        LOG_ERROR_RETURN(ENOSYS, -1, label);
    }
    m_exec.reset(new Executor(INIT_EVENT_EPOLL, INIT_IO_NONE));
    if (m_exec->run_and_wait([this] { return setup(); }) < 0) {
        int e = errno > 0 ? errno : EIO;
        teardown(true);
        set_error(e, "failed to init object [key=" + key + "]");
        errno = e;
        LOG_ERROR_RETURN(0, -1, label, ' ', ERRNO());
    }
    // the prefetch starts once the first read has been served
    return 0;
}

void DataObjectMmapRO::ensure_pool() {
    MutexGuard guard(m_pool_lock);
    if (m_prefetch_pool) return;
    m_prefetch_pool.reset(new WorkPool(unsigned(m_prefetch_worker), INIT_EVENT_EPOLL, INIT_IO_NONE, 0));
    name_pool_threads(m_prefetch_pool.get(), "obj-prefetch");
}

void DataObjectMmapRO::start_prefetch() {
    if (!m_exec || getpid() != m_owner_pid || m_prefetch_started.exchange(true)) return;
    m_exec->submit(Task{this, [](void* arg) {
                            auto* self = static_cast<DataObjectMmapRO*>(arg);
                            self->ensure_pool();
                            self->object_prefetch();
                        }});
}

int DataObjectMmapRO::setup() {
    prctl(PR_SET_NAME, "obj-executor");
    LOG_DEBUG("open kiv: ", key, ", pid: ", getpid());
    m_file.reset(m_fs->open(key.c_str(), O_RDONLY));
    if (!m_file) LOG_ERROR_RETURN(0, -1, "failed to open kiv: ", key, ' ', ERRNO());
    if (size > 0) {
        m_file->ioctl(IOCTL_SET_SIZE_HINT, uint64_t(size));
    } else {
        struct stat st;
        if (m_file->fstat(&st) < 0) LOG_ERROR_RETURN(0, -1, "failed to stat kiv: ", key, ' ', ERRNO());
        size = st.st_size;
    }
    LOG_INFO("kiv file size: ", size);
    return create_mapping();
}

int DataObjectMmapRO::create_mapping() {
    uint64_t len = page_round(uint64_t(size));
    // on a huge-page boundary: staged huge pages move in whole
    void* addr = map_aligned(len);
    if (!addr) LOG_ERROR_RETURN(0, -1, "mmap failed ", ERRNO());
    LOG_INFO("mmap addr: ", VALUE(addr), VALUE(len));
    m_addr = static_cast<char*>(addr);
    m_len = uint64_t(size);
    m_map_len = len;
    m_unit_count = (m_len + UNIT - 1) / UNIT;
    m_units.reset(new std::atomic<uint8_t>[m_unit_count]());
    m_owner_pid = getpid();

    std::unique_ptr<ObjectUserFdLoopImpl> loop(
        new ObjectUserFdLoopImpl(m_file.get(), m_addr, m_len, m_map_len, key, this));
    if (loop->run() == 0) {
        m_ufd = loop->fd();
        m_mode = loop->user_mode_only() ? FillMode::FAULT_USER : FillMode::FAULT;
        m_move = loop->moves() && huge_pages_for_moves();
        // moved huge pages stay huge in a mapping that allows them; faults
        // still fill small ones
        if (m_move && madvise(m_addr, m_map_len, MADV_HUGEPAGE) < 0)
            LOG_INFO("no huge pages for the mapping ", ERRNO());
        // queued behind this setup on the executor, so before its teardown
        m_exec->submit(Task{loop.get(), [](void* arg) { static_cast<ObjectUserFdLoopImpl*>(arg)->start(); }});
        m_loop = std::move(loop);
        return 0;
    }
    int e = errno;
    loop.reset();
    m_mode = FillMode::EXPLICIT;
    LOG_WARN("userfaultfd unavailable, reads fill the mapping explicitly [key=", key, "] ", ERRNO(e));
    return 0;
}

void DataObjectMmapRO::object_prefetch() {
    LOG_INFO("object prefetch started");
    uint64_t start = now_us.load(std::memory_order_relaxed);
    m_prefetch_ctx.reset(new Prefetch{this});
    for (int32_t i = 0; i < m_prefetch_concurrency; ++i)
        m_prefetch_pool->submit(Task{m_prefetch_ctx.get(), &DataObjectMmapRO::prefetch_reader});
    m_prefetch_ctx->done.wait(uint64_t(m_prefetch_concurrency));
    char cost[32];
    snprintf(cost, sizeof(cost), "%0.4f", double(now_us.load(std::memory_order_relaxed) - start) / 1e6);
    LOG_INFO("object prefetch done, time cost ", cost, " s");
    m_prefetch_done.signal(1);
}

void DataObjectMmapRO::prefetch_reader(void* arg) {
    auto* ctx = static_cast<Prefetch*>(arg);
    DataObjectMmapRO* self = ctx->owner;
    bool move = self->m_move.load(std::memory_order_relaxed);
    // moves take whole huge pages: a reader's share starts on their boundaries
    uint64_t unit = move ? huge_round(self->m_prefetch_unit) : self->m_prefetch_unit;
    bool explicit_fill = self->m_mode == FillMode::EXPLICIT;
    std::unique_ptr<Stage> stage;
    if (!explicit_fill) stage.reset(new Stage(unit, move));
    if (explicit_fill || stage->ok()) {
        for (;;) {
            uint64_t off = ctx->next.fetch_add(unit);
            if (off >= self->m_len || self->m_fault_errno.load(std::memory_order_relaxed)) break;
            uint64_t n = std::min(unit, self->m_len - off);
            self->load_units(off / UNIT, (n + UNIT - 1) / UNIT, true, stage.get());
        }
    } else {
        LOG_ERROR("no memory for a prefetch buffer ", VALUE(unit), ' ', ERRNO());
    }
    stage.reset();
    ctx->done.signal(1);
}

struct DataObjectMmapRO::DirectFill {
    DirectFill(DataObjectMmapRO* o, char* d, uint64_t b, uint64_t f, uint64_t e, uint64_t p, std::vector<uint8_t>* pl)
        : owner(o), dst(d), base(b), first(f), end(e), piece(p), placed(pl), next(f) {}
    DataObjectMmapRO* owner;
    char* dst;      // the caller's bytes for object offset base
    uint64_t base;
    uint64_t first;  // units [first, end)
    uint64_t end;
    uint64_t piece;  // units a reader takes at a time
    std::vector<uint8_t>* placed;
    std::atomic<uint64_t> next;
    Semaphore done{0};
};

uint64_t DataObjectMmapRO::fill_direct(uint64_t pos, uint64_t n, char* dst, std::vector<uint8_t>& placed) {
    uint64_t first = (pos + UNIT - 1) / UNIT;
    uint64_t end = pos + n == m_len ? m_unit_count : (pos + n) / UNIT;
    if (first >= end || getpid() != m_owner_pid) return first;
    bool missing = false;
    for (uint64_t u = first; u < end && !missing; ++u)
        missing = m_units[u].load(std::memory_order_acquire) == MISSING;
    if (!missing) return first;
    placed.assign(end - first, 0);
    uint64_t piece = std::max(m_prefetch_unit, DIRECT_PIECE) / UNIT;
    int32_t readers = std::min(m_prefetch_concurrency, DIRECT_READERS);
    readers = int32_t(std::min<uint64_t>(uint64_t(readers), (end - first + piece - 1) / piece));
    DirectFill fill(this, dst, pos, first, end, piece, &placed);
    m_exec->run_and_wait([&] {
        ensure_pool();
        for (int32_t i = 0; i < readers; ++i) m_prefetch_pool->submit(Task{&fill, &DataObjectMmapRO::direct_reader});
        return fill.done.wait(uint64_t(readers));
    });
    return first;
}

void DataObjectMmapRO::direct_reader(void* arg) {
    auto* fill = static_cast<DirectFill*>(arg);
    DataObjectMmapRO* self = fill->owner;
    for (;;) {
        uint64_t u = fill->next.fetch_add(fill->piece);
        if (u >= fill->end || self->m_fault_errno.load(std::memory_order_relaxed)) break;
        self->direct_run(*fill, u, std::min(u + fill->piece, fill->end));
    }
    fill->done.signal(1);
}

// Claims the missing units of [first, end) and reads each run of them into
// the caller's bytes, then copies those bytes into the mapping (the kernel
// takes them from any address). Moving staged pages instead would cost a
// zeroed page and a copy out to the caller per page, more than this one
// copy. A failure leaves the units missing and wakes whoever waits on them,
// so that the fault path reads them again and reports what fails; nothing is
// recorded here.
void DataObjectMmapRO::direct_run(DirectFill& fill, uint64_t first, uint64_t end) {
    uint64_t u = first;
    while (u < end) {
        uint8_t expect = MISSING;
        if (!m_units[u].compare_exchange_strong(expect, LOADING)) {
            ++u;
            continue;
        }
        uint64_t run_end = u + 1;
        while (run_end < end) {
            expect = MISSING;
            if (!m_units[run_end].compare_exchange_strong(expect, LOADING)) break;
            ++run_end;
        }
        uint64_t off = u * UNIT, n = std::min(run_end * UNIT, m_len) - off;
        char* src = fill.dst + (off - fill.base);
        ssize_t rc = m_file->pread(src, n, off_t(off));
        bool filled = false;
        if (rc == ssize_t(n)) {
            for (uint64_t v = u; v < run_end; ++v) (*fill.placed)[v - fill.first] = 1;
            uint64_t whole = n & ~(PAGE - 1);
            if (m_copy_from_caller.load(std::memory_order_relaxed)) {
                filled = whole == 0 || uffd_copy(m_ufd, m_addr + off, src, whole, false) == 0;
                if (!filled && errno == EINVAL && (uintptr_t(src) & (PAGE - 1))) {
                    // an older kernel that wants page-aligned sources: the
                    // prefetch fills these units through its own buffers
                    m_copy_from_caller = false;
                    LOG_INFO("userfaultfd refuses unaligned copy sources, the mapping is filled by the prefetch");
                } else if (!filled) {
                    LOG_ERROR("failed to ioctl copy ", VALUE(off), VALUE(whole), ' ', ERRNO());
                }
                if (filled && whole < n) {
                    char tail[PAGE] = {};
                    memcpy(tail, src + whole, n - whole);
                    filled = uffd_copy(m_ufd, m_addr + off + whole, tail, PAGE) == 0;
                }
            }
        } else {
            LOG_DEBUG("direct read skipped ", VALUE(off), VALUE(n), VALUE(rc));
        }
        if (filled) {
            set_units(off, n, READY);
        } else {
            for (uint64_t v = u; v < run_end; ++v) m_units[v].store(MISSING, std::memory_order_release);
            uffd_wake(m_ufd, m_addr + off, page_round(n));
        }
        notify_fill();
        u = run_end;
    }
}

// On the host thread, without the hops to the fault service and its worker:
// the first bytes of an object wait for one ranged read. What fails here is
// left to the fault path, which retries and reports it.
void DataObjectMmapRO::host_fill(uint64_t off, uint64_t n) {
    if (m_mode == FillMode::EXPLICIT || n == 0 || getpid() != m_owner_pid) return;
    uint64_t first = off / UNIT, last = (off + n - 1) / UNIT;
    if (last - first + 1 > HOST_FILL_UNITS || units_ready(off, n)) return;
    // the file's requests need a runtime thread; a no-op on one
    if (!CURRENT && zentho::init() < 0) return;
    if (!m_host_buffer) {
        void* p = nullptr;
        if (posix_memalign(&p, PAGE, UNIT) != 0) return;
        m_host_buffer.reset(static_cast<char*>(p));
    }
    char* buf = m_host_buffer.get();
    for (uint64_t u = first; u <= last; ++u) {
        uint8_t expect = MISSING;
        if (!m_units[u].compare_exchange_strong(expect, LOADING)) continue;
        uint64_t at = u * UNIT, count = std::min(UNIT, m_len - at), len = page_round(count);
        bool filled = false;
        if (m_file->pread(buf, count, off_t(at)) == ssize_t(count)) {
            memset(buf + count, 0, len - count);
            filled = uffd_copy(m_ufd, m_addr + at, buf, len) == 0;
        }
        if (filled) {
            set_units(at, count, READY);
        } else {
            m_units[u].store(MISSING, std::memory_order_release);
            uffd_wake(m_ufd, m_addr + at, len);
        }
        notify_fill();
    }
}

int DataObjectMmapRO::place(uint64_t off, char* src, uint64_t n) {
    uint64_t len = page_round(n);
    memset(src + n, 0, len - n);
    uint64_t done = 0;
    if (m_move.load(std::memory_order_relaxed)) {
        // copy up to the first huge-page boundary, move the whole huge pages
        // after it; src sits at the same offset within its huge page
        uint64_t head = std::min(len, (HUGE - (off & (HUGE - 1))) & (HUGE - 1));
        uint64_t whole = (len - head) & ~(HUGE - 1);
        if (whole) {
            if (head && uffd_copy(m_ufd, m_addr + off, src, head) < 0) return -1;
            int err = 0;
            done = head + uffd_move(m_ufd, m_addr + off + head, src + head, whole, &err);
            if (err && err != EBUSY && err != EEXIST && m_move.exchange(false))
                // not for this kernel or mapping after all: copies from now on
                LOG_WARN("page moves refused, fills copy from now on ", VALUE(off), VALUE(whole), ' ', ERRNO(err));
        }
    }
    // what did not move is still in place at src
    return done < len ? uffd_copy(m_ufd, m_addr + off + done, src + done, len - done) : 0;
}

// Claims the missing units of [first, first + count) and reads each run of
// claimed units straight into the mapping, or into a stage and from there
// into the mapping through userfaultfd (moved or copied, see place). A
// prefetch gives up a run at its first failed read: the units go back to
// missing and the faults that waited on them come again. A host fill retries
// and then fails the object. Runs on a runtime thread.
int DataObjectMmapRO::load_units(uint64_t first, uint64_t count, bool prefetch, Stage* stage) {
    uint64_t end = std::min(first + count, m_unit_count);
    int result = 0;
    uint64_t u = first;
    while (u < end) {
        uint8_t expect = MISSING;
        if (!m_units[u].compare_exchange_strong(expect, LOADING)) {
            ++u;
            continue;
        }
        uint64_t run_end = u + 1;
        while (run_end < end) {
            expect = MISSING;
            if (!m_units[run_end].compare_exchange_strong(expect, LOADING)) break;
            ++run_end;
        }
        uint64_t off = u * UNIT, stop = std::min(run_end * UNIT, m_len);
        uint64_t piece = stage ? stage->capacity() : FILL_PIECE;
        while (off < stop) {
            uint64_t n = std::min(piece, stop - off);
            char* buf = stage ? stage->at(off) : m_addr + off;
            ssize_t rc = -1;
            for (int attempt = 1; attempt <= (prefetch ? 1 : ATTEMPTS); ++attempt) {
                rc = m_file->pread(buf, n, off_t(off));
                if (rc == ssize_t(n)) break;
                if (!prefetch && attempt < ATTEMPTS)
                    LOG_WARN("failed to pread, retry ", VALUE(key), VALUE(off), VALUE(n), VALUE(rc), ' ', ERRNO());
            }
            bool placed = rc == ssize_t(n);
            if (placed && stage) placed = place(off, buf, n) == 0;
            if (!placed) {
                LOG_DEBUG("prefetch read skipped ", VALUE(off), VALUE(n), VALUE(rc));
                for (uint64_t v = off / UNIT; v < run_end; ++v) m_units[v].store(MISSING, std::memory_order_release);
                if (stage) uffd_wake(m_ufd, m_addr + off, page_round(stop - off));
                if (!prefetch) {
                    int e = error_or_eio(rc);
                    std::string text = "failed to pread [key=" + key + "][pos=" + std::to_string(off) +
                                       "][count=" + std::to_string(n) + "][rc=" + std::to_string(rc) + "]";
                    LOG_ERROR(text, ' ', ERRNO(e));
                    record_failure(e, text);
                    result = -1;
                }
                notify_fill();
                break;
            }
            set_units(off, n, READY);
            off += n;
        }
        if (result < 0) break;
        notify_fill();
        u = run_end;
    }
    return result;
}

int DataObjectMmapRO::fill_explicit(uint64_t off, uint64_t n) {
    uint64_t first = off / UNIT, last = (off + n - 1) / UNIT;
    for (;;) {
        if (m_fault_errno.load(std::memory_order_acquire)) return 0;  // the caller reports it
        int r = m_exec->run_and_wait([&] { return load_units(first, last - first + 1, false); });
        if (r < 0 || units_ready(off, n)) return 0;
        // the rest is being loaded by others; those that give up leave it missing
        std::unique_lock<std::mutex> lock(m_fill_mutex);
        m_fill_cond.wait(lock, [&] {
            if (m_fault_errno.load(std::memory_order_acquire)) return true;
            for (uint64_t u = first; u <= last; ++u)
                if (m_units[u].load(std::memory_order_acquire) == LOADING) return false;
            return true;
        });
    }
}

int DataObjectMmapRO::make_ready(uint64_t off, uint64_t n) {
    if (n == 0 || units_ready(off, n)) return 0;
    if (m_mode == FillMode::EXPLICIT) {
        fill_explicit(off, n);
    } else {
        // each touch of a missing page is served by the fault loop
        for (uint64_t p = off & ~(PAGE - 1); p < off + n; p += PAGE)
            (void)*static_cast<volatile const char*>(m_addr + p);
    }
    if (absorb_failure()) {
        errno = size_errno(size);
        LOG_ERROR_RETURN(0, -1, label, ' ', ERRNO());
    }
    mark_resident(off, n);
    return 0;
}

int DataObjectMmapRO::check_readable(uint64_t off, uint64_t n) {
    absorb_failure();
    if (size < 0) {
        errno = size_errno(size);
        LOG_ERROR_RETURN(0, -1, "read of a failed object ", label, ' ', ERRNO());
    }
    if (m_closed || !m_addr) {
        set_error(EBADF, "object is closed [key=" + key + "]");
        LOG_ERROR_RETURN(EBADF, -1, label);
    }
    if (getpid() != m_owner_pid && !units_ready(off, n)) {
        // the fault service and prefetch live in the process that mapped it;
        // here the pages they had not filled read as zeros
        set_error(EPERM, "object was mapped by process " + std::to_string(m_owner_pid) +
                             ", not filled before the fork [key=" + key + "]");
        LOG_ERROR_RETURN(EPERM, -1, label);
    }
    return 0;
}

int64_t DataObjectMmapRO::readinto(void* dst, uint64_t count) {
    if (init() < 0) return -1;
    if (position < 0) LOG_ERROR_RETURN(EINVAL, -1, "negative position ", VALUE(position));
    uint64_t pos = uint64_t(position);
    uint64_t n = pos < m_len ? std::min(count, m_len - pos) : 0;
    if (check_readable(pos, n) < 0) return -1;
    if (n == 0) return 0;
    if (m_mode == FillMode::EXPLICIT && make_ready(pos, n) < 0) return -1;
    host_fill(pos, n);
    std::vector<uint8_t> placed;
    uint64_t first = m_mode == FillMode::EXPLICIT ? 0 : fill_direct(pos, n, static_cast<char*>(dst), placed);
    // what the direct fill did not place comes from the mapping; faults are
    // served during the copy
    for (uint64_t a = pos, end = pos + n; a < end;) {
        uint64_t u = a / UNIT, b = std::min((u + 1) * UNIT, end);
        if (u < first || u - first >= placed.size() || !placed[u - first]) {
            memcpy(static_cast<char*>(dst) + (a - pos), m_addr + a, b - a);
            mark_resident(a, b - a);
        }
        a = b;
    }
    if (absorb_failure()) {
        errno = size_errno(size);
        LOG_ERROR_RETURN(0, -1, label, ' ', ERRNO());
    }
    start_prefetch();
    position += int64_t(n);
    return int64_t(n);
}

IBuffer* DataObjectMmapRO::read(uint64_t count) {
    if (init() < 0) return nullptr;
    if (position < 0) LOG_ERROR_RETURN(EINVAL, nullptr, "negative position ", VALUE(position));
    uint64_t pos = uint64_t(position);
    uint64_t n = pos < m_len ? std::min(count, m_len - pos) : 0;
    if (check_readable(pos, n) < 0) return nullptr;
    if (n == 0) return new MemBuffer(nullptr, 0);
    // a read of many units has the prefetch fill ahead of it
    if (n > UNIT) start_prefetch();
    host_fill(pos, n);
    if (make_ready(pos, n) < 0) return nullptr;
    start_prefetch();
    position += int64_t(n);
    return new MemBuffer(m_addr + pos, n);
}

int DataObjectMmapRO::export_view(const void** addr, uint64_t* len) {
    if (init() < 0) return -1;
    if (check_readable(0, m_len) < 0) return -1;
    start_prefetch();
    // kernel accesses to the view (a write() from it) are served only by a
    // full userfaultfd; otherwise the bytes are made resident first
    if (m_mode != FillMode::FAULT && make_ready(0, m_len) < 0) return -1;
    m_views.fetch_add(1);
    *addr = m_addr;
    *len = m_len;
    return 0;
}

void DataObjectMmapRO::release_view() { m_views.fetch_sub(1); }

int DataObjectMmapRO::close() {
    if (m_views.load() > 0)
        LOG_ERROR_RETURN(EBUSY, -1, "close with views of the mapping alive [key=", key, "][views=",
                         m_views.load(), "]");
    if (m_closed) return 0;
    m_closed = true;
    if (!m_exec && !m_addr) return 0;
    void* addr = m_addr;
    LOG_INFO("close DataObjectMmapRO, munmap addr: ", VALUE(addr));
    teardown(getpid() == m_owner_pid);
    LOG_INFO("close DataObjectMmapRO done");
    return 0;
}

void DataObjectMmapRO::teardown(bool owner) {
    if (owner && m_exec) {
        m_exec->run_and_wait([this] {
            if (m_prefetch_started) m_prefetch_done.wait(1);
            m_prefetch_pool.reset();
            m_loop.reset();
            m_file.reset();
        });
        m_exec.reset();
    } else if (m_exec) {
        // a forked child: these threads exist only in the parent, so their
        // objects cannot be stopped here and are abandoned
        if (m_ufd >= 0) ::close(m_ufd);
        (void)m_loop.release();
        (void)m_prefetch_pool.release();
        (void)m_file.release();
        (void)m_exec.release();
        (void)m_prefetch_ctx.release();
    }
    m_prefetch_ctx.reset();
    m_host_buffer.reset();
    m_ufd = -1;
    if (m_addr) munmap(m_addr, m_map_len);
    m_addr = nullptr;
}

// ---- failure and fill state ----------------------------------------------------

void DataObjectMmapRO::record_failure(int err, const std::string& text) {
    {
        std::lock_guard<std::mutex> lock(m_fault_mutex);
        if (m_fault_errno.load(std::memory_order_relaxed) == 0) {
            m_fault_label = text;
            m_fault_errno.store(err > 0 ? err : EIO, std::memory_order_release);
        }
    }
    notify_fill();
}

bool DataObjectMmapRO::absorb_failure() {
    int e = m_fault_errno.load(std::memory_order_acquire);
    if (!e) return false;
    if (size >= 0) {
        std::lock_guard<std::mutex> lock(m_fault_mutex);
        set_error(e, m_fault_label);
    }
    return true;
}

void DataObjectMmapRO::set_units(uint64_t off, uint64_t n, uint8_t state) {
    if (n == 0) return;
    for (uint64_t u = off / UNIT; u <= (off + n - 1) / UNIT && u < m_unit_count; ++u)
        m_units[u].store(state, std::memory_order_release);
}

// Every page of [off, off + n) was touched: the units it covers whole are
// filled, so a child forked from here on may read them. A unit it covers in
// part may still be in the middle of a copy.
void DataObjectMmapRO::mark_resident(uint64_t off, uint64_t n) {
    uint64_t end = off + n;
    uint64_t first = (off + UNIT - 1) / UNIT, last = end == m_len ? m_unit_count : end / UNIT;
    for (uint64_t u = first; u < last; ++u) m_units[u].store(READY, std::memory_order_release);
}

bool DataObjectMmapRO::units_ready(uint64_t off, uint64_t n) const {
    if (n == 0) return true;
    for (uint64_t u = off / UNIT; u <= (off + n - 1) / UNIT; ++u)
        if (u >= m_unit_count || m_units[u].load(std::memory_order_acquire) != READY) return false;
    return true;
}

void DataObjectMmapRO::notify_fill() {
    std::lock_guard<std::mutex> lock(m_fill_mutex);
    m_fill_cond.notify_all();
}
