// Peers for the connection-stack tests: loopback listeners, in-process servers on their
// own threads (echo, scripted replies, byte sinks), real daemons started on free
// loopback ports and stopped afterwards, and certificates made by the openssl tool.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace peers {

inline bool have_tool(const std::string& name) {
    return system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

inline int run(const std::string& cmd) {
    return system((cmd + " >/dev/null 2>&1").c_str());
}

// A listening IPv4 socket on 127.0.0.1 (port 0: any); its port through port().
class listener {
public:
    explicit listener(int backlog = 16, int port = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(fd_, backlog) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~listener() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    listener(const listener&) = delete;
    listener& operator=(const listener&) = delete;
    int fd() const {
        return fd_;
    }
    int port() const {
        return port_;
    }
    int accept_one() const {
        return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A port that was free a moment ago.
inline int free_port() {
    listener l;
    return l.port();
}

inline bool read_full(int fd, void* buf, size_t n) {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
        const ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

inline bool write_full(int fd, const void* buf, size_t n) {
    const auto* p = static_cast<const char*>(buf);
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Reads until the text ends with "\r\n\r\n" (or the peer closes); what was read.
inline std::string read_head(int fd) {
    std::string s;
    char ch = 0;
    while (s.size() < 65536 && ::recv(fd, &ch, 1, 0) == 1) {
        s += ch;
        if (s.size() >= 4 && s.compare(s.size() - 4, 4, "\r\n\r\n") == 0)
            break;
    }
    return s;
}

inline void echo_loop(int fd) {
    char buf[65536];
    for (;;) {
        const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r <= 0 || !write_full(fd, buf, static_cast<size_t>(r)))
            break;
    }
}

// A server thread on its own listener that runs serve(fd) for each accepted connection
// (one at a time) until stopped; the connection is closed after serve returns.
class server {
public:
    explicit server(std::function<void(int)> serve, int connections = 1 << 30)
        : serve_(std::move(serve)) {
        thread_ = std::thread([this, connections] {
            for (int i = 0; i < connections; ++i) {
                const int fd = l_.accept_one();
                if (fd < 0 || stop_.load())
                    break;
                serve_(fd);
                ::close(fd);
            }
        });
    }
    ~server() {
        stop_.store(true);
        ::shutdown(l_.fd(), SHUT_RDWR);
        thread_.join();
    }
    server(const server&) = delete;
    server& operator=(const server&) = delete;
    int port() const {
        return l_.port();
    }

private:
    listener l_;
    std::function<void(int)> serve_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

inline bool port_open(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// A daemon started with its arguments (output to /dev/null), stopped with SIGTERM and
// reaped on destruction. ready() waits up to 10 s for its port to accept connections.
class daemon_proc {
public:
    explicit daemon_proc(std::vector<std::string> args) {
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~daemon_proc() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int st = 0;
            for (int i = 0; i < 100 && waitpid(pid_, &st, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (waitpid(pid_, &st, WNOHANG) == 0) {
                ::kill(pid_, SIGKILL);
                waitpid(pid_, &st, 0);
            }
        }
    }
    daemon_proc(const daemon_proc&) = delete;
    daemon_proc& operator=(const daemon_proc&) = delete;
    bool ready(int port) const {
        for (int i = 0; i < 200 && pid_ > 0; ++i) {
            if (port_open(port))
                return true;
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

private:
    pid_t pid_ = -1;
};

}  // namespace peers
