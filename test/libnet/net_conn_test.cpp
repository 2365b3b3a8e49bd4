// Connection layer on loopback: open by URL, refused and timed-out connects, partial
// reads, peer close, stop word and cancel record, a peer that does not read, memory
// connections, and the checks of schemes, ports and time-out options.
#include "libnet/net_conn.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "libpal/comm/verr.h"
#include "libpal/string/str_url.h"
#include "net_peers.h"
#include "test_support.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Closes the connection on every way out of a test, including a failed ASSERT. It also runs after
// a failed open and after an explicit net_close, when the handle is already null.
struct conn_guard {
    net_conn nc{};
    ~conn_guard() {
        net_close(&nc);
    }
};

class net_conn_test : public ::testing::Test {
protected:
    // A proxy set in the environment could divert the connections from loopback, so it is removed
    // first. The log level is raised because several tests look for messages in the captured log.
    void SetUp() override {
        unsetenv("http_proxy");
        unsetenv("VZ_PROXY_FILE");
        level_ = log2_get_level(nullptr);
        log2_set_level(nullptr, LOG2_VERB);
    }
    void TearDown() override {
        log2_set_level(nullptr, level_);
    }
    int level_ = 0;
};

std::string tcp_url(int port, const std::string& query = "") {
    return "tcp://127.0.0.1:" + std::to_string(port) + (query.empty() ? "" : "?" + query);
}

// Uses the steady clock, so a change of the system time cannot upset the limits the tests set on
// it.
long ms_since(steady_clock::time_point t) {
    return static_cast<long>(
        std::chrono::duration_cast<milliseconds>(steady_clock::now() - t).count());
}

TEST_F(net_conn_test, memory_connection_loops_back_and_restarts_after_a_read) {
    conn_guard g;
    errp e{};
    ASSERT_EQ(net_open2(&g.nc, "net://mem", &e), 0);
    EXPECT_EQ(g.nc.type, NET_MEM_TYPE);
    EXPECT_EQ(net_write(&g.nc, "hello", 5), 5);
    char buf[16] = {};
    EXPECT_EQ(net_read(&g.nc, buf, 10), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    // An empty memory connection reads as 0 and not as an error.
    EXPECT_EQ(net_read(&g.nc, buf, 10), 0);
    EXPECT_EQ(net_write(&g.nc, "ab", 2), 2);  // after a read: a fresh buffer
    EXPECT_EQ(net_write(&g.nc, "cd", 2), 2);  // no read between: appended
    EXPECT_EQ(net_read(&g.nc, buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    // "ab" and "cd" were joined to four bytes and three are gone, so one is left. A read returns
    // what there is when more is asked for.
    EXPECT_EQ(net_read(&g.nc, buf, 3), 1);
    EXPECT_EQ(net_write(&g.nc, "x", 0), 0);
    EXPECT_EQ(net_close(&g.nc), 0);
    EXPECT_EQ(g.nc.handle, nullptr);
}

TEST_F(net_conn_test, schemes_ports_and_time_out_options) {
    struct row {
        const char* url;
        int rc;
        const char* log;
    };
    const row rows[] = {
        {"ftp://127.0.0.1:21/x", -1, "unkouwn protocol [ftp]"},
        {"vzp://127.0.0.1/disk", -1, "needs to specify the port"},
        {"vzp://u:secret@h:99999/x", -1, "url [vzp://u:_@h:99999/x] syntax error"},
        {"tcp://h:1?proxy_url=%%%", VERR_PARAM, ""},
    };
    for (const row& r : rows) {
        conn_guard g;
        // The row's log text is the second half of the check. For the third row it also shows that
        // the password is printed as "_" and not as given.
        errp e{};
        log_capture log;
        EXPECT_EQ(net_open2(&g.nc, r.url, &e), r.rc) << r.url;
        EXPECT_TRUE(log.contains(r.log)) << r.url << "\n" << log.text();
        EXPECT_EQ(g.nc.handle, nullptr);
    }
    // Out-of-range time-outs take the defaults; read_timeout becomes the connection's.
    peers::listener l;
    // The first query has a read time-out that is too small and a connect time-out one above the
    // limit of 600, the second a read time-out above it, and the last sets neither. The
    // connection's time-out is 15000 in all three cases.
    for (const char* q : {"read_timeout=0&connect_timeout=601", "read_timeout=601", ""}) {
        conn_guard g;
        errp e{};
        log_capture log;
        ASSERT_EQ(net_open2(&g.nc, tcp_url(l.port(), q).c_str(), &e), 0) << errp_msg(&e);
        EXPECT_EQ(g.nc.timeout, 15000) << q;
        // Only a value above the limit is expected to log the max message, so the empty query is
        // left out.
        if (strstr(q, "601") != nullptr) {
            EXPECT_TRUE(log.contains("> max=600 fix=")) << log.text();
        }
    }
    conn_guard g;
    g.nc.timeout = 1234;  // the caller's own time-out stays
    errp e{};
    ASSERT_EQ(net_open2(&g.nc, tcp_url(l.port(), "read_timeout=30").c_str(), &e), 0);
    EXPECT_EQ(g.nc.timeout, 1234);
}

TEST_F(net_conn_test, connects_and_moves_bytes_both_ways) {
    peers::server srv(peers::echo_loop);
    conn_guard g;
    errp e{};
    ASSERT_EQ(
        net_open2(&g.nc, ("vzp://user:pw@127.0.0.1:" + std::to_string(srv.port())).c_str(), &e), 0);
    std::vector<char> out(300000);
    // Multiplying by 7 gives a pattern that repeats only after 256 bytes, so bytes that were lost,
    // doubled or shifted show up in the final comparison.
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<char>(i * 7);
    std::vector<char> in(out.size());
    // Half at a time, so that the echo never blocks on a full socket.
    const auto half = static_cast<int32_t>(out.size() / 2);
    for (int part = 0; part < 2; ++part) {
        // Both calls must move the full 150000 bytes although the socket passes them on in pieces,
        // so they have to loop until the count is reached.
        EXPECT_EQ(net_write(&g.nc, out.data() + part * half, half), half);
        EXPECT_EQ(net_read(&g.nc, in.data() + part * half, half), half);
    }
    EXPECT_EQ(in, out);
}

TEST_F(net_conn_test, refused_connect_reports_and_leaves_nothing_open) {
    const int port = peers::free_port();
    conn_guard g;
    errp e{};
    log_capture log;
    EXPECT_EQ(net_open2(&g.nc, tcp_url(port).c_str(), &e), -1);
    EXPECT_STREQ(errp_msg(&e), "connection refused");
    // The code is the plain errno value. The handle must stay null so that the guard has no socket
    // to close.
    EXPECT_EQ(e.code, ECONNREFUSED);
    EXPECT_EQ(g.nc.handle, nullptr);
    EXPECT_TRUE(log.contains("tcp_connect tcp://127.0.0.1:"));
}

// A listener that never accepts, its backlog filled: a further connect stays pending.
struct full_listener {
    peers::listener l{1};
    std::vector<int> fillers;
    full_listener() {
        for (int i = 0; i < 64; ++i) {
            // Non-blocking, so the connect below returns at once even when the queue is full.
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(l.port()));
            ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            fillers.push_back(fd);
            pollfd p{fd, POLLOUT, 0};
            // A finished connect becomes writable and the loop goes on. No event within 100 ms
            // means the connect is pending. 64 attempts are the upper bound.
            if (::poll(&p, 1, 100) == 0)
                break;  // this one stays pending: the queue is full
        }
    }
    ~full_listener() {
        for (int fd : fillers)
            ::close(fd);
    }
};

TEST_F(net_conn_test, connect_times_out_and_a_cancel_aborts_it) {
    full_listener fl;
    {
        conn_guard g;
        errp e{};
        const auto t = steady_clock::now();
        EXPECT_EQ(net_open2(&g.nc, tcp_url(fl.l.port(), "connect_timeout=1").c_str(), &e), -1);
        EXPECT_STREQ(errp_msg(&e), "connection timeout");
        EXPECT_EQ(e.code, ETIMEDOUT);
        // The option is in seconds. The lower bound is a little under 1000 ms to allow for coarse
        // timers, and it proves that the open really waited.
        EXPECT_GE(ms_since(t), 900);
    }
    // Declared before the guard and so destroyed after it, because the connection keeps a pointer
    // to this record until it is closed.
    net_cancel cancel{};
    conn_guard g;
    g.nc.cancel = &cancel;
    std::thread raiser([&] {
        std::this_thread::sleep_for(milliseconds(200));
        cancel.flag.store(1);
    });
    errp e{};
    const auto t = steady_clock::now();
    // With 60 seconds to wait, a return within 5 seconds can only come from the cancel raised
    // after 200 ms.
    EXPECT_EQ(net_open2(&g.nc, tcp_url(fl.l.port(), "connect_timeout=60").c_str(), &e), -1);
    // A std::thread that is still joinable when destroyed ends the program, and the thread also
    // uses cancel by reference.
    raiser.join();
    EXPECT_STREQ(errp_msg(&e), "connection aborted");
    EXPECT_EQ(e.code, verr_2_posix(VERR_ABORTED));
    EXPECT_LT(ms_since(t), 5000);
}

// A server that sends n bytes, then waits for the test to let it close.
struct sender {
    std::string data;
    std::atomic<bool> close_now{false};
    // Declared last, so data and close_now exist before the server starts and are destroyed after
    // it. Its handler uses both through this.
    peers::server srv{[this](int fd) {
        peers::write_full(fd, data.data(), data.size());
        while (!close_now.load())
            std::this_thread::sleep_for(milliseconds(5));
    }};
};

TEST_F(net_conn_test, partial_read_then_time_out_and_peer_close) {
    sender s;
    // Must come before the open: the handler reads data once a client is connected.
    s.data.assign(40, 'a');
    conn_guard g;
    g.nc.timeout = 1000;
    errp e{};
    ASSERT_EQ(net_open2(&g.nc, tcp_url(s.srv.port()).c_str(), &e), 0);
    char buf[100];
    // The read keeps waiting for the missing 60 bytes until the 1000 ms are over, then returns the
    // part it has instead of an error.
    EXPECT_EQ(net_read(&g.nc, buf, 100), 40);  // 40 arrive, then the time-out
    EXPECT_EQ(net_read(&g.nc, buf, 100), 0);   // none arrive
    s.close_now.store(true);
    // The handler looks at close_now every 5 ms, so the close falls inside this read. That read
    // still returns 0 like a time-out; the two are told apart by the disconnected flag.
    EXPECT_EQ(net_read(&g.nc, buf, 100), 0);  // the peer closes while the read waits
    EXPECT_EQ(g.nc.disconnected, 1);
    log_capture log;
    // Once the flag is set, reads and writes fail with -1 until net_clear_flags resets it.
    EXPECT_EQ(net_read(&g.nc, buf, 100), -1);
    EXPECT_TRUE(log.contains("_disconnect!!"));
    EXPECT_EQ(net_write(&g.nc, buf, 1), -1);
    net_clear_flags(&g.nc);
    EXPECT_EQ(g.nc.disconnected, 0);
}

TEST_F(net_conn_test, peer_close_returns_what_had_arrived) {
    peers::server srv([](int fd) { peers::write_full(fd, "0123456789", 10); });
    conn_guard g;
    g.nc.timeout = 5000;
    errp e{};
    ASSERT_EQ(net_open2(&g.nc, tcp_url(srv.port()).c_str(), &e), 0);
    char buf[100];
    // The handler returns after ten bytes, which ends the connection while the read still wants
    // 90. The data takes precedence, and the close is reported by the next call.
    EXPECT_EQ(net_read(&g.nc, buf, 100), 10);
    EXPECT_EQ(net_read(&g.nc, buf, 100), -1);
}

TEST_F(net_conn_test, cancel_record_and_stop_word_end_a_waiting_read) {
    sender s;  // sends nothing and stays open
    struct row {
        const char* what;
        bool use_check;
    };
    for (const row r : {row{"flag", false}, row{"check", true}, row{"stop", false}}) {
        net_cancel cancel{};
        std::atomic<int> asked{0};
        // The callback has no captures, so its state travels through arg. A non-zero answer asks
        // for the cancel.
        if (r.use_check) {
            cancel.arg = &asked;
            cancel.check = [](void* arg, int32_t) {
                return static_cast<std::atomic<int>*>(arg)->load();
            };
        }
        conn_guard g;
        g.nc.cancel = &cancel;
        g.nc.timeout = 60000;
        errp e{};
        ASSERT_EQ(net_open2(&g.nc, tcp_url(s.srv.port()).c_str(), &e), 0);
        std::thread raiser([&] {
            std::this_thread::sleep_for(milliseconds(200));
            // stop belongs to the connection itself, while flag and check belong to the cancel
            // record, which is separate from it. All three must end the read in the same way.
            if (strcmp(r.what, "stop") == 0)
                g.nc.stop.store(1);
            else if (r.use_check)
                asked.store(1);
            else
                cancel.flag.store(1);
        });
        char buf[8];
        const auto t = steady_clock::now();
        // Cleared so that a value left by an earlier call cannot pass for the cancelled code.
        errno = 0;
        EXPECT_EQ(net_read(&g.nc, buf, 8), -1) << r.what;
        EXPECT_EQ(errno, verr_2_posix(VERR_CANCELLED)) << r.what;
        EXPECT_LT(ms_since(t), 5000) << r.what;
        // Joined inside the loop, because the thread refers to cancel, asked and g, which end with
        // this round.
        raiser.join();
    }
    s.close_now.store(true);
}

TEST_F(net_conn_test, a_peer_that_does_not_read_gets_a_short_write) {
    sender s;  // never reads
    conn_guard g;
    g.nc.timeout = 500;
    errp e{};
    ASSERT_EQ(net_open2(&g.nc, tcp_url(s.srv.port()).c_str(), &e), 0);
    // 64 MiB is far more than the socket buffers on both sides hold, so the write has to stall,
    // and the size still fits in int32_t.
    std::vector<char> big(64 << 20);
    log_capture log;
    const int32_t w = net_write(&g.nc, big.data(), static_cast<int32_t>(big.size()));
    // The write returns what had gone out before the 500 ms ran out, so a caller must compare the
    // count with the size. With stop set, the later call returns -1.
    EXPECT_GT(w, 0);
    EXPECT_LT(w, static_cast<int32_t>(big.size()));
    EXPECT_TRUE(log.contains("write timeout"));
    g.nc.stop.store(1);
    EXPECT_EQ(net_write(&g.nc, big.data(), static_cast<int32_t>(big.size())), -1);
    s.close_now.store(true);
}

TEST_F(net_conn_test, open_timeout_and_udp) {
    peers::server srv(peers::echo_loop);
    conn_guard g;
    EXPECT_EQ(net_open_timeout(&g.nc, tcp_url(srv.port()).c_str(), 3000), 0);
    EXPECT_EQ(net_write(&g.nc, "ping", 4), 4);
    char buf[4];
    EXPECT_EQ(net_read(&g.nc, buf, 4), 4);

    const int ufd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free one, and getsockname below reads it back for the sender.
    ASSERT_EQ(::bind(ufd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(ufd, reinterpret_cast<sockaddr*>(&a), &len);
    errp e{};
    os_socket u = sock_udp_open("127.0.0.1", ntohs(a.sin_port), &e);
    ASSERT_NE(u, nullptr) << errp_msg(&e);
    EXPECT_EQ(sock_send(u, "dgram", 5), 5);
    // Zeroed, so the five received bytes end in a zero and can be compared as a string.
    char got[8] = {};
    EXPECT_EQ(::recv(ufd, got, sizeof got, 0), 5);
    EXPECT_STREQ(got, "dgram");
    EXPECT_EQ(sock_close(u), 0);
    ::close(ufd);
    // Names under .invalid are reserved and never resolve, so this fails without depending on the
    // network.
    EXPECT_EQ(sock_udp_open("no.such.host.invalid", 9, &e), nullptr);
    EXPECT_STREQ(errp_msg(&e), "addrinfo_addr no.such.host.invalid failed");
}

TEST_F(net_conn_test, unknown_types_fail_and_std_streams_close_to_nothing) {
    // No guard here: the type is set by hand, nothing is opened, and the results of net_close are
    // themselves what is checked.
    net_conn nc{};
    nc.type = 42;
    char buf[4];
    EXPECT_EQ(net_read(&nc, buf, 4), -1);
    EXPECT_EQ(net_write(&nc, buf, 4), -1);
    EXPECT_EQ(net_close(&nc), -1);
    nc.type = NET_SERIAL_TYPE;
    EXPECT_EQ(net_close(&nc), -1);
    nc.type = NET_STD_TYPE;
    EXPECT_EQ(net_close(&nc), 0);
}

}  // namespace
