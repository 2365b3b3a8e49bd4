// One file object shared by several threads: positioned single and vector transfers on
// separate ranges run side by side and land where they were asked, and the information
// probes do not disturb them.
#include <gtest/gtest.h>
#include <sys/uio.h>

#include <string>
#include <thread>
#include <vector>

#include "libpal/os/os_file.h"
#include "test_support.h"

namespace {

constexpr size_t kBlock = 4096;
constexpr int kThreads = 6;
constexpr int kRounds = 200;

// At the same index, neighbouring rounds differ by 7 and threads in the same round by a multiple
// of 31, so stale or misplaced data shows up. For thread 1, round 0, index 14 the byte is 31 + 0 +
// 1 = 32.
unsigned char fill_of(int thread, int round, size_t i) {
    return static_cast<unsigned char>(thread * 31 + round * 7 + static_cast<int>(i % 13));
}

TEST(OsFileMt, PositionedTransfersOnSharedObject) {
    temp_dir d;
    os_file* f = os_file_open(d.file("shared").c_str(), OS_FILE_RDWR | OS_FILE_CREAT);
    ASSERT_NE(f, nullptr);
    // The full 49152 bytes exist before the threads start, so no write extends the file and the
    // size probe below has one fixed answer.
    ASSERT_EQ(os_file_ftruncate(f, static_cast<int64_t>(kThreads * 2 * kBlock)), 1);
    std::vector<std::thread> threads;
    // Each thread counts in its own element, and the vector is not resized while they run, so no
    // lock is needed.
    std::vector<int> errors(kThreads, 0);
    for (int t = 0; t < kThreads; t++) {
        // The thread number is captured by value because the loop goes on changing t. The rest is
        // captured by reference and outlives the threads through the joins below.
        threads.emplace_back([&, t] {
            std::vector<unsigned char> a(kBlock), b(kBlock), back(2 * kBlock);
            // Each thread owns two blocks: thread 2 has bytes 16384 to 24575.
            const int64_t base = static_cast<int64_t>(2 * kBlock) * t;
            for (int r = 0; r < kRounds; r++) {
                for (size_t i = 0; i < kBlock; i++) {
                    a[i] = fill_of(t, r, i);
                    b[i] = fill_of(t, r + 1, i);
                }
                struct iovec v[2] = {{a.data(), kBlock}, {b.data(), kBlock}};
                // Even rounds write both blocks in one vector call, odd rounds in two single
                // calls, so both paths run against each other across the threads.
                if (r % 2 == 0) {
                    if (os_file_pwritv(f, v, 2, base) != static_cast<ssize_t>(2 * kBlock))
                        errors[t]++;
                } else {
                    if (os_file_pwrit(f, a.data(), kBlock, base) != static_cast<ssize_t>(kBlock) ||
                        os_file_pwrit(f, b.data(), kBlock, base + static_cast<int64_t>(kBlock)) !=
                            static_cast<ssize_t>(kBlock))
                        errors[t]++;
                }
                // One segment covers both blocks, so the read also checks that they lie next to
                // each other in order.
                struct iovec rv[1] = {{back.data(), back.size()}};
                if (os_file_preadv(f, rv, 1, base) != static_cast<ssize_t>(back.size()))
                    errors[t]++;
                for (size_t i = 0; i < kBlock; i++)
                    if (back[i] != a[i] || back[kBlock + i] != b[i]) {
                        errors[t]++;
                        break;
                    }
                // Thread 0 asks for the information in rounds 0, 20 and so on up to 180, while
                // other threads may be in the middle of transfers.
                if (t == 0 && r % 20 == 0) {
                    os_file_info info{};
                    if (os_file_ioctl(f, OS_FILE_GET_INFO, &info, sizeof info) != 1 ||
                        info.size != kThreads * 2 * kBlock)
                        errors[t]++;
                }
            }
        });
    }
    // The counters and the position may be read only after all threads have ended.
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < kThreads; t++)
        EXPECT_EQ(errors[t], 0) << "thread " << t;
    EXPECT_EQ(os_file_offset(f), 0);  // positioned transfers never moved the position
    EXPECT_EQ(os_file_close(f), 1);
}

}  // namespace
