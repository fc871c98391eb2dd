#pragma once
// Calls that share one stream and complete in any order. Senders are
// serialised; whoever holds the completion mutex reads responses for every
// caller and hands each to its owner by tag. Any coroutine on any vCPU may
// issue and wait; a record lives on its caller's stack while it is registered.

#include <atomic>
#include <cstdint>
#include <unordered_map>

#include "zentho/common/iovector.h"
#include "zentho/thread/sync.h"
#include "zentho/thread/thread.h"

namespace zentho::rpc {

struct OooRecord;

struct OooSteps {
    void* ctx = nullptr;
    // Sends the call: 0, or negative with errno.
    int (*issue)(void* ctx, OooRecord* rec) = nullptr;
    // Reads the next response header for rec's caller and stores its tag in
    // *tag: 0, or negative with errno.
    int (*completion)(void* ctx, OooRecord* rec, uint64_t* tag) = nullptr;
    // Reads the body of the response whose header was read last into rec: its length, or negative.
    int (*collect)(void* ctx, OooRecord* rec) = nullptr;
    // The stream can no longer be framed (a body was left unread): make every later step fail.
    void (*abort)(void* ctx) = nullptr;
};

struct OooRecord {
    uint64_t tag = 0;  // the caller's own; never replaced by a received tag
    bool tag_supplied = false;
    OooSteps steps;
    Thread* thread = nullptr;
    std::atomic<bool> completed{false};
    int result = 0;
    Timeout deadline;
    uint64_t function = 0;
    iovector* request = nullptr;
    iovector* response = nullptr;
};

class OutOfOrderEngine {
public:
    OutOfOrderEngine() = default;
    // Refuses new calls and waits for the registered ones to leave.
    ~OutOfOrderEngine() { shutdown(); }
    OutOfOrderEngine(const OutOfOrderEngine&) = delete;
    OutOfOrderEngine& operator=(const OutOfOrderEngine&) = delete;

    // Registers rec and sends it: 0, or -1 with errno (ESHUTDOWN, EINVAL for a
    // supplied tag already in use, or the issue step's errno).
    int issue_operation(OooRecord& rec);
    // The collected result of rec (the body length), or negative with errno;
    // rec is unregistered on return.
    int wait_completion(OooRecord& rec);
    void shutdown();
    size_t pending();

private:
    void remove(OooRecord& rec);

    std::unordered_map<uint64_t, OooRecord*> m_map;
    SpinLock m_map_lock;  // m_map, and the hand-over of a collected record to its owner
    Mutex m_issue;
    Mutex m_completion;
    std::atomic<uint64_t> m_issuing{0};
    std::atomic<uint64_t> m_tag{0};
    std::atomic<bool> m_running{true};
};

}  // namespace zentho::rpc
