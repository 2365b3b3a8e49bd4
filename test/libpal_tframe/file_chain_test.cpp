/*
 * Runs chained reads, writes and diffs over devices held in memory and checks bytes, counters,
 * return codes and log lines. A chain test adds segments, closes the list with a zero-length add,
 * then reads. Writing and comparing come after a read, because they work on the data it left in
 * the segments. The same device functions serve the single calls and the batch executors, so the
 * device's counters show which way a transfer went.
 */
#include "libpal/tframe/file_chain.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../libpal/digest_oracle.h"
#include "libpal/comm/errp.h"
#include "libpal/memory/mem_diff.h"
#include "libpal/memory/mem_endian.h"
#include "test_support.h"

namespace {

using bytes = std::vector<unsigned char>;

// A device in memory with the three operations of a batch executor.
struct mem_dev {
    bytes data;
    int reads = 0;
    int writes = 0;
    int batches = 0;
    static int64_t pread(void* h, void* buf, size_t len, int64_t off) {
        auto* d = static_cast<mem_dev*>(h);
        d->reads++;
        // At or past the end the answer is 0, as from POSIX pread. This must come before the
        // subtraction below, whose unsigned result would wrap for an offset past the end.
        if (off >= static_cast<int64_t>(d->data.size())) {
            return 0;
        }
        // A read across the end is cut short: with 4096 bytes of data, 200 asked for at 4000 give
        // 96.
        size_t n = std::min(len, d->data.size() - static_cast<size_t>(off));
        memcpy(buf, d->data.data() + off, n);
        return static_cast<int64_t>(n);
    }
    static int64_t pwrite(void* h, const void* buf, size_t len, int64_t off) {
        auto* d = static_cast<mem_dev*>(h);
        d->writes++;
        // A write past the end grows the device, with zeros in any gap. The data pointer is taken
        // only afterwards, since growing may move the storage.
        if (d->data.size() < static_cast<size_t>(off) + len) {
            d->data.resize(static_cast<size_t>(off) + len);
        }
        memcpy(d->data.data() + off, buf, len);
        return static_cast<int64_t>(len);
    }
    static int vperror(void*, errp* e) {
        return ERRP_SET(e, VERR_DEV_IO, "mem_dev failed");
    }
    static const file_chain_ops ops;
    // The batch functions of a chain: the local executors over this device.
    static int batch_read(void* user, const void* req, uint32_t len, void* rep, uint32_t size) {
        // The handle given to the chain arrives as user, so batched and single transfers reach the
        // same bytes and counters.
        static_cast<mem_dev*>(user)->batches++;
        return file_chain_cpread_buf(user, &ops, req, len, rep, size, nullptr);
    }
    static int batch_write(void* user, const void* req, uint32_t len, void* rep, uint32_t size) {
        static_cast<mem_dev*>(user)->batches++;
        return file_chain_cpwrite_buf(user, &ops, req, len, rep, size, nullptr);
    }
};
const file_chain_ops mem_dev::ops = {mem_dev::pread, mem_dev::pwrite, mem_dev::vperror};

// Owns one chain and its buffers for the scope of a test. The batch functions are installed in
// either case; the batched flag decides whether they may be used.
struct chain_fixture {
    file_chain chain{};
    chain_fixture(uint32_t buf_size, bool second, bool batched) {
        chain.second = second;
        chain.batch_read = batched;
        chain.batch_write = batched;
        chain.read = mem_dev::pread;
        chain.write = mem_dev::pwrite;
        chain.batch_read_fn = mem_dev::batch_read;
        chain.batch_write_fn = mem_dev::batch_write;
        chain.buf_size = buf_size;
        // EXPECT rather than ASSERT, because a fatal gtest assertion returns from its function and
        // cannot be used in a constructor.
        EXPECT_EQ(file_chain_init(&chain), 0);
        EXPECT_EQ(file_chain_buf_new(&chain), 0);
    }
    ~chain_fixture() {
        file_chain_buf_free(&chain);
        file_chain_exit(&chain);
    }
    std::vector<std::pair<int32_t, uint32_t>> segs() const {
        std::vector<std::pair<int32_t, uint32_t>> out;
        for (uint32_t i = 0; i < chain.f1->segs.count; i++) {
            auto* s = static_cast<file_chain_seg*>(chain.f1->segs.items[i]);
            out.emplace_back(s->off, s->len);
        }
        return out;
    }
};

TEST(FileChain, ContiguousSegmentsMergeAndListsSortByLength) {
    chain_fixture a(4096, false, false);
    // Each segment starts where the one before ends (0 + 512 = 512, 512 + 512 = 1024), so the
    // three become one of 1536 bytes.
    file_chain_add(&a.chain, 0, 512);
    file_chain_add(&a.chain, 512, 512);
    file_chain_add(&a.chain, 1024, 512);
    // A zero length closes the list and leaves no segment of its own.
    file_chain_add(&a.chain, 0, 0);
    EXPECT_EQ(a.segs(), (std::vector<std::pair<int32_t, uint32_t>>{{0, 1536}}));

    chain_fixture b(4096, true, false);
    // Gaps keep these three apart. The longest is added first, so its last place below comes from
    // sorting; the two of 512 bytes tie, and their order is not checked.
    file_chain_add(&b.chain, 8192, 2048);
    file_chain_add(&b.chain, 0, 512);
    file_chain_add(&b.chain, 4096, 512);
    file_chain_add(&b.chain, 0, 0);
    auto s = b.segs();
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[2], std::make_pair(8192, 2048u));
    EXPECT_EQ(b.chain.f2->segs.count, 3u);
}

// Reads the same segments singly and in batches; both give the device's bytes.
TEST(FileChain, SingleAndBatchedReadsAgree) {
    mem_dev dev{digest_oracle::random_bytes(1 << 16, 4)};
    for (bool batched : {false, true}) {
        chain_fixture c(1024, false, batched);
        for (int32_t off : {0, 100, 3000, 5000, 9000}) {
            file_chain_add(&c.chain, off, 50);
        }
        file_chain_add(&c.chain, 20000, 1020);  // len + 4 reaches the buffer: read singly
        file_chain_add(&c.chain, 0, 0);
        int64_t done = 0;
        dev.batches = 0;
        // The base 4096 is added to every segment offset. The furthest read ends at 4096 + 20000 +
        // 1020 = 25116, inside the device's 65536 bytes, so no read is short.
        ASSERT_EQ(file_chain_pread(&dev, &c.chain, 4096, &done), 0);
        EXPECT_EQ(done, 5 * 50 + 1020);
        for (uint32_t i = 0; i < c.chain.f1->segs.count; i++) {
            auto* seg = static_cast<file_chain_seg*>(c.chain.f1->segs.items[i]);
            ASSERT_EQ(seg->rlen, seg->len);
            EXPECT_EQ(memcmp(seg->data, dev.data.data() + 4096 + seg->off, seg->len), 0);
        }
        // The five short entries answer with 5 * (4 + 50) = 270 bytes, which fit one buffer of
        // 1024.
        EXPECT_EQ(dev.batches, batched ? 1 : 0);
    }
}

TEST(FileChain, SyncWritesTheReadDataInBatches) {
    mem_dev in{digest_oracle::random_bytes(1 << 15, 5)};
    mem_dev out{bytes(1 << 15, 0)};
    chain_fixture c(600, false, true);
    for (int32_t off = 0; off < 8000; off += 1000) {
        file_chain_add(&c.chain, off, 200);
    }
    file_chain_add(&c.chain, 0, 0);
    ASSERT_EQ(file_chain_pread(&in, &c.chain, 0, nullptr), 0);
    int64_t written = 0;
    ASSERT_EQ(file_chain_pwrite(&out, &c.chain, 0, &written), 0);
    EXPECT_EQ(written, 8 * 200);
    // A write request takes 8 bytes for the base and 8 + 200 for each entry: two entries make 424,
    // a third would make 632.
    EXPECT_GT(out.batches, 1);  // 600 bytes hold two entries of 200
    for (int32_t off = 0; off < 8000; off += 1000) {
        EXPECT_EQ(memcmp(out.data.data() + off, in.data.data() + off, 200), 0) << off;
        EXPECT_EQ(out.data[static_cast<size_t>(off) + 200], 0);
    }
}

TEST(FileChain, DiffFindsTheDifferingBytes) {
    mem_dev a{digest_oracle::random_bytes(8192, 6)};
    mem_dev b{a.data};
    // Flipping a bit makes the byte differ whatever its random value was. 1500 lies in the segment
    // from 1024 to 2047, 6001 in the one from 6000 to 6099.
    b.data[1500] ^= 1;
    b.data[6001] ^= 0x80;
    chain_fixture c(4096, true, true);
    file_chain_add(&c.chain, 6000, 100);
    file_chain_add(&c.chain, 1024, 1024);
    file_chain_add(&c.chain, 0, 0);
    ASSERT_EQ(file_chain_pread(&a, &c.chain, 0, nullptr), 0);
    ASSERT_EQ(file_chain_pread2(&b, &c.chain, 0, nullptr), 0);
    mem_diff* d = mem_diff_new(0, 100);
    ASSERT_NE(d, nullptr);
    // The result is 0 although the data differ: differences are reported through d alone.
    EXPECT_EQ(file_chain_diff(&c.chain, d), 0);
    EXPECT_EQ(mem_diff_get_count(d), 2u);
    mem_diff_free(d);
}

TEST(FileChain, BatchLayoutIsLittleEndian) {
    chain_fixture c(4096, false, true);
    bytes seen;
    // A lambda must capture nothing to become a plain function pointer, so the request gets out
    // through user, the handle given to file_chain_pread.
    c.chain.batch_read_fn = [](void* user, const void* req, uint32_t len, void* rep, uint32_t) {
        auto* out = static_cast<bytes*>(user);
        out->assign(static_cast<const unsigned char*>(req),
                    static_cast<const unsigned char*>(req) + len);
        unsigned char* p = static_cast<unsigned char*>(rep);
        for (int i = 0; i < 2; i++) {
            // Each reply entry is a length followed by 4 data bytes, hence the step of 8 and the
            // total of 16. The data is left as it is, since only the request is checked.
            store_le32(p + i * 8, 4);
        }
        return 16;
    };
    file_chain_add(&c.chain, 0, 4);
    file_chain_add(&c.chain, 8, 4);
    file_chain_add(&c.chain, 0, 0);
    ASSERT_EQ(file_chain_pread(&seen, &c.chain, 4096, nullptr), 0);
    // The base 4096 is 0x1000, so its eight bytes begin 00 10. Four bytes of offset and four of
    // length follow for each entry: (0, 4) and (8, 4).
    const bytes want = {0x00, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                        4,    0,    0, 0, 8, 0, 0, 0, 4, 0, 0, 0};
    EXPECT_EQ(seen, want);
}

// Replies that do not match the request end the run with a log line.
TEST(FileChain, HostileRepliesFail) {
    // Every reply answers one entry of 4 bytes. The first adds a second entry, the next stops
    // inside the 4-byte length, the third announces 9 bytes but brings 2, and the last is complete
    // but longer than the request.
    struct reply_case {
        const char* name;
        bytes reply;
        const char* line;
    } cases[] = {
        {"too_many",
         {4, 0, 0, 0, 1, 2, 3, 4, 4, 0, 0, 0, 1, 2, 3, 4},
         "idx=1 error: Too much Data"},
        {"truncated_head", {4, 0}, "blen=2 error: Not Enough Data"},
        {"data_short", {9, 0, 0, 0, 1, 2}, "len=9 error: Data may be incorrect or incomplete"},
        {"longer_than_asked", {8, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}, "len=8 error"},
    };
    for (const auto& rc : cases) {
        chain_fixture c(4096, false, true);
        // Static, so that a lambda without captures can name it. It is assigned separately,
        // because a static's initializer would run for the first case only.
        static const bytes* current;
        current = &rc.reply;
        c.chain.batch_read_fn = [](void*, const void*, uint32_t, void* rep, uint32_t) {
            memcpy(rep, current->data(), current->size());
            return static_cast<int>(current->size());
        };
        file_chain_add(&c.chain, 0, 4);
        file_chain_add(&c.chain, 0, 0);
        log_capture cap;
        EXPECT_EQ(file_chain_pread(nullptr, &c.chain, 0, nullptr), -1) << rc.name;
        EXPECT_TRUE(cap.contains(rc.line)) << rc.name << ": " << cap.text();
    }
}

TEST(FileChain, ExecutorsRefuseHostileRequests) {
    mem_dev dev{bytes(4096, 7)};
    bytes rep(256);
    // Builds a request from a base and its entries. The data argument sets how many bytes follow
    // each entry head, whatever length the entry announces, so a write can promise more than it
    // carries.
    auto req = [](uint64_t base, std::vector<std::pair<int32_t, uint32_t>> entries,
                  size_t data = 0) {
        bytes r(8);
        store_le64(r.data(), base);
        for (auto [off, len] : entries) {
            size_t at = r.size();
            r.resize(at + 8 + data);
            store_le32(r.data() + at, static_cast<uint32_t>(off));
            store_le32(r.data() + at + 4, len);
        }
        return r;
    };
    // Twelve bytes are a full base and half an entry head, 100 - 200 falls below zero, a base of
    // all ones lies outside the positive signed 64-bit range, and INT64_MAX - 10 + 100 would
    // overflow it. A reply of 300 bytes does not fit the 256 of rep, and the write entry claims
    // 100 bytes where 10 follow.
    struct bad {
        const char* name;
        bytes request;
        bool write;
        const char* line;
    } cases[] = {
        {"short_head", bytes(7), false, "lbs=7 <8"},
        {"short_entry", bytes(12), false, "lbs=4 <8"},
        {"negative_offset", req(100, {{-200, 4}}), false, "offset out of range"},
        {"huge_base", req(~0ULL, {{0, 4}}), false, "offset out of range"},
        {"offset_past_max", req(INT64_MAX - 10, {{100, 4}}), false, "offset out of range"},
        {"reply_overrun", req(0, {{0, 300}}), false, "len=300 error: Data may be incorrect"},
        {"write_data_overrun", req(0, {{0, 100}}, 10), true, "data past the request"},
    };
    for (const auto& c : cases) {
        errp e{};
        log_capture cap;
        int n = c.write ? file_chain_cpwrite_buf(&dev, &mem_dev::ops, c.request.data(),
                                                 static_cast<uint32_t>(c.request.size()),
                                                 rep.data(), static_cast<uint32_t>(rep.size()), &e)
                        : file_chain_cpread_buf(&dev, &mem_dev::ops, c.request.data(),
                                                static_cast<uint32_t>(c.request.size()), rep.data(),
                                                static_cast<uint32_t>(rep.size()), &e);
        EXPECT_EQ(n, -1) << c.name;
        EXPECT_EQ(e.code, -1) << c.name;
        EXPECT_TRUE(cap.contains(c.line)) << c.name << ": " << cap.text();
    }
    // A good read request: one entry, reply is its length and data.
    bytes good = req(4000, {{0, 200}});
    errp e{};
    EXPECT_EQ(file_chain_cpread_buf(&dev, &mem_dev::ops, good.data(),
                                    static_cast<uint32_t>(good.size()), rep.data(), 256, &e),
              4 + 96);  // the device ends at 4096: a short entry ends the reply
    // The length tells what the device gave, 4096 - 4000 = 96, not the 200 asked for.
    EXPECT_EQ(load_le32(rep.data()), 96u);
}

TEST(FileChain, SimulateMovesNothing) {
    chain_fixture c(1024, false, true);
    c.chain.simulate = 1;
    // With both functions null, a simulated run that called either would crash, on the single path
    // as well as the batched one.
    c.chain.read = nullptr;
    c.chain.batch_read_fn = nullptr;
    file_chain_add(&c.chain, 0, 100);
    file_chain_add(&c.chain, 500, 2000);  // singly
    file_chain_add(&c.chain, 0, 0);
    int64_t done = 0;
    ASSERT_EQ(file_chain_pread(nullptr, &c.chain, 0, &done), 0);
    EXPECT_EQ(done, 2100);
}

TEST(FileChain, StopCheckEndsTheRunEarly) {
    mem_dev dev{bytes(1 << 16, 1)};
    chain_fixture c(4096, false, false);
    // The bytes read go 100, 200, 300, so the check first gives a nonzero value after the third of
    // ten segments.
    c.chain.stop_check = [](file_chain*, file_chain_fctx* f) { return f->rbytes >= 300 ? 7 : 0; };
    for (int32_t off = 0; off < 10000; off += 1000) {
        file_chain_add(&c.chain, off, 100);
    }
    file_chain_add(&c.chain, 0, 0);
    int64_t done = 0;
    // Stopping is no failure: the call returns 0 and the check's value is kept in stop_result.
    ASSERT_EQ(file_chain_pread(&dev, &c.chain, 0, &done), 0);
    EXPECT_EQ(done, 300);
    EXPECT_EQ(c.chain.stop_result.load(), 7);
}

TEST(FileChain, ReadFailureGoesThroughTheErrorFunction) {
    chain_fixture c(4096, false, false);
    c.chain.read = [](void*, void*, size_t, int64_t) -> int64_t { return -1; };
    c.chain.on_error = [](file_chain* ch, file_chain_fctx* f) {
        EXPECT_STREQ(f->err_name, "pread");
        EXPECT_EQ(f->err_dir, 1);
        // The reported offset is the end of the failed read: base 1000 plus offset 10 plus length
        // 20 gives 1030.
        EXPECT_EQ(f->err_off, 1000 + 10 + 20);
        ch->err_code.store(-250);
    };
    file_chain_add(&c.chain, 10, 20);
    file_chain_add(&c.chain, 0, 0);
    // The code stored by the error function becomes the result of the call.
    EXPECT_EQ(file_chain_pread(nullptr, &c.chain, 1000, nullptr), -250);
}

// Unbatched writes go piece by piece and write only what the read got: a segment past the
// source's end is written short, one longer than the buffer in buffer-sized pieces.
TEST(FileChain, SingleWritesFollowTheReadLengths) {
    mem_dev in{digest_oracle::random_bytes(5000, 7)};
    mem_dev out{bytes(8192, 0)};
    chain_fixture c(1024, false, false);
    file_chain_add(&c.chain, 0, 2500);    // three pieces
    file_chain_add(&c.chain, 4900, 300);  // the source ends after 100
    file_chain_add(&c.chain, 0, 0);
    int64_t done = 0;
    ASSERT_EQ(file_chain_pread(&in, &c.chain, 0, &done), 0);
    EXPECT_EQ(done, 2600);
    ASSERT_EQ(file_chain_pwrite(&out, &c.chain, 0, &done), 0);
    // Each call sets the count anew: done was 2600 before the write and is 2600 again, not 5200.
    EXPECT_EQ(done, 2600);
    EXPECT_EQ(out.writes, 3 + 1);
    EXPECT_EQ(out.batches, 0);
    for (uint32_t i = 0; i < c.chain.f1->segs.count; i++) {
        auto* seg = static_cast<file_chain_seg*>(c.chain.f1->segs.items[i]);
        EXPECT_EQ(seg->wlen, seg->rlen) << seg->off;
    }
    EXPECT_EQ(memcmp(out.data.data(), in.data.data(), 2500), 0);
    EXPECT_EQ(memcmp(out.data.data() + 4900, in.data.data() + 4900, 100), 0);
    EXPECT_EQ(out.data[5000], 0);
}

TEST(FileChain, WriteFailureGoesThroughTheErrorFunction) {
    mem_dev in{bytes(4096, 3)};
    chain_fixture c(4096, false, false);
    c.chain.write = [](void*, const void*, size_t, int64_t) -> int64_t { return -1; };
    c.chain.on_error = [](file_chain* ch, file_chain_fctx* f) {
        EXPECT_STREQ(f->err_name, "pwrite");
        EXPECT_EQ(f->err_dir, 0);
        EXPECT_EQ(f->err_off, 1000 + 10 + 20);
        ch->err_code.store(-251);
    };
    file_chain_add(&c.chain, 10, 20);
    file_chain_add(&c.chain, 0, 0);
    // The read must succeed first, since a write sends only the bytes the read got. Its base 0
    // differs from the write's 1000, so the 1030 expected above is counted from the write's own
    // base.
    ASSERT_EQ(file_chain_pread(&in, &c.chain, 0, nullptr), 0);
    EXPECT_EQ(file_chain_pwrite(nullptr, &c.chain, 1000, nullptr), -251);
}

}  // namespace
