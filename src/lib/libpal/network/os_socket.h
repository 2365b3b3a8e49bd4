// Sockets: a thin, uniform layer over the POSIX socket calls.
//
// A socket handle (os_socket) is the descriptor plus 1 carried as an opaque pointer, so
// that nullptr means none and descriptor 0 is a valid socket (libpal/os/os_handle.h).
// Every socket made here (created, paired or accepted) is non-blocking; transfer calls
// turn would-block and interrupted results into 0, so callers loop with os_sock_wait
// between attempts. Failures of the transfer calls give -1 with the system's errno left
// as the call set it. Addresses are os_ipaddr records (libpal/network/os_ipaddr.h).
//
// Type codes: class * 256 + protocol byte. Classes 1 stream, 2 datagram, 3 raw;
// protocols 1 TCP, 2 UDP, 3 ICMP (ICMPv6 with family 2). Families as os_ipaddr: 1 IPv4,
// 2 IPv6, 3 local; any other value makes an IPv4 socket.
#pragma once

#include <sys/uio.h>

#include <cstdint>

#include "libpal/network/os_ipaddr.h"

struct os_socket_t;
using os_socket = os_socket_t*;
struct os_udp_t;
using os_udp = os_udp_t*;

inline constexpr int OS_SOCKET_TYPE_TCP = 257;  // stream, TCP
inline constexpr int OS_SOCKET_TYPE_UDP = 514;  // datagram, UDP

// Readiness bits of os_sock_wait.
inline constexpr int OS_SOCK_WAIT_READ = 1;
inline constexpr int OS_SOCK_WAIT_WRITE = 2;

// Control codes of os_socket_ctrl, with the one extra argument each takes.
enum os_socket_ctrl_code : int {
    OS_SOCKET_CTRL_SET_BLOCK = 0,           // int: non-zero blocking, zero non-blocking
    OS_SOCKET_CTRL_GET_BLOCK = 1,           // uint8_t*: 1 blocking, 0 non-blocking
    OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE = 2,  // int32_t bytes (SO_RCVBUF)
    OS_SOCKET_CTRL_GET_RECV_BUFF_SIZE = 3,  // int32_t*
    OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE = 4,  // int32_t bytes (SO_SNDBUF)
    OS_SOCKET_CTRL_GET_SEND_BUFF_SIZE = 5,  // int32_t*
    OS_SOCKET_CTRL_SET_TCP_NODELAY = 6,     // int flag
    OS_SOCKET_CTRL_GET_TCP_NODELAY = 7,     // uint8_t*
    OS_SOCKET_CTRL_SET_TCP_KEEPINTVL = 8,   // int32_t seconds
    OS_SOCKET_CTRL_SET_KEEPALIVE = 9,       // int flag
    OS_SOCKET_CTRL_SET_SOCKOPT_4000 = 10,   // int32_t; Linux has no such option: refused
    OS_SOCKET_CTRL_SET_TCP_KEEPIDLE = 11,   // int32_t seconds
    OS_SOCKET_CTRL_SET_TCP_KEEPCNT = 12,    // int32_t count
    OS_SOCKET_CTRL_ADD_MEMBERSHIP = 13,     // const char*: dotted IPv4 group address
};

// Process and creation.
int os_socket_init_env() noexcept;  // ignores SIGPIPE for the process; 1, or 0
os_socket os_socket_init(int type, int family) noexcept;
int os_socket_pair(int type, os_socket pair[2]) noexcept;    // local pair; 1 or 0
int os_socket_ctrl(os_socket sock, int code, ...) noexcept;  // 1 or 0

// Connections.
int os_socket_connect(os_socket sock, const os_ipaddr* addr) noexcept;  // 1, 0 pending, -1
void os_socket_reuse_addr_port(os_socket sock) noexcept;
int os_socket_bind(os_socket sock, const os_ipaddr* addr) noexcept;  // 1 or 0
int os_socket_listen(os_socket sock, int backlog) noexcept;          // 1 or 0
os_socket os_socket_accept(os_socket sock, os_ipaddr* peer) noexcept;
int os_socket_local(os_socket sock, os_ipaddr* addr) noexcept;  // 1 or 0
int os_socket_peer(os_socket sock, os_ipaddr* addr) noexcept;   // 1 or 0
int os_socket_kill(os_socket sock, int how) noexcept;  // 0 read, 1 write, else both; 1 or 0
int os_socket_exit(os_socket sock) noexcept;           // closes; 1 or 0

// Transfer: bytes moved, 0 (nothing now, or the peer closed a stream), -1 with errno.
int32_t os_socket_recv(os_socket sock, void* data, int32_t len) noexcept;
int32_t os_socket_send(os_socket sock, const void* data, int32_t len) noexcept;
int32_t os_socket_urecv(os_socket sock, os_ipaddr* from, void* data, int32_t len) noexcept;
int32_t os_socket_usend(os_socket sock, const os_ipaddr* to, const void* data,
                        int32_t len) noexcept;
int32_t os_socket_recvv(os_socket sock, const iovec* list, int32_t count) noexcept;
int32_t os_socket_sendv(os_socket sock, const iovec* list, int32_t count) noexcept;
int32_t os_socket_urecvv(os_socket sock, os_ipaddr* from, const iovec* list,
                         int32_t count) noexcept;
int32_t os_socket_usendv(os_socket sock, const os_ipaddr* to, const iovec* list,
                         int32_t count) noexcept;

// Waiting on one socket: flags 1 read, 2 write; ms < 0 no limit, 0 look only. Result:
// readiness bits (1, 2, 3), 0 time-out or interrupted, -1 failure (a refused connection
// leaves ECONNREFUSED in errno). Any descriptor number works (no FD_SETSIZE limit).
int os_socket_wait_impl(os_socket sock, int flags, int ms) noexcept;
int os_sock_wait(os_socket sock, int flags, int ms) noexcept;
// 1 when exactly len bytes moved, else 0; they wait without limit between attempts.
int os_sock_recv_all(os_socket sock, void* data, int32_t len) noexcept;
int os_sock_send_all(os_socket sock, const void* data, int32_t len) noexcept;

// Connected UDP (blocking): host name or address text and port.
os_udp os_udp_open(const char* host, int port) noexcept;
int os_udp_send(os_udp udp, const void* data, int32_t len) noexcept;  // send's result
int os_udp_close(os_udp udp) noexcept;                                // close's result

// The descriptor of a handle (-1 for none), and the handle of a descriptor.
int os_socket_fd(os_socket sock) noexcept;
os_socket os_socket_from_fd(int fd) noexcept;
