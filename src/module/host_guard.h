#pragma once
// Host calls that give the interpreter lock up while they wait (a dataset
// configured with "/datasetConfig/releaseGil"). Each data object and iterator
// such a dataset hands out carries a guard: a mutex that serialises the host
// threads using it, since nothing else does once the lock is given up.
//
// Lock order: a guard before the interpreter lock. A guard is only ever
// waited for without the interpreter lock, so a thread holding a guard may
// take the interpreter lock back (to build a bytes object, to raise).

#include <pybind11/pybind11.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace connector {

struct HostGuard;

// The guard of a native object, or null when its calls keep the lock.
// Call with the interpreter lock held.
std::shared_ptr<HostGuard> guard_of(const void* native);

// Gives the host object wrapping `native` a guard; forgotten when the host
// object is collected. Call with the interpreter lock held.
void add_guard(pybind11::handle host, const void* native);

// One host call. On a guarded object it holds the object's guard from
// construction to destruction, and `wait` runs native waits without the
// interpreter lock. Without a guard (the default), the interpreter lock
// serialises everything and `wait` runs its function as it is.
class HostCall {
public:
    // a call on a data object or iterator
    explicit HostCall(const void* native);
    // a dataset operation: the dataset guards its own shared state
    static HostCall unlocked(bool release) { return HostCall(release); }
    ~HostCall();
    HostCall(HostCall&& other) noexcept = default;
    HostCall(const HostCall&) = delete;
    HostCall& operator=(const HostCall&) = delete;

    bool releases() const { return m_release; }

    // f touches no host object. errno is what f left.
    template <typename F>
    auto wait(F&& f) -> decltype(f()) {
        if (!m_release) return f();
        int e;
        if constexpr (std::is_void_v<decltype(f())>) {
            {
                pybind11::gil_scoped_release nogil;
                f();
                e = errno;
            }
            errno = e;
        } else {
            auto result = [&] {
                pybind11::gil_scoped_release nogil;
                auto r = f();
                e = errno;
                return r;
            }();
            errno = e;
            return result;
        }
    }

private:
    explicit HostCall(bool release) : m_release(release) {}

    std::shared_ptr<HostGuard> m_guard;
    std::unique_lock<std::mutex> m_lock;
    bool m_release = false;
};

}  // namespace connector
