#include "module/host_guard.h"

#include <pthread.h>

#include <atomic>
#include <thread>
#include <unordered_map>

namespace py = pybind11;

namespace connector {

struct HostGuard {
    // replaced in a forked child: a thread of the parent may have held it
    std::unique_ptr<std::mutex> mutex = std::make_unique<std::mutex>();
    // the holder: a call that runs host code (a finaliser) may come back to
    // the same object on the same thread, and must not wait for itself
    std::atomic<std::thread::id> owner{};
};

namespace {

// Taken with the interpreter lock held and only for a look-up, so a fork
// (made by a thread holding the interpreter lock) never finds it locked.
std::mutex g_mutex;
std::unordered_map<const void*, std::shared_ptr<HostGuard>> g_guards;

void renew_guards_in_child() {
    for (auto& entry : g_guards) {
        (void)entry.second->mutex.release();  // possibly locked by a thread that is not here
        entry.second->mutex = std::make_unique<std::mutex>();
        entry.second->owner.store(std::thread::id());
    }
}

// Kept alive by the host object; released after the native object is gone.
struct GuardEntry {
    const void* native;
    std::shared_ptr<HostGuard> guard;
};

void forget_guard(void* p) {
    std::unique_ptr<GuardEntry> entry(static_cast<GuardEntry*>(p));
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_guards.find(entry->native);
    // the address may belong to a newer object already
    if (it != g_guards.end() && it->second == entry->guard) g_guards.erase(it);
}

}  // namespace

std::shared_ptr<HostGuard> guard_of(const void* native) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_guards.find(native);
    return it == g_guards.end() ? nullptr : it->second;
}

void add_guard(py::handle host, const void* native) {
    static const bool registered = pthread_atfork(nullptr, nullptr, &renew_guards_in_child) == 0;
    (void)registered;
    auto entry = std::make_unique<GuardEntry>(GuardEntry{native, std::make_shared<HostGuard>()});
    std::shared_ptr<HostGuard> guard = entry->guard;
    py::capsule token(entry.get(), &forget_guard);
    entry.release();
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_guards[native] = std::move(guard);
    }
    // on failure the token dies here and takes the entry with it
    py::detail::keep_alive_impl(host, token);
}

HostCall::HostCall(const void* native) : m_guard(guard_of(native)) {
    if (!m_guard) return;
    m_release = true;
    if (m_guard->owner.load() == std::this_thread::get_id()) return;
    m_lock = std::unique_lock<std::mutex>(*m_guard->mutex, std::try_to_lock);
    if (!m_lock.owns_lock()) {
        // another thread uses the object: wait for it without the interpreter lock
        py::gil_scoped_release nogil;
        m_lock.lock();
    }
    m_guard->owner.store(std::this_thread::get_id());
}

HostCall::~HostCall() {
    if (m_lock.owns_lock()) m_guard->owner.store(std::thread::id());
}

}  // namespace connector
