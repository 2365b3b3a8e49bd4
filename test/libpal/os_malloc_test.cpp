// Allocator hooks and allocation helpers: failure paths through injected hooks, the
// safe_* exits, aligned blocks and formatting into new memory.
#include "libpal/memory/os_malloc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "test_support.h"

namespace {

// Checks results of the allocation helpers by putting an alloc_fail object in scope around the
// calls: built with 0 it just counts hook calls, built with 1 it makes one call fail. A
// log_capture in scope collects the messages that refused requests write. Blocks are released with
// the free that matches their allocator, os_free or os_aligned_free. The death tests at the end
// cover the forms that end the process instead of returning null.
TEST(OsMalloc, NullAndEmptyCases) {
    os_free(nullptr);
    os_aligned_free(nullptr);
    EXPECT_EQ(os_strdup(nullptr), nullptr);
    char* e = os_strdup("");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e[0], '\0');
    os_free(e);

    struct row {
        const char* text;
        size_t max;
        const char* want;
    };
    // The rows are a cut at the maximum, a text shorter than the maximum, and a maximum of 0,
    // which still yields an allocated empty string and not null.
    for (const row& r : {row{"abcdef", 3, "abc"}, row{"ab", 10, "ab"}, row{"ab", 0, ""}}) {
        char* s = os_strndup(r.text, r.max);
        EXPECT_STREQ(s, r.want);
        os_free(s);
    }
    EXPECT_EQ(os_strnlen("abcdef", 4), 4u);
}

// 65536 * 65536 is 2^32, which fits a 64-bit size_t but is over the 32-bit limit, while SIZE_MAX /
// 2 * 3 wraps around. Both must be refused before a hook is called.
TEST(OsMalloc, CallocRefusesOverflowWithoutAllocating) {
    alloc_fail probe(0);  // counts hook calls, fails none
    EXPECT_EQ(os_calloc(65536, 65536), nullptr);
    EXPECT_EQ(os_calloc(SIZE_MAX / 2, 3), nullptr);
    EXPECT_EQ(probe.calls(), 0);
    auto* p = static_cast<unsigned char*>(os_calloc(3, 5));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 15; i++)
        EXPECT_EQ(p[i], 0);
    os_free(p);
    // Still 1 after the release, so the probe does not count os_free.
    EXPECT_EQ(probe.calls(), 1);
}

TEST(OsMalloc, SizesAbove32BitsFailWithTheMallocLine) {
    log_capture cap;
    alloc_fail probe(0);
    EXPECT_EQ(os_malloc(size_t{1} << 33), nullptr);
    void* p = os_malloc(8);
    // A refused realloc leaves the old block with the caller, so p must still be freed below.
    EXPECT_EQ(os_realloc(p, size_t{1} << 32), nullptr);
    os_free(p);
    EXPECT_EQ(probe.calls(), 1);  // the oversize requests never reached a hook
    EXPECT_EQ(cap.count("size=8589934592 malloc failed\n"), 1);
    EXPECT_EQ(cap.count("realloc failed"), 1);
    // One line for each of the two refused requests.
    EXPECT_EQ(cap.count("release no stack info"), 2);
}

// Each row holds a captureless lambda, which converts to a plain function pointer and reports
// whether its helper returned null.
TEST(OsMalloc, FailingHookGivesNullEverywhere) {
    struct row {
        const char* name;
        bool (*call)();
    };
    const row rows[] = {
        {"os_malloc", [] { return os_malloc(10) == nullptr; }},
        {"os_zalloc", [] { return os_zalloc(10) == nullptr; }},
        {"os_calloc", [] { return os_calloc(2, 5) == nullptr; }},
        {"os_realloc", [] { return os_realloc(nullptr, 10) == nullptr; }},
        {"os_aligned_alloc", [] { return os_aligned_alloc(10, 64) == nullptr; }},
        {"os_memdup", [] { return os_memdup("abc", 3) == nullptr; }},
        {"os_strdup", [] { return os_strdup("abc") == nullptr; }},
        {"os_strndup", [] { return os_strndup("abc", 2) == nullptr; }},
        {"os_asprintf",
         [] {
             // Starts as a non-null junk pointer, so the check proves that os_asprintf itself
             // clears it on failure.
             char* out = reinterpret_cast<char*>(1);
             return os_asprintf(&out, "%d", 5) == -1 && out == nullptr;
         }},
    };
    for (const auto& r : rows) {
        // Built anew for each row, so every helper meets a failing first call and a fresh failure
        // count.
        alloc_fail fail(1);
        EXPECT_TRUE(r.call()) << r.name;
        EXPECT_EQ(fail.failures(), 1) << r.name;
    }
}

TEST(OsMalloc, Realloc0LogsAndKeepsContent) {
    log_capture cap;
    auto* p = static_cast<char*>(os_malloc(4));
    // Four bytes take the terminator along, so the string check after the move stays within known
    // content.
    memcpy(p, "abc", 4);
    p = static_cast<char*>(os_realloc0(p, 4096));
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "abc");
    os_free(p);
    EXPECT_EQ(cap.count("_realloc not support extend mem clear 0"), 1);
}

// Thirteen alignments, 1 to 4096, each with four sizes. Size 0 must also give a non-null aligned
// block, and 4097 is one byte more than the largest alignment.
TEST(OsMalloc, AlignedBlocksForEveryAlignment) {
    for (size_t align = 1; align <= 4096; align *= 2) {
        for (size_t size : {size_t{0}, size_t{1}, size_t{100}, size_t{4097}}) {
            auto* p = static_cast<unsigned char*>(os_aligned_zalloc(size, align));
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % align, 0u) << align;
            for (size_t i = 0; i < size; i++)
                ASSERT_EQ(p[i], 0);
            memset(p, 0xa5, size);  // ASan checks that the whole block is inside
            os_aligned_free(p);
        }
    }
    log_capture cap;
    // 48 is not a power of two, so the request is refused with a log line and null.
    EXPECT_EQ(os_aligned_alloc(10, 48), nullptr);
    EXPECT_EQ(cap.count("assert failed"), 1);
}

TEST(OsMalloc, Asprintf) {
    char* out = nullptr;
    EXPECT_EQ(os_asprintf(&out, "%d-%s", 7, "x"), 3);
    EXPECT_STREQ(out, "7-x");
    os_free(out);

    // The ctx form hands the context to the allocator.
    struct arena {
        // Room for 64 bytes; the allocator below returns null for a larger request and counts its
        // calls.
        char buf[64];
        int calls;
    } a{};
    auto alloc = [](void* ctx, size_t n) -> void* {
        auto* ar = static_cast<arena*>(ctx);
        ar->calls++;
        return n <= sizeof ar->buf ? ar->buf : nullptr;
    };
    // os_vasprintf_imp takes a va_list, so this variadic lambda builds one. The unary plus turns
    // the allocator lambda into a function pointer.
    auto fmt_into = [&](const char* fmt, ...) {
        va_list ap;
        va_start(ap, fmt);
        const int n = os_vasprintf_imp(&out, fmt, ap, +alloc, &a);
        va_end(ap);
        return n;
    };
    EXPECT_EQ(fmt_into("%s:%u", "k", 12u), 4);
    // The text lies in the arena on the stack, so out must not go to os_free here.
    EXPECT_EQ(out, a.buf);
    EXPECT_STREQ(a.buf, "k:12");
    EXPECT_EQ(a.calls, 1);
}

// The failing hook is created inside each checked statement, so it covers that one call alone. The
// calloc message prints count and size separately, "2-3", not their product.
TEST(OsMallocDeath, SafeFormsExitWithStatus1) {
    EXPECT_CRIT_EXIT(
        {
            alloc_fail fail(1);
            safe_malloc(10);
        },
        "Failed to malloc 10 bytes of memory: .*\\. Bailing out");
    EXPECT_CRIT_EXIT(
        {
            alloc_fail fail(1);
            safe_calloc(2, 3);
        },
        "Failed to calloc 2-3 bytes of memory");
    EXPECT_CRIT_EXIT(
        {
            alloc_fail fail(1);
            safe_realloc(nullptr, 9);
        },
        "Failed to realloc buffer to 9 bytes");
    // Needs no failing hook, since the null argument alone causes the exit.
    EXPECT_CRIT_EXIT(safe_strdup(nullptr),
                     "safe_strdup called with NULL which would have crashed strdup");
    EXPECT_CRIT_EXIT(
        {
            alloc_fail fail(1);
            safe_strdup("x");
        },
        "Failed to duplicate a string");
    EXPECT_CRIT_EXIT(
        {
            alloc_fail fail(1);
            char* out;
            safe_asprintf(&out, "%d", 1);
        },
        "Failed to vasprintf");
}

TEST(OsMallocDeath, SafeFormsReturnZeroedMemory) {
    auto* p = static_cast<unsigned char*>(safe_malloc(32));
    for (int i = 0; i < 32; i++)
        EXPECT_EQ(p[i], 0);
    os_free(p);
}

// One argument is null in each call, and the message must name that parameter: m, r or f. The
// brackets are escaped because the expected text is a regular expression.
TEST(OsMallocDeath, NullHookIsFatal) {
    EXPECT_FATAL_ASSERT(pl_malloc_init(nullptr, _realloc, _free),
                        "expr\\[m!=NULL\\]: assert failed");
    EXPECT_FATAL_ASSERT(pl_malloc_init(_malloc, nullptr, _free),
                        "expr\\[r!=NULL\\]: assert failed");
    EXPECT_FATAL_ASSERT(pl_malloc_init(_malloc, _realloc, nullptr),
                        "expr\\[f!=NULL\\]: assert failed");
}

}  // namespace
