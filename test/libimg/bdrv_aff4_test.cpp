// The AFF4 driver. The reader library is loaded once per process by its bare name, so
// each case runs in a child process of this test program started with or without the
// stand-in library on the loader's search path.
#include "libimg/bdrv_aff4.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "img_test_util.h"

using namespace img_test;

namespace {

const char* child_mode() {
    const char* m = getenv("VZ_AFF4_CHILD");
    return m != nullptr ? m : "";
}

// Runs one test of this program in a child whose library search path is lib_dir (empty:
// unset); its exit status.
int run_child(const char* test, const char* mode, const char* lib_dir) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (lib_dir[0] != '\0')
            setenv("LD_LIBRARY_PATH", lib_dir, 1);
        else
            unsetenv("LD_LIBRARY_PATH");
        setenv("VZ_AFF4_CHILD", mode, 1);
        const std::string filter = std::string("--gtest_filter=") + test;
        execl("/proc/self/exe", "test_libimg", filter.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid)
        return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(Aff4, ReadsThroughTheReaderLibrary) {
    EXPECT_EQ(run_child("Aff4Child.WithLibrary", "lib", AFF4_STUB_DIR), 0);
}

TEST(Aff4, WithoutTheLibraryEveryOpenFailsAndTheLoadIsTriedOnce) {
    EXPECT_EQ(run_child("Aff4Child.WithoutLibrary", "none", ""), 0);
}

TEST(Aff4Child, WithLibrary) {
    if (strcmp(child_mode(), "lib") != 0)
        GTEST_SKIP() << "runs in a child";
    ASSERT_EQ(bdrv_aff4_register(), 0);
    temp_dir t;
    const std::string img = t.file("disk.AFF4");
    make_source(img, 1, 1);
    ASSERT_EQ(sh("head -c 700 /dev/urandom >> '" + img + "'"), 0);
    EXPECT_STREQ(bd_drv_name_of(img.c_str()), "aff4");
    // Writing is refused before anything is loaded.
    {
        device w(img, kOut);
        EXPECT_EQ(w.d, nullptr);
        EXPECT_NE(w.msg().find("Only read-only operations are supported"), std::string::npos);
    }
    device d(img, kIn);
    ASSERT_NE(d.d, nullptr) << d.msg();
    EXPECT_STREQ(bd_dev_drv_name(d.d), "aff4");
    int64_t total = 0;
    EXPECT_EQ(md5_of_dev(d.d, &total), md5sum(img));
    EXPECT_EQ(total, (int64_t{2} << 20) + 700);
    std::vector<char> buf(4096);
    EXPECT_EQ(bd_pread(d.d, buf.data(), 512, total), 0);
    bd_raw_info raw{};
    ASSERT_EQ(bd_ioctl(d.d, BLOCK_GET_RAW_INFO, &raw, sizeof raw), 0);
    EXPECT_STREQ(raw.text, "bd_type=aff4");
    EXPECT_LT(bd_sync(d.d), 0);
    EXPECT_EQ(bd_last_errcode(d.d), -37);
    // A missing image: the reader's operating-system error.
    device m(t.file("missing.aff4"), kIn);
    EXPECT_EQ(m.d, nullptr);
    EXPECT_NE(m.msg().find("No such file"), std::string::npos) << m.msg();
}

TEST(Aff4Child, WithoutLibrary) {
    if (strcmp(child_mode(), "none") != 0)
        GTEST_SKIP() << "runs in a child";
    ASSERT_EQ(bdrv_aff4_register(), 0);
    temp_dir t;
    const std::string img = t.file("disk.aff4");
    make_source(img, 1, 0);
    log_capture cap;
    for (int i = 0; i < 2; ++i) {
        device d(img, kIn);
        EXPECT_EQ(d.d, nullptr);
        EXPECT_NE(d.msg().find("libaff4 init failed"), std::string::npos) << d.msg();
    }
    EXPECT_EQ(cap.count("os_dlopen2 libaff4.dll error: "), 1) << cap.text();
}

}  // namespace
