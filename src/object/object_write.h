#pragma once
// The write-only object behind checkpoints: the host's writes go into a large
// ring and an "obj-upload" thread with several coroutine workers drains it
// into one file opened for multipart upload, started once a whole part waits.
// An object closed before that is stored with one PUT. Used by one host thread.

#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "kivfs/kivfs_v2.h"
#include "object/dataobject.h"
#include "zentho/fs/filesystem.h"
#include "zentho/thread/sync.h"

class DataObjectWrite : public IDataObjectWO {
public:
    // Open flag of object store files: upload the written bytes in parts.
    static constexpr int O_MULTIPART_UPLOAD = FileSystem::kivFile_v2::O_MULTIPART;

    // fs is not owned; no I/O happens before the first write.
    DataObjectWrite(std::string key, zentho::fs::IFileSystem* fs, uint64_t write_io_size,
                    uint64_t upload_io_size, uint64_t upload_concurrency, uint64_t buffer_size);
    // Never publishes: a writer destroyed open (not closed since its opening)
    // is aborted, the stored object keeps its previous content, and a WARN
    // names the key.
    ~DataObjectWrite() override;

    int64_t write(const void* src, uint64_t count) override;
    // Stores what was written since the open (nothing written: an empty
    // object) and reports any failure of the workers or of the completion.
    // Drains the ring and closes the file, which completes the upload. A
    // second close does nothing; a write after it opens the object anew.
    int close() override;
    // Gives up what was written since the open: the upload is aborted and the
    // stored object keeps its previous content. -1 when the abort request failed.
    int abort();
    // Bytes accepted since the open, so that writers of archives that record
    // offsets (zipfile) see where the next byte goes.
    int64_t tell() override { return int64_t(m_written_since_open); }

    uint64_t total_write_count() const { return m_total_write_count; }

private:
    struct Ring;

    int init();
    int start_upload();
    bool part_waiting();
    int open_failed(int err, const std::string& why);
    // True in a forked child of the process that started the upload: the
    // upload thread and its runtime exist only in the parent.
    bool forked() const { return m_pid != 0 && m_pid != getpid(); }
    int fail_in_child();
    int finish(bool give_up);
    // Stores bytes [data, data + n) with one PUT; 0, or the errno of the
    // failure (nothing stored then).
    int put_whole(const char* data, uint64_t n);
    int64_t put(const char* src, uint64_t w);
    // A region of the ring for one upload: its bytes stay in the ring until
    // release, so memory is the ring alone whatever the concurrency.
    struct Region;
    int64_t take(uint64_t want, Region& out);
    void release(const Region& region);
    void mark_failure();
    // Keeps what the store said of the first failed request (read_error_reason).
    void note_reason(int err);
    void async_upload();
    static void* upload_worker(void* arg);

    std::unique_ptr<Ring> m_ring;
    std::thread m_upload_thread;
    uint64_t m_write_io_size;
    uint64_t m_upload_io_size;
    uint64_t m_upload_concurrency;
    uint64_t m_buffer_size;
    uint64_t m_total_write_count = 0;
    zentho::fs::IFileSystem* m_fs;
    std::unique_ptr<zentho::fs::IFile> m_file;
    uint64_t m_written_since_open = 0;
    std::atomic<bool> m_upload_failed{false};
    // A write that failed left the object without bytes its caller wrote:
    // close must not store it. Host thread only.
    int m_write_errno = 0;
    // Written by the upload worker that failed first (all run on the one
    // upload thread) or by the host thread; read by close after the join.
    std::string m_reason;
    std::atomic<uint64_t> m_total_upload{0};
    pid_t m_pid = 0;  // the process that opened the object or its upload
    // Opened and not yet closed or aborted: close stores the object.
    bool m_pending = true;
};
