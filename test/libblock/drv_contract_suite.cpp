// Every registered driver through one table, each row checked against the written
// contract of the slot it reaches (block.h): reads at 0, inside, across and at the end,
// through a buffer smaller than a stored block (guard bytes behind the length must stay),
// the gathered whole, packed reads where the driver has them, whole and odd-length
// writes, the end-of-run code and the close. The fixtures come from independent tools
// (qemu-img) or the system's own writers, and the remote disk is the test server in this
// process and the URL driver's peer the HTTP range server of its own tests. Its own
// executable: it registers every driver, which the block layer's other
// tests must not see.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "libblock/block.h"
#include "libcurl_drv/bdrv_curl.h"
#include "libimg/bdrv_smif.h"
#include "libpal/os/os_file.h"
#include "libvdi/bdrv_vdi.h"
#include "libvzi/bdrv_vzi.h"
#include "libvzsd/sd_file.h"
#include "libvzsd_drv/bdrv_vzsd.h"
#include "libvzz/bdrv_vzz.h"
#include "test_support.h"
#include "vmdk_writer/bdrv_vmdk2.h"
#include "vzsd_server.h"

namespace {

using bytes = std::vector<unsigned char>;

constexpr uint32_t kIn = OS_FILE_RDONLY | BD_OPEN_PROBE;
constexpr uint32_t kOut = OS_FILE_RDWR | OS_FILE_CREAT | OS_FILE_TRUNC | BD_OPEN_PROBE;
constexpr size_t kSize = (1 << 20) + 1000;  // not a whole number of sectors
constexpr uint32_t kBlock = 65536;          // the stored block of the vzz fixture
constexpr unsigned char kGuard = 0xEE;

int sh(const std::string& cmd) {
    const int r = std::system(("{ " + cmd + "\n} >/dev/null 2>&1").c_str());
    return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

bytes random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    bytes b(n);
    for (auto& c : b)
        c = static_cast<unsigned char>(rng());
    return b;
}

void write_file(const std::string& path, const bytes& b) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

bytes read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// What a failure promises: -1, a code in the record, and a class from the table.
void expect_failure(bd_dev* d, int64_t r, const std::string& row) {
    EXPECT_EQ(r, -1) << row;
    EXPECT_LT(bd_last_errcode(d), 0) << row;
    EXPECT_NE(bd_err_class(bd_last_errcode(d)), BD_XC_DONE) << row;
}

// The shared peers and fixtures of one run.
struct env {
    temp_dir dir;
    std::unique_ptr<vzsd_server> srv;
    pid_t http_pid = -1;  // range_server.py
    int http_port = 0;
    bytes data = random_bytes(kSize, 7);

    std::string remote(const std::string& file) const {
        return "vzp://127.0.0.1:" + std::to_string(srv->port()) + "/" + file;
    }
    // The HTTP peer over dir/www; its port, 0 when it did not start.
    void start_http() {
        const std::string port_file = dir.file("http.port");
        std::vector<std::string> args = {"python3", CURL_RANGE_SERVER, dir.file("www"), port_file,
                                         dir.file("http.log")};
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        const std::string out = dir.file("http.out");
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        if (posix_spawnp(&http_pid, "python3", &fa, nullptr, argv.data(), environ) != 0)
            http_pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        for (int i = 0; http_pid > 0 && i < 200 && http_port == 0; ++i) {
            const bytes p = read_file(port_file);
            if (!p.empty())  // the file appears whole (renamed into place)
                http_port = std::stoi(std::string(p.begin(), p.end()));
            else
                usleep(50 * 1000);
        }
    }
    void stop_http() {
        if (http_pid > 0) {
            kill(http_pid, SIGTERM);
            waitpid(http_pid, nullptr, 0);
            http_pid = -1;
        }
    }
};

env* g_env = nullptr;

// A driver's row: how its source is made (the name to open and the bytes it must read
// as), and how a target is named (empty: the driver has no write slot).
struct drv_case {
    const char* name;    // the row
    const char* driver;  // the driver the names must reach
    const char* tool;    // a tool the fixture needs, or null
    std::function<std::string(env&, bytes* want)> source;
    std::function<std::string(env&)> target;
    bool packed;    // the driver has a packed read slot
    bool readback;  // the target can be read back after its close
    bool sectors;   // transfers in whole sectors only (a part sector only at the end)
};

void PrintTo(const drv_case& c, std::ostream* os) {
    *os << c.name;
}

// qemu-img rounds the disk up to whole sectors, with zeros.
bytes padded(const bytes& b) {
    bytes p = b;
    p.resize((b.size() + 511) / 512 * 512, 0);
    return p;
}

std::string raw_source(env& e, bytes* want) {
    const std::string src = e.dir.file("src.raw");
    write_file(src, e.data);
    *want = e.data;
    return src;
}

std::string qemu_source(env& e, bytes* want, const std::string& fmt, const std::string& ext) {
    raw_source(e, want);
    const std::string img = e.dir.file("src." + ext);
    if (sh("qemu-img convert -f raw -O " + fmt + " '" + e.dir.file("src.raw") + "' '" + img +
           "'") != 0)
        return "";
    *want = padded(e.data);
    return img;
}

// A vzz image made by the system's own writer through the block layer.
std::string vzz_source(env& e, bytes* want) {
    const std::string img = e.dir.file("src.vzz");
    std::remove(img.c_str());
    errp err{};
    bd_dev* d = bd_open2s(img.c_str(), kOut, nullptr, &err);
    if (d == nullptr)
        return "";
    for (size_t off = 0; off < kSize; off += kBlock) {
        const auto n = static_cast<uint32_t>(std::min<size_t>(kBlock, kSize - off));
        if (bd_pwrite(d, e.data.data() + off, n, static_cast<int64_t>(off)) != n)
            return "";
    }
    if (bd_ioctl(d, BLOCK_COMPLETE, nullptr, 0) != 0 || bd_close(d) != 0)
        return "";
    *want = e.data;
    return img;
}

const drv_case kCases[] = {
    {"file", "file", nullptr, raw_source, [](env& e) { return e.dir.file("out.raw"); }, false, true,
     false},
    {"mem", "mem", nullptr,
     [](env& e, bytes* want) {
         // A fresh memory disk reads as zeros.
         *want = bytes(kSize, 0);
         (void)e;
         return std::string("dev://umem_disk?size=") + std::to_string(kSize);
     },
     [](env&) { return std::string("dev://umem_disk?size=") + std::to_string(kSize); }, false,
     false, false},
    {"vzz", "vzz", nullptr, vzz_source, [](env& e) { return e.dir.file("out.vzz"); }, true, true,
     false},
    {"vdi", "vdi", "qemu-img",
     [](env& e, bytes* want) { return qemu_source(e, want, "vdi", "vdi"); }, nullptr, false, false,
     false},
    {"qcow2", "smif", "qemu-img",
     [](env& e, bytes* want) { return qemu_source(e, want, "qcow2", "qcow2"); }, nullptr, false,
     false, false},
    {"vhdx", "smif", "qemu-img",
     [](env& e, bytes* want) { return qemu_source(e, want, "vhdx", "vhdx"); }, nullptr, false,
     false, false},
    {"vzi", "vzi", nullptr,
     [](env& e, bytes* want) {
         raw_source(e, want);
         return e.dir.file("src.raw") + "?wcache=" + e.dir.file("r.cache");
     },
     [](env& e) {
         write_file(e.dir.file("dst.raw"), bytes(kSize, 0));
         std::remove(e.dir.file("w.cache").c_str());
         return e.dir.file("dst.raw") + "?wcache=" + e.dir.file("w.cache");
     },
     false, false, true},
    // The stream is finished at its close when the writes reach its size.
    {"vmdk2", "vmdk2", "qemu-img", nullptr,
     [](env& e) { return e.dir.file("out.vmdk") + "?fsize=" + std::to_string(kBlock + 1001); },
     false, false, false},
    {"curl", "curl", nullptr,
     [](env& e, bytes* want) {
         if (e.http_port == 0)
             return std::string();
         write_file(e.dir.file("www/src.img"), e.data);
         *want = e.data;
         return "http://127.0.0.1:" + std::to_string(e.http_port) + "/src.img";
     },
     nullptr, false, false, false},
    {"vzsd", "vzsd", nullptr,
     [](env& e, bytes* want) {
         write_file(e.dir.file("srv/src.img"), e.data);
         *want = e.data;
         return e.remote("src.img");
     },
     [](env& e) { return e.remote("out.img"); }, true, true, false},
};

class drv_contract : public ::testing::TestWithParam<drv_case> {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(bd_init(), 0);
        ASSERT_EQ(bdrv_vzz_register(), 0);
        ASSERT_EQ(bdrv_vdi_register(), 0);
        ASSERT_EQ(bdrv_smif_register(), 0);
        ASSERT_EQ(bdrv_vzi_register(), 0);
        ASSERT_EQ(bdrv_vmdk2_register(), 0);
        ASSERT_EQ(bdrv_vzsd_register(), 0);
        ASSERT_EQ(bdrv_curl_register(), 0);
        g_env = new env;
        ASSERT_EQ(sh("mkdir -p '" + g_env->dir.file("srv") + "' '" + g_env->dir.file("www") + "'"),
                  0);
        g_env->start_http();
        vzsd_srv_opts o;
        o.root = g_env->dir.file("srv");
        o.open_access = true;
        g_env->srv = std::make_unique<vzsd_server>(o);
        ASSERT_EQ(g_env->srv->start(), 0);
    }
    static void TearDownTestSuite() {
        if (g_env != nullptr && g_env->srv != nullptr)
            g_env->srv->stop();
        if (g_env != nullptr)
            g_env->stop_http();
        bdrv_curl_fini();
        delete g_env;
        g_env = nullptr;
    }
    void SetUp() override {
        const drv_case& c = GetParam();
        if (c.tool != nullptr && sh(std::string("command -v ") + c.tool) != 0)
            GTEST_SKIP() << c.tool << " missing";
    }
};

// One read row: offset and length, the expected count follows from the contract.
struct read_row {
    const char* what;
    int64_t off;    // from the start, or back from the end
    bool from_end;  //
    uint32_t len;
};

// The rows of each part: every driver with a read side, those with a packed read slot.
class drv_reads : public drv_contract {};
class drv_packed : public drv_contract {};
class drv_writes : public drv_contract {};

TEST_P(drv_reads, reads_follow_the_read_slot_contract) {
    const drv_case& c = GetParam();
    bytes want;
    const std::string name = c.source(*g_env, &want);
    ASSERT_FALSE(name.empty()) << "fixture";
    errp err{};
    bd_dev* d = bd_open2s(name.c_str(), kIn, nullptr, &err);
    ASSERT_NE(d, nullptr) << errp_msg(&err);
    EXPECT_STREQ(bd_dev_drv_name(d), c.driver);
    const auto size = static_cast<int64_t>(want.size());
    ASSERT_EQ(bd_size(d), size);
    const read_row rows[] = {
        {"at 0", 0, false, 4096},
        {"inside, unaligned", 12345, false, 777},
        {"smaller than a stored block", kBlock + 7, false, 100},
        {"across the end", 100, true, 4096},
        {"at the end", 0, true, 4096},
        {"past the end", -8192, true, 512},
        {"no bytes", 4096, false, 0},
    };
    for (const read_row& r : rows) {
        const int64_t off = r.from_end ? size - r.off : r.off;
        const std::string row = std::string(c.name) + " " + r.what;
        bytes buf(r.len + 64, kGuard);
        const int64_t n = bd_pread(d, buf.data(), r.len, off);
        const int64_t expect = std::clamp<int64_t>(size - off, 0, r.len);
        if (c.sectors && expect > 0 &&
            (off % 512 != 0 || (expect % 512 != 0 && off + expect < size))) {
            // A part sector anywhere but at the end is refused, not cut.
            expect_failure(d, n, row);
            EXPECT_EQ(bd_err_class(bd_last_errcode(d)), BD_XC_REFUSED) << row;
            continue;
        }
        // 0..len, short only where the data ends; nothing written past len.
        ASSERT_EQ(n, expect) << row << ": " << bd_errstr(d);
        EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + n, want.begin() + std::min(off, size)))
            << row;
        EXPECT_TRUE(std::all_of(buf.begin() + r.len, buf.end(),
                                [](unsigned char b) { return b == kGuard; }))
            << row << ": written past the length";
    }
    // Gathered, whole: the bytes the fixture holds.
    bytes all(want.size() + 4096);
    int64_t got = 0;
    for (;;) {
        int32_t why = 0;
        const int64_t n = bd_pread_full(d, all.data() + got, 65536, got, &why);
        ASSERT_GE(n, 0) << bd_errstr(d);
        got += n;
        if (n < 65536) {
            EXPECT_EQ(why, 0);
            break;
        }
    }
    EXPECT_EQ(got, size);
    all.resize(static_cast<size_t>(got));
    EXPECT_TRUE(all == want);
    EXPECT_EQ(bd_close(d), 0);
}

TEST_P(drv_packed, packed_reads_follow_the_readz_contract) {
    const drv_case& c = GetParam();
    bytes want;
    const std::string name = c.source(*g_env, &want);
    ASSERT_FALSE(name.empty());
    errp err{};
    bd_dev* d = bd_open2s(name.c_str(), kIn, nullptr, &err);
    ASSERT_NE(d, nullptr) << errp_msg(&err);
    d->pack_read = 1;  // as the negotiation leaves it
    const auto size = static_cast<int64_t>(want.size());
    bytes buf(2 * kBlock + 64, kGuard);
    uint32_t z = 0;
    // A whole block: its plain length, its packed bytes within the room.
    const int64_t n = bd_preadz(d, buf.data(), kBlock, 2 * kBlock, &z, 0);
    ASSERT_EQ(n, kBlock) << bd_errstr(d);
    EXPECT_GT(z, 0u);
    EXPECT_LE(z, 2 * kBlock);
    EXPECT_TRUE(std::all_of(buf.begin() + 2 * kBlock, buf.end(),
                            [](unsigned char b) { return b == kGuard; }));
    // The last block: short, where the data ends.
    const int64_t last = size / kBlock * kBlock;
    EXPECT_EQ(bd_preadz(d, buf.data(), kBlock, 2 * kBlock, &z, last), size - last) << bd_errstr(d);
    // At the end: 0.
    EXPECT_EQ(bd_preadz(d, buf.data(), kBlock, 2 * kBlock, &z, size), 0) << bd_errstr(d);
    if (std::string(c.driver) == "vzz") {
        // A stored block longer than the length asked is refused, never cut or overrun.
        std::fill(buf.begin(), buf.end(), kGuard);
        expect_failure(d, bd_preadz(d, buf.data(), 4096, 2 * kBlock, &z, kBlock), "short len");
        EXPECT_EQ(bd_err_class(bd_last_errcode(d)), BD_XC_REFUSED);
        // Packed bytes beyond the room are never copied.
        std::fill(buf.begin(), buf.end(), kGuard);
        expect_failure(d, bd_preadz(d, buf.data(), kBlock, 16, &z, kBlock), "short cap");
        EXPECT_TRUE(
            std::all_of(buf.begin() + 16, buf.end(), [](unsigned char b) { return b == kGuard; }));
        // The refusals left the position where it was: the sequential read takes block 0.
        ASSERT_EQ(bd_set_offset(d, 0), 0);
        EXPECT_EQ(bd_readz(d, buf.data(), kBlock, 2 * kBlock, &z), kBlock) << bd_errstr(d);
    }
    EXPECT_EQ(bd_close(d), 0);
}

TEST_P(drv_writes, writes_are_whole_or_fail) {
    const drv_case& c = GetParam();
    if (!c.target) {
        // A source that takes no writes: refused. A driver without a write slot has it
        // null, and the core refuses naming the driver; one that writes other kinds
        // (the image libraries write EWF) refuses this one itself.
        bytes want;
        const std::string name = c.source(*g_env, &want);
        ASSERT_FALSE(name.empty());
        errp err{};
        bd_dev* d = bd_open2s(name.c_str(), kIn, nullptr, &err);
        ASSERT_NE(d, nullptr) << errp_msg(&err);
        if (std::string(c.driver) != "smif") {
            EXPECT_EQ(d->drv->bdrv_write, nullptr) << "a stub where the slot should be null";
        }
        expect_failure(d, bd_pwrite(d, want.data(), 512, 0), "read-only");
        EXPECT_EQ(bd_err_class(bd_last_errcode(d)), BD_XC_REFUSED);
        if (d->drv->bdrv_write == nullptr) {
            EXPECT_EQ(bd_last_errcode(d), VERR_NOT_IMPLEMENTED);
            EXPECT_NE(std::string(bd_errstr(d)).find(std::string("driver [") + c.driver + "]"),
                      std::string::npos)
                << bd_errstr(d);
        }
        EXPECT_EQ(bd_close(d), 0);
        return;
    }
    const std::string name = c.target(*g_env);
    std::remove(g_env->dir.file("out.vzz").c_str());
    errp err{};
    bd_dev* d = bd_open2s(name.c_str(), kOut, nullptr, &err);
    ASSERT_NE(d, nullptr) << errp_msg(&err);
    EXPECT_STREQ(bd_dev_drv_name(d), c.driver);
    const bytes& data = g_env->data;
    // A whole block, then an odd length (the last block of an image writer; for a driver
    // of whole sectors, the part sector at the end of the object, and refused elsewhere).
    ASSERT_EQ(bd_pwrite(d, data.data(), kBlock, 0), kBlock) << bd_errstr(d);
    const int64_t odd_at = c.sectors ? static_cast<int64_t>(kSize - 1000) : kBlock;
    const uint32_t odd = c.sectors ? 1000 : 1001;
    if (c.sectors) {
        expect_failure(d, bd_pwrite(d, data.data() + kBlock, 1001, kBlock), "odd inside");
        EXPECT_EQ(bd_err_class(bd_last_errcode(d)), BD_XC_REFUSED);
    }
    ASSERT_EQ(bd_pwrite(d, data.data() + odd_at, odd, odd_at), odd) << bd_errstr(d);
    const int64_t written = kBlock + 1001;  // the span read back (sector drivers: the block)
    if (!c.readback && std::string(c.driver) != "vmdk2") {
        bytes back(kBlock + 64, kGuard);
        ASSERT_EQ(bd_pread(d, back.data(), kBlock, 0), kBlock);
        EXPECT_TRUE(std::equal(back.begin(), back.begin() + kBlock, data.begin()));
        std::fill(back.begin(), back.end(), kGuard);
        ASSERT_EQ(bd_pread(d, back.data(), odd, odd_at), odd);
        EXPECT_TRUE(std::equal(back.begin(), back.begin() + odd, data.begin() + odd_at));
        EXPECT_EQ(back[odd], kGuard);
    }
    // The end of the run: the completion code is answered or refused, never ignored.
    const int64_t done = bd_ioctl(d, BLOCK_COMPLETE, nullptr, 0);
    if (done != 0)
        expect_failure(d, done, "complete");
    EXPECT_EQ(bd_close(d), 0);
    if (c.readback) {
        std::string back_name = name;
        d = bd_open2s(back_name.c_str(), kIn, nullptr, &err);
        ASSERT_NE(d, nullptr) << errp_msg(&err);
        bytes back(written + 64, kGuard);
        EXPECT_EQ(bd_pread_full(d, back.data(), static_cast<uint32_t>(written + 64), 0), written);
        EXPECT_TRUE(std::equal(back.begin(), back.begin() + written, data.begin()));
        EXPECT_EQ(bd_close(d), 0);
    }
    if (std::string(c.driver) == "vmdk2") {
        // The image qemu-img reads back holds the bytes written.
        const std::string raw = g_env->dir.file("vmdk.raw");
        ASSERT_EQ(sh("qemu-img convert -f vmdk -O raw '" + g_env->dir.file("out.vmdk") + "' '" +
                     raw + "'"),
                  0);
        const bytes back = read_file(raw);
        ASSERT_GE(back.size(), static_cast<size_t>(written));
        EXPECT_TRUE(std::equal(back.begin(), back.begin() + written, data.begin()));
    }
}

std::vector<drv_case> cases_where(bool (*keep)(const drv_case&)) {
    std::vector<drv_case> v;
    for (const drv_case& c : kCases)
        if (keep(c))
            v.push_back(c);
    return v;
}

const auto kName = [](const auto& p) { return std::string(p.param.name); };
INSTANTIATE_TEST_SUITE_P(every_driver, drv_reads,
                         ::testing::ValuesIn(cases_where([](const drv_case& c) {
                             return static_cast<bool>(c.source);
                         })),
                         kName);
INSTANTIATE_TEST_SUITE_P(every_driver, drv_packed,
                         ::testing::ValuesIn(cases_where([](const drv_case& c) {
                             return c.packed && static_cast<bool>(c.source);
                         })),
                         kName);
INSTANTIATE_TEST_SUITE_P(every_driver, drv_writes, ::testing::ValuesIn(kCases), kName);

}  // namespace
