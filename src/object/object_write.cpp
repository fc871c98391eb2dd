#include "object/object_write.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <sys/uio.h>

#include <cstring>
#include <deque>
#include <vector>

#include "kivfs/kivfs_v2.h"
#include "zentho/common/logger.h"
#include "zentho/thread/thread.h"

using namespace zentho;

// Object store files give up their open multipart upload on this request.
static constexpr int IOCTL_ABORT_UPLOAD = FileSystem::kivFile_v2::IOCTL_ABORT_UPLOAD;

// Offsets and counts move under m_lock; bytes are copied in, or uploaded
// straight from the ring, outside it, in regions the other side cannot touch
// until the offsets move. Workers take regions in order and may finish out of
// order: space returns to the writer as the oldest regions finish.
struct DataObjectWrite::Ring {
    explicit Ring(uint64_t cap) : data(static_cast<char*>(malloc(cap))), capacity(cap) {}
    ~Ring() { free(data); }

    uint64_t free_space() const { return capacity - filled; }
    uint64_t available() const { return untaken; }
    void copy_in(uint64_t at, const char* src, uint64_t n) {
        uint64_t first = std::min(n, capacity - at);
        memcpy(data + at, src, first);
        if (first < n) memcpy(data, src + first, n - first);
    }

    char* data;
    uint64_t capacity;
    uint64_t m_head = 0;   // oldest byte not yet uploaded
    uint64_t m_take = 0;   // next byte for a worker
    uint64_t m_tail = 0;   // next byte for the writer
    uint64_t filled = 0;   // bytes between m_head and m_tail
    uint64_t untaken = 0;  // bytes between m_take and m_tail
    std::deque<std::pair<uint64_t, bool>> in_flight;  // (length, finished), in take order
    uint64_t released = 0;                            // regions that left in_flight
    std::atomic<bool> stop{false};
    std::mutex m_lock;
    Semaphore space{0};
    Semaphore data_ready{0};
};

struct DataObjectWrite::Region {
    struct iovec iov[2];
    int iovcnt = 0;
    uint64_t length = 0;
    uint64_t slot = 0;  // sequence number among all regions taken
};

DataObjectWrite::DataObjectWrite(std::string key, fs::IFileSystem* fs, uint64_t write_io_size,
                                 uint64_t upload_io_size, uint64_t upload_concurrency,
                                 uint64_t buffer_size)
    : IDataObjectWO(std::move(key), 0, ""),
      m_write_io_size(write_io_size),
      m_upload_io_size(upload_io_size),
      m_upload_concurrency(upload_concurrency),
      m_buffer_size(buffer_size),
      m_fs(fs),
      m_pid(getpid()) {
    LOG_INFO("construct DataObjectWrite ", key);
}

// Only close publishes: an owner that let the writer go unclosed (its code
// raised, the collector took it, the interpreter ended) holds a torn object.
DataObjectWrite::~DataObjectWrite() {
    LOG_INFO("destruct DataObjectWrite");
    if (!m_pending) return;
    if (!forked()) LOG_WARN("writer dropped without close: upload aborted, the stored object is kept [key=", key, "]");
    abort();
}

int DataObjectWrite::open_failed(int err, const std::string& why) {
    set_error(err, "failed to open [key=" + key + "]" + why);
    errno = err;
    LOG_ERROR_RETURN(0, -1, label, ' ', ERRNO());
}

int DataObjectWrite::init() {
    if (m_ring) return 0;
    if (!m_fs) return open_failed(ENOSYS, "");
    // workers wait for a whole part: one that cannot fit the ring never comes
    if (!m_write_io_size || !m_upload_io_size || !m_upload_concurrency || m_upload_io_size > m_buffer_size)
        return open_failed(EINVAL, ": upload part size " + std::to_string(m_upload_io_size) +
                                       " does not fit the upload buffer of " + std::to_string(m_buffer_size) +
                                       " bytes (write size " + std::to_string(m_write_io_size) +
                                       ", concurrency " + std::to_string(m_upload_concurrency) + ")");
    auto ring = std::make_unique<Ring>(m_buffer_size);
    if (!ring->data) return open_failed(ENOMEM, "");
    uint64_t write_io_size = m_write_io_size, upload_io_size = m_upload_io_size;
    uint64_t upload_concurrency = m_upload_concurrency, buffer_size = m_buffer_size;
    LOG_INFO("write config: ", VALUE(write_io_size), VALUE(upload_io_size), VALUE(upload_concurrency),
             VALUE(buffer_size));
    m_written_since_open = 0;
    m_upload_failed = false;
    m_write_errno = 0;
    m_total_upload = 0;
    m_ring = std::move(ring);
    m_pid = getpid();
    m_pending = true;
    return 0;
}

// The multipart upload starts once a whole part waits; an object closed
// before that is stored with one PUT. A failed start fails the object: the
// bytes already accepted can no longer be stored, so close reports it.
int DataObjectWrite::start_upload() {
    m_file.reset(m_fs->open(key.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_MULTIPART_UPLOAD, 0644));
    if (!m_file) {
        int e = errno > 0 ? errno : EIO;
        mark_failure();
        return open_failed(e, read_error_reason(e));
    }
    m_upload_thread = std::thread([this] { async_upload(); });
    return 0;
}

bool DataObjectWrite::part_waiting() {
    std::lock_guard<std::mutex> g(m_ring->m_lock);
    return m_ring->filled >= m_upload_io_size;
}

// The whole object in one PUT; the ring holds it from offset 0, as no worker
// ever took from it. 0, or the errno of the failure (nothing stored then).
int DataObjectWrite::put_whole(const char* data, uint64_t n) {
    std::unique_ptr<fs::IFile> file(m_fs->open(key.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    if (!file) {
        int e = errno > 0 ? errno : EIO;
        note_reason(e);
        LOG_ERROR("failed to open [key=", key, "] ", ERRNO(e));
        return e;
    }
    // an empty object is the PUT close sends for a file never written
    if (n > 0 && file->write(data, n) != ssize_t(n)) {
        int e = errno > 0 ? errno : EIO;
        note_reason(e);
        LOG_ERROR("write kiv failed [key=", key, "] ", VALUE(n), ' ', ERRNO(e));
        file->ioctl(IOCTL_ABORT_UPLOAD);  // close must not store an empty object instead
        file->close();
        return e;
    }
    if (file->close() < 0) {
        int e = errno > 0 ? errno : EIO;
        note_reason(e);
        LOG_ERROR("failed to store object [key=", key, "] ", ERRNO(e));
        return e;
    }
    m_total_upload += n;
    return 0;
}

// Copies what fits of w bytes, waiting only while the ring is full: a full
// ring holds a whole part (parts fit the ring), so a worker always drains it.
int64_t DataObjectWrite::put(const char* src, uint64_t w) {
    Ring& r = *m_ring;
    if (w > r.capacity) LOG_ERROR_RETURN(EINVAL, -1, "count (", w, ") > capacity (", r.capacity, ")");
    for (;;) {
        uint64_t at = 0, available = 0;
        {
            std::lock_guard<std::mutex> g(r.m_lock);
            available = r.free_space();
            at = r.m_tail;
        }
        if (r.stop) {
            uint64_t count = w;
            LOG_DEBUG("not available", VALUE(count), VALUE(available));
            errno = EIO;
            return -2;
        }
        if (available > 0) {
            uint64_t count = std::min(w, available);
            uint64_t m_tail = at, tail_to_end = r.capacity - at;
            LOG_DEBUG(VALUE(m_tail), VALUE(tail_to_end), VALUE(count));
            r.copy_in(at, src, count);
            {
                std::lock_guard<std::mutex> g(r.m_lock);
                r.m_tail = (r.m_tail + count) % r.capacity;
                r.filled += count;
                r.untaken += count;
                m_tail = r.m_tail;
            }
            LOG_DEBUG(VALUE(m_tail));
            r.data_ready.signal(1);
            return int64_t(count);
        }
        uint64_t count = w;
        LOG_DEBUG("not available", VALUE(count), VALUE(available));
        r.space.wait(1);
    }
}

int DataObjectWrite::fail_in_child() {
    set_error(EPERM, "object was opened by process " + std::to_string(m_pid) + " [key=" + key + "]");
    errno = EPERM;
    LOG_ERROR_RETURN(0, -1, label, ' ', ERRNO());
}

int64_t DataObjectWrite::write(const void* src, uint64_t count) {
    if (forked()) return fail_in_child();
    // the ring's waits need a runtime thread; a no-op on one
    if (!CURRENT) zentho::init();
    if (init() < 0) return -1;
    if (count == 0) return 0;
    const char* p = static_cast<const char*>(src);
    uint64_t done = 0;
    while (done < count) {
        uint64_t w = std::min(count - done, m_write_io_size);
        for (uint64_t put_now = 0; put_now < w;) {
            int64_t r = put(p + done + put_now, w - put_now);
            if (r < 0) {
                int e = errno > 0 ? errno : EIO;
                m_write_errno = e;
                set_error(e, "failed to write buffer [key=" + key + "][wc=" + std::to_string(r) + "]");
                errno = e;
                LOG_ERROR_RETURN(0, -1, label, ' ', ERRNO());
            }
            put_now += uint64_t(r);
            if (!m_file && part_waiting() && start_upload() < 0) return -1;
        }
        done += w;
    }
    m_total_write_count += count;
    m_written_since_open += count;
    return int64_t(count);
}

int64_t DataObjectWrite::take(uint64_t want, Region& out) {
    Ring& r = *m_ring;
    if (want > r.capacity) LOG_ERROR_RETURN(EINVAL, -1, "count (", want, ") > capacity (", r.capacity, ")");
    for (;;) {
        uint64_t count = want, available, at;
        {
            std::lock_guard<std::mutex> g(r.m_lock);
            available = r.available();
            if (available >= want || (r.stop && available > 0)) {
                count = std::min(want, available);
                at = r.m_take;
                r.m_take = (r.m_take + count) % r.capacity;
                r.untaken -= count;
                out.slot = r.released + r.in_flight.size();
                r.in_flight.emplace_back(count, false);
                uint64_t first = std::min(count, r.capacity - at);
                out.iov[0] = {r.data + at, first};
                out.iov[1] = {r.data, count - first};
                out.iovcnt = first < count ? 2 : 1;
                out.length = count;
                uint64_t m_take = r.m_take, head_to_end = r.capacity - at;
                LOG_DEBUG(VALUE(m_take), VALUE(head_to_end), VALUE(count));
                return int64_t(count);
            }
        }
        LOG_DEBUG("not available", VALUE(count), VALUE(available));
        if (r.stop) return 0;
        r.data_ready.wait(1);
        want = m_upload_io_size;
    }
}

void DataObjectWrite::release(const Region& region) {
    Ring& r = *m_ring;
    bool freed = false;
    {
        std::lock_guard<std::mutex> g(r.m_lock);
        r.in_flight[region.slot - r.released].second = true;
        while (!r.in_flight.empty() && r.in_flight.front().second) {
            uint64_t n = r.in_flight.front().first;
            r.in_flight.pop_front();
            ++r.released;
            r.m_head = (r.m_head + n) % r.capacity;
            r.filled -= n;
            freed = true;
        }
    }
    if (freed) r.space.signal(1);
}

void DataObjectWrite::mark_failure() {
    m_ring->stop = true;
    m_ring->space.signal(1);
    m_ring->data_ready.signal(m_upload_concurrency);
    m_upload_failed = true;
}

void DataObjectWrite::note_reason(int err) {
    if (m_reason.empty()) m_reason = read_error_reason(err);
}

namespace {
struct WorkerArg {
    DataObjectWrite* self;
    uint64_t index;
};
}  // namespace

void* DataObjectWrite::upload_worker(void* p) {
    auto* arg = static_cast<WorkerArg*>(p);
    DataObjectWrite* self = arg->self;
    while (!self->m_upload_failed) {
        Region region;
        int64_t rd = self->take(self->m_upload_io_size, region);
        if (rd == 0) break;
        if (rd < 0) {
            LOG_ERROR("read buffer failed ", VALUE(rd));
            self->mark_failure();
            break;
        }
        ssize_t wt = self->m_file->writev(region.iov, region.iovcnt);
        self->release(region);
        if (wt < 0) {
            self->note_reason(errno);
            LOG_ERROR("write kiv failed ", VALUE(wt), ' ', ERRNO());
            self->mark_failure();
            break;
        }
        self->m_total_upload += uint64_t(wt);
    }
    LOG_DEBUG("upload thread ", arg->index, " finish");
    return nullptr;
}

void DataObjectWrite::async_upload() {
    pthread_setname_np(pthread_self(), "obj-upload");
    if (zentho::init(INIT_EVENT_EPOLL, INIT_IO_NONE) < 0) {
        LOG_ERROR("failed to init runtime for upload ", ERRNO());
        mark_failure();
        return;
    }
    LOG_INFO("upload start");
    std::vector<WorkerArg> args(m_upload_concurrency);
    std::vector<Thread*> workers;
    for (uint64_t i = 0; i < m_upload_concurrency; ++i) {
        args[i] = {this, i};
        Thread* th = thread_create(&DataObjectWrite::upload_worker, &args[i], 8ull << 20);
        if (!th) {
            LOG_ERROR("failed to start upload worker ", ERRNO());
            mark_failure();
            break;
        }
        thread_set_joinable(th);
        workers.push_back(th);
    }
    for (Thread* th : workers) thread_join(th);
    uint64_t total_upload = m_total_upload;
    LOG_INFO("upload finish", VALUE(total_upload));
    zentho::fini();
}

int DataObjectWrite::close() { return finish(false); }

int DataObjectWrite::abort() { return finish(true); }

int DataObjectWrite::finish(bool give_up) {
    LOG_INFO(give_up ? "abort object, key: " : "close object, key: ", key, ", pid: ", getpid());
    if (forked()) {
        // nothing of the upload runs here: no thread to join, no ring to drain,
        // and the parent's upload is the parent's to finish
        if (m_upload_thread.joinable()) m_upload_thread.detach();
        (void)m_ring.release();
        (void)m_file.release();
        int r = fail_in_child();
        m_pid = 0;
        m_pending = false;
        return r;
    }
    bool pending = m_pending;
    m_pending = false;
    // after a failed write the object lacks bytes its caller wrote: closing
    // gives it up, keeping what was stored before, and says so
    int err = give_up ? 0 : m_write_errno;
    bool discard = give_up || err;
    // never started: stored now with one PUT (empty when nothing was
    // written), or given up without a request
    if (pending && !m_file && !discard && !m_upload_failed) {
        if (m_ring || size >= 0) {
            if (!CURRENT) zentho::init();
            err = m_ring ? put_whole(m_ring->data, m_ring->filled) : put_whole(nullptr, 0);
        } else {
            err = int(-size);  // its opening failed: nothing to store
        }
    }
    if (m_ring) {
        if (discard) {
            mark_failure();  // workers leave the rest of the ring
        } else {
            m_ring->stop = true;
            m_ring->space.signal(1);
            m_ring->data_ready.signal(m_upload_concurrency);
        }
        uint64_t total_write_count = m_total_write_count;
        LOG_INFO(VALUE(total_write_count));
        if (m_upload_thread.joinable()) m_upload_thread.join();
        m_ring.reset();
    }
    if (!err && m_upload_failed && !give_up) err = EIO;
    // a failed or abandoned upload is aborted, not completed with the parts that made it
    if (m_file && (err || discard) && m_file->ioctl(IOCTL_ABORT_UPLOAD) < 0 && errno != ENOSYS) {
        LOG_ERROR("failed to abort upload [key=", key, "] ", ERRNO());
        if (give_up) err = errno > 0 ? errno : EIO;
    }
    if (m_file) {
        // closing completes the upload: its failure is the checkpoint's failure
        if (m_file->close() < 0) {
            note_reason(errno);
            LOG_ERROR("failed to complete upload [key=", key, "] ", ERRNO());
            if (!err) err = errno > 0 ? errno : EIO;
        }
        m_file.reset();
    }
    m_upload_failed = false;
    m_write_errno = 0;
    m_pid = 0;
    std::string reason = std::move(m_reason);
    m_reason.clear();
    if (err) {
        errno = err;
        set_error(err, (give_up ? "abort failed [key=" : "upload failed [key=") + key + "]" + reason);
        LOG_ERROR_RETURN(0, -1, label, ' ', ERRNO());
    }
    return 0;
}
