// Network connection layer: opening a connection from a URL, the TCP connect with its
// time-out and cancel, the sliced socket reads and writes, the memory loop-back, and the
// dispatch of read, write and close over the connection types.
#include "libnet/net_conn.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "libnet/net_log.h"
#include "libnet/net_proxy.h"
#include "libnet/sock_event.h"
#include "libpal/env/os_clock.h"
#include "libpal/memory/dbuf.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/network/os_name_pipe.h"
#include "libpal/network/os_serial.h"
#include "libpal/network/os_sockaddr.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"
#include "libpal/string/str_url.h"
#include "libpal/utils/var_chk.h"
#include "libvzcli/url_shown.h"
#include "tls_client/ssl_cli.h"

namespace {

// Memory loop-back record (type 6).
struct net_mem {
    dbuf buf;        // bytes written since the buffer was last emptied
    size_t rpos;     // read position
    size_t written;  // bytes written since the last read
};

// Process-wide TLS procs, used when a connection has no ssl_read or ssl_write of its own. Atomic,
// so that net_ssl_set_procs may store them while transfers on other threads load them.
std::atomic<net_read_proc> g_ssl_read_proc{nullptr};
std::atomic<net_write_proc> g_ssl_write_proc{nullptr};

// The slices cap a single wait on the socket, and so bound how long a raised stop or cancel goes
// unnoticed: about 300 ms in a read, for example.
constexpr int32_t kConnectSliceMs = 200;
constexpr int32_t kReadSliceMs = 300;
constexpr int32_t kWriteSliceMs = 500;
constexpr size_t kProxyTextMax = 255;  // "proxy" and "proxy_url" values

os_socket sock_of(const net_conn* nc) noexcept {
    return static_cast<os_socket>(nc->handle);
}

// A null record means the operation cannot be cancelled this way. The flag is looked at first, so
// the callback is not called once the flag is set. Callers pass their whole time-out as ms, not
// the time that is left.
bool cancel_raised(net_cancel* c, int32_t ms) noexcept {
    return c != nullptr &&
           (c->flag.load() != 0 || (c->check != nullptr && c->check(c->arg, ms) != 0));
}

uint64_t elapsed_since(uint64_t start) noexcept {
    return os_time_ms() - start;
}

// Time for the next wait: what is left of the time-out, held between 1 and max. With a time-out of
// 1000 and max 300, 100 ms spent gives 300 and 850 spent gives 150. The signed 64-bit difference
// lets an overrun go negative and end up as 1 instead of wrapping to a huge wait.
int32_t slice(int32_t timeout, uint64_t spent, int32_t max) noexcept {
    const int64_t left = static_cast<int64_t>(timeout) - static_cast<int64_t>(spent);
    return static_cast<int32_t>(std::clamp<int64_t>(left, 1, max));
}

// ---- memory loop-back ------------------------------------------------------------------

net_mem* mem_new() noexcept {
    auto* m = static_cast<net_mem*>(os_zalloc(sizeof(net_mem)));
    if (m == nullptr)
        return nullptr;
    // The record is handed out only with a working buffer; when the buffer fails, the record is
    // freed here, as nobody else knows of it yet.
    if (dbuf_init(&m->buf, 4096) != 0) {
        os_free(m);
        return nullptr;
    }
    return m;
}

// Hands out what is left from rpos and never waits. After a write of 10 bytes, reads of 6 give 6,
// then 4, then 0; the 0 means nothing left and is not an error.
int32_t mem_read(net_conn* nc, void* buf, int32_t len) noexcept {
    auto* m = static_cast<net_mem*>(nc->handle);
    m->written = 0;
    const size_t left = m->buf.len - m->rpos;
    const size_t n = std::min(static_cast<size_t>(len), left);
    // The copy is skipped for zero bytes because memcpy needs valid pointers even then.
    if (n > 0)
        memcpy(buf, m->buf.data + m->rpos, n);
    m->rpos += n;
    return static_cast<int32_t>(n);
}

int32_t mem_write(net_conn* nc, const void* data, int32_t len) noexcept {
    auto* m = static_cast<net_mem*>(nc->handle);
    // The clear drops unread bytes as well: write 10, read 6, write 3, and the next read finds
    // just the 3 new bytes. Writes with no read between them add up, since rpos is still 0.
    if (m->rpos != 0) {
        // Something was read since the last write: the next exchange starts afresh.
        dbuf_clear(&m->buf);
        m->rpos = 0;
    }
    if (dbuf_append(&m->buf, data, static_cast<size_t>(len)) != 0)
        return -1;
    m->written += static_cast<size_t>(len);
    return len;
}

void mem_free(net_conn* nc) noexcept {
    auto* m = static_cast<net_mem*>(nc->handle);
    // A second close finds a null handle and does nothing; net_read and net_write then answer -1
    // for this connection.
    if (m == nullptr)
        return;
    dbuf_free(&m->buf);
    os_free(m);
    nc->handle = nullptr;
}

// ---- standard streams ------------------------------------------------------------------

int32_t std_read(void* buf, int32_t len) noexcept {
    // One successful read ends the loop, even a short one, and 0 is the end of the input. Only a
    // read interrupted by a signal is tried again.
    for (;;) {
        const ssize_t r = ::read(STDIN_FILENO, buf, static_cast<size_t>(len));
        if (r >= 0)
            return static_cast<int32_t>(r);
        if (errno != EINTR)
            return -1;
    }
}

// Unlike std_read this goes on until the whole block is out, so the result is len or -1, never a
// partial count. After -1 some of the bytes may already have been written.
int32_t std_write(const void* data, int32_t len) noexcept {
    const auto* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < static_cast<size_t>(len)) {
        const ssize_t w = ::write(STDOUT_FILENO, p + done, static_cast<size_t>(len) - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return -1;
        done += static_cast<size_t>(w);
    }
    return len;
}

// ---- connect -------------------------------------------------------------------------

// The address's error: the OS number of a portable code and its message.
os_socket connect_fail(os_socket s, errp* e, int verr, const char* msg) noexcept {
    // Takes over the socket: it is closed here, and the null result lets callers leave with a
    // single return statement.
    errp_set(e, __FILE__, __LINE__, "sock_connect_imp", verr_2_posix(verr), "%s", msg);
    os_socket_exit(s);
    return nullptr;
}

// The error number comes in as an argument, taken from errno at the call, because the calls made
// here may change errno. The socket is closed here too and must not be used afterwards.
os_socket connect_fail_os(os_socket s, errp* e, int eno, const char* what,
                          const char* addr) noexcept {
    char text[256];
    errp_set_append(e, __FILE__, __LINE__, "sock_connect_imp", eno,
                    os_errno2str(eno, text, sizeof text), "%s %s", what, addr);
    os_socket_exit(s);
    return nullptr;
}

// Non-blocking connect with the time-out of p, in 200 ms slices that look at the cancel
// record between them.
os_socket sock_connect_imp(os_socket s, const os_ipaddr* addr, const net_connect_params* p,
                           errp* e) noexcept {
    // One start time serves the whole connect, so repeated rounds of the loops below cannot
    // stretch the time-out.
    const uint64_t start = os_time_ms();
    char text[OS_IPADDR_CSTR_MAXN + 32];
    os_ipaddr_cstr(addr, text, sizeof text);
    // Each round asks os_socket_connect for the state: 1 is connected, a negative value is a
    // failure, and anything else is still in progress, which leads to the wait below.
    for (;;) {
        errno = 0;
        const int rc = os_socket_connect(s, addr);
        if (rc == 1)
            return s;
        if (rc < 0)
            return connect_fail_os(s, e, errno, "connect", text);
        for (;;) {
            // A negative time-out would turn into a huge unsigned number; as 0 it fails as soon as
            // the connect is not complete at once. Time is checked before the cancel, so when both
            // apply the error is the time-out.
            if (elapsed_since(start) >= static_cast<uint64_t>(std::max(p->connect_timeout, 0)))
                return connect_fail(s, e, VERR_TIMEOUT, "connection timeout");
            if (cancel_raised(p->cancel, p->connect_timeout))
                return connect_fail(s, e, VERR_ABORTED, "connection aborted");
            errno = 0;
            // The slice is not shortened to the time left: with a time-out of 1000 and 990 ms
            // spent, the failure may come at about 1190 ms.
            const int w = os_sock_wait(s, OS_SOCK_WAIT_WRITE, kConnectSliceMs);
            if (w < 0) {
                // A refusal gets the portable code, so callers can tell it apart on any system;
                // other wait errors keep their OS number and text.
                if (errno == ECONNREFUSED)
                    return connect_fail(s, e, VERR_CONN_REFUSED, "connection refused");
                return connect_fail_os(s, e, errno, "connect", text);
            }
            if ((w & OS_SOCK_WAIT_WRITE) != 0)
                break;  // connect again: it reports the outcome
        }
    }
}

bool valid_port(int port) noexcept {
    return port > 0 && port <= 65535;
}

// Reads a proxy option of the URL: at most 255 characters, else refused (a name cut or
// dropped would silently connect directly).
int proxy_option(const char* url, const char* key, char* out, errp* e) noexcept {
    // Emptied first, so that a missing option returns 0 with an empty text, which net_open2 takes
    // as not given.
    out[0] = '\0';
    if (!url_has_query(url, key))
        return 0;
    url_get_query_str(url, key, "", out, URL_TEXT_SIZE);
    if (strlen(out) > kProxyTextMax) {
        ERRP_SET(e, VERR_PARAM, "%s longer than %zu characters", key, kProxyTextMax);
        out[0] = '\0';
        return -1;
    }
    return 0;
}

// The connection is changed only once the record exists; on failure its type and handle stay as
// they were.
int open_memory(net_conn* nc) noexcept {
    net_mem* m = mem_new();
    if (m == nullptr)
        return VERR_NO_MEMORY;
    nc->type = NET_MEM_TYPE;
    nc->handle = m;
    return 0;
}

}  // namespace

// ---- process set-up ----------------------------------------------------------------------

int net_init() noexcept {
    libssl_init();
    return 0;
}

int net_exit() noexcept {
    libssl_exit();
    sock_env_exit();
    return 0;
}

// ---- sockets -------------------------------------------------------------------------------

os_socket sock_tcp_init(const char* host, int port, net_connect_params* p, errp* e) noexcept {
    // Missing arguments give null without an entry in e, unlike the failures further down.
    if (host == nullptr || p == nullptr)
        return nullptr;
    // With a proxy the whole connect is handed over before the port check and the address lookup,
    // so the target's host name is not resolved by this function.
    if (p->proxy.type != VZ_PROXY_NONE)
        return proxy_tcp_connect(host, port, p, e);
    if (!valid_port(port)) {
        errp_set(e, __FILE__, __LINE__, "sock_tcp_connect", VERR_PARAM, "port %d out of range",
                 port);
        return nullptr;
    }
    os_ipaddr addr{};
    // This call reports failure with 0, the reverse of most functions in this layer.
    if (os_addrinfo_addr(host, &addr) == 0) {
        errp_set(e, __FILE__, __LINE__, "sock_tcp_connect", VERR_PARAM, "addrinfo_addr %s failed",
                 host);
        return nullptr;
    }
    os_ipaddr_port_set(&addr, static_cast<uint16_t>(port));
    errno = 0;
    os_socket s = os_socket_init(OS_SOCKET_TYPE_TCP, os_ipaddr_family(&addr));
    if (s == nullptr) {
        // Saved before os_errno2str runs, which could overwrite errno.
        const int eno = errno;
        char text[256];
        ERRP_SET_APPEND(e, eno, os_errno2str(eno, text, sizeof text), "os_socket_init error: ");
        return nullptr;
    }
    // A size of 0 leaves the system's own buffer sizes. The sizes are set before the connect
    // because TCP agrees on its window scaling in the handshake. A refused size is only logged and
    // the connect goes on.
    if (p->buf_size != 0) {
        if (os_socket_ctrl(s, OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE, p->buf_size) == 0)
            NET_LOG(LOG2_WARN, "OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE %d error\n", p->buf_size);
        if (os_socket_ctrl(s, OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE, p->buf_size) == 0)
            NET_LOG(LOG2_WARN, "OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE %d error\n", p->buf_size);
    }
    // Turns off the delay that TCP puts on small writes while earlier data is unacknowledged,
    // which would slow short request and reply exchanges.
    if (os_socket_ctrl(s, OS_SOCKET_CTRL_SET_TCP_NODELAY, 1) == 0)
        NET_LOG(LOG2_WARN, "OS_SOCKET_CTRL_SET_TCP_NODELAY error\n");
    // This path relies on the new socket being non-blocking, as the time-out and the cancel are
    // looked at between waits.
    if (p->blocking == 0)
        return sock_connect_imp(s, &addr, p, e);
    // One blocking connect; the socket goes back to non-blocking for the transfers.
    os_socket_ctrl(s, OS_SOCKET_CTRL_SET_BLOCK, 1);
    // On the blocking path neither connect_timeout nor the cancel record is looked at; how long
    // the connect may take is up to the system.
    errno = 0;
    if (os_socket_connect(s, &addr) != 1) {
        char text[OS_IPADDR_CSTR_MAXN + 32];
        return connect_fail_os(s, e, errno, "connect", os_ipaddr_cstr(&addr, text, sizeof text));
    }
    // net_sock_read and net_sock_write need this: on a blocking socket their recv or send could
    // hang past the time-out and would not see a stop.
    os_socket_ctrl(s, OS_SOCKET_CTRL_SET_BLOCK, 0);
    return s;
}

// Connecting a UDP socket sends nothing. It fixes the peer, so that plain sends go there and
// datagrams from other addresses are not delivered. Success therefore does not show that the peer
// exists.
os_socket sock_udp_open(const char* host, int port, errp* e) noexcept {
    if (host == nullptr || !valid_port(port)) {
        ERRP_SET(e, VERR_PARAM, "addrinfo_addr %s failed", host != nullptr ? host : "");
        return nullptr;
    }
    os_ipaddr addr{};
    if (os_addrinfo_addr(host, &addr) == 0) {
        ERRP_SET(e, VERR_PARAM, "addrinfo_addr %s failed", host);
        return nullptr;
    }
    os_ipaddr_port_set(&addr, static_cast<uint16_t>(port));
    errno = 0;
    os_socket s = os_socket_init(OS_SOCKET_TYPE_UDP, os_ipaddr_family(&addr));
    if (s == nullptr) {
        const int eno = errno;
        char text[256];
        ERRP_SET_APPEND(e, eno, os_errno2str(eno, text, sizeof text), "os_socket_init error: ");
        return nullptr;
    }
    errno = 0;
    if (os_socket_connect(s, &addr) != 1) {
        const int eno = errno;
        char text[256];
        char at[OS_IPADDR_CSTR_MAXN + 32];
        ERRP_SET_APPEND(e, eno, os_errno2str(eno, text, sizeof text), "connect %s ",
                        os_ipaddr_cstr(&addr, at, sizeof at));
        os_socket_exit(s);
        return nullptr;
    }
    return s;
}

// Turns the non-zero success of os_socket_kill into this layer's 0 for success and -1 for failure.
int sock_shutdown(os_socket sock, int how) noexcept {
    if (sock == nullptr)
        return -1;
    return os_socket_kill(sock, how) != 0 ? 0 : -1;
}

// A null socket counts as closed already, so net_close can be called on a connection whose open
// failed. The result of the shutdown is ignored, as the socket is released either way.
int sock_close(os_socket sock) noexcept {
    if (sock == nullptr)
        return 0;
    os_socket_kill(sock, 2);
    os_socket_exit(sock);
    return 0;
}

int32_t sock_send(os_socket sock, const void* data, int32_t len) noexcept {
    return os_socket_send(sock, data, len);
}

int32_t sock_recv(os_socket sock, void* buf, int32_t len) noexcept {
    return os_socket_recv(sock, buf, len);
}

int32_t sock_usend(os_socket sock, const os_ipaddr* to, const void* data, int32_t len) noexcept {
    return os_socket_usend(sock, to, data, len);
}

int32_t sock_urecv(os_socket sock, os_ipaddr* from, void* buf, int32_t len) noexcept {
    return os_socket_urecv(sock, from, buf, len);
}

// ---- socket transfers ----------------------------------------------------------------------

int32_t net_sock_read(net_conn* nc, void* buf, int32_t len) noexcept {
    // The time-out covers the whole call, not each recv. With a time-out of 1000 and 400 bytes
    // arriving at 900 ms, a read of 4096 returns 400 at about 1000 ms. A result below len is thus
    // no error; -1 stands for a lost connection, a socket error or a cancel.
    const uint64_t start = os_time_ms();
    if (nc->type == NET_STD_TYPE)
        return std_read(buf, len);
    // The call that notices the close returns what it had; the reads after it end here with -1
    // until net_clear_flags.
    if (nc->disconnected != 0) {
        NET_LOG(LOG2_VERB, "_disconnect!!\n");
        return -1;
    }
    if (len <= 0)
        return 0;
    auto* p = static_cast<char*>(buf);
    int32_t got = 0;
    while (got < len) {
        // Cleared because a result of 0 is judged by errno below, and a stale value would make a
        // closed peer look like a would-block.
        errno = 0;
        const int32_t r = os_socket_recv(sock_of(nc), p + got, len - got);
        if (r > 0) {
            got += r;
            continue;
        }
        // A socket error gives -1 even when earlier rounds of this call received bytes; their
        // count is not reported.
        if (r < 0) {
            const int eno = errno;
            NET_LOG(LOG2_DBG, "socket_recv error [%d] [%s]\n", eno, os_errno_str(eno));
            return -1;
        }
        if (errno == 0) {
            // recv gave 0 without a would-block or interruption: the peer closed.
            nc->disconnected = 1;
            return got;
        }
        for (;;) {
            // Looked at before each wait but not between successful recvs, so data that is already
            // there is still taken after a stop.
            if (nc->stop.load() != 0 || cancel_raised(nc->cancel, nc->timeout)) {
                os_errno_set_verr(VERR_CANCELLED);
                return -1;
            }
            const uint64_t spent = elapsed_since(start);
            // A time-out of 0, or a negative one, means no waiting: the call returns what recv had
            // ready, perhaps 0 bytes.
            if (spent >= static_cast<uint64_t>(std::max(nc->timeout, 0)))
                return got;
            errno = 0;
            const int w = os_sock_wait(sock_of(nc), OS_SOCK_WAIT_READ,
                                       slice(nc->timeout, spent, kReadSliceMs));
            if (w < 0) {
                const int eno = errno;
                NET_LOG(LOG2_DBG, "socket_wait error [%d] [%s]\n", eno, os_errno_str(eno));
                // A failed wait ends the read like a time-out, with the bytes so far, whereas
                // net_sock_write returns -1 in that case.
                return got;
            }
            if (w > 0)
                break;
        }
    }
    return len;
}

int32_t net_sock_write(net_conn* nc, const void* data, int32_t len) noexcept {
    // Sends the whole block unless the time-out for the call runs out first. The count may then be
    // anything from 0 to below len, so callers must compare it with len and not just test for -1.
    const uint64_t start = os_time_ms();
    if (nc->type == NET_STD_TYPE)
        return std_write(data, len);
    if (nc->disconnected != 0) {
        NET_LOG(LOG2_DBG, "_disconnect!!\n");
        return -1;
    }
    if (len <= 0)
        return 0;
    const auto* p = static_cast<const char*>(data);
    const int fd = os_socket_fd(sock_of(nc));
    int32_t done = 0;
    // True when the last wait reported the socket writable and nothing has been sent since; it
    // decides below whether a send of 0 bytes means a lost connection.
    bool was_writable = false;
    while (done < len) {
        errno = 0;
        // MSG_NOSIGNAL: a peer that has gone gives EPIPE here, never a SIGPIPE that would
        // stop the whole copy.
        const ssize_t w = ::send(fd, p + done, static_cast<size_t>(len - done), MSG_NOSIGNAL);
        if (w > 0) {
            done += static_cast<int32_t>(w);
            was_writable = false;
            continue;
        }
        // Would-block and interruption are not failures: they go on to the stop and time checks
        // and the wait, and the send is then repeated from the same offset.
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            const int eno = errno;
            NET_LOG(LOG2_DBG, "socket_send error [%d] [%s]\n", eno, os_errno_str(eno));
            return -1;
        }
        const int eno = w == 0 ? errno : 0;
        // One send of 0 bytes without an error only leads to a wait. If the socket is then
        // writable and the send still gives 0, the connection counts as lost and later transfers
        // return -1.
        if (was_writable && w == 0 && eno == 0) {
            nc->disconnected = 1;
            return done;
        }
        // Writes look at nc->stop but not at the cancel record, which reads and connects do
        // consult.
        if (nc->stop.load() != 0) {
            os_errno_set_verr(VERR_CANCELLED);
            return -1;
        }
        const uint64_t spent = elapsed_since(start);
        if (spent >= static_cast<uint64_t>(std::max(nc->timeout, 0))) {
            NET_LOG(LOG2_DBG, "write timeout\n");
            return done;
        }
        errno = 0;
        const int r =
            os_sock_wait(sock_of(nc), OS_SOCK_WAIT_WRITE, slice(nc->timeout, spent, kWriteSliceMs));
        if (r < 0) {
            const int weno = errno;
            NET_LOG(LOG2_DBG, "socket_wait error [%d] [%s]\n", weno, os_errno_str(weno));
            return -1;
        }
        // After a slice that ran out this is false again, so a send of 0 bytes next is not taken
        // for a lost connection.
        was_writable = r > 0;
    }
    return len;
}

// Procs set here take precedence over the process-wide ones for this connection; null puts it back
// on those. net_close resets both.
void net_sock_update(net_conn* nc, net_read_proc rd, net_write_proc wr) noexcept {
    if (nc == nullptr)
        return;
    nc->ssl_read = rd;
    nc->ssl_write = wr;
}

// Must run before the first TLS transfer of a connection without its own procs, as a null proc
// fails the fatal checks below. The two stores are separate, so a change during transfers may
// briefly pair an old proc with a new one.
void net_ssl_set_procs(net_read_proc rd, net_write_proc wr) noexcept {
    g_ssl_read_proc.store(rd);
    g_ssl_write_proc.store(wr);
}

int32_t net_ssl_read_proc(net_conn* nc, void* buf, int32_t len) noexcept {
    if (nc->ssl_read != nullptr)
        return nc->ssl_read(nc, buf, len);
    // Loaded once into a local, so that the pointer checked is also the one called.
    const net_read_proc rd = g_ssl_read_proc.load();
    NET_CHECK_FATAL(rd != nullptr, "g_ssl_read_proc!=NULL");
    return rd(nc, buf, len);
}

int32_t net_ssl_write_proc(net_conn* nc, const void* data, int32_t len) noexcept {
    if (nc->ssl_write != nullptr)
        return nc->ssl_write(nc, data, len);
    const net_write_proc wr = g_ssl_write_proc.load();
    NET_CHECK_FATAL(wr != nullptr, "g_ssl_write_proc!=NULL");
    return wr(nc, data, len);
}

// ---- named pipes and serial ports -----------------------------------------------------------

int32_t npipe_read(net_conn* nc, void* buf, int32_t len) noexcept {
    if (nc->type == NET_PIPE_SRV_TYPE) {
        auto* srv = static_cast<os_name_pipe_srv*>(nc->handle);
        if (os_name_pipe_srv_get(srv) != 0)
            return -1;
        const ssize_t r = os_name_pipe_srv_read(srv, buf, static_cast<size_t>(len), nc->timeout);
        // A read error on the server side is logged and returned as 0, so the caller sees no data
        // rather than a failure; -1 comes only from the check before it.
        if (r < 0) {
            NET_LOG(LOG2_ERR | LOG2_F_ERRNO, "os_name_pipe_srv_read error: ");
            return 0;
        }
        return static_cast<int32_t>(r);
    }
    // nc->timeout reaches only the server's read: the client's read and both writes of a pipe are
    // called without a time-out.
    NET_CHECK_FATAL(nc->type == NET_PIPE_CLI_TYPE, "nc->type == NET_PIPE_CLI_TYPE");
    return static_cast<int32_t>(os_name_pipe_cli_read(static_cast<os_name_pipe_cli*>(nc->handle),
                                                      buf, static_cast<size_t>(len)));
}

int32_t npipe_write(net_conn* nc, const void* data, int32_t len) noexcept {
    if (nc->type == NET_PIPE_SRV_TYPE)
        return static_cast<int32_t>(os_name_pipe_srv_write(
            static_cast<os_name_pipe_srv*>(nc->handle), data, static_cast<size_t>(len)));
    NET_CHECK_FATAL(nc->type == NET_PIPE_CLI_TYPE, "nc->type == NET_PIPE_CLI_TYPE");
    return static_cast<int32_t>(os_name_pipe_cli_write(static_cast<os_name_pipe_cli*>(nc->handle),
                                                       data, static_cast<size_t>(len)));
}

// ---- dispatch -----------------------------------------------------------------------------

int32_t net_read(net_conn* nc, void* buf, int32_t len) noexcept {
    // A length of 0 is allowed through and answered by the type's own read, whereas net_write
    // answers it itself.
    if (nc == nullptr || buf == nullptr || len < 0)
        return -1;
    switch (nc->type) {
        case NET_TCP_TYPE:
        case NET_TCP2_TYPE:
            if (nc->handle == nullptr)
                return -1;
            // net_open2 sets nc->ssl only after the handshake has succeeded, so until then
            // transfers on this connection use the plain socket.
            return nc->ssl != nullptr ? net_ssl_read_proc(nc, buf, len)
                                      : net_sock_read(nc, buf, len);
        case NET_STD_TYPE:
            return std_read(buf, len);
        case NET_PIPE_SRV_TYPE:
        case NET_PIPE_CLI_TYPE:
            return npipe_read(nc, buf, len);
        case NET_SERIAL_TYPE:
            return static_cast<int32_t>(os_serial_read(net_serial_fd(nc->handle), buf,
                                                       static_cast<size_t>(len), nc->timeout));
        case NET_MEM_TYPE:
            return nc->handle != nullptr ? mem_read(nc, buf, len) : -1;
        default:
            return -1;
    }
}

int32_t net_write(net_conn* nc, const void* data, int32_t len) noexcept {
    if (nc == nullptr || data == nullptr || len < 0)
        return -1;
    // Answered before the type and handle are looked at, so an empty write succeeds even on a
    // closed connection.
    if (len == 0)
        return 0;
    switch (nc->type) {
        case NET_TCP_TYPE:
        case NET_TCP2_TYPE:
            if (nc->handle == nullptr)
                return -1;
            return nc->ssl != nullptr ? net_ssl_write_proc(nc, data, len)
                                      : net_sock_write(nc, data, len);
        case NET_STD_TYPE:
            return std_write(data, len);
        case NET_PIPE_SRV_TYPE:
        case NET_PIPE_CLI_TYPE:
            return npipe_write(nc, data, len);
        case NET_SERIAL_TYPE:
            return static_cast<int32_t>(
                os_serial_write(net_serial_fd(nc->handle), data, static_cast<size_t>(len)));
        case NET_MEM_TYPE:
            return nc->handle != nullptr ? mem_write(nc, data, len) : -1;
        default:
            return -1;
    }
}

// Resets only what belongs to the last use of the connection; the time-out and the caller's cancel
// record stay in force.
void net_clear_flags(net_conn* nc) noexcept {
    if (nc == nullptr)
        return;
    nc->disconnected = 0;
    nc->stop.store(0);
}

int net_close(net_conn* nc) noexcept {
    if (nc == nullptr)
        return -1;
    // Done first because a set disconnected flag would make net_sock_write turn away anything the
    // TLS close still sends through it.
    net_clear_flags(nc);
    switch (nc->type) {
        case NET_TCP_TYPE:
        case NET_TCP2_TYPE:
            // The TLS session goes before the socket, since it was set up on this connection and
            // may still need the handle.
            if (nc->ssl != nullptr) {
                ssl_cli_close(static_cast<ssl_session*>(nc->ssl));
                nc->ssl = nullptr;
            }
            // Dropped so that a reuse of this connection does not run through the procs of the old
            // session.
            nc->ssl_read = nullptr;
            nc->ssl_write = nullptr;
            sock_close(sock_of(nc));
            nc->handle = nullptr;
            return 0;
        // Standard streams and pipes are left open and the handle is kept; ending them is up to
        // whoever set them up.
        case NET_STD_TYPE:
        case NET_PIPE_SRV_TYPE:
        case NET_PIPE_CLI_TYPE:
            return 0;
        case NET_MEM_TYPE:
            mem_free(nc);
            return 0;
        // Serial connections end here too: nothing is released and the result is -1.
        default:
            return -1;
    }
}

// ---- open -------------------------------------------------------------------------------

namespace {

// The texts of an open, on the heap: the open runs on the copy engine's thread (256 KiB
// of stack by default) and stays on the stack below the proxy handshakes and the TLS
// handshake. Wiped when freed (the proxy texts may hold a password).
struct open_texts {
    char shown[URL_TEXT_SIZE];
    char storage[URL_STORAGE_SIZE];
    char proxy_name[URL_TEXT_SIZE];
    // The "proxy_url" option as it stands in the URL; its decoded text goes to proxy_url.
    char proxy_b64[URL_TEXT_SIZE];
    char proxy_url[URL_TEXT_SIZE];
};
struct open_texts_free {
    void operator()(open_texts* t) const noexcept {
        // A plain memset just before the delete could be dropped by the compiler as a dead store;
        // explicit_bzero is not.
        explicit_bzero(t, sizeof *t);
        delete t;
    }
};

}  // namespace

// Returns 0 on success and otherwise -1 or an error code, so callers should test for non-zero.
// Some failures are only logged and leave e unset. An open has up to two rounds of TCP connect and
// TLS handshake.
int net_open2(net_conn* nc, const char* url, errp* e) noexcept {
    NET_CHECK_FATAL(e != nullptr, "errp!=NULL");
    if (nc == nullptr || url == nullptr)
        return -1;
    // The texts start uninitialised. The pointer's deleter wipes and frees them on every return
    // below.
    const std::unique_ptr<open_texts, open_texts_free> t(new (std::nothrow) open_texts);
    if (t == nullptr) {
        ERRP_SET(e, VERR_NO_MEMORY, "Memory allocation failed.");
        return -1;
    }
    char* shown = t->shown;
    char* storage = t->storage;
    char* proxy_name = t->proxy_name;
    char* proxy_b64 = t->proxy_b64;
    char* proxy_url = t->proxy_url;
    str_url u{};
    if (url_parse(&u, storage, url) != 0) {
        NET_LOG(LOG2_ERR, "url [%s] syntax error\n", url_shown(url, shown));
        return -1;
    }
    // The memory loop-back leaves before the options are read, so time-outs and proxy settings in
    // such a URL have no effect.
    if (strcmp(u.protocol, "net") == 0 && strcmp(u.host, "mem") == 0)
        return open_memory(nc);

    // The URL gives both time-outs in seconds; they are multiplied by 1000 below, as the
    // connection layer counts in milliseconds.
    const int connect_timeout =
        var_int_check(url_get_query_int(url, "connect_timeout", NET_CONNECT_TIMEOUT_DEF),
                      "connect_timeout", 1, NET_TIMEOUT_MAX, NET_CONNECT_TIMEOUT_DEF);
    const int read_timeout =
        var_int_check(url_get_query_int(url, "read_timeout", NET_READ_TIMEOUT_DEF), "read_timeout",
                      1, NET_TIMEOUT_MAX, NET_READ_TIMEOUT_DEF);
    // Needed because conf_proxy_get receives this text even when the URL has no proxy_url option.
    proxy_url[0] = '\0';
    if (proxy_option(url, "proxy", proxy_name, e) != 0 ||
        proxy_option(url, "proxy_url", proxy_b64, e) != 0)
        return VERR_PARAM;
    if (proxy_b64[0] != '\0') {
        // One byte less than the buffer, which leaves room for the zero byte stored at n.
        const int n = str_base64_decode(proxy_b64, proxy_url, URL_TEXT_SIZE - 1);
        if (n < 0) {
            ERRP_SET(e, VERR_PARAM, "proxy_url is not base64");
            return VERR_PARAM;
        }
        proxy_url[n] = '\0';
    }
    // A time-out the caller set before the open wins over the URL; 0 stands for not set. The
    // option read_timeout=30 gives 30000, and net_sock_write uses the same value.
    if (nc->timeout == 0)
        nc->timeout = read_timeout * 1000;
    if (url_is_net(&u) == 0) {
        NET_LOG(LOG2_ERR, "unkouwn protocol [%s]\n", u.protocol);
        return -1;
    }

    net_connect_params params{};
    params.connect_timeout = connect_timeout * 1000;
    // Lets the caller's cancel record also end the TCP connect, not just later reads.
    params.cancel = nc->cancel;
    const int prc = conf_proxy_get(proxy_url, proxy_name, &params.proxy, e);
    // Wiped as soon as the proxy settings are taken from it, so no later step holds the text. The
    // password in params lives on the stack, out of reach of the deleter, hence the separate wipes
    // on each way out from here.
    str_wipe(proxy_url);
    if (prc < 0) {
        NET_LOG(LOG2_ERR, "conf_proxy_get [%s] error: %s", proxy_name, errp_msg(e));
        str_wipe(params.proxy.pwd);
        return prc;
    }
    const int port = url_get_port(&u);
    if (port == 0) {
        NET_LOG(LOG2_ERR, "needs to specify the port");
        str_wipe(params.proxy.pwd);
        return -1;
    }

    int rc = -1;
    // The second attempt is made only when the first TLS handshake ended with SSL_ERR_CONN_EOF; a
    // failed TCP connect or any other handshake error ends the loop with rc still -1.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Type and handle are set before the handshake, because transfers made through this
        // connection are dispatched on them.
        nc->type = NET_TCP_TYPE;
        nc->handle = sock_tcp_init(u.host, port, &params, e);
        if (nc->handle == nullptr) {
            NET_LOG(LOG2_DBG, "tcp_connect %s error: %s\n", url_shown(url, shown), errp_msg(e));
            break;
        }
        if (url_is_tls(&u) == 0) {
            rc = 0;
            break;
        }
        int herr = 0;
        // The handshake is given the full connect time-out, not what the TCP connect left of it,
        // so an open can take longer than connect_timeout.
        ssl_session* s =
            ssl_cli_connect2(nullptr, nc, u.host, "RC4-SHA", params.connect_timeout, &herr);
        if (s != nullptr) {
            nc->ssl = s;
            rc = 0;
            break;
        }
        NET_LOG(LOG2_DBG, "ssl_cli_connect failed\n");
        // When the second attempt succeeds, e may still hold this text from the first; the return
        // value decides, not e.
        ERRP_SET(e, VERR_GENERAL, "tls handshake with %s failed", u.host);
        sock_close(sock_of(nc));
        nc->handle = nullptr;
        if (herr != SSL_ERR_CONN_EOF || attempt != 0)
            break;
        NET_LOG(LOG2_DBG, "ssl_cli_connect aggin ...\n");
        // The first handshake may have left disconnected set, which would fail the first transfer
        // on the new socket.
        net_clear_flags(nc);
    }
    str_wipe(params.proxy.pwd);
    return rc;
}

// The time-out is cut to whole seconds: 2500 becomes connect_timeout=2, and anything under 1000
// becomes 0, below the lower bound of 1 that net_open2 passes to its check. It replaces the URL's
// own value in a copy, so the caller's text is not changed.
int net_open_timeout(net_conn* nc, const char* url, int32_t ms) noexcept {
    if (url == nullptr)
        return -1;
    char copy[URL_TEXT_SIZE];
    if (str_safecopy(copy, sizeof copy, url) != 0)
        return -1;
    if (url_set_query_int(copy, "connect_timeout", ms / 1000, URL_QUERY_SET_ALWAYS) != 0)
        return -1;
    // The error record is local, so the caller gets just the result code; the details are lost
    // except for what net_open2 logs.
    errp e{};
    return net_open2(nc, copy, &e);
}
