#pragma once
// Real peers for network tests: child processes on loopback, free ports and a
// test CA made with the openssl command line.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"

namespace peers {

inline std::string which(const std::string& name) {
    for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/", "/usr/local/bin/"}) {
        std::string p = std::string(dir) + name;
        if (access(p.c_str(), X_OK) == 0) return p;
    }
    return "";
}

// A socket bound to a free loopback port, not listening: held, the port stays
// ours (nothing else listens there); listened on, a peer that never answers.
inline int bound_loopback_socket(int* port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (fd < 0 || bind(fd, (sockaddr*)&a, sizeof(a)) != 0 || getsockname(fd, (sockaddr*)&a, &len) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

inline int free_port() {
    int port = 0;
    int fd = bound_loopback_socket(&port);
    if (fd >= 0) close(fd);
    return port;
}

// Waits (plain blocking calls, before the runtime touches the port) until something listens.
inline bool wait_listening(int port, int ms = 5000) {
    for (int i = 0; i < ms / 10; i++) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int r = connect(fd, (sockaddr*)&a, sizeof(a));
        close(fd);
        if (r == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A child process killed (SIGTERM, then waited for) on destruction.
class Process {
public:
    explicit Process(std::vector<std::string> argv, const std::string& log = "/dev/null") {
        m_pid = fork();
        if (m_pid == 0) {
            FILE* f = freopen(log.c_str(), "w", stdout);
            (void)f;
            dup2(fileno(stdout), 2);
            int devnull = open("/dev/null", O_RDONLY);
            dup2(devnull, 0);
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
    }
    ~Process() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid;
};

// Starts a peer that prints its port on stdout once listening; 0 when it did not.
inline int start_reporting_port(Process*& proc, std::vector<std::string> argv, const std::string& port_file) {
    proc = new Process(std::move(argv), port_file);
    int port = 0;
    for (int i = 0; i < 500 && port == 0; i++) {
        FILE* f = fopen(port_file.c_str(), "r");
        if (f) {
            if (fscanf(f, "%d", &port) != 1) port = 0;
            fclose(f);
        }
        if (!port) usleep(10000);
    }
    return port && wait_listening(port) ? port : 0;
}

inline void run(const std::string& cmd) {
    if (system((cmd + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("command failed: " + cmd);
}

// ca.pem/ca.key; a server cert for localhost and 127.0.0.1 (good), one for
// localhost alone (nameonly), one for other.example (wrong name), one from
// a CA nobody trusts (stranger) and one whose validity ended when it was made
// (expired: see expired_since).
class TestCA {
public:
    TestCA() {
        std::string openssl = which("openssl");
        if (openssl.empty()) throw std::runtime_error("openssl binary missing: run tools/setup.sh");
        const std::string d = m_dir.path();
        run(openssl + " req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=kiv-test-ca -keyout " + d +
            "/ca.key -out " + d + "/ca.pem");
        run(openssl + " req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=stranger-ca -keyout " + d +
            "/sca.key -out " + d + "/sca.pem");
        issue(openssl, "good", "DNS:localhost,IP:127.0.0.1", "ca");
        issue(openssl, "nameonly", "DNS:localhost", "ca");
        issue(openssl, "wrong", "DNS:other.example", "ca");
        issue(openssl, "stranger", "DNS:localhost,IP:127.0.0.1", "sca");
        issue(openssl, "expired", "DNS:localhost,IP:127.0.0.1", "ca", 0);
        m_expired_at = time(nullptr);
    }
    // Waits until the expired certificate's last second has passed.
    void wait_expired() const {
        while (time(nullptr) <= m_expired_at) usleep(50000);
    }
    std::string path(const std::string& f) const { return m_dir.path() + "/" + f; }

private:
    void issue(const std::string& openssl, const std::string& name, const std::string& san, const std::string& ca,
               int days = 2) {
        const std::string d = m_dir.path();
        run(openssl + " req -newkey rsa:2048 -nodes -subj /CN=" + name + " -keyout " + d + "/" + name + ".key -out " +
            d + "/" + name + ".csr");
        FILE* f = fopen((d + "/" + name + ".ext").c_str(), "w");
        fprintf(f, "subjectAltName=%s\n", san.c_str());
        fclose(f);
        run(openssl + " x509 -req -days " + std::to_string(days) + " -in " + d + "/" + name + ".csr -CA " + d + "/" + ca + ".pem -CAkey " + d +
            "/" + ca + ".key -CAcreateserial -extfile " + d + "/" + name + ".ext -out " + d + "/" + name + ".pem");
    }
    TempDir m_dir;
    time_t m_expired_at = 0;
};

}  // namespace peers
