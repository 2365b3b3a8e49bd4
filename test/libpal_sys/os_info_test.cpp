// System, volume and device information: fixture files for /etc and the mount table
// under a test root, the pure text rules as tables, and runs against the real machine
// (uname, statvfs, a labelled ext4 volume on a loop device when root may make one).
#include "libpal/os/posix/os_info.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "libpal/os/pl_init.h"
#include "test_support.h"

namespace {

void put(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// A fixture root with etc/ and proc/ below it; the real root comes back at the end.
class info_root : public ::testing::Test {
protected:
    void SetUp() override {
        pl_init();
        mkdir(dir_.file("etc").c_str(), 0755);
        mkdir(dir_.file("proc").c_str(), 0755);
        os_info_set_root(dir_.path().c_str());
    }
    void TearDown() override {
        os_info_set_root(nullptr);
    }
    temp_dir dir_;
};

TEST_F(info_root, DistributionName) {
    const struct {
        const char* lsb;     // null: no file
        const char* redhat;  // null: no file
        const char* want;
    } rows[] = {
        {"DISTRIB_ID=Ubuntu\nDISTRIB_DESCRIPTION=\"Ubuntu 22.04.3 LTS\"\n", nullptr,
         "Ubuntu 22.04.3 LTS"},
        {"DISTRIB_DESCRIPTION = 'Mint 21' \n", "ignored", "Mint 21"},
        {"DISTRIB_ID=Foo\n", "  CentOS Linux release 7.9.2009 (Core)\n",
         "CentOS Linux release 7.9.2009 (Core)"},
        {nullptr, "Fedora release 39\n", "Fedora release 39"},
        {nullptr, nullptr, "unkown linux"},
        {"", "", "unkown linux"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.want);
        unlink(dir_.file("etc/lsb-release").c_str());
        unlink(dir_.file("etc/redhat-release").c_str());
        if (r.lsb != nullptr)
            put(dir_.file("etc/lsb-release"), r.lsb);
        if (r.redhat != nullptr)
            put(dir_.file("etc/redhat-release"), r.redhat);
        char out[64];
        EXPECT_STREQ(os_read_dist_name(out, sizeof out), r.want);
    }
}

TEST_F(info_root, MountTable) {
    // The table lists a missing directory, then the fixture root, then "/": the fixture
    // root is on the same device as its subdirectories and comes first.
    const std::string sub = dir_.file("a/b");
    ASSERT_EQ(system(("mkdir -p " + sub).c_str()), 0);
    const std::string table =
        "/dev/gone /nonexistent-mount ext4 rw 0 0\n"
        "/dev/vzt1 " +
        dir_.path() +
        " xfs rw 0 0\n"
        "/dev/vzt2 / ext4 rw 0 0\n";
    put(dir_.file("etc/mtab"), table);
    char out[4096];
    ASSERT_EQ(os_get_mount_point(sub.c_str(), out), 0);
    EXPECT_EQ(std::string(out), dir_.path());
    // A path that does not exist: its nearest existing ancestor counts.
    ASSERT_EQ(os_get_mount_point((sub + "/no/such/file").c_str(), out), 0);
    EXPECT_EQ(std::string(out), dir_.path());
    // Fields of a device's first entry.
    char field[256];
    ASSERT_EQ(os_dev_get_mount("/dev/vzt1", "mnt_dir", field, sizeof field), 0);
    EXPECT_EQ(std::string(field), dir_.path());
    ASSERT_EQ(os_dev_get_mount("/dev/vzt2", "mnt_type", field, sizeof field), 0);
    EXPECT_STREQ(field, "ext4");
    EXPECT_EQ(os_dev_get_mount("/dev/vzt1", "mnt_opts", field, sizeof field), -1);
    EXPECT_EQ(os_dev_get_mount("/dev/none", "mnt_dir", field, sizeof field), -1);
    // /proc/mounts stands in when /etc/mtab is missing; neither: logged, -1.
    unlink(dir_.file("etc/mtab").c_str());
    put(dir_.file("proc/mounts"), "/dev/vzt3 / ext4 rw 0 0\n");
    ASSERT_EQ(os_dev_get_mount("/dev/vzt3", "mnt_dir", field, sizeof field), 0);
    EXPECT_STREQ(field, "/");
    unlink(dir_.file("proc/mounts").c_str());
    log_capture cap;
    EXPECT_EQ(os_dev_get_mount("/dev/vzt3", "mnt_dir", field, sizeof field), -1);
    EXPECT_TRUE(cap.contains("setmntent failed"));
    EXPECT_EQ(os_get_mount_point(sub.c_str(), out), -1);
}

TEST(Info, TextRules) {
    char out[64];
    const struct {
        const char* machine;
        const char* want;
    } arch[] = {{"i686", "x86"},  {"i386", "x86"},      {"i86", "i86"},
                {"mips", "mips"}, {"x86_64", "x86_64"}, {"aarch64", "aarch64"}};
    for (const auto& r : arch)
        EXPECT_STREQ(os_arch_from_machine(r.machine, out, sizeof out), r.want);
    const struct {
        const char* name;
        const char* want;
    } hosts[] = {{"(none)", "none"}, {"", "none"}, {nullptr, "none"}, {"box", "box"}};
    for (const auto& r : hosts)
        EXPECT_STREQ(os_host_name_fix(r.name, out, sizeof out), r.want);
}

TEST(Info, FileSystemNames) {
    const struct {
        uint32_t magic;
        const char* name;
    } rows[] = {{0xEF53, "EXT4"},          {0x73727279, "BTRFS"},  {0x9123683E, "BTRFS"},
                {0x28CD3D45, "CRAMFS"},    {0x453DCD28, "CRAMFS"}, {0x2F, "QNX4"},
                {0x01021994, "TMPFS"},     {0xF995E849, "HPFS"},   {0x65735546, "VMHGFS-FUSE"},
                {0x794C7630, "OVERLAYFS"}, {0x9FA0, "PROC"},       {0x12345678, "UNKOWN"}};
    for (const auto& r : rows)
        EXPECT_STREQ(os_fs_type(r.magic), r.name);
    log_capture cap;
    os_fs_type(0x12345678);
    EXPECT_TRUE(cap.contains("unkown fs_type=0x12345678"));
}

TEST(Info, RealMachine) {
    pl_init();
    struct utsname u {};
    ASSERT_EQ(uname(&u), 0);
    char text[1024];
    ASSERT_EQ(os_get_info(text, sizeof text), 0);
    const std::string want = std::string(u.sysname) + " " + u.nodename + " " + u.release + " " +
                             u.version + " " + u.machine + " ";
    EXPECT_EQ(text, want);
    EXPECT_EQ(std::string(os_get_info_cached()), want.substr(0, want.size() - 1));
    EXPECT_EQ(os_get_info_cached(), os_get_info_cached());
    EXPECT_STREQ(os_get_arch(), u.machine);
    EXPECT_NE(os_get_dist_name()[0], '\0');
    const std::string mem = os_get_mem_text();
    EXPECT_NE(mem.find(" PS=" + std::to_string(sysconf(_SC_PAGESIZE))), std::string::npos);
    char out[4096];
    ASSERT_EQ(os_get_mount_point("/proc/self/status", out), 0);
    EXPECT_STREQ(out, "/proc");
    // statvfs figures widened unchanged.
    os_statvfs_info si{};
    struct statvfs sv {};
    ASSERT_EQ(statvfs("/", &sv), 0);
    ASSERT_EQ(os_statvfs("/", &si), 0);
    EXPECT_EQ(si.bsize, sv.f_bsize);
    EXPECT_EQ(si.blocks, sv.f_blocks);
    EXPECT_EQ(si.namemax, sv.f_namemax);
    EXPECT_LT(os_statvfs("/no/such/dir", &si), 0);
    os_vol_info vi{};
    ASSERT_EQ(os_get_vol_info("/proc/self", &vi), 0);
    EXPECT_STREQ(vi.fs_name, "PROC");
    EXPECT_EQ(vi.max_name, 255u);
}

TEST(Info, SpaceCheck) {
    pl_init();
    temp_dir d;
    char msg[4096] = "";
    const std::string file = d.file("img.raw");
    EXPECT_EQ(os_vol_space_check(file.c_str(), 0, msg), 0);
    const uint64_t huge = 1ull << 62;
    ASSERT_EQ(os_vol_space_check(file.c_str(), huge, msg), 1);
    const std::string m = msg;
    EXPECT_EQ(m.rfind(d.path() + "/ free=[", 0), 0u) << m;
    EXPECT_NE(m.find("]  need=[4.0E] not enough space"), std::string::npos) << m;
    // A bare name lies in the working directory.
    EXPECT_EQ(os_vol_space_check("img.raw", 0, msg), 0);
}

// A labelled ext4 volume on a loop device: the volume record names the file system,
// the label and the sizes statfs reports.
TEST(Info, LabelledLoopVolume) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs the superuser";
    pl_init();
    temp_dir d;
    const std::string img = d.file("vol.img");
    const std::string mnt = d.file("mnt");
    mkdir(mnt.c_str(), 0755);
    const std::string make = "truncate -s 16M " + img + " && mkfs.ext4 -q -L VZ_LABEL " + img +
                             " >/dev/null 2>&1 && mount -o loop " + img + " " + mnt +
                             " >/dev/null 2>&1";
    if (system(make.c_str()) != 0)
        GTEST_SKIP() << "cannot mount a loop device here";
    os_vol_info vi{};
    const int r = os_get_vol_info((mnt + "/lost+found").c_str(), &vi);
    char where[4096] = "";
    os_get_mount_point((mnt + "/x/y").c_str(), where);
    struct statvfs sv {};
    statvfs(mnt.c_str(), &sv);
    ASSERT_EQ(system(("umount " + mnt).c_str()), 0);
    EXPECT_EQ(std::string(where), mnt);
    ASSERT_EQ(r, 0);
    EXPECT_STREQ(vi.fs_name, "EXT4");
    EXPECT_STREQ(vi.label, "VZ_LABEL");
    EXPECT_EQ(vi.total_bytes, static_cast<uint64_t>(sv.f_blocks) * sv.f_bsize);
    EXPECT_EQ(vi.max_name, 255u);
}

}  // namespace
