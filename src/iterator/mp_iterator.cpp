#include "iterator/mp_iterator.h"

#include <endian.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "iterator/dataobject_wrap.h"
#include "iterator/iterator_end.h"
#include "iterator/kiv_list_iterator.h"
#include "iterator/prefetch_share.h"
#include "kivfs/kivfs_v2.h"
#include "object/allocator.h"
#include "zentho/common/logger.h"
#include "zentho/net/socket.h"
#include "zentho/rpc/uds_server.h"
#include "zentho/thread/executor.h"
#include "zentho/thread/thread.h"

using namespace zentho;

namespace {
constexpr uint64_t BUFFER_SIZE = 16ull << 20;
constexpr uint64_t LISTING_STACK = 8ull << 20;
constexpr uint32_t REQUEST_LIMIT = 4096;  // a request is 8 bytes
constexpr int CALL_RETRIES = 3;
constexpr uint64_t CONNECT_PAUSE_US = 10000;
constexpr uint64_t IN_FLIGHT_POLL_US = 20000;
constexpr uint64_t POOL_SLICE_US = 20000;
constexpr int64_t MAX_ERRNO = 4095;
constexpr size_t LONG_KEY_KEPT = 1024;

// Only names the pool entry: every stub connects to the pool's path.
const net::EndPoint& stub_key() {
    static const net::EndPoint ep(net::IPAddr("127.0.0.1"), 8888);
    return ep;
}

void put32(std::string& s, int32_t v) {
    uint32_t w = htole32(uint32_t(v));
    s.append(reinterpret_cast<const char*>(&w), 4);
}
void put64(std::string& s, int64_t v) {
    uint64_t w = htole64(uint64_t(v));
    s.append(reinterpret_cast<const char*>(&w), 8);
}
int32_t get32(const char* p) {
    uint32_t w;
    memcpy(&w, p, 4);
    return int32_t(le32toh(w));
}
int64_t get64(const char* p) {
    uint64_t w;
    memcpy(&w, p, 8);
    return int64_t(le64toh(w));
}

void sleep_us(uint64_t us) {
    if (CURRENT)
        thread_usleep(Timeout(us));
    else
        ::usleep(useconds_t(us));
}

// Ends a connection whose peer broke the protocol; its serve loop then stops.
void refuse(fs::IStream* stream) {
    if (!stream) return;
    int e = errno;
    stream->shutdown(SHUT_RDWR);
    errno = e;
}
}  // namespace

// ---- message bodies -------------------------------------------------------------

namespace mp_message {

void encode_request(const Request& req, char out[REQUEST_SIZE]) {
    uint32_t a = htole32(uint32_t(req.client_id)), b = htole32(uint32_t(req.count));
    memcpy(out, &a, 4);
    memcpy(out + 4, &b, 4);
}

int decode_request(const iovector_view& body, Request* out) {
    size_t n = body.sum();
    if (n < REQUEST_SIZE) {
        errno = EINVAL;
        return -1;
    }
    struct iovec parts[REQUEST_SIZE];
    iovector_view tail(parts, int(REQUEST_SIZE));
    char buf[REQUEST_SIZE];
    if (body.slice(REQUEST_SIZE, n - REQUEST_SIZE, &tail) != ssize_t(REQUEST_SIZE) ||
        tail.gather_to(buf, REQUEST_SIZE) != REQUEST_SIZE) {
        errno = EINVAL;
        return -1;
    }
    out->client_id = get32(buf);
    out->count = get32(buf + 4);
    return 0;
}

std::string encode_response(const std::vector<Record>& records) {
    std::string s;
    size_t need = 1 + TRAILER_SIZE;
    for (auto& r : records) need += 16 + r.key.size() + r.label.size();
    s.reserve(need);
    for (auto& r : records) {
        put32(s, int32_t(r.key.size()));
        s.append(r.key);
        put64(s, r.size);
        put32(s, int32_t(r.label.size()));
        s.append(r.label);
    }
    s.push_back('\0');
    uint64_t area = s.size();
    put32(s, int32_t(records.size()));
    put32(s, 0);
    // the sender's address of its records does not travel: the receiver never reads it
    put64(s, 0);
    put64(s, int64_t(area));
    return s;
}

int decode_response(const char* body, size_t len, std::vector<Record>* records) {
    records->clear();
    auto bad = [&] {
        records->clear();
        errno = EINVAL;
        return -1;
    };
    if (len < TRAILER_SIZE) return bad();
    const char* trailer = body + len - TRAILER_SIZE;
    int32_t count = get32(trailer);
    uint64_t area = uint64_t(get64(trailer + 16));
    if (count < 0 || count > MAX_BATCH) return bad();
    // the records fill everything in front of the trailer and end in one zero byte
    if (area != len - TRAILER_SIZE || area < 1 || body[area - 1] != '\0') return bad();
    uint64_t remaining = area - 1;
    const char* p = body;
    for (int32_t i = 0; i < count; ++i) {
        if (remaining < 16) return bad();
        int32_t k = get32(p);
        p += 4;
        remaining -= 4;
        if (k < 0 || uint64_t(k) > MAX_FIELD || uint64_t(k) + 12 > remaining) return bad();
        Record r;
        r.key.assign(p, size_t(k));
        p += k;
        r.size = get64(p);
        p += 8;
        int32_t l = get32(p);
        p += 4;
        remaining -= uint64_t(k) + 12;
        if (l < 0 || uint64_t(l) > MAX_FIELD || uint64_t(l) > remaining) return bad();
        if (r.size < -MAX_ERRNO) return bad();
        r.label.assign(p, size_t(l));
        p += l;
        remaining -= uint64_t(l);
        records->push_back(std::move(r));
    }
    if (remaining != 0) return bad();
    return 0;
}

}  // namespace mp_message

using namespace mp_message;

// ---- service ----------------------------------------------------------------------

MPIteratorServer::MPIteratorServer(int32_t total_, std::string socket_path_,
                                   std::unique_ptr<IDataObjectIterator> inner_, const MPLimits& limits_)
    : total(total_ > 0 ? total_ : 1),
      served_bits(size_t(total_ > 0 ? total_ : 1), false),
      ended_bits(size_t(total_ > 0 ? total_ : 1), false),
      inner(std::move(inner_)),
      socket_path(std::move(socket_path_)),
      limits(limits_),
      pid(process_id()) {}

static int on_accept(void* ctx, fs::IStream*) {
    static_cast<MPIteratorServer*>(ctx)->connections.fetch_add(1);
    return 0;
}
static int on_close(void* ctx, fs::IStream*) {
    static_cast<MPIteratorServer*>(ctx)->connections.fetch_sub(1);
    return 0;
}

int MPIteratorServer::start() {
    executor = new Executor();
    return executor->run_and_wait([this]() -> int {
        pthread_setname_np(pthread_self(), "kiv-list-exec");
        LOG_INFO("list exec pid: ", getpid());
        skeleton = rpc::new_skeleton(128);
        skeleton->set_limits(REQUEST_LIMIT, limits.serve_io_timeout_us);
        skeleton->add_function(LIST_FUNCTION, this, &MPIteratorServer::rpc_handler);
        skeleton->set_accept_notify(&on_accept, this);
        skeleton->set_close_notify(&on_close, this);
        // refuses a path where a live service listens: two listings never share one
        server = rpc::new_uds_rpc_server(socket_path.c_str(), skeleton, 1024);
        return server ? 0 : -1;
    });
}

int MPIteratorServer::take_batch(const Request& req, std::vector<IDataObject*>* batch) {
    MutexGuard guard(mutex);
    if (req.count <= 0) return 0;
    size_t want = size_t(req.count < MAX_BATCH ? req.count : MAX_BATCH);
    // what a failed send gave back goes first, whatever the inner iterator says
    while (batch->size() < want && !returned.empty()) {
        batch->push_back(returned.front());
        returned.pop_front();
    }
    while (batch->size() < want && !list_done) {
        IDataObject* obj = inner->next();
        if (!obj) {
            list_done = true;
            LOG_INFO("server list done");
            break;
        }
        batch->push_back(obj);
        if (obj->size < 0) {
            LOG_ERROR("server list exit with exception");
            list_done = true;
        }
    }
    // an empty batch now tells the end: nothing can come back to the return
    // list except from clients still waiting for their own responses
    return batch->empty() && list_done ? 1 : 0;
}

void MPIteratorServer::close_listener() {
    // closing yields (it joins the accept loop): a second caller must not start over
    if (!server || listener_closed) return;
    listener_closed = true;
    server->close_listener();
}

void MPIteratorServer::close_listener_once_all_ended() {
    // every client was told the end and never calls again: the path is free
    // for the next listing at once, even while process 0 keeps this one
    if (ended_clients.load() >= total) close_listener();
}

int MPIteratorServer::rpc_handler(void* obj, iovector* request, rpc::Skeleton::ResponseSender sender,
                                  fs::IStream* stream) {
    auto* self = static_cast<MPIteratorServer*>(obj);
    Request req;
    if (decode_request(request->view(), &req) < 0) {
        size_t size = request->sum();
        refuse(stream);
        LOG_ERROR_RETURN(EINVAL, -1, "rpc data error: list request too short ", VALUE(size));
    }
    int32_t count = req.count, client_id = req.client_id;
    LOG_DEBUG("list next batch ", VALUE(count), VALUE(client_id));
    if (client_id < 0 || client_id >= self->total) {
        int32_t total = self->total;
        refuse(stream);
        LOG_ERROR_RETURN(EINVAL, -1, "rpc data error: client id out of range ", VALUE(client_id), VALUE(total));
    }
    std::vector<IDataObject*> batch;
    bool tells_end = self->take_batch(req, &batch) == 1;

    std::vector<Record> records;
    records.reserve(batch.size());
    for (IDataObject* o : batch) {
        if (o->key.size() > MAX_FIELD || o->label.size() > MAX_FIELD) {
            LOG_ERROR("object key or label too long to share ", VALUE(o->key.size()), VALUE(o->label.size()));
            records.push_back(Record{o->key.substr(0, LONG_KEY_KEPT), -int64_t(ENAMETOOLONG),
                                     "object key or label too long to share"});
        } else if (o->size < -MAX_ERRNO) {
            records.push_back(Record{o->key, -int64_t(EIO), o->label});
        } else {
            records.push_back(Record{o->key, o->size, o->label});
        }
    }
    std::string body = encode_response(records);
    iovector response(4, 2);
    response.push_back({body.data(), body.size()});
    int r = sender(&response);
    uint64_t n = batch.size();
    if (r < 0) {
        int e = errno;
        self->list_failure_count += n;
        {
            MutexGuard guard(self->mutex);
            for (auto it = batch.rbegin(); it != batch.rend(); ++it) self->returned.push_front(*it);
        }
        LOG_ERROR("send rpc response failed ", ERRNO(e));
        errno = e;
        return r;
    }
    self->list_success_count += n;
    size_t id = size_t(client_id);
    if (!self->served_bits[id]) {
        self->served_bits[id] = true;
        self->served_clients.fetch_add(1);
    }
    if (tells_end && !self->ended_bits[id]) {
        self->ended_bits[id] = true;
        self->ended_clients.fetch_add(1);
    }
    for (IDataObject* o : batch) delete o;
    self->close_listener_once_all_ended();
    return r;
}

MPIteratorServer::~MPIteratorServer() {
    LOG_INFO("destruct MPIteratorServer");
    if (process_id() != pid) {
        // a copy made by fork: the executor's thread, and the socket, are the parent's
        LOG_INFO("destruct MPIteratorServer in a forked child: left to the parent ", VALUE(pid));
        (void)inner.release();
        returned.clear();
        return;
    }
    if (server) {
        for (int i = 0; i < 100 && served_clients.load() < total; ++i) sleep_us(10000);
    }
    if (executor) {
        executor->run_and_wait([this] {
            // a process that starts the next listing must not reach this one
            close_listener();
            bool done;
            {
                MutexGuard guard(mutex);
                done = list_done;
            }
            if (done && server) {
                Timeout limit(limits.close_wait_us);
                while (ended_clients.load() < total && connections.load() > 0 && !limit.expired())
                    thread_usleep(Timeout(10000));
            }
            if (server && ended_clients.load() < total) {
                std::string ids;
                for (int32_t i = 0; i < total; ++i)
                    if (!ended_bits[size_t(i)]) ids += (ids.empty() ? "" : ",") + std::to_string(i);
                int32_t open = connections.load();
                LOG_WARN("listing service closes before every client was told the end ", VALUE(done),
                         VALUE(socket_path), VALUE(open), " unfinished client ids: ", ids);
            }
            if (skeleton) {
                skeleton->shutdown(true);
                delete skeleton;
                skeleton = nullptr;
            }
            delete server;
            server = nullptr;
        });
        delete executor;
        executor = nullptr;
    }
    inner.reset();
    for (IDataObject* o : returned) delete o;
    returned.clear();
    bool list_done_ = list_done;
    uint64_t list_failure_count_ = list_failure_count, list_success_count_ = list_success_count;
    LOG_INFO("destruct MPIteratorServer done ", VALUE(list_done_), VALUE(list_failure_count_),
             VALUE(list_success_count_));
}

// ---- lingering services ---------------------------------------------------------
//
// Process 0's host must not wait in its iterator's destruction for the other
// clients to be told the end: a DataLoader that hands out its workers' items
// in turn waits for worker 0 before it asks the others for more, and a client
// whose buffers are all held by its host cannot ask for the end. The service
// therefore finishes on a thread of its own; what it uses of the dataset stays
// until `wait_for_lingering_listings` (the dataset's destruction, process exit).
// The count carries the process id, so that a forked child, which has none of
// the parent's threads, reads it as zero.

namespace {
std::atomic<uint64_t> g_lingering{0};  // pid << 32 | count

uint64_t lingering_word(pid_t pid, uint32_t count) { return uint64_t(uint32_t(pid)) << 32 | count; }

void lingering_add(int32_t delta) {
    uint64_t me = lingering_word(process_id(), 0), v = g_lingering.load();
    for (;;) {
        uint32_t count = (v & ~0xffffffffull) == me ? uint32_t(v) : 0;
        uint64_t next = me | uint32_t(int64_t(count) + delta);
        if (g_lingering.compare_exchange_weak(v, next)) return;
    }
}

uint32_t lingering_count() {
    uint64_t v = g_lingering.load();
    return (v >> 32) == uint32_t(process_id()) ? uint32_t(v) : 0;
}
}  // namespace

void wait_for_lingering_listings() {
    bool logged = false;
    while (lingering_count() > 0) {
        if (!logged) LOG_INFO("waiting for listing services whose clients were not all told the end");
        logged = true;
        sleep_us(10000);
    }
}

void MPIterator::linger(std::unique_ptr<MPIteratorServer> server) {
    if (server->ended_clients.load() >= server->total) {
        server.reset();  // nobody left to serve: nothing to wait for
        return;
    }
    static std::once_flag at_exit;
    std::call_once(at_exit, [] { std::atexit(&wait_for_lingering_listings); });
    lingering_add(1);
    LOG_INFO("listing service finishes in the background ", VALUE(m_socket_path));
    MPIteratorServer* s = server.get();
    try {
        std::thread([s] {
            delete s;
            lingering_add(-1);
        }).detach();
        (void)server.release();
    } catch (const std::system_error&) {
        // no thread to spare: the host waits, as it would have anyway
        server.reset();
        lingering_add(-1);
    }
}

// ---- client -----------------------------------------------------------------------

struct MPIterator::Load {
    MPIterator* it;
    std::string key;
    std::string label;
    int64_t size;
    IBuffer* buffer;
};

MPIterator::MPIterator(std::string socket_path, fs::IExecForwardFS* fs, std::string bucket, std::string prefix,
                       ListConverter converter, bool host_list, int32_t id, int32_t total, uint64_t buffer_size,
                       int32_t concurrency, int32_t workers, bool fast, int32_t list_concurrency,
                       int32_t list_worker, const MPLimits& limits)
    : m_bucket(std::move(bucket)),
      m_prefix(std::move(prefix)),
      m_id(id),
      m_total(total),
      m_socket_path(std::move(socket_path)),
      m_fs(fs),
      m_host_list(host_list),
      m_converter(std::move(converter)),
      m_workers(workers > 0 ? workers : 1),
      m_fast(fast),
      m_list_concurrency(list_concurrency),
      m_list_worker(list_worker),
      m_limits(limits),
      m_pid(process_id()) {
    include_errors = false;
    int64_t count = int64_t(buffer_size / BUFFER_SIZE);
    if (count < concurrency) count = concurrency;
    if (count < 1) count = 1;
    m_allocator = new MemAllocator(BUFFER_SIZE, int(count));
}

void* MPIterator::listing_main(void* arg) {
    static_cast<MPIterator*>(arg)->listing();
    return nullptr;
}

void MPIterator::load_main(void* arg) {
    std::unique_ptr<Load> task(static_cast<Load*>(arg));
    MPIterator* it = task->it;
    IDataObject* obj =
        new_dataobject_wrap(it->m_lister_fs, it->m_fs, task->buffer, task->key, task->label, task->size);
    it->m_queue.push(obj);
    // the last touch of the iterator: the listing waits for this count
    it->m_in_flight.fetch_sub(1);
}

void MPIterator::wait_in_flight() {
    while (m_in_flight.load() > 0 && !m_stop) thread_usleep(Timeout(IN_FLIGHT_POLL_US));
}

void MPIterator::listing() {
    while (!m_stop) {
        int r = get_next_batch();
        if (r == 0) break;
        if (r < 0) {
            int e = errno > 0 ? errno : EIO;
            // what was loaded comes first; then the host learns that its share ends short
            wait_in_flight();
            LOG_ERROR("iterator list exit for unexpected ", ERRNO(e));
            if (!m_stop) m_queue.push(new_error_dataobject("", e, "iterator list exit for unexpected"));
            m_queue.push(new IteratorEndMarker());
            return;
        }
    }
    LOG_INFO("iterator list finished");
}

int MPIterator::call_rpc(const Request& req, std::string* body) {
    int connects = m_limits.connect_attempts, calls = CALL_RETRIES;
    for (;;) {
        errno = 0;
        rpc::Stub* stub = m_stub_pool ? m_stub_pool->get_stub(stub_key(), false) : nullptr;
        if (!stub) {
            int e = m_stub_pool ? (errno ? errno : ECONNREFUSED) : ENOMEM;
            // the service may not listen yet
            if (!m_stop && !m_connected_once && connects > 0 && (e == ECONNREFUSED || e == ENOENT)) {
                thread_usleep(Timeout(CONNECT_PAUSE_US));
                connects--;
                continue;
            }
            LOG_ERROR_RETURN(e, -1, "failed to get stub ", ERRNO(e));
        }
        m_connected_once = true;
        char wire[REQUEST_SIZE];
        encode_request(req, wire);
        iovector request(4, 2);
        request.push_back({wire, REQUEST_SIZE});
        iovector response(32, 2);
        int r = stub->do_call(LIST_FUNCTION, &request, &response, UINT64_MAX);
        if (r >= 0 && size_t(r) >= TRAILER_SIZE) {
            body->assign(size_t(r), '\0');
            response.view().gather_to(body->data(), size_t(r));
            m_stub_pool->put_stub(stub_key(), false);
            return 0;
        }
        int e = r < 0 ? errno : EINVAL;
        m_stub_pool->put_stub(stub_key(), true);
        if (m_stop || calls == 0) LOG_ERROR_RETURN(e, -1, "failed to call rpc ", ERRNO(e));
        calls--;
        LOG_ERROR("failed to call rpc, retry ", ERRNO(e));
    }
}

IBuffer* MPIterator::take_buffer() {
    for (;;) {
        errno = 0;
        IBuffer* buffer = m_allocator->alloc(Timeout(POOL_SLICE_US));
        if (buffer) return buffer;
        if (m_stop || errno != ETIMEDOUT) return nullptr;
        // the host waits in next() for an object that no load can bring: every
        // pool buffer is with objects it still holds (the loop variable keeps
        // the last one while the next is asked for). One buffer of its own
        // lets the iteration go on.
        if (m_host_waiting.load() && m_in_flight.load() == 0 && m_queue.empty()) {
            LOG_DEBUG("prefetch pool exhausted by the host, loading into a private buffer");
            return new MemBuffer(BUFFER_SIZE);
        }
    }
}

int MPIterator::get_next_batch() {
    std::string body;
    if (call_rpc(Request{m_id, CLIENT_BATCH}, &body) < 0) return -1;
    std::vector<Record> records;
    if (decode_response(body.data(), body.size(), &records) < 0) {
        size_t size = body.size();
        LOG_ERROR_RETURN(EINVAL, -1, "rpc data error ", VALUE(size));
    }
    uint64_t count = records.size();
    uint64_t rpc_count = m_rpc_count.fetch_add(count) + count;
    int32_t id = m_id;
    LOG_DEBUG("call ", VALUE(id), VALUE(count), VALUE(rpc_count));
    if (count == 0) {
        // every loaded object is queued before the end
        if (!m_stop) wait_in_flight();
        m_queue.push(new IteratorEndMarker());
        return 0;
    }
    for (Record& rec : records) {
        if (m_stop) break;
        if (rec.size >= 0) {
            IBuffer* buffer = take_buffer();
            if (!buffer) return 0;  // stopped
            m_in_flight.fetch_add(1);
            m_work_pool->submit(
                Task{new Load{this, std::move(rec.key), std::move(rec.label), rec.size, buffer}, &load_main});
        } else {
            int e = rec.size < 0 ? int(-rec.size) : EIO;
            m_queue.push(new_error_dataobject(std::move(rec.key), e, std::move(rec.label)));
        }
    }
    return int(count);
}

int MPIterator::init() {
    m_pid = process_id();
    m_in_flight = 0;
    m_lister_fs = m_fs ? m_fs->get_target_fs() : nullptr;
    if (!m_lister_fs) LOG_ERROR_RETURN(EINVAL, -1, "no object store file system for the iterator");
    if (m_total <= 0 || m_id < 0 || m_id >= m_total)
        LOG_ERROR_RETURN(EINVAL, -1, "id out of range ", VALUE(m_id), VALUE(m_total));
    m_executor = new Executor();
    if (m_id == 0) {
        std::unique_ptr<IDataObjectIterator> inner;
        // started before the service: no request ever sees an iterator that has not begun
        if (m_host_list) {
            // copies the host's entries now (its factory runs init)
            inner.reset(new_py_iterator(nullptr, std::move(m_converter), false, false, nullptr, nullptr, nullptr,
                                        nullptr, 1, nullptr));
        } else {
            auto* lister = dynamic_cast<FileSystem::KIVListFs*>(m_lister_fs);
            if (!lister) LOG_ERROR_RETURN(EINVAL, -1, "the file system cannot list objects");
            inner.reset(new KivListIterator(lister, nullptr,
                                            {.bucket = m_bucket,
                                             .prefix = m_prefix,
                                             .fast = m_fast,
                                             .list_concurrency = m_list_concurrency,
                                             .list_worker = m_list_worker}));
            if (inner->init() != 0) {
                int e = errno ? errno : EIO;
                LOG_ERROR_RETURN(e, -1, "failed to start the listing ", ERRNO(e));
            }
        }
        m_server = std::make_unique<MPIteratorServer>(m_total, m_socket_path, std::move(inner), m_limits);
        if (m_server->start() < 0) {
            int e = errno ? errno : EIO;
            m_server.reset();
            errno = e;
            return -1;
        }
    }
    m_converter = nullptr;
    uint64_t rpc_timeout = m_limits.rpc_timeout_us;
    m_executor->run_and_wait([&] {
        m_work_pool = new WorkPool(unsigned(m_workers), INIT_EVENT_EPOLL, INIT_IO_NONE, 0);
        m_stub_pool = rpc::new_uds_stub_pool(m_socket_path.c_str(), rpc_timeout, rpc_timeout, rpc_timeout);
        if (!m_stub_pool) LOG_ERROR("failed to open uds");
        m_thread = thread_create(&MPIterator::listing_main, this, LISTING_STACK);
        if (m_thread) thread_set_joinable(m_thread);
    });
    if (!m_thread) LOG_ERROR_RETURN(ENOMEM, -1, "failed to start the listing thread");
    return 0;
}

IDataObject* MPIterator::next() {
    if (m_finished) return nullptr;
    if (forked()) {
        // the listing and the loads stayed in the parent, which hands out what they made
        m_finished = true;
        return new_error_dataobject("", ECANCELED, "iterator copied by fork");
    }
    ensure_runtime_thread();
    for (;;) {
        m_host_waiting = true;
        IDataObject* obj = m_queue.receive();
        m_host_waiting = false;
        if (is_end_marker(obj)) {
            m_finished = true;
            delete obj;
            return nullptr;
        }
        if (obj->size >= 0) {
            m_list_count++;
            return obj;
        }
        int e = int(-obj->size);
        // whole-listing failures (empty key) always reach the host; an object
        // that vanished after it was listed is skipped
        if (e != ENOENT || obj->key.empty() || obj->label == "failed to list objects") return obj;
        char buf[128];
        LOG_ERROR("failed to get next object, key: ", obj->key, ", err: ", strerror_r(e, buf, sizeof(buf)),
                  ", msg: ", obj->label);
        delete obj;
    }
}

void MPIterator::push(IDataObject*) { LOG_ERROR("push not supported for MPIterator"); }

MPIterator::~MPIterator() {
    int32_t id = m_id;
    LOG_INFO("destruct iterator, bucket: ", m_bucket, ", prefix: ", m_prefix, ", pid: ", getpid(), " ", VALUE(id));
    if (forked()) {
        // nothing here to stop or join, and the parent still serves and unlinks:
        // the threads' objects and the queued ones (their pool is the parent's) are left alone
        while (m_queue.pop()) {
        }
        (void)m_server.release();
        LOG_INFO("destruct iterator done (forked copy) ", VALUE(m_pid));
        return;
    }
    m_stop = true;
    if (m_allocator) m_allocator->stop();
    if (m_executor) {
        m_executor->run_and_wait([this] {
            if (m_stub_pool) {
                // a call still waiting for its answer ends now
                if (rpc::Stub* stub = m_stub_pool->acquire(stub_key())) {
                    stub->get_stream()->shutdown(SHUT_RDWR);
                    m_stub_pool->put_stub(stub_key(), true);
                }
            }
            if (m_thread) thread_join(m_thread);
            m_thread = nullptr;
            delete m_stub_pool;
            m_stub_pool = nullptr;
            // loads already submitted finish first
            delete m_work_pool;
            m_work_pool = nullptr;
        });
        delete m_executor;
        m_executor = nullptr;
    }
    m_queue.clear_queue();
    if (m_server) linger(std::move(m_server));
    uint64_t list_count = m_list_count, rpc_count = m_rpc_count;
    LOG_INFO("destruct iterator done ", VALUE(list_count), VALUE(rpc_count));
}

static IDataObjectIterator* start(MPIterator* it) {
    if (it->init() != 0) {
        int e = errno ? errno : EIO;
        delete it;
        LOG_ERROR_RETURN(e, nullptr, "failed to init iterator ", ERRNO(e));
    }
    return it;
}

IDataObjectIterator* new_mp_iterator(const std::string& socket_path, fs::IExecForwardFS* fs,
                                     const std::string& bucket, const std::string& prefix, int32_t id, int32_t total,
                                     uint64_t buffer_size, int32_t concurrency, int32_t workers, bool fast,
                                     int32_t list_concurrency, int32_t list_worker, const MPLimits& limits) {
    LOG_INFO("construct iterator, bucket: ", bucket, ", prefix: ", prefix, ", pid: ", getpid());
    return start(new MPIterator(socket_path, fs, bucket, prefix, nullptr, false, id, total, buffer_size, concurrency,
                                workers, fast, list_concurrency, list_worker, limits));
}

IDataObjectIterator* new_mp_iterator(const std::string& socket_path, fs::IExecForwardFS* fs,
                                     ListConverter converter, int32_t id, int32_t total, uint64_t buffer_size,
                                     int32_t concurrency, int32_t workers, const MPLimits& limits) {
    return start(new MPIterator(socket_path, fs, "", "", std::move(converter), true, id, total, buffer_size,
                                concurrency, workers, false, 16, 1, limits));
}
