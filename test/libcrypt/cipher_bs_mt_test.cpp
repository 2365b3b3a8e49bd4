// The sector cipher over real worker threads: parts transformed in parallel give the
// bytes of the one-thread transform, and a wait limit that passes while workers are busy
// or have not started still hands back a complete buffer that no worker touches later.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "crypt_oracle.h"
#include "libcrypt/cipher_bs.h"
#include "std_thread_pool.h"

namespace {

struct handle_closer {
    void operator()(cipher_bs_ctx* c) const {
        cipher_bs_close(c);
    }
};
using handle = std::unique_ptr<cipher_bs_ctx, handle_closer>;

handle open_keyed(const bytes& key, uint32_t workers, const cipher_pool_ops* pool,
                  uint32_t wait_ms = 0) {
    // One part per worker whatever the block code: the split under test.
    const cipher_bs_cfg cfg = {workers, pool, wait_ms, XTS_UNIT_SIZE};
    handle h(cipher_bs_open2("aes", &cfg));
    if (h != nullptr && cipher_setkey(h.get(), key.data()) != 0)
        h.reset();
    return h;
}

TEST(CipherBsThreads, WorkersGiveTheBytesOfOneThread) {
    const bytes key = random_bytes(32, 200);
    handle ref = open_keyed(key, 1, cipher_pool_inline());
    ASSERT_NE(ref, nullptr);
    std_thread_pool::pause_us() = 0;
    for (uint32_t workers : {1u, 2u, 3u, 12u}) {
        SCOPED_TRACE(workers);
        handle h = open_keyed(key, workers, std_thread_pool::ops());
        ASSERT_NE(h, nullptr);
        for (uint32_t len : {65537u, 131072u, 1048576u + 100u}) {
            const bytes plain = random_bytes(len, len + workers);
            bytes x = plain;
            bytes y = plain;
            ASSERT_EQ(cipher_bs_encrypt(h.get(), 4096, x.data(), len), 0);
            ASSERT_EQ(cipher_bs_encrypt(ref.get(), 4096, y.data(), len), 0);
            ASSERT_EQ(x, y);
            ASSERT_EQ(cipher_bs_decrypt(h.get(), 4096, x.data(), len), 0);
            ASSERT_EQ(x, plain);
        }
    }
}

TEST(CipherBsThreads, CallerAndSlowWorkersShareThePartsAndLeaveACompleteBuffer) {
    const bytes key = random_bytes(32, 201);
    handle ref = open_keyed(key, 1, cipher_pool_inline());
    const uint32_t len = 4u << 20;
    const bytes plain = random_bytes(len, 202);
    bytes y = plain;
    ASSERT_EQ(cipher_bs_encrypt(ref.get(), 0, y.data(), len), 0);
    // Workers that pause before every task race the caller for the parts, and a wait
    // limit of 1 ms passes now and then while workers compute theirs. Late tasks of one
    // round may take parts of the next.
    for (int pause_us : {5000, 200, 0}) {
        SCOPED_TRACE(pause_us);
        std_thread_pool::pause_us() = pause_us;
        handle h = open_keyed(key, 3, std_thread_pool::ops(), 1);
        std_thread_pool::pause_us() = 0;
        ASSERT_NE(h, nullptr);
        for (int round = 0; round < 10; ++round) {
            bytes x = plain;
            const int rc = cipher_bs_encrypt(h.get(), 0, x.data(), len);
            EXPECT_TRUE(rc == 0 || rc == -1);
            ASSERT_EQ(x, y) << round;
        }
        // Closing stops the workers before the task records go.
    }
}

// Jobs started on one thread and finished on another, several in flight over real workers,
// give the bytes of the one-thread transform; the speed the parts measured sizes the later
// jobs' parts.
TEST(CipherBsThreads, JobsStartedByOneThreadAndFinishedByAnotherGiveTheSameBytes) {
    const bytes key = random_bytes(32, 203);
    handle ref = open_keyed(key, 1, cipher_pool_inline());
    const cipher_bs_cfg cfg = {4, std_thread_pool::ops(), 0, 0};
    handle h(cipher_bs_open2("aes", &cfg));
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(cipher_setkey(h.get(), key.data()), 0);
    std_thread_pool::pause_us() = 0;
    const uint32_t len = (1u << 20) + 4096;
    const int rounds = 12;
    std::vector<bytes> bufs;
    for (int i = 0; i < rounds; ++i)
        bufs.push_back(random_bytes(len, 210 + i));
    const std::vector<bytes> plain = bufs;
    // Round i uses job number i % CIPHER_BS_JOBS, started once the finisher is done with
    // that number's earlier round.
    std::mutex mu;
    std::condition_variable cv;
    int started = 0;
    int finished = 0;
    std::thread finisher([&] {
        for (int i = 0; i < rounds; ++i) {
            {
                std::unique_lock<std::mutex> lk(mu);
                cv.wait(lk, [&] { return started > i; });
            }
            EXPECT_EQ(cipher_bs_finish(h.get(), static_cast<uint32_t>(i) % CIPHER_BS_JOBS), 0);
            std::lock_guard<std::mutex> lk(mu);
            finished = i + 1;
            cv.notify_all();
        }
    });
    for (int i = 0; i < rounds; ++i) {
        {
            std::unique_lock<std::mutex> lk(mu);
            cv.wait(lk, [&] { return finished > i - static_cast<int>(CIPHER_BS_JOBS); });
        }
        EXPECT_EQ(cipher_bs_start(h.get(), static_cast<uint32_t>(i) % CIPHER_BS_JOBS, 1,
                                  int64_t{4096} * i, bufs[static_cast<size_t>(i)].data(), len, 100),
                  0);
        std::lock_guard<std::mutex> lk(mu);
        started = i + 1;
        cv.notify_all();
    }
    finisher.join();
    for (int i = 0; i < rounds; ++i) {
        bytes want = plain[static_cast<size_t>(i)];
        ASSERT_EQ(cipher_bs_decrypt(ref.get(), int64_t{4096} * i, want.data(), len), 0);
        EXPECT_EQ(bufs[static_cast<size_t>(i)], want) << i;
    }
    EXPECT_GT(h->speed.load(), 0u);
}

}  // namespace
