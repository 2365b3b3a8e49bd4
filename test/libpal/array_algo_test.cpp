// Array algorithms: the sort against std::sort on random arrays of several element
// sizes, the orders that equal elements end in, inconsistent comparators staying inside
// the array, the stable bubble sort, order check, unique, searches, counting and log2.
#include "libpal/basic/array_algo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// A record of N bytes: a 16-bit key up front and a tag that tells equal keys apart.
template <size_t N>
struct rec {
    // Bytes 0 and 1 hold the key and byte 2 the tag, so three bytes is the smallest record that
    // has both.
    static_assert(N >= 3);
    std::array<unsigned char, N> b{};
    // The key is put together low byte first and lies in 0 to 65535. The bytes 0x34, 0x12 give
    // 0x1234.
    int key() const {
        return b[0] | (b[1] << 8);
    }
    unsigned char tag() const {
        return b[2];
    }
};

struct call_log {
    int calls = 0;
    bool foreign_user = false;
};

// Both keys lie in 0 to 65535, so the subtraction cannot overflow and its sign orders them. The
// tag and filler bytes take no part, which makes records with equal keys compare equal even when
// their other bytes differ. The user pointer must be a call_log, because it is cast and written
// without a check.
template <size_t N>
int rec_cmp3(const void* a, const void* b, void* user) {
    auto* log = static_cast<call_log*>(user);
    log->calls++;
    rec<N> x;
    rec<N> y;
    memcpy(&x, a, N);
    memcpy(&y, b, N);
    return x.key() - y.key();
}

// Fills an array by the chosen pattern, sorts one copy with std::sort and the other with pl_sort,
// and compares them twice. The first pass compares keys position by position, since neither sort
// promises an order among equal keys. The second shows that whole records survived, which a key
// check alone would miss if a filler byte were lost in a move.
template <size_t N>
void sort_matches_std(std::mt19937& rng, size_t count, int pattern) {
    std::vector<rec<N>> v(count);
    for (size_t i = 0; i < count; i++) {
        int key;
        switch (pattern) {
            case 0:
                key = static_cast<int>(rng() % 65536);
                break;  // random
            case 1:
                key = static_cast<int>(rng() % 4);
                break;  // few distinct
            case 2:
                key = static_cast<int>(i);
                break;  // sorted
            case 3:
                key = static_cast<int>(count - i);
                break;  // reversed
            case 4:
                key = 7;
                break;  // all equal
            default:
                // Odd positions rise while even positions fall, so large and small keys alternate.
                // For count 6 the keys are 6, 1, 4, 3, 2, 5.
                key = static_cast<int>((i % 2) ? i : count - i);  // organ pipe
        }
        // This split must mirror key(): low byte first, then the next eight bits. The largest key
        // made here is 65535, so two bytes lose nothing.
        v[i].b[0] = static_cast<unsigned char>(key);
        v[i].b[1] = static_cast<unsigned char>(key >> 8);
        // The tag is the index modulo 256, so in the arrays of 1000 and 5000 records tags repeat
        // and do not identify a record by themselves.
        v[i].b[2] = static_cast<unsigned char>(i);
        for (size_t k = 3; k < N; k++)
            v[i].b[k] = static_cast<unsigned char>(rng());
    }
    auto want = v;
    std::sort(want.begin(), want.end(),
              [](const auto& x, const auto& y) { return x.key() < y.key(); });
    call_log log;
    pl_sort(v.data(), count, N, rec_cmp3<N>, &log);
    for (size_t i = 0; i < count; i++)
        ASSERT_EQ(v[i].key(), want[i].key()) << "N=" << N << " count=" << count << " i=" << i;
    // Same records, only moved: compare as byte strings once both are fully ordered.
    auto bytes = [](std::vector<rec<N>> r) {
        // Ordering by the whole byte array leaves ties only between identical records, so two
        // arrays holding the same records end up the same whatever order they came in. It is not
        // key order, because the low key byte is compared first.
        std::sort(r.begin(), r.end(), [](const auto& x, const auto& y) { return x.b < y.b; });
        return r;
    };
    auto got_set = bytes(v);
    auto want_set = bytes(want);
    for (size_t i = 0; i < count; i++)
        ASSERT_EQ(got_set[i].b, want_set[i].b);
    // Arrays of zero or one element need no comparison, so a call is demanded only from two
    // elements up.
    if (count > 1) {
        EXPECT_GT(log.calls, 0);
    }
}

TEST(PlSort, MatchesStdSortOnRandomArrays) {
    std::mt19937 rng(1234);
    // The list has the empty array, single elements, each small size up to 9, and then larger
    // ones. With six patterns and four record sizes that makes 360 sorts. They draw from one
    // seeded generator, so adding or reordering calls changes the data of the later ones.
    const size_t counts[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 16, 31, 100, 1000, 5000};
    for (size_t count : counts) {
        for (int pattern = 0; pattern < 6; pattern++) {
            sort_matches_std<3>(rng, count, pattern);
            sort_matches_std<4>(rng, count, pattern);
            sort_matches_std<8>(rng, count, pattern);
            sort_matches_std<12>(rng, count, pattern);
        }
    }
}

// Plain integers that compare equal are indistinguishable, so whole vectors can be compared here
// even though the sort does not keep equal elements in order.
TEST(PlSort, PlainIntegersOfEveryWidth) {
    std::mt19937_64 rng(99);
    for (int round = 0; round < 50; round++) {
        const size_t n = rng() % 300;
        std::vector<int8_t> c(n);
        std::vector<uint16_t> s(n);
        std::vector<int32_t> i(n);
        std::vector<uint64_t> u(n);
        for (size_t k = 0; k < n; k++) {
            c[k] = static_cast<int8_t>(rng());
            // Only 50 distinct values in up to 299 elements, so the longer arrays are full of
            // duplicates.
            s[k] = static_cast<uint16_t>(rng() % 50);
            i[k] = static_cast<int32_t>(rng());
            // The random shift of 0 to 63 bits spreads the values over many magnitudes. Without it
            // nearly all of them would be huge, and the low range would go untested.
            u[k] = rng() >> (rng() % 64);
        }
        auto c2 = c;
        auto s2 = s;
        auto i2 = i;
        auto u2 = u;
        array_qsort(c.data(), n, 1, cmp_pchar);
        array_qsort(s.data(), n, 2, cmp_pu16_desc);
        array_qsort(i.data(), n, 4, cmp_pint);
        array_qsort(u.data(), n, 8, cmp_puint64);
        std::sort(c2.begin(), c2.end());
        std::sort(s2.begin(), s2.end(), std::greater<>());
        std::sort(i2.begin(), i2.end());
        std::sort(u2.begin(), u2.end());
        ASSERT_EQ(c, c2);
        ASSERT_EQ(s, s2);
        ASSERT_EQ(i, i2);
        ASSERT_EQ(u, u2);
    }
}

struct tagged {
    int key;
    char tag;
};

// The difference is enough because the keys used in these tests are tiny. Keys far apart, such as
// INT_MIN and 1, would overflow it.
int tagged_cmp(const void* a, const void* b) {
    return static_cast<const tagged*>(a)->key - static_cast<const tagged*>(b)->key;
}

// Takes its own copy, sorts it by key and returns the tags in their final order, so one string
// shows where each of the equal elements went.
std::string sort_tags(std::vector<tagged> v) {
    array_qsort(v.data(), v.size(), sizeof(tagged), tagged_cmp);
    std::string s;
    for (const auto& t : v)
        s += t.tag;
    return s;
}

// Where equal elements end is fixed by the steps of the sort: the median of three and
// the partition exchange them, and the sentinel of the insertion pass jumps to the front.
TEST(PlSort, EqualElementsEndWhereTheStepsLeaveThem) {
    // By key the result reads 1e, 1b, 2d, 3a, 3c. The two ones have changed places while the two
    // threes kept theirs, so this pins the exact steps of the sort and not a general rule. A
    // change to the pivot choice or partition can break these strings while the sort still orders
    // correctly.
    EXPECT_EQ(sort_tags({{3, 'a'}, {1, 'b'}, {3, 'c'}, {2, 'd'}, {1, 'e'}}), "ebdac");
    EXPECT_EQ(sort_tags({{2, 'a'}, {1, 'b'}, {2, 'c'}, {1, 'd'}, {2, 'e'}}), "bdace");
    // The three ones went in as a, b, d and come out as b, a, d behind the zero.
    EXPECT_EQ(sort_tags({{1, 'a'}, {1, 'b'}, {0, 'c'}, {1, 'd'}}), "cbad");
    EXPECT_EQ(sort_tags({{2, 'a'}, {1, 'b'}, {1, 'c'}, {0, 'd'}}), "dbca");
}

// A comparator that is not a strict weak order must neither loop forever nor touch
// memory outside the array (the ASan build checks the accesses); the elements are only
// permuted.
TEST(PlSort, InconsistentComparatorsStayInsideTheArray) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    auto by_cmp_double = [](const void* a, const void* b, void*) {
        return cmp_double(*static_cast<const double*>(a), *static_cast<const double*>(b));
    };
    // Returns -1, 0 or 1 at random without looking at the elements, so even the same pair can
    // compare differently from one call to the next. It draws from the generator that also fills
    // the arrays.
    auto coin = [](const void*, const void*, void* user) {
        return static_cast<int>((*static_cast<std::mt19937*>(user))() % 3) - 1;
    };
    std::mt19937 rng(5);
    for (size_t n : {2u, 5u, 6u, 17u, 100u, 2000u}) {
        // Mix 0 makes about a third of the values NaN and sorts with cmp_double, mix 1 uses the
        // same kind of data with the random comparator, and mix 2 is NaN throughout.
        for (int mix = 0; mix < 3; mix++) {
            auto v = std::make_unique<double[]>(n);  // exact size: any stray access is caught
            for (size_t i = 0; i < n; i++)
                v[i] = (mix == 2 || rng() % 3 == 0) ? nan : static_cast<double>(rng() % 10);
            std::vector<double> before(v.get(), v.get() + n);
            if (mix == 1)
                pl_sort(v.get(), n, sizeof(double), coin, &rng);
            else
                pl_sort(v.get(), n, sizeof(double), by_cmp_double, nullptr);
            std::vector<double> after(v.get(), v.get() + n);
            // NaN is not equal to itself, so comparing the doubles directly would fail even for an
            // untouched array. Viewing them as 64-bit integers gives a real order and exact
            // equality, so the two sorted lists agree only if the same bit patterns are present.
            auto canon = [](std::vector<double> x) {
                std::vector<uint64_t> bits(x.size());
                memcpy(bits.data(), x.data(), x.size() * sizeof(double));
                std::sort(bits.begin(), bits.end());
                return bits;
            };
            EXPECT_EQ(canon(before), canon(after)) << n;
        }
    }
}

TEST(BubbleSort, StableLikeStdStableSort) {
    std::mt19937 rng(77);
    for (size_t n : {0u, 1u, 2u, 3u, 10u, 200u}) {
        std::vector<tagged> v(n);
        // Five keys over up to 200 elements force many ties, and the tags show whether tied
        // elements kept their input order. The tags repeat after 26 elements.
        for (size_t i = 0; i < n; i++)
            v[i] = {static_cast<int>(rng() % 5), static_cast<char>('a' + i % 26)};
        auto want = v;
        std::stable_sort(want.begin(), want.end(),
                         [](const tagged& x, const tagged& y) { return x.key < y.key; });
        array_bubble_sort(v.data(), n, sizeof(tagged), tagged_cmp);
        for (size_t i = 0; i < n; i++) {
            ASSERT_EQ(v[i].key, want[i].key);
            ASSERT_EQ(v[i].tag, want[i].tag);
        }
    }
    // The element size of 5 is no machine word. Only the first byte is compared, so finding the 5
    // from the end of {1, 2, 3, 4, 5} in the first element shows that the last byte moved along
    // with the key.
    std::array<unsigned char, 5> odd[3] = {{9, 9, 9, 9, 9}, {1, 2, 3, 4, 5}, {5, 0, 0, 0, 0}};
    array_bubble_sort(odd, 3, 5, [](const void* a, const void* b) {
        return *static_cast<const unsigned char*>(a) - *static_cast<const unsigned char*>(b);
    });
    EXPECT_EQ(odd[0][4], 5);
    EXPECT_EQ(odd[1][0], 5);
    EXPECT_EQ(odd[2][0], 9);
}

// The comparator type used here has no user pointer, so the count lives in a global that must be
// reset before each measured call.
int counting_cmp_calls = 0;
int counting_pint(const void* a, const void* b) {
    counting_cmp_calls++;
    return cmp_pint(a, b);
}

TEST(ArrayOrder, Classification) {
    // The calls column fixes the cost as well as the answer. An array of n elements has n - 1
    // neighbouring pairs, so {1, 2, 2, 3} takes 3 calls, while fewer than two elements take none.
    struct row {
        std::vector<int32_t> v;
        int want;
        int calls;
    };
    const row rows[] = {
        {{}, ARRAY_ORDER_SAME, 0},
        {{5}, ARRAY_ORDER_SAME, 0},
        {{1, 1, 1}, ARRAY_ORDER_SAME, 2},
        {{1, 2, 2, 3}, ARRAY_ORDER_ASC, 3},
        {{3, 3, 1}, ARRAY_ORDER_DESC, 2},
        {{1, 3, 2}, ARRAY_ORDER_NONE, 2},
        {{1, 3, 2, 5, 4, 0}, ARRAY_ORDER_NONE, 2},  // the walk stops at the first mixed pair
    };
    for (const row& r : rows) {
        counting_cmp_calls = 0;
        EXPECT_EQ(array_order_check(r.v.data(), r.v.size(), 4, counting_pint), r.want);
        EXPECT_EQ(counting_cmp_calls, r.calls);
    }
}

TEST(ArrayUnique, KeepsOnePerRunAndLeavesTheDroppedBehind) {
    std::vector<int32_t> v = {1, 1, 2, 2, 2, 3};
    EXPECT_EQ(array_unique(v.data(), v.size(), 4, cmp_pint), 3u);
    // The tail is what exchanging leaves. The first 2 swaps with the spare 1 at index 1, giving 1,
    // 2, 1, 2, 2, 3, and then the 3 swaps with the 1 at index 2. The dropped elements are
    // therefore still in the array, which matters to a caller that must release them.
    EXPECT_EQ(v, (std::vector<int32_t>{1, 2, 3, 2, 2, 1}));
    std::vector<int32_t> one = {7};
    EXPECT_EQ(array_unique(one.data(), 1, 4, cmp_pint), 1u);
    EXPECT_EQ(one[0], 7);
    EXPECT_EQ(array_unique(nullptr, 0, 4, cmp_pint), 0u);

    std::mt19937 rng(3);
    for (int round = 0; round < 100; round++) {
        std::vector<uint64_t> u(rng() % 60);
        for (auto& x : u)
            x = rng() % 8;
        // Duplicates are found only among neighbours, so the values must be sorted first to bring
        // equal ones together.
        std::sort(u.begin(), u.end());
        auto want = u;
        want.erase(std::unique(want.begin(), want.end()), want.end());
        const size_t k = array_unique(u.data(), u.size(), 8, cmp_puint64);
        // Only the first k elements are compared, because std::unique leaves the rest in a state
        // that cannot be relied on.
        ASSERT_EQ(std::vector<uint64_t>(u.begin(), u.begin() + k), want);
    }
}

TEST(ArrayUnique, IsUniqueLeavesTheArrayAlone) {
    std::vector<int32_t> v = {3, 1, 2};
    EXPECT_EQ(array_is_unique(v.data(), 3, 4, cmp_pint), 1);
    EXPECT_EQ(v, (std::vector<int32_t>{3, 1, 2}));
    std::vector<int32_t> d = {2, 1, 2};
    EXPECT_EQ(array_is_unique(d.data(), 3, 4, cmp_pint), 0);
    EXPECT_EQ(array_is_unique(nullptr, 0, 4, cmp_pint), 1);
    EXPECT_EQ(array_is_unique(d.data(), 1, 4, cmp_pint), 1);
    // Without memory for the sorted copy the answer is the same.
    alloc_fail fail(1, true);
    EXPECT_EQ(array_is_unique(v.data(), 3, 4, cmp_pint), 1);
    EXPECT_EQ(array_is_unique(d.data(), 3, 4, cmp_pint), 0);
    // One failure for each of the two calls: both tried to allocate, were refused, and still found
    // the right answer another way.
    EXPECT_EQ(fail.failures(), 2);
}

TEST(ArraySearch, BinaryLinearAndCount) {
    std::vector<int32_t> empty;
    EXPECT_EQ(array_bsearch(cmp_key_int(1), empty.data(), 0, 4, cmp2_pint), -1);
    std::vector<int32_t> v = {4, 5, 4};
    EXPECT_EQ(array_find(cmp_key_int(4), v.data(), 3, 4, cmp2_pint), 0);
    EXPECT_EQ(array_find(cmp_key_int(5), v.data(), 3, 4, cmp2_pint), 1);
    EXPECT_EQ(array_find(cmp_key_int(6), v.data(), 3, 4, cmp2_pint), -1);
    EXPECT_EQ(array_count(cmp_key_int(4), v.data(), 3, 4, cmp2_pint), 2u);
    EXPECT_EQ(array_count(cmp_key_int(6), v.data(), 3, 4, cmp2_pint), 0u);
    // Among equal elements the probe sequence decides: halves of 8, then of 4.
    std::vector<int32_t> runs = {1, 2, 2, 3, 3, 3, 3, 3};
    // For key 2 the first probe, index 4, holds 3, which is too large. The lower four remain and
    // the next probe hits index 2, although index 1 holds a 2 as well. Callers cannot count on
    // getting the first match.
    EXPECT_EQ(array_bsearch(cmp_key_int(2), runs.data(), runs.size(), 4, cmp2_pint), 2);
    EXPECT_EQ(array_bsearch(cmp_key_int(3), runs.data(), runs.size(), 4, cmp2_pint), 4);

    std::mt19937 rng(8);
    for (int round = 0; round < 200; round++) {
        std::vector<uint64_t> u(rng() % 40);
        for (auto& x : u)
            x = (uint64_t{rng() % 4} << 32) | (rng() % 4);  // keys differ above 32 bits too
        std::sort(u.begin(), u.end());
        // The key comes from the same 16 possible values as the elements, so both hits and misses
        // occur over the rounds.
        const uint64_t key = (uint64_t{rng() % 4} << 32) | (rng() % 4);
        const int at = array_bsearch(cmp_key_u64(key), u.data(), u.size(), 8, cmp2_pint64);
        // With duplicates several indexes are right, so the value found at the index is checked
        // and not the index itself.
        if (std::binary_search(u.begin(), u.end(), key)) {
            ASSERT_GE(at, 0);
            ASSERT_EQ(u[static_cast<size_t>(at)], key);
        } else {
            ASSERT_EQ(at, -1);
        }
    }
}

TEST(ArraySearch, UserPointerReachesEveryCall) {
    int seen = 0;
    // The lambda captures nothing, so it converts to a plain function pointer, and the counter can
    // reach it only through the user argument.
    auto find3 = [](const void* key, const void* elem, void* user) {
        ++*static_cast<int*>(user);
        return cmp2_pint(key, elem);
    };
    std::vector<int32_t> v = {1, 2, 3, 4, 5};
    EXPECT_EQ(array_bsearch_r(cmp_key_int(5), v.data(), 5, 4, find3, &seen), 4);
    EXPECT_EQ(seen, 2);  // probe 2 (n 5), then probe 4 (n 2) holds the key
    seen = 0;
    EXPECT_EQ(array_find_r(cmp_key_int(3), v.data(), 5, 4, find3, &seen), 2);
    // The linear search stops at its match, here the third element, while the count further down
    // has to visit all five.
    EXPECT_EQ(seen, 3);
    seen = 0;
    EXPECT_EQ(array_count_r(cmp_key_int(3), v.data(), 5, 4, find3, &seen), 1u);
    EXPECT_EQ(seen, 5);
}

TEST(PlLog2, Values) {
    // The result is the position of the highest set bit, which is the logarithm rounded down: 3
    // gives 1. Zero has no logarithm and is defined as 0, so callers cannot tell it from 1.
    const std::pair<uint32_t, int> rows[] = {{0, 0},   {1, 0},     {2, 1},           {3, 1},
                                             {512, 9}, {4096, 12}, {0xffffffffu, 31}};
    for (const auto& [v, want] : rows)
        EXPECT_EQ(pl_log2(v), want) << v;
    // Bit 40 lies beyond 32 bits, so an implementation that narrowed its argument would see zero
    // here.
    EXPECT_EQ(pl_log2_u64(uint64_t{1} << 40), 40);
    EXPECT_EQ(pl_log2_u64(~uint64_t{0}), 63);
    EXPECT_EQ(pl_log2_u64(1), 0);
}

}  // namespace
