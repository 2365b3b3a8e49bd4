// The VDI reader and driver: images made by qemu-img (dynamic and fixed) from a raw disk
// with holes read back equal to the raw file; hand-made headers for the refusals, the
// zero entries, data past the end of the file, a map page that cannot be read, and
// positions above 4 GiB; the driver through the block layer and the vzdd binary.
#include "libvdi/vdi.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "libblock/block.h"
#include "libpal/memory/mem_endian.h"
#include "libpal/os/os_file.h"
#include "libvdi/bdrv_vdi.h"
#include "test_support.h"

namespace {

using bytes = std::vector<uint8_t>;
constexpr uint32_t kMiB = 1 << 20;

int sh(const std::string& cmd) {
    return std::system(cmd.c_str());
}

void write_file(const std::string& path, const bytes& b) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

bytes read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(f), {});
}

bytes random_bytes(size_t n, uint32_t seed) {
    bytes b(n);
    std::mt19937 rng(seed);
    for (auto& x : b)
        x = static_cast<uint8_t>(rng() | 1);  // never zero: zeros only where holes are
    return b;
}

// 6 MiB with data in blocks 0, 2 and 5 and across the boundary of blocks 3 and 4;
// block 1 is a hole.
bytes raw_with_holes() {
    bytes raw(6 * kMiB);
    auto put = [&](size_t at, size_t n, uint32_t seed) {
        const bytes r = random_bytes(n, seed);
        std::copy(r.begin(), r.end(), raw.begin() + static_cast<long>(at));
    };
    put(0, 300000, 1);
    put(2 * kMiB, kMiB, 2);
    put(4 * kMiB - 100, 1000, 3);
    put(5 * kMiB + 12345, 777, 4);
    return raw;
}

struct reader {
    errp e{};
    vdi_ctx* c = nullptr;
    explicit reader(const std::string& path) : c(vdi_open(path.c_str(), OS_FILE_RDONLY, &e)) {}
    ~reader() {
        vdi_close(c);
    }
};

bytes read_all(vdi_ctx* c, size_t piece) {
    bytes out(vdi_get_size(c));
    EXPECT_EQ(vdi_seek(c, 0, 0), 0);
    for (size_t done = 0; done < out.size();) {
        const size_t n = std::min(piece, out.size() - done);
        EXPECT_EQ(vdi_read(c, out.data() + done, n), ssize_t(n));
        done += n;
    }
    return out;
}

TEST(Vdi, QemuImgImagesReadAsTheRawDisk) {
    if (sh("command -v qemu-img >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "qemu-img missing";
    temp_dir td;
    const bytes raw = raw_with_holes();
    write_file(td.file("disk.raw"), raw);
    for (const char* opt : {"", "-o static=on"}) {
        SCOPED_TRACE(opt);
        const std::string img = td.file("disk.vdi");
        ASSERT_EQ(sh("qemu-img convert -f raw -O vdi " + std::string(opt) + " '" +
                     td.file("disk.raw") + "' '" + img + "'"),
                  0);
        const bytes file = read_file(img);
        const uint32_t map_off = load_le32(file.data() + VDI_OFF_MAP);
        reader r(img);
        ASSERT_NE(r.c, nullptr) << errp_msg(&r.e);
        EXPECT_EQ(vdi_get_size(r.c), raw.size());
        if (opt[0] == '\0') {  // the hole is a free entry, so zeros come from the map
            EXPECT_EQ(load_le32(file.data() + map_off + 4), VDI_BLOCK_FREE);
        }
        EXPECT_TRUE(read_all(r.c, 777777) == raw);
        EXPECT_TRUE(read_all(r.c, 4096) == raw);
        // 1000 bytes from 100 before a block boundary: two chunks from two blocks.
        bytes part(1000);
        ASSERT_EQ(vdi_seek(r.c, 4 * kMiB - 100, 0), 4 * kMiB - 100);
        ASSERT_EQ(vdi_read(r.c, part.data(), part.size()), 1000);
        EXPECT_TRUE(std::equal(part.begin(), part.end(), raw.begin() + 4 * kMiB - 100));
        EXPECT_EQ(vdi_seek(r.c, 0, 1), 4 * kMiB + 900);
    }
}

TEST(Vdi, SeekKeepsThePositionOnRefusal) {
    if (sh("command -v qemu-img >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "qemu-img missing";
    temp_dir td;
    ASSERT_EQ(sh("qemu-img create -q -f vdi '" + td.file("e.vdi") + "' 2M"), 0);
    reader r(td.file("e.vdi"));
    ASSERT_NE(r.c, nullptr) << errp_msg(&r.e);
    EXPECT_EQ(vdi_seek(r.c, 100, 0), 100);
    EXPECT_EQ(vdi_seek(r.c, 2 * kMiB, 0), -1);
    EXPECT_EQ(vdi_seek(r.c, -101, 1), -1);
    EXPECT_EQ(vdi_seek(r.c, 0, 1), 100);
    EXPECT_EQ(vdi_seek(r.c, -1, 2), 2 * kMiB - 1);
    bytes b(10, 0xAA);
    EXPECT_EQ(vdi_read(r.c, b.data(), b.size()), 10);  // past the disk: zeros
    EXPECT_EQ(b, bytes(10, 0));
}

// A small image: 4 blocks of 64 KiB, map at 512, data at 1024; entries 0, free, zero, 1.
struct image {
    bytes b;
    image() : b(1024 + 2 * 65536) {
        uint8_t* h = b.data();
        store_le32(h + VDI_OFF_SIGNATURE, VDI_SIGNATURE);
        store_le32(h + VDI_OFF_VERSION, 0x00010001);
        store_le32(h + VDI_OFF_IMAGE_TYPE, VDI_TYPE_DYNAMIC);
        store_le32(h + VDI_OFF_SECTOR_SIZE, 512);
        store_le32(h + VDI_OFF_MAP, 512);
        store_le32(h + VDI_OFF_DATA, 1024);
        store_le64(h + VDI_OFF_DISK_SIZE, 4 * 65536);
        store_le32(h + VDI_OFF_BLOCK_SIZE, 65536);
        store_le32(h + VDI_OFF_BLOCKS, 4);
        store_le32(h + VDI_OFF_BLOCKS_ALLOCATED, 2);
        const uint32_t map[] = {0, VDI_BLOCK_FREE, VDI_BLOCK_ZERO, 1};
        for (int i = 0; i < 4; ++i)
            store_le32(h + 512 + 4 * i, map[i]);
        for (size_t i = 1024; i < b.size(); ++i)
            b[i] = static_cast<uint8_t>(i * 7 + 1);
    }
};

TEST(Vdi, HostileHeadersAreRefused) {
    struct hostile {
        const char* what;
        std::function<void(bytes&)> patch;
        const char* says = "";  // part of the message: the field named
    };
    auto u32 = [](size_t at, uint32_t v) {
        return [=](bytes& b) { store_le32(b.data() + at, v); };
    };
    const hostile cases[] = {
        {"511 bytes", [](bytes& b) { b.resize(511); }},
        {"signature", [](bytes& b) { b[VDI_OFF_SIGNATURE] ^= 1; }},
        {"version 2.0", [](bytes& b) { store_le32(b.data() + VDI_OFF_VERSION, 0x00020000); }},
        {"version 0.1", [](bytes& b) { store_le32(b.data() + VDI_OFF_VERSION, 0x00000001); }},
        {"block size 0", [](bytes& b) { store_le32(b.data() + VDI_OFF_BLOCK_SIZE, 0); }},
        {"too few blocks", [](bytes& b) { store_le32(b.data() + VDI_OFF_BLOCKS, 3); }},
        {"huge block count", [](bytes& b) { store_le32(b.data() + VDI_OFF_BLOCKS, 0xFFFFFFFF); }},
        {"map beyond the file", [](bytes& b) { store_le32(b.data() + VDI_OFF_MAP, 0xFFFFFF00); }},
        {"data beyond the file", [](bytes& b) { store_le32(b.data() + VDI_OFF_DATA, 0x7FFFFFFF); }},
        {"block extra data", [](bytes& b) { store_le32(b.data() + VDI_OFF_BLOCK_EXTRA, 512); }},
        {"disk size beyond int64",
         [](bytes& b) { store_le64(b.data() + VDI_OFF_DISK_SIZE, ~uint64_t{0}); }},
        // Fields that contradict each other or the file.
        {"disk size a block short",
         [](bytes& b) { store_le64(b.data() + VDI_OFF_DISK_SIZE, 3 * 65536); },
         "disk size 196608 needs 3 blocks"},
        {"differencing image", u32(VDI_OFF_IMAGE_TYPE, 4), "image type 4"},
        {"sector size 4096", u32(VDI_OFF_SECTOR_SIZE, 4096), "sector size 4096"},
        {"map offset unaligned", u32(VDI_OFF_MAP, 513), "block map offset 513"},
        {"map offset in the header", u32(VDI_OFF_MAP, 0), "block map offset 0"},
        {"data offset on the map", u32(VDI_OFF_DATA, 512), "data offset 512"},
        {"data offset unaligned", u32(VDI_OFF_DATA, 1025), "data offset 1025"},
        {"data offset a sector late", u32(VDI_OFF_DATA, 1536), "blocks end past the file"},
        {"more blocks allocated than mapped", u32(VDI_OFF_BLOCKS_ALLOCATED, 5),
         "5 blocks allocated of 4"},
        {"allocated blocks past the file", u32(VDI_OFF_BLOCKS_ALLOCATED, 3),
         "blocks end past the file"},
    };
    temp_dir td;
    for (const hostile& c : cases) {
        SCOPED_TRACE(c.what);
        image img;
        c.patch(img.b);
        write_file(td.file("h.vdi"), img.b);
        reader r(td.file("h.vdi"));
        EXPECT_EQ(r.c, nullptr);
        EXPECT_EQ(r.e.code, VERR_BAD_FILE_HEAD);
        EXPECT_THAT(errp_msg(&r.e), ::testing::HasSubstr(c.says));
    }
    image intact;
    write_file(td.file("i.vdi"), intact.b);
    reader good(td.file("i.vdi"));
    EXPECT_NE(good.c, nullptr) << errp_msg(&good.e);
    reader missing(td.file("none.vdi"));
    EXPECT_EQ(missing.c, nullptr);
    EXPECT_EQ(missing.e.code, VERR_FILE_NOT_FOUND);
}

// Free and zero entries read as zeros; a block whose data lies past the file's end (a
// damaged map or a cut file) is a damaged image at its offset, never zeros.
TEST(Vdi, ZeroEntriesDataPastTheEndAndAnUnreadableMapPage) {
    temp_dir td;
    image img;
    store_le32(img.b.data() + 512 + 12, 1000);  // block 3's data lies past the file's end
    write_file(td.file("z.vdi"), img.b);
    {
        reader r(td.file("z.vdi"));
        ASSERT_NE(r.c, nullptr) << errp_msg(&r.e);
        bytes all(4 * 65536);
        ASSERT_EQ(vdi_read(r.c, all.data(), 3 * 65536), 3 * 65536);
        EXPECT_TRUE(std::equal(all.begin(), all.begin() + 65536, img.b.begin() + 1024));
        EXPECT_EQ(bytes(all.begin() + 65536, all.begin() + 3 * 65536), bytes(2 * 65536, 0));
        EXPECT_EQ(vdi_read(r.c, all.data(), 100), -1);
        EXPECT_EQ(r.e.code, VERR_BAD_FILE_BODY);
        EXPECT_THAT(errp_msg(&r.e), ::testing::HasSubstr("z.vdi]: disk offset 196608: map entry "
                                                         "1000 of block 3 points at file offset"));
    }
    // Cut inside block 3's data, in an image whose header counts only the first block as
    // allocated (a writer killed before it stored the header): the open cannot tell, and
    // the bytes that are there are not passed off as the block.
    bytes cut = image().b;
    store_le32(cut.data() + VDI_OFF_BLOCKS_ALLOCATED, 1);
    cut.resize(cut.size() - 100);
    write_file(td.file("c.vdi"), cut);
    {
        reader r(td.file("c.vdi"));
        ASSERT_NE(r.c, nullptr) << errp_msg(&r.e);
        ASSERT_EQ(vdi_seek(r.c, 3 * 65536, 0), 3 * 65536);
        bytes b(65536);
        EXPECT_EQ(vdi_read(r.c, b.data(), b.size()), -1);
        EXPECT_EQ(r.e.code, VERR_BAD_FILE_BODY);
        EXPECT_THAT(errp_msg(&r.e), ::testing::HasSubstr("disk offset 196608"));
    }
    // The map shrinks under an open reader: the read fails instead of using the entries.
    write_file(td.file("t.vdi"), image().b);
    reader r(td.file("t.vdi"));
    ASSERT_NE(r.c, nullptr);
    ASSERT_EQ(truncate(td.file("t.vdi").c_str(), 520), 0);
    bytes b(16);
    EXPECT_EQ(vdi_read(r.c, b.data(), b.size()), -1);
    EXPECT_EQ(r.e.code, VERR_BAD_FILE_BODY);
}

// 8 GiB of 1 MiB blocks, only block 5000 allocated (data index 0): a position above
// 4 GiB maps to data offset + r without truncation, and only its map page is read.
TEST(Vdi, PositionsAbove4GiB) {
    constexpr uint32_t blocks = 8192;
    constexpr uint32_t data_off = 512 + blocks * 4;
    bytes b(data_off + kMiB);
    store_le32(b.data() + VDI_OFF_SIGNATURE, VDI_SIGNATURE);
    store_le32(b.data() + VDI_OFF_VERSION, 0x00010001);
    store_le32(b.data() + VDI_OFF_IMAGE_TYPE, VDI_TYPE_DYNAMIC);
    store_le32(b.data() + VDI_OFF_SECTOR_SIZE, 512);
    store_le32(b.data() + VDI_OFF_MAP, 512);
    store_le32(b.data() + VDI_OFF_DATA, data_off);
    store_le64(b.data() + VDI_OFF_DISK_SIZE, uint64_t{blocks} * kMiB);
    store_le32(b.data() + VDI_OFF_BLOCK_SIZE, kMiB);
    store_le32(b.data() + VDI_OFF_BLOCKS, blocks);
    store_le32(b.data() + VDI_OFF_BLOCKS_ALLOCATED, 1);
    for (uint32_t i = 0; i < blocks; ++i)
        store_le32(b.data() + 512 + 4 * i, i == 5000 ? 0 : VDI_BLOCK_FREE);
    for (uint32_t i = 0; i < kMiB; ++i)
        b[data_off + i] = static_cast<uint8_t>(i % 251 + 1);
    temp_dir td;
    write_file(td.file("big.vdi"), b);
    reader r(td.file("big.vdi"));
    ASSERT_NE(r.c, nullptr) << errp_msg(&r.e);
    const int64_t at = int64_t{5000} * kMiB + 10;
    ASSERT_EQ(vdi_seek(r.c, at, 0), at);
    uint8_t got[4];
    ASSERT_EQ(vdi_read(r.c, got, 4), 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(got[i], (10 + i) % 251 + 1);
    EXPECT_EQ(r.c->pageBitmap[0], 1u << 4);  // 5000 / 1024 = page 4, alone
}

struct device {
    errp e{};
    bd_dev* d = nullptr;
    device(const std::string& name, uint32_t flags) {
        bdrv_vdi_register();
        d = bd_open2s(name.c_str(), flags, nullptr, &e);
    }
    ~device() {
        if (d != nullptr)
            bd_close(d);
    }
};

TEST(BdrvVdi, ReadsThroughTheBlockLayerAndRefusesWrites) {
    if (sh("command -v qemu-img >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "qemu-img missing";
    temp_dir td;
    const bytes raw = raw_with_holes();
    write_file(td.file("d.raw"), raw);
    const std::string img = td.file("D.VDI");  // the ending in any case
    ASSERT_EQ(sh("qemu-img convert -f raw -O vdi '" + td.file("d.raw") + "' '" + img + "'"), 0);
    {
        device dev(img, OS_FILE_RDONLY | BD_OPEN_PROBE);
        ASSERT_NE(dev.d, nullptr) << errp_msg(&dev.e);
        EXPECT_STREQ(bd_dev_drv_name(dev.d), "vdi");
        EXPECT_EQ(bd_size(dev.d), int64_t(raw.size()));
        bd_dev_info info{};
        ASSERT_EQ(bd_get_dev_info(dev.d, &info), 0);
        EXPECT_STREQ(info.type_name, "vdi");
        EXPECT_EQ(info.size_type, BLOCK_SIZE_FIXED);
        bytes got(raw.size());
        EXPECT_EQ(bd_pread(dev.d, got.data(), uint32_t(got.size()), 0), int64_t(raw.size()));
        EXPECT_TRUE(got == raw);
        EXPECT_EQ(bd_pread(dev.d, got.data(), 512, int64_t(raw.size())), 0);
        EXPECT_EQ(bd_pread(dev.d, got.data(), 1024, int64_t(raw.size()) - 512), 512);
        // No write slot: the core refuses, naming the driver.
        EXPECT_EQ(bd_pwrite(dev.d, got.data(), 512, 0), -1);
        EXPECT_EQ(bd_last_errcode(dev.d), VERR_NOT_IMPLEMENTED);
        EXPECT_NE(std::string(bd_errstr(dev.d)).find("driver [vdi] has no write"),
                  std::string::npos);
        EXPECT_EQ(bd_ioctl(dev.d, BLOCK_SYNC, nullptr, 0), -1);
    }
    device w(img, OS_FILE_RDWR | BD_OPEN_PROBE);
    EXPECT_EQ(w.d, nullptr);
    EXPECT_STREQ(errp_msg(&w.e), "oflag=0x8004 Only read-only open files are supported");
}

#ifdef VZDD_BIN
TEST(BdrvVdi, VzddCopiesTheImageToTheRawDisk) {
    if (sh("command -v qemu-img >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "qemu-img missing";
    temp_dir td;
    write_file(td.file("d.raw"), raw_with_holes());
    for (const char* opt : {"", "-o static=on"}) {
        SCOPED_TRACE(opt);
        ASSERT_EQ(sh("qemu-img convert -f raw -O vdi " + std::string(opt) + " '" +
                     td.file("d.raw") + "' '" + td.file("d.vdi") + "'"),
                  0);
        EXPECT_EQ(sh(std::string(VZDD_BIN) + " if='" + td.file("d.vdi") + "' of='" +
                     td.file("out") + "' bs=256k status=none >/dev/null 2>&1"),
                  0);
        EXPECT_EQ(sh("cmp -s '" + td.file("out") + "' '" + td.file("d.raw") + "'"), 0);
    }
}
#endif

}  // namespace
