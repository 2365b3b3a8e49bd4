// The miss text of val2name belongs to the calling thread: misses on other threads
// neither overwrite it nor share its buffer.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "libpal/env/val_name.h"

namespace {

TEST(ValNameMt, MissTextIsPerThread) {
    const val_name t[] = {{0, "a"}};
    const char* mine = val2name(42, t, 1);
    std::vector<std::thread> pool;
    std::vector<int> bad(8, 0);
    for (int i = 0; i < 8; i++) {
        pool.emplace_back([&, i] {
            for (int k = 1; k <= 2000; k++) {
                const int v = i * 100000 + k;
                const char* text = val2name(v, t, 1);
                bad[i] += text == mine || std::string(text) != "unkown(" + std::to_string(v) + ")";
            }
        });
    }
    for (auto& th : pool)
        th.join();
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(bad[i], 0) << i;
    EXPECT_STREQ(mine, "unkown(42)");
}

}  // namespace
