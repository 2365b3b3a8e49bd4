// Environment variables: set, read as text, number and size, and unset.
#include "libpal/env/os_env.h"

#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace {

TEST(Env, SetReadUnset) {
    ASSERT_EQ(os_setenv("VZ_T_ENV", "4k", 1), 0);
    EXPECT_STREQ(os_getenv("VZ_T_ENV"), "4k");
    EXPECT_EQ(os_getenv_size("VZ_T_ENV"), 4096u);
    EXPECT_EQ(os_setenv("VZ_T_ENV", "other", 0), 0);  // no overwrite
    EXPECT_STREQ(os_getenv("VZ_T_ENV"), "4k");
    os_setenv_fmt("VZ_T_ENV", "%d", 42);
    EXPECT_EQ(os_getenv_int("VZ_T_ENV"), 42);
    EXPECT_EQ(os_unsetenv("VZ_T_ENV"), 0);
    EXPECT_EQ(os_getenv("VZ_T_ENV"), nullptr);
    EXPECT_EQ(os_getenv_int("VZ_T_ENV"), 0);
    EXPECT_EQ(os_getenv_size("VZ_T_ENV"), 0u);
    EXPECT_EQ(os_setenv("A=B", "x", 1), -1);  // the system refuses "=" in a name
}

TEST(Env, FormattedValueThatDoesNotFitBecomesEmpty) {
    const std::string big(300, 'x');
    log_capture cap;
    os_setenv_fmt("VZ_T_ENV2", "%s", big.c_str());
    EXPECT_STREQ(os_getenv("VZ_T_ENV2"), "");
    os_unsetenv("VZ_T_ENV2");
}

}  // namespace
