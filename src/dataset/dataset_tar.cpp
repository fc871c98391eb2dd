// The dataset's tar operations: archives cached per name, members by number,
// and building archives and indexes from local directories or stored objects.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "dataset/dataset.h"
#include "dataset/object_wrap_file.h"
#include "iterator/kiv_uri.h"
#include "object/object_basic.h"
#include "object/object_mem.h"
#include "object/object_write.h"
#include "tar/buffered_file.h"
#include "tar/tar_archive.h"
#include "zentho/common/logger.h"
#include "zentho/fs/localfs.h"
#include "zentho/fs/virtual-file.h"

using zentho::fs::IFile;

namespace {

std::string errno_text(int e) {
    char buf[128];
    return strerror_r(e, buf, sizeof(buf));
}

// Added to by every archived file of the process, never reset.
std::atomic<uint64_t> g_gen_count{0};
std::atomic<uint64_t> g_gen_bytes{0};

constexpr uint64_t INDEX_GEN_BUFFER = 4ull << 20;
// Objects of a prefix listed ahead of their loads: one listing page.
constexpr size_t PREFIX_BATCH = 1000;

}  // namespace

IFile* open_file(const std::string& path, int flags, mode_t mode) {
    IFile* f = zentho::fs::open_localfile_adaptor(path.c_str(), flags, mode);
    if (!f) LOG_ERROR_RETURN(0, nullptr, "failed to open file '", path, "' ", ERRNO());
    return f;
}

namespace {

// One directory level, opened relative to its parent so that no path is ever
// resolved whole (any depth, any length) and no link is followed.
int traverse_at(int parent_fd, const char* name, const std::string& directory, tar::TarArchive* archive) {
    int fd = openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) LOG_ERROR_RETURN(0, -1, "failed to open directory: ", directory, ' ', ERRNO());
    ::DIR* dir = fdopendir(fd);
    if (!dir) {
        int e = errno;
        ::close(fd);
        LOG_ERROR_RETURN(e, -1, "failed to open directory: ", directory, ' ', ERRNO(e));
    }
    int result = 0;
    // In name order, not the file system's: the order of readdir differs between file systems
    // and kernels (a hash order on ext4), and an archive of the same files is the same anywhere.
    std::vector<std::pair<std::string, unsigned char>> entries;
    for (;;) {
        errno = 0;
        struct dirent* ent = readdir(dir);
        if (!ent) {
            if (errno) {
                result = -1;
                LOG_ERROR("failed to read directory: ", directory, ' ', ERRNO());
            }
            break;
        }
        if (strcmp(ent->d_name, ".") == 0 || strcmp(ent->d_name, "..") == 0) continue;
        entries.emplace_back(ent->d_name, ent->d_type);
    }
    if (result == 0) std::sort(entries.begin(), entries.end());
    for (size_t i = 0; result == 0 && i < entries.size(); ++i) {
        const char* name = entries[i].first.c_str();
        std::string full = directory + "/" + name;
        unsigned char type = entries[i].second;
        if (type == DT_UNKNOWN) {
            struct stat st;
            if (fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) < 0) {
                result = -1;
                LOG_ERROR("failed to stat: ", full, ' ', ERRNO());
                break;
            }
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
        }
        if (type == DT_DIR) {
            LOG_DEBUG("Directory: ", full);
            if (traverse_at(dirfd(dir), name, full, archive) < 0) {
                result = -1;
                LOG_ERROR("failed to traverse directory: ", full, ' ', ERRNO());
                break;
            }
        } else if (type == DT_REG) {
            int ffd = openat(dirfd(dir), name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            IFile* file = ffd < 0 ? nullptr : zentho::fs::new_localfile_adaptor(ffd);
            if (!file) {
                result = -1;
                LOG_ERROR("failed to open file: ", full, ' ', ERRNO());
                break;
            }
            struct stat st;
            memset(&st, 0, sizeof(st));
            file->fstat(&st);
            uint64_t cnt = g_gen_count + 1;
            LOG_DEBUG("load file ", full, ", size ", st.st_size, ", cnt ", cnt);
            if (archive->append_regfile(file, full) < 0) {
                int e = errno;
                result = -1;
                LOG_ERROR("failed to append file: ", full, ' ', ERRNO(e));
                file->close();
                delete file;
                errno = e;
                break;
            }
            g_gen_count += 1;
            g_gen_bytes += uint64_t(st.st_size);
            file->close();
            delete file;
        }
        // links, devices, sockets and FIFOs are not archived
    }
    int e = errno;
    closedir(dir);
    errno = e;
    return result;
}

// A member of no bytes: an empty object of a prefix is archived without a read.
class EmptyFile : public zentho::fs::VirtualReadOnlyFile {
public:
    ssize_t pread(void*, size_t, off_t) override { return 0; }
    int fstat(struct stat* st) override {
        memset(st, 0, sizeof(*st));
        st->st_mode = S_IFREG | 0644;
        return 0;
    }
    int close() override { return 0; }
    zentho::fs::IFileSystem* filesystem() override { ZENTHO_ENOSYS(nullptr); }
};

int append_object(tar::TarArchive* archive, zentho::fs::IFile* file, const std::string& key, uint64_t size) {
    if (archive->append_regfile(file, key) < 0) {
        int e = errno ? errno : EIO;
        LOG_ERROR_RETURN(e, -1, "failed to append file: ", key, ' ', ERRNO(e));
    }
    uint64_t cnt = ++g_gen_count;
    uint64_t total = g_gen_bytes += size;
    if (cnt % 100000 == 0) LOG_INFO("generate audit, cnt ", cnt, ", size ", total);
    return 0;
}

// Appends one batch of listed objects in listing order, their bytes loaded
// ahead. An object deleted since the listing is skipped (logged), as a
// prefetched list skips it; any other failure ends the build.
int append_batch(DataSet* ds, const std::vector<ListEntry>& batch, tar::TarArchive* archive) {
    std::vector<ListEntry> loaded;
    for (const ListEntry& e : batch)
        if (e.size > 0) loaded.push_back(e);
    std::unique_ptr<IDataObjectIterator> it(
        ds->list_from_uris([&loaded] { return std::move(loaded); }, true, true));
    for (const ListEntry& entry : batch) {
        if (entry.size == 0) {
            EmptyFile empty;
            if (append_object(archive, &empty, entry.key, 0) < 0) return -1;
            continue;
        }
        std::unique_ptr<IDataObject> obj(it->next());
        if (!obj || obj->key != entry.key) LOG_ERROR_RETURN(EIO, -1, "listed object not loaded: ", entry.key);
        if (obj->size < 0) {
            int e = int(-obj->size);
            if (e == ENOENT) {
                LOG_ERROR("failed to get next object, key: ", obj->key, ", err: ", errno_text(e),
                          ", msg: ", obj->label);
                continue;
            }
            LOG_ERROR_RETURN(e, -1, "failed to load object: ", obj->key, ", msg: ", obj->label, ' ', ERRNO(e));
        }
        uint64_t size = uint64_t(obj->size);
        // the wrapper goes before the next object, so that its pool buffer is free again
        ObjectWrapFile file(obj.release(), true);
        if (append_object(archive, &file, entry.key, size) < 0) return -1;
    }
    return 0;
}

// Appends every object under the prefix (all of the bucket for an empty
// one), empty objects as empty members; 0, or -1 with errno at the first
// failure, the listing's own included.
int append_prefix(DataSet* ds, const KivUri& source, tar::TarArchive* archive) {
    std::unique_ptr<IDataObjectIterator> listing(ds->list(source.bucket, source.key, true));
    ensure_runtime_thread();
    for (bool ended = false; !ended;) {
        std::vector<ListEntry> batch;
        while (batch.size() < PREFIX_BATCH) {
            std::unique_ptr<IDataObject> obj(listing->next());
            if (!obj) {
                ended = true;
                break;
            }
            if (obj->size < 0) {
                int e = int(-obj->size);
                LOG_ERROR_RETURN(e, -1, "failed to list objects, bucket: ", source.bucket, ", prefix: ", source.key,
                                 ", msg: ", obj->label, ' ', ERRNO(e));
            }
            batch.push_back(ListEntry{obj->key, obj->size, "", 0});
        }
        if (append_batch(ds, batch, archive) < 0) return -1;
    }
    return 0;
}

// Where a path of gen_tar_archive points: a stored object or a local file.
struct TarPath {
    std::string text;
    bool stored = false;
    KivUri uri;
};

// A path that names one object: a store URI with a bucket and a key (of a
// scheme the store takes), or a non-empty local path. -1/EINVAL otherwise,
// with the reason in error.
int object_path_of(const std::string& text, const char* what, bool s3_store, TarPath& out, std::string& error) {
    out.text = text;
    out.stored = parse_kiv_uri(text, out.uri);
    if (!out.stored && text.empty()) error = std::string(what) + " path is empty";
    else if (out.stored && (out.uri.bucket.empty() || out.uri.key.empty()))
        error = std::string(what) + " must name an object, not a bucket: " + text;
    else if (out.stored)
        error = uri_refusal(out.uri, text, s3_store);
    if (!error.empty()) LOG_ERROR_RETURN(EINVAL, -1, error);
    return 0;
}

// A local path with its directory resolved (links, "..", "//"); the path
// as given when the directory does not resolve.
std::string resolved_local(const std::string& path) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    char buf[PATH_MAX];
    if (!realpath(dir.c_str(), buf)) return path;
    return std::string(buf) + "/" + name;
}

// Both paths name one object or one file (also through a link).
bool same_target(const TarPath& a, const TarPath& b) {
    if (a.stored != b.stored) return false;
    if (a.stored) return a.uri.bucket == b.uri.bucket && a.uri.key == b.uri.key;
    if (resolved_local(a.text) == resolved_local(b.text)) return true;
    struct stat sa, sb;
    return stat(a.text.c_str(), &sa) == 0 && stat(b.text.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// A stored target of a build. The archive writer closes a target also when
// it gives up on it; an archive and an index are never empty, so a target
// closed with nothing written is given up, not stored as an empty object.
class TargetFile : public ObjectWrapFile {
public:
    explicit TargetFile(DataObjectWrite* writer) : ObjectWrapFile(writer, false), m_writer(writer) {}
    int close() override {
        if (m_writer->tell() == 0) return m_writer->abort();
        return ObjectWrapFile::close();
    }

private:
    DataObjectWrite* m_writer;
};

// What one build writes, and the one way a failed build is undone: every
// upload is aborted (what was stored under its key stays as it was), the
// archive writer is abandoned, and every local file it made is removed.
// Until done() the destructor undoes it too.
class ArchiveBuild {
public:
    explicit ArchiveBuild(DataSet* ds) : m_ds(ds) {}
    ~ArchiveBuild() {
        if (!m_done) fail(ECANCELED);
    }

    // The target opened for writing, or null with errno (the build is then
    // undone). The caller owns the file; an upload stays owned here.
    IFile* open_target(const TarPath& target, const char* what) {
        if (target.stored) {
            LOG_INFO("new ", what, " in kiv, bucket: ", target.uri.bucket, ", key: ", target.uri.key);
            IDataObject* obj = m_ds->open_wo(target.uri.bucket, target.uri.key);
            auto* writer = dynamic_cast<DataObjectWrite*>(obj);
            if (!writer) {
                int e = obj->size < 0 ? int(-obj->size) : EINVAL;
                std::string msg = obj->label;
                delete obj;
                LOG_ERROR("failed to open ", what, ": ", target.text, ", msg: ", msg, ' ', ERRNO(e));
                fail(e);
                return nullptr;
            }
            m_uploads.emplace_back(writer);
            return new TargetFile(writer);
        }
        IFile* f = open_file(target.text, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (!f) {
            int e = errno ? errno : EIO;
            LOG_ERROR("failed to open ", what, ": ", target.text);
            fail(e);
            return nullptr;
        }
        LOG_INFO("new ", what, " in local: ", target.text);
        m_local.push_back(target.text);
        return f;
    }

    // The archive written through the targets, taking them over; this build
    // finishes or abandons it.
    void set_archive(tar::TarArchive* archive) { m_archive.reset(archive); }
    tar::TarArchive* archive() const { return m_archive.get(); }

    // -1 with errno e; afterwards nothing of the build remains.
    int fail(int e) {
        m_done = true;
        // before the archive's finish, whose close would complete them
        for (auto& u : m_uploads) u->abort();
        if (m_archive) {
            m_archive->abandon(e);
            m_archive.reset();
        }
        m_uploads.clear();
        for (const std::string& path : m_local) ::unlink(path.c_str());
        m_local.clear();
        errno = e;
        return -1;
    }

    // Completes the archive (end blocks, index, the uploads' completion);
    // 0, or -1 with errno after undoing the build.
    int finish(const std::string& tar_path) {
        if (m_archive && m_archive->finish() < 0) {
            int e = errno ? errno : EIO;
            LOG_ERROR("failed to complete tar archive: ", tar_path, ' ', ERRNO(e));
            return fail(e);
        }
        m_archive.reset();
        return done();
    }

    // The targets were written whole (and closed): they stay.
    int done() {
        m_done = true;
        m_uploads.clear();
        m_local.clear();
        return 0;
    }

private:
    DataSet* m_ds;
    std::vector<std::unique_ptr<DataObjectWrite>> m_uploads;
    std::vector<std::string> m_local;
    std::unique_ptr<tar::TarArchive> m_archive;  // destroyed before the uploads it writes to
    bool m_done = false;
};

}  // namespace

int traverse_directory(const std::string& directory, tar::TarArchive* archive) {
    return traverse_at(AT_FDCWD, directory.c_str(), directory, archive);
}

// ---- archives by name ----------------------------------------------------------

namespace {

// Whether a store file still reads as the object it opened: a one-byte read
// names its version (a replaced object fails ESTALE, a deleted one ENOENT).
bool still_stored(IFile* file) {
    char byte;
    return file->pread(&byte, 1, 0) >= 0;
}

}  // namespace

std::shared_ptr<tar::TarArchive> DataSet::open_tar_archive(const std::string& bucket, const std::string& tar_key,
                                                           const std::string& index_key, std::string& error,
                                                           bool fresh, bool* cached_out) {
    auto name = std::make_tuple(bucket, tar_key, index_key);
    if (cached_out) *cached_out = false;
    std::shared_ptr<tar::TarArchive> stale;
    if (fresh) {
        // asked without the lock: other names stay served meanwhile
        TarCacheEntry cached{};
        {
            std::lock_guard<std::mutex> lock(m_tar_mutex);
            auto it = m_tar_archives.find(name);
            if (it != m_tar_archives.end()) cached = it->second;
        }
        if (cached.archive) {
            // the archive alone: an index is made from its archive, so one that
            // changed while its archive did not still describes it
            bool current = m_fs->get_executor()->run_and_wait([&] { return still_stored(cached.tar_file); });
            if (!current) {
                LOG_INFO("tar archive changed in the store, opening it again ", VALUE(bucket), VALUE(tar_key),
                         VALUE(index_key));
                stale = cached.archive;
            }
        }
    }
    // One opening per name, outside the lock: other names are served and
    // opened meanwhile; callers of this name wait for it.
    uint64_t opening;
    {
        std::unique_lock<std::mutex> lock(m_tar_mutex);
        for (;;) {
            auto it = m_tar_archives.find(name);
            if (it == m_tar_archives.end()) break;
            if (!it->second.archive) {
                m_tar_opened.wait(lock);
                continue;
            }
            if (it->second.archive != stale) {
                it->second.last_use = ++m_tar_clock;
                if (cached_out) *cached_out = true;
                return it->second.archive;
            }
            m_tar_archives.erase(it);  // its last holder destroys it
            break;
        }
        opening = ++m_tar_clock;
        m_tar_archives.emplace(name, TarCacheEntry{nullptr, opening, nullptr, opening});
    }
    zentho::fs::IFileSystem* src_fs = m_raw_fs;
    LOG_INFO("open tar archive ", VALUE(bucket), VALUE(tar_key), VALUE(index_key), VALUE(src_fs));
    zentho::Executor* executor = m_fs->get_executor();
    IFile* tar_file = nullptr;
    tar::TarArchive* archive = executor->run_and_wait([&]() -> tar::TarArchive* {
        std::string tar_path = "/" + bucket + "/" + tar_key;
        std::string index_path = "/" + bucket + "/" + index_key;
        tar_file = m_raw_fs->open(tar_path.c_str(), O_RDONLY);
        if (!tar_file) {
            int e = errno ? errno : EIO;
            error = "failed to open tar file '" + tar_path + "': " + errno_text(e);
            LOG_ERROR_RETURN(e, nullptr, error);
        }
        IFile* index_file = m_raw_fs->open(index_path.c_str(), O_RDONLY);
        if (!index_file) {
            int e = errno ? errno : EIO;
            delete tar_file;
            error = "failed to open index file '" + index_path + "': " + errno_text(e);
            LOG_ERROR_RETURN(e, nullptr, error);
        }
        tar::TarArchive* a = tar::open_tar_archive(tar_file, index_file, true);
        if (!a) {
            int e = errno ? errno : EINVAL;
            error = "failed to init tar archive: " + errno_text(e);
            LOG_ERROR_RETURN(e, nullptr, error);
        }
        return a;
    });
    int e = errno;
    std::shared_ptr<tar::TarArchive> shared;
    if (archive) {
        // The last holder (the cache or an iterator) destroys it on the dataset
        // executor, whose vCPU its store files belong to.
        zentho::fs::IExecForwardFS* fs = m_fs.get();
        shared.reset(archive, [fs](tar::TarArchive* a) {
            int e = errno;
            fs->get_executor()->run_and_wait([a] { delete a; });
            errno = e;
        });
    }
    std::shared_ptr<tar::TarArchive> evicted;
    {
        std::lock_guard<std::mutex> lock(m_tar_mutex);
        auto it = m_tar_archives.find(name);
        // gone or another's when the cache was dropped meanwhile: the caller
        // alone holds what was opened
        bool mine = it != m_tar_archives.end() && it->second.opening == opening;
        if (mine && !archive) {
            // a failure is the caller's: waiters try for themselves
            m_tar_archives.erase(it);
        } else if (mine) {
            size_t opened = 0;
            auto oldest = m_tar_archives.end();
            for (auto i = m_tar_archives.begin(); i != m_tar_archives.end(); ++i) {
                if (!i->second.archive) continue;
                ++opened;
                if (oldest == m_tar_archives.end() || i->second.last_use < oldest->second.last_use) oldest = i;
            }
            if (opened >= TAR_CACHE_SIZE) {
                LOG_INFO("evict tar archive ", VALUE(std::get<1>(oldest->first)));
                evicted = std::move(oldest->second.archive);
                m_tar_archives.erase(oldest);
            }
            it->second = TarCacheEntry{shared, ++m_tar_clock, tar_file, 0};
        }
        m_tar_opened.notify_all();
    }
    evicted.reset();  // destroyed outside the lock, on the executor
    if (!archive) {
        errno = e ? e : EIO;
        LOG_ERROR_RETURN(0, nullptr, "failed to open tar archive ", ERRNO());
    }
    return shared;
}

bool DataSet::close_tar_archive(const std::string& bucket, const std::string& tar_key, const std::string& index_key) {
    std::shared_ptr<tar::TarArchive> gone;
    std::lock_guard<std::mutex> lock(m_tar_mutex);
    auto it = m_tar_archives.find(std::make_tuple(bucket, tar_key, index_key));
    if (it == m_tar_archives.end() || !it->second.archive) return false;
    LOG_DEBUG("close tar archive ", VALUE(bucket), VALUE(tar_key), VALUE(index_key));
    gone = std::move(it->second.archive);
    m_tar_archives.erase(it);
    return true;
}

size_t DataSet::cached_tar_archives() {
    std::lock_guard<std::mutex> lock(m_tar_mutex);
    size_t n = 0;
    for (auto& [name, entry] : m_tar_archives) n += entry.archive != nullptr;
    return n;
}

void DataSet::drop_tar_archive(const std::tuple<std::string, std::string, std::string>& name,
                               const std::shared_ptr<tar::TarArchive>& stale) {
    std::shared_ptr<tar::TarArchive> gone;
    std::lock_guard<std::mutex> lock(m_tar_mutex);
    auto it = m_tar_archives.find(name);
    if (it != m_tar_archives.end() && it->second.archive == stale) {
        gone = std::move(it->second.archive);
        m_tar_archives.erase(it);
    }
}

void DataSet::drop_tar_archives() {
    std::map<std::tuple<std::string, std::string, std::string>, TarCacheEntry> gone;
    {
        std::lock_guard<std::mutex> lock(m_tar_mutex);
        gone.swap(m_tar_archives);
    }
    if (!gone.empty()) LOG_INFO("reset tar archive");
    // archives still held by an iterator die with their last reference
}

IDataObject* DataSet::open_tar_member(const std::string& bucket, const std::string& key, uint64_t index,
                                      const std::string& label) {
    std::string path = "/" + bucket + "/" + key;
    std::string error;
    std::shared_ptr<tar::TarArchive> archive = open_tar_archive(bucket, key, label, error);
    if (!archive) {
        int e = errno ? errno : EIO;
        if (error.empty()) error = "failed to open tar archive: " + errno_text(e);
        LOG_ERROR(error, ' ', ERRNO(e));
        return new_error_dataobject(path, e, error);
    }
    // The member's reads go to the store file directly: run them on the
    // dataset executor, so that any host thread may ask.
    auto read_member = [&] {
        return m_fs->get_executor()->run_and_wait([&]() -> IDataObject* {
            tar::TarArchiveFile* member = archive->open(index);
            if (!member) return nullptr;
            IDataObject* o = new_tarfile_dataobject(member, nullptr, index);
            delete member;
            return o;
        });
    };
    IDataObject* obj = read_member();
    if (!obj && errno == ESTALE) {
        // the archive was rewritten since it was cached: once more on what is stored now
        LOG_INFO("tar archive changed in the store, opening it again ", VALUE(bucket), VALUE(key), VALUE(label));
        drop_tar_archive(std::make_tuple(bucket, key, label), archive);
        archive = open_tar_archive(bucket, key, label, error);
        if (!archive) {
            int e = errno ? errno : EIO;
            if (error.empty()) error = "failed to open tar archive: " + errno_text(e);
            LOG_ERROR(error, ' ', ERRNO(e));
            return new_error_dataobject(path, e, error);
        }
        obj = read_member();
    }
    if (!obj) {
        int e = errno ? errno : EIO;
        error = "failed to open tar file with index '" + std::to_string(index) + "': " + errno_text(e);
        LOG_ERROR(error, ' ', ERRNO(e));
        return new_error_dataobject(path, e, error);
    }
    return obj;
}

// ---- building archives and indexes -------------------------------------------

int DataSet::gen_tar_archive(const std::string& tar_path, const std::string& index_path,
                             const std::string& source_path, bool index_only, std::string* error) {
    std::string why;
    int r = build_tar_archive(tar_path, index_path, source_path, index_only, why);
    if (r < 0 && error) *error = std::move(why);
    return r;
}

int DataSet::build_tar_archive(const std::string& tar_path, const std::string& index_path,
                               const std::string& source_path, bool index_only, std::string& why) {
    bool s3_store = m_raw_fs->dialect().kind() == ConfigUtils::EndpointDialect::s3;
    TarPath tar_target, index_target;
    if (object_path_of(tar_path, "tar file", s3_store, tar_target, why) < 0) return -1;
    if (object_path_of(index_path, "tar index file", s3_store, index_target, why) < 0) return -1;
    // writing one would destroy the other (and leave an index that passes for an archive)
    if (same_target(tar_target, index_target)) {
        why = "tar file and tar index file are the same: " + tar_path + ", " + index_path;
        LOG_ERROR_RETURN(EINVAL, -1, why);
    }

    if (index_only) {
        IFile* tar_file = nullptr;
        if (tar_target.stored) {
            const KivUri& uri = tar_target.uri;
            LOG_INFO("open tar file in kiv, bucket: ", uri.bucket, ", key: ", uri.key);
            auto* obj = new DataObjectBasicRO("/" + uri.bucket + "/" + uri.key, 0, "", m_fs.get());
            // the size bounds the index generator: learn it before the first read
            if (obj->init() < 0) {
                int e = errno ? errno : EIO;
                delete obj;
                LOG_ERROR_RETURN(e, -1, "failed to open tar file: ", tar_path, ' ', ERRNO(e));
            }
            tar_file = new tar::BufferedFile(new ObjectWrapFile(obj, true), true, INDEX_GEN_BUFFER, 1, 0, 0, nullptr);
        } else {
            LOG_INFO("open tar file in local: ", tar_path);
            tar_file = open_file(tar_path, O_RDONLY, 0644);
            if (!tar_file) LOG_ERROR_RETURN(0, -1, "failed to open tar file: ", tar_path);
        }
        ArchiveBuild build(this);
        IFile* index_file = build.open_target(index_target, "tar index file");
        if (!index_file) {
            delete tar_file;
            return -1;
        }
        LOG_INFO("generate tar index from tar file: ", tar_path);
        if (tar::gen_tar_archive_index(tar_file, index_file, &why) < 0) {
            int e = errno ? errno : EIO;
            if (!why.empty()) why = tar_path + ": " + why;
            return build.fail(e);
        }
        return build.done();
    }

    KivUri source;
    bool from_store = parse_kiv_uri(source_path, source);
    if (source_path.empty()) why = "source path is required";
    // "kiv://bucket" is the whole bucket
    else if (from_store && source.bucket.empty()) why = "source names no bucket: " + source_path;
    else if (from_store) why = uri_refusal(source, source_path, s3_store);
    if (!why.empty()) LOG_ERROR_RETURN(EINVAL, -1, why);
    ArchiveBuild build(this);
    IFile* tar_file = build.open_target(tar_target, "tar file");
    if (!tar_file) return -1;
    IFile* index_file = build.open_target(index_target, "tar index file");
    if (!index_file) {
        delete tar_file;
        return -1;
    }
    tar::TarArchive* archive = tar::new_tar_archive(tar_file, index_file, true);
    if (!archive) {
        int e = errno ? errno : EINVAL;
        LOG_ERROR("failed to create tar archive ", ERRNO(e));
        return build.fail(e);
    }
    build.set_archive(archive);

    int appended;
    if (from_store) {
        LOG_INFO("generate tar archive from kiv, bucket: ", source.bucket, ", prefix: ", source.key);
        appended = append_prefix(this, source, archive);
    } else {
        std::string directory = source_path;
        if (directory.size() > 1 && directory.back() == '/') directory.pop_back();
        LOG_INFO("generate tar archive from dir: ", directory);
        appended = traverse_directory(directory, archive);
        if (appended < 0) LOG_ERROR("failed to traverse directory: ", directory, ' ', ERRNO());
    }
    // an archive that stopped early is never stored, nor passes for whole
    if (appended < 0) return build.fail(errno ? errno : EIO);
    uint64_t total = g_gen_bytes, cnt = g_gen_count;
    LOG_INFO("generate tar archive done, total size ", total, ", cnt ", cnt);
    return build.finish(tar_path);
}
