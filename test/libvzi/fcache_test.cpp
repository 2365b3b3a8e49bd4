// The write cache: the cache file byte for byte, merged reads checked with cmp against a
// copy of the source with the same writes, store-on-read limits, refusals, a big-endian
// cache made by a script, and failures of the source and of the file system that leave a
// cache which still reads right.
#include "libvzi/fcache.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "libpal/memory/mem_endian.h"
#include "libvzi/vzi.h"
#include "test_support.h"

namespace {

using bytes = std::vector<uint8_t>;
constexpr size_t MiB = 1048576;

bytes read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(f), {});
}

void write_file(const std::string& path, const bytes& b) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

bytes random_bytes(size_t n, uint32_t seed) {
    bytes b(n);
    std::mt19937 rng(seed);
    for (auto& x : b)
        x = static_cast<uint8_t>(rng());
    return b;
}

int sh(const std::string& cmd) {
    const int st = std::system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

constexpr os_file_flags kRW = OS_FILE_RDWR;

struct cached {
    errp err{};
    vzi* v = nullptr;
    cached(const std::string& name, os_file_flags flags = kRW) {
        v = vzi_open(name.c_str(), flags, nullptr, &err, name.c_str());
    }
    ~cached() {
        vzi_close(v);
    }
};

TEST(fcache, ten_mib_example_byte_for_byte) {
    temp_dir dir;
    const bytes src = random_bytes(10 * MiB, 1);
    write_file(dir.file("src.img"), src);
    const std::string cache = dir.file("c.cache");
    const bytes w = random_bytes(512, 2);
    {
        cached c(dir.file("src.img") + "?wcache=" + cache);
        ASSERT_NE(c.v, nullptr) << errp_msg(&c.err);
        EXPECT_EQ(vzi_size(c.v), 10 * MiB);
        EXPECT_EQ(vzi_sector_size(c.v), 512);
        ASSERT_EQ(vzi_pwrite(c.v, w.data(), 512, MiB + 512), 512);
    }
    const bytes f = read_file(cache);
    ASSERT_EQ(f.size(), 1048680u);
    EXPECT_EQ(memcmp(f.data(), "VZI1", 4), 0);
    EXPECT_EQ(load_le16(f.data() + 4), 1);
    EXPECT_EQ(load_le16(f.data() + 6), 0);
    EXPECT_EQ(load_le32(f.data() + 8), 512u);
    EXPECT_EQ(load_le32(f.data() + 12), 0x100000u);
    EXPECT_EQ(load_le64(f.data() + 16), 10 * MiB);
    for (size_t i = 0; i < 10; ++i)
        EXPECT_EQ(load_le64(f.data() + 24 + 8 * i), i == 1 ? 104u : 0u) << i;
    bytes expect(src.begin() + MiB, src.begin() + 2 * MiB);
    std::copy(w.begin(), w.end(), expect.begin() + 512);
    EXPECT_TRUE(std::equal(expect.begin(), expect.end(), f.begin() + 104));
    // The project beside the cache names the source and the cache by its base name.
    const bytes proj = read_file(dir.file("c.vzi"));
    EXPECT_EQ(std::string(proj.begin(), proj.end()),
              "[base]\ntype=cache_wfile\n\n[cache_wfile]\nraw_file=" + dir.file("src.img") +
                  "\ncache_file=c.cache\n");
    struct stat st {};
    ASSERT_EQ(stat(dir.file("c.vzi").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Reopened: block 1 merged, block 2 from the source, and reading stores nothing.
    cached c(dir.file("src.img") + "?wcache=" + cache);
    ASSERT_NE(c.v, nullptr) << errp_msg(&c.err);
    bytes got(MiB);
    ASSERT_EQ(vzi_pread(c.v, got.data(), MiB, MiB), static_cast<ssize_t>(MiB));
    EXPECT_EQ(got, expect);
    ASSERT_EQ(vzi_pread(c.v, got.data(), MiB, 2 * MiB), static_cast<ssize_t>(MiB));
    EXPECT_TRUE(std::equal(got.begin(), got.end(), src.begin() + 2 * MiB));
    EXPECT_EQ(read_file(cache).size(), 1048680u);
    EXPECT_EQ(read_file(dir.file("src.img")), src);
}

TEST(fcache, reads_merge_source_and_cache) {
    temp_dir dir;
    const size_t size = 3 * MiB + 4096;
    const bytes src = random_bytes(size, 3);
    write_file(dir.file("src.img"), src);
    bytes copy = src;
    const std::string name = dir.file("src.img") + "?wcache=" + dir.file("m.cache");
    std::mt19937 rng(4);
    {
        cached c(name);
        ASSERT_NE(c.v, nullptr) << errp_msg(&c.err);
        for (int i = 0; i < 40; ++i) {
            const size_t off = (rng() % (size / 512)) * 512;
            const size_t len = std::min<size_t>((1 + rng() % 600) * 512, size - off);
            const bytes w = random_bytes(len, static_cast<uint32_t>(rng()));
            ASSERT_EQ(vzi_pwrite(c.v, w.data(), len, off), static_cast<ssize_t>(len)) << off;
            std::copy(w.begin(), w.end(), copy.begin() + static_cast<long>(off));
        }
        // One sector in the short last block, so that its copy exists.
        const bytes w = random_bytes(512, 99);
        ASSERT_EQ(vzi_pwrite(c.v, w.data(), 512, size - 1024), 512);
        std::copy(w.begin(), w.end(), copy.begin() + static_cast<long>(size - 1024));
        ASSERT_EQ(vzi_sync(c.v), 0);
    }
    write_file(dir.file("copy.raw"), copy);
    cached c(name);
    ASSERT_NE(c.v, nullptr) << errp_msg(&c.err);
    bytes all(size);
    for (size_t off = 0; off < size; off += 3 * 512 * 1000) {
        const size_t n = std::min<size_t>(3 * 512 * 1000, size - off);
        ASSERT_EQ(vzi_pread(c.v, all.data() + off, n, off), static_cast<ssize_t>(n));
    }
    write_file(dir.file("merged.raw"), all);
    EXPECT_EQ(sh("cmp '" + dir.file("copy.raw") + "' '" + dir.file("merged.raw") + "'"), 0);
    EXPECT_EQ(read_file(dir.file("src.img")), src);
    // The last block's copy holds the source's 4096 bytes, then zeros.
    const bytes f = read_file(dir.file("m.cache"));
    const uint64_t e = load_le64(f.data() + 24 + 8 * 3);
    ASSERT_NE(e, 0u);
    ASSERT_GE(f.size(), e + MiB);
    EXPECT_TRUE(std::equal(f.begin() + static_cast<long>(e),
                           f.begin() + static_cast<long>(e + 4096), copy.begin() + 3 * MiB));
    EXPECT_TRUE(std::all_of(f.begin() + static_cast<long>(e + 4096),
                            f.begin() + static_cast<long>(e + MiB),
                            [](uint8_t b) { return b == 0; }));
}

TEST(fcache, store_on_read_limit) {
    temp_dir dir;
    write_file(dir.file("src.img"), random_bytes(4 * MiB, 5));
    const std::string cache = dir.file("r.cache");
    cached c(dir.file("src.img") + "?wcache=" + cache + "&wcache_read=1&wcache_max_size=2M");
    ASSERT_NE(c.v, nullptr) << errp_msg(&c.err);
    bytes buf(MiB);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(vzi_pread(c.v, buf.data(), MiB, i * MiB), static_cast<ssize_t>(MiB));
    ASSERT_EQ(vzi_sync(c.v), 0);
    const bytes f = read_file(cache);
    EXPECT_EQ(f.size(), 24 + 4 * 8 + 2 * MiB);
    EXPECT_NE(load_le64(f.data() + 24), 0u);
    EXPECT_NE(load_le64(f.data() + 32), 0u);
    EXPECT_EQ(load_le64(f.data() + 40), 0u);
}

TEST(fcache, refusals) {
    temp_dir dir;
    write_file(dir.file("src.img"), random_bytes(2 * MiB, 6));
    const std::string name = dir.file("src.img") + "?wcache=" + dir.file("x.cache");
    {
        cached c(name);
        ASSERT_NE(c.v, nullptr);
        bytes buf(512);
        EXPECT_EQ(vzi_pread(c.v, buf.data(), 512, 100), -1);
        EXPECT_EQ(c.err.code, VERR_PARAM);
        c.err = {};
        EXPECT_EQ(vzi_pwrite(c.v, buf.data(), 512, 100), -1);
        EXPECT_EQ(c.err.code, VERR_PARAM);
        EXPECT_EQ(vzi_pwrite(c.v, buf.data(), 512, 2 * MiB), -1);
        ASSERT_EQ(vzi_pwrite(c.v, buf.data(), 512, 0), 512);
    }
    // The source grew: the cache belongs to another source.
    {
        std::ofstream f(dir.file("src.img"), std::ios::binary | std::ios::app);
        f.write("more", 4);
    }
    cached grown(name);
    EXPECT_EQ(grown.v, nullptr);
    EXPECT_EQ(grown.err.code, VERR_VERSION);
    EXPECT_EQ(std::string(errp_msg(&grown.err)),
              "[" + dir.file("x.cache") + "] mismatch file_size");
}

// A source whose size is not a multiple of the sector size: its last part sector is
// read (from the source and from a cached copy); a part sector elsewhere is refused.
TEST(fcache, part_sector_at_the_end_of_the_source) {
    temp_dir dir;
    const bytes src = random_bytes(2 * MiB + 1000, 9);
    write_file(dir.file("src.img"), src);
    const std::string name = dir.file("src.img") + "?wcache=" + dir.file("p.cache");
    cached c(name);
    ASSERT_NE(c.v, nullptr) << errp_msg(&c.err);
    bytes buf(1000);
    ASSERT_EQ(vzi_pread(c.v, buf.data(), 1000, 2 * MiB), 1000) << errp_msg(&c.err);
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), src.begin() + 2 * MiB));
    EXPECT_EQ(vzi_pread(c.v, buf.data(), 1000, 0), -1);
    const bytes w(512, 0x5A);
    ASSERT_EQ(vzi_pwrite(c.v, w.data(), 512, 2 * MiB), 512);
    ASSERT_EQ(vzi_pread(c.v, buf.data(), 1000, 2 * MiB), 1000);
    EXPECT_TRUE(std::equal(w.begin(), w.end(), buf.begin()));
    EXPECT_TRUE(std::equal(buf.begin() + 512, buf.end(), src.begin() + 2 * MiB + 512));
}

// Hostile heads and tables are refused before any entry is used.
TEST(fcache, damaged_cache_file_is_refused) {
    temp_dir dir;
    write_file(dir.file("src.img"), random_bytes(2 * MiB, 7));
    const std::string cache = dir.file("d.cache");
    const std::string name = dir.file("src.img") + "?wcache=" + cache;
    {
        cached c(name);
        bytes w(512, 1);
        ASSERT_EQ(vzi_pwrite(c.v, w.data(), 512, 0), 512);
    }
    const bytes good = read_file(cache);
    struct patch {
        size_t off;
        int width;
        uint64_t value;
        int code;
    };
    const patch patches[] = {
        {0, 4, 0x58585858, VERR_BAD_MAGIC},       // magic
        {4, 2, 0, VERR_BAD_FILE_HEAD},            // major version 0
        {4, 2, 2, VERR_BAD_FILE_HEAD},            // major version 2
        {4, 2, 0xFFFF, VERR_BAD_FILE_HEAD},       // major version 0xFFFF
        {8, 4, 0, VERR_BAD_FILE_HEAD},            // sector size 0
        {8, 4, 1, VERR_BAD_FILE_HEAD},            // sector size 1
        {8, 4, 256, VERR_BAD_FILE_HEAD},          // below 512
        {8, 4, 8192, VERR_BAD_FILE_HEAD},         // above 4096
        {8, 4, 1000, VERR_BAD_FILE_HEAD},         // not a power of two
        {12, 4, 256, VERR_BAD_FILE_HEAD},         // block smaller than a sector
        {12, 4, 128u << 20, VERR_BAD_FILE_HEAD},  // block above 64 MiB
        {12, 4, 3, VERR_BAD_FILE_HEAD},           // not a power of two
        {24, 8, 8, VERR_BAD_FILE_HEAD},           // entry inside the head
        {24, 8, 40 + 512, VERR_BAD_FILE_HEAD},    // entry off a block boundary
        {32, 8, 40 + MiB, VERR_BAD_FILE_HEAD},    // entry past the file
    };
    for (const auto& p : patches) {
        bytes b = good;
        if (p.width == 2)
            store_le16(b.data() + p.off, static_cast<uint16_t>(p.value));
        else if (p.width == 4)
            store_le32(b.data() + p.off, static_cast<uint32_t>(p.value));
        else
            store_le64(b.data() + p.off, p.value);
        write_file(cache, b);
        cached c(name);
        EXPECT_EQ(c.v, nullptr) << p.off << " " << p.value;
        EXPECT_EQ(c.err.code, p.code) << p.off << " " << p.value;
        if (p.code == VERR_BAD_FILE_HEAD) {
            EXPECT_NE(std::string(errp_msg(&c.err)).find(cache), std::string::npos);
        }
    }
    // Any minor version reads, and so do the other sector sizes of devices.
    for (const auto& [off, value] : {std::pair<size_t, uint32_t>{6, 7}, {6, 0xFFFF}, {8, 4096}}) {
        bytes b = good;
        if (off == 6)
            store_le16(b.data() + off, static_cast<uint16_t>(value));
        else
            store_le32(b.data() + off, value);
        write_file(cache, b);
        cached c(name);
        EXPECT_NE(c.v, nullptr) << off << " " << value << ": " << errp_msg(&c.err);
    }
    write_file(cache, bytes(good.begin(), good.begin() + 30));
    cached c(name);
    EXPECT_EQ(c.err.code, VERR_BAD_FILE_HEAD);
    EXPECT_NE(std::string(errp_msg(&c.err)).find("invalid head_2"), std::string::npos);
}

// A project whose cache file was removed or emptied would read as its bare source: a
// reader is refused with the reason. A "wcache" name without a cache is a new project
// that reads the source, and a writer of the project starts its cache again.
TEST(fcache, project_without_its_cache_is_refused_for_reading) {
    temp_dir dir;
    const bytes src = random_bytes(2 * MiB, 8);
    write_file(dir.file("src.img"), src);
    const std::string cache = dir.file("p.cache");
    const std::string proj = dir.file("p.vzi");
    const bytes w(512, 0x5A);
    {
        cached c(dir.file("src.img") + "?wcache=" + cache);
        ASSERT_NE(c.v, nullptr) << errp_msg(&c.err);
        ASSERT_EQ(vzi_pwrite(c.v, w.data(), 512, MiB), 512);
    }
    ASSERT_TRUE(exists(proj));
    const bytes good = read_file(cache);
    struct lost {
        const char* what;
        bool remove;  // else emptied
        const char* name;
        const char* message;
        int code;
    };
    const std::string wform = dir.file("src.img") + "?wcache=" + cache;
    const lost cases[] = {
        {"removed, project", true, proj.c_str(), "is missing", VERR_FILE_NOT_FOUND},
        {"emptied, project", false, proj.c_str(), "is empty", VERR_BAD_FILE_HEAD},
        {"emptied, wcache name", false, wform.c_str(), "is empty", VERR_BAD_FILE_HEAD},
    };
    for (const lost& l : cases) {
        if (l.remove)
            std::remove(cache.c_str());
        else
            write_file(cache, {});
        cached c(l.name, OS_FILE_RDONLY);
        EXPECT_EQ(c.v, nullptr) << l.what;
        EXPECT_EQ(c.err.code, l.code) << l.what << ": " << errp_msg(&c.err);
        EXPECT_NE(std::string(errp_msg(&c.err)).find(l.message), std::string::npos)
            << l.what << ": " << errp_msg(&c.err);
        EXPECT_NE(std::string(errp_msg(&c.err)).find(cache), std::string::npos) << l.what;
        EXPECT_EQ(exists(cache), !l.remove) << l.what << ": the reader made a cache";
        write_file(cache, good);
    }
    // With its cache back, the project reads the write.
    {
        cached c(proj, OS_FILE_RDONLY);
        ASSERT_NE(c.v, nullptr) << errp_msg(&c.err);
        bytes got(512);
        ASSERT_EQ(vzi_pread(c.v, got.data(), 512, MiB), 512);
        EXPECT_EQ(got, w);
    }
    // A new "wcache" name reads the source and makes nothing.
    const std::string fresh = dir.file("new.cache");
    {
        cached c(dir.file("src.img") + "?wcache=" + fresh, OS_FILE_RDONLY);
        ASSERT_NE(c.v, nullptr) << errp_msg(&c.err);
        bytes got(MiB);
        ASSERT_EQ(vzi_pread(c.v, got.data(), MiB, 0), static_cast<ssize_t>(MiB));
        EXPECT_TRUE(std::equal(got.begin(), got.end(), src.begin()));
        EXPECT_FALSE(exists(fresh));
    }
    // A writer of the project whose cache is gone starts it again.
    std::remove(cache.c_str());
    {
        cached c(proj);
        ASSERT_NE(c.v, nullptr) << errp_msg(&c.err);
        ASSERT_EQ(vzi_pwrite(c.v, w.data(), 512, 0), 512);
    }
    EXPECT_TRUE(exists(cache));
    cached c(proj, OS_FILE_RDONLY);
    ASSERT_NE(c.v, nullptr) << errp_msg(&c.err);
}

TEST(fcache, big_endian_cache_from_script) {
    temp_dir dir;
    ASSERT_EQ(sh("python3 '" VZI_TEST_DIR "/make_vzi0_fixture.py' '" + dir.path() + "'"), 0);
    const bytes expected = read_file(dir.file("expected.raw"));
    const std::string name = dir.file("src.img") + "?wcache=" + dir.file("be.cache");
    {
        cached c(name);
        ASSERT_NE(c.v, nullptr) << errp_msg(&c.err);
        bytes all(expected.size());
        ASSERT_EQ(vzi_pread(c.v, all.data(), all.size(), 0), static_cast<ssize_t>(all.size()));
        EXPECT_EQ(all, expected);
        bytes w(512, 0xEE);
        ASSERT_EQ(vzi_pwrite(c.v, w.data(), 512, 9 * 4096), 512);
    }
    const bytes f = read_file(dir.file("be.cache"));
    const size_t count = (expected.size() + 4095) / 4096;
    const uint64_t e = load_be64(f.data() + 24 + 8 * 9);
    EXPECT_EQ(e, 24 + 8 * count + 2 * 4096);
    ASSERT_EQ(f.size(), e + 4096);
    EXPECT_EQ(f[e], 0xEE);
    EXPECT_EQ(f[e + 512], expected[9 * 4096 + 512]);
}

TEST(fcache, memory_mode_leaves_nothing) {
    temp_dir dir;
    const bytes src = random_bytes(2 * MiB, 8);
    write_file(dir.file("src.img"), src);
    const std::string name = dir.file("src.img") + "?wcache=memory";
    {
        cached c(name);
        ASSERT_NE(c.v, nullptr) << errp_msg(&c.err);
        bytes w(4096, 0x11), got(8192);
        ASSERT_EQ(vzi_pwrite(c.v, w.data(), w.size(), MiB - 2048), 4096);
        ASSERT_EQ(vzi_pread(c.v, got.data(), got.size(), MiB - 4096), 8192);
        bytes expect(src.begin() + MiB - 4096, src.begin() + MiB + 4096);
        std::fill(expect.begin() + 2048, expect.begin() + 6144, 0x11);
        EXPECT_EQ(got, expect);
        EXPECT_EQ(vzi_sync(c.v), 0);
    }
    EXPECT_FALSE(exists(dir.file("memory")));
    EXPECT_FALSE(exists(dir.file("memory.vzi")));
    cached c(name);
    bytes got(512);
    ASSERT_EQ(vzi_pread(c.v, got.data(), 512, MiB - 2048), 512);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), src.begin() + MiB - 2048));
}

TEST(fcache, default_name_under_vz_cache) {
    char buf[256];
    ASSERT_EQ(vzi_default_cache_name("123456789", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "%VZ_CACHE%/cbf43926.cache");

    temp_dir dir;
    write_file(dir.file("src.img"), random_bytes(MiB, 9));
    const std::string name = dir.file("src.img") + "?wcache=";
    unsetenv("VZ_CACHE");
    {
        cached c(name);
        EXPECT_EQ(c.v, nullptr);
        EXPECT_NE(std::string(errp_msg(&c.err)).find("VZ_CACHE"), std::string::npos);
    }
    {
        cached c(dir.file("src.img") + "?wcache=rel.cache");
        EXPECT_EQ(c.v, nullptr);
        EXPECT_NE(std::string(errp_msg(&c.err)).find("VZ_CACHE"), std::string::npos);
    }
    setenv("VZ_CACHE", dir.file("caches").c_str(), 1);
    {
        cached c(name);
        ASSERT_NE(c.v, nullptr) << errp_msg(&c.err);
        bytes w(512, 3);
        ASSERT_EQ(vzi_pwrite(c.v, w.data(), 512, 0), 512);
    }
    vzi_default_cache_name(name.c_str(), buf, sizeof buf);
    std::string file = buf;
    file.replace(0, strlen("%VZ_CACHE%"), dir.file("caches"));
    EXPECT_TRUE(exists(file)) << file;
    {
        cached c(dir.file("src.img") + "?wcache=rel.cache");
        ASSERT_NE(c.v, nullptr) << errp_msg(&c.err);
        bytes w(512, 3);
        ASSERT_EQ(vzi_pwrite(c.v, w.data(), 512, 0), 512);
    }
    EXPECT_TRUE(exists(dir.file("caches/rel.cache")));
    EXPECT_TRUE(exists(dir.file("caches/rel.vzi")));
    unsetenv("VZ_CACHE");
}

// A source named relative to the working directory is kept by its absolute path in the
// project, which reads relative names from its own directory.
TEST(fcache, project_keeps_a_relative_source_absolute) {
    temp_dir dir;
    write_file(dir.file("src.img"), random_bytes(MiB, 14));
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    {
        cached c("src.img?wcache=" + dir.file("caches/k.cache"));
        EXPECT_NE(c.v, nullptr) << errp_msg(&c.err);
    }
    ASSERT_EQ(chdir(cwd), 0);
    const bytes proj = read_file(dir.file("caches/k.vzi"));
    EXPECT_NE(std::string(proj.begin(), proj.end()).find("raw_file=" + dir.file("src.img") + "\n"),
              std::string::npos)
        << std::string(proj.begin(), proj.end());
    cached c(dir.file("caches/k.vzi"));
    EXPECT_NE(c.v, nullptr) << errp_msg(&c.err);
}

TEST(fcache, read_only_device_touches_nothing) {
    temp_dir dir;
    const bytes src = random_bytes(MiB, 10);
    write_file(dir.file("src.img"), src);
    const std::string cache = dir.file("ro.cache");
    cached c(dir.file("src.img") + "?wcache=" + cache + "&wcache_read=1", OS_FILE_RDONLY);
    ASSERT_NE(c.v, nullptr) << errp_msg(&c.err);
    bytes got(MiB);
    ASSERT_EQ(vzi_pread(c.v, got.data(), MiB, 0), static_cast<ssize_t>(MiB));
    EXPECT_EQ(got, src);
    EXPECT_EQ(vzi_sync(c.v), 0);
    EXPECT_EQ(vzi_pwrite(c.v, got.data(), 512, 0), -1);
    EXPECT_EQ(c.err.code, VERR_WRITE_PROTECT);
    EXPECT_FALSE(exists(cache));
}

// A source that fails reads on demand, over the built-in one.
struct failing_source {
    static inline const vzi_raw_ops* base = nullptr;
    static inline bool fail = false;
    static ssize_t pread(void* h, void* buf, size_t len, uint64_t off) {
        if (fail) {
            errno = EIO;
            return -1;
        }
        return base->pread(h, buf, len, off);
    }
    static void perror(void* h, errp* out) {
        if (fail)
            ERRP_SET(out, VERR_DEV_IO, "injected read error");
        else
            base->perror(h, out);
    }
};

TEST(fcache, source_read_error_leaves_no_entry) {
    temp_dir dir;
    const bytes src = random_bytes(3 * MiB, 11);
    write_file(dir.file("src.img"), src);
    failing_source::base = vzi_get_raw_ops();
    vzi_raw_ops ops = *failing_source::base;
    ops.pread = failing_source::pread;
    ops.perror = failing_source::perror;
    vzi_set_raw_ops(&ops);
    const std::string cache = dir.file("f.cache");
    const std::string name = dir.file("src.img") + "?wcache=" + cache;
    bytes w(512, 0x77);
    {
        cached c(name);
        ASSERT_NE(c.v, nullptr) << errp_msg(&c.err);
        ASSERT_EQ(vzi_pwrite(c.v, w.data(), 512, 0), 512);
        failing_source::fail = true;
        EXPECT_EQ(vzi_pwrite(c.v, w.data(), 512, MiB), -1);
        EXPECT_EQ(c.err.code, VERR_DEV_IO);
        bytes got(512);
        EXPECT_EQ(vzi_pread(c.v, got.data(), 512, 2 * MiB), -1);
        failing_source::fail = false;
    }
    vzi_set_raw_ops(nullptr);
    const bytes f = read_file(cache);
    EXPECT_EQ(f.size(), 24 + 3 * 8 + MiB);
    EXPECT_EQ(load_le64(f.data() + 32), 0u);
    cached c(name);
    ASSERT_NE(c.v, nullptr) << errp_msg(&c.err);
    bytes got(MiB);
    ASSERT_EQ(vzi_pread(c.v, got.data(), MiB, MiB), static_cast<ssize_t>(MiB));
    EXPECT_TRUE(std::equal(got.begin(), got.end(), src.begin() + MiB));
}

// A file system that fills up (a file-size limit stands in for it): the failed write
// reports "Disk is full." with the system's reason, and the cache still reads as source
// plus the writes that succeeded.
TEST(fcache, full_file_system_leaves_a_consistent_cache) {
    temp_dir dir;
    const bytes src = random_bytes(4 * MiB, 12);
    write_file(dir.file("src.img"), src);
    const std::string cache = dir.file("full.cache");
    const std::string name = dir.file("src.img") + "?wcache=" + cache;
    const bytes w = random_bytes(8192, 13);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = {MiB + MiB / 2, MiB + MiB / 2};
        setrlimit(RLIMIT_FSIZE, &rl);
        errp e{};
        vzi* v = vzi_open(name.c_str(), kRW, nullptr, &e, name.c_str());
        if (v == nullptr || vzi_pwrite(v, w.data(), 4096, 4096) != 4096)
            _exit(2);
        if (vzi_pwrite(v, w.data(), 8192, MiB - 4096) != -1 || e.code != VERR_DISK_FULL)
            _exit(3);
        // The text is the failed write's own reason, with the cache and the offset.
        if (strstr(errp_msg(&e), strerror(EFBIG)) == nullptr ||
            strstr(errp_msg(&e), cache.c_str()) == nullptr)
            _exit(4);
        vzi_close(v);
        _exit(0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st)) << st;
    ASSERT_EQ(WEXITSTATUS(st), 0);
    // The write reached block 0 before block 1 failed: block 0 holds its half.
    bytes expect = src;
    std::copy(w.begin(), w.begin() + 4096, expect.begin() + 4096);
    std::copy(w.begin(), w.begin() + 4096, expect.begin() + MiB - 4096);
    cached c(name);
    ASSERT_NE(c.v, nullptr) << errp_msg(&c.err);
    bytes all(src.size());
    ASSERT_EQ(vzi_pread(c.v, all.data(), all.size(), 0), static_cast<ssize_t>(all.size()));
    EXPECT_EQ(all, expect);
    EXPECT_EQ(read_file(cache).size(), 24 + 4 * 8 + MiB);
}

}  // namespace
