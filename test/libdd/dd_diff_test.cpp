// Diff and sync runs of the copy engine between two in-memory test disks: with the
// per-block digests (the automatic choice) only the differing blocks are compared or
// written; with a hash set that has no per-block digests (md5) a step whose digests
// differ is compared byte by byte or copied whole, so the differences are still found
// and copied; a failing side ends the run with its class and never with a verdict, a
// refused range at once; sync never creates its output.
#include "libdd/dd_diff.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bd_fault_drv.h"
#include "dd_test_util.h"
#include "libpal/comm/verr.h"
#include "test_support.h"

namespace {

using bytes = std::vector<unsigned char>;

constexpr int32_t MBS = 4096;
constexpr int32_t BS_COUNT = 8;
constexpr int32_t STEP = MBS * BS_COUNT;

struct run {
    dd_options o{};
    fake_clock clock;
    std::string out, err;
    int rc = 0;
    run(int32_t mode, int32_t set, int32_t unit) {
        dd_opts_default(&o);
        o.if_ = strdup("fault://src");
        o.of = strdup("fault://dst");
        o.mode = mode;
        o.hash_set = set;
        o.hash_bs = MBS;
        o.bs_count = BS_COUNT;
        o.diff_unit = unit;
        o.diff_max = 100;
        o.flags |= DD_FLAG_CAL_ONE_TASK;
    }
    ~run() {
        dd_opts_free(&o);
    }
    int go() {
        return rc = dd_run_job(&o, &clock, &out, &err);
    }
};

struct DdDiff : ::testing::Test {
    bytes data;
    bd_fault_disk* src = nullptr;
    bd_fault_disk* dst = nullptr;
    // Differences: two in one block, one in another step, one in the last, short step.
    const std::vector<size_t> offs{100, 101, 5 * STEP + 3 * MBS + 7, 9 * STEP + 17};
    void SetUp() override {
        std::mt19937 gen(11);
        data.resize(9 * STEP + 1000);
        for (auto& c : data)
            c = static_cast<unsigned char>(gen());
        src = bd_fault_disk_create("src", static_cast<int64_t>(data.size()));
        dst = bd_fault_disk_create("dst", static_cast<int64_t>(data.size()));
        src->data = data;
        dst->data = data;
        for (size_t o : offs)
            dst->data[o] = static_cast<unsigned char>(data[o] ^ 0x5a);
    }
    void TearDown() override {
        bd_fault_disk_remove("src");
        bd_fault_disk_remove("dst");
    }
    std::string byte_lines() const {
        std::string s;
        char line[64];
        for (size_t o : offs) {
            snprintf(line, sizeof line, "0x%zx:\t %02x %02x\n", o, data[o], data[o] ^ 0x5a);
            s += line;
        }
        return s;
    }
};

struct set_case {
    const char* name;
    int32_t set;     // 0: the automatic choice (per-block digests)
    int64_t synced;  // bytes a sync writes
};
const set_case kSets[] = {
    {"per-block", 0, 2 * MBS + 1000},  // the three blocks holding a difference
    {"md5", 0x1, 2 * STEP + 1000},     // the two whole steps and the short one
};

TEST_F(DdDiff, ByteUnitFindsEveryDifferenceWithOrWithoutBlockLists) {
    for (const set_case& c : kSets) {
        SCOPED_TRACE(c.name);
        run r(DD_MODE_DIFF, c.set, 2);
        EXPECT_EQ(r.go(), 5) << r.err;
        EXPECT_NE(r.out.find("diff_same=[NO not same!!!]\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Offsets:\n" + byte_lines()), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("4 Show, 4 (4) difference(s) found"), std::string::npos) << r.out;
    }
}

TEST_F(DdDiff, BlockUnitListsTheBlocksWithOrWithoutBlockLists) {
    for (const set_case& c : kSets) {
        SCOPED_TRACE(c.name);
        run r(DD_MODE_DIFF, c.set, 4);
        EXPECT_EQ(r.go(), 5) << r.err;
        char want[128];
        snprintf(want, sizeof want, "Offsets:\n0x0\n0x%x\n0x%x\n", 5 * STEP + 3 * MBS, 9 * STEP);
        EXPECT_NE(r.out.find(want), std::string::npos) << r.out;
    }
}

TEST_F(DdDiff, SyncWritesOnlyWhatDiffersAndMakesTheOutputEqual) {
    for (const set_case& c : kSets) {
        SCOPED_TRACE(c.name);
        SetUp();
        run r(DD_MODE_SYNC, c.set, 2);
        EXPECT_EQ(r.go(), 0) << r.err;
        EXPECT_TRUE(dst->data == data);
        const std::string check = "Check " + std::to_string(data.size()) + " ";
        EXPECT_NE(r.err.find(check), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(" Sync " + std::to_string(c.synced) + " "), std::string::npos)
            << r.err;
        run again(DD_MODE_DIFF, c.set, 2);
        EXPECT_EQ(again.go(), 0) << again.err;
        EXPECT_NE(again.out.find("diff_same=[YES]\n"), std::string::npos) << again.out;
    }
}

TEST_F(DdDiff, AFailingSideEndsTheRunWithoutAVerdict) {
    dst->rules.push_back(bd_fault_rule{BD_FAULT_READ, 6 * STEP / 512, 1, 0, -258, true});
    for (int32_t mode : {DD_MODE_DIFF, DD_MODE_DIFF_BIN}) {
        run r(mode, 0, 2);
        r.o.retry_mode = 0;
        const int rc = r.go();
        EXPECT_NE(rc, 0) << r.err;
        EXPECT_NE(rc, 5) << r.err;
        EXPECT_NE(rc, 6) << r.err;
        EXPECT_EQ(r.out.find("diff_same=[YES]"), std::string::npos) << r.out;
    }
}

// A side that refuses a range (end of its data, as a server answers a range past the end
// of its file) fails the same way on every retry: the run ends at once with status 1,
// without the minute of retries of an input/output error.
TEST_F(DdDiff, ARefusedRangeEndsTheRunAtOnce) {
    dst->rules.push_back(bd_fault_rule{BD_FAULT_READ, 6 * STEP / 512, 1, 0, VERR_EOF, true});
    for (int32_t mode : {DD_MODE_DIFF, DD_MODE_SYNC}) {
        SCOPED_TRACE(mode);
        run r(mode, 0, 2);
        EXPECT_EQ(r.go(), 1) << r.err;
        EXPECT_EQ(r.clock.sleeps, 0) << r.err;
        EXPECT_EQ(r.out.find("diff_same=[YES]"), std::string::npos) << r.out;
    }
}

// Sync opens its output without create: a missing one is refused with a line naming it
// and status 2, and nothing is created (a mistyped device name must not become a file).
TEST_F(DdDiff, SyncRefusesAMissingOutputAndCreatesNothing) {
    temp_dir dir;
    for (const std::string& name : {dir.file("missing.img"), dir.file("no/dir/missing.img")}) {
        SCOPED_TRACE(name);
        run r(DD_MODE_SYNC, 0, 2);
        free(r.o.of);
        r.o.of = strdup(name.c_str());
        EXPECT_EQ(r.go(), 2) << r.err;
        EXPECT_NE(r.err.find("sync [" + name + "] error: the output does not exist"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(::access(name.c_str(), F_OK), 0);
    }
}

}  // namespace
