// Value-name tables: direct and scanned lookup, the miss text, sorted tables searched by
// halving, renaming, and lookup by name and by name pointer.
#include "libpal/env/val_name.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

TEST(ValName, DirectScanAndMiss) {
    const val_name t[] = {{0, "a"}, {1, "b"}, {5, "c"}};
    struct row {
        int32_t value;
        const char* want;
    };
    // 0 and 1 sit at the index equal to their value, while 5 sits at index 2 and needs the scan. 2
    // is a valid index, but its row holds 5, so it misses. The smallest int is written as a
    // subtraction because 2147483648 does not fit an int.
    const row rows[] = {{1, "b"},
                        {0, "a"},
                        {5, "c"},
                        {7, "unkown(7)"},
                        {-1, "unkown(-1)"},
                        {2, "unkown(2)"},
                        {-2147483647 - 1, "unkown(-2147483648)"}};
    for (const row& r : rows) {
        EXPECT_STREQ(val2name(r.value, t, 3), r.want);
        // The table is ascending, as the halving search requires, so both functions must agree.
        EXPECT_STREQ(val2name_sorted(r.value, t, 3), r.want);
    }
    EXPECT_EQ(val2name(1, t, 3), t[1].name);  // the row's own text, not a copy
    EXPECT_STREQ(val2name(0, t, 0), "unkown(0)");
}

TEST(ValName, FirstRowWinsAndUnnamedRowsMiss) {
    const val_name t[] = {{9, "first"}, {9, "second"}, {30, nullptr}, {30, "named"}, {4, nullptr}};
    EXPECT_STREQ(val2name(9, t, 5), "first");
    // The first row with the value decides: its missing name gives the miss text, and the named
    // row behind it is not tried.
    EXPECT_STREQ(val2name(30, t, 5), "unkown(30)");  // never nullptr
    EXPECT_STREQ(val2name(4, t, 5), "unkown(4)");    // the direct row has no name
    EXPECT_EQ(name2val("named", t, 4), 30);
    // A null name is no match for the row whose name is null; name2val_ptr differs, as
    // ByNameAndByPointer shows.
    EXPECT_EQ(name2val(nullptr, t, 4), -1);
}

TEST(ValName, SortedTablesAgainstAScan) {
    std::mt19937 rng(21);
    // Filled completely before any c_str() is taken, since growing the vector could move the
    // strings and leave the tables with dangling pointers.
    std::vector<std::string> names;
    for (int i = 0; i < 200; i++)
        names.push_back("n" + std::to_string(i));
    for (int round = 0; round < 50; round++) {
        std::vector<val_name> t;
        std::vector<int32_t> used;
        for (size_t i = 0; i < rng() % 60; i++) {
            int32_t v = static_cast<int32_t>(rng() % 400) - 100;
            if (std::find(used.begin(), used.end(), v) != used.end())
                continue;  // values are unique in a sorted table
            used.push_back(v);
            // A table gets at most 59 rows, so the index stays inside the 200 names.
            t.push_back({v, names[t.size()].c_str()});
        }
        std::vector<val_name> sorted = t;
        val2name_sort(sorted.data(), sorted.size());
        ASSERT_TRUE(
            std::is_sorted(sorted.begin(), sorted.end(),
                           [](const val_name& a, const val_name& b) { return a.value < b.value; }));
        // Values lie between -100 and 299, so the sweep also tries misses beyond both ends.
        for (int32_t v = -110; v < 310; v++) {
            ASSERT_EQ(std::string(val2name_sorted(v, sorted.data(), sorted.size())),
                      std::string(val2name(v, t.data(), t.size())))
                << v;
        }
    }
}

TEST(ValName, RenameRows) {
    val_name t[] = {{0, "zero"}, {7, "seven"}, {2, "two"}};
    EXPECT_EQ(val2name_set(0, t, 3, "nil"), 0);
    EXPECT_EQ(val2name_set(2, t, 3, "deux"), 0);  // found by the scan
    EXPECT_EQ(val2name_set(4, t, 3, "four"), -1);
    // Read from t itself: the rename changes the caller's table in place.
    EXPECT_STREQ(t[0].name, "nil");
    EXPECT_STREQ(t[2].name, "deux");
    EXPECT_STREQ(t[1].name, "seven");
}

TEST(ValName, ByNameAndByPointer) {
    const char* shared = "b";
    const val_name t[] = {{0, "a"}, {1, shared}, {5, "c"}, {6, nullptr}};
    EXPECT_EQ(name2val("b", t, 4), 1);
    EXPECT_EQ(name2val("B", t, 4), -1);
    // An empty name does not match the row whose name is null.
    EXPECT_EQ(name2val("", t, 4), -1);
    EXPECT_EQ(name2val("c", t, 3), 5);
    // "c" is in row 2, just past a count of 2.
    EXPECT_EQ(name2val("c", t, 2), -1);
    // Same text at another address, which name2val would find and name2val_ptr must not.
    std::string copy = "b";
    EXPECT_EQ(name2val_ptr(shared, t, 4), 1);
    EXPECT_EQ(name2val_ptr(copy.c_str(), t, 4), -1);
    // Addresses are compared, so null matches the row with the null name.
    EXPECT_EQ(name2val_ptr(nullptr, t, 4), 6);
}

}  // namespace
