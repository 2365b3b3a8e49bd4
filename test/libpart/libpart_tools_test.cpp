// Tables written by independent tools (sfdisk, sgdisk, parted) and read back: the entries
// must be the ones the tools report (sfdisk --dump, parted unit s print). The "vol_idx"
// window is checked through the block layer and through the vzdd binary against dd.
#include <sys/wait.h>

#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "libblock/block.h"
#include "libpal/hash/crc.h"
#include "libpal/memory/mem_endian.h"
#include "libpal/os/os_file.h"
#include "part_test_util.h"

using namespace part_test;

namespace {

// Rows of "sfdisk --dump", without the extended containers (types 5, f, 85).
std::vector<row> sfdisk_rows(const std::string& dev) {
    std::vector<row> rows;
    const std::string dump = run("sfdisk --dump '" + dev + "' 2>/dev/null");
    static const std::regex line(
        R"re(start=\s*(\d+), size=\s*(\d+), type=([0-9A-Fa-f-]+)(.*name="([^"]*)")?)re");
    std::istringstream in(dump);
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        if (!std::regex_search(l, m, line))
            continue;
        const std::string type = m[3];
        if (type == "5" || type == "f" || type == "85")
            continue;
        rows.push_back({std::stoull(m[1]), std::stoull(m[2]), m[5]});
    }
    return rows;
}

// Rows of "parted -m unit s print": number, start, end, size.
std::vector<row> parted_rows(const std::string& img) {
    std::vector<row> rows;
    const std::string out = run("parted -s -m '" + img + "' unit s print 2>/dev/null");
    static const std::regex line(R"(^\d+:(\d+)s:\d+s:(\d+)s:)");
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        if (std::regex_search(l, m, line))
            rows.push_back({std::stoull(m[1]), std::stoull(m[2]), ""});
    }
    return rows;
}

void random_image(const std::string& path, int mib) {
    int rc = 0;
    run("dd if=/dev/urandom of='" + path + "' bs=1M count=" + std::to_string(mib) + " status=none",
        &rc);
    ASSERT_EQ(rc, 0);
}

// Three primaries and an extended partition holding two logical ones.
std::string mbr_fixture(const temp_dir& td) {
    const std::string img = td.file("mbr.img");
    random_image(img, 16);
    int rc = 0;
    run("printf 'label: dos\\nunit: sectors\\n"
        "start=2048, size=4096, type=83\\n"
        "start=6144, size=2048, type=7\\n"
        "start=8192, size=2048, type=b\\n"
        "start=10240, size=20480, type=5\\n"
        "start=12288, size=4096, type=83\\n"
        "start=18432, size=4096, type=82\\n' | sfdisk -q '" +
            img + "' >/dev/null 2>&1",
        &rc);
    EXPECT_EQ(rc, 0);
    return img;
}

TEST(LibpartTools, MbrWithLogicalsMatchesSfdisk) {
    if (!have("sfdisk"))
        GTEST_SKIP() << "sfdisk missing (scripts/deps.sh)";
    temp_dir td;
    const std::string img = mbr_fixture(td);
    const auto want = sfdisk_rows(img);
    ASSERT_EQ(want.size(), 5u);
    const listing l = list_of(img);
    ASSERT_EQ(l.rc, 0) << l.err;
    EXPECT_EQ(l.type, LIBPART_MBR);
    EXPECT_EQ(l.rows, want);
    ASSERT_EQ(l.rows.size(), 5u);
    EXPECT_EQ(l.rows[0].name, "Linux (EXT2fs/xiafs)");
    EXPECT_EQ(l.rows[1].name, "HPFS, NTFS");
    EXPECT_EQ(l.rows[2].name, "32-bit FAT");
    EXPECT_EQ(l.rows[4].name, "Linux Swap partition");
}

TEST(LibpartTools, GptFromSgdiskMatchesSfdiskWithNames) {
    if (!have("sgdisk") || !have("sfdisk"))
        GTEST_SKIP() << "sgdisk or sfdisk missing (scripts/deps.sh)";
    temp_dir td;
    const std::string img = td.file("gpt.img");
    make_sparse(img, 16 << 20);
    int rc = 0;
    run("sgdisk -o -n 1:2048:+1M -c 1:alpha -n 2:0:+2M -c 2:'beta \xc3\xa9' -t 2:8200 "
        "-n 3:0:+1M '" +
            img + "' >/dev/null 2>&1",
        &rc);
    ASSERT_EQ(rc, 0);
    const auto want = sfdisk_rows(img);
    ASSERT_EQ(want.size(), 3u);
    const listing l = list_of(img);
    ASSERT_EQ(l.rc, 0) << l.err;
    EXPECT_EQ(l.type, LIBPART_GPT);
    EXPECT_EQ(l.rows, want);
    ASSERT_EQ(l.rows.size(), 3u);
    EXPECT_EQ(l.rows[0].name, "alpha");
    EXPECT_EQ(l.rows[1].name, "beta \xc3\xa9");
}

// A GPT written for 4096-byte sectors (on a loop device that has them) read from the
// image file, whose sectors are 512 bytes: every start and size is 8 times larger.
TEST(LibpartTools, GptOf4096ByteSectorsReadAs512) {
    if (!have("sfdisk") || !have("losetup") || geteuid() != 0)
        GTEST_SKIP() << "needs root, losetup and sfdisk";
    temp_dir td;
    const std::string img = td.file("gpt4k.img");
    make_sparse(img, 32 << 20);
    int rc = 0;
    std::string loop = run("losetup -f --show -b 4096 '" + img + "' 2>/dev/null", &rc);
    if (rc != 0 || loop.empty())
        GTEST_SKIP() << "no loop device";
    loop.erase(loop.find_last_not_of('\n') + 1);
    run("printf 'label: gpt\\nstart=256, size=512, name=one\\nstart=1024, size=1024, name=two\\n'"
        " | sfdisk -q " +
            loop + " >/dev/null 2>&1",
        &rc);
    const auto dump = sfdisk_rows(loop);
    run("losetup -d " + loop);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(dump.size(), 2u);
    const listing l = list_of(img);
    ASSERT_EQ(l.rc, 0) << l.err;
    EXPECT_EQ(l.type, LIBPART_GPT);
    ASSERT_EQ(l.rows.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(l.rows[i].start, dump[i].start * 8);
        EXPECT_EQ(l.rows[i].size, dump[i].size * 8);
        EXPECT_EQ(l.rows[i].name, dump[i].name);
    }
}

struct parted_case {
    const char* label;
    const char* parts;  // mkpart arguments
    uint32_t type;
};

// Every partition parted reports is in the list with the same start and size (Apple
// maps also hold the map's own entry and free space; SGI headers the volume header).
TEST(LibpartTools, PartedLabelsMatchPartedPrint) {
    if (!have("parted"))
        GTEST_SKIP() << "parted missing (scripts/deps.sh)";
    const parted_case cases[] = {
        {"amiga", "mkpart p1 ext2 1MiB 5MiB mkpart p2 ext2 5MiB 12MiB", LIBPART_AMIGA},
        {"dvh", "mkpart primary ext2 4MiB 8MiB mkpart primary ext2 8MiB 12MiB", LIBPART_DVH},
        {"mac", "mkpart p1 ext2 1MiB 5MiB mkpart p2 ext2 5MiB 12MiB", LIBPART_APPLE},
        {"gpt", "mkpart p1 ext2 1MiB 5MiB mkpart p2 ext2 5MiB 12MiB", LIBPART_GPT},
        {"msdos", "mkpart primary ext2 1MiB 5MiB mkpart primary ext2 5MiB 12MiB", LIBPART_MBR},
    };
    temp_dir td;
    for (const parted_case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string img = td.file(std::string(c.label) + ".img");
        make_sparse(img, 32 << 20);
        int rc = 0;
        run(std::string("parted -s '") + img + "' mklabel " + c.label + " " + c.parts +
                " >/dev/null 2>&1",
            &rc);
        const auto want = parted_rows(img);
        ASSERT_GE(want.size(), 2u);
        const listing l = list_of(img);
        ASSERT_EQ(l.rc, 0) << l.err;
        EXPECT_EQ(l.type, c.type);
        for (const row& w : want) {
            // parted shows the SGI volume header that the reader lists only when its
            // record is set; the data partitions must all be there.
            if (c.type == LIBPART_DVH && w.start == 0)
                continue;
            EXPECT_NE(std::find(l.rows.begin(), l.rows.end(), w), l.rows.end()) << w;
        }
    }
}

TEST(LibpartTools, VolumeWindowOfALogicalPartition) {
    if (!have("sfdisk"))
        GTEST_SKIP() << "sfdisk missing";
    temp_dir td;
    const std::string img = mbr_fixture(td);
    libpart_register();
    char err[LIBPART_ERRBUF_SIZE] = "";
    libpart_volume v{};
    ASSERT_EQ(libpart_get_volume(img.c_str(), 5, &v, err), 0) << err;
    EXPECT_EQ(v.start, 18432 * 512);
    EXPECT_EQ(v.size, 4096 * 512);
    EXPECT_EQ(libpart_get_volume(img.c_str(), 6, &v, err), -1);
    EXPECT_STREQ(err, "vol_idx=6 valid values: 1-5");
    EXPECT_EQ(libpart_get_volume(img.c_str(), 0, &v, err), -1);
    EXPECT_STREQ(err, "vol_idx=0 valid values: 1-5");
}

// Through the block layer: a device opened with vol_idx reads its partition's bytes.
TEST(LibpartTools, OpenWithVolIdxReadsThePartition) {
    if (!have("sfdisk"))
        GTEST_SKIP() << "sfdisk missing";
    temp_dir td;
    const std::string img = mbr_fixture(td);
    libpart_register();
    errp e{};
    bd_dev* d = bd_open2s((img + "?vol_idx=4").c_str(), OS_FILE_RDONLY, nullptr, &e);
    ASSERT_NE(d, nullptr) << errp_msg(&e);
    EXPECT_EQ(bd_size(d), 4096 * 512);
    bytes got(4096 * 512), want(4096 * 512);
    EXPECT_EQ(bd_pread(d, got.data(), static_cast<uint32_t>(got.size()), 0), int64_t(got.size()));
    bd_close(d);
    std::ifstream f(img, std::ios::binary);
    f.seekg(12288 * 512);
    f.read(reinterpret_cast<char*>(want.data()), static_cast<std::streamsize>(want.size()));
    EXPECT_TRUE(got == want);
    e = {};
    EXPECT_EQ(bd_open2s((img + "?vol_idx=9").c_str(), OS_FILE_RDONLY, nullptr, &e), nullptr);
    EXPECT_STREQ(errp_msg(&e), "vol_idx=9 valid values: 1-5");
}

#ifdef VZDD_BIN
// The binary: vzdd if=img?vol_idx=N equals dd skip=start count=size of the same image.
TEST(LibpartTools, VzddVolIdxEqualsDdOfTheRange) {
    if (!have("sfdisk"))
        GTEST_SKIP() << "sfdisk missing";
    temp_dir td;
    const std::string img = mbr_fixture(td);
    const auto rows = sfdisk_rows(img);
    ASSERT_EQ(rows.size(), 5u);
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i + 1);
        const std::string out = td.file("vol" + std::to_string(i + 1));
        const std::string ref = out + ".dd";
        int rc = 0;
        run(std::string(VZDD_BIN) + " 'if=" + img + "?vol_idx=" + std::to_string(i + 1) + "' of='" +
                out + "' bs=64k status=none >/dev/null 2>&1",
            &rc);
        EXPECT_EQ(rc, 0);
        run("dd if='" + img + "' of='" + ref + "' skip=" + std::to_string(rows[i].start) +
                " count=" + std::to_string(rows[i].size) + " status=none",
            &rc);
        ASSERT_EQ(rc, 0);
        run("cmp -s '" + out + "' '" + ref + "'", &rc);
        EXPECT_EQ(rc, 0);
    }
}

// Entries that are no partitions, made by patching one entry of a table that sfdisk or
// sgdisk wrote (a GPT's primary header then gets its CRC-32s anew, as a tool that wrote
// such an entry would give it): selecting such an entry fails the open (exit 2) with a
// message, and every other partition keeps its number and reads as sfdisk places it in
// the table before the damage. The numeric options that select nothing sensible fail the
// same way.
struct damaged_table_case {
    const char* what;
    bool gpt;
    // Patches the image file (the entry array of sgdisk's GPT starts at byte 1024).
    std::function<void(std::fstream&)> damage;
    int bad_idx;          // the damaged entry's number
    const char* message;  // in vzdd's error output
};

void put_le(std::fstream& f, std::streamoff off, uint64_t v, int width) {
    f.seekp(off);
    for (int i = 0; i < width; ++i)
        f.put(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint32_t get_le32(std::fstream& f, std::streamoff off) {
    unsigned char b[4] = {};
    f.seekg(off);
    f.read(reinterpret_cast<char*>(b), 4);
    return load_le32(b);
}

// The CRC-32s of sgdisk's primary GPT (header at byte 512, array at 1024) made anew.
void gpt_reseal(std::fstream& f) {
    const uint32_t len = get_le32(f, 512 + 80) * get_le32(f, 512 + 84);
    std::vector<char> a(len);
    f.seekg(1024);
    f.read(a.data(), len);
    put_le(f, 512 + 88, hash_crc32(a.data(), len, 0), 4);
    put_le(f, 512 + 16, 0, 4);
    char h[92];
    f.seekg(512);
    f.read(h, sizeof h);
    put_le(f, 512 + 16, hash_crc32(h, sizeof h, 0), 4);
    f.flush();
}

// The exit status of a vzdd run and its error output.
int vzdd_run(const std::string& args, std::string* err) {
    int rc = 0;
    *err = run(std::string(VZDD_BIN) + " " + args + " status=none 2>&1 >/dev/null", &rc);
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

TEST(LibpartTools, DamagedEntriesKeepTheirPlaces) {
    if (!have("sfdisk") || !have("sgdisk"))
        GTEST_SKIP() << "sfdisk or sgdisk missing";
    const damaged_table_case cases[] = {
        {"DOS entry of size 0", false, [](std::fstream& f) { put_le(f, 446 + 16 + 12, 0, 4); }, 2,
         "it has no sectors"},
        {"DOS size past the disk", false,
         [](std::fstream& f) { put_le(f, 446 + 16 + 12, 0xFFFFFFFFu, 4); }, 2,
         "past the end of the device"},
        {"GPT first sector past the last", true,
         [](std::fstream& f) {
             put_le(f, 1024 + 128 + 32, 1u << 20, 8);
             gpt_reseal(f);
         },
         2, "lies past its last"},
        {"GPT last sector past the disk", true,
         [](std::fstream& f) {
             put_le(f, 1024 + 128 + 40, 1u << 30, 8);
             gpt_reseal(f);
         },
         2, "past the end of the device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir td;
        const std::string img = td.file("t.img");
        random_image(img, 8);
        int rc = 0;
        if (c.gpt)
            run("sgdisk -o -n 1:2048:+1M -n 2:0:+1M -n 3:0:+1M '" + img + "' >/dev/null 2>&1", &rc);
        else
            run("printf 'label: dos\\nunit: sectors\\nstart=2048, size=2048, type=83\\n"
                "start=4096, size=2048, type=83\\nstart=6144, size=2048, type=7\\n' | "
                "sfdisk -q '" +
                    img + "' >/dev/null 2>&1",
                &rc);
        ASSERT_EQ(rc, 0);
        const auto want = sfdisk_rows(img);  // sfdisk's view before the damage
        ASSERT_EQ(want.size(), 3u);
        {
            std::fstream f(img, std::ios::in | std::ios::out | std::ios::binary);
            c.damage(f);
        }
        for (int idx = 1; idx <= 3; ++idx) {
            SCOPED_TRACE(idx);
            const std::string out = td.file("vol" + std::to_string(idx));
            std::string err;
            const int st = vzdd_run(
                "'if=" + img + "?vol_idx=" + std::to_string(idx) + "' of='" + out + "'", &err);
            if (idx == c.bad_idx) {
                EXPECT_EQ(st, 2) << err;
                EXPECT_NE(err.find("vol_idx=" + std::to_string(idx)), std::string::npos) << err;
                EXPECT_NE(err.find(c.message), std::string::npos) << err;
                continue;
            }
            ASSERT_EQ(st, 0) << err;
            const row& w = want[static_cast<size_t>(idx - 1)];
            run("dd if='" + img + "' of='" + out + ".dd' skip=" + std::to_string(w.start) +
                    " count=" + std::to_string(w.size) + " status=none",
                &rc);
            ASSERT_EQ(rc, 0);
            run("cmp -s '" + out + "' '" + out + ".dd'", &rc);
            EXPECT_EQ(rc, 0);
        }
    }
}

TEST(LibpartTools, NumericOptionsOutOfRangeFailTheOpen) {
    temp_dir td;
    const std::string img = td.file("plain.img");
    random_image(img, 1);
    const struct {
        const char* query;
        const char* key;
    } cases[] = {
        {"vol_idx=99999999999999999999", "vol_idx"},
        {"vol_idx=-1", "vol_idx"},
        {"vol_idx=1x", "vol_idx"},
        {"sector_size=0", "sector_size"},
        {"sector_size=4294967296", "sector_size"},
        {"sector_size=3", "sector_size"},
        {"sector_off=18446744073709551616", "sector_off"},
        {"read_timeout=soon", "read_timeout"},
        {"flags=-1", "flags=-1 (word [1] is not one of rw, readonly, direct, vss, sync)"},
        {"wcache=memory&wcache_max_size=-1", "wcache_max_size=-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        std::string err;
        EXPECT_EQ(vzdd_run("'if=" + img + "?" + c.query + "' of='" + td.file("o") + "'", &err), 2)
            << err;
        EXPECT_NE(err.find(std::string("Invalid parameter: ") + c.key), std::string::npos) << err;
    }
    // In range they still work: the whole file, and a sector size the driver settles.
    std::string err;
    EXPECT_EQ(
        vzdd_run("'if=" + img + "?vol_idx=1&sector_size=1000' of='" + td.file("o") + "'", &err), 0)
        << err;
    int rc = 0;
    run("cmp -s '" + img + "' '" + td.file("o") + "'", &rc);
    EXPECT_EQ(rc, 0);
}
#endif

}  // namespace
