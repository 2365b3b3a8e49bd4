// Comparators chosen by value-type code.
//
// A comparator takes two operands and returns a negative number when a sorts before b,
// 0 when they are equal and a positive number after. How an operand is handed over
// follows the value-type code (libpal/value/value_type.h):
// - by-value codes (CHAR, INT, U64, PTR, STRING): the operand itself travels in the
//   pointer argument: the text pointer, the address, or the integer widened to the
//   pointer's width (cmp_key_int / cmp_key_u64 build such operands);
// - "through its address" codes (PCHAR, PINT, PU64, PPTR, PSTRING): the operand is the
//   address of an array element; elements are read with memcpy, so any alignment works.
// Find functions (cmp2_*) take a key value in the first argument (by value, whole: a
// 64-bit key for 64-bit elements) and the address of an element in the second.
//
// Ascending integer and pointer comparators return exactly -1, 0 or 1; the ascending
// string comparators return strcmp's value unchanged; every descending comparator
// returns exactly -1, 0 or 1.
#pragma once

#include <cstdint>

using pl_cmp_fn = int (*)(const void* a, const void* b);
using pl_cmp3_fn = int (*)(const void* a, const void* b, void* user);

// Operands of the by-value comparators and keys of the find functions. The pointer is
// 64 bits wide on every supported host, so 64-bit values travel whole.
static_assert(sizeof(void*) == sizeof(uint64_t), "64-bit keys travel in a pointer");
inline const void* cmp_key_int(int64_t v) noexcept {
    return reinterpret_cast<const void*>(static_cast<intptr_t>(v));
}
inline const void* cmp_key_u64(uint64_t v) noexcept {
    return reinterpret_cast<const void*>(static_cast<uintptr_t>(v));
}

// One row of a comparator table.
struct cmp_val_row {
    int val_type;
    pl_cmp_fn proc;
};

// [0] ascending, [1] descending; rows in the order: 28, 29, 16, 17, 22, 23, 14, 15, 24, 25.
inline constexpr int CMP_VAL_TABLE_ROWS = 10;
extern const cmp_val_row cmp_val_tables[2][CMP_VAL_TABLE_ROWS];
// Find functions; rows in the order: 29, 17, 23, 15, 25.
inline constexpr int CMP2_FIND_TABLE_ROWS = 5;
extern const cmp_val_row cmp2_find_table[CMP2_FIND_TABLE_ROWS];

// The comparator of a code, ascending (desc == 0) or descending. A code without a row
// logs "val_type=%d not support\n" with a stack dump and gives nullptr.
pl_cmp_fn cmp_val_get_proc(int val_type, int desc) noexcept;
// The find function of a code; the same failure.
pl_cmp_fn cmp2_val_get_find_proc(int val_type) noexcept;
// The comparator of a string vector, string map or pointer vector from its flags word:
// proc when given; else bits 0-1 strings (cmp_pstr), bit 2 addresses (cmp_pptr), bit 3
// records starting with a string (cmp_ppstr), tested in that order. None of these bits
// logs "mode=0x%x not support\n" with a stack dump and gives nullptr.
pl_cmp_fn cmp_array_get_proc(uint32_t mode, pl_cmp_fn proc, int desc) noexcept;

// -1, 0 or 1 by the sign of a comparator result.
int cmp_sign(int r) noexcept;

// Table comparators.
int cmp_str(const void* a, const void* b) noexcept;  // two texts
int cmp_str_desc(const void* a, const void* b) noexcept;
int cmp_pstr(const void* a, const void* b) noexcept;  // two text-pointer elements
int cmp_pstr_desc(const void* a, const void* b) noexcept;
int cmp_char(const void* a, const void* b) noexcept;  // two ints carried in the pointers
int cmp_char_desc(const void* a, const void* b) noexcept;
int cmp_pchar(const void* a, const void* b) noexcept;  // two signed 8-bit elements
int cmp_pchar_desc(const void* a, const void* b) noexcept;
int cmp_int(const void* a, const void* b) noexcept;  // two ints carried in the pointers
int cmp_int_desc(const void* a, const void* b) noexcept;
int cmp_pint(const void* a, const void* b) noexcept;  // two signed 32-bit elements
int cmp_pint_desc(const void* a, const void* b) noexcept;
int cmp_uint64(const void* a, const void* b) noexcept;  // two u64 carried in the pointers
int cmp_uint64_desc(const void* a, const void* b) noexcept;
int cmp_puint64(const void* a, const void* b) noexcept;  // two unsigned 64-bit elements
int cmp_puint64_desc(const void* a, const void* b) noexcept;
int cmp_ptr(const void* a, const void* b) noexcept;  // two addresses
int cmp_ptr_desc(const void* a, const void* b) noexcept;
int cmp_pptr(const void* a, const void* b) noexcept;  // two pointer elements, by address
int cmp_pptr_desc(const void* a, const void* b) noexcept;

// Comparators called by name.
// Elements that point to records whose first member is a text (string-map items).
int cmp_ppstr(const void* a, const void* b) noexcept;
int cmp_ppstr_desc(const void* a, const void* b) noexcept;
int cmp_int64(const void* a, const void* b) noexcept;  // two i64 carried in the pointers
int cmp_int64_desc(const void* a, const void* b) noexcept;
int cmp_pint64(const void* a, const void* b) noexcept;  // two signed 64-bit elements
int cmp_pint64_desc(const void* a, const void* b) noexcept;
// Unsigned 16- and 32-bit elements (the typed vectors of those widths).
int cmp_pu16(const void* a, const void* b) noexcept;
int cmp_pu16_desc(const void* a, const void* b) noexcept;
int cmp_pu32(const void* a, const void* b) noexcept;
int cmp_pu32_desc(const void* a, const void* b) noexcept;
// Two doubles: 0 when equal, 1 when a is greater, -1 otherwise (a smaller, or either
// operand not a number).
int cmp_double(double a, double b) noexcept;

// Find functions: key value first, element address second.
int cmp2_pstr(const void* key, const void* elem) noexcept;     // text; text-pointer element
int cmp2_pchar(const void* key, const void* elem) noexcept;    // low 8 bits of the key, signed
int cmp2_pint(const void* key, const void* elem) noexcept;     // int; int element
int cmp2_puint64(const void* key, const void* elem) noexcept;  // u64; u64 element (logs dbg)
int cmp2_pptr(const void* key, const void* elem) noexcept;     // address; pointer element
int cmp2_pint64(const void* key, const void* elem) noexcept;   // i64; i64 element
int cmp2_ppstr(const void* key, const void* elem) noexcept;    // text; record-pointer element
int cmp2_pu16(const void* key, const void* elem) noexcept;     // low 16 bits of the key
int cmp2_pu32(const void* key, const void* elem) noexcept;     // low 32 bits of the key
