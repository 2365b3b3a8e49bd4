// Damaged sectors served by a real file system: a FUSE disk whose chosen sectors fail
// with EIO. conv=bad_read must fill exactly those sectors and keep every other byte, for
// any ibs; without it the failing blocks are zeroed, counted, the copy goes on and ends
// with status 9.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "dd_test_util.h"
#include "libpal/env/os_sched.h"
#include "test_support.h"

namespace {

using bytes = std::vector<unsigned char>;

bytes read_all(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

#ifdef BAD_DISK_FS
// Mounts the FUSE disk over image with the given bad sectors; unmounts when done.
class fuse_disk {
public:
    fuse_disk(const temp_dir& dir, const std::string& bad) : mnt_(dir.file("mnt")) {
        mkdir(mnt_.c_str(), 0755);
        pid_ = fork();
        if (pid_ == 0) {
            execl(BAD_DISK_FS, BAD_DISK_FS, dir.file("image").c_str(), mnt_.c_str(), bad.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        struct stat st {};
        for (int i = 0; i < 3000 && !mounted_; i++) {  // up to 30 s: CI machines are busy
            mounted_ = stat(path().c_str(), &st) == 0;
            if (!mounted_)
                os_msleep(10);
        }
    }
    ~fuse_disk() {
        const std::string cmd = "fusermount3 -u " + mnt_ + " 2>/dev/null";
        if (std::system(cmd.c_str()) != 0 && pid_ > 0)
            kill(pid_, SIGTERM);
        if (pid_ > 0)
            waitpid(pid_, nullptr, 0);
    }
    bool mounted() const {
        return mounted_;
    }
    std::string path() const {
        return mnt_ + "/disk";
    }

private:
    std::string mnt_;
    pid_t pid_ = -1;
    bool mounted_ = false;
};
#endif

struct fuse_fixture : ::testing::Test {
    temp_dir dir;
    bytes image = bytes(4 << 20);
    void SetUp() override {
#ifndef BAD_DISK_FS
        GTEST_SKIP() << "no libfuse3 at build time";
#else
        if (access("/dev/fuse", R_OK | W_OK) != 0)
            GTEST_SKIP() << "no /dev/fuse here";
        std::mt19937 gen(9);
        for (auto& c : image)
            c = static_cast<unsigned char>(gen());
        std::ofstream(dir.file("image"), std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()),
                   static_cast<std::streamsize>(image.size()));
#endif
    }
    // One quiet run; returns the exit status and keeps the summary.
    int copy(const std::string& in, int32_t ibs, uint32_t flags, std::string* err) {
        dd_options o{};
        dd_opts_default(&o);
        o.if_ = strdup(in.c_str());
        o.of = strdup(dir.file("out").c_str());
        o.ibs = ibs;
        o.obs = 65536;
        o.flags |= flags;
        o.bad_skip_sectors = 8;
        strcpy(o.bad_fill_str, "BAD");
        const int rc = dd_run_job(&o, nullptr, nullptr, err);
        dd_opts_free(&o);
        return rc;
    }
};

TEST_F(fuse_fixture, BadReadFillsExactlyTheUnreadableSectors) {
#ifdef BAD_DISK_FS
    fuse_disk disk(dir, "7,300,301,1500,2047,6143");
    if (!disk.mounted())
        GTEST_SKIP() << "FUSE mounts are not allowed here";
    bytes want = image;
    for (const int s : {7, 300, 301, 1500, 2047, 6143})
        for (int k = 0; k < 512; k++)
            want[static_cast<size_t>(s * 512 + k)] =
                (k % 32) < 3 ? static_cast<unsigned char>("BAD"[k % 32]) : 0;
    for (const int32_t ibs : {512, 4096, 65536, 1048576, 2097152}) {
        SCOPED_TRACE(ibs);
        std::string err;
        EXPECT_EQ(copy(disk.path(), ibs, DD_FLAG_BAD_READ, &err), 0) << err;
        EXPECT_EQ(read_all(dir.file("out")), want);
        EXPECT_NE(err.find("bad_bytes: 3072 (3.0K)"), std::string::npos) << err;
        // The fills asked for end with success, and a warning that counts only the sectors.
        EXPECT_NE(err.find("warning: 3072 bytes (3.0K) could not be read and were filled"),
                  std::string::npos)
            << err;
    }
#endif
}

TEST_F(fuse_fixture, ShortReadsBeforeADamagedAreaDoNotEndTheCopy) {
#ifdef BAD_DISK_FS
    // The kernel splits a large read into pieces: one that fails after good pieces
    // returns short, then the next read starts at the damage.
    fuse_disk disk(dir, "2500,7000");
    if (!disk.mounted())
        GTEST_SKIP() << "FUSE mounts are not allowed here";
    bytes want = image;
    for (const int s : {2500, 7000})
        for (int k = 0; k < 512; k++)
            want[static_cast<size_t>(s * 512 + k)] =
                (k % 32) < 3 ? static_cast<unsigned char>("BAD"[k % 32]) : 0;
    // conv=sync pads no block here: the part before the damage is not the end of the data.
    for (const uint32_t flags :
         {uint32_t{DD_FLAG_BAD_READ}, uint32_t{DD_FLAG_BAD_READ | DD_FLAG_SYNC}}) {
        SCOPED_TRACE(flags);
        std::string err;
        EXPECT_EQ(copy(disk.path(), 2097152, flags, &err), 0) << err;
        EXPECT_EQ(read_all(dir.file("out")), want);
        EXPECT_NE(err.find("bad_bytes: 1024 (1.0K)"), std::string::npos) << err;
    }
    // Without fills asked for, the rest of each damaged block is zeroed in place: every other
    // byte stays at its offset, and the zeroed bytes are the ones counted.
    std::string err;
    EXPECT_EQ(copy(disk.path(), 2097152, DD_FLAG_SYNC, &err), 9) << err;
    const bytes out = read_all(dir.file("out"));
    ASSERT_EQ(out.size(), image.size());
    int64_t zeroed = 0;
    for (size_t i = 0; i < out.size(); i++) {
        if (out[i] == image[i])
            continue;
        const size_t block = i / 2097152;
        const bool damaged_block = block == 2500 * 512 / 2097152 || block == 7000 * 512 / 2097152;
        if (!damaged_block || out[i] != 0) {
            ADD_FAILURE() << "byte " << i;
            break;
        }
        zeroed++;
    }
    const size_t at = err.find("bad_bytes: ");
    ASSERT_NE(at, std::string::npos) << err;
    // (A zeroed byte that was zero in the image does not differ: random data, few of them.)
    const int64_t counted = std::stoll(err.substr(at + 11));
    EXPECT_GE(counted, zeroed);
    EXPECT_LE(counted, zeroed + zeroed / 64 + 16);
#endif
}

TEST_F(fuse_fixture, WithoutBadReadFailingBlocksAreZeroedAndTheRestKept) {
#ifdef BAD_DISK_FS
    fuse_disk disk(dir, "300");
    if (!disk.mounted())
        GTEST_SKIP() << "FUSE mounts are not allowed here";
    std::string err;
    // Copied to the end with zeros in place of a block: status 9 and a warning.
    EXPECT_EQ(copy(disk.path(), 65536, 0, &err), 9) << err;
    EXPECT_NE(err.find("warning: 65536 bytes (64.0K) of unreadable blocks were filled with zeros"),
              std::string::npos)
        << err;
    const bytes out = read_all(dir.file("out"));
    ASSERT_EQ(out.size(), image.size());
    // The block of sector 300 is [131072, 196608): zeroed; everything else is the image.
    for (size_t i = 0; i < out.size(); i++) {
        const bool lost = i >= 131072 && i < 196608;
        if (out[i] != (lost ? 0 : image[i])) {
            ADD_FAILURE() << "byte " << i;
            break;
        }
    }
    EXPECT_NE(err.find("bad_bytes: 65536 (64.0K)"), std::string::npos) << err;
#endif
}

}  // namespace
