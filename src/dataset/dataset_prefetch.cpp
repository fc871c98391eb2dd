// The dataset's prefetch resources and the iterators that use them: host
// lists and tar members loaded ahead into pooled buffers.

#include <algorithm>
#include <cstring>

#include "config/config_util.h"
#include "dataset/dataset.h"
#include "iterator/tar_file_iterator.h"
#include "object/allocator.h"
#include "tar/tar_archive.h"
#include "zentho/common/logger.h"
#include "zentho/thread/executor.h"

namespace {
// Every pool buffer is 16 MiB; init_global_resources divides the configured prefetch MiB by 16 to
// get the buffer count.
constexpr uint64_t PREFETCH_BUFFER_SIZE = 16ull << 20;
}

int DataSet::init_global_resources() {
    // host threads that gave the interpreter lock up may get here together
    std::lock_guard<std::mutex> lock(m_prefetch_mutex);
    // Once made, the resources stay until destruction or fork, so the first successful caller's
    // configuration is the one used.
    if (m_prefetch_executor) return 0;
    ConfigUtils::Config ds = ConfigUtils::sub_config(m_config, "/datasetConfig");
    int32_t pcon = ConfigUtils::read_int(ds, ConfigUtils::DS_PREFETCH_CONCURRENCY);
    int32_t workers = ConfigUtils::read_int(ds, ConfigUtils::DS_PREFETCH_WORKER);
    int64_t mb = ConfigUtils::read_limited(ds, ConfigUtils::DS_PREFETCH_MB).value;
    // Example: prefetchMB 100 and prefetchConcurrency 8 give 100 / 16 = 6 buffers, raised to 8 so
    // every concurrent load can hold one; the pool then has 8 × 16 = 128 MiB while the budget
    // stays 100 MiB.
    int64_t count = mb / 16;
    if (count < pcon) count = pcon;
    // The byte budget handed to the pool users, e.g. 100 MiB gives 104857600.
    uint64_t buffer_size = uint64_t(mb) << 20;
    int32_t buffer_cnt = int32_t(count);

    zentho::ZenthoOptions opts;
    opts.aio_queue_depth = 32;
    opts.pooled_stacks = false;
    opts.bypass_pool = false;
    auto* executor = new zentho::Executor(zentho::INIT_EVENT_EPOLL, zentho::INIT_IO_NONE, opts);
    // The work pool is made on the executor's own thread; destroy_prefetch_resources deletes it on
    // that thread too.
    zentho::WorkPool* pool = executor->run_and_wait([&] { return zentho::new_work_pool(unsigned(workers)); });
    if (!pool) {
        // errno is saved before the executor is deleted, so its destruction cannot change what the
        // caller sees; EIO stands in when none was set.
        int e = errno > 0 ? errno : EIO;
        delete executor;
        errno = e;
        return -1;  // logged by new_work_pool; the next prefetching call tries again
    }
    // The allocator is also made on the executor's thread; m_prefetch_executor is set only after
    // this, so a failed attempt leaves it null and the check above lets the next call try again.
    executor->run_and_wait([&] {
        m_worker_pool = pool;
        m_allocator = new MemAllocator(PREFETCH_BUFFER_SIZE, buffer_cnt);
    });
    m_prefetch_executor = executor;
    m_pool_users = std::make_shared<PoolUsers>();
    m_pool_users->budget = int64_t(buffer_size);
    // read_ahead lives on the shared PoolUsers, which every iterator receives through
    // prefetch_resources.
    int64_t read_ahead = int64_t(ConfigUtils::read_mib(ds, ConfigUtils::DS_READ_AHEAD_MB));
    m_pool_users->read_ahead = read_ahead;
    LOG_INFO("init global prefetch resources ", VALUE(workers), VALUE(pcon), VALUE(buffer_size), VALUE(buffer_cnt),
             VALUE(read_ahead));
    return 0;
}

// Order matters: the allocator is stopped and the work pool deleted on the executor's thread while
// it still runs, then the executor is deleted; iterators that still hold the PoolUsers keep that
// object alive.
void DataSet::destroy_prefetch_resources() {
    if (!m_prefetch_executor) return;
    LOG_INFO("destruct dataset global resources");
    m_prefetch_executor->run_and_wait([this] {
        // buffers the host still holds bring the pool down with their release
        m_allocator->stop();
        m_allocator = nullptr;
        delete m_worker_pool;
        m_worker_pool = nullptr;
    });
    delete m_prefetch_executor;
    m_prefetch_executor = nullptr;
    m_pool_users.reset();
}

// The pointers are dropped without deleting anything, because the threads that own these objects
// exist only in the parent; the next init_global_resources makes new ones in the child.
void DataSet::forget_prefetch_resources() {
    if (!m_prefetch_executor) return;
    LOG_INFO("reset dataset global resources");
    m_prefetch_executor = nullptr;
    m_allocator = nullptr;
    m_worker_pool = nullptr;
    m_pool_users.reset();
}

// Read from the configuration on every call; nothing is cached.
static int32_t prefetch_concurrency(const ConfigUtils::Config& config) {
    ConfigUtils::Config ds = ConfigUtils::sub_config(config, "/datasetConfig");
    return ConfigUtils::read_int(ds, ConfigUtils::DS_PREFETCH_CONCURRENCY);
}

IDataObjectIterator* DataSet::list_from_uris(ListConverter converter, bool prefetch, bool include_errors,
                                             int32_t concurrency) {
    if (prefetch) {
        LOG_INFO("get python iterator with prefetch");
        // A concurrency below 1 takes the configured value, and any value is then capped at the
        // setting's upper bound.
        if (concurrency < 1) concurrency = prefetch_concurrency(m_config);
        concurrency = std::min(concurrency, ConfigUtils::DS_PREFETCH_CONCURRENCY.hi);
        if (init_global_resources() < 0) return nullptr;
    } else {
        LOG_INFO("get python iterator");
        // Without prefetch, the iterator gets concurrency 1 and whatever pointers exist now, which
        // are null when init_global_resources never ran.
        concurrency = 1;
    }
    return new_py_iterator({.fs = m_fs.get(),
                            .converter = std::move(converter),
                            .prefetch = prefetch,
                            .include_errors = include_errors,
                            .resources = prefetch_resources(concurrency)});
}

// Copies the pointers as they are now, so it yields usable resources only after a successful
// init_global_resources.
PrefetchResources DataSet::prefetch_resources(int32_t concurrency) const {
    return PrefetchResources{.executor = m_prefetch_executor,
                             .allocator = m_allocator,
                             .work_pool = m_worker_pool,
                             .users = m_pool_users,
                             .concurrency = concurrency};
}

IDataObjectIterator* DataSet::list_from_tar(const std::string& bucket, const std::string& tar_key,
                                            const std::string& index_key, std::vector<uint64_t> chunks,
                                            std::vector<uint64_t> sizes, const TarListOptions& options,
                                            std::string& error) {
    const bool prefetch = options.prefetch, include_errors = options.include_errors;
    LOG_INFO("list from tar ", VALUE(bucket), VALUE(tar_key), VALUE(index_key), VALUE(prefetch));
    // a walk starts on what is stored now (a cached archive that was rewritten is opened
    // again), unless the caller checked it already
    bool cached = false;
    // The first opening does not force freshness; it only reports through `cached` whether the
    // archive was held already.
    std::shared_ptr<tar::TarArchive> archive = open_tar_archive(bucket, tar_key, index_key, error, false, &cached);
    // A walk that streams its range asks with its own request whether the archive is the one
    // held (If-Match): no request of its own for the check
    bool verify = false;
    if (archive && cached && options.check_stored) {
        // The min keeps the range end from wrapping: chunks[0] 10 with sizes[0] UINT64_MAX ends at
        // UINT64_MAX, not at 9. Verification is left to the walk only for a single streamed range
        // under prefetch.
        verify = prefetch && chunks.size() == 1 && sizes.size() == 1 && init_global_resources() == 0 &&
                 archive->streams(chunks[0], chunks[0] + std::min(sizes[0], UINT64_MAX - chunks[0]),
                                  m_worker_pool);
        // Otherwise the cached archive is checked with a request of its own by opening it again
        // with `fresh`.
        if (!verify) archive = open_tar_archive(bucket, tar_key, index_key, error, true);
    }
    if (!archive) {
        // When the failure left errno at 0, EIO is reported.
        int e = errno ? errno : EIO;
        if (error.empty()) error = "failed to open tar archive";
        LOG_ERROR_RETURN(e, nullptr, error, ' ', ERRNO(e));
    }
    IDataObjectIterator* it;
    if (!prefetch) {
        LOG_INFO("list from tar archive without prefetch");
        it = new_tarfile_iterator({.archive = archive,
                                   .id = m_id,
                                   .total = m_total,
                                   .chunks = std::move(chunks),
                                   .sizes = std::move(sizes),
                                   .include_errors = include_errors});
    } else {
        int32_t concurrency = prefetch_concurrency(m_config);
        // When the call on the verify path already made the resources, this returns 0 at once.
        if (init_global_resources() < 0) {
            int e = errno > 0 ? errno : EIO;
            char buf[128];
            error = std::string("failed to start the prefetch workers: ") + strerror_r(e, buf, sizeof(buf));
            LOG_ERROR_RETURN(e, nullptr, error);
        }
        // Example: 3 chunks with concurrency 8 run 3 loads, one per chunk.
        if (!chunks.empty() && chunks.size() < size_t(concurrency)) concurrency = int32_t(chunks.size());
        if (!chunks.empty() && sizes.empty()) {
            LOG_INFO("list from tar indices with prefetch");
            // Each member index becomes one entry with an empty key, its index in the second
            // field, so the list iterator loads single members from the archive.
            ListConverter convert = [c = std::move(chunks)]() {
                std::vector<ListEntry> entries;
                entries.reserve(c.size());
                for (uint64_t index : c) entries.push_back(ListEntry{"", int64_t(index), "", 0});
                return entries;
            };
            it = new_py_iterator({.converter = std::move(convert),
                                  .prefetch = true,
                                  .include_errors = include_errors,
                                  .resources = prefetch_resources(concurrency),
                                  .archive = archive});
        } else {
            LOG_INFO("list from tar archive with prefetch");
            // chunks and sizes are copied, not moved, so a second walk after a failed verification
            // still has them.
            auto walk = [&](std::shared_ptr<tar::TarArchive> a, bool verify_stored) {
                return new_tarfile_iterator({.archive = std::move(a),
                                             .id = m_id,
                                             .total = m_total,
                                             .chunks = chunks,
                                             .sizes = sizes,
                                             .prefetch = true,
                                             .include_errors = include_errors,
                                             .resources = prefetch_resources(concurrency),
                                             .shuffle = options.shuffle,
                                             .verify_stored = verify_stored});
            };
            it = walk(archive, verify);
            if (!it && verify) {
                // not answered as the held archive (replaced, gone, or no answer): as the check
                // does, open it again; a store that cannot be read fails that opening
                LOG_INFO("tar archive changed in the store, opening it again ", VALUE(bucket), VALUE(tar_key),
                         VALUE(index_key));
                // The cache entry is forgotten only if it still holds this archive, and the local
                // reference is released, so the reopening does not reuse the replaced archive.
                drop_tar_archive(std::make_tuple(bucket, tar_key, index_key), archive);
                archive.reset();
                archive = open_tar_archive(bucket, tar_key, index_key, error);
                if (!archive) {
                    int e = errno ? errno : EIO;
                    if (error.empty()) error = "failed to open tar archive";
                    LOG_ERROR_RETURN(e, nullptr, error, ' ', ERRNO(e));
                }
                // The freshly opened archive is the stored one, so this walk does not verify
                // again.
                it = walk(archive, false);
            }
        }
    }
    if (!it) {
        // A failure that left errno at 0 is reported as EINVAL.
        int e = errno ? errno : EINVAL;
        char buf[128];
        error = std::string("failed to create tarfile iterator: ") + strerror_r(e, buf, sizeof(buf));
        LOG_ERROR_RETURN(e, nullptr, error);
    }
    return it;
}
