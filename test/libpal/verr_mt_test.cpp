// The errno texts from several threads at once: each thread's errno and each thread's
// result buffer are its own, so texts written for one thread never show in another.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "libpal/comm/verr.h"

namespace {

TEST(VerrConcurrency, ErrnoTextsArePerThread) {
    // Values without a system text are written into the result buffer ("Unknown error
    // N"), which is where threads would collide if the buffer were shared.
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    std::vector<std::thread> threads;
    std::vector<int> wrong(kThreads, 0);
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t, &wrong] {
            const int eno = 9000 + t;
            char want[64];
            const std::string expected = strerror_r(eno, want, sizeof want);
            for (int i = 0; i < kRounds; i++) {
                errno = eno;
                const char* a = os_last_error_str();
                const char* b = os_errno_str(eno);
                wrong[t] += expected != a || expected != b || errno != eno;
                char buf[64];
                wrong[t] += expected != os_errno2str(eno, buf, sizeof buf);
                wrong[t] += os_errno_set_verr(-40) != ETIMEDOUT || errno != ETIMEDOUT;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < kThreads; t++)
        EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
