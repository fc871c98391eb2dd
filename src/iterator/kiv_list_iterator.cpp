#include "iterator/kiv_list_iterator.h"

#include <algorithm>

#include "iterator/iterator_end.h"
#include "kivfs/kiv_fast_list.h"
#include "kivfs/kivfs_v2.h"
#include "kivfs/list_tokens.h"
#include "object/object_basic.h"
#include "zentho/common/logger.h"
#include "zentho/thread/thread.h"

using namespace zentho;

KivListIterator::KivListIterator(FileSystem::KIVListFs* lister, fs::IFileSystem* object_fs, KivListOptions options)
    : m_options(std::move(options)), m_lister(lister), m_object_fs(object_fs) {
    include_errors = false;
}

KivListIterator::~KivListIterator() {
    LOG_INFO("destruct KivListIterator");
    m_stop = true;
    if (forked()) {
        // the listing threads stayed in the parent: nobody here to stop or join.
        // Their handle names no thread of this process (a thread made here
        // after the fork may reuse its descriptor), so no call is made on it:
        // it is let go as it is.
        new std::thread(std::move(m_thread));
        m_fast_list.store(nullptr);
        m_queue.clear_queue();
        LOG_INFO("destruct KivListIterator done (forked copy) ", VALUE(m_pid));
        return;
    }
    if (auto* fl = m_fast_list.load()) fl->stop();
    // frees queue space so that a producer waiting on a full queue sees the stop
    m_queue.clear_queue();
    if (m_thread.joinable()) m_thread.join();
    delete m_fast_list.exchange(nullptr);
    m_queue.clear_queue();
    uint64_t list_from_kiv_count = m_list_from_kiv_count, list_count = m_list_count;
    LOG_INFO("destruct KivListIterator done ", VALUE(list_from_kiv_count), VALUE(list_count));
}

int KivListIterator::init() {
    m_pid = process_id();
    m_thread = std::thread([this] { run(); });
    return 0;
}

void KivListIterator::run() {
    pthread_setname_np(pthread_self(), "kiv-list");
    if (zentho::init(INIT_EVENT_EPOLL, INIT_IO_NONE) < 0) {
        int e = errno > 0 ? errno : EIO;
        LOG_ERROR("failed to init runtime for listing ", ERRNO(e));
        push(new_error_dataobject("", e, "failed to list objects" + read_error_reason(e)));
        return;
    }
    if (m_options.fast)
        list_kiv_fast();
    else
        list_kiv();
    LOG_INFO("list objects finished");
    m_listing_done = true;
    zentho::fini();
}

void KivListIterator::list_kiv() {
    FileSystem::ListTokens tokens;
    FileSystem::ListPage page;
    while (!m_stop) {
        page.contents.clear();
        int r = m_lister->list_page(m_options.bucket, m_options.prefix, &m_marker, page, m_max_keys);
        // a page whose token came before repeats keys already handed out: none of it is
        if (r == 0) r = tokens.check(m_options.bucket, m_options.prefix, m_marker);
        if (r == 0)
            for (auto& o : page.contents) on_listed(this, o.key.size(), o.key.c_str(), o.size, o.mtime, false);
        if (r < 0) {
            int e = errno > 0 ? errno : EIO;
            push(new_error_dataobject("", e, "failed to list objects" + read_error_reason(e)));
            LOG_ERROR("failed to list objects ", ERRNO(e));
            LOG_ERROR("list error, break");
            return;
        }
        if (m_marker.empty()) {
            LOG_INFO("kiv list objects finished");
            push(new IteratorEndMarker());
            return;
        }
    }
}

void KivListIterator::list_kiv_fast() {
    int32_t workers = std::max(1, m_options.list_worker);
    auto* fl = FileSystem::new_kiv_fast_list(m_lister, m_options.bucket, m_options.prefix, workers,
                                             std::max(1, m_options.list_concurrency / workers));
    if (!fl) {
        int e = errno > 0 ? errno : EIO;
        push(new_error_dataobject("", e, "failed to list objects" + read_error_reason(e)));
        LOG_ERROR("failed to initialize fast list ", ERRNO(e));
        LOG_ERROR("failed to fast list objects");
        return;
    }
    m_fast_list.store(fl);
    // the destructor may have looked for the lister before it existed
    if (m_stop) fl->stop();
    if (fl->list_objects(this, &KivListIterator::on_listed, -1) < 0) {
        int e = errno > 0 ? errno : EIO;
        push(new_error_dataobject("", e, "failed to list objects" + read_error_reason(e)));
        LOG_ERROR("failed to fast list objects ", ERRNO(e));
        LOG_ERROR("failed to fast list objects");
        return;
    }
    if (m_stop) return;  // stopped by the destructor: the listing did not end
    push(new IteratorEndMarker());
    LOG_INFO("fast kiv list objects finished");
}

int KivListIterator::on_listed(void* ctx, size_t key_len, const char* key, int64_t size, time_t, bool) {
    auto* self = static_cast<KivListIterator*>(ctx);
    if (self->m_stop) return 0;
    // directory placeholders are not data; empty objects only when asked for
    if ((size == 0 && !self->m_options.keep_empty) || (key_len > 0 && key[key_len - 1] == '/')) return 0;
    std::string path;
    path.reserve(self->m_options.bucket.size() + key_len + 2);
    path.append("/").append(self->m_options.bucket).append("/").append(key, key_len);
    self->push(new DataObjectBasicRO(std::move(path), size, "", self->m_object_fs));
    self->m_list_from_kiv_count++;
    return 0;
}

IDataObject* KivListIterator::next() {
    if (m_finished) return nullptr;
    IDataObject* obj = nullptr;
    if (forked() && !m_listing_done) {
        // what was queued before the fork is served; the rest will never come
        obj = m_queue.pop();
        if (!obj) {
            m_finished = true;
            const std::string &bucket = m_options.bucket, &prefix = m_options.prefix;
            LOG_ERROR("listing was still running when the process forked ", VALUE(bucket), VALUE(prefix));
            return new_error_dataobject("", ECANCELED, "listing interrupted by fork [bucket=" + bucket + "][prefix=" + prefix + "]");
        }
    } else {
        obj = m_queue.receive();
    }
    if (is_end_marker(obj)) {
        m_finished = true;
        delete obj;
        return nullptr;
    }
    // listed objects open nothing: a failed object is the listing's own failure
    if (obj->size < 0) {
        m_finished = true;
        return obj;
    }
    m_list_count++;
    return obj;
}

IDataObjectIterator* new_kiv_iterator(FileSystem::KIVListFs* lister, fs::IFileSystem* object_fs,
                                      const KivListOptions& options) {
    auto* it = new KivListIterator(lister, object_fs, options);
    it->init();
    return it;
}
