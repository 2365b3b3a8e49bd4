// The local kind on block devices: loop devices over image files give the size and
// sector size from the kernel, direct transfers and written data that lands in the
// image. Skipped where loop devices cannot be set up (no root, no loop driver).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "libpal/memory/os_malloc.h"
#include "libpal/os/os_file.h"
#include "test_support.h"

namespace {

// A loop device over a fresh image of the given size; empty name when none could be made.
class loop_dev {
public:
    loop_dev(const std::string& image, size_t bytes, unsigned sector) : image_(image) {
        std::vector<unsigned char> data(bytes);
        for (size_t i = 0; i < bytes; i++)
            data[i] = static_cast<unsigned char>((i * 131 + i / 4096) & 0xff);
        FILE* f = fopen(image.c_str(), "wb");
        if (f == nullptr || fwrite(data.data(), 1, bytes, f) != bytes || fclose(f) != 0)
            return;
        const std::string cmd = "losetup --sector-size " + std::to_string(sector) + " -f --show '" +
                                image + "' 2>/dev/null";
        FILE* p = popen(cmd.c_str(), "r");
        if (p == nullptr)
            return;
        char line[256] = {};
        if (fgets(line, sizeof line, p) != nullptr)
            name_ = std::string(line).substr(0, std::string(line).find('\n'));
        if (pclose(p) != 0)
            name_.clear();
    }
    ~loop_dev() {
        if (!name_.empty())
            (void)system(("losetup -d " + name_).c_str());
    }
    const std::string& name() const {
        return name_;
    }

private:
    std::string image_;
    std::string name_;
};

#define NEED_LOOP(dev)                                             \
    do {                                                           \
        if ((dev).name().empty())                                  \
            GTEST_SKIP() << "loop devices are not available here"; \
    } while (0)

std::string read_image(const std::string& path, size_t off, size_t len) {
    std::string out(len, '\0');
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr || fseek(f, static_cast<long>(off), SEEK_SET) != 0 ||
        fread(out.data(), 1, len, f) != len)
        out = "<unreadable>";
    if (f != nullptr)
        fclose(f);
    return out;
}

TEST(OsFileBlock, SizeAndSectorSizeFromTheKernel) {
    temp_dir d;
    for (unsigned sector : {512u, 4096u}) {
        loop_dev dev(d.file("img" + std::to_string(sector)), 3 << 20, sector);
        NEED_LOOP(dev);
        os_file_info info{};
        ASSERT_EQ(os_file_get_info(dev.name().c_str(), &info), 1);
        EXPECT_EQ(info.type, OS_FILE_TYPE_BLOCK);
        EXPECT_EQ(info.size, 3u << 20);
        EXPECT_EQ(info.sector_size, sector);
        EXPECT_EQ(info.offset, 0u);
        os_file* f = os_file_open(dev.name().c_str(), OS_FILE_RDONLY);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(os_file_size(f), 3 << 20);
        os_file_close(f);
    }
}

TEST(OsFileBlock, DirectTransfersReachTheImage) {
    temp_dir d;
    const std::string image = d.file("img");
    loop_dev dev(image, 1 << 20, 4096);
    NEED_LOOP(dev);
    os_file* f = os_file_open(dev.name().c_str(), OS_FILE_RDWR | OS_FILE_DIRECT);
    ASSERT_NE(f, nullptr);
    // The information probes work on a direct descriptor too.
    os_file_info info{};
    ASSERT_EQ(os_file_ioctl(f, OS_FILE_GET_INFO, &info, sizeof info), 1);
    EXPECT_EQ(info.sector_size, 4096u);
    auto* buf = static_cast<unsigned char*>(os_aligned_alloc(8192, 4096));
    ASSERT_NE(buf, nullptr);
    ASSERT_EQ(os_file_pread(f, buf, 8192, 4096 * 5), 8192);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 8192), read_image(image, 4096 * 5, 8192));
    for (size_t i = 0; i < 4096; i++)
        buf[i] = static_cast<unsigned char>(255 - (i & 0xff));
    ASSERT_EQ(os_file_pwrit(f, buf, 4096, 4096 * 7), 4096);
    EXPECT_EQ(os_file_fsync(f), 1);
    EXPECT_EQ(os_file_close(f), 1);
    EXPECT_EQ(read_image(image, 4096 * 7, 4096), std::string(reinterpret_cast<char*>(buf), 4096));
    // A transfer that does not fit the device's unit is refused, as the kernel says.
    f = os_file_open(dev.name().c_str(), OS_FILE_RDONLY | OS_FILE_DIRECT);
    ASSERT_NE(f, nullptr);
    errno = 0;
    EXPECT_EQ(os_file_pread(f, buf, 512, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    os_file_close(f);
    os_aligned_free(buf);
}

TEST(OsFileBlock, ModelOfALoopDeviceIsEmpty) {
    temp_dir d;
    loop_dev dev(d.file("img"), 1 << 20, 512);
    NEED_LOOP(dev);
    os_file_info info{};
    ASSERT_EQ(os_file_get_info(dev.name().c_str(), &info), 1);
    // No identify, no inquiry, no sysfs device entry: nothing to describe it with.
    EXPECT_STREQ(info.model, "");
}

}  // namespace
