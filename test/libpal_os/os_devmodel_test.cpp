// Device model lookup through a canned reader: ATA identify blocks, SCSI inquiry data,
// sysfs attributes, /proc/mtd and /proc/cmdline, and the fixed text of the memory
// devices.
#include "libpal/os/os_devmodel.h"

#include <gtest/gtest.h>
#include <linux/hdreg.h>
#include <scsi/sg.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include "libpal/memory/os_malloc.h"
#include "test_support.h"

namespace {

// What the canned devices answer.
struct canned {
    bool ata = false;
    unsigned char identify[512] = {};
    int sg_version = 0;
    // While false, SG_IO fails with EIO, even when sg_version is set.
    bool sg_ok = false;
    // Copied into the header of a successful SG_IO, which is how a device error is played.
    unsigned info = 0;
    unsigned char inquiry[96] = {};
    // Keyed by full path. A path that is not in the map reads as ENOENT.
    std::map<std::string, std::string> files;
    int ioctl_calls = 0;
};
// The reader functions get no context argument, so they reach the running test's data through this
// pointer. It is set only between SetUp and TearDown.
canned* g_canned;

// Ignores the descriptor and answers from g_canned. A refusal returns -1 with errno set, as the
// system call does, so the lookup can move on to its next source.
int fake_ioctl(int, unsigned long request, void* arg) {
    g_canned->ioctl_calls++;
    if (request == HDIO_GET_IDENTITY) {
        if (!g_canned->ata) {
            errno = ENOTTY;
            return -1;
        }
        // Copies the full block, so the caller's buffer must hold 512 bytes.
        memcpy(arg, g_canned->identify, 512);
        return 0;
    }
    if (request == SG_GET_VERSION_NUM) {
        if (g_canned->sg_version == 0) {
            errno = ENOTTY;
            return -1;
        }
        *static_cast<int*>(arg) = g_canned->sg_version;
        return 0;
    }
    if (request == SG_IO) {
        auto* h = static_cast<sg_io_hdr_t*>(arg);
        // These checks pin the request itself: a 6-byte SCSI INQUIRY (opcode 0x12) whose byte 4
        // gives the reply length. That length must match the 96 bytes copied below. The timeout is
        // in milliseconds, so 20 seconds.
        EXPECT_EQ(h->interface_id, 'S');
        EXPECT_EQ(h->cmd_len, 6);
        EXPECT_EQ(h->cmdp[0], 0x12);
        EXPECT_EQ(h->cmdp[4], 96);
        EXPECT_EQ(h->timeout, 20000u);
        if (!g_canned->sg_ok) {
            errno = EIO;
            return -1;
        }
        memcpy(h->dxferp, g_canned->inquiry, 96);
        // The call still returns 0 when info reports an error, so a caller that looks only at the
        // return value would take the reply as good.
        h->info = g_canned->info;
        return 0;
    }
    errno = EINVAL;
    return -1;
}

char* fake_read(const char* path) {
    const auto it = g_canned->files.find(path);
    if (it == g_canned->files.end()) {
        errno = ENOENT;
        return nullptr;
    }
    // A fresh copy from the library's allocator, so the text in the map stays intact for the next
    // read.
    return os_strdup(it->second.c_str());
}

const os_dev_model_io kFake = {fake_ioctl, fake_read};

class DevModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_canned = &c_;
        os_dev_model_set_io(&kFake);
    }
    void TearDown() override {
        // The fake reader is taken out before g_canned becomes null, because both fake functions
        // use that pointer unchecked.
        os_dev_model_set_io(nullptr);
        g_canned = nullptr;
    }
    // Looks up path and returns the text. The lookup must return 0 even when no source knows the
    // device; the text is then empty. Descriptor 3 is just a number here, since fake_ioctl never
    // uses it.
    std::string model(const char* path) {
        char out[128] = {};
        EXPECT_EQ(os_dev_get_model(3, out, sizeof out, path), 0);
        return out;
    }
    // Writes a fixed-width field padded with blanks and without a terminator: "Disk" in a width of
    // 40 becomes 4 letters and 36 blanks. The text must not be longer than width, or it runs into
    // the next field.
    void put(unsigned char* block, size_t off, const char* text, size_t width) {
        memset(block + off, ' ', width);
        memcpy(block + off, text, strlen(text));
    }
    canned c_;
};

TEST_F(DevModelTest, MemoryPathsHaveAFixedText) {
    for (const char* p : {"/dev/mem", "/dev/pmem", "/dev/ram"}) {
        EXPECT_EQ(model(p), "PhysicalMemory") << p;
    }
    EXPECT_EQ(c_.ioctl_calls, 0);  // the descriptor is not touched
    EXPECT_TRUE(os_dev_is_memory_path("/dev/mem"));
    // The whole path has to match; beginning with "/dev/ram" is not enough.
    EXPECT_FALSE(os_dev_is_memory_path("/dev/ram0"));
}

TEST_F(DevModelTest, AtaIdentify) {
    // The serial follows the model after a '|', but is left out when it is empty or holds a '-' or
    // an inner blank. The last row fills all 40 characters of the model field, and none of them
    // may be lost.
    const struct {
        const char* model;
        const char* serial;  // 20 characters of field at most
        const char* want;
    } rows[] = {
        {"WDC WD10EZEX-08WN4A0", "WD-WCC6Y0ABCDEF", "WDC WD10EZEX-08WN4A0"},  // '-' in the serial
        {"Samsung SSD 860", "S3Z9NB0K123456X", "Samsung SSD 860|S3Z9NB0K123456X"},
        {"Disk", "ABCDEFGHIJKLMNOPQRST", "Disk|ABCDEFGHIJKLMNOPQRS"},  // 19 of 20 taken
        {"Disk", "AB CD", "Disk"},
        {"Disk", "", "Disk"},
        {"0123456789012345678901234567890123456789", "X1",
         "0123456789012345678901234567890123456789|X1"},
    };
    for (const auto& r : rows) {
        c_.ata = true;
        memset(c_.identify, 0, sizeof c_.identify);
        // These are the offsets of struct hd_driveid: the serial takes 20 bytes from 20, the model
        // 40 bytes from 54.
        put(c_.identify, 54, r.model, 40);
        put(c_.identify, 20, r.serial, 20);
        EXPECT_EQ(model("/dev/sda"), r.want) << r.model;
    }
}

TEST_F(DevModelTest, ScsiInquiry) {
    c_.sg_version = 30527;
    c_.sg_ok = true;
    // Standard inquiry layout: vendor at 8, product at 16, revision at 32. Vendor and product are
    // joined with '-', and the revision does not appear in the result.
    put(c_.inquiry, 8, "ATA", 8);
    put(c_.inquiry, 16, "VBOX HARDDISK", 16);
    put(c_.inquiry, 32, "1.0", 4);
    log_capture cap;
    EXPECT_EQ(model("/dev/sdb"), "ATA-VBOX HARDDISK");
    EXPECT_TRUE(cap.contains("2: VBOX HARDDISK\n"));
    c_.info = SG_INFO_CHECK;  // the device reported an error
    c_.files["/sys/block/sdb/device/model"] = "  from sysfs \n";
    EXPECT_EQ(model("/dev/sdb"), "from sysfs");
    c_.info = 0;
    // With info back at 0 the inquiry would succeed again, so only the version can cause the
    // fallback to sysfs.
    c_.sg_version = 20000;  // too old a driver
    EXPECT_EQ(model("/dev/sdb"), "from sysfs");
}

TEST_F(DevModelTest, Sysfs) {
    c_.files["/sys/block/nvme0n1/device/model"] =
        "Samsung SSD 970 EVO Plus 1TB          \nsecond line\n";
    c_.files["/sys/block/nvme0n1/device/vendor"] = "ignored\n";
    // Only the first line counts, without its trailing blanks, and the vendor file is not joined
    // to the model.
    EXPECT_EQ(model("/dev/nvme0n1"), "Samsung SSD 970 EVO Plus 1TB");
    char* v = read_device_sysfs_file("/dev/nvme0n1", "vendor");
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "ignored");
    os_free(v);
    c_.files["/sys/block/nvme0n1/device/rev"] = "   \n";
    // An attribute of nothing but blanks gives null, just like a missing file.
    EXPECT_EQ(read_device_sysfs_file("/dev/nvme0n1", "rev"), nullptr);
    EXPECT_EQ(read_device_sysfs_file("/dev/nvme0n1", "none"), nullptr);
    EXPECT_EQ(model("/dev/sdz"), "");
}

TEST_F(DevModelTest, MtdTable) {
    c_.files["/proc/mtd"] =
        "dev:    size   erasesize  name\n"
        "mtd0: 00040000 00020000 \"u-boot\"\n"
        "mtd3: 00400000 00020000 \"kernel\"\n"
        "mtd31: 00400000 00020000 \"other\"\n";
    // The number must match as a whole: mtdblock3 takes the mtd3 line and not mtd31. The quotes
    // around the name are dropped.
    EXPECT_EQ(model("/dev/mtdblock3"), "kernel");
    EXPECT_EQ(model("/dev/mtdblock31"), "other");
    EXPECT_EQ(model("/dev/mtdblock7"), "");
    c_.files.erase("/proc/mtd");
    EXPECT_EQ(model("/dev/mtdblock3"), "");
}

TEST_F(DevModelTest, KernelCommandLine) {
    // The partition number counts the comma-separated items from 1, and the text in brackets is
    // the model: p2 is "-(rootfs)", so "rootfs".
    c_.files["/proc/cmdline"] = "console=ttyS0 mtdparts=dev:512k(boot),-(rootfs) quiet\n";
    EXPECT_EQ(model("/dev/mmcblk1p2"), "rootfs");
    EXPECT_EQ(model("/dev/mmcblk1p1"), "boot");
    EXPECT_EQ(model("/dev/bml1"), "boot");
    EXPECT_EQ(model("/dev/mmcblk1p3"), "");                           // no such item
    EXPECT_EQ(model("/dev/mmcblk1p0"), "");                           // index below 0
    EXPECT_EQ(model("/dev/mmcblk0p2"), "");                           // no marker
    c_.files["/proc/cmdline"] = "mtdparts=dev:512k(boot),-(rootfs)";  // no blank after it
    EXPECT_EQ(model("/dev/mmcblk1p2"), "");
    c_.files["/proc/cmdline"] = "mtdparts=dev:512k(boot),-(rootfs\n";  // no closing bracket
    EXPECT_EQ(model("/dev/mmcblk1p2"), "");
}

// All three sources have an answer at first. Switching off ATA shows that the inquiry comes next,
// ahead of sysfs.
TEST_F(DevModelTest, FirstSourceWins) {
    c_.ata = true;
    put(c_.identify, 54, "ATA MODEL", 40);
    c_.sg_version = 30527;
    c_.sg_ok = true;
    put(c_.inquiry, 8, "V", 8);
    put(c_.inquiry, 16, "P", 16);
    c_.files["/sys/block/sda/device/model"] = "S";
    EXPECT_EQ(model("/dev/sda"), "ATA MODEL");
    c_.ata = false;
    EXPECT_EQ(model("/dev/sda"), "V-P");
}

TEST_F(DevModelTest, ErrnoIsKept) {
    // The fake functions never set EXDEV, but they do set ENOTTY and ENOENT during this lookup, so
    // the value survives only if the lookup restores it.
    errno = EXDEV;
    EXPECT_EQ(model("/dev/sdq"), "");
    EXPECT_EQ(errno, EXDEV);
}

TEST(DevModelSystem, RealReaderOnAnOrdinaryDescriptor) {
    // /dev/null answers none of the requests and has no sysfs entry.
    char out[128] = {};
    // No ioctl can succeed on descriptor -1, yet the lookup still returns 0 with an empty text.
    EXPECT_EQ(os_dev_get_model(-1, out, sizeof out, "/dev/null"), 0);
    EXPECT_STREQ(out, "");
}

}  // namespace
