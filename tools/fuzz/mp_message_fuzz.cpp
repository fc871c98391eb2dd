// libFuzzer target over the shared listing's message bodies. The first byte
// picks the side:
// - even: the input is a response body for a client; whatever parses must
//   encode back to the same bytes;
// - odd: the input (after a second byte whose low bit fails the send) is a
//   request body for the service, whose answer must parse; across inputs the
//   service must never send one object twice, and once its listing is used
//   up every object must have been sent exactly once.
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "iterator/mp_iterator.h"
#include "iterator/py_list_iterator.h"
#include "zentho/common/logger.h"
#include "zentho/thread/thread.h"

using namespace zentho;
using namespace mp_message;

namespace {

constexpr int ENTRIES = 40;

std::vector<ListEntry> listing() {
    std::vector<ListEntry> e;
    for (int i = 0; i < ENTRIES; ++i) e.push_back(ListEntry{"kiv://b/k" + std::to_string(i), i + 1, "", 0});
    e.push_back(ListEntry{"kiv://b/long-label", 5, std::string(MAX_FIELD + 1, 'l'), 0});
    e.push_back(ListEntry{"kiv://b/broken", -5, "listing broke", 0});
    return e;
}

struct Service {
    MPIteratorServer* server = nullptr;
    std::set<std::string> sent;
    bool fail_send = false;

    void renew() {
        delete server;
        sent.clear();
        // the key of a zero-filled job: inputs meet it as often as any other
        server = new MPIteratorServer(
            MPServiceOptions{4, "", JobKey{}, MPLimits{}},
            std::unique_ptr<IDataObjectIterator>(new_py_iterator({.converter = [] { return listing(); }})));
    }
    static int send(void* ctx, iovector* response) {
        auto* self = static_cast<Service*>(ctx);
        std::string body(response->sum(), '\0');
        response->view().gather_to(body.data(), body.size());
        std::vector<Record> recs;
        if (decode_response(body.data(), body.size(), &recs) < 0) __builtin_trap();
        if (self->fail_send) {
            errno = EPIPE;
            return -1;
        }
        for (auto& r : recs)
            if (!self->sent.insert(r.key).second) __builtin_trap();  // handed out twice
        return 0;
    }
};

void client_side(const uint8_t* d, size_t n) {
    std::vector<Record> recs;
    int32_t status = 0;
    if (decode_response(reinterpret_cast<const char*>(d), n, &recs, &status) < 0) return;
    std::string again = encode_response(recs, status);
    if (again.size() != n || memcmp(again.data(), d, n) != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Service* svc = [] {
        default_logger.m_level = ALOG_FATAL + 1;
        init(INIT_EVENT_NONE);
        auto* s = new Service;
        s->renew();
        return s;
    }();
    if (size < 1) return 0;
    if ((data[0] & 1) == 0) {
        client_side(data + 1, size - 1);
        return 0;
    }
    if (size < 2) return 0;
    svc->fail_send = data[1] & 1;
    iovector req;
    req.push_back({const_cast<uint8_t*>(data + 2), size - 2});
    MPIteratorServer::rpc_handler(svc->server, &req, rpc::Skeleton::ResponseSender{svc, &Service::send}, nullptr);
    if (svc->server->used_up()) {
        // used up: every object went out exactly once
        if (svc->sent.size() != size_t(ENTRIES + 2)) __builtin_trap();
        svc->renew();
    }
    return 0;
}
