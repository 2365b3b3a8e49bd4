// Value-type codes: one small integer that names the kind of a value.
//
// An even code is a value of that kind handed over by value; the next odd code is the
// same kind held through an address (the address of an array element, or a pointer to
// the variable in a typed value). Typed values, rule expressions, typed vectors,
// comparators and the record schemas of the log layer share these codes, and records
// written by the log layer carry them, so the numbers are fixed.
// Any code not listed here is "not supported" wherever a code is looked up.
#pragma once

enum value_type : int {
    VALUE_TYPE_U8 = 2,        // unsigned 8-bit integer
    VALUE_TYPE_U16 = 6,       // unsigned 16-bit integer
    VALUE_TYPE_PU16 = 7,      // unsigned 16-bit element, through its address
    VALUE_TYPE_I32 = 8,       // signed 32-bit integer
    VALUE_TYPE_U32 = 10,      // unsigned 32-bit integer
    VALUE_TYPE_PU32 = 11,     // unsigned 32-bit element, through its address
    VALUE_TYPE_I64 = 12,      // signed 64-bit integer
    VALUE_TYPE_U64 = 14,      // unsigned 64-bit integer
    VALUE_TYPE_PU64 = 15,     // unsigned 64-bit element, through its address
    VALUE_TYPE_CHAR = 16,     // signed 8-bit character, handed over widened to an int
    VALUE_TYPE_PCHAR = 17,    // signed 8-bit element, through its address
    VALUE_TYPE_INT = 22,      // signed int (32 bits)
    VALUE_TYPE_PINT = 23,     // signed int, through its address
    VALUE_TYPE_PTR = 24,      // pointer, ordered as an unsigned address
    VALUE_TYPE_PPTR = 25,     // pointer element, through its address
    VALUE_TYPE_DOUBLE = 26,   // 64-bit floating point
    VALUE_TYPE_STRING = 28,   // NUL-terminated text
    VALUE_TYPE_PSTRING = 29,  // string-pointer element, through its address
};

// The codes travel in records of the log layer: they must never move.
static_assert(VALUE_TYPE_U8 == 2 && VALUE_TYPE_U16 == 6 && VALUE_TYPE_PU16 == 7);
static_assert(VALUE_TYPE_I32 == 8 && VALUE_TYPE_U32 == 10 && VALUE_TYPE_PU32 == 11);
static_assert(VALUE_TYPE_I64 == 12 && VALUE_TYPE_U64 == 14 && VALUE_TYPE_PU64 == 15);
static_assert(VALUE_TYPE_CHAR == 16 && VALUE_TYPE_PCHAR == 17);
static_assert(VALUE_TYPE_INT == 22 && VALUE_TYPE_PINT == 23);
static_assert(VALUE_TYPE_PTR == 24 && VALUE_TYPE_PPTR == 25);
static_assert(VALUE_TYPE_DOUBLE == 26 && VALUE_TYPE_STRING == 28 && VALUE_TYPE_PSTRING == 29);
