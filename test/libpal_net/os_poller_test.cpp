// Event poller on one thread: a new poller's state, wake and kill bytes, one-shot
// registrations, errors pending on reset connections, callback order, duplicate
// registrations, the table limit, the 512-event pass, descriptors the select sets cannot
// hold, changed registrations, a broken wake pair that is rebuilt, and argument checks.
#include "libpal/network/os_poller.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "test_support.h"

namespace {

// Runs a poller over local sockets and compares the callbacks it makes with the readiness each
// test has set up. The callback appends to one global list, which the fixture clears before each
// test along with creating a fresh poller. Tests put their sockets in the fixture's owned list,
// and these are closed after the poller is gone. Checks on the poller's counters include its own
// wake pair, so an idle poller shows 1 and not 0.
struct seen {
    int fd;
    uint32_t events;
    void* user;
};
std::vector<seen> g_seen;

// The socket is not read here, so its data stays pending and a registration that is not one-shot
// would be reported again by the next wait.
void record(os_poller*, os_poller_object* object, uint32_t events, void* user) {
    EXPECT_EQ(object->type, OS_POLLER_OBJECT_SOCKET);
    g_seen.push_back({os_socket_fd(object->handle), events, user});
}

class PollerTest : public ::testing::Test {
protected:
    void SetUp() override {
        os_socket_init_env();
        g_seen.clear();
        // The fixture's own address is handed over as the private pointer, so NewPoller can check
        // that it comes back unchanged.
        poller = os_poller_init(this);
        ASSERT_NE(poller, nullptr);
    }
    void TearDown() override {
        // The poller goes first, while the sockets it has registered are still open.
        os_poller_exit(poller);
        for (os_socket s : owned)
            os_socket_exit(s);
    }
    // A local pair: [0] to write, [1] to register.
    std::pair<os_socket, os_socket> pair() {
        os_socket p[2];
        // A fatal check returns without a value, which a function with a result cannot do, so this
        // one is non-fatal.
        EXPECT_EQ(os_socket_pair(OS_SOCKET_TYPE_TCP, p), 1);
        owned.push_back(p[0]);
        owned.push_back(p[1]);
        return {p[0], p[1]};
    }
    os_poller* poller = nullptr;
    // Sockets listed here are closed in TearDown. One that a test closes itself must stay out of
    // the list, or it would be closed twice.
    std::vector<os_socket> owned;
};

os_poller_object obj(os_socket s) {
    return os_poller_object{OS_POLLER_OBJECT_SOCKET, s};
}

TEST_F(PollerTest, NewPoller) {
    EXPECT_EQ(os_poller_type(poller), 5);
    EXPECT_EQ(os_poller_support(poller, 0x23), 1);
    // 0x23 is 0x20 | 0x02 | 0x01; 0x10 is none of these bits and is answered with 0.
    EXPECT_EQ(os_poller_support(poller, 0x10), 0);
    EXPECT_EQ(os_poller_priv(poller), this);
    EXPECT_EQ(poller->count, 1);  // the wake pair
    // count goes up with every registration, listn with every distinct socket. They differ once a
    // socket is registered twice.
    EXPECT_EQ(poller->listn, 1);
    EXPECT_EQ(poller->attach, nullptr);
    os_poller_attach(poller);  // nothing to do, nothing happens
    EXPECT_EQ(os_poller_wait(poller, record, 0), 0);
}

TEST_F(PollerTest, WakeAndKill) {
    // The wake is sent before the wait begins and still ends it, because it is a byte queued in
    // the wake pair. The wait returns 0: a wake is not an event and reaches no callback.
    os_poller_spak(poller);
    EXPECT_EQ(os_poller_wait(poller, record, -1), 0);
    EXPECT_TRUE(g_seen.empty());
    log_capture cap;
    os_poller_kill(poller);
    EXPECT_EQ(os_poller_wait(poller, record, -1), -1);
    EXPECT_TRUE(cap.contains("req killed exit\n"));
    // The kill byte was consumed: the next wait runs normally.
    EXPECT_EQ(os_poller_wait(poller, record, 20), 0);
    // Two queued wake bytes end two waits.
    os_poller_spak(poller);
    os_poller_spak(poller);
    EXPECT_EQ(os_poller_wait(poller, record, -1), 0);
    EXPECT_EQ(os_poller_wait(poller, record, -1), 0);
    // Each wait above used up one wake byte. This one has a 20 ms limit because no byte should be
    // left to end it.
    EXPECT_EQ(os_poller_wait(poller, record, 20), 0);
}

TEST_F(PollerTest, OneShotIsRemovedBeforeItsCallback) {
    auto [w, r] = pair();
    const auto o = obj(r);
    int tag = 0;
    ASSERT_EQ(os_poller_insert(poller, &o, OS_POLLER_EV_READ | OS_POLLER_EV_ONESHOT, &tag), 1);
    EXPECT_EQ(poller->count, 2);
    ASSERT_EQ(os_socket_send(w, "x", 1), 1);
    ASSERT_EQ(os_poller_wait(poller, record, -1), 1);
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].fd, os_socket_fd(r));
    // The one-shot bit steers the registration and is not passed on to the callback.
    EXPECT_EQ(g_seen[0].events, OS_POLLER_EV_READ);
    EXPECT_EQ(g_seen[0].user, &tag);
    EXPECT_EQ(poller->count, 1);
    EXPECT_EQ(poller->listn, 1);
    EXPECT_EQ(os_poller_wait(poller, record, 20), 0);  // still readable, no longer registered
    EXPECT_EQ(g_seen.size(), 1u);
}

TEST_F(PollerTest, ResetConnectionReportsPendingError) {
    os_socket l = os_socket_init(OS_SOCKET_TYPE_TCP, 1);
    owned.push_back(l);
    os_ipaddr addr{};
    // Port 0 lets the system choose a free port; os_socket_local then writes the chosen one back
    // into addr for the connect below.
    os_ipaddr_set(&addr, "127.0.0.1", 0, 1);
    ASSERT_EQ(os_socket_bind(l, &addr), 1);
    ASSERT_EQ(os_socket_listen(l, 1), 1);
    ASSERT_EQ(os_socket_local(l, &addr), 1);
    os_socket c = os_socket_init(OS_SOCKET_TYPE_TCP, 1);
    ASSERT_GE(os_socket_connect(c, &addr), 0);
    // Waiting for the pending connection first means that the accept below finds one.
    ASSERT_EQ(os_sock_wait(l, 1, 10000), 1);
    os_socket s = os_socket_accept(l, nullptr);
    ASSERT_NE(s, nullptr);
    owned.push_back(s);
    const auto o = obj(s);
    ASSERT_EQ(os_poller_insert(poller, &o, OS_POLLER_EV_READ, nullptr), 1);
    const linger hard{1, 0};  // close with a reset
    ASSERT_EQ(setsockopt(os_socket_fd(c), SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
    // With a linger time of 0 the close sends a reset instead of a normal end. This is why c is
    // not in the owned list.
    os_socket_exit(c);
    ASSERT_EQ(os_poller_wait(poller, record, -1), 1);
    ASSERT_EQ(g_seen.size(), 1u);
    // Read was the only event asked for; the pending error is reported on top of it.
    EXPECT_EQ(g_seen[0].events, OS_POLLER_EV_ERROR | OS_POLLER_EV_READ);
}

TEST_F(PollerTest, CallbacksInAscendingDescriptorOrder) {
    std::vector<os_socket> regs;
    // Data is sent to all three sockets before any is registered, so a single pass finds them all
    // ready and their order can be compared.
    for (int i = 0; i < 3; ++i) {
        auto [w, r] = pair();
        ASSERT_EQ(os_socket_send(w, "x", 1), 1);
        regs.push_back(r);
    }
    for (auto it = regs.rbegin(); it != regs.rend(); ++it) {  // highest first
        const auto o = obj(*it);
        ASSERT_EQ(os_poller_insert(poller, &o, OS_POLLER_EV_READ, nullptr), 1);
    }
    ASSERT_EQ(os_poller_wait(poller, record, -1), 3);
    ASSERT_EQ(g_seen.size(), 3u);
    EXPECT_LT(g_seen[0].fd, g_seen[1].fd);
    EXPECT_LT(g_seen[1].fd, g_seen[2].fd);
}

TEST_F(PollerTest, DuplicateRegistrationsAndTheTableLimit) {
    auto [w, r] = pair();
    const auto o = obj(r);
    int u1 = 0, u2 = 0;
    ASSERT_EQ(os_poller_insert(poller, &o, OS_POLLER_EV_READ, &u1), 1);
    ASSERT_EQ(os_poller_insert(poller, &o, OS_POLLER_EV_WRITE, &u2), 1);
    // The wake pair and this socket make 2 in the list, while the wake pair and two registrations
    // make 3 in the count.
    EXPECT_EQ(poller->listn, 2);
    EXPECT_EQ(poller->count, 3);
    // The second call's events and user win; the read bit stays set in the sets.
    ASSERT_EQ(os_poller_wait(poller, record, -1), 1);
    EXPECT_EQ(g_seen.at(0).events, OS_POLLER_EV_WRITE);
    EXPECT_EQ(g_seen.at(0).user, &u2);
    ASSERT_EQ(os_poller_remove(poller, &o), 1);
    // One remove takes the socket off the list but lowers the count by just one, from 3 to 2.
    EXPECT_EQ(poller->count, 2);
    EXPECT_EQ(poller->listn, 1);

    // Fill the table up to 1024 registrations; the next one is refused.
    while (poller->count < OS_POLLER_MAX_REGS)
        ASSERT_EQ(os_poller_insert(poller, &o, OS_POLLER_EV_READ, nullptr), 1);
    // Starting from 2, it took 1022 inserts of one and the same socket to reach 1024: the limit
    // applies to registrations, not to distinct sockets.
    EXPECT_EQ(os_poller_insert(poller, &o, OS_POLLER_EV_READ, nullptr), 0);
    EXPECT_EQ(poller->count, OS_POLLER_MAX_REGS);
}

TEST_F(PollerTest, ModifyChangesRegisteredEventsOnly) {
    auto [w, r] = pair();
    const auto o = obj(r);
    EXPECT_EQ(os_poller_modify(poller, &o, OS_POLLER_EV_READ, nullptr), 0);  // not registered
    ASSERT_EQ(os_poller_insert(poller, &o, OS_POLLER_EV_READ, nullptr), 1);
    EXPECT_EQ(os_poller_wait(poller, record, 20), 0);  // nothing to read
    // Both the events and the user pointer are replaced while the count stays at 2. Nothing was
    // sent, so the next wait can end only because the socket is writable.
    ASSERT_EQ(os_poller_modify(poller, &o, OS_POLLER_EV_WRITE, &w), 1);
    EXPECT_EQ(poller->count, 2);
    ASSERT_EQ(os_poller_wait(poller, record, -1), 1);
    EXPECT_EQ(g_seen.at(0).events, OS_POLLER_EV_WRITE);
    EXPECT_EQ(g_seen.at(0).user, &w);
}

// Despite its name it reads nothing and just adds an empty entry, as the test needs only the
// number of calls. The one-shot registrations keep a socket from being reported twice.
void drain(os_poller*, os_poller_object*, uint32_t, void*) {
    g_seen.push_back({});
}

TEST_F(PollerTest, AtMost512EventsPerPass) {
    os_socket tx = os_socket_init(OS_SOCKET_TYPE_UDP, 1);
    owned.push_back(tx);
    // 520 is 8 more than one pass can report. UDP needs one descriptor per receiver plus one
    // shared sender; pairs would take 1040, more than the usual 1024 of a select set.
    constexpr int kSockets = 520;
    for (int i = 0; i < kSockets; ++i) {
        os_socket s = os_socket_init(OS_SOCKET_TYPE_UDP, 1);
        ASSERT_NE(s, nullptr);
        owned.push_back(s);
        os_ipaddr a{};
        os_ipaddr_set(&a, "127.0.0.1", 0, 1);
        ASSERT_EQ(os_socket_bind(s, &a), 1);
        ASSERT_EQ(os_socket_local(s, &a), 1);
        ASSERT_EQ(os_socket_usend(tx, &a, "d", 1), 1);
        // Each datagram must have arrived before the first pass, otherwise that pass could find
        // fewer than 512 sockets ready.
        ASSERT_EQ(os_sock_wait(s, 1, 10000), 1);
        const auto o = obj(s);
        ASSERT_EQ(os_poller_insert(poller, &o, OS_POLLER_EV_READ | OS_POLLER_EV_ONESHOT, nullptr),
                  1);
    }
    log_capture cap;
    EXPECT_EQ(os_poller_wait(poller, drain, -1), OS_POLLER_MAX_EVENTS);
    EXPECT_TRUE(cap.contains("expr[eventn < pl_arrayn(poller_events)]: assert failed"));
    // The events that did not fit are not lost: the first pass removed the 512 it reported, and
    // 520 - 512 = 8 remain for this one.
    EXPECT_EQ(os_poller_wait(poller, drain, -1), kSockets - OS_POLLER_MAX_EVENTS);
    EXPECT_EQ(g_seen.size(), static_cast<size_t>(kSockets));
    EXPECT_EQ(poller->count, 1);
}

TEST_F(PollerTest, DescriptorsBeyondTheSelectSetsAreRefused) {
    rlimit rl{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    const rlimit saved = rl;
    // The highest descriptor used below is 1050, so a limit of 1100 leaves room. A process may
    // raise its soft limit up to the hard one; if that is lower still, the test is skipped.
    if (rl.rlim_cur < 1100) {
        if (rl.rlim_max < 1100)
            GTEST_SKIP() << "open-file limit below 1100";
        rl.rlim_cur = 1100;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
    }
    auto [w, r] = pair();
    // FD_SETSIZE is the first number a select set cannot hold, as its bits run from 0 to
    // FD_SETSIZE - 1. dup2 puts a copy of the socket at exactly that number.
    for (int fd : {FD_SETSIZE, 1050}) {
        ASSERT_EQ(dup2(os_socket_fd(r), fd), fd);
        os_socket high = os_socket_from_fd(fd);
        const auto o = obj(high);
        log_capture cap;
        EXPECT_EQ(os_poller_insert(poller, &o, OS_POLLER_EV_READ, nullptr), 0);
        EXPECT_EQ(os_poller_modify(poller, &o, OS_POLLER_EV_READ, nullptr), 0);
        EXPECT_EQ(os_poller_remove(poller, &o), 0);
        EXPECT_TRUE(cap.contains("out of the select range"));
        EXPECT_EQ(poller->count, 1);
        EXPECT_EQ(poller->maxfd < FD_SETSIZE, true);
        // The single-socket wait has no such limit.
        ASSERT_EQ(os_socket_send(w, "h", 1), 1);
        EXPECT_EQ(os_sock_wait(high, 1, 10000), 1);
        char c;
        // The copy shares its data with r, so the byte is taken out here to leave nothing pending
        // for the second round.
        EXPECT_EQ(os_socket_recv(high, &c, 1), 1);
        close(fd);
    }
    // The limit belongs to the whole process, so it is put back for the tests that follow.
    setrlimit(RLIMIT_NOFILE, &saved);
}

TEST_F(PollerTest, BrokenWakePairIsRebuilt) {
    log_capture cap;
    const os_socket old_recv = poller->pair_recv;
    ASSERT_EQ(os_socket_kill(poller->pair_send, 1), 1);  // the receiving end reads 0
    // The dead pair makes the wait return 0, as a wake does, so a caller simply waits again. The
    // count of 1 below shows that the new pair took the old one's place.
    EXPECT_EQ(os_poller_wait(poller, record, -1), 0);
    EXPECT_TRUE(cap.contains("recv ret=0 error: "));
    EXPECT_NE(poller->pair_recv, nullptr);
    EXPECT_EQ(poller->count, 1);
    (void)old_recv;
    os_poller_spak(poller);  // the new pair works
    EXPECT_EQ(os_poller_wait(poller, record, -1), 0);
    os_poller_kill(poller);
    EXPECT_EQ(os_poller_wait(poller, record, -1), -1);
}

TEST_F(PollerTest, ArgumentChecks) {
    log_capture cap;
    auto [w, r] = pair();
    // The socket itself is valid, so the refusal can come only from the object's type.
    os_poller_object proc{OS_POLLER_OBJECT_PROC, r};
    EXPECT_EQ(os_poller_insert(poller, &proc, OS_POLLER_EV_READ, nullptr), 0);
    EXPECT_TRUE(cap.contains("expr[object->type != OS_POLLER_OBJECT_PROC]: assert failed"));
    EXPECT_EQ(os_poller_remove(poller, &proc), 0);
    EXPECT_EQ(os_poller_modify(poller, &proc, 1, nullptr), 0);
    EXPECT_EQ(os_poller_insert(poller, nullptr, OS_POLLER_EV_READ, nullptr), 0);
    EXPECT_TRUE(cap.contains("expr[poller && poller->insert && object]: assert failed"));
    EXPECT_EQ(os_poller_wait(poller, nullptr, 0), -1);
    EXPECT_TRUE(cap.contains("expr[poller && poller->wait && func]: assert failed"));
    EXPECT_EQ(os_poller_type(nullptr), 0);
    EXPECT_EQ(os_poller_priv(nullptr), nullptr);
    os_poller_kill(nullptr);
    EXPECT_TRUE(cap.contains("expr[poller]: assert failed"));
    // None of the refused calls left a registration behind: the wake pair is still the only one.
    EXPECT_EQ(poller->count, 1);
}

}  // namespace
