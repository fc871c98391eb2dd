// Listings shared by every process of a job: process 0 serves, all load.

#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "config/config_util.h"
#include "dataset/dataset.h"
#include "iterator/mp_iterator.h"
#include "zentho/common/logger.h"

namespace {

constexpr size_t UUID_KEPT = 40;
std::atomic<uint64_t> g_lone_openings{0};

uint64_t mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// FNV-1a over length-prefixed fields, so that ("ab", "c") and ("a", "bc") differ.
class Digest {
public:
    Digest& add(std::string_view s) {
        add_u64(s.size());
        for (unsigned char c : s) byte(c);
        return *this;
    }
    Digest& add_u64(uint64_t v) {
        for (int i = 0; i < 8; ++i) byte(uint8_t(v >> (8 * i)));
        return *this;
    }
    uint64_t value() const { return mix(m_h); }

private:
    void byte(uint8_t c) {
        m_h ^= c;
        m_h *= 0x100000001b3ull;
    }
    uint64_t m_h = 0xcbf29ce484222325ull;
};

std::string hex64(uint64_t v) {
    char buf[17];
    snprintf(buf, sizeof(buf), "%016llx", static_cast<unsigned long long>(v));
    return buf;
}

// The start time of a process (clock ticks since boot), which tells it from a
// later process with the same id; empty when it cannot be read.
std::string start_time_of(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(f, line)) return "";
    size_t close = line.rfind(')');  // the command name may hold anything
    if (close == std::string::npos) return "";
    std::istringstream rest(line.substr(close + 1));
    std::string field;
    // field 22 of the line; "state" (field 3) is the first after the name
    for (int i = 3; i <= 22 && rest >> field; ++i) {
        if (i == 22) return field;
    }
    return "";
}

// Who the job is: what every process of one start of a job knows and the
// processes of another start do not. A process finds it in its environment,
// put there by the process it was forked or spawned from (or by a launcher
// that set it); a process that finds none is the first of its line, started
// by a launcher together with its siblings (torchrun's ranks, a shell loop):
// its job is its parent's start, and it puts that into its environment for
// the processes it starts. Made when the module is loaded, before any fork.
std::string make_job_token() {
    const char* inherited = getenv(preload::JOB_TOKEN_ENV);
    if (inherited && *inherited) return inherited;
    pid_t parent = getppid();
    std::string token = "parent-" + std::to_string(parent) + "-" + start_time_of(parent);
    setenv(preload::JOB_TOKEN_ENV, token.c_str(), 0);
    return token;
}

const std::string g_job_token = make_job_token();

struct PreloadConfig {
    uint64_t buffer_size;
    int32_t pcon, pworker;
};

PreloadConfig read_preload_config(const ConfigUtils::Config& config) {
    ConfigUtils::Config ds = ConfigUtils::sub_config(config, "/datasetConfig");
    PreloadConfig c;
    c.buffer_size = uint64_t(ConfigUtils::read_limited(ds, ConfigUtils::DS_PREFETCH_MB).value) << 20;
    c.pcon = ConfigUtils::read_int(ds, ConfigUtils::DS_PREFETCH_CONCURRENCY);
    c.pworker = ConfigUtils::read_int(ds, ConfigUtils::DS_PREFETCH_WORKER);
    return c;
}

}  // namespace

namespace preload {
const std::string& job_token() { return g_job_token; }
}  // namespace preload

// The processes of a job agree on a listing without talking: each derives the
// same name and key from what they share. The job token tells one start of a
// job from another; the uuid names the job within it; with the default empty
// uuid the job is the set of processes forked by one parent (a data loader's
// workers: of one loader, when the host names it), and every listing of a
// lone process (total 1) is a job of its own. Two listings alive at once
// (training and validation) differ by what they list, and the next epoch of
// one listing by its opening count, so a process never reaches a service that
// serves another listing or a previous epoch.
preload::Place DataSet::next_preload_place(const std::string& listing, const std::string& loader) {
    uint64_t opening;
    {
        std::lock_guard<std::mutex> guard(m_preload_mutex);
        opening = ++m_preload_openings[Digest().add(listing).value()];
    }
    std::string scope;
    if (m_total <= 1)  // nobody to agree with: unique in this process, whichever dataset opens it
        scope = "pid:" + std::to_string(getpid()) + ":" + std::to_string(g_lone_openings.fetch_add(1));
    else if (m_uuid.empty())
        scope = "ppid:" + std::to_string(getppid()) + ":" + loader;
    auto digest = [&](std::string_view use) {
        return Digest()
            .add(use)
            .add(preload::job_token())
            .add(m_uuid)
            .add(scope)
            .add_u64(uint64_t(int64_t(m_total)))
            .add(listing)
            .add_u64(opening)
            .value();
    };
    // a readable part for whoever looks into the directory; the digest keeps names apart
    std::string name;
    for (char c : m_uuid.substr(0, UUID_KEPT))
        name += (isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.') ? c : '_';
    if (name.empty() || name[0] == '.') name.insert(0, "job");
    preload::Place place;
    place.socket_path = run_dir() + name + "-" + hex64(digest("path")) + ".sock";
    uint64_t key[2] = {digest("key 0"), digest("key 1")};
    memcpy(place.job_key.data(), key, sizeof(key));
    return place;
}

std::string DataSet::next_preload_socket_path(const std::string& listing) {
    return next_preload_place(listing, "").socket_path;
}

static MPIteratorOptions options_for(const DataSet& ds, const PreloadConfig& c, preload::Place place) {
    MPIteratorOptions o;
    o.socket_path = std::move(place.socket_path);
    o.job_key = place.job_key;
    o.id = ds.id();
    o.total = ds.total();
    o.buffer_size = c.buffer_size;
    o.concurrency = c.pcon;
    o.workers = c.pworker;
    return o;
}

IDataObjectIterator* DataSet::list_with_preload(const std::string& bucket, const std::string& prefix,
                                                const std::string& loader) {
    PreloadConfig c = read_preload_config(m_config);
    int32_t id = m_id;
    uint64_t buffer_size = c.buffer_size;
    int32_t pcon = c.pcon, pworker = c.pworker;
    LOG_INFO("get kiv iterator with preload ", VALUE(id), VALUE(buffer_size), VALUE(pcon), VALUE(pworker));
    ConfigUtils::FastList fl = ConfigUtils::read_fast_list(m_config);
    bool fast = fl.enabled;
    int32_t lcon = fl.concurrency, lworker = fl.workers;
    std::string listing = "prefix";
    listing.append(1, '\0').append(bucket).append(1, '\0').append(prefix);
    MPIteratorOptions o = options_for(*this, c, next_preload_place(listing, loader));
    o.fast_list = fast;
    o.list_concurrency = lcon;
    o.list_workers = lworker;
    const std::string& path = o.socket_path;
    LOG_INFO("shared listing socket ", VALUE(path));
    return new_mp_iterator(m_fs.get(), bucket, prefix, o);
}

IDataObjectIterator* DataSet::list_from_uris_with_preload(ListConverter converter, const std::string& loader) {
    PreloadConfig c = read_preload_config(m_config);
    int32_t id = m_id;
    uint64_t buffer_size = c.buffer_size;
    int32_t pcon = c.pcon, pworker = c.pworker;
    LOG_INFO("get python iterator with preload", VALUE(id), VALUE(buffer_size), VALUE(pcon), VALUE(pworker));
    std::vector<ListEntry> entries;
    if (converter) entries = converter();
    // the same entries in any order name the same listing
    uint64_t sum = 0;
    for (auto& e : entries) sum += Digest().add(e.key).add_u64(uint64_t(e.size)).add(e.label).value();
    std::string listing = "uris";
    listing.append(1, '\0').append(std::to_string(entries.size())).append(1, '\0').append(hex64(sum));
    MPIteratorOptions o = options_for(*this, c, next_preload_place(listing, loader));
    const std::string& path = o.socket_path;
    LOG_INFO("shared listing socket ", VALUE(path));
    ListConverter take = [e = std::move(entries)]() mutable { return std::move(e); };
    return new_mp_iterator(m_fs.get(), std::move(take), o);
}
