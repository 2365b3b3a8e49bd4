// The log call under many threads: whole lines, no lost lines, no deadlock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "liblog/log2.h"

namespace {

std::mutex g_mu;
std::vector<std::string> g_lines;

void cb(int, const char*, const char* line, int) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_lines.emplace_back(line);
}

TEST(LogConcurrency, ManyThreadsGiveWholeLines) {
    log2_ctx* ctx = log2_ctx_new();
    log2_ioctl_int(ctx, LOG2_CMD_CONSOLE_ON, 0);
    log2_ioctl_int(ctx, LOG2_CMD_SET_PREFIX, LOG2_P_TID);
    log2_ioctl(ctx, LOG2_CMD_SET_CB_HIGH, reinterpret_cast<const void*>(&cb), 0);
    log2_ioctl(ctx, LOG2_CMD_SET_CB_LOW, reinterpret_cast<const void*>(&cb), 0);
    constexpr int kThreads = 8, kLines = 2000;
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; t++) {
        ts.emplace_back([ctx, t] {
            for (int i = 0; i < kLines; i++) {
                log2_printf(ctx, LOG2_ERR, "mt", "f", 1, "fn", "thread %d line %d %s\n", t, i,
                            std::string(50, static_cast<char>('a' + t)).c_str());
                if (i % 100 == 0)
                    log2_ioctl_int(ctx, LOG2_CMD_SET_LEVEL, 7);  // control calls race too
            }
        });
    }
    for (auto& th : ts)
        th.join();
    ASSERT_EQ(g_lines.size(), static_cast<size_t>(kThreads * kLines));
    for (const auto& l : g_lines) {
        ASSERT_EQ(l.back(), '\n');
        ASSERT_EQ(std::count(l.begin(), l.end(), '\n'), 1);
        const size_t at = l.find("thread ");
        ASSERT_NE(at, std::string::npos);
        const char c = static_cast<char>('a' + (l[at + 7] - '0'));
        ASSERT_NE(l.find(std::string(50, c)), std::string::npos) << l;
    }
    EXPECT_EQ(log2_get_depth(ctx), 0);
    log2_exit(ctx);
}

// The recent text read while other threads log: always whole lines, each one a line
// that was logged (a copy taken under the lock, never the ring while it moves).
TEST(LogConcurrency, RecentTextIsACopyOfWholeLines) {
    log2_ctx* ctx = log2_ctx_new();
    log2_ioctl_int(ctx, LOG2_CMD_CONSOLE_ON, 0);
    log2_ioctl_int(ctx, LOG2_CMD_SET_PREFIX, 0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++) {
        ts.emplace_back([ctx, t, &stop] {
            for (int i = 0; !stop.load(); i++)
                log2_printf(ctx, LOG2_ERR, "mt", "f", 1, "fn", "<%d %s>\n", t,
                            std::string(static_cast<size_t>(i % 90), 'x').c_str());
        });
    }
    for (int r = 0; r < 2000; r++) {
        const std::string recent = log2_get_recent(ctx);
        ASSERT_LE(recent.size(), 1023u);
        size_t at = 0;
        while (at < recent.size()) {
            const size_t end = recent.find('\n', at);
            ASSERT_NE(end, std::string::npos) << recent;
            const std::string line = recent.substr(at, end - at);
            ASSERT_TRUE(line.size() >= 4 && line[0] == '<' && line.back() == '>') << line;
            ASSERT_EQ(line.find_first_not_of('x', 3), line.size() - 1) << line;
            at = end + 1;
        }
    }
    stop = true;
    for (auto& th : ts)
        th.join();
    log2_exit(ctx);
}

TEST(LogConcurrency, DefaultContextMadeOnceUnderRace) {
    std::vector<std::thread> ts;
    std::vector<log2_ctx*> seen(8);
    for (int t = 0; t < 8; t++)
        ts.emplace_back([&seen, t] { seen[t] = log2_ctx_get(nullptr); });
    for (auto& th : ts)
        th.join();
    for (auto* c : seen)
        EXPECT_EQ(c, seen[0]);
}

}  // namespace
