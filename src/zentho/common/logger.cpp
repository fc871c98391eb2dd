#include "zentho/common/logger.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>

#include "zentho/thread/current.h"

namespace zentho {

static BaseLogOutput g_stdout_output(1);
static LogOutputNull g_null_output;
static LogOutputFile g_file_output;

Logger default_logger{&g_stdout_output, ALOG_ERROR};
Logger default_audit_logger{&g_null_output, ALOG_AUDIT};

ILogOutput* log_output_stdout() { return &g_stdout_output; }
ILogOutput* log_output_null() { return &g_null_output; }

// One ten-character cell per level: the tag and the start of the thread field.
static const char LEVEL_CELLS[] =
    "|DEBUG|th=|INFO |th=|WARN |th=|ERROR|th=|FATAL|th=|TEMP |th=|AUDIT|th=";

// ---- outputs ---------------------------------------------------------------

void BaseLogOutput::rate_check() {
    if (m_rate_limit == UINT64_MAX) return;
    int64_t sec = time(nullptr);
    if (sec != m_second) {
        m_second = sec;
        m_lines_in_second = 0;
    }
    if (++m_lines_in_second > m_rate_limit) {
        timespec ts{1, 0}, rem;
        while (nanosleep(&ts, &rem) < 0 && errno == EINTR) ts = rem;
    }
}

void BaseLogOutput::write(int, const char* begin, const char* end) {
    ssize_t r = ::write(m_fd, begin, end - begin);
    (void)r;  // a log line that cannot be written has nowhere to be reported
    rate_check();
}

void LogOutputNull::write(int, const char*, const char*) { rate_check(); }

// Only a regular file of this user's, reached without a link: on a shared
// machine another user may have put a link, a FIFO or a file of theirs at the
// name. O_NONBLOCK keeps a FIFO from stalling the open; regular files ignore it.
static int open_log_file(const char* path) {
    int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return -1;
    struct stat st;
    int e = 0;
    if (fstat(fd, &st) < 0)
        e = errno;
    else if (!S_ISREG(st.st_mode))
        e = EINVAL;
    else if (st.st_uid != geteuid())
        e = EPERM;
    else if (fcntl(fd, F_SETFL, O_APPEND) < 0)
        e = errno;
    else if ((st.st_mode & 077) && fchmod(fd, st.st_mode & 0700) < 0)  // one left readable by an older version
        e = errno;
    if (e == 0) return fd;
    ::close(fd);
    errno = e;
    return -1;
}

int LogOutputFile::open(const char* path, uint64_t rotation_size, int rotation_count,
                        uint64_t limit) {
    int fd = open_log_file(path);
    if (fd < 0) return -1;
    if (m_fd > 2 && m_fd != fd) ::close(m_fd);
    m_fd = fd;
    off_t size = lseek(fd, 0, SEEK_END);
    __atomic_store_n(&m_written, uint64_t(size < 0 ? 0 : size), __ATOMIC_RELAXED);
    free(m_path);
    m_path = strdup(path);
    m_rotation_size = rotation_size < MIN_ROTATION_SIZE ? MIN_ROTATION_SIZE : rotation_size;
    m_rotation_count = rotation_count > MAX_ROTATION_COUNT ? MAX_ROTATION_COUNT : rotation_count;
    m_rate_limit = limit;
    return 0;
}

void log_rotate_files(const char* path, int count) {
    if (access(path, F_OK) != 0) return;
    std::string base(path);
    auto name = [&](unsigned i) {
        if (i == 0) return base;
        char suffix[16];
        snprintf(suffix, sizeof(suffix), ".%u", i);
        return base + suffix;
    };
    unsigned k = 1;
    while (access(name(k).c_str(), F_OK) == 0) ++k;
    for (unsigned i = k; i >= 1; --i) {
        std::string src = name(i - 1);
        if (int(i) < count)
            rename(src.c_str(), name(i).c_str());
        else
            unlink(src.c_str());
    }
}

// Serialises rotation among the threads of this process (other processes
// sharing the file are serialised by a lock on the file). A fork while another
// thread holds it would leave it held for ever in the child: the prepare
// handler takes it, the parent releases it, the child starts it anew.
static pthread_mutex_t g_rotation_mutex = PTHREAD_MUTEX_INITIALIZER;
[[maybe_unused]] static const int g_rotation_atfork = pthread_atfork(
    [] { pthread_mutex_lock(&g_rotation_mutex); }, [] { pthread_mutex_unlock(&g_rotation_mutex); },
    [] { g_rotation_mutex = PTHREAD_MUTEX_INITIALIZER; });

namespace {
struct RotationLock {
    RotationLock() { pthread_mutex_lock(&g_rotation_mutex); }
    ~RotationLock() { pthread_mutex_unlock(&g_rotation_mutex); }
};
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }
}  // namespace

void LogOutputFile::report_reopen_failure() {
    std::string msg = std::string("failed to open log output file: ") + m_path + "\n";
    ssize_t r = ::write(m_fd, msg.data(), msg.size());
    (void)r;
}

// Points the descriptor at whatever file the path names now.
bool LogOutputFile::reopen() {
    int fd = open_log_file(m_path);
    if (fd < 0) {
        report_reopen_failure();
        return false;
    }
    dup2(fd, m_fd);
    ::close(fd);
    return true;
}

// Decided from the live file's real size: every process sharing it writes
// there, and each one counts only its own lines. A process whose file was
// rotated by another follows the path to the new live file instead of
// rotating again.
void LogOutputFile::check_rotation() {
    RotationLock lock;
    __atomic_store_n(&m_unchecked, uint64_t(0), __ATOMIC_RELAXED);
    // hold an exclusive lock on the live file (a fresh open file description,
    // so that processes forked from one another exclude each other too)
    int lock_fd = -1;
    struct stat live;
    for (int attempt = 0; attempt < 8 && lock_fd < 0; ++attempt) {
        int fd = ::open(m_path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) break;
        struct stat named;
        if (flock(fd, LOCK_EX) == 0 && fstat(fd, &live) == 0 && stat(m_path, &named) == 0 && same_file(live, named)) {
            lock_fd = fd;
        } else {
            ::close(fd);  // rotated meanwhile: lock the new live file
        }
    }
    if (lock_fd < 0) {
        // no live file (removed, or not readable): start one
        if (reopen()) __atomic_store_n(&m_written, uint64_t(0), __ATOMIC_RELAXED);
        return;
    }
    struct stat ours;
    if (fstat(m_fd, &ours) < 0 || !same_file(ours, live)) {
        if (!reopen()) {
            ::close(lock_fd);
            return;
        }
    }
    __atomic_store_n(&m_written, uint64_t(live.st_size), __ATOMIC_RELAXED);
    if (uint64_t(live.st_size) > m_rotation_size) {
        log_rotate_files(m_path, m_rotation_count);
        if (reopen()) __atomic_store_n(&m_written, uint64_t(0), __ATOMIC_RELAXED);
    }
    ::close(lock_fd);
}

void LogOutputFile::write(int, const char* begin, const char* end) {
    if (m_fd < 0) return;
    iovec iov{const_cast<char*>(begin), size_t(end - begin)};
    ssize_t r = ::writev(m_fd, &iov, 1);
    (void)r;
    rate_check();
    if (m_path && m_rotation_size) {
        uint64_t n = uint64_t(end - begin);
        uint64_t total = __atomic_add_fetch(&m_written, n, __ATOMIC_RELAXED);
        uint64_t unchecked = __atomic_add_fetch(&m_unchecked, n, __ATOMIC_RELAXED);
        // the real size is looked at now and then: other processes' lines count too
        uint64_t step = m_rotation_size / CHECKS_PER_ROTATION;
        if (total > m_rotation_size || unchecked >= step) check_rotation();
    }
}

void LogOutputFile::destruct() {
    if (m_fd > 2) ::close(m_fd);
    m_fd = -1;
    free(m_path);
    m_path = nullptr;
    if (this != &g_file_output) delete this;
}

int log_output_file(const char* path, uint64_t rotation_size, int rotation_count, uint64_t limit) {
    if (g_file_output.open(path, rotation_size, rotation_count, limit) < 0) {
        LOG_ERROR("Fail to open log file ", path, ' ', ERRNO());
        return -1;
    }
    default_logger.m_output = &g_file_output;
    return 0;
}

ILogOutput* new_log_output_file(const char* path, uint64_t rotation_size, int rotation_count,
                                uint64_t limit) {
    auto* out = new LogOutputFile();
    if (out->open(path, rotation_size, rotation_count, limit) < 0) {
        LOG_ERROR("Failed to open log file ", path, ' ', ERRNO());
        delete out;
        return nullptr;
    }
    return out;
}

// ---- line building -----------------------------------------------------------

// Days since 1970-01-01 to a proleptic Gregorian date, by 400-year eras of
// 146097 days, each taken to begin on 1 March so that the leap day ends it.
CivilDate civil_from_days(int64_t days) {
    int64_t z = days + 719468;  // days since 0000-03-01
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    auto doe = unsigned(z - era * 146097);                                // [0, 146096]
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365], from 1 March
    unsigned mp = (5 * doy + 2) / 153;                                     // [0, 11], from March
    CivilDate d;
    d.day = doy - (153 * mp + 2) / 5 + 1;
    d.month = mp < 10 ? mp + 3 : mp - 9;
    d.year = int(int64_t(yoe) + era * 400 + (d.month <= 2));
    return d;
}

void LogBuffer::put_unsigned(uint64_t v) {
    char tmp[24];
    char* p = tmp + sizeof(tmp);
    do {
        *--p = char('0' + v % 10);
        v /= 10;
    } while (v);
    size_t n = tmp + sizeof(tmp) - p;
    if (m_left >= 12 && n <= m_left) put(p, n);
}

void LogBuffer::put_signed(int64_t v) {
    if (m_left < 12) return;
    if (v < 0) {
        char tmp[24];
        char* p = tmp + sizeof(tmp);
        uint64_t u = uint64_t(0) - uint64_t(v);
        do {
            *--p = char('0' + u % 10);
            u /= 10;
        } while (u);
        *--p = '-';
        put(p, tmp + sizeof(tmp) - p);
    } else {
        put_unsigned(uint64_t(v));
    }
}

void LogBuffer::put_hex(uint64_t v, int width, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char tmp[16];
    int n = 0;
    do {
        tmp[15 - n++] = digits[v & 15];
        v >>= 4;
    } while (v && n < 16);
    while (n < width) tmp[15 - n++] = '0';
    put(tmp + 16 - n, n);
}

void LogBuffer::put_errno(int e) {
    char text[128];
    const char* s = strerror_r(e, text, sizeof(text));
    put("errno=", 6);
    put_signed(e);
    put_char('(');
    put(s);
    put_char(')');
}

void log_append(LogBuffer& b, double v) {
    char tmp[32];
    int n = snprintf(tmp, sizeof(tmp), "%g", v);
    if (n > 0) b.put(tmp, size_t(n));
}

namespace {

// Broken-down local date, cached per day; fields stored individually so that
// concurrent readers see at worst a mixture of two valid dates around midnight.
struct DateCache {
    int64_t day = INT64_MIN;
    int year = 0, month = 0, mday = 0;
};
DateCache g_date;

// The time zone offset is read once, while the library is loaded and before
// it starts threads, and the date is computed here rather than by gmtime_r:
// tzset and gmtime_r take a C library lock, and a guarded local static a lock
// of its own; a fork while another thread is inside one of them would leave
// the child waiting on it at its first line.
constexpr long OFFSET_UNKNOWN = LONG_MIN;
std::atomic<long> g_local_offset{OFFSET_UNKNOWN};

long local_offset() {
    long v = g_local_offset.load(std::memory_order_relaxed);
    if (v == OFFSET_UNKNOWN) {
        // only a line logged by a static initializer that runs before ours
        tzset();
        v = timezone;
        g_local_offset.store(v, std::memory_order_relaxed);
    }
    return v;
}
[[maybe_unused]] const long g_local_offset_at_load = local_offset();

inline void put2(char* p, unsigned v) {
    p[0] = char('0' + v / 10);
    p[1] = char('0' + v % 10);
}

}  // namespace

void LogBuffer::prefix(const LogSite& site) {
    uint64_t us = update_now();
    int64_t sec = int64_t(us / 1000000) - local_offset();
    unsigned usec = unsigned(us % 1000000);
    int64_t day = sec >= 0 ? sec / 86400 : (sec - 86399) / 86400;
    if (day != __atomic_load_n(&g_date.day, __ATOMIC_RELAXED)) {
        CivilDate d = civil_from_days(day);
        g_date.year = d.year;
        g_date.month = int(d.month);
        g_date.mday = int(d.day);
        __atomic_store_n(&g_date.day, day, __ATOMIC_RELAXED);
    }
    unsigned in_day = unsigned(sec - day * 86400);

    put_signed(g_date.year);
    char t[26];
    t[0] = '/';
    put2(t + 1, unsigned(g_date.month));
    t[3] = '/';
    put2(t + 4, unsigned(g_date.mday));
    t[6] = ' ';
    put2(t + 7, in_day / 3600);
    t[9] = ':';
    put2(t + 10, in_day / 60 % 60);
    t[12] = ':';
    put2(t + 13, in_day % 60);
    t[15] = '.';
    for (int i = 21; i >= 16; --i) {
        t[i] = char('0' + usec % 10);
        usec /= 10;
    }
    put(t, 22);
    uint32_t level = site.level <= ALOG_AUDIT ? site.level : ALOG_TEMP;
    put(LEVEL_CELLS + level * 10, 10);
    put_hex(reinterpret_cast<uintptr_t>(CURRENT), 16, true);
    put_char('|');
    if (level == ALOG_AUDIT) return;
    put(site.file);
    put_char(':');
    put_signed(site.line);
    put_char('|');
    put(site.function);
    put_char(':');
}

}  // namespace zentho
