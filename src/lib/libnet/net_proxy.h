// Proxy handshakes: when the connect parameters name a proxy, sock_tcp_init hands over
// to proxy_tcp_connect, which connects to the proxy and runs its protocol so that the
// socket returned carries the tunnel to the target: HTTP CONNECT with optional Basic
// authorisation, SOCKS4 (SOCKS4a for the address 255.255.255.255) and SOCKS5 with
// optional user/password authentication (RFC 1928, RFC 1929). Wire numbers are
// big-endian.
//
// Each handshake talks through a temporary net_conn on the proxy socket whose time-out
// is the connect time-out, so every read waits at most that long for all its bytes.
// Inputs that the protocols cannot carry are refused before anything is sent: SOCKS5
// names, users and passwords over 255 bytes, CONNECT targets with blanks or control
// characters, ports outside 1..65535. Replies are bounded: an HTTP reply head over 64 KiB
// and a SOCKS5 reply with an unknown address type fail the handshake.
#pragma once

#include "libnet/net_conn.h"

inline constexpr size_t PROXY_HTTP_HEAD_MAX = 64 * 1024;  // reply head after the status code
inline constexpr size_t PROXY_SOCKS5_FIELD_MAX = 255;     // name, user, password

// The socket with the tunnel to host:port established, or null with the reason in e
// (the socket is closed). p's proxy type is restored before returning.
os_socket proxy_tcp_connect(const char* host, int port, net_connect_params* p, errp* e) noexcept;
// The handshakes on the temporary connection nc: 0, or -1 with e set.
int proxy_http_init(net_conn* nc, const char* host, int port, const vz_proxy_conf* proxy,
                    errp* e) noexcept;
int proxy_sock4_init(net_conn* nc, const char* host, int port, const vz_proxy_conf* proxy,
                     errp* e) noexcept;
int proxy_sock5_init(net_conn* nc, const char* host, int port, const vz_proxy_conf* proxy,
                     errp* e) noexcept;
