#include "object/object_mmap.h"

#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "zentho/common/logger.h"
#include "zentho/io/event_engine.h"
#include "zentho/thread/executor.h"
#include "zentho/thread/thread.h"

using namespace zentho;

namespace {

// Size hint accepted by object store files: spares the stat request.
constexpr int IOCTL_SET_SIZE_HINT = 102;
constexpr uint64_t PAGE = DataObjectMmapRO::PAGE;
constexpr uint64_t UNIT = DataObjectMmapRO::UNIT;
constexpr uint64_t HUGE = DataObjectMmapRO::HUGE;
// An explicit fill reads at most this much at once.
constexpr uint64_t FILL_PIECE = 32ull << 20;
// A readinto's own reads: pieces of at least this size, at most this many at once.
constexpr uint64_t DIRECT_PIECE = 8ull << 20;
constexpr int32_t DIRECT_READERS = 8;
// Host reads needing at most this many units fill them on the host thread.
constexpr uint64_t HOST_FILL_UNITS = 2;
// UFFDIO_COPY answers EAGAIN while the address space changes (a fork in progress).
constexpr int COPY_AGAIN_LIMIT = 100000;
// The shared fault service: fault-reading threads, and coroutines each keeps.
constexpr unsigned FAULT_WORKERS = 2;
constexpr int FAULT_THREAD_MODE = 4;
// Teardown polls the fault jobs still running for its object this often (µs).
constexpr uint64_t DRAIN_POLL_US = 1000;

uint64_t page_round(uint64_t n) { return (n + PAGE - 1) & ~(PAGE - 1); }

// An anonymous area of len bytes starting on a huge-page boundary (the slack
// around it is given back). Null with errno on failure.
char* map_aligned(uint64_t len, int prot) {
    if (len == 0) {
        errno = EINVAL;  // as mmap says of an empty mapping
        return nullptr;
    }
    void* p = mmap(nullptr, len + HUGE, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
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

// Copies len bytes (whole pages) into the registered range, which wakes the
// threads waiting there. A page that exists is skipped and the range woken;
// EAGAIN, seen while the address space changes (a fork), is retried.
// 0, or -1 with errno.
int uffd_copy(int ufd, char* dst, const char* src, uint64_t len, bool log_failure = true) {
    uint64_t done = 0;
    int again = 0;
    bool existed = false;
    struct uffdio_copy c{};
    while (done < len) {
        c = {};
        c.dst = uint64_t(dst + done);
        c.src = uint64_t(src + done);
        c.len = len - done;
        int64_t r = ioctl(ufd, UFFDIO_COPY, &c) == 0 ? int64_t(c.len) : (c.copy > 0 ? c.copy : -errno);
        if (r > 0) {
            done += std::min(uint64_t(r), len - done);
        } else if (r == -EAGAIN && ++again < COPY_AGAIN_LIMIT) {
            sched_yield();
        } else if (r == -EEXIST) {
            existed = true;
            done += PAGE;
        } else {
            errno = int(-r);
            if (!log_failure) return -1;
            LOG_ERROR_RETURN(0, -1, "failed to ioctl copy ", VALUE(c.dst), VALUE(c.len), VALUE(c.copy), ' ',
                             ERRNO());
        }
    }
    if (existed) uffd_wake(ufd, dst, len);
    return 0;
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

std::string userfaultfd_switch() {
    const char* v = getenv(DataObjectMmapRO::USERFAULTFD_ENV);
    return v ? v : "";
}

}  // namespace

// ---- the threads every mapped object shares ------------------------------------

// Made by the first object that initialises and destroyed when the last one
// lets go, from host threads, under s_mutex. It also keeps the list of the
// initialised objects, for the fork handler. A forked child forgets the
// parent's service (its threads do not exist there) and makes its own.
class MappedService {
public:
    // Counts obj in, making the threads on first use; null with errno when
    // they cannot run (no descriptor left for a runtime, say), and a later
    // call tries again.
    static MappedService* acquire(DataObjectMmapRO* obj);
    static void release(DataObjectMmapRO* obj);

    Executor* exec() { return m_exec.get(); }
    WorkPool* faults() { return m_faults.get(); }
    // The pool of `workers` prefetch threads, made on first need; null with
    // errno when it cannot be made. Host threads only.
    WorkPool* prefetch(int32_t workers);

    ~MappedService() {
        // the fault loops are gone with their objects; no task is left
        m_prefetch.clear();
        m_faults.reset();
        m_exec.reset();
    }

private:
    MappedService() = default;
    // The process exits with objects still initialised (never closed, or left
    // to a collector that does not run at exit): their threads must be gone
    // before the static objects they use (the logger) are destroyed.
    static void at_exit();
    static void before_fork() { s_mutex.lock(); }
    static void after_fork_parent() { s_mutex.unlock(); }
    static void after_fork_child();

    std::unique_ptr<Executor> m_exec;
    std::unique_ptr<WorkPool> m_faults;
    std::map<int32_t, std::unique_ptr<WorkPool>> m_prefetch;

    static std::mutex s_mutex;
    static MappedService* s_service;
    static std::set<DataObjectMmapRO*> s_objects;
};

std::mutex MappedService::s_mutex;
MappedService* MappedService::s_service = nullptr;
std::set<DataObjectMmapRO*> MappedService::s_objects;

MappedService* MappedService::acquire(DataObjectMmapRO* obj) {
    static std::once_flag hooks;
    std::call_once(hooks, [] {
        pthread_atfork(&before_fork, &after_fork_parent, &after_fork_child);
        atexit(&at_exit);
    });
    std::lock_guard<std::mutex> lock(s_mutex);
    if (!s_service) {
        std::unique_ptr<MappedService> s(new MappedService);
        s->m_exec.reset(new Executor(INIT_EVENT_EPOLL, INIT_IO_NONE));
        if (int e = s->m_exec->runtime_errno())
            LOG_ERROR_RETURN(e, nullptr, "failed to start the mapped objects' executor ", ERRNO(e));
        s->m_exec->run_and_wait([] { prctl(PR_SET_NAME, "obj-executor"); });
        s_service = s.release();
    }
    // nothing to serve where userfaultfd is switched off
    if (!s_service->m_faults && userfaultfd_switch() != "off") {
        WorkPool* faults = new_work_pool(FAULT_WORKERS, INIT_EVENT_EPOLL, INIT_IO_NONE, FAULT_THREAD_MODE);
        if (!faults) {
            int e = errno;
            if (s_objects.empty()) {
                delete s_service;
                s_service = nullptr;
            }
            errno = e;
            return nullptr;  // logged by new_work_pool
        }
        s_service->m_faults.reset(faults);
        s_service->m_exec->run_and_wait([faults] { name_pool_threads(faults, "ufd-worker"); });
    }
    s_objects.insert(obj);
    return s_service;
}

void MappedService::release(DataObjectMmapRO* obj) {
    std::lock_guard<std::mutex> lock(s_mutex);
    if (!s_objects.erase(obj) || !s_objects.empty()) return;
    delete s_service;
    s_service = nullptr;
}

WorkPool* MappedService::prefetch(int32_t workers) {
    std::lock_guard<std::mutex> lock(s_mutex);
    auto& pool = m_prefetch[workers];
    if (!pool) {
        pool.reset(new_work_pool(unsigned(workers), INIT_EVENT_EPOLL, INIT_IO_NONE, 0));
        if (!pool) return nullptr;  // logged by new_work_pool; the next fill tries again
        WorkPool* p = pool.get();
        m_exec->run_and_wait([p] { name_pool_threads(p, "obj-prefetch"); });
    }
    return pool.get();
}

void MappedService::at_exit() {
    std::vector<DataObjectMmapRO*> objects;
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        objects.assign(s_objects.begin(), s_objects.end());
    }
    // the last one destroys the service, joining its threads
    for (DataObjectMmapRO* obj : objects) obj->stop_at_exit();
}

void MappedService::after_fork_child() {
    // only this thread exists: the parent's service and its objects' loops
    // are abandoned, and what they had not filled cannot be read here
    for (DataObjectMmapRO* obj : s_objects) obj->seal_after_fork();
    s_objects.clear();
    s_service = nullptr;
    s_mutex.unlock();
}

// ---- fault service ------------------------------------------------------------

// One object's userfaultfd and the loop that reads its fault messages, on the
// shared executor; the faults are served on the shared "ufd-worker"s.
// Lifetime: run and start on the executor during set-up (the loop runs before
// set-up returns); the destructor, on the executor too, stops the loop and
// waits for the fault jobs it handed out before the descriptor goes.
class ObjectUserFdLoopImpl : public ObjectUserFdLoop {
public:
    ObjectUserFdLoopImpl(DataObjectMmapRO* owner, WorkPool* workers) : m_owner(owner), m_workers(workers) {
        m_range.start = uint64_t(owner->m_addr);
        m_range.len = owner->m_map_len;
    }
    ~ObjectUserFdLoopImpl() override;

    int run() override;
    // Starts the loop on the calling vCPU (the executor's).
    void start();
    // Stops the loop and waits until no fault job of this object runs.
    void drain();

    int fd() const { return m_fd; }
    bool user_mode_only() const { return m_user_only; }

private:
    struct FaultJob {
        ObjectUserFdLoopImpl* loop;
        uint64_t address;
    };
    static int wait_step(void* ctx, EventLoop*);
    static int accept_step(void* ctx, EventLoop*);
    static void fault_task(void* arg);

    DataObjectMmapRO* m_owner;
    WorkPool* m_workers;
    int m_fd = -1;
    bool m_user_only = false;
    bool m_registered = false;
    std::unique_ptr<EventLoop> m_loop;
    std::atomic<int> m_jobs{0};  // fault jobs handed out and not finished
    struct uffdio_range m_range{};
};

int ObjectUserFdLoopImpl::run() {
    std::string force = userfaultfd_switch();
    int fd = -1;
    if (force == "off" || force == "user-only")
        errno = EPERM;
    else
        fd = int(syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK));
    if (fd < 0 && (errno == EMFILE || errno == ENFILE)) return -1;  // no fallback hides this
    if (fd < 0) {
        // refused to processes that may not handle kernel faults; the host
        // only ever touches the mapping from user space
        LOG_INFO("userfaultfd refused, retry with UFFD_USER_MODE_ONLY ", ERRNO());
        if (force == "off")
            errno = EPERM;
        else
            fd = int(syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK | UFFD_USER_MODE_ONLY));
        if (fd < 0) return -1;  // the owner falls back or fails, and says so
        m_user_only = true;
    }
    m_fd = fd;
    int ufd = fd;
    LOG_INFO("userfd ", VALUE(ufd));
    struct uffdio_api api{};
    api.api = UFFD_API;
    if (ioctl(m_fd, UFFDIO_API, &api) < 0) LOG_ERROR_RETURN(0, -1, "failt to UFFDIO_API ", ERRNO());
    struct uffdio_register reg{};
    reg.range = m_range;
    reg.mode = UFFDIO_REGISTER_MODE_MISSING;
    if (ioctl(m_fd, UFFDIO_REGISTER, &reg) < 0) LOG_ERROR_RETURN(0, -1, "failt to UFFDIO_REGISTER ", ERRNO());
    m_registered = true;
    return 0;
}

void ObjectUserFdLoopImpl::start() {
    m_loop.reset(new_event_loop(&wait_step, this, &accept_step, this));
    m_loop->async_run();
}

void ObjectUserFdLoopImpl::drain() {
    // the loop hands out fault jobs: it stops first
    m_loop.reset();
    while (m_jobs.load(std::memory_order_acquire) > 0) thread_usleep(Timeout(DRAIN_POLL_US));
}

ObjectUserFdLoopImpl::~ObjectUserFdLoopImpl() {
    LOG_INFO("destruct ObjectUserFdLoopImpl");
    drain();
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
    self->m_jobs.fetch_add(1, std::memory_order_acq_rel);
    auto* job = new FaultJob{self, uint64_t(msg.arg.pagefault.address)};
    self->m_workers->submit(Task{job, &ObjectUserFdLoopImpl::fault_task});
    return 0;
}

void ObjectUserFdLoopImpl::fault_task(void* arg) {
    FaultJob job = *static_cast<FaultJob*>(arg);
    delete static_cast<FaultJob*>(arg);
    job.loop->m_owner->serve_fault(job.address);
    // the last touch of the loop: its teardown may go on from here
    job.loop->m_jobs.fetch_sub(1, std::memory_order_acq_rel);
}

// ---- the object ----------------------------------------------------------------

// Where a fill's bytes land before they are published in the mapping.
struct DataObjectMmapRO::Landing {
    enum Kind {
        SCRATCH,  // a buffer of `capacity` bytes; copied into the mapping
        CALLER,   // the caller's bytes for object offset `origin`; copied into the mapping
        MAPPING,  // the mapping itself (no userfaultfd), made read-only once filled
    };
    Kind kind;
    char* base = nullptr;
    uint64_t origin = 0;
    uint64_t capacity = 0;  // bytes a run may take; 0: no limit
    uint64_t first_unit = 0;  // the unit that index 0 of a fill's `filled` stands for

    char* at(uint64_t off, char* mapping) const {
        if (kind == SCRATCH) return base;
        if (kind == CALLER) return base + (off - origin);
        return mapping + off;
    }
};

// Readers on the prefetch pool that take `piece` units at a time from [next, end).
struct DataObjectMmapRO::Parallel {
    Parallel(DataObjectMmapRO* o, const Landing& l, uint64_t first, uint64_t e, uint64_t p,
             std::vector<uint8_t>* f)
        : owner(o), land(l), end(e), piece(p), filled(f), next(first) {}
    DataObjectMmapRO* owner;
    Landing land;  // a SCRATCH landing gets a buffer of each reader's own
    uint64_t end;
    uint64_t piece;
    std::vector<uint8_t>* filled;
    std::atomic<uint64_t> next;
    Semaphore done{0};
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
    // nothing can point into the mapping any more: whoever took its address
    // holds a reference to this object
    if (m_addr) munmap(m_addr, m_map_len);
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
    m_svc = MappedService::acquire(this);
    if (!m_svc) {
        int e = errno > 0 ? errno : EIO;
        set_error(e, "failed to init object [key=" + key + "]");
        errno = e;
        LOG_ERROR_RETURN(0, -1, label, ' ', ERRNO());
    }
    if (m_svc->exec()->run_and_wait([this] { return setup(); }) < 0) {
        int e = errno > 0 ? errno : EIO;
        std::string why = read_error_reason(e);
        teardown(true);
        if (m_addr) munmap(m_addr, m_map_len);
        m_addr = nullptr;
        m_mode = FillMode::NONE;
        set_error(e, "failed to init object [key=" + key + "]" + why);
        errno = e;
        LOG_ERROR_RETURN(0, -1, label, ' ', ERRNO());
    }
    // the prefetch starts once the first read has been served
    return 0;
}

int DataObjectMmapRO::setup() {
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
    // read-only: the kernel fills it through userfaultfd, consumers cannot write it
    char* addr = map_aligned(len, PROT_READ);
    if (!addr) LOG_ERROR_RETURN(0, -1, "mmap failed ", ERRNO());
    LOG_INFO("mmap addr: ", VALUE((void*)addr), VALUE(len));
    m_addr = addr;
    m_len = uint64_t(size);
    m_map_len = len;
    m_unit_count = (m_len + UNIT - 1) / UNIT;
    m_units.reset(new std::atomic<uint8_t>[m_unit_count]());
    m_owner_pid = getpid();

    std::unique_ptr<ObjectUserFdLoopImpl> loop(new ObjectUserFdLoopImpl(this, m_svc->faults()));
    int r = -1;
    if (m_svc->faults())
        r = loop->run();
    else
        errno = EPERM;  // userfaultfd switched off
    if (r == 0) {
        m_ufd = loop->fd();
        m_mode = loop->user_mode_only() ? FillMode::FAULT_USER : FillMode::FAULT;
        // serving before set-up returns: nothing of the loop outlives its teardown
        loop->start();
        m_loop = std::move(loop);
        return 0;
    }
    int e = errno;
    loop.reset();
    if (e == EMFILE || e == ENFILE)
        LOG_ERROR_RETURN(e, -1, "no descriptor for userfaultfd [key=", key, "] ", ERRNO(e));
    // explicit fills read straight into the mapping, then make it read-only
    if (mprotect(m_addr, m_map_len, PROT_READ | PROT_WRITE) < 0) LOG_ERROR_RETURN(0, -1, "mprotect failed ", ERRNO());
    m_mode = FillMode::EXPLICIT;
    LOG_WARN("userfaultfd unavailable, reads fill the mapping explicitly [key=", key, "] ", ERRNO(e));
    return 0;
}

void DataObjectMmapRO::start_prefetch() {
    if (!m_svc || getpid() != m_owner_pid || m_prefetch_started.load()) return;
    // the pool is found (or made) here, on the host thread: the executor must
    // not wait for the service's lock, whose holder may wait for the executor
    m_prefetch_pool = m_svc->prefetch(m_prefetch_worker);
    // without its workers the prefetch waits for a later read; reads fill what they need
    if (!m_prefetch_pool || m_prefetch_started.exchange(true)) return;
    m_svc->exec()->submit(Task{this, [](void* arg) { static_cast<DataObjectMmapRO*>(arg)->object_prefetch(); }});
}

void DataObjectMmapRO::object_prefetch() {
    LOG_INFO("object prefetch started");
    uint64_t start = now_us.load(std::memory_order_relaxed);
    Landing land{m_mode == FillMode::EXPLICIT ? Landing::MAPPING : Landing::SCRATCH};
    Parallel p(this, land, 0, m_unit_count, m_prefetch_unit / UNIT, nullptr);
    WorkPool* pool = m_prefetch_pool;
    for (int32_t i = 0; i < m_prefetch_concurrency; ++i) pool->submit(Task{&p, &DataObjectMmapRO::parallel_reader});
    p.done.wait(uint64_t(m_prefetch_concurrency));
    char cost[32];
    snprintf(cost, sizeof(cost), "%0.4f", double(now_us.load(std::memory_order_relaxed) - start) / 1e6);
    LOG_INFO("object prefetch done, time cost ", cost, " s");
    m_prefetch_done.signal(1);
}

void DataObjectMmapRO::fill_parallel(uint64_t first, uint64_t end, const Landing& land, int32_t readers,
                                     uint64_t piece, std::vector<uint8_t>* filled) {
    readers = int32_t(std::min<uint64_t>(uint64_t(readers), (end - first + piece - 1) / piece));
    if (readers < 1) return;
    WorkPool* pool = m_svc->prefetch(m_prefetch_worker);
    if (!pool) {
        // what is missing becomes poison: the read sees the error, never zeros
        int e = errno > 0 ? errno : EIO;
        std::string text = "failed to start the fill workers [key=" + key + "]";
        LOG_ERROR(text, ' ', ERRNO(e));
        record_failure(e, text);
        m_svc->exec()->run_and_wait([&] { return fill_units(first, end, land, filled); });
        return;
    }
    Parallel p(this, land, first, end, piece, filled);
    m_svc->exec()->run_and_wait([&] {
        for (int32_t i = 0; i < readers; ++i) pool->submit(Task{&p, &DataObjectMmapRO::parallel_reader});
        return p.done.wait(uint64_t(readers));
    });
}

void DataObjectMmapRO::parallel_reader(void* arg) {
    auto* p = static_cast<Parallel*>(arg);
    DataObjectMmapRO* self = p->owner;
    Landing land = p->land;
    std::unique_ptr<char, void (*)(void*)> own(nullptr, free);
    if (land.kind == Landing::SCRATCH) {
        uint64_t bytes = std::min(p->piece * UNIT, page_round(self->m_len));
        void* buf = nullptr;
        if (posix_memalign(&buf, PAGE, bytes) != 0) {
            LOG_ERROR("no memory for a fill buffer ", VALUE(bytes));
            p->done.signal(1);
            return;
        }
        own.reset(static_cast<char*>(buf));
        land.base = own.get();
        land.capacity = bytes;
    } else if (land.kind == Landing::MAPPING) {
        land.capacity = FILL_PIECE;
    }
    for (;;) {
        uint64_t u = p->next.fetch_add(p->piece);
        if (u >= p->end || self->failed() || self->m_stopping.load(std::memory_order_relaxed)) break;
        self->fill_units(u, std::min(u + p->piece, p->end), land, p->filled);
    }
    own.reset();
    p->done.signal(1);
}

// The one way a unit gets filled. Claims each run of missing units of
// [first, end) (at most what the landing holds), reads it with ATTEMPTS
// attempts and publishes it into the mapping. A run that cannot be read or
// published fails the object at once and becomes poison; once the object
// has failed, what is claimed becomes poison unread. filled (indexed from
// land.first_unit) gets each unit whose bytes this call left in the landing.
int DataObjectMmapRO::fill_units(uint64_t first, uint64_t end, const Landing& land, std::vector<uint8_t>* filled) {
    end = std::min(end, m_unit_count);
    uint64_t max_units = land.capacity ? std::max<uint64_t>(1, land.capacity / UNIT) : UINT64_MAX;
    for (uint64_t u = first; u < end;) {
        uint8_t expect = MISSING;
        if (!m_units[u].compare_exchange_strong(expect, LOADING)) {
            ++u;
            continue;
        }
        uint64_t run_end = u + 1;
        while (run_end < end && run_end - u < max_units) {
            expect = MISSING;
            if (!m_units[run_end].compare_exchange_strong(expect, LOADING)) break;
            ++run_end;
        }
        uint64_t off = u * UNIT, n = std::min(run_end * UNIT, m_len) - off;
        if (failed()) {
            fail_units(u, run_end, 0, "");
        } else {
            char* buf = land.at(off, m_addr);
            ssize_t rc = read_run(off, n, buf);
            if (rc != ssize_t(n)) {
                int e = error_or_eio(rc);
                fail_units(u, run_end, e,
                           "failed to pread [key=" + key + "][pos=" + std::to_string(off) + "][count=" +
                               std::to_string(n) + "][rc=" + std::to_string(rc) + "]");
            } else if (publish(off, n, buf, land) < 0) {
                fail_units(u, run_end, errno,
                           "failed to copy [key=" + key + "][pos=" + std::to_string(off) + "][count=" +
                               std::to_string(n) + "]");
            } else {
                set_units(u, run_end, READY);
                if (filled)
                    for (uint64_t v = u; v < run_end; ++v) (*filled)[v - land.first_unit] = 1;
                notify_fill();
            }
        }
        u = run_end;
    }
    if (!failed()) return 0;
    errno = m_fault_errno.load(std::memory_order_acquire);
    return -1;
}

ssize_t DataObjectMmapRO::read_run(uint64_t off, uint64_t n, char* buf) {
    ssize_t rc = -1;
    for (int attempt = 1; attempt <= ATTEMPTS; ++attempt) {
        rc = m_file->pread(buf, n, off_t(off));
        if (rc == ssize_t(n)) break;
        if (attempt < ATTEMPTS)
            LOG_WARN("failed to pread, retry ", VALUE(key), VALUE(off), VALUE(n), VALUE(rc), ' ', ERRNO());
    }
    return rc;
}

int DataObjectMmapRO::publish(uint64_t off, uint64_t n, char* src, const Landing& land) {
    uint64_t len = page_round(n);
    if (land.kind == Landing::MAPPING) {
        if (mprotect(m_addr + off, len, PROT_READ) < 0) LOG_ERROR_RETURN(0, -1, "mprotect failed ", ERRNO());
        return 0;
    }
    if (land.kind == Landing::SCRATCH) {
        memset(src + n, 0, len - n);  // the landing holds whole pages
        return uffd_copy(m_ufd, m_addr + off, src, len);
    }
    // the caller's bytes: whole pages from there, the last partial page through a copy
    uint64_t whole = n & ~(PAGE - 1);
    if (whole && m_copy_from_caller.load(std::memory_order_relaxed)) {
        if (uffd_copy(m_ufd, m_addr + off, src, whole, false) == 0) {
            src += whole;
            off += whole;
            n -= whole;
            whole = 0;
        } else if (errno == EINVAL && (uintptr_t(src) & (PAGE - 1))) {
            // an older kernel that wants page-aligned sources
            m_copy_from_caller = false;
            LOG_INFO("userfaultfd refuses unaligned copy sources, fills copy through a buffer");
        } else {
            LOG_ERROR_RETURN(0, -1, "failed to ioctl copy ", VALUE(off), VALUE(whole), ' ', ERRNO());
        }
    }
    if (n == 0) return 0;
    if (n <= PAGE) {
        alignas(4096) char tail[PAGE] = {};
        memcpy(tail, src, n);
        return uffd_copy(m_ufd, m_addr + off, tail, PAGE);
    }
    std::unique_ptr<char, void (*)(void*)> bounce(nullptr, free);
    void* p = nullptr;
    if (posix_memalign(&p, PAGE, UNIT) != 0) LOG_ERROR_RETURN(ENOMEM, -1, "no memory for a copy buffer");
    bounce.reset(static_cast<char*>(p));
    while (n > 0) {
        uint64_t piece = std::min(n, UNIT);
        memcpy(bounce.get(), src, piece);
        memset(bounce.get() + piece, 0, page_round(piece) - piece);
        if (uffd_copy(m_ufd, m_addr + off, bounce.get(), page_round(piece)) < 0) return -1;
        src += piece;
        off += piece;
        n -= piece;
    }
    return 0;
}

void DataObjectMmapRO::fail_units(uint64_t first, uint64_t end, int err, const std::string& text) {
    if (err) {
        LOG_ERROR(text, ' ', ERRNO(err));
        record_failure(err, text);
    }
    set_units(first, end, FAILED);
    uint64_t off = first * UNIT;
    poison(off, std::min(end * UNIT, m_map_len) - off, true);
    notify_fill();
}

// A shared mapping of an empty file: every touch lies past its end, which the
// kernel answers with SIGBUS. Where even that is not possible the pages lose
// all access (SIGSEGV): never zeros.
void DataObjectMmapRO::poison(uint64_t off, uint64_t len, bool wake) {
    char* at = m_addr + off;
    void* p = MAP_FAILED;
    int fd = memfd_create("kiv-unfilled", MFD_CLOEXEC);
    if (fd >= 0) {
        p = mmap(at, len, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0);
        ::close(fd);
    }
    if (p == MAP_FAILED && mprotect(at, len, PROT_NONE) < 0)
        LOG_ERROR("failed to poison unfilled pages ", VALUE((void*)at), VALUE(len), ' ', ERRNO());
    // threads waiting on these pages fault again, on the poison
    if (wake && m_ufd >= 0) uffd_wake(m_ufd, at, len);
}

void DataObjectMmapRO::serve_fault(uint64_t fault_address) {
    uint64_t addr = uint64_t(m_addr);
    if (fault_address < addr || fault_address - addr >= m_map_len)
        LOG_ERROR_RETURN(0, , "page fault outside the mapping ", VALUE(fault_address));
    uint64_t offset = fault_address - addr;
    uint64_t u = offset / UNIT;
    uint64_t obj_begin = u * UNIT;
    uint64_t count = std::min(UNIT, m_len - obj_begin);
    LOG_DEBUG("handle kiv page fault ", VALUE(addr), VALUE(offset), VALUE(obj_begin), VALUE(count));
    uint64_t start = now_us.load(std::memory_order_relaxed);
    alignas(4096) char buf[UNIT];
    Landing land{Landing::SCRATCH, buf, 0, UNIT};
    // a unit another filler holds is woken by its publish or its poison; one
    // filled or poisoned since this fault was reported is woken here
    uint8_t state = m_units[u].load(std::memory_order_acquire);
    if (state == MISSING)
        fill_units(u, u + 1, land);
    else if (state != LOADING)
        uffd_wake(m_ufd, m_addr + (offset & ~(PAGE - 1)), PAGE);
    uint64_t latency = now_us.load(std::memory_order_relaxed) - start;
    LOG_AUDIT("ufd:read [key=", key, "][offset=", obj_begin, "][count=", count, "][latency=", latency, "]");
}

// ---- host reads ----------------------------------------------------------------

int DataObjectMmapRO::check_readable(uint64_t off, uint64_t n) {
    sync_error();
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
        // here the pages they had not filled are poison
        set_error(EPERM, "object was mapped by process " + std::to_string(m_owner_pid) +
                             ", not filled before the fork [key=" + key + "]");
        LOG_ERROR_RETURN(EPERM, -1, label);
    }
    return 0;
}

int DataObjectMmapRO::make_ready(uint64_t off, uint64_t n, char* dst, std::vector<uint8_t>* direct,
                                 uint64_t* direct_first) {
    if (n == 0 || units_ready(off, n)) return 0;
    uint64_t first = off / UNIT, end = (off + n - 1) / UNIT + 1;
    bool explicit_fill = m_mode == FillMode::EXPLICIT;
    // a host thread issues the file's requests as a runtime thread
    bool here = CURRENT || zentho::init() == 0;
    // many units: readers of their own, in large pieces
    uint64_t direct_piece = std::max(m_prefetch_unit, DIRECT_PIECE) / UNIT;
    if (dst && !explicit_fill) {
        // units wholly inside go straight to the caller's bytes
        uint64_t wf = (off + UNIT - 1) / UNIT, we = off + n == m_len ? m_unit_count : (off + n) / UNIT;
        bool missing = false;
        for (uint64_t u = wf; u < we && !missing; ++u) missing = m_units[u].load() == MISSING;
        if (missing) {
            direct->assign(we - wf, 0);
            *direct_first = wf;
            Landing land{Landing::CALLER, dst, off, 0, wf};
            if (here && we - wf <= HOST_FILL_UNITS)
                fill_units(wf, we, land, direct);
            else
                fill_parallel(wf, we, land, std::min(m_prefetch_concurrency, DIRECT_READERS), direct_piece, direct);
        }
    }
    bool missing = false;
    for (uint64_t u = first; u < end && !missing; ++u) missing = m_units[u].load() == MISSING;
    if (missing && !failed()) {
        if (here && end - first <= HOST_FILL_UNITS) {
            if (explicit_fill) {
                fill_units(first, end, Landing{Landing::MAPPING, nullptr, 0, FILL_PIECE});
            } else {
                if (!m_host_buffer) {
                    void* p = nullptr;
                    if (posix_memalign(&p, PAGE, UNIT) == 0) m_host_buffer.reset(static_cast<char*>(p));
                }
                if (m_host_buffer) fill_units(first, end, Landing{Landing::SCRATCH, m_host_buffer.get(), 0, UNIT});
            }
        }
        if (!units_ready(off, n) && !failed()) {
            Landing land{explicit_fill ? Landing::MAPPING : Landing::SCRATCH};
            fill_parallel(first, end, land, std::min(m_prefetch_concurrency, DIRECT_READERS), direct_piece);
        }
    }
    // units other fillers hold: each ends filled or poison
    {
        std::unique_lock<std::mutex> lock(m_fill_mutex);
        m_fill_cond.wait(lock, [&] {
            if (failed()) return true;
            for (uint64_t u = first; u < end; ++u)
                if (m_units[u].load(std::memory_order_acquire) != READY) return false;
            return true;
        });
    }
    if (sync_error()) {
        errno = size_errno(size);
        LOG_ERROR_RETURN(0, -1, label, ' ', ERRNO());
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
    std::vector<uint8_t> direct;
    uint64_t first = 0;
    if (make_ready(pos, n, static_cast<char*>(dst), &direct, &first) < 0) return -1;
    // every unit is filled: what did not land in dst comes from the mapping
    for (uint64_t a = pos, end = pos + n; a < end;) {
        uint64_t u = a / UNIT, b = std::min((u + 1) * UNIT, end);
        if (u < first || u - first >= direct.size() || !direct[u - first])
            memcpy(static_cast<char*>(dst) + (a - pos), m_addr + a, b - a);
        a = b;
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
    if (!m_svc) return 0;
    void* addr = m_addr;
    LOG_INFO("close DataObjectMmapRO, munmap addr: ", VALUE(addr));
    teardown(getpid() == m_owner_pid);
    LOG_INFO("close DataObjectMmapRO done");
    return 0;
}

void DataObjectMmapRO::stop_at_exit() {
    if (m_closed || !m_svc || getpid() != m_owner_pid) return;
    // views may be alive: the process ends all the same; what the prefetch
    // had not filled becomes poison
    m_stopping = true;
    m_closed = true;
    teardown(true);
}

void DataObjectMmapRO::teardown(bool owner) {
    if (!m_svc) return;
    if (owner) {
        m_svc->exec()->run_and_wait([this] {
            if (m_prefetch_started) m_prefetch_done.wait(1);
            if (m_loop) m_loop->drain();
            // what is still unfilled (a failed object) stays unreadable once
            // nothing serves it: the mapping outlives close
            for (uint64_t u = 0; m_mode != FillMode::NONE && u < m_unit_count;) {
                if (m_units[u].load() == READY) {
                    ++u;
                    continue;
                }
                uint64_t v = u;
                while (v < m_unit_count && m_units[v].load() != READY) m_units[v++].store(FAILED);
                poison(u * UNIT, std::min(v * UNIT, m_map_len) - u * UNIT, true);
                u = v;
            }
            m_loop.reset();
            m_file.reset();
        });
        MappedService::release(this);
    } else {
        // a forked child: these threads exist only in the parent, so their
        // objects cannot be stopped here and are abandoned
        if (m_ufd >= 0) ::close(m_ufd);
        (void)m_loop.release();
        (void)m_file.release();
    }
    m_svc = nullptr;
    m_host_buffer.reset();
    m_ufd = -1;
}

void DataObjectMmapRO::seal_after_fork() {
    if (!m_addr || !m_units) return;
    // a unit may have been copied in just before the fork, its state not yet
    // set: its pages are there, and only the pages that are not become poison
    std::vector<unsigned char> resident(UNIT / PAGE);
    for (uint64_t u = 0; u < m_unit_count; ++u) {
        uint8_t state = m_units[u].load();
        if (state == READY || state == FAILED) continue;
        uint64_t off = u * UNIT, len = std::min(UNIT, m_map_len - off);
        if (mincore(m_addr + off, len, resident.data()) < 0) {
            poison(off, len, false);
            continue;
        }
        for (uint64_t p = 0, pages = len / PAGE; p < pages;) {
            if (resident[p] & 1) {
                ++p;
                continue;
            }
            uint64_t q = p;
            while (q < pages && !(resident[q] & 1)) ++q;
            poison(off + p * PAGE, (q - p) * PAGE, false);
            p = q;
        }
    }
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

int DataObjectMmapRO::sync_error() {
    int e = m_fault_errno.load(std::memory_order_acquire);
    if (e && size >= 0) {
        std::lock_guard<std::mutex> lock(m_fault_mutex);
        set_error(e, m_fault_label);
    }
    return e;
}

void DataObjectMmapRO::set_units(uint64_t first, uint64_t end, uint8_t state) {
    for (uint64_t u = first; u < end && u < m_unit_count; ++u) m_units[u].store(state, std::memory_order_release);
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
