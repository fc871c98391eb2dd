// libFuzzer target over RPC framing: the input is played as a byte stream,
// once to a skeleton (as requests) and once to a stub (as responses to its
// calls). The first byte picks the read piece size, so frames are also met
// cut at odd boundaries.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "zentho/common/logger.h"
#include "zentho/rpc/rpc.h"
#include "zentho/thread/thread.h"

using namespace zentho;

namespace {

class FuzzStream : public fs::IStream {
public:
    FuzzStream(const uint8_t* d, size_t n, size_t piece) : m_d(d), m_n(n), m_piece(piece) {}
    ssize_t read(void* buf, size_t count) override {
        size_t done = 0;
        while (done < count && !m_shut) {
            size_t k = std::min({count - done, m_n - m_pos, m_piece});
            if (k == 0) break;
            memcpy((char*)buf + done, m_d + m_pos, k);
            m_pos += k;
            done += k;
        }
        return done;
    }
    ssize_t readv(const struct iovec* iov, int iovcnt) override {
        size_t total = 0;
        for (int i = 0; i < iovcnt; i++) {
            ssize_t r = read(iov[i].iov_base, iov[i].iov_len);
            total += r;
            if (size_t(r) < iov[i].iov_len) break;
        }
        return total;
    }
    ssize_t write(const void*, size_t n) override { return m_shut ? -1 : ssize_t(n); }
    ssize_t writev(const struct iovec* iov, int iovcnt) override {
        if (m_shut) return -1;
        size_t n = 0;
        for (int i = 0; i < iovcnt; i++) n += iov[i].iov_len;
        return n;
    }
    int shutdown(int) override {
        m_shut = true;
        return 0;
    }
    int close() override { return 0; }

private:
    const uint8_t* m_d;
    size_t m_n, m_pos = 0, m_piece;
    bool m_shut = false;
};

int echo(void*, iovector* req, rpc::Skeleton::ResponseSender send, fs::IStream*) {
    char buf[64];
    size_t n = req->view().gather_to(buf, sizeof(buf));
    iovector resp;
    resp.push_back({buf, n});
    return send(&resp);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static rpc::Skeleton* sk = [] {
        default_logger.m_level = ALOG_FATAL + 1;
        init(INIT_EVENT_NONE);
        auto* s = rpc::new_skeleton(8);
        s->add_function(1, nullptr, &echo);
        s->add_function(0x0000000100006753ull, nullptr, &echo);
        // two calls at once: pipelined frames also meet the wait for a free one
        s->set_limits(1 << 20, 1000000, 2);
        return s;
    }();
    if (size < 1) return 0;
    size_t piece = data[0] & 0x80 ? SIZE_MAX : 1 + data[0] % 64;
    {
        FuzzStream s(data + 1, size - 1, piece);
        sk->serve(&s);
    }
    {
        FuzzStream s(data + 1, size - 1, piece);
        rpc::Stub* stub = rpc::new_rpc_stub(&s, false, 1 << 20);
        for (int i = 0; i < 8; i++) {
            char small[16];
            uint64_t body = i;
            iovector req, resp;
            req.push_back({&body, 8});
            if (i & 1) resp.push_back({small, sizeof(small)});
            if (stub->do_call(1, &req, &resp, UINT64_MAX) < 0) break;
        }
        delete stub;
    }
    return 0;
}
