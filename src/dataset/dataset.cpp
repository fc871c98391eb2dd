/*
 * Creates a dataset bound to an object store and serves its operations. new_kiv_dataset validates
 * the credential provider, parses the config and picks a run directory. It then sets up the log
 * and audit outputs and, on an executor thread of its own, builds the store file system. Host
 * calls go through an exec-forward wrapper around that file system. The directory helpers accept a
 * directory only when its owner and mode bits pass, which limits where sockets and logs may go.
 * The DataSet operations check names, read their tuning from the config on every call, and run
 * store requests on the executor thread.
 */
#include "dataset/dataset.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "config/config_util.h"
#include "dataset/dataset_mmap.h"
#include "iterator/kiv_list_iterator.h"
#include "iterator/mp_iterator.h"
#include "kivfs/kivfs_v2.h"
#include "object/object_basic.h"
#include "object/object_mem.h"
#include "object/object_write.h"
#include "zentho/common/logger.h"
#include "zentho/fs/localfs.h"
#include "zentho/thread/executor.h"
#include "zentho/thread/thread.h"

using namespace zentho;

// Uses the GNU strerror_r, which returns a char pointer that may point to a static text instead of
// buf. The text is copied into the string before buf goes out of scope.
static std::string errno_text(int e) {
    char buf[128];
    return strerror_r(e, buf, sizeof(buf));
}

int mkdir_recursive(const std::string& dir, mode_t mode) {
    // The local file system is created once, on first use, and is kept for the rest of the
    // process.
    static zentho::fs::IFileSystem* local = zentho::fs::new_local_file_system();
    return zentho::fs::mkdir_parents(local, dir.c_str(), mode);
}

// Builds an absolute, per-id log path and creates its directory with mode 0700. For example, with
// "logs/", id 3 and cwd /home/u, the path becomes /home/u/logs/connector.log_3 and the directory
// /home/u/logs/. On failure it returns "" and fills error.
std::string prepare_log_file_path(const std::string& given, int32_t id, const char* default_name,
                                  std::string& error) {
    std::string path = given;
    if (!path.empty() && path.back() == '/') path += default_name;
    if (path.empty() || path[0] != '/') {
        char cwd[4096];
        if (!getcwd(cwd, sizeof(cwd))) {
            error = "failed to get cwd for path '" + path + "': " + errno_text(errno);
            return "";
        }
        LOG_INFO(VALUE(cwd));
        path = std::string(cwd) + "/" + path;
    }
    path.append("_").append(std::to_string(id));
    // After "_<id>" is appended the path no longer ends in '/', and because it starts with '/',
    // rfind always finds a slash. dir keeps everything up to and including that slash.
    size_t end = path.find_last_not_of('/');
    size_t slash = path.rfind('/', end);
    std::string dir = path.substr(0, slash + 1);
    if (mkdir_recursive(dir, 0700) < 0) {
        error = "failed to mkdir '" + dir + "' for path '" + path + "': " + errno_text(errno);
        return "";
    }
    return path;
}

// This stays the system directory until prepare_run_dir chooses a different one.
static std::string g_run_dir = DataSet::RUN_DIR;

const std::string& run_dir() { return g_run_dir; }

static std::string with_slash(std::string dir) {
    if (dir.empty() || dir.back() != '/') dir.push_back('/');
    return dir;
}

// lstat does not follow a symlink, so a link in place of the directory fails as "not a directory".
// The trust level decides the rule. own needs this user as owner and no group or other bits at
// all. no_other_writer also accepts root as owner and only refuses group or other write bits. On
// refusal, why holds the reason.
bool dir_is_private(const std::string& given, DirTrust trust, std::string* why) {
    std::string name = given;
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    bool own = trust == DirTrust::own;
    uid_t me = geteuid();
    for (int attempt = 0; attempt < 2; ++attempt) {
        struct stat st;
        if (lstat(name.c_str(), &st) < 0) {
            *why = errno_text(errno);
            return false;
        }
        if (!S_ISDIR(st.st_mode)) {
            *why = "not a directory";
        } else if (st.st_uid != me && (own || st.st_uid != 0)) {
            *why = "owned by uid " + std::to_string(st.st_uid);
        } else if (st.st_mode & (own ? mode_t(S_IRWXG | S_IRWXO) : mode_t(S_IWGRP | S_IWOTH))) {
            *why = "open to other users";
            // ours but opened up (a umask, a chmod): closed again
            if (own && attempt == 0 && chmod(name.c_str(), 0700) == 0) continue;
        } else if (access(name.c_str(), W_OK | X_OK) < 0) {
            *why = "not writable by uid " + std::to_string(me);
        } else {
            // The directory also has to be writable and searchable by the effective user.
            return true;
        }
        // Every refusal except the one corrected by chmod ends here. After the chmod, the second
        // round checks the directory again from the start.
        return false;
    }
    return false;
}

// Creates dir if needed, then demands the own rule. An existing directory that fails the rule
// gives -1 with errno EPERM and the reason in why.
int prepare_private_dir(const std::string& dir, std::string* why) {
    if (mkdir_recursive(with_slash(dir), 0700) < 0) {
        *why = errno_text(errno);
        return -1;
    }
    if (dir_is_private(dir, DirTrust::own, why)) return 0;
    errno = EPERM;
    return -1;
}

// The one the process that made it removes at its end, when its job left it empty.
static std::string g_made_run_dir;
// Forked children inherit the atexit handler. The recorded pid makes sure only the process that
// made the directory tries to remove it, and rmdir removes it only when it is empty.
static pid_t g_made_run_dir_by = 0;

// The run directory: the one the job's first process chose (handed down in
// the environment), the system one, the user's own under XDG_RUNTIME_DIR or
// the temporary directory, and when another user took that name first, a new
// one of unpredictable name, handed down to the processes this one starts.
int prepare_run_dir(std::string& error, std::string* warning) {
    std::string why;
    const char* handed = getenv(DataSet::RUN_DIR_ENV);
    if (handed && handed[0] == '/') {
        std::string dir = with_slash(handed);
        // The comma expression stores the directory and returns 0.
        if (dir_is_private(dir, DirTrust::own, &why)) return g_run_dir = dir, 0;
        why = "the run directory '" + dir + "' of " + DataSet::RUN_DIR_ENV + " is no place for this user's sockets: " +
              why + "; ";
    }
    std::string why_system;
    if (mkdir_recursive(DataSet::RUN_DIR, 0700) < 0)
        why_system = "failed to mkdir '" + std::string(DataSet::RUN_DIR) + "': " + errno_text(errno);
    else if (dir_is_private(DataSet::RUN_DIR, DirTrust::no_other_writer, &why_system))
        return g_run_dir = DataSet::RUN_DIR, 0;
    else
        why_system = "the run directory '" + std::string(DataSet::RUN_DIR) +
                     "' is no place for this user's sockets: " + why_system;
    why += why_system;
    const char* base = getenv("XDG_RUNTIME_DIR");
    // The base is XDG_RUNTIME_DIR, then TMPDIR, then /tmp. A value that is not absolute is
    // skipped.
    if (!base || base[0] != '/') base = getenv("TMPDIR");
    if (!base || base[0] != '/') base = "/tmp";
    std::string dir = std::string(base) + "/kiv-connector-" + std::to_string(geteuid()) + "/";
    std::string why_own;
    if (prepare_private_dir(dir, &why_own) < 0) {
        why += "; and '" + dir + "': " + why_own;
        std::string tmpl = std::string(base) + "/kiv-connector-" + std::to_string(geteuid()) + "-XXXXXX";
        // mkdtemp replaces the XXXXXX in tmpl itself and creates the directory with mode 0700.
        if (!mkdtemp(tmpl.data())) {
            // errno is saved because building the error text can change it before the function
            // returns.
            int e = errno;
            error = why + "; and no directory of its own in '" + base + "': " + errno_text(e);
            errno = e;
            return -1;
        }
        dir = tmpl + "/";
        // Processes started by this one find the new directory through the environment and accept
        // it under the own rule.
        setenv(DataSet::RUN_DIR_ENV, dir.c_str(), 1);
        // Only the first directory this process makes is registered for removal, so atexit runs at
        // most once.
        if (g_made_run_dir.empty()) {
            g_made_run_dir = tmpl;
            g_made_run_dir_by = getpid();
            atexit([] {
                if (getpid() == g_made_run_dir_by) rmdir(g_made_run_dir.c_str());
            });
        }
    }
    // This runs even when the per-user directory worked, because the system directory was already
    // refused by then.
    std::string text = why + ", using the run directory '" + dir + "' instead";
    if (warning)
        *warning = std::move(text);
    else
        LOG_WARN(text);
    g_run_dir = dir;
    return 0;
}

// Log files go only where no other user may put a link or a file of theirs
// at their names, nor rename them away during rotation.
static bool log_dir_fit(const std::string& path, std::string* why) {
    // The directory part keeps its trailing slash. no_other_writer lets a root-owned log directory
    // pass.
    if (dir_is_private(path.substr(0, path.rfind('/') + 1), DirTrust::no_other_writer, why)) return true;
    // Under no_other_writer only write bits are refused, so the reason is reworded to match.
    if (*why == "open to other users") *why = "writable by other users";
    return false;
}

// pthread_atfork is registered once per process, however many datasets the process creates.
static bool g_reset_handler_registered = false;

// errno is saved around LOG_ERROR, so the caller sees the error that caused the failure.
static DataSet* fail(std::string& error, std::string text) {
    int e = errno;
    LOG_ERROR(text);
    error = std::move(text);
    errno = e;
    return nullptr;
}

// The steps run in this order: credentials, config, run directory, log level, log and audit files,
// then the store file system on a new executor. Each failure returns null, with error and errno
// set.
DataSet* new_kiv_dataset(const std::string& endpoint, CredentialProvider* provider,
                         const std::string& config_path_arg, int32_t id, const std::string& uuid,
                         int32_t total, std::string& error) {
    // Freed heap above 1 MiB at the top is given back to the system, and transparent huge pages
    // are turned off for the process.
    mallopt(M_TRIM_THRESHOLD, 1 << 20);
    prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
    LOG_INFO("new kiv dataset, uuid: ", uuid, " id: ", id, ", total: ", total,
             ", pid: ", getpid(), ", endpoint: ", endpoint);
    if (!provider) LOG_ERROR_RETURN(EINVAL, nullptr, "invalid credential provider");

    std::string text;
    if (!provider->validate(text)) {
        // validate may fail without setting errno, so EINVAL is used to keep it nonzero.
        if (!errno) errno = EINVAL;
        return fail(error, "failed to validate credential provider: " + text);
    }

    // An empty config path argument means DataSet::DEFAULT_CONFIG_PATH.
    std::string path = config_path_arg.empty() ? DataSet::DEFAULT_CONFIG_PATH : config_path_arg;
    ConfigUtils::ConnectorConfig config;
    if (!ConfigUtils::ParseJSON(path.c_str(), config))
        return fail(error, "failed to parse config file '" + path + "': " + errno_text(errno));
    const std::string& config_path = path;
    LOG_INFO(VALUE(config_path));

    // the WARN of a per-user run directory waits for the log file
    std::string run_dir_warning;
    // The run directory is chosen before any log path is read, so a failure here stops creation
    // before any output changes.
    if (prepare_run_dir(text, &run_dir_warning) < 0) return fail(error, text);

    uint32_t level = ConfigUtils::read_log_level(config);
    LOG_INFO("set log level: ", level);
    set_log_level(level);

    // 100ull << 20 is 104857600 bytes.
    static constexpr uint64_t ROTATION_SIZE = 100ull << 20;
    std::string log_path =
        config.get_string("/logPath", std::string(DataSet::LOG_DIR) + "connector.log");
    // get_string gives "" both for an empty string and for a value of another type, so one message
    // covers both cases.
    if (log_path.empty()) {
        LOG_WARN("'logPath' is empty or is not string, output log to stdout.");
    } else {
        std::string final_path = prepare_log_file_path(log_path, id, "connector.log", text);
        if (final_path.empty()) return fail(error, text);
        LOG_INFO("set log path: ", final_path);
        // A directory that fails the check is reported but does not stop creation; logging stays
        // on its current output. Only a path that cannot be built at all is fatal.
        if (log_dir_fit(final_path, &text))
            log_output_file(final_path.c_str(), ROTATION_SIZE, 3, UINT64_MAX);
        else
            LOG_ERROR("Fail to open log file ", final_path, ": its directory is ", text);
    }

    std::string audit_path =
        config.get_string("/auditPath", std::string(DataSet::LOG_DIR) + "audit.log");
    if (audit_path.empty()) {
        LOG_WARN("'auditPath' is empty or is not string, audit log is disabled.");
    } else {
        std::string final_path = prepare_log_file_path(audit_path, id, "audit.log", text);
        if (final_path.empty()) return fail(error, text);
        LOG_INFO("set audit path: ", final_path);
        ILogOutput* out = nullptr;
        if (log_dir_fit(final_path, &text))
            out = new_log_output_file(final_path.c_str(), ROTATION_SIZE, 3, UINT64_MAX);
        else
            LOG_ERROR("Failed to open log file ", final_path, ": its directory is ", text);
        // a file that cannot be opened leaves audit lines discarded
        default_audit_logger.m_output = out ? out : log_output_null();
    }
    // By this point both outputs are set, so the warning reaches the chosen log file.
    if (!run_dir_warning.empty()) LOG_WARN(run_dir_warning);

    ZenthoOptions opts;
    opts.aio_queue_depth = 32;
    // every host read is a task on a coroutine of its own: reuse their stacks
    opts.pooled_stacks = true;
    opts.bypass_pool = true;
    auto* executor = new Executor(INIT_EVENT_EPOLL, INIT_IO_NONE, opts);
    // The lambda runs on the executor's thread. run_and_wait blocks until it returns, so the
    // captures by reference stay valid.
    FileSystem::kivFs_v2* raw_fs = executor->run_and_wait([&]() -> FileSystem::kivFs_v2* {
        pthread_setname_np(pthread_self(), "kiv-ds-executor");
        ConfigUtils::Config ds = ConfigUtils::sub_config(config, "/datasetConfig");
        // A present timeoutMs is taken as milliseconds, so 2500 gives 2500000 µs, and a present
        // value of another type gives 0. When the key is absent the timeout is 10 s.
        uint64_t timeout_us = ds.find("/timeoutMs") ? uint64_t(int64_t(ds.get_int("/timeoutMs", 0)) * 1000)
                                                    : 10000000;
        ConfigUtils::EndpointOptions eo = ConfigUtils::read_endpoint_options(config);
        LOG_INFO("endpoint dialect: ", ConfigUtils::dialect_name(eo.dialect),
                 eo.dialect == ConfigUtils::EndpointDialect::s3 ? ", region: " + eo.region : std::string());
        auto* kfs = new FileSystem::kivFs_v2(endpoint, provider, timeout_us, eo);
        if (!kfs->ok()) {
            // When construction fails without setting errno, ENOMEM is reported.
            int e = errno ? errno : ENOMEM;
            delete kfs;
            LOG_ERROR_RETURN(e, nullptr, "failed to new kiv fs ", ERRNO(e));
        }
        // Both retry values are range-checked; the time is converted from ms to µs, so the default
        // 60000 becomes 60000000.
        kfs->set_retry({.max_attempts = ConfigUtils::read_int(ds, ConfigUtils::DS_RETRY_MAX_ATTEMPTS),
                        .max_time_us = uint64_t(ConfigUtils::read_int(ds, ConfigUtils::DS_RETRY_MAX_TIME_MS)) * 1000});
        return kfs;
    });
    if (!raw_fs) {
        // The executor is freed here only on failure; on success it is handed to the forward file
        // system.
        delete executor;
        return fail(error, "failed to new kivfs: " + errno_text(errno));
    }
    zentho::fs::IExecForwardFS* fs = zentho::fs::new_exec_forward_fs(raw_fs, executor, true);

    if (!g_reset_handler_registered) {
        // reset_all_handle runs in each child after a fork.
        pthread_atfork(nullptr, nullptr, &::reset_all_handle);
        LOG_INFO("reset_all_handle registed ", VALUE(getpid()));
        g_reset_handler_registered = true;
    }
    return new DataSet(config, fs, raw_fs, uuid, id, total, provider);
}

// A default-constructed DataSet has no provider and no file system; the destructor treats it as
// unbound.
DataSet::DataSet() = default;

// The config is held as a copy, and releaseGil is on only for a literal true in datasetConfig.
DataSet::DataSet(const ConfigUtils::Config& config, zentho::fs::IExecForwardFS* fs,
                 FileSystem::kivFs_v2* raw_fs, std::string uuid, int32_t id, int32_t total,
                 CredentialProvider* provider)
    : m_config(config),
      m_fs(fs),
      m_raw_fs(raw_fs),
      m_id(id),
      m_total(total),
      m_uuid(std::move(uuid)),
      m_release_gil(ConfigUtils::sub_config(config, "/datasetConfig").is_true("/releaseGil")),
      m_provider(provider) {
    // host threads wait on runtime objects (queues, executors); an already
    // initialised thread makes this a no-op
    ZenthoOptions opts;
    opts.aio_queue_depth = 32;
    opts.pooled_stacks = false;
    opts.bypass_pool = false;
    // The runtime is initialised on the thread that constructs the dataset.
    zentho::init(INIT_EVENT_EPOLL, INIT_IO_NONE, opts);
    LOG_INFO("construct dataset, id: ", id, ", total: ", total, ", pid: ", getpid());
    bool release_gil = m_release_gil;
    LOG_INFO("dataset host calls ", VALUE(release_gil));
}

// The teardown order matters: lingering listings are waited for and tar archives dropped while
// m_fs still exists. Prefetch resources are destroyed after m_fs is released, and the provider
// goes last.
DataSet::~DataSet() {
    if (!m_provider && !m_fs) return;  // unbound
    LOG_INFO("destruct dataset, pid: ", getpid());
    // a shared listing's service may still use this dataset's file system
    wait_for_lingering_listings(m_fs.get());
    drop_tar_archives();
    m_fs.reset();
    destroy_prefetch_resources();
    if (on_credential_refresh_thread() && m_provider) {
        // collected by the host while a provider refreshed: a provider cannot
        // wait here for its own refresh thread to stop, so another thread does
        LOG_INFO("destruct credential provider on a thread of its own");
        // After release() the member is empty, so the reset below does nothing on this path.
        std::thread([p = m_provider.release()] { delete p; }).detach();
    }
    m_provider.reset();
    LOG_INFO("destruct dataset done, pid: ", getpid());
}

// Placement new rebuilds the mutexes and the condition variable in their unlocked state without
// running their destructors. Prefetch resources are forgotten, not destroyed, and the provider
// drops its refresh executor.
int DataSet::reset() {
    // a host thread of the parent, waiting without the interpreter lock, may
    // have held them across the fork; it does not exist here
    new (&m_prefetch_mutex) std::mutex();
    new (&m_tar_mutex) std::mutex();
    new (&m_tar_opened) std::condition_variable();
    forget_prefetch_resources();
    if (m_fs) drop_tar_archives();
    if (m_provider) m_provider->reset();
    return 0;
}

// ---- operations ---------------------------------------------------------------

static std::string object_path(const std::string& bucket, const std::string& key) {
    // For example, bucket "b" and key "a/x" give "/b/a/x".
    return "/" + bucket + "/" + key;
}

// An object the paths cannot name (an empty key names the bucket) fails
// before any request; null when the name is sound.
static IDataObject* invalid_name(const std::string& bucket, const std::string& key, const std::string& path) {
    // A bad name gives an error object carrying EINVAL, so the failure shows up when the caller
    // uses the object and no request is sent.
    if (FileSystem::check_object_name(bucket, key) == 0) return nullptr;
    return new_error_dataobject(path, EINVAL, "invalid object name [bucket=" + bucket + "][key=" + key + "]");
}

// The fast-list settings are read again on every call, so any range warnings repeat with each
// listing.
IDataObjectIterator* DataSet::list(const std::string& bucket, const std::string& prefix, bool keep_empty) {
    LOG_INFO("new kiv list iterator");
    ConfigUtils::FastList fl = ConfigUtils::read_fast_list(m_config);
    return new_kiv_iterator(m_raw_fs, m_fs.get(),
                            {.bucket = bucket,
                             .prefix = prefix,
                             .fast = fl.enabled,
                             .list_concurrency = fl.concurrency,
                             .list_worker = fl.workers,
                             .keep_empty = keep_empty});
}

// The type selects the object: 1 is mmap, 2 is memory, 3 is a tar member, and any other value is a
// basic read-only object. The size is checked before the name.
IDataObject* DataSet::open_ro(const std::string& bucket, const std::string& key, uint64_t size,
                              int32_t type, const std::string& label) {
    LOG_DEBUG("open_ro ", VALUE(bucket), VALUE(key), VALUE(size), VALUE(type), VALUE(label));
    std::string path = object_path(bucket, key);
    // as a signed size it would read as an error number
    if (size > uint64_t(INT64_MAX))
        return new_error_dataobject(path, EINVAL, "invalid size [key=" + path + "][size=" + std::to_string(size) + "]");
    // a tar member is named by the archive already open, whatever the key
    if (type != 3)
        if (IDataObject* bad = invalid_name(bucket, key, path)) return bad;
    switch (type) {
        case 1:
            return new_mmap_dataobject(m_config, path, size, label, m_raw_fs);
        case 3:
            return open_tar_member(bucket, key, size, label);
        case 2: {
            IDataObject* obj = new_memory_dataobject(path, int64_t(size), label, nullptr, m_fs.get());
            // a size without a buffer to fill is a caller error; the host expects an object
            if (!obj) return new_error_dataobject(path, errno ? errno : EINVAL, "invalid memory object arguments");
            return obj;
        }
        default:
            return new DataObjectBasicRO(path, int64_t(size), label, m_fs.get());
    }
}

IDataObject* DataSet::open_wo(const std::string& bucket, const std::string& key) {
    LOG_DEBUG("open_wo", VALUE(bucket), VALUE(key));
    std::string path = object_path(bucket, key);
    ConfigUtils::Config cp = ConfigUtils::sub_config(m_config, "/checkpointConfig");
    // MiB values become bytes: the default 16 for uploadIoSizeMB gives 16777216.
    uint64_t write_io_size = ConfigUtils::read_mib(cp, ConfigUtils::CP_WRITE_IO_SIZE_MB);
    uint64_t upload_io_size = ConfigUtils::read_mib(cp, ConfigUtils::CP_UPLOAD_IO_SIZE_MB);
    uint64_t buffer_size = ConfigUtils::read_mib(cp, ConfigUtils::CP_UPLOAD_BUFFER_SIZE_MB);
    uint64_t upload_concurrency = ConfigUtils::read_upload_concurrency(cp);
    uint64_t min_part = m_raw_fs->dialect().min_part_size();
    // The dialect's minimum part size is applied before the buffer check, so a part raised here
    // can still exceed the buffer and be refused below.
    if (upload_io_size < min_part) {
        LOG_WARN("uploadIoSizeMB '", upload_io_size >> 20, "' is too small for the '", m_raw_fs->dialect().name(),
                 "' endpoint dialect, set to ", min_part >> 20);
        upload_io_size = min_part;
    }
    LOG_INFO("new kiv writable dataobject ", VALUE(write_io_size), VALUE(upload_io_size),
             VALUE(buffer_size), VALUE(upload_concurrency));
    if (IDataObject* bad = invalid_name(bucket, key, path)) return bad;
    // workers upload whole parts from the ring: a part larger than the ring never comes
    if (upload_io_size > buffer_size) {
        std::string text = "uploadIoSizeMB (" + std::to_string(upload_io_size >> 20) +
                           ") exceeds uploadBufferSizeMB (" + std::to_string(buffer_size >> 20) +
                           "): an upload part must fit the upload buffer [key=" + path + "]";
        LOG_ERROR(text);
        return new_error_dataobject(path, EINVAL, text);
    }
    return new DataObjectWrite(path, m_raw_fs, write_io_size, upload_io_size, upload_concurrency,
                               buffer_size);
}

// what the store said of a refused request (why) follows the names, as in a failed object's label
static std::string delete_error(const std::string& bucket, const std::string& key, int e,
                                const std::string& why = {}) {
    // The text has the form errno=<e>(<its strerror text>), msg=[bucket=b][key=k], followed by
    // why.
    return "errno=" + std::to_string(e) + "(" + errno_text(e) + "), msg=[bucket=" + bucket + "][key=" + key + "]" +
           why;
}

// Returns 0 or -1. On failure, error holds the formatted text and errno the cause, with EIO used
// when unlink leaves errno at 0.
int DataSet::delete_object(const std::string& bucket, const std::string& key, std::string& error) {
    LOG_DEBUG("delete ", VALUE(bucket), VALUE(key));
    if (FileSystem::check_object_name(bucket, key) < 0) {
        error = delete_error(bucket, key, EINVAL);
        errno = EINVAL;
        return -1;
    }
    if (m_fs->unlink(object_path(bucket, key).c_str()) == 0) return 0;
    int e = errno ? errno : EIO;
    // The reason that read_error_reason gives for e is appended after the names.
    error = delete_error(bucket, key, e, read_error_reason(e));
    errno = e;
    return -1;
}

// Name validation failures skip the request and get no reason text. Otherwise stat_key runs on the
// executor thread, and its errno is captured there, falling back to EIO.
int DataSet::stat_object(const std::string& bucket, const std::string& key, struct ::stat& st, std::string& error) {
    LOG_DEBUG("stat ", VALUE(bucket), VALUE(key));
    int e = FileSystem::check_object_name(bucket, key) < 0 ? EINVAL : 0;
    if (!e) {
        m_fs->get_executor()->run_and_wait([&] {
            int r = m_raw_fs->stat_key(bucket, key, &st, false);
            e = r < 0 ? (errno ? errno : EIO) : 0;
            return r;
        });
    }
    if (!e) return 0;
    error = delete_error(bucket, key, e, e == EINVAL ? std::string() : read_error_reason(e));
    errno = e;
    return -1;
}

int DataSet::delete_objects(const std::string& bucket, const std::vector<std::string>& keys, std::string& error) {
    LOG_DEBUG("delete objects ", VALUE(bucket), " count: ", keys.size());
    // An empty key list succeeds without sending any request.
    if (keys.empty()) return 0;
    std::string failed;
    int e = 0;
    int r = m_fs->get_executor()->run_and_wait([&] {
        // delete_keys runs on the executor thread and fills failed; its text is used as the key in
        // the error message.
        int ret = m_raw_fs->delete_keys(bucket, keys, &failed);
        e = ret < 0 ? (errno ? errno : EIO) : 0;
        return ret;
    });
    if (r == 0) return 0;
    error = delete_error(bucket, failed, e, read_error_reason(e));
    errno = e;
    return -1;
}
