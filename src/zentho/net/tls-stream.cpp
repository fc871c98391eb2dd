#include "zentho/net/tls-stream.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "zentho/common/logger.h"
#include "zentho/thread/current.h"
#include "zentho/thread/error_detail.h"
#include "zentho/thread/thread.h"

namespace zentho::net {

namespace {

std::mutex g_verify_failure_lock;
std::string g_verify_failure;

void note_verify_failure(std::string text) {
    std::lock_guard<std::mutex> lock(g_verify_failure_lock);
    g_verify_failure = std::move(text);
}

// Client sessions, one per trust, name and peer address (see session_key), kept
// for the whole process: a reconnect resumes instead of making a full
// handshake, and so does the first connection of another vCPU, whose context
// trusts the same. The bound covers every name a process talks to many times
// over.
constexpr size_t MAX_CLIENT_SESSIONS = 256;

// The lock has fork handlers: a fork while another thread holds it must not
// leave the child's copy held. The map is never freed: OpenSSL may be cleaned
// up at exit before static objects are destroyed.
std::mutex g_sessions_lock;
auto* g_sessions = new std::unordered_map<std::string, SSL_SESSION*>;
// Keys whose first full handshake is under way, with the leading stream's
// token: connections opened meanwhile wait for its session instead of making
// full handshakes of their own.
auto* g_leaders = new std::unordered_map<std::string, uint64_t>;
uint64_t g_next_leader = 0;
// How long a connection waits for another's first handshake before it makes
// its own; within the stream's timeout too.
constexpr uint64_t MAX_HANDSHAKE_GATE_WAIT_US = 1000000;
// The certificates (and revocation lists) of trust files, read once per
// process and kept by forked children: every vCPU's dialer makes a context, in
// every forked worker again, and reading a system's bundle takes tens of
// milliseconds. Each context still has a store (and its lock) of its own.
struct TrustFile {
    std::vector<X509*> certs;
    std::vector<X509_CRL*> crls;
};
std::mutex g_trust_files_lock;
auto* g_trust_files = new std::unordered_map<std::string, TrustFile*>;

void sessions_before_fork() {
    g_sessions_lock.lock();
    g_trust_files_lock.lock();
}
void sessions_after_fork() {
    g_trust_files_lock.unlock();
    g_sessions_lock.unlock();
}
// The leaders' coroutines are not in the child.
void sessions_after_fork_child() {
    g_leaders->clear();
    g_trust_files_lock.unlock();
    g_sessions_lock.unlock();
}

// What the default trust file holds (SSL_CERT_FILE, else OpenSSL's default
// file), read on first use; empty when it cannot be read, as for OpenSSL.
const TrustFile* default_trust_file() {
    const char* env = getenv(X509_get_default_cert_file_env());
    std::string path = env ? env : X509_get_default_cert_file();
    std::lock_guard<std::mutex> lock(g_trust_files_lock);
    TrustFile*& file = (*g_trust_files)[path];
    if (file) return file;
    file = new TrustFile;
    if (BIO* b = BIO_new_file(path.c_str(), "r")) {
        STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(b, nullptr, nullptr, nullptr);
        BIO_free(b);
        for (int i = 0; infos && i < sk_X509_INFO_num(infos); i++) {
            X509_INFO* info = sk_X509_INFO_value(infos, i);
            if (info->x509 && X509_up_ref(info->x509) == 1) file->certs.push_back(info->x509);
            if (info->crl && X509_CRL_up_ref(info->crl) == 1) file->crls.push_back(info->crl);
        }
        sk_X509_INFO_pop_free(infos, X509_INFO_free);
    }
    ERR_clear_error();
    return file;
}

// The default trust paths as SSL_CTX_set_default_verify_paths sets them, with
// the trust file's contents read once (see default_trust_file).
void use_default_trust(SSL_CTX* ctx) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    const TrustFile* file = default_trust_file();
    for (X509* x : file->certs) X509_STORE_add_cert(store, x);
    for (X509_CRL* c : file->crls) X509_STORE_add_crl(store, c);
    if (X509_LOOKUP* dir = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir()))
        X509_LOOKUP_add_dir(dir, nullptr, X509_FILETYPE_DEFAULT);
    if (X509_LOOKUP* uri = X509_STORE_add_lookup(store, X509_LOOKUP_store()))
        X509_LOOKUP_add_store_ex(uri, nullptr, nullptr, nullptr);
    ERR_clear_error();
}

// Takes the reference to sess.
void keep_session(const std::string& key, SSL_SESSION* sess) {
    std::lock_guard<std::mutex> lock(g_sessions_lock);
    auto it = g_sessions->find(key);
    if (it != g_sessions->end()) {
        SSL_SESSION_free(it->second);
        it->second = sess;
        return;
    }
    if (g_sessions->size() >= MAX_CLIENT_SESSIONS) {
        SSL_SESSION_free(g_sessions->begin()->second);
        g_sessions->erase(g_sessions->begin());
    }
    g_sessions->emplace(key, sess);
    g_leaders->erase(key);
}
// A new reference, or null. REQUIRES: g_sessions_lock held.
SSL_SESSION* find_session_locked(const std::string& key) {
    auto it = g_sessions->find(key);
    if (it == g_sessions->end() || !SSL_SESSION_is_resumable(it->second)) return nullptr;
    SSL_SESSION_up_ref(it->second);
    return it->second;
}
// Marks a key whose peer gave its leader a handshake but no session: its
// connections do not wait for one another.
constexpr uint64_t NO_SESSIONS = UINT64_MAX;
void end_lead(const std::string& key, uint64_t token, bool no_sessions) {
    std::lock_guard<std::mutex> lock(g_sessions_lock);
    auto it = g_leaders->find(key);
    if (it == g_leaders->end() || it->second != token) return;
    if (no_sessions && g_leaders->size() <= MAX_CLIENT_SESSIONS && !g_sessions->count(key))
        it->second = NO_SESSIONS;
    else
        g_leaders->erase(it);
}
void forget_session(const std::string& key) {
    std::lock_guard<std::mutex> lock(g_sessions_lock);
    auto it = g_sessions->find(key);
    if (it == g_sessions->end()) return;
    SSL_SESSION_free(it->second);
    g_sessions->erase(it);
}

// What a client context verifies peers against: contexts with equal trust may
// resume each other's sessions. Those made without a certificate trust the
// default store as the environment named it when they were made; one with a
// certificate of its own shares with none.
std::string trust_of(bool own_cert, int version) {
    static std::atomic<uint64_t> own{0};
    if (own_cert) return "own " + std::to_string(++own);
    auto env = [](const char* name) {
        const char* v = getenv(name);
        return std::string(v ? v : "-");
    };
    return "version " + std::to_string(version) + " file " + env(X509_get_default_cert_file_env()) + " dir " +
           env(X509_get_default_cert_dir_env());
}

constexpr int BIO_TYPE_ZENTHO = 0x0400;
constexpr int BIO_CTRL_SET_STREAM = 106;

std::string ssl_errors() {
    std::string out;
    unsigned long e;
    char buf[256];
    while ((e = ERR_get_error()) != 0) {
        ERR_error_string_n(e, buf, sizeof(buf));
        if (!out.empty()) out += "; ";
        out += buf;
    }
    return out.empty() ? "no OpenSSL error" : out;
}

void init_library() {
    static bool once = [] {
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS |
                             OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS,
                         nullptr);
        pthread_atfork(&sessions_before_fork, &sessions_after_fork, &sessions_after_fork_child);
        return true;
    }();
    (void)once;
}

// The BIO's data is the TLS stream's transport (see TLSSocketStream::Transport).
struct Transport {
    ISocketStream* stream;
    Timeout deadline;  // of the TLS operation in progress; every record shares it
    // the peer's first bytes: whether it speaks TLS at all
    unsigned char first[5] = {};
    uint8_t first_len = 0;
    uint64_t left() const { return deadline.expiration() == Timeout::NEVER ? UINT64_MAX : deadline.remaining(); }
    // A record header's first two bytes: a content type (ChangeCipherSpec,
    // alert, handshake, data) and major version 3.
    bool tls_answer() const { return first_len < 2 || (first[0] >= 20 && first[0] <= 23 && first[1] == 3); }
};

int bio_write(BIO* b, const char* buf, int len) {
    BIO_clear_retry_flags(b);
    auto* t = static_cast<Transport*>(BIO_get_data(b));
    t->stream->timeout(t->left());
    ssize_t r = t->stream->send(buf, len);
    return r < 0 ? -1 : int(r);
}
int bio_read(BIO* b, char* buf, int len) {
    BIO_clear_retry_flags(b);
    auto* t = static_cast<Transport*>(BIO_get_data(b));
    t->stream->timeout(t->left());
    ssize_t r = t->stream->recv(buf, len);
    for (ssize_t i = 0; i < r && t->first_len < sizeof(t->first); i++) t->first[t->first_len++] = buf[i];
    return r < 0 ? -1 : int(r);
}
int bio_puts(BIO* b, const char* str) {
    auto* t = static_cast<Transport*>(BIO_get_data(b));
    size_t n = strlen(str);
    t->stream->timeout(t->left());
    return t->stream->write(str, n) == ssize_t(n) ? int(n) : -1;
}
long bio_ctrl(BIO* b, int cmd, long num, void* ptr) {
    switch (cmd) {
        case BIO_CTRL_FLUSH:
        case BIO_CTRL_DUP:
            return 1;
        case BIO_CTRL_GET_CLOSE:
            return BIO_get_shutdown(b);
        case BIO_CTRL_SET_CLOSE:
            BIO_set_shutdown(b, int(num));
            return 1;
        case BIO_CTRL_SET_STREAM:
            BIO_set_data(b, ptr);
            BIO_set_shutdown(b, int(num));
            BIO_set_init(b, 1);
            return 1;
        default:
            return 0;
    }
}

BIO_METHOD* bio_method() {
    static struct Holder {
        BIO_METHOD* m;
        Holder() {
            m = BIO_meth_new(BIO_TYPE_ZENTHO, "BIO_ZENTHO_SOCKSTREAM");
            BIO_meth_set_write(m, bio_write);
            BIO_meth_set_read(m, bio_read);
            BIO_meth_set_puts(m, bio_puts);
            BIO_meth_set_ctrl(m, bio_ctrl);
        }
        ~Holder() { BIO_meth_free(m); }
    } holder;
    return holder.m;
}

class TLSContextImpl : public TLSContext {
public:
    SSL_CTX* m_ctx = nullptr;
    char m_pass[4096] = {};
    std::string m_trust;  // see trust_of

    ~TLSContextImpl() override { SSL_CTX_free(m_ctx); }

    int set_pass_phrase(const char* pass) override {
        strncpy(m_pass, pass ? pass : "", sizeof(m_pass) - 1);
        return 0;
    }
    static int pass_cb(char* buf, int size, int, void* self) {
        auto* ctx = static_cast<TLSContextImpl*>(self);
        int n = std::min<int>(strlen(ctx->m_pass), size - 1);
        memcpy(buf, ctx->m_pass, n);
        buf[n] = 0;
        return n;
    }
    int set_cert(const char* cert) override {
        BIO* b = BIO_new_mem_buf(cert, -1);
        X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
        BIO_free(b);
        if (!x || SSL_CTX_use_certificate(m_ctx, x) != 1) {
            X509_free(x);
            LOG_ERROR_RETURN(EINVAL, -1, ssl_errors(), " Failed to set TLS cert");
        }
        X509_free(x);
        return 0;
    }
    int set_pkey(const char* key, const char* pass) override {
        if (pass) set_pass_phrase(pass);
        BIO* b = BIO_new_mem_buf(key, -1);
        EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, &pass_cb, this);
        BIO_free(b);
        if (!k || SSL_CTX_use_PrivateKey(m_ctx, k) != 1 || SSL_CTX_check_private_key(m_ctx) != 1) {
            EVP_PKEY_free(k);
            LOG_ERROR_RETURN(EINVAL, -1, ssl_errors(), " Failed to set TLS pkey");
        }
        EVP_PKEY_free(k);
        return 0;
    }
};

class TLSSocketStream : public ForwardSocketStream {
public:
    TLSSocketStream(TLSContextImpl* ctx, ISocketStream* base, SecurityRole role, bool ownership)
        : ForwardSocketStream(base, ownership), m_ctx(ctx), m_transport{base, {}}, m_timeout(base->timeout()) {
        m_ssl = SSL_new(ctx->m_ctx);
        SSL_set_app_data(m_ssl, this);
        BIO* bio = BIO_new(bio_method());
        BIO_ctrl(bio, BIO_CTRL_SET_STREAM, 0, &m_transport);
        SSL_set_bio(m_ssl, bio, bio);
        if (role == SecurityRole::Client) {
            SSL_set_verify(m_ssl, SSL_VERIFY_PEER, nullptr);
            SSL_set_connect_state(m_ssl);
        } else {
            SSL_set_accept_state(m_ssl);
        }
    }
    ~TLSSocketStream() override {
        if (!m_closed) close();
        SSL_free(m_ssl);
    }

    int set_hostname(const char* host) {
        m_host = host;
        in6_addr a6;
        in_addr a4;
        bool literal = inet_pton(AF_INET, host, &a4) == 1 || inet_pton(AF_INET6, host, &a6) == 1;
        X509_VERIFY_PARAM* param = SSL_get0_param(m_ssl);
        int ok = literal ? X509_VERIFY_PARAM_set1_ip_asc(param, host)
                         : (SSL_set_tlsext_host_name(m_ssl, host) == 1 && SSL_set1_host(m_ssl, host) == 1);
        if (ok != 1) LOG_ERROR_RETURN(EINVAL, -1, "Failed to set hostname on tls stream: ", host);
        // a session is resumed only with the name it was verified for: resuming skips verification
        EndPoint peer;
        if (SSL_is_server(m_ssl) || SSL_in_before(m_ssl) != 1 || m_underlay->getpeername(peer) != 0) return 0;
        m_session_key = m_ctx->m_trust + "\n" + m_host + " " + peer.to_string();
        offer_session();
        return 0;
    }

    // Offers the kept session; without one, leads the first full handshake for
    // the key, or waits (bounded) for the one that leads it to keep its session.
    void offer_session() {
        uint64_t t0 = update_now();
        Timeout until(std::min(m_timeout, MAX_HANDSHAKE_GATE_WAIT_US));
        uint64_t pause = 100;
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(g_sessions_lock);
                if (SSL_SESSION* sess = find_session_locked(m_session_key)) {
                    SSL_set_session(m_ssl, sess);
                    SSL_SESSION_free(sess);
                    break;
                }
                auto [it, first] = g_leaders->emplace(m_session_key, g_next_leader + 1);
                if (first) {
                    m_lead = ++g_next_leader;
                    break;
                }
                if (it->second == NO_SESSIONS) break;
            }
            // off a vCPU nothing can wait without blocking the OS thread; an
            // interrupted or shutting-down waiter stops waiting
            if (!CURRENT || until.expired() || thread_usleep(std::min(pause, until.remaining())) < 0) break;
            update_now();
            pause = std::min<uint64_t>(pause * 2, 2000);
        }
        // the wait is part of the caller's time for the handshake
        uint64_t waited = update_now() - t0;
        if (m_timeout != UINT64_MAX) m_timeout = m_timeout > waited ? m_timeout - waited : 1;
    }
    // Once the leading handshake kept its session, failed, or showed that none
    // comes: TLS 1.3 tickets arrive before the first data, older versions'
    // sessions with the handshake's end.
    void end_lead(bool no_sessions = false) {
        if (!m_lead) return;
        net::end_lead(m_session_key, m_lead, no_sessions);
        m_lead = 0;
    }
    void after_io(bool data_read) {
        if (m_lead && SSL_is_init_finished(m_ssl) && (data_read || SSL_version(m_ssl) != TLS1_3_VERSION))
            end_lead(true);
    }

    bool session_reused() const { return SSL_session_reused(m_ssl) == 1; }
    bool holds_unread() const { return SSL_has_pending(m_ssl) == 1; }

    // OpenSSL's new-session callback: 1 when the session's reference was taken.
    static int on_new_session(SSL* ssl, SSL_SESSION* sess) {
        auto* self = static_cast<TLSSocketStream*>(SSL_get_app_data(ssl));
        if (!self || SSL_is_server(ssl) || self->m_session_key.empty()) return 0;
        keep_session(self->m_session_key, sess);
        self->end_lead();
        return 1;
    }

    // The stream's own timeout: each operation turns it into one deadline
    // that the records it reads or writes share.
    uint64_t timeout() const override { return m_timeout; }
    void timeout(uint64_t tm) override { m_timeout = tm; }

    int handshake() {
        start_op();
        int r = SSL_do_handshake(m_ssl);
        if (r == 1) after_io(false);
        return r == 1 ? 0 : (failed(r) == 0 ? (errno = ECONNRESET, -1) : -1);
    }

    int close() override {
        if (m_closed) return 0;
        m_closed = true;
        end_lead();
        start_op();
        if (SSL_is_init_finished(m_ssl)) SSL_shutdown(m_ssl);
        return m_ownership ? m_underlay->close() : 0;
    }
    ssize_t recv(void* buf, size_t count, int = 0) override {
        start_op();
        return ssl_read(buf, count);
    }
    ssize_t send(const void* buf, size_t count, int = 0) override {
        start_op();
        return ssl_write(buf, count);
    }
    ssize_t recv(const struct iovec* iov, int iovcnt, int flags = 0) override {
        for (int i = 0; i < iovcnt; i++)
            if (iov[i].iov_len) return recv(iov[i].iov_base, iov[i].iov_len, flags);
        return 0;
    }
    ssize_t send(const struct iovec* iov, int iovcnt, int flags = 0) override {
        for (int i = 0; i < iovcnt; i++)
            if (iov[i].iov_len) return send(iov[i].iov_base, iov[i].iov_len, flags);
        return 0;
    }
    ssize_t read(void* buf, size_t count) override {
        start_op();
        return read_all(buf, count);
    }
    ssize_t write(const void* buf, size_t count) override {
        start_op();
        return write_all(buf, count);
    }
    ssize_t readv(const struct iovec* iov, int iovcnt) override {
        start_op();
        ssize_t total = 0;
        for (int i = 0; i < iovcnt; i++) {
            ssize_t r = read_all(iov[i].iov_base, iov[i].iov_len);
            if (r < 0) return total ? total : -1;
            total += r;
            if (size_t(r) < iov[i].iov_len) break;
        }
        return total;
    }
    ssize_t writev(const struct iovec* iov, int iovcnt) override {
        start_op();
        ssize_t total = 0;
        for (int i = 0; i < iovcnt; i++) {
            if (write_all(iov[i].iov_base, iov[i].iov_len) < 0) return -1;
            total += iov[i].iov_len;
        }
        return total;
    }
    ssize_t readv_mut(struct iovec* iov, int iovcnt) override { return readv(iov, iovcnt); }
    ssize_t writev_mut(struct iovec* iov, int iovcnt) override { return writev(iov, iovcnt); }
    ssize_t sendfile(int, off_t, size_t) override { LOG_ERROR_RETURN(ENOSYS, -1, "sendfile over TLS"); }

private:
    void start_op() { m_transport.deadline = m_timeout == UINT64_MAX ? Timeout() : Timeout(m_timeout); }
    ssize_t ssl_read(void* buf, size_t count) {
        if (count == 0) return 0;
        int r = SSL_read(m_ssl, buf, int(std::min<size_t>(count, INT32_MAX)));
        if (m_lead && r > 0) after_io(true);
        return r > 0 ? r : failed(r);
    }
    ssize_t ssl_write(const void* buf, size_t count) {
        if (count == 0) return 0;
        int r = SSL_write(m_ssl, buf, int(std::min<size_t>(count, INT32_MAX)));
        if (m_lead && r > 0) after_io(false);
        return r > 0 ? r : failed(r);
    }
    ssize_t read_all(void* buf, size_t count) {
        size_t done = 0;
        while (done < count) {
            ssize_t r = ssl_read((char*)buf + done, count - done);
            if (r < 0) return done ? ssize_t(done) : -1;
            if (r == 0) break;
            done += r;
        }
        return done;
    }
    ssize_t write_all(const void* buf, size_t count) {
        size_t done = 0;
        while (done < count) {
            ssize_t r = ssl_write((const char*)buf + done, count - done);
            if (r <= 0) return -1;
            done += r;
        }
        return done;
    }

    ssize_t failed(int r) {
        int err = SSL_get_error(m_ssl, r);
        if (err == SSL_ERROR_ZERO_RETURN) return 0;
        int saved = errno;
        end_lead();
        long verify = SSL_get_verify_result(m_ssl);
        // a session that led to a failed handshake is not offered again
        if (!SSL_is_init_finished(m_ssl) && !m_session_key.empty()) forget_session(m_session_key);
        if (!SSL_is_init_finished(m_ssl) && verify != X509_V_OK) {
            // the one line that says whom we refused and why
            ERR_clear_error();
            if (!m_logged)
                LOG_ERROR("TLS peer verification failed, host: ", m_host, " reason: ",
                          X509_verify_cert_error_string(verify));
            m_logged = true;
            std::string text = "TLS peer verification failed, host: " + m_host + " reason: " +
                               X509_verify_cert_error_string(verify);
            set_error_detail(TLS_VERIFY_FAILED, text);
            note_verify_failure(std::move(text));
            errno = TLS_VERIFY_FAILED;
            return -1;
        }
        if (!SSL_is_init_finished(m_ssl) && !m_transport.tls_answer()) {
            // a plain-HTTP port behind an https:// endpoint, or no web server at all
            ERR_clear_error();
            bool http = m_transport.first_len >= 5 && memcmp(m_transport.first, "HTTP/", 5) == 0;
            std::string text = "the endpoint " + m_host + " did not answer TLS" + (http ? " (it answered plain HTTP)" : "");
            if (!m_logged) LOG_ERROR(text);
            m_logged = true;
            set_error_detail(EPROTO, text);
            errno = EPROTO;
            return -1;
        }
        if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
            ERR_clear_error();
            if (r == 0 || saved == 0) return 0;  // end of stream
            errno = saved;
            return -1;
        }
        std::string reason = ssl_errors();
        if (!m_logged) LOG_ERROR("TLS failure, host: ", m_host, " reason: ", reason);
        m_logged = true;
        set_error_detail(EPROTO, std::string(SSL_is_init_finished(m_ssl) ? "TLS failure" : "TLS handshake failed") +
                                     ", host: " + m_host + ", reason: " + reason);
        errno = EPROTO;
        return -1;
    }

    TLSContextImpl* m_ctx;
    Transport m_transport;
    uint64_t m_timeout;
    SSL* m_ssl;
    std::string m_host;
    std::string m_session_key;  // empty: sessions of this stream are neither kept nor resumed
    uint64_t m_lead = 0;        // the token while this stream leads the first handshake for its key
    bool m_closed = false;
    bool m_logged = false;
};

class TLSSocketClient : public ForwardSocketClient {
public:
    TLSSocketClient(TLSContextImpl* ctx, ISocketClient* base, bool ownership)
        : ForwardSocketClient(base, ownership), m_ctx(ctx) {}
    ISocketStream* connect(const EndPoint& remote, const EndPoint* local = nullptr) override {
        return wrap(m_underlay->connect(remote, local));
    }
    ISocketStream* connect(const char* path, size_t count = 0) override {
        return wrap(m_underlay->connect(path, count));
    }

private:
    ISocketStream* wrap(ISocketStream* s) {
        if (!s) return nullptr;
        return new_tls_stream(m_ctx, s, SecurityRole::Client, true);
    }
    TLSContextImpl* m_ctx;
};

class TLSSocketServer : public ForwardSocketServer {
public:
    TLSSocketServer(TLSContextImpl* ctx, ISocketServer* base, bool ownership)
        : ForwardSocketServer(base, ownership), m_ctx(ctx) {}
    ISocketStream* accept(EndPoint* remote = nullptr) override {
        ISocketStream* s = m_underlay->accept(remote);
        return s ? new_tls_stream(m_ctx, s, SecurityRole::Server, true) : nullptr;
    }
    ISocketServer* set_handler(Handler handler, void* ctx) override {
        m_handler = handler;
        m_handler_ctx = ctx;
        m_underlay->set_handler(&wrap_handler, this);
        return this;
    }

private:
    // the plain stream stays the loop's to destroy; the TLS layer over it is ours
    static int wrap_handler(void* self, ISocketStream* plain) {
        auto* srv = static_cast<TLSSocketServer*>(self);
        ISocketStream* tls = new_tls_stream(srv->m_ctx, plain, SecurityRole::Server, false);
        int r = tls ? srv->m_handler(srv->m_handler_ctx, tls) : -1;
        delete tls;
        return r;
    }
    TLSContextImpl* m_ctx;
    Handler m_handler = nullptr;
    void* m_handler_ctx = nullptr;
};

}  // namespace

TLSContext* new_tls_context(const char* cert, const char* key, const char* pass, int version) {
    init_library();
    auto* ctx = new TLSContextImpl;
    ctx->m_ctx = SSL_CTX_new(TLS_method());
    if (!ctx->m_ctx) {
        LOG_ERROR("Failed to initial TLS: ", ssl_errors());
        delete ctx;
        LOG_ERROR_RETURN(EINVAL, nullptr, "Failed to create TLS context");
    }
    if (version == 1) {
        SSL_CTX_set_min_proto_version(ctx->m_ctx, TLS1_1_VERSION);
        SSL_CTX_set_max_proto_version(ctx->m_ctx, TLS1_1_VERSION);
    } else if (version == TLS_1_2_OR_LATER) {
        // the highest both sides speak, 1.3 where the peer has it
        SSL_CTX_set_min_proto_version(ctx->m_ctx, TLS1_2_VERSION);
    } else if (version != 0) {
        SSL_CTX_set_min_proto_version(ctx->m_ctx, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(ctx->m_ctx, TLS1_2_VERSION);
    }
    ctx->m_trust = trust_of(cert != nullptr, version);
    // Clients keep their sessions in keep_session's map, servers in OpenSSL's cache; a context without a certificate serves clients only, and
    // OpenSSL's cache would then hold a copy of every session ever made.
    SSL_CTX_set_session_cache_mode(ctx->m_ctx, SSL_SESS_CACHE_BOTH | (cert ? 0 : SSL_SESS_CACHE_NO_INTERNAL_STORE));
    SSL_CTX_sess_set_new_cb(ctx->m_ctx, &TLSSocketStream::on_new_session);
    // the trust store that client streams verify their peers against
    if (!cert)
        use_default_trust(ctx->m_ctx);
    else if (SSL_CTX_set_default_verify_paths(ctx->m_ctx) != 1)
        LOG_WARN("no default trust store: ", ssl_errors());
    if (pass) ctx->set_pass_phrase(pass);
    if (cert && ctx->set_cert(cert) < 0) {
        delete ctx;
        return nullptr;
    }
    if (key && ctx->set_pkey(key, pass) < 0) {
        delete ctx;
        return nullptr;
    }
    return ctx;
}

ISocketStream* new_tls_stream(TLSContext* ctx, ISocketStream* base, SecurityRole role, bool ownership) {
    if (!ctx || !base) LOG_ERROR_RETURN(EINVAL, nullptr, "invalid parameters, ", VALUE(ctx), VALUE(base));
    LOG_DEBUG("New tls stream on ", VALUE(base));
    return new TLSSocketStream(static_cast<TLSContextImpl*>(ctx), base, role, ownership);
}

ISocketClient* new_tls_client(TLSContext* ctx, ISocketClient* base, bool ownership) {
    if (!ctx || !base) LOG_ERROR_RETURN(EINVAL, nullptr, "invalid parameters, ", VALUE(ctx), VALUE(base));
    return new TLSSocketClient(static_cast<TLSContextImpl*>(ctx), base, ownership);
}

ISocketServer* new_tls_server(TLSContext* ctx, ISocketServer* base, bool ownership) {
    if (!ctx || !base) LOG_ERROR_RETURN(EINVAL, nullptr, "invalid parameters, ", VALUE(ctx), VALUE(base));
    return new TLSSocketServer(static_cast<TLSContextImpl*>(ctx), base, ownership);
}

namespace {
TLSSocketStream* find_tls(ISocketStream* stream) {
    while (stream) {
        if (auto* tls = dynamic_cast<TLSSocketStream*>(stream)) return tls;
        auto* fwd = dynamic_cast<ForwardSocketStream*>(stream);
        stream = fwd ? fwd->underlay() : nullptr;
    }
    return nullptr;
}
}  // namespace

int tls_stream_set_hostname(ISocketStream* stream, const char* host) {
    auto* tls = find_tls(stream);
    if (!tls) LOG_ERROR_RETURN(EINVAL, -1, "Failed to set hostname on tls stream: ", host);
    return tls->set_hostname(host);
}

std::string tls_last_verify_failure() {
    std::lock_guard<std::mutex> lock(g_verify_failure_lock);
    return g_verify_failure;
}

bool tls_stream_session_reused(ISocketStream* stream) {
    auto* tls = find_tls(stream);
    return tls && tls->session_reused();
}

bool tls_stream_holds_unread(ISocketStream* stream) {
    auto* tls = find_tls(stream);
    return tls && tls->holds_unread();
}

int tls_stream_handshake(ISocketStream* stream) {
    auto* tls = find_tls(stream);
    if (!tls) LOG_ERROR_RETURN(EINVAL, -1, "no tls stream to handshake on");
    return tls->handshake();
}

}  // namespace zentho::net
