// The test server's threads: many clients at once, the recorder and fault list shared
// between session threads, settings changed while sessions run, and stop() while
// sessions are busy or waiting in a delay.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "srv_test_util.h"

TEST(vzsd_server_mt, concurrent_sessions_and_recorder) {
    vzsd_server server(vzsd_srv_opts{});
    ASSERT_EQ(server.start(), 0);
    constexpr int kClients = 6;
    constexpr int kRounds = 20;
    std::atomic<int> ok{0};
    std::vector<std::thread> th;
    for (int i = 0; i < kClients; ++i) {
        th.emplace_back([&] {
            srv_client c(server.port());
            if (!c.ok() || c.handshake("vzuser", "vzpass") != VZSD_OK)
                return;
            for (int r = 0; r < kRounds; ++r) {
                int st = -1;
                c.info(&st);
                if (st == VZSD_OK)
                    ok.fetch_add(1);
            }
        });
    }
    // Meanwhile: settings and fault list from this thread.
    for (int r = 0; r < kRounds; ++r) {
        server.set_version(r % 2 != 0 ? "1.6.3" : "1.6.4");
        vzsd_fault f;
        f.kind = vzsd_fault_kind::delay;
        f.code = 4;
        f.delay_ms = 1;
        server.add_fault(f);
        (void)server.requests(4);
    }
    for (auto& t : th)
        t.join();
    EXPECT_EQ(ok.load(), kClients * kRounds);
    EXPECT_EQ(server.count(4), static_cast<size_t>(kClients * kRounds));
    EXPECT_EQ(server.count(90), static_cast<size_t>(kClients));
    server.stop();
}

TEST(vzsd_server_mt, stop_while_sessions_wait) {
    vzsd_server server(vzsd_srv_opts{});
    ASSERT_EQ(server.start(), 0);
    vzsd_fault f;
    f.kind = vzsd_fault_kind::delay;
    f.code = 4;
    f.times = -1;
    f.delay_ms = 60000;  // cut short by stop()
    server.add_fault(f);
    std::vector<std::thread> th;
    std::atomic<int> done{0};
    for (int i = 0; i < 3; ++i) {
        th.emplace_back([&] {
            srv_client c(server.port(), 120000);
            if (c.handshake("vzuser", "vzpass") == VZSD_OK) {
                int st = 0;
                c.info(&st);  // waits in the delay until the server stops
                EXPECT_NE(st, VZSD_OK);
            }
            done.fetch_add(1);
        });
    }
    while (server.count(4) < 3)
        std::this_thread::yield();
    server.stop();
    for (auto& t : th)
        t.join();
    EXPECT_EQ(done.load(), 3);
    // A second server in the same process after the first one stopped.
    vzsd_server again(vzsd_srv_opts{});
    ASSERT_EQ(again.start(), 0);
    srv_client c(again.port());
    EXPECT_EQ(c.handshake("vzuser", "vzpass"), VZSD_OK);
}
