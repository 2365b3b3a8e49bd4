// Thread-name table: bare id, registered and removed names, the time check value against
// independently computed CRCs, overlong names, a failed creation and its recovery after
// release, and calls after release.
#include "libpal/env/os_thread_name.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "libpal/env/os_sched.h"
#include "test_support.h"

namespace {

std::string get_name() {
    char buf[128];
    return os_thread_name_get(buf, sizeof buf);
}

std::string tid_text() {
    return std::to_string(os_gettid());
}

struct ThreadName : ::testing::Test {
    void SetUp() override {
        os_thread_name_exit();
    }
    void TearDown() override {
        os_thread_name_exit();
    }
};

TEST_F(ThreadName, BareIdThenNameThenBareId) {
    EXPECT_EQ(get_name(), tid_text());
    EXPECT_EQ(os_thread_name_set("main"), 0);
    EXPECT_TRUE(std::regex_match(get_name(), std::regex("main_[0-9a-f]{4}_" + tid_text())))
        << get_name();
    EXPECT_EQ(os_thread_name_set("worker"), 0);  // replaces
    EXPECT_TRUE(std::regex_match(get_name(), std::regex("worker_[0-9a-f]{4}_" + tid_text())))
        << get_name();
    EXPECT_EQ(os_thread_name_del(), 0);
    EXPECT_EQ(get_name(), tid_text());
    EXPECT_EQ(os_thread_name_del(), 0);  // nothing left to remove
}

// The time record is {seconds, nanoseconds} big-endian with four zero bytes; the
// expected values come from a bitwise CRC-16/UMTS in Python, its two bytes exchanged.
// Packing the fields little-endian would give 0x0ce9 for the second case.
TEST_F(ThreadName, StampOfTheRegistrationTime) {
    struct {
        os_timespec t;
        uint16_t want;
    } const cases[] = {
        {{0x0102030405060708, 0x090a0b0c}, 0xd904},
        {{1700000000, 123456789}, 0x29f6},
        {{0, 0}, 0x0000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(os_thread_name_stamp(&c.t), c.want) << c.t.sec;
}

TEST_F(ThreadName, SmallBufferAndLongName) {
    log_capture cap;
    ASSERT_EQ(os_thread_name_set("main"), 0);
    char small[4] = "xyz";
    EXPECT_EQ(os_thread_name_get(small, sizeof small), small);
    EXPECT_STREQ(small, "");  // the strict formatter empties what does not fit
    EXPECT_TRUE(cap.contains("need_size="));

    // A name too long for the 64-byte stored text is stored empty.
    EXPECT_EQ(os_thread_name_set(std::string(70, 'n').c_str()), 0);
    EXPECT_EQ(get_name(), "_" + tid_text());
    EXPECT_EQ(os_thread_name_set(nullptr), -1);
    EXPECT_TRUE(cap.contains("expr[name]: assert failed"));
}

TEST_F(ThreadName, FailedCreationUntilReleased) {
    log_capture cap;
    {
        alloc_fail f(1, true);
        EXPECT_EQ(os_thread_name_init(), -1);
    }
    EXPECT_TRUE(cap.contains("avl_new filed\n"));
    EXPECT_EQ(os_thread_name_init(), 0);  // failed already: not retried
    EXPECT_EQ(os_thread_name_set("main"), -1);
    EXPECT_EQ(get_name(), tid_text());
    EXPECT_EQ(os_thread_name_del(), 0);
    os_thread_name_exit();
    EXPECT_EQ(os_thread_name_set("main"), 0);  // a new table after the release
    EXPECT_NE(get_name(), tid_text());
}

TEST_F(ThreadName, CallsAfterExitMakeANewTable) {
    ASSERT_EQ(os_thread_name_set("main"), 0);
    os_thread_name_exit();
    EXPECT_EQ(get_name(), tid_text());  // the old entries went with the old table
    EXPECT_EQ(os_thread_name_del(), 0);
    os_thread_name_exit();
    os_thread_name_exit();  // twice is harmless
    EXPECT_EQ(os_thread_name_set("again"), 0);
    EXPECT_TRUE(std::regex_match(get_name(), std::regex("again_[0-9a-f]{4}_" + tid_text())));
}

}  // namespace
