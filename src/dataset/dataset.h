#pragma once
// A dataset binds one object store endpoint, one credential provider and one
// configuration document, and owns the machinery its operations share.
// Created and destroyed on a host thread.

#include <sys/stat.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#include "config/config.h"
#include "config/credential_provider.h"
#include "kivfs/kivfs_v2.h"
#include "iterator/iterator.h"
#include "iterator/prefetch_share.h"
#include "iterator/py_list_iterator.h"
#include "object/dataobject.h"
#include "zentho/fs/exec_fs.h"
#include "zentho/fs/filesystem.h"
#include "zentho/io/reset_handle.h"

namespace tar {
class TarArchive;
}

namespace preload {
// The environment variable that carries the job token to the processes a
// process starts; a launcher may set it for processes it starts apart.
constexpr const char* JOB_TOKEN_ENV = "KIV_JOB_TOKEN";
const std::string& job_token();
struct Place {
    std::string socket_path;
    std::array<char, 16> job_key{};
};
}  // namespace preload

// How list_from_tar reads an archive.
struct TarListOptions {
    bool prefetch = false;
    bool include_errors = false;
    // Ask the store whether the cached archive is still the stored one (a
    // request of its own, or the walk's own request when it streams its
    // range). Without: the cached one is read as it is, and its reads fail
    // ESTALE when it was replaced; one not cached is opened as stored now.
    bool check_stored = true;
    // Several ranges come out in a random order (a shuffle stage between the
    // loads and the consumer); without, as they load, for a caller that puts
    // them in its own order anyway.
    bool shuffle = true;
};

class DataSet : public ResetHandle {
public:
    static constexpr const char* DEFAULT_CONFIG_PATH = "/etc/kiv-connector/config.json";
    static constexpr const char* RUN_DIR = "/var/run/kiv-connector/";
    static constexpr const char* LOG_DIR = "/var/log/kiv-connector/";
    // The run directory a job's first process made for want of the usual ones,
    // for the processes it starts.
    static constexpr const char* RUN_DIR_ENV = "KIV_RUN_DIR";

    // Unbound: no file system, no configuration; only for the host's DataSet().
    DataSet();
    // Takes ownership of fs and provider; raw_fs is the file system behind fs.
    DataSet(const ConfigUtils::Config& config, zentho::fs::IExecForwardFS* fs,
            FileSystem::kivFs_v2* raw_fs, std::string uuid, int32_t id, int32_t total,
            CredentialProvider* provider);
    ~DataSet() override;

    // After fork, in the child.
    int reset() override;

    // Operations; every result is owned by the caller and must not outlive the
    // dataset. open_ro never fails: failures are error objects.
    // keep_empty: zero-size objects are listed too (by default they are skipped)
    IDataObjectIterator* list(const std::string& bucket, const std::string& prefix, bool keep_empty = false);
    IDataObject* open_ro(const std::string& bucket, const std::string& key, uint64_t size,
                         int32_t type, const std::string& label);
    IDataObject* open_wo(const std::string& bucket, const std::string& key);
    // Deletes one object; 0, or -1 with errno and `error` naming it. An absent
    // key is as the store answers: stores that take the delete of a missing
    // key as done (the usual ones, the local one) make it 0; a 404 is ENOENT.
    int delete_object(const std::string& bucket, const std::string& key, std::string& error);
    // The stored object's size and time (st_size, st_mtime from its
    // Last-Modified; 0 when the store gave none): one HEAD. 0, or -1 with
    // errno and `error` naming it (a key that is no object: ENOENT).
    int stat_object(const std::string& bucket, const std::string& key, struct ::stat& st, std::string& error);
    // Deletes every key, 1000 per request: 0, or -1 with errno and `error`
    // naming the first key not deleted (a batch that failed whole: its first
    // key). Batches before the failing one are done.
    int delete_objects(const std::string& bucket, const std::vector<std::string>& keys, std::string& error);

    // Tar archives are opened on first use and cached by (bucket, tar key,
    // index key), at most TAR_CACHE_SIZE of them; a holder (an iterator) keeps
    // an archive alive after its eviction. Null with errno and `error` set on
    // failure. From any host thread: archives of different names open at the
    // same time, callers of a name being opened wait for that one opening (and
    // open it themselves when it failed).
    // With `fresh`, a cached archive whose stored archive was replaced (or is
    // gone) since it was opened is dropped and opened again. `cached` (when
    // given): whether the archive returned was held already, not opened now.
    static constexpr size_t TAR_CACHE_SIZE = 16;
    std::shared_ptr<tar::TarArchive> open_tar_archive(const std::string& bucket, const std::string& tar_key,
                                                      const std::string& index_key, std::string& error,
                                                      bool fresh = false, bool* cached = nullptr);
    // Forgets the cached archive of these names (its index is the memory a
    // cached archive holds); holders keep theirs, the next use opens it again.
    // Whether one was cached; one still being opened is left alone.
    bool close_tar_archive(const std::string& bucket, const std::string& tar_key, const std::string& index_key);
    // The names of the archives cached now (opened, not being opened).
    size_t cached_tar_archives();
    // An archive and its index from a local directory or a store prefix
    // ("kiv://bucket/prefix", "kiv://bucket" for all of it; empty objects
    // become empty members), or with index_only the index of an existing
    // archive; each path is local or "kiv://bucket/key" ("s3://bucket/key" on
    // a store spoken to in S3), and the two differ.
    // 0 only when the archive and the index are complete and stored; -1 with
    // errno otherwise, and then nothing of the build remains: uploads are
    // aborted (what was stored stays) and local files removed. error (when
    // given) then says why, as far as the build knows it.
    int gen_tar_archive(const std::string& tar_path, const std::string& index_path,
                        const std::string& source_path, bool index_only, std::string* error = nullptr);

    // The prefetch executor, buffer pool and work pool, made on first need;
    // 0, or -1 with errno. Forgotten in a forked child, made anew there.
    int init_global_resources();
    zentho::Executor* prefetch_executor() const { return m_prefetch_executor; }
    MemAllocator* buffer_allocator() const { return m_allocator; }
    zentho::WorkPool* worker_pool() const { return m_worker_pool; }
    // Host-given objects (converter called once, during this call), loaded
    // ahead into pool buffers with prefetch, `concurrency` at a time (below 1:
    // the configured prefetchConcurrency). Never null.
    IDataObjectIterator* list_from_uris(ListConverter converter, bool prefetch, bool include_errors,
                                        int32_t concurrency = 0);
    // Members of a stored tar archive: this process's share (no sizes), or
    // ranges [chunks[i], chunks[i] + sizes[i]); with prefetch, chunks without
    // sizes name single members. Null with `error` set and errno on failure.
    IDataObjectIterator* list_from_tar(const std::string& bucket, const std::string& tar_key,
                                       const std::string& index_key, std::vector<uint64_t> chunks,
                                       std::vector<uint64_t> sizes, const TarListOptions& options,
                                       std::string& error);
    // One listing shared by every process of the job (same uuid and total):
    // process 0 serves it on a Unix socket in the run directory, every
    // process loads its share. Null with errno when the iterator cannot be
    // set up. Processes match their listings by the socket name and a key,
    // derived from the job token (preload::job_token), the uuid (with an
    // empty uuid and total > 1, the parent process and the host's data
    // loader, `loader`; with total 1 every opening is alone), the total, the
    // listing (bucket and prefix, or the entries in any order) and how many
    // times this dataset opened that listing before.
    IDataObjectIterator* list_with_preload(const std::string& bucket, const std::string& prefix,
                                           const std::string& loader = "");
    // The converter is called once, during this call, in every process; only
    // process 0's entries are served.
    IDataObjectIterator* list_from_uris_with_preload(ListConverter converter, const std::string& loader = "");
    // Where the next opening of a listing (its identity as text) meets its
    // service; counts the opening. Exposed for tests.
    preload::Place next_preload_place(const std::string& listing, const std::string& loader);
    std::string next_preload_socket_path(const std::string& listing);

    // made by new_kiv_dataset (not the host's own DataSet())
    bool bound() const { return m_provider != nullptr; }
    // "/datasetConfig/releaseGil": host calls give the interpreter lock up
    // while they wait, and may come from several host threads at once
    bool release_gil() const { return m_release_gil; }
    const ConfigUtils::Config& config() const { return m_config; }
    int32_t id() const { return m_id; }
    int32_t total() const { return m_total; }
    const std::string& uuid() const { return m_uuid; }
    CredentialProvider* credential_provider() const { return m_provider.get(); }
    // The forwarding file system usable from any thread, and the object store
    // file system itself for code on runtime threads.
    zentho::fs::IExecForwardFS* fs() const { return m_fs.get(); }
    FileSystem::kivFs_v2* raw_fs() const { return m_raw_fs; }

private:
    int build_tar_archive(const std::string& tar_path, const std::string& index_path, const std::string& source_path,
                          bool index_only, std::string& why);

    IDataObject* open_tar_member(const std::string& bucket, const std::string& key, uint64_t index,
                                 const std::string& label);
    // forgets every cached archive (destruction, fork)
    void drop_tar_archives();
    // forgets the cached archive of these names when it is still `stale`
    void drop_tar_archive(const std::tuple<std::string, std::string, std::string>& name,
                          const std::shared_ptr<tar::TarArchive>& stale);
    PrefetchResources prefetch_resources(int32_t concurrency) const;
    // destruction: the pool stopped, the work pool and executor destroyed
    void destroy_prefetch_resources();
    // after fork: their threads stayed in the parent
    void forget_prefetch_resources();

    struct TarCacheEntry {
        // null while `opening` is under way
        std::shared_ptr<tar::TarArchive> archive;
        uint64_t last_use;
        // the archive's own store file (the archive owns it): asked whether
        // the stored archive is still the one it opened
        zentho::fs::IFile* tar_file;
        // the opening this entry stands for until it is done (0 once opened)
        uint64_t opening;
    };

    ConfigUtils::Config m_config;
    std::unique_ptr<zentho::fs::IExecForwardFS> m_fs;
    FileSystem::kivFs_v2* m_raw_fs = nullptr;
    int32_t m_id = 0;
    int32_t m_total = 1;
    std::string m_uuid;
    bool m_release_gil = false;
    std::unique_ptr<CredentialProvider> m_provider;
    std::mutex m_tar_mutex;
    std::condition_variable m_tar_opened;  // an opening ended, either way
    std::map<std::tuple<std::string, std::string, std::string>, TarCacheEntry> m_tar_archives;
    uint64_t m_tar_clock = 0;
    std::mutex m_prefetch_mutex;  // their creation on first need, from any host thread
    zentho::Executor* m_prefetch_executor = nullptr;
    MemAllocator* m_allocator = nullptr;
    zentho::WorkPool* m_worker_pool = nullptr;
    std::shared_ptr<PoolUsers> m_pool_users;
    // openings of each shared listing so far, by the listing's digest
    std::mutex m_preload_mutex;
    std::map<uint64_t, uint64_t> m_preload_openings;
};

// Builds a dataset; on null, `error` says why (when a text was produced) and
// errno is set. On success the dataset owns the provider.
DataSet* new_kiv_dataset(const std::string& endpoint, CredentialProvider* provider,
                         const std::string& config_path, int32_t id, const std::string& uuid,
                         int32_t total, std::string& error);

// The per-worker file path for a log or audit file, its directory created;
// empty with `error` set on failure.
std::string prepare_log_file_path(const std::string& path, int32_t id, const char* default_name,
                                  std::string& error);

// The run directory of this process (sockets of the multi-process listing):
// DataSet::RUN_DIR, or a per-user one chosen when that is not this user's.
const std::string& run_dir();
// Chooses the run directory, falling back to a per-user one with a WARN:
// $KIV_RUN_DIR (set by the job's first process), the system one, one of the
// user's own under XDG_RUNTIME_DIR or the temporary directory, and when
// another user took that name, a new one of unpredictable name that this
// process puts into $KIV_RUN_DIR for the processes it starts. -1 with `error`
// set when none can be made. The WARN goes to `warning` when given, else to
// the log.
int prepare_run_dir(std::string& error, std::string* warning = nullptr);

// How far a directory for this user's sockets and log files must be its own.
enum class DirTrust {
    // owned by this user or root, and no other user may write to it
    no_other_writer,
    // owned by this user and closed to every other one (one of ours that a
    // umask or a chmod opened up is closed again)
    own,
};
// Whether a directory is a real one (not a link) where this user may create
// files and no other user may put, replace or rename any; false with `why`.
bool dir_is_private(const std::string& dir, DirTrust trust, std::string* why);
// Creates a directory with its missing parents (0700) and checks it as the
// user's own: 0, or -1 with errno and `why` set.
int prepare_private_dir(const std::string& dir, std::string* why);

// Creates every missing directory of a path ending in "/" (mode for each);
// existing directories are fine.
int mkdir_recursive(const std::string& dir, mode_t mode);

// A local file through the local file adaptor; null with errno (logged).
zentho::fs::IFile* open_file(const std::string& path, int flags, mode_t mode);
// Appends every regular file under directory to archive, depth first in
// listing order, under directory + "/" + its relative path; links and
// special files are skipped, never followed. 0, or -1 at the first failure.
int traverse_directory(const std::string& directory, tar::TarArchive* archive);
