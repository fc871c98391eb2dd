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
constexpr uint64_t CLOSE_POLL_US = 10000;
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

// What the host learns when the service refused this process.
const char* refusal_text(int status) {
    return status == EEXIST ? "refused by the shared listing: another process has this id (the same job started twice?)"
                            : "refused by the shared listing of another job";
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
    memcpy(out, req.job_key.data(), JOB_KEY_SIZE);
    uint32_t a = htole32(uint32_t(req.client_id)), b = htole32(uint32_t(req.count)),
             c = htole32(uint32_t(req.process));
    memcpy(out + JOB_KEY_SIZE, &a, 4);
    memcpy(out + JOB_KEY_SIZE + 4, &b, 4);
    memcpy(out + JOB_KEY_SIZE + 8, &c, 4);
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
    memcpy(out->job_key.data(), buf, JOB_KEY_SIZE);
    out->client_id = get32(buf + JOB_KEY_SIZE);
    out->process = get32(buf + JOB_KEY_SIZE + 8);
    out->count = get32(buf + JOB_KEY_SIZE + 4);
    return 0;
}

std::string encode_response(const std::vector<Record>& records, int32_t status) {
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
    put32(s, status);
    put64(s, int64_t(area));
    return s;
}

int decode_response(const char* body, size_t len, std::vector<Record>* records, int32_t* status) {
    records->clear();
    auto bad = [&] {
        records->clear();
        errno = EINVAL;
        return -1;
    };
    if (len < TRAILER_SIZE) return bad();
    const char* trailer = body + len - TRAILER_SIZE;
    int32_t count = get32(trailer);
    int32_t st = get32(trailer + 4);
    uint64_t area = uint64_t(get64(trailer + 8));
    if (count < 0 || count > MAX_BATCH) return bad();
    if (st < 0 || st > MAX_ERRNO || (st != 0 && count != 0)) return bad();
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
    if (status) *status = st;
    return 0;
}

}  // namespace mp_message

using namespace mp_message;

// ---- service ----------------------------------------------------------------------

namespace {
// Services that outlived their process-0 iterator (see below), one slot
// each: its owner (the file system of the dataset it lists with) and a flag
// that tells it that the owner's job ends. A slot is taken while its word
// holds this process's id with the busy bit, so that a forked child, which
// has none of the parent's threads, sees its parent's slots as free.
struct LingerSlot {
    std::atomic<uint64_t> word{0};  // pid << 1 | busy
    std::atomic<const void*> owner{nullptr};
    std::atomic<bool> hurry{false};
};
constexpr size_t LINGER_SLOTS = 64;
LingerSlot g_linger[LINGER_SLOTS];

uint64_t busy_word() { return uint64_t(uint32_t(process_id())) << 1 | 1; }

LingerSlot* take_linger_slot(const void* owner) {
    for (auto& slot : g_linger) {
        uint64_t w = slot.word.load();
        if (w == busy_word() || !slot.word.compare_exchange_strong(w, busy_word())) continue;
        slot.owner = owner;
        slot.hurry = false;
        return &slot;
    }
    return nullptr;
}
}  // namespace

MPIteratorServer::MPIteratorServer(MPServiceOptions options, std::unique_ptr<IDataObjectIterator> inner)
    : m_options(std::move(options)), m_inner(std::move(inner)), m_pid(process_id()) {
    if (m_options.total < 1) m_options.total = 1;
    m_ended_bits.assign(size_t(m_options.total), false);
    m_claims.assign(size_t(m_options.total), 0);
}

int MPIteratorServer::on_accept(void* ctx, fs::IStream*) {
    static_cast<MPIteratorServer*>(ctx)->m_connections.fetch_add(1);
    return 0;
}
int MPIteratorServer::on_close(void* ctx, fs::IStream*) {
    static_cast<MPIteratorServer*>(ctx)->m_connections.fetch_sub(1);
    return 0;
}

int MPIteratorServer::start() {
    m_executor = new Executor();
    return m_executor->run_and_wait([this]() -> int {
        pthread_setname_np(pthread_self(), "kiv-list-exec");
        LOG_INFO("list exec pid: ", getpid());
        const MPLimits& limits = m_options.limits;
        m_skeleton = rpc::new_skeleton(128);
        m_skeleton->set_limits(REQUEST_LIMIT, limits.serve_io_timeout_us, limits.calls_per_connection);
        m_skeleton->add_function(LIST_FUNCTION, this, &MPIteratorServer::rpc_handler);
        m_skeleton->set_accept_notify(&on_accept, this);
        m_skeleton->set_close_notify(&on_close, this);
        // refuses a path where a live service listens: two listings never share one
        m_server = rpc::new_uds_rpc_server(m_options.socket_path.c_str(), m_skeleton, 1024);
        return m_server ? 0 : -1;
    });
}

int MPIteratorServer::take_batch(const Request& req, std::vector<IDataObject*>* batch) {
    MutexGuard guard(m_mutex);
    if (req.count <= 0) return 0;
    size_t want = size_t(req.count < MAX_BATCH ? req.count : MAX_BATCH);
    for (;;) {
        // what a failed send gave back goes first, whatever the inner iterator says
        while (batch->size() < want && !m_returned.empty()) {
            batch->push_back(m_returned.front());
            m_returned.pop_front();
        }
        while (batch->size() < want && !m_list_done) {
            IDataObject* obj = m_inner->next();
            if (!obj) {
                m_list_done = true;
                LOG_INFO("server list done");
                break;
            }
            batch->push_back(obj);
            if (obj->size < 0) {
                LOG_ERROR("server list exit with exception");
                m_list_done = true;
            }
        }
        if (!batch->empty()) {
            m_batches_out++;
            return 0;
        }
        // nothing left unless a batch still out comes back: only then is this the end
        if (m_batches_out == 0) return 1;
        m_settled.wait(m_mutex);
    }
}

void MPIteratorServer::settle_batch(std::vector<IDataObject*>& batch, int sent) {
    if (batch.empty()) return;
    {
        MutexGuard guard(m_mutex);
        m_batches_out--;
        if (sent < 0)
            for (auto it = batch.rbegin(); it != batch.rend(); ++it) m_returned.push_front(*it);
        m_settled.notify_all();
    }
    if (sent == 0)
        for (IDataObject* o : batch) delete o;
    batch.clear();
}

void MPIteratorServer::close_listener() {
    // closing yields (it joins the accept loop): a second caller must not start over
    if (!m_server || m_listener_closed) return;
    m_listener_closed = true;
    m_server->close_listener();
}

void MPIteratorServer::told_the_end(int32_t client_id) {
    size_t id = size_t(client_id);
    if (m_ended_bits[id]) return;
    m_ended_bits[id] = true;
    // every client was told the end and never calls again: the path is free
    // for the next listing at once, even while process 0 keeps this one
    if (m_ended.fetch_add(1) + 1 >= m_options.total) close_listener();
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
    int32_t count = req.count, client_id = req.client_id, total = self->m_options.total;
    LOG_DEBUG("list next batch ", VALUE(count), VALUE(client_id));
    auto refuse_with = [&](int32_t status) {
        std::string refusal = encode_response({}, status);
        iovector response(4, 2);
        response.push_back({refusal.data(), refusal.size()});
        sender(&response);
        refuse(stream);
        errno = status;
        return -1;
    };
    const std::string& socket_path = self->m_options.socket_path;
    if (req.job_key != self->m_options.job_key) {
        // another job's process found this path: it must not take this job's objects
        refuse_with(EACCES);
        LOG_ERROR_RETURN(EACCES, -1, "refused a client of another job ", VALUE(client_id), VALUE(socket_path));
    }
    if (client_id < 0 || client_id >= total) {
        refuse(stream);
        LOG_ERROR_RETURN(EINVAL, -1, "rpc data error: client id out of range ", VALUE(client_id), VALUE(total));
    }
    int32_t& claim = self->m_claims[size_t(client_id)];
    if (claim == 0) claim = req.process;
    if (claim != req.process) {
        // two processes with one id: a start of the job that found the same
        // name and key (its launcher shares this one's parent) would take
        // objects of this one's; whichever came second learns it loudly
        int32_t process = req.process, first = claim;
        refuse_with(EEXIST);
        LOG_ERROR_RETURN(EEXIST, -1, "refused a second process with one client id ", VALUE(client_id),
                         VALUE(process), VALUE(first), VALUE(socket_path));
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
    int e = errno;
    uint64_t n = batch.size();
    self->settle_batch(batch, r < 0 ? -1 : 0);
    if (r < 0) {
        self->m_failure += n;
        LOG_ERROR("send rpc response failed ", ERRNO(e));
        errno = e;
        return r;
    }
    self->m_success += n;
    if (tells_end) self->told_the_end(client_id);
    return r;
}

MPIteratorServer::~MPIteratorServer() {
    LOG_INFO("destruct MPIteratorServer");
    if (process_id() != m_pid) {
        // a copy made by fork: the executor's thread, and the socket, are the parent's
        LOG_INFO("destruct MPIteratorServer in a forked child: left to the parent ", VALUE(m_pid));
        (void)m_inner.release();
        m_returned.clear();
        return;
    }
    int32_t total = m_options.total;
    if (m_executor) {
        m_executor->run_and_wait([this, total] {
            bool done;
            {
                MutexGuard guard(m_mutex);
                done = m_list_done;
            }
            if (done && m_server) {
                // a worker may come late (one that imports its libraries for
                // seconds): it is served while this job goes on
                Timeout limit(m_options.limits.close_wait_us);
                auto late_ones_may_come = [this] { return m_job_ends && !m_job_ends->load(); };
                while (m_ended.load() < total && !limit.expired() &&
                       (m_connections.load() > 0 || late_ones_may_come()))
                    thread_usleep(Timeout(CLOSE_POLL_US));
            }
            // a process that starts the next listing must not reach this one
            close_listener();
            if (m_server && m_ended.load() < total) {
                std::string ids;
                for (int32_t i = 0; i < total; ++i) {
                    if (m_ended_bits[size_t(i)]) continue;
                    if (!ids.empty()) ids += ',';
                    ids += std::to_string(i);
                }
                int32_t open = m_connections.load();
                const std::string& socket_path = m_options.socket_path;
                LOG_WARN("listing service closes before every client was told the end ", VALUE(done),
                         VALUE(socket_path), VALUE(open), " unfinished client ids: ", ids);
            }
            if (m_skeleton) {
                m_skeleton->shutdown(true);
                delete m_skeleton;
                m_skeleton = nullptr;
            }
            delete m_server;
            m_server = nullptr;
        });
        delete m_executor;
        m_executor = nullptr;
    }
    m_inner.reset();
    for (IDataObject* o : m_returned) delete o;
    m_returned.clear();
    bool list_done = m_list_done;
    uint64_t list_failure_count = m_failure, list_success_count = m_success;
    LOG_INFO("destruct MPIteratorServer done ", VALUE(list_done), VALUE(list_failure_count),
             VALUE(list_success_count));
}

// ---- lingering services ---------------------------------------------------------
//
// Process 0's host must not wait in its iterator's destruction for the other
// clients to be told the end: a DataLoader that hands out its workers' items
// in turn waits for worker 0 before it asks the others for more, and a client
// whose buffers are all held by its host cannot ask for the end. The service
// therefore finishes on a thread of its own; what it uses of the dataset stays
// until `wait_for_lingering_listings` (the dataset's destruction, process exit).

void wait_for_lingering_listings(const void* owner) {
    bool logged = false;
    for (;;) {
        bool pending = false;
        for (auto& slot : g_linger) {
            if (slot.word.load() != busy_word() || (owner && slot.owner.load() != owner)) continue;
            // its dataset goes: the service waits only for connected clients
            if (owner) slot.hurry = true;
            pending = true;
        }
        if (!pending) return;
        if (!logged) LOG_INFO("waiting for listing services whose clients were not all told the end");
        logged = true;
        sleep_us(CLOSE_POLL_US);
    }
}

void MPIterator::linger(std::unique_ptr<MPIteratorServer> server) {
    if (server->all_told_the_end()) {
        server.reset();  // nobody left to serve: nothing to wait for
        return;
    }
    static std::once_flag at_exit;
    std::call_once(at_exit, [] { std::atexit([] { wait_for_lingering_listings(); }); });
    LingerSlot* slot = take_linger_slot(m_fs);
    const std::string& socket_path = m_options.socket_path;
    if (!slot) {
        // too many at once: the host waits for the connected ones, as it would have anyway
        LOG_WARN("too many listing services finishing at once, waiting here ", VALUE(socket_path));
        server.reset();
        return;
    }
    server->wait_for_late_clients(&slot->hurry);
    LOG_INFO("listing service finishes in the background ", VALUE(socket_path));
    MPIteratorServer* s = server.get();
    try {
        std::thread([s, slot] {
            delete s;
            slot->word = 0;
        }).detach();
        (void)server.release();
    } catch (const std::system_error&) {
        // no thread to spare: the host waits, as it would have anyway
        slot->hurry = true;
        server.reset();
        slot->word = 0;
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

MPIterator::MPIterator(fs::IExecForwardFS* fs, std::string bucket, std::string prefix, ListConverter converter,
                       bool host_list, MPIteratorOptions options)
    : m_bucket(std::move(bucket)),
      m_prefix(std::move(prefix)),
      m_options(std::move(options)),
      m_fs(fs),
      m_host_list(host_list),
      m_converter(std::move(converter)),
      m_pid(process_id()) {
    include_errors = false;
    if (m_options.workers < 1) m_options.workers = 1;
    int64_t count = int64_t(m_options.buffer_size / BUFFER_SIZE);
    if (count < m_options.concurrency) count = m_options.concurrency;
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
    if (obj->size == -ENOENT) {
        // gone since it was listed: skipped (an error listed as such reaches the host)
        char buf[128];
        LOG_ERROR("failed to get next object, key: ", obj->key, ", err: ", strerror_r(ENOENT, buf, sizeof(buf)),
                  ", msg: ", obj->label);
        delete obj;
    } else {
        it->m_queue.push(obj);
    }
    // the last touch of the iterator: the listing waits for this count
    it->m_in_flight.fetch_sub(1);
}

void MPIterator::wait_in_flight() {
    while (m_in_flight.load() > 0 && !m_stop) thread_usleep(Timeout(IN_FLIGHT_POLL_US));
}

void MPIterator::listing() {
    while (!m_stop) {
        bool refused = false;
        int r = get_next_batch(&refused);
        if (r == 0) break;
        if (r < 0) {
            int e = errno > 0 ? errno : EIO;
            // what was loaded comes first; then the host learns that its share ends short
            wait_in_flight();
            const char* label = refused ? refusal_text(e) : "iterator list exit for unexpected";
            LOG_ERROR(label, " ", ERRNO(e));
            if (!m_stop) m_queue.push(new_error_dataobject("", e, label));
            m_queue.push(new IteratorEndMarker());
            return;
        }
    }
    LOG_INFO("iterator list finished");
}

int MPIterator::call_rpc(const Request& req, std::string* body) {
    int connects = m_options.limits.connect_attempts, calls = CALL_RETRIES;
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

int MPIterator::get_next_batch(bool* refused) {
    std::string body;
    Request req{m_options.job_key, m_options.id, CLIENT_BATCH, int32_t(process_id())};
    if (call_rpc(req, &body) < 0) return -1;
    std::vector<Record> records;
    int32_t status = 0;
    if (decode_response(body.data(), body.size(), &records, &status) < 0) {
        size_t size = body.size();
        LOG_ERROR_RETURN(EINVAL, -1, "rpc data error ", VALUE(size));
    }
    if (status != 0) {
        *refused = true;
        const std::string& socket_path = m_options.socket_path;
        LOG_ERROR_RETURN(status, -1, "the shared listing refused this process: ", refusal_text(status), " ",
                         VALUE(socket_path), ERRNO(status));
    }
    uint64_t count = records.size();
    uint64_t rpc_count = m_rpc_count.fetch_add(count) + count;
    int32_t id = m_options.id;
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
    int32_t id = m_options.id, total = m_options.total;
    if (total <= 0 || id < 0 || id >= total) LOG_ERROR_RETURN(EINVAL, -1, "id out of range ", VALUE(id), VALUE(total));
    m_executor = new Executor();
    if (id == 0) {
        std::unique_ptr<IDataObjectIterator> inner;
        // started before the service: no request ever sees an iterator that has not begun
        if (m_host_list) {
            // copies the host's entries now (its factory runs init)
            inner.reset(new_py_iterator({.converter = std::move(m_converter)}));
        } else {
            auto* lister = dynamic_cast<FileSystem::KIVListFs*>(m_lister_fs);
            if (!lister) LOG_ERROR_RETURN(EINVAL, -1, "the file system cannot list objects");
            inner.reset(new KivListIterator(lister, nullptr,
                                            {.bucket = m_bucket,
                                             .prefix = m_prefix,
                                             .fast = m_options.fast_list,
                                             .list_concurrency = m_options.list_concurrency,
                                             .list_worker = m_options.list_workers}));
            if (inner->init() != 0) {
                int e = errno ? errno : EIO;
                LOG_ERROR_RETURN(e, -1, "failed to start the listing ", ERRNO(e));
            }
        }
        m_server = std::make_unique<MPIteratorServer>(
            MPServiceOptions{total, m_options.socket_path, m_options.job_key, m_options.limits}, std::move(inner));
        if (m_server->start() < 0) {
            int e = errno ? errno : EIO;
            m_server.reset();
            errno = e;
            return -1;
        }
    }
    m_converter = nullptr;
    uint64_t rpc_timeout = m_options.limits.rpc_timeout_us;
    int pool_errno = 0;
    m_executor->run_and_wait([&] {
        m_work_pool = new_work_pool(unsigned(m_options.workers), INIT_EVENT_EPOLL, INIT_IO_NONE, 0);
        if (!m_work_pool) {
            pool_errno = errno > 0 ? errno : EIO;
            return;
        }
        m_stub_pool =
            rpc::new_uds_stub_pool(m_options.socket_path.c_str(), rpc_timeout, rpc_timeout, rpc_timeout);
        if (!m_stub_pool) LOG_ERROR("failed to open uds");
        m_thread = thread_create(&MPIterator::listing_main, this, LISTING_STACK);
        if (m_thread) thread_set_joinable(m_thread);
    });
    if (pool_errno) LOG_ERROR_RETURN(pool_errno, -1, "failed to start the load workers");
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
    m_host_waiting = true;
    IDataObject* obj = m_queue.receive();
    m_host_waiting = false;
    if (is_end_marker(obj)) {
        m_finished = true;
        delete obj;
        return nullptr;
    }
    if (obj->size >= 0) m_list_count++;
    return obj;
}

void MPIterator::push(IDataObject*) { LOG_ERROR("push not supported for MPIterator"); }

MPIterator::~MPIterator() {
    int32_t id = m_options.id;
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

IDataObjectIterator* new_mp_iterator(fs::IExecForwardFS* fs, const std::string& bucket, const std::string& prefix,
                                     const MPIteratorOptions& options) {
    LOG_INFO("construct iterator, bucket: ", bucket, ", prefix: ", prefix, ", pid: ", getpid());
    return start(new MPIterator(fs, bucket, prefix, nullptr, false, options));
}

IDataObjectIterator* new_mp_iterator(fs::IExecForwardFS* fs, ListConverter converter,
                                     const MPIteratorOptions& options) {
    return start(new MPIterator(fs, "", "", std::move(converter), true, options));
}
