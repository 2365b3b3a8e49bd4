// The vzz driver through the block layer: choice by name and the image-probing bit,
// a file copied into a new image with plain blocks, an image copied into another with
// stored blocks unchanged (pack transport), and the control codes.
#include "libvzz/bdrv_vzz.h"

#include "libpal/memory/mem_endian.h"
#include "vzz_test_util.h"

using namespace vzz_test;

namespace {

constexpr uint32_t kOut = OS_FILE_RDWR | OS_FILE_CREAT | OS_FILE_TRUNC | BD_OPEN_PROBE;
constexpr uint32_t kIn = OS_FILE_RDONLY | OS_FILE_OFLAG | BD_OPEN_PROBE;

struct device {
    errp e{};
    bd_dev* d = nullptr;
    device(const std::string& name, uint32_t flags) {
        bdrv_vzz_register();
        d = bd_open2s(name.c_str(), flags, nullptr, &e);
    }
    ~device() {
        close();
    }
    int close() {
        const int r = d != nullptr ? bd_close(d) : 0;
        d = nullptr;
        return r;
    }
};

// Copies in to out block by block as the copy engine does: pack negotiation first, then
// stored blocks when it agreed, plain ones otherwise; completion at the end.
int copy(bd_dev* in, bd_dev* out, uint32_t bs, bd_pack_rec* rec) {
    *rec = {0, 512, static_cast<int32_t>(bs)};
    if (bd_set_best_pack_mode(in, out, rec) != 0)
        return -1;
    const auto blk = static_cast<uint32_t>(rec->block_len);
    bytes buf(2 * size_t{blk});
    for (int64_t off = 0;;) {
        uint32_t zlen = 0;
        const int64_t n = rec->mode ? bd_preadz(in, buf.data(), blk,
                                                static_cast<uint32_t>(buf.size()), &zlen, off)
                                    : bd_pread(in, buf.data(), blk, off);
        if (n < 0)
            return -2;
        if (n == 0)
            break;
        const int64_t w = rec->mode
                              ? bd_pwritez(out, buf.data(), static_cast<uint32_t>(n), zlen, off)
                              : bd_pwrite(out, buf.data(), static_cast<uint32_t>(n), off);
        if (w != n)
            return -3;
        off += n;
    }
    return static_cast<int>(bd_ioctl(out, BLOCK_COMPLETE, nullptr, 0));
}

TEST(BdrvVzz, ChosenByNameWithTheProbingBit) {
    temp_dir dir;
    const std::string p = dir.file("a.VZZ");
    ASSERT_TRUE(make_image(p, pattern(3 * 4096 + 5), 4096));
    {
        device dv(p, kIn);
        ASSERT_NE(dv.d, nullptr) << errp_msg(&dv.e);
        EXPECT_STREQ(bd_dev_drv_name(dv.d), "vzz");
        EXPECT_EQ(bd_size(dv.d), 3 * 4096 + 5);
        bd_dev_info info{};
        ASSERT_EQ(bd_get_dev_info(dv.d, &info), 0);
        EXPECT_EQ(info.size_type, BLOCK_SIZE_FIXED);
        EXPECT_STREQ(info.size_type_name, "fixed size type");
        EXPECT_STREQ(info.type_name, "vzz");
    }
    // Without the bit the file driver reads the compressed bytes.
    device raw(p, kIn & ~BD_OPEN_PROBE);
    ASSERT_NE(raw.d, nullptr);
    EXPECT_STREQ(bd_dev_drv_name(raw.d), "file");
    uint8_t magic[4] = {};
    ASSERT_EQ(bd_pread(raw.d, magic, 4, 0), 4);
    EXPECT_EQ(memcmp(magic, "VZZ1", 4), 0);
}

TEST(BdrvVzz, FileIntoImageAndBack) {
    temp_dir dir;
    const std::string src = dir.file("src.bin"), img = dir.file("out.vzz");
    const bytes data = pattern(5 * 65536 + 100, 41);
    write_file(src, data);
    {
        device in(src, kIn), out(img, kOut);
        ASSERT_NE(in.d, nullptr);
        ASSERT_NE(out.d, nullptr) << errp_msg(&out.e);
        bd_dev_info info{};
        ASSERT_EQ(bd_get_dev_info(out.d, &info), 0);
        EXPECT_EQ(info.size_type, BLOCK_SIZE_EXTENSIBLE);  // a new output
        bd_pack_rec rec{};
        EXPECT_EQ(copy(in.d, out.d, 65536, &rec), 0) << errp_msg(&out.d->err);
        EXPECT_EQ(rec.mode, 0);        // a plain file has no stored blocks
        EXPECT_EQ(bd_sync(out.d), 0);  // a finished image flushes too
        EXPECT_EQ(out.close(), 0);
    }
    EXPECT_EQ(lz4_restores(dir, img, src), "");
    device back(img, kIn);
    ASSERT_NE(back.d, nullptr);
    bytes got(data.size() + 10);
    // Sequential reads at the device's position.
    int64_t done = 0;
    for (int64_t n; (n = bd_read(back.d, got.data() + done, 100000)) > 0;)
        done += n;
    EXPECT_EQ(done, static_cast<int64_t>(data.size()));
    got.resize(static_cast<size_t>(done));
    EXPECT_EQ(got, data);
}

// Image to new image: stored blocks move unchanged and the records come out identical.
TEST(BdrvVzz, PackTransportKeepsRecords) {
    temp_dir dir;
    const std::string a = dir.file("a.vzz"), b = dir.file("b.vzz");
    ASSERT_TRUE(make_image(a, pattern(20 * 8192 + 17, 42), 8192));
    {
        device in(a, kIn), out(b, kOut);
        ASSERT_NE(in.d, nullptr);
        ASSERT_NE(out.d, nullptr);
        bd_pack_rec rec{};
        EXPECT_EQ(copy(in.d, out.d, 65536, &rec), 0) << errp_msg(&out.d->err);
        EXPECT_EQ(rec.mode, 1);
        EXPECT_EQ(rec.block_len, 65536);  // a new output takes the input's geometry
        bd_pack_info pi{};
        ASSERT_EQ(bd_ioctl(out.d, BLOCK_GET_PACK_INFO, &pi, sizeof pi), 0);
        EXPECT_EQ(pi.block_len, 8192);
        EXPECT_EQ(pi.new_image, 1);
    }
    const bytes ia = read_file(a), ib = read_file(b);
    ASSERT_EQ(ia.size(), ib.size());
    EXPECT_TRUE(std::equal(ia.begin(), ia.begin() + 48, ib.begin()));
    EXPECT_TRUE(std::equal(ia.begin() + 64, ia.end(), ib.begin() + 64));
    // Sequential packed reads follow one another.
    device in(a, kIn), out(dir.file("c.vzz"), kOut);
    bd_pack_rec rec{0, 512, 8192};
    ASSERT_EQ(bd_set_best_pack_mode(in.d, out.d, &rec), 0);
    bytes buf(2 * 8192);
    uint32_t z1 = 0, z2 = 0;
    EXPECT_EQ(bd_readz(in.d, buf.data(), 8192, 16384, &z1), 8192);
    EXPECT_EQ(bd_readz(in.d, buf.data(), 8192, 16384, &z2), 8192);
    EXPECT_EQ(z1, load_le32(ia.data() + 64));
    EXPECT_EQ(z2, load_le32(ia.data() + 64 + ((z1 + 3) & ~3u) + 8));
}

TEST(BdrvVzz, ControlCodes) {
    temp_dir dir;
    const std::string p = dir.file("c.vzz");
    device dv(p, kOut);
    ASSERT_NE(dv.d, nullptr);
    bd_pack_info pi{};
    ASSERT_EQ(bd_ioctl(dv.d, BLOCK_GET_PACK_INFO, &pi, sizeof pi), 0);
    EXPECT_EQ(pi.new_image, 1);
    EXPECT_EQ(pi.pack_type, 1);
    EXPECT_EQ(pi.block_len, 0);
    pi = {1, 1, 4096, 4096};
    ASSERT_EQ(bd_ioctl(dv.d, BLOCK_SET_PACK_INFO, &pi, sizeof pi), 0);
    EXPECT_EQ(dv.d->sector_size, 4096);
    int32_t pt = -1;
    ASSERT_EQ(bd_ioctl(dv.d, BLOCK_GET_PACK_TYPE, &pt, sizeof pt), 0);
    EXPECT_EQ(pt, 1);
    const bytes data = pattern(3 * 4096);
    // One write of three blocks goes in as three records.
    ASSERT_EQ(bd_pwrite(dv.d, data.data(), 3 * 4096, 0), 3 * 4096) << bd_errstr(dv.d);
    EXPECT_EQ(bd_size(dv.d), 3 * 4096);
    EXPECT_EQ(bd_get_offset(dv.d), 3 * 4096);
    // An image already written to keeps its block length.
    pi.block_len = 8192;
    EXPECT_LT(bd_ioctl(dv.d, BLOCK_SET_PACK_INFO, &pi, sizeof pi), 0);
    int64_t size = 5;
    EXPECT_LT(bd_ioctl(dv.d, BLOCK_SET_SIZE, &size, sizeof size), 0);
    EXPECT_LT(bd_ioctl(dv.d, BLOCK_CHAIN_READ, nullptr, 0), 0);
    EXPECT_EQ(bd_last_errcode(dv.d), VERR_NOT_SUPPORTED);
    EXPECT_EQ(bd_set_offset(dv.d, 4096), 0);
    EXPECT_EQ(bd_sync(dv.d), 0);
    size = 0;
    EXPECT_EQ(bd_ioctl(dv.d, BLOCK_SET_SIZE, &size, sizeof size), 0);
    EXPECT_EQ(bd_size(dv.d), 0);
}

// Without pack negotiation (a cipher or a digest keeps it off) a new image takes its
// block length from the first write.
TEST(BdrvVzz, FirstWriteGivesTheGeometry) {
    temp_dir dir;
    const std::string p = dir.file("g.vzz");
    const bytes data = pattern(2 * 10000 + 500, 43);
    {
        device dv(p, kOut);
        ASSERT_NE(dv.d, nullptr);
        ASSERT_EQ(bd_write(dv.d, data.data(), 10000), 10000) << bd_errstr(dv.d);
        ASSERT_EQ(bd_write(dv.d, data.data() + 10000, 10000), 10000);
        ASSERT_EQ(bd_write(dv.d, data.data() + 20000, 500), 500);
        EXPECT_EQ(bd_ioctl(dv.d, BLOCK_COMPLETE, nullptr, 0), 0);
    }
    image im(p, kRead);
    ASSERT_TRUE(im);
    EXPECT_EQ(vzz_get_block_len(im.h), 10000);
    EXPECT_EQ(read_all(im.h), data);
}

}  // namespace

namespace {

// An image left by a killed writer, through the block layer: its size is one block past
// its records, plain and packed reads give the records' blocks, and the read of the
// missing block fails with -54 (a refusal, which conv=bad_read never fills) and the
// unfinished message in the device's error record.
TEST(BdrvVzz, UnfinishedImageFailsPastItsRecords) {
    temp_dir dir;
    const std::string p = dir.file("k.vzz");
    const bytes src = pattern(6 * 4096, 51);
    {
        image w(p, kCreate);
        ASSERT_EQ(vzz_set_block_len(w.h, 4096), 0);
        ASSERT_TRUE(append(w.h, src));
        bytes img = read_file(p);
        store_le64(img.data() + 24, 0);  // no length stored yet, as the kill leaves it
        write_file(p + ".k", img);
    }
    write_file(p, read_file(p + ".k"));
    ASSERT_TRUE(exists(p + "_off"));
    device in(p, kIn);
    ASSERT_NE(in.d, nullptr) << errp_msg(&in.e);
    EXPECT_EQ(bd_size(in.d), 7 * 4096);
    bytes buf(8192);
    for (int64_t off = 0; off < 6 * 4096; off += 4096) {
        ASSERT_EQ(bd_pread(in.d, buf.data(), 4096, off), 4096) << off;
        EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 4096, src.begin() + off)) << off;
    }
    // Not a damaged record that conv=bad_read may fill: the data is not in the image.
    EXPECT_LT(bd_pread(in.d, buf.data(), 4096, 6 * 4096), 0);
    EXPECT_EQ(bd_last_errcode(in.d), VZZ_ERR_UNFINISHED);
    EXPECT_EQ(bd_err_class(bd_last_errcode(in.d)), BD_XC_REFUSED);
    EXPECT_NE(std::string(bd_errstr(in.d)).find("image unfinished"), std::string::npos);
    uint32_t zlen = 0;
    EXPECT_EQ(bd_preadz(in.d, buf.data(), 4096, 8192, &zlen, 5 * 4096), 4096);
    EXPECT_LT(bd_preadz(in.d, buf.data(), 4096, 8192, &zlen, 6 * 4096), 0);
    EXPECT_EQ(bd_last_errcode(in.d), VZZ_ERR_UNFINISHED);
}

}  // namespace
