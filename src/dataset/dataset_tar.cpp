// The dataset's tar operations: archives cached per name, members by number,
// and building archives and indexes from local directories or stored objects.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "dataset/dataset.h"
#include "dataset/object_wrap_file.h"
#include "object/object_basic.h"
#include "object/object_mem.h"
#include "object/object_write.h"
#include "tar/buffered_file.h"
#include "tar/tar_archive.h"
#include "zentho/common/logger.h"
#include "zentho/fs/localfs.h"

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

}  // namespace

bool split_kiv_uri(const std::string& uri, std::string& bucket, std::string& key) {
    if (uri.size() <= 5 || uri.compare(0, 6, "kiv://") != 0) return false;
    std::string rest = uri.substr(6);
    size_t slash = rest.find('/');
    if (slash == std::string::npos) {
        bucket = key = rest;
    } else {
        bucket = rest.substr(0, slash);
        key = rest.substr(slash + 1);
    }
    return true;
}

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
        std::string full = directory + "/" + ent->d_name;
        unsigned char type = ent->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st;
            if (fstatat(dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) < 0) {
                result = -1;
                LOG_ERROR("failed to stat: ", full, ' ', ERRNO());
                break;
            }
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
        }
        if (type == DT_DIR) {
            LOG_DEBUG("Directory: ", full);
            if (traverse_at(dirfd(dir), ent->d_name, full, archive) < 0) {
                result = -1;
                LOG_ERROR("failed to traverse directory: ", full, ' ', ERRNO());
                break;
            }
        } else if (type == DT_REG) {
            int ffd = openat(dirfd(dir), ent->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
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

// Appends every object that list_with_preload yields; 0, or -1 with errno at
// the first failure, the listing's own included (an error object ends it).
int append_listing(DataSet* ds, const std::string& bucket, const std::string& prefix, tar::TarArchive* archive) {
    std::unique_ptr<IDataObjectIterator> it(ds->list_with_preload(bucket, prefix));
    if (!it) {
        int e = errno ? errno : EIO;
        LOG_ERROR_RETURN(e, -1, "failed to list with preload, bucket: ", bucket, ", prefix: ", prefix, ' ', ERRNO(e));
    }
    for (;;) {
        errno = 0;
        IDataObject* obj = it->next();
        if (!obj) break;
        if (obj->size < 0) {
            int e = int(-obj->size);
            std::string key = obj->key, label = obj->label;
            delete obj;
            LOG_ERROR_RETURN(e, -1, "failed to list objects, bucket: ", bucket, ", prefix: ", prefix, ", key: ", key,
                             ", msg: ", label, ' ', ERRNO(e));
        }
        std::string key = obj->key;
        uint64_t size = uint64_t(obj->size);
        // the wrapper goes before the next object, so that its pool buffer is free again
        {
            ObjectWrapFile file(obj, true);
            if (archive->append_regfile(&file, key) < 0) {
                int e = errno ? errno : EIO;
                LOG_ERROR_RETURN(e, -1, "failed to append file: ", key, ' ', ERRNO(e));
            }
        }
        uint64_t cnt = ++g_gen_count;
        uint64_t total = g_gen_bytes += size;
        if (cnt % 100000 == 0) LOG_INFO("generate audit, cnt ", cnt, ", size ", total);
    }
    return 0;
}

}  // namespace

int traverse_directory(const std::string& directory, tar::TarArchive* archive) {
    return traverse_at(AT_FDCWD, directory.c_str(), directory, archive);
}

// ---- archives by name ----------------------------------------------------------

std::shared_ptr<tar::TarArchive> DataSet::open_tar_archive(const std::string& bucket, const std::string& tar_key,
                                                           const std::string& index_key, std::string& error) {
    std::lock_guard<std::mutex> lock(m_tar_mutex);
    auto name = std::make_tuple(bucket, tar_key, index_key);
    auto it = m_tar_archives.find(name);
    if (it != m_tar_archives.end()) {
        it->second.last_use = ++m_tar_clock;
        return it->second.archive;
    }
    zentho::fs::IFileSystem* src_fs = m_raw_fs;
    LOG_INFO("open tar archive ", VALUE(bucket), VALUE(tar_key), VALUE(index_key), VALUE(src_fs));
    zentho::Executor* executor = m_fs->get_executor();
    tar::TarArchive* archive = executor->run_and_wait([&]() -> tar::TarArchive* {
        std::string tar_path = "/" + bucket + "/" + tar_key;
        std::string index_path = "/" + bucket + "/" + index_key;
        IFile* tar_file = m_raw_fs->open(tar_path.c_str(), O_RDONLY);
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
    if (!archive) {
        if (!errno) errno = EIO;
        LOG_ERROR_RETURN(0, nullptr, "failed to open tar archive ", ERRNO());
    }
    // The last holder (the cache or an iterator) destroys it on the dataset
    // executor, whose vCPU its store files belong to.
    zentho::fs::IExecForwardFS* fs = m_fs.get();
    std::shared_ptr<tar::TarArchive> shared(archive, [fs](tar::TarArchive* a) {
        int e = errno;
        fs->get_executor()->run_and_wait([a] { delete a; });
        errno = e;
    });
    if (m_tar_archives.size() >= TAR_CACHE_SIZE) {
        auto oldest = m_tar_archives.begin();
        for (auto i = m_tar_archives.begin(); i != m_tar_archives.end(); ++i)
            if (i->second.last_use < oldest->second.last_use) oldest = i;
        LOG_INFO("evict tar archive ", VALUE(std::get<1>(oldest->first)));
        m_tar_archives.erase(oldest);
    }
    m_tar_archives.emplace(name, TarCacheEntry{shared, ++m_tar_clock});
    return shared;
}

void DataSet::drop_tar_archives() {
    std::map<std::tuple<std::string, std::string, std::string>, TarCacheEntry> gone;
    {
        std::lock_guard<std::mutex> lock(m_tar_mutex);
        gone.swap(m_tar_archives);
    }
    if (!gone.empty()) LOG_INFO("reset tar archive");
    // archives still held by an iterator die with its last reference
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
    IDataObject* obj = m_fs->get_executor()->run_and_wait([&]() -> IDataObject* {
        tar::TarArchiveFile* member = archive->open(index);
        if (!member) return nullptr;
        IDataObject* o = new_tarfile_dataobject(member, nullptr, index);
        delete member;
        return o;
    });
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
                             const std::string& source_path, bool index_only) {
    std::string bucket, key;
    // the tar file is released when the index cannot be opened
    auto open_index = [&](IFile* tar_file) -> IFile* {
        if (split_kiv_uri(index_path, bucket, key)) {
            LOG_INFO("new tar index file in kiv, bucket: ", bucket, ", key: ", key);
            return new ObjectWrapFile(open_wo(bucket, key), true);
        }
        IFile* f = open_file(index_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (!f) {
            int e = errno;
            delete tar_file;
            LOG_ERROR_RETURN(e, nullptr, "failed to open tar index file: ", index_path);
        }
        LOG_INFO("new tar index file in local: ", index_path);
        return f;
    };

    if (index_only) {
        IFile* tar_file = nullptr;
        if (split_kiv_uri(tar_path, bucket, key)) {
            LOG_INFO("open tar file in kiv, bucket: ", bucket, ", key: ", key);
            auto* obj = new DataObjectBasicRO("/" + bucket + "/" + key, 0, "", m_fs.get());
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
        }
        if (!tar_file) LOG_ERROR_RETURN(0, -1, "failed to open tar file: ", tar_path);
        IFile* index_file = open_index(tar_file);
        if (!index_file) return -1;
        LOG_INFO("generate tar index from tar file: ", tar_path);
        return tar::gen_tar_archive_index(tar_file, index_file);
    }

    if (source_path.empty()) LOG_ERROR_RETURN(EINVAL, -1, "source path is required");
    std::string src_bucket, prefix;
    bool from_store = split_kiv_uri(source_path, src_bucket, prefix);
    // what a failure leaves is taken away: a stored upload aborted, a local file removed
    DataObjectWrite* tar_upload = nullptr;
    std::string tar_local;
    IFile* tar_file;
    if (split_kiv_uri(tar_path, bucket, key)) {
        LOG_INFO("new tar file in kiv, bucket: ", bucket, ", key: ", key);
        IDataObject* obj = open_wo(bucket, key);
        tar_upload = dynamic_cast<DataObjectWrite*>(obj);
        tar_file = new ObjectWrapFile(obj, true);
    } else {
        LOG_INFO("new tar file in local: ", tar_path);
        tar_file = open_file(tar_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (!tar_file) LOG_ERROR_RETURN(0, -1, "failed to open tar file: ", tar_path);
        tar_local = tar_path;
    }
    IFile* index_file = open_index(tar_file);
    if (!index_file) return -1;
    DataObjectWrite* index_upload = nullptr;
    if (auto* wrap = dynamic_cast<ObjectWrapFile*>(index_file))
        index_upload = dynamic_cast<DataObjectWrite*>(wrap->object());
    std::unique_ptr<tar::TarArchive> archive(tar::new_tar_archive(tar_file, index_file, true));
    if (!archive) LOG_ERROR_RETURN(0, -1, "failed to create tar archive ", ERRNO());

    if (from_store) {
        LOG_INFO("generate tar archive from kiv, bucket: ", src_bucket, ", prefix: ", prefix);
        if (append_listing(this, src_bucket, prefix, archive.get()) < 0) {
            int e = errno ? errno : EIO;
            if (tar_upload) tar_upload->abort();
            if (index_upload) index_upload->abort();
            archive->abandon(e);
            archive.reset();
            if (!tar_local.empty()) ::unlink(tar_local.c_str());
            if (!split_kiv_uri(index_path, bucket, key)) ::unlink(index_path.c_str());
            errno = e;
            return -1;
        }
        uint64_t total = g_gen_bytes, cnt = g_gen_count;
        LOG_INFO("generate tar archive done, total size ", total, ", cnt ", cnt);
        if (archive->finish() < 0) {
            int e = errno ? errno : EIO;
            archive.reset();
            LOG_ERROR_RETURN(e, -1, "failed to complete tar archive: ", tar_path, ' ', ERRNO(e));
        }
        return 0;
    }

    std::string directory = source_path;
    if (directory.size() > 1 && directory.back() == '/') directory.pop_back();
    LOG_INFO("generate tar archive from dir: ", directory);
    int walked = traverse_directory(directory, archive.get());
    int walk_errno = errno;
    if (walked < 0) LOG_ERROR("failed to traverse directory: ", directory, ' ', ERRNO(walk_errno));
    uint64_t total = g_gen_bytes, cnt = g_gen_count;
    LOG_INFO("generate tar archive done, total size ", total, ", cnt ", cnt);
    // a walk that stopped early must not leave an index that passes for whole
    if (walked < 0) archive->abandon(walk_errno ? walk_errno : EIO);
    if (archive->finish() < 0) {
        int e = errno ? errno : EIO;
        archive.reset();
        LOG_ERROR_RETURN(e, -1, "failed to complete tar archive: ", tar_path, ' ', ERRNO(e));
    }
    archive.reset();
    return 0;
}
