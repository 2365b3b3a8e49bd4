// The sector cipher handle: names, keys, offsets, the split of large buffers over the
// pool (checked through pool tables that count, refuse or hold the parts), and OpenSSL's
// XTS-AES-256 with the key written twice as the oracle of the whole product path.
#include "libcrypt/cipher_bs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "crypt_oracle.h"
#include "libpal/string/str_vector.h"
#include "test_support.h"

namespace {

struct handle_closer {
    void operator()(cipher_bs_ctx* c) const {
        cipher_bs_close(c);
    }
};
using handle = std::unique_ptr<cipher_bs_ctx, handle_closer>;

handle open_keyed(const bytes& key, uint32_t workers = 0, const cipher_pool_ops* pool = nullptr,
                  uint32_t wait_ms = 0) {
    // One part per worker whatever the block code: the split under test.
    const cipher_bs_cfg cfg = {workers, pool, wait_ms, XTS_UNIT_SIZE};
    handle h(cipher_bs_open2("aes", &cfg));
    EXPECT_NE(h, nullptr);
    if (h != nullptr) {
        EXPECT_EQ(cipher_setkey(h.get(), key.data()), 0);
    }
    return h;
}

class CipherBs : public ::testing::Test {
protected:
    void SetUp() override {
        test_pool() = test_pool_state{};
    }
    void TearDown() override {
        test_pool() = test_pool_state{};
    }
    const bytes key_ = random_bytes(32, 100);
};

TEST_F(CipherBs, OnlyTheExactNameAesOpens) {
    log_capture cap;
    handle h(cipher_bs_open("aes"));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->cipher_id, CIPHER_ID_AES);
    EXPECT_GE(h->workers, 1u);
    for (const char* name : {"AES", "Aes", "aes ", " aes", "aes256", "ae", "", "des"})
        EXPECT_EQ(cipher_bs_open(name), nullptr) << '"' << name << '"';
    EXPECT_EQ(cipher_bs_open(nullptr), nullptr);
    // The callers report a refused name: nothing above the pool workers' traces is logged.
    for (const captured_line& line : cap.lines())
        EXPECT_EQ(line.flags & LOG2_F_LEVEL_MASK, LOG2_VERB) << line.text;

    str_vector* list = cipher_bs_list();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count, 1u);
    EXPECT_STREQ(list->items[0], "aes");
    str_vector_free(list);
}

TEST_F(CipherBs, ProductPathIsXtsAes256WithTheKeyWrittenTwice) {
    handle h = open_keyed(key_, 3, test_pool_ops());
    // Inline and pooled lengths, at a unit-aligned offset.
    for (uint32_t len : {512u, 4096u, 65536u, 200u * 512u}) {
        SCOPED_TRACE(len);
        const bytes plain = random_bytes(len, len);
        bytes b = plain;
        const int64_t offset = 7 * 512;
        ASSERT_EQ(cipher_bs_encrypt(h.get(), offset, b.data(), len), 0);
        EXPECT_NE(b, plain);
        bytes peer = b;
        ASSERT_TRUE(evp_xts(false, doubled(key_), 7, peer.data(), peer.size()));
        EXPECT_EQ(peer, plain);
        ASSERT_EQ(cipher_bs_decrypt(h.get(), offset, b.data(), len), 0);
        EXPECT_EQ(b, plain);
    }
}

TEST_F(CipherBs, EqualPlaintextInDifferentUnitsDiffers) {
    handle h = open_keyed(key_);
    bytes b(2 * 512, 0x5a);
    ASSERT_EQ(cipher_bs_encrypt(h.get(), 0, b.data(), static_cast<uint32_t>(b.size())), 0);
    EXPECT_FALSE(std::equal(b.begin(), b.begin() + 512, b.begin() + 512));
    // ... and within a unit, equal blocks differ too.
    EXPECT_FALSE(std::equal(b.begin(), b.begin() + 16, b.begin() + 16));
}

TEST_F(CipherBs, UnalignedOffsetsNumberTheUnitFloorOffsetBy512) {
    handle h = open_keyed(key_);
    const bytes plain = random_bytes(1024, 101);
    bytes aligned = plain;
    ASSERT_EQ(cipher_bs_encrypt(h.get(), 3 * 512, aligned.data(), 1024), 0);
    for (int64_t offset : {3 * 512 + 1, 3 * 512 + 100, 3 * 512 + 511}) {
        bytes b = plain;
        ASSERT_EQ(cipher_bs_encrypt(h.get(), offset, b.data(), 1024), 0);
        EXPECT_EQ(b, aligned) << offset;
    }
}

TEST_F(CipherBs, TailsShorterThanABlockStayInClear) {
    handle h = open_keyed(key_, 4, test_pool_ops());
    for (uint32_t len : {1u, 15u, 512u + 15u, 70000u + 9u}) {
        const bytes plain = random_bytes(len, len);
        bytes b = plain;
        ASSERT_EQ(cipher_bs_encrypt(h.get(), 0, b.data(), len), 0);
        const size_t whole = len / 16 * 16;
        EXPECT_TRUE(std::equal(b.begin() + static_cast<long>(whole), b.end(),
                               plain.begin() + static_cast<long>(whole)))
            << len;
        ASSERT_EQ(cipher_bs_decrypt(h.get(), 0, b.data(), len), 0);
        EXPECT_EQ(b, plain) << len;
    }
}

TEST_F(CipherBs, OnlyTheFirst32KeyBytesCount) {
    bytes long_a = random_bytes(64, 102);
    bytes long_b = long_a;
    long_b[40] ^= 0xff;  // beyond the key
    handle a = open_keyed(long_a);
    handle b = open_keyed(long_b);
    bytes x = random_bytes(4096, 103);
    bytes y = x;
    ASSERT_EQ(cipher_bs_encrypt(a.get(), 0, x.data(), 4096), 0);
    ASSERT_EQ(cipher_bs_encrypt(b.get(), 0, y.data(), 4096), 0);
    EXPECT_EQ(x, y);
}

TEST_F(CipherBs, ASecondKeyReplacesTheFirst) {
    const bytes other = random_bytes(32, 104);
    handle h = open_keyed(key_);
    ASSERT_EQ(cipher_setkey(h.get(), other.data()), 0);
    handle fresh = open_keyed(other);
    bytes x = random_bytes(1024, 105);
    bytes y = x;
    ASSERT_EQ(cipher_bs_encrypt(h.get(), 0, x.data(), 1024), 0);
    ASSERT_EQ(cipher_bs_encrypt(fresh.get(), 0, y.data(), 1024), 0);
    EXPECT_EQ(x, y);
}

TEST_F(CipherBs, RefusalsLeaveTheBufferAlone) {
    log_capture cap;
    handle unkeyed(cipher_bs_open("aes"));
    const bytes plain = random_bytes(1024, 106);
    bytes b = plain;
    EXPECT_EQ(cipher_bs_encrypt(unkeyed.get(), 0, b.data(), 1024), -1);
    handle h = open_keyed(key_);
    EXPECT_EQ(cipher_bs_encrypt(h.get(), -512, b.data(), 1024), -1);
    EXPECT_EQ(cipher_bs_encrypt(h.get(), INT64_MAX - 1000, b.data(), 1024), -1);
    EXPECT_EQ(cipher_bs_decrypt(h.get(), 0, nullptr, 1024), -1);
    EXPECT_EQ(cipher_bs_encrypt(nullptr, 0, b.data(), 1024), -1);
    EXPECT_EQ(b, plain);
    EXPECT_TRUE(cap.contains("assert failed"));
    EXPECT_EQ(cipher_bs_encrypt(h.get(), 0, b.data(), 0), 0);  // nothing to do
    // A handle whose cipher id is not AES takes no key.
    h->cipher_id = 2;
    EXPECT_EQ(cipher_setkey(h.get(), key_.data()), -1);
    h->cipher_id = CIPHER_ID_AES;
    EXPECT_EQ(cipher_setkey(nullptr, key_.data()), -1);
    EXPECT_EQ(cipher_bs_close(nullptr), 0);
}

// One 131072-byte call equals two 65536-byte calls whatever the worker count: every part
// starts on a unit boundary and carries its own unit number.
TEST_F(CipherBs, SplitOverAnyWorkerCountGivesTheSameBytes) {
    const bytes plain = random_bytes(131072 + 512 + 7, 107);
    const int64_t offset = 1000 * 512;
    for (uint32_t workers : {1u, 2u, 3u, 12u, 300u}) {
        SCOPED_TRACE(workers);
        handle h = open_keyed(key_, workers, test_pool_ops());
        bytes whole(plain.begin(), plain.begin() + 131072);
        ASSERT_EQ(cipher_bs_encrypt(h.get(), offset, whole.data(), 131072), 0);
        bytes halves(plain.begin(), plain.begin() + 131072);
        ASSERT_EQ(cipher_bs_encrypt(h.get(), offset, halves.data(), 65536), 0);
        ASSERT_EQ(cipher_bs_encrypt(h.get(), offset + 65536, halves.data() + 65536, 65536), 0);
        EXPECT_EQ(whole, halves);
        // A length that is no multiple of 512: the last part takes the rest.
        bytes odd = plain;
        ASSERT_EQ(cipher_bs_encrypt(h.get(), offset, odd.data(), static_cast<uint32_t>(odd.size())),
                  0);
        EXPECT_TRUE(std::equal(whole.begin(), whole.end(), odd.begin()));
        bytes peer = odd;
        ASSERT_TRUE(evp_xts(false, doubled(key_), 1000, peer.data(), 131072 + 512));
        EXPECT_TRUE(std::equal(peer.begin(), peer.begin() + 131072 + 512, plain.begin()));
        EXPECT_TRUE(std::equal(odd.end() - 7, odd.end(), plain.end() - 7));
    }
}

TEST_F(CipherBs, Only65537BytesAndMoreGoThroughThePool) {
    handle h = open_keyed(key_, 4, test_pool_ops());
    bytes b(70000);
    ASSERT_EQ(cipher_bs_encrypt(h.get(), 0, b.data(), 65536), 0);
    EXPECT_EQ(test_pool().submits, 0);
    ASSERT_EQ(cipher_bs_encrypt(h.get(), 0, b.data(), 65537), 0);
    EXPECT_EQ(test_pool().submits, 4);
    // More workers than data units: only parts with data are queued.
    handle wide = open_keyed(key_, 200, test_pool_ops());
    test_pool().submits = 0;
    ASSERT_EQ(cipher_bs_encrypt(wide.get(), 0, b.data(), 65537), 0);
    EXPECT_EQ(test_pool().submits, 1);
}

// By default a part is at least a mebibyte when the AES instructions run the transform (a
// worker's wake-up costs more than a smaller part), and one data unit on the portable path;
// the bytes are those of the one-part transform either way.
TEST_F(CipherBs, DefaultPartsAreAMebibyteWithTheAesInstructions) {
    if (xts_cpu_available() == 0)
        GTEST_SKIP() << "no AES instructions on this processor";
    const uint32_t mib = 1u << 20;
    const bytes plain = random_bytes(4 * mib + 700, 108);
    struct row {
        unsigned paths;  // xts_cpu_allow mask
        uint32_t len;
        int submits;
    };
    const row rows[] = {
        {XTS_CPU_ALL, 65537, 0},
        {XTS_CPU_ALL, mib, 0},
        {XTS_CPU_ALL, 2 * mib - 512, 0},
        {XTS_CPU_ALL, 2 * mib, 2},
        {XTS_CPU_ALL, 4 * mib + 700, 4},
        {XTS_CPU_AESNI, 2 * mib, 2},
        {0, 65537, 4},
        {0, 2 * mib, 4},
    };
    handle ref = open_keyed(key_, 1, cipher_pool_inline());
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "paths " << r.paths << " len " << r.len);
        xts_cpu_allow(r.paths);
        const cipher_bs_cfg cfg = {4, test_pool_ops(), 0, 0};
        handle h(cipher_bs_open2("aes", &cfg));
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(cipher_setkey(h.get(), key_.data()), 0);
        test_pool().submits = 0;
        bytes got(plain.begin(), plain.begin() + r.len);
        ASSERT_EQ(cipher_bs_encrypt(h.get(), 4096, got.data(), r.len), 0);
        EXPECT_EQ(test_pool().submits, r.submits);
        bytes want(plain.begin(), plain.begin() + r.len);
        ASSERT_EQ(cipher_bs_encrypt(ref.get(), 4096, want.data(), r.len), 0);
        EXPECT_EQ(got, want);
    }
    xts_cpu_allow(XTS_CPU_ALL);
}

TEST_F(CipherBs, PartsThePoolRefusesRunOnTheCallersThread) {
    handle ref = open_keyed(key_, 1, cipher_pool_inline());
    handle h = open_keyed(key_, 5, test_pool_ops());
    test_pool().refuse = true;
    const bytes plain = random_bytes(300000, 108);
    bytes x = plain;
    bytes y = plain;
    ASSERT_EQ(cipher_bs_encrypt(h.get(), 512, x.data(), 300000), 0);
    ASSERT_EQ(cipher_bs_encrypt(ref.get(), 512, y.data(), 300000), 0);
    EXPECT_EQ(x, y);
}

TEST_F(CipherBs, PartsNoWorkerHasStartedRunOnTheCallersThread) {
    log_capture cap;  // first: it must outlive the handles' worker threads, which log
    handle ref = open_keyed(key_);
    handle h = open_keyed(key_, 3, test_pool_ops());
    test_pool().hold = true;  // the pool keeps the parts and never starts them
    const bytes plain = random_bytes(200000, 109);
    bytes x = plain;
    bytes y = plain;
    EXPECT_EQ(cipher_bs_encrypt(h.get(), 0, x.data(), 200000), 0);
    for (const captured_line& line : cap.lines())  // pool workers' traces aside
        EXPECT_EQ(line.flags & LOG2_F_LEVEL_MASK, LOG2_VERB) << line.text;
    ASSERT_EQ(cipher_bs_encrypt(ref.get(), 0, y.data(), 200000), 0);
    EXPECT_EQ(x, y);
    // The held tasks run late: they find their parts done and change nothing.
    auto held = test_pool().held;
    ASSERT_EQ(held.size(), 3u);
    for (auto& [fn, arg] : held)
        fn(arg);
    EXPECT_EQ(x, y);
    // The handle stays usable: the next buffer decrypts with a pool that runs its parts.
    test_pool().hold = false;
    ASSERT_EQ(cipher_bs_decrypt(h.get(), 0, x.data(), 200000), 0);
    EXPECT_EQ(x, plain);
}

TEST_F(CipherBs, AMissedWaitLimitIsAnErrorWithTheBufferComplete) {
    log_capture cap;  // first: it must outlive the handles' worker threads, which log
    handle ref = open_keyed(key_);
    handle h = open_keyed(key_, 3, test_pool_ops(), 20);
    // Workers that start their parts and stall well past the 20 ms limit, then finish.
    test_pool().stall = true;
    const bytes plain = random_bytes(200000, 110);
    bytes x = plain;
    bytes y = plain;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(cipher_bs_encrypt(h.get(), 0, x.data(), 200000), -1);
    // It returned only once the stalled parts were done.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
    for (auto& t : test_pool().stalled)
        t.join();
    test_pool().stalled.clear();
    EXPECT_EQ(cap.count("thread_pool_wait_idle ret=-2"), 1);
    ASSERT_EQ(cipher_bs_encrypt(ref.get(), 0, y.data(), 200000), 0);
    EXPECT_EQ(x, y);
}

// A job's parts take about the time the caller allows at the measured speed: no fewer bytes
// than the job's least part, no more parts than workers, and mebibyte parts until a speed is
// known.
TEST_F(CipherBs, JobPartsFollowTheMeasuredSpeedAndTheBudget) {
    const uint32_t mib = 1u << 20;
    struct row {
        uint32_t len, speed, budget_us, workers, parts;
    };
    const row rows[] = {
        {2 * mib, 0, 300, 16, 2},              // not measured: parts of a mebibyte
        {2 * mib, 1800, 300, 16, 4},           // 540 000 bytes a part
        {2 * mib, 1800, 600, 16, 2},           //
        {2 * mib, 6000, 300, 16, 2},           // a faster cipher makes larger parts
        {2 * mib, 1800, 10, 16, 16},           // the least part: 128 KiB
        {2 * mib, 1800, 10, 4, 4},             // no more parts than workers
        {8 * mib, 1800, 300, 16, 16},          //
        {65537, 1800, 300, 16, 1},             //
        {mib, 1800, 0, 16, 8},                 // no time to spare: least parts
        {mib, UINT32_MAX, UINT32_MAX, 16, 1},  // no overflow
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.len << " " << r.speed << " " << r.budget_us);
        EXPECT_EQ(cipher_bs_job_parts(r.len, r.speed, r.budget_us, r.workers), r.parts);
    }
}

// Jobs in flight side by side give the bytes of the one-call transform: started, they go
// on while the caller does other work, and finishing one runs the parts no worker started.
// Held tasks that run after their job finished change nothing.
TEST_F(CipherBs, JobsGiveTheBytesOfTheTransformAndFinishWhatNoWorkerStarted) {
    handle ref = open_keyed(key_, 1, cipher_pool_inline());
    const cipher_bs_cfg cfg = {3, test_pool_ops(), 0, 0};
    handle h(cipher_bs_open2("aes", &cfg));
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(cipher_setkey(h.get(), key_.data()), 0);
    test_pool().hold = true;
    const uint32_t lens[CIPHER_BS_JOBS] = {300000, 65536, 2u << 20, 700000 + 7};
    std::vector<bytes> got;
    for (uint32_t j = 0; j < CIPHER_BS_JOBS; ++j)
        got.push_back(random_bytes(lens[j], 300 + j));
    const std::vector<bytes> plain = got;
    for (uint32_t j = 0; j < CIPHER_BS_JOBS; ++j)
        ASSERT_EQ(cipher_bs_start(h.get(), j, static_cast<int>(j % 2), 512 * (j + 1), got[j].data(),
                                  lens[j], 50),
                  0);
    // Up to CIPHER_BS_INLINE_MAX bytes are done at the start; nothing larger is yet.
    EXPECT_NE(got[1], plain[1]);
    EXPECT_EQ(got[2], plain[2]);
    EXPECT_GT(test_pool().held.size(), 0u);
    for (uint32_t j = CIPHER_BS_JOBS; j-- > 0;) {
        ASSERT_EQ(cipher_bs_finish(h.get(), j), 0);
        bytes want = plain[j];
        ASSERT_EQ((j % 2 != 0 ? cipher_bs_decrypt : cipher_bs_encrypt)(ref.get(), 512 * (j + 1),
                                                                       want.data(), lens[j]),
                  0);
        EXPECT_EQ(got[j], want) << j;
    }
    const std::vector<bytes> done = got;
    auto held = test_pool().held;
    for (auto& [fn, arg] : held)
        fn(arg);
    EXPECT_EQ(got, done);
    // A finished job finishes again at once; refusals start nothing.
    EXPECT_EQ(cipher_bs_finish(h.get(), 0), 0);
    bytes b = plain[0];
    EXPECT_EQ(cipher_bs_start(h.get(), CIPHER_BS_JOBS, 0, 0, b.data(), 300000, 50), -1);
    EXPECT_EQ(cipher_bs_start(h.get(), 0, 0, -512, b.data(), 300000, 50), -1);
    EXPECT_EQ(cipher_bs_start(h.get(), 0, 0, 0, nullptr, 300000, 50), -1);
    EXPECT_EQ(b, plain[0]);
    EXPECT_EQ(cipher_bs_finish(h.get(), 0), 0);
    EXPECT_EQ(cipher_bs_finish(h.get(), CIPHER_BS_JOBS), -1);
}

TEST_F(CipherBs, APoolThatCannotBeMadeFailsTheOpen) {
    test_pool().fail_init = true;
    log_capture cap;
    const cipher_bs_cfg cfg = {2, test_pool_ops(), 0, 0};
    EXPECT_EQ(cipher_bs_open2("aes", &cfg), nullptr);
    EXPECT_TRUE(cap.contains("thread_pool_init failed"));
}

TEST_F(CipherBs, OpenFailsCleanlyWhenMemoryRunsOut) {
    for (int nth = 1; nth <= 4; ++nth) {
        alloc_fail fail(nth);
        cipher_bs_ctx* h = cipher_bs_open("aes");
        if (fail.failures() == 0) {
            // Past the last allocation of an open.
            EXPECT_NE(h, nullptr);
            cipher_bs_close(h);
            break;
        }
        EXPECT_EQ(h, nullptr) << nth;
    }
}

}  // namespace
