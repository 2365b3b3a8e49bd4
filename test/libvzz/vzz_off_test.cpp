// Offset caches: the in-memory cache, the side file while an image grows, the trailing
// table at completion and its checks, and the length words a random read costs.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "libpal/memory/mem_endian.h"
#include "vzz_test_util.h"

using namespace vzz_test;

namespace {

constexpr uint32_t kMiB = 1 << 20;

TEST(VzzOffCache, FillsInOrderAndFindsTheNearestEntry) {
    off_cache oc{};
    // Stride 132,000,000: off_blksize rounded down to 44 blocks of 3,000,000.
    ASSERT_EQ(off_cache_init(&oc, 1'000'000'000, 0x8000000, 3'000'000), 0);
    EXPECT_EQ(oc.stride, 132'000'000u);
    EXPECT_EQ(oc.max_idx, 8);
    EXPECT_EQ(oc.count, 1);
    off_cache_put(&oc, 132'000'000, 5000);
    off_cache_put(&oc, 396'000'000, 9000);  // skips a boundary: ignored
    EXPECT_EQ(oc.count, 2);
    off_cache_put(&oc, 264'000'000, 7000);
    EXPECT_EQ(oc.count, 3);
    off_cache_entry e{};
    off_cache_find(&oc, 100, &e);  // below the first stride
    EXPECT_EQ(e.foff, 0u);
    off_cache_find(&oc, 200'000'000, &e);
    EXPECT_EQ(e.pos, 132'000'000u);
    EXPECT_EQ(e.foff, 5000u);
    off_cache_find(&oc, 900'000'000, &e);  // beyond the settled entries: the last one
    EXPECT_EQ(e.pos, 264'000'000u);
    EXPECT_EQ(e.foff, 7000u);
    off_cache_free(&oc);

    // Blocks longer than the stride: no entries, nothing divides by zero.
    ASSERT_EQ(off_cache_init(&oc, 1'000'000, 4096, 8192), 0);
    EXPECT_EQ(oc.max_idx, 0);
    off_cache_put(&oc, 8192, 100);
    off_cache_find(&oc, 8192, &e);
    EXPECT_EQ(e.foff, 0u);
    off_cache_free(&oc);
}

TEST(VzzOffCache, BufferModes) {
    off_cache oc{};
    ASSERT_EQ(off_cache_init(&oc, 10 * 4096, 4096, 4096), 0);  // 11 entries
    uint8_t buf[24];
    for (int k = 0; k < 3; k++)
        mem_put64(VZZ_ORDER_BE, buf, static_cast<size_t>(k) * 8,
                  100u + 10u * static_cast<unsigned>(k));
    EXPECT_EQ(off_cache_set_buf(&oc, OFF_CACHE_FILL, VZZ_ORDER_BE, buf, 24), 0);
    EXPECT_EQ(oc.count, 4);
    EXPECT_EQ(oc.entries[3].foff, 120u);
    EXPECT_EQ(oc.entries[3].pos, 3u * 4096);
    EXPECT_EQ(off_cache_set_buf(&oc, OFF_CACHE_COMPARE, VZZ_ORDER_BE, buf, 24), 0);
    mem_put64(VZZ_ORDER_BE, buf, 8, 999);
    EXPECT_EQ(off_cache_set_buf(&oc, OFF_CACHE_COMPARE, VZZ_ORDER_BE, buf, 24), -2);
    uint8_t out[24] = {};
    EXPECT_EQ(off_cache_set_buf(&oc, OFF_CACHE_EXPORT, VZZ_ORDER_LE, out, 24), 0);
    EXPECT_EQ(load_le64(out + 8), 110u);
    std::vector<uint8_t> many(11 * 8);
    EXPECT_EQ(off_cache_set_buf(&oc, OFF_CACHE_FILL, VZZ_ORDER_LE, many.data(), 88), -2);
    off_cache_free(&oc);
}

TEST(VzzSideFile, OneEntryPerStrideAndOnlyTheNextBoundary) {
    temp_dir dir;
    const std::string name = dir.file("s_off");
    const uint8_t guid[16] = {1, 2, 3};
    write_cache_info w{};
    ASSERT_EQ(write_cache_info_init(&w, name.c_str(), guid, VZZ_ORDER_BE, 0x8000000, kMiB, 1), 0);
    EXPECT_EQ(write_cache_info_set(&w, 5 * kMiB, 1000), 0);    // between boundaries
    EXPECT_EQ(write_cache_info_set(&w, 0x10000000, 1000), 0);  // not the next boundary
    EXPECT_EQ(w.last_idx, 0);
    EXPECT_EQ(write_cache_info_set(&w, 0x8000000, 4242), 0);
    EXPECT_EQ(w.last_idx, 1);
    vzz_woff_close(&w);
    EXPECT_EQ(write_cache_info_set(&w, 0x10000000, 1), -1);  // closed
    const bytes f = read_file(name);
    ASSERT_EQ(f.size(), 24u);
    EXPECT_EQ(load_be64(f.data() + 16), 4242u);
    // Reopened: the guid must match, the size must be 16 + 8k.
    ASSERT_EQ(write_cache_info_init(&w, name.c_str(), guid, VZZ_ORDER_BE, 0x8000000, kMiB, 0), 0);
    EXPECT_EQ(w.last_idx, 1);
    vzz_woff_close(&w);
    const uint8_t other[16] = {9};
    EXPECT_EQ(write_cache_info_init(&w, name.c_str(), other, VZZ_ORDER_BE, 0x8000000, kMiB, 0), -1);
    write_file(name, bytes(20, 0));
    EXPECT_EQ(write_cache_info_init(&w, name.c_str(), guid, VZZ_ORDER_BE, 0x8000000, kMiB, 0), -1);
    EXPECT_EQ(write_cache_info_init(&w, name.c_str(), guid, VZZ_ORDER_BE, 0x8000000, 0, 1), -1);
}

// 300 MiB in 1 MiB blocks: side-file entries for 128 and 256 MiB, then a trailing table
// that a read-only open uses, so a random read walks at most one stride of length words.
TEST(VzzOffCache, LargeImageTableAndRandomReads) {
    temp_dir dir;
    const std::string p = dir.file("big.vzz");
    const bytes src = pattern(300 * size_t{kMiB} + 100, 11);
    write_file(dir.file("src"), src);
    {
        image im(p, kCreate);
        ASSERT_TRUE(im);
        ASSERT_EQ(vzz_set_block_len(im.h, kMiB), 0);
        ASSERT_TRUE(append(im.h, src)) << errp_msg(&im.e);
        const bytes side = read_file(p + "_off");
        ASSERT_EQ(side.size(), 16u + 2 * 8);
        const bytes img = read_file(p);
        EXPECT_TRUE(std::equal(side.begin(), side.begin() + 16, img.begin() + 48));  // the guid
        // Each entry is the record of its stride boundary: 128 records before it.
        uint64_t foff = 64;
        for (int k = 0; k < 256; k++) {
            if (k == 128) {
                EXPECT_EQ(load_le64(side.data() + 16), foff);
            }
            foff += ((load_le32(img.data() + foff) + 3) & ~3u) + 8;
        }
        EXPECT_EQ(load_le64(side.data() + 24), foff);
        ASSERT_EQ(vzz_woff_cache_write_to_file(im.h), 0);
        EXPECT_FALSE(exists(p + "_off"));
    }
    std::string info;
    EXPECT_EQ(lz4_restores(dir, p, dir.file("src"), &info), "");
    EXPECT_EQ(info, "order=le records=301 file_len=314572900 table=2");

    image im(p, kRead);
    ASSERT_TRUE(im);
    bytes buf(100);
    const long before = read_calls();
    ASSERT_EQ(vzz_pread(im.h, 290 * int64_t{kMiB} + 5, buf.data(), 100), 100);
    const long cost = read_calls() - before;
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), src.begin() + 290 * kMiB + 5));
    EXPECT_LE(cost, 128 + 4);  // one stride of length words, the record, the data
    EXPECT_GE(cost, 34);       // 256 -> 290 MiB: 34 length words from the entry
}

// Without a table (and without a side file) the same read walks from the first record;
// a damaged table is ignored with its log line and gives the same result.
struct bad_table {
    const char* name;
    const char* line;  // the log line of the check that fails
    void (*damage)(bytes& img, size_t table);
};

class VzzBadTable : public ::testing::TestWithParam<bad_table> {};

TEST_P(VzzBadTable, IsIgnored) {
    const bad_table c = GetParam();
    temp_dir dir;
    const std::string src = dir.file("src"), p = dir.file("t.vzz");
    const bytes data = pattern(200 * 4096 + 33, 12);
    write_file(src, data);
    // A big-endian image with a stride of 16 blocks: 12 table entries.
    ASSERT_EQ(run(tool() + "make '" + src + "' '" + p +
                  "' --order be --pack none --block-len 4096 --off-blksize 65536 --table"),
              0);
    bytes img = read_file(p);
    const size_t table = load_be64(img.data() + 40);
    ASSERT_GT(table, 64u);
    c.damage(img, table);
    write_file(p, img);
    log_capture logs;
    image im(p, kRead);
    ASSERT_TRUE(im) << errp_msg(&im.e);
    EXPECT_TRUE(logs.contains(c.line)) << logs.text();
    bytes buf(100);
    const long before = read_calls();
    ASSERT_EQ(vzz_pread(im.h, 190 * 4096, buf.data(), 100), 100) << errp_msg(&im.e);
    EXPECT_GE(read_calls() - before, 190);  // walked from the first record
    EXPECT_EQ(read_all(im.h, 10000), data);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VzzBadTable,
    ::testing::Values(bad_table{"words_differ",
                                "off_cache tlen=", [](bytes& b, size_t at) { b[at + 3] ^= 1; }},
                      bad_table{"bit31_clear", "off cache len data error",
                                [](bytes& b, size_t at) {
                                    b[at] &= 0x7f;
                                    b[b.size() - 4] &= 0x7f;
                                }},
                      bad_table{"length_4", "off cache len data error2",
                                [](bytes& b, size_t at) {
                                    store_be32(b.data() + at, 0x80000004u);
                                    store_be32(b.data() + b.size() - 4, 0x80000004u);
                                }},
                      bad_table{"short_of_the_end", "off cache len data error3",
                                [](bytes& b, size_t at) {
                                    store_be32(b.data() + at, 0x80000008u);
                                    store_be32(b.data() + b.size() - 4, 0x80000008u);
                                }},
                      bad_table{"entries_not_increasing", "table entry error",
                                [](bytes& b, size_t at) { store_be64(b.data() + at + 12, 64); }},
                      bad_table{"entry_below_header", "table entry error",
                                [](bytes& b, size_t at) { store_be64(b.data() + at + 4, 10); }},
                      bad_table{"header_points_past_end", "error\n",
                                [](bytes& b, size_t) { store_be64(b.data() + 40, b.size() - 4); }},
                      bad_table{"header_misaligned", "error2",
                                [](bytes& b, size_t at) { store_be64(b.data() + 40, at - 4); }}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(VzzOffCache, SmallImageGetsNoTable) {
    temp_dir dir;
    const std::string p = dir.file("s.vzz");
    ASSERT_TRUE(make_image(p, pattern(5 * 4096), 4096));
    EXPECT_FALSE(exists(p + "_off"));
    const bytes img = read_file(p);
    EXPECT_EQ(load_le64(img.data() + 40), 0u);
    image im(p, kRead);
    ASSERT_TRUE(im);
    EXPECT_EQ(vzz_has_off_table(im.h), 0);
    EXPECT_EQ(vzz_off_cache_check(im.h), 0);
}

// A side file that belongs to another image, or is damaged, is refused by a writable open
// and ignored by a read-only one.
TEST(VzzSideFile, ForeignOrDamagedSideFile) {
    temp_dir dir;
    const std::string p = dir.file("u.vzz");
    const bytes src = pattern(4 * 4096, 13);
    {
        image im(p, kCreate);
        ASSERT_TRUE(im);
        ASSERT_EQ(vzz_set_block_len(im.h, 4096), 0);
        ASSERT_TRUE(append(im.h, src));
    }
    for (const bytes& side : {bytes(20, 0), bytes(24, 7)}) {
        write_file(p + "_off", side);
        {
            image w(p, kResume);
            EXPECT_FALSE(w);
            EXPECT_EQ(w.e.code, VERR_BAD_FILE_HEAD);
        }
        image ro(p, kRead);
        ASSERT_TRUE(ro);
        EXPECT_EQ(read_all(ro.h), src);
    }
    // Without the append flag the side file starts afresh, at the first write.
    image w(p, kCreate & ~OS_FILE_TRUNC);
    ASSERT_TRUE(w) << errp_msg(&w.e);
    EXPECT_EQ(read_file(p + "_off").size(), 24u);
    ASSERT_EQ(vzz_pwrite(w.h, -1, src.data(), 4096), 4096) << errp_msg(&w.e);
    EXPECT_EQ(read_file(p + "_off").size(), 16u);
}

}  // namespace

namespace {

// The operations the block layer does not call: the table check, the self-test of the
// cached blocks, removing a table and writing one from a cache filled by reading.
TEST(VzzOffCache, OperationsOutsideTheBlockLayer) {
    temp_dir dir;
    const std::string src = dir.file("src"), p = dir.file("o.vzz");
    const bytes data = pattern(50 * 4096 + 9, 14);
    write_file(src, data);
    ASSERT_EQ(run(tool() + "make '" + src + "' '" + p +
                  "' --order be --block-len 4096 --off-blksize 16384 --table"),
              0);
    {
        image ro(p, kRead);
        ASSERT_TRUE(ro);
        EXPECT_EQ(vzz_has_off_table(ro.h), 1);
        EXPECT_EQ(vzz_off_cache_check(ro.h), 0);
        EXPECT_EQ(ro.h->oc.count, 13);  // entry 0 and the 12 of the table
        EXPECT_EQ(vzz_off_cache_test(ro.h), 4096);
    }
    // A finished image opened for writing: the table can be taken off.
    {
        image w(p, kResume);
        ASSERT_TRUE(w);
        EXPECT_EQ(vzz_get_size_type(w.h), VZZ_SIZE_FIXED);
        EXPECT_EQ(vzz_off_cache_fix_del(w.h), 0);
        EXPECT_EQ(vzz_has_off_table(w.h), 0);
    }
    std::string info;
    EXPECT_EQ(lz4_restores(dir, p, src, &info), "");
    EXPECT_EQ(info, "order=be records=51 file_len=204809 table=0");
    // Reading fills the cache stride by stride; the cache then becomes the table again.
    {
        image w(p, kResume);
        ASSERT_TRUE(w);
        ASSERT_EQ(vzz_off_cache_enable(w.h), 0);
        EXPECT_EQ(read_all(w.h, 4096), data);
        EXPECT_EQ(w.h->oc.count, 13);
        EXPECT_EQ(vzz_off_cache_write(w.h), 0);
    }
    EXPECT_EQ(lz4_restores(dir, p, src, &info), "");
    EXPECT_EQ(info, "order=be records=51 file_len=204809 table=12");
}

}  // namespace

// The trailing table cannot be written (the file may not grow): completion fails, the
// image is left as its records stand, and the side file stays for a later resume, whose
// completion writes the table.
TEST(VzzOffCache, FailedTableWriteKeepsTheSideFileForALaterCompletion) {
    temp_dir dir;
    const std::string p = dir.file("full.vzz");
    const bytes src(260 * size_t{kMiB}, 0);  // two strides, a few KiB stored
    image im(p, kCreate);
    ASSERT_TRUE(im);
    ASSERT_EQ(vzz_set_block_len(im.h, kMiB), 0);
    ASSERT_TRUE(append(im.h, src)) << errp_msg(&im.e);
    const bytes before = read_file(p);
    ASSERT_TRUE(exists(p + "_off"));
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // In the child only: the file may not grow past its records.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit lim{before.size(), before.size()};
        setrlimit(RLIMIT_FSIZE, &lim);
        const int r = vzz_woff_cache_write_to_file(im.h);
        _exit(r == -1 && exists(p + "_off") ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "completion reported success or removed the side file";
    EXPECT_TRUE(exists(p + "_off"));
    EXPECT_EQ(read_file(p).size(), before.size());  // no half table left behind
    im.close();
    {
        image r(p, kRead);
        ASSERT_TRUE(r) << errp_msg(&r.e);
        EXPECT_EQ(vzz_is_unfinished(r.h), 1);
    }
    // A later writable open that writes nothing (conv=resume with the whole input already
    // in the image) completes it from its own records: the table, no side file.
    {
        image w(p, OS_FILE_RDWR | OS_FILE_CREAT);
        ASSERT_TRUE(w) << errp_msg(&w.e);
        EXPECT_EQ(vzz_woff_cache_write_to_file(w.h), 0) << errp_msg(&w.e);
        EXPECT_FALSE(exists(p + "_off"));
        EXPECT_EQ(vzz_has_off_table(w.h), 1);
    }
    const bytes done = read_file(p);
    image r(p, kRead);
    ASSERT_TRUE(r) << errp_msg(&r.e);
    EXPECT_EQ(vzz_is_unfinished(r.h), 0);
    EXPECT_EQ(read_all(r.h), src);
    // Completed, it stays as it is.
    {
        image w(p, kResume);
        ASSERT_TRUE(w);
        EXPECT_EQ(vzz_woff_cache_write_to_file(w.h), 0);
    }
    EXPECT_EQ(read_file(p), done);
}
