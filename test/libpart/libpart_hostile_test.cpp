// Hand-made tables, sound and hostile, as small image files: each read must end quickly
// with the entries read so far, the whole-disk entry or its failure code, never past a
// buffer. One table of cases; each case builds its image from a few patched fields.
#include <functional>

#include "libpal/memory/mem_endian.h"
#include "part_test_util.h"

using namespace part_test;

namespace {

constexpr uint32_t kSec = 512;

void mbr_entry(bytes& b, uint64_t table_sector, int i, uint8_t boot, uint8_t type, uint32_t start,
               uint32_t count) {
    uint8_t* p = b.data() + table_sector * kSec + 446 + 16 * i;
    p[0] = boot;
    p[4] = type;
    store_le32(p + 8, start);
    store_le32(p + 12, count);
    b[table_sector * kSec + 510] = 0x55;
    b[table_sector * kSec + 511] = 0xAA;
}

// Protective MBR and a GPT header at sector 1 whose array is at sector 2.
void gpt_head(bytes& b, uint32_t count, uint32_t esize) {
    mbr_entry(b, 0, 0, 0, 0xEE, 1, uint32_t(b.size() / kSec - 1));
    uint8_t* h = b.data() + kSec;
    std::memcpy(h, "EFI PART", 8);
    store_le64(h + 72, 2);
    store_le32(h + 80, count);
    store_le32(h + 84, esize);
}

void gpt_entry(bytes& b, uint64_t off, uint64_t first, uint64_t last, const char* name) {
    uint8_t* e = b.data() + off;
    e[0] = 0xAF;  // any non-zero type
    store_le64(e + 32, first);
    store_le64(e + 40, last);
    for (size_t i = 0; name[i] != '\0' && i < 36; ++i)
        store_le16(e + 56 + 2 * i, static_cast<uint8_t>(name[i]));
}

// A block of 128 big-endian words summing to 0, the sum fixed in word `fix`.
void be_checksum(uint8_t* blk, int fix) {
    store_be32(blk + 4 * fix, 0);
    uint32_t sum = 0;
    for (int i = 0; i < 128; ++i)
        sum += load_be32(blk + 4 * i);
    store_be32(blk + 4 * fix, 0u - sum);
}

void amiga_rdsk(bytes& b, uint32_t first_part) {
    uint8_t* r = b.data();
    std::memcpy(r, "RDSK", 4);
    store_be32(r + 4, 128);
    store_be32(r + 28, first_part);
    be_checksum(r, 2);
}

void amiga_part(bytes& b, uint32_t blk, uint32_t next, uint32_t low, uint32_t high) {
    uint8_t* p = b.data() + uint64_t{blk} * kSec;
    std::memcpy(p, "PART", 4);
    store_be32(p + 4, 128);
    store_be32(p + 16, next);
    store_be32(p + 140, 2);   // surfaces
    store_be32(p + 148, 16);  // blocks per track
    store_be32(p + 164, low);
    store_be32(p + 168, high);
    be_checksum(p, 2);
}

void apple_map(bytes& b, uint32_t n, uint32_t entries, uint32_t start, uint32_t count,
               const char* name) {
    uint8_t* p = b.data() + uint64_t{n} * kSec;
    store_be16(p, 0x504D);
    store_be32(p + 4, entries);
    store_be32(p + 8, start);
    store_be32(p + 12, count);
    std::strcpy(reinterpret_cast<char*>(p + 16), name);
}

struct hostile_case {
    const char* what;
    size_t size;                        // image bytes
    std::function<void(bytes&)> build;  // patches the zeroed image
    int rc;                             // libpart_get's result
    uint32_t type;                      // table type
    std::vector<row> rows;              // expected entries
    const char* log;                    // a line the read logs, or ""
};

const std::vector<hostile_case>& cases() {
    static const std::vector<hostile_case> c = {
        {"blank device", 1 << 20, [](bytes&) {}, 0, LIBPART_VOLUME, {{0, 2048, ""}}, ""},
        {"boot indicator 0x81",
         1 << 20,
         [](bytes& b) { mbr_entry(b, 0, 0, 0x81, 0x83, 100, 10); },
         0,
         LIBPART_VOLUME,
         {{0, 2048, ""}},
         ""},
        {"boot indicator of entry 4 not examined",
         1 << 20,
         [](bytes& b) {
             mbr_entry(b, 0, 0, 0x80, 0x83, 100, 10);
             mbr_entry(b, 0, 3, 0x7F, 0x07, 200, 20);
         },
         0,
         LIBPART_MBR,
         {{100, 10, ""}, {200, 20, ""}},
         ""},
        {"self-linking extended table",
         1 << 20,
         [](bytes& b) {
             mbr_entry(b, 0, 0, 0, 0x83, 100, 10);
             mbr_entry(b, 0, 1, 0, 0x05, 200, 1000);
             mbr_entry(b, 200, 0, 0, 0x83, 10, 5);
             mbr_entry(b, 200, 1, 0, 0x05, 0, 100);  // links to itself
         },
         0,
         LIBPART_MBR,
         {{100, 10, ""}, {210, 5, ""}},
         "enter circular read exit"},
        {"two extended tables linking each other",
         1 << 20,
         [](bytes& b) {
             mbr_entry(b, 0, 0, 0, 0x05, 200, 1000);
             mbr_entry(b, 200, 0, 0, 0x83, 10, 5);
             mbr_entry(b, 200, 1, 0, 0x05, 100, 100);  // to 300
             mbr_entry(b, 300, 0, 0, 0x83, 10, 5);
             mbr_entry(b, 300, 1, 0, 0x05, 0, 100);  // back to 200
         },
         0,
         LIBPART_MBR,
         {},
         "too much nesting exit"},
        {"extended link beyond the device",
         1 << 20,
         [](bytes& b) {
             mbr_entry(b, 0, 0, 0, 0x83, 100, 10);
             mbr_entry(b, 0, 1, 0, 0x0F, 0xF0000000u, 1000);
         },
         0,
         LIBPART_MBR,
         {{100, 10, ""}},
         "read len"},
        {"GPT entry size 0",
         1 << 20,
         [](bytes& b) {
             gpt_head(b, 128, 0);
             gpt_entry(b, 1024, 34, 99, "x");
         },
         0,
         LIBPART_VOLUME,
         {{0, 2048, ""}},
         "entry size 0 refused"},
        {"GPT entry size not a multiple of 8",
         1 << 20,
         [](bytes& b) { gpt_head(b, 128, 130); },
         0,
         LIBPART_VOLUME,
         {{0, 2048, ""}},
         ""},
        {"GPT huge entry count",
         1 << 20,
         [](bytes& b) {
             gpt_head(b, 0xFFFFFFFFu, 128);
             gpt_entry(b, 1024, 34, 99, "only");
         },
         0,
         LIBPART_GPT,
         {{34, 66, "only"}},
         "fit on the device"},
        {"GPT last below first, and an entry straddling sectors",
         1 << 20,
         [](bytes& b) {
             gpt_head(b, 4, 200);
             gpt_entry(b, 1024, 100, 50, "bad");
             gpt_entry(b, 1024 + 200, 34, 99, "a");
             gpt_entry(b, 1024 + 400, 100, 199, "straddles");
         },
         0,
         LIBPART_GPT,
         {{100, 0, "bad", true}, {34, 66, "a"}, {100, 100, "straddles"}},
         "refused"},
        {"DOS entry without sectors keeps its place",
         1 << 20,
         [](bytes& b) {
             mbr_entry(b, 0, 0, 0, 0x83, 100, 0);
             mbr_entry(b, 0, 1, 0, 0x83, 200, 10);
         },
         0,
         LIBPART_MBR,
         {{100, 0, "", true}, {200, 10, ""}},
         "it has no sectors"},
        {"DOS entry past the device keeps its place",
         1 << 20,
         [](bytes& b) {
             mbr_entry(b, 0, 0, 0, 0x83, 100, 0xFFFFFFFFu);
             mbr_entry(b, 0, 1, 0, 0x83, 200, 1848);  // up to the last sector of the device
         },
         0,
         LIBPART_MBR,
         {{100, 0xFFFFFFFFu, "", true}, {200, 1848, ""}},
         "past the end of the device (2048 sectors)"},
        {"GPT entry past the device keeps its place",
         1 << 20,
         [](bytes& b) {
             gpt_head(b, 2, 128);
             gpt_entry(b, 1024, 34, 2048, "over");
             gpt_entry(b, 1024 + 128, 100, 2047, "fits");
         },
         0,
         LIBPART_GPT,
         {{34, 2015, "over", true}, {100, 1948, "fits"}},
         "sectors 34-2048 lie past the end of the device"},
        {"GPT array beyond the device",
         1 << 20,
         [](bytes& b) {
             gpt_head(b, 128, 128);
             store_le64(b.data() + kSec + 72, uint64_t{1} << 62);
         },
         0,
         LIBPART_VOLUME,
         {{0, 2048, ""}},
         "beyond the device"},
        {"Amiga chain looping on itself",
         1 << 20,
         [](bytes& b) {
             amiga_rdsk(b, 1);
             amiga_part(b, 1, 2, 2, 3);
             amiga_part(b, 2, 1, 4, 4);  // back to block 1
         },
         0,
         LIBPART_AMIGA,
         {{64, 64, ""}, {128, 32, ""}},
         "chain loops"},
        {"Amiga without partitions",
         1 << 20,
         [](bytes& b) { amiga_rdsk(b, 0xFFFFFFFFu); },
         0,
         LIBPART_VOLUME,
         {{0, 2048, ""}},
         ""},
        {"Amiga high cylinder below low",
         1 << 20,
         [](bytes& b) {
             amiga_rdsk(b, 1);
             amiga_part(b, 1, 0xFFFFFFFFu, 5, 4);
         },
         0,
         LIBPART_VOLUME,
         {{0, 2048, ""}},
         "below low"},
        {"Apple map with a broken third entry",
         1 << 20,
         [](bytes& b) {
             store_be16(b.data(), 0x4552);
             store_be16(b.data() + 2, 512);
             apple_map(b, 1, 4, 1, 63, "Apple");
             apple_map(b, 2, 4, 100, 50, "data");
             apple_map(b, 4, 4, 300, 50, "never");
         },
         0,
         LIBPART_APPLE,
         {{1, 63, "Apple"}, {100, 50, "data"}},
         ""},
        {"Apple block size 0",
         1 << 20,
         [](bytes& b) { store_be16(b.data(), 0x4552); },
         0,
         LIBPART_VOLUME,
         {{0, 2048, ""}},
         "block size 0"},
        {"Apple map announcing 2^32-1 entries",
         1 << 20,
         [](bytes& b) {
             store_be16(b.data(), 0x4552);
             store_be16(b.data() + 2, 512);
             for (uint32_t n = 1; n < 2048; ++n)
                 apple_map(b, n, 0xFFFFFFFFu, n, 1, "p");
         },
         0,
         LIBPART_APPLE,
         {},
         "beyond the device"},
        {"SGI volume header",
         1 << 20,
         [](bytes& b) {
             store_be32(b.data(), 0x0BE5A941);
             store_be32(b.data() + 312, 100);  // record 0: 100 blocks at 50
             store_be32(b.data() + 316, 50);
             store_be32(b.data() + 312 + 120, 2048);  // record 10: the whole volume
             be_checksum(b.data(), 126);
         },
         0,
         LIBPART_DVH,
         {{50, 100, ""}},
         ""},
        {"SGI volume header with a bad sum",
         1 << 20,
         [](bytes& b) {
             store_be32(b.data(), 0x0BE5A941);
             store_be32(b.data() + 312, 100);
         },
         0,
         LIBPART_VOLUME,
         {{0, 2048, ""}},
         ""},
        {"device smaller than a sector", 100, [](bytes&) {}, -1, 0, {}, ""},
    };
    return c;
}

TEST(LibpartHostile, CaseTable) {
    temp_dir td;
    for (const hostile_case& c : cases()) {
        SCOPED_TRACE(c.what);
        bytes b(c.size);
        c.build(b);
        const std::string img = td.file("t.img");
        write_file(img, b);
        log_capture cap;
        const listing l = list_of(img);
        EXPECT_EQ(l.rc, c.rc) << l.err;
        EXPECT_EQ(l.type, c.type);
        if (!c.rows.empty() || c.rc != 0) {
            EXPECT_EQ(l.rows, c.rows);
        }
        for (size_t i = 0; i < c.rows.size() && i < l.rows.size(); ++i) {
            if (!c.rows[i].name.empty()) {
                EXPECT_EQ(l.rows[i].name, c.rows[i].name);
            }
        }
        if (c.log[0] != '\0') {
            EXPECT_TRUE(cap.contains(c.log)) << cap.text();
        }
    }
}

TEST(LibpartHostile, LoopingChainsStayBounded) {
    temp_dir td;
    for (const hostile_case& c : cases()) {
        if (std::string(c.what) == "two extended tables linking each other") {
            bytes b(c.size);
            c.build(b);
            write_file(td.file("t.img"), b);
            const listing l = list_of(td.file("t.img"));
            EXPECT_EQ(l.rc, 0);
            EXPECT_EQ(l.rows.size(), 127u);  // one logical per table behind the boot record
        }
        if (std::string(c.what) == "Apple map announcing 2^32-1 entries") {
            bytes b(c.size);
            c.build(b);
            write_file(td.file("t.img"), b);
            const listing l = list_of(td.file("t.img"));
            EXPECT_EQ(l.rows.size(), 2047u);  // entries 1 .. 2047 lie inside 1 MiB
        }
    }
}

TEST(LibpartHostile, FailuresAndNames) {
    temp_dir td;
    write_file(td.file("small"), bytes(100));
    listing l = list_of(td.file("small"));
    EXPECT_EQ(l.rc, -1);
    EXPECT_EQ(l.err, "invalid image file size");
    l = list_of(td.file("missing"));
    EXPECT_EQ(l.rc, -1);
    EXPECT_FALSE(l.err.empty());
    write_file(td.file("blank"), bytes(1 << 20));
    libpart_register();
    char err[LIBPART_ERRBUF_SIZE] = "";
    libpart_volume v{};
    EXPECT_EQ(libpart_get_volume(td.file("blank").c_str(), 1, &v, err), 0);
    EXPECT_EQ(v.start, 0);
    EXPECT_EQ(v.size, 1 << 20);
    EXPECT_EQ(libpart_get_volume(td.file("blank").c_str(), 2, &v, err), -1);
    EXPECT_STREQ(err, "vol_idx=2 valid values: 1-1");
    l = list_of(td.file("blank"));
    ASSERT_EQ(l.rows.size(), 1u);
    EXPECT_EQ(l.rows[0].name, "disk or volume");

    EXPECT_STREQ(libpart_type_str(0), "volume");
    EXPECT_STREQ(libpart_type_str(2), "GPT");
    EXPECT_STREQ(libpart_type_str(5), "DVH");
    EXPECT_STREQ(libpart_type_str(6), "UNKOWN");
    EXPECT_STREQ(libpart_type_name(0x83), "Linux (EXT2fs/xiafs)");
    EXPECT_STREQ(libpart_type_name(0xFF), "Xenix bad-block table");
    EXPECT_STREQ(libpart_type_name(0x0D), "unknown type or empty");
}

}  // namespace
