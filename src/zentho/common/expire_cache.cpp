/*
 * Keeps heap items in a hash set keyed through their virtual hash and equality, and threads idle
 * ones on an age list, oldest first, so expire can stop at the first live item. A borrow takes its
 * item off that list and counts a reference. The last release puts the item back with a fresh
 * expiry, or, during a recycle, wakes the recycler waiting for it. Set and list changes happen
 * under m_lock, and item destructors run after it is dropped.
 */
#include "zentho/common/expire_cache.h"

#include <algorithm>

#include "zentho/common/logger.h"

namespace zentho {

static uint64_t expiry_pass(void* arg) {
    static_cast<ExpireContainerBase*>(arg)->expire();
    return 0;
}

ExpireContainerBase::ExpireContainerBase(uint64_t expiration_us, uint64_t period_us) : m_expiration(expiration_us) {
    // Without a vCPU no timer is made, and items expire only through calls to expire, such as the
    // one in each borrow; the period is at least 1000 µs.
    if (get_vcpu()) m_timer = new Timer(std::max<uint64_t>(period_us, 1000), &expiry_pass, this, true, 8ull << 20);
}

ExpireContainerBase::~ExpireContainerBase() {
    // The timer goes first so that no expiry pass runs during clear.
    delete m_timer;
    m_timer = nullptr;
    clear();
}

void ExpireContainerBase::age_push(Item* item) {
    uint64_t now = now_us.load(std::memory_order_relaxed);
    item->m_expire = Timeout::saturating_add(now, m_expiration);
    item->m_aging = true;
    // Inserting before the head appends at the tail, which keeps the oldest item at m_age.next.
    m_age.insert_before(item);
}

void ExpireContainerBase::age_remove(Item* item) {
    if (!item->m_aging) return;
    item->remove_from_list();
    item->m_aging = false;
}

void ExpireContainerBase::expire() {
    std::vector<Item*> dead;
    uint64_t now = now_us.load(std::memory_order_relaxed);
    m_lock.lock();
    // Stops at the first item not yet past its expiry, relying on that order.
    while (m_age.next != &m_age && m_age.next->m_expire < now) {
        Item* item = m_age.next;
        age_remove(item);
        m_set.erase(item);
        dead.push_back(item);
    }
    m_lock.unlock();
    // Destructors run outside the spin lock, since they may delete the cached object.
    for (auto* item : dead) delete item;
}

void ExpireContainerBase::clear() {
    m_lock.lock();
    std::vector<Item*> all(m_set.begin(), m_set.end());
    m_set.clear();
    for (auto* item : all) age_remove(item);
    m_lock.unlock();
    for (auto* item : all) delete item;
}

size_t ExpireContainerBase::size() {
    m_lock.lock();
    size_t n = m_set.size();
    m_lock.unlock();
    return n;
}

ObjectCacheBase::Item* ObjectCacheBase::borrow(const Item& key_item, const Creator& creator, uint64_t cooldown_us,
                                               Timeout timeout) {
    expire();
    Item* item;
    m_lock.lock();
    for (;;) {
        auto it = m_set.find(const_cast<Item*>(&key_item));
        if (it == m_set.end()) {
            item = static_cast<Item*>(key_item.clone());
            m_set.insert(item);
        } else {
            item = static_cast<Item*>(*it);
        }
        age_remove(item);
        // A recycled item leaves the set before m_cond is signalled, so the next lookup finds
        // nothing and clones a fresh item.
        if (!item->m_recycling) break;
        m_cond.wait(m_lock);  // the recycler destroys it; look again afterwards
    }
    item->m_refcnt++;
    m_lock.unlock();

    // another borrower may be creating the object: wait for it no longer than the caller may
    if (item->m_mtx.lock(timeout) != 0) {
        int e = errno;
        release(item, false);
        errno = e;
        return nullptr;
    }
    uint64_t now = now_us.load(std::memory_order_relaxed);
    // A failed creation stamps m_last_create, so for cooldown_us afterwards borrowers get null
    // without calling the creator. The empty item stays cached to remember the failure.
    if (!item->m_obj && now - item->m_last_create >= cooldown_us) {
        if (creator) creator(item);
        if (!item->m_obj) item->m_last_create = now_us.load(std::memory_order_relaxed);
    }
    bool has = item->m_obj != nullptr;
    item->m_mtx.unlock();
    if (has) return item;
    release(item, false);
    return nullptr;
}

int ObjectCacheBase::release(Item* item, bool recycle) {
    m_lock.lock();
    // A second recycle of an item already being recycled acts as a plain release.
    if (recycle && item->m_recycling) recycle = false;
    if (!recycle) {
        if (--item->m_refcnt == 0) {
            if (item->m_recycling)
                m_recycle_cond.notify_all();
            else
                age_push(item);
        }
        m_lock.unlock();
        return 0;
    }
    // The caller's own reference is dropped first, so the wait covers only the other borrowers,
    // whose last release signals m_recycle_cond.
    item->m_refcnt--;
    item->m_recycling = true;
    while (item->m_refcnt > 0) m_recycle_cond.wait(m_lock);
    m_set.erase(item);
    m_lock.unlock();
    delete item;
    m_cond.notify_all();
    return 0;
}

int ObjectCacheBase::release(const Item& key_item, bool recycle) {
    m_lock.lock();
    auto it = m_set.find(const_cast<Item*>(&key_item));
    Item* item = it == m_set.end() ? nullptr : static_cast<Item*>(*it);
    m_lock.unlock();
    if (!item) LOG_ERROR_RETURN(ENOENT, -1, "release of a key that is not cached");
    return release(item, recycle);
}

}  // namespace zentho
