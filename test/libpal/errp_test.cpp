// The error record: filling with and without a format, the 4095-character cut, the
// blank rule of the appended text, overflow of the append, reading and copying.
#include "libpal/comm/errp.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "liblog/log2.h"
#include "test_support.h"

namespace {

std::unique_ptr<errp> fresh() {
    auto e = std::make_unique<errp>();
    memset(e.get(), 0x5a, sizeof *e);  // garbage, as an uninitialised local would hold
    return e;
}

// A null format is the form callers use to record a code without text; a variable keeps
// the format check quiet about it.
const char* const kNoFormat = nullptr;

TEST(Errp, SetStoresPlaceCodeAndMessage) {
    auto e = fresh();
    EXPECT_EQ(errp_set(e.get(), "f.cpp", 12, "fn", -40, "read %s at %d", "disk", 7), 14);
    EXPECT_STREQ(e->file, "f.cpp");
    EXPECT_STREQ(e->func, "fn");
    EXPECT_EQ(e->line, 12);
    EXPECT_EQ(e->code, -40);
    EXPECT_STREQ(e->msg, "read disk at 7");
    EXPECT_STREQ(errp_msg(e.get()), "read disk at 7");

    EXPECT_EQ(ERRP_SET(e.get(), -102, kNoFormat), 0);
    EXPECT_STREQ(e->msg, "");
    EXPECT_EQ(e->code, -102);
    EXPECT_STREQ(e->func, "TestBody");
    EXPECT_STREQ(errp_msg(e.get()), "File not found.");

    EXPECT_EQ(errp_set(nullptr, "f", 1, "g", -2, "x"), 0);
    EXPECT_STREQ(errp_msg(nullptr), "");
}

TEST(Errp, ZeroRecordReadsAsSuccess) {
    errp e{};
    EXPECT_STREQ(errp_msg(&e), "Success.");
}

TEST(Errp, LongMessageIsCut) {
    auto e = fresh();
    const std::string big(5000, 'm');
    EXPECT_EQ(errp_set(e.get(), "f", 1, "g", -1, "%s", big.c_str()), 5000);
    EXPECT_EQ(strlen(e->msg), 4095u);
    EXPECT_EQ(std::string(e->msg), big.substr(0, 4095));
}

TEST(Errp, MessageMayQuoteItself) {
    auto e = fresh();
    errp_set(e.get(), "f", 1, "g", -2, "bad key %s", "x");
    errp_set(e.get(), "f", 2, "g", -2, "open cfg: %s", e->msg);
    EXPECT_STREQ(e->msg, "open cfg: bad key x");
}

TEST(Errp, SetKeepsErrno) {
    auto e = fresh();
    errno = ECONNREFUSED;
    errp_set(e.get(), "f", 1, "g", -461, "connect %s", "h");
    EXPECT_EQ(errno, ECONNREFUSED);
}

TEST(Errp, AppendOneBlankThenTheExtraText) {
    struct row {
        bool blank_in_format;
        const char* extra;
        const char* want;
    };
    const row rows[] = {
        {false, "Connection refused", "connect 10.0.0.1:80 Connection refused"},
        {true, "Connection refused", "connect 10.0.0.1:80 Connection refused"},
        {false, nullptr, "connect 10.0.0.1:80"},
        {false, "", "connect 10.0.0.1:80 "},
    };
    for (const auto& r : rows) {
        auto e = fresh();
        const int n = r.blank_in_format ? errp_set_append(e.get(), "n.cpp", 9, "conn", -461,
                                                          r.extra, "connect %s ", "10.0.0.1:80")
                                        : errp_set_append(e.get(), "n.cpp", 9, "conn", -461,
                                                          r.extra, "connect %s", "10.0.0.1:80");
        EXPECT_EQ(n, r.blank_in_format ? 20 : 19);  // the formatted length, before the append
        EXPECT_STREQ(e->msg, r.want) << r.blank_in_format;
        EXPECT_EQ(e->code, -461);
        EXPECT_EQ(e->line, 9);
    }
    EXPECT_EQ(errp_set_append(nullptr, "n", 1, "c", -1, "x", "y"), 0);
}

TEST(Errp, AppendThatOverflowsKeepsTheFirstPart) {
    const std::string m4090(4090, 'a');
    {
        auto e = fresh();  // room for the blank and part of the text
        log_capture cap;
        errp_set_append(e.get(), "f", 1, "g", -2, "0123456789", "%s", m4090.c_str());
        EXPECT_EQ(std::string(e->msg), m4090 + " 0123");
        EXPECT_TRUE(cap.lines().empty());
    }
    {
        auto e = fresh();  // a full message: nothing of the extra fits, the message stays
        const std::string m5000(5000, 'b');
        errp_set_append(e.get(), "f", 1, "g", -2, "tail", "%s", m5000.c_str());
        EXPECT_EQ(std::string(e->msg), m5000.substr(0, 4095));
    }
    {
        auto e = fresh();  // exactly fits: 4090 + blank + 4 = 4095 with the terminator after
        log_capture cap;
        errp_set_append(e.get(), "f", 1, "g", -2, "abcd", "%s", m4090.c_str());
        EXPECT_EQ(std::string(e->msg), m4090 + " abcd");
        EXPECT_TRUE(cap.lines().empty());
    }
}

TEST(Errp, Copy) {
    auto a = fresh();
    auto b = fresh();
    errp_set(a.get(), "a.cpp", 3, "fa", -113, "ro %d", 1);
    errp_copy(b.get(), a.get());
    EXPECT_STREQ(b->file, "a.cpp");
    EXPECT_STREQ(b->func, "fa");
    EXPECT_EQ(b->line, 3);
    EXPECT_EQ(b->code, -113);
    EXPECT_STREQ(b->msg, "ro 1");
    errp_copy(a.get(), a.get());
    EXPECT_STREQ(a->msg, "ro 1");
    EXPECT_EQ(a->code, -113);
}

TEST(ErrpDeath, CopyWithNullIsFatal) {
    errp e{};
    EXPECT_FATAL_ASSERT(errp_copy(&e, nullptr), "assert failed");
}

}  // namespace
