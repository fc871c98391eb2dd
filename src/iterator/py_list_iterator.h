#pragma once
// An iterator over entries the host supplies: object descriptions
// (key, size, label) or, in tar-index mode, member numbers of one archive.
// The entries are copied at construction, from values the binding took out
// of the host's objects beforehand under the host's lock (construction may
// run without it); nothing of the host is touched afterwards. With prefetch a loop on the
// prefetch executor loads up to `concurrency` entries at a time into pool
// buffers and queues them strictly in entry order.

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "iterator/prefetching_iterator.h"
#include "zentho/fs/exec_fs.h"
#include "zentho/thread/sync.h"

namespace tar {
class TarArchive;
}

// One host-supplied entry; in tar-index mode key and label are empty and
// size is the member number.
struct ListEntry {
    std::string key;
    int64_t size = 0;
    std::string label;
    int64_t position = 0;
};

// Produces the entries; called once, during construction, possibly without
// the host's lock: it must not touch host objects.
using ListConverter = std::function<std::vector<ListEntry>()>;

struct PyListOptions {
    // Objects read through it (not owned); none in tar-index mode.
    zentho::fs::IExecForwardFS* fs = nullptr;
    ListConverter converter{};
    bool prefetch = false;
    // Failed objects are handed out instead of raising; without it a listed
    // object that no longer exists is skipped.
    bool include_errors = false;
    PrefetchResources resources{};
    // Turns on tar-index mode: entries are member numbers (prefetch only).
    std::shared_ptr<tar::TarArchive> archive{};
};

class PyListIterator : public PrefetchingIterator {
public:
    explicit PyListIterator(PyListOptions options);
    ~PyListIterator() override;

    int init() override;
    IDataObject* next() override;
    void push(IDataObject* object) override;

    uint64_t list_count() const { return m_list_count; }
    uint64_t iterator_count() const { return m_iterator_count; }

private:
    struct Load;
    static void prefetch_main(void* arg);
    static void load_main(void* arg);
    void prefetch_loop();
    void load(Load* task);
    // Queues obj as entry idx once every earlier entry is queued; false when
    // stopped first (obj is then the caller's).
    bool queue_in_order(IDataObject* obj, int32_t idx);
    // An object deleted between the listing that named it and its read is
    // skipped (logged), unless errors are included; a member of an archive
    // cannot vanish alone, so tar-index mode skips nothing.
    bool skipped(IDataObject* obj) const;

    zentho::fs::IExecForwardFS* m_fs;
    zentho::fs::IFileSystem* m_lister_fs = nullptr;
    ListConverter m_converter;
    std::vector<ListEntry> m_entries;
    size_t m_cursor = 0;
    uint64_t m_list_count = 0;
    uint64_t m_iterator_count = 0;
    int32_t m_next_index = 0;
    int32_t m_last_pushed = -1;  // under m_order_mutex
    zentho::Mutex m_order_mutex;
    zentho::ConditionVariable m_order_cv;
    zentho::Semaphore m_permits;  // reads in flight
    zentho::Semaphore m_loads_done;
    zentho::Semaphore m_prefetch_done;
    std::shared_ptr<tar::TarArchive> m_archive;
};

// Owned by the caller; runs init at once and cannot fail past allocation.
IDataObjectIterator* new_py_iterator(PyListOptions options);
