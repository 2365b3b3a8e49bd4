// The header checks on bytes: the VHD checksum against the footers and dynamic headers
// qemu-img writes (an independent writer of the same sum), and the embedded VMDK
// descriptor's extent against the header's capacity. The checks on whole damaged images
// are the tables of img_damage.py, run through the binary.
#include "libimg/img_head.h"

#include <gmock/gmock.h>

#include <fstream>
#include <iterator>
#include <string_view>

#include "img_test_util.h"
#include "libpal/memory/mem_endian.h"

using namespace img_test;
using namespace std::literals;

namespace {

// An unopened file yields an empty vector rather than an error, so callers must check the size
// before indexing. The stream-buffer iterators copy raw bytes, whitespace included.
std::vector<unsigned char> read_all(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

TEST(ImgHead, VhdChecksumIsTheOneQemuImgWrites) {
    if (!have("qemu-img"))
        GTEST_SKIP() << "qemu-img missing";
    temp_dir t;
    for (const char* sub : {"dynamic", "fixed"}) {
        SCOPED_TRACE(sub);
        const std::string img = t.file(std::string(sub) + ".vhd");
        ASSERT_EQ(
            sh("qemu-img create -q -f vpc -o subformat=" + std::string(sub) + " '" + img + "' 3M"),
            0);
        const std::vector<unsigned char> b = read_all(img);
        // 1536 is 512 + 1024, the end of the dynamic header read below. The check also keeps the
        // footer pointer, size - 512, inside the buffer.
        ASSERT_GE(b.size(), 1536u);
        const unsigned char* foot = b.data() + b.size() - 512;
        // The last argument is the offset of the stored sum, the same big-endian field that
        // load_be32 reads: 64 in the footer, 36 in the dynamic header.
        EXPECT_EQ(img_vhd_checksum(foot, 512, 64), load_be32(foot + 64));
        char why[256];
        EXPECT_EQ(img_head_vhd_footer(foot, b.size() - 512, b.size(), why, sizeof why), 0) << why;
        // Only the dynamic kind has a header at byte 512; in a fixed image those bytes are disk
        // data.
        if (std::string(sub) == "dynamic") {
            EXPECT_EQ(img_vhd_checksum(b.data() + 512, 1024, 36), load_be32(b.data() + 512 + 36));
            EXPECT_EQ(img_head_vhd_dynamic(b.data() + 512, 512, foot, why, sizeof why), 0) << why;
        }
    }
}

TEST(ImgHead, DescriptorExtentAgainstTheCapacity) {
    struct row {
        const char* what;
        std::string_view text;  // embedded NULs included
        int want;
    };
    // The sv suffix takes the length from the literal, so bytes after an embedded NUL reach the
    // check; a plain char pointer would lose them.
    const row rows[] = {
        {"one sparse extent of the capacity", "version=1\nRW 8192 SPARSE \"a.vmdk\"\n"sv, 0},
        {"one sparse extent of half", "version=1\nRW 4096 SPARSE \"a.vmdk\"\n"sv, -1},
        {"read-only extent of half", "RDONLY 4096 SPARSE \"a.vmdk\"\n\0garbage"sv, -1},
        {"two extents: not judged", "RW 4096 SPARSE \"a.vmdk\"\nRW 4096 FLAT \"b\" 0\n"sv, 0},
        {"a flat extent: not judged", "RW 4096 FLAT \"a-flat.vmdk\" 0\n"sv, 0},
        {"no extent line", "# Disk DescriptorFile\nversion=1\n"sv, 0},
        {"no number: not judged", "RW SPARSE \"a.vmdk\"\n"sv, 0},
        {"text ends at the first NUL", "RW 8192 SPARSE \"a\"\n\0RW 1 SPARSE \"b\"\n"sv, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        char why[256] = "x";
        // Every row is held against 8192 sectors: a lone sparse extent of 4096 gives -1, while a
        // lone flat one of 4096 gives 0.
        EXPECT_EQ(img_head_vmdk_desc(r.text.data(), r.text.size(), 8192, why, sizeof why), r.want);
        if (r.want != 0) {
            EXPECT_THAT(why, ::testing::HasSubstr("capacity 8192 sectors"));
        }
    }
}

}  // namespace
