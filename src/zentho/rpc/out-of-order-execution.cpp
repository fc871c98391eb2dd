/*
 * Matches replies that arrive in any order to the calls that issued them, by tag. issue_operation
 * registers an OooRecord in m_map under a tag and sends it through the record's issue step. In
 * wait_completion, one caller at a time holds m_completion, reads reply tags and collects each
 * reply: its own, or another caller's, in which case it marks that record completed and interrupts
 * its thread. m_map_lock guards the map and m_issue serialises issuing. A record must be waited
 * for by the thread that issued it.
 */
#include "zentho/rpc/out-of-order-execution.h"

#include <cerrno>

#include "zentho/common/logger.h"

namespace zentho::rpc {

int OutOfOrderEngine::issue_operation(OooRecord& rec) {
    // m_issuing is raised before the running check, so shutdown also waits for issues already past
    // it.
    m_issuing.fetch_add(1);
    int ret = 0;
    {
        MutexGuard guard(m_issue);
        if (!m_running.load()) {
            LOG_ERROR("engine is been shuting down");
            errno = ESHUTDOWN;
            ret = -1;
        } else {
            // Engine tags start at 1. On a clash with a live record the loop takes the next
            // number, while a supplied tag stops at the clash.
            if (!rec.tag_supplied) rec.tag = m_tag.fetch_add(1) + 1;
            m_map_lock.lock();
            while (!m_map.emplace(rec.tag, &rec).second) {
                Thread* th = m_map[rec.tag]->thread;
                LOG_ERROR("failed to insert record into unordered hash map ", VALUE(rec.tag), VALUE(th), VALUE(CURRENT));
                if (rec.tag_supplied) break;
                rec.tag = m_tag.fetch_add(1) + 1;
            }
            // taken is true only when a supplied tag already belongs to another record.
            bool taken = m_map[rec.tag] != &rec;
            rec.thread = CURRENT;
            rec.completed.store(false);
            rec.result = 0;
            m_map_lock.unlock();
            if (taken) {
                LOG_ERROR("the tag in argument is NOT valid");
                errno = EINVAL;
                ret = -1;
            } else if (rec.steps.issue(rec.steps.ctx, &rec) < 0) {
                // The record is taken back out, so a failed issue neither stays pending nor holds
                // up shutdown.
                remove(rec);
                LOG_ERROR("failed to do_issue() ", ERRNO());
                ret = -1;
            }
        }
    }
    m_issuing.fetch_sub(1);
    return ret;
}

void OutOfOrderEngine::remove(OooRecord& rec) {
    m_map_lock.lock();
    auto it = m_map.find(rec.tag);
    // Erasing only when the tag still maps to this record keeps a record rejected for a clash from
    // erasing the record that owns its tag.
    if (it != m_map.end() && it->second == &rec) m_map.erase(it);
    m_map_lock.unlock();
}

int OutOfOrderEngine::wait_completion(OooRecord& rec) {
    // Another reader may collect this call and interrupt the wait (EINTR); a
    // wake-up lost while the caller was not waiting only delays it until the
    // lock is handed over.
    bool locked = false;
    while (!rec.completed.load(std::memory_order_acquire)) {
        // A failed lock re-checks completed, so a caller whose reply another reader collected
        // returns without ever taking the lock.
        if (m_completion.lock() == 0) {
            locked = true;
            break;
        }
    }
    int result;
    m_map_lock.lock();
    auto it = m_map.find(rec.tag);
    bool present = it != m_map.end() && it->second == &rec;
    m_map_lock.unlock();
    if (!present) {
        LOG_ERROR("issue of ", VALUE(rec.tag), " not found");
        errno = EINVAL;
        result = -1;
    } else if (rec.thread != CURRENT) {
        LOG_ERROR("args tag ", VALUE(rec.tag), VALUE(CURRENT), " not belong to current thread ");
        errno = EINVAL;
        result = -1;
    } else if (rec.completed.load(std::memory_order_acquire)) {
        remove(rec);
        result = rec.result;
        // A negative result from another reader's collect means the stream failed, reported as
        // ECONNRESET.
        if (result < 0) errno = ECONNRESET;
    } else {
        for (;;) {
            uint64_t tag = 0;
            if (rec.steps.completion(rec.steps.ctx, &rec, &tag) < 0) {
                remove(rec);
                LOG_ERROR("failed to do_completion() ", ERRNO());
                result = -1;
                break;
            }
            if (tag == rec.tag) {
                result = rec.steps.collect(rec.steps.ctx, &rec);
                remove(rec);
                thread_yield();
                break;
            }
            m_map_lock.lock();
            auto other = m_map.find(tag);
            OooRecord* o = other == m_map.end() ? nullptr : other->second;
            m_map_lock.unlock();
            if (!o || !o->thread) {
                // its body is still on the stream: nothing after it can be framed
                if (rec.steps.abort) rec.steps.abort(rec.steps.ctx);
                remove(rec);
                if (!o)
                    LOG_ERROR("response's tag ", tag, " not found, response should be dropped");
                else
                    LOG_ERROR("response recvd, but requesting thread is NULL!");
                errno = ENOENT;
                // Returns -2 rather than -1 when the stream was aborted over a reply no waiting
                // record could take.
                result = -2;
                break;
            }
            // o's owner cannot return before completed is set, nor remove o
            // before the interrupt below has been issued
            int r = o->steps.collect(o->steps.ctx, o);
            m_map_lock.lock();
            o->result = r;
            o->completed.store(true, std::memory_order_release);
            thread_interrupt(o->thread, EINTR);
            m_map_lock.unlock();
            if (r < 0) {
                // the stream failed while collecting for another caller
                remove(rec);
                errno = ECONNRESET;
                result = -1;
                break;
            }
        }
    }
    if (locked) {
        // errno is saved around the unlock so the caller sees the error of this wait.
        int e = errno;
        m_completion.unlock();
        errno = e;
    }
    return result;
}

void OutOfOrderEngine::shutdown() {
    // After this store no record enters the map. The loops below wait for issues in flight, then
    // poll every millisecond until waiters have removed every record, so shutdown blocks while any
    // call is outstanding.
    m_running.store(false);
    while (m_issuing.load() != 0) thread_yield_to(nullptr);
    while (pending() != 0) thread_usleep(Timeout(1000));
}

size_t OutOfOrderEngine::pending() {
    m_map_lock.lock();
    size_t n = m_map.size();
    m_map_lock.unlock();
    return n;
}

}  // namespace zentho::rpc
