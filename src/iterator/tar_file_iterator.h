#pragma once
// The members of one stored tar archive as in-memory objects (key = member
// name, label = member number): this process's share of the whole archive,
// or host-given ranges (chunk starts and sizes). Without prefetch members
// are read one by one on the host thread; with prefetch ranges are read in
// parallel on the work pool, each member into a buffer of its own size within
// the iterator's share of the read-ahead bytes, optionally mixed by a shuffle
// stage on the prefetch executor.

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "iterator/prefetching_iterator.h"
#include "zentho/thread/sync.h"

namespace tar {
class TarArchive;
class TarArchiveFileIterator;
}

struct TarIteratorOptions {
    std::shared_ptr<tar::TarArchive> archive{};
    // This process's share of the whole archive, when no sizes are given.
    int32_t id = 0;
    int32_t total = 1;
    // Ranges [chunks[i], chunks[i] + sizes[i]) of member numbers.
    std::vector<uint64_t> chunks{};
    std::vector<uint64_t> sizes{};
    bool prefetch = false;
    bool include_errors = false;
    PrefetchResources resources{};
    // Seeds the shuffle of several ranges; 0: the system's random device.
    uint64_t seed = 0;
    // Several ranges pass the shuffle stage; without, they come out as they load.
    bool shuffle = true;
    // A single range that streams: init waits for the answer to its request,
    // which asks for the version the archive was opened as, and fails with
    // its errno (ESTALE: replaced since, ENOENT: deleted).
    bool verify_stored = false;
};

class TarFileIterator : public PrefetchingIterator {
public:
    explicit TarFileIterator(TarIteratorOptions options);
    ~TarFileIterator() override;

    // 0, or -1 with errno: EINVAL (no archive, chunks without sizes or of
    // another count, a bad id/total, several ranges without prefetch),
    // ERANGE (no member in any range), or the errno of a stored archive's
    // answer with verify_stored.
    int init() override;
    IDataObject* next() override;
    void push(IDataObject*) override {}

    const std::vector<std::pair<uint64_t, uint64_t>>& ranges() const { return m_ranges; }
    // Bytes of members the shuffle stage holds back (at its start); 0: no stage.
    uint64_t shuffle_bytes() const { return m_shuffle_size; }
    uint64_t list_count() const { return m_list_count; }

private:
    struct Range;
    static void dispatch_main(void* arg);
    static void shuffle_main(void* arg);
    static void range_main(void* arg);
    void dispatch();
    void shuffle();
    // A member that cannot be read is one error object; an archive that is
    // gone or was replaced ends the range with it.
    void read_range(uint64_t start, uint64_t end);
    // An object of a range: to the shuffle stage or straight out.
    void emit(IDataObject* obj);

    std::shared_ptr<tar::TarArchive> m_archive;
    int32_t m_id;
    int32_t m_total;
    std::vector<uint64_t> m_chunks;
    std::vector<uint64_t> m_sizes;
    std::vector<std::pair<uint64_t, uint64_t>> m_ranges;
    std::unique_ptr<tar::TarArchiveFileIterator> m_walker;
    // a single prefetched range's walk, made (and its request sent) by init;
    // taken by its range worker, destroyed on a vCPU
    std::unique_ptr<tar::TarArchiveFileIterator> m_first_walk;
    uint64_t m_cur_index = 0;
    uint64_t m_end_index = 0;
    uint64_t m_list_count = 0;
    zentho::Semaphore m_range_permits;
    zentho::Semaphore m_prefetch_running{1};
    ObjectQueue m_shuffle_queue;
    // one unit per object (or end) in the shuffle queue, per load that starts waiting, per stop
    zentho::Semaphore m_shuffle_ready;
    uint64_t m_shuffle_size = 0;  // bytes
    zentho::Semaphore m_shuffle_done;
    uint64_t m_seed;
    bool m_reorder;
    bool m_verify_stored;
};

// Null with errno (logged "failed to init tarfile iterator") when init fails.
IDataObjectIterator* new_tarfile_iterator(TarIteratorOptions options);
