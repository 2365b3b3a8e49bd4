// The plug-in adapter and its three kinds of driver: a disk plug-in built by the test
// suite (and one lacking its read entry), the vzi driver over the write cache, and the
// vmdk2 driver over the VMDK writer, each opened by name through the block layer.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "libblock/block.h"
#include "libblock/plug_comm.h"
#include "libpal/os/os_file.h"
#include "libvzi/bdrv_vzi.h"
#include "test_support.h"
#include "vmdk_writer/bdrv_vmdk2.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes random_bytes(size_t n, uint32_t seed) {
    bytes b(n);
    std::mt19937 rng(seed);
    for (auto& x : b)
        x = static_cast<uint8_t>(rng() % 7 == 0 ? 0 : rng());
    return b;
}

void write_file(const std::string& path, const bytes& b) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

int sh(const std::string& cmd) {
    const int st = std::system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

class plug : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        bd_init();
        bdrv_vzi_register();
        bdrv_vmdk2_register();
    }
    // Loaded plug-ins stay until the block layer shuts down.
    static void TearDownTestSuite() {
        bd_fini();
    }
};

TEST_F(plug, library_without_a_read_entry_is_not_loaded) {
    log_capture log;
    EXPECT_EQ(libplugin_init(TPLUG_NOPREAD_PATH), nullptr);
    EXPECT_TRUE(log.contains("os_dlsym vz_disk_plug_pread failed"));
    EXPECT_TRUE(log.contains("plugin_name=[tplug]\n"));
}

TEST_F(plug, only_absolute_paths_are_loaded) {
    EXPECT_EQ(libplugin_init("libtplug.so"), nullptr);
    EXPECT_EQ(libplugin_init("./libtplug.so"), nullptr);
    log_capture log;
    EXPECT_EQ(libplugin_init("/nonexistent/libnone.so"), nullptr);
    EXPECT_TRUE(log.contains("os_dlopen2 [/nonexistent/libnone.so] error: "));
}

TEST_F(plug, disk_plugin_through_the_block_layer) {
    ASSERT_EQ(bd_load_plugin_list(TPLUG_PATH), 0);
    log_capture log;
    errp err{};
    const uint32_t flags = OS_FILE_RDWR | BD_OPEN_PROBE;
    bd_dev* dev = bd_open2s("/any/disk.tplug?size=65536", flags, nullptr, &err);
    ASSERT_NE(dev, nullptr) << errp_msg(&err);
    EXPECT_EQ(log.count("use plugin [" TPLUG_PATH "] [tplug]\n"), 1);
    bd_dev_info info{};
    ASSERT_EQ(bd_get_dev_info(dev, &info), 0);
    EXPECT_STREQ(info.type_name, "tplug");
    EXPECT_EQ(info.size_type, BLOCK_SIZE_FIXED);
    EXPECT_EQ(info.size, 65536);
    const bytes w = random_bytes(1024, 1);
    bytes r(1024);
    ASSERT_EQ(bd_pwrite(dev, w.data(), 1024, 8192), 1024);
    ASSERT_EQ(bd_pread(dev, r.data(), 1024, 8192), 1024);
    EXPECT_EQ(r, w);
    // Fixed size: a write at the end writes nothing and fails full, past it is logged too.
    log.clear();
    EXPECT_EQ(bd_pwrite(dev, w.data(), 512, 65536), -1);
    EXPECT_EQ(bd_last_errcode(dev), VERR_DISK_FULL);
    EXPECT_FALSE(log.contains("roffset="));
    EXPECT_EQ(bd_pwrite(dev, w.data(), 512, 70000), -1);
    EXPECT_EQ(bd_last_errcode(dev), VERR_DISK_FULL);
    EXPECT_TRUE(log.contains("roffset=70000 > fsize=65536\n"));
    // Across the end: the part that fits is written, the write fails full.
    ASSERT_EQ(bd_pwrite(dev, w.data(), 1024, 65536 - 512), -1);
    EXPECT_EQ(bd_last_errcode(dev), VERR_DISK_FULL);
    ASSERT_EQ(bd_pread(dev, r.data(), 512, 65536 - 512), 512);
    EXPECT_TRUE(std::equal(w.begin(), w.begin() + 512, r.begin()));
    // The plug-in's failure comes with its OS error.
    EXPECT_LT(bd_pread(dev, r.data(), 512, 4096), 0);
    EXPECT_EQ(bd_last_errcode(dev), os_verr_get(EIO));
    // No sync entry: not supported.
    EXPECT_LT(bd_ioctl(dev, BLOCK_SYNC, nullptr, 0), 0);
    EXPECT_EQ(bd_last_errcode(dev), VERR_NOT_SUPPORTED);
    bd_close(dev);
    // A second open is not announced again; a refused open carries the plug-in's text.
    dev = bd_open2s("/any/other.tplug", flags, nullptr, &err);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(log.count("use plugin ["), 0);
    bd_close(dev);
    err = {};
    EXPECT_EQ(bd_open2s("/any/fail.tplug", flags, nullptr, &err), nullptr);
    EXPECT_STREQ(errp_msg(&err), "tplug refuses this disk");
}

TEST_F(plug, vzi_driver_over_the_write_cache) {
    temp_dir dir;
    const bytes src = random_bytes(3 << 20, 2);
    write_file(dir.file("src.img"), src);
    const std::string name = dir.file("src.img") + "?wcache=" + dir.file("w.cache");
    errp err{};
    bd_dev* dev = bd_open2s(name.c_str(), OS_FILE_RDWR | BD_OPEN_PROBE, nullptr, &err);
    ASSERT_NE(dev, nullptr) << errp_msg(&err);
    bd_dev_info info{};
    ASSERT_EQ(bd_get_dev_info(dev, &info), 0);
    EXPECT_STREQ(info.type_name, "vzi");
    EXPECT_EQ(info.size_type, BLOCK_SIZE_FIXED);
    EXPECT_EQ(info.size, 3 << 20);
    const bytes w = random_bytes(4096, 3);
    ASSERT_EQ(bd_pwrite(dev, w.data(), 4096, 1 << 20), 4096);
    EXPECT_EQ(bd_ioctl(dev, BLOCK_SYNC, nullptr, 0), 0);
    EXPECT_EQ(bd_pwrite(dev, w.data(), 512, 3 << 20), -1);
    EXPECT_EQ(bd_last_errcode(dev), VERR_DISK_FULL);
    bd_close(dev);
    // Through the project beside the cache: the write is there, the source untouched.
    dev = bd_open2s(dir.file("w.vzi").c_str(), OS_FILE_RDONLY | BD_OPEN_PROBE, nullptr, &err);
    ASSERT_NE(dev, nullptr) << errp_msg(&err);
    bytes r(8192);
    ASSERT_EQ(bd_pread(dev, r.data(), 8192, (1 << 20) - 4096), 8192);
    EXPECT_TRUE(std::equal(r.begin(), r.begin() + 4096, src.begin() + (1 << 20) - 4096));
    EXPECT_TRUE(std::equal(r.begin() + 4096, r.end(), w.begin()));
    bd_close(dev);
    std::ifstream f(dir.file("src.img"), std::ios::binary);
    EXPECT_EQ(bytes(std::istreambuf_iterator<char>(f), {}), src);
    char buf[256];
    bd_cache_name_req req{"123456789", buf, sizeof buf};
    EXPECT_EQ(bd_ioctl(nullptr, BLOCK_CACHE_NAME, &req, sizeof req), 0);
    EXPECT_STREQ(buf, "%VZ_CACHE%/cbf43926.cache");
}

TEST_F(plug, vmdk2_driver_writes_an_image_qemu_reads) {
    temp_dir dir;
    const size_t size = (2 << 20) + 4096;
    const bytes data = random_bytes(size, 4);
    const std::string image = dir.file("out.vmdk");
    const std::string name = image + "?fsize=" + std::to_string(size) + "&pack_level=6";
    errp err{};
    const uint32_t flags = OS_FILE_WRONLY | OS_FILE_CREAT | BD_OPEN_PROBE;
    bd_dev* dev = bd_open2s(name.c_str(), flags, nullptr, &err);
    ASSERT_NE(dev, nullptr) << errp_msg(&err);
    EXPECT_STREQ(bd_dev_drv_name(dev), "vmdk2");
    bd_dev_info info{};
    ASSERT_EQ(bd_get_dev_info(dev, &info), 0);
    EXPECT_EQ(info.size_type, BLOCK_SIZE_EXTENSIBLE);
    EXPECT_STREQ(info.type_name, "vmdk2");
    for (size_t off = 0; off < size; off += 65536 * 3) {
        const auto n = static_cast<uint32_t>(std::min<size_t>(65536 * 3, size - off));
        ASSERT_EQ(bd_pwrite(dev, data.data() + off, n, static_cast<int64_t>(off)), n);
    }
    EXPECT_EQ(bd_size(dev), static_cast<int64_t>(size));
    EXPECT_EQ(bd_ioctl(dev, BLOCK_SYNC, nullptr, 0), 0);
    EXPECT_EQ(bd_close(dev), 0);
    write_file(dir.file("src.raw"), data);
    EXPECT_EQ(sh("qemu-img check -q '" + image + "'"), 0);
    EXPECT_EQ(
        sh("qemu-img compare -q -f raw -F vmdk '" + dir.file("src.raw") + "' '" + image + "'"), 0);
    // Complete now: fixed size, and writes refused.
    dev = bd_open2s(name.c_str(), flags, nullptr, &err);
    ASSERT_NE(dev, nullptr) << errp_msg(&err);
    ASSERT_EQ(bd_get_dev_info(dev, &info), 0);
    EXPECT_EQ(info.size_type, BLOCK_SIZE_FIXED);
    EXPECT_LT(bd_pwrite(dev, data.data(), 512, 0), 0);
    EXPECT_EQ(bd_last_errcode(dev), VERR_WRITE_PROTECT);
    bd_close(dev);
    // Reading a ".vmdk" is not this driver's business.
    EXPECT_NE(bdrv_vmdk2_probe(image.c_str(), OS_FILE_RDONLY, nullptr), 0);
}

}  // namespace
