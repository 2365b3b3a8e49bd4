// Full transfers across threads: a sender and a receiver on either side of a loopback TCP
// connection and of a local socket pair move more than the socket buffers hold, so both
// loops have to wait for the other side many times; the bytes arrive in order.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "libpal/network/os_socket.h"

namespace {

std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    uint32_t x = 2463534242u;
    for (auto& b : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return v;
}

void exchange(os_socket a, os_socket b) {
    const auto data = pattern(8u << 20);
    std::vector<uint8_t> got(data.size());
    int sent = 0, received = 0;
    std::thread tx(
        [&] { sent = os_sock_send_all(a, data.data(), static_cast<int32_t>(data.size())); });
    std::thread rx(
        [&] { received = os_sock_recv_all(b, got.data(), static_cast<int32_t>(got.size())); });
    tx.join();
    rx.join();
    EXPECT_EQ(sent, 1);
    EXPECT_EQ(received, 1);
    EXPECT_TRUE(got == data);
}

TEST(SocketMt, FullTransfersOverLoopbackTcp) {
    os_socket_init_env();
    os_socket l = os_socket_init(OS_SOCKET_TYPE_TCP, 1);
    os_ipaddr addr{};
    os_ipaddr_set(&addr, "127.0.0.1", 0, 1);
    ASSERT_EQ(os_socket_bind(l, &addr), 1);
    ASSERT_EQ(os_socket_listen(l, 1), 1);
    ASSERT_EQ(os_socket_local(l, &addr), 1);
    os_socket c = os_socket_init(OS_SOCKET_TYPE_TCP, 1);
    ASSERT_GE(os_socket_connect(c, &addr), 0);
    ASSERT_EQ(os_sock_wait(l, 1, 10000), 1);
    os_socket s = os_socket_accept(l, nullptr);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(os_sock_wait(c, 2, 10000), 2);
    exchange(c, s);
    exchange(s, c);
    os_socket_exit(s);
    os_socket_exit(c);
    os_socket_exit(l);
}

TEST(SocketMt, FullTransfersOverSocketPair) {
    os_socket pair[2];
    ASSERT_EQ(os_socket_pair(OS_SOCKET_TYPE_TCP, pair), 1);
    exchange(pair[0], pair[1]);
    exchange(pair[1], pair[0]);
    os_socket_exit(pair[0]);
    os_socket_exit(pair[1]);
}

}  // namespace
