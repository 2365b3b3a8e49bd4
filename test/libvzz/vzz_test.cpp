// The vzz image: creation, geometry (finishing block, exact multiples, tail-only images),
// tail-only writes, header checks, byte and packed reads, packed writes and their
// checks, failed writes that leave the image as it was, sync, truncate and close.
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include "libpal/memory/mem_endian.h"
#include "libpal/memory/os_malloc.h"
#include "vzz_test_util.h"

using namespace vzz_test;

namespace {

constexpr uint32_t kBlock = 65536;

TEST(VzzImage, NewImageWritesNothingUntilTheFirstBlock) {
    temp_dir dir;
    const std::string p = dir.file("a.vzz");
    {
        image im(p, kCreate);
        ASSERT_TRUE(im) << errp_msg(&im.e);
        EXPECT_EQ(vzz_get_new_flag(im.h), 1);
        EXPECT_EQ(vzz_get_pack_type(im.h), 1);
        EXPECT_EQ(vzz_get_sector_size(im.h), 512);
        EXPECT_EQ(vzz_get_size_type(im.h), VZZ_SIZE_GROWING);
        // Without a block length nothing can be written, and nothing divides by it.
        const bytes b(10, 1);
        EXPECT_EQ(vzz_pwrite(im.h, 0, b.data(), 10), -1);
        EXPECT_EQ(im.e.code, VERR_PARAM);
        EXPECT_EQ(im.close(), 0);
    }
    EXPECT_TRUE(read_file(p).empty());
    EXPECT_FALSE(exists(p + "_off"));
}

// Made anew over an existing image, the image changes only with the first record
// written: an open that writes nothing, and a stored block refused by its checks, leave
// every byte of it and make no side file; the first record cuts it, a truncation to
// nothing (the run that copies no block) makes it an empty new image.
TEST(VzzImage, ImageMadeAnewIsCutOnlyByItsFirstRecord) {
    temp_dir dir;
    const std::string p = dir.file("old.vzz");
    const bytes old_data = pattern(3 * 4096 + 100, 4);
    ASSERT_TRUE(make_image(p, old_data, 4096));
    const bytes before = read_file(p);
    const bytes junk(100, 0xEE);
    {
        image im(p, kCreate);
        ASSERT_TRUE(im) << errp_msg(&im.e);
        EXPECT_EQ(vzz_get_new_flag(im.h), 1);
        EXPECT_EQ(vzz_read_size(im.h), 0);
        ASSERT_EQ(vzz_set_block_len(im.h, 4096), 0);
        EXPECT_EQ(vzz_pwritez(im.h, -1, junk.data(), 4096, 100), -1);
        EXPECT_EQ(im.close(), 0);
    }
    EXPECT_EQ(read_file(p), before);
    EXPECT_FALSE(exists(p + "_off"));
    const bytes fresh = pattern(4096 + 10, 8);
    {
        image im(p, kCreate);
        ASSERT_TRUE(im) << errp_msg(&im.e);
        ASSERT_EQ(vzz_set_block_len(im.h, 4096), 0);
        ASSERT_TRUE(append(im.h, fresh)) << errp_msg(&im.e);
        EXPECT_EQ(im.close(), 0);
    }
    {
        image ro(p, kRead);
        ASSERT_TRUE(ro) << errp_msg(&ro.e);
        EXPECT_EQ(read_all(ro.h), fresh);
    }
    {
        image im(p, kCreate);
        ASSERT_TRUE(im) << errp_msg(&im.e);
        ASSERT_EQ(vzz_set_block_len(im.h, 4096), 0);
        EXPECT_EQ(vzz_truncate(im.h, 0), 1);
        EXPECT_EQ(im.close(), 0);
    }
    // Emptied, it is the header of an image of no data (a file of 0 bytes is no image).
    EXPECT_EQ(read_file(p).size(), 64u);
    image ro(p, kRead);
    ASSERT_TRUE(ro) << errp_msg(&ro.e);
    EXPECT_EQ(vzz_size(ro.h), 0);
}

// n blocks of 65536 and a tail: the table of the image's geometry.
struct geometry {
    size_t blocks;
    size_t tail;
};

class VzzGeometry : public ::testing::TestWithParam<geometry> {};

TEST_P(VzzGeometry, FinishesOnlyOnAShortBlock) {
    const geometry g = GetParam();
    temp_dir dir;
    const std::string p = dir.file("g.vzz");
    const bytes src = pattern(g.blocks * kBlock + g.tail, 3);
    const bool finished = g.tail != 0;
    const bytes more = pattern(kBlock, 9);
    {
        image im(p, kCreate);
        ASSERT_TRUE(im);
        ASSERT_EQ(vzz_set_block_len(im.h, kBlock), 0);
        ASSERT_TRUE(append(im.h, src)) << errp_msg(&im.e);
        EXPECT_EQ(vzz_size(im.h), static_cast<int64_t>(src.size()));
        EXPECT_EQ(vzz_get_size_type(im.h), finished ? VZZ_SIZE_FIXED : VZZ_SIZE_GROWING);
        EXPECT_EQ(read_all(im.h), src);
    }
    {
        image im(p, kResume);
        ASSERT_TRUE(im) << errp_msg(&im.e);
        EXPECT_EQ(vzz_get_new_flag(im.h), 0);
        EXPECT_EQ(vzz_size(im.h), static_cast<int64_t>(src.size()));
        EXPECT_EQ(vzz_get_size_type(im.h), finished ? VZZ_SIZE_FIXED : VZZ_SIZE_GROWING);
        const int r = vzz_pwrite(im.h, -1, more.data(), kBlock);
        if (finished) {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(im.e.code, VERR_WRITE_PROTECT);
        } else {
            EXPECT_EQ(r, static_cast<int>(kBlock)) << errp_msg(&im.e);
        }
    }
    bytes all = src;
    if (!finished)
        all.insert(all.end(), more.begin(), more.end());
    image im(p, kRead);
    ASSERT_TRUE(im);
    EXPECT_EQ(vzz_size(im.h), static_cast<int64_t>(all.size()));
    EXPECT_EQ(read_all(im.h, 100000), all);
    EXPECT_EQ(lz4_restores(dir, p,
                           [&] {
                               write_file(dir.file("src"), all);
                               return dir.file("src");
                           }()),
              "");
}

INSTANTIATE_TEST_SUITE_P(Cases, VzzGeometry,
                         ::testing::Values(geometry{5, 100},  // n blocks and a tail: finished
                                           geometry{4, 0},    // exact multiple: grows on
                                           geometry{0, 100},  // only a tail
                                           geometry{1, 0}));

TEST(VzzImage, WritesOnlyAtTheTail) {
    temp_dir dir;
    image im(dir.file("t.vzz"), kCreate);
    ASSERT_TRUE(im);
    ASSERT_EQ(vzz_set_block_len(im.h, 4096), 0);
    const bytes b = pattern(8192);
    EXPECT_EQ(vzz_pwrite(im.h, 4096, b.data(), 4096), -1);
    EXPECT_EQ(im.e.code, VERR_PARAM);
    EXPECT_STREQ(errp_msg(&im.e), "Only supports tail write data");
    EXPECT_EQ(vzz_pwrite(im.h, -1, b.data(), 4096), 4096);
    EXPECT_EQ(vzz_pwrite(im.h, 4096, b.data() + 4096, 4096), 4096);
    EXPECT_EQ(vzz_pwrite(im.h, -1, b.data(), 4097), -1);  // longer than a block
    EXPECT_EQ(im.e.code, VERR_PARAM);
    EXPECT_EQ(vzz_pwrite(im.h, -1, b.data(), 0), 0);
    EXPECT_EQ(vzz_get_offset(im.h), 8192);
    EXPECT_EQ(vzz_set_offset(im.h, 8193), -1);  // beyond file_len while writing
    EXPECT_EQ(vzz_set_offset(im.h, 100), 0);
}

TEST(VzzImage, BlockLengthOnlyOnANewImage) {
    temp_dir dir;
    const std::string p = dir.file("b.vzz");
    image im(p, kCreate);
    ASSERT_TRUE(im);
    EXPECT_EQ(vzz_set_block_len(im.h, 0x8000000), -1);
    EXPECT_EQ(vzz_set_block_len(im.h, 0x7FFFFFF), 0);
    EXPECT_EQ(vzz_set_block_len(im.h, 512), 0);
    EXPECT_EQ(vzz_set_pack_type(im.h, 7), -1);  // no such codec
    EXPECT_EQ(vzz_set_pack_type(im.h, 0), 0);
    EXPECT_EQ(vzz_set_sector_size(im.h, 4096), 0);
    const bytes b = pattern(512);
    ASSERT_EQ(vzz_pwrite(im.h, -1, b.data(), 512), 512);
    // Once a block is stored, its geometry and codec stay.
    EXPECT_EQ(vzz_set_block_len(im.h, 1024), -1);
    EXPECT_EQ(vzz_set_pack_type(im.h, 1), -1);
    EXPECT_EQ(vzz_set_pack_type(im.h, 0), 0);
    im.close();
    image ro(p, kRead);
    ASSERT_TRUE(ro);
    EXPECT_EQ(vzz_get_block_len(ro.h), 512);
    EXPECT_EQ(vzz_get_pack_type(ro.h), 0);
    EXPECT_EQ(vzz_get_sector_size(ro.h), 4096);
    EXPECT_EQ(vzz_set_block_len(ro.h, 1024), -1);
    EXPECT_EQ(read_all(ro.h), b);
}

// Header bytes of a small image, patched: each case and the code the open gives.
struct bad_head {
    const char* name;
    size_t off;      // where to patch (or the length to cut the file to, for "cut")
    uint64_t value;  // little-endian value written there
    int width;       // bytes patched; 0: cut the file to off bytes
    int code;        // open result
};

class VzzBadHead : public ::testing::TestWithParam<bad_head> {};

TEST_P(VzzBadHead, IsRefused) {
    const bad_head c = GetParam();
    temp_dir dir;
    const std::string p = dir.file("h.vzz");
    ASSERT_TRUE(make_image(p, pattern(5000), 4096));
    bytes b = read_file(p);
    if (c.width == 0)
        b.resize(c.off);
    else if (c.width == 4)
        store_le32(b.data() + c.off, static_cast<uint32_t>(c.value));
    else
        store_le64(b.data() + c.off, c.value);
    write_file(p, b);
    for (os_file_flags fl : {kRead, kResume}) {
        image im(p, fl);
        EXPECT_FALSE(im) << c.name;
        EXPECT_EQ(im.e.code, c.code) << c.name << " " << errp_msg(&im.e);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VzzBadHead,
    ::testing::Values(bad_head{"magic", 0, 0x325A5A56, 4, VERR_BAD_MAGIC},  // "VZZ2"
                      bad_head{"forty bytes", 40, 0, 0, VERR_BAD_FILE_HEAD},
                      bad_head{"block_len 0", 12, 0, 4, VERR_BAD_FILE_HEAD},
                      bad_head{"block_len huge", 12, 0x40000001, 4, VERR_BAD_FILE_HEAD},
                      bad_head{"file_len < 0", 24, 0x8000000000000000ull, 8, VERR_BAD_FILE_HEAD}),
    [](const auto& i) {
        std::string n = i.param.name;
        for (char& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return n;
    });

TEST(VzzImage, ByteReadsAcrossBlocks) {
    temp_dir dir;
    const std::string p = dir.file("r.vzz");
    const bytes src = pattern(3 * 4096 + 77, 5);
    ASSERT_TRUE(make_image(p, src, 4096));
    image im(p, kRead);
    ASSERT_TRUE(im);
    uint8_t buf[64];
    EXPECT_EQ(vzz_pread(im.h, 4090, buf, 10), 10);
    EXPECT_EQ(0, memcmp(buf, src.data() + 4090, 10));
    EXPECT_EQ(vzz_get_offset(im.h), 4100);
    EXPECT_EQ(vzz_pread(im.h, -1, buf, 10), 10);  // from the position
    EXPECT_EQ(0, memcmp(buf, src.data() + 4100, 10));
    // The end: cut to file_len, then 0.
    EXPECT_EQ(vzz_pread(im.h, static_cast<int64_t>(src.size()) - 5, buf, 64), 5);
    EXPECT_EQ(0, memcmp(buf, src.data() + src.size() - 5, 5));
    EXPECT_EQ(vzz_pread(im.h, static_cast<int64_t>(src.size()), buf, 64), 0);
    // Reads of every size and start give the source's bytes.
    for (size_t step : {1u, 7u, 4096u, 5000u, 20000u})
        EXPECT_EQ(read_all(im.h, step), src) << step;
    // Backwards, block by block.
    bytes back(src.size());
    for (int64_t off = 3 * 4096; off >= 0; off -= 4096)
        ASSERT_GT(vzz_pread(im.h, off, back.data() + off, 4096), 0) << off;
    EXPECT_EQ(back, src);
}

TEST(VzzImage, PackedReadsHonourTheCallersBuffer) {
    temp_dir dir;
    const std::string p = dir.file("z.vzz");
    const bytes src = pattern(2 * 4096 + 10, 4);
    ASSERT_TRUE(make_image(p, src, 4096));
    image im(p, kRead);
    ASSERT_TRUE(im);
    bytes buf(8192);
    int32_t zlen = 0;
    const int n = vzz_preadz(im.h, 0, buf.data(), static_cast<int32_t>(buf.size()), &zlen);
    ASSERT_EQ(n, 4096);
    ASSERT_GT(zlen, 0);
    // A buffer one byte short of the record is refused, and the cursor stays.
    int32_t z2 = 0;
    EXPECT_EQ(vzz_preadz(im.h, 4096, buf.data(), 1, &z2), -1);
    EXPECT_EQ(im.e.code, VERR_PARAM);
    EXPECT_EQ(vzz_preadz(im.h, -1, buf.data(), static_cast<int32_t>(buf.size()), &z2), 4096);
    EXPECT_EQ(vzz_preadz(im.h, -1, buf.data(), static_cast<int32_t>(buf.size()), &z2), 10);
    EXPECT_EQ(vzz_preadz(im.h, -1, buf.data(), static_cast<int32_t>(buf.size()), &z2), 0);
    EXPECT_EQ(vzz_preadz(im.h, 100, buf.data(), static_cast<int32_t>(buf.size()), &z2), -1);
    EXPECT_EQ(im.e.code, VERR_PARAM);  // not block-aligned
    EXPECT_EQ(vzz_preadz(im.h, 0, buf.data(), 0, &z2), 0);
}

// Packed transfer: stored blocks move unchanged into a second image, which then holds
// byte-identical records.
TEST(VzzImage, PackedCopyKeepsRecordsIdentical) {
    temp_dir dir;
    const std::string a = dir.file("a.vzz"), b = dir.file("b.vzz");
    const bytes src = pattern(7 * 8192 + 300, 8);
    ASSERT_TRUE(make_image(a, src, 8192));
    {
        image in(a, kRead), out(b, kCreate);
        ASSERT_TRUE(in && out);
        ASSERT_EQ(vzz_set_pack_type(out.h, vzz_get_pack_type(in.h)), 0);
        ASSERT_EQ(vzz_set_block_len(out.h, static_cast<uint32_t>(vzz_get_block_len(in.h))), 0);
        bytes buf(2 * 8192);
        for (;;) {
            int32_t zlen = 0;
            const int n = vzz_preadz(in.h, -1, buf.data(), static_cast<int32_t>(buf.size()), &zlen);
            ASSERT_GE(n, 0) << errp_msg(&in.e);
            if (n == 0)
                break;
            ASSERT_EQ(vzz_pwritez(out.h, -1, buf.data(), n, zlen), n) << errp_msg(&out.e);
        }
        ASSERT_EQ(vzz_woff_cache_write_to_file(out.h), 0);
    }
    const bytes ia = read_file(a), ib = read_file(b);
    ASSERT_EQ(ia.size(), ib.size());
    // Everything but the guid is the same.
    EXPECT_TRUE(std::equal(ia.begin(), ia.begin() + 48, ib.begin()));
    EXPECT_TRUE(std::equal(ia.begin() + 64, ia.end(), ib.begin() + 64));
}

TEST(VzzImage, StoredBlocksFromElsewhereAreChecked) {
    temp_dir dir;
    const std::string a = dir.file("a.vzz"), p = dir.file("c.vzz");
    const bytes plain = pattern(2 * 4096, 6);
    ASSERT_TRUE(make_image(a, plain, 4096));
    bytes good(8192);
    int32_t zlen = 0;
    {
        image ro(a, kRead);
        ASSERT_EQ(vzz_preadz(ro.h, 0, good.data(), 8192, &zlen), 4096) << errp_msg(&ro.e);
        good.resize(static_cast<size_t>(zlen));
    }
    image w(p, kCreate);
    ASSERT_TRUE(w);
    ASSERT_EQ(vzz_set_block_len(w.h, 4096), 0);
    ASSERT_EQ(vzz_pwrite(w.h, -1, plain.data(), 4096), 4096);
    const auto size_before = read_file(p).size();
    const bytes junk(100, 0xEE);
    struct refused {
        const void* data;
        int32_t len;
        int32_t zlen;
    } cases[] = {
        {good.data(), 4096, 8193},      // above twice the block length
        {good.data(), 4096, -5},        // bit 31 set
        {junk.data(), 4096, 100},       // does not decode
        {good.data(), 4000, zlen},      // decodes to more than it claims
        {good.data(), 4096, zlen - 1},  // cut short
    };
    for (const refused& c : cases) {
        EXPECT_EQ(vzz_pwritez(w.h, -1, c.data, c.len, c.zlen), -1) << c.zlen;
        EXPECT_EQ(w.e.code, VERR_PARAM) << c.zlen;
    }
    EXPECT_EQ(read_file(p).size(), size_before);
    EXPECT_EQ(vzz_pwritez(w.h, -1, good.data(), 4096, zlen), 4096) << errp_msg(&w.e);
    EXPECT_EQ(vzz_size(w.h), 8192);
    w.close();
    image ro(p, kRead);
    bytes twice(plain.begin(), plain.begin() + 4096);
    twice.insert(twice.end(), plain.begin(), plain.begin() + 4096);
    EXPECT_EQ(read_all(ro.h), twice);
}

// Records that damage the chain: an empty record is a read error of its block only; a
// table word before file_len ends with an error, never with a short success.
TEST(VzzImage, DamagedRecords) {
    temp_dir dir;
    const std::string p = dir.file("d.vzz");
    const bytes src = pattern(3 * 4096, 2);
    ASSERT_TRUE(make_image(p, src, 4096));
    bytes img = read_file(p);
    const uint32_t z0 = load_le32(img.data() + 64);
    const size_t rec1 = 64 + ((z0 + 3) & ~3u) + 8;
    // Block 1 becomes an empty record followed by padding of its own old bytes.
    bytes empty = img;
    const uint32_t z1 = load_le32(img.data() + rec1);
    bytes rebuilt(img.begin(), img.begin() + static_cast<long>(rec1));
    rebuilt.insert(rebuilt.end(), 8, 0);  // zlen 0, zlen 0
    rebuilt.insert(rebuilt.end(), img.begin() + static_cast<long>(rec1 + ((z1 + 3) & ~3u) + 8),
                   img.end());
    write_file(p, rebuilt);
    {
        image im(p, kRead);
        ASSERT_TRUE(im);
        bytes buf(4096);
        EXPECT_EQ(vzz_pread(im.h, 0, buf.data(), 4096), 4096);
        EXPECT_EQ(vzz_pread(im.h, 4096, buf.data(), 4096), -1);
        EXPECT_EQ(im.e.code, VERR_BAD_FILE_BODY);
        EXPECT_THAT(errp_msg(&im.e), ::testing::HasSubstr(p + "]: empty record at file offset " +
                                                          std::to_string(rec1)));
        // The next block is still found behind the empty record.
        EXPECT_EQ(vzz_pread(im.h, 8192, buf.data(), 4096), 4096) << errp_msg(&im.e);
        EXPECT_EQ(0, memcmp(buf.data(), src.data() + 8192, 4096));
    }
    // A length word with bit 31 where block 2 should be.
    bytes cut(img.begin(), img.begin() + static_cast<long>(rec1 + ((z1 + 3) & ~3u) + 8));
    cut.insert(cut.end(), {0x08, 0, 0, 0x80, 0x40, 0, 0, 0, 0, 0, 0, 0, 0x08, 0, 0, 0x80});
    store_le64(cut.data() + 40, 0);
    write_file(p, cut);
    image im(p, kRead);
    ASSERT_TRUE(im);
    bytes buf(3 * 4096);
    EXPECT_EQ(vzz_pread(im.h, 0, buf.data(), 3 * 4096), -1);
    EXPECT_EQ(im.e.code, VERR_BAD_FILE_BODY);
}

// The largest allocation seen by the hooks of a death-test child.
size_t g_largest = 0;
void* big_malloc(uint32_t n) {
    g_largest = std::max<size_t>(g_largest, n);
    return malloc(n);
}
void* big_realloc(void* b, uint32_t n) {
    g_largest = std::max<size_t>(g_largest, n);
    return realloc(b, n);
}
void big_free(void* b) {
    free(b);
}

// Outside headers size no buffer: a block length of 1 GiB over a file of a few hundred
// bytes reads nothing and allocates nothing large.
TEST(VzzImage, HostileBlockLengthAllocatesNothingLarge) {
    temp_dir dir;
    const std::string p = dir.file("x.vzz");
    ASSERT_TRUE(make_image(p, pattern(100), 4096));
    bytes img = read_file(p);
    store_le32(img.data() + 12, 0x40000000);
    // 20000 bytes: as much as the 112 bytes of records could hold, so the open takes it.
    store_le64(img.data() + 24, 20000);
    write_file(p, img);
    EXPECT_EXIT(
        {
            pl_malloc_init(big_malloc, big_realloc, big_free);
            image im(p, kRead);
            uint8_t buf[16];
            if (!im || vzz_pread(im.h, 5, buf, sizeof buf) != -1)
                _exit(10);
            if (im.e.code != VERR_BAD_FILE_BODY)
                _exit(13);
            // The stored block is read and checked (it decodes to 100 bytes, not 20000),
            // in a buffer of the block's claimed length only.
            bytes z(300);
            int32_t zlen = 0;
            if (vzz_preadz(im.h, 0, z.data(), 300, &zlen) != -1 || im.e.code != VERR_BAD_FILE_BODY)
                _exit(11);
            _exit(g_largest < (1u << 20) ? 0 : 12);
        },
        ::testing::ExitedWithCode(0), "");
    // Three blocks of 1 GiB cannot come from 112 bytes: refused at open.
    store_le64(img.data() + 24, 0x40000000ull * 3);
    write_file(p, img);
    image im(p, kRead);
    EXPECT_FALSE(im);
    EXPECT_EQ(im.e.code, VERR_BAD_FILE_HEAD);
}

// Writes src under a file-size limit that cuts it off part-way: the refused write must
// leave the image as it was. The exit status says what went wrong (0: nothing).
int write_under_limit(const std::string& p, const bytes& src) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit lim{};
    lim.rlim_cur = lim.rlim_max = 200000;
    setrlimit(RLIMIT_FSIZE, &lim);
    image im(p, kCreate);
    if (!im || vzz_set_block_len(im.h, 65536) != 0)
        return 10;
    size_t pos = 0;
    size_t size_before = 0;
    for (; pos < src.size(); pos += 65536) {
        size_before = read_file(p).size();
        if (vzz_pwrite(im.h, -1, src.data() + pos, 65536) != 65536)
            break;
    }
    if (pos >= src.size() || im.e.code == 0)
        return 11;
    if (read_file(p).size() != size_before)
        return 12;
    if (vzz_size(im.h) != static_cast<int64_t>(pos))
        return 13;
    im.close();
    image ro(p, kRead);
    const bytes back = ro ? read_all(ro.h) : bytes{};
    return back.size() == pos && std::equal(back.begin(), back.end(), src.begin()) ? 0 : 14;
}

// A write that the file system refuses leaves the image exactly as before the call.
TEST(VzzImage, FailedWriteLeavesTheImageAsItWas) {
    temp_dir dir;
    const std::string p = dir.file("f.vzz");
    bytes src(6 * 65536);  // random: records a little longer than their blocks
    std::mt19937 rng(7);
    for (auto& b : src)
        b = static_cast<uint8_t>(rng());
    EXPECT_EXIT(_exit(write_under_limit(p, src)), ::testing::ExitedWithCode(0), "");
}

TEST(VzzImage, SyncTruncateAndClose) {
    temp_dir dir;
    const std::string p = dir.file("s.vzz");
    const bytes src = pattern(4096 + 10);
    {
        image im(p, kCreate);
        ASSERT_TRUE(im);
        ASSERT_EQ(vzz_set_block_len(im.h, 4096), 0);
        ASSERT_EQ(vzz_pwrite(im.h, -1, src.data(), 4096), 4096);
        EXPECT_EQ(vzz_sync(im.h), 1);  // stores file_len too
        EXPECT_EQ(load_le64(read_head(p).data() + 24), 4096u);
        ASSERT_EQ(vzz_pwrite(im.h, -1, src.data() + 4096, 10), 10);
        EXPECT_EQ(vzz_get_size_type(im.h), VZZ_SIZE_FIXED);
        EXPECT_EQ(vzz_sync(im.h), 1);  // a finished image flushes as well
        EXPECT_EQ(vzz_truncate(im.h, 5), 0);
        EXPECT_EQ(im.e.code, VERR_NOT_IMPLEMENTED);
        EXPECT_EQ(vzz_truncate(im.h, 0), 1);
        EXPECT_EQ(vzz_size(im.h), 0);
        EXPECT_EQ(read_file(p).size(), 64u);  // the header of an empty image
        // The emptied image starts again with its header.
        ASSERT_EQ(vzz_pwrite(im.h, 0, src.data(), 4096), 4096) << errp_msg(&im.e);
        EXPECT_EQ(im.close(), 0);  // stores file_len
    }
    image ro(p, kRead);
    ASSERT_TRUE(ro);
    EXPECT_EQ(vzz_size(ro.h), 4096);
    EXPECT_EQ(read_all(ro.h), bytes(src.begin(), src.begin() + 4096));
    EXPECT_EQ(vzz_pwrite(ro.h, -1, src.data(), 10), -1);  // read-only open
    EXPECT_EQ(vzz_woff_cache_write_to_file(ro.h), -1);
}

}  // namespace
