// The copy engine on real files and on the fault-injecting test disk: GNU dd is the
// oracle of the copy table; damaged sectors, retries, stops, clear mode and the
// completeness rules are checked byte by byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "bd_fault_drv.h"
#include "dd_test_util.h"
#include "libpal/comm/verr.h"
#include "test_support.h"

namespace {

using bytes = std::vector<unsigned char>;

bytes random_bytes(size_t n, unsigned seed) {
    return dd_random_bytes(n, seed);
}

std::string run_cmd(const std::string& cmd) {
    return command_output(cmd);
}

// The "records in/out" lines of a summary or of GNU dd's report.
std::string records(const std::string& text) {
    std::string out;
    size_t at = 0;
    while ((at = text.find(" records ", at)) != std::string::npos) {
        size_t start = text.rfind('\n', at);
        start = start == std::string::npos ? 0 : start + 1;
        out += text.substr(start, text.find('\n', at) - start) + "\n";
        at = text.find('\n', at);
    }
    return out;
}

// One run of the engine with its options; keeps what it printed.
struct job {
    dd_options o{};
    std::string err;
    fake_clock clock;
    bool fake = false;
    job(const std::string& in, const std::string& out) {
        dd_opts_default(&o);
        o.if_ = strdup(in.c_str());
        o.of = strdup(out.c_str());
    }
    ~job() {
        dd_opts_free(&o);
    }
    job& bs(int32_t i, int32_t ob) {
        o.ibs = i;
        o.obs = ob;
        return *this;
    }
    job& flag(uint32_t f) {
        o.flags |= f;
        return *this;
    }
    // The exit status the command would give.
    int run() {
        return dd_run_job(&o, fake ? &clock : nullptr, nullptr, &err);
    }
};

struct copy_row {
    const char* dd_ops;  // the same job for GNU dd
    int32_t ibs, obs;
    int64_t count, skip, seek;  // -1: not given
    uint32_t flags;
};

TEST(DdCopy, TableAgainstGnuDd) {
    temp_dir dir;
    const bytes in = random_bytes(1048576 + 1234, 1);
    put_bytes(dir.file("in"), in);
    const bytes old = random_bytes(1500000, 2);  // an existing, longer output
    const copy_row rows[] = {
        {"bs=4096", 4096, 4096, -1, -1, -1, 0},
        {"bs=1M", 1048576, 1048576, -1, -1, -1, 0},
        {"ibs=1000 obs=4096", 1000, 4096, -1, -1, -1, 0},
        {"ibs=65536 obs=512", 65536, 512, -1, -1, -1, 0},
        {"ibs=4096 obs=6144 count=10", 4096, 6144, 10, -1, -1, 0},
        {"bs=4096 count=0", 4096, 4096, 0, -1, -1, 0},
        {"ibs=4096 obs=512 skip=3 seek=2", 4096, 512, -1, 3, 2, 0},
        // (seek_bytes below one block makes GNU dd truncate the whole output: not copied)
        {"bs=4096 skip=1000 seek=5000 iflag=skip_bytes oflag=seek_bytes", 4096, 4096, -1, 1000,
         5000, DD_FLAG_SKIP_BYTES | DD_FLAG_SEEK_BYTES},
        {"ibs=1000 obs=1000 conv=sync", 1000, 1000, -1, -1, -1, DD_FLAG_SYNC},
        {"ibs=3000 obs=4096 conv=sync", 3000, 4096, -1, -1, -1, DD_FLAG_SYNC},
        {"bs=4096 seek=5 conv=notrunc", 4096, 4096, -1, -1, 5, DD_FLAG_NOTRUNC},
        {"bs=65536 seek=3", 65536, 65536, -1, -1, 3, 0},
        {"bs=512 count=7 skip=11 seek=13 conv=notrunc", 512, 512, 7, 11, 13, DD_FLAG_NOTRUNC},
    };
    for (const copy_row& r : rows) {
        SCOPED_TRACE(r.dd_ops);
        put_bytes(dir.file("ours"), old);
        put_bytes(dir.file("gnu"), old);
        job j(dir.file("in"), dir.file("ours"));
        j.bs(r.ibs, r.obs).flag(r.flags);
        if (r.count >= 0) {
            j.o.count = r.count;
            j.o.flags |= DD_FLAG_COUNT;
        }
        if (r.skip >= 0)
            j.o.skip = r.skip;
        if (r.seek >= 0)
            j.o.seek = r.seek;
        EXPECT_EQ(j.run(), 0) << j.err;
        const std::string gnu = run_cmd("dd if=" + dir.file("in") + " of=" + dir.file("gnu") + " " +
                                        r.dd_ops + " 2>&1");
        EXPECT_EQ(run_cmd("cmp " + dir.file("ours") + " " + dir.file("gnu")), "");
        EXPECT_EQ(records(j.err), records(gnu));
    }
}

TEST(DdCopy, StatusDigestsMatchTheSumTools) {
    temp_dir dir;
    put_bytes(dir.file("in"), random_bytes(3000000, 3));
    job j(dir.file("in"), dir.file("out"));
    j.bs(65536, 10000).flag(DD_FLAG_STATUS_MD5 | DD_FLAG_STATUS_SHA1);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(j.run(), 0) << j.err;
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string md5 = run_cmd("md5sum " + dir.file("in")).substr(0, 32);
    const std::string sha1 = run_cmd("sha1sum " + dir.file("in")).substr(0, 40);
    EXPECT_EQ(out, "MD5: " + md5 + "\nSHA1: " + sha1 + "\n");
}

TEST(DdCopy, StatusNoneAndNoxfer) {
    temp_dir dir;
    put_bytes(dir.file("in"), random_bytes(10000, 4));
    job quiet(dir.file("in"), dir.file("out"));
    quiet.flag(DD_FLAG_STATUS_NONE);
    EXPECT_EQ(quiet.run(), 0);
    EXPECT_EQ(quiet.err.find("records"), std::string::npos);
    job noxfer(dir.file("in"), dir.file("out2"));
    noxfer.flag(DD_FLAG_STATUS_NOXFER);
    EXPECT_EQ(noxfer.run(), 0);
    EXPECT_NE(noxfer.err.find("0+1 records in\n0+1 records out\n10000 bytes"), std::string::npos)
        << noxfer.err;
    EXPECT_NE(noxfer.err.find("in_file=["), std::string::npos);
}

// ---- damaged sectors ---------------------------------------------------------------------

struct fault_fixture : ::testing::Test {
    temp_dir dir;
    bytes data = random_bytes(1048576, 5);
    bd_fault_disk* disk = nullptr;
    void SetUp() override {
        disk = bd_fault_disk_create("src", static_cast<int64_t>(data.size()));
        disk->data = data;
    }
    void TearDown() override {
        bd_fault_disk_remove("src");
        bd_fault_disk_remove("dst");
    }
    void bad(int64_t sector, int64_t count, int code = -250) {
        disk->rules.push_back(bd_fault_rule{BD_FAULT_READ, sector, count, 0, code, true});
    }
};

TEST_F(fault_fixture, BadReadFillsExactlyTheUnreadableSectorsWhateverIbs) {
    for (const int32_t ibs : {65536, 3584, 512, 1048576}) {
        SCOPED_TRACE(ibs);
        disk->rules.clear();
        bad(100, 2);
        bad(2047, 1);  // the last sector
        job j("fault://src", dir.file("out"));
        j.bs(ibs, 4096).flag(DD_FLAG_BAD_READ);
        j.o.bad_skip_sectors = 8;
        j.o.bad_retry_count = 2;
        strcpy(j.o.bad_fill_str, "BAD");
        EXPECT_EQ(j.run(), 0) << j.err;
        bytes want = data;
        for (const int64_t s : {100, 101, 2047})
            for (int k = 0; k < 512; k++)
                want[static_cast<size_t>(s * 512 + k)] = (k % 32) < 3 ? "BAD"[k % 32] : 0;
        EXPECT_EQ(get_bytes(dir.file("out")), want);
        EXPECT_NE(j.err.find("bad_bytes: 1536 (1.5K)"), std::string::npos) << j.err;
        // Each bad sector is tried bad_retry_count times, each failure printed.
        EXPECT_NE(j.err.find("read s_offset=101 bs=512 errno=-250 error: "), std::string::npos);
    }
}

TEST_F(fault_fixture, WithoutBadReadTheDamagedBlockIsZeroedAndCounted) {
    bad(300, 1);
    job j("fault://src", dir.file("out"));
    j.bs(65536, 65536);
    // Copied to the end, but a block is zeros in place of data: status 9, not success.
    EXPECT_EQ(j.run(), 9) << j.err;
    EXPECT_NE(
        j.err.find("warning: 65536 bytes (64.0K) of unreadable blocks were filled with zeros"),
        std::string::npos)
        << j.err;
    bytes want = data;
    std::fill(want.begin() + 131072, want.begin() + 196608, 0);
    EXPECT_EQ(get_bytes(dir.file("out")), want);
    EXPECT_NE(j.err.find("read [fault://src/] offset=131072 bs=65536 errno=-250 error: "),
              std::string::npos)
        << j.err;
    EXPECT_NE(j.err.find("bad_bytes: 65536 (64.0K)"), std::string::npos) << j.err;
}

TEST_F(fault_fixture, ErrorsThatEndThePass) {
    struct row {
        int code;
        uint32_t flags;
        int exit;
    };
    // No such device: fatal; an i/o error with conv=noerror ends the pass, no retry;
    // a time-out on the first block: nothing transferred, no retry.
    // A damaged record of an image (a format error) fails the run at once: no retry, no fill.
    for (const row& r : {row{-258, 0, 1}, row{-250, DD_FLAG_NOERROR, 3}, row{-40, 0, 3},
                         row{-148, 0, 1}, row{-147, 0, 1}}) {
        SCOPED_TRACE(r.code);
        disk->rules.clear();
        bad(0, 1, r.code);
        job j("fault://src", dir.file("out"));
        j.bs(4096, 4096).flag(r.flags);
        j.fake = true;
        EXPECT_EQ(j.run(), r.exit) << j.err;
        EXPECT_EQ(j.clock.sleeps, 0);
    }
}

TEST_F(fault_fixture, DamagedRecordFailsUnlessFillsWereAskedFor) {
    bad(300, 1, -148);
    job j("fault://src", dir.file("out"));
    j.bs(65536, 65536);
    j.fake = true;
    EXPECT_EQ(j.run(), 1) << j.err;
    EXPECT_EQ(j.clock.sleeps, 0);
    EXPECT_NE(j.err.find("errno=-148"), std::string::npos) << j.err;

    // conv=bad_read: the damaged record is filled like a damaged sector and counted.
    job f("fault://src", dir.file("out"));
    f.bs(65536, 65536).flag(DD_FLAG_BAD_READ);
    f.o.bad_skip_sectors = 8;
    f.fake = true;
    EXPECT_EQ(f.run(), 0) << f.err;
    bytes want = data;
    std::fill(want.begin() + 300 * 512, want.begin() + 301 * 512, 0);
    EXPECT_EQ(get_bytes(dir.file("out")), want);
    EXPECT_NE(f.err.find("bad_bytes: 512 (512)"), std::string::npos) << f.err;
}

TEST_F(fault_fixture, RetryReopensAtTheOffsetsReached) {
    // The 5th read times out once: the pass ends, the run waits and goes on.
    disk->rules.push_back(bd_fault_rule{BD_FAULT_READ, -1, 1, 5, -40, false});
    job j("fault://src", dir.file("out"));
    j.bs(65536, 65536);
    j.fake = true;
    EXPECT_EQ(j.run(), 0) << j.err;
    EXPECT_EQ(get_bytes(dir.file("out")), data);
    EXPECT_EQ(j.clock.sleeps, 5);  // the default delay
    EXPECT_NE(j.err.find("16+0 records in\n16+0 records out\n"), std::string::npos) << j.err;
}

TEST_F(fault_fixture, RetryWhileReblockingLosesAndShiftsNothing) {
    bd_fault_disk* out = bd_fault_disk_create("dst", static_cast<int64_t>(data.size()));
    // The 3rd and 7th writes fail once; reads of the 9th block too.
    out->rules.push_back(bd_fault_rule{BD_FAULT_WRITE, -1, 1, 3, -40, false});
    out->rules.push_back(bd_fault_rule{BD_FAULT_WRITE, -1, 1, 7, -40, false});
    disk->rules.push_back(bd_fault_rule{BD_FAULT_READ, -1, 1, 9, -40, false});
    job j("fault://src", "fault://dst");
    j.bs(40000, 65536);
    j.o.retry_mode = 2;
    j.o.retry_open = 3;
    j.fake = true;
    EXPECT_EQ(j.run(), 0) << j.err;
    EXPECT_EQ(out->data, data);
    // Three retries after the default 5 s; or two, when the one-time read fault was met by
    // a read ahead of the block ring that a failed write then discarded.
    EXPECT_TRUE(j.clock.sleeps == 15 || j.clock.sleeps == 10) << j.clock.sleeps;
}

TEST_F(fault_fixture, RetryCountLimitEndsWithTheFailure) {
    disk->rules.push_back(bd_fault_rule{BD_FAULT_READ, -1, 1, 3, -40, true});
    job j("fault://src", dir.file("out"));
    j.bs(65536, 65536);
    j.o.retry_mode = 2;
    j.o.retry_open = 2;
    j.fake = true;
    EXPECT_EQ(j.run(), 3) << j.err;
    EXPECT_EQ(j.clock.sleeps, 15);  // retry_open=2 allows three retries in a row, 5 s each
}

TEST_F(fault_fixture, StopDuringTheRetryDelayEndsWithStatus8) {
    disk->rules.push_back(bd_fault_rule{BD_FAULT_READ, -1, 1, 3, -40, false});
    job j("fault://src", dir.file("out"));
    j.bs(65536, 65536);
    j.fake = true;
    j.clock.stop_after_sleeps = 2;
    EXPECT_EQ(j.run(), 8) << j.err;
    EXPECT_EQ(j.clock.sleeps, 2);
}

TEST_F(fault_fixture, StopDuringCoolDownEndsWithStatus8AndKeepsWhatWasWritten) {
    job j("fault://src", dir.file("out"));
    j.bs(65536, 65536).flag(DD_FLAG_STATUS_NONE);
    j.o.cool_run_ms = 1;  // rest after the first block
    j.o.cool_rest_ms = 60000;
    j.fake = true;
    j.clock.tick = 1;
    j.clock.stop_after_sleeps = 10;
    EXPECT_EQ(j.run(), 8);
    const bytes out = get_bytes(dir.file("out"));
    ASSERT_EQ(out.size(), 65536u);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin()));
}

TEST_F(fault_fixture, SmallerFixedOutputIsNotASilentSuccess) {
    bd_fault_disk* out = bd_fault_disk_create("dst", 65536 * 3);
    job j("fault://src", "fault://dst");
    j.bs(65536, 65536);
    EXPECT_EQ(j.run(), 1) << j.err;
    EXPECT_TRUE(std::equal(out->data.begin(), out->data.end(), data.begin()));
    EXPECT_NE(j.err.find("need_bytes=851968 error: Unread completed"), std::string::npos) << j.err;
}

TEST_F(fault_fixture, LargerFixedOutputEndsShortOfWhatItExpects) {
    bd_fault_disk_create("dst", static_cast<int64_t>(data.size()) * 2);
    job j("fault://src", "fault://dst");
    j.bs(65536, 65536);
    EXPECT_EQ(j.run(), 1) << j.err;
    EXPECT_NE(j.err.find("need_bytes=1048576 error: Unread completed"), std::string::npos) << j.err;
}

// The status digest on standard output says what it covers. Only a run that copied all it
// was asked for prints the bare line (a resume reads the part copied before again, also
// when nothing is left to copy); a run that ended early prints the input bytes its digest
// covers, or no digest when it covered none.
TEST_F(fault_fixture, TheDigestLineSaysWhatItCovers) {
    enum form { WHOLE, RANGE, NONE };
    struct row {
        const char* name;
        int64_t out_before;  // bytes of the input already in the output; -1: no output
        int32_t skip;        // blocks
        int stop_read;       // a stop raised at that read of the input (0: none)
        int full_write;      // the output is full from that write on (0: a file output)
        int64_t bad_sector;  // an input sector that never reads (-1: none)
        int rc;
        form f;
        int64_t from;  // the first input byte covered
    };
    constexpr int32_t BS = 65536;
    const int64_t size = static_cast<int64_t>(data.size());
    const row rows[] = {
        {"finished", -1, 0, 0, 0, -1, 0, WHOLE, 0},
        {"stopped", -1, 0, 5, 0, -1, 8, RANGE, 0},
        {"stopped after skip=", -1, 2, 6, 0, -1, 8, RANGE, 2 * BS},
        {"output full", -1, 0, 0, 4, -1, -1, RANGE, 0},
        {"nothing copied", -1, 0, 0, 0, 0, 1, NONE, 0},
        {"resume of a partial output", 300000, 0, 0, 0, -1, 0, WHOLE, 0},
        {"resume of a finished output", size, 0, 0, 0, -1, 7, WHOLE, 0},
        {"resume, copied part unreadable", 300000, 0, 0, 0, 100, 0, RANGE, 300000},
        {"resume stopped", 300000, 0, 8, 0, -1, 8, RANGE, 0},  // after 5 reads again
        // Stopped at the first read after the part read again: whether or not a block was
        // written by then, the digest of the part read again is printed.
        {"resume stopped at once", 300000, 0, 6, 0, -1, 8, RANGE, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        disk->rules.clear();
        disk->reads = 0;
        if (r.bad_sector >= 0)
            bad(r.bad_sector, 1, r.bad_sector == 0 ? -258 : -250);
        const std::string file = dir.file("out");
        std::remove(file.c_str());
        if (r.out_before >= 0)
            put_bytes(file, bytes(data.begin(), data.begin() + r.out_before));
        bd_fault_disk* full = nullptr;
        if (r.full_write != 0) {
            full = bd_fault_disk_create("dst", size);
            full->rules.push_back(
                bd_fault_rule{BD_FAULT_WRITE, -1, 1, r.full_write, VERR_DISK_FULL, true});
        }
        job j("fault://src", full != nullptr ? "fault://dst" : file);
        j.bs(BS, BS).flag(DD_FLAG_STATUS_MD5 | (r.out_before >= 0 ? uint32_t{DD_FLAG_RESUME} : 0u));
        j.o.skip = r.skip;
        dd_ctx* ctx = dd_open();
        disk->on_transfer = [ctx, &r](int op, int nth) {
            if (op == BD_FAULT_READ && nth == r.stop_read)
                dd_request_stop(ctx);
        };
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        int rc = dd_work(ctx, &j.o);
        if (rc == 0)
            rc = dd_wait_stop(ctx);
        dd_close(ctx);
        disk->on_transfer = nullptr;
        j.err = ::testing::internal::GetCapturedStderr();
        const std::string out = ::testing::internal::GetCapturedStdout();
        if (r.rc >= 0) {
            EXPECT_EQ(rc, r.rc) << j.err;
        } else {
            EXPECT_NE(rc, 0) << j.err;
        }
        // What the output took from this run, at the input offset it began at.
        int64_t took = 0;
        if (full != nullptr) {
            for (const auto& w : full->write_log)
                took += w.second;
        } else {
            took =
                static_cast<int64_t>(get_bytes(file).size()) - std::max<int64_t>(r.out_before, 0);
        }
        const int64_t in_at = r.out_before > 0 ? r.out_before : r.skip * int64_t{BS};
        std::string want;
        if (r.f == WHOLE) {
            want = "MD5: " + dd_md5_hex(data) + "\n";
        } else if (r.f == RANGE && in_at + took > r.from) {  // else none covered: no line
            const int64_t end = in_at + took;
            want = "MD5: " + dd_md5_hex(bytes(data.begin() + r.from, data.begin() + end)) +
                   " (covers input bytes " + std::to_string(r.from) + " to " +
                   std::to_string(end - 1) + " only)\n";
        }
        EXPECT_EQ(out, want) << j.err;
        if (full != nullptr)
            bd_fault_disk_remove("dst");
    }
}

TEST(DdCopy, ResumeCompletesAnInterruptedOutput) {
    temp_dir dir;
    const bytes in = random_bytes(1000000, 6);
    put_bytes(dir.file("in"), in);
    put_bytes(dir.file("out"), bytes(in.begin(), in.begin() + 300000));
    job j(dir.file("in"), dir.file("out"));
    j.bs(65536, 65536).flag(DD_FLAG_RESUME);
    EXPECT_EQ(j.run(), 0) << j.err;
    EXPECT_EQ(get_bytes(dir.file("out")), in);
    // Nothing left: the no-data result.
    job again(dir.file("in"), dir.file("out"));
    again.flag(DD_FLAG_RESUME);
    EXPECT_EQ(again.run(), 7) << again.err;
}

TEST(DdCopy, SkipBeyondTheInputIsNothingToCopy) {
    temp_dir dir;
    put_bytes(dir.file("in"), random_bytes(10000, 7));
    job j(dir.file("in"), dir.file("out"));
    j.bs(4096, 4096);
    j.o.skip = 3;
    EXPECT_EQ(j.run(), 7) << j.err;
    EXPECT_NE(j.err.find("error: offset is larger than file size"), std::string::npos) << j.err;
}

TEST(DdCopy, MissingInputAndRefusedBlockSizes) {
    temp_dir dir;
    job missing(dir.file("nothing"), dir.file("out"));
    EXPECT_EQ(missing.run(), 1);
    EXPECT_NE(missing.err.find("open ["), std::string::npos) << missing.err;
    job zero(dir.file("nothing"), dir.file("out"));
    zero.bs(0, 512);
    EXPECT_EQ(zero.run(), 1);
}

TEST(DdClear, FillByteAndRandomKeepTheSize) {
    temp_dir dir;
    for (const int32_t fill : {0xAB, 0x00, DD_CLEAR_RANDOM}) {
        SCOPED_TRACE(fill);
        put_bytes(dir.file("disk"), random_bytes(300000, 8));
        job j("", dir.file("disk"));
        free(j.o.if_);
        j.o.if_ = nullptr;
        j.o.mode = DD_MODE_CLEAR;
        j.o.clear_fill = fill;
        j.bs(65536, 65536);
        EXPECT_EQ(j.run(), 0) << j.err;
        const bytes out = get_bytes(dir.file("disk"));
        ASSERT_EQ(out.size(), 300000u);
        if (fill != DD_CLEAR_RANDOM) {
            EXPECT_EQ(out, bytes(300000, static_cast<unsigned char>(fill)));
        } else {
            EXPECT_NE(out, random_bytes(300000, 8));
            EXPECT_GT(std::count(out.begin(), out.end(), 0), 0);
            EXPECT_LT(std::count(out.begin(), out.end(), 0), 3000);
        }
        EXPECT_NE(j.err.find("300000 bytes (293.0K) clear, ["), std::string::npos) << j.err;
    }
}

TEST(DdClear, AnEmptyOutputEndsAtOnce) {
    temp_dir dir;
    put_bytes(dir.file("empty"), bytes());
    job j("", dir.file("empty"));
    free(j.o.if_);
    j.o.if_ = nullptr;
    j.o.mode = DD_MODE_CLEAR;
    EXPECT_EQ(j.run(), 0) << j.err;
    EXPECT_TRUE(get_bytes(dir.file("empty")).empty());
}

TEST(DdClear, RefusesAFillAbove0x100) {
    temp_dir dir;
    job j("", dir.file("disk"));
    j.o.mode = DD_MODE_CLEAR;
    j.o.clear_fill = 0x101;
    EXPECT_EQ(j.run(), 1);
}

TEST(DdNames, OutputKeysKeepHashesInLocalNames) {
    struct row {
        const char* in;
        const char* out;
    };
    const row rows[] = {
        {"/tmp/a#1.img", "/tmp/a#1.img?fsize=7&sector_size=512&acquiry_soft_ver=vzdd%201.7.5.0"},
        {"/tmp/a#1.vzz?alg=aes",
         "/tmp/a#1.vzz?alg=aes&fsize=7&sector_size=512&acquiry_soft_ver=vzdd%201.7.5.0"},
    };
    for (const row& r : rows) {
        char path[DD_PATH_SIZE];
        strcpy(path, r.in);
        ASSERT_EQ(dd_out_add_keys(path, 7, 512), 0);
        EXPECT_STREQ(path, r.out);
    }
}

}  // namespace
