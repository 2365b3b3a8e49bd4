// Processor count (the affinity set) and the description text.
#include "libpal/os/os_cpu.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <string>

#include "test_support.h"

namespace {

TEST(Cpu, CountIsTheAffinitySet) {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    // CPU_COUNT counts the bits set in the mask, so a process pinned to 2 of 8 processors must see
    // 2 here, not 8.
    EXPECT_EQ(os_cpu_count(), CPU_COUNT(&set));
    EXPECT_GE(os_cpu_count(), 1);
}

TEST(Cpu, DescriptionFromAText) {
    const std::string long_model(300, 'm');
    const struct {
        const char* info;
        const char* want;
    } rows[] = {
        {"processor\t: 0\nmodel name\t: Test CPU 9000\nflags\t: fpu\n", "Test CPU 9000 [4 Core]"},
        {"processor\t: 0\nflags\t: fpu\n", "unkown cpu [4 Core]"},
        {"model name\t:\n", "unkown cpu [4 Core]"},
        {nullptr, "unkown cpu [4 Core]"},
    };
    char out[256];
    for (const auto& r : rows)
        EXPECT_STREQ(os_cpu_name_from(r.info, 4, out, sizeof out), r.want);
    // A description longer than 255 characters falls back to the unknown text.
    log_capture cap;
    // The 300 letters and " [2 Core]" come to 309 characters, while out holds 255 and a
    // terminator. The long name is replaced as a whole, not cut, and the core count still follows
    // it.
    const std::string info = "model name : " + long_model + "\n";
    EXPECT_STREQ(os_cpu_name_from(info.c_str(), 2, out, sizeof out), "unkown cpu [2 Core]");
}

TEST(Cpu, DescriptionIsKept) {
    const char* first = os_cpu_name();
    // This compares addresses, not text: both functions must hand out the same stored string.
    EXPECT_EQ(os_cpu_name2(), first);
    const std::string text = first;
    EXPECT_NE(text.find(" [" + std::to_string(os_cpu_count()) + " Core]"), std::string::npos);
}

}  // namespace
