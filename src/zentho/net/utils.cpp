// Address text forms and kernel socket address conversion.
#include <arpa/inet.h>

#include <charconv>

#include "zentho/common/logger.h"
#include "zentho/net/socket.h"

namespace zentho::net {

// A null text is parsed as an empty one, which neither inet_pton accepts, so the address ends at
// set_v4(0).
IPAddr::IPAddr(const char* text) : IPAddr(std::string_view(text ? text : "")) {}

IPAddr::IPAddr(std::string_view text) {
    // Setting set_v4(0) first gives every early return the same failed-parse value.
    set_v4(0);
    char s[INET6_ADDRSTRLEN + 1];
    // inet_pton needs a NUL-terminated copy, so text of INET6_ADDRSTRLEN + 1 bytes or more is
    // rejected before parsing.
    if (text.size() >= sizeof(s)) return;
    memcpy(s, text.data(), text.size());
    s[text.size()] = 0;
    if (inet_pton(AF_INET6, s, &addr) == 1) return;
    in_addr v4;
    if (inet_pton(AF_INET, s, &v4) == 1) {
        set_v4(v4.s_addr);
        return;
    }
    // Reset after both parses fail, so a rejected text ends with the same value as one that was
    // too long.
    set_v4(0);
}

std::string IPAddr::to_string() const {
    char s[INET6_ADDRSTRLEN];
    // An IPv4 address is printed in dotted form from its network-order value, not as the IPv6 text
    // of addr.
    if (is_ipv4()) {
        in_addr v4{to_nl()};
        inet_ntop(AF_INET, &v4, s, sizeof(s));
    } else {
        inet_ntop(AF_INET6, &addr, s, sizeof(s));
    }
    return s;
}

EndPoint::EndPoint(std::string_view text) {
    // Splitting at the last colon lets an IPv6 host keep its own colons: "[::1]:80" gives host
    // "[::1]" and port "80".
    auto colon = text.rfind(':');
    // Text with no colon leaves the endpoint default-constructed.
    if (colon == std::string_view::npos) return;
    auto host = text.substr(0, colon);
    auto p = text.substr(colon + 1);
    unsigned v = 0;
    auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    // The port must be all digits and no more than 65535. "h:80x", "h:" and "h:70000" all return
    // with the endpoint untouched.
    if (p.empty() || ec != std::errc() || ptr != p.data() + p.size() || v > 65535) return;
    // Brackets are stripped only as a pair. An unbracketed "::1:80" still splits into host "::1"
    // and port 80.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.size() > 45) return;
    // A host name is not resolved here. It parses to the failed-parse address while port is still
    // set.
    addr = IPAddr(host);
    port = v;
}

std::string EndPoint::to_string() const {
    // IPv6 is bracketed, "[::1]:80", so the port colon is unambiguous and the constructor above
    // can read the text back.
    if (addr.is_ipv4()) return addr.to_string() + ":" + std::to_string(port);
    std::string s = "[";
    return s.append(addr.to_string()).append("]:").append(std::to_string(port));
}

SockAddrStorage::SockAddrStorage(const EndPoint& ep) {
    if (ep.addr.is_ipv4()) {
        u.v4.sin_family = AF_INET;
        u.v4.sin_port = htons(ep.port);
        u.v4.sin_addr.s_addr = ep.addr.to_nl();
        // len records the size of the struct actually filled, so the length passed along with u
        // matches its family.
        len = sizeof(u.v4);
    } else {
        u.v6.sin6_family = AF_INET6;
        u.v6.sin6_port = htons(ep.port);
        u.v6.sin6_addr = ep.addr.addr;
        len = sizeof(u.v6);
    }
}

EndPoint SockAddrStorage::to_endpoint() const {
    if (u.addr.sa_family == AF_INET) return EndPoint(IPAddr(u.v4.sin_addr), ntohs(u.v4.sin_port));
    if (u.addr.sa_family == AF_INET6) return EndPoint(IPAddr(u.v6.sin6_addr), ntohs(u.v6.sin6_port));
    // Any other family, such as AF_UNIX, gives a default EndPoint.
    return EndPoint();
}

int fill_uds_path(sockaddr_un& name, const char* path, size_t count) {
    // A count of 0 means path is NUL-terminated and measured with strlen. A nonzero count copies
    // exactly that many bytes, so the path need not be terminated.
    if (count == 0) count = strlen(path);
    if (count > UDS_PATH_MAX)
        LOG_ERROR_RETURN(ENAMETOOLONG, -1, "pathname is too long (", count, ">", UDS_PATH_MAX, ")");
    // Zeroing first leaves sun_path terminated after the copied bytes whenever count is smaller
    // than sun_path.
    memset(&name, 0, sizeof(name));
    name.sun_family = AF_UNIX;
    memcpy(name.sun_path, path, count);
    return 0;
}

}  // namespace zentho::net

// ---- name resolution ------------------------------------------------------------

#include <netdb.h>

#include <atomic>
#include <thread>
#include <vector>

#include "zentho/net/utils.h"

namespace zentho::net {

int _gethostbyname(const char* host, const std::function<int(IPAddr)>& cb) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AF_UNSPEC with AI_ALL asks for both families. SOCK_STREAM keeps getaddrinfo from repeating
    // each address once per socket type.
    hints.ai_flags = AI_V4MAPPED | AI_ALL;
    addrinfo* res = nullptr;
    // errno is cleared so a stale value is not taken as the cause when getaddrinfo fails.
    errno = 0;
    int r = getaddrinfo(host, nullptr, &hints, &res);
    if (r != 0) {
        // a process out of descriptors cannot read its hosts file or reach a
        // name server: that is no unknown name, and callers must not take the
        // object behind it for missing
        int e = errno;
        // Only descriptor exhaustion, or EAI_SYSTEM with a real errno, keeps its errno. Any other
        // failure, such as EAI_NONAME, is reported as ENOENT.
        if (!(e == EMFILE || e == ENFILE || (r == EAI_SYSTEM && e > 0))) e = ENOENT;
        LOG_ERROR_RETURN(e, -1, "Fail to getaddrinfo: ", VALUE(r), " ", gai_strerror(r), " ", ERRNO(e));
    }
    int n = 0;
    for (auto* p = res; p; p = p->ai_next) {
        IPAddr a;
        if (p->ai_family == AF_INET6) {
            a = IPAddr(reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr);
        } else if (p->ai_family == AF_INET) {
            a = IPAddr(reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr);
        } else {
            LOG_DEBUG("skip unsupported address family ", p->ai_family);
            continue;
        }
        n++;
        // n already counts the address on which cb asked to stop.
        if (cb(a) < 0) break;
    }
    freeaddrinfo(res);
    return n;
}

// Each pass unlinks the head, frees it and makes the node returned by remove_from_list the new
// head, until none is left.
DefaultResolver::AddrList::~AddrList() {
    while (head) {
        IPAddrNode* next = head->remove_from_list();
        delete head;
        head = next;
    }
}

void DefaultResolver::AddrList::push(IPAddr a) {
    // On the circular list, inserting before head puts the node at the tail, so addresses keep
    // lookup order and head stays the first.
    auto* n = new IPAddrNode(a);
    if (!head)
        head = n;
    else
        head->insert_before(n);
}

bool DefaultResolver::AddrList::remove(IPAddr a) {
    if (!head) return false;
    IPAddrNode* n = head;
    do {
        if (n->addr == a) {
            IPAddrNode* next = n->remove_from_list();
            // Removing the head moves head to the node remove_from_list returns.
            if (n == head) head = next;
            delete n;
            return true;
        }
        n = n->next;
    } while (n != head);
    return false;
}

DefaultResolver::DefaultResolver(uint64_t cache_ttl_us, uint64_t resolve_timeout_us)
    : m_resolve_timeout(resolve_timeout_us), m_cache(cache_ttl_us, cache_ttl_us / 16) {}

namespace {
// Shared by the waiting coroutine and the lookup thread; the last one frees it.
struct Lookup {
    // One reference belongs to the lookup thread and one to the waiter. Either may finish first,
    // so a waiter that timed out can return while the thread still writes.
    std::atomic<int> refs{2};
    std::vector<IPAddr> addrs;
    int err = 0;  // the lookup's errno when it found nothing
    Semaphore done{0};
    void unref() {
        if (refs.fetch_sub(1) == 1) delete this;
    }
};
}  // namespace

DefaultResolver::AddrList* DefaultResolver::create(const std::string& host, uint64_t timeout_us) {
    auto* list = new AddrList;
    auto* lk = new Lookup;
    uint64_t limit = m_resolve_timeout;
    try {
        // The thread captures copies of fn, host and limit, not this, so it never touches the
        // resolver after create returns.
        std::thread([fn = m_lookup, lk, host, limit] {
            uint64_t t0 = update_now();
            std::vector<IPAddr> got;
            int r = fn(host.c_str(), [&](IPAddr a) {
                got.push_back(a);
                return 0;
            });
            lk->err = r < 0 ? errno : 0;
            // An answer slower than m_resolve_timeout is dropped, but its err is still recorded.
            if (update_now() - t0 > limit) {
                LOG_ERROR("resolve timeout ", VALUE(host));
            } else {
                lk->addrs = std::move(got);
            }
            lk->done.signal(1);
            lk->unref();
        }).detach();
    } catch (...) {
        // No thread holds the second reference, so lk is freed directly. The empty list with err 0
        // makes resolve report ENOENT.
        delete lk;
        LOG_ERROR("failed to start a lookup thread ", VALUE(host));
        return list;
    }
    // the caller's deadline bounds the wait too; a late answer is dropped
    uint64_t wait = std::min(limit, timeout_us);
    // Example: a resolve timeout of 2 s and 500 ms left to the caller waits 500 ms. UINT64_MAX on
    // both sides waits without a deadline.
    Timeout deadline = wait == UINT64_MAX ? Timeout() : Timeout(wait);
    // After a timeout, addrs and err are left unread because the thread may still be writing them,
    // so the list stays empty with err 0.
    if (lk->done.wait(1, deadline) == 0) {
        for (auto& a : lk->addrs) list->push(a);
        list->err = lk->err;
    }
    lk->unref();
    return list;
}

IPAddr DefaultResolver::resolve(const char* host, uint64_t timeout_us) {
    // an address literal needs no lookup (and no lookup thread)
    IPAddr literal(host);
    if (!literal.undefined()) return literal;
    std::string key(host);
    Timeout deadline = timeout_us == UINT64_MAX ? Timeout() : Timeout(timeout_us);
    // On a miss, borrow builds the entry through create, passing only the time left of the
    // caller's deadline.
    AddrList* list = m_cache.borrow(key, [&] { return create(key, deadline.remaining()); }, 0, deadline);
    IPAddr result;
    if (list && list->head) {
        result = list->head->addr;
        // Advancing head rotates the answers: a list A, B, C gives A, then B, then C, then A again
        // on later calls.
        list->head = list->head->next;
        m_cache.release(key);
        return result;
    }
    // An empty list with no err (a timeout, or no thread started) is reported as ENOENT.
    int e = list && list->err > 0 ? list->err : ENOENT;
    LOG_ERROR("Domain resolution for '", host, "' failed ", ERRNO(e));
    // a failed lookup is not kept: the next resolution asks again
    if (list) m_cache.release(key, true);
    errno = e;
    return result;
}

void DefaultResolver::discard_cache(const char* host, IPAddr ip) {
    std::string key(host);
    // The factory returns null, so discarding a name that is not cached starts no lookup.
    AddrList* list = m_cache.borrow(key, []() -> AddrList* { return nullptr; });
    if (!list) return;
    // The entry is dropped when the whole host is named or when the list is left empty. Removing B
    // from A, B keeps A cached; removing A from A drops the entry.
    bool drop = ip.undefined() || (list->remove(ip) && !list->head) || !list->head;
    m_cache.release(key, drop);
}

Resolver* new_default_resolver(uint64_t cache_ttl_us, uint64_t resolve_timeout_us) {
    return new DefaultResolver(cache_ttl_us, resolve_timeout_us);
}

}  // namespace zentho::net
