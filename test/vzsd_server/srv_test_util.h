// A client session for the test server's tests: a loopback connection driven with the
// client's request functions (sd_req) and frames (sd_comm).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "libpal/comm/errp.h"
#include "libpal/network/os_socket.h"
#include "libpwd/libpwd.h"
#include "libvzsd/sd_comm.h"
#include "libvzsd/sd_req.h"
#include "vzsd_server.h"

// A raw loopback connection to port: the descriptor, or -1.
inline int srv_connect_fd(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

struct srv_client {
    vzsd_cli_ctx s{};
    errp e{};

    explicit srv_client(int port, int32_t timeout_ms = 5000) {
        const int fd = srv_connect_fd(port);
        if (fd >= 0) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            const int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            s.conn.type = NET_TCP_TYPE;
            s.conn.handle = os_socket_from_fd(fd);
        }
        s.conn.timeout = timeout_ms;
        s.err = &e;
    }
    ~srv_client() {
        vzsd_cli_ctx_free(&s);
    }
    srv_client(const srv_client&) = delete;
    srv_client& operator=(const srv_client&) = delete;
    bool ok() const {
        return s.conn.handle != nullptr;
    }
    int plain(const std::string& user, const std::string& pwd) {
        char sha[64];
        return cli_init1(&s, user.c_str(), libpwd_sha_pwd(pwd.c_str(), sha, sizeof sha));
    }
    // Handshake login: status of the first step that failed, else 0.
    int handshake(const std::string& user, const std::string& pwd) {
        int32_t ver = 0;
        char cert[LIBPWD_CHALLENGE_LEN + 1] = "";
        const int st = cli_init2(&s, user.c_str(), &ver, cert, sizeof cert);
        if (st != VZSD_OK)
            return st;
        char key[LIBPWD_KEY_LEN + 1];
        if (libpwd_build_key(user.c_str(), pwd.c_str(), ver, cert, key, sizeof key) != 0)
            return -1;
        return cli_init3(&s, key);
    }
    std::string info(int* st) {
        char buf[4096] = "";
        *st = cli_info(&s, buf, sizeof buf);
        return buf;
    }
};
