// Ids and sleeping: the ids against the system calls, sleeps measured on the monotonic
// clock (lower bounds, generous upper bounds), and the sleeps that never end.
#include "libpal/env/os_sched.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "libpal/env/os_clock.h"
#include "test_support.h"

namespace {

TEST(OsSched, Ids) {
    EXPECT_EQ(os_getpid(), getpid());
    EXPECT_EQ(os_gettid(), static_cast<int32_t>(syscall(SYS_gettid)));
    os_sched_yield();
}

TEST(OsSched, SleepsLastAtLeastTheirTime) {
    struct row {
        const char* what;
        void (*sleep)();
        uint64_t at_least_ms;
    };
    const row rows[] = {
        {"msleep 0", [] { os_msleep(0); }, 0},
        {"msleep 30", [] { os_msleep(30); }, 30},
        {"msleep 1050 (seconds and rest)", [] { os_msleep(1050); }, 1050},
        {"usleep 20000", [] { os_usleep(20000); }, 20},
        {"sleep 1", [] { os_sleep(1); }, 1000},
        {"sleep 0", [] { os_sleep(0); }, 0},
        {"sleep -5", [] { os_sleep(-5); }, 0},
    };
    for (const row& r : rows) {
        const uint64_t t0 = os_time_ms();
        r.sleep();
        const uint64_t took = os_time_ms() - t0;
        EXPECT_GE(took, r.at_least_ms) << r.what;
        EXPECT_LT(took, r.at_least_ms + 5000) << r.what;
    }
}

// A sleep that never ends: a periodic signal interrupts it again and again, and the
// handler ends the process after the third one with status 7. Returning from the sleep
// would end it with status 1 instead.
volatile sig_atomic_t g_ticks = 0;

void forever_child(void (*sleep_forever)()) {
    struct sigaction sa {};
    sa.sa_handler = [](int) {
        g_ticks = g_ticks + 1;
        if (g_ticks == 3)
            _exit(7);
    };
    sigaction(SIGALRM, &sa, nullptr);
    itimerval it{};
    it.it_interval.tv_usec = 20000;
    it.it_value.tv_usec = 20000;
    setitimer(ITIMER_REAL, &it, nullptr);
    sleep_forever();
    _exit(1);
}

TEST(OsSchedDeath, MinusOneSleepsForever) {
    EXPECT_EXIT(forever_child([] { os_sleep(-1); }), ::testing::ExitedWithCode(7), "");
    EXPECT_EXIT(forever_child([] { os_msleep(0xFFFFFFFFu); }), ::testing::ExitedWithCode(7), "");
}

}  // namespace
