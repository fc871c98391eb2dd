#include "zentho/common/logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <algorithm>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>

using namespace zentho;

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Captures the default logger's lines in a temporary file for one test.
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/logger_test.XXXXXX";
        m_dir = mkdtemp(tmpl);
        m_path = m_dir + "/capture.log";
        m_fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_APPEND, 0644);
        ASSERT_GE(m_fd, 0);
        m_out = new BaseLogOutput(m_fd);
        m_saved = default_logger;
        default_logger.m_output = m_out;
        default_logger.m_level = ALOG_DEBUG;
    }
    void TearDown() override {
        default_logger = m_saved;
        delete m_out;
        ::close(m_fd);
        std::string cmd = "rm -rf '" + m_dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string captured() { return read_file(m_path); }

    std::string m_dir, m_path;
    int m_fd = -1;
    BaseLogOutput* m_out = nullptr;
    Logger m_saved{};
};

int lines_in(const std::string& s) {
    int n = 0;
    for (char c : s) n += c == '\n';
    return n;
}

}  // namespace

TEST_F(LoggerTest, LineFormatForEachLevel) {
    int line = __LINE__ + 1;
    LOG_INFO("construct dataset, id: ", 0, ", total: ", 1);
    std::string s = captured();
    std::regex re(
        R"(^[0-9]{4,}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6}\|INFO \|th=[0-9A-F]{16}\|logger_test\.cpp:([0-9]+)\|TestBody:construct dataset, id: 0, total: 1\n$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(s, m, re)) << s;
    EXPECT_EQ(std::stoi(m[1]), line);
    // not a runtime thread
    EXPECT_NE(s.find("|th=0000000000000000|"), std::string::npos);
}

TEST_F(LoggerTest, TagsAndAuditShape) {
    struct Case {
        uint32_t level;
        const char* tag;
    } cases[] = {{ALOG_DEBUG, "|DEBUG|"}, {ALOG_WARN, "|WARN |"}, {ALOG_ERROR, "|ERROR|"},
                 {ALOG_FATAL, "|FATAL|"}, {ALOG_TEMP, "|TEMP |"}};
    for (auto& c : cases) {
        ASSERT_EQ(ftruncate(m_fd, 0), 0);
        LogSite site{"fn", "file.cpp", 7, c.level};
        log_line(default_logger, site, "x");
        std::string s = captured();
        EXPECT_NE(s.find(std::string(c.tag) + "th="), std::string::npos) << s;
        EXPECT_NE(s.find("|file.cpp:7|fn:x\n"), std::string::npos) << s;
    }
    // audit lines leave out file, line and function
    ASSERT_EQ(ftruncate(m_fd, 0), 0);
    Logger audit{m_out, ALOG_AUDIT};
    LogSite site{"fn", "file.cpp", 7, ALOG_AUDIT};
    log_line(audit, site, "slow read");
    std::regex re(R"(^[0-9/ :.]+\|AUDIT\|th=[0-9A-F]{16}\|slow read\n$)");
    EXPECT_TRUE(std::regex_match(captured(), re)) << captured();
}

// The line's date is computed without the C library's calendar functions
// (they take a lock a forked child can inherit held); it must agree with them.
TEST(LogDate, CivilDateAgreesWithGmtime) {
    struct Case {
        int64_t day;
        int year;
        unsigned month, day_of_month;
    } cases[] = {
        {0, 1970, 1, 1},        {-1, 1969, 12, 31},    {11016, 2000, 2, 29},
        {11017, 2000, 3, 1},    {47540, 2100, 2, 28},  {47541, 2100, 3, 1},
        {-719468, 0, 3, 1},     {-719469, 0, 2, 29},   {2932896, 9999, 12, 31},
    };
    for (const Case& c : cases) {
        CivilDate d = civil_from_days(c.day);
        EXPECT_EQ(d.year, c.year) << c.day;
        EXPECT_EQ(d.month, c.month) << c.day;
        EXPECT_EQ(d.day, c.day_of_month) << c.day;
    }
    int wrong = 0;
    for (int64_t day = -800000; day <= 800000 && wrong < 5; ++day) {
        time_t t = time_t(day * 86400);
        struct tm tm;
        ASSERT_NE(gmtime_r(&t, &tm), nullptr);
        CivilDate d = civil_from_days(day);
        if (d.year != tm.tm_year + 1900 || int(d.month) != tm.tm_mon + 1 || int(d.day) != tm.tm_mday) {
            ADD_FAILURE() << "day " << day << ": " << d.year << "-" << d.month << "-" << d.day;
            ++wrong;
        }
    }
}

TEST_F(LoggerTest, PiecesAndValueGroups) {
    int workers = 2;
    uint64_t big = 18446744073709551613ull;
    const std::string name = "abc";
    int64_t neg = -42;
    LOG_INFO("init ", VALUE(workers), VALUE(big), VALUE(name), " ", neg, ' ', true, false, ' ',
             ERRNO(ENOENT));
    std::string s = captured();
    EXPECT_NE(s.find(":init [workers=2][big=18446744073709551613][name=abc] -42 10 "
                     "errno=2(No such file or directory)\n"),
              std::string::npos)
        << s;
}

TEST_F(LoggerTest, ErrnoIsPreservedAndZeroMeansCurrent) {
    errno = EACCES;
    LOG_ERROR("open failed ", ERRNO());
    EXPECT_EQ(errno, EACCES);
    EXPECT_NE(captured().find("errno=13(Permission denied)"), std::string::npos);
}

TEST_F(LoggerTest, SuppressedLinesAreNotFormatted) {
    default_logger.m_level = ALOG_INFO;
    int evaluated = 0;
    auto side = [&] { return ++evaluated; };
    LOG_DEBUG("never ", side());
    EXPECT_EQ(evaluated, 0);
    EXPECT_EQ(captured(), "");
    LOG_INFO("yes ", side());
    EXPECT_EQ(evaluated, 1);
}

TEST_F(LoggerTest, LongMessageIsCutAtPieceBoundary) {
    std::string small(100, 'a');
    std::string huge(5000, 'b');
    LOG_INFO(small, huge, "tail");
    std::string s = captured();
    EXPECT_LE(s.size(), LogBuffer::SIZE - 1);
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s.back(), '\n');
    EXPECT_EQ(lines_in(s), 1);
    // the piece that does not fit is dropped whole, later pieces still go in
    EXPECT_EQ(s.find('b'), std::string::npos);
    EXPECT_NE(s.find(small + "tail\n"), std::string::npos);

    // many small pieces fill the line up to the limit
    ASSERT_EQ(ftruncate(m_fd, 0), 0);
    std::string chunk(1000, 'c');
    LOG_INFO(chunk, chunk, chunk, chunk, chunk);
    s = captured();
    EXPECT_EQ(lines_in(s), 1);
    EXPECT_EQ(s.back(), '\n');
    EXPECT_LE(s.size(), LogBuffer::SIZE - 1);
    std::string msg = s.substr(s.find("TestBody:") + 9);
    EXPECT_EQ(std::count(msg.begin(), msg.end(), 'c') % 1000, 0);
    EXPECT_EQ(msg.size(), 4001u);  // four pieces of 1000 fit after the prefix, the fifth does not
}

TEST(LogRotation, KeepsLiveFileAndTwoRotated) {
    char tmpl[] = "/tmp/logrot.XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string p = dir + "/connector.log";
    for (auto& [suffix, text] : std::vector<std::pair<std::string, std::string>>{
             {"", "live"}, {".1", "one"}, {".2", "two"}}) {
        std::ofstream(p + suffix) << text;
    }
    log_rotate_files(p.c_str(), 3);
    EXPECT_EQ(access(p.c_str(), F_OK), -1);
    EXPECT_EQ(read_file(p + ".1"), "live");
    EXPECT_EQ(read_file(p + ".2"), "one");
    EXPECT_EQ(access((p + ".3").c_str(), F_OK), -1);

    // rotation by size through the file output, reopening an empty live file
    auto* out = static_cast<LogOutputFile*>(new_log_output_file(p.c_str(), 4096, 3, UINT64_MAX));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->m_rotation_size, LogOutputFile::MIN_ROTATION_SIZE);
    Logger lg{out, ALOG_INFO};
    std::string piece(1000, 'x');
    LogSite site{"f", "f.cpp", 1, ALOG_INFO};
    size_t total = 0;
    while (total <= (1u << 20)) {
        log_line(lg, site, piece);
        total += 1000;
    }
    log_line(lg, site, "after");
    out->destruct();
    EXPECT_EQ(read_file(p + ".2"), "live");
    std::string rotated = read_file(p + ".1");
    EXPECT_GT(rotated.size(), size_t(1 << 20));
    std::string live = read_file(p);
    EXPECT_LT(live.size(), size_t(1 << 20));
    EXPECT_NE(live.find("after"), std::string::npos);
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
}

TEST(LogRotation, CountIsCappedAt30) {
    char tmpl[] = "/tmp/logrot.XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string p = dir + "/a.log";
    auto* out = static_cast<LogOutputFile*>(new_log_output_file(p.c_str(), 1 << 30, 50, 5));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->m_rotation_count, 30);
    EXPECT_EQ(out->rate_limit(), 5u);
    out->destruct();
    EXPECT_EQ(new_log_output_file((dir + "/missing/x.log").c_str(), 0, 3, UINT64_MAX), nullptr);
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
}

TEST(LogRateLimit, SleepsWhenSecondIsOverLimit) {
    LogOutputNull out;
    out.set_rate_limit(3);
    Logger lg{&out, ALOG_INFO};
    LogSite site{"f", "f.cpp", 1, ALOG_INFO};
    // align to the start of a second so that all lines fall into one
    auto now = std::chrono::system_clock::now();
    auto next = std::chrono::ceil<std::chrono::seconds>(now);
    std::this_thread::sleep_until(next + std::chrono::milliseconds(10));
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) log_line(lg, site, "x");
    auto t1 = std::chrono::steady_clock::now();
    EXPECT_LT(t1 - t0, std::chrono::milliseconds(500));
    log_line(lg, site, "x");  // the fourth line of this second waits one second
    auto t2 = std::chrono::steady_clock::now();
    EXPECT_GE(t2 - t1, std::chrono::milliseconds(990));
}

namespace {

off_t file_size(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? st.st_size : -1;
}

// Waits for a child with a bound: a hung child is killed and reported.
int wait_child(pid_t pid, int seconds) {
    for (int i = 0; i < seconds * 100; ++i) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

// A temporary directory with one rotating file output in it; both go at the end.
struct RotatingLog {
    std::string dir, path;
    LogOutputFile* out = nullptr;
    RotatingLog(const char* name, int count) {
        char tmpl[] = "/tmp/logrot.XXXXXX";
        dir = mkdtemp(tmpl);
        path = dir + "/" + name;
        out = static_cast<LogOutputFile*>(new_log_output_file(path.c_str(), 0, count, UINT64_MAX));
    }
    ~RotatingLog() {
        if (out) out->destruct();
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    // closes the output so that the files can be looked at
    void close() {
        out->destruct();
        out = nullptr;
    }
};

}  // namespace

// Processes forked from one another share the file: each one counts only its
// own lines, so rotation must follow the file's real size, and a process whose
// file was rotated by another must follow the path instead of rotating again.
TEST(LogRotation, ProcessesSharingAFileRotateByItsRealSize) {
    // a count high enough that nothing is deleted: every byte must be found again
    RotatingLog rl("shared.log", 30);
    ASSERT_NE(rl.out, nullptr);
    const std::string& p = rl.path;
    Logger lg{rl.out, ALOG_INFO};
    LogSite site{"f", "f.cpp", 1, ALOG_INFO};
    const std::string piece(1000, 'x');
    constexpr int PROCS = 4, LINES = 1100;  // each process alone writes a little over 1 MiB
    std::vector<pid_t> kids;
    for (int i = 1; i < PROCS; ++i) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int j = 0; j < LINES; ++j) log_line(lg, site, piece);
            _exit(0);
        }
        kids.push_back(pid);
    }
    for (int j = 0; j < LINES; ++j) log_line(lg, site, piece);
    for (pid_t k : kids) EXPECT_EQ(wait_child(k, 60), 0);
    rl.close();

    off_t total = file_size(p);
    int rotated = 0;
    for (int i = 1; i < 30; ++i) {
        off_t n = file_size(p + "." + std::to_string(i));
        if (n < 0) break;
        ++rotated;
        total += n;
        // rotated only once the shared file really was over the size
        EXPECT_GT(n, off_t(LogOutputFile::MIN_ROTATION_SIZE)) << "file ." << i;
    }
    size_t line = read_file(p + ".1").find('\n') + 1;
    EXPECT_EQ(total, off_t(line * PROCS * LINES));  // nothing deleted early
    EXPECT_GE(rotated, 2);
    EXPECT_LE(rotated, PROCS * LINES * off_t(line) / off_t(LogOutputFile::MIN_ROTATION_SIZE));
}

// A fork while another thread rotates must not leave the child with the
// rotation lock held by a thread that does not exist there.
TEST(LogRotation, ForkWhileAnotherThreadRotates) {
    RotatingLog rl("fork.log", 3);
    ASSERT_NE(rl.out, nullptr);
    Logger lg{rl.out, ALOG_INFO};
    LogSite site{"f", "f.cpp", 1, ALOG_INFO};
    const std::string piece(4000, 'y');
    std::atomic<bool> stop{false};
    // every 16th line of this thread looks at the file's size under the lock
    std::thread writer([&] {
        while (!stop) log_line(lg, site, piece);
    });
    int hung = 0;
    for (int i = 0; i < 100; ++i) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int j = 0; j < 40; ++j) log_line(lg, site, piece);  // reaches a size check
            _exit(0);
        }
        hung += wait_child(pid, 20) != 0;
    }
    stop = true;
    writer.join();
    EXPECT_EQ(hung, 0);
}

// What another user may have left at a log file's name is never followed nor
// written through; a file of ours is this user's alone (0600), whatever the umask.
TEST(LogFileOpen, OnlyARegularFileOfThisUsersIsOpened) {
    constexpr uid_t OTHER = 65534;
    struct Case {
        const char* what;
        std::function<void(const std::string& path, const std::string& target)> make;
        bool opened;
    };
    auto file = [](const std::string& p, const char* text, mode_t mode) {
        std::ofstream(p) << text;
        ASSERT_EQ(0, ::chmod(p.c_str(), mode));
    };
    const std::vector<Case> cases = {
        {"nothing", [](auto&, auto&) {}, true},
        {"a file of ours left readable", [&](auto& p, auto&) { file(p, "old\n", 0644); }, true},
        {"a link to a file", [](auto& p, auto& t) { ASSERT_EQ(0, ::symlink(t.c_str(), p.c_str())); }, false},
        {"a link to nothing yet", [](auto& p, auto& t) { ASSERT_EQ(0, ::symlink((t + ".new").c_str(), p.c_str())); },
         false},
        {"a FIFO", [](auto& p, auto&) { ASSERT_EQ(0, ::mkfifo(p.c_str(), 0666)); }, false},
        {"a file of another user", [&](auto& p, auto&) {
             file(p, "theirs\n", 0666);
             if (geteuid() == 0) {
                 ASSERT_EQ(0, ::chown(p.c_str(), OTHER, OTHER));
             }
         }, geteuid() != 0},
    };
    mode_t old_mask = umask(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        char tmpl[] = "/tmp/logopen.XXXXXX";
        std::string dir = mkdtemp(tmpl);
        std::string p = dir + "/connector.log_0", target = dir + "/victim";
        file(target, "victim\n", 0644);
        c.make(p, target);
        // in a child: an open that waits for a FIFO's reader must not hang the suite
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            default_logger.m_level = ALOG_FATAL;
            ILogOutput* out = new_log_output_file(p.c_str(), 0, 3, UINT64_MAX);
            if (!out) _exit(1);
            Logger lg{out, ALOG_INFO};
            log_line(lg, LogSite{"f", "f.cpp", 1, ALOG_INFO}, "written");
            out->destruct();
            _exit(0);
        }
        EXPECT_EQ(c.opened ? 0 : 1, wait_child(pid, 5));
        EXPECT_EQ("victim\n", read_file(target));
        EXPECT_EQ(-1, ::access((target + ".new").c_str(), F_OK));
        struct stat st;
        ASSERT_EQ(0, ::lstat(p.c_str(), &st));
        if (c.opened) {
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(0600u, st.st_mode & 07777);
            EXPECT_NE(std::string::npos, read_file(p).find("written"));
        } else if (S_ISREG(st.st_mode)) {
            EXPECT_EQ(std::string::npos, read_file(p).find("written"));
        }
        ASSERT_EQ(0, system(("rm -rf '" + dir + "'").c_str()));
    }
    umask(old_mask);
}

// The live file replaced by a link (another user's, in a directory that was
// not private): rotation's reopen refuses it and lines stay in the old file.
TEST(LogRotation, ReopenFollowsNoLink) {
    RotatingLog rl("linked.log", 3);
    ASSERT_NE(rl.out, nullptr);
    std::string target = rl.dir + "/victim";
    std::ofstream(target) << "victim\n";
    std::string moved = rl.path + ".moved";
    ASSERT_EQ(0, ::rename(rl.path.c_str(), moved.c_str()));
    ASSERT_EQ(0, ::symlink(target.c_str(), rl.path.c_str()));
    Logger lg{rl.out, ALOG_INFO};
    LogSite site{"f", "f.cpp", 1, ALOG_INFO};
    const std::string piece(1000, 'z');
    // enough to make the output look at the file by its name
    for (int i = 0; i < 200; ++i) log_line(lg, site, piece);
    log_line(lg, site, "last line");
    rl.close();
    EXPECT_EQ("victim\n", read_file(target));
    std::string kept = read_file(moved);
    EXPECT_NE(std::string::npos, kept.find("last line"));
    EXPECT_NE(std::string::npos, kept.find("failed to open log output file: " + rl.path));
}
