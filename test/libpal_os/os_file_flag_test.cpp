// Open-flag words and the conversions between the four forms of an open request.
#include "libpal/os/os_file_flag.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace {

// os_sflag2pf takes a writable char pointer, so the text goes in as a private copy. The tables
// hold string literals, which must not be written to.
os_file_flags words(const char* text) {
    std::string copy(text);
    return os_sflag2pf(copy.data());
}

// Each word adds its bits, so rw (0x4) and direct (0x40) give 0x44. Access words replace each
// other and the last one wins, which is why "readonly,rw" and "rw,readonly" differ. Case is
// ignored, and runs of comma, dot and dash make no words.
TEST(OsSflag2pf, WordTexts) {
    const struct {
        const char* text;
        os_file_flags want;
        bool logs;
    } rows[] = {
        {"direct-rw", 0x44, false},
        {"RW.Direct", 0x44, false},
        {"readonly,rw", 0x4, false},
        {"rw,readonly", 0x1, false},
        {"sync", 0, false},
        {"vss", 0x10000, false},
        {"bogus", 0, true},
        {",.-,,", 0, false},
        {"", 0, false},
        {"--direct--", 0x40, false},
        {"rw,bogus,direct", 0x44, true},
    };
    for (const auto& r : rows) {
        log_capture cap;
        EXPECT_EQ(words(r.text), r.want) << r.text;
        // A result of 0 does not tell a refused word from "sync" or an empty text, so the log line
        // is checked as well.
        EXPECT_EQ(cap.contains("not support"), r.logs) << r.text << " " << cap.text();
        // The check refuses exactly the texts whose words would be dropped.
        char why[128] = "";
        EXPECT_EQ(os_sflag_check(r.text, why, sizeof why), r.logs ? -1 : 0) << r.text;
    }
}

// A dash is a separator here too, so "-1" is reported as the word 1. Checking stops at the first
// word outside the list: zap is named, zip is not.
TEST(OsSflagCheck, NamesTheFirstOtherWordAndTheWordsThereAre) {
    const struct {
        const char* text;
        const char* why;  // "" when the text passes
    } rows[] = {
        {"-1", "word [1] is not one of rw, readonly, direct, vss, sync"},
        {"1", "word [1] is not one of rw, readonly, direct, vss, sync"},
        {"rw,zap,zip", "word [zap] is not one of rw, readonly, direct, vss, sync"},
        {"direct.sync-RW", ""},
        {"", ""},
    };
    for (const auto& r : rows) {
        // The buffer starts empty, so for a passing text the comparison below shows that nothing
        // was written.
        char why[128] = "";
        EXPECT_EQ(os_sflag_check(r.text, why, sizeof why), r.why[0] != '\0' ? -1 : 0) << r.text;
        EXPECT_STREQ(why, r.why) << r.text;
    }
    // Twelve bytes hold eleven characters and the terminator, which is exactly "word [zap] " with
    // its trailing space.
    char small[12];
    EXPECT_EQ(os_sflag_check("zap", small, sizeof small), -1);
    EXPECT_STREQ(small, "word [zap] ");  // cut to the room given
    // With no room for a reason the verdict is still given.
    EXPECT_EQ(os_sflag_check("zap", nullptr, 0), -1);
}

TEST(OsSflag2pf, UnknownWordIsNamedInTheLog) {
    log_capture cap;
    words("rw,zap");
    ASSERT_EQ(cap.lines().size(), 1u);
    EXPECT_EQ(cap.lines()[0].text, "flags=[zap] not support\n");
    // The mask leaves just the level, so other bits in the log flags do not matter.
    EXPECT_EQ(cap.lines()[0].flags & LOG2_F_LEVEL_MASK, LOG2_DBG);
}

// The result joins an access part and a disposition part: 0xC0000000 gives 0x4 and disposition 2
// gives 0x8 with 0x20, together 0x2C. Bit 0x20000000 counts as read access, so 0x60000000 is read
// and write. An unlisted disposition such as 9 adds nothing.
TEST(OsCflag2pf, AccessAndDisposition) {
    const struct {
        uint32_t access, disposition;
        os_file_flags want;
    } rows[] = {
        {0xC0000000u, 2, 0x2C}, {0x80000000u, 3, 0x1}, {0x40000000u, 5, 0x22}, {0, 1, 0x8},
        {0xA0000000u, 4, 0x9},  {0x60000000u, 3, 0x4}, {0x20000000u, 3, 0x1},  {0, 9, 0},
    };
    for (const auto& r : rows)
        EXPECT_EQ(os_cflag2pf(r.access, r.disposition), r.want)
            << std::hex << r.access << " " << r.disposition;
}

TEST(OsOflag2pf, OpenCallWord) {
    // Taken apart, 0x1 becomes 0x2, 0x4 becomes 0x8, 0x8 becomes 0x10 and 0x10 becomes 0x20. Bit
    // 0x80 is added in all four rows, which makes 0xBA.
    EXPECT_EQ(os_oflag2pf(0x1D), 0xBAu);
    // Access value 3 stands for no access mode, so just the added 0x80 is left.
    EXPECT_EQ(os_oflag2pf(3), 0x80u);
    EXPECT_EQ(os_oflag2pf(0), 0x81u);
    EXPECT_EQ(os_oflag2pf(0x2 | 0x20), 0xC4u);
}

TEST(OsOflag2sysoflag, RoundTripKeepsEveryListedBit) {
    const uint32_t bits[] = {0x4,   0x8,   0x10,  0x20,   0x40,   0x80,
                             0x100, 0x200, 0x800, 0x1000, 0x80000};
    for (uint32_t access = 0; access < 3; access++) {
        uint32_t all = access;
        // Alone, a bit shows that it has its own mapping. Gathered in "all", the bits show that no
        // two of them collide.
        for (uint32_t b : bits) {
            EXPECT_EQ(os_sysoflag2oflag(os_oflag2sysoflag(access | b)), access | b)
                << std::hex << b;
            all |= b;
        }
        EXPECT_EQ(os_sysoflag2oflag(os_oflag2sysoflag(all)), all);
    }
    EXPECT_EQ(os_sysoflag2oflag(os_oflag2sysoflag(3)), 0u);
    EXPECT_EQ(os_oflag2sysoflag(0x2 | 0x4), O_RDWR | O_CREAT);
    EXPECT_EQ(os_oflag2sysoflag(0x400), O_RDONLY);  // unlisted bits are dropped
}

TEST(OsSysoflag2oflag, SystemFlags) {
    EXPECT_EQ(os_sysoflag2oflag(O_DSYNC), 0x200u);
    EXPECT_EQ(os_sysoflag2oflag(O_WRONLY | O_APPEND), 0x9u);
    EXPECT_EQ(os_sysoflag2oflag(3), 0u);
    // What the kernel reports for a descriptor opened here comes back too.
    const int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // F_GETFL may report further status flags, so just the two access bits are compared.
    EXPECT_EQ(os_sysoflag2oflag(fcntl(fd, F_GETFL)) & 0x3u, 0x2u);
    close(fd);
}

}  // namespace
