// Hash and byte-count runs of the copy engine on the fault-injecting test disk: a pass
// that fails in the middle is retried and resumes from the state of the last good range,
// so the digests and counts equal those of one uninterrupted run; failures that no retry
// cures print no digests.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bd_fault_drv.h"
#include "dd_test_util.h"

namespace {

using bytes = std::vector<unsigned char>;

std::string hex_digest(uint32_t bit, const bytes& data) {
    uint8_t d[64];
    EXPECT_EQ(hash_mode_digest(bit, data.data(), data.size(), d, sizeof d), 0);
    std::string s;
    char h[3];
    for (uint32_t i = 0; i < hash_mode_get(bit)->digest_len; i++) {
        snprintf(h, sizeof h, "%02x", d[i]);
        s += h;
    }
    return s;
}

// One hash or count run over the test disk "src"; keeps what it printed.
struct run {
    dd_options o{};
    fake_clock clock;
    std::string out, err;
    int rc = 0;
    run(int32_t mode, int32_t set, int32_t ibs, int32_t bs_count) {
        dd_opts_default(&o);
        o.if_ = strdup("fault://src");
        o.mode = mode;
        o.hash_set = set;
        o.ibs = o.obs = ibs;
        o.bs_count = bs_count;
    }
    ~run() {
        dd_opts_free(&o);
    }
    int go() {
        return rc = dd_run_job(&o, &clock, &out, &err);
    }
};

struct DdHash : ::testing::Test {
    // 2 MiB blocks: every range is read straight from the disk (no read-ahead), so the
    // nth read is the nth range.
    static constexpr int32_t BS = 2097152;
    bytes data;
    bd_fault_disk* disk = nullptr;
    void SetUp() override {
        std::mt19937 gen(7);
        data.resize(4 * BS + 12345);
        for (auto& c : data)
            c = static_cast<unsigned char>(gen() % 7);  // a skewed distribution
        disk = bd_fault_disk_create("src", static_cast<int64_t>(data.size()));
        disk->data = data;
    }
    void TearDown() override {
        bd_fault_disk_remove("src");
    }
};

TEST_F(DdHash, RetriedPassResumesEveryDigestFromTheLastGoodRange) {
    const int32_t set = HASH_MODE_MD5 | HASH_MODE_SHA256 | HASH_MODE_XXH3 | HASH_MODE_PSHA1;
    run clean(DD_MODE_HASH, set, BS, 1);
    ASSERT_EQ(clean.go(), 0) << clean.err;
    // The third range times out once: the pass ends (-3), the run waits and goes on.
    disk->reads = 0;
    disk->rules.push_back(bd_fault_rule{BD_FAULT_READ, -1, 1, 3, -40, false});
    run r(DD_MODE_HASH, set, BS, 1);
    ASSERT_EQ(r.go(), 0) << r.err;
    EXPECT_EQ(r.clock.sleeps, 5);
    EXPECT_EQ(r.out, clean.out);
    EXPECT_NE(r.out.find("MD5: " + hex_digest(HASH_MODE_MD5, data) + "\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("SHA256: " + hex_digest(HASH_MODE_SHA256, data) + "\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("XXH3: " + hex_digest(HASH_MODE_XXH3, data) + "\n"), std::string::npos);
    EXPECT_NE(r.err.find("8400953 bytes (8.0M) hash, ["), std::string::npos) << r.err;
}

TEST_F(DdHash, RetriedCountPassCountsEveryByteOnce) {
    disk->rules.push_back(bd_fault_rule{BD_FAULT_READ, -1, 1, 2, -40, false});
    run r(DD_MODE_BCOUNT, 0, BS, 1);
    ASSERT_EQ(r.go(), 0) << r.err;
    EXPECT_EQ(r.clock.sleeps, 5);
    uint64_t want[256] = {};
    for (unsigned char c : data)
        want[c]++;
    for (unsigned v = 0; v < 256; v++) {
        char line[64];
        snprintf(line, sizeof line, "\n%02X\t%u\t", v, v);
        const size_t at = r.err.find(line);
        ASSERT_NE(at, std::string::npos) << line;
        const size_t no = r.err.find('\t', at + strlen(line)) + 1;
        EXPECT_EQ(std::stoull(r.err.substr(no)), want[v]) << "value " << v;
    }
    EXPECT_TRUE(r.out.empty());
}

TEST_F(DdHash, FailuresThatEndTheRunPrintNoDigests) {
    struct row {
        int code;
        int exit_status;
    };
    // A damaged sector ends a hash run (-1); so does a missing device.
    for (const row& c : {row{-250, 1}, row{-258, 1}}) {
        disk->rules.assign(1, bd_fault_rule{BD_FAULT_READ, 5000, 1, 0, c.code, true});
        run r(DD_MODE_HASH, HASH_MODE_MD5, 65536, 4);
        EXPECT_EQ(r.go(), c.exit_status) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_NE(r.err.find("bd_hash_cal [fault://src"), std::string::npos) << r.err;
    }
}

TEST_F(DdHash, StateTextOfEveryModeFitsItsRoom) {
    // All twelve digests at once: the state text stays within the 8192 bytes a step may
    // return, so a resumed pass never starts afresh.
    disk->rules.push_back(bd_fault_rule{BD_FAULT_READ, -1, 1, 2, -40, false});
    run all(DD_MODE_HASH, HASH_MODE_ALL, BS, 1);
    ASSERT_EQ(all.go(), 0) << all.err;
    EXPECT_EQ(all.clock.sleeps, 5);
    EXPECT_NE(all.out.find("SHA512: " + hex_digest(HASH_MODE_SHA512, data) + "\n"),
              std::string::npos)
        << all.out;
    EXPECT_NE(all.out.find("SM3: " + hex_digest(HASH_MODE_SM3, data) + "\n"), std::string::npos);
}

}  // namespace
