// Block compression: the bound, opening by name and id, the two codecs, the work buffer,
// and LZ4 output checked by the LZ4 frame decoder and by the lz4 tool on a frame wrapped
// around each block; damaged blocks are refused without a write past the capacity.
#include "libpack/zcomp.h"

#include <gtest/gtest.h>
#include <lz4.h>
#include <lz4frame.h>
#include <xxhash.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "libpal/memory/mem_endian.h"
#include "libpal/memory/memory.h"
#include "test_support.h"

namespace {

using bytes = std::vector<uint8_t>;

// A block that compresses somewhat: runs of zeros, random bytes and repeated text.
bytes mixed_block(size_t n, uint32_t seed) {
    bytes b(n);
    std::mt19937 rng(seed);
    const char text[] = "convert and copy a file, block by block; ";
    for (size_t i = 0; i < n; i++) {
        switch ((i / 4096) % 3) {
            case 0:
                b[i] = 0;
                break;
            case 1:
                b[i] = static_cast<uint8_t>(rng());
                break;
            default:
                b[i] = static_cast<uint8_t>(text[i % (sizeof text - 1)]);
        }
    }
    return b;
}

// An open compressor, closed at the end of the test.
struct compressor {
    zcomp_t z{};
    explicit compressor(const char* name) {
        strncpy(z.name, name, sizeof z.name - 1);
        zcomp_init();
        ok = zcomp_open_ex(&z) == 0;
    }
    ~compressor() {
        zcomp_close(&z);
    }
    bytes pack(const bytes& in) {
        bytes out(static_cast<size_t>(zcomp_bound(static_cast<int32_t>(in.size()))));
        const int32_t n = zcomp_compress(&z, in.data(), static_cast<int32_t>(in.size()), out.data(),
                                         static_cast<int32_t>(out.size()));
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return out;
    }
    bool ok = false;
};

// An LZ4 frame (independent blocks, 4 MiB maximum, no checksums) around one raw block.
bytes lz4_frame_around(const bytes& block) {
    bytes f(4 + 3 + 4 + block.size() + 4, 0);
    store_le32(f.data(), 0x184D2204u);
    f[4] = 0x60;  // version 01, independent blocks, no checksums
    f[5] = 0x70;  // blocks of at most 4 MiB
    f[6] = static_cast<uint8_t>((XXH32(f.data() + 4, 2, 0) >> 8) & 0xff);
    store_le32(f.data() + 7, static_cast<uint32_t>(block.size()));  // bit 31 clear: compressed
    if (!block.empty())
        memcpy(f.data() + 11, block.data(), block.size());
    return f;  // ends in the zero end mark
}

bytes frame_decode(const bytes& frame, size_t expect) {
    LZ4F_dctx* dctx = nullptr;
    if (LZ4F_isError(LZ4F_createDecompressionContext(&dctx, LZ4F_VERSION)))
        return {};
    bytes out(expect + 16);
    size_t out_len = out.size(), in_len = frame.size();
    const size_t r = LZ4F_decompress(dctx, out.data(), &out_len, frame.data(), &in_len, nullptr);
    LZ4F_freeDecompressionContext(dctx);
    if (LZ4F_isError(r) || r != 0)  // 0: the frame ended
        return {};
    out.resize(out_len);
    return out;
}

TEST(Zcomp, Bound) {
    struct {
        int32_t n, bound;
    } const cases[] = {
        {0, 16},         {255, 272},
        {65536, 65809},  {0x7E000000, 0x7E000000 + 0x7E000000 / 255 + 16},
        {0x7E000001, 0}, {-1, 0},
        {INT32_MIN, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(zcomp_bound(c.n), c.bound) << c.n;
    // The bound is LZ4's own below its limit.
    for (int32_t n : {0, 1, 255, 65536, 1 << 20})
        EXPECT_EQ(zcomp_bound(n), LZ4_compressBound(n)) << n;
}

TEST(Zcomp, OpenByNameAndId) {
    zcomp_init();
    zcomp_t z{};
    strcpy(z.name, "lz4");
    ASSERT_EQ(zcomp_open_ex(&z), 0);
    EXPECT_EQ(z.id, ZCOMP_ID_LZ4);
    EXPECT_EQ(zcomp_codec_id(z.inst), 1);
    ASSERT_NE(zcomp_alloc_align_pagesize(&z, 100), nullptr);

    // A failed open leaves the object closed, work buffer included.
    strcpy(z.name, "LZ4");
    EXPECT_EQ(zcomp_open_ex(&z), -1);
    EXPECT_EQ(z.inst, nullptr);
    EXPECT_EQ(z.work, nullptr);
    EXPECT_EQ(zcomp_compress(&z, "x", 1, z.name, 16), -1);
    EXPECT_EQ(zcomp_decompress(&z, "x", 1, z.name, 16), -1);

    z.name[0] = '\0';
    z.id = 2;
    EXPECT_EQ(zcomp_open_ex(&z), -1);
    z.id = -1;
    EXPECT_EQ(zcomp_open_ex(&z), -1);
    z.id = 0;
    ASSERT_EQ(zcomp_open_ex(&z), 0);
    EXPECT_STREQ(z.inst->codec->name, "none");
    EXPECT_STREQ(z.name, "");  // opening by id does not fill the name
    z.id = 1;
    ASSERT_EQ(zcomp_open_ex(&z), 0);
    EXPECT_STREQ(z.inst->codec->name, "lz4");
    EXPECT_EQ(zcomp_close(&z), 0);
    EXPECT_EQ(zcomp_close(&z), 0);  // closing twice is harmless

    // A name that fills the whole field without a NUL is read within the field.
    memset(z.name, 'a', sizeof z.name);
    EXPECT_EQ(zcomp_open_ex(&z), -1);
}

TEST(Zcomp, Registry) {
    const zcomp_codec* c = zcomp_codecs();
    EXPECT_STREQ(c[0].name, "none");
    EXPECT_EQ(c[0].id, 0);
    EXPECT_STREQ(c[1].name, "lz4");
    EXPECT_EQ(c[1].id, 1);
    EXPECT_EQ(c[2].name, nullptr);
    zcomp_codec_inst* a = zcomp_find_by_name("none");
    zcomp_codec_inst* b = zcomp_find_by_id(1);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(zcomp_codec_id(a), 0);
    EXPECT_EQ(zcomp_codec_id(b), 1);
    zcomp_codec_free(a);
    zcomp_codec_free(b);
    EXPECT_EQ(zcomp_find_by_name("zstd"), nullptr);
    EXPECT_EQ(zcomp_find_by_name(nullptr), nullptr);
    zcomp_codec_free(nullptr);
}

TEST(Zcomp, OpenFailsCleanlyWithoutMemory) {
    zcomp_init();
    zcomp_t z{};
    strcpy(z.name, "lz4");
    {
        alloc_fail fail(1);
        EXPECT_EQ(zcomp_open_ex(&z), -1);
    }
    EXPECT_EQ(z.inst, nullptr);
    EXPECT_EQ(zcomp_open_ex(&z), 0);
    zcomp_close(&z);
}

TEST(Zcomp, NoneCopiesWithinCapacity) {
    compressor c("none");
    ASSERT_TRUE(c.ok);
    const bytes in = mixed_block(10000, 1);
    bytes out(10000 + 8, 0xee);
    EXPECT_EQ(zcomp_compress(&c.z, in.data(), 10000, out.data(), 10000), 10000);
    EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin()));
    bytes back(10000);
    EXPECT_EQ(zcomp_decompress(&c.z, out.data(), 10000, back.data(), 10000), 10000);
    EXPECT_EQ(back, in);

    // Longer than the capacity: refused, nothing written past it.
    std::fill(out.begin(), out.end(), 0xee);
    EXPECT_LT(zcomp_decompress(&c.z, in.data(), 10000, out.data(), 9999), 0);
    EXPECT_LE(zcomp_compress(&c.z, in.data(), 10000, out.data(), 9999), 0);
    EXPECT_EQ(out[9999], 0xee);
    EXPECT_LT(zcomp_decompress(&c.z, in.data(), -1, out.data(), 10), 0);
    EXPECT_EQ(zcomp_decompress(&c.z, in.data(), 0, out.data(), 10), 0);
}

// Each block is a raw LZ4 block, byte for byte what the library makes at acceleration
// 17, and decodes through the frame decoder once wrapped in a frame.
TEST(Zcomp, Lz4BlocksAreLibraryBlocks) {
    compressor c("lz4");
    ASSERT_TRUE(c.ok);
    for (size_t n : {size_t{1}, size_t{100}, size_t{4096}, size_t{65536}, size_t{1} << 20}) {
        const bytes in = mixed_block(n, static_cast<uint32_t>(n));
        const bytes packed = c.pack(in);
        ASSERT_FALSE(packed.empty()) << n;

        bytes ref(static_cast<size_t>(LZ4_compressBound(static_cast<int>(n))));
        const int ref_n = LZ4_compress_fast(reinterpret_cast<const char*>(in.data()),
                                            reinterpret_cast<char*>(ref.data()),
                                            static_cast<int>(n), static_cast<int>(ref.size()), 17);
        ref.resize(static_cast<size_t>(ref_n));
        EXPECT_EQ(packed, ref) << n;

        EXPECT_EQ(frame_decode(lz4_frame_around(packed), n), in) << n;

        bytes back(n);
        EXPECT_EQ(zcomp_decompress(&c.z, packed.data(), static_cast<int32_t>(packed.size()),
                                   back.data(), static_cast<int32_t>(n)),
                  static_cast<int32_t>(n));
        EXPECT_EQ(back, in);
        // One byte short of the decompressed length: refused.
        EXPECT_LT(zcomp_decompress(&c.z, packed.data(), static_cast<int32_t>(packed.size()),
                                   back.data(), static_cast<int32_t>(n) - 1),
                  0)
            << n;
    }
}

// The lz4 command decodes the same frames (skipped when the tool is missing).
TEST(Zcomp, Lz4ToolDecodesBlocks) {
    if (system("lz4 --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "lz4 tool not installed";
    temp_dir dir;
    compressor c("lz4");
    ASSERT_TRUE(c.ok);
    const bytes in = mixed_block(300000, 7);
    const bytes frame = lz4_frame_around(c.pack(in));
    {
        std::ofstream f(dir.file("b.lz4"), std::ios::binary);
        f.write(reinterpret_cast<const char*>(frame.data()),
                static_cast<std::streamsize>(frame.size()));
    }
    const std::string cmd = "lz4 -d -q -f '" + dir.file("b.lz4") + "' '" + dir.file("b") + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    std::ifstream f(dir.file("b"), std::ios::binary);
    const bytes out((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(out, in);
}

// Nothing carries over between blocks: a block packs the same after another block.
TEST(Zcomp, BlocksStandAlone) {
    const bytes a = mixed_block(65536, 11), b = mixed_block(65536, 12);
    compressor both("lz4"), alone("lz4");
    ASSERT_TRUE(both.ok && alone.ok);
    both.pack(a);
    EXPECT_EQ(both.pack(b), alone.pack(b));
    EXPECT_EQ(both.pack(a), alone.pack(a));
}

TEST(Zcomp, Lz4OutputThatDoesNotFitGivesZero) {
    compressor c("lz4");
    ASSERT_TRUE(c.ok);
    bytes in(65536);
    std::mt19937 rng(3);
    for (auto& x : in)
        x = static_cast<uint8_t>(rng());
    bytes out(65536);
    EXPECT_EQ(zcomp_compress(&c.z, in.data(), 65536, out.data(), 1000), 0);
    EXPECT_EQ(zcomp_compress(&c.z, in.data(), -5, out.data(), 1000), 0);
}

// Truncated and bit-flipped blocks: a negative result or a length other than the
// original, and never a byte written past the capacity.
TEST(Zcomp, DamagedBlocksAreRefused) {
    compressor c("lz4");
    ASSERT_TRUE(c.ok);
    const size_t n = 65536;
    const bytes in = mixed_block(n, 5);
    const bytes packed = c.pack(in);
    constexpr size_t kGuard = 64;
    std::mt19937 rng(9);
    for (int trial = 0; trial < 2000; trial++) {
        bytes bad = packed;
        if (trial % 2 == 0) {
            bad.resize(rng() % packed.size());
        } else {
            for (int k = 0; k < 1 + trial % 4; k++)
                bad[rng() % bad.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        }
        bytes out(n + kGuard, 0xa5);
        const int32_t r = zcomp_decompress(&c.z, bad.data(), static_cast<int32_t>(bad.size()),
                                           out.data(), static_cast<int32_t>(n));
        for (size_t i = n; i < out.size(); i++)
            ASSERT_EQ(out[i], 0xa5) << "write past the capacity, trial " << trial;
        if (trial % 2 == 0) {
            EXPECT_TRUE(r < 0 || r != static_cast<int32_t>(n)) << trial;
        }
        void* exact = nullptr;
        if (r != static_cast<int32_t>(n)) {
            EXPECT_EQ(zcomp_decompress_exact(&c.z, bad.data(), static_cast<int32_t>(bad.size()),
                                             &exact, static_cast<int32_t>(n)),
                      -1);
        }
    }
}

TEST(Zcomp, DecompressExactUsesTheWorkBuffer) {
    compressor c("lz4");
    ASSERT_TRUE(c.ok);
    const bytes in = mixed_block(20000, 21);
    const bytes packed = c.pack(in);
    void* out = nullptr;
    ASSERT_EQ(zcomp_decompress_exact(&c.z, packed.data(), static_cast<int32_t>(packed.size()), &out,
                                     20000),
              0);
    EXPECT_EQ(out, c.z.work);
    EXPECT_EQ(memcmp(out, in.data(), in.size()), 0);
    // Expecting more or fewer bytes than the block holds fails.
    EXPECT_EQ(zcomp_decompress_exact(&c.z, packed.data(), static_cast<int32_t>(packed.size()), &out,
                                     20001),
              -1);
    EXPECT_EQ(zcomp_decompress_exact(&c.z, packed.data(), static_cast<int32_t>(packed.size()), &out,
                                     19999),
              -1);
    EXPECT_EQ(
        zcomp_decompress_exact(&c.z, packed.data(), static_cast<int32_t>(packed.size()), &out, -1),
        -1);
}

TEST(Zcomp, WorkBufferIsPageAlignedAndReused) {
    compressor c("none");
    ASSERT_TRUE(c.ok);
    ASSERT_GE(mem_page_size, 2);
    void* a = zcomp_alloc_align_pagesize(&c.z, 5000);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % static_cast<uintptr_t>(mem_page_size), 0u);
    EXPECT_EQ(c.z.work_size, 5000u);
    memset(a, 1, 5000);  // the whole size is usable
    EXPECT_EQ(zcomp_alloc_align_pagesize(&c.z, 4000), a);
    EXPECT_EQ(c.z.work_size, 5000u);
    void* b = zcomp_alloc_align_pagesize(&c.z, 100000);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(c.z.work_size, 100000u);
    memset(b, 2, 100000);
    {
        alloc_fail fail(1);
        EXPECT_EQ(zcomp_alloc_align_pagesize(&c.z, 200000), nullptr);
    }
    EXPECT_EQ(c.z.work, nullptr);  // the old buffer is released in any case
    EXPECT_EQ(c.z.work_size, 0u);
}

TEST(Zcomp, WorkBufferNeedsAPageSize) {
    zcomp_init();
    const int32_t saved = mem_page_size;
    zcomp_t z{};
    mem_page_size = 1;
    {
        log_capture log;
        EXPECT_EQ(zcomp_alloc_align_pagesize(&z, 10), nullptr);
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].text, "align must >=2\n");
        EXPECT_EQ(log.lines()[0].tag, "pack");
        EXPECT_EQ(log.lines()[0].flags & LOG2_F_LEVEL_MASK, LOG2_WARN);
    }
    mem_page_size = saved;
    zcomp_close(&z);
}

}  // namespace
