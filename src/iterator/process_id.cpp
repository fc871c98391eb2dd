#include "iterator/process_id.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace {
std::atomic<pid_t> g_pid{0};
void note_pid() { g_pid.store(getpid(), std::memory_order_relaxed); }
}  // namespace

pid_t process_id() {
    // a fork child learns its pid from the handler before any of its code runs
    static const bool kept = [] {
        note_pid();
        return pthread_atfork(nullptr, nullptr, &note_pid) == 0;
    }();
    return kept ? g_pid.load(std::memory_order_relaxed) : getpid();
}
