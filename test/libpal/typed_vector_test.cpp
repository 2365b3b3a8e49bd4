// Typed vectors: growth and the zeroed tail, index rules of insert and erase, unique,
// random operation sequences on every member checked against a std::vector model, the
// whole-key searches of the 64-bit member, and allocation failures.
#include "libpal/basic/typed_vector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "libpal/memory/os_malloc.h"
#include "test_support.h"

namespace {

// The operations of one member, so that one model test drives all six.
template <typename V, typename E, typename K>
struct api {
    // API_OF fills these by position, so both orders must change together. release, clear, reverse
    // and unique share one type, and a swap among them would compile.
    V* (*make)(uint32_t);
    int (*push)(V*, E);
    int (*insert)(V*, int, E);
    int (*erase)(V*, int);
    // Takes an index and a length; a length of -1 means up to the end.
    int (*erase_range)(V*, int, int);
    // Removes the first match and returns the index it had, or -1.
    int (*remove)(V*, K);
    int (*find)(const V*, K);
    int (*count)(const V*, K);
    void (*release)(V*);
    void (*clear)(V*);
    void (*sort)(V*, int);
    // Gives 1 for fewer than two elements or equal ends, 2 for ascending and 3 for descending, as
    // the model below expects after a sort.
    int (*order)(const V*);
    void (*reverse)(V*);
    void (*unique)(V*);
    int (*bsearch)(const V*, K);
    int (*get)(const V*, int, E*);
};

// SORT is passed in rather than pasted from M because vector_ptr_sort takes a comparator; the
// pointer member needs vector_ptr_sort_addr to fit the (V*, int) slot.
#define API_OF(M, E, K, SORT)                                                                      \
    api<M, E, K> {                                                                                 \
        M##_new, M##_push, M##_insert, M##_erase, M##_erase_range, M##_remove, M##_find,           \
            M##_count, M##_free, M##_clear, SORT, M##_order, M##_reverse, M##_unique, M##_bsearch, \
            M##_get                                                                                \
    }

// The element order the member sorts by: signed for char and int, unsigned otherwise.
template <typename E>
bool less(E a, E b) {
    // Built-in < on unrelated pointers has no specified result, so addresses are compared as
    // integers. The char branch casts because the signedness of plain char depends on the
    // platform.
    if constexpr (std::is_pointer_v<E>)
        return reinterpret_cast<uintptr_t>(a) < reinterpret_cast<uintptr_t>(b);
    else if constexpr (std::is_same_v<E, char>)
        return static_cast<signed char>(a) < static_cast<signed char>(b);
    else
        return a < b;
}

template <typename E>
E make_elem(std::mt19937_64& rng) {
    // Few distinct values so that duplicates, finds and counts matter; high bits set so
    // that sign and width matter.
    const uint64_t pick = rng() % 6;
    // pick 0 gives a zero element, which looks just like the cleared tail, so only count can tell
    // them apart. pick 1 gives 0x2f00000080000001, and the extra shifts make it 0x81 as a char,
    // 0x8081 in 16 bits and 0x80008081 in 32, each with its top bit set.
    const uint64_t raw = pick * 0x2f00000000000001ull + (pick << 31);
    if constexpr (std::is_pointer_v<E>)
        return reinterpret_cast<E>(static_cast<uintptr_t>(raw));
    else
        return static_cast<E>(raw | (pick << 7) | (pick << 15));
}

template <typename V, typename E>
void check_same(const V* v, const std::vector<E>& model) {
    // ASSERT_ macros return from the enclosing function without a value, so this helper and
    // model_run have to return void.
    ASSERT_EQ(v->count, model.size());
    ASSERT_LE(v->count, v->capacity);
    for (uint32_t i = 0; i < v->count; i++)
        ASSERT_EQ(v->items[i], model[i]) << i;
    // Everything from count up to and including the spare slot is zero.
    for (uint32_t i = v->count; i <= v->capacity; i++)
        ASSERT_EQ(v->items[i], E{}) << i;
}

// Applies each random operation to the vector and to a std::vector, compares the return values,
// then the whole contents. The seed fixes the sequence, so a failure can be repeated.
template <typename V, typename E, typename K>
void model_run(const api<V, E, K>& a, uint64_t seed) {
    std::mt19937_64 rng(seed);
    // Starting this small makes the vector grow within the first few pushes.
    V* v = a.make(static_cast<uint32_t>(rng() % 3));  // 0 (meaning 8), 1 or 2
    ASSERT_NE(v, nullptr);
    std::vector<E> m;
    for (int step = 0; step < 3000; step++) {
        const int n = static_cast<int>(m.size());
        const int idx = static_cast<int>(rng() % (m.size() + 3)) - 1;  // -1 .. count + 1
        const E e = make_elem<E>(rng);
        // Cases 0 and 1 both push, which gives growth twice the weight of any other single
        // operation; 12 and 13 fall to default and change nothing.
        switch (rng() % 14) {
            case 0:
            case 1:
                ASSERT_EQ(a.push(v, e), 0);
                m.push_back(e);
                break;
            case 2: {
                // An index equal to the count appends, and -1 is an error here, although erase
                // takes it as the last element.
                const int want = (idx < 0 || idx > n) ? -1 : 0;
                ASSERT_EQ(a.insert(v, idx, e), want);
                if (want == 0)
                    m.insert(m.begin() + idx, e);
                break;
            }
            case 3: {
                // An empty vector answers 0 to any index, so the range check applies only when
                // there are elements.
                int want = 0;
                if (n > 0) {
                    // With four elements, -1 stands for index 3, while 4 and 5 are refused.
                    const int at = idx == -1 ? n - 1 : idx;
                    want = (at < 0 || at >= n) ? -1 : 0;
                    if (want == 0)
                        m.erase(m.begin() + at);
                }
                ASSERT_EQ(a.erase(v, idx), want);
                break;
            }
            case 4: {
                const int len = static_cast<int>(rng() % 5) - 1;  // -1 .. 3
                int want = 0;
                if (n > 0) {
                    // Here -1 is out of range as an index; only the length gives -1 a meaning.
                    want = (idx < 0 || idx >= n) ? -1 : 0;
                    if (want == 0) {
                        // A length past the end is cut short: with five elements, index 3 and
                        // length 3, two go. Length 0 removes nothing and still returns 0.
                        const int cut = (len == -1 || len > n - idx) ? n - idx : len;
                        m.erase(m.begin() + idx, m.begin() + idx + cut);
                    }
                }
                ASSERT_EQ(a.erase_range(v, idx, len), want);
                break;
            }
            case 5: {
                auto it = std::find(m.begin(), m.end(), e);
                // Worked out before the erase below, which invalidates the iterator.
                const int want = it == m.end() ? -1 : static_cast<int>(it - m.begin());
                if (it != m.end())
                    m.erase(it);
                ASSERT_EQ(a.remove(v, e), want);
                break;
            }
            case 6: {
                auto it = std::find(m.begin(), m.end(), e);
                ASSERT_EQ(a.find(v, e), it == m.end() ? -1 : static_cast<int>(it - m.begin()));
                ASSERT_EQ(a.count(v, e), static_cast<int>(std::count(m.begin(), m.end(), e)));
                break;
            }
            case 7: {
                E out{};
                const int want = (idx < 0 || idx >= n) ? -1 : 0;
                ASSERT_EQ(a.get(v, idx, &out), want);
                if (want == 0) {
                    ASSERT_EQ(out, m[idx]);
                }
                break;
            }
            case 8: {
                const int desc = static_cast<int>(rng() % 2);
                a.sort(v, desc);
                // Descending order swaps the arguments instead of negating less, since a negated
                // less would be true for equal elements and break the strict ordering that
                // std::stable_sort requires. Equal elements look alike, so it does not matter
                // whether the tested sort is stable.
                std::stable_sort(m.begin(), m.end(),
                                 [desc](E x, E y) { return desc ? less(y, x) : less(x, y); });
                // After a sort, equal ends mean that all elements are equal, and such a vector has
                // no direction.
                const int want_order = m.size() < 2 || m.front() == m.back() ? 1 : (desc ? 3 : 2);
                ASSERT_EQ(a.order(v), want_order);
                // The search by halving is checked only on ascending contents.
                if (!desc) {
                    const int at = a.bsearch(v, e);
                    if (std::find(m.begin(), m.end(), e) == m.end()) {
                        ASSERT_EQ(at, -1);
                    } else {
                        // With duplicates the search may land on any of the equal elements, so the
                        // value found is checked, not the position.
                        ASSERT_GE(at, 0);
                        ASSERT_EQ(v->items[at], e);
                    }
                }
                break;
            }
            case 9:
                a.reverse(v);
                std::reverse(m.begin(), m.end());
                break;
            case 10:
                // Like std::unique, this drops only neighbouring repeats, so on unsorted contents
                // x, y, x stays as it is.
                a.unique(v);
                m.erase(std::unique(m.begin(), m.end()), m.end());
                break;
            case 11:
                // Clears on about 1 step in 112 (14 times 8), some 27 times in 3000 steps, so the
                // vector has time to grow in between.
                if (rng() % 8 == 0) {
                    a.clear(v);
                    m.clear();
                }
                break;
            default:
                break;
        }
        // Runs after every step, so a stale slot behind count shows up at the operation that left
        // it.
        check_same(v, m);
    }
    a.release(v);
}

TEST(TypedVector, EveryMemberAgainstAModel) {
    log_capture quiet;  // the 64-bit find function logs every probe at debug level
    for (uint64_t seed = 1; seed <= 4; seed++) {
        model_run(API_OF(vector_char, char, char, vector_char_sort), seed);
        model_run(API_OF(vector_int, int32_t, int32_t, vector_int_sort), seed);
        model_run(API_OF(vector_u16, uint16_t, uint16_t, vector_u16_sort), seed);
        model_run(API_OF(vector_u32, uint32_t, uint32_t, vector_u32_sort), seed);
        model_run(API_OF(vector_u64, uint64_t, uint64_t, vector_u64_sort), seed);
        // Elements are void* but keys are const void*, which is why the api type has K beside E.
        model_run(API_OF(vector_ptr, void*, const void*, vector_ptr_sort_addr), seed);
    }
}

// Makes a recognisable pointer from a number. The tests store and compare such pointers and do not
// read through them.
void* P(uintptr_t x) {
    return reinterpret_cast<void*>(x);
}

TEST(TypedVector, GrowthDoublesAndKeepsASpareZeroSlot) {
    vector_ptr* v = vector_ptr_new(0);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->capacity, 8u);
    for (uintptr_t i = 1; i <= 9; i++)
        ASSERT_EQ(vector_ptr_push(v, P(i)), 0);
    // The ninth push finds all 8 slots taken and doubles the capacity.
    EXPECT_EQ(v->capacity, 16u);
    for (int i = 9; i <= 16; i++)  // slot 16 is the seventeenth: the spare one
        EXPECT_EQ(v->items[i], nullptr) << i;
    vector_ptr_free(v);

    // The fourth push grows 3 to 6 and the seventh grows 6 to 12, so the doubling starts from the
    // capacity asked for, not from a power of two.
    vector_u64* u = vector_u64_new(3);
    for (uint64_t i = 0; i < 7; i++)
        vector_u64_push(u, i);
    EXPECT_EQ(u->capacity, 12u);  // 3, 6, 12
    vector_u64_free(u);
    // Freeing null must be harmless.
    vector_ptr_free(nullptr);
}

TEST(TypedVector, IndexRules) {
    vector_ptr* v = vector_ptr_new(4);
    EXPECT_EQ(vector_ptr_erase(v, 3), 0);  // empty: 0 whatever the index
    EXPECT_EQ(vector_ptr_erase_range(v, 5, 1), 0);
    for (uintptr_t i = 1; i <= 5; i++)
        vector_ptr_push(v, P(i));
    // Five elements end at index 4, so 5 is already out of range.
    EXPECT_EQ(vector_ptr_erase(v, 5), -1);
    EXPECT_EQ(vector_ptr_erase(v, -1), 0);  // the last
    EXPECT_EQ(v->count, 4u);
    EXPECT_EQ(v->items[3], P(4));
    EXPECT_EQ(vector_ptr_insert(v, 4, P(5)), 0);  // at count: appends
    // The count is 5 again, so 5 would append and 6 would leave a gap.
    EXPECT_EQ(vector_ptr_insert(v, 6, P(9)), -1);
    EXPECT_EQ(vector_ptr_insert(v, -1, P(9)), -1);
    // Takes 2 and 3 out of 1, 2, 3, 4, 5; the two behind them move down.
    EXPECT_EQ(vector_ptr_erase_range(v, 1, 2), 0);
    ASSERT_EQ(v->count, 3u);
    EXPECT_EQ(v->items[0], P(1));
    EXPECT_EQ(v->items[1], P(4));
    EXPECT_EQ(v->items[2], P(5));
    EXPECT_EQ(vector_ptr_erase_range(v, 1, -1), 0);
    EXPECT_EQ(v->count, 1u);
    // One element is left, and an index equal to the count is refused here, unlike in insert.
    EXPECT_EQ(vector_ptr_erase_range(v, 1, 1), -1);
    vector_ptr_free(v);
}

TEST(TypedVector, UniqueAndRemove) {
    vector_ptr* v = vector_ptr_new(0);
    void* x = P(0x10);
    void* y = P(0x20);
    void* z = P(0x30);
    for (void* p : {x, x, y, y, y, z, x})
        vector_ptr_push(v, p);
    vector_ptr_unique(v);
    // x x y y y z x shrinks to x y z x; the last x stays because z parts it from the others.
    ASSERT_EQ(v->count, 4u);
    EXPECT_EQ(v->items[0], x);
    EXPECT_EQ(v->items[1], y);
    EXPECT_EQ(v->items[2], z);
    EXPECT_EQ(v->items[3], x);
    // This slot held a y before the call, so unique has to clear what it leaves behind count.
    EXPECT_EQ(v->items[4], nullptr);
    EXPECT_EQ(vector_ptr_remove(v, y), 1);
    EXPECT_EQ(v->items[1], z);  // the next element takes the index
    EXPECT_EQ(vector_ptr_remove(v, P(0x99)), -1);
    vector_ptr_free(v);
}

TEST(TypedVector, SixtyFourBitKeysCountWhole) {
    vector_u64* v = vector_u64_new(8);
    const uint64_t hi = uint64_t{1} << 32;
    // hi and hi + 1 have the low words 0 and 1. A comparison of low words alone would sort hi
    // before 1 and take hi + 1 for equal to 1.
    for (uint64_t e : {hi + 1, hi - 1, hi, uint64_t{1}, hi + 2})
        vector_u64_push(v, e);
    vector_u64_sort(v, 0);
    EXPECT_EQ(v->items[0], 1u);
    EXPECT_EQ(v->items[1], hi - 1);
    EXPECT_EQ(v->items[2], hi);
    EXPECT_EQ(v->items[3], hi + 1);
    EXPECT_EQ(vector_u64_bsearch(v, hi + 1), 3);
    EXPECT_EQ(vector_u64_bsearch(v, 1), 0);
    EXPECT_EQ(vector_u64_bsearch(v, hi + 3), -1);
    EXPECT_EQ(vector_u64_find(v, 1 + (uint64_t{7} << 32)), -1);  // same low word as 1
    // hi + 1 is also in the vector and must not be counted as a 1.
    EXPECT_EQ(vector_u64_count(v, 1), 1);
    vector_u64_sort(v, 1);
    EXPECT_EQ(v->items[0], hi + 2);
    EXPECT_EQ(vector_u64_order(v), 3);
    vector_u64_free(v);
}

TEST(TypedVector, CallersComparatorAndPlainArrays) {
    vector_ptr* v = vector_ptr_new(2);
    const char* words[] = {"pear", "apple", "fig"};
    for (const char* w : words)
        vector_ptr_push(v, const_cast<char*>(w));
    // Orders by the text behind the pointers: apple, fig, pear.
    vector_ptr_sort(v, cmp_pstr);
    EXPECT_STREQ(static_cast<char*>(v->items[0]), "apple");
    EXPECT_STREQ(static_cast<char*>(v->items[2]), "pear");
    EXPECT_EQ(v->items[3], nullptr);  // NULL-terminated
    EXPECT_EQ(ptr_array_find(v->items, v->count, words[2]), 1);
    EXPECT_EQ(ptr_array_find(v->items, v->count, "nope"), -1);
    // A count of 0 finds nothing, although the array does hold this pointer.
    EXPECT_EQ(ptr_array_find(v->items, 0, words[0]), -1);
    // Frees the vector but not what its elements point to, which here are string literals.
    vector_ptr_free(v);
}

TEST(TypedVector, AllocationFailures) {
    for (int nth : {1, 2}) {  // the record, then the array
        alloc_fail fail(nth);
        EXPECT_EQ(vector_int_new(4), nullptr) << nth;
        // Shows that the failing allocation was really reached, so the null result does not come
        // from some other cause.
        EXPECT_EQ(fail.failures(), 1);
    }  // no leak of the record when the array fails (LeakSanitizer)

    vector_int* v = vector_int_new(2);
    vector_int_push(v, 1);
    vector_int_push(v, 2);
    {
        // Both slots are taken, so the next push has to allocate and meets the failure.
        alloc_fail fail(1);
        EXPECT_EQ(vector_int_push(v, 3), -1);      // full: growing fails
        EXPECT_EQ(vector_int_insert(v, 0, 3), 0);  // the one failure is spent
        EXPECT_EQ(vector_int_push(v, 4), 0);       // capacity 4 now: no allocation
    }
    {
        // The vector is full at 4 now, so this insert needs the allocation that fails.
        alloc_fail fail(1);
        EXPECT_EQ(vector_int_insert(v, 0, 9), -1);
        EXPECT_EQ(fail.failures(), 1);
    }
    ASSERT_EQ(v->count, 4u);
    EXPECT_EQ(v->capacity, 4u);
    // The insert put 3 in front of 1 and 2, and the push added 4. The refused 3 and 9 left no
    // trace, and the last 0 is the spare slot.
    const int32_t want[] = {3, 1, 2, 4, 0};
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(v->items[i], want[i]) << i;
    vector_int_free(v);

    vector_u32* w = vector_u32_new(1);
    {
        // The failure waits for the first allocation, which the push of 7 does not make, so it
        // strikes the push of 8.
        alloc_fail fail(1);
        vector_u32_push(w, 7);  // fills the one slot, no allocation
        EXPECT_EQ(vector_u32_push(w, 8), -1);
        EXPECT_EQ(w->count, 1u);
        EXPECT_EQ(w->capacity, 1u);
        EXPECT_EQ(w->items[0], 7u);
        // The refused 8 must not end up in the spare slot.
        EXPECT_EQ(w->items[1], 0u);
    }
    vector_u32_free(w);
}

TEST(TypedVector, ARecordWithoutRoomStillGrows) {
    vector_ptr v{};  // caller storage with no array yet
    ASSERT_EQ(vector_ptr_push(&v, P(1)), 0);
    ASSERT_EQ(vector_ptr_push(&v, P(2)), 0);
    EXPECT_EQ(v.count, 2u);
    // Only a lower bound is checked, so the first capacity chosen for such a record may change.
    EXPECT_GE(v.capacity, 2u);
    EXPECT_EQ(v.items[2], nullptr);
    // The record is on the stack, so only its array is freed; vector_ptr_free would release the
    // record as well.
    os_free(v.items);
}

}  // namespace
