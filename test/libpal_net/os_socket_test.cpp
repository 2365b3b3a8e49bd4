// Sockets over loopback only (127.0.0.1, ::1, local paths and abstract names, socket
// pairs), every port chosen by the system: creation from type codes, option controls
// read at their real width, connect and accept with full peer addresses, transfers that
// map would-block to 0, the single-socket wait (refused connects, descriptors above
// FD_SETSIZE), the full-transfer loops, shutdown, datagrams with and without buffer
// lists, connected UDP, and a socket on descriptor 0.
#include "libpal/network/os_socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "private_hosts.h"
#include "test_support.h"

namespace {

// SetUpTestSuite runs once before the first test of a suite. TcpTest inherits it, so the
// parameterized tests get the same socket setup.
class SocketTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        os_socket_init_env();
    }
};

// Asks the kernel directly instead of going through os_socket_ctrl, so the library's setters and
// getters are checked against an independent reading. A failed read is recorded and returns -1.
int sockopt(os_socket s, int level, int name) {
    int v = -1;
    socklen_t len = sizeof v;
    EXPECT_EQ(getsockopt(os_socket_fd(s), level, name, &v, &len), 0);
    return v;
}

// Reads the flag from the descriptor itself, as an independent check on the library's own block
// controls.
bool nonblocking(os_socket s) {
    return (fcntl(os_socket_fd(s), F_GETFL) & O_NONBLOCK) != 0;
}

// A listening stream socket on the loopback address of the family, port from the system.
struct listener {
    os_socket sock = nullptr;
    os_ipaddr addr{};
    // The address is bound with port 0, and os_socket_local then overwrites addr with the port the
    // system chose, so addr can be used for connecting afterwards. The checks are EXPECT because
    // gtest's ASSERT macros cannot be used in a constructor.
    explicit listener(int family) {
        sock = os_socket_init(OS_SOCKET_TYPE_TCP, family);
        EXPECT_NE(sock, nullptr);
        os_ipaddr_set(&addr, family == 2 ? "::1" : "127.0.0.1", 0, family);
        EXPECT_EQ(os_socket_bind(sock, &addr), 1);
        EXPECT_EQ(os_socket_listen(sock, 8), 1);
        EXPECT_EQ(os_socket_local(sock, &addr), 1);
        EXPECT_NE(os_ipaddr_port(&addr), 0);
    }
    ~listener() {
        os_socket_exit(sock);
    }
};

// A connected pair over TCP: client and the accepted server side.
struct tcp_pair {
    os_socket client = nullptr, server = nullptr;
    os_ipaddr peer{};
    // The sockets do not block, so the first connect may return 0 for still in progress. The order
    // matters: the listener must become readable before the accept, and the client writable before
    // the second connect can report 1. The listener is only borrowed and must outlive this
    // constructor.
    tcp_pair(listener& l, int family) {
        client = os_socket_init(OS_SOCKET_TYPE_TCP, family);
        const int c = os_socket_connect(client, &l.addr);
        EXPECT_GE(c, 0);
        EXPECT_EQ(os_sock_wait(l.sock, OS_SOCK_WAIT_READ, 10000), OS_SOCK_WAIT_READ);
        server = os_socket_accept(l.sock, &peer);
        EXPECT_NE(server, nullptr);
        EXPECT_EQ(os_sock_wait(client, OS_SOCK_WAIT_WRITE, 10000), OS_SOCK_WAIT_WRITE);
        EXPECT_EQ(os_socket_connect(client, &l.addr), 1);  // already connected
    }
    ~tcp_pair() {
        os_socket_exit(client);
        os_socket_exit(server);
    }
};

TEST_F(SocketTest, CreationFromTypeCodes) {
    struct row {
        int type, family, domain, kind, proto;
    };
    // The high byte of a type code picks the socket kind and the low byte the protocol: 257 is
    // 0x101, stream and TCP; 514 is 0x202, datagram and UDP; 258 is 0x102, stream with UDP. For
    // local sockets (family 3) the protocol is dropped and 0 is expected.
    const row rows[] = {
        {257, 1, AF_INET, SOCK_STREAM, IPPROTO_TCP}, {514, 2, AF_INET6, SOCK_DGRAM, IPPROTO_UDP},
        {257, 3, AF_UNIX, SOCK_STREAM, 0},           {514, 3, AF_UNIX, SOCK_DGRAM, 0},
        {257, 0, AF_INET, SOCK_STREAM, IPPROTO_TCP},  // any other family: IPv4
        {258, 1, AF_INET, SOCK_STREAM, IPPROTO_UDP},  // the system refuses below
    };
    for (const auto& r : rows) {
        log_capture cap;
        os_socket s = os_socket_init(r.type, r.family);
        if (r.type == 258) {
            EXPECT_EQ(s, nullptr);
            EXPECT_TRUE(cap.contains("expr[fd >= 0]: assert failed"));
            continue;
        }
        ASSERT_NE(s, nullptr) << r.type << "/" << r.family;
        EXPECT_EQ(sockopt(s, SOL_SOCKET, SO_DOMAIN), r.domain);
        EXPECT_EQ(sockopt(s, SOL_SOCKET, SO_TYPE), r.kind);
        EXPECT_EQ(sockopt(s, SOL_SOCKET, SO_PROTOCOL), r.proto);
        EXPECT_TRUE(nonblocking(s));
        // The start value 9 is neither answer, so the 0 checked below must have been written by
        // the call.
        uint8_t is_block = 9;
        EXPECT_EQ(os_socket_ctrl(s, OS_SOCKET_CTRL_GET_BLOCK, &is_block), 1);
        EXPECT_EQ(is_block, 0);
        EXPECT_EQ(os_socket_exit(s), 1);
    }
}

TEST_F(SocketTest, RefusedTypeCodes) {
    log_capture cap;
    EXPECT_EQ(os_socket_init(0, 1), nullptr);
    EXPECT_TRUE(cap.contains("expr[type]: assert failed"));
    cap.clear();
    // In 0x104 the kind 1 is known but the protocol 4 is not. Both log lines are expected from
    // this one call: it goes on after the first assertion and then fails for want of a descriptor.
    EXPECT_EQ(os_socket_init(0x104, 1), nullptr);
    EXPECT_TRUE(cap.contains("expr[t >= 0 && p >= 0]: assert failed"));
    EXPECT_TRUE(cap.contains("expr[fd >= 0]: assert failed"));
    os_socket pair[2];
    // In 0x401 the kind 4 is unknown. The log is not cleared first, but the text looked for closes
    // its bracket right after t >= 0, so the longer line logged above cannot match it.
    EXPECT_EQ(os_socket_pair(0x401, pair), 0);
    EXPECT_TRUE(cap.contains("expr[t >= 0]: assert failed"));
    EXPECT_EQ(os_socket_pair(257, nullptr), 0);
    EXPECT_TRUE(cap.contains("expr[type && pair]: assert failed"));
}

TEST(SocketDeath, IcmpWithoutIpFamily) {
    // The TCP code with family 0 falls back to IPv4, but for 0x303 a family other than IPv4 or
    // IPv6 is a fatal assertion.
    EXPECT_FATAL_ASSERT(os_socket_init(0x303, 0), "expr\\[0\\]");
}

TEST_F(SocketTest, Controls) {
    os_socket s = os_socket_init(OS_SOCKET_TYPE_TCP, 1);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(os_socket_ctrl(s, OS_SOCKET_CTRL_SET_BLOCK, 1), 1);
    EXPECT_FALSE(nonblocking(s));
    uint8_t flag = 9;
    EXPECT_EQ(os_socket_ctrl(s, OS_SOCKET_CTRL_GET_BLOCK, &flag), 1);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(os_socket_ctrl(s, OS_SOCKET_CTRL_SET_BLOCK, 0), 1);
    EXPECT_TRUE(nonblocking(s));

    // Buffer sizes: the kernel doubles what it is given; the getter reads the whole int.
    EXPECT_EQ(os_socket_ctrl(s, OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE, int32_t{300000}), 1);
    int32_t size = -1;
    EXPECT_EQ(os_socket_ctrl(s, OS_SOCKET_CTRL_GET_RECV_BUFF_SIZE, &size), 1);
    // The size is compared with the kernel's own figure and not with 600000, because the kernel
    // may cap the request before doubling it. The check against 0xffff catches a getter that
    // passes on only 16 bits.
    EXPECT_EQ(size, sockopt(s, SOL_SOCKET, SO_RCVBUF));
    EXPECT_GT(size, 0xffff);
    EXPECT_EQ(os_socket_ctrl(s, OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE, int32_t{200000}), 1);
    EXPECT_EQ(os_socket_ctrl(s, OS_SOCKET_CTRL_GET_SEND_BUFF_SIZE, &size), 1);
    EXPECT_EQ(size, sockopt(s, SOL_SOCKET, SO_SNDBUF));

    EXPECT_EQ(os_socket_ctrl(s, OS_SOCKET_CTRL_SET_TCP_NODELAY, 1), 1);
    EXPECT_EQ(os_socket_ctrl(s, OS_SOCKET_CTRL_GET_TCP_NODELAY, &flag), 1);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(os_socket_ctrl(s, OS_SOCKET_CTRL_SET_KEEPALIVE, 1), 1);
    EXPECT_EQ(sockopt(s, SOL_SOCKET, SO_KEEPALIVE), 1);
    // The three keepalive settings get different values, 77, 11 and 5, so a control that wrote to
    // its neighbour's option would show.
    EXPECT_EQ(os_socket_ctrl(s, OS_SOCKET_CTRL_SET_TCP_KEEPIDLE, int32_t{77}), 1);
    EXPECT_EQ(sockopt(s, IPPROTO_TCP, TCP_KEEPIDLE), 77);
    EXPECT_EQ(os_socket_ctrl(s, OS_SOCKET_CTRL_SET_TCP_KEEPINTVL, int32_t{11}), 1);
    EXPECT_EQ(sockopt(s, IPPROTO_TCP, TCP_KEEPINTVL), 11);
    EXPECT_EQ(os_socket_ctrl(s, OS_SOCKET_CTRL_SET_TCP_KEEPCNT, int32_t{5}), 1);
    EXPECT_EQ(sockopt(s, IPPROTO_TCP, TCP_KEEPCNT), 5);
    EXPECT_EQ(os_socket_ctrl(s, OS_SOCKET_CTRL_SET_SOCKOPT_4000, int32_t{1}), 0);

    log_capture cap;
    // 14 is not a known control: the call logs the number and returns 0, like the other failed
    // controls here.
    EXPECT_EQ(os_socket_ctrl(s, 14, 0), 0);
    EXPECT_TRUE(cap.contains("unknown socket ctrl: 14\n"));
    EXPECT_EQ(os_socket_ctrl(s, OS_SOCKET_CTRL_GET_BLOCK, static_cast<uint8_t*>(nullptr)), 0);
    EXPECT_TRUE(cap.contains("expr[pis_block]: assert failed"));
    EXPECT_EQ(os_socket_ctrl(nullptr, OS_SOCKET_CTRL_SET_BLOCK, 1), 0);
    EXPECT_TRUE(cap.contains("expr[sock]: assert failed"));
    os_socket_exit(s);

    // A datagram socket is used because multicast membership belongs to datagrams; the text is no
    // address, so the join must fail with 0.
    os_socket u = os_socket_init(OS_SOCKET_TYPE_UDP, 1);
    EXPECT_EQ(os_socket_ctrl(u, OS_SOCKET_CTRL_ADD_MEMBERSHIP, "not.an.address"), 0);
    os_socket_exit(u);
}

// The parameter is the family code, 1 for IPv4 and 2 for IPv6, so one test body covers both.
class TcpTest : public SocketTest, public ::testing::WithParamInterface<int> {};

TEST_P(TcpTest, ConnectAcceptTransferAndClose) {
    const int family = GetParam();
    listener l(family);
    tcp_pair p(l, family);
    // The accepted peer is the client's own address, whole.
    os_ipaddr client_local{};
    ASSERT_EQ(os_socket_local(p.client, &client_local), 1);
    EXPECT_EQ(os_ipaddr_is_equal(&p.peer, &client_local), 1);
    EXPECT_EQ(os_ipaddr_family(&p.peer), family);
    os_ipaddr server_peer{};
    // The server side is asked again after the accept, so the address reported by os_socket_accept
    // and the one from os_socket_peer are both held against the client's own view.
    ASSERT_EQ(os_socket_peer(p.server, &server_peer), 1);
    EXPECT_EQ(os_ipaddr_is_equal(&server_peer, &client_local), 1);
    EXPECT_TRUE(nonblocking(p.server));
    // Nothing in the test asks for this option on the server side: os_socket_accept is expected to
    // turn it on, along with non-blocking mode.
    EXPECT_EQ(sockopt(p.server, IPPROTO_TCP, TCP_NODELAY), 1);

    char buf[64];
    EXPECT_EQ(os_socket_recv(p.server, buf, 0), 0);
    EXPECT_EQ(os_socket_recv(p.server, buf, sizeof buf), 0);  // nothing yet: 0, not -1
    // The mask is 1 for readable and 2 for writable, and the result holds the ready part of what
    // was asked: 3 asked, 2 returned. A timeout of 0 only polls.
    EXPECT_EQ(os_sock_wait(p.client, 3, 0), 2);               // idle: writable only
    EXPECT_EQ(os_sock_wait(p.server, 1, 0), 0);

    // The full-transfer calls return 1 for success and not a byte count. The receiving array has
    // one byte more than the text, so it stays terminated.
    ASSERT_EQ(os_sock_send_all(p.client, "hello", 5), 1);
    char got[6] = {};
    ASSERT_EQ(os_sock_recv_all(p.server, got, 5), 1);
    EXPECT_STREQ(got, "hello");

    // Buffer lists.
    char a[] = "abc", b[] = "defg";
    iovec out[2] = {{a, 3}, {b, 4}};
    EXPECT_EQ(os_socket_sendv(p.server, out, 2), 7);
    EXPECT_EQ(os_sock_wait(p.client, 1, 10000), 1);
    char x[2], y[5] = {};
    // The receive list is split differently from the send list: 3 + 4 bytes go out and 2 + 5 come
    // in, giving "ab" and "cdefg". Neither array has room for a terminator, so the strings are
    // built with explicit lengths.
    iovec in[2] = {{x, 2}, {y, 5}};
    EXPECT_EQ(os_socket_recvv(p.client, in, 2), 7);
    EXPECT_EQ(std::string(x, 2) + std::string(y, 5), "abcdefg");

    // Four bytes, then the peer closes: a ten-byte full receive fails.
    ASSERT_EQ(os_sock_send_all(p.client, "1234", 4), 1);
    ASSERT_EQ(os_socket_kill(p.client, 1), 1);
    char ten[10];
    // The loop takes the four bytes, then meets the end of the stream with six still wanted and
    // returns 0. The bytes are used up, so the plain receive below sees only the end.
    EXPECT_EQ(os_sock_recv_all(p.server, ten, 10), 0);
    // A plain receive gives 0 both for no data yet and for a closed stream. To tell them apart,
    // wait first: readable followed by 0 bytes means closed, as in ShutdownBothWays.
    EXPECT_EQ(os_socket_recv(p.server, ten, 10), 0);  // closed: 0 as well
}

INSTANTIATE_TEST_SUITE_P(Families, TcpTest, ::testing::Values(1, 2));

TEST_F(SocketTest, ShutdownBothWays) {
    listener l(1);
    tcp_pair p(l, 1);
    ASSERT_EQ(os_socket_kill(p.client, 5), 1);
    char c;
    // The end of the stream counts as readable, so the wait returns 1 although no byte was sent.
    EXPECT_EQ(os_sock_wait(p.server, 1, 10000), 1);
    EXPECT_EQ(os_socket_recv(p.server, &c, 1), 0);
    // Writing after shutdown raises SIGPIPE, which ends a process by default. Getting -1 and EPIPE
    // here therefore depends on the signal being suppressed.
    EXPECT_EQ(os_socket_send(p.client, "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    log_capture cap;
    os_socket u = os_socket_init(OS_SOCKET_TYPE_TCP, 1);  // never connected
    // The system refuses to shut down a stream that was never connected, so the call returns 0 and
    // logs the reason.
    EXPECT_EQ(os_socket_kill(u, 2), 0);
    EXPECT_TRUE(cap.contains("kill: "));
    os_socket_exit(u);
}

TEST_F(SocketTest, RefusedConnectReportsEconnrefused) {
    // A bound socket that does not listen: connecting to it is refused.
    os_socket holder = os_socket_init(OS_SOCKET_TYPE_TCP, 1);
    os_ipaddr addr{};
    os_ipaddr_set(&addr, "127.0.0.1", 0, 1);
    ASSERT_EQ(os_socket_bind(holder, &addr), 1);
    ASSERT_EQ(os_socket_local(holder, &addr), 1);
    os_socket s = os_socket_init(OS_SOCKET_TYPE_TCP, 1);
    // A refusal may arrive at once, as -1 from connect, or later, after a 0 for in progress, so
    // both paths are accepted. The holder stays open until the end so that no other program can
    // take the port and listen on it.
    const int c = os_socket_connect(s, &addr);
    if (c == 0) {
        // Clearing errno first proves that ECONNREFUSED comes from the wait. A failed connect
        // makes a socket writable, so the wait must look up the pending socket error and return -1
        // instead of 2.
        errno = 0;
        EXPECT_EQ(os_sock_wait(s, 2, 10000), -1);
        EXPECT_EQ(errno, ECONNREFUSED);
    } else {
        EXPECT_EQ(c, -1);
        EXPECT_EQ(errno, ECONNREFUSED);
    }
    os_socket_exit(s);
    os_socket_exit(holder);
}

TEST_F(SocketTest, ConnectArgumentChecks) {
    log_capture cap;
    os_socket s = os_socket_init(OS_SOCKET_TYPE_TCP, 1);
    os_ipaddr empty{};
    // An empty address is refused before connecting, with -1: 0 would mean that the connect is in
    // progress.
    EXPECT_EQ(os_socket_connect(s, &empty), -1);
    EXPECT_TRUE(cap.contains("expr[!os_ipaddr_is_empty(addr)]: assert failed"));
    EXPECT_EQ(os_socket_connect(s, nullptr), -1);
    EXPECT_TRUE(cap.contains("expr[sock && addr]: assert failed"));
    EXPECT_EQ(os_socket_recv(s, nullptr, 1), -1);
    EXPECT_TRUE(cap.contains("expr[sock && data]: assert failed"));
    EXPECT_EQ(os_socket_sendv(s, nullptr, 0), -1);
    EXPECT_TRUE(cap.contains("expr[sock && list && size]: assert failed"));
    EXPECT_EQ(os_socket_accept(s, nullptr), nullptr);  // not listening
    // A null socket gives -1, which a caller can tell from the 0 of a timeout.
    EXPECT_EQ(os_sock_wait(nullptr, 1, 0), -1);
    os_socket_exit(s);
}

TEST_F(SocketTest, DatagramsWithSenderAddresses) {
    for (int family : {1, 2}) {
        os_socket a = os_socket_init(OS_SOCKET_TYPE_UDP, family);
        os_socket b = os_socket_init(OS_SOCKET_TYPE_UDP, family);
        os_ipaddr aa{}, ba{};
        const char* lo = family == 2 ? "::1" : "127.0.0.1";
        os_ipaddr_set(&aa, lo, 0, family);
        os_ipaddr_set(&ba, lo, 0, family);
        ASSERT_EQ(os_socket_bind(a, &aa), 1);
        ASSERT_EQ(os_socket_bind(b, &ba), 1);
        // Both addresses were bound with port 0. Reading them back fills in the real ports: ba is
        // then the destination to send to, and aa the sender that b must report.
        os_socket_local(a, &aa);
        os_socket_local(b, &ba);
        EXPECT_EQ(sockopt(a, SOL_SOCKET, SO_DOMAIN), family == 2 ? AF_INET6 : AF_INET);
        if (family == 2) {
            // IPv6 sockets are expected to be IPv6 only, so they do not take IPv4 traffic through
            // mapped addresses.
            EXPECT_EQ(sockopt(a, IPPROTO_IPV6, IPV6_V6ONLY), 1);
        }

        char buf[16] = {};
        os_ipaddr from{};
        EXPECT_EQ(os_socket_urecv(b, &from, buf, sizeof buf), 0);  // nothing yet
        // A zero-length send returns 0 and must not queue an empty datagram: b would read that one
        // first, and the 5 bytes expected below would not match.
        EXPECT_EQ(os_socket_usend(a, &ba, "dgram", 0), 0);
        EXPECT_EQ(os_socket_usend(a, &ba, "dgram", 5), 5);
        ASSERT_EQ(os_sock_wait(b, 1, 10000), 1);
        EXPECT_EQ(os_socket_urecv(b, &from, buf, sizeof buf), 5);
        EXPECT_STREQ(buf, "dgram");
        EXPECT_EQ(os_ipaddr_is_equal(&from, &aa), 1);

        char p1[] = "ve", p2[] = "ctor";
        iovec out[2] = {{p1, 2}, {p2, 4}};
        EXPECT_EQ(os_socket_usendv(b, &aa, out, 2), 6);
        ASSERT_EQ(os_sock_wait(a, 1, 10000), 1);
        // The 2 + 4 bytes sent arrive as "vec" and "tor". q1 is filled to the end and needs its
        // length given, while q2 offers 7 of its 8 bytes and keeps a terminator.
        char q1[3] = {}, q2[8] = {};
        iovec in[2] = {{q1, 3}, {q2, 7}};
        os_ipaddr from2{};
        EXPECT_EQ(os_socket_urecvv(a, &from2, in, 2), 6);
        EXPECT_EQ(std::string(q1, 3) + q2, "vector");
        EXPECT_EQ(os_ipaddr_is_equal(&from2, &ba), 1);
        os_socket_exit(a);
        os_socket_exit(b);
    }
}

TEST_F(SocketTest, LocalSocketsByPathAndAbstractName) {
    temp_dir dir;
    const std::string path = dir.file("s.sock");
    // Abstract names have no file in the temporary directory to keep them apart, so the process id
    // keeps runs at the same time from claiming the same name.
    const std::string abstract = "vz-test-" + std::to_string(getpid());
    for (int abs : {0, 1}) {
        os_ipaddr addr{};
        ASSERT_EQ(os_ipaddr_unix_set_cstr(&addr, abs ? abstract.c_str() : path.c_str(),
                                          static_cast<uint8_t>(abs)),
                  1);
        os_socket l = os_socket_init(OS_SOCKET_TYPE_TCP, 3);
        ASSERT_EQ(os_socket_bind(l, &addr), 1);
        ASSERT_EQ(os_socket_listen(l, 4), 1);
        os_ipaddr bound{};
        ASSERT_EQ(os_socket_local(l, &bound), 1);
        // Reading the bound address back must give the same name in the same form. The flag is
        // checked too, since a path and an abstract name may hold the same characters.
        EXPECT_EQ(os_ipaddr_is_equal(&bound, &addr), 1);
        EXPECT_EQ(os_unixaddr_is_abstract(os_ipaddr_unix(&bound)), abs);
        os_socket c = os_socket_init(OS_SOCKET_TYPE_TCP, 3);
        EXPECT_GE(os_socket_connect(c, &addr), 0);
        ASSERT_EQ(os_sock_wait(l, 1, 10000), 1);
        // The caller may pass null when it does not need the peer's address.
        os_socket s = os_socket_accept(l, nullptr);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(os_sock_send_all(c, "local", 5), 1);
        char got[6] = {};
        ASSERT_EQ(os_sock_recv_all(s, got, 5), 1);
        EXPECT_STREQ(got, "local");
        os_socket_exit(s);
        os_socket_exit(c);
        os_socket_exit(l);
    }
}

TEST_F(SocketTest, SocketPair) {
    os_socket pair[2];
    ASSERT_EQ(os_socket_pair(OS_SOCKET_TYPE_TCP, pair), 1);
    EXPECT_TRUE(nonblocking(pair[0]));
    EXPECT_TRUE(nonblocking(pair[1]));
    EXPECT_EQ(os_socket_send(pair[0], "p", 1), 1);
    char c = 0;
    EXPECT_EQ(os_socket_recv(pair[1], &c, 1), 1);
    EXPECT_EQ(c, 'p');
    os_socket_exit(pair[0]);
    os_socket_exit(pair[1]);
    // The array is reused for the datagram pair only after both stream ends are closed;
    // overwriting the handles earlier would leak their descriptors.
    ASSERT_EQ(os_socket_pair(OS_SOCKET_TYPE_UDP, pair), 1);
    EXPECT_EQ(sockopt(pair[0], SOL_SOCKET, SO_TYPE), SOCK_DGRAM);
    os_socket_exit(pair[0]);
    os_socket_exit(pair[1]);
}

TEST_F(SocketTest, WaitOnDescriptorAboveFdSetsize) {
    rlimit rl{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    const rlimit saved = rl;
    // Descriptor 2000 needs a soft limit above 2000. It is raised only if too low, and only within
    // the hard limit, which an ordinary process cannot lift; otherwise the test is skipped.
    if (rl.rlim_cur < 2100) {
        if (rl.rlim_max < 2100)
            GTEST_SKIP() << "open-file limit below 2100";
        rl.rlim_cur = 2100;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
    }
    os_socket pair[2];
    ASSERT_EQ(os_socket_pair(OS_SOCKET_TYPE_TCP, pair), 1);
    // The copy refers to the same socket as pair[1] under a number beyond the 1024 of FD_SETSIZE,
    // which an fd_set cannot hold. Both descriptors stay open, so three are closed at the end.
    ASSERT_EQ(dup2(os_socket_fd(pair[1]), 2000), 2000);
    os_socket high = os_socket_from_fd(2000);
    EXPECT_EQ(os_sock_wait(high, 1, 0), 0);
    EXPECT_EQ(os_socket_send(pair[0], "z", 1), 1);
    // With one byte waiting and room to send, both asked bits come back: 3. Before the send the
    // same descriptor gave 0 for reading.
    EXPECT_EQ(os_sock_wait(high, 3, 10000), 3);
    char c = 0;
    EXPECT_EQ(os_socket_recv(high, &c, 1), 1);
    EXPECT_EQ(c, 'z');
    os_socket_exit(high);
    os_socket_exit(pair[0]);
    os_socket_exit(pair[1]);
    setrlimit(RLIMIT_NOFILE, &saved);
}

TEST_F(SocketTest, ConnectedUdp) {
    os_socket r = os_socket_init(OS_SOCKET_TYPE_UDP, 1);
    os_ipaddr addr{};
    os_ipaddr_set(&addr, "127.0.0.1", 0, 1);
    ASSERT_EQ(os_socket_bind(r, &addr), 1);
    ASSERT_EQ(os_socket_local(r, &addr), 1);
    // The receiver is bound and its real port read back first, because os_udp_open takes the
    // destination port and fixes it for the later sends.
    os_udp u = os_udp_open("127.0.0.1", os_ipaddr_port(&addr));
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(os_udp_send(u, "log", 3), 3);
    ASSERT_EQ(os_sock_wait(r, 1, 10000), 1);
    char buf[8] = {};
    EXPECT_EQ(os_socket_recv(r, buf, sizeof buf), 3);
    EXPECT_STREQ(buf, "log");
    // os_udp_close returns 0 on success, unlike os_socket_exit, which returns 1.
    EXPECT_EQ(os_udp_close(u), 0);
    os_socket_exit(r);
}

int udp_unknown_host(const std::string& dir) {
    if (!use_private_hosts(dir))
        return 77;
    log_capture cap;
    // A name that cannot be resolved gives null, and the log line must carry both the name and the
    // port. The return codes work as in the address lookups: a number per failed step, 77 for no
    // private hosts file.
    if (os_udp_open("no-such-host.test", 514) != nullptr)
        return 1;
    if (!cap.contains("failed to resolve name no-such-host.test port 514 error: "))
        return 2;
    // Connecting a datagram socket only records the destination and sends nothing, so no one has
    // to listen on port 9.
    os_udp u = os_udp_open("vz-a.test", 9);  // resolves; a datagram socket connects at once
    if (u == nullptr)
        return 3;
    os_udp_close(u);
    return 0;
}

TEST_F(SocketTest, ConnectedUdpUnknownHost) {
    RUN_WITH_PRIVATE_HOSTS(udp_unknown_host);
}

// The handle for descriptor 0 must not be null, since null means failure; the child checks this
// for a created and for an accepted socket. Its exit code names the step that failed: 1 creation,
// 2 bind, listen or address, 3 no connection arriving, 4 accept not landing on 0, 5 sending.
TEST(SocketDescriptorZero, IsAValidSocket) {
    // In a child: with descriptor 0 free, a new socket takes it and still works.
    EXPECT_EXIT(
        {
            close(0);
            os_socket l = os_socket_init(OS_SOCKET_TYPE_TCP, 1);
            if (l == nullptr || os_socket_fd(l) != 0)
                _exit(1);
            os_ipaddr addr{};
            os_ipaddr_set(&addr, "127.0.0.1", 0, 1);
            if (!os_socket_bind(l, &addr) || !os_socket_listen(l, 1) || !os_socket_local(l, &addr))
                _exit(2);
            os_socket c = os_socket_init(OS_SOCKET_TYPE_TCP, 1);
            os_socket_connect(c, &addr);
            if (os_sock_wait(l, 1, 10000) != 1)
                _exit(3);
            // Move the listener off 0 so that the accepted connection lands there.
            const int moved = dup(0);
            close(0);
            os_socket s = os_socket_accept(os_socket_from_fd(moved), nullptr);
            if (s == nullptr || os_socket_fd(s) != 0)
                _exit(4);
            _exit(os_sock_send_all(s, "0", 1) == 1 ? 0 : 5);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
