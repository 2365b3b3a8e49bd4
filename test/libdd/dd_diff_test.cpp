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

// Unreadable sectors in a diff, every mode alike: a sector that reads on a second try is
// compared as usual; one that stays unreadable (whole, or met by a read that stops short
// before it, as Linux reads around a bad sector) is left out of the comparison and counted
// as bad bytes, never reported as differences, and every other byte of its block is
// compared at its own offset. A real difference elsewhere is found exactly and decides the
// verdict (5); without one the run cannot call the sides the same: no "YES", status 9.
TEST_F(DdDiff, UnreadableSectorsAreLeftOutAndNeverDiffer) {
    struct mode_case {
        const char* name;
        int32_t mode;
        int32_t set;
        int32_t unit;
    };
    const mode_case modes[] = {
        {"byte, per-block", DD_MODE_DIFF, 0, 2},
        {"byte, md5", DD_MODE_DIFF, 0x1, 2},
        {"bs, per-block", DD_MODE_DIFF, 0, 4},
        {"bin", DD_MODE_DIFF_BIN, 0, 2},
    };
    // The bad sector lies inside a block of the third step; the difference in the seventh.
    const int64_t bad_sector = (2 * STEP + 5 * MBS + 1024) / 512;
    const size_t diff_at = 6 * STEP + 100;
    char byte_line[64];
    snprintf(byte_line, sizeof byte_line, "Offsets:\n0x%zx:\t %02x %02x\n", diff_at, data[diff_at],
             data[diff_at] ^ 0x5a);
    char block_line[64];
    snprintf(block_line, sizeof block_line, "Offsets:\n0x%x\n", 6 * STEP);
    // Each mode x side x (whole, partial) x (once, for good) x (same data, one difference).
    for (int i = 0; i < 4 * 2 * 2 * 2 * 2; i++) {
        const mode_case& m = modes[i / 16];
        const bool on_input = (i & 8) != 0;
        const bool partial = (i & 4) != 0;
        const bool for_good = (i & 2) != 0;
        const bool differs = (i & 1) != 0;
        SCOPED_TRACE(std::string(m.name) + (on_input ? ", input" : ", output") +
                     (partial ? ", partial" : ", whole") + (for_good ? ", for good" : ", once") +
                     (differs ? ", one difference" : ", same data"));
        SetUp();
        dst->data = data;
        if (differs)
            dst->data[diff_at] = static_cast<unsigned char>(data[diff_at] ^ 0x5a);
        bd_fault_rule rule{BD_FAULT_READ, bad_sector, 1, 0, -250, for_good};
        rule.partial = partial;
        (on_input ? src : dst)->rules.push_back(rule);
        run r(m.mode, m.set, m.unit);
        r.o.ibs = r.o.obs = STEP;
        EXPECT_EQ(r.go(), differs ? 5 : (for_good ? 9 : 0)) << r.out << r.err;
        const char* found =
            differs ? "1 Show, 1 (1) difference(s) found" : "0 Show, 0 (0) difference(s) found";
        EXPECT_NE(r.out.find(found), std::string::npos) << r.out;
        if (differs) {
            EXPECT_NE(r.out.find(m.unit == 4 ? block_line : byte_line), std::string::npos) << r.out;
        }
        const bool yes = r.out.find("diff_same=[YES]") != std::string::npos;
        EXPECT_EQ(yes, !for_good && !differs) << r.out;
        const bool unknown = r.out.find("diff_same=[UNKNOWN: 512 unreadable bytes not compared]") !=
                             std::string::npos;
        EXPECT_EQ(unknown, for_good && !differs) << r.out;
        // Only a sector that stays unreadable is counted, and said so.
        EXPECT_EQ(r.err.find("bad_bytes: 512 (512)") != std::string::npos, for_good) << r.err;
        EXPECT_EQ(r.err.find("warning: 512 bytes (512) could not be read and were not compared") !=
                      std::string::npos,
                  for_good)
            << r.err;
        TearDown();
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
