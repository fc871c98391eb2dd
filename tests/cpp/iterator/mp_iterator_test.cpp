// The shared listing against the local object store: a service and several
// clients of one job in this process over a real Unix socket, hostile peers
// on both sides made of raw sockets, and the socket path's life.

#include "iterator/mp_iterator.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dataset/dataset.h"
#include "kivstore_support.h"
#include "log_capture.h"
#include "zentho/rpc/rpc.h"
#include "zentho/thread/executor.h"
#include "zentho/thread/thread.h"

using namespace mp_message;
using zentho::rpc::Header;
using zentho::rpc::HEADER_SIZE;

namespace {

constexpr const char* B = "kiv-test";
using It = std::unique_ptr<IDataObjectIterator>;

// What one consumer saw: the objects (path -> bytes) and the error objects.
struct Seen {
    std::map<std::string, std::string> objects;
    std::vector<std::string> dups;
    std::vector<std::pair<int, std::string>> errors;  // errno, label
    bool ended = false;
};

// Drains it on the calling thread (made a runtime thread by next()).
Seen drain(IDataObjectIterator* it) {
    Seen s;
    for (int guard = 0; guard < 100000; ++guard) {
        IDataObject* o = it->next();
        if (!o) {
            s.ended = true;
            break;
        }
        if (o->size < 0) {
            s.errors.push_back({int(-o->size), o->label});
        } else {
            std::string data = kivstore::take(o->read(UINT64_MAX));
            if (!s.objects.emplace(o->key, data).second) s.dups.push_back(o->key);
        }
        delete o;
    }
    return s;
}

// Drains on a thread of its own, finalising the runtime it made there.
Seen drain_on_thread(IDataObjectIterator* it) {
    Seen s;
    std::thread t([&] {
        s = drain(it);
        if (zentho::CURRENT) zentho::fini();
    });
    t.join();
    return s;
}

std::string frame(uint64_t function, uint32_t size, uint64_t tag = 7) {
    Header h;
    h.size = size;
    h.function = function;
    h.tag = tag;
    std::string s(HEADER_SIZE, '\0');
    zentho::rpc::encode_header(h, s.data());
    return s;
}

// The key of the job every fixture's iterator and service belongs to.
JobKey job_key(char c = 'j') {
    JobKey k;
    k.fill(c);
    return k;
}

// From this process unless told otherwise.
std::string request_body(int32_t id, int32_t count, JobKey key = job_key(), int32_t process = int32_t(getpid())) {
    char b[REQUEST_SIZE];
    encode_request(Request{key, id, count, process}, b);
    return std::string(b, REQUEST_SIZE);
}

// A blocking raw peer; reads give up after 10 s.
int raw_connect(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    strncpy(un.sun_path, path.c_str(), sizeof(un.sun_path) - 1);
    if (::connect(fd, (sockaddr*)&un, sizeof(un)) < 0) {
        ::close(fd);
        return -1;
    }
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    return fd;
}

bool send_all(int fd, const std::string& s) { return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size()); }

// One response frame's body, or nullopt-like "closed" when the peer ended the connection.
bool read_response(int fd, std::string* body) {
    char hdr[HEADER_SIZE];
    if (::recv(fd, hdr, sizeof(hdr), MSG_WAITALL) != ssize_t(sizeof(hdr))) return false;
    Header h;
    if (zentho::rpc::decode_header(hdr, sizeof(hdr), &h) < 0) return false;
    body->assign(h.size, '\0');
    return h.size == 0 || ::recv(fd, body->data(), h.size, MSG_WAITALL) == ssize_t(h.size);
}

bool bound_socket_file(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    strncpy(un.sun_path, path.c_str(), sizeof(un.sun_path) - 1);
    bool ok = ::bind(fd, (sockaddr*)&un, sizeof(un)) == 0;
    ::close(fd);  // nobody listens: what a killed service leaves behind
    return ok;
}

ino_t inode(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

template <typename P>
bool eventually(P pred, int seconds = 60) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A fake service on the path: answers every request of every connection with
// answers[i] for the i-th request overall (the last one repeated); an answer
// of "CLOSE" ends the connection and stops listening.
class FakeService {
public:
    FakeService(const std::string& path, std::vector<std::string> answers, uint32_t declared = 0)
        : m_path(path), m_answers(std::move(answers)), m_declared(declared) {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un un{};
        un.sun_family = AF_UNIX;
        strncpy(un.sun_path, path.c_str(), sizeof(un.sun_path) - 1);
        ::unlink(path.c_str());
        m_ok = ::bind(m_fd, (sockaddr*)&un, sizeof(un)) == 0 && ::listen(m_fd, 16) == 0;
        m_thread = std::thread([this] { run(); });
    }
    ~FakeService() {
        m_stop = true;
        m_thread.join();
        if (m_fd >= 0) ::close(m_fd);
        ::unlink(m_path.c_str());
    }
    bool ok() const { return m_ok; }
    int requests() const { return m_requests.load(); }

private:
    void run() {
        while (!m_stop && m_fd >= 0) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            timeval tv{0, 200000};
            setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            for (;;) {
                char hdr[HEADER_SIZE];
                ssize_t n = ::recv(c, hdr, sizeof(hdr), MSG_WAITALL);
                if (n != ssize_t(sizeof(hdr))) {
                    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !m_stop) continue;
                    break;
                }
                Header h;
                zentho::rpc::decode_header(hdr, sizeof(hdr), &h);
                std::string body(h.size, '\0');
                if (h.size && ::recv(c, body.data(), h.size, MSG_WAITALL) != ssize_t(h.size)) break;
                size_t i = size_t(m_requests.fetch_add(1));
                const std::string& a = m_answers[i < m_answers.size() ? i : m_answers.size() - 1];
                if (a == "CLOSE") {
                    ::close(m_fd);
                    m_fd = -1;
                    ::unlink(m_path.c_str());
                    break;
                }
                std::string out = frame(h.function, m_declared ? m_declared : uint32_t(a.size()), h.tag) + a;
                if (!send_all(c, out)) break;
            }
            ::close(c);
        }
    }

    std::string m_path;
    std::vector<std::string> m_answers;
    uint32_t m_declared;
    int m_fd = -1;
    bool m_ok = false;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_requests{0};
    std::thread m_thread;
};

class MPIteratorTest : public kivstore::StoreTest {
protected:
    void SetUp() override {
        kivstore::StoreTest::SetUp();
        std::string config = m_dir.write("config.json", "{\"logLevel\": 1, \"logPath\": \"" + m_dir.path() +
                                                            "/log/\", \"auditPath\": \"\"}");
        std::string error;
        ds.reset(new_kiv_dataset(store->endpoint(), new kivstore::FixedCreds, config, 0, "", 1, error));
        ASSERT_TRUE(ds) << error;
        path = m_dir.path() + "/l.sock";
        limits.close_wait_us = 20ull * 1000 * 1000;
        limits.serve_io_timeout_us = 1000 * 1000;
    }
    void TearDown() override {
        ds.reset();
        kivstore::StoreTest::TearDown();
    }

    // n objects under prefix with sizes that differ; path -> bytes
    std::map<std::string, std::string> make_objects(const std::string& prefix, int n) {
        std::map<std::string, std::string> out;
        for (int i = 0; i < n; ++i) {
            char name[32];
            snprintf(name, sizeof(name), "o%03d", i);
            std::string p = std::string("/") + B + "/" + prefix + name;
            out[p] = kivstore::pattern(100 + 37 * size_t(i), unsigned(i + 1));
            EXPECT_EQ(0, put(p, out[p]));
        }
        return out;
    }
    MPIteratorOptions options(int32_t id, int32_t total, int32_t concurrency = 4, JobKey key = job_key()) {
        MPIteratorOptions o;
        o.socket_path = path;
        o.job_key = key;
        o.id = id;
        o.total = total;
        o.concurrency = concurrency;
        o.workers = 2;
        o.limits = limits;
        return o;
    }
    It open(int32_t id, int32_t total, const std::string& prefix, int32_t concurrency = 4) {
        return It(new_mp_iterator(ds->fs(), B, prefix, options(id, total, concurrency)));
    }
    It open_list(int32_t id, int32_t total, std::vector<ListEntry> entries) {
        return It(new_mp_iterator(ds->fs(), [e = std::move(entries)]() { return e; }, options(id, total)));
    }
    // A service of this job over a host list, not yet started.
    std::unique_ptr<MPIteratorServer> service(int32_t total, std::vector<ListEntry> entries) {
        return std::make_unique<MPIteratorServer>(
            MPServiceOptions{total, path, job_key(), limits},
            It(new_py_iterator({.converter = [e = std::move(entries)]() { return e; }})));
    }
    static std::vector<ListEntry> entries_of(const std::map<std::string, std::string>& objects) {
        std::vector<ListEntry> out;
        for (auto& [p, data] : objects) out.push_back(ListEntry{"kiv:/" + p, int64_t(data.size()), "", 0});
        return out;
    }

    TempDir m_dir;
    std::unique_ptr<DataSet> ds;
    std::string path;
    MPLimits limits;
};

// The union of several consumers: every expected object once, with its bytes.
void expect_exact_union(const std::map<std::string, std::string>& want, const std::vector<Seen>& seen,
                        const std::vector<std::string>& taken_elsewhere = {}) {
    std::map<std::string, int> count;
    for (auto& s : seen) {
        EXPECT_TRUE(s.dups.empty());
        EXPECT_TRUE(s.errors.empty()) << s.errors.front().second;
        EXPECT_TRUE(s.ended);
        for (auto& [k, data] : s.objects) {
            count[k]++;
            auto w = want.find(k);
            ASSERT_NE(w, want.end()) << k;
            EXPECT_EQ(w->second, data) << k;
        }
    }
    for (auto& k : taken_elsewhere) count[k]++;
    EXPECT_EQ(want.size(), count.size());
    for (auto& [k, n] : count) EXPECT_EQ(1, n) << k;
}

}  // namespace

TEST(MPMessage, RoundTripAndEveryHostileResponseRefused) {
    std::vector<Record> recs{{"/b/k1", 3, ""}, {"", -5, "failed to list objects"}, {std::string(300, 'x'), 0, "lbl"}};
    std::string good = encode_response(recs);
    std::vector<Record> back;
    ASSERT_EQ(0, decode_response(good.data(), good.size(), &back));
    ASSERT_EQ(3u, back.size());
    EXPECT_EQ("/b/k1", back[0].key);
    EXPECT_EQ(-5, back[1].size);
    EXPECT_EQ("failed to list objects", back[1].label);
    EXPECT_EQ(std::string(300, 'x'), back[2].key);
    std::string empty = encode_response({});
    ASSERT_EQ(1u + TRAILER_SIZE, empty.size());
    EXPECT_EQ(0, decode_response(empty.data(), empty.size(), &back));
    EXPECT_TRUE(back.empty());

    auto with32 = [](std::string s, size_t off, int32_t v) {
        memcpy(&s[off], &v, 4);
        return s;
    };
    auto with64 = [](std::string s, size_t off, int64_t v) {
        memcpy(&s[off], &v, 8);
        return s;
    };
    size_t area = good.size() - TRAILER_SIZE, t = area;
    size_t label0 = 4 + 5 + 8;  // label length of the first record
    struct Case {
        const char* name;
        std::string body;
    } bad[] = {
        {"shorter than the trailer", good.substr(good.size() - 23)},
        {"count negative", with32(good, t, -1)},
        {"count above the batch limit", with32(good, t, MAX_BATCH + 1)},
        {"count beyond the records", with32(good, t, 4)},
        {"area size 0", with64(good, t + 8, 0)},
        {"area larger than the body", with64(good, t + 8, int64_t(area + 1))},
        {"area huge", with64(good, t + 8, INT64_MAX)},
        {"area shorter than the records", with64(good, t + 8, int64_t(area - 1))},
        {"status negative", with32(empty, 1 + 4, -1)},
        {"status not an errno", with32(empty, 1 + 4, 4096)},
        {"status beside records", with32(good, t + 4, EACCES)},
        {"no final zero byte", with32(good, area - 4, 0x41414141)},
        {"key length negative", with32(good, 0, -1)},
        {"key length past the area", with32(good, 0, int32_t(area))},
        {"key length overflowing 32 bits", with32(good, 0, INT32_MAX)},
        {"label length negative", with32(good, label0, -1)},
        {"label length past the area", with32(good, label0, 1 << 20)},
        {"size not an errno", with64(good, 4 + 5, INT64_MIN)},
        {"bytes left over", with32(empty, 1, 1) /* count 1 over a lone zero byte */},
    };
    for (auto& c : bad) {
        std::vector<Record> out{{"stale", 1, ""}};
        errno = 0;
        EXPECT_EQ(-1, decode_response(c.body.data(), c.body.size(), &out)) << c.name;
        EXPECT_EQ(EINVAL, errno) << c.name;
        EXPECT_TRUE(out.empty()) << c.name;
    }
    // a refusal carries its status and no records
    std::string refusal = encode_response({}, EACCES);
    int32_t status = 0;
    ASSERT_EQ(0, decode_response(refusal.data(), refusal.size(), &back, &status));
    EXPECT_EQ(EACCES, status);
    EXPECT_TRUE(back.empty());
    // the request comes from the last REQUEST_SIZE bytes, and never from fewer
    std::string req = "junk" + request_body(3, 4, job_key('k'), 4242);
    zentho::iovector v;
    v.push_back({req.data(), req.size()});
    Request r;
    ASSERT_EQ(0, decode_request(v.view(), &r));
    EXPECT_EQ(job_key('k'), r.job_key);
    EXPECT_EQ(3, r.client_id);
    EXPECT_EQ(4, r.count);
    EXPECT_EQ(4242, r.process);
    zentho::iovector shorter;
    shorter.push_back({req.data() + 5, REQUEST_SIZE - 1});
    EXPECT_EQ(-1, decode_request(shorter.view(), &r));
}

TEST_F(MPIteratorTest, ClientsShareOneListingExactlyOnce) {
    auto want = make_objects("share/", 45);
    for (bool host_list : {false, true}) {
        SCOPED_TRACE(host_list ? "host list" : "prefix");
        const int total = 3;
        std::vector<It> its;
        for (int id = 0; id < total; ++id) {
            its.push_back(host_list ? open_list(id, total, id == 0 ? entries_of(want) : std::vector<ListEntry>{})
                                    : open(id, total, "share/"));
            ASSERT_TRUE(its.back()) << strerror(errno);
        }
        std::vector<Seen> seen(total);
        std::vector<std::thread> ts;
        for (int id = 0; id < total; ++id)
            ts.emplace_back([&, id] {
                seen[size_t(id)] = drain(its[size_t(id)].get());
                zentho::fini();
            });
        for (auto& t : ts) t.join();
        expect_exact_union(want, seen);
        uint64_t rpc = 0;
        for (auto& it : its) rpc += static_cast<MPIterator*>(it.get())->rpc_count();
        EXPECT_EQ(want.size(), rpc);
        EXPECT_EQ(want.size(), static_cast<MPIterator*>(its[0].get())->server()->list_success_count());
        its.clear();
        EXPECT_NE(0, ::access(path.c_str(), F_OK)) << "the service removes its socket";
    }
}

TEST_F(MPIteratorTest, EmptyListingAndALateServiceAndNoServiceAtAll) {
    auto want = make_objects("late/", 10);
    {
        // asks before the service exists, and gets its share once it does
        It early = open(1, 2, "late/");
        ASSERT_TRUE(early);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        It zero = open(0, 2, "late/");
        ASSERT_TRUE(zero);
        Seen a, b;
        std::thread t([&] { a = drain_on_thread(early.get()); });
        b = drain(zero.get());
        t.join();
        expect_exact_union(want, {a, b});
    }
    {
        It alone = open(0, 1, "nothing-here/");
        ASSERT_TRUE(alone);
        Seen s = drain(alone.get());
        EXPECT_TRUE(s.ended);
        EXPECT_TRUE(s.objects.empty());
        EXPECT_TRUE(s.errors.empty());
    }
    {
        LogCapture quiet(zentho::ALOG_FATAL);
        limits.connect_attempts = 20;
        It orphan = open(1, 2, "late/");
        ASSERT_TRUE(orphan);
        Seen s = drain(orphan.get());
        // never reached a service: not an empty share, a failure
        ASSERT_EQ(1u, s.errors.size());
        EXPECT_EQ("iterator list exit for unexpected", s.errors[0].second);
        EXPECT_TRUE(s.ended);
    }
}

TEST_F(MPIteratorTest, HostileRequestsNeitherCrashNorHangNorServeTwice) {
    auto want = make_objects("hostile/", 40);
    const int total = 2;
    auto server = service(total, entries_of(want));
    ASSERT_EQ(0, server->start()) << strerror(errno);
    std::vector<std::string> taken;  // records the raw peers received
    enum Outcome { CLOSED, ANSWERED };
    struct Case {
        const char* name;
        std::string bytes;
        Outcome outcome;
        size_t max_records;
    } cases[] = {
        {"empty body", frame(LIST_FUNCTION, 0), CLOSED, 0},
        {"7-byte body", frame(LIST_FUNCTION, 7) + "1234567", CLOSED, 0},
        {"client id -1", frame(LIST_FUNCTION, REQUEST_SIZE) + request_body(-1, 4), CLOSED, 0},
        {"client id = total", frame(LIST_FUNCTION, REQUEST_SIZE) + request_body(total, 4), CLOSED, 0},
        {"client id INT32_MIN", frame(LIST_FUNCTION, REQUEST_SIZE) + request_body(INT32_MIN, 4), CLOSED, 0},
        {"count 0", frame(LIST_FUNCTION, REQUEST_SIZE) + request_body(1, 0), ANSWERED, 0},
        {"count negative", frame(LIST_FUNCTION, REQUEST_SIZE) + request_body(1, INT32_MIN), ANSWERED, 0},
        {"count huge", frame(LIST_FUNCTION, REQUEST_SIZE) + request_body(1, INT32_MAX), ANSWERED, size_t(MAX_BATCH)},
        {"request at the end of a longer body", frame(LIST_FUNCTION, REQUEST_SIZE + 4) + "abcd" + request_body(1, 2),
         ANSWERED, 2},
        {"a body of the old form, without a job key", frame(LIST_FUNCTION, 8) + request_body(1, 2).substr(16),
         CLOSED, 0},
        {"body over the request limit", frame(LIST_FUNCTION, 1u << 20), CLOSED, 0},
        {"declared 4 GiB - 1", frame(LIST_FUNCTION, 0xFFFFFFFFu), CLOSED, 0},
        {"unknown function", frame(12345, 8) + request_body(1, 4), CLOSED, 0},
        {"body that stalls", frame(LIST_FUNCTION, REQUEST_SIZE) + "1234", CLOSED, 0},
    };
    for (auto& c : cases) {
        int fd = raw_connect(path);
        ASSERT_GE(fd, 0) << c.name;
        ASSERT_TRUE(send_all(fd, c.bytes)) << c.name;
        std::string body;
        bool answered = read_response(fd, &body);
        EXPECT_EQ(c.outcome == ANSWERED, answered) << c.name;
        if (answered) {
            std::vector<Record> recs;
            ASSERT_EQ(0, decode_response(body.data(), body.size(), &recs)) << c.name;
            EXPECT_LE(recs.size(), c.max_records) << c.name;
            for (auto& r : recs) taken.push_back(r.key);
        }
        ::close(fd);
    }
    // the service still serves the rest, once each
    It client = open(1, total, "");
    ASSERT_TRUE(client);
    Seen s = drain(client.get());
    client.reset();
    std::map<std::string, std::string> want_paths;
    for (auto& [p, d] : want) want_paths[p] = d;
    std::vector<std::string> taken_paths;
    for (auto& k : taken) taken_paths.push_back(k);
    expect_exact_union(want_paths, {s}, taken_paths);
    {
        LogCapture quiet(zentho::ALOG_FATAL);
        server.reset();
    }
}

TEST_F(MPIteratorTest, HostileResponsesEndTheShareLoudly) {
    auto want = make_objects("resp/", 2);
    std::string good = encode_response({{"/kiv-test/resp/o000", int64_t(want.begin()->second.size()), ""}});
    std::string end = encode_response({});
    auto with32 = [](std::string s, size_t off, int32_t v) {
        memcpy(&s[off], &v, 4);
        return s;
    };
    size_t t = good.size() - TRAILER_SIZE;
    struct Case {
        const char* name;
        std::vector<std::string> answers;
        uint32_t declared;
        size_t objects;
    } cases[] = {
        {"a sound service (the fake itself works)", {good, end}, 0, 1},
        {"body shorter than the trailer", {"0123456789"}, 0, 0},
        {"count negative", {with32(good, t, -7)}, 0, 0},
        {"count huge", {with32(good, t, INT32_MAX)}, 0, 0},
        {"key length overflowing 32 bits", {with32(good, 0, INT32_MAX - 4)}, 0, 0},
        {"trailer size 0", {with32(with32(good, t + 8, 0), t + 12, 0)}, 0, 0},
        {"response declared over the limit", {good}, 0xFFFFFFFFu, 0},
        {"good batch, then the service goes away", {good, "CLOSE"}, 0, 1},
    };
    LogCapture quiet(zentho::ALOG_FATAL);
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeService fake(path, c.answers, c.declared);
        ASSERT_TRUE(fake.ok());
        It client = open(1, 2, "");
        ASSERT_TRUE(client);
        Seen s = drain(client.get());
        EXPECT_TRUE(s.ended);
        EXPECT_EQ(c.objects, s.objects.size());
        for (auto& [k, data] : s.objects) EXPECT_EQ(want.at(k), data);
        if (c.answers.back() == end) {
            EXPECT_TRUE(s.errors.empty());
        } else {
            ASSERT_EQ(1u, s.errors.size());
            EXPECT_EQ("iterator list exit for unexpected", s.errors[0].second);
        }
    }
}

TEST_F(MPIteratorTest, AFailedCallEndsWithAnErrorAfterTheLoadsInFlight) {
    auto want = make_objects("inflight/", 4);
    std::vector<Record> recs;
    for (auto& [p, d] : want) recs.push_back({p, int64_t(d.size()), ""});
    // every load is still running when the next call fails
    rule(R"({"op":"GetObject","delay_ms":400,"count":100})");
    FakeService fake(path, {encode_response(recs), "CLOSE"});
    ASSERT_TRUE(fake.ok());
    LogCapture log(zentho::ALOG_ERROR);
    It client = open(1, 2, "");
    ASSERT_TRUE(client);
    std::vector<std::string> order;
    while (IDataObject* o = client->next()) {
        order.push_back(o->size < 0 ? "error:" + o->label : o->key);
        delete o;
    }
    ASSERT_EQ(5u, order.size());
    EXPECT_EQ("error:iterator list exit for unexpected", order.back());
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(1u, want.count(order[i])) << order[i];
    EXPECT_TRUE(log.contains("iterator list exit for unexpected"));
}

TEST_F(MPIteratorTest, ObjectsOfAFailedSendAreServedToTheNextCaller) {
    auto want = make_objects("resend/", 3);
    std::vector<ListEntry> entries = entries_of(want);
    // the listing ends in an error object: it must not be dropped either
    entries.push_back(ListEntry{"/kiv-test/resend/broken", -EIO, "listing broke here", 0});
    const int total = 2;
    auto server = service(total, entries);
    ASSERT_EQ(0, server->start());
    {
        LogCapture quiet(zentho::ALOG_FATAL);
        // a peer that will never read its answer: the whole listing and its end go into it
        int fd = raw_connect(path);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(0, ::shutdown(fd, SHUT_RD));
        ASSERT_TRUE(send_all(fd, frame(LIST_FUNCTION, REQUEST_SIZE) + request_body(0, 4)));
        EXPECT_TRUE(eventually([&] { return server->list_failure_count() == 4; }));
        ::close(fd);
    }
    It client = open(1, total, "");
    ASSERT_TRUE(client);
    Seen s = drain(client.get());
    EXPECT_EQ(want, s.objects);
    ASSERT_EQ(1u, s.errors.size());
    EXPECT_EQ(EIO, s.errors[0].first);
    EXPECT_EQ("listing broke here", s.errors[0].second);
    EXPECT_EQ(4u, server->list_success_count());
    client.reset();
    LogCapture quiet(zentho::ALOG_FATAL);
    server.reset();
}

namespace {

// A response sender for rpc_handler driven directly: keeps what it was given,
// and fails (EPIPE) after `fail_after_us` when that is set, as a send to a
// peer that is gone may fail only after a wait.
struct Caller {
    explicit Caller(int32_t id_, uint64_t fail_after = 0) : id(id_), fail_after_us(fail_after) {}
    int32_t id;
    uint64_t fail_after_us;
    std::atomic<bool> sending{false};
    std::vector<Record> got;
    int32_t status = 0;
    int ends = 0;

    static int send(void* ctx, zentho::iovector* response) {
        auto* self = static_cast<Caller*>(ctx);
        self->sending = true;
        std::string body(response->sum(), '\0');
        response->view().gather_to(body.data(), body.size());
        if (self->fail_after_us) {
            zentho::thread_usleep(zentho::Timeout(self->fail_after_us));
            errno = EPIPE;
            return -1;
        }
        std::vector<Record> recs;
        if (decode_response(body.data(), body.size(), &recs, &self->status) < 0) return -1;
        if (recs.empty()) self->ends++;
        for (auto& r : recs) self->got.push_back(r);
        return 0;
    }
    int call(MPIteratorServer* server, int32_t count = CLIENT_BATCH, JobKey key = job_key()) {
        std::string body = request_body(id, count, key);
        zentho::iovector req;
        req.push_back({body.data(), body.size()});
        return MPIteratorServer::rpc_handler(server, &req, zentho::rpc::Skeleton::ResponseSender{this, &send},
                                             nullptr);
    }
};

}  // namespace

TEST_F(MPIteratorTest, NoEndIsToldWhileAFailingSendMayGiveItsBatchBack) {
    // The victim takes the last objects, then its send fails only after a
    // wait: a caller that asks meanwhile must not be told the end, and must
    // get the victim's objects once they come back.
    std::vector<ListEntry> entries;
    for (int i = 0; i < 3; ++i) entries.push_back(ListEntry{"kiv://kiv-test/v/o" + std::to_string(i), 10, "", 0});
    auto server = service(2, entries);  // driven directly, on one vCPU as the service is
    Caller victim(1, 200000), survivor(0);
    LogCapture quiet(zentho::ALOG_FATAL);
    zentho::Executor ex;
    ex.run_and_wait([&] {
        struct Arg {
            Caller* c;
            MPIteratorServer* s;
        } arg{&victim, server.get()};
        zentho::Thread* th = zentho::thread_create(
            [](void* a) -> void* {
                auto* x = static_cast<Arg*>(a);
                x->c->call(x->s);
                return nullptr;
            },
            &arg);
        zentho::thread_set_joinable(th);
        while (!victim.sending) zentho::thread_yield();
        for (int i = 0; i < 10 && survivor.ends == 0; ++i) survivor.call(server.get());
        zentho::thread_join(th);
    });
    EXPECT_TRUE(victim.got.empty());
    ASSERT_EQ(3u, survivor.got.size()) << "objects of a batch still out went to nobody";
    EXPECT_EQ(1, survivor.ends);
    EXPECT_EQ(3u, server->list_failure_count());
    EXPECT_EQ(3u, server->list_success_count());
}

TEST_F(MPIteratorTest, AClientOfAnotherJobIsRefusedAndTakesNothing) {
    auto want = make_objects("intruder/", 6);
    auto server = service(2, entries_of(want));
    ASSERT_EQ(0, server->start()) << strerror(errno);
    LogCapture log(zentho::ALOG_ERROR);
    {
        // a raw peer with another key: refused with a reason, and its connection ends
        int fd = raw_connect(path);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, frame(LIST_FUNCTION, REQUEST_SIZE) + request_body(1, 4, job_key('x'))));
        std::string body;
        ASSERT_TRUE(read_response(fd, &body));
        std::vector<Record> recs;
        int32_t status = 0;
        ASSERT_EQ(0, decode_response(body.data(), body.size(), &recs, &status));
        EXPECT_EQ(EACCES, status);
        EXPECT_TRUE(recs.empty());
        char c;
        EXPECT_EQ(0, ::recv(fd, &c, 1, 0));
        ::close(fd);
    }
    {
        // a client of another job (the same job started twice): the host learns why
        It intruder(new_mp_iterator(ds->fs(), B, "intruder/", options(1, 2, 4, job_key('x'))));
        ASSERT_TRUE(intruder);
        Seen s = drain(intruder.get());
        EXPECT_TRUE(s.objects.empty());
        ASSERT_EQ(1u, s.errors.size());
        EXPECT_EQ(EACCES, s.errors[0].first);
        EXPECT_EQ("refused by the shared listing of another job", s.errors[0].second);
    }
    EXPECT_TRUE(log.contains("refused a client of another job"));
    EXPECT_EQ(0u, server->list_success_count() + server->list_failure_count());
    // the job's own client still gets everything
    It own = open(1, 2, "");
    ASSERT_TRUE(own);
    Seen s = drain(own.get());
    expect_exact_union(want, {s});
    own.reset();
    LogCapture quiet(zentho::ALOG_FATAL);
    server.reset();
}

TEST_F(MPIteratorTest, ASecondProcessWithOneIdIsRefused) {
    // a start of the job whose launcher shares the first one's parent finds the
    // same socket and key: its processes must not take objects silently
    auto want = make_objects("twice/", 6);
    auto server = service(3, entries_of(want));
    ASSERT_EQ(0, server->start()) << strerror(errno);
    LogCapture log(zentho::ALOG_ERROR);
    int first = int32_t(getpid()) + 1, second = first + 1;
    auto ask = [&](int32_t id, int32_t process, int32_t* status) {
        int fd = raw_connect(path);
        std::string body;
        std::vector<Record> recs;
        bool ok = fd >= 0 && send_all(fd, frame(LIST_FUNCTION, REQUEST_SIZE) + request_body(id, 1, job_key(), process)) &&
                  read_response(fd, &body) && decode_response(body.data(), body.size(), &recs, status) == 0;
        if (fd >= 0) ::close(fd);
        return ok ? int(recs.size()) : -1;
    };
    int32_t status = -1;
    EXPECT_EQ(1, ask(2, first, &status));
    EXPECT_EQ(0, status);
    EXPECT_EQ(1, ask(2, first, &status)) << "the same process again, on a new connection";
    EXPECT_EQ(0, ask(2, second, &status));
    EXPECT_EQ(EEXIST, status);
    // a client of this process with an id another process holds: its host learns why
    It dup(new_mp_iterator(ds->fs(), B, "twice/", options(2, 3)));
    ASSERT_TRUE(dup);
    Seen s = drain(dup.get());
    EXPECT_TRUE(s.objects.empty());
    ASSERT_EQ(1u, s.errors.size());
    EXPECT_EQ(EEXIST, s.errors[0].first);
    EXPECT_EQ("refused by the shared listing: another process has this id (the same job started twice?)",
              s.errors[0].second);
    EXPECT_TRUE(log.contains("refused a second process with one client id"));
    // the others are not held back: id 1 gets what is left
    It own = open(1, 3, "");
    ASSERT_TRUE(own);
    Seen rest = drain(own.get());
    EXPECT_EQ(want.size() - 2, rest.objects.size());
    own.reset();
    LogCapture quiet(zentho::ALOG_FATAL);
    server.reset();
}

TEST_F(MPIteratorTest, AClientComingLateIsServedWhileProcessZeroLives) {
    // a worker that starts seconds after process 0 finished (it imports its
    // libraries first) gets its share, empty or not, and never an error
    struct Case {
        const char* prefix;
        int objects;
    } cases[] = {{"late0/", 0}, {"late1/", 1}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.prefix);
        auto want = make_objects(c.prefix, c.objects);
        It zero = open(0, 2, c.prefix);
        ASSERT_TRUE(zero);
        Seen s0 = drain(zero.get());
        zero.reset();  // its service goes on in the background
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        It late = open(1, 2, c.prefix);
        ASSERT_TRUE(late);
        Seen s1 = drain(late.get());
        EXPECT_TRUE(s1.errors.empty()) << s1.errors.front().second;
        expect_exact_union(want, {s0, s1});
        late.reset();
        wait_for_lingering_listings();
        EXPECT_NE(0, ::access(path.c_str(), F_OK));
    }
}

TEST_F(MPIteratorTest, AnOrdinaryUserSharesAListingBesideRootsRunDirectory) {
    // root made the system run directory (0755) in SetUp; a process of another
    // user can make no socket there and must use a directory of its own
    constexpr uid_t USER = 65534;
    struct stat st;
    ASSERT_EQ(0, ::stat(DataSet::RUN_DIR, &st));
    ASSERT_EQ(0u, st.st_uid);
    auto want = make_objects("user/", 5);
    TempDir home;
    ASSERT_EQ(0, ::chmod(home.path().c_str(), 0755));
    std::string tmp = home.path() + "/tmp", logs = home.path() + "/log";
    for (auto& d : {tmp, logs}) {
        ASSERT_EQ(0, ::mkdir(d.c_str(), 0700));
        ASSERT_EQ(0, ::chown(d.c_str(), USER, USER));
    }
    std::string config = home.write("config.json", "{\"logLevel\": 1, \"logPath\": \"" + logs + "/\", \"auditPath\": \"\"}");
    ASSERT_EQ(0, ::chmod(config.c_str(), 0644));
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(USER) != 0 || setuid(USER) != 0) _exit(10);
        unsetenv("XDG_RUNTIME_DIR");
        setenv("TMPDIR", tmp.c_str(), 1);
        std::string error;
        std::unique_ptr<DataSet> mine(
            new_kiv_dataset(store->endpoint(), new kivstore::FixedCreds, config, 0, "", 1, error));
        if (!mine) _exit(11);
        It it(mine->list_with_preload(B, "user/"));
        if (!it) _exit(12);
        Seen seen = drain(it.get());
        it.reset();
        if (!seen.ended || !seen.errors.empty() || seen.objects != want) _exit(13);
        std::string own = tmp + "/kiv-connector-" + std::to_string(USER) + "/";
        struct stat dir;
        if (run_dir() != own || ::stat(own.c_str(), &dir) != 0 || (dir.st_mode & 07777) != 0700 ||
            dir.st_uid != USER)
            _exit(14);
        mine.reset();
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    int status = -1;
    bool exited = eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; });
    if (!exited) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(exited);
    ASSERT_TRUE(WIFEXITED(status));
    // 11: no dataset, 12: no shared listing, 13: a wrong share, 14: not in a directory of its own
    EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST_F(MPIteratorTest, AnotherUserTakingTheRunDirectoryNameStopsNoJob) {
    // another user made the per-user run directory's name first, open to all:
    // the job makes a private one of its own and hands it to the processes it
    // starts, which meet there for their shared listing
    constexpr uid_t USER = 65534, OTHER = 65533;
    auto want = make_objects("taken/", 5);
    TempDir home;
    ASSERT_EQ(0, ::chmod(home.path().c_str(), 0755));
    std::string tmp = home.path() + "/tmp", logs = home.path() + "/log";
    ASSERT_EQ(0, ::mkdir(tmp.c_str(), 01777));
    ASSERT_EQ(0, ::chmod(tmp.c_str(), 01777));
    ASSERT_EQ(0, ::mkdir(logs.c_str(), 0700));
    ASSERT_EQ(0, ::chown(logs.c_str(), USER, USER));
    std::string taken = tmp + "/kiv-connector-" + std::to_string(USER);
    ASSERT_EQ(0, ::mkdir(taken.c_str(), 0777));
    ASSERT_EQ(0, ::chmod(taken.c_str(), 0777));
    ASSERT_EQ(0, ::chown(taken.c_str(), OTHER, OTHER));
    std::string config = home.write("config.json", "{\"logLevel\": 1, \"logPath\": \"" + logs + "/\", \"auditPath\": \"\"}");
    ASSERT_EQ(0, ::chmod(config.c_str(), 0644));
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(USER) != 0 || setuid(USER) != 0) _exit(10);
        unsetenv("XDG_RUNTIME_DIR");
        unsetenv(DataSet::RUN_DIR_ENV);
        setenv("TMPDIR", tmp.c_str(), 1);
        std::string error;
        std::unique_ptr<DataSet> mine(
            new_kiv_dataset(store->endpoint(), new kivstore::FixedCreds, config, 0, "job", 2, error));
        if (!mine) _exit(11);
        std::string own = run_dir();
        struct stat dir;
        const char* handed = getenv(DataSet::RUN_DIR_ENV);
        if (own.rfind(taken + "-", 0) != 0 || ::lstat(own.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode) ||
            (dir.st_mode & 07777) != 0700 || dir.st_uid != USER || !handed || own != handed)
            _exit(12);
        // a worker: forked here, it makes its dataset anew, as a spawned one would
        pid_t worker = fork();
        if (worker == 0) {
            std::unique_ptr<DataSet> its(
                new_kiv_dataset(store->endpoint(), new kivstore::FixedCreds, config, 1, "job", 2, error));
            if (!its || run_dir() != own) _exit(100);
            It it(its->list_with_preload(B, "taken/"));
            if (!it) _exit(101);
            Seen seen = drain(it.get());
            it.reset();
            its.reset();
            _exit(seen.ended && seen.errors.empty() ? int(seen.objects.size()) : 102);
        }
        It it(mine->list_with_preload(B, "taken/"));
        if (!it) _exit(13);
        Seen seen = drain(it.get());
        it.reset();
        int status = -1;
        if (waitpid(worker, &status, 0) != worker || !WIFEXITED(status) || WEXITSTATUS(status) >= 100) _exit(14);
        if (!seen.ended || !seen.errors.empty() || seen.objects.size() + WEXITSTATUS(status) != want.size())
            _exit(15);
        mine.reset();
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    int status = -1;
    bool exited = eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; });
    if (!exited) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(exited);
    ASSERT_TRUE(WIFEXITED(status));
    // 11: no dataset, 12: not in a private directory of its own, handed down; 13: no shared
    // listing; 14: the worker failed; 15: not every object exactly once
    EXPECT_EQ(0, WEXITSTATUS(status));
    // nothing of the job in the other user's directory
    EXPECT_EQ(0, ::rmdir(taken.c_str()));
}

TEST_F(MPIteratorTest, SocketIsOwnerOnly) {
    It zero = open(0, 2, "nothing-here/");
    ASSERT_TRUE(zero);
    struct stat st;
    ASSERT_EQ(0, ::lstat(path.c_str(), &st));
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    It one = open(1, 2, "nothing-here/");
    Seen a = drain(zero.get()), b = drain(one.get());
    EXPECT_TRUE(a.ended && b.ended);
}

TEST_F(MPIteratorTest, SocketPathStaleTakenLiveRefusedOnlyOursRemoved) {
    auto want = make_objects("path/", 6);
    LogCapture quiet(zentho::ALOG_FATAL);
    // what a killed service leaves: taken over
    ASSERT_TRUE(bound_socket_file(path));
    It first = open(0, 2, "path/");
    ASSERT_TRUE(first) << strerror(errno);
    // a live service: refused, and the live one keeps serving
    errno = 0;
    It second = open(0, 2, "path/");
    EXPECT_FALSE(second);
    EXPECT_EQ(EADDRINUSE, errno);
    It other = open(1, 2, "path/");
    ASSERT_TRUE(other);
    Seen a, b;
    std::thread t([&] { a = drain_on_thread(other.get()); });
    b = drain(first.get());
    t.join();
    expect_exact_union(want, {a, b});
    // every client was told the end: the path is free while process 0 still holds its iterator
    EXPECT_TRUE(eventually([&] { return ::access(path.c_str(), F_OK) != 0; }));
    It next_epoch = open(0, 2, "path/");
    ASSERT_TRUE(next_epoch) << strerror(errno);
    ino_t successor = inode(path);
    ASSERT_NE(0u, successor);
    first.reset();
    other.reset();
    EXPECT_EQ(successor, inode(path)) << "a successor's socket survives the old service";
    // replaced behind a live service (id 1 never came, so it still listens):
    // the replacement is not ours to remove
    Seen c = drain(next_epoch.get());
    EXPECT_EQ(want.size(), c.objects.size());
    ASSERT_EQ(0, ::unlink(path.c_str()));
    ASSERT_TRUE(bound_socket_file(path));
    ino_t planted = inode(path);
    next_epoch.reset();
    EXPECT_EQ(planted, inode(path));
}

TEST_F(MPIteratorTest, ClosingWaitIsBoundedAndNamesTheUnfinished) {
    auto want = make_objects("wait/", 5);
    limits.close_wait_us = 1000 * 1000;
    // one buffer: process 0's own client takes one batch of 4 and waits for its host, so
    // something is left for id 2
    It zero = open(0, 3, "wait/", 1);
    ASSERT_TRUE(zero);
    // id 2 takes one batch and then stays connected without asking again; id 1 never comes
    int fd = raw_connect(path);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, frame(LIST_FUNCTION, REQUEST_SIZE) + request_body(2, 1)));
    std::string body;
    ASSERT_TRUE(read_response(fd, &body));
    Seen s = drain(zero.get());
    EXPECT_EQ(4u, s.objects.size());
    LogCapture log(zentho::ALOG_WARN);
    zero.reset();  // the service finishes in the background
    std::atomic<bool> done{false};
    std::thread t([&] {
        wait_for_lingering_listings();
        done = true;
    });
    bool returned = eventually([&] { return done.load(); });
    if (!returned) ::close(fd);  // let it go rather than hang the run
    t.join();
    EXPECT_TRUE(returned);
    // id 1 never came; id 2 is named too unless its one request already met the
    // end (seen once in a loaded full run), so only id 1 is certain
    EXPECT_TRUE(log.contains("unfinished client ids: 1")) << log.text();
    ::close(fd);
}

TEST_F(MPIteratorTest, ProcessZeroLetsGoWhileAnotherClientIsStillServed) {
    // A DataLoader takes its workers' items in turn: had worker 0 waited in its
    // iterator's destruction, a worker whose buffers its host holds would never
    // have asked for the end, and neither would have moved.
    auto want = make_objects("linger/", 6);
    It zero = open(0, 2, "linger/", 1);  // takes 4 and waits for its host: 2 are left
    ASSERT_TRUE(zero);
    int fd = raw_connect(path);
    ASSERT_GE(fd, 0);
    std::string body;
    std::vector<Record> recs;
    ASSERT_TRUE(send_all(fd, frame(LIST_FUNCTION, REQUEST_SIZE) + request_body(1, 1)));
    ASSERT_TRUE(read_response(fd, &body));
    ASSERT_EQ(0, decode_response(body.data(), body.size(), &recs));
    ASSERT_EQ(1u, recs.size());
    Seen s = drain(zero.get());
    EXPECT_EQ(5u, s.objects.size());
    EXPECT_EQ(0u, s.objects.count(recs[0].key));
    std::atomic<bool> done{false};
    std::thread t([&] {
        zero.reset();
        done = true;
    });
    // below the service's close wait (20 s here)
    bool returned = eventually([&] { return done.load(); }, 10);
    // only now does the other client ask again: it is told the end
    ASSERT_TRUE(send_all(fd, frame(LIST_FUNCTION, REQUEST_SIZE) + request_body(1, 4)));
    bool answered = read_response(fd, &body);
    t.join();
    EXPECT_TRUE(returned);
    ASSERT_TRUE(answered);
    ASSERT_EQ(0, decode_response(body.data(), body.size(), &recs));
    EXPECT_TRUE(recs.empty());
    ::close(fd);
    wait_for_lingering_listings();
    EXPECT_NE(0, ::access(path.c_str(), F_OK));
}

TEST_F(MPIteratorTest, ACopyMadeByForkNeitherWaitsNorRemovesTheSocket) {
    auto want = make_objects("fork/", 8);
    It zero = open(0, 2, "fork/");
    ASSERT_TRUE(zero);
    ino_t ino = inode(path);
    ASSERT_NE(0u, ino);
    pid_t pid = fork();
    if (pid == 0) {
        // the child: its copy hands out nothing, then ends; dropping it must not block
        IDataObject* o = zero->next();
        int code = (o && o->size == -ECANCELED) ? 0 : 1;
        delete o;
        if (zero->next() != nullptr) code |= 2;
        zero.reset();
        if (inode(path) != ino) code |= 4;
        _exit(code);
    }
    ASSERT_GT(pid, 0);
    int status = -1;
    bool exited = eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; });
    if (!exited) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(exited) << "the child blocked in the destructor";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    // the parent still serves the whole listing
    It one = open(1, 2, "fork/");
    ASSERT_TRUE(one);
    Seen a, b;
    std::thread t([&] { a = drain_on_thread(one.get()); });
    b = drain(zero.get());
    t.join();
    expect_exact_union(want, {a, b});
}

TEST_F(MPIteratorTest, AHostHoldingEveryPoolBufferStillGetsTheNextObject) {
    auto want = make_objects("held/", 5);
    // a pool of one buffer, kept by the object the host read last while it asks for the next
    It alone = open(0, 1, "held/", 1);
    ASSERT_TRUE(alone);
    std::atomic<bool> done{false};
    std::map<std::string, std::string> got;
    std::thread t([&] {
        std::unique_ptr<IDataObject> last;
        while (IDataObject* o = alone->next()) {
            got[o->key] = kivstore::take(o->read(UINT64_MAX));
            last.reset(o);  // released only after the next one arrived
        }
        last.reset();
        zentho::fini();
        done = true;
    });
    bool finished = eventually([&] { return done.load(); });
    if (!finished) {
        t.detach();  // a hang: leave it rather than block the run
        FAIL() << "next() waited for ever";
    }
    t.join();
    EXPECT_EQ(want, got);
}

TEST_F(MPIteratorTest, ProcessesOfAJobAgreeOnSocketNamesThatKeepListingsApart) {
    std::string config = m_dir.path() + "/config.json";
    auto dataset = [&](const std::string& uuid, int32_t id, int32_t total) {
        std::string error;
        return std::unique_ptr<DataSet>(
            new_kiv_dataset(store->endpoint(), new kivstore::FixedCreds, config, id, uuid, total, error));
    };
    for (std::string uuid : {"job/../x y", ""}) {
        SCOPED_TRACE("uuid '" + uuid + "'");
        auto zero = dataset(uuid, 0, 3), two = dataset(uuid, 2, 3), other_total = dataset(uuid, 0, 4);
        ASSERT_TRUE(zero && two && other_total);
        std::string train = zero->next_preload_socket_path("train"), val = zero->next_preload_socket_path("val");
        std::string train2 = zero->next_preload_socket_path("train");
        // the same openings in another process of the job meet them, in any order of listings
        EXPECT_EQ(val, two->next_preload_socket_path("val"));
        EXPECT_EQ(train, two->next_preload_socket_path("train"));
        EXPECT_EQ(train2, two->next_preload_socket_path("train"));
        EXPECT_EQ(3u, std::set<std::string>({train, val, train2}).size());
        EXPECT_NE(train, other_total->next_preload_socket_path("train"));
        for (auto& p : {train, val, train2}) {
            ASSERT_EQ(0u, p.rfind(run_dir(), 0)) << p;
            std::string name = p.substr(run_dir().size());
            EXPECT_EQ(std::string::npos, name.find('/')) << p;
            EXPECT_NE('.', name[0]) << p;
            EXPECT_LT(p.size(), sizeof(sockaddr_un::sun_path)) << p;
        }
    }
    // alone, each opening is unique in this process whichever dataset makes it
    auto a = dataset("", 0, 1), b = dataset("", 0, 1);
    EXPECT_NE(a->next_preload_socket_path("train"), b->next_preload_socket_path("train"));
    // the processes of one loader meet with one key; another loader of the same parent
    // (with an empty uuid) meets neither their socket nor their key
    auto w0 = dataset("", 0, 2), w1 = dataset("", 1, 2), v0 = dataset("", 0, 2);
    preload::Place p0 = w0->next_preload_place("train", "loader-a"), p1 = w1->next_preload_place("train", "loader-a");
    preload::Place q0 = v0->next_preload_place("train", "loader-b");
    EXPECT_EQ(p0.socket_path, p1.socket_path);
    EXPECT_EQ(p0.job_key, p1.job_key);
    EXPECT_NE(p0.socket_path, q0.socket_path);
    EXPECT_NE(p0.job_key, q0.job_key);
    EXPECT_NE(p0.socket_path, w0->next_preload_place("train", "loader-a").socket_path);
}

int main(int argc, char** argv) { return kivstore::test_main(argc, argv); }
