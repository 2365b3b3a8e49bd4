// The block ring of a copy: the reader, the digest threads and the work thread run side by
// side, but what reaches the output, the digests and the exit status are those of a copy
// done block after block. Fault disks delay, fail and stop transfers at chosen blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bd_fault_drv.h"
#include "dd_test_util.h"
#include "libcrypt/cipher_bd.h"
#include "test_support.h"

namespace {

dd_bytes pattern(size_t n, unsigned seed) {
    dd_bytes b(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& c : b) {
        x = x * 1103515245u + 12345u;
        c = static_cast<unsigned char>(x >> 16);
    }
    return b;
}

// Where two outputs first differ, or npos.
size_t first_difference(const std::string& a, const std::string& b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; i++)
        if (a[i] != b[i])
            return i;
    return a.size() == b.size() ? std::string::npos : n;
}

// Every successful write starts where the one before ended: in order, none twice.
void expect_in_order(const bd_fault_disk* d, int64_t total) {
    int64_t at = 0;
    for (const auto& [off, len] : d->write_log) {
        ASSERT_EQ(off, at) << "a write out of order or repeated";
        at += len;
    }
    EXPECT_EQ(at, total);
}

struct pipe_fixture : ::testing::Test {
    dd_bytes data = pattern((8u << 20) + 1000, 3);
    bd_fault_disk* src = nullptr;
    bd_fault_disk* dst = nullptr;
    dd_options o{};
    fake_clock clock;
    std::string err;
    void SetUp() override {
        src = bd_fault_disk_create("pipe_in", static_cast<int64_t>(data.size()));
        src->data = data;
        dst = bd_fault_disk_create("pipe_out", static_cast<int64_t>(data.size()));
        dd_opts_default(&o);
        o.if_ = strdup("fault://pipe_in");
        o.of = strdup("fault://pipe_out");
        o.flags |= DD_FLAG_STATUS_NOXFER;
    }
    void TearDown() override {
        dd_opts_free(&o);
        bd_fault_disk_remove("pipe_in");
        bd_fault_disk_remove("pipe_out");
    }
    int run() {
        return dd_run_job(&o, &clock, nullptr, &err);
    }
};

TEST_F(pipe_fixture, WritesStayInOrderAndWholeUnderDelaysFailuresAndRetries) {
    struct row {
        const char* name;
        int32_t ibs, obs;
        int read_fail_nth;   // one read time-out at that read (0: none)
        int write_fail_nth;  // one write time-out at that write (0: none)
        int read_delay_every, write_delay_every;
        uint32_t flags;
    };
    const row rows[] = {
        {"plain, slow reads", 65536, 65536, 0, 0, 3, 0, 0},
        {"plain, slow writes", 65536, 65536, 0, 0, 0, 2, DD_FLAG_STATUS_MD5},
        {"re-blocking, slow both", 49152, 65536, 0, 0, 2, 3, DD_FLAG_STATUS_MD5},
        {"read time-out then retry", 65536, 65536, 5, 0, 4, 0, DD_FLAG_STATUS_SHA1},
        {"write time-out then retry", 1048576, 1048576, 0, 3, 0, 2,
         DD_FLAG_STATUS_MD5 | DD_FLAG_STATUS_SHA1},
        {"re-blocking write time-out", 40960, 65536, 0, 7, 1, 5, DD_FLAG_STATUS_MD5},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        src->rules.clear();
        dst->rules.clear();
        dst->write_log.clear();
        std::fill(dst->data.begin(), dst->data.end(), 0);
        src->reads = dst->writes = 0;
        src->delay_every = r.read_delay_every;
        src->delay_us = 300;
        dst->delay_every = r.write_delay_every;
        dst->delay_us = 300;
        if (r.read_fail_nth != 0)
            src->rules.push_back(bd_fault_rule{BD_FAULT_READ, -1, 1, r.read_fail_nth, -40, false});
        if (r.write_fail_nth != 0)
            dst->rules.push_back(
                bd_fault_rule{BD_FAULT_WRITE, -1, 1, r.write_fail_nth, -40, false});
        o.ibs = r.ibs;
        o.obs = r.obs;
        o.flags = (o.flags & ~(DD_FLAG_STATUS_MD5 | DD_FLAG_STATUS_SHA1)) | r.flags;
        o.retry_mode = 2;
        o.retry_open = 3;
        clock = fake_clock{};
        std::string out;
        EXPECT_EQ(dd_run_job(&o, &clock, &out, &err), 0) << err;
        EXPECT_EQ(dst->data, data);
        expect_in_order(dst, static_cast<int64_t>(data.size()));
        if ((r.flags & DD_FLAG_STATUS_MD5) != 0) {
            EXPECT_NE(out.find("MD5: " + dd_md5_hex(data)), std::string::npos) << out;
        }
        const bool failed = r.read_fail_nth != 0 || r.write_fail_nth != 0;
        EXPECT_EQ(clock.sleeps, failed ? 5 : 0);
    }
}

// A stop raised while the reader is at a chosen block: status 8, and the output holds
// whole blocks from the start, as many as the summary counts.
TEST_F(pipe_fixture, AStopAtAChosenBlockLeavesWholeBlocksCountedRight) {
    for (const int at : {1, 2, 9, 40}) {
        SCOPED_TRACE(at);
        dst->write_log.clear();
        std::fill(dst->data.begin(), dst->data.end(), 0);
        src->reads = dst->writes = 0;
        src->delay_every = 2;
        src->delay_us = 200;
        dd_ctx* ctx = dd_open();
        src->on_transfer = [ctx, at](int op, int nth) {
            if (op == BD_FAULT_READ && nth == at)
                dd_request_stop(ctx);
        };
        o.ibs = o.obs = 65536;
        ::testing::internal::CaptureStderr();
        int rc = dd_work(ctx, &o);
        if (rc == 0)
            rc = dd_wait_stop(ctx);
        dd_close(ctx);
        err = ::testing::internal::GetCapturedStderr();
        src->on_transfer = nullptr;
        EXPECT_EQ(rc, 8) << err;
        int64_t written = 0;
        for (const auto& w : dst->write_log)
            written += w.second;
        expect_in_order(dst, written);
        EXPECT_EQ(written % 65536, 0);
        EXPECT_LE(written, static_cast<int64_t>(at) * 65536);  // none read after the stop
        EXPECT_TRUE(std::equal(dst->data.begin(), dst->data.begin() + written, data.begin()));
        // A run stopped before its first write prints no summary, as ever.
        const std::string recs = std::to_string(written / 65536) + "+0 records out";
        if (written > 0) {
            EXPECT_NE(err.find(recs), std::string::npos) << err;
        } else {
            EXPECT_EQ(err.find("records out"), std::string::npos) << err;
        }
    }
}

// The reader reads ahead, but never past count=: what follows stays unread, as in a pipe.
TEST_F(pipe_fixture, ReadsNeverGoPastCount) {
    temp_dir dir;
    for (const int64_t count : {1, 5, 64}) {
        SCOPED_TRACE(count);
        src->reads = 0;
        dd_opts_free(&o);
        dd_opts_default(&o);
        o.if_ = strdup("fault://pipe_in");
        o.of = strdup(dir.file("out").c_str());
        o.ibs = o.obs = 65536;
        o.count = count;
        o.flags |= DD_FLAG_COUNT | DD_FLAG_STATUS_NOXFER;
        EXPECT_EQ(run(), 0) << err;
        EXPECT_EQ(src->reads, count);
        EXPECT_EQ(get_bytes(dir.file("out")), dd_bytes(data.begin(), data.begin() + count * 65536));
    }
}

// With the run cipher each block passes a cipher stage between the reader and the work
// thread. The reader may refill a slot the moment the work thread frees it, even with the
// end of the data: the cipher stage, slowed right after it passes each block on, must not
// take that for the end of its own block (the copy would wait for ever).
TEST_F(pipe_fixture, TheCipherStageEndsOnlyWithTheData) {
    setenv("VZ_CRYPT_NAME", "aes", 1);
    setenv("VZ_CRYPT_KEY", "0123456789abcdef0123456789abcdef", 1);
    dd_pipe_pause_hook.store([] { std::this_thread::sleep_for(std::chrono::milliseconds(3)); });
    temp_dir dir;
    src->data.resize(5 * 16384 + 4096);
    dd_opts_free(&o);
    dd_opts_default(&o);
    o.if_ = strdup("fault://pipe_in");
    o.of = strdup(dir.file("out").c_str());
    o.ibs = o.obs = 16384;
    o.flags |= DD_FLAG_STATUS_NOXFER;
    dd_ctx* ctx = dd_open();
    ::testing::internal::CaptureStderr();
    int rc = dd_work(ctx, &o);
    // A stage that quit early leaves the work thread waiting: give it ten seconds.
    for (int i = 0; rc == 0 && i < 1000 && dd_is_running(ctx) != 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool hung = dd_is_running(ctx) != 0;
    dd_pipe_pause_hook.store(nullptr);
    if (!hung) {
        rc = dd_wait_stop(ctx);
        dd_close(ctx);  // a hung context is left behind: closing it would wait for ever
    }
    err = ::testing::internal::GetCapturedStderr();
    unsetenv("VZ_CRYPT_NAME");
    unsetenv("VZ_CRYPT_KEY");
    ASSERT_FALSE(hung) << "the copy never ended";
    EXPECT_EQ(rc, 0) << err;
    EXPECT_EQ(get_bytes(dir.file("out")).size(), src->data.size());
}

// A damaged sector under an input device cipher: the ring deciphers whole blocks on its
// cipher stage, but a block walked sector by sector comes back deciphered and filled, and
// must not be deciphered again. The output equals the block-by-block copy's.
TEST_F(pipe_fixture, RepairedBlocksUnderAnInputCipherEqualTheBlockByBlockCopy) {
    ASSERT_EQ(cipher_bd_register(), 0);
    temp_dir dir;
    const std::string hex_key = "3031323334353637383961626364656630313233343536373839616263646566";
    src->data.resize((8u << 20) + 1024);  // whole cipher units
    src->rules.push_back(bd_fault_rule{BD_FAULT_READ, 300, 2, 0, -250, true});
    std::string outs[2];
    for (int k = 0; k < 2; k++) {
        dd_opts_free(&o);
        dd_opts_default(&o);
        o.if_ = strdup(("fault://pipe_in?alg=aes&key=" + hex_key).c_str());
        o.of = strdup(dir.file(k == 0 ? "serial" : "ring").c_str());
        o.ibs = o.obs = k == 0 ? 4096 : 65536;
        o.flags |= DD_FLAG_BAD_READ | DD_FLAG_STATUS_NOXFER;
        o.bad_skip_sectors = 8;
        strcpy(o.bad_fill_str, "BAD");
        EXPECT_EQ(run(), 0) << err;
        EXPECT_NE(err.find("bad_bytes: 1024 (1.0K)"), std::string::npos) << err;
        const dd_bytes got = get_bytes(dir.file(k == 0 ? "serial" : "ring"));
        outs[k].assign(got.begin(), got.end());
    }
    ASSERT_EQ(outs[0].size(), src->data.size());
    EXPECT_EQ(first_difference(outs[0], outs[1]), std::string::npos);
    EXPECT_EQ(outs[1].substr(300 * 512, 3), "BAD");
}

// Small blocks go block after block; large ones through the ring. Both give the same
// output and the same digests, with the run cipher, with a device cipher on the output, into
// the null device (where the work thread applies the ciphers itself, or completes the one
// cipher the reader started), and while another thread prints summaries.
TEST(PipeSameAsSerial, DigestsAndCiphertextsEqualTheBlockByBlockCopy) {
    ASSERT_EQ(cipher_bd_register(), 0);
    temp_dir dir;
    const dd_bytes in = pattern((3u << 20) + 4096 + 512, 9);
    put_bytes(dir.file("in"), in);
    const char* key = "0123456789abcdef0123456789abcdef";
    const std::string hex_key = "3031323334353637383961626364656630313233343536373839616263646566";
    struct row {
        const char* name;
        bool run_cipher;
        bool dev_cipher;  // on the output
        uint32_t flags;
        bool in_cipher = false;  // on the input
        int64_t seek_bytes = 0;
        bool null_out = false;  // of=/dev/null: the digests alone tell the data
    };
    const uint32_t both = DD_FLAG_STATUS_MD5 | DD_FLAG_STATUS_SHA1;
    for (const row& r :
         {row{"digests", false, false, both}, row{"run cipher", true, false, DD_FLAG_STATUS_MD5},
          row{"device cipher", false, true, both},
          row{"conv=sync, run cipher", true, false, DD_FLAG_STATUS_SHA1 | DD_FLAG_SYNC},
          row{"input device cipher", false, false, both, true},
          row{"every cipher, at an output offset", true, true,
              DD_FLAG_STATUS_MD5 | DD_FLAG_SEEK_BYTES, true, 196608 + 512},
          row{"into the null device, input and run ciphers", true, false, both, true, 0, true},
          // One cipher into the null device: the reader starts it right after each read.
          row{"into the null device, input cipher", false, false, both, true, 0, true},
          row{"into the null device, run cipher", true, false, DD_FLAG_STATUS_MD5, false, 0,
              true}}) {
        SCOPED_TRACE(r.name);
        if (r.run_cipher) {
            setenv("VZ_CRYPT_NAME", "aes", 1);
            setenv("VZ_CRYPT_KEY", key, 1);
        }
        std::string outs[2];
        std::string digests[2];
        for (int k = 0; k < 2; k++) {
            const std::string out = r.null_out ? "/dev/null" : dir.file(k == 0 ? "serial" : "ring");
            if (!r.null_out)
                std::remove(out.c_str());
            dd_options o{};
            dd_opts_default(&o);
            o.if_ =
                strdup((dir.file("in") + (r.in_cipher ? "?alg=aes&key=" + hex_key : "")).c_str());
            o.seek = r.seek_bytes;
            o.of = strdup((out + (r.dev_cipher ? "?alg=aes&key=" + hex_key : "")).c_str());
            // 1536 bytes is below the ring's block; 96 KiB goes through it. Both are whole
            // cipher units, and conv=sync pads the last block of each.
            o.ibs = o.obs = k == 0 ? 1536 : 98304;
            o.flags |= r.flags | DD_FLAG_STATUS_NOXFER;
            dd_ctx* ctx = dd_open();
            ::testing::internal::CaptureStdout();
            ::testing::internal::CaptureStderr();
            int rc = dd_work(ctx, &o);
            if (rc == 0) {
                for (int shown = 0; dd_is_running(ctx) != 0 && shown < 100; shown++)
                    dd_print_summary(ctx, 0);
                rc = dd_wait_stop(ctx);
            }
            dd_close(ctx);
            digests[k] = ::testing::internal::GetCapturedStdout();
            const std::string e = ::testing::internal::GetCapturedStderr();
            EXPECT_EQ(rc, 0) << e;
            dd_opts_free(&o);
            const dd_bytes got = get_bytes(out);
            outs[k].assign(got.begin(), got.end());
        }
        unsetenv("VZ_CRYPT_NAME");
        unsetenv("VZ_CRYPT_KEY");
        if ((r.flags & DD_FLAG_SYNC) == 0) {
            EXPECT_EQ(first_difference(outs[0], outs[1]), std::string::npos)
                << "sizes " << outs[0].size() << " and " << outs[1].size();
            EXPECT_EQ(digests[0], digests[1]);
        } else {
            // Padding differs with the block; the common part is the same ciphertext.
            ASSERT_GE(outs[0].size(), in.size());
            ASSERT_GE(outs[1].size(), in.size());
            EXPECT_EQ(first_difference(outs[0].substr(0, in.size() - in.size() % 1536),
                                       outs[1].substr(0, in.size() - in.size() % 1536)),
                      std::string::npos);
        }
        if (!r.run_cipher && !r.dev_cipher && !r.in_cipher) {
            EXPECT_EQ(first_difference(outs[1], std::string(in.begin(), in.end())),
                      std::string::npos);
        }
        if (r.dev_cipher && !r.run_cipher && !r.in_cipher) {
            // The digests are those of the plain data, not of what the device stored.
            EXPECT_NE(digests[1].find("MD5: " + dd_md5_hex(in)), std::string::npos) << digests[1];
            EXPECT_NE(first_difference(outs[1], std::string(in.begin(), in.end())),
                      std::string::npos);
        }
        if (r.null_out) {
            EXPECT_NE(digests[1].find("MD5: "), std::string::npos) << digests[1];
        }
        if (r.run_cipher && !r.dev_cipher && !r.null_out && (r.flags & DD_FLAG_STATUS_MD5) != 0) {
            const dd_bytes stored(outs[1].begin(), outs[1].end());
            EXPECT_NE(digests[1].find("MD5: " + dd_md5_hex(stored)), std::string::npos)
                << digests[1];
        }
    }
}

// With status digests and an output cipher the ring keeps the plain blocks for the digests
// beside the ciphered copies: its buffers together stay within four blocks and 24 MiB, so the
// process stays within 4 x bs + 32 MiB (bs=8M: 64 MiB), with room for a cipher copy at
// the usual block sizes.
TEST(PipePlan, BuffersStayWithinFourBlocksAnd24MiB) {
    constexpr size_t MiB = size_t{1} << 20;
    for (const size_t bs : {16 * 1024 * size_t{1}, MiB, 2 * MiB, 8 * MiB, 12 * MiB, 13 * MiB,
                            24 * MiB, 25 * MiB, 64 * MiB, 512 * MiB}) {
        SCOPED_TRACE(bs);
        const dd_pipe_plan plain = dd_pipe_plan_for(bs, false);
        EXPECT_EQ(plain.depth, 4u);
        EXPECT_EQ(plain.cipher_bufs, 0u);
        const dd_pipe_plan p = dd_pipe_plan_for(bs, true);
        EXPECT_LE((p.depth + p.cipher_bufs) * bs, 4 * bs + 24 * MiB);
        EXPECT_GE(p.depth, 3u);
        EXPECT_GE(p.cipher_bufs, 1u);
    }
    const dd_pipe_plan at8m = dd_pipe_plan_for(8 * MiB, true);
    EXPECT_EQ(at8m.depth, 4u);
    EXPECT_EQ(at8m.cipher_bufs, 2u);
    EXPECT_LE((at8m.depth + at8m.cipher_bufs) * 8 * MiB, 4 * 8 * MiB + 32 * MiB);
}

}  // namespace
