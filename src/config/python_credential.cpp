/*
 * Holds signing keys taken from a Python host object and refreshes them on a timer. The
 * constructor starts a private executor whose runtime thread runs refresh_loop. Each round sleeps
 * REFRESH_US, takes the interpreter lock and calls update, which asks the host's get_credentials
 * and replaces the fields under the write lock. Accessors copy each field under the read lock. The
 * destructor stops and joins that thread, and reset in a forked child drops the executor so that
 * nothing ever waits for the missing thread.
 */
#include "config/python_credential.h"

#include <pthread.h>

#include <optional>

#include "zentho/common/logger.h"

namespace py = pybind11;
using namespace zentho;

PythonCredentialProvider::PythonCredentialProvider(py::object host) : m_host(std::move(host)) {
    ZenthoOptions opts;
    opts.aio_queue_depth = 32;
    opts.pooled_stacks = false;
    opts.bypass_pool = false;
    m_executor = new Executor(INIT_EVENT_EPOLL, INIT_IO_NONE, opts);
    // the executor thread never needs the interpreter lock to start
    m_thread = m_executor->run_and_wait([this]() -> Thread* {
        pthread_setname_np(pthread_self(), "pycred-update");
        Thread* th = thread_create(&refresh_loop, this, DEFAULT_STACK_SIZE);
        if (!th) LOG_ERROR("failed to create credential refresh thread ", ERRNO());
        return th;
    });
}

void* PythonCredentialProvider::refresh_loop(void* arg) {
    auto* self = static_cast<PythonCredentialProvider*>(arg);
    // Marks this thread so that a DataSet destroyed here hands its provider to another thread
    // instead of waiting for this one.
    t_credential_refresh_thread = true;
    while (!self->m_stop) {
        thread_usleep(Timeout(REFRESH_US));
        // The stop flag is checked again after waking, because the destructor interrupts this
        // sleep.
        if (self->m_stop) break;
        {
            py::gil_scoped_acquire gil;
            if (self->update(true) < 0) LOG_ERROR("update credential failed");
        }
    }
    return nullptr;
}

int PythonCredentialProvider::update(bool locked) {
    std::string id, secret, token;
    // All Python work ends before the write lock is taken, so the lock is never held across a host
    // call. access_key_id must exist, while an absent or None secret or token becomes empty.
    try {
        py::object creds = m_host.attr("get_credentials")();
        id = py::str(creds.attr("access_key_id"));
        auto optional = [&](const char* name) {
            if (!py::hasattr(creds, name)) return std::string();
            py::object v = creds.attr(name);
            return v.is_none() ? std::string() : std::string(py::str(v));
        };
        secret = optional("access_key_secret");
        token = optional("security_token");
    } catch (std::exception& e) {  // host exceptions and failed conversions
        LOG_ERROR("python error: ", e.what());
        return -1;
    }
    // When locked is false, or the lock cannot be taken, the fields are written without it.
    bool held = locked && m_lock.lock(WLOCK) == 0;
    m_access_key_id = id;
    m_access_key_secret = std::move(secret);
    m_security_token = std::move(token);
    // No expiry is read from the host, so expiration reads 0 after every update.
    m_expiration = 0;
    if (held) m_lock.unlock();
    LOG_INFO("update cred, accessKeyID: ", id, ", expire timestamp: ", 0);
    return 0;
}

std::string PythonCredentialProvider::access_key_id() { return read_locked(m_lock, m_access_key_id); }
std::string PythonCredentialProvider::access_key_secret() { return read_locked(m_lock, m_access_key_secret); }
std::string PythonCredentialProvider::security_token() { return read_locked(m_lock, m_security_token); }
int64_t PythonCredentialProvider::expiration() { return read_locked(m_lock, m_expiration); }

int PythonCredentialProvider::reset() {
    if (!m_executor) return 0;  // already frozen by an earlier fork
    LOG_INFO("reset python cred provider");
    // its thread does not exist in the child; destroying it would wait forever
    m_executor = nullptr;
    m_thread = nullptr;
    return 0;
}

PythonCredentialProvider::~PythonCredentialProvider() {
    // a deferred destruction runs on a plain thread, without the interpreter lock
    std::optional<py::gil_scoped_acquire> gil;
    if (!PyGILState_Check()) gil.emplace();
    LOG_INFO("destruct PythonCredentialProvider");
    {
        // The interpreter lock is released while waiting, because the refresh thread may need it
        // inside update before it can see the stop flag.
        py::gil_scoped_release nogil;
        if (m_executor) {
            m_executor->run_and_wait([this] {
                m_stop = true;
                if (m_thread) {
                    thread_set_joinable(m_thread);
                    // EINTR wakes the thread from its sleep, so the join does not wait out
                    // REFRESH_US.
                    thread_interrupt(m_thread, EINTR);
                    thread_join(m_thread);
                    m_thread = nullptr;
                }
                return 0;
            });
            delete m_executor;
            m_executor = nullptr;
        }
    }
    // The host object is released while the interpreter lock is held.
    m_host = py::object();
    LOG_INFO("destruct PythonCredentialProvider done");
}
