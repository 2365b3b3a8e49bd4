// Double-NUL lists: splitting with and without room, measuring within a bound (on
// exact-size heap copies, so that ASan sees any read past the bytes given), copying
// and searching.
#include "libpal/string/str_zz.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "liblog/log2.h"
#include "libpal/memory/os_malloc.h"
#include "test_support.h"

namespace {

using namespace std::string_literals;

// The bytes of s in a heap block of exactly s.size() bytes.
std::vector<char> exact_bytes(const std::string& s) {
    // The range leaves out the terminator that std::string keeps behind its last character, so an
    // overlong read has no stray NUL to stop at.
    return std::vector<char>(s.begin(), s.end());
}

TEST(StrZz, Split) {
    struct row {
        std::string list;
        unsigned max;
        int count;
        size_t total;
        std::vector<std::string> entries;
    };
    // The total runs through the NUL that forms the empty entry. In a\0b\0\0 that NUL is at offset
    // 4, giving 5; in the empty list it is at offset 0, giving 1, although two bytes are supplied.
    // A max equal to the count is enough, even 0 for no entries.
    const row rows[] = {
        {"a\0b\0\0"s, 3, 2, 5, {"a", "b"}},
        {"a\0b\0\0"s, 2, 2, 5, {"a", "b"}},
        {"\0\0"s, 0, 0, 1, {}},
        {"long entry\0x\0\0"s, 8, 2, 14, {"long entry", "x"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.list.size());
        auto bytes = exact_bytes(r.list);
        // Left uninitialised, so the loop below may read only the first r.count slots. A row's max
        // must not exceed the 8 slots here.
        const char* items[8];
        size_t total = 0;
        EXPECT_EQ(str_split_zz(bytes.data(), items, r.max, &total), r.count);
        EXPECT_EQ(total, r.total);
        for (int i = 0; i < r.count; i++) {
            EXPECT_EQ(items[i], r.entries[i]);
            EXPECT_GE(items[i], bytes.data());  // pointers into the list, not copies
            EXPECT_LT(items[i], bytes.data() + bytes.size());
        }
        EXPECT_EQ(str_split_zz(bytes.data(), nullptr, r.max, nullptr), r.count);
    }
}

TEST(StrZz, SplitBeyondMaxLogsAndKeepsTheFirstPointers) {
    auto bytes = exact_bytes("a\0b\0\0"s);
    const char* items[1] = {nullptr};
    // 77 is a marker: a failed split must leave the caller's total as it was.
    size_t total = 77;
    log_capture cap;
    EXPECT_EQ(str_split_zz(bytes.data(), items, 1, &total), -1);
    EXPECT_STREQ(items[0], "a");
    EXPECT_EQ(total, 77u);
    const auto lines = cap.lines();
    // Stops the test before lines[0] and lines[1] are indexed in a shorter list.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "[a] error: more '0' sep, max_sep=1\n");
    EXPECT_EQ(lines[0].flags, LOG2_ERR);
    EXPECT_EQ(lines[1].text, "[release no stack info]\n");
    EXPECT_EQ(str_split_zz(bytes.data(), nullptr, 1, nullptr), -1);  // counting obeys max too
}

TEST(StrZz, LenWithinBound) {
    struct row {
        std::string bytes;
        size_t max;
        int len;
    };
    // The length is the offset of the closing pair: in a\0b\0\0 the pair starts at 3. Both of its
    // NULs must lie within max, so a lone NUL at the end gives -1.
    const row rows[] = {
        {"\0\0"s, 2, 0},        {"a\0b\0\0"s, 5, 3},
        {"a\0b\0\0"s, 4, -1},  // the closing pair ends past the bound
        {"abc\0def\0"s, 8, -1}, {"a\0"s, 2, -1},
        {"x"s, 1, -1},
    };
    for (const auto& r : rows) {
        auto bytes = exact_bytes(r.bytes);
        EXPECT_EQ(str_zz_len(bytes.data(), r.max), r.len) << r.bytes.size() << " max " << r.max;
    }
    // max 0 looks at up to 65536 bytes
    std::string big(70000, 'x');
    // Offsets 65533 and 65534 both fall inside the 65536 bytes looked at.
    big[65533] = '\0';
    big[65534] = '\0';
    EXPECT_EQ(str_zz_len(big.c_str(), 0), 65533);
    big[65533] = 'x';
    big[65534] = 'x';
    // The first NUL takes the last offset looked at, 65535, and its partner is one byte outside,
    // so the pair does not count.
    big[65535] = '\0';
    big[65536] = '\0';
    EXPECT_EQ(str_zz_len(big.c_str(), 0), -1);
}

TEST(StrZz, DupCopiesTheWholeList) {
    auto bytes = exact_bytes("ab\0c\0\0"s);
    // The 4 is no byte bound like that of str_zz_len, since this list takes six bytes. It is
    // enough for the two entries, while 1 below is not.
    char* copy = str_zz_dup(bytes.data(), 4);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(memcmp(copy, bytes.data(), bytes.size()), 0);
    os_free(copy);
    {
        log_capture cap;
        EXPECT_EQ(str_zz_dup(bytes.data(), 1), nullptr);
    }
    // The call that worked above with the same arguments now meets a failed allocation and must
    // return null.
    alloc_fail fail(1);
    EXPECT_EQ(str_zz_dup(bytes.data(), 4), nullptr);
}

TEST(StrZz, Find) {
    const std::string list = "a\0bc\0d\0\0"s;
    EXPECT_EQ(str_zz_find(list.data(), "a"), 0);
    // The result is the entry's index, not its byte offset: "d" starts at byte 5 and gives 2.
    EXPECT_EQ(str_zz_find(list.data(), "d"), 2);
    // Entries match whole, so the start of "bc" is no hit.
    EXPECT_EQ(str_zz_find(list.data(), "b"), -1);
    // An empty key does not match the empty entry that closes the list.
    EXPECT_EQ(str_zz_find(list.data(), ""), -1);
    EXPECT_EQ(str_zz_find(list.data(), nullptr), -1);
    // One explicit NUL and the string's own terminator make up the pair of an empty list.
    EXPECT_EQ(str_zz_find("\0"s.data(), "a"), -1);
}

TEST(StrZzDeath, NullListIsFatal) {
    // A null list is fatal, unlike the null item array and null total that Split passes.
    EXPECT_FATAL_ASSERT(str_split_zz(static_cast<const char*>(nullptr), nullptr, 1, nullptr),
                        "expr\\[str!=NULL\\]: assert failed");
}

}  // namespace
