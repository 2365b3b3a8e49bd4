// Comparators: the tables and their lookups, the exact results of each comparator kind,
// the descending contract, the find functions and the choice by flags word.
#include "libpal/value/cmp_val.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "liblog/log2.h"
#include "libpal/value/value_type.h"
#include "test_support.h"

namespace {

// Pins down the comparators by direct calls and by table lookup, first with fixed operands and
// then with random ones. Plain comparators take the value itself packed into the pointer argument,
// through cmp_key_int or cmp_key_u64, while the element forms take the address of the value; the
// find functions mix the two, key first and element address second. Lookups and the choice by
// flags word give a null function and log an error when nothing fits, so those tests hold a
// log_capture around the calls and read back its lines.
TEST(CmpVal, TablesHoldTheirRowsInOrder) {
    // Codes come in pairs: the even one takes the value in the pointer, the odd one after it takes
    // an element address. The random test below relies on that parity.
    const int asc_codes[] = {28, 29, 16, 17, 22, 23, 14, 15, 24, 25};
    const pl_cmp_fn asc[] = {cmp_str,  cmp_pstr,   cmp_char,    cmp_pchar, cmp_int,
                             cmp_pint, cmp_uint64, cmp_puint64, cmp_ptr,   cmp_pptr};
    const pl_cmp_fn desc[] = {cmp_str_desc, cmp_pstr_desc, cmp_char_desc,   cmp_pchar_desc,
                              cmp_int_desc, cmp_pint_desc, cmp_uint64_desc, cmp_puint64_desc,
                              cmp_ptr_desc, cmp_pptr_desc};
    // Opened before the loops so that the empty check at the end covers every lookup made here.
    log_capture cap;
    for (int i = 0; i < CMP_VAL_TABLE_ROWS; i++) {
        EXPECT_EQ(cmp_val_tables[0][i].val_type, asc_codes[i]);
        EXPECT_EQ(cmp_val_tables[1][i].val_type, asc_codes[i]);
        EXPECT_EQ(cmp_val_get_proc(asc_codes[i], 0), asc[i]) << asc_codes[i];
        // 7 instead of 1 shows that any nonzero argument picks the descending table, not just the
        // value 1.
        EXPECT_EQ(cmp_val_get_proc(asc_codes[i], 7), desc[i]) << asc_codes[i];
    }
    // Only element-address codes have a find row; 28 and 14 sort but cannot be searched by, which
    // the next test expects to fail.
    const int find_codes[] = {29, 17, 23, 15, 25};
    const pl_cmp_fn finds[] = {cmp2_pstr, cmp2_pchar, cmp2_pint, cmp2_puint64, cmp2_pptr};
    for (int i = 0; i < CMP2_FIND_TABLE_ROWS; i++) {
        EXPECT_EQ(cmp2_find_table[i].val_type, find_codes[i]);
        EXPECT_EQ(cmp2_val_get_find_proc(find_codes[i]), finds[i]);
    }
    EXPECT_TRUE(cap.lines().empty());
}

TEST(CmpVal, CodesWithoutRowLogAndGiveNull) {
    struct row {
        int code;
        int desc;
        bool find;
    };
    // 28 and 14 have a row in the ordering tables, so their find rows prove that the find lookup
    // does not fall back on those.
    const row rows[] = {{7, 0, false}, {11, 1, false}, {0, 0, false}, {26, 0, false},
                        {2, 1, false}, {7, 0, true},   {11, 0, true}, {28, 0, true},
                        {14, 0, true}, {-1, 0, true}};
    for (const row& r : rows) {
        // A fresh capture for each row, so the count of two lines belongs to a single lookup.
        log_capture cap;
        const pl_cmp_fn f =
            r.find ? cmp2_val_get_find_proc(r.code) : cmp_val_get_proc(r.code, r.desc);
        EXPECT_EQ(f, nullptr) << r.code;
        const auto lines = cap.lines();
        // Must stop the test on a mismatch, because the checks after it index both lines.
        ASSERT_EQ(lines.size(), 2u) << r.code;
        EXPECT_EQ(lines[0].text, "val_type=" + std::to_string(r.code) + " not support\n");
        EXPECT_EQ(lines[0].flags, LOG2_ERR);
        EXPECT_EQ(lines[0].tag, "pal");
        EXPECT_EQ(lines[1].text, "[release no stack info]\n");
    }
}

// Element comparators read the operands from element addresses.
template <typename T>
int on_elems(pl_cmp_fn f, T a, T b) {
    // The addresses are those of the by-value parameters, valid only during the call. T has to
    // match the width the comparator reads, hence the explicit template arguments for plain
    // literals below.
    return f(&a, &b);
}

TEST(CmpVal, ExactResults) {
    const char* s_b = "b";
    const char* s_a = "a";
    const char* s_hi = "\xff";  // bytes compare unsigned: 0xff sorts after 'a'
    // The same bits serve both kinds: unsigned, 2^63 is above 1 and gives 1; read as int64 it is
    // the lowest value and gives -1.
    const uint64_t top = uint64_t{1} << 63;
    int x = 0;
    int y = 0;
    struct row {
        const char* what;
        int got;
        int want;
    };
    // Ascending text results are matched against strcmp itself, since C fixes only their sign,
    // whereas descending ones must be exactly -1, 0 or 1. The high word row sets 2^32 against
    // 0xffffffff: a comparison of the low 32 bits would see 0 against 0xffffffff and answer -1
    // instead of 1.
    const row rows[] = {
        {"str raw", cmp_str("b", "a"), strcmp("b", "a")},
        {"str equal", cmp_str("abc", "abc"), 0},
        {"str desc", cmp_str_desc("b", "a"), -1},
        {"str desc lt", cmp_str_desc("a", "zzz"), 1},
        {"str desc eq", cmp_str_desc("q", "q"), 0},
        {"str unsigned", cmp_str(s_hi, "a") > 0, 1},
        {"pstr", on_elems(cmp_pstr, s_b, s_a), strcmp("b", "a")},
        {"pstr desc", on_elems(cmp_pstr_desc, s_b, s_a), -1},
        {"char", cmp_char(cmp_key_int(-3), cmp_key_int(5)), -1},
        {"char desc", cmp_char_desc(cmp_key_int(-3), cmp_key_int(5)), 1},
        {"pchar 0x80<0x7f", on_elems<int8_t>(cmp_pchar, int8_t(-128), int8_t(0x7f)), -1},
        {"pchar desc", on_elems<int8_t>(cmp_pchar_desc, int8_t(-128), int8_t(0x7f)), 1},
        {"int", cmp_int(cmp_key_int(-2147483647 - 1), cmp_key_int(0)), -1},
        {"int eq", cmp_int(cmp_key_int(42), cmp_key_int(42)), 0},
        {"pint", on_elems<int32_t>(cmp_pint, 7, -7), 1},
        {"pint desc", on_elems<int32_t>(cmp_pint_desc, 7, -7), -1},
        {"uint64 unsigned", cmp_uint64(cmp_key_u64(top), cmp_key_u64(1)), 1},
        {"uint64 desc", cmp_uint64_desc(cmp_key_u64(top), cmp_key_u64(1)), -1},
        {"int64 signed", cmp_int64(cmp_key_u64(top), cmp_key_u64(1)), -1},
        {"int64 desc", cmp_int64_desc(cmp_key_u64(top), cmp_key_u64(1)), 1},
        {"puint64", on_elems<uint64_t>(cmp_puint64, top, 1), 1},
        {"puint64 high word", on_elems<uint64_t>(cmp_puint64, uint64_t{1} << 32, 0xffffffffu), 1},
        {"puint64 desc", on_elems<uint64_t>(cmp_puint64_desc, top, 1), -1},
        {"pint64", on_elems<int64_t>(cmp_pint64, INT64_MIN, 1), -1},
        {"pint64 desc", on_elems<int64_t>(cmp_pint64_desc, INT64_MIN, 1), 1},
        {"ptr", cmp_ptr(&x, &x), 0},
        {"ptr high address", cmp_ptr(cmp_key_u64(~uint64_t{0}), cmp_key_u64(1)), 1},
        {"ptr desc", cmp_ptr_desc(cmp_key_u64(~uint64_t{0}), cmp_key_u64(1)), -1},
        {"pptr", on_elems<const void*>(cmp_pptr, cmp_key_u64(~uint64_t{0}), &y), 1},
        {"pptr desc", on_elems<const void*>(cmp_pptr_desc, cmp_key_u64(~uint64_t{0}), &y), -1},
        {"pu16", on_elems<uint16_t>(cmp_pu16, 0xffff, 1), 1},
        {"pu16 desc", on_elems<uint16_t>(cmp_pu16_desc, 0xffff, 1), -1},
        {"pu32", on_elems<uint32_t>(cmp_pu32, 0x80000000u, 1), 1},
        {"pu32 desc", on_elems<uint32_t>(cmp_pu32_desc, 0x80000000u, 1), -1},
        {"sign neg", cmp_sign(-77), -1},
        {"sign pos", cmp_sign(9), 1},
        {"sign zero", cmp_sign(0), 0},
    };
    for (const row& r : rows)
        EXPECT_EQ(r.got, r.want) << r.what;
}

TEST(CmpVal, DoubleOrderAndNotANumber) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A NaN on either side gives -1, so swapping the operands does not flip the sign, and data
    // holding NaNs has no consistent sort order.
    EXPECT_EQ(cmp_double(nan, 1.0), -1);
    EXPECT_EQ(cmp_double(1.0, nan), -1);
    EXPECT_EQ(cmp_double(nan, nan), -1);
    EXPECT_EQ(cmp_double(-0.0, 0.0), 0);
    EXPECT_EQ(cmp_double(2.5, 2.5), 0);
    EXPECT_EQ(cmp_double(3.0, 2.0), 1);
    EXPECT_EQ(cmp_double(-INFINITY, 2.0), -1);
}

// Every descending comparator is the exact reverse of its ascending twin, limited to
// -1, 0 and 1, on random operands of its kind.
TEST(CmpVal, DescendingIsTheReverseOfAscending) {
    // The fixed seed makes a failing round repeatable.
    std::mt19937_64 rng(11);
    char texts[3][4] = {"aa", "ab", "b"};
    for (int round = 0; round < 2000; round++) {
        // The random shift of 0 to 63 bits spreads the magnitudes; unshifted values would nearly
        // all be huge, and small ones would hardly occur.
        const uint64_t ra = rng() >> (rng() % 64);
        // Every seventh round uses equal operands, as two random 64-bit values would seldom give
        // the 0 result.
        const uint64_t rb = round % 7 == 0 ? ra : rng() >> (rng() % 64);
        const char* ta = texts[ra % 3];
        const char* tb = texts[rb % 3];
        for (int i = 0; i < CMP_VAL_TABLE_ROWS; i++) {
            const int code = cmp_val_tables[0][i].val_type;
            const void* a;
            const void* b;
            // Text comparators follow the pointer they are given, so they need real strings; a
            // random number packed into a pointer would be dereferenced.
            if (code == VALUE_TYPE_STRING) {
                a = ta, b = tb;
            } else if (code == VALUE_TYPE_PSTRING) {
                a = &ta, b = &tb;
            } else if (code & 1) {
                a = &ra, b = &rb;  // the low bytes on this little-endian host
            } else {
                a = cmp_key_u64(ra), b = cmp_key_u64(rb);
            }
            const int up = cmp_val_tables[0][i].proc(a, b);
            const int down = cmp_val_tables[1][i].proc(a, b);
            // The ascending text result may have any magnitude, so it is cut to its sign before
            // negation: an up of 5 must pair with a down of -1.
            ASSERT_EQ(down, -cmp_sign(up)) << code;
            if (code != VALUE_TYPE_STRING && code != VALUE_TYPE_PSTRING) {
                ASSERT_TRUE(up >= -1 && up <= 1) << code;
            }
        }
    }
}

// The result places the key relative to the element: key -8 against element -7 gives -1.
TEST(CmpVal, FindFunctions) {
    const char* text = "key";
    // The key is narrowed to a signed byte first: 0x141 becomes 0x41 and matches, while 0x80
    // becomes -128 and sorts before 65.
    const int8_t c41 = 0x41;
    const int32_t i7 = -7;
    // The low 32 bits of this value equal 1, so a key cut to 32 bits would match the element 1
    // instead of sorting above it.
    const uint64_t big = (uint64_t{1} << 32) + 1;
    const uint64_t one = 1;
    const uint16_t u16 = 0x1234;
    const uint32_t u32 = 0xfffffff0u;
    const int64_t neg = -5;
    int target = 0;
    const void* pointer = &target;
    struct rec {
        const char* name;
        int payload;
    } record = {"mid", 1};
    // The element is a pointer to a record, and the comparator reads the text pointer at the
    // record's start, so name has to stay the first member.
    const rec* rp = &record;
    struct row {
        const char* what;
        int got;
        int want;
    };
    const row rows[] = {
        {"pstr equal", cmp2_pstr("key", &text), 0},
        {"pstr before", cmp2_pstr("kex", &text) < 0, 1},
        {"pchar low byte", cmp2_pchar(cmp_key_int(0x141), &c41), 0},
        {"pchar signed", cmp2_pchar(cmp_key_int(0x80), &c41), -1},
        {"pint", cmp2_pint(cmp_key_int(-8), &i7), -1},
        {"pint equal", cmp2_pint(cmp_key_int(-7), &i7), 0},
        {"puint64 whole key", cmp2_puint64(cmp_key_u64(big), &big), 0},
        {"puint64 above", cmp2_puint64(cmp_key_u64(big), &one), 1},
        {"puint64 below", cmp2_puint64(cmp_key_u64(1), &big), -1},
        {"pptr", cmp2_pptr(pointer, &pointer), 0},
        {"pptr above", cmp2_pptr(cmp_key_u64(~uint64_t{0}), &pointer), 1},
        {"pint64", cmp2_pint64(cmp_key_int(-6), &neg), -1},
        {"ppstr", cmp2_ppstr("mid", &rp), 0},
        {"ppstr after", cmp2_ppstr("zzz", &rp) > 0, 1},
        {"pu16 low bits", cmp2_pu16(cmp_key_int(0x51234), &u16), 0},
        {"pu32", cmp2_pu32(cmp_key_u64(0xfffffff1u), &u32), 1},
    };
    for (const row& r : rows)
        EXPECT_EQ(r.got, r.want) << r.what;
}

TEST(CmpVal, PuInt64FindLogsEachCallAtDebug) {
    log_capture cap;
    const uint64_t elem = 1;
    // Only the log line matters here, so the result is dropped. The key is 2^32 + 1, which shows
    // that the message prints all 64 bits.
    cmp2_puint64(cmp_key_u64((uint64_t{1} << 32) + 1), &elem);
    const auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "a=4294967297 b=1");
    EXPECT_EQ(lines[0].flags, LOG2_DBG);
}

TEST(CmpVal, RecordComparators) {
    struct rec {
        const char* name;
    } ra = {"apple"}, rb = {"banana"};
    const rec* pa = &ra;
    const rec* pb = &rb;
    EXPECT_LT(cmp_ppstr(&pa, &pb), 0);
    // Descending is held to exactly 1, while the ascending call above is held only to its sign.
    EXPECT_EQ(cmp_ppstr_desc(&pa, &pb), 1);
    EXPECT_EQ(cmp_ppstr(&pa, &pa), 0);
}

TEST(CmpVal, ChoiceByFlagsWord) {
    const pl_cmp_fn mine = cmp_int;
    struct row {
        uint32_t mode;
        pl_cmp_fn proc;
        int desc;
        pl_cmp_fn want;
    };
    // A supplied function wins over all flags and is returned unchanged even with desc set, so the
    // caller must pass one that already sorts the wanted way. Without one, 1 or 2 selects
    // cmp_pstr, 4 selects cmp_pptr and 8 cmp_ppstr; 0x0c holds both 4 and 8, and 4 wins. 0x11
    // shows that bit 0x10 does not disturb the choice.
    const row rows[] = {
        {0, mine, 0, mine},           {0xffff, mine, 1, mine},
        {1, nullptr, 0, cmp_pstr},    {2, nullptr, 1, cmp_pstr_desc},
        {0x11, nullptr, 0, cmp_pstr}, {4, nullptr, 0, cmp_pptr},
        {0x0c, nullptr, 0, cmp_pptr}, {0x0c, nullptr, 1, cmp_pptr_desc},
        {8, nullptr, 0, cmp_ppstr},   {8, nullptr, 1, cmp_ppstr_desc},
    };
    {
        log_capture cap;
        for (const row& r : rows)
            EXPECT_EQ(cmp_array_get_proc(r.mode, r.proc, r.desc), r.want) << r.mode;
        EXPECT_TRUE(cap.lines().empty());
    }
    // None of these has a bit set in the low four, so there is nothing to choose by and the call
    // reports the mode in hex.
    for (uint32_t mode : {0u, 0x10u, 0xf0u}) {
        log_capture cap;
        EXPECT_EQ(cmp_array_get_proc(mode, nullptr, 0), nullptr);
        const auto lines = cap.lines();
        ASSERT_EQ(lines.size(), 2u);
        char want[64];
        snprintf(want, sizeof want, "mode=0x%x not support\n", mode);
        EXPECT_EQ(lines[0].text, want);
        EXPECT_EQ(lines[0].flags, LOG2_ERR);
    }
}

}  // namespace
