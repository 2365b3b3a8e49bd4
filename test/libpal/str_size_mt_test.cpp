// str_size_human keeps its text per thread: results of one thread survive the calls of
// another.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "libpal/string/str_size.h"

namespace {

TEST(StrSizeHumanMt, EachThreadKeepsItsOwnText) {
    constexpr int kThreads = 8;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t, &failures] {
            const uint64_t mine = (static_cast<uint64_t>(t) + 1) * 1024;  // "1.0K", "2.0K", ...
            const std::string want = std::to_string(t + 1) + ".0K";
            const char* text = str_size_human(mine);
            for (int i = 0; i < 20000; i++) {
                if (want != text)
                    failures++;
                str_size_human(mine);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
