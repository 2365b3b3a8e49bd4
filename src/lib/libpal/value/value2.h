// Typed values: a value-type code (value_type.h) with the value itself, as the literal
// parser produces it and the rule evaluator receives its variables.
//
// The record is a tagged store: a reader takes the member that the type names and
// converts it, never the bytes of another member. Doubles that are not a number give 0
// and doubles outside the target range saturate at its limits, so no conversion is
// undefined. The record owns nothing: texts and pointed-to values belong to whoever
// filled it. Fill type and value; aux starts zeroed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/value/value_type.h"

struct value2 {
    int32_t type;  // a value_type code
    union {
        int32_t i32;      // VALUE_TYPE_I32, VALUE_TYPE_INT
        uint8_t u8;       // VALUE_TYPE_U8
        uint16_t u16;     // VALUE_TYPE_U16
        uint32_t u32;     // VALUE_TYPE_U32
        int64_t i64;      // VALUE_TYPE_I64
        uint64_t u64;     // VALUE_TYPE_U64
        double dbl;       // VALUE_TYPE_DOUBLE
        const char* str;  // VALUE_TYPE_STRING
        int* pint;        // VALUE_TYPE_PINT
        void* ptr;        // the other pointer kinds
    } value;
    union {
        uint64_t num;      // the number read from the text of a VALUE_TYPE_STRING
        const char* text;  // the text form of a numeric value
    } aux;
};
static_assert(offsetof(value2, value) == 8 && sizeof(value2) == 24, "fixed record layout");

// VALUE_TYPE_INT: stores str_atoi(text); VALUE_TYPE_PINT: stores it where the value
// points. 0, or -1 with "unsupport type=%d" for any other type.
int value2_set_str(value2* v, const char* text) noexcept;
// VALUE_TYPE_INT and VALUE_TYPE_PINT: the int as "%d" into buf (strict formatting). 0, or
// -1 with "unsupport type=%d" for any other type.
int value2_get_str(const value2* v, char* buf, size_t size) noexcept;
// I32 sign-extended, U32 zero-extended, I64 and U64 as their bits, DOUBLE truncated
// toward zero (NaN and negative give 0, too large gives all ones). Any other type:
// "unsupport type=%d", a stack dump, all ones.
uint64_t value2_get_u64(const value2* v) noexcept;
// The same rules into a signed result (a double saturates at the signed limits); any
// other type: the message, a stack dump, -1.
int64_t value2_get_i64(const value2* v) noexcept;
// Each integer type by its signedness, DOUBLE unchanged; any other type: the message,
// a stack dump, -1.0.
double value2_get_double(const value2* v) noexcept;
// Negates in place, the type kept. I32, I64: two's complement, -2 when the value was
// negative before, else 0. U32, U64: modulo 2^32 or 2^64, 0. DOUBLE: the sign bit
// flipped, -2 when the value was below 0.0, else 0. Any other type: the message, a stack
// dump, -1, nothing changed.
int value2_minus(value2* v) noexcept;
