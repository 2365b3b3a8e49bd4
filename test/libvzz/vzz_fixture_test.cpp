// Hand-built images of both byte orders (vzz_tool.py make, its own LZ4 encoder): a
// "VZZ0" image reads the same data as its "VZZ1" twin and as the library's own image,
// with and without a table and a side file; appending to a "VZZ0" image keeps every
// word big-endian, checked by the tool's reader and the lz4 command.
#include "libpal/memory/mem_endian.h"
#include "vzz_test_util.h"

using namespace vzz_test;

namespace {

struct twin_case {
    const char* pack;
    const char* extra;  // more arguments of the tool
    uint32_t block_len;
};

class VzzTwins : public ::testing::TestWithParam<twin_case> {};

TEST_P(VzzTwins, BigAndLittleEndianReadTheSame) {
    const twin_case c = GetParam();
    temp_dir dir;
    const std::string src = dir.file("src");
    const bytes data = pattern(40 * c.block_len + 1234, 31);
    write_file(src, data);
    const std::string args = std::string(" --pack ") + c.pack + " --block-len " +
                             std::to_string(c.block_len) + " --off-blksize " +
                             std::to_string(8 * c.block_len) + " " + c.extra;
    const std::string be = dir.file("be.vzz"), le = dir.file("le.vzz"), own = dir.file("own.vzz");
    ASSERT_EQ(run(tool() + "make '" + src + "' '" + be + "' --order be" + args), 0);
    ASSERT_EQ(run(tool() + "make '" + src + "' '" + le + "' --order le" + args), 0);
    ASSERT_TRUE(make_image(own, data, c.block_len));
    const bytes ib = read_file(be);
    EXPECT_EQ(memcmp(ib.data(), "VZZ0", 4), 0);
    EXPECT_EQ(load_be32(ib.data() + 12), c.block_len);
    for (const std::string& p : {be, le, own}) {
        image im(p, kRead);
        ASSERT_TRUE(im) << p << ": " << errp_msg(&im.e);
        EXPECT_EQ(vzz_size(im.h), static_cast<int64_t>(data.size()));
        EXPECT_EQ(vzz_get_size_type(im.h), VZZ_SIZE_FIXED);
        EXPECT_EQ(read_all(im.h, 3 * c.block_len / 2), data) << p;
        // A random read near the end, then one near the start.
        bytes buf(50);
        ASSERT_EQ(vzz_pread(im.h, 39 * int64_t{c.block_len} + 3, buf.data(), 50), 50);
        EXPECT_TRUE(std::equal(buf.begin(), buf.end(), data.begin() + 39 * c.block_len + 3));
        ASSERT_EQ(vzz_pread(im.h, 2, buf.data(), 50), 50);
        EXPECT_TRUE(std::equal(buf.begin(), buf.end(), data.begin() + 2));
    }
    EXPECT_EQ(lz4_restores(dir, be, src), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VzzTwins,
    ::testing::Values(twin_case{"lz4", "", 4096}, twin_case{"lz4", "--table", 4096},
                      twin_case{"none", "--table", 512}, twin_case{"none", "--side", 1000}),
    [](const auto& i) {
        return std::string(i.param.pack) +
               (i.param.extra[0] != '\0' ? std::string("_") + (i.param.extra + 2) : "") + "_" +
               std::to_string(i.param.block_len);
    });

// An unfinished "VZZ0" image with its side file and a table, continued by the library:
// records, lengths, side file and the new table stay big-endian.
TEST(VzzFixture, AppendingToBigEndianKeepsItsOrder) {
    temp_dir dir;
    const std::string src = dir.file("src"), all = dir.file("all"), p = dir.file("be.vzz");
    const bytes data = pattern(100 * 4096 + 77, 32);
    write_file(all, data);
    write_file(src, bytes(data.begin(), data.begin() + 60 * 4096));
    ASSERT_EQ(run(tool() + "make '" + src + "' '" + p +
                  "' --order be --block-len 4096 --off-blksize 32768 --table --side"),
              0);
    {
        image im(p, kResume);
        ASSERT_TRUE(im) << errp_msg(&im.e);
        EXPECT_EQ(vzz_size(im.h), 60 * 4096);
        // Opening changes nothing; the first block removes the table, and the side file
        // keeps the entries below 60 blocks.
        EXPECT_NE(load_be64(read_head(p).data() + 40), 0u);
        const bytes one(data.begin() + 60 * 4096, data.begin() + 61 * 4096);
        ASSERT_EQ(vzz_pwrite(im.h, -1, one.data(), 4096), 4096) << errp_msg(&im.e);
        EXPECT_EQ(load_be64(read_head(p).data() + 40), 0u);
        EXPECT_EQ(read_file(p + "_off").size(), 16u + 7 * 8);
        ASSERT_TRUE(append(im.h, data)) << errp_msg(&im.e);
        EXPECT_EQ(read_file(p + "_off").size(), 16u + 12 * 8);
        EXPECT_EQ(load_be64(read_head(p).data() + 24), data.size());  // finished: stored
        ASSERT_EQ(vzz_woff_cache_write_to_file(im.h), 0);
    }
    std::string info;
    EXPECT_EQ(lz4_restores(dir, p, all, &info), "");
    EXPECT_EQ(info, "order=be records=101 file_len=409677 table=12");
    image im(p, kRead);
    ASSERT_TRUE(im);
    EXPECT_EQ(read_all(im.h), data);
}

}  // namespace
