// Socket event layer over socket pairs and a loopback listener: work procedures, removal
// without closing, fresh and idle time-outs, the periodic callback, both listener modes,
// descriptors the poller cannot hold, and the stop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "libnet/net_conn.h"
#include "libnet/sock_event.h"
#include "net_peers.h"
#include "test_support.h"

namespace {

using std::chrono::milliseconds;

// Waits up to ms for cond.
template <typename F>
bool eventually(F cond, int ms = 5000) {
    // With the default 5000 ms this makes 500 polls 10 ms apart; a value of ms below 10 makes
    // none, so only the check at the end runs.
    for (int i = 0; i < ms / 10; ++i) {
        if (cond())
            return true;
        std::this_thread::sleep_for(milliseconds(10));
    }
    // One more look after the last sleep, so a condition that came true during it still counts.
    return cond();
}

// The test registers s[0] with the layer and keeps s[1] as the far end for poke. The destructor
// closes both, so a layer still watching s[0] has to be stopped first.
struct pair_t {
    os_socket s[2] = {nullptr, nullptr};
    pair_t() {
        EXPECT_EQ(os_socket_pair(OS_SOCKET_TYPE_TCP, s), 1);
    }
    ~pair_t() {
        os_socket_exit(s[0]);
        os_socket_exit(s[1]);
    }
    void poke() const {
        EXPECT_EQ(os_socket_send(s[1], "x", 1), 1);
    }
};

// A work procedure that counts its calls, drains the socket and returns *result.
struct counter {
    // Both fields are atomic because the test polls and sets them while the layer may be calling
    // proc.
    std::atomic<int> calls{0};
    std::atomic<int> result{0};
    static int proc(os_socket sock, uint32_t events, void* user) {
        auto* c = static_cast<counter*>(user);
        if ((events & OS_POLLER_EV_READ) != 0) {
            char buf[16];
            os_socket_recv(sock, buf, sizeof buf);
        }
        // Counted after the receive, so a test that sees the new count knows the byte has been
        // taken. A byte it pokes next cannot be swallowed by this same call.
        c->calls.fetch_add(1);
        return c->result.load();
    }
};

class sock_event_test : public ::testing::Test {
protected:
    void SetUp() override {
        // A zeroed configuration drops time-outs and callbacks that an earlier test may have set.
        sock_event_conf none{};
        sock_event_config(&none);
        ASSERT_EQ(sock_env_init(), 0);
        ASSERT_NE(sock_env_poller(), nullptr);
    }
    void TearDown() override {
        // Most tests have already stopped the layer through stop_layer, so this also checks that a
        // second exit returns 0 and leaves no poller.
        EXPECT_EQ(sock_env_exit(), 0);
        EXPECT_EQ(sock_env_poller(), nullptr);
    }
};

// Stops the layer before the records' sockets and user data, which are locals of the
// test, go away (TearDown runs after them).
void stop_layer() {
    // The stop comes first; then the configuration is cleared, since its arg may point at a local
    // of the test.
    EXPECT_EQ(sock_env_exit(), 0);
    sock_event_conf none{};
    sock_event_config(&none);
}

bool is_open(os_socket s) {
    // F_GETFD fails on a closed descriptor. The check knows the number only, so a number reused by
    // another open would count as open.
    return fcntl(os_socket_fd(s), F_GETFD) != -1;
}

// A plain TEST, not the fixture, so nothing has started the layer here.
TEST(sock_event_stopped, exit_without_init_does_nothing) {
    EXPECT_EQ(sock_env_exit(), 0);
    EXPECT_EQ(net_exit(), 0);
    EXPECT_EQ(sock_event_add(nullptr, 1, counter::proc, nullptr), nullptr);
}

TEST_F(sock_event_test, work_procedure_runs_and_a_negative_result_removes_without_closing) {
    pair_t p;
    counter c;
    ASSERT_NE(sock_event_add(p.s[0], OS_POLLER_EV_READ, counter::proc, &c), nullptr);
    p.poke();
    ASSERT_TRUE(eventually([&] { return c.calls.load() == 1; }));
    p.poke();
    ASSERT_TRUE(eventually([&] { return c.calls.load() == 2; }));
    // Set before the poke, so the third call is the one that returns -1. That call still counts,
    // which is why 3 and not 2 is expected from here on.
    c.result.store(-1);
    p.poke();
    ASSERT_TRUE(eventually([&] { return c.calls.load() == 3; }));
    // Removed: a further byte stays unread, the socket stays open.
    p.poke();
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(c.calls.load(), 3);
    EXPECT_TRUE(is_open(p.s[0]));
    char ch = 0;
    // Reading the 'x' back proves both halves: the descriptor still works, and no further call of
    // proc drained it.
    EXPECT_EQ(os_socket_recv(p.s[0], &ch, 1), 1);
    EXPECT_EQ(ch, 'x');
    stop_layer();
}

TEST_F(sock_event_test, fresh_time_out_drops_silent_records_and_idle_governs_after_an_event) {
    sock_event_conf conf{};
    // Only the fresh limit is set. The first event takes busy out of its reach, while silent never
    // has one.
    conf.fresh_timeout = 300;
    sock_event_config(&conf);
    pair_t silent, busy;
    counter cs, cb;
    ASSERT_NE(sock_event_add(silent.s[0], OS_POLLER_EV_READ, counter::proc, &cs), nullptr);
    ASSERT_NE(sock_event_add(busy.s[0], OS_POLLER_EV_READ, counter::proc, &cb), nullptr);
    busy.poke();
    ASSERT_TRUE(eventually([&] { return cb.calls.load() == 1; }));
    // The scan runs at least once a second; after two the silent record is gone.
    std::this_thread::sleep_for(milliseconds(2300));
    silent.poke();
    // Poking both together makes busy the control: its second call shows the layer is still
    // serving events, so the zero for silent means removal and not a stall.
    busy.poke();
    ASSERT_TRUE(eventually([&] { return cb.calls.load() == 2; }));  // idle time-out 0: kept
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(cs.calls.load(), 0);
    EXPECT_TRUE(is_open(silent.s[0]));

    // The limits are swapped while the layer runs. The busy record has had events, so the idle
    // limit alone can remove it now; its count must stay at 2 after the next poke.
    conf.fresh_timeout = 0;
    conf.idle_timeout = 300;
    sock_event_config(&conf);
    std::this_thread::sleep_for(milliseconds(2300));
    busy.poke();
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(cb.calls.load(), 2);  // idle for longer than 300 ms: removed
    stop_layer();
}

TEST_F(sock_event_test, no_time_outs_keep_records_and_the_periodic_callback_runs) {
    std::atomic<int> ticks{0};
    sock_event_conf conf{};
    // The lambda captures nothing, so it converts to a plain function pointer; the counter reaches
    // it through arg.
    conf.periodic = [](void* arg) { static_cast<std::atomic<int>*>(arg)->fetch_add(1); };
    conf.arg = &ticks;
    sock_event_config(&conf);
    pair_t p;
    counter c;
    ASSERT_NE(sock_event_add(p.s[0], OS_POLLER_EV_READ, counter::proc, &c), nullptr);
    // Two ticks show that the callback repeats. The poke after them shows that a record silent
    // until then was kept.
    ASSERT_TRUE(eventually([&] { return ticks.load() >= 2; }));
    p.poke();
    ASSERT_TRUE(eventually([&] { return c.calls.load() == 1; }));
    stop_layer();
}

TEST_F(sock_event_test, descriptors_the_poller_cannot_hold_are_refused_and_closed) {
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    // dup2 cannot use a number at or above the soft limit, so the limit is raised to 1600 to make
    // room for 1500, or as far as the hard limit lets it go.
    if (rl.rlim_cur < 1600) {
        rl.rlim_cur = std::min<rlim_t>(1600, rl.rlim_max);
        setrlimit(RLIMIT_NOFILE, &rl);
        getrlimit(RLIMIT_NOFILE, &rl);
    }
    if (rl.rlim_cur < 1600)
        GTEST_SKIP() << "cannot open descriptor 1500";
    pair_t p;
    // The copy gets the number 1500 while p.s[0] keeps its own descriptor, so closing the copy
    // leaves the pair for its destructor to close.
    ASSERT_EQ(dup2(os_socket_fd(p.s[0]), 1500), 1500);
    os_socket high = os_socket_from_fd(1500);
    counter c;
    EXPECT_EQ(sock_event_add(high, OS_POLLER_EV_READ, counter::proc, &c), nullptr);
    // A refused add still takes the socket over and closes it; the caller must not close it again.
    EXPECT_FALSE(is_open(high));
}

TEST_F(sock_event_test, listener_with_accept_callback_and_with_connection_threads) {
    struct accepted {
        std::atomic<int> count{0};
        std::atomic<uint16_t> peer_port{0};
    } acc;
    // Binding to port 0 lets the system pick a free port, which os_socket_local then reads back
    // for the client.
    auto make_listener = [] {
        os_socket l = os_socket_init(OS_SOCKET_TYPE_TCP, OS_IPADDR_FAMILY_IPV4);
        os_ipaddr a{};
        os_ipaddr_set(&a, "127.0.0.1", 0, OS_IPADDR_FAMILY_IPV4);
        EXPECT_EQ(os_socket_bind(l, &a), 1);
        EXPECT_EQ(os_socket_listen(l, 8), 1);
        os_socket_local(l, &a);
        return std::make_pair(l, static_cast<int>(os_ipaddr_port(&a)));
    };
    auto connect_to = [](int port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        return fd;
    };

    auto [l1, port1] = make_listener();
    sock_listen_rec with_cb{};
    with_cb.type = SOCKET_TYPE_LISTEN;
    with_cb.name = "cb";
    with_cb.accept = [](os_socket s, const os_ipaddr* peer, void* user) {
        auto* a = static_cast<accepted*>(user);
        // The port is stored before the count is raised, so a test that sees count 1 reads a port
        // already set.
        a->peer_port.store(os_ipaddr_port(peer));
        a->count.fetch_add(1);
        // The callback owns the accepted socket and has to close it.
        os_socket_exit(s);
    };
    with_cb.user = &acc;
    // The poller is given the address of with_cb, so the record must outlive its registration.
    const os_poller_object o1{OS_POLLER_OBJECT_SOCKET, l1};
    ASSERT_EQ(os_poller_insert(sock_env_poller(), &o1, OS_POLLER_EV_READ, &with_cb), 1);
    os_poller_spak(sock_env_poller());
    const int c1 = connect_to(port1);
    ASSERT_TRUE(eventually([&] { return acc.count.load() == 1; }));
    sockaddr_in me{};
    socklen_t len = sizeof me;
    getsockname(c1, reinterpret_cast<sockaddr*>(&me), &len);
    // The client's own local port is what the server side sees as the peer port, in host order on
    // both sides of the comparison.
    EXPECT_EQ(acc.peer_port.load(), ntohs(me.sin_port));
    ::close(c1);

    auto [l2, port2] = make_listener();
    sock_listen_rec with_threads{};
    with_threads.type = SOCKET_TYPE_LISTEN;
    with_threads.name = "lst";
    // The procedure receives the accepted socket as its argument, puts it in blocking mode for the
    // send, and owns its closing.
    with_threads.work_proc = [](void* sock) -> int32_t {
        auto s = static_cast<os_socket>(sock);
        os_socket_ctrl(s, OS_SOCKET_CTRL_SET_BLOCK, 1);
        os_sock_send_all(s, "hi", 2);
        os_socket_exit(s);
        return 0;
    };
    const os_poller_object o2{OS_POLLER_OBJECT_SOCKET, l2};
    ASSERT_EQ(os_poller_insert(sock_env_poller(), &o2, OS_POLLER_EV_READ, &with_threads), 1);
    os_poller_spak(sock_env_poller());
    // Three connections in turn show that the listener keeps accepting after the first.
    for (int i = 0; i < 3; ++i) {
        const int c = connect_to(port2);
        char buf[2] = {};
        EXPECT_TRUE(peers::read_full(c, buf, 2));
        EXPECT_EQ(std::string(buf, 2), "hi");
        ::close(c);
    }
    // Both listeners leave the poller while it still exists, as the stop takes it away. Their
    // sockets are closed only after the stop, when nothing can be polling them.
    os_poller_remove(sock_env_poller(), &o1);
    os_poller_remove(sock_env_poller(), &o2);
    stop_layer();
    os_socket_exit(l1);
    os_socket_exit(l2);
}

// Starts the layer with a listener that has neither an accept callback nor a work
// procedure, then connects to it.
void run_bad_listener() {
    sock_env_init();
    os_socket l = os_socket_init(OS_SOCKET_TYPE_TCP, OS_IPADDR_FAMILY_IPV4);
    os_ipaddr a{};
    os_ipaddr_set(&a, "127.0.0.1", 0, OS_IPADDR_FAMILY_IPV4);
    os_socket_bind(l, &a);
    os_socket_listen(l, 8);
    os_socket_local(l, &a);
    // Static, so the record stays valid for as long as the process may use it.
    static sock_listen_rec bad{};
    bad.type = SOCKET_TYPE_LISTEN;
    bad.name = "bad";
    const os_poller_object o{OS_POLLER_OBJECT_SOCKET, l};
    os_poller_insert(sock_env_poller(), &o, OS_POLLER_EV_READ, &bad);
    os_poller_spak(sock_env_poller());
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(os_ipaddr_port(&a));
    ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // Keeps the process alive while the listener handles the connection; returning before the
    // assertion fires would fail the death test.
    std::this_thread::sleep_for(std::chrono::seconds(10));
}

TEST(sock_event_death, listener_without_callback_or_work_procedure_is_fatal) {
    // The threadsafe style runs the binary afresh for the child instead of only forking a process
    // that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_FATAL_ASSERT(run_bad_listener(), "tctx->work_proc!=NULL");
}

}  // namespace
