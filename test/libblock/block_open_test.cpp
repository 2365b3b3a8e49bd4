// Opening devices by name: the driver each name and open-flag word selects, the files,
// standard input, loop devices and memory disks that open, the options of the query
// (time-outs, sector size, sector offset), the device information they report, and the
// test driver that fails given sectors or transfers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bd_fault_drv.h"
#include "block_test_util.h"
#include "libblock/block.h"
#include "libimg/libyal_backend.h"
#include "libpal/os/os_file.h"
#include "libvzcli/vz_client_conf.h"
#include "test_support.h"

namespace {

class BlockOpen : public ::testing::Test {
protected:
    void SetUp() override {
        fake_setup();
        static bool reg = (bd_fault_register(), true);
        (void)reg;
        // The image layer gives the block layer the names of images, as at start-up.
        static bool names = (libyal_smif_init(), true);
        (void)names;
    }
    temp_dir tmp;
};

TEST_F(BlockOpen, DriverChoiceTable) {
    struct row {
        const char* name;
        uint32_t flags;
        const char* drv;
    };
    const row rows[] = {
        {"/tmp/x.img", 0x1, "file"},
        {"/tmp/x.E01", 0x1, "smif"},
        {"/tmp/X.QCOW2", 0x1, "smif"},
        {"/tmp/x.vmdk", 0x1, "smif"},
        {"/tmp/x.vmdk", 0x4, "vmdk2"},
        {"/tmp/x.vzz", 0x1, "vzz"},
        {"/tmp/x.vzz?wcache=", 0x1, "vzi"},
        {"/tmp/x.VZI", 0x1, "vzi"},
        {"/tmp/x.vdi", 0x1, "vdi"},
        {"/tmp/x.aff4", 0x1, "aff4"},
        {"file:///tmp/x.vzz", 0x1, "vzz"},
        {"HTTPS://host/x", 0x1, "curl"},
        {"ftp://host/x", 0x1, "curl"},
        {"sftp://host/x", 0x1, "curl"},
        {"vzp://host/dev/sda", 0x1, "vzsd"},
        {"VZPS://host/dev/sda", 0x1, "vzsd"},
        {"dev://umem_disk?size=1M", 0x1, "mem"},
        {"dev://UMEM_DISK?size=1M", 0x1, "mem"},
        {"dev://other?size=1M", 0x1, "file"},
        {"http.vzz.txt", 0x1, "file"},
    };
    // The engine tells drivers apart by their type number: two kinds never share one.
    std::map<int32_t, std::string> name_of_type;
    for (const row& r : rows) {
        const bd_drv* d = bd_drv_select(r.name, r.flags);
        ASSERT_NE(d, nullptr) << r.name;
        EXPECT_STREQ(d->name, r.drv) << r.name << " flags=" << r.flags;
        const auto at = name_of_type.emplace(d->type, d->name).first;
        EXPECT_EQ(at->second, d->name) << "type " << d->type << " names two drivers";
    }
    EXPECT_STREQ(bd_drv_name_of("/tmp/a.e01"), "smif");
    EXPECT_EQ(bd_drv_type_of("/tmp/a.vzz"), BD_DRV_VZZ);
    // A name that cannot be resolved has no driver.
    EXPECT_STREQ(bd_drv_name_of("///lab/dev/sda"), "unkown");
    EXPECT_EQ(bd_drv_type_of("///lab/dev/sda"), BD_DRV_NONE);
    EXPECT_EQ(bd_init(), 0);  // a second start does nothing
    EXPECT_STREQ(bd_drv_select("/tmp/x.img", 1)->name, "file");
}

TEST_F(BlockOpen, PluginListFromAConfigurationFile) {
    const std::string ini = tmp.file("plugins.ini");
    std::ofstream(ini) << "[bd_plugins_load]\n0=liba.so\n1=libb.so\n";
    log_capture cap;
    EXPECT_EQ(bd_load_conf_plugins(ini.c_str()), 0);
    EXPECT_TRUE(cap.contains("bd_plug_list=[liba.so|libb.so]"));
    EXPECT_TRUE(cap.contains("liba.so"));
    EXPECT_EQ(bd_load_conf_plugins(tmp.file("none.ini").c_str()), -1);
    EXPECT_TRUE(cap.contains("load ["));
    // Nothing was loaded: names still go to the built-in drivers.
    EXPECT_STREQ(bd_drv_select("/tmp/x.so", 1)->name, "file");
}

// After the shut-down no name has a driver and a second start does not bring them back
// (checked in a child process, which the shut-down may leave without drivers).
TEST_F(BlockOpen, ShutDownLeavesNoDriver) {
    EXPECT_EXIT(
        {
            bd_fini();
            bd_init();
            errp e{};
            const bool none = bd_drv_select("/tmp/x", 1) == nullptr &&
                              bd_open2("/dev/null", 0x8001, &e) == nullptr;
            std::_Exit(none ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(BlockOpen, NamesOfMissingDriversFailAsNotSupported) {
    struct row {
        const char* name;
        uint32_t flags;
        const char* drv;
    };
    for (const row& r : {row{"/tmp/x.vzz", 0x8001, "vzz"}, row{"https://h/x", 0x1, "curl"},
                         row{"vzp://h/dev/sda", 0x1, "vzsd"}, row{"/tmp/a.E01", 0x8001, "smif"},
                         row{"/tmp/a.img?wcache=c", 0x8001, "vzi"}}) {
        errp e{};
        EXPECT_EQ(bd_open2(r.name, r.flags, &e), nullptr) << r.name;
        EXPECT_EQ(e.code, VERR_NOT_SUPPORTED) << r.name;
        EXPECT_NE(std::string(errp_msg(&e)).find(r.drv), std::string::npos) << errp_msg(&e);
    }
    errp e{};
    EXPECT_EQ(bd_open2("/tmp/x?vol_idx=1", 0x1, &e), nullptr);
    EXPECT_EQ(e.code, VERR_NOT_SUPPORTED);
}

TEST_F(BlockOpen, PlainPathWithoutProbingBitUsesTheFileDriver) {
    const std::string p = tmp.file("img.vzz");
    std::ofstream(p) << std::string(1024, 'x');
    errp e{};
    bd_dev* dev = bd_open2(p.c_str(), 0x1, &e);
    ASSERT_NE(dev, nullptr) << errp_msg(&e);
    EXPECT_STREQ(bd_dev_drv_name(dev), "file");
    EXPECT_EQ(bd_dev_drv_type(dev), BD_DRV_FILE);
    EXPECT_EQ(bd_is_plain_file(dev), 1);
    EXPECT_EQ(bd_close(dev), 0);
}

TEST_F(BlockOpen, TimeOutDefaultsReachTheDriverUnlessGiven) {
    fake_state* s = fake_disk("t", 4096);
    errp e{};
    bd_dev* dev = bd_open2("fakeplain://t", 0x1, &e);
    ASSERT_NE(dev, nullptr);
    EXPECT_NE(s->opened_name.find("connect_timeout=6"), std::string::npos) << s->opened_name;
    EXPECT_NE(s->opened_name.find("read_timeout=15"), std::string::npos);
    EXPECT_NE(s->opened_name.find("write_timeout=8"), std::string::npos);
    bd_close(dev);
    dev = bd_open2("fakeplain://t?read_timeout=30", 0x1, &e);
    ASSERT_NE(dev, nullptr);
    EXPECT_NE(s->opened_name.find("read_timeout=30"), std::string::npos) << s->opened_name;
    EXPECT_EQ(s->opened_name.find("read_timeout=15"), std::string::npos);
    EXPECT_NE(s->opened_name.find("write_timeout=8"), std::string::npos);
    // The device keeps the name as the caller gave it.
    const char* path = nullptr;
    bd_ioctl(dev, BLOCK_GET_PATH, &path, sizeof path);
    EXPECT_STREQ(path, "fakeplain://t?read_timeout=30");
    bd_close(dev);
}

// Saved sessions and the "conf" time-outs of the client configuration.
TEST_F(BlockOpen, ClientConfigurationResolvesSessionsAndGivesTimeOuts) {
    {
        std::ofstream ini(tmp.file("vz_client.ini"));
        ini << "[conf]\nread_timeout=40\n\n[session/lab]\nprot=loc\n";
    }
    const std::string data = tmp.file("disk.img");
    std::ofstream(data) << std::string(2048, 'z');
    setenv("VZ_ENV_CONF_DIR", tmp.path().c_str(), 1);
    vz_conf_reset_paths();
    ASSERT_EQ(vz_conf_find_dir(), 0);
    fake_state* s = fake_disk("c", 4096);
    errp e{};
    bd_dev* dev = bd_open2("fakeplain://c?write_timeout=9", 0x1, &e);
    ASSERT_NE(dev, nullptr);
    EXPECT_NE(s->opened_name.find("read_timeout=40"), std::string::npos) << s->opened_name;
    EXPECT_NE(s->opened_name.find("write_timeout=9"), std::string::npos);
    EXPECT_NE(s->opened_name.find("connect_timeout=6"), std::string::npos);
    bd_close(dev);
    // A "loc" session leaves the path local.
    dev = bd_open2(("///lab" + data + "?sector_off=1").c_str(), 0x1, &e);
    ASSERT_NE(dev, nullptr) << errp_msg(&e);
    EXPECT_STREQ(bd_dev_drv_name(dev), "file");
    EXPECT_EQ(bd_size(dev), 1536);
    bd_close(dev);
    EXPECT_EQ(bd_open2("///nosuch/dev/sda", 0x1, &e), nullptr);
    EXPECT_NE(std::string(errp_msg(&e)).find("'nosuch' does not exist"), std::string::npos)
        << errp_msg(&e);
    EXPECT_STREQ(bd_drv_name_of("///nosuch/dev/sda"), "unkown");
    unsetenv("VZ_ENV_CONF_DIR");
    vz_conf_reset_paths();
}

TEST_F(BlockOpen, RegularFileCreatedGrowsAndReportsItsInformation) {
    const std::string p = tmp.file("out.img");
    errp e{};
    bd_dev* dev = bd_open2(p.c_str(), OS_FILE_CREAT | OS_FILE_RDWR | OS_FILE_TRUNC, &e);
    ASSERT_NE(dev, nullptr) << errp_msg(&e);
    EXPECT_EQ(dev->size, 0);
    bd_dev_info info{};
    ASSERT_EQ(bd_ioctl(dev, GET_DEV_INFO, &info, sizeof info), 0);
    EXPECT_EQ(info.kind & 0xff, BD_KIND_FILE);
    EXPECT_EQ(info.size_type, BLOCK_SIZE_EXTENSIBLE);
    EXPECT_STREQ(info.size_type_name, "extensible size type");
    EXPECT_STREQ(info.type_name, "file");
    EXPECT_EQ(info.sector_size, 512);
    EXPECT_EQ(bd_set_size(dev, 10000), 0);
    EXPECT_EQ(bd_size(dev), 10000);
    std::vector<char> data(3000, 'q');
    EXPECT_EQ(bd_pwrite(dev, data.data(), 3000, 20000), 3000);
    EXPECT_EQ(bd_size(dev), 23000);
    EXPECT_EQ(bd_set_size(dev, 100), 0);
    EXPECT_EQ(bd_size(dev), 100);
    EXPECT_EQ(bd_sync(dev), 0);
    EXPECT_EQ(bd_ioctl(dev, BLOCK_COMPLETE, nullptr, 0), 0);
    bd_pack_info pi{};
    EXPECT_EQ(bd_ioctl(dev, BLOCK_GET_PACK_INFO, &pi, sizeof pi), -1);
    EXPECT_EQ(bd_last_errcode(dev), VERR_NOT_SUPPORTED);
    EXPECT_EQ(bd_extend_test(dev, 0, 1 << 20), 0);
    EXPECT_EQ(bd_size(dev), 100);  // the test put the size back
    EXPECT_EQ(bd_close(dev), 0);
}

// Character devices opened as outputs, the way the engine opens them: every one is a
// stream without a length to cut, /dev/null and /dev/zero take the bytes, and /dev/full
// refuses them with the system's reason; no check of a missing write entry is ever hit.
TEST_F(BlockOpen, CharacterDevicesAsOutputs) {
    const struct {
        const char* path;
        int64_t written;  // what a 4096-byte write gives
        int code;         // its code when it fails
        const char* says;
    } rows[] = {
        {"/dev/null", 4096, 0, ""},
        {"/dev/zero", 4096, 0, ""},
        {"/dev/full", -1, VERR_DISK_FULL, "pwrite offset=0: No space left on device"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path);
        if (access(r.path, W_OK) != 0) {
            ADD_FAILURE() << r.path << " is not writable here";
            continue;
        }
        log_capture cap;
        errp e{};
        bd_dev* dev = bd_open2(r.path, OS_FILE_CREAT | OS_FILE_RDWR | OS_FILE_TRUNC, &e);
        ASSERT_NE(dev, nullptr) << errp_msg(&e);
        bd_dev_info info{};
        ASSERT_EQ(bd_ioctl(dev, GET_DEV_INFO, &info, sizeof info), 0);
        EXPECT_EQ(info.kind & 0xff, BD_KIND_STREAM);
        EXPECT_EQ(info.size_type, BLOCK_SIZE_UNLIMITED);
        std::vector<char> data(4096, 'q');
        EXPECT_EQ(bd_pwrite(dev, data.data(), 4096, 0), r.written);
        if (r.written < 0) {
            EXPECT_EQ(bd_last_errcode(dev), r.code);
            EXPECT_STREQ(bd_errstr(dev), r.says);
        }
        EXPECT_EQ(bd_close(dev), 0);
        EXPECT_FALSE(cap.contains("assert")) << cap.text();
    }
}

TEST_F(BlockOpen, SequentialReadsContinueFromThePosition) {
    const std::string p = tmp.file("in.img");
    std::string content;
    for (int i = 0; i < 4096; ++i)
        content.push_back(static_cast<char>('a' + i % 26));
    std::ofstream(p) << content;
    errp e{};
    bd_dev* dev = bd_open2(p.c_str(), 0x1, &e);
    ASSERT_NE(dev, nullptr);
    char buf[100];
    ASSERT_EQ(bd_read(dev, buf, 100), 100);
    ASSERT_EQ(bd_read(dev, buf, 100), 100);
    EXPECT_EQ(std::string(buf, 100), content.substr(100, 100));
    EXPECT_EQ(bd_get_offset(dev), 200);
    ASSERT_EQ(bd_set_offset(dev, 1000), 0);
    ASSERT_EQ(bd_read(dev, buf, 10), 10);
    EXPECT_EQ(std::string(buf, 10), content.substr(1000, 10));
    // The window of a sector offset on a file.
    bd_close(dev);
    dev = bd_open2((p + "?sector_off=2").c_str(), 0x1, &e);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(bd_size(dev), 3072);
    ASSERT_EQ(bd_read(dev, buf, 10), 10);
    EXPECT_EQ(std::string(buf, 10), content.substr(1024, 10));
    EXPECT_EQ(bd_pread(dev, buf, 10, 5), 10);
    EXPECT_EQ(std::string(buf, 10), content.substr(1029, 10));
    bd_close(dev);
    EXPECT_EQ(bd_open2((p + "?sector_off=8").c_str(), 0x1, &e), nullptr);
    EXPECT_STREQ(errp_msg(&e), "dev_offset=4096 >= 4096");
}

// GNU dd is the oracle of a window: skip= whole sectors gives the same bytes.
TEST_F(BlockOpen, WindowReadsMatchGnuDdSkip) {
    const std::string p = tmp.file("rand.img");
    std::string content(65536 + 300, '\0');
    uint32_t x = 12345;
    for (char& c : content) {
        x = x * 1103515245 + 12345;
        c = static_cast<char>(x >> 24);
    }
    std::ofstream(p, std::ios::binary) << content;
    const std::string out = tmp.file("dd.out");
    ASSERT_EQ(std::system(("dd if=" + p + " of=" + out + " bs=512 skip=5 status=none").c_str()), 0);
    std::ifstream in(out, std::ios::binary);
    const std::string expect((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    errp e{};
    bd_dev* dev = bd_open2((p + "?sector_off=5").c_str(), 0x1, &e);
    ASSERT_NE(dev, nullptr);
    std::string got;
    char buf[4000];
    for (int64_t n; (n = bd_read(dev, buf, sizeof buf)) > 0;)
        got.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(got.size(), expect.size());
    EXPECT_TRUE(got == expect);
    bd_close(dev);
}

TEST_F(BlockOpen, WriteErrorsCarryTheSystemCodeAndText) {
    errp e{};
    bd_dev* dev = bd_open2("/dev/full", OS_FILE_WRONLY, &e);
    ASSERT_NE(dev, nullptr) << errp_msg(&e);
    char buf[512] = {};
    EXPECT_EQ(bd_pwrite(dev, buf, sizeof buf, 0), -1);
    EXPECT_EQ(bd_last_errcode(dev), VERR_DISK_FULL);
    EXPECT_NE(std::string(bd_errstr(dev)).find("No space left"), std::string::npos)
        << bd_errstr(dev);
    bd_close(dev);
}

TEST_F(BlockOpen, MissingFileReportsTheSystemError) {
    errp e{};
    EXPECT_EQ(bd_open2(tmp.file("none/x").c_str(), 0x1, &e), nullptr);
    EXPECT_TRUE(e.code == VERR_PATH_NOT_FOUND || e.code == VERR_FILE_NOT_FOUND) << e.code;
    EXPECT_NE(std::string(errp_msg(&e)).find("No such file"), std::string::npos) << errp_msg(&e);
    char buf[BD_ERRBUF_SIZE];
    EXPECT_EQ(bd_open_errbuf(tmp.file("none/x").c_str(), 0x1, buf), nullptr);
    EXPECT_NE(std::string(buf).find("No such file"), std::string::npos);
}

TEST_F(BlockOpen, StandardInputIsAnUnlimitedStream) {
    errp e{};
    bd_dev* dev = bd_open2("/dev/stdin", 0x1, &e);
    ASSERT_NE(dev, nullptr) << errp_msg(&e);
    bd_dev_info info{};
    ASSERT_EQ(bd_get_dev_info(dev, &info), 0);
    EXPECT_EQ(info.kind & 0xff, BD_KIND_STREAM);
    EXPECT_EQ(info.size_type, BLOCK_SIZE_UNLIMITED);
    EXPECT_STREQ(info.type_name, "dev");
    bd_close(dev);
}

// Numeric options outside their range, or not numbers at all, fail the open with a
// message naming the option: never read as 0 (the whole device) or cut to fit.
TEST_F(BlockOpen, NumericOptionsAreRangeChecked) {
    const std::string p = tmp.file("n.img");
    std::ofstream(p) << std::string(8192, 'n');
    struct row {
        const char* q;
        const char* key;  // null: the open succeeds
    };
    const std::string too_long = "?sector_off=" + std::string(100, '7');
    for (const row& r : {
             row{"?vol_idx=99999999999999999999", "vol_idx"},
             row{"?vol_idx=2147483648", "vol_idx"},
             row{"?vol_idx=-1", "vol_idx"},
             row{"?vol_idx=1x", "vol_idx"},
             row{"?vol_idx=0x1", "vol_idx"},
             row{"?sector_size=0", "sector_size"},
             row{"?sector_size=3", "sector_size"},
             row{"?sector_size=511", "sector_size"},
             row{"?sector_size=65537", "sector_size"},
             row{"?sector_size=4294967296", "sector_size"},
             row{"?sector_off=-1", "sector_off"},
             row{"?sector_off=9223372036854775808", "sector_off"},
             row{"?sector_off=1.5", "sector_off"},
             row{too_long.c_str(), "sector_off"},
             row{"?connect_timeout=-5", "connect_timeout"},
             row{"?read_timeout=soon", "read_timeout"},
             row{"?write_timeout=4294967296", "write_timeout"},
             row{"?flags=-1", "flags"},
             row{"?flags=1", "flags"},
             row{"?flags=readonly,bogus", "flags"},
             row{"?flags=readonly.sync-vss", nullptr},
             row{"?vol_idx=0&sector_size=512&sector_off=+3&read_timeout=0", nullptr},
             row{"?vol_idx=&sector_size=", nullptr},
         }) {
        SCOPED_TRACE(r.q);
        errp e{};
        bd_dev* dev = bd_open2((p + r.q).c_str(), 0x1, &e);
        if (r.key == nullptr) {
            EXPECT_NE(dev, nullptr) << errp_msg(&e);
            if (dev != nullptr)
                bd_close(dev);
            continue;
        }
        EXPECT_EQ(dev, nullptr);
        EXPECT_EQ(e.code, VERR_PARAM);
        EXPECT_NE(std::string(errp_msg(&e)).find(std::string("Invalid parameter: ") + r.key),
                  std::string::npos)
            << errp_msg(&e);
    }
}

TEST_F(BlockOpen, SectorSizeOptionFallsBackToValidSizes) {
    const std::string p = tmp.file("s.img");
    std::ofstream(p) << std::string(8192, 's');
    struct row {
        const char* q;
        int32_t ss;
    };
    for (const row& r :
         {row{"", 512}, row{"?sector_size=1000", 512}, row{"?sector_size=4096", 4096},
          row{"?sector_size=2048&sector_off=1", 2048}}) {
        errp e{};
        bd_dev* dev = bd_open2((p + r.q).c_str(), 0x1, &e);
        ASSERT_NE(dev, nullptr) << r.q << errp_msg(&e);
        EXPECT_EQ(dev->sector_size, r.ss) << r.q;
        int32_t ss = 0;
        bd_ioctl(dev, BLOCK_GET_SECTOR_SIZE, &ss, sizeof ss);
        EXPECT_EQ(ss, r.ss);
        bd_close(dev);
    }
    EXPECT_EQ(bd_sector_size_valid(1024), 1);
    EXPECT_EQ(bd_sector_size_valid(0), 0);
    EXPECT_EQ(bd_sector_size_by_index(4), 4096);
    EXPECT_EQ(bd_sector_size_by_index(5), 0);
    EXPECT_STREQ(bd_sector_size_list(), "512 1024 2048 4096");
    EXPECT_STREQ(bd_size_type_name(7), "error size type");
}

TEST_F(BlockOpen, MemoryDisk) {
    errp e{};
    bd_dev* dev = bd_open2("dev://umem_disk?size=1G", 0x4, &e);
    ASSERT_NE(dev, nullptr) << errp_msg(&e);
    EXPECT_STREQ(bd_dev_drv_name(dev), "mem");
    EXPECT_EQ(bd_size(dev), 1073741824);
    std::vector<unsigned char> buf(4096, 0xff);
    EXPECT_EQ(bd_pread(dev, buf.data(), 4096, 123456789), 4096);
    EXPECT_EQ(buf, std::vector<unsigned char>(4096, 0));
    std::vector<unsigned char> w(1000, 0x5a);
    // A write across the end keeps the part that fits and fails full, as a disk does.
    EXPECT_EQ(bd_pwrite(dev, w.data(), 1000, 1073741824 - 100), -1);
    EXPECT_EQ(bd_last_errcode(dev), VERR_DISK_FULL);
    EXPECT_EQ(bd_pwrite(dev, w.data(), 1000, 1073741824), -1);
    EXPECT_EQ(bd_last_errcode(dev), VERR_DISK_FULL);
    EXPECT_EQ(bd_pread(dev, buf.data(), 200, 1073741824 - 200), 200);
    EXPECT_EQ(buf[99], 0);
    EXPECT_EQ(buf[100], 0x5a);
    bd_dev_info info{};
    ASSERT_EQ(bd_get_dev_info(dev, &info), 0);
    EXPECT_STREQ(info.type_name, "mem");
    EXPECT_STREQ(info.info, "");
    EXPECT_EQ(info.size_type, BLOCK_SIZE_FIXED);
    EXPECT_EQ(bd_ioctl(dev, BLOCK_COMPLETE, nullptr, 0), -1);
    EXPECT_EQ(bd_last_errcode(dev), VERR_NOT_SUPPORTED);
    int32_t pack = -1;
    EXPECT_EQ(bd_ioctl(dev, BLOCK_GET_PACK_TYPE, &pack, sizeof pack), 0);
    EXPECT_EQ(pack, 0);
    // A missing or short argument is never written through.
    EXPECT_EQ(bd_ioctl(dev, BLOCK_GET_PACK_TYPE, nullptr, sizeof pack), 0);
    pack = -1;
    EXPECT_EQ(bd_ioctl(dev, BLOCK_GET_PACK_TYPE, &pack, 2), 0);
    EXPECT_EQ(pack, -1);
    EXPECT_EQ(bd_extend_test(dev, 0, 1), 0);  // only files and remote disks are tested
    bd_close(dev);
    EXPECT_EQ(bd_open2("dev://umem_disk", 0x4, &e), nullptr);
    EXPECT_STREQ(errp_msg(&e), "failed to get mem disk size");
}

TEST_F(BlockOpen, OpticalProbe) {
    const std::string small = tmp.file("small.iso");
    std::ofstream(small) << std::string(34815, '\0');
    EXPECT_FALSE(bd_probe_optical(small.c_str()));
    const std::string iso = tmp.file("cd.iso");
    std::string img(40000, '\0');
    img.replace(32768, 7,
                std::string("\x01"
                            "CD001"
                            "\x01",
                            7));
    std::ofstream(iso, std::ios::binary) << img;
    EXPECT_TRUE(bd_probe_optical(iso.c_str()));
    img.replace(32768, 7,
                std::string("\x00"
                            "BEA01"
                            "\x01",
                            7));
    std::ofstream(iso, std::ios::binary) << img;
    EXPECT_TRUE(bd_probe_optical(iso.c_str()));
    EXPECT_FALSE(bd_probe_optical(tmp.file("none.iso").c_str()));
}

TEST_F(BlockOpen, ChainedReadOfAFile) {
    const std::string p = tmp.file("c.img");
    std::ofstream(p) << "0123456789abcdefghij";
    errp e{};
    bd_dev* dev = bd_open2(p.c_str(), 0x1, &e);
    ASSERT_NE(dev, nullptr);
    // base 4, one entry: relative offset 2, length 5 (little-endian).
    const unsigned char req[16] = {4, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 5, 0, 0, 0};
    unsigned char rep[64] = {};
    const int n = bd_chain_read(dev, req, sizeof req, rep, sizeof rep);
    ASSERT_EQ(n, 9) << bd_errstr(dev);
    EXPECT_EQ(rep[0], 5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(rep + 4), 5), "6789a");
    bd_close(dev);
}

// A direct-I/O output takes a final partial block (the flag is dropped for it).
TEST_F(BlockOpen, DirectWriteOfAPartialFinalBlock) {
    const std::string p = tmp.file("direct.img");
    errp e{};
    bd_dev* dev = bd_open2((p + "?flags=direct").c_str(), OS_FILE_CREAT | OS_FILE_RDWR, &e);
    if (dev == nullptr)
        GTEST_SKIP() << "no O_DIRECT here: " << errp_msg(&e);
    void* block = nullptr;
    ASSERT_EQ(posix_memalign(&block, 4096, 8192), 0);
    std::memset(block, 'd', 8192);
    EXPECT_EQ(bd_pwrite(dev, block, 4096, 0), 4096);
    EXPECT_EQ(bd_pwrite(dev, block, 100, 4096), 100) << bd_errstr(dev);
    free(block);
    bd_close(dev);
    std::ifstream in(p, std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, std::string(4196, 'd'));
}

// Loop devices with 512- and 4096-byte logical sectors (root only).
TEST_F(BlockOpen, LoopDevicesReportTheirSectorSize) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    const std::string img = tmp.file("loop.img");
    std::ofstream(img) << std::string(1 << 20, 'L');
    for (int ss : {512, 4096}) {
        const std::string cmd = "losetup -f --show -b " + std::to_string(ss) + " " + img;
        FILE* f = popen(cmd.c_str(), "r");
        ASSERT_NE(f, nullptr);
        char line[256] = {};
        const bool got = fgets(line, sizeof line, f) != nullptr;
        const int st = pclose(f);
        if (!got || st != 0)
            GTEST_SKIP() << "no loop devices here";
        std::string dev_name(line);
        dev_name.erase(dev_name.find_last_not_of("\n") + 1);
        errp e{};
        bd_dev* dev = bd_open2((dev_name + "?sector_off=2").c_str(), 0x1, &e);
        ASSERT_NE(dev, nullptr) << errp_msg(&e);
        bd_dev_info info{};
        ASSERT_EQ(bd_get_dev_info(dev, &info), 0);
        EXPECT_EQ(info.sector_size, ss);
        EXPECT_EQ(info.kind & 0xff, BD_KIND_DISK);
        EXPECT_EQ(info.size_type, BLOCK_SIZE_FIXED);
        EXPECT_STREQ(info.type_name, "disk");
        EXPECT_EQ(info.vol_start, 2 * ss);
        EXPECT_EQ(bd_size(dev), (1 << 20) - 2 * ss);
        EXPECT_EQ(bd_extend_test(dev, 0, 2 << 20), 1);
        bd_close(dev);
        std::system(("losetup -d " + dev_name).c_str());
    }
}

TEST_F(BlockOpen, FaultDriverFailsGivenSectorsAndTransfers) {
    bd_fault_disk* d = bd_fault_disk_create("f1", 8192);
    d->rules.push_back({BD_FAULT_READ, 3, 1, 0, VERR_DEV_IO, false});
    d->rules.push_back({BD_FAULT_WRITE, -1, 1, 2, VERR_DISK_FULL, true});
    errp e{};
    bd_dev* dev = bd_open2("fault://f1", 0x4, &e);
    ASSERT_NE(dev, nullptr) << errp_msg(&e);
    char buf[1024] = {};
    EXPECT_EQ(bd_pread(dev, buf, 1024, 0), 1024);
    EXPECT_EQ(bd_pread(dev, buf, 1024, 1024), -1);  // sectors 2 and 3
    EXPECT_EQ(bd_last_errcode(dev), VERR_DEV_IO);
    EXPECT_STREQ(bd_errstr(dev), "fault: read error offset=1024 len=1024");
    EXPECT_EQ(bd_pread(dev, buf, 1024, 1024), 1024);  // once only
    std::memset(buf, 'w', sizeof buf);
    EXPECT_EQ(bd_pwrite(dev, buf, 512, 0), 512);
    EXPECT_EQ(bd_pwrite(dev, buf, 512, 512), -1);  // the second write
    EXPECT_EQ(bd_last_errcode(dev), VERR_DISK_FULL);
    EXPECT_EQ(d->data[511], 'w');
    EXPECT_EQ(d->data[512], 0);
    EXPECT_EQ(d->fired, 2);
    bd_close(dev);
    bd_fault_disk_remove("f1");
}

}  // namespace
