// Threads: start, result, the exactly-once release of the handle from either side, stop
// by flag, stack sizes and the thread's name in log lines. ThreadSanitizer and
// AddressSanitizer (leaks) watch the handle's hand-over.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "liblog/log2.h"
#include "libpal/env/os_sched.h"
#include "libpal/env/os_thread_name.h"
#include "libpal/os/os_thread.h"
#include "test_support.h"

namespace {

using ::testing::MatchesRegex;
using ::testing::StartsWith;

int32_t return_seven(void*) {
    return 7;
}

// Runs until its flag is raised, then returns 11.
int32_t until_flag(void* arg) {
    auto* stop = static_cast<std::atomic<bool>*>(arg);
    while (!stop->load())
        os_msleep(1);
    return 11;
}

TEST(Thread, WaitCollectsTheResultAndFreeReleases) {
    os_thread* t = os_thread_init("seven", return_seven, nullptr, 0);
    ASSERT_NE(t, nullptr);
    int32_t out = -1;
    EXPECT_EQ(os_thread_wait(t, -1, &out), 0);
    EXPECT_EQ(out, 7);
    // A second wait joins nothing again and reports 0.
    out = -1;
    EXPECT_EQ(os_thread_wait(t, -1, &out), 0);
    EXPECT_EQ(out, 0);
    EXPECT_EQ(os_thread_free(t), 0);
}

TEST(Thread, TimeOutLeavesTheThreadToWaitForAgain) {
    std::atomic<bool> stop{false};
    os_thread* t = os_thread_init("flag", until_flag, &stop, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(os_thread_wait(t, 0, nullptr), -2);
    EXPECT_EQ(os_thread_wait(t, 20, nullptr), -2);
    stop = true;
    int32_t out = 0;
    int r;
    while ((r = os_thread_wait(t, 0, &out)) == -2)  // time-out 0 still joins a finished thread
        os_msleep(1);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(out, 11);
    EXPECT_EQ(os_thread_free(t), 0);
}

TEST(Thread, FireAndForgetIsFreedByTheThread) {
    static std::atomic<bool> stop{false};  // outlives the test: the thread may still read it
    os_thread* t = os_thread_init("ff", until_flag, &stop, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(os_thread_free(t), -1);  // still running: the thread frees the handle
    stop = true;                       // AddressSanitizer reports the handle if it leaks
}

TEST(Thread, FreeAfterTheThreadEndedReleasesAtOnce) {
    std::atomic<bool> ran{false};
    os_thread* t = os_thread_init(
        "quick",
        [](void* a) -> int32_t {
            static_cast<std::atomic<bool>*>(a)->store(true);
            return 0;
        },
        &ran, 0);
    ASSERT_NE(t, nullptr);
    while (!ran.load())
        os_msleep(1);
    // Either side may be last; both outcomes are valid and each frees exactly once.
    const int r = os_thread_free(t);
    EXPECT_TRUE(r == 0 || r == -1);
}

TEST(Thread, StopIsByFlagACancelRequestDoesNotUnwindTheThread) {
    std::atomic<bool> stop{false};
    os_thread* t = os_thread_init("cancel", until_flag, &stop, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(os_thread_cancel(t), 0);
    EXPECT_EQ(os_thread_wait(t, 20, nullptr), -2);  // still running its loop
    stop = true;
    int32_t out = 0;
    EXPECT_EQ(os_thread_wait(t, -1, &out), 0);
    EXPECT_EQ(out, 11);  // it ended through its own return
    EXPECT_EQ(os_thread_free(t), 0);
}

TEST(Thread, WaitKillExitOnAThreadThatDoesNotEnd) {
    static std::atomic<bool> stop{false};  // outlives the test: the thread may still read it
    os_thread* t = os_thread_init("stuck", until_flag, &stop, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(os_thread_wait_kill_exit(t, 50, nullptr), -2);
    stop = true;  // the released thread ends later and frees its own handle
}

TEST(Thread, JoinOfAFinishedThread) {
    os_thread* t = os_thread_init("join", return_seven, nullptr, 0);
    ASSERT_NE(t, nullptr);
    int32_t out = 0;
    EXPECT_EQ(os_thread_join(t, 1000, &out), 0);
    EXPECT_EQ(out, 7);
}

TEST(Thread, SelfExitGivesTheResultAndReleasesTheName) {
    os_thread* t = os_thread_init(
        "selfexit", [](void*) -> int32_t { os_thread_self_exit(5); }, nullptr, 0);
    ASSERT_NE(t, nullptr);
    int32_t out = 0;
    EXPECT_EQ(os_thread_wait(t, -1, &out), 0);
    EXPECT_EQ(out, 5);
    EXPECT_EQ(os_thread_free(t), 0);
}

// The stack the thread runs on, as the system reports it.
int32_t report_stack(void* arg) {
    pthread_attr_t attr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
    }
    *static_cast<size_t*>(arg) = size;
    return 0;
}

size_t stack_of(int32_t asked) {
    size_t size = 0;
    os_thread* t = os_thread_init("stack", report_stack, &size, asked);
    EXPECT_NE(t, nullptr);
    if (t != nullptr)
        os_thread_join(t, -1, nullptr);
    return size;
}

TEST(Thread, StackSizes) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer enlarges every thread's stack";
#endif
    // Growing sizes only: the system reuses a cached stack that is large enough.
    unsetenv("VZ_THREAD_STACK_SIZE");
    EXPECT_EQ(stack_of(0), 262144u);
    EXPECT_EQ(stack_of(384 * 1024), 393216u);
    setenv("VZ_THREAD_STACK_SIZE", "1M", 1);
    {
        log_capture cap;
        log2_set_level(nullptr, LOG2_VERB);
        EXPECT_EQ(stack_of(0), 1048576u);
        EXPECT_TRUE(cap.contains("VZ_ENV_STACK_SIZE=1048576"));
        log2_set_level(nullptr, LOG2_DBG);
    }
    EXPECT_EQ(stack_of(2048 * 1024), 2097152u);  // a caller's size wins over the variable
    unsetenv("VZ_THREAD_STACK_SIZE");
}

struct seen_name {
    char text[128];
};

int32_t own_name(void* arg) {
    os_thread_name_get(static_cast<seen_name*>(arg)->text, sizeof(seen_name::text));
    return 0;
}

TEST(Thread, NameIsRegisteredForTheRun) {
    seen_name seen{};
    os_thread_join(os_thread_init("dd_work", own_name, &seen, 0), -1, nullptr);
    EXPECT_THAT(seen.text, MatchesRegex("dd_work_[0-9a-f]{4}_[0-9]+"));
    // A name of 256 characters or more is refused by the copy: the thread runs unnamed.
    const std::string long_name(300, 'n');
    seen = {};
    {
        log_capture cap;
        os_thread* t = os_thread_init(long_name.c_str(), own_name, &seen, 0);
        ASSERT_NE(t, nullptr);
        os_thread_join(t, -1, nullptr);
    }
    EXPECT_THAT(seen.text, StartsWith("_"));
}

// The log line a thread writes carries its name in the prefix.
std::mutex g_lines_mu;
std::vector<std::string> g_lines;
void collect(int, const char*, const char* line, int) {
    std::lock_guard<std::mutex> l(g_lines_mu);
    g_lines.emplace_back(line);
}

TEST(Thread, NameShowsInTheLogPrefix) {
    log2_ctx* ctx = log2_ctx_new();
    ASSERT_NE(ctx, nullptr);
    log2_ioctl_int(ctx, LOG2_CMD_CONSOLE_ON, 0);
    log2_ioctl_int(ctx, LOG2_CMD_SET_PREFIX, LOG2_P_TID_NAME);
    log2_ioctl(ctx, LOG2_CMD_SET_CB_HIGH, reinterpret_cast<const void*>(&collect), 0);
    log2_ioctl(ctx, LOG2_CMD_SET_CB_LOW, reinterpret_cast<const void*>(&collect), 0);
    os_thread* t = os_thread_init(
        "logger",
        [](void* c) -> int32_t {
            log2_printf(static_cast<log2_ctx*>(c), LOG2_ERR, "t", "f.cpp", 1, nullptr, "hi\n");
            return 0;
        },
        ctx, 0);
    ASSERT_NE(t, nullptr);
    os_thread_join(t, -1, nullptr);
    log2_exit(ctx);
    std::lock_guard<std::mutex> l(g_lines_mu);
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_THAT(g_lines[0], MatchesRegex("\\[logger_[0-9a-f]{4}_[0-9]+\\] hi\n"));
}

TEST(Thread, ManyShortThreadsReleasedWhileTheyEnd) {
    std::atomic<int> ran{0};
    for (int i = 0; i < 300; i++) {
        os_thread* t = os_thread_init(
            "short",
            [](void* a) -> int32_t {
                static_cast<std::atomic<int>*>(a)->fetch_add(1);
                return 0;
            },
            &ran, 0);
        ASSERT_NE(t, nullptr);
        if (i % 2 == 0)
            os_sched_yield();
        os_thread_free(t);
    }
    while (ran.load() < 300)
        os_msleep(1);
}

}  // namespace
