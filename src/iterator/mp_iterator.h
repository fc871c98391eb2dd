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
// capped, and a client id outside [0, total) is refused.

#include <sys/types.h>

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
constexpr size_t REQUEST_SIZE = 8;   // client_id, count (int32 each)
constexpr size_t TRAILER_SIZE = 24;  // count (int32), padding, 8 unread bytes, area size (uint64)
constexpr int32_t CLIENT_BATCH = 4;  // what a client asks for
constexpr int32_t MAX_BATCH = 16;    // what the service hands out at most per call
// Longest key or label a record carries: a batch stays far below the stub's
// response limit, whatever the host put into its list.
constexpr uint32_t MAX_FIELD = 1u << 20;

struct Request {
    int32_t client_id = 0;
    int32_t count = 0;
};

struct Record {
    std::string key;
    int64_t size = 0;  // negative: -errno of an error object
    std::string label;
};

void encode_request(const Request& req, char out[REQUEST_SIZE]);
// From the last REQUEST_SIZE bytes of the body; -1/EINVAL for a shorter body.
int decode_request(const zentho::iovector_view& body, Request* out);

// The record area (records, then one zero byte) followed by the trailer.
// Fields longer than MAX_FIELD are the caller's to avoid.
std::string encode_response(const std::vector<Record>& records);
// Parses a whole response body; 0, or -1/EINVAL for anything malformed
// (records are then left empty). A count above MAX_BATCH, lengths that do not
// fit what is left, a size that reads as an errno out of range, or bytes left
// over are malformed.
int decode_response(const char* body, size_t len, std::vector<Record>* records);

}  // namespace mp_message

// Time limits; the defaults are the production values, tests shorten them.
struct MPLimits {
    // Connect attempts, 10 ms apart, before a client gives up on a service
    // that does not listen yet.
    int32_t connect_attempts = 200;
    // How long the service, once the listing is done, waits for connected
    // clients that were not yet told the end (µs).
    uint64_t close_wait_us = 300ull * 1000 * 1000;
    // Stub expiry, connect timeout and per-call I/O limit of a client (µs).
    uint64_t rpc_timeout_us = 30ull * 1000 * 1000;
    // I/O limit on an accepted connection once a request has begun (µs).
    uint64_t serve_io_timeout_us = 30ull * 1000 * 1000;
};

// The listing service of process 0. Created, used and destroyed through
// MPIterator; exposed for tests.
struct MPIteratorServer {
    MPIteratorServer(int32_t total, std::string socket_path, std::unique_ptr<IDataObjectIterator> inner,
                     const MPLimits& limits);
    ~MPIteratorServer();
    MPIteratorServer(const MPIteratorServer&) = delete;
    MPIteratorServer& operator=(const MPIteratorServer&) = delete;

    // Binds, listens and starts accepting on the service executor; 0 or -1
    // with errno (EADDRINUSE when another live service holds the path).
    int start();

    static int rpc_handler(void* obj, zentho::iovector* request, zentho::rpc::Skeleton::ResponseSender sender,
                           zentho::fs::IStream* stream);

    int32_t total;
    std::atomic<int32_t> served_clients{0};
    std::vector<bool> served_bits;  // by client id
    // Clients that received an empty batch after the end: they never call again.
    std::atomic<int32_t> ended_clients{0};
    std::vector<bool> ended_bits;
    std::unique_ptr<IDataObjectIterator> inner;
    std::string socket_path;
    bool list_done = false;
    // Objects of batches whose response could not be sent; handed out before
    // anything else, even after the inner iterator ended.
    std::deque<IDataObject*> returned;
    zentho::Mutex mutex;  // inner, list_done, returned, the bits
    zentho::rpc::Skeleton* skeleton = nullptr;
    zentho::rpc::UDSServer* server = nullptr;
    zentho::Executor* executor = nullptr;
    std::atomic<int32_t> connections{0};
    std::atomic<uint64_t> list_success_count{0};
    std::atomic<uint64_t> list_failure_count{0};
    MPLimits limits;
    pid_t pid;

private:
    int take_batch(const mp_message::Request& req, std::vector<IDataObject*>* batch);
    // On the service executor: no new connections; the path goes if still ours.
    void close_listener();
    void close_listener_once_all_ended();
    bool listener_closed = false;
};

class MPIterator : public IDataObjectIterator {
public:
    MPIterator(std::string socket_path, zentho::fs::IExecForwardFS* fs, std::string bucket, std::string prefix,
               ListConverter converter, bool host_list, int32_t id, int32_t total, uint64_t buffer_size,
               int32_t concurrency, int32_t workers, bool fast, int32_t list_concurrency, int32_t list_worker,
               const MPLimits& limits);
    ~MPIterator() override;

    int init() override;
    IDataObject* next() override;
    void push(IDataObject* object) override;

    uint64_t list_count() const { return m_list_count; }
    uint64_t rpc_count() const { return m_rpc_count.load(); }
    MPIteratorServer* server() const { return m_server.get(); }
    const std::string& socket_path() const { return m_socket_path; }

private:
    struct Load;
    static void* listing_main(void* arg);
    static void load_main(void* arg);
    void listing();
    int get_next_batch();
    // The whole response body, or -1 with errno.
    int call_rpc(const mp_message::Request& req, std::string* body);
    void wait_in_flight();
    // A buffer for the next load; null once stopped.
    IBuffer* take_buffer();
    bool forked() const { return m_pid != process_id(); }
    // Process 0 lets its service finish serving the other clients.
    void linger(std::unique_ptr<MPIteratorServer> server);

    std::string m_bucket, m_prefix;
    int32_t m_id, m_total;
    std::string m_socket_path;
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
    int32_t m_workers;
    bool m_fast;
    int32_t m_list_concurrency, m_list_worker;
    MPLimits m_limits;
    std::unique_ptr<MPIteratorServer> m_server;
    pid_t m_pid;
};

// Returns once every service that outlived its process-0 iterator in this
// process has finished (each within its own close wait).
void wait_for_lingering_listings();

// The bucket/prefix form. Null with errno (logged "failed to init iterator")
// when the iterator cannot be set up: in process 0 when the service cannot
// bind (another live service holds socket_path: EADDRINUSE) or listen.
IDataObjectIterator* new_mp_iterator(const std::string& socket_path, zentho::fs::IExecForwardFS* fs,
                                     const std::string& bucket, const std::string& prefix, int32_t id, int32_t total,
                                     uint64_t buffer_size, int32_t concurrency, int32_t workers, bool fast,
                                     int32_t list_concurrency, int32_t list_worker, const MPLimits& limits = {});
// The host-list form; the converter is called in process 0 only, during this
// call (other processes take their objects from process 0's list).
IDataObjectIterator* new_mp_iterator(const std::string& socket_path, zentho::fs::IExecForwardFS* fs,
                                     ListConverter converter, int32_t id, int32_t total, uint64_t buffer_size,
                                     int32_t concurrency, int32_t workers, const MPLimits& limits = {});
