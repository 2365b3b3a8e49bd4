// The sector cipher over real worker threads: parts transformed in parallel give the
// bytes of the one-thread transform, and a wait limit that passes while workers are busy
// or have not started still hands back a complete buffer that no worker touches later.
#include <gtest/gtest.h>

#include <memory>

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
    const cipher_bs_cfg cfg = {workers, pool, wait_ms};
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

TEST(CipherBsThreads, SlowWorkersPastTheWaitLimitLeaveACompleteBuffer) {
    const bytes key = random_bytes(32, 201);
    handle ref = open_keyed(key, 1, cipher_pool_inline());
    const bytes plain = random_bytes(400000, 202);
    bytes y = plain;
    ASSERT_EQ(cipher_bs_encrypt(ref.get(), 0, y.data(), 400000), 0);
    // Workers that pause before every task and a wait limit of 1 ms. With 5 ms pauses
    // the caller takes every part back; with pauses near the limit it races the workers
    // for them, in changing orders.
    for (int pause_us : {5000, 900}) {
        SCOPED_TRACE(pause_us);
        std_thread_pool::pause_us() = pause_us;
        handle h = open_keyed(key, 6, std_thread_pool::ops(), 1);
        std_thread_pool::pause_us() = 0;
        ASSERT_NE(h, nullptr);
        int missed = 0;
        for (int round = 0; round < 15; ++round) {
            bytes x = plain;
            const int rc = cipher_bs_encrypt(h.get(), 0, x.data(), 400000);
            EXPECT_TRUE(rc == 0 || rc == -1);
            missed += rc == -1 ? 1 : 0;
            ASSERT_EQ(x, y) << round;
        }
        // (Late tasks of earlier rounds may finish parts of later ones in time.)
        if (pause_us == 5000) {
            EXPECT_GE(missed, 1);
        }
        // Late tasks of the rounds above may still be queued or paused: closing stops
        // the workers before the records go.
    }
}

}  // namespace
