// Split raw images made by GNU split and then damaged: one table of damages. A segment
// lost from the middle, cut short or emptied, or an image opened at ".001" beside its
// ".000", is refused at open with a message naming the segment; sound images, whose last
// segment alone may differ (shorter with split -b, longer with split -n), read back to
// the source.
#include "img_test_util.h"
#include "libimg/bdrv_smif.h"
#include "libimg/img_check_split.h"

using namespace img_test;

namespace {

struct split_case {
    const char* what;
    const char* make;     // shell commands in the directory; src is 4.5 MiB
    const char* open;     // the file opened
    const char* message;  // in the open's error, or nullptr when the image must read back
};

const split_case kCases[] = {
    {"sound, numbered from .000", "split -b 1M -d -a 3 src sp.", "sp.000", nullptr},
    {"sound, numbered from .001", "split -b 1M -d -a 3 --numeric-suffixes=1 src sp.", "sp.001",
     nullptr},
    {"sound, one segment", "cp src sp.000", "sp.000", nullptr},
    {"middle segment missing", "split -b 1M -d -a 3 src sp. && rm sp.002", "sp.000",
     "split raw segment sp.002 is missing (sp.003 lies beyond it)"},
    {"two segments missing", "split -b 1M -d -a 3 src sp. && rm sp.001 sp.002", "sp.000",
     "split raw segment sp.001 is missing (sp.003 lies beyond it)"},
    {"middle segment cut short", "split -b 1M -d -a 3 src sp. && truncate -s 524288 sp.002",
     "sp.000",
     "split raw segment sp.002 is 524288 bytes, shorter than the 1048576 bytes of sp.000"},
    {"middle segment emptied", "split -b 1M -d -a 3 src sp. && : > sp.001", "sp.000",
     "split raw segment sp.001 is 0 bytes"},
    {"first segment cut short", "split -b 1M -d -a 3 src sp. && truncate -s 1000 sp.000", "sp.000",
     "split raw segment sp.000 is 1000 bytes, shorter than the 1048576 bytes of sp.001"},
    {"opened at .001 beside its .000", "split -b 1M -d -a 3 src sp.", "sp.001",
     "split raw segment sp.000 lies before sp.001"},
    {"missing segment of an image numbered from .001",
     "split -b 1M -d -a 3 --numeric-suffixes=1 src sp. && rm sp.004", "sp.001",
     "split raw segment sp.004 is missing (sp.005 lies beyond it)"},
};

TEST(SplitRaw, DamageTable) {
    if (!have("split"))
        GTEST_SKIP() << "split missing";
    ASSERT_EQ(bdrv_smif_register(), 0);
    for (const split_case& c : kCases) {
        SCOPED_TRACE(c.what);
        temp_dir t;
        // 4.5 MiB: five segments of 1 MiB and a last one of half that.
        ASSERT_EQ(sh("cd '" + t.path() + "' && head -c 4718592 /dev/urandom > src && " + c.make),
                  0);
        device d(t.file(c.open), kIn);
        if (c.message == nullptr) {
            ASSERT_NE(d.d, nullptr) << d.msg();
            int64_t total = 0;
            EXPECT_EQ(md5_of_dev(d.d, &total), md5sum(t.file("src")));
            EXPECT_EQ(total, 4718592);
            continue;
        }
        EXPECT_EQ(d.d, nullptr);
        EXPECT_NE(d.msg().find(c.message), std::string::npos) << d.msg();
        EXPECT_NE(d.msg().find(t.file(c.open) + ": image refused"), std::string::npos) << d.msg();
    }
}

// What split -b and split -n write, at sizes where the last piece is shorter than the
// others, as long, and longer (split -n gives the last piece the remainder): each reads
// back to the source; a piece cut or lost from such an image is still refused.
TEST(SplitRaw, SplitToolsTable) {
    if (!have("split"))
        GTEST_SKIP() << "split missing";
    ASSERT_EQ(bdrv_smif_register(), 0);
    struct tool_case {
        const char* what;
        int64_t bytes;        // of the source
        const char* make;     // shell commands in the directory
        const char* message;  // in the open's error, or nullptr when the image must read back
    };
    const tool_case cases[] = {
        {"-b, last shorter", 4718592, "split -b 1M -d -a 3 src s.", nullptr},
        {"-b, last as long", 4194304, "split -b 1M -d -a 3 src s.", nullptr},
        {"-n, last as long", 4194304, "split -n 4 -d -a 3 src s.", nullptr},
        {"-n, last 2 bytes longer", 5242880, "split -n 3 -d -a 3 src s.", nullptr},
        {"-n, last 6 bytes longer", 5000008, "split -n 7 -d -a 3 src s.", nullptr},
        {"-n, two pieces, last 1 byte longer", 1000001, "split -n 2 -d -a 3 src s.", nullptr},
        {"-n, numbered from .001", 5242880, "split -n 3 -d -a 3 --numeric-suffixes=1 src s.",
         nullptr},
        {"-n, middle piece cut by a byte", 5242880,
         "split -n 3 -d -a 3 src s. && truncate -s 1747625 s.001",
         "split raw segment s.001 is 1747625 bytes, shorter than the 1747626 bytes of s.000"},
        {"-n, middle piece lost", 5242880, "split -n 4 -d -a 3 src s. && rm s.001",
         "split raw segment s.001 is missing (s.002 lies beyond it)"},
        {"-b, first of two cut", 4718592, "split -b 3M -d -a 3 src s. && truncate -s 1M s.000",
         "split raw segment s.001 is 1572864 bytes, longer than the 1048576 bytes of s.000"},
        {"-n, last piece grown", 5242880,
         "split -n 3 -d -a 3 src s. && head -c 3 /dev/zero >> s.002",
         "split raw segment s.002 is 1747631 bytes, longer than the 1747626 bytes of s.000"},
    };
    for (const tool_case& c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir t;
        ASSERT_EQ(sh("cd '" + t.path() + "' && head -c " + std::to_string(c.bytes) +
                     " /dev/urandom > src && " + c.make),
                  0);
        const std::string first =
            t.file(std::string(c.make).find("suffixes=1") != std::string::npos ? "s.001" : "s.000");
        device d(first, kIn);
        if (c.message == nullptr) {
            ASSERT_NE(d.d, nullptr) << d.msg();
            int64_t total = 0;
            EXPECT_EQ(md5_of_dev(d.d, &total), md5sum(t.file("src")));
            EXPECT_EQ(total, c.bytes);
            continue;
        }
        EXPECT_EQ(d.d, nullptr);
        EXPECT_NE(d.msg().find(c.message), std::string::npos) << d.msg();
    }
}

// A split image whose first segment is missing is not found (as a missing file is),
// before the library searches for segments: its search would keep what it made for the
// missing one (a leak under the sanitizer build).
TEST(SplitRaw, AMissingFirstSegmentIsNotFound) {
    if (!have("split"))
        GTEST_SKIP() << "split missing";
    ASSERT_EQ(bdrv_smif_register(), 0);
    temp_dir t;
    ASSERT_EQ(sh("cd '" + t.path() + "' && head -c 2500000 /dev/urandom > src && " +
                 "split -b 1M -d -a 3 src sp. && rm sp.000"),
              0);
    device d(t.file("sp.000"), kIn);
    EXPECT_EQ(d.d, nullptr);
    EXPECT_EQ(d.e.code, VERR_FILE_NOT_FOUND) << d.msg();
    EXPECT_NE(d.msg().find(t.file("sp.000")), std::string::npos) << d.msg();
}

// The check alone: names it does not take are left to the library.
TEST(SplitRaw, NamesWithoutANumberPass) {
    char why[256] = "x";
    EXPECT_EQ(img_check_split("/nonexistent/a.000", why, sizeof why), 0);
    EXPECT_EQ(img_check_split("/nonexistent/a.raw", why, sizeof why), 0);
    EXPECT_EQ(img_check_split("/nonexistent.d/000", why, sizeof why), 0);
    EXPECT_EQ(img_check_split(nullptr, why, sizeof why), 0);
}

}  // namespace
