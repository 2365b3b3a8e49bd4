// String vector and pointer vector: flags and growth, the split forms as tables, the
// quoted split, sort and unique, random operation sequences against a std::vector
// model, allocation failures that must leave the vector as it was, the separator
// tidy-up and the dotted version comparison.
#include "libpal/string/str_vector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "libpal/memory/os_malloc.h"
#include "test_support.h"

namespace {

// Reads by count and not up to a null item, so it also works on a vector that has no terminator or
// no item array yet.
std::vector<std::string> items_of(const str_vector& v) {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < v.count; i++)
        out.emplace_back(v.items[i]);
    return out;
}

using strs = std::vector<std::string>;

TEST(StrVector, InitFlags) {
    const uint32_t in[] = {0, 1, 0x20, 0x10, 0x8, 0x60, 0x2};
    // Bit 0x4 is added when none of 0x1, 0x2 and 0x8 is given: 0x60 becomes 0x64, while 0x8 stays
    // as it is.
    const uint32_t want[] = {4, 1, 0x24, 0x14, 0x8, 0x64, 0x2};
    for (size_t i = 0; i < std::size(in); i++) {
        str_vector v;
        // Fills the record with junk so that the zero and null checks below pass only if init
        // really writes those fields.
        memset(&v, 0x5a, sizeof v);
        str_vector_init(&v, in[i]);
        EXPECT_EQ(v.flags, want[i]);
        EXPECT_EQ(v.items, nullptr);
        EXPECT_EQ(v.count, 0u);
        EXPECT_EQ(v.heap, 0u);
        EXPECT_EQ(v.text, nullptr);
    }
    str_vector* h = str_vector_new(0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->flags, 4u);
    EXPECT_EQ(h->heap, 1u);
    str_vector_free(h);
}

TEST(StrVector, GrowthAndRefusals) {
    // Flag 0x1 makes the vector own copies. It is needed here because each to_string temporary
    // dies at the end of its push. The 17th item no longer fits in 16 slots, so the capacity
    // doubles to 32.
    str_vector* v = str_vector_new(0x1);
    for (int i = 0; i < 17; i++)
        ASSERT_EQ(str_vector_push_back(v, std::to_string(i).c_str()), 0);
    EXPECT_EQ(v->count, 17u);
    EXPECT_EQ(v->capacity, 32u);
    str_vector_free(v);

    // 0x40 refuses duplicates. A refused push still returns 0, so callers can't tell from the
    // result whether the item was added. The comparison is exact here, which is why "X" gets in
    // next to "x".
    v = str_vector_new(0x41);
    EXPECT_EQ(str_vector_push_back(v, "x"), 0);
    EXPECT_EQ(str_vector_push_back(v, "x"), 0);
    EXPECT_EQ(str_vector_push_back(v, "X"), 0);
    EXPECT_EQ(items_of(*v), (strs{"x", "X"}));
    str_vector_free(v);

    // Adding 0x10 makes the duplicate check ignore case, so "X" is now dropped. The empty text is
    // kept because 0x20 is not set.
    v = str_vector_new(0x51);
    str_vector_push_back(v, "x");
    str_vector_push_back(v, "X");
    str_vector_push_back(v, "");
    EXPECT_EQ(items_of(*v), (strs{"x", ""}));
    str_vector_free(v);

    // With 0x20 an empty text is skipped and still counts as success, whereas null is an error
    // that returns -1 and logs.
    v = str_vector_new(0x21);
    EXPECT_EQ(str_vector_push_back(v, ""), 0);
    EXPECT_EQ(v->count, 0u);
    log_capture cap;
    EXPECT_EQ(str_vector_push_back(v, nullptr), -1);
    EXPECT_EQ(cap.count("expr[str!=NULL]: assert failed"), 1);
    str_vector_free(v);
}

TEST(StrVector, SplitTable) {
    struct row {
        uint32_t flags;
        const char* text;
        const char* seps;
        uint32_t max;
        strs want;
    };
    // A max of 0 means no limit. Otherwise the last permitted item keeps the unsplit rest: "a,b,c"
    // with max 2 gives "a" and "b,c". Empty items skipped under 0x20 do not use up the limit, so
    // ",a,b,c" with max 2 still gives "a" and "b,c". Empty text yields one empty item, or none
    // under 0x20.
    const row rows[] = {
        {0, "a,b,,c", ",", 0, {"a", "b", "", "c"}},
        {0x20, "a,b,,c", ",", 0, {"a", "b", "c"}},
        {0x20, "a,,b,", ",", 0, {"a", "b"}},
        {0, "a,,b,", ",", 0, {"a", "", "b", ""}},
        {0, ",", ",", 0, {"", ""}},
        {0, "", ",", 0, {""}},
        {0x20, "", ",", 0, {}},
        {0, "a b;c", " ;", 0, {"a", "b", "c"}},
        {0, "a,b,c", ",", 2, {"a", "b,c"}},
        {0, "a,b,c", ",", 1, {"a,b,c"}},
        {0, "a,b", ",", 3, {"a", "b"}},
        {0, "a,b,c,d", ",", 3, {"a", "b", "c,d"}},
        {0x20, ",a,b,c", ",", 2, {"a", "b,c"}},
        {0x41, "x,y,x,z,y", ",", 0, {"x", "y", "z"}},
        {0x1, "x|y", "|", 0, {"x", "y"}},
        {0, "abc", "", 0, {"abc"}},
    };
    for (const auto& r : rows) {
        str_vector v;
        str_vector_init(&v, r.flags);
        ASSERT_EQ(str_vector_split_max(r.text, r.seps, r.max, &v), 0) << r.text;
        EXPECT_EQ(items_of(v), r.want) << r.text << " max " << r.max;
        // A split leaves one slot beyond the last item for a null terminator, hence a capacity
        // strictly above the count.
        ASSERT_LT(v.count, v.capacity);
        EXPECT_EQ(v.items[v.count], nullptr) << r.text;
        str_vector_destroy(&v);
    }
}

TEST(StrVector, SplitForms) {
    // A zero-filled record is a valid vector with flags 0.
    str_vector v{};
    ASSERT_EQ(str_vector_split("a|b", "|", &v), 0);
    EXPECT_EQ(items_of(v), (strs{"a", "b"}));
    // The items point into the vector's copy; a second split reuses it when it fits.
    EXPECT_GE(v.items[0], v.text);
    EXPECT_LT(v.items[0], v.text + v.text_size);
    char* const first_copy = v.text;
    ASSERT_EQ(str_vector_split("c", "|", &v), 0);
    EXPECT_EQ(v.text, first_copy);
    EXPECT_EQ(items_of(v), (strs{"c"}));
    // This text is longer than the buffer made for "a|b", so it can't be reused and pointers into
    // the earlier copy must not be kept.
    ASSERT_EQ(str_vector_split("a much longer text|x", "|", &v), 0);
    EXPECT_EQ(items_of(v), (strs{"a much longer text", "x"}));
    // Splitting one of its own items works on an overlapping copy.
    ASSERT_EQ(str_vector_split(v.items[0], " ", &v), 0);
    EXPECT_EQ(items_of(v), (strs{"a", "much", "longer", "text"}));
    str_vector_destroy(&v);
    EXPECT_EQ(v.text, nullptr);

    char text[] = "k=v;x=y";
    str_vector_init(&v, 0);
    // The in-place form writes terminators over the separators in the caller's array and the items
    // point into it, so the array must outlive the vector's use. The second item starts at offset
    // 4, just after the overwritten semicolon.
    ASSERT_EQ(str_vector_split_in_place(text, ";", &v), 0);
    EXPECT_EQ(items_of(v), (strs{"k=v", "x=y"}));
    EXPECT_EQ(v.items[1], text + 4);
    // Compares all 8 bytes, because a string comparison would stop at the terminator written after
    // "k=v".
    EXPECT_EQ(memcmp(text, "k=v\0x=y", 8), 0);
    str_vector_destroy(&v);

    // Owned items of an earlier split are released (ASan would see a leak).
    str_vector_init(&v, 0x1);
    str_vector_split("one,two", ",", &v);
    str_vector_split("three", ",", &v);
    EXPECT_EQ(items_of(v), (strs{"three"}));
    str_vector_destroy(&v);
}

TEST(StrVector, QuotedSplit) {
    str_vector v;
    str_vector_init(&v, 0);
    // A separator inside quotes does not split, and the quote characters remain part of the item.
    ASSERT_EQ(str_split_esape("a \"b c\" d", " ", "\"", &v), 0);
    EXPECT_EQ(items_of(v), (strs{"a", "\"b c\"", "d"}));
    EXPECT_EQ(v.items[3], nullptr);

    // A different quote character closes what another opened; no escapes.
    ASSERT_EQ(str_split_esape("x='a b\" c,d \\''", " ,", "'\"", &v), 0);
    EXPECT_EQ(items_of(v), (strs{"x='a b\"", "c", "d", "\\''"}));

    // Empty items between separators outside quotes are kept; a trailing empty one is not.
    ASSERT_EQ(str_split_esape("'a'  b ", " ", "'", &v), 0);
    EXPECT_EQ(items_of(v), (strs{"'a'", "", "b"}));

    // No quote characters in the text: the plain split.
    ASSERT_EQ(str_split_esape("p q ", " ", "\"", &v), 0);
    // The plain split keeps the trailing empty item that the quoted path above drops, so the same
    // trailing separator gives different counts depending on whether the text contains a quote.
    EXPECT_EQ(items_of(v), (strs{"p", "q", ""}));
    ASSERT_EQ(str_split_esape("p q", " ", nullptr, &v), 0);
    EXPECT_EQ(items_of(v), (strs{"p", "q"}));

    // An odd count of quotes is refused and the vector keeps its items and text.
    char* const text = v.text;
    log_capture cap;
    EXPECT_EQ(str_split_esape("a \"b", " ", "\"", &v), -1);
    EXPECT_EQ(cap.count("syntax error\n"), 1);
    EXPECT_EQ(v.text, text);
    EXPECT_EQ(items_of(v), (strs{"p", "q"}));
    str_vector_destroy(&v);
}

TEST(StrVector, FindRemoveSortUnique) {
    str_vector v;
    str_vector_init(&v, 0x1);
    for (const char* s : {"b", "A", "a", "b", "c", "b"})
        str_vector_push_back(&v, s);
    // index compares exactly and iindex ignores case, so they stop at "a" and "A" respectively.
    // find follows the vector's 0x10 flag, which is off here and therefore agrees with index.
    EXPECT_EQ(str_vector_index(&v, "a"), 2);
    EXPECT_EQ(str_vector_iindex(&v, "a"), 1);
    EXPECT_EQ(str_vector_find(&v, "a"), 2);
    EXPECT_EQ(str_vector_index(&v, "z"), -1);
    str_vector_terminate(&v);
    // Drops every match, all three "b" items, and closes the gaps without changing the order of
    // the rest. When nothing matches, the result is -1.
    EXPECT_EQ(str_vector_remove(&v, "b"), 0);
    EXPECT_EQ(items_of(v), (strs{"A", "a", "c"}));
    EXPECT_EQ(v.items[3], nullptr);  // still terminated
    EXPECT_EQ(str_vector_remove(&v, "b"), -1);
    // The flag is read at each call, so setting it on a filled vector changes later searches: "C"
    // finds "c", and removing "A" also takes "a".
    v.flags |= 0x10;
    EXPECT_EQ(str_vector_find(&v, "C"), 2);
    EXPECT_EQ(str_vector_remove(&v, "A"), 0);
    EXPECT_EQ(items_of(v), (strs{"c"}));
    v.flags &= ~0x10u;
    for (const char* s : {"b", "c", "a", "b"})
        str_vector_push_back(&v, s);
    // Sorting puts equal items side by side before unique drops the repeats.
    EXPECT_EQ(str_vector_sort(&v), 0);
    EXPECT_EQ(items_of(v), (strs{"a", "b", "b", "c", "c"}));
    EXPECT_EQ(str_vector_unique(&v), 0);
    EXPECT_EQ(items_of(v), (strs{"a", "b", "c"}));
    // Clearing drops the items but keeps the array for reuse, with a null in its first slot.
    str_vector_clear(&v);
    EXPECT_EQ(v.count, 0u);
    EXPECT_GT(v.capacity, 0u);
    EXPECT_EQ(v.items[0], nullptr);
    str_vector_destroy(&v);

    // A zero-filled vector has no comparator: sorting logs and changes nothing.
    str_vector z{};
    str_vector_push_back(&z, "b");
    str_vector_push_back(&z, "a");
    log_capture cap;
    EXPECT_EQ(str_vector_sort(&z), -1);
    EXPECT_EQ(cap.count("mode=0x0 not support"), 1);
    EXPECT_EQ(items_of(z), (strs{"b", "a"}));
    str_vector_destroy(&z);
}

TEST(PtrVector, GrowthSplitUnique) {
    ptr_vector* v = ptr_vector_new(8, 0);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->flags, 4u);
    int cells[9];
    for (int i = 0; i < 8; i++)
        ptr_vector_push(v, &cells[i]);
    // Eight pointers fill the array completely. The ninth push multiplies the capacity by four,
    // giving 32 and room for the null after the last item.
    EXPECT_EQ(v->capacity, 8u);
    ptr_vector_push(v, &cells[8]);
    EXPECT_EQ(v->capacity, 32u);
    EXPECT_EQ(v->items[9], nullptr);
    ptr_vector_free(v);

    // Multiplying a capacity of 0 would never give room, so the first push into such a vector must
    // still produce at least one slot.
    v = ptr_vector_new(0, 0);
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(ptr_vector_push(v, &cells[0]), 0);
    EXPECT_GE(v->capacity, 1u);
    ptr_vector_free(v);

    // Four-fold while below 64001 items, two-fold from there.
    v = ptr_vector_new(16, 0);
    std::vector<uint32_t> caps;
    // Records the capacity only when it changes. Growth from 16384 still multiplies by four and
    // gives 65536. Push 65537 finds 65536 items, past the limit, and only doubles to 131072.
    for (uint32_t i = 0; i < 65537; i++) {
        ptr_vector_push(v, &cells[0]);
        if (caps.empty() || caps.back() != v->capacity)
            caps.push_back(v->capacity);
    }
    EXPECT_EQ(caps, (std::vector<uint32_t>{16, 64, 256, 1024, 4096, 16384, 65536, 131072}));
    ptr_vector_free(v);

    const char text[] = "x,,y";
    v = ptr_vector_split(text, ",");
    ASSERT_NE(v, nullptr);
    // The items are owned copies, so the source text stays unmodified, as checked below, and need
    // not outlive the vector.
    EXPECT_EQ(v->flags, 1u);
    ASSERT_EQ(v->count, 3u);
    EXPECT_STREQ(static_cast<char*>(v->items[0]), "x");
    EXPECT_STREQ(static_cast<char*>(v->items[1]), "");
    EXPECT_STREQ(static_cast<char*>(v->items[2]), "y");
    EXPECT_STREQ(text, "x,,y");
    ptr_vector_free(v);

    // With 0x1 each push stores its own copy, so the two "x" items have different addresses and
    // can only be merged by comparing their text.
    v = ptr_vector_new(4, 0x1);
    for (const char* s : {"x", "x", "y"})
        ptr_vector_push(v, s);
    EXPECT_EQ(ptr_vector_unique(v), 0);  // the dropped copy is freed (ASan checks)
    ASSERT_EQ(v->count, 2u);
    EXPECT_STREQ(static_cast<char*>(v->items[0]), "x");
    EXPECT_STREQ(static_cast<char*>(v->items[1]), "y");
    EXPECT_EQ(v->items[2], nullptr);
    ptr_vector_truncate(v, 1);
    EXPECT_EQ(v->count, 1u);
    // Truncating to more than the current count has no effect; it never extends the vector.
    ptr_vector_truncate(v, 5);
    EXPECT_EQ(v->count, 1u);
    EXPECT_EQ(ptr_vector_unique(v), 0);
    EXPECT_EQ(v->count, 1u);
    ptr_vector_free(v);

    // Without ownership, items are ordered and matched by address. Elements of one array have
    // ascending addresses, so indices 3, 1, 2, 1 become 1, 2, 3. The integers themselves are never
    // read and need no values.
    v = ptr_vector_new(4, 0);
    for (int i : {3, 1, 2, 1})
        ptr_vector_push(v, &cells[i]);
    ptr_vector_sort(v);
    ptr_vector_unique(v);
    ASSERT_EQ(v->count, 3u);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(v->items[i], &cells[i + 1]);
    ptr_vector_free(v);
}

// The model of a string vector: what it holds, by text (owned) or by pointer.
struct vec_model {
    uint32_t flags;
    std::vector<const char*> ptrs;  // the pointers pushed (not owned)
    // Runs parallel to ptrs: entry i of both describes the same item, so every operation must
    // change the two together.
    strs texts;

    static bool eq(const std::string& a, const std::string& b, bool nocase) {
        return nocase ? strcasecmp(a.c_str(), b.c_str()) == 0 : a == b;
    }
    int find(const std::string& s, bool nocase) const {
        for (size_t i = 0; i < texts.size(); i++)
            if (eq(texts[i], s, nocase))
                return static_cast<int>(i);
        return -1;
    }
    // Mirrors a push that skips an item without reporting it: the real call returns 0 in these
    // cases too, so the difference shows only in the contents.
    void push(const char* p) {
        if ((flags & 0x20) && *p == '\0')
            return;
        if ((flags & 0x40) && find(p, flags & 0x10) >= 0)
            return;
        ptrs.push_back(p);
        texts.emplace_back(p);
    }
    // Moves the kept entries forward over the removed ones in one pass, preserving order, and cuts
    // off the tail. The searched text comes from the pool and not from texts, so moving entries
    // can't alter it.
    int remove(const std::string& s) {
        size_t kept = 0;
        for (size_t i = 0; i < texts.size(); i++) {
            if (!eq(texts[i], s, flags & 0x10)) {
                texts[kept] = texts[i];
                ptrs[kept] = ptrs[i];
                kept++;
            }
        }
        const bool removed = kept != texts.size();
        texts.resize(kept);
        ptrs.resize(kept);
        return removed ? 0 : -1;
    }
    // Owned items compare by text and borrowed ones by address, so two "a" entries from different
    // pool slots merge only in the owning mode. There the pointer left in ptrs may belong to
    // either equal entry, which does no harm because the test compares pointers only for borrowed
    // items.
    void sort_unique() {
        std::vector<std::pair<std::string, const char*>> v;
        for (size_t i = 0; i < texts.size(); i++)
            v.emplace_back(texts[i], ptrs[i]);
        const bool own = flags & 1;
        auto less = [own](const auto& a, const auto& b) {
            return own ? a.first < b.first : a.second < b.second;
        };
        auto same = [own](const auto& a, const auto& b) {
            return own ? a.first == b.first : a.second == b.second;
        };
        std::sort(v.begin(), v.end(), less);
        v.erase(std::unique(v.begin(), v.end(), same), v.end());
        texts.clear();
        ptrs.clear();
        for (auto& [t, p] : v) {
            texts.push_back(t);
            ptrs.push_back(p);
        }
    }
};

TEST(StrVector, RandomOperationsAgainstModel) {
    // A pool of stable texts, some equal but for case, some repeated at other addresses.
    const std::vector<std::string> pool = {"", "a", "A", "b", "B", "ab", "a", "b", "Ab", "c"};
    // A fixed seed repeats the same operations on each run, so a failing step number can be
    // reproduced.
    std::mt19937 rng(2024);
    for (int round = 0; round < 200; round++) {
        const uint32_t extra[] = {0x1, 0x10, 0x20, 0x40};
        uint32_t flags = 0;
        for (uint32_t f : extra)
            flags |= (rng() % 2) ? f : 0;
        str_vector v;
        str_vector_init(&v, flags);
        // Takes the flags after init, which may have added 0x4, rather than the requested ones.
        vec_model m{v.flags, {}, {}};
        for (int step = 0; step < 200; step++) {
            const std::string& s = pool[rng() % pool.size()];
            // Three of the eight values push, so the vector tends to fill up between removals.
            // Clearing is further limited to one in four of its turns, otherwise most sequences
            // would stay short.
            switch (rng() % 8) {
                case 0:
                case 1:
                case 2:
                    ASSERT_EQ(str_vector_push_back(&v, s.c_str()), 0);
                    m.push(s.c_str());
                    break;
                case 3:
                    ASSERT_EQ(str_vector_remove(&v, s.c_str()), m.remove(s));
                    break;
                case 4:
                    ASSERT_EQ(str_vector_find(&v, s.c_str()), m.find(s, flags & 0x10));
                    ASSERT_EQ(str_vector_index(&v, s.c_str()), m.find(s, false));
                    ASSERT_EQ(str_vector_iindex(&v, s.c_str()), m.find(s, true));
                    break;
                case 5:
                    ASSERT_EQ(str_vector_sort(&v), 0);
                    ASSERT_EQ(str_vector_unique(&v), 0);
                    m.sort_unique();
                    break;
                case 6:
                    if (rng() % 4 == 0) {
                        str_vector_clear(&v);
                        m.texts.clear();
                        m.ptrs.clear();
                    }
                    break;
                default:
                    // Terminating must not count the null as an item; the comparison after the
                    // switch would notice.
                    ASSERT_EQ(str_vector_terminate(&v), 0);
                    break;
            }
            ASSERT_EQ(items_of(v), m.texts) << "flags " << flags << " step " << step;
            // Equal texts exist at several pool addresses, so matching text alone would not show
            // that the right borrowed pointer survived. Owned copies have addresses of their own
            // and are left out.
            if (!(flags & 1)) {
                for (uint32_t i = 0; i < v.count; i++)
                    ASSERT_EQ(v.items[i], m.ptrs[i]);
            }
        }
        str_vector_destroy(&v);
    }
}

TEST(StrVector, AllocationFailuresLeaveTheVector) {
    str_vector v;
    str_vector_init(&v, 0x1);
    {
        // The injected failure is confined to this block, so later pushes can allocate again. The
        // same pattern is used throughout the test.
        alloc_fail fail(1);  // the first growth
        EXPECT_EQ(str_vector_push_back(&v, "a"), -1);
    }
    EXPECT_EQ(v.count, 0u);
    EXPECT_EQ(v.capacity, 0u);
    {
        alloc_fail fail(2);  // the copy after a successful growth
        EXPECT_EQ(str_vector_push_back(&v, "a"), -1);
    }
    // Only the count is checked here, since the growth before the failed copy may already have
    // enlarged the array.
    EXPECT_EQ(v.count, 0u);
    // Fills all 16 slots, so the next push has to grow and its first allocation is the new array.
    for (int i = 0; i < 16; i++)
        str_vector_push_back(&v, "x");
    {
        alloc_fail fail(1);  // doubling from 16
        EXPECT_EQ(str_vector_push_back(&v, "y"), -1);
    }
    EXPECT_EQ(v.count, 16u);
    EXPECT_EQ(v.capacity, 16u);
    // The same push succeeds once memory is available, showing that the failed growth left a
    // usable vector.
    EXPECT_EQ(str_vector_push_back(&v, "y"), 0);
    EXPECT_EQ(v.count, 17u);

    // A split that runs out of memory says so.
    for (int nth = 1; nth <= 4; nth++) {
        str_vector s;
        str_vector_init(&s, 0x1);
        {
            alloc_fail fail(nth);
            EXPECT_EQ(str_vector_split("p,q,r", ",", &s), -1) << nth;
        }
        str_vector_destroy(&s);
    }
    {
        // The second argument keeps allocation failing after the first refusal, which lets one
        // guard cover four calls in a row.
        alloc_fail fail(1, true);
        EXPECT_EQ(str_vector_new(0), nullptr);
        EXPECT_EQ(ptr_vector_new(4, 0), nullptr);
        EXPECT_EQ(ptr_vector_split("a,b", ","), nullptr);
        EXPECT_EQ(str_split_esape("a b", " ", "\"", &v), -1);
    }
    EXPECT_EQ(v.count, 17u);  // the refused quoted split left it alone
    {
        alloc_fail fail(2);  // the item array of a new pointer vector
        EXPECT_EQ(ptr_vector_new(4, 0), nullptr);
    }
    for (int nth = 1; nth <= 5; nth++) {
        alloc_fail fail(nth);
        // The result is not checked, because it may be null or a complete vector depending on
        // whether the chosen allocation is reached. ptr_vector_free has to accept both.
        ptr_vector* p = ptr_vector_split("a,b", ",");  // no leak whichever step fails
        ptr_vector_free(p);
    }
    str_vector_destroy(&v);

    // A capacity of 1 is full after one push, so the next one first grows the array and then
    // copies the text; the two blocks below fail these steps separately.
    ptr_vector* p = ptr_vector_new(1, 0x1);
    ptr_vector_push(p, "a");
    {
        alloc_fail fail(1);
        EXPECT_EQ(ptr_vector_push(p, "b"), -1);  // growth fails
    }
    EXPECT_EQ(p->count, 1u);
    EXPECT_EQ(p->capacity, 1u);
    {
        alloc_fail fail(2);
        EXPECT_EQ(ptr_vector_push(p, "b"), -1);  // the copy fails
    }
    EXPECT_EQ(p->count, 1u);
    ptr_vector_free(p);
}

TEST(StrVector, SepTidy) {
    struct row {
        const char* text;
        const char* seps;
        const char* want;
    };
    // Each ";" widens to "; " but the text may not become longer than it was. "a;bc" turns into
    // "a; bc" and is cut to 4 characters, "a; b". The call still returns 0 and logs nothing when
    // it cuts.
    const row rows[] = {
        {"a,b,,c", ",", "a,b,,c"},    {"a;b", "; ", "a; "}, {"ab;c", "; ", "ab; "},
        {"a;bc", "; ", "a; b"},  // cut at the former length, never emptied
        {"a;bcdef", "; ", "a; bcde"}, {"", ",", ""},
    };
    for (const auto& r : rows) {
        // The tidy-up writes into its argument, so each row works on its own copy of the literal.
        std::string t = r.text;
        log_capture cap;
        EXPECT_EQ(str_sep_tidy(t.data(), r.seps), 0);
        EXPECT_STREQ(t.c_str(), r.want) << r.text;
        EXPECT_TRUE(cap.lines().empty()) << r.text;
    }
}

TEST(StrVector, Versions) {
    struct row {
        const char* a;
        const char* b;
        int want;
    };
    // Missing parts count as 0, so "1.2" equals "1.2.0". Five parts are not accepted and compare
    // like the empty text. "0.9" and "0.1" also compare equal. In "1.131072" the second part is 2
    // * 65536, which adds 2 to the first and makes it equal to "3".
    const row rows[] = {
        {"1.2.3", "1.2.4", -1},
        {"2", "1.99", 1},
        {"1.2", "1.2.0", 0},
        {"0.9", "0.1", 0},
        {"1.2.3.4.5", "", 0},
        {"1.10", "1.9", 1},
        {"1.2.3.4", "1.2.3.5", -1},
        {"10.0", "9.65535.65535.65535", 1},
        {"x.1", "0", 0},
        {"1.131072", "3", 0},  // a part above 65535 spills upwards
        {"1.2.3.4", "1.2.3.4", 0},
        {"3.0.0.1", "3", 1},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(str_version_cmp(r.a, r.b), r.want) << r.a << " vs " << r.b;
        // Swapping the arguments must negate the result, which covers both directions without
        // extra rows.
        EXPECT_EQ(str_version_cmp(r.b, r.a), -r.want) << r.b << " vs " << r.a;
    }
    // Each part takes 16 bits with the first one on top, so versions can be ordered as plain
    // 64-bit numbers.
    EXPECT_EQ(str_version_parse("1.2.3.4"), 0x0001000200030004ull);
    EXPECT_EQ(str_version_parse("1"), 0x0001000000000000ull);
    EXPECT_EQ(str_version_parse("1.2.3.4.5"), 0u);
    // 65536 is one more than 16 bits hold; the carry raises the first part from 2 to 3 and leaves
    // the second at 0.
    EXPECT_EQ(str_version_parse("2.65536"), 0x0003000000000000ull);
    log_capture cap;
    // The part before the bad character is kept, so the result alone does not reveal the error;
    // only the log line does.
    EXPECT_EQ(str_version_parse("1.x"), 0x0001000000000000ull);
    EXPECT_EQ(cap.count("illegal char [x]"), 1);
}

}  // namespace
