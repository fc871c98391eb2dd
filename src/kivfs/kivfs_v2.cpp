#include "kivfs/kivfs_v2.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <tinyxml2.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "kivfs/kiv_xml.h"
#include "kivfs/list_tokens.h"
#include "zentho/common/logger.h"
#include "zentho/net/http/url.h"
#include "zentho/net/tls-stream.h"
#include "zentho/thread/current.h"
#include "zentho/thread/error_detail.h"
#include "zentho/thread/thread.h"

namespace FileSystem {

using zentho::net::http::url_escape;

namespace {

constexpr uint64_t BACKOFF_US = 20000, BACKOFF_MAX_US = 200000;
// a store that asks for fewer requests is given longer pauses than one that failed
constexpr uint64_t SLOW_DOWN_BACKOFF_MAX_US = 5000000;
constexpr int64_t XML_LIMIT = 0x1000000;
constexpr size_t DELETE_BATCH = 1000;

uint64_t now() { return zentho::update_now(); }

size_t iov_total(const struct iovec* iov, int iovcnt) {
    size_t n = 0;
    for (int i = 0; i < iovcnt; i++) n += iov[i].iov_len;
    return n;
}

time_t parse_http_date(std::string_view text) {
    if (text.empty()) return 0;
    std::string s(text);
    struct tm tm = {};
    if (!strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S %Z", &tm)) return 0;
    return timegm(&tm);
}

void fill_dirent(DirEntry& e, std::string_view name, unsigned char type, int64_t size, time_t mtime) {
    memset(&e.d, 0, sizeof(e.d));
    e.d.d_ino = 0;
    e.d.d_type = type;
    size_t n = std::min(name.size(), size_t(255));
    memcpy(e.d.d_name, name.data(), n);
    e.d.d_name[n] = 0;
    e.size = size;
    e.nlink = 1;
    e.mtime = e.ctime = uint32_t(mtime);
    e.key.assign(name);
}

std::atomic<uint64_t> g_last_stat_second{0};

// Sending a failed request again must not act twice: idempotent verbs may go
// again, others only when the HTTP client failed before any byte went out
// (no connection, no route, no address).
bool may_resend(Verb verb, int err) {
    if (verb == Verb::GET || verb == Verb::HEAD || verb == Verb::PUT || verb == Verb::DELETE) return true;
    return err == ECONNREFUSED || err == EHOSTUNREACH || err == ENETUNREACH || err == ENOENT;
}

// What reading a whole answer body came to.
enum class BodyRead {
    whole,      // the body, to its end, is in the string
    failed,     // the connection failed first (errno); the string holds what came
    too_large,  // longer than XML_LIMIT: not read further
};

// The body of an answer to its end, whatever its framing (Content-Length,
// chunked, or the end of the connection), at most XML_LIMIT bytes; every
// failure logged once.
BodyRead read_answer_body(Client::Operation* op, std::string& body) {
    body.clear();
    int64_t len = op->resp.headers.content_length();
    if (len > XML_LIMIT) {
        LOG_ERROR("xml length limit excceed ", VALUE(len));
        return BodyRead::too_large;
    }
    if (len > 0) {
        // a body of known length is read straight into place, in as few calls as the socket allows
        body.resize(size_t(len));
        size_t got = 0;
        while (got < body.size()) {
            ssize_t r = op->resp.read(body.data() + got, body.size() - got);
            if (r < 0) {
                body.resize(got);
                LOG_ERROR("body read error ", VALUE(got), ERRNO());
                return BodyRead::failed;
            }
            if (r == 0) break;
            got += size_t(r);
        }
        body.resize(got);
    }
    char buf[16384];
    for (;;) {
        ssize_t r = op->resp.read(buf, sizeof(buf));
        if (r < 0) {
            LOG_ERROR("body read error ", VALUE(body.size()), ERRNO());
            return BodyRead::failed;
        }
        if (r == 0) return BodyRead::whole;
        if (body.size() + size_t(r) > size_t(XML_LIMIT)) {
            LOG_ERROR("xml length limit excceed ", VALUE(body.size()));
            return BodyRead::too_large;
        }
        body.append(buf, size_t(r));
    }
}

// A 2xx answer that reports a failure: an <Error> document, or a body that
// is not XML at all (it cannot confirm anything). An empty body confirms, and
// so does a document whose root is the one expected (read by its caller).
bool error_answer(const std::string& body, std::string_view expected_root) {
    if (body.find_first_not_of(" \t\r\n") == std::string::npos) return false;
    if (!expected_root.empty() && xml_root_name(body) == expected_root) return false;
    tinyxml2::XMLDocument doc;
    if (doc.Parse(body.data(), body.size()) != tinyxml2::XML_SUCCESS) return true;
    const auto* root = doc.RootElement();
    return !root || strcmp(root->Name(), "Error") == 0;
}

// "Code: c, Message: m, RequestId: r" of an error document; empty for any other body.
std::string error_summary(const std::string& body) {
    if (body.empty() || xml_root_name(body) != "Error") return {};
    tinyxml2::XMLDocument doc;
    if (doc.Parse(body.data(), body.size()) != tinyxml2::XML_SUCCESS) return {};
    std::string out;
    for (const char* name : {"Code", "Message", "RequestId"}) {
        auto* e = doc.RootElement()->FirstChildElement(name);
        if (!e || !e->GetText()) continue;
        if (!out.empty()) out += ", ";
        out.append(name).append(": ").append(std::string_view(e->GetText()).substr(0, 512));
    }
    return out;
}

// An answer's body as it may be logged: an error document only by its code,
// message and request id (stores repeat a refused session token in theirs).
std::string loggable_body(const std::string& body) {
    return xml_root_name(body) == "Error" ? error_summary(body) : body;
}

// What the user reads of a refused request: the status and the error document.
void note_answer(int err, int code, const std::string& rid, const std::string& body) {
    std::string text = "HTTP " + std::to_string(code);
    std::string doc = error_summary(body);
    if (!doc.empty())
        text.append(", ").append(doc);
    else if (!rid.empty())
        text.append(", RequestId: ").append(rid);
    zentho::set_error_detail(err, text);
}

}  // namespace

int check_object_name(std::string_view bucket, std::string_view key) {
    if (bucket.empty() || bucket.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
        LOG_ERROR_RETURN(EINVAL, -1, "invalid bucket name ", VALUE(bucket));
    if (key.empty()) LOG_ERROR_RETURN(EINVAL, -1, "empty object key ", VALUE(bucket));
    if (key.find('\0') != std::string_view::npos || key.size() > MAX_KEY_LENGTH)
        LOG_ERROR_RETURN(EINVAL, -1, "invalid object key ", VALUE(bucket), " key length ", key.size());
    return 0;
}

// ---- SlidingCounter ---------------------------------------------------------

void SlidingCounter::update(uint64_t sample, uint64_t now_us) {
    uint64_t start = m_start.load(std::memory_order_relaxed);
    uint64_t elapsed = now_us > start ? now_us - start : 0;
    if (elapsed > 2 * m_window) {
        m_sum.store(0, std::memory_order_relaxed);
        m_count.store(0, std::memory_order_relaxed);
        m_start.store(now_us, std::memory_order_relaxed);
    } else if (elapsed > m_window) {
        // keep (2L - elapsed) / L of each value
        uint64_t keep = 2 * m_window - elapsed;
        auto scale = [&](std::atomic<uint64_t>& v) {
            v.store(uint64_t((unsigned __int128)v.load(std::memory_order_relaxed) * keep / m_window),
                    std::memory_order_relaxed);
        };
        scale(m_sum);
        scale(m_count);
        m_start.store(now_us - m_window, std::memory_order_relaxed);
    }
    m_sum.fetch_add(sample, std::memory_order_relaxed);
    m_count.fetch_add(1, std::memory_order_relaxed);
}

uint64_t SlidingCounter::average() const {
    uint64_t c = m_count.load(std::memory_order_relaxed);
    return c ? m_sum.load(std::memory_order_relaxed) / c : 0;
}

// ---- StatDir ----------------------------------------------------------------

struct dirent* StatDir::get() {
    errno = 0;
    if (m_pos < 0 || size_t(m_pos) >= m_entries->size()) return nullptr;
    return &(*m_entries)[size_t(m_pos)].d;
}

int StatDir::next() {
    if (size_t(m_pos) < m_entries->size()) m_pos++;
    return size_t(m_pos) < m_entries->size() ? 1 : 0;
}

// ---- kivFs_v2: construction and requests ------------------------------------

kivFs_v2::kivFs_v2(std::string_view endpoint, std::string_view bucket, CredentialProvider* cred,
                   uint64_t timeout_us, bool append_mode, std::string_view url_prefix,
                   const ConfigUtils::EndpointOptions& endpoint_options)
    : m_bucket(bucket), m_prefix(url_prefix), m_dialect(new_dialect(endpoint_options)), m_cred(cred),
      m_timeout_us(timeout_us), m_append_mode(append_mode) {
    if (endpoint.starts_with("https://")) {
        m_use_http = false;
        endpoint.remove_prefix(8);
    } else if (endpoint.starts_with("http://")) {
        endpoint.remove_prefix(7);
    }
    while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
    m_endpoint.assign(endpoint);
    m_client = zentho::net::http::new_http_client(nullptr, nullptr);
    if (m_client) m_client->timeout(timeout_us);
}

kivFs_v2::~kivFs_v2() { delete m_client; }

void kivFs_v2::split(std::string_view path, std::string& bucket, std::string& key) const {
    if (!m_bucket.empty()) {
        // one separator only: "//k" is the key "/k"
        if (path.starts_with('/')) path.remove_prefix(1);
        bucket = m_bucket;
        key.assign(path);
        return;
    }
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    size_t slash = path.find('/');
    if (slash == std::string_view::npos) {
        bucket.assign(path);
        key.clear();
    } else {
        bucket.assign(path.substr(0, slash));
        key.assign(path.substr(slash + 1));
    }
}

int kivFs_v2::make_call(Call& c, Verb verb, std::string_view bucket, std::string_view key,
                        QueryParams query, const std::vector<std::pair<std::string, std::string>>& extra,
                        const struct iovec* body, int body_cnt, bool do_sign) {
    if (!m_client) LOG_ERROR_RETURN(ENOMEM, -1, "no http client");
    m_dialect->init_url(c.url, m_endpoint, bucket, key, m_use_http);
    // sorted by key, the first of equal keys wins
    std::stable_sort(query.begin(), query.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    query.erase(std::unique(query.begin(), query.end(),
                            [](const auto& a, const auto& b) { return a.first == b.first; }),
                query.end());
    // the signature covers the query exactly as it goes on the wire
    for (auto& q : query) {
        q.first = url_escape(q.first, true);
        q.second = url_escape(q.second, true);
    }
    c.target = m_prefix;
    c.target.append(c.url.url());
    for (size_t i = 0; i < query.size(); i++) {
        c.target += i ? '&' : '?';
        c.target += query[i].first;
        c.target += '=';
        c.target += query[i].second;
    }
    // kept to build the request again, signed afresh, for each attempt
    c.verb = verb;
    c.query = std::move(query);
    c.extra = extra;
    c.body = body;
    c.body_cnt = body_cnt;
    c.sign = do_sign;
    c.unsigned_headers.clear();
    return build(c);
}

int kivFs_v2::build(Call& c) {
    c.op = std::make_unique<Client::Operation>(c.verb, c.target, UINT64_MAX);
    if (!c.op->req.ok()) LOG_ERROR_RETURN(0, -1, "failed to build request ", VALUE(c.target), ERRNO());
    // an S3 redirect names another endpoint or region: the signature is for this one
    c.op->follow = m_dialect->follows_redirects() ? 8 : 0;
    c.op->retry = 5;
    c.op->status_code = -1;
    for (auto& h : c.extra) c.op->req.headers.insert(h.first, h.second);
    if (c.body) {
        size_t len = iov_total(c.body, c.body_cnt);
        c.op->req.headers.insert("Content-Length", std::to_string(len));
        if (len) {
            c.op->body_writer = [body = c.body, body_cnt = c.body_cnt](zentho::net::http::Request* req) -> ssize_t {
                ssize_t r = req->writev(body, body_cnt);
                if (r < 0) LOG_ERROR("failed to write request body ", ERRNO());
                return r;
            };
        }
    }
    if (c.sign) {
        c.url.forget_timestamp();
        m_dialect->sign(c.op->req, c.url, *m_cred, c.query, c.body, c.body_cnt);
    }
    for (auto& h : c.unsigned_headers) c.op->req.headers.insert(h.first, h.second);
    return 0;
}

void kivFs_v2::add_unsigned(Call& c, std::string_view name, std::string_view value) {
    c.unsigned_headers.emplace_back(name, value);
    c.op->req.headers.insert(name, value);
}

namespace {

// Back-off with jitter: d to 1.5 d, so that clients refused together do not come back together.
uint64_t jittered(uint64_t d) {
    thread_local uint64_t x = zentho::update_now() | 1;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return d + (d / 2 ? x % (d / 2 + 1) : 0);
}

// The first text of an element of an error document, at most 256 bytes; empty when absent.
std::string error_field(const std::string& body, const char* name) {
    if (xml_root_name(body) != "Error") return {};
    tinyxml2::XMLDocument doc;
    if (doc.Parse(body.data(), body.size()) != tinyxml2::XML_SUCCESS) return {};
    auto* e = doc.RootElement()->FirstChildElement(name);
    return e && e->GetText() ? std::string(e->GetText()).substr(0, 256) : std::string();
}

}  // namespace

int kivFs_v2::do_onstack_call(Call& c) {
    Verb verb = c.op->req.verb();
    // attempts that used up the budget (the first included); "slow down"
    // answers spend only time
    int used = 1, sent = 0;
    const uint64_t first = now();
    uint64_t backoff = BACKOFF_US, slow_backoff = BACKOFF_US;
    // false when the time budget leaves no room for the sleep and another attempt
    auto sleep_backoff = [&](uint64_t& d, uint64_t cap) {
        uint64_t sleep = jittered(d);
        d = std::min(d * 2, cap);
        if (now() + sleep - first > m_retry.max_time_us) return false;
        zentho::thread_usleep(zentho::Timeout(sleep));
        return true;
    };
    auto spent = [&] {
        return " after " + std::to_string(sent) + " attempts in " + std::to_string((now() - first) / 1000) + " ms";
    };
    for (;;) {
        // each attempt is signed afresh: a request re-sent as it was grows old and may outlive its credentials
        if (sent++ && build(c) < 0) return -1;
        auto* op = c.op.get();
        zentho::clear_error_detail();
        int r = m_client->call(op);
        int code = op->status_code;
        std::string body;
        bool error_body = false;
        if (r >= 0 && code >= 200 && code <= 299) {
            if (!c.read_answer) return 0;
            BodyRead got = read_answer_body(op, c.answer);
            if (got == BodyRead::too_large) {
                zentho::set_error_detail(EINVAL, "HTTP " + std::to_string(code) + ", answer too large");
                errno = EINVAL;
                return -1;
            }
            if (got == BodyRead::failed) {
                r = -1;  // the request went out: a failure like one of the call
            } else if (!error_answer(c.answer, c.answer_root)) {
                return 0;
            } else {
                error_body = true;
                body = c.answer;
            }
        }
        if (r < 0) {
            int e = errno;
            // a malformed answer, a refused redirect or TLS peer: the client tried all that may help
            if (zentho::net::http::final_failure(e)) {
                errno = e;
                LOG_ERROR_RETURN(0, -1, "failed to call http, not sent again, target: ", c.target, " , err: ", ERRNO());
            }
            if (!may_resend(verb, e)) {
                errno = e;
                LOG_ERROR_RETURN(0, -1, "failed to call http, not sent again as it may have arrived, target: ",
                                 c.target, " , err: ", ERRNO());
            }
            if (used < m_retry.max_attempts && sleep_backoff(backoff, BACKOFF_MAX_US)) {
                used++;
                LOG_ERROR("failed to call http, target: ", c.target, ", retry limit: ", m_retry.max_attempts - used,
                          " , err: ", ERRNO(e));
                continue;
            }
            errno = e;
            LOG_ERROR_RETURN(0, -1, "failed to call http after retries, target: ", c.target, spent());
        }
        std::string rid(op->resp.headers[m_dialect->request_id_header()]);
        if (code == 401 || code == 403) {
            // what was refused, and why (a signature, a key, a policy), is in the document
            int saved = errno;
            if (!error_body && c.op->req.verb() != Verb::HEAD) read_answer_body(op, body);
            errno = saved;
            note_answer(EPERM, code, rid, body);
            LOG_ERROR_RETURN(EPERM, -1, "Authorization failed, code: ", code, ", request id: ", rid, ", target: ",
                             c.target, " ", error_summary(body));
        }
        if (code == 404) {
            // which of bucket and key is missing is in the document; HEAD answers carry none
            int saved = errno;
            if (!error_body && verb != Verb::HEAD) read_answer_body(op, body);
            errno = saved;
            note_answer(ENOENT, code, rid, body);
            LOG_ERROR_RETURN(ENOENT, -1, "No such file or directory, code: ", code, ", request id: ", rid,
                             ", target: ", c.target, " ", error_summary(body));
        }
        // If-Match refused: the object was replaced; asking again cannot help
        if (code == 412) {
            note_answer(ESTALE, code, rid, body);
            LOG_ERROR_RETURN(ESTALE, -1, "Precondition failed, object changed, code: ", code, ", request id: ", rid,
                             ", target: ", c.target);
        }
        int saved = errno;
        // for the log and the checks below only: whatever part of it arrived
        if (!error_body && code > 0) read_answer_body(op, body);
        errno = saved;
        // a range past the end: the same request gets the same answer (its document may tell the size)
        if (code == 416) {
            c.answer = body;
            note_answer(ERANGE, code, rid, body);
            LOG_DEBUG("range not satisfiable, target: ", c.target, ", request id: ", rid);
            errno = ERANGE;
            return -1;
        }
        if (code >= 300 && code <= 399) return redirected(c, code, rid, body);
        if (code == 400) {
            note_answer(EINVAL, code, rid, body);
            LOG_ERROR_RETURN(EINVAL, -1, "Invalid argument, code: ", code, ", request id: ", rid, ", body ", loggable_body(body));
        }
        bool server_error = (code >= 500 && code <= 599) || error_body;
        if (server_error && m_dialect->throttled(code, body)) {
            if (sleep_backoff(slow_backoff, SLOW_DOWN_BACKOFF_MAX_US)) {
                LOG_WARN("reach kiv qps limit, target: ", c.target, ", code: ", code, ", request id: ", rid);
                continue;
            }
            note_answer(EIO, code, rid, body);
            LOG_ERROR_RETURN(EIO, -1, "asked to slow down until the retry time was spent, target: ", c.target,
                             ", code: ", code, ", request id: ", rid, spent());
        }
        if (server_error)
            LOG_ERROR("kiv server error, target: ", c.target, ", code: ", code, ", request id: ", rid, ", body: ", loggable_body(body));
        else
            LOG_ERROR("unexpected error, target: ", c.target, ", code: ", code, ", request id: ", rid, ", body: ", loggable_body(body));
        if (used < m_retry.max_attempts && sleep_backoff(backoff, BACKOFF_MAX_US)) {
            used++;
            LOG_ERROR(server_error ? "kiv server error, target: " : "unexpected error, target: ", c.target,
                      ", retry limit: ", m_retry.max_attempts - used);
            continue;
        }
        // the exchange itself worked: any errno still set belongs to an older failure
        note_answer(EIO, code, rid, body);
        if (server_error)
            LOG_ERROR_RETURN(EIO, -1, "failed to do http request due to kiv server error, target: ", c.target,
                             ", code: ", code, spent());
        LOG_ERROR_RETURN(EIO, -1, "failed to do http request due to unexpected error, target: ", c.target,
                         ", code: ", code, ", request id: ", rid, spent());
    }
}

int kivFs_v2::redirected(Call& c, int code, const std::string& rid, const std::string& body) {
    std::string what = error_field(body, "Code");
    std::string endpoint = error_field(body, "Endpoint");
    std::string region(c.op->resp.headers["x-amz-bucket-region"].substr(0, 64));
    if (region.empty()) region = error_field(body, "Region");
    std::string location(c.op->resp.headers["Location"].substr(0, 256));
    std::string text = "HTTP " + std::to_string(code) + (what.empty() ? "" : ", Code: " + what) +
                       ", kiv://" + std::string(c.url.bucket()) + " is served elsewhere";
    if (!endpoint.empty()) text += ", endpoint: " + endpoint;
    if (!location.empty()) text += ", location: " + location;
    if (!region.empty()) text += ", region: " + region + " (configure \"region\": \"" + region + "\")";
    if (!rid.empty()) text += ", RequestId: " + rid;
    zentho::set_error_detail(EINVAL, text);
    LOG_ERROR_RETURN(EINVAL, -1, "redirected, not followed, target: ", c.target, ", ", text);
}

// ---- kivFs_v2: path operations ----------------------------------------------

int kivFs_v2::stat_key(std::string_view bucket, std::string_view key, struct ::stat* buf, bool probe_dir,
                       std::string* etag) {
    memset(buf, 0, sizeof(*buf));
    // the bucket itself is no object: a HEAD of it would answer for the bucket
    if (!key.empty()) {
        Call c;
        if (make_call(c, Verb::HEAD, bucket, key, m_dialect->stat_query()) < 0) return -1;
        if (do_onstack_call(c) == 0) {
            int64_t size = c.op->resp.resource_size();
            if (size == -1) LOG_ERROR_RETURN(EIO, -1, "Unexpected http response header");
            if (etag) etag->assign(c.op->resp.headers["ETag"]);
            buf->st_size = size;
            buf->st_mode = (!key.empty() && key.back() == '/') ? (S_IFDIR | 0755) : (S_IFREG | 0644);
            time_t t = parse_http_date(c.op->resp.headers["Last-Modified"]);
            buf->st_atime = buf->st_mtime = buf->st_ctime = t;
            buf->st_nlink = 1;
            return 0;
        }
        if (!probe_dir || errno != ENOENT) return -1;
    }
    // no such object: is it a prefix?
    std::vector<DirEntry> entries;
    bool prefix_object = false;
    std::string token;
    if (do_ls_dir(bucket, key, entries, &prefix_object, &token, 1, true) < 0) return -1;
    if (!entries.empty() || prefix_object || !token.empty()) {
        buf->st_size = 0;
        buf->st_mode = S_IFDIR | 0755;
        buf->st_nlink = 1;
        return 0;
    }
    LOG_DEBUG("directory ", key, " does not exist");
    errno = ENOENT;
    return -1;
}

int kivFs_v2::stat(const char* path, struct ::stat* buf) {
    if (!path || !buf) LOG_ERROR_RETURN(EINVAL, -1, "path or buf shouldn't be NULL");
    std::string bucket, key;
    split(path, bucket, key);
    return stat_key(bucket, key, buf);
}

int kivFs_v2::access(const char* path, int) {
    struct ::stat st;
    return stat(path, &st);
}

zentho::fs::IFile* kivFs_v2::open(const char* path, int flags) {
    if (!path) LOG_ERROR_RETURN(EINVAL, nullptr, "NULL is not allowed");
    if ((flags & O_CREAT) && (flags & O_EXCL)) LOG_ERROR_RETURN(EEXIST, nullptr, "File exists!");
    std::string bucket, key;
    split(path, bucket, key);
    if (check_object_name(bucket, key) < 0) return nullptr;
    if ((flags & O_APPEND) && !m_dialect->has_append())
        LOG_ERROR_RETURN(EOPNOTSUPP, nullptr, "appends are not supported by the '", m_dialect->name(),
                         "' endpoint dialect: ", bucket, "/", key);
    // A PUT or a completed upload replaces the object whole, so the old one
    // stays until the new one is stored; only appends start from nothing.
    if ((flags & O_CREAT) && (flags & O_TRUNC) && (flags & O_APPEND)) {
        if (unlink(path) < 0 && errno != ENOENT) LOG_ERROR_RETURN(0, nullptr, "delete file failed!");
    }
    auto* f = new kivFile_v2(this, bucket, key, flags);
    if ((flags & O_CREAT) && f->init() < 0) {
        int e = errno;
        delete f;
        errno = e;
        LOG_ERROR_RETURN(0, nullptr, "init empty file failed!");
    }
    return f;
}

int kivFs_v2::unlink(const char* path) {
    if (!path) LOG_ERROR_RETURN(EINVAL, -1, "NULL is not allowed");
    std::string bucket, key;
    split(path, bucket, key);
    if (check_object_name(bucket, key) < 0) return -1;
    Call c;
    if (make_call(c, Verb::DELETE, bucket, key, {}) < 0) return -1;
    return do_onstack_call(c);
}

int kivFs_v2::mkdir(const char* path, mode_t) {
    std::string p(path ? path : "");
    if (p.empty() || p.back() != '/') p.push_back('/');
    auto* f = open(p.c_str(), O_CREAT | O_WRONLY | O_DIRECTORY);
    int r = f ? f->close() : -1;
    int e = errno;
    delete f;
    errno = e;
    if (r < 0) LOG_ERROR_RETURN(0, -1, "mkdir failed ", ERRNO());
    return 0;
}

int kivFs_v2::walk(std::string_view bucket, std::string_view key, std::vector<DirEntry>& entries,
                   bool* prefix_object) {
    std::string token;
    ListTokens tokens;
    do {
        if (do_ls_dir(bucket, key, entries, prefix_object, &token, 1000, false) < 0 ||
            tokens.check(bucket, key, token) < 0)
            LOG_ERROR_RETURN(EIO, -1, "dir_walker failed");
    } while (!token.empty());
    return 0;
}

int kivFs_v2::rmdir(const char* path) {
    std::string bucket, key;
    split(path ? path : "", bucket, key);
    if (key.empty()) LOG_ERROR_RETURN(EPERM, -1, "opearate bucket is forbidden");
    std::vector<DirEntry> entries;
    bool prefix_object = false;
    if (walk(bucket, key, entries, &prefix_object) < 0) return -1;
    if (prefix_object) {
        entries.emplace_back();
        fill_dirent(entries.back(), "", DT_REG, 0, 0);
    }
    if (entries.empty()) return 0;
    return delete_multiple_objects(bucket, key, entries);
}

int kivFs_v2::rename(const char* oldname, const char* newname) {
    if (!oldname || !newname) LOG_ERROR_RETURN(EINVAL, -1, "path shouldn't be NULL");
    std::string sb, sk, db, dk;
    split(oldname, sb, sk);
    split(newname, db, dk);
    if (sk.empty()) LOG_ERROR_RETURN(EPERM, -1, "opearate bucket is forbidden");
    if (check_object_name(sb, sk) < 0 || check_object_name(db, dk) < 0) return -1;
    struct ::stat st;
    if (stat_key(sb, sk, &st) < 0) return -1;
    auto move = [&](const std::string& from, const std::string& to) {
        Call c;
        // a copy may fail after its 200 went out: the answer's document tells
        c.read_answer = true;
        c.answer_root = "CopyObjectResult";
        std::string source = "/" + sb + "/" + url_escape(from, false);
        if (make_call(c, Verb::PUT, db, to, {},
                      {{std::string(m_dialect->copy_source_header()), source}, {"Content-Length", "0"}}) < 0 ||
            do_onstack_call(c) < 0)
            return -1;
        Call d;
        if (make_call(d, Verb::DELETE, sb, from, {}) < 0) return -1;
        return do_onstack_call(d);
    };
    if (S_ISREG(st.st_mode)) return move(sk, dk);
    std::string src = sk, dst = dk;
    if (src.back() != '/') src.push_back('/');
    if (!dst.empty() && dst.back() != '/') dst.push_back('/');
    std::vector<DirEntry> entries;
    bool prefix_object = false;
    if (walk(sb, src, entries, &prefix_object) < 0) return -1;
    for (auto& e : entries) {
        if (move(src + e.key, dst + e.key) < 0) LOG_ERROR_RETURN(0, -1, "rename file ", e.key, " failed");
    }
    if (prefix_object && move(src, dst) < 0) LOG_ERROR_RETURN(0, -1, "rename file ", src, " failed");
    if (entries.empty()) return 0;
    return delete_multiple_objects(sb, src, entries);
}

zentho::fs::DIR* kivFs_v2::opendir(const char* path) {
    std::string bucket, key;
    split(path ? path : "", bucket, key);
    auto* entries = new std::vector<DirEntry>(2);
    fill_dirent((*entries)[0], ".", DT_DIR, 0, 0);
    fill_dirent((*entries)[1], "..", DT_DIR, 0, 0);
    std::string token;
    bool prefix_object = false;
    ListTokens tokens;
    do {
        if (do_ls_dir(bucket, key, *entries, &prefix_object, &token, 1000, true) < 0 ||
            tokens.check(bucket, key, token) < 0) {
            delete entries;
            LOG_ERROR_RETURN(EIO, nullptr, "opendir failed");
        }
    } while (!token.empty());
    return new StatDir(entries);
}

int kivFs_v2::statfs(const char*, struct ::statfs* buf) {
    if (!buf) LOG_ERROR_RETURN(EINVAL, -1, "buf shouldn't be NULL");
    memset(buf, 0, sizeof(*buf));
    buf->f_type = 0xE32DF01A;
    return 0;
}

int kivFs_v2::statvfs(const char*, struct ::statvfs* buf) {
    if (!buf) LOG_ERROR_RETURN(EINVAL, -1, "buf shouldn't be NULL");
    memset(buf, 0, sizeof(*buf));
    buf->f_bsize = 4096;
    buf->f_frsize = 0;
    buf->f_blocks = buf->f_bfree = buf->f_bavail = 0x180000000000ULL;
    buf->f_namemax = 255;
    return 0;
}

// ---- listing and multi-delete -----------------------------------------------

namespace {
int fetch_page(kivFs_v2* fs, std::string_view bucket, const QueryParams& q, ListPage& page) {
    kivFs_v2::Call c;
    // read within the retries: a page cut short is asked for again
    c.read_answer = true;
    c.answer_root = "ListBucketResult";
    if (fs->make_call(c, Verb::GET, bucket, {}, q) < 0) return -1;
    if (fs->do_onstack_call(c) < 0) return -1;
    if (parse_list_page(c.answer, page) < 0) {
        int e = errno;
        std::string prefix;
        for (auto& p : q)
            if (p.first == "prefix") prefix = p.second;
        zentho::set_error_detail(e, zentho::error_detail(e) + " [bucket=" + std::string(bucket) + "][prefix=" + prefix + "]");
        LOG_ERROR_RETURN(e, -1, "failed to parse resp_body ", VALUE(bucket), VALUE(prefix));
    }
    return 0;
}

QueryParams list_query(std::string_view prefix, const std::string* token, int max_keys, bool delimiter,
                       std::string_view start_after) {
    QueryParams q{{"list-type", "2"},
                  {"prefix", std::string(prefix)},
                  {"max-keys", std::to_string(std::clamp(max_keys, 1, 1000))}};
    if (delimiter) q.emplace_back("delimiter", "/");
    if (token && !token->empty()) q.emplace_back("continuation-token", *token);
    if (!start_after.empty()) q.emplace_back("start-after", std::string(start_after));
    return q;
}
}  // namespace

int kivFs_v2::list_objects(std::string_view bucket, std::string_view prefix, std::string* token,
                           ListCallback cb, void* ctx, int max_keys, bool recursive,
                           std::string_view start_after) {
    ListPage page;
    if (fetch_page(this, bucket, list_query(prefix, token, max_keys, !recursive, start_after), page) < 0)
        return -1;
    for (auto& o : page.contents) {
        bool is_dir = !o.key.empty() && o.key.back() == '/';
        if (cb(ctx, o.key.size(), o.key.c_str(), o.size, o.mtime, is_dir) < 0)
            LOG_ERROR_RETURN(0, -1, "failed to do callback");
    }
    if (token) *token = page.next_token;
    return 0;
}

int KIVListFs::list_page(std::string_view bucket, std::string_view prefix, std::string* token, ListPage& page,
                         int max_keys, std::string_view start_after) {
    auto add = [](void* ctx, size_t key_len, const char* key, int64_t size, time_t mtime, bool) {
        static_cast<ListPage*>(ctx)->contents.push_back({std::string(key, key_len), size, mtime});
        return 0;
    };
    return list_objects(bucket, prefix, token, add, &page, max_keys, true, start_after);
}

int kivFs_v2::list_page(std::string_view bucket, std::string_view prefix, std::string* token, ListPage& page,
                        int max_keys, std::string_view start_after) {
    if (fetch_page(this, bucket, list_query(prefix, token, max_keys, false, start_after), page) < 0) return -1;
    if (token) *token = page.next_token;
    return 0;
}

int kivFs_v2::do_ls_dir(std::string_view bucket, std::string_view prefix_in, std::vector<DirEntry>& entries,
                        bool* prefix_object, std::string* token, int max_keys, bool use_delimiter) {
    std::string prefix(prefix_in);
    if (!prefix.empty() && prefix.back() != '/') prefix.push_back('/');
    ListPage page;
    if (fetch_page(this, bucket, list_query(prefix, token, max_keys, use_delimiter, {}), page) < 0) return -1;
    for (auto& o : page.contents) {
        if (o.key == prefix) {
            if (prefix_object) *prefix_object = true;
            continue;
        }
        entries.emplace_back();
        fill_dirent(entries.back(), std::string_view(o.key).substr(prefix.size()), DT_REG, o.size, o.mtime);
    }
    for (auto& p : page.prefixes) {
        std::string_view name(p);
        name.remove_prefix(std::min(prefix.size(), name.size()));
        if (!name.empty() && name.back() == '/') name.remove_suffix(1);
        entries.emplace_back();
        fill_dirent(entries.back(), name, DT_DIR, 0, 0);
    }
    if (token) *token = page.next_token;
    return 0;
}

int kivFs_v2::delete_multiple_objects(std::string_view bucket, std::string_view prefix,
                                      const std::vector<DirEntry>& entries) {
    std::string base(prefix);
    if (!base.empty() && base.back() != '/') base.push_back('/');
    std::vector<std::string> keys;
    keys.reserve(entries.size());
    for (auto& e : entries) keys.push_back(base + e.key);
    if (delete_keys(bucket, keys) < 0) LOG_ERROR_RETURN(0, -1, "delete_multiple_objects failed");
    return 0;
}

int kivFs_v2::delete_keys(std::string_view bucket, const std::vector<std::string>& keys, std::string* failed_key) {
    for (auto& k : keys) {
        if (check_object_name(bucket, k) < 0) {
            if (failed_key) *failed_key = k;
            return -1;
        }
    }
    for (size_t begin = 0; begin < keys.size(); begin += DELETE_BATCH) {
        size_t end = std::min(keys.size(), begin + DELETE_BATCH);
        std::string body = delete_body(keys, begin, end);
        struct iovec iov{body.data(), body.size()};
        Call c;
        // a quiet answer lists only the keys that were not deleted
        c.read_answer = true;
        c.answer_root = "DeleteResult";
        if (make_call(c, Verb::POST, bucket, {}, {{"delete", ""}}, {{"Content-MD5", content_md5(body)}}, &iov, 1) < 0 ||
            do_onstack_call(c) < 0) {
            if (failed_key) *failed_key = keys[begin];
            return -1;
        }
        std::vector<DeleteFailure> failures;
        if (parse_delete_result(c.answer, failures) < 0) {
            if (failed_key) *failed_key = keys[begin];
            return -1;
        }
        for (auto& f : failures) {
            if (f.code == "NoSuchKey") continue;
            if (failed_key) *failed_key = f.key;
            int e = (f.code == "AccessDenied") ? EPERM : EIO;
            zentho::set_error_detail(e, "Code: " + f.code.substr(0, 512) + ", Message: " + f.message.substr(0, 512));
            LOG_ERROR_RETURN(e, -1, "object not deleted ", VALUE(bucket), " key: ", f.key, ", code: ", f.code,
                             ", message: ", f.message);
        }
    }
    return 0;
}

// ---- kivFile_v2 -------------------------------------------------------------

kivFile_v2::kivFile_v2(kivFs_v2* fs, std::string_view bucket, std::string_view key, int flags)
    : m_fs(fs), m_bucket(bucket), m_key(key), m_flags(flags), m_append_mode(fs->append_mode()) {
    if ((flags & O_ACCMODE) == O_RDONLY) m_finished = true;
}

kivFile_v2::~kivFile_v2() {
    if (!m_closed) finish();
}

int kivFile_v2::init() {
    int r = 0;
    if (multipart()) {
        r = initiate_multipart_upload();
    } else if (m_append_mode) {
        struct iovec none{nullptr, 0};
        r = (m_flags & O_APPEND) ? int(append_writev(&none, 1)) : int(put_writev(&none, 1));
    }
    // a file that never opened stores nothing when it goes away
    if (r < 0) m_finished = true;
    return r < 0 ? -1 : 0;
}

int kivFile_v2::finish() {
    if (m_finished) return 0;
    int r = 0;
    struct iovec none{nullptr, 0};
    if ((m_flags & O_CREAT) && m_size == 0) {
        if (!m_upload_id.empty() && m_parts.empty() && !m_fs->dialect().completes_empty_upload()) {
            // S3 completes no upload of no parts: give it up and store the empty object
            r = abort_multipart_upload();
            if (r == 0) r = int(put_writev(&none, 1));
        } else if (!m_upload_id.empty())
            r = complete_or_abort();
        else
            r = int((m_flags & O_APPEND) ? append_writev(&none, 1) : put_writev(&none, 1));
    } else if (multipart() && !m_upload_id.empty()) {
        r = m_parts.empty() ? abort_multipart_upload() : complete_or_abort();
    }
    if (r >= 0) m_finished = true;
    return r < 0 ? -1 : 0;
}

int kivFile_v2::close() {
    if (m_closed) LOG_ERROR_RETURN(EBADF, -1, "file has already closed");
    m_closed = true;
    return finish();
}

namespace {

// The vectors past their first `skip` bytes, into out.
void iov_from(const struct iovec* iov, int iovcnt, uint64_t skip, std::vector<struct iovec>& out) {
    out.clear();
    for (int i = 0; i < iovcnt; i++) {
        if (skip >= iov[i].iov_len) {
            skip -= iov[i].iov_len;
            continue;
        }
        out.push_back({static_cast<char*>(iov[i].iov_base) + skip, iov[i].iov_len - skip});
        skip = 0;
    }
}

// Reads at most `n` bytes of the body into the vectors, after discarding
// `skip` bytes; the count placed, or -1 with errno.
ssize_t body_into(Client::Operation* op, uint64_t skip, uint64_t n, const struct iovec* iov, int iovcnt) {
    char scratch[16384];
    while (skip > 0) {
        ssize_t r = op->resp.read(scratch, std::min<uint64_t>(skip, sizeof(scratch)));
        if (r < 0) return -1;
        if (r == 0) return 0;
        skip -= uint64_t(r);
    }
    uint64_t got = 0;
    for (int i = 0; i < iovcnt && got < n; i++) {
        char* p = static_cast<char*>(iov[i].iov_base);
        size_t take = size_t(std::min<uint64_t>(iov[i].iov_len, n - got)), done = 0;
        while (done < take) {
            ssize_t r = op->resp.read(p + done, take - done);
            if (r < 0) return -1;
            if (r == 0) return ssize_t(got + done);
            done += size_t(r);
        }
        got += done;
    }
    return ssize_t(got);
}

// "bytes a-b/total" ("*" total: -1); false when malformed.
bool parse_content_range(std::string_view v, int64_t& a, int64_t& b, int64_t& total) {
    if (!v.starts_with("bytes ")) return false;
    v.remove_prefix(6);
    std::string s(v);
    char* p = nullptr;
    errno = 0;
    unsigned long long x = strtoull(s.c_str(), &p, 10);
    if (p == s.c_str() || *p != '-') return false;
    const char* q = p + 1;
    unsigned long long y = strtoull(q, &p, 10);
    if (p == q || *p != '/' || errno) return false;
    if (x > uint64_t(INT64_MAX) || y > uint64_t(INT64_MAX) || x > y) return false;
    a = int64_t(x);
    b = int64_t(y);
    total = -1;
    if (p[1] != '*') {
        q = p + 1;
        unsigned long long t = strtoull(q, &p, 10);
        if (p == q || *p || errno || t > uint64_t(INT64_MAX) || t <= y) return false;
        total = int64_t(t);
    }
    return true;
}

// The object's size told by a 416 answer: "Content-Range: bytes */N", else
// the error document's ActualObjectSize; -1 when neither says.
int64_t unsatisfiable_size(std::string_view content_range, const std::string& body) {
    std::string text;
    if (content_range.starts_with("bytes */")) {
        text.assign(content_range.substr(8));
    } else {
        size_t a = body.find("<ActualObjectSize>");
        size_t b = a == std::string::npos ? a : body.find("</ActualObjectSize>", a);
        if (b == std::string::npos) return -1;
        text = body.substr(a + 18, b - a - 18);
    }
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) return -1;
    return int64_t(strtoull(text.c_str(), nullptr, 10));
}

// A ranged read answered in pieces is asked on from where each piece ended,
// at most this many times.
constexpr int READ_ON_LIMIT = 64;

}  // namespace

void kivFile_v2::learn_size(int64_t size) {
    if (size != m_size) LOG_DEBUG("update size to ", size);
    m_size = size;
    m_size_exact = true;
}

int kivFile_v2::stale(std::string_view why) {
    std::string where = "kiv://" + m_bucket + "/" + m_key;
    zentho::set_error_detail(ESTALE, where + " changed while being read: " + std::string(why));
    LOG_ERROR_RETURN(ESTALE, -1, "object changed while being read ", where, ": ", why);
}

ssize_t kivFile_v2::preadv(const struct iovec* iov, int iovcnt, off_t offset) {
    uint64_t count = iov_total(iov, iovcnt);
    if (count == 0) return 0;
    int64_t end = offset + int64_t(count) - 1;
    if ((m_size > 0 || m_size_exact) && end > m_size - 1) end = m_size - 1;
    if (end < offset) return 0;
    std::vector<struct iovec> rest;
    int64_t done = 0;
    for (int round = 0; round < READ_ON_LIMIT; round++) {
        if (m_size_exact && end > m_size - 1) end = m_size - 1;
        if (offset + done > end) break;
        int64_t covered = -1;
        iov_from(iov, iovcnt, uint64_t(done), rest);
        ssize_t r = read_once(rest.data(), int(rest.size()), offset + done, end, &covered);
        if (r < 0) return done ? done : -1;
        done += r;
        // a piece that ended short of what was asked, where the object goes on, is asked on
        if (r == 0 || covered != offset + done - 1) break;
    }
    return ssize_t(done);
}

int kivFile_v2::ask_range(kivFs_v2::Call& c, int64_t offset, int64_t end, uint64_t* skip, uint64_t* n,
                          int64_t* covered, uint64_t* server_time) {
    HeaderList extra;
    m_fs->dialect().add_read_headers(extra);
    if (!m_etag.empty()) extra.emplace_back("If-Match", m_etag);
    if (m_fs->make_call(c, Verb::GET, m_bucket, m_key, {}, extra) < 0) return -1;
    char range[64];
    snprintf(range, sizeof(range), "bytes=%lu-%lu", (unsigned long)offset, (unsigned long)end);
    m_fs->add_unsigned(c, "Range", range);
    *skip = *n = 0;
    c.answer.clear();
    if (m_fs->do_onstack_call(c) < 0) {
        int code = c.op->status_code;
        if (code == 416) {
            // past the end: what the object holds is told by the answer when it can
            int64_t size = unsatisfiable_size(c.op->resp.headers["Content-Range"], c.answer);
            if (size >= 0 && m_size_exact && size != m_size)
                return stale("its size is now " + std::to_string(size) + ", was " + std::to_string(m_size));
            if (size > offset || (size < 0 && m_size_exact && offset < m_size))
                return stale("a range inside it is no longer satisfiable");
            if (size >= 0) learn_size(size);
            return 0;
        }
        if (code == 412) {
            int e = errno;
            stale("the version first read (ETag " + m_etag + ") is gone");
            errno = e;
        }
        return -1;
    }
    auto st = c.op->resp.headers["x-kiv-server-time"];
    *server_time = strtoull(std::string(st).c_str(), nullptr, 10);
    if (*server_time > 1000) {
        LOG_WARN("slow kiv read");
        auto& h = c.op->resp.headers;
        for (uint32_t i = 0; i < h.count(); i++) LOG_INFO("  ", h.key(i), ":", h.value(i));
    }
    if (check_range_answer(c.op.get(), c.target, offset, end, skip, n, covered) < 0) return -1;
    return 1;
}

void kivFile_v2::note_read(uint64_t start, uint64_t server_time, const kivFs_v2::Call& c, int64_t offset,
                           int64_t end) {
    uint64_t fin = now();
    uint64_t elapsed = fin - start;
    m_fs->m_server_latency.update(server_time, fin);
    m_fs->m_latency.update(elapsed, fin);
    if (zentho::default_logger.m_level <= zentho::ALOG_INFO) {
        uint64_t sec = fin / 1000000, last = g_last_stat_second.load(std::memory_order_relaxed);
        if (sec != last && g_last_stat_second.compare_exchange_strong(last, sec)) {
            if (last)
                LOG_INFO("kiv:read [qps=", m_fs->m_rate.count(), "][latency=", m_fs->m_latency.average(),
                         "][server_latency=", m_fs->m_server_latency.average(), "]", " <last log", sec - last, " sec");
            else
                LOG_INFO("kiv:read [qps=", m_fs->m_rate.count(), "][latency=", m_fs->m_latency.average(),
                         "][server_latency=", m_fs->m_server_latency.average(), "]");
        }
    }
    if (elapsed >= 100000)
        LOG_AUDIT("kiv:read [url=", c.url.url(), "][offset=", int64_t(offset), "][size=", end - offset + 1,
                  "][server_time=", server_time, "][latency=", elapsed, "]");
}

ssize_t kivFile_v2::read_once(const struct iovec* iov, int iovcnt, int64_t offset, int64_t end, int64_t* covered) {
    uint64_t start = now();
    m_fs->m_rate.update(1, start);
    kivFs_v2::Call c;
    uint64_t skip = 0, n = 0, server_time = 0;
    ssize_t ret = ask_range(c, offset, end, &skip, &n, covered, &server_time);
    if (ret > 0) {
        ret = n ? body_into(c.op.get(), skip, n, iov, iovcnt) : 0;
        if (ret >= 0 && uint64_t(ret) < n) {
            LOG_ERROR("short read of kiv object ", VALUE(ret), VALUE(n));
            *covered = -1;  // cut inside the answer: not a piece to ask on from
        }
    }
    note_read(start, server_time, c, offset, end);
    return ret;
}

int kivFile_v2::check_range_answer(Client::Operation* op, std::string_view target, int64_t offset, int64_t end,
                                   uint64_t* skip_out, uint64_t* n_out, int64_t* covered) {
    auto& resp = op->resp;
    int code = op->status_code;
    // a later answer must be the version the first one was (a server that
    // ignored If-Match is caught here too)
    std::string etag(resp.headers["ETag"]);
    if (!m_etag.empty() && !etag.empty() && etag != m_etag)
        return stale("ETag " + etag + ", was " + m_etag);
    uint64_t skip = 0, n = 0;
    int64_t total = -1;
    std::string_view content_range = resp.headers["Content-Range"];
    if (!content_range.empty()) {
        // any 2xx answer that says which bytes it holds is taken at its word (some servers answer a range with 200)
        int64_t a, b;
        if (!parse_content_range(content_range, a, b, total) || a > offset || b < offset)
            LOG_ERROR_RETURN(EIO, -1, "ranged read answered with another range ", VALUE(offset), VALUE(end),
                             " Content-Range: ", content_range, " ", target);
        if (resp.headers.content_length() >= 0 && resp.headers.content_length() != b - a + 1)
            LOG_ERROR_RETURN(EIO, -1, "Content-Length does not match Content-Range ", target);
        skip = uint64_t(offset - a);
        int64_t last = std::min(end, b);
        n = uint64_t(last - offset + 1);
        *covered = last;
    } else if (code == 200) {
        // the whole object from byte 0: the range is inside it
        total = resp.headers.content_length();
        if (total < 0) LOG_ERROR_RETURN(EIO, -1, "whole-object answer without Content-Length ", target);
        if (!m_warned_full_answer) {
            LOG_WARN("ranged read answered with the whole object, using the range from it ", target);
            m_warned_full_answer = true;
        }
        if (offset < total) {
            skip = uint64_t(offset);
            n = uint64_t(std::min<int64_t>(end, total - 1) - offset + 1);
            *covered = offset + int64_t(n) - 1;
        }
    } else {
        LOG_ERROR_RETURN(EIO, -1, "unexpected answer to a ranged read ", VALUE(code), " ", target);
    }
    if (total >= 0) {
        if (m_size_exact && total != m_size)
            return stale("its size is now " + std::to_string(total) + ", was " + std::to_string(m_size));
        learn_size(total);
    }
    if (m_etag.empty()) m_etag = etag;
    *skip_out = skip;
    *n_out = n;
    return 0;
}

// ---- streamed ranges ----------------------------------------------------------

namespace {
// Requests of a streamed range in a row that gain no byte: the last one's
// failure is the range's.
constexpr int RANGE_TRIES = 4;
// Requests of one streamed range in all, each taking on where the last ended.
constexpr int RANGE_REQUESTS_LIMIT = 64;
}  // namespace

// The bytes of [m_pos, m_end] from one answer, taken as the caller asks; a
// connection cut, or an answer that holds less, is asked on from the byte
// where it stopped, for the same version (If-Match).
class kivFile_v2::RangeReader : public zentho::fs::IRangeReader {
public:
    RangeReader(kivFile_v2* file, int64_t offset, int64_t end) : m_file(file), m_pos(offset), m_end(end) {}

    // 0, or -1 with errno when no answer could be had (logged).
    int ask() {
        for (;;) {
            if (m_requests == RANGE_REQUESTS_LIMIT || m_idle == RANGE_TRIES) {
                errno = m_cause ? m_cause : EIO;
                LOG_ERROR_RETURN(0, -1, "streamed read of kiv://", m_file->m_bucket, "/", m_file->m_key,
                                 " given up at offset ", m_pos, " after ", m_requests, " requests, last cause ",
                                 ERRNO());
            }
            m_requests++;
            m_idle++;
            m_call.op.reset();
            uint64_t start = now(), skip = 0, server_time = 0;
            m_file->m_fs->m_rate.update(1, start);
            int64_t covered = -1;
            int r = m_file->ask_range(m_call, m_pos, m_end, &skip, &m_left, &covered, &server_time);
            m_file->note_read(start, server_time, m_call, m_pos, m_end);
            if (r < 0) {
                // the request itself was tried within the store's retry budget
                int e = errno ? errno : EIO;
                m_call.op.reset();
                errno = e;
                return -1;
            }
            if (r == 0 || m_left == 0) {
                // the object ends before the range does
                m_call.op.reset();
                m_left = 0;
                m_short = true;
                return 0;
            }
            if (skip_body(skip) == 0) return 0;
            cut("skipping to the range");
        }
    }

    ssize_t read(void* buf, size_t count) override {
        while (m_pos <= m_end && !m_short && count > 0) {
            if (m_left == 0) {
                // an answer that held only part of the range: on from where it ended
                if (ask() < 0) return -1;
                continue;
            }
            size_t want = size_t(std::min<uint64_t>(count, m_left));
            // the time waited for the consumer is not the store's: each piece gets the request time
            m_call.op->resp.body_deadline(zentho::Timeout(m_file->m_fs->timeout_us()));
            errno = 0;
            ssize_t r = m_call.op->resp.read(buf, want);
            if (r > 0 && size_t(r) <= want) {
                m_pos += r;
                m_left -= uint64_t(r);
                m_idle = 0;
                // done with this answer: its connection goes back when nothing of it is left unread
                if (m_left == 0) m_call.op.reset();
                return r;
            }
            cut("reading the body");
            if (ask() < 0) return -1;
        }
        return 0;
    }

    ~RangeReader() override {
        int e = errno;
        m_call.op.reset();
        errno = e;
    }

private:
    // 0 once skip bytes of the body are read past, -1 when the body was cut.
    int skip_body(uint64_t skip) {
        char scratch[16384];
        while (skip > 0) {
            errno = 0;
            ssize_t r = m_call.op->resp.read(scratch, std::min<uint64_t>(skip, sizeof(scratch)));
            if (r <= 0) return -1;
            skip -= uint64_t(r);
        }
        return 0;
    }
    void cut(const char* where) {
        m_cause = errno ? errno : EIO;
        int64_t offset = m_pos;
        // dropped unread: the connection is closed, never reused
        m_call.op.reset();
        m_left = 0;
        LOG_WARN("streamed read of kiv://", m_file->m_bucket, "/", m_file->m_key, " cut while ", where,
                 ", asking on ", VALUE(offset), " ", ERRNO(m_cause));
    }

    kivFile_v2* m_file;
    int64_t m_pos, m_end;  // the next byte, the last one
    kivFs_v2::Call m_call;
    uint64_t m_left = 0;  // bytes of the range the current answer still holds
    int m_requests = 0, m_idle = 0;
    int m_cause = 0;
    bool m_short = false;  // the object ended inside the range
};

zentho::fs::IRangeReader* kivFile_v2::open_range(off_t offset, uint64_t count) {
    if (offset < 0 || count == 0 || count > uint64_t(INT64_MAX) - uint64_t(offset))
        LOG_ERROR_RETURN(EINVAL, nullptr, "invalid streamed range ", int64_t(offset), " + ", count);
    auto reader = std::make_unique<RangeReader>(this, int64_t(offset), int64_t(offset) + int64_t(count) - 1);
    if (reader->ask() < 0) return nullptr;
    return reader.release();
}

ssize_t kivFile_v2::write(const void* buf, size_t count) {
    struct iovec v{const_cast<void*>(buf), count};
    return writev(&v, 1);
}

ssize_t kivFile_v2::writev(const struct iovec* iov, int iovcnt) {
    if (m_finished) LOG_ERROR_RETURN(EPERM, -1, "can not write RDONLY file");
    if (multipart()) return multi_upload_writev(iov, iovcnt, ++m_part);
    if (m_flags & O_APPEND) return append_writev(iov, iovcnt);
    return put_writev(iov, iovcnt);
}

ssize_t kivFile_v2::pwrite(const void* buf, size_t count, off_t offset) {
    struct iovec v{const_cast<void*>(buf), count};
    return pwritev(&v, 1, offset);
}

ssize_t kivFile_v2::pwritev(const struct iovec* iov, int iovcnt, off_t offset) {
    if (m_finished) LOG_ERROR_RETURN(EPERM, -1, "can not write RDONLY file");
    if (!multipart() && !(m_flags & O_APPEND) && offset != 0)
        LOG_ERROR_RETURN(EPERM, -1, "can not PutObject with non-zero offset ", int64_t(offset), ".");
    if (!multipart() && (m_flags & O_APPEND) && offset != m_size)
        LOG_ERROR_RETURN(EPERM, -1, "offset ", int64_t(offset), " and size ", m_size,
                         " aren't equal when doing AppendObject.");
    if (iovcnt <= 0 || (iovcnt == 1 && iov[0].iov_len == 0)) return 0;
    return writev(iov, iovcnt);
}

ssize_t kivFile_v2::put_writev(const struct iovec* iov, int iovcnt) {
    size_t len = iov_total(iov, iovcnt);
    kivFs_v2::Call c;
    if (m_fs->make_call(c, Verb::PUT, m_bucket, m_key, {}, {}, iov, iovcnt) < 0) return -1;
    if (m_fs->do_onstack_call(c) < 0) return -1;
    m_size = int64_t(len);
    return ssize_t(len);
}

ssize_t kivFile_v2::append_writev(const struct iovec* iov, int iovcnt) {
    size_t len = iov_total(iov, iovcnt);
    for (int attempt = 0; attempt < 2; attempt++) {
        kivFs_v2::Call c;
        if (m_fs->make_call(c, Verb::POST, m_bucket, m_key, {{"append", ""}, {"position", std::to_string(m_size)}}, {},
                            iov, iovcnt) < 0)
            return -1;
        if (m_fs->do_onstack_call(c) == 0) {
            m_size += int64_t(len);
            return ssize_t(len);
        }
        // without an answer the append may have been made: sending it again
        // could only fail on the position or, at a careless peer, append twice
        if (c.op->status_code <= 0) break;
    }
    return -1;
}

ssize_t kivFile_v2::multi_upload_writev(const struct iovec* iov, int iovcnt, int part) {
    size_t len = iov_total(iov, iovcnt);
    kivFs_v2::Call c;
    if (m_fs->make_call(c, Verb::PUT, m_bucket, m_key, {{"partNumber", std::to_string(part)}, {"uploadId", m_upload_id}},
                        {}, iov, iovcnt) < 0)
        return -1;
    if (m_fs->do_onstack_call(c) < 0) return -1;
    auto etag = c.op->resp.headers["etag"];
    if (etag.empty()) LOG_ERROR_RETURN(EIO, -1, "unexpected response, etag not found");
    m_parts.emplace(part, std::string(etag));
    LOG_DEBUG(VALUE(part), " pn ", part, " etag ", etag);
    return ssize_t(len);
}

int kivFile_v2::initiate_multipart_upload() {
    kivFs_v2::Call c;
    c.read_answer = true;
    c.answer_root = "InitiateMultipartUploadResult";
    if (m_fs->make_call(c, Verb::POST, m_bucket, m_key, {{"uploads", ""}}) < 0) return -1;
    // a failed call leaves no body worth parsing
    if (m_fs->do_onstack_call(c) < 0) return -1;
    const std::string& body = c.answer;
    tinyxml2::XMLDocument doc;
    if (doc.Parse(body.data(), body.size()) != tinyxml2::XML_SUCCESS)
        LOG_ERROR_RETURN(EINVAL, -1, "failed to parse resp_body");
    // stores differ in the root's name (InitiateMultipartUploadResult, InitiateMultipartUpload):
    // the id is what counts
    auto* root = doc.RootElement();
    auto* id = root ? root->FirstChildElement("UploadId") : nullptr;
    if (!id || !id->GetText() || !*id->GetText()) {
        zentho::set_error_detail(EIO, "answer without an UploadId, root: " +
                                          std::string(root ? root->Name() : "none").substr(0, 128));
        LOG_ERROR_RETURN(EIO, -1, "invalid response, no UploadId ", VALUE(m_bucket), " key: ", m_key);
    }
    m_upload_id = id->GetText();
    m_part = 0;
    return 0;
}

int kivFile_v2::complete_multipart_upload() {
    std::string body = "<CompleteMultipartUpload>";
    for (auto& [pn, etag] : m_parts)
        body += "<Part><PartNumber>" + std::to_string(pn) + "</PartNumber><ETag>" + etag + "</ETag></Part>";
    body += "</CompleteMultipartUpload>";
    struct iovec iov{body.data(), body.size()};
    kivFs_v2::Call c;
    c.read_answer = true;
    if (m_fs->make_call(c, Verb::POST, m_bucket, m_key, {{"uploadId", m_upload_id}}, {}, &iov, 1) < 0) return -1;
    if (m_fs->do_onstack_call(c) < 0) return -1;
    m_parts.clear();
    m_upload_id.clear();
    m_finished = true;
    return 0;
}

// A refused completion is final: its parts are dropped from the service and
// the object keeps what it held before.
int kivFile_v2::complete_or_abort() {
    if (complete_multipart_upload() == 0) return 0;
    int e = errno;
    // the store's reason for refusing must outlive the abort's own requests
    zentho::ErrorDetail why = zentho::take_error_detail();
    m_finished = true;
    m_parts.clear();
    if (abort_multipart_upload() < 0) LOG_ERROR("failed to abort the upload of a refused completion ", VALUE(m_key), ERRNO());
    zentho::put_error_detail(std::move(why));
    errno = e;
    return -1;
}

int kivFile_v2::abort_multipart_upload() {
    kivFs_v2::Call c;
    if (m_fs->make_call(c, Verb::DELETE, m_bucket, m_key, {{"uploadId", m_upload_id}}) < 0) return -1;
    if (m_fs->do_onstack_call(c) < 0) return -1;
    m_upload_id.clear();
    return 0;
}

int kivFile_v2::fstat(struct stat* buf) {
    if (!buf) LOG_ERROR_RETURN(EINVAL, -1, "buf shouldn't be NULL");
    if ((m_size > 0 || m_size_exact) && !(m_flags & O_APPEND)) {
        memset(buf, 0, sizeof(*buf));
        buf->st_size = m_size;
        buf->st_mode = S_IFREG | 0644;
        buf->st_nlink = 1;
        return 0;
    }
    if ((m_flags & O_ACCMODE) != O_RDONLY) return m_fs->stat_key(m_bucket, m_key, buf, false);
    // the version stated is the one read: reads ask for it (If-Match) and for its size
    std::string etag;
    if (m_fs->stat_key(m_bucket, m_key, buf, false, &etag) < 0) return -1;
    learn_size(buf->st_size);
    if (m_etag.empty()) m_etag = etag;
    return 0;
}

int kivFile_v2::vioctl(int request, va_list args) {
    if (request == IOCTL_ABORT_UPLOAD) {
        if (m_finished) return 0;
        // a file that stores with one PUT: a failed PUT must not be followed
        // by the empty PUT that close sends for a file never written
        if (!multipart()) {
            if (m_flags & O_CREAT) m_finished = true;
            return 0;
        }
        if (m_upload_id.empty()) return 0;
        // finished even when the abort fails: completing would publish the partial parts
        m_finished = true;
        m_parts.clear();
        return abort_multipart_upload();
    }
    if (request == IOCTL_SET_SIZE) {
        m_size = va_arg(args, int64_t);
        m_size_exact = false;  // a caller's hint: the store's answers may still correct it
        LOG_DEBUG("set size ", m_size, " ", m_key);
        return 0;
    }
    if (request != IOCTL_MULTI_PART) return 0;
    if (multipart()) return 0;
    if (m_size != 0 || (m_flags & O_APPEND))
        LOG_ERROR_RETURN(EPERM, -1, "request IOCTL_MULTI_PART not permitted with", VALUE(m_flags), VALUE(m_size));
    m_flags |= O_MULTIPART;
    if (!m_upload_id.empty() && abort_multipart_upload() < 0) return -1;
    return initiate_multipart_upload();
}

}  // namespace FileSystem
