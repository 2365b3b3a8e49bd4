// The growable string buffer: the growth steps and the zero-filled new space, failed
// growth (injected through the allocator hooks) leaving the buffer as it was, detaching,
// formatted appends, tail edits and replacing.
#include "libpal/string/sbuf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "libpal/memory/os_malloc.h"
#include "test_support.h"

namespace {

struct sbuf_deleter {
    void operator()(sbuf* sb) const {
        sbuf_free(sb);
    }
};
using sbuf_ptr = std::unique_ptr<sbuf, sbuf_deleter>;

sbuf_ptr make() {
    sbuf_ptr sb(sbuf_new());
    EXPECT_NE(sb, nullptr);
    return sb;
}

// True when every byte of data from len + 1 to cap is zero.
bool tail_is_zero(const sbuf* sb) {
    for (size_t i = sb->len + 1; i < sb->cap; i++) {
        if (sb->data[i] != '\0')
            return false;
    }
    return true;
}

TEST(Sbuf, NewIsEmptyAndZeroed) {
    auto sb = make();
    EXPECT_EQ(sb->len, 0u);
    EXPECT_EQ(sb->cap, 4096u);
    EXPECT_EQ(sb->data[0], '\0');
    EXPECT_TRUE(tail_is_zero(sb.get()));
    EXPECT_EQ(sbuf_data(sb.get()), nullptr);
}

TEST(Sbuf, GrowthSteps) {
    auto sb = make();
    const std::string a(4095, 'a');
    ASSERT_EQ(sbuf_append_len(sb.get(), a.data(), a.size()), 0);
    EXPECT_EQ(sb->cap, 4096u);
    ASSERT_EQ(sbuf_append(sb.get(), "b"), 0);
    EXPECT_EQ(sb->cap, 16384u);
    EXPECT_EQ(sb->len, 4096u);
    EXPECT_EQ(sb->data[4095], 'b');
    EXPECT_TRUE(tail_is_zero(sb.get()));

    struct row {
        size_t append;
        size_t cap;
    };
    // 4096 -> 16384 -> 65536 -> 131072 (the first step above 70001), then x2. A grown
    // capacity is strictly above the bytes needed (text and terminator).
    const row rows[] = {
        {70000, 131072}, {131070, 131072}, {131071, 262144}, {262142, 262144}, {262143, 524288}};
    for (const auto& r : rows) {
        auto fresh = make();
        const std::string big(r.append, 'x');
        ASSERT_EQ(sbuf_append_len(fresh.get(), big.data(), big.size()), 0);
        EXPECT_EQ(fresh->cap, r.cap) << r.append;
        EXPECT_EQ(fresh->len, r.append);
        EXPECT_EQ(fresh->data[r.append], '\0');
        EXPECT_TRUE(tail_is_zero(fresh.get()));
    }
}

TEST(Sbuf, BytesWithNulsAndAppendForms) {
    auto sb = make();
    EXPECT_EQ(sbuf_append_len(sb.get(), "a\0b", 3), 0);
    EXPECT_EQ(sb->len, 3u);
    EXPECT_EQ(memcmp(sb->data, "a\0b\0", 4), 0);
    EXPECT_EQ(sbuf_append_len(sb.get(), nullptr, 0), 0);
    EXPECT_EQ(sbuf_append_chr(sb.get(), 'c'), 0);
    EXPECT_EQ(sb->len, 4u);
    {
        log_capture cap;
        EXPECT_EQ(sbuf_append(sb.get(), nullptr), -1);
        EXPECT_EQ(cap.count("assert failed"), 1);
    }
    sbuf_clear(sb.get());
    EXPECT_EQ(sbuf_add_chr_not_exist_tail(sb.get(), '\n'), 0);
    EXPECT_STREQ(sb->data, "\n");
    EXPECT_EQ(sbuf_add_chr_not_exist_tail(sb.get(), '\n'), 0);
    EXPECT_STREQ(sb->data, "\n");
    sbuf_append(sb.get(), "x");
    sbuf_add_chr_not_exist_tail(sb.get(), '\n');
    EXPECT_STREQ(sb->data, "\nx\n");
}

TEST(Sbuf, FailedGrowthLeavesTheBufferAsItWas) {
    auto sb = make();
    const std::string a(4000, 'a');
    ASSERT_EQ(sbuf_append(sb.get(), a.c_str()), 0);
    const char* data = sb->data;
    const std::string big(200, 'b');
    struct attempt {
        const char* what;
        int nth;  // the allocation that fails
        int (*call)(sbuf* sb, const std::string& big);
    };
    const attempt attempts[] = {
        {"append", 1, [](sbuf* s, const std::string& b) { return sbuf_append(s, b.c_str()); }},
        {"printf made, not appended", 2,
         [](sbuf* s, const std::string& b) { return sbuf_printf(s, "%s", b.c_str()); }},
        {"printf not made", 1,
         [](sbuf* s, const std::string& b) { return sbuf_printf(s, "%s", b.c_str()); }},
        {"replace not made", 1,
         [](sbuf* s, const std::string&) { return sbuf_replace(s, "a", "aa"); }},
        {"replace without room", 2,
         [](sbuf* s, const std::string&) { return sbuf_replace(s, "a", "aa"); }},
    };
    for (const auto& at : attempts) {
        alloc_fail fail(at.nth);
        EXPECT_EQ(at.call(sb.get(), big), -1) << at.what;
        EXPECT_EQ(fail.failures(), 1) << at.what;
    }
    EXPECT_EQ(sb->data, data);
    EXPECT_EQ(sb->len, 4000u);
    EXPECT_EQ(sb->cap, 4096u);
    EXPECT_EQ(std::string(sb->data), a);
    {
        alloc_fail fail(1, true);  // appends that fit need no allocation
        EXPECT_EQ(sbuf_append(sb.get(), "tail"), 0);
        EXPECT_EQ(fail.calls(), 0);
    }
    EXPECT_EQ(sb->len, 4004u);
}

TEST(Sbuf, NewUnderAllocationFailure) {
    for (int nth : {1, 2}) {
        alloc_fail fail(nth);
        EXPECT_EQ(sbuf_new(), nullptr) << nth;  // and nothing left allocated (leak check)
    }
}

TEST(Sbuf, Detach) {
    sbuf* sb = sbuf_new();
    ASSERT_NE(sb, nullptr);
    EXPECT_EQ(sbuf_detach(sb), nullptr);
    sb = sbuf_new();
    char* s = sbuf_detach_str(sb);
    EXPECT_STREQ(s, "");
    os_free(s);
    sb = sbuf_new();
    sbuf_append(sb, "kept");
    s = sbuf_detach(sb);
    EXPECT_STREQ(s, "kept");
    os_free(s);
    EXPECT_EQ(sbuf_free(nullptr), 0);
}

TEST(Sbuf, Printf) {
    auto sb = make();
    EXPECT_EQ(sbuf_printf(sb.get(), "%d-%s", 42, "x"), 4);
    EXPECT_EQ(sbuf_printf(sb.get(), "%s", ""), 0);
    EXPECT_EQ(sbuf_printf(sb.get(), "|%05u", 7u), 6);
    EXPECT_STREQ(sbuf_data(sb.get()), "42-x|00007");
    alloc_fail fail(1);
    EXPECT_EQ(sbuf_printf(sb.get(), "%d", 1), -1);
    EXPECT_STREQ(sb->data, "42-x|00007");
}

TEST(Sbuf, TailEdits) {
    auto sb = make();
    sbuf_append(sb.get(), "abcdef");
    sbuf_del_last_chr(sb.get());
    EXPECT_STREQ(sb->data, "abcde");
    sbuf_del_tail(sb.get(), 2);
    EXPECT_STREQ(sb->data, "abc");
    EXPECT_TRUE(tail_is_zero(sb.get()));
    sbuf_del_tail(sb.get(), 99);
    EXPECT_EQ(sb->len, 0u);
    EXPECT_TRUE(tail_is_zero(sb.get()));
    sbuf_del_last_chr(sb.get());
    sbuf_del_tail(sb.get(), 1);
    EXPECT_EQ(sb->len, 0u);
}

TEST(Sbuf, ClearKeepsTheAllocation) {
    auto sb = make();
    const std::string big(20000, 'z');
    sbuf_append(sb.get(), big.c_str());
    sbuf_clear(sb.get());
    EXPECT_EQ(sb->len, 0u);
    EXPECT_EQ(sb->cap, 65536u);
    EXPECT_EQ(sb->data[0], '\0');
    EXPECT_EQ(sb->data[1], '\0');
    EXPECT_EQ(sbuf_data(sb.get()), nullptr);
}

TEST(Sbuf, Replace) {
    auto sb = make();
    sbuf_append(sb.get(), "aXbXc");
    EXPECT_EQ(sbuf_replace(sb.get(), "X", "YY"), 0);
    EXPECT_STREQ(sb->data, "aYYbYYc");
    EXPECT_EQ(sb->len, 7u);
    EXPECT_EQ(sbuf_replace(sb.get(), "YY", ""), 0);
    EXPECT_STREQ(sb->data, "abc");
    const std::string many(3000, 'q');
    sbuf_append(sb.get(), many.c_str());
    EXPECT_EQ(sbuf_replace(sb.get(), "q", "qq"), 0);  // grows past the first capacity
    EXPECT_EQ(sb->len, 6003u);
    EXPECT_EQ(sb->cap, 16384u);
}

}  // namespace
