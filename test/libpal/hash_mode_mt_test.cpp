// The text of file_hash_mode_str belongs to the calling thread: other threads printing
// other sets neither overwrite it nor share its buffer.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "libpal/hash/hash_mode.h"

namespace {

TEST(HashModeMt, PrintedTextIsPerThread) {
    const char* mine = file_hash_mode_str(0x5);
    std::vector<std::thread> pool;
    std::vector<int> bad(8, 0);
    for (int i = 0; i < 8; i++) {
        pool.emplace_back([&, i] {
            for (uint32_t bits = 1; bits <= 0xfff; bits++) {
                const char* text = file_hash_mode_str(bits);
                // Printed twice by this thread: the same text at the same place.
                const std::string first = text;
                bad[i] += text == mine || first != file_hash_mode_str(bits) || first.empty();
            }
        });
    }
    for (auto& th : pool)
        th.join();
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(bad[i], 0) << i;
    EXPECT_STREQ(mine, "md5|pmd5");
}

}  // namespace
