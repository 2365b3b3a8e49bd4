// One stream shared by several threads (as the log file is): every operation holds the
// stream's lock, so whole writes never interleave; flush-all runs beside them; a caller
// holding VZLOCK may call stream operations.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libpal/os/pl_init.h"
#include "libpal/vfile/vzfile.h"
#include "test_support.h"

namespace {

// Each thread writes numbered lines and the file is parsed back: a torn or mixed line fails the
// sscanf, while a lost, repeated or reordered one breaks that thread's counter or the total of 4 *
// 2000 = 8000.
TEST(VzfileMt, WholeWritesDoNotInterleave) {
    pl_init();
    temp_dir d;
    const std::string p = d.file("shared.log");
    vzfile* f = vzfile_open(p.c_str(), "a+", 32);
    ASSERT_NE(f, nullptr);
    constexpr int kThreads = 4;
    constexpr int kLines = 2000;
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
        ts.emplace_back([f, t] {
            for (int i = 0; i < kLines; ++i) {
                const std::string line =
                    "thread " + std::to_string(t) + " line " + std::to_string(i) + "\n";
                // The line goes out in a single call because the lock covers one operation; split
                // over two calls, another thread's text could land between the halves.
                vzfile_write(line.data(), 1, static_cast<uint32_t>(line.size()), f);
                if (i % 97 == 0)
                    vzfile_flush(f);
            }
        });
    }
    // A null stream asks for flush-all, so this thread competes for the shared stream's lock while
    // the writers run.
    std::thread all([] {
        for (int i = 0; i < 200; ++i)
            vzfile_flush(nullptr);
    });
    for (auto& t : ts)
        t.join();
    // The flushing thread must also finish before the stream is closed.
    all.join();
    EXPECT_EQ(vzfile_close(f), 0);
    std::ifstream in(p);
    std::string line;
    std::vector<int> next(kThreads, 0);
    int count = 0;
    while (std::getline(in, line)) {
        int t = -1;
        int i = -1;
        ASSERT_EQ(sscanf(line.c_str(), "thread %d line %d", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads);
        // Threads may alternate in any order, but lines of one thread must appear in the order it
        // wrote them.
        EXPECT_EQ(i, next[static_cast<size_t>(t)]++);
        ++count;
    }
    EXPECT_EQ(count, kThreads * kLines);
}

TEST(VzfileMt, OperationsUnderAHeldLock) {
    pl_init();
    temp_dir d;
    vzfile* f = vzfile_open2(d.file("x").c_str(), "w");
    ASSERT_NE(f, nullptr);
    VZLOCK(f);
    // These calls take the lock this thread already holds, so the lock has to be re-entrant;
    // otherwise the test would hang here.
    EXPECT_GT(vzfile_get_fd(f), 2);
    EXPECT_EQ(vzfile_puts("held", f), 0);
    EXPECT_EQ(vzfile_flush(f), 0);
    VZUNLOCK(f);
    EXPECT_EQ(vzfile_close(f), 0);
}

}  // namespace
