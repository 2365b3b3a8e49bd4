// A UDP collector on 127.0.0.1 with an ephemeral port, and the decoding of what it gets.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "libbsv/bsv_frame.h"
#include "libbsv/bsv_value.h"
#include "libbsv/net/bsv_net.h"
#include "liblog/log2_ctx.h"

class collector {
public:
    collector() {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~collector() {
        close(fd_);
    }
    collector(const collector&) = delete;
    collector& operator=(const collector&) = delete;
    int port() const {
        return port_;
    }
    std::string url(const char* scheme = "udp") const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
    }
    // Every datagram that comes until none has come for quiet_ms.
    std::vector<std::vector<uint8_t>> drain(int quiet_ms = 300) {
        std::vector<std::vector<uint8_t>> out;
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, quiet_ms) != 1)
                return out;
            uint8_t buf[2048];
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n > 0)
                out.emplace_back(buf, buf + n);
        }
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// The message text of a received frame ("" when the frame is refused).
inline std::string frame_msg(std::vector<uint8_t> f) {
    if (bsv_parse_net_type(f.data(), static_cast<int>(f.size())) != BSV_TYPE_SOURCE_BE)
        return "";
    bsv_value* src = bsv_type_open_value(BSV_TYPE_SOURCE_BE);
    bsv_value* log = bsv_type_open_value(BSV_TYPE_LOG_BE);
    bsv_source hdr{};
    std::string msg;
    if (bsv_source_read(f.data(), static_cast<int>(f.size()), src, &hdr) == 0) {
        const char* m = bsv_value_get_str(log, hdr.data, hdr.data_len, 10);
        msg = m != nullptr ? m : "";
    }
    bsv_value_exit(src);
    bsv_value_exit(log);
    return msg;
}

// Waits until the thread "bsvnet" of the context's network log has made its attempt.
inline bool wait_opened(log2_ctx* ctx) {
    for (int i = 0; i < 500; i++) {
        log_bsv_stat st{};
        if (ctx->net_state != nullptr &&
            log_bsv_get_stat(static_cast<log_bsv*>(ctx->net_state), &st) == 0 && st.opening == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}
