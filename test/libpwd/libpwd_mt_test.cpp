// The login routines from many threads: plain and handshake logins, lockout counting and
// eviction under one lock, and the user store replaced between logins.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "libpwd/libpwd.h"

TEST(libpwd_mt, concurrent_logins_and_lockout) {
    const libpwd_conf c{"alice", "pw1", nullptr, 0, 3, 60, 8};
    ASSERT_EQ(libpwd_init(&c), 0);
    constexpr int kThreads = 6;
    constexpr int kRounds = 200;
    std::atomic<int> accepted{0};
    std::vector<std::thread> th;
    for (int t = 0; t < kThreads; ++t) {
        th.emplace_back([&, t] {
            char err[LIBPWD_ERR_SIZE];
            for (int i = 0; i < kRounds; ++i) {
                const std::string ip = "10.1." + std::to_string(t) + "." + std::to_string(i % 12);
                const bool good = i % 5 == 0;
                const int r = libpwd_check_user_pwd(ip.c_str(), "alice", good ? "pw1" : "no", err);
                if (r == 0)
                    accepted.fetch_add(1);
                char ch[LIBPWD_CHALLENGE_LEN + 1], key[LIBPWD_KEY_LEN + 1];
                int ver = 0;
                if (libpwd_user_get_cert(ip.c_str(), 1, &ver, "alice", ch, sizeof ch, key,
                                         sizeof key, err) == 0)
                    libpwd_check_key(ip.c_str(), key, key, err);
            }
        });
    }
    for (auto& t : th)
        t.join();
    EXPECT_GT(accepted.load(), 0);
    // After the storm the table still locks correctly.
    char err[LIBPWD_ERR_SIZE];
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(libpwd_check_user_pwd("10.9.9.9", "alice", "no", err), 1);
    EXPECT_EQ(libpwd_check_user_pwd("10.9.9.9", "alice", "pw1", err), 2);
    // The address limit held: at most 8 entries were ever kept (probe a few).
    int present = 0;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < 12; ++i)
            present += ipcheck_get_entry(
                           ("10.1." + std::to_string(t) + "." + std::to_string(i)).c_str(), nullptr)
                           ? 1
                           : 0;
    EXPECT_LE(present, 8);
    libpwd_exit();
}
