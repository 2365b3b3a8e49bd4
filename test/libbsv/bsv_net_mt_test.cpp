// The held first frame of the network log handed from the logging threads to the thread
// "bsvnet": held while the socket is opened, sent exactly once, later frames of that time
// dropped, and a close during the opening that waits only a bounded time.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bsv_net_support.h"
#include "liblog/log2.h"
#include "test_support.h"

namespace {

// Holds the thread "bsvnet" before it opens its socket until the test lets it go.
std::mutex g_gate_mutex;
std::condition_variable g_gate_cv;
bool g_gate_open = false;
std::atomic<int> g_gate_waiting{0};

void gate() {
    g_gate_waiting.fetch_add(1);
    std::unique_lock<std::mutex> lock(g_gate_mutex);
    g_gate_cv.wait(lock, [] { return g_gate_open; });
}

void gate_release() {
    {
        const std::lock_guard<std::mutex> lock(g_gate_mutex);
        g_gate_open = true;
    }
    g_gate_cv.notify_all();
}

class HeldFrame : public ::testing::Test {
protected:
    void SetUp() override {
        log_bsv_output_init();
        {
            const std::lock_guard<std::mutex> lock(g_gate_mutex);
            g_gate_open = false;
        }
        g_gate_waiting = 0;
        log_bsv_set_open_hook(gate);
        ctx_ = log2_ctx_new();
        log2_ioctl_int(ctx_, LOG2_CMD_CONSOLE_ON, 0);
    }
    void TearDown() override {
        gate_release();
        log_bsv_set_open_hook(nullptr);
        log2_exit(ctx_);
    }
    void log(const std::string& msg) {
        log2_printf(ctx_, LOG2_INFO | LOG2_F_NET, "dd_a", "f", 1, "g", "%s", msg.c_str());
    }
    log_bsv_stat stat() {
        log_bsv_stat st{};
        log_bsv_get_stat(static_cast<log_bsv*>(ctx_->net_state), &st);
        return st;
    }
    log2_ctx* ctx_ = nullptr;
};

TEST_F(HeldFrame, FirstFrameOfTheOpeningArrivesOnceTheSecondIsLost) {
    collector c;
    ASSERT_EQ(log2_ioctl(ctx_, LOG2_CMD_NET_URL, c.url().c_str(), 0), 0);
    log("first");
    log("second");
    EXPECT_EQ(stat().opening, 1);
    EXPECT_EQ(stat().held, 1);
    gate_release();
    ASSERT_TRUE(wait_opened(ctx_));
    log("third");
    const auto got = c.drain();
    ASSERT_EQ(got.size(), 2U);
    EXPECT_EQ(frame_msg(got[0]), "first");
    EXPECT_EQ(frame_msg(got[1]), "third");
}

TEST_F(HeldFrame, ManyThreadsDuringTheHandoverSendNothingTwice) {
    collector c;
    ASSERT_EQ(log2_ioctl(ctx_, LOG2_CMD_NET_URL, c.url().c_str(), 0), 0);
    constexpr int kThreads = 4, kEach = 50;
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            started.fetch_add(1);
            for (int i = 0; i < kEach; i++)
                log(std::to_string(t) + ":" + std::to_string(i));
        });
    }
    while (started.load() < kThreads)
        std::this_thread::yield();
    gate_release();  // opens while the threads log
    for (auto& th : threads)
        th.join();
    ASSERT_TRUE(wait_opened(ctx_));
    const auto got = c.drain();
    std::set<std::string> seen;
    for (const auto& f : got) {
        const std::string m = frame_msg(f);
        EXPECT_FALSE(m.empty());
        EXPECT_TRUE(seen.insert(m).second) << "twice: " << m;
    }
    const log_bsv_stat st = stat();
    EXPECT_EQ(st.held, 0);
    EXPECT_GE(got.size(), 1U);
    EXPECT_LE(got.size(), st.sent);
}

TEST_F(HeldFrame, CloseDuringTheOpeningReturnsAndSendsNothing) {
    collector c;
    ASSERT_EQ(log2_ioctl(ctx_, LOG2_CMD_NET_URL, c.url().c_str(), 0), 0);
    log("held");
    while (g_gate_waiting.load() == 0)
        std::this_thread::yield();
    log2_exit(ctx_);  // waits a bounded time for the gated opening, then goes on
    ctx_ = log2_ctx_new();
    gate_release();
    EXPECT_TRUE(c.drain(500).empty());
}

}  // namespace
