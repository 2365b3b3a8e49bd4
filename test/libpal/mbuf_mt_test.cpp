// Block pool and block queue across threads: a reading writer and a hashing reader
// over several batches, and pool blocks handed to worker threads through queues.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "libpal/basic/queue.h"
#include "libpal/memory/mbuf.h"
#include "libpal/memory/mbuf2.h"

namespace {

// Xors in each byte and then multiplies. Passing an earlier result as h goes on from there, so
// hashing block by block gives the same value as hashing all the bytes at once.
uint64_t fnv(const unsigned char* p, size_t n, uint64_t h = 1469598103934665603ull) {
    for (size_t i = 0; i < n; i++)
        h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

// The product is shifted and cut to its low eight bits, so byte_at(0) is 0 and byte_at(1) is 187.
// Writer and check compute it from the position alone and need no shared copy.
unsigned char byte_at(uint64_t pos) {
    return static_cast<unsigned char>(pos * 2654435761u >> 13);
}

// The pattern of the hashing and counting threads: read with a short time-out until a
// short block (the batch's last) has been processed, releasing each block.
TEST(MbufConcurrency, WriterAndReaderOverSeveralBatches) {
    constexpr uint32_t kBlock = 4096, kBlocks = 64;
    mbuf* h = mbuf_init(kBlock * kBlocks, kBlock);
    ASSERT_NE(h, nullptr);
    for (int batch = 0; batch < 20; batch++) {
        // Every batch ends with a short block; sizes vary by batch.
        const uint32_t blocks = 1 + static_cast<uint32_t>(batch * 7) % kBlocks;
        // Lies in 1 to 4095, so the last block is never empty and never full; a full one would
        // leave the reader waiting for more. Batch 10 has 7 blocks with 1311 bytes in the last,
        // 25887 in total.
        const uint32_t last = 1 + static_cast<uint32_t>(batch * 131) % (kBlock - 1);
        const uint64_t total = uint64_t{blocks - 1} * kBlock + last;
        uint64_t want = 1469598103934665603ull;
        for (uint64_t i = 0; i < total; i++) {
            // Adding the batch number shifts the pattern, so data left over from the batch before
            // would change the hash.
            const unsigned char b = byte_at(i + static_cast<uint64_t>(batch));
            want = fnv(&b, 1, want);
        }
        uint64_t got = 0;
        std::thread reader([h, &got] {
            uint64_t acc = 1469598103934665603ull;
            for (;;) {
                size_t n = 0;
                const unsigned char* b = mbuf_read_next(h, &n, 1);
                // A time-out only means that no block is ready yet, so the reader tries again.
                if (b == nullptr)
                    continue;
                acc = fnv(b, n, acc);
                // Comes after the hashing, as the bytes belong to the reader only until it
                // releases the block.
                mbuf_unref(h);
                if (n < kBlock)
                    break;
            }
            got = acc;
        });
        uint64_t pos = 0;
        for (uint32_t k = 0; k < blocks; k++) {
            unsigned char* w = nullptr;
            while ((w = mbuf_get_write_block(h)) == nullptr) {
            }
            const uint32_t n = k + 1 == blocks ? last : kBlock;
            for (uint32_t i = 0; i < n; i++)
                w[i] = byte_at(pos++ + static_cast<uint64_t>(batch));
            // Hands the block over with its filled length, so it must follow the last write to w.
            // A length below kBlock is what ends the reader.
            mbuf_alloc_unref(h, n);
        }
        while (mbuf_wait_data(h, 1) != 1) {
        }
        reader.join();
        EXPECT_EQ(got, want) << batch;
        // The reader has been joined and the writer is this thread, so nobody holds a block when
        // the pool starts over.
        mbuf_clear(h);
    }
    mbuf_exit(h);
}

TEST(MbufConcurrency, WriteWaitAgainstReadWait) {
    mbuf* h = mbuf_init(8 * 256, 256);
    ASSERT_NE(h, nullptr);
    constexpr int kBlocks = 8;  // one batch: blocks are not reused before a clear
    std::thread writer([h] {
        unsigned char b[256];
        for (int i = 0; i < kBlocks; i++) {
            memset(b, i, sizeof b);
            // Seven full blocks and one of 10 bytes, each filled with its own number, so the
            // reader can tell both order and length.
            EXPECT_EQ(mbuf_write_wait(h, b, i + 1 == kBlocks ? 10 : sizeof b, 60000), 0);
        }
    });
    unsigned char buf[256];
    for (int i = 0; i < kBlocks; i++) {
        int n = 0;
        while ((n = mbuf_read_wait(h, buf, sizeof buf, 60000)) == 0) {
        }
        ASSERT_EQ(n, i + 1 == kBlocks ? 10 : 256);
        EXPECT_EQ(buf[0], i);
    }
    writer.join();
    EXPECT_EQ(mbuf_wait_data(h, 0), 1);
    mbuf_exit(h);
}

TEST(Mbuf2Concurrency, WorkersFillTheirOwnBlocks) {
    constexpr int kWorkers = 4;
    constexpr uint32_t kBlock = 1024, kBlocks = 32;
    mbuf2* pool = mbuf2_init(kBlock * kBlocks, kBlock);
    ASSERT_NE(pool, nullptr);
    std::vector<queue*> qs;
    for (int i = 0; i < kWorkers; i++)
        qs.push_back(queue_new(nullptr));
    queue* done = queue_new(nullptr);
    std::vector<std::thread> ts;
    for (int w = 0; w < kWorkers; w++) {
        ts.emplace_back([q = qs[w], done, w] {
            for (;;) {
                auto* b = static_cast<mbuf2_block*>(queue_pop_wait(q, 60000));
                if (b == nullptr)
                    continue;
                if (b->len == 0) {  // stop marker: the caller's word says "no data"
                    queue_push(done, b);
                    return;
                }
                memset(b->data, static_cast<int>(b->idx), b->len);
                // The added 1 keeps worker 0 from storing a null pointer, which the check below
                // takes for a block no worker has handled.
                b->owner = reinterpret_cast<void*>(static_cast<uintptr_t>(w + 1));
                queue_push(done, b);
            }
        });
    }
    for (int batch = 0; batch < 5; batch++) {
        for (uint32_t i = 0; i < kBlocks; i++) {
            mbuf2_block* b = mbuf2_get_block(pool);
            ASSERT_NE(b, nullptr);
            b->len = kBlock;
            // The mask keeps the value within one byte, so that the filled data can equal idx. The
            // batch number shifts it, so a block's old content would not pass.
            b->idx = (i + static_cast<uint32_t>(batch)) & 0xff;
            queue_push(qs[i % kWorkers], b);
        }
        for (uint32_t i = 0; i < kBlocks; i++) {
            // Blocks come back in whatever order the workers finish, so each is checked against
            // its own idx and not against i.
            auto* b = static_cast<mbuf2_block*>(queue_pop_wait(done, 60000));
            ASSERT_NE(b, nullptr);
            ASSERT_NE(b->owner, nullptr);
            for (uint32_t k = 0; k < kBlock; k++)
                ASSERT_EQ(b->data[k], b->idx);
        }
        // All 32 blocks have come back through done by now, so no worker still uses one.
        mbuf2_clear(pool);
    }
    // Zeroed, so len is 0 and marks the stop. The workers pass these on to done, so they must
    // outlive the joins and the closing of the queues.
    mbuf2_block stop[kWorkers] = {};
    for (int w = 0; w < kWorkers; w++)
        queue_push(qs[w], &stop[w]);
    for (auto& t : ts)
        t.join();
    for (auto* q : qs)
        queue_close(q);
    queue_close(done);
    mbuf2_exit(pool);
}

}  // namespace
