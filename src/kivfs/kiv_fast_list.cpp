#include "kivfs/kiv_fast_list.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "kivfs/list_tokens.h"
#include "zentho/common/logger.h"
#include "zentho/thread/error_detail.h"
#include "zentho/thread/sync.h"
#include "zentho/thread/thread.h"

using namespace zentho;

namespace FileSystem {

// ---- code points ----------------------------------------------------------------

namespace {
bool is_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// Strict UTF-8 decoding (no overlong forms, surrogates or values past U+10FFFF);
// put(c) gets each code point. False on invalid input.
template <typename Put>
bool decode_utf8(std::string_view in, Put&& put) {
    auto p = reinterpret_cast<const unsigned char*>(in.data());
    auto end = p + in.size();
    while (p < end) {
        unsigned char c = *p++;
        if (c < 0x80) {
            put(char32_t(c));
            continue;
        }
        int n;
        char32_t cp, min;
        if ((c & 0xE0) == 0xC0) {
            n = 1, cp = c & 0x1F, min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2, cp = c & 0x0F, min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3, cp = c & 0x07, min = 0x10000;
        } else {
            return false;  // a continuation byte out of place, or 0xF8..0xFF
        }
        if (end - p < n) return false;
        for (int i = 0; i < n; i++, p++) {
            if ((*p & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (*p & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || is_surrogate(cp)) return false;
        put(cp);
    }
    return true;
}

// Listed keys are checked, not converted: UTF-8 byte order is code-point order,
// so range checks compare the bytes, and only a page's last key is decoded.
bool utf8_valid(std::string_view in) {
    size_t i = 0;
    // ASCII runs eight bytes at a time
    for (uint64_t w; i + 8 <= in.size(); i += 8) {
        memcpy(&w, in.data() + i, 8);
        if (w & 0x8080808080808080ull) break;
    }
    return decode_utf8(in.substr(i), [](char32_t) {});
}

bool ascii_only(std::string_view in) {
    size_t i = 0;
    uint64_t any = 0;
    for (uint64_t w; i + 8 <= in.size(); i += 8) {
        memcpy(&w, in.data() + i, 8);
        any |= w;
    }
    for (; i < in.size(); i++) any |= (unsigned char)in[i];
    return !(any & 0x8080808080808080ull);
}
}  // namespace

bool utf8_to_utf32(std::string_view in, std::u32string& out) {
    out.clear();
    out.reserve(in.size());
    return decode_utf8(in, [&out](char32_t c) { out.push_back(c); });
}

bool utf32_to_utf8(std::u32string_view in, std::string& out) {
    for (char32_t c : in) {
        if (c < 0x80) {
            out.push_back(char(c));
        } else if (c < 0x800) {
            out.push_back(char(0xC0 | (c >> 6)));
            out.push_back(char(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            if (is_surrogate(c)) return false;
            out.push_back(char(0xE0 | (c >> 12)));
            out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(char(0x80 | (c & 0x3F)));
        } else if (c <= 0x10FFFF) {
            out.push_back(char(0xF0 | (c >> 18)));
            out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(char(0x80 | (c & 0x3F)));
        } else {
            return false;
        }
    }
    return true;
}

std::u32string fast_list_midpoint(std::u32string_view low, std::u32string_view high) {
    bool bounded = !high.empty();
    if (bounded && low >= high) return {};
    char32_t lo = 32, hi = 126;
    for (auto s : {low, high})
        for (char32_t c : s) lo = std::min(lo, c), hi = std::max(hi, c);
    std::u32string out;
    for (size_t j = 0;; j++) {
        int64_t a = j < low.size() ? low[j] : lo;
        int64_t b = bounded && j < high.size() ? high[j] : hi;
        if (b - a > 1) {
            char32_t m = char32_t(a + (b - a) / 2);
            // a start-after key must be valid UTF-8: step off the surrogate block
            // to whichever edge still lies strictly between a and b
            if (is_surrogate(m)) {
                if (a < 0xD7FF)
                    m = 0xD7FF;
                else if (b > 0xE000)
                    m = 0xE000;
                else
                    m = 0;
            }
            if (m) {
                out.push_back(m);
                return out;
            }
        }
        out.push_back(char32_t(a));
    }
}

bool fast_list_cuts(const std::vector<std::string_view>& keys, std::string_view high, int count,
                    std::vector<std::string>& cuts) {
    cuts.clear();
    std::u32string first, last, high32, key;
    if (keys.size() < 2 || count < 1 || !utf8_to_utf32(keys.front(), first) || !utf8_to_utf32(keys.back(), last) ||
        !utf8_to_utf32(high, high32) || first >= last)
        return false;
    size_t common = 0;
    while (common < first.size() && common < last.size() && first[common] == last[common]) common++;
    // The digits: every character the page holds from a few positions before
    // its keys part, so that a cut can carry into the part they share.
    constexpr size_t CARRY_MAX = 8;
    size_t from = common > CARRY_MAX ? common - CARRY_MAX : 0;
    std::vector<char32_t> abc;
    // plain stores, not a bit set read and written back per character
    bool ascii[128] = {};
    for (auto k : keys) {
        // most keys are ASCII: their bytes are their code points, read without decoding
        if (ascii_only(k)) {
            for (size_t j = from; j < k.size(); j++) ascii[(unsigned char)k[j]] = true;
            continue;
        }
        if (!utf8_to_utf32(k, key)) return false;
        for (size_t j = from; j < key.size(); j++) {
            char32_t c = key[j];
            if (c < 128)
                ascii[c] = true;
            else
                abc.push_back(c);
        }
    }
    for (char32_t c = 0; c < 128; c++)
        if (ascii[c]) abc.push_back(c);
    std::sort(abc.begin(), abc.end());
    abc.erase(std::unique(abc.begin(), abc.end()), abc.end());
    const uint64_t base = abc.size();
    if (base < 2) return false;
    // positions for carries: room for every cut past last several times over
    size_t carry = 0;
    for (unsigned __int128 room = 1; room < unsigned(4 * count) && carry < common - from; room *= base) carry++;
    size_t start = common - carry;
    // digits in a value: as many as fit 62 bits
    size_t n = 0;
    unsigned __int128 limit = 1;
    while (limit * base <= (uint64_t(1) << 62)) limit *= base, n++;
    if (n <= carry) return false;
    auto value = [&](const std::u32string& s) {
        unsigned __int128 v = 0;
        for (size_t j = 0; j < n; j++) {
            size_t pos = start + j;
            uint64_t d = 0;
            if (pos < s.size()) d = std::lower_bound(abc.begin(), abc.end(), s[pos]) - abc.begin();
            v = v * base + d;
        }
        return v;
    };
    unsigned __int128 low_v = value(first), last_v = value(last);
    if (last_v <= low_v) return false;
    // A piece a little under the page's spread takes one request even when its keys fall a
    // few past the estimate; what it spares follows how unevenly the page's own tenths are
    // spread (from a fiftieth of a page for numbered names to a tenth for hashes), since
    // each piece past a page costs one more request and each key spared a key listed twice.
    constexpr size_t PARTS = 10;
    constexpr unsigned SPARE_MIN = 20, SPARE_MAX = 100;  // per mille of a page
    unsigned spare = SPARE_MAX;
    if (keys.size() > 2 * PARTS) {
        const unsigned __int128 total = last_v - low_v;
        const size_t steps = keys.size() - 1;
        unsigned __int128 prev_v = low_v, off = 0;
        for (size_t i = 1; i <= PARTS; i++) {
            size_t at = steps * i / PARTS;
            if (!utf8_to_utf32(keys[at], key)) return false;
            unsigned __int128 v = value(key), part = v - prev_v;
            // the part's share of the whole if the keys were evenly spread
            unsigned __int128 even = total * (at - steps * (i - 1) / PARTS) / steps;
            off += part > even ? part - even : even - part;
            prev_v = v;
        }
        // twice the tenths' mean deviation: random keys (hashes) stray by about 8%
        unsigned __int128 per_mille = off * 2000 / total;
        spare = unsigned(std::clamp<unsigned __int128>(per_mille, SPARE_MIN, SPARE_MAX));
    }
    unsigned __int128 spread = (last_v - low_v) * (1000 - spare) / 1000;
    if (spread == 0) return false;
    std::u32string prev = last, cut;
    for (int i = 1; i <= count; i++) {
        unsigned __int128 v = last_v + spread * unsigned(i);
        if (v >= limit) break;  // past everything that shares the carried part: the rest is one range
        cut.assign(first, 0, start);
        cut.resize(start + n);
        for (size_t j = n; j-- > 0; v /= base) cut[start + j] = abc[uint64_t(v % base)];
        if (cut <= prev) continue;
        if (!high32.empty() && cut >= high32) break;
        std::string cut8;
        if (!utf32_to_utf8(cut, cut8)) return false;
        cuts.push_back(std::move(cut8));
        prev = cut;
    }
    return true;
}

// ---- the lister -------------------------------------------------------------------

namespace {

struct Record {
    std::string key;  // full key; empty for the end marker
    int64_t size = 0;
    time_t mtime = 0;
    bool is_dir = false;
};

// Bounded lock-free ring, many producers and consumers: a slot is writable
// for position p when its sequence is p and readable when it is p + 1.
class RecordRing {
public:
    static constexpr uint64_t CAPACITY = 16384;

    RecordRing() : m_slots(new Slot[CAPACITY]) {
        for (uint64_t i = 0; i < CAPACITY; i++) m_slots[i].seq.store(i, std::memory_order_relaxed);
    }

    // Moves r in; false when full (r untouched).
    bool try_push(Record& r) {
        uint64_t pos = m_head.load(std::memory_order_relaxed);
        for (;;) {
            Slot& s = m_slots[pos & (CAPACITY - 1)];
            int64_t d = int64_t(s.seq.load(std::memory_order_acquire)) - int64_t(pos);
            if (d == 0) {
                if (m_head.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                    s.rec = std::move(r);
                    s.seq.store(pos + 1, std::memory_order_release);
                    return true;
                }
            } else if (d < 0) {
                return false;
            } else {
                pos = m_head.load(std::memory_order_relaxed);
            }
        }
    }

    bool try_pop(Record& r) {
        uint64_t pos = m_tail.load(std::memory_order_relaxed);
        for (;;) {
            Slot& s = m_slots[pos & (CAPACITY - 1)];
            int64_t d = int64_t(s.seq.load(std::memory_order_acquire)) - int64_t(pos + 1);
            if (d == 0) {
                if (m_tail.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                    r = std::move(s.rec);
                    s.rec = Record();
                    s.seq.store(pos + CAPACITY, std::memory_order_release);
                    return true;
                }
            } else if (d < 0) {
                return false;
            } else {
                pos = m_tail.load(std::memory_order_relaxed);
            }
        }
    }

private:
    struct Slot {
        std::atomic<uint64_t> seq;
        Record rec;
    };
    std::unique_ptr<Slot[]> m_slots;
    alignas(64) std::atomic<uint64_t> m_head{0};
    alignas(64) std::atomic<uint64_t> m_tail{0};
};

struct Range {
    std::u32string low, high;  // relative to the prefix; (low, high], empty high: unbounded
};

constexpr int PAGE_KEYS = 1000;
constexpr uint64_t QUEUE_FULL_SLEEP_US = 10000;
constexpr uint64_t CONSUMER_WAIT_US = 100000;
constexpr uint64_t JOB_STACK = 8 * 1024 * 1024;
constexpr int64_t MAX_CUTS = 64;  // per page

class KivFastListImpl : public KivFastList {
public:
    KivFastListImpl(KIVListFs* fs, std::string_view bucket, std::string_view prefix, int threads, int workers)
        : m_fs(fs), m_bucket(bucket), m_prefix(prefix), m_threads(std::max(1, threads)),
          m_workers(std::max(1, workers)) {}

    ~KivFastListImpl() override {
        LOG_INFO("destruct KivFastListImpl");
        stop();
        clear_queue();
        m_work.signal(uint64_t(m_threads) * m_workers);
        if (m_coordinator.joinable()) m_coordinator.join();
        clear_queue();
        LOG_INFO("destruct KivFastListImpl done");
    }

    int init() override {
        m_deque.push_back(Range{});
        m_work.signal(1);
        for (auto* c : {&m_list_calls, &m_effective_calls, &m_short_calls, &m_listed, &m_effective})
            c->store(0, std::memory_order_relaxed);
        try {
            m_coordinator = std::thread([this] { coordinate(); });
        } catch (const std::system_error& e) {
            int err = e.code().value() > 0 ? e.code().value() : EAGAIN;
            LOG_ERROR_RETURN(err, -1, "failed to start fast list thread ", ERRNO(err));
        }
        return 0;
    }

    void stop() override {
        LOG_INFO("set stop list job flag");
        m_stop.store(true);
        m_work.signal(uint64_t(m_threads) * m_workers);
        m_consumer_sem.signal(1);
    }

    int64_t list_objects(void* ctx, ListCallback cb, int64_t limit) override;

private:
    struct PageState {
        KivFastListImpl* self;
        // UTF-8 forms of the range (low, high]; an empty high has no bound
        std::string_view low, high;
        std::string* last;  // the largest relative key seen, UTF-8
        std::vector<Record>* records;
        uint64_t listed = 0, skipped = 0;
        int error = 0;
    };
    struct JobArg {
        KivFastListImpl* self;
        int id;
    };

    // Checks one listed object and takes it (its key moved) as a record when it
    // lies in the range; -1 with st.error set when the page cannot be used.
    int take_entry(PageState& st, ListedObject& o);
    static void* job_entry(void* arg);
    // Makes the calling OS thread a runtime thread; a failure stops the listing.
    bool init_thread(const char* name);
    void coordinate();
    void run_worker_thread(int index);
    void list_job(int id);
    // Records the first failure and stops everything.
    void fail(int err, std::string detail = {});
    void enqueue(std::vector<Record>& records);
    // Cuts wanted after a page: enough to keep every worker busy, at least one.
    int wanted_cuts();
    // Splits the range at cuts: this job keeps (its last key, cuts[0]], the
    // pieces between cuts and the rest up to the range's high go to the deque.
    void hand_out(const std::vector<std::string>& cuts, Range& range, std::string& high8);
    void wake_consumer() {
        if (m_consumer_waiting.load()) m_consumer_sem.signal(1);
    }
    void clear_queue();

    KIVListFs* m_fs;
    std::string m_bucket, m_prefix;
    int m_threads, m_workers;

    std::atomic<bool> m_stop{false};
    std::atomic<int> m_error{0};
    // what the store said of the first failure, set by the worker that made it
    // before m_error is published, for the consumer's thread to report
    std::mutex m_detail_lock;
    std::string m_error_detail;  // under m_detail_lock

    Mutex m_deque_lock;
    std::deque<Range> m_deque;  // under m_deque_lock
    int64_t m_in_progress = 0;  // under m_deque_lock
    Semaphore m_work;

    RecordRing m_ring;
    Semaphore m_consumer_sem;
    std::atomic<uint64_t> m_consumer_waiting{0};
    Mutex m_consumer_lock;
    bool m_ended = false;  // the end marker was delivered (consumer side)

    std::thread m_coordinator;
    std::atomic<uint64_t> m_list_calls{0}, m_effective_calls{0}, m_short_calls{0}, m_listed{0}, m_effective{0};
};

void KivFastListImpl::fail(int err, std::string detail) {
    if (err <= 0) err = EIO;
    {
        std::lock_guard<std::mutex> g(m_detail_lock);
        int zero = 0;
        if (m_error.compare_exchange_strong(zero, err)) m_error_detail = std::move(detail);
    }
    stop();
}

bool KivFastListImpl::init_thread(const char* name) {
    pthread_setname_np(pthread_self(), name);
    if (zentho::init(INIT_EVENT_EPOLL, INIT_IO_NONE) == 0) return true;
    int e = errno;
    LOG_ERROR("failed to init runtime for fast list ", VALUE(name), ERRNO(e));
    fail(e);
    return false;
}

void KivFastListImpl::coordinate() {
    if (!init_thread("kiv-fast-list")) return;
    LOG_INFO("fast list start ", VALUE(m_bucket), VALUE(m_prefix), VALUE(m_threads), VALUE(m_workers));
    uint64_t start = update_now();
    std::vector<std::thread> threads;
    for (int i = 0; i < m_threads; i++) {
        try {
            threads.emplace_back([this, i] { run_worker_thread(i); });
        } catch (const std::system_error& e) {
            int err = e.code().value();
            LOG_ERROR("failed to start list worker thread ", ERRNO(err));
            fail(err);
            break;
        }
    }
    for (auto& t : threads) t.join();

    {
        // every range must have been listed unless the lister stopped; anything
        // else would end the listing short without a word
        m_deque_lock.lock();
        bool leftover = !m_deque.empty() || m_in_progress != 0;
        m_deque_lock.unlock();
        if (leftover && !m_stop.load()) {
            LOG_ERROR("fast list workers left ranges unlisted");
            fail(EIO);
        }
    }

    double run_time = double(update_now() - start) / 1e6;
    uint64_t list_call_val = m_list_calls, effective_call_val = m_effective_calls, short_call_val = m_short_calls,
             list_count_val = m_listed, effective_count_val = m_effective;
    double call_ratio = list_call_val ? double(effective_call_val) / list_call_val : 0;
    double short_ratio = list_call_val ? double(short_call_val) / list_call_val : 0;
    double count_ratio = list_count_val ? double(effective_count_val) / list_count_val : 0;
    double qps = run_time > 0 ? list_call_val / run_time : 0;
    LOG_INFO("fast list done ", VALUE(list_call_val), VALUE(effective_call_val), VALUE(short_call_val),
             VALUE(call_ratio), VALUE(short_ratio), VALUE(list_count_val), VALUE(effective_count_val),
             VALUE(count_ratio), VALUE(run_time), VALUE(qps));

    Record end;
    while (!m_ring.try_push(end)) {
        if (m_stop.load()) break;  // the consumer ends on the stop flag instead
        thread_usleep(Timeout(QUEUE_FULL_SLEEP_US));
    }
    wake_consumer();
    zentho::fini();
}

void KivFastListImpl::run_worker_thread(int index) {
    if (!init_thread("kiv-list-worker")) return;
    std::vector<JobArg> args(m_workers);
    std::vector<Thread*> jobs;
    for (int w = 0; w < m_workers; w++) {
        args[w] = JobArg{this, index * m_workers + w};
        Thread* th = thread_create(&KivFastListImpl::job_entry, &args[w], JOB_STACK);
        if (!th) {
            int e = errno;
            LOG_ERROR("failed to create list job ", ERRNO(e));
            fail(e);
            break;
        }
        thread_set_joinable(th);
        jobs.push_back(th);
    }
    for (Thread* th : jobs) thread_join(th);
    zentho::fini();
}

void* KivFastListImpl::job_entry(void* arg) {
    auto* a = static_cast<JobArg*>(arg);
    a->self->list_job(a->id);
    return nullptr;
}

int KivFastListImpl::take_entry(PageState& st, ListedObject& o) {
    st.listed++;
    std::string_view k(o.key);
    // an answer outside the prefix names nothing of this key space
    if (k.empty() || k.substr(0, m_prefix.size()) != m_prefix) {
        st.skipped++;
        return 0;
    }
    std::string_view rel = k.substr(m_prefix.size());
    // a NUL would end the key early for whoever reads it as a C string
    bool nul = rel.find('\0') != std::string_view::npos;
    if (nul || !utf8_valid(rel)) {
        st.error = EILSEQ;
        set_error_detail(EILSEQ, std::string(nul ? "a listed key holds a NUL character" : "a listed key is not valid UTF-8") +
                                     " [bucket=" + m_bucket + "][prefix=" + m_prefix + "]");
        LOG_ERROR(nul ? "listed key holds a NUL character " : "listed key is not valid UTF-8 ", VALUE(m_bucket),
                  VALUE(k));
        return -1;
    }
    if (rel > *st.last) st.last->assign(rel);
    // (low, high]: only the first range, with an empty low, holds the key equal to the prefix
    bool below = !st.low.empty() && rel <= st.low;
    bool above = !st.high.empty() && rel > st.high;
    if (below || above) {
        st.skipped++;
        return 0;
    }
    bool is_dir = k.back() == '/';
    st.records->push_back(Record{std::move(o.key), o.size, o.mtime, is_dir});
    return 0;
}

void KivFastListImpl::enqueue(std::vector<Record>& records) {
    uint64_t queued = 0;
    for (auto& r : records) {
        while (!m_ring.try_push(r)) {
            if (m_stop.load()) break;
            thread_usleep(Timeout(QUEUE_FULL_SLEEP_US));
        }
        if (m_stop.load()) break;  // records produced after a stop are dropped
        queued++;
    }
    records.clear();
    m_effective.fetch_add(queued, std::memory_order_relaxed);
    if (queued) wake_consumer();
}

int KivFastListImpl::wanted_cuts() {
    m_deque_lock.lock();
    int64_t queued = int64_t(m_deque.size());
    m_deque_lock.unlock();
    return int(std::clamp<int64_t>(int64_t(m_threads) * m_workers - 1 - queued, 1, MAX_CUTS));
}

void KivFastListImpl::hand_out(const std::vector<std::string>& cuts, Range& range, std::string& high8) {
    std::vector<std::u32string> bounds(cuts.size());
    for (size_t i = 0; i < cuts.size(); i++) utf8_to_utf32(cuts[i], bounds[i]);  // made from valid keys
    m_deque_lock.lock();
    // the rest up to high first: its first page makes the next cuts while the pieces are listed
    m_deque.push_front(Range{bounds.back(), range.high});
    for (size_t i = 0; i + 1 < bounds.size(); i++) m_deque.push_back(Range{bounds[i], bounds[i + 1]});
    m_deque_lock.unlock();
    m_work.signal(cuts.size());
    range.high = std::move(bounds.front());
    high8 = cuts.front();
}

void KivFastListImpl::list_job(int id) {
    LOG_DEBUG("list job started ", VALUE(id));
    std::vector<Record> records;
    records.reserve(PAGE_KEYS);
    std::u32string last;
    std::string low8, high8, last8, start_after, token;
    ListTokens tokens;  // of the range being listed
    std::vector<std::string_view> keys;
    std::vector<std::string> cuts;
    ListPage page;
    for (;;) {
        m_work.wait(1);
        m_deque_lock.lock();
        if (m_stop.load() || m_deque.empty()) {
            m_deque_lock.unlock();
            break;
        }
        Range range = std::move(m_deque.front());
        m_deque.pop_front();
        m_in_progress++;
        m_deque_lock.unlock();

        low8.clear();
        high8.clear();
        if (!utf32_to_utf8(range.low, low8) || !utf32_to_utf8(range.high, high8)) {
            LOG_ERROR("range bound is not a valid key ", VALUE(m_prefix));
            fail(EILSEQ);
            break;
        }
        last8 = low8;
        start_after.clear();
        if (!low8.empty()) start_after.append(m_prefix).append(low8);
        token.clear();
        tokens.clear();
        bool failed = false;
        while (!m_stop.load()) {
            PageState st{this, low8, high8, &last8, &records};
            page.contents.clear();
            page.prefixes.clear();
            page.next_token.clear();
            page.truncated = page.final_page = false;
            int r = m_fs->list_page(m_bucket, m_prefix, &token, page, PAGE_KEYS, start_after);
            if (r == 0) r = tokens.check(m_bucket, m_prefix, token);
            if (r == 0)
                for (auto& o : page.contents)
                    if (take_entry(st, o) < 0) break;
            if (r < 0 || st.error) {
                int e = st.error ? st.error : errno;
                records.clear();
                fail(e, error_detail(e));
                std::string marker = token;
                LOG_ERROR("list objects failed ", VALUE(start_after), VALUE(marker), VALUE(m_prefix),
                          VALUE(m_bucket), ERRNO(e));
                failed = true;
                break;
            }
            m_list_calls.fetch_add(1, std::memory_order_relaxed);
            if (st.listed) {
                m_effective_calls.fetch_add(1, std::memory_order_relaxed);
                m_listed.fetch_add(st.listed, std::memory_order_relaxed);
                if (st.skipped) m_short_calls.fetch_add(1, std::memory_order_relaxed);
            }
            bool more = !token.empty() && st.listed != 0 && (high8.empty() || last8 < high8);
            bool spread = false;
            if (more) {
                keys.clear();
                for (auto& rec : records) keys.push_back(std::string_view(rec.key).substr(m_prefix.size()));
                spread = fast_list_cuts(keys, high8, wanted_cuts(), cuts);
            }
            enqueue(records);
            if (token.empty()) break;
            // a page without keys says nothing about where the range stands
            if (st.listed == 0) continue;
            if (!high8.empty() && last8 >= high8) break;
            if (spread) {
                if (!cuts.empty()) hand_out(cuts, range, high8);
                continue;
            }
            // every listed key was checked, and low is a valid key: this cannot fail
            utf8_to_utf32(last8, last);
            std::u32string mid = fast_list_midpoint(last, range.high);
            if (!mid.empty() && mid > last && (range.high.empty() || mid < range.high)) {
                std::string mid8;
                if (!utf32_to_utf8(mid, mid8)) {
                    LOG_ERROR("range bound is not a valid key ", VALUE(m_prefix));
                    fail(EILSEQ);
                    failed = true;
                    break;
                }
                m_deque_lock.lock();
                m_deque.push_back(Range{mid, range.high});
                m_deque_lock.unlock();
                m_work.signal(1);
                range.high = std::move(mid);
                high8 = std::move(mid8);
            }
        }
        if (failed || m_stop.load()) break;

        m_deque_lock.lock();
        bool done = --m_in_progress == 0 && m_deque.empty();
        m_deque_lock.unlock();
        if (done) {
            m_work.signal(uint64_t(m_threads) * m_workers - 1);
            LOG_INFO("notify workers list finished");
            break;
        }
    }
    LOG_DEBUG("list job finished ", VALUE(id));
}

int64_t KivFastListImpl::list_objects(void* ctx, ListCallback cb, int64_t limit) {
    m_consumer_lock.lock();
    int64_t count = 0;
    int cb_error = 0;
    Record r;
    while (!m_ended && !m_stop.load() && (limit < 0 || count < limit)) {
        if (!m_ring.try_pop(r)) {
            m_consumer_waiting.fetch_add(1);
            bool got;
            while (!(got = m_ring.try_pop(r)) && !m_stop.load()) m_consumer_sem.wait(1, Timeout(CONSUMER_WAIT_US));
            m_consumer_waiting.fetch_sub(1);
            if (!got) break;
        }
        if (r.key.empty()) {
            m_ended = true;
            break;
        }
        if (cb(ctx, r.key.size(), r.key.data(), r.size, r.mtime, r.is_dir) < 0) {
            cb_error = errno > 0 ? errno : ECANCELED;
            LOG_ERROR("failed to do callback ", VALUE(r.key));
            break;
        }
        count++;
    }
    if (m_ended || m_stop.load()) LOG_INFO("reach end");
    m_consumer_lock.unlock();
    if (int e = m_error.load()) {
        LOG_ERROR("list objects failed ", VALUE(count), ERRNO(e));
        std::string detail;
        {
            std::lock_guard<std::mutex> g(m_detail_lock);
            detail = m_error_detail;
        }
        if (detail.empty())
            clear_error_detail();
        else
            set_error_detail(e, detail);
        errno = e;
        return -1;
    }
    if (cb_error) {
        // a refused object must not pass for the end of the listing
        errno = cb_error;
        return -1;
    }
    LOG_INFO("list objects done ", VALUE(count));
    return count;
}

void KivFastListImpl::clear_queue() {
    uint64_t count = 0;
    Record r;
    while (m_ring.try_pop(r)) count += !r.key.empty();
    LOG_INFO(VALUE(count));
}

}  // namespace

KivFastList* new_kiv_fast_list(KIVListFs* fs, std::string_view bucket, std::string_view prefix, int threads,
                               int workers) {
    auto* fl = new KivFastListImpl(fs, bucket, prefix, threads, workers);
    if (fl->init() < 0) {
        int e = errno;
        delete fl;
        errno = e;
        return nullptr;
    }
    return fl;
}

}  // namespace FileSystem
