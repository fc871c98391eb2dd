// libFuzzer target over response parsing: status line, headers and body
// (length-delimited or chunked). The first input byte picks the recv piece
// size, so that every framing is also met cut at odd boundaries.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "zentho/common/logger.h"
#include "zentho/net/http/message.h"

using namespace zentho;
using namespace zentho::net;

namespace {

// Serves the fuzz input as a socket whose receives return at most m_piece bytes each; sends and
// writes accept their data without keeping it.
class FuzzStream : public ISocketStream {
public:
    FuzzStream(const uint8_t* d, size_t n, size_t piece) : m_d(d), m_n(n), m_piece(piece) {}
    ssize_t recv(void* buf, size_t count, int = 0) override {
        // Takes the smallest of the request, what is left and the piece size, so at the end of the
        // input it returns 0. For example, with piece 6, 12 bytes left and count 100, it returns
        // 6.
        size_t k = std::min({count, m_n - m_pos, m_piece});
        memcpy(buf, m_d + m_pos, k);
        m_pos += k;
        return k;
    }
    // Only the first iovec is filled.
    ssize_t recv(const struct iovec* iov, int, int f = 0) override { return recv(iov[0].iov_base, iov[0].iov_len, f); }
    ssize_t read(void* buf, size_t count) override {
        size_t done = 0;
        // Keeps receiving until count bytes are in or a receive returns 0, so a short result means
        // the input ran out.
        while (done < count) {
            ssize_t r = recv((char*)buf + done, count - done);
            if (r <= 0) break;
            done += r;
        }
        return done;
    }
    ssize_t readv(const struct iovec* iov, int) override { return read(iov[0].iov_base, iov[0].iov_len); }
    // The scalar send and write report every byte as sent, while the iovec forms report 0.
    ssize_t send(const void*, size_t n, int = 0) override { return n; }
    ssize_t send(const struct iovec*, int, int = 0) override { return 0; }
    ssize_t write(const void*, size_t n) override { return n; }
    ssize_t writev(const struct iovec*, int) override { return 0; }
    ssize_t sendfile(int, off_t, size_t) override { return -1; }
    int close() override { return 0; }
    int get_underlay_fd() override { return -1; }
    int setsockopt(int, int, const void*, socklen_t) override { return 0; }
    int getsockopt(int, int, void*, socklen_t*) override { return 0; }
    uint64_t timeout() const override { return UINT64_MAX; }
    void timeout(uint64_t) override {}
    int getsockname(EndPoint&) override { return -1; }
    int getpeername(EndPoint&) override { return -1; }
    int getsockname(char*, size_t) override { return -1; }
    int getpeername(char*, size_t) override { return -1; }

private:
    const uint8_t* m_d;
    size_t m_n, m_pos = 0, m_piece;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The static initializer silences the logger once per process.
    static bool quiet = [] {
        default_logger.m_level = ALOG_FATAL + 1;
        return true;
    }();
    (void)quiet;
    if (size < 1) return 0;
    // The piece size is 1 to 64 bytes, and bit 0x80 lifts the limit. For example, 0x05 gives
    // pieces of 6 bytes, and 0x85 serves the rest of the input in one receive.
    size_t piece = 1 + data[0] % 64;
    FuzzStream s(data + 1, size - 1, data[0] & 0x80 ? SIZE_MAX : piece);
    static char buf[16384];
    // Bit 0x40 shrinks the header buffer to 8191 bytes.
    http::Response resp(buf, data[0] & 0x40 ? 8191 : sizeof(buf));
    resp.socket_stream(&s, false);
    if (resp.receive_header() != 0) return 0;
    resp.body_size();
    resp.resource_size();
    resp.headers.range();
    resp.headers.content_length_consistent();
    char out[777];
    // Drains at most 10000 reads of 777 bytes, stopping at the first result that is not positive.
    for (int i = 0; i < 10000 && resp.read(out, sizeof(out)) > 0; i++) {
    }
    resp.close();
    // removing headers keeps the store consistent: every other key still answers
    uint32_t n = resp.headers.count();
    // The middle key is removed and key 0 is checked afterward. When the two keys match
    // case-insensitively, key 0 goes too, so its value is not compared.
    if (n) {
        std::string victim(resp.headers.key(n / 2));
        std::string keep(resp.headers.key(0)), keep_value(resp.headers.value(0));
        bool same = http::iequals(victim, keep);
        int removed = resp.headers.remove(victim);
        if (removed < 1 || resp.headers.contains(victim)) __builtin_trap();
        if (!same && resp.headers[keep] != keep_value) __builtin_trap();
    }
    return 0;
}
