// Listings shared by every process of a job: process 0 serves, all load.

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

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

// The processes of a job agree on a listing without talking: each derives the
// same name from what they share. The uuid names the job; with the default
// empty uuid the job is the set of processes forked by one parent (a data
// loader's workers), and every listing of a lone process (total 1) is a job
// of its own. Two listings alive at once (training and validation) differ by
// what they list, and the next epoch of one listing by its opening count, so
// a process never reaches a service that serves another listing or a
// previous epoch.
std::string DataSet::next_preload_socket_path(const std::string& listing) {
    uint64_t opening;
    {
        std::lock_guard<std::mutex> guard(m_preload_mutex);
        opening = ++m_preload_openings[Digest().add(listing).value()];
    }
    std::string scope;
    if (m_total <= 1)  // nobody to agree with: unique in this process, whichever dataset opens it
        scope = "pid:" + std::to_string(getpid()) + ":" + std::to_string(g_lone_openings.fetch_add(1));
    else if (m_uuid.empty())
        scope = "ppid:" + std::to_string(getppid());
    Digest d;
    d.add(m_uuid).add(scope).add_u64(uint64_t(int64_t(m_total))).add(listing).add_u64(opening);
    // a readable part for whoever looks into the directory; the digest keeps names apart
    std::string name;
    for (char c : m_uuid.substr(0, UUID_KEPT))
        name += (isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.') ? c : '_';
    if (name.empty() || name[0] == '.') name.insert(0, "job");
    return run_dir() + name + "-" + hex64(d.value()) + ".sock";
}

IDataObjectIterator* DataSet::list_with_preload(const std::string& bucket, const std::string& prefix) {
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
    std::string path = next_preload_socket_path(listing);
    LOG_INFO("shared listing socket ", VALUE(path));
    return new_mp_iterator(path, m_fs.get(), bucket, prefix, m_id, m_total, buffer_size, pcon, pworker, fast, lcon,
                           lworker);
}

IDataObjectIterator* DataSet::list_from_uris_with_preload(ListConverter converter) {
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
    std::string path = next_preload_socket_path(listing);
    LOG_INFO("shared listing socket ", VALUE(path));
    ListConverter take = [e = std::move(entries)]() mutable { return std::move(e); };
    return new_mp_iterator(path, m_fs.get(), std::move(take), m_id, m_total, buffer_size, pcon, pworker);
}
