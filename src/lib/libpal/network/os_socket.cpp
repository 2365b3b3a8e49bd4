// Sockets: handles, creation and pairs, option controls, connections, transfers (plain,
// datagram, buffer lists), the single-socket wait with its full-transfer loops, and the
// connected UDP channel of the network log.
#include "libpal/network/os_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstring>

#include "libpal/comm/pal_log.h"
#include "libpal/network/os_sockaddr.h"
#include "libpal/os/os_handle.h"
#include "libpal/string/str_safe.h"

// Wraps Linux sockets in opaque handles: a call turns the handle into its descriptor, makes the
// system call and reduces the outcome to a few result values. Sockets from init, pair and accept
// start non-blocking, so a connect or transfer that cannot go on gives 0 and the caller waits
// before trying again; the full-transfer loops do this themselves. Addresses pass through
// os_sockaddr_save and os_sockaddr_load. Call os_socket_init_env before writing to streams, as the
// sends pass no flag against SIGPIPE. The UDP channel uses a blocking socket, connected once at
// open.
int os_socket_fd(os_socket sock) noexcept {
    return os_handle_to_fd(reinterpret_cast<os_handle_t>(sock));
}

os_socket os_socket_from_fd(int fd) noexcept {
    return reinterpret_cast<os_socket>(os_fd_to_handle(fd));
}

namespace {

// Kind and protocol of a type code; -1 for a part outside the table.
struct sock_proto {
    int kind;
    int proto;
};

// A type code has two parts: the value over 256 gives the kind, the low byte the protocol. For
// 0x101, 257 / 256 = 1 gives SOCK_STREAM and the low byte 1 gives TCP.
int kind_of_class(int type) noexcept {
    switch (type / 256) {
        case 1:
            return SOCK_STREAM;
        case 2:
            return SOCK_DGRAM;
        case 3:
            return SOCK_RAW;
        default:
            return -1;
    }
}

sock_proto os_socket_proto(int type, int family) noexcept {
    sock_proto r{kind_of_class(type), -1};
    // Local sockets have no protocol choice, so the low byte is ignored and 0 is used. With an
    // unknown kind this branch is skipped and kind stays -1.
    if (family == OS_IPADDR_FAMILY_UNIX && r.kind >= 0) {
        r.proto = 0;
        return r;
    }
    switch (type & 0xff) {
        case 1:
            r.proto = IPPROTO_TCP;
            break;
        case 2:
            r.proto = IPPROTO_UDP;
            break;
        case 3:
            // ICMP has a different protocol number for each IP version, so the family must be one
            // of the two before the choice below can be made.
            PAL_CHECK_FATAL(family == OS_IPADDR_FAMILY_IPV4 || family == OS_IPADDR_FAMILY_IPV6,
                            "0");
            r.proto = family == OS_IPADDR_FAMILY_IPV4 ? int{IPPROTO_ICMP} : int{IPPROTO_ICMPV6};
            break;
        default:
            break;
    }
    return r;
}

// errno from setsockopt is left in place on failure, which the callers that log with LOG2_F_ERRNO
// rely on.
int set_int_opt(int fd, int level, int name, int value) noexcept {
    return setsockopt(fd, level, name, &value, sizeof value) == 0 ? 1 : 0;
}

// Reads an integer option at its real width; 1, or 0 with *out 0.
int get_int_opt(int fd, int level, int name, int* out) noexcept {
    int value = 0;
    socklen_t len = sizeof value;
    if (getsockopt(fd, level, name, &value, &len) != 0 || len != sizeof value) {
        *out = 0;
        return 0;
    }
    *out = value;
    return 1;
}

int set_blocking(int fd, bool blocking) noexcept {
    // The current flags are read first so that O_NONBLOCK alone changes and the other status flags
    // survive.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        return 0;
    const int want = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    // The condition groups as (want == flags || fcntl succeeded) ? 1 : 0, so a socket already in
    // the wanted mode needs no second system call.
    return want == flags || fcntl(fd, F_SETFL, want) == 0 ? 1 : 0;
}

// Transfer results: the count, 0 for would-block and interruption, -1 otherwise.
int32_t transfer_result(ssize_t r) noexcept {
    // A count of 0 passes through as well, so a 0 result can mean end of stream, an empty
    // datagram, or nothing to move yet. Callers that must tell these apart need a wait, as
    // move_all does.
    if (r >= 0)
        return static_cast<int32_t>(r);
    // errno must still be the one from the transfer, so nothing that can change it may run between
    // a failed call and this one.
    return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
}

// Once va_arg has run here, the caller's own ap is indeterminate. That is fine as long as each
// control code reads a single argument; a code with two would have to read both in one function.
int32_t ctrl_i32(va_list ap) noexcept {
    return va_arg(ap, int32_t);
}

// The code decides which argument type is read, and the compiler cannot check the caller: a wrong
// type is undefined behaviour. The on/off getters write one byte through uint8_t*, the buffer size
// getters four through int32_t*.
int ctrl(int fd, int code, va_list ap) noexcept {
    switch (code) {
        case OS_SOCKET_CTRL_SET_BLOCK:
            return set_blocking(fd, va_arg(ap, int) != 0);
        case OS_SOCKET_CTRL_GET_BLOCK: {
            auto* pis_block = va_arg(ap, uint8_t*);
            if (!PAL_CHECK(pis_block != nullptr, "pis_block"))
                return 0;
            // If the flags cannot be read, *pis_block keeps its old value; the other getters write
            // 0 on failure.
            const int flags = fcntl(fd, F_GETFL);
            if (flags < 0)
                return 0;
            *pis_block = (flags & O_NONBLOCK) ? 0 : 1;
            return 1;
        }
        case OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE:
            // Linux doubles the requested size for its own bookkeeping, so a set of 65536, if
            // within the system limit, reads back as 131072.
            return set_int_opt(fd, SOL_SOCKET, SO_RCVBUF, ctrl_i32(ap));
        case OS_SOCKET_CTRL_GET_RECV_BUFF_SIZE:
        case OS_SOCKET_CTRL_GET_SEND_BUFF_SIZE: {
            auto* pbuff_size = va_arg(ap, int32_t*);
            if (!PAL_CHECK(pbuff_size != nullptr, "pbuff_size"))
                return 0;
            int v = 0;
            // Both getters share this path and differ just in the option name. v is 0 after a
            // failure, so the caller's variable is set either way.
            const int ok =
                get_int_opt(fd, SOL_SOCKET,
                            code == OS_SOCKET_CTRL_GET_RECV_BUFF_SIZE ? SO_RCVBUF : SO_SNDBUF, &v);
            *pbuff_size = v;
            return ok;
        }
        case OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE:
            return set_int_opt(fd, SOL_SOCKET, SO_SNDBUF, ctrl_i32(ap));
        case OS_SOCKET_CTRL_SET_TCP_NODELAY:
            return set_int_opt(fd, IPPROTO_TCP, TCP_NODELAY, va_arg(ap, int));
        case OS_SOCKET_CTRL_GET_TCP_NODELAY: {
            auto* penable = va_arg(ap, uint8_t*);
            if (!PAL_CHECK(penable != nullptr, "penable"))
                return 0;
            int v = 0;
            const int ok = get_int_opt(fd, IPPROTO_TCP, TCP_NODELAY, &v);
            *penable = static_cast<uint8_t>(v & 0xff);
            return ok;
        }
        case OS_SOCKET_CTRL_SET_TCP_KEEPINTVL:
            // The interval is in seconds. This and the idle time and probe count below matter only
            // while SO_KEEPALIVE is on.
            return set_int_opt(fd, IPPROTO_TCP, TCP_KEEPINTVL, ctrl_i32(ap));
        case OS_SOCKET_CTRL_SET_KEEPALIVE:
            return set_int_opt(fd, SOL_SOCKET, SO_KEEPALIVE, va_arg(ap, int));
        case OS_SOCKET_CTRL_SET_SOCKOPT_4000:
            // No socket-level option has this number on Linux: the system refuses it.
            return set_int_opt(fd, SOL_SOCKET, 0x4000, ctrl_i32(ap));
        case OS_SOCKET_CTRL_SET_TCP_KEEPIDLE:
            return set_int_opt(fd, IPPROTO_TCP, TCP_KEEPIDLE, ctrl_i32(ap));
        case OS_SOCKET_CTRL_SET_TCP_KEEPCNT:
            return set_int_opt(fd, IPPROTO_TCP, TCP_KEEPCNT, ctrl_i32(ap));
        case OS_SOCKET_CTRL_ADD_MEMBERSHIP: {
            const char* group = va_arg(ap, const char*);
            ip_mreq mreq{};
            // The group must be IPv4 text, since inet_aton reads no other form. The null test has
            // to come first.
            if (group == nullptr || inet_aton(group, &mreq.imr_multiaddr) == 0)
                return 0;
            // The wildcard interface leaves it to the system to choose the one on which the group
            // is joined.
            mreq.imr_interface.s_addr = htonl(INADDR_ANY);
            return setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) == 0 ? 1 : 0;
        }
        default:
            PAL_ERR("unknown socket ctrl: %lu\n", static_cast<unsigned long>(code));
            return 0;
    }
}

sockaddr* as_sockaddr(sockaddr_storage* ss) noexcept {
    return reinterpret_cast<sockaddr*>(ss);
}

// The address of getsockname or getpeername into addr (optional).
int name_of(os_socket sock, os_ipaddr* addr, bool peer) noexcept {
    if (!PAL_CHECK(sock != nullptr, "sock"))
        return 0;
    // Zeroed because os_sockaddr_save copies the full structure of the family, while the system
    // may fill in less, as for a short local path.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const int fd = os_socket_fd(sock);
    const int r =
        peer ? getpeername(fd, as_sockaddr(&ss), &len) : getsockname(fd, as_sockaddr(&ss), &len);
    if (r != 0)
        return 0;
    // Without addr the call still tells whether the socket has such a name, for example whether it
    // has a peer.
    if (addr != nullptr)
        os_sockaddr_save(addr, as_sockaddr(&ss));
    return 1;
}

}  // namespace

// ---- process and creation ----

int os_socket_init_env() noexcept {
    // The setting holds for the whole process. With SIGPIPE ignored, writing to a closed stream
    // fails with EPIPE and comes back as -1 instead of ending the process. os_socket_sendv needs
    // this above all, because writev has no flags argument that could suppress the signal.
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    return sigaction(SIGPIPE, &sa, nullptr) == 0 ? 1 : 0;
}

os_socket os_socket_init(int type, int family) noexcept {
    if (!PAL_CHECK(type != 0, "type"))
        return nullptr;
    const sock_proto t = os_socket_proto(type, family);
    // AF_INET is the fallback for a family that is neither IPv6 nor local, an unset one included,
    // and also for a local family with an unknown kind.
    const int domain = family == OS_IPADDR_FAMILY_UNIX && t.kind >= 0 ? AF_UNIX
                       : family == OS_IPADDR_FAMILY_IPV6              ? AF_INET6
                                                                      : AF_INET;
    PAL_CHECK(t.kind >= 0 && t.proto >= 0, "t >= 0 && p >= 0");
    // An invalid kind or protocol is handed on as it is: the system refuses it.
    const int fd = socket(domain, t.kind >= 0 ? t.kind | SOCK_NONBLOCK : t.kind, t.proto);
    if (!PAL_CHECK(fd >= 0, "fd >= 0"))
        return nullptr;
    return os_socket_from_fd(fd);
}

// Only the kind part of type counts here: 0x101 and 0x102 both give a stream pair, as local
// sockets use protocol 0. Both ends are non-blocking and each must be closed with os_socket_exit.
// On failure pair is left as it was.
int os_socket_pair(int type, os_socket pair[2]) noexcept {
    if (!PAL_CHECK(type != 0 && pair != nullptr, "type && pair"))
        return 0;
    const int kind = kind_of_class(type);
    if (!PAL_CHECK(kind >= 0, "t >= 0"))
        return 0;
    int fds[2];
    if (socketpair(AF_UNIX, kind | SOCK_NONBLOCK, 0, fds) != 0)
        return 0;
    pair[0] = os_socket_from_fd(fds[0]);
    pair[1] = os_socket_from_fd(fds[1]);
    return 1;
}

// The argument after code must have the type that ctrl reads for that code. The result is held in
// r so that va_end runs before the return.
int os_socket_ctrl(os_socket sock, int code, ...) noexcept {
    if (!PAL_CHECK(sock != nullptr, "sock"))
        return 0;
    va_list ap;
    va_start(ap, code);
    const int r = ctrl(os_socket_fd(sock), code, ap);
    va_end(ap);
    return r;
}

// ---- connections ----

int os_socket_connect(os_socket sock, const os_ipaddr* addr) noexcept {
    if (!PAL_CHECK(sock != nullptr && addr != nullptr, "sock && addr"))
        return -1;
    // An empty address stands for the wildcard, which suits a bind but names no peer, so
    // connecting refuses it while os_socket_bind lets it through.
    if (!PAL_CHECK(!os_ipaddr_is_empty(addr), "!os_ipaddr_is_empty(addr)"))
        return -1;
    sockaddr_storage ss;
    const int len = os_sockaddr_load(&ss, addr);
    if (len == 0)
        return -1;
    // The socket is normally non-blocking, so a TCP connect mostly ends in EINPROGRESS. The caller
    // then waits for write readiness, and a refused connection shows up as the pending error that
    // os_socket_wait_impl reads.
    if (connect(os_socket_fd(sock), as_sockaddr(&ss), static_cast<socklen_t>(len)) == 0)
        return 1;
    switch (errno) {
        // Calling again on a socket whose connection has since come up counts as success.
        case EISCONN:
            return 1;
        case EINPROGRESS:
        // An interrupted connect carries on in the background, so it is reported like one in
        // progress.
        case EINTR:
        case EAGAIN:
            return 0;
        default:
            return -1;
    }
}

// Call this before os_socket_bind, since the options are looked at when the address is bound. A
// refused option is logged and nothing more: the bind will show whether it mattered.
void os_socket_reuse_addr_port(os_socket sock) noexcept {
    if (!PAL_CHECK(sock != nullptr, "sock"))
        return;
    const int fd = os_socket_fd(sock);
    if (!set_int_opt(fd, SOL_SOCKET, SO_REUSEADDR, 1))
        PAL_LOG(LOG2_DBG | LOG2_F_ERRNO, "reuseaddr: error: ");
    if (!set_int_opt(fd, SOL_SOCKET, SO_REUSEPORT, 1))
        PAL_LOG(LOG2_DBG | LOG2_F_ERRNO, "reuseport: error: ");
}

int os_socket_bind(os_socket sock, const os_ipaddr* addr) noexcept {
    if (!PAL_CHECK(sock != nullptr && addr != nullptr, "sock && addr"))
        return 0;
    sockaddr_storage ss;
    const int len = os_sockaddr_load(&ss, addr);
    if (len == 0)
        return 0;
    const int fd = os_socket_fd(sock);
    // An IPv6 wildcard socket would otherwise take IPv4 traffic too and clash with an IPv4 socket
    // on the same port. The option must be set before bind, as Linux refuses it afterwards.
    if (addr->family == OS_IPADDR_FAMILY_IPV6 && !set_int_opt(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1))
        PAL_LOG(LOG2_DBG | LOG2_F_ERRNO, "set only ipv6 error: ");
    return bind(fd, as_sockaddr(&ss), static_cast<socklen_t>(len)) == 0 ? 1 : 0;
}

int os_socket_listen(os_socket sock, int backlog) noexcept {
    if (!PAL_CHECK(sock != nullptr, "sock"))
        return 0;
    return listen(os_socket_fd(sock), backlog) == 0 ? 1 : 0;
}

os_socket os_socket_accept(os_socket sock, os_ipaddr* peer) noexcept {
    if (!PAL_CHECK(sock != nullptr, "sock"))
        return nullptr;
    // Zeroed for the same reason as in name_of: the record is made from the full structure, not
    // from len bytes.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;  // room for a peer of any family
    // On Linux an accepted socket does not inherit O_NONBLOCK from the listener, so it is asked
    // for here. With a non-blocking listener, nullptr also means that no connection is waiting.
    const int fd = accept4(os_socket_fd(sock), as_sockaddr(&ss), &len, SOCK_NONBLOCK);
    if (fd < 0)  // descriptor 0 is a valid connection
        return nullptr;
    set_int_opt(fd, IPPROTO_TCP, TCP_NODELAY, 1);  // refused by local sockets: no matter
    if (peer != nullptr)
        os_sockaddr_save(peer, as_sockaddr(&ss));
    return os_socket_from_fd(fd);
}

int os_socket_local(os_socket sock, os_ipaddr* addr) noexcept {
    return name_of(sock, addr, false);
}

int os_socket_peer(os_socket sock, os_ipaddr* addr) noexcept {
    return name_of(sock, addr, true);
}

int os_socket_kill(os_socket sock, int how) noexcept {
    if (!PAL_CHECK(sock != nullptr, "sock"))
        return 0;
    // 0 stops receiving, 1 stops sending, and any other value stops both. The descriptor stays
    // open, so os_socket_exit is still needed.
    const int sys_how = how == 0 ? SHUT_RD : how == 1 ? SHUT_WR : SHUT_RDWR;
    if (shutdown(os_socket_fd(sock), sys_how) != 0) {
        // errno is copied at once, before the logging work can replace it.
        const int eno = errno;
        PAL_LOG(LOG2_VERB | LOG2_F_ERRNO,
                "kill: %p failed, eno: %d error: ", static_cast<void*>(sock), eno);
        return 0;
    }
    return 1;
}

// The handle is finished whatever the result: its number may already belong to a descriptor opened
// since, so a second call could close that one.
int os_socket_exit(os_socket sock) noexcept {
    if (!PAL_CHECK(sock != nullptr, "sock"))
        return 0;
    // No retry on EINTR: the descriptor is released either way on Linux.
    if (close(os_socket_fd(sock)) != 0) {
        const int eno = errno;
        PAL_ERR("close: %p failed, errno: %d\n", static_cast<void*>(sock), eno);
        return 0;
    }
    return 1;
}

// ---- transfer ----

int32_t os_socket_recv(os_socket sock, void* data, int32_t len) noexcept {
    if (!PAL_CHECK(sock != nullptr && data != nullptr, "sock && data"))
        return -1;
    // Returning early keeps a negative length from turning into a huge size_t, and a zero length
    // from looking like the end of the stream.
    if (len <= 0)
        return 0;
    return transfer_result(recv(os_socket_fd(sock), data, static_cast<size_t>(len), 0));
}

int32_t os_socket_send(os_socket sock, const void* data, int32_t len) noexcept {
    if (!PAL_CHECK(sock != nullptr && data != nullptr, "sock && data"))
        return -1;
    if (len <= 0)
        return 0;
    // A stream may accept fewer bytes than len, and the count says how many. os_sock_send_all is
    // the call that carries on with the rest.
    return transfer_result(send(os_socket_fd(sock), data, static_cast<size_t>(len), 0));
}

int32_t os_socket_urecv(os_socket sock, os_ipaddr* from, void* data, int32_t len) noexcept {
    if (!PAL_CHECK(sock != nullptr && data != nullptr, "sock && data"))
        return -1;
    if (len <= 0)
        return 0;
    // Starts as zeros so that a short local address is properly ended when os_sockaddr_save reads
    // the whole structure.
    sockaddr_storage ss{};
    socklen_t slen = sizeof ss;
    const ssize_t r =
        recvfrom(os_socket_fd(sock), data, static_cast<size_t>(len), 0, as_sockaddr(&ss), &slen);
    // A sender without an address, such as an unbound local socket, gives length 0, and from then
    // keeps its old content. A datagram longer than len is cut, and the rest is lost.
    if (r >= 0 && from != nullptr && slen > 0)
        os_sockaddr_save(from, as_sockaddr(&ss));
    // The address is saved only after a successful receive, so on failure errno is still the one
    // from recvfrom.
    return transfer_result(r);
}

int32_t os_socket_usend(os_socket sock, const os_ipaddr* to, const void* data,
                        int32_t len) noexcept {
    if (!PAL_CHECK(sock != nullptr && to != nullptr && data != nullptr, "sock && addr && data"))
        return -1;
    if (!PAL_CHECK(!os_ipaddr_is_empty(to), "!os_ipaddr_is_empty(addr)"))
        return -1;
    if (len <= 0)
        return 0;
    sockaddr_storage ss;
    const int slen = os_sockaddr_load(&ss, to);
    // A length of 0 means the record could not be converted, for example an abstract name of 107
    // characters.
    if (slen == 0)
        return -1;
    return transfer_result(sendto(os_socket_fd(sock), data, static_cast<size_t>(len), 0,
                                  as_sockaddr(&ss), static_cast<socklen_t>(slen)));
}

int32_t os_socket_recvv(os_socket sock, const iovec* list, int32_t count) noexcept {
    if (!PAL_CHECK(sock != nullptr && list != nullptr && count > 0, "sock && list && size"))
        return -1;
    // The buffers are filled in list order, each one to its end before the next, and the count is
    // the total over all of them.
    return transfer_result(readv(os_socket_fd(sock), list, count));
}

int32_t os_socket_sendv(os_socket sock, const iovec* list, int32_t count) noexcept {
    if (!PAL_CHECK(sock != nullptr && list != nullptr && count > 0, "sock && list && size"))
        return -1;
    return transfer_result(writev(os_socket_fd(sock), list, count));
}

int32_t os_socket_urecvv(os_socket sock, os_ipaddr* from, const iovec* list,
                         int32_t count) noexcept {
    if (!PAL_CHECK(sock != nullptr && list != nullptr && count > 0, "sock && list && size"))
        return -1;
    sockaddr_storage ss{};
    msghdr msg{};
    msg.msg_name = &ss;
    // An input and output field: it gives the room for the address here and holds the real address
    // length after recvmsg, which the test below relies on.
    msg.msg_namelen = sizeof ss;
    // msghdr has no const form of this field. recvmsg writes into the buffers the list points to,
    // not into the list itself.
    msg.msg_iov = const_cast<iovec*>(list);
    msg.msg_iovlen = static_cast<size_t>(count);
    const ssize_t r = recvmsg(os_socket_fd(sock), &msg, 0);
    if (r >= 0 && from != nullptr && msg.msg_namelen > 0)
        os_sockaddr_save(from, as_sockaddr(&ss));
    return transfer_result(r);
}

// All buffers together form one datagram: pieces of 8 and 100 bytes arrive as a single message of
// 108.
int32_t os_socket_usendv(os_socket sock, const os_ipaddr* to, const iovec* list,
                         int32_t count) noexcept {
    if (!PAL_CHECK(sock != nullptr && to != nullptr && list != nullptr && count > 0,
                   "sock && addr && list && size"))
        return -1;
    if (!PAL_CHECK(!os_ipaddr_is_empty(to), "!os_ipaddr_is_empty(addr)"))
        return -1;
    sockaddr_storage ss;
    const int slen = os_sockaddr_load(&ss, to);
    if (slen == 0)
        return -1;
    msghdr msg{};
    msg.msg_name = &ss;
    msg.msg_namelen = static_cast<socklen_t>(slen);
    msg.msg_iov = const_cast<iovec*>(list);
    msg.msg_iovlen = static_cast<size_t>(count);
    return transfer_result(sendmsg(os_socket_fd(sock), &msg, 0));
}

// ---- waiting ----

int os_socket_wait_impl(os_socket sock, int flags, int ms) noexcept {
    if (!PAL_CHECK(sock != nullptr, "sock"))
        return -1;
    const int fd = os_socket_fd(sock);
    if (!PAL_CHECK(fd >= 0, "fd >= 0"))
        return -1;
    // poll, not select: descriptors above FD_SETSIZE occur once the open-file limit is
    // raised. The readiness sets are those select reports (hang-up and error count as
    // readable, error as writable).
    constexpr short kReadSet = POLLIN | POLLRDNORM | POLLRDBAND | POLLHUP | POLLERR;
    // POLLHUP is missing on purpose of matching select: a hang-up alone makes a socket readable,
    // so that a receive can see the end, but not writable.
    constexpr short kWriteSet = POLLOUT | POLLWRNORM | POLLWRBAND | POLLERR;
    pollfd p{fd, 0, 0};
    if (flags & OS_SOCK_WAIT_READ)
        p.events |= POLLIN;
    if (flags & OS_SOCK_WAIT_WRITE)
        p.events |= POLLOUT;
    // Any negative time means no limit, and 0 looks at the state once without waiting.
    const int r = poll(&p, 1, ms < 0 ? -1 : ms);
    int err = 0;
    socklen_t len = sizeof err;
    if (r == 0) {
        // Even after a time-out a refused connection is turned into a failure, with errno set for
        // the caller. Other pending errors, and a failed query, still count as a time-out.
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
            return 0;
        if (err == ECONNREFUSED) {
            errno = err;
            return -1;
        }
        return 0;
    }
    if (r < 0 || (p.revents & POLLNVAL)) {
        // An interrupted wait looks like a time-out, so a caller with a deadline has to work out
        // the remaining time itself.
        if (r < 0 && errno == EINTR)
            return 0;
        // poll succeeded and merely flagged the descriptor as not open, so errno has to be set by
        // hand.
        if (r > 0)
            errno = EBADF;
        PAL_CHECK(false, "r >= 0");
        return -1;
    }
    // Reading SO_ERROR also clears it, so the error is passed on through errno now; it will not
    // show up again in a later call. A pending error wins over readiness, even when data could
    // still be read.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        return -1;
    if (err != 0) {
        errno = err;  // ECONNREFUSED and kin reach the caller
        return -1;
    }
    // Only directions that were asked for are reported. With both asked and revents of POLLIN |
    // POLLHUP, the result is read alone. A write-only wait that sees just POLLHUP gives 0.
    int ready = 0;
    if ((flags & OS_SOCK_WAIT_READ) && (p.revents & kReadSet))
        ready |= OS_SOCK_WAIT_READ;
    if ((flags & OS_SOCK_WAIT_WRITE) && (p.revents & kWriteSet))
        ready |= OS_SOCK_WAIT_WRITE;
    return ready;
}

int os_sock_wait(os_socket sock, int flags, int ms) noexcept {
    return os_socket_wait_impl(sock, flags, ms);
}

namespace {

// Repeats step from offset done until len bytes have moved, waiting without a time limit whenever
// nothing moves. For len = 10, steps of 4, 0, a good wait, then 6 give 1; steps of 4, 0, a good
// wait, then 0 give 0. A length of 0 succeeds without a step, a negative one fails. On failure the
// number of bytes already moved is not reported, so the caller cannot resume.
template <typename Step>
int move_all(os_socket sock, int32_t len, int wait_flag, Step step) noexcept {
    int32_t done = 0;
    // Holds the last wait result, and progress sets it back to 0. A nonzero w therefore means that
    // the wait just before this step said ready.
    int w = 0;
    while (done < len) {
        const int32_t r = step(done);
        if (r > 0) {
            done += r;
            w = 0;
            continue;
        }
        // Nothing moved right after a successful wait: the peer closed, or the socket
        // stays stuck.
        if (r < 0 || w != 0)
            break;
        w = os_socket_wait_impl(sock, wait_flag, -1);
        if (w <= 0)
            break;
    }
    return done == len ? 1 : 0;
}

}  // namespace

// A null socket or buffer needs no check here when len is positive: os_socket_recv answers -1 on
// the first step, which ends the loop with 0.
int os_sock_recv_all(os_socket sock, void* data, int32_t len) noexcept {
    auto* p = static_cast<uint8_t*>(data);
    return move_all(sock, len, OS_SOCK_WAIT_READ, [&](int32_t done) noexcept {
        return os_socket_recv(sock, p + done, len - done);
    });
}

// Success means that the system took all bytes into its send buffer, not that the peer has
// received them.
int os_sock_send_all(os_socket sock, const void* data, int32_t len) noexcept {
    const auto* p = static_cast<const uint8_t*>(data);
    return move_all(sock, len, OS_SOCK_WAIT_WRITE, [&](int32_t done) noexcept {
        return os_socket_send(sock, p + done, len - done);
    });
}

// ---- connected UDP ----

os_udp os_udp_open(const char* host, int port) noexcept {
    if (!PAL_CHECK(host != nullptr, "host"))
        return nullptr;
    char service[32];
    str_sprintf_s(service, sizeof service, "%d", port);
    addrinfo hints{};
    // The host may resolve to IPv4 or IPv6. The first answer decides the family of the socket, and
    // later answers are not tried.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host, service, &hints, &res) != 0 || res == nullptr) {
        PAL_LOG(LOG2_DBG | LOG2_F_ERRNO, "failed to resolve name %s port %s error: ", host,
                service);
        return nullptr;
    }
    const int fd = socket(res->ai_family, res->ai_socktype, res->ai_protocol);
    if (fd < 0) {
        freeaddrinfo(res);
        return nullptr;
    }
    // Connecting a datagram socket sends nothing. It fixes the peer, so os_udp_send can use plain
    // send without an address.
    if (connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
        freeaddrinfo(res);
        close(fd);
        return nullptr;
    }
    // The list is freed only now because connect reads the address stored inside it.
    freeaddrinfo(res);
    return reinterpret_cast<os_udp>(os_fd_to_handle(fd));
}

int os_udp_send(os_udp udp, const void* data, int32_t len) noexcept {
    if (!PAL_CHECK(udp != nullptr && data != nullptr && len >= 0, "udp && data"))
        return -1;
    const int fd = os_handle_to_fd(reinterpret_cast<os_handle_t>(udp));
    // Unlike os_socket_send, a length of 0 sends an empty datagram, and every error gives -1,
    // would-block and interruption included. An error here can also stem from an earlier datagram
    // that the peer's host refused.
    return static_cast<int>(send(fd, data, static_cast<size_t>(len), 0));
}

int os_udp_close(os_udp udp) noexcept {
    if (!PAL_CHECK(udp != nullptr, "udp"))
        return -1;
    // Gives close's own result, 0 for success and -1 for failure, whereas os_socket_exit gives 1
    // and 0.
    return close(os_handle_to_fd(reinterpret_cast<os_handle_t>(udp)));
}
