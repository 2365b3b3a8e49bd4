// Damaged and unfinished images read through the library: every damage is a format error
// (-147 at open, -148 at the read that meets it) whose text names the image and the file
// offset; an unfinished image gives what its records hold and then says it is
// unfinished; a writable open that writes nothing leaves the image as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "libpal/memory/mem_endian.h"
#include "vzz_test_util.h"

namespace {

using namespace vzz_test;
using ::testing::HasSubstr;

// Offsets of the records of an image (file offset of each length word), from the first
// one on, as far as the length words lead.
std::vector<size_t> records(const bytes& img) {
    std::vector<size_t> out;
    for (size_t p = 64; p + 4 <= img.size();) {
        const uint32_t z = load_le32(img.data() + p);
        if (z == 0 || (z & 0x80000000u) != 0)
            break;
        out.push_back(p);
        p += ((z + 3) & ~size_t{3}) + 8;
    }
    return out;
}

// Reads the whole image as its reader would be asked: in 4 KiB pieces up to the size
// the driver reports. The bytes read and the result of the first failed read (0: none).
int64_t read_through(vzz_handle* h, bytes* out) {
    const int64_t size = vzz_read_size(h);
    out->assign(static_cast<size_t>(size), 0);
    int64_t done = 0;
    while (done < size) {
        const int64_t n =
            vzz_pread(h, done, out->data() + done, std::min<int64_t>(4096, size - done));
        if (n <= 0) {
            out->resize(static_cast<size_t>(done));
            return n == 0 ? -2 : n;
        }
        done += n;
    }
    return 0;
}

struct damage {
    const char* what;
    std::function<void(bytes&, const std::vector<size_t>&)> apply;
    int code;             // VERR_BAD_FILE_HEAD: at open; VERR_BAD_FILE_BODY: at a read
    const char* message;  // part of the error text
};

// 20 blocks of 4096 and a short tail: a finished image without a table.
TEST(VzzDamage, EveryDamageIsAFormatErrorNamingTheImage) {
    temp_dir dir;
    const std::string p = dir.file("d.vzz");
    const bytes src = pattern(20 * 4096 + 1000, 41);
    ASSERT_TRUE(make_image(p, src, 4096));
    const bytes good = read_file(p);
    const std::vector<size_t> rec = records(good);
    ASSERT_EQ(rec.size(), 21u);
    const auto put32 = [](bytes& b, size_t at, uint32_t v) { store_le32(b.data() + at, v); };
    const auto cut_to = [](bytes& b, size_t n) { b.resize(n); };
    const damage cases[] = {
        {"major version 0", [&](bytes& b, auto&) { store_le16(b.data() + 4, 0); },
         VERR_BAD_FILE_HEAD, "major version 0"},
        {"major version 2", [&](bytes& b, auto&) { store_le16(b.data() + 4, 2); },
         VERR_BAD_FILE_HEAD, "major version 2"},
        {"major version 0xFFFF", [&](bytes& b, auto&) { store_le16(b.data() + 4, 0xFFFF); },
         VERR_BAD_FILE_HEAD, "major version 65535"},
        {"unknown codec", [&](bytes& b, auto&) { put32(b, 8, 7); }, VERR_BAD_FILE_HEAD,
         "unknown codec id 7"},
        {"block_len 0", [&](bytes& b, auto&) { put32(b, 12, 0); }, VERR_BAD_FILE_HEAD,
         "block_len 0"},
        {"sector size 1", [&](bytes& b, auto&) { put32(b, 16, 1); }, VERR_BAD_FILE_HEAD,
         "sector_size 1"},
        {"negative file_len", [&](bytes& b, auto&) { store_le64(b.data() + 24, ~0ull); },
         VERR_BAD_FILE_HEAD, "file_len -1"},
        {"huge file_len", [&](bytes& b, auto&) { store_le64(b.data() + 24, 1ull << 50); },
         VERR_BAD_FILE_HEAD, "cannot be held"},
        {"file_len short of the records",
         [&](bytes& b, auto&) { store_le64(b.data() + 24, 10 * 4096); }, VERR_BAD_FILE_HEAD,
         "records go on at file offset"},
        {"file_len past the records",
         [&](bytes& b, auto&) { store_le64(b.data() + 24, 25 * 4096 + 1000); }, VERR_BAD_FILE_BODY,
         "decodes to 1000 bytes, not the block's 4096"},
        {"block_len halved", [&](bytes& b, auto&) { put32(b, 12, 2048); }, VERR_BAD_FILE_BODY,
         "record at file offset 64 (data offset 0)"},
        {"header cut", [&](bytes& b, auto&) { cut_to(b, 40); }, VERR_BAD_FILE_HEAD,
         "file of 40 bytes"},
        {"emptied to 0 bytes", [&](bytes& b, auto&) { cut_to(b, 0); }, VERR_BAD_FILE_HEAD,
         "file of 0 bytes, no header"},
        {"cut inside record 5", [&](bytes& b, auto& r) { cut_to(b, r[5] + 20); },
         VERR_BAD_FILE_BODY, "cut off"},
        {"cut before the closing word of record 5", [&](bytes& b, auto& r) { cut_to(b, r[6] - 2); },
         VERR_BAD_FILE_BODY, "cut off before its closing length word"},
        {"cut between records 9 and 10", [&](bytes& b, auto& r) { cut_to(b, r[10]); },
         VERR_BAD_FILE_BODY, "records end at file offset"},
        {"stored length above twice the block",
         [&](bytes& b, auto& r) { put32(b, r[3], 3 * 4096); }, VERR_BAD_FILE_BODY,
         "stored length 12288"},
        {"empty record", [&](bytes& b, auto& r) { put32(b, r[3], 0); }, VERR_BAD_FILE_BODY,
         "empty record"},
        {"closing length word changed",
         [&](bytes& b, auto& r) { put32(b, r[4] - 4, load_le32(b.data() + r[3]) + 4); },
         VERR_BAD_FILE_BODY, "length words"},
        {"stored length one less",
         [&](bytes& b, auto& r) { put32(b, r[3], load_le32(b.data() + r[3]) - 1); },
         VERR_BAD_FILE_BODY, "record at file offset"},
        {"lz4 token of record 2 changed", [&](bytes& b, auto& r) { b[r[2] + 4] ^= 0xF0; },
         VERR_BAD_FILE_BODY, "record at file offset"},
    };
    for (const damage& c : cases) {
        bytes b = good;
        c.apply(b, rec);
        write_file(p, b);
        image im(p, kRead);
        if (c.code == VERR_BAD_FILE_HEAD) {
            EXPECT_FALSE(im) << c.what;
            EXPECT_EQ(im.e.code, c.code) << c.what << ": " << errp_msg(&im.e);
        } else {
            ASSERT_TRUE(im) << c.what << ": " << errp_msg(&im.e);
            bytes out;
            EXPECT_EQ(read_through(im.h, &out), -1) << c.what;
            EXPECT_EQ(im.e.code, c.code) << c.what << ": " << errp_msg(&im.e);
            // What came before the damage is the source's.
            EXPECT_TRUE(std::equal(out.begin(), out.end(), src.begin())) << c.what;
        }
        EXPECT_THAT(errp_msg(&im.e), HasSubstr("vzz image [" + p + "]")) << c.what;
        EXPECT_THAT(errp_msg(&im.e), HasSubstr(c.message)) << c.what;
    }
    // Any minor version reads.
    bytes b = good;
    store_le16(b.data() + 6, 9);
    write_file(p, b);
    image im(p, kRead);
    ASSERT_TRUE(im) << errp_msg(&im.e);
    EXPECT_EQ(read_all(im.h), src);
}

// An image whose writer stopped: with its side file, or spanning more than one stride
// without a table. It reads as far as its complete records go, also past the file_len
// stored last, then fails with the unfinished message; completed, it reads plainly.
TEST(VzzDamage, UnfinishedImagesSayWhatTheyAre) {
    temp_dir dir;
    const std::string p = dir.file("u.vzz"), srcp = dir.file("src");
    const bytes src = pattern(20 * 4096, 42);
    write_file(srcp, src);
    // More than one stride (8 blocks) without a table.
    ASSERT_EQ(run(tool() + "make '" + srcp + "' '" + p + "' --block-len 4096 --off-blksize 32768"),
              0);
    {
        image im(p, kRead);
        ASSERT_TRUE(im) << errp_msg(&im.e);
        EXPECT_EQ(vzz_is_unfinished(im.h), 1);
        EXPECT_EQ(vzz_read_size(im.h), 21 * 4096);
        bytes out;
        EXPECT_EQ(read_through(im.h, &out), -1);
        EXPECT_EQ(out, src);
        EXPECT_EQ(im.e.code, VZZ_ERR_UNFINISHED);
        EXPECT_THAT(errp_msg(&im.e), HasSubstr("image unfinished"));
        EXPECT_THAT(errp_msg(&im.e), HasSubstr("conv=resume finishes it"));
    }
    // The same with its table is finished.
    ASSERT_EQ(run(tool() + "make '" + srcp + "' '" + p +
                  "' --block-len 4096 --off-blksize 32768 --table"),
              0);
    {
        image im(p, kRead);
        ASSERT_TRUE(im);
        EXPECT_EQ(vzz_is_unfinished(im.h), 0);
        EXPECT_EQ(vzz_read_size(im.h), 20 * 4096);
        EXPECT_EQ(read_all(im.h), src);
    }
    // Under one stride, unfinished only while the side file is there; records written
    // after the stored file_len (0 here: nothing stored yet) are read too.
    const std::string q = dir.file("s.vzz");
    {
        image w(q, kCreate);
        ASSERT_EQ(vzz_set_block_len(w.h, 4096), 0);
        for (size_t i = 0; i < 5; i++)
            ASSERT_EQ(vzz_pwrite(w.h, -1, src.data() + i * 4096, 4096), 4096);
        bytes img = read_file(q);
        store_le64(img.data() + 24, 0);  // as a writer killed before close leaves it
        write_file(q + ".killed", img);
    }
    write_file(q, read_file(q + ".killed"));
    ASSERT_TRUE(exists(q + "_off"));
    {
        image im(q, kRead);
        ASSERT_TRUE(im) << errp_msg(&im.e);
        bytes out;
        EXPECT_EQ(read_through(im.h, &out), -1);
        EXPECT_EQ(out, bytes(src.begin(), src.begin() + 5 * 4096));
        EXPECT_THAT(errp_msg(&im.e), HasSubstr("image unfinished"));
    }
    // A writable open that writes nothing leaves image and side file byte for byte.
    const bytes img_before = read_file(q), side_before = read_file(q + "_off");
    for (os_file_flags fl : {kResume, kCreate & ~OS_FILE_TRUNC}) {
        image w(q, fl);
        ASSERT_TRUE(w) << errp_msg(&w.e);
        EXPECT_EQ(vzz_sync(w.h), 1);
        EXPECT_EQ(vzz_woff_cache_write_to_file(w.h), 0);
        EXPECT_EQ(w.close(), 0);
        EXPECT_EQ(read_file(q), img_before);
        EXPECT_EQ(read_file(q + "_off"), side_before);
    }
    // Continued and completed, it reads plainly.
    {
        image w(q, kResume);
        ASSERT_TRUE(w);
        ASSERT_TRUE(append(w.h, src));
        ASSERT_EQ(vzz_woff_cache_write_to_file(w.h), 0);
    }
    EXPECT_FALSE(exists(q + "_off"));
    image im(q, kRead);
    ASSERT_TRUE(im);
    EXPECT_EQ(vzz_is_unfinished(im.h), 0);
    EXPECT_EQ(read_all(im.h), src);
}

// A stored block read to be passed on unchanged is checked as a plain read checks it:
// damage is this image's failure, with the record's offset.
TEST(VzzDamage, StoredBlocksAreCheckedWhereTheyAreRead) {
    temp_dir dir;
    const std::string p = dir.file("z.vzz");
    const bytes src = pattern(6 * 4096, 43);
    ASSERT_TRUE(make_image(p, src, 4096));
    bytes img = read_file(p);
    const std::vector<size_t> rec = records(img);
    ASSERT_EQ(rec.size(), 6u);
    img[rec[2] + 4] ^= 0xF0;  // the first LZ4 token of block 2
    write_file(p, img);
    image im(p, kRead);
    ASSERT_TRUE(im) << errp_msg(&im.e);
    bytes z(2 * 4096);
    int32_t zlen = 0;
    for (int64_t k : {0, 1, 3}) {
        EXPECT_EQ(vzz_preadz(im.h, k * 4096, z.data(), static_cast<int32_t>(z.size()), &zlen), 4096)
            << "block " << k << ": " << errp_msg(&im.e);
    }
    EXPECT_EQ(vzz_preadz(im.h, 2 * 4096, z.data(), static_cast<int32_t>(z.size()), &zlen), -1);
    EXPECT_EQ(im.e.code, VERR_BAD_FILE_BODY);
    EXPECT_THAT(errp_msg(&im.e), HasSubstr("record at file offset " + std::to_string(rec[2])));
}

// A cut image: the reads past the end of its records name the region lost, from the
// first block without a record to file_len, and fail at once there.
TEST(VzzDamage, ACutImageNamesTheRegionItLost) {
    temp_dir dir;
    const std::string p = dir.file("c.vzz");
    const bytes src = pattern(20 * 4096 + 1000, 44);
    ASSERT_TRUE(make_image(p, src, 4096));
    const bytes good = read_file(p);
    const std::vector<size_t> rec = records(good);
    struct cut {
        size_t at;     // file bytes kept
        int64_t lost;  // data offset where the lost region starts
    };
    for (const cut& c :
         {cut{rec[10], 10 * 4096}, cut{rec[5] + 20, 5 * 4096}, cut{rec[20] + 2, 20 * 4096}}) {
        write_file(p, bytes(good.begin(), good.begin() + static_cast<long>(c.at)));
        image im(p, kRead);
        ASSERT_TRUE(im) << errp_msg(&im.e);
        EXPECT_EQ(vzz_missing_start(im.h), -1);  // nothing read yet
        bytes out;
        EXPECT_EQ(read_through(im.h, &out), -1) << c.at;
        EXPECT_EQ(out.size(), static_cast<size_t>(c.lost)) << c.at;
        EXPECT_EQ(vzz_missing_start(im.h), c.lost) << c.at;
        EXPECT_EQ(vzz_missing_end(im.h, static_cast<uint64_t>(c.lost)), 20 * 4096 + 1000);
        EXPECT_EQ(vzz_missing_end(im.h, 20 * 4096 + 999), 20 * 4096 + 1000);
        EXPECT_EQ(vzz_missing_end(im.h, 20 * 4096 + 1000), -1);
        if (c.lost > 0) {
            EXPECT_EQ(vzz_missing_end(im.h, static_cast<uint64_t>(c.lost) - 1), -1);
        }
        uint8_t b[16];
        EXPECT_EQ(vzz_pread(im.h, 20 * 4096 + 100, b, sizeof b), -1);
        EXPECT_EQ(im.e.code, VERR_BAD_FILE_BODY);
        EXPECT_THAT(errp_msg(&im.e),
                    HasSubstr("records end at data offset " + std::to_string(c.lost)));
    }
}

// An image whose side file is there is unfinished whatever its length: also one whose
// short last block stored file_len, but whose completion never happened.
TEST(VzzDamage, ASideFileMeansUnfinishedAtAnyLength) {
    temp_dir dir;
    const std::string p = dir.file("t.vzz");
    const bytes src = pattern(5 * 4096 + 321, 45);
    {
        image w(p, kCreate);
        ASSERT_EQ(vzz_set_block_len(w.h, 4096), 0);
        ASSERT_TRUE(append(w.h, src));
    }
    ASSERT_TRUE(exists(p + "_off"));
    image im(p, kRead);
    ASSERT_TRUE(im) << errp_msg(&im.e);
    EXPECT_EQ(vzz_is_unfinished(im.h), 1);
    bytes out;
    EXPECT_EQ(read_through(im.h, &out), -1);
    EXPECT_EQ(out, src);
    EXPECT_EQ(im.e.code, VZZ_ERR_UNFINISHED);
}

// A write the image refuses (not at its end) changes nothing: no side file is made for
// a finished image of whole blocks, and it stays finished.
TEST(VzzDamage, ARefusedWriteLeavesNoSideFile) {
    temp_dir dir;
    const std::string p = dir.file("w.vzz");
    const bytes src = pattern(4 * 4096, 46);
    ASSERT_TRUE(make_image(p, src, 4096));
    const bytes before = read_file(p);
    {
        image w(p, kResume);
        ASSERT_TRUE(w) << errp_msg(&w.e);
        EXPECT_EQ(vzz_pwrite(w.h, 0, src.data(), 1024), -1);
        EXPECT_THAT(errp_msg(&w.e), HasSubstr("Only supports tail write data"));
        EXPECT_EQ(vzz_pwrite(w.h, -1, src.data(), 0), 0);
    }
    EXPECT_FALSE(exists(p + "_off"));
    EXPECT_EQ(read_file(p), before);
    image im(p, kRead);
    ASSERT_TRUE(im);
    EXPECT_EQ(vzz_is_unfinished(im.h), 0);
    EXPECT_EQ(read_all(im.h), src);
}

}  // namespace
