#pragma once
// One listing shared by the worker processes of a job. The process with id 0
// runs the listing service: an inner iterator over the whole listing behind an
// RPC skeleton on a Unix socket, on its own executor thread "kiv-list-exec".
// Every process, id 0 included, runs a client that asks the service for small
// batches of descriptors, loads each object whole into a buffer of its own
// pool and queues it for the host. Each descriptor goes to exactly one client.
//
// Peers are not trusted: request and response bodies are checked in 64-bit
// arithmetic before anything is read from them, batch and field sizes are
// capped, and a client id outside [0, total) is refused. A client names its
// job by a key and its process; the service refuses another job's key, and a
// second process with a client id that one process already uses.

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "iterator/iterator.h"
#include "iterator/object_queue.h"
#include "iterator/process_id.h"
#include "iterator/py_list_iterator.h"
#include "zentho/common/iovector.h"
#include "zentho/fs/exec_fs.h"
#include "zentho/rpc/rpc.h"
#include "zentho/thread/sync.h"

namespace zentho {
class Executor;
class WorkPool;
struct Thread;
namespace rpc {
class UDSServer;
}
}  // namespace zentho
class MemAllocator;

// The message bodies of the one function the service offers. Little-endian.
namespace mp_message {

constexpr uint64_t LIST_FUNCTION = 0x0000000100006753ull;
// A request names its job by a key that only the job's processes know; the
// service refuses any other key.
constexpr size_t JOB_KEY_SIZE = 16;
using JobKey = std::array<char, JOB_KEY_SIZE>;
constexpr size_t REQUEST_SIZE = JOB_KEY_SIZE + 12;  // job key, client_id, count, process (int32 each)
constexpr size_t TRAILER_SIZE = 16;                 // count (int32), status (int32), area size (uint64)
constexpr int32_t CLIENT_BATCH = 4;  // what a client asks for
constexpr int32_t MAX_BATCH = 16;    // what the service hands out at most per call
constexpr int64_t MAX_ERRNO = 4095;
// Longest key or label a record carries: a batch stays far below the stub's
// response limit, whatever the host put into its list.
constexpr uint32_t MAX_FIELD = 1u << 20;

struct Request {
    JobKey job_key{};
    int32_t client_id = 0;
    int32_t count = 0;
    // The caller's process id: a client id is one process's, the first to use it.
    int32_t process = 0;
};

struct Record {
    std::string key;
    int64_t size = 0;  // negative: -errno of an error object
    std::string label;
};

void encode_request(const Request& req, char out[REQUEST_SIZE]);
// From the last REQUEST_SIZE bytes of the body; -1/EINVAL for a shorter body.
int decode_request(const zentho::iovector_view& body, Request* out);

// The record area (records, then one zero byte) followed by the trailer. A
// status other than 0 (an errno: the service refused the call) goes without
// records. Fields longer than MAX_FIELD are the caller's to avoid.
std::string encode_response(const std::vector<Record>& records, int32_t status = 0);
// Parses a whole response body; 0, or -1/EINVAL for anything malformed
// (records are then left empty). A count above MAX_BATCH, lengths that do not
// fit what is left, a size or status that reads as an errno out of range,
// records beside a status, or bytes left over are malformed. *status gets the
// service's status when asked for.
int decode_response(const char* body, size_t len, std::vector<Record>* records, int32_t* status = nullptr);

}  // namespace mp_message

// Limits of the shared listing; the defaults are the production values, tests
// shorten them.
struct MPLimits {
    // Connect attempts, 10 ms apart, before a client gives up on a service
    // that does not listen yet.
    int32_t connect_attempts = 200;
    // How long the service, once the listing is done, keeps serving clients
    // that were not yet told the end: those connected, and while process 0's
    // job goes on, those that have not come yet (a late worker) (µs).
    uint64_t close_wait_us = 300ull * 1000 * 1000;
    // Stub expiry, connect timeout and per-call I/O limit of a client (µs).
    uint64_t rpc_timeout_us = 30ull * 1000 * 1000;
    // I/O limit on an accepted connection once a request has begun (µs).
    uint64_t serve_io_timeout_us = 30ull * 1000 * 1000;
    // Requests of one connection the service handles at once; a client has
    // one call in flight, more are a misbehaving peer's.
    uint32_t calls_per_connection = 4;
};

struct MPServiceOptions {
    int32_t total = 1;
    std::string socket_path;
    mp_message::JobKey job_key{};
    MPLimits limits;
};

// The listing service of process 0. Created, used and destroyed through
// MPIterator; tests and the fuzzer drive it directly.
//
// Threads: its state is used by coroutines of one vCPU only (the service
// executor's once started: the accept loop, one serve coroutine per
// connection and the handler coroutines; before that, the one thread that
// calls rpc_handler directly), so it needs no lock of its own, except that a
// batch is assembled under the mutex, whose holder may wait for the inner
// iterator. The accessors below are safe from any thread; the destructor runs
// on any thread but not on the service's vCPU.
class MPIteratorServer {
public:
    MPIteratorServer(MPServiceOptions options, std::unique_ptr<IDataObjectIterator> inner);
    ~MPIteratorServer();
    MPIteratorServer(const MPIteratorServer&) = delete;
    MPIteratorServer& operator=(const MPIteratorServer&) = delete;

    // Binds, listens and starts accepting on the service executor; 0 or -1
    // with errno (EADDRINUSE when another live service holds the path).
    int start();

    static int rpc_handler(void* obj, zentho::iovector* request, zentho::rpc::Skeleton::ResponseSender sender,
                           zentho::fs::IStream* stream);

    uint64_t list_success_count() const { return m_success.load(); }
    uint64_t list_failure_count() const { return m_failure.load(); }
    int32_t total() const { return m_options.total; }
    // Clients that received an empty batch after the end: they never call again.
    bool all_told_the_end() const { return m_ended.load() >= m_options.total; }
    // Every object went out and arrived; only on the service's vCPU.
    bool used_up() const { return m_list_done && m_returned.empty() && m_batches_out == 0; }
    // Once the listing is done, destruction waits (within the close wait) for
    // the clients still connected; after this call also for those that have
    // not come yet, until *job_ends is set.
    void wait_for_late_clients(const std::atomic<bool>* job_ends) { m_job_ends = job_ends; }

private:
    // A batch for req: objects that came back first, then the inner
    // iterator's. 1 when the empty batch tells the end.
    int take_batch(const mp_message::Request& req, std::vector<IDataObject*>* batch);
    // A batch whose response was sent (0) or not (-1): the latter's objects
    // go to the next caller.
    void settle_batch(std::vector<IDataObject*>& batch, int sent);
    void told_the_end(int32_t client_id);
    // On the service executor: no new connections; the path goes if still ours.
    void close_listener();
    static int on_accept(void* ctx, zentho::fs::IStream*);
    static int on_close(void* ctx, zentho::fs::IStream*);

    MPServiceOptions m_options;
    std::unique_ptr<IDataObjectIterator> m_inner;
    bool m_list_done = false;
    // Objects of batches whose response could not be sent; handed out before
    // anything else, even after the inner iterator ended.
    std::deque<IDataObject*> m_returned;
    // Batches taken whose send has not finished: until they are settled the
    // end is not told, since a failed send gives its objects back.
    int32_t m_batches_out = 0;
    zentho::Mutex m_mutex;                 // m_inner, m_list_done, m_returned, m_batches_out
    zentho::ConditionVariable m_settled;  // a batch was settled
    std::vector<bool> m_ended_bits;        // by client id
    std::vector<int32_t> m_claims;         // by client id: the process that uses it, 0 before
    std::atomic<int32_t> m_ended{0};
    zentho::rpc::Skeleton* m_skeleton = nullptr;
    zentho::rpc::UDSServer* m_server = nullptr;
    zentho::Executor* m_executor = nullptr;
    bool m_listener_closed = false;
    const std::atomic<bool>* m_job_ends = nullptr;
    std::atomic<int32_t> m_connections{0};
    std::atomic<uint64_t> m_success{0};
    std::atomic<uint64_t> m_failure{0};
    pid_t m_pid;
};

struct MPIteratorOptions {
    std::string socket_path;
    // Sent with every request; process 0's service serves this key only.
    mp_message::JobKey job_key{};
    int32_t id = 0;
    int32_t total = 1;
    // Prefetch pool: max(concurrency, buffer_size / 16 MiB) buffers of 16 MiB,
    // loaded by `workers` vCPUs.
    uint64_t buffer_size = 0;
    int32_t concurrency = 1;
    int32_t workers = 1;
    // The service's listing (bucket/prefix form).
    bool fast_list = false;
    int32_t list_concurrency = 16;
    int32_t list_workers = 1;
    MPLimits limits;
};

class MPIterator : public IDataObjectIterator {
public:
    MPIterator(zentho::fs::IExecForwardFS* fs, std::string bucket, std::string prefix, ListConverter converter,
               bool host_list, MPIteratorOptions options);
    ~MPIterator() override;

    int init() override;
    IDataObject* next() override;
    void push(IDataObject* object) override;

    uint64_t list_count() const { return m_list_count; }
    uint64_t rpc_count() const { return m_rpc_count.load(); }
    MPIteratorServer* server() const { return m_server.get(); }
    const std::string& socket_path() const { return m_options.socket_path; }

private:
    struct Load;
    static void* listing_main(void* arg);
    static void load_main(void* arg);
    void listing();
    // The count of records received (0: the end), or -1 with errno; *refused
    // when the service serves another job.
    int get_next_batch(bool* refused);
    // The whole response body, or -1 with errno.
    int call_rpc(const mp_message::Request& req, std::string* body);
    void wait_in_flight();
    // A buffer for the next load; null once stopped.
    IBuffer* take_buffer();
    bool forked() const { return m_pid != process_id(); }
    // Process 0 lets its service finish serving the other clients.
    void linger(std::unique_ptr<MPIteratorServer> server);

    std::string m_bucket, m_prefix;
    MPIteratorOptions m_options;
    zentho::fs::IExecForwardFS* m_fs;
    zentho::fs::IFileSystem* m_lister_fs = nullptr;
    zentho::Executor* m_executor = nullptr;
    zentho::WorkPool* m_work_pool = nullptr;
    zentho::rpc::StubPool* m_stub_pool = nullptr;
    ObjectQueue m_queue;
    bool m_host_list;
    ListConverter m_converter;
    MemAllocator* m_allocator = nullptr;
    bool m_finished = false;
    std::atomic<bool> m_stop{false};
    bool m_connected_once = false;
    std::atomic<int32_t> m_in_flight{0};
    std::atomic<bool> m_host_waiting{false};
    uint64_t m_list_count = 0;
    std::atomic<uint64_t> m_rpc_count{0};
    zentho::Thread* m_thread = nullptr;
    std::unique_ptr<MPIteratorServer> m_server;
    pid_t m_pid;
};

// Returns once every service that outlived its process-0 iterator in this
// process has finished, each within its own close wait; with an owner (the
// file system of a dataset that goes), only those that list with it, and they
// wait only for clients that are connected. A process that exits (no owner)
// still serves the clients that have not come yet: a DataLoader lets worker 0
// go once its share is done, while a worker started late is on its way.
void wait_for_lingering_listings(const void* owner = nullptr);

// The bucket/prefix form. Null with errno (logged "failed to init iterator")
// when the iterator cannot be set up: in process 0 when the service cannot
// bind (another live service holds socket_path: EADDRINUSE) or listen.
IDataObjectIterator* new_mp_iterator(zentho::fs::IExecForwardFS* fs, const std::string& bucket,
                                     const std::string& prefix, const MPIteratorOptions& options);
// The host-list form; the converter is called in process 0 only, during this
// call (other processes take their objects from process 0's list).
IDataObjectIterator* new_mp_iterator(zentho::fs::IExecForwardFS* fs, ListConverter converter,
                                     const MPIteratorOptions& options);
