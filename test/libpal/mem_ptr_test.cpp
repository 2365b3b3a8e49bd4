// Pointer array in the caller's storage: its layout over vector_ptr, initial capacity,
// the unique flag, reserving, the deletions with their index rules, failures that leave
// the array as it was, and the null-record fatal check.
#include "libpal/memory/mem_ptr.h"

#include <gtest/gtest.h>

#include <vector>

#include "test_support.h"

namespace {

// Runs a pointer array through a fixture that initialises it before a test body and releases it
// afterwards. P turns a number into the address of its own cell, fill appends P(0) to P(n-1), and
// items copies the counted entries into a vector, so one comparison covers length, order and
// content. The slot behind the last entry is read too, because it has to hold null.
std::vector<void*> items(const mem_ptr& m) {
    return std::vector<void*>(m.items, m.items + m.count);
}

// Distinct pointers to use as entries.
int cell[64];
void* P(int i) {
    return &cell[i];
}

struct mem_ptr_test : ::testing::Test {
    mem_ptr m{};
    void SetUp() override {
        ASSERT_EQ(mem_ptr_init(&m), 0);
    }
    // Also runs after the test that calls mem_ptr_exit itself; there it releases the array that
    // the later add allocated.
    void TearDown() override {
        mem_ptr_exit(&m);
    }
    // Starts at P(0) again on each call, so callers clear a used array first. The assertion only
    // leaves this helper, not the test that called it.
    void fill(int n) {
        for (int i = 0; i < n; i++)
            ASSERT_EQ(mem_ptr_add(&m, P(i)), 0);
    }
};

TEST_F(mem_ptr_test, LayoutIsVectorPtrThenFlags) {
    const auto* base = reinterpret_cast<const char*>(&m);
    EXPECT_EQ(reinterpret_cast<const char*>(&m.flags) - base,
              static_cast<ptrdiff_t>(sizeof(vector_ptr)));
    // The two casts agree only while the vector_ptr part sits at offset 0.
    EXPECT_EQ(static_cast<vector_ptr*>(&m), reinterpret_cast<vector_ptr*>(&m));
    EXPECT_EQ(m.count, 0u);
    EXPECT_EQ(m.capacity, 16u);
    // The bound is inclusive: a capacity of 16 means 17 readable slots, the extra one for the
    // closing null.
    for (uint32_t i = 0; i <= m.capacity; i++)
        EXPECT_EQ(m.items[i], nullptr);
}

TEST_F(mem_ptr_test, UniqueFlagKeepsOneEntry) {
    EXPECT_EQ(mem_ptr_add(&m, P(1)), 0);
    EXPECT_EQ(mem_ptr_add(&m, P(1)), 0);
    EXPECT_EQ(m.count, 2u);  // without the flag both are kept
    mem_ptr_clear(&m);
    m.flags = MEM_PTR_F_UNIQUE;
    // Adding a duplicate reports success although the count stays the same.
    EXPECT_EQ(mem_ptr_add(&m, P(1)), 0);
    EXPECT_EQ(mem_ptr_add(&m, P(1)), 0);
    EXPECT_EQ(mem_ptr_add(&m, P(2)), 0);
    EXPECT_EQ(items(m), (std::vector<void*>{P(1), P(2)}));
    EXPECT_EQ(mem_ptr_find(&m, P(2)), 1);
    EXPECT_EQ(mem_ptr_find(&m, P(3)), -1);
}

TEST_F(mem_ptr_test, GrowsPastTheInitialCapacity) {
    for (int i = 0; i < 40; i++)
        ASSERT_EQ(mem_ptr_add(&m, P(i)), 0);
    EXPECT_EQ(m.count, 40u);
    EXPECT_GE(m.capacity, 40u);
    EXPECT_EQ(m.items[m.count], nullptr);
    EXPECT_EQ(m.items[39], P(39));
}

TEST_F(mem_ptr_test, Reserve) {
    fill(3);
    EXPECT_EQ(mem_ptr_reserve(&m, 16), -1);  // the capacity already: nothing changes
    EXPECT_EQ(mem_ptr_reserve(&m, 8), -1);
    EXPECT_EQ(m.capacity, 16u);
    EXPECT_EQ(mem_ptr_reserve(&m, 100), 0);
    EXPECT_EQ(m.capacity, 100u);
    EXPECT_EQ(items(m), (std::vector<void*>{P(0), P(1), P(2)}));
    // With 3 entries and a capacity of 100, slots 3 to 100 must all read null after the growth.
    for (uint32_t i = m.count; i <= m.capacity; i++)
        EXPECT_EQ(m.items[i], nullptr);
    {
        alloc_fail f(1);
        EXPECT_EQ(mem_ptr_reserve(&m, 200), -1);
    }
    EXPECT_EQ(m.capacity, 100u);
    EXPECT_EQ(items(m), (std::vector<void*>{P(0), P(1), P(2)}));
}

// With four entries, -1 names the last one, while 4 is past the end and -2 is refused rather than
// counted from the back.
TEST_F(mem_ptr_test, DeleteAtIndex) {
    struct {
        int index;
        int result;
        std::vector<int> left;
    } const cases[] = {
        {0, 0, {1, 2, 3}},     {3, 0, {0, 1, 2}},      {-1, 0, {0, 1, 2}},
        {4, -1, {0, 1, 2, 3}}, {-2, -1, {0, 1, 2, 3}},
    };
    for (const auto& c : cases) {
        mem_ptr_clear(&m);
        fill(4);
        EXPECT_EQ(mem_ptr_del_at(&m, c.index), c.result) << c.index;
        std::vector<void*> want;
        for (int i : c.left)
            want.push_back(P(i));
        EXPECT_EQ(items(m), want) << c.index;
    }
    mem_ptr_clear(&m);
    EXPECT_EQ(mem_ptr_del_at(&m, -1), -1);  // an empty array has no last entry
    EXPECT_EQ(mem_ptr_del_at(&m, 0), -1);
}

TEST_F(mem_ptr_test, DeleteByPointerAndHead) {
    fill(5);
    EXPECT_EQ(mem_ptr_del(&m, P(3)), 3);
    EXPECT_EQ(mem_ptr_del(&m, P(3)), -1);
    EXPECT_EQ(items(m), (std::vector<void*>{P(0), P(1), P(2), P(4)}));
    EXPECT_EQ(mem_ptr_del_head(&m, 2), 0);
    EXPECT_EQ(items(m), (std::vector<void*>{P(2), P(4)}));
    // Entries 2 and 4 moved down to slots 0 and 1, and the closing null moved with them.
    EXPECT_EQ(m.items[2], nullptr);
    EXPECT_EQ(mem_ptr_del_head(&m, 10), 0);  // more than the count: all
    EXPECT_EQ(m.count, 0u);
    fill(3);
    // A negative count empties the array, as a count above the size does.
    EXPECT_EQ(mem_ptr_del_head(&m, -1), 0);
    EXPECT_EQ(m.count, 0u);
}

TEST_F(mem_ptr_test, ExitResetAndReuse) {
    fill(3);
    EXPECT_EQ(mem_ptr_exit(&m), 0);
    EXPECT_EQ(m.items, nullptr);
    EXPECT_EQ(m.count, 0u);
    EXPECT_EQ(m.capacity, 0u);
    // After exit an add allocates afresh instead of writing through the freed array.
    EXPECT_EQ(mem_ptr_add(&m, P(1)), 0);
    EXPECT_EQ(items(m), std::vector<void*>{P(1)});
    m.flags = MEM_PTR_F_UNIQUE;
    EXPECT_EQ(mem_ptr_reset(&m), 0);
    EXPECT_EQ(m.count, 0u);
    EXPECT_EQ(m.capacity, 16u);
    EXPECT_EQ(m.flags, MEM_PTR_F_UNIQUE);  // the caller's
}

TEST_F(mem_ptr_test, AllocationFailures) {
    mem_ptr other{};
    {
        alloc_fail f(1);
        EXPECT_EQ(mem_ptr_init(&other), -1);
    }
    EXPECT_EQ(other.items, nullptr);
    // Sixteen entries use up the initial capacity, so the next add has to allocate and meets the
    // injected failure.
    fill(16);
    {
        alloc_fail f(1);
        EXPECT_EQ(mem_ptr_add(&m, P(0)), -1);
    }
    EXPECT_EQ(m.count, 16u);
    EXPECT_EQ(m.capacity, 16u);
    EXPECT_EQ(m.items[15], P(15));
}

TEST(MemPtrDeath, NullRecordIsFatal) {
    EXPECT_FATAL_ASSERT(mem_ptr_add(nullptr, nullptr), "ctx!=NULL");
}

}  // namespace
