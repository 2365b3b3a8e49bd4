// Network connection layer: the connection object net_conn that carries the byte stream
// of a remote-disk session, opened from a URL as a TCP connection (direct or through a
// proxy, net_proxy.h), with TLS on top for the TLS schemes (tls_client/ssl_cli.h), or as
// an in-memory loop-back buffer ("net://mem"). Reads and writes dispatch on the
// connection's type, wait with a time-out counted from the start of each call, and end
// early when the connection's stop word or its cancel record is raised.
//
// Results of net_read / net_write: the byte count (fewer than asked on a time-out or when
// the peer has just closed; 0 when nothing came in time), or -1 for a hard error, for a
// connection whose peer closed before the call, and for a cancel (errno then holds the
// system number of the cancelled code -70).
//
// A connection is used by one thread at a time; other threads (a stop request, a signal
// handler) may only raise its stop word or its cancel record. Waits are sliced (connect
// 200 ms, reads 300 ms, writes 500 ms) so that a raised flag is seen within one slice.
//
// URLs reach logs and error texts only without their passwords.
#pragma once

#include <atomic>
#include <cstdint>

#include "libpal/comm/errp.h"
#include "libpal/network/os_socket.h"
#include "libvzcli/vz_proxy_conf.h"

// Connection types. The values are fixed.
enum net_conn_type : int {
    NET_TCP_TYPE = 0,       // TCP socket; TLS when a session is attached
    NET_TCP2_TYPE = 1,      // TCP socket, handled as 0
    NET_STD_TYPE = 2,       // standard input and output
    NET_PIPE_SRV_TYPE = 3,  // server side of a named-pipe pair (os_name_pipe_srv*)
    NET_PIPE_CLI_TYPE = 4,  // client side of a named-pipe pair (os_name_pipe_cli*)
    NET_SERIAL_TYPE = 5,    // serial port (descriptor as handle, see net_serial_handle)
    NET_MEM_TYPE = 6,       // memory loop-back
};

struct net_conn;

// Cancel record: the copy context holds one per device; its stop request raises flag.
// check, when set, is asked between waits (ms: the connection's time-out for reads, the
// connect time-out for connects) and cancels when it returns non-zero.
struct net_cancel {
    std::atomic<int> flag;                // non-zero: cancel
    int (*check)(void* arg, int32_t ms);  // or null
    void* arg;
};

// Procedures that move application data through a TLS session.
using net_read_proc = int32_t (*)(net_conn* nc, void* buf, int32_t len);
using net_write_proc = int32_t (*)(net_conn* nc, const void* data, int32_t len);

struct net_conn {
    int type;                  // net_conn_type
    void* handle;              // os_socket, pipe handle, serial handle or memory record
    void* ssl;                 // TLS session (ssl_session) or null
    int32_t timeout;           // ms; bounds every read and write (0 before open: read_timeout)
    uint8_t disconnected;      // the peer has closed: later reads and writes fail at once
    std::atomic<int> stop;     // non-zero: a read or write that has to wait fails (-70)
    net_cancel* cancel;        // the user's cancel record, or null
    net_read_proc ssl_read;    // installed by the TLS wrapper after its handshake
    net_write_proc ssl_write;  // the same for writing
};

// Parameters of a TCP connect and of the proxy handshakes, filled by net_open2.
struct net_connect_params {
    int32_t connect_timeout;  // ms
    int32_t buf_size;         // socket buffer sizes; 0 leaves the system's
    int32_t blocking;         // non-zero: one blocking connect without time-out
    vz_proxy_conf proxy;      // type 0: direct
    net_cancel* cancel;       // or null
};

// Query keys of net_open2 and their bounds.
inline constexpr int NET_CONNECT_TIMEOUT_DEF = 6;  // seconds, valid 1..600
inline constexpr int NET_READ_TIMEOUT_DEF = 15;    // seconds, valid 1..600
inline constexpr int NET_TIMEOUT_MAX = 600;

// Process set-up: creates the shared TLS client configuration; net_exit frees it and
// stops the socket event layer when it runs. Both 0.
int net_init() noexcept;
int net_exit() noexcept;

// Opens nc (zeroed, or closed, with the caller's time-out and cancel record) from url.
// 0, or a negative code with connect and proxy failures described in e; no socket stays
// open on failure. A null e is a programming error (fatal).
int net_open2(net_conn* nc, const char* url, errp* e) noexcept;
// net_open2 with "connect_timeout" set to ms / 1000 in a copy of url and an error record
// of its own.
int net_open_timeout(net_conn* nc, const char* url, int32_t ms) noexcept;
int32_t net_read(net_conn* nc, void* buf, int32_t len) noexcept;
int32_t net_write(net_conn* nc, const void* data, int32_t len) noexcept;
// Closes what nc holds (TLS session, socket, memory record); 0, -1 for type 5 and unknown
// types. The disconnected and stop flags are cleared first.
int net_close(net_conn* nc) noexcept;
void net_clear_flags(net_conn* nc) noexcept;

// Sockets.
// A connected TCP socket to host:port (through the proxy of p when it names one), or
// null with the reason in e.
os_socket sock_tcp_init(const char* host, int port, net_connect_params* p, errp* e) noexcept;
// A datagram socket connected to host:port, or null with the reason in e.
os_socket sock_udp_open(const char* host, int port, errp* e) noexcept;
int sock_shutdown(os_socket sock, int how) noexcept;  // 0 read, 1 write, 2 both; 0 or -1
int sock_close(os_socket sock) noexcept;              // both directions down, closed; 0
// Plain forwards of the platform's transfers.
int32_t sock_send(os_socket sock, const void* data, int32_t len) noexcept;
int32_t sock_recv(os_socket sock, void* buf, int32_t len) noexcept;
int32_t sock_usend(os_socket sock, const os_ipaddr* to, const void* data, int32_t len) noexcept;
int32_t sock_urecv(os_socket sock, os_ipaddr* from, void* buf, int32_t len) noexcept;

// The socket procedures of types 0 and 1 (and 2), with the waits and flags above.
int32_t net_sock_read(net_conn* nc, void* buf, int32_t len) noexcept;
int32_t net_sock_write(net_conn* nc, const void* data, int32_t len) noexcept;
// Installs the TLS procedures into nc.
void net_sock_update(net_conn* nc, net_read_proc rd, net_write_proc wr) noexcept;
// The connection's TLS procedure, else the process-wide one; neither set is fatal.
int32_t net_ssl_read_proc(net_conn* nc, void* buf, int32_t len) noexcept;
int32_t net_ssl_write_proc(net_conn* nc, const void* data, int32_t len) noexcept;
void net_ssl_set_procs(net_read_proc rd, net_write_proc wr) noexcept;

// Named-pipe transfers (types 3 and 4; any other type is a fatal assertion).
int32_t npipe_read(net_conn* nc, void* buf, int32_t len) noexcept;
int32_t npipe_write(net_conn* nc, const void* data, int32_t len) noexcept;

// A serial descriptor as the handle of a type-5 connection, and back.
inline void* net_serial_handle(int fd) noexcept {
    return reinterpret_cast<void*>(static_cast<intptr_t>(fd) + 1);
}
inline int net_serial_fd(const void* handle) noexcept {
    return static_cast<int>(reinterpret_cast<intptr_t>(handle) - 1);
}
