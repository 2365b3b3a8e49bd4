// Number literals in the notation of program-source constants, read into typed values.
//
// Accepted: decimal, octal (a leading 0), hexadecimal (0x) and base-2 (0b) integers with
// U and L suffixes; decimal floating point (., e/E exponent) and hexadecimal or base-2
// floating point (0x1.8p3). A leading '-' negates the result in place (value2_minus), so
// an unsigned result wraps within its width. Characters after a complete number are
// ignored (12abc is 12). Every failure gives VALUE_TYPE_U64 0.
//
// Integer kinds: above 32 bits long long (unsigned long long with bit 63 set), else
// unsigned int with bit 31 set, else int; U makes the kind unsigned, a second L makes it
// long long. An integer wider than 64 bits wraps.
//
// Reading is independent of the process locale. The text is worked on in a stack copy of
// at most 8191 characters and a token of at most 1024; longer ones fail with "number too
// long". Nothing is allocated; all functions are reentrant.
#pragma once

#include <cstdint>

#include "libpal/value/value2.h"

inline constexpr int NUM_LITERAL_TEXT_MAX = 8191;   // characters of the working copy
inline constexpr int NUM_LITERAL_TOKEN_MAX = 1024;  // characters of one number

// base is 10 or 16 (a 0x or 0b prefix overrides it). With verbose nonzero the reason of
// a failure is logged at error level with a stack dump; with 0 nothing is logged.
value2 str_parse_all_number_s(const char* text, int base, int verbose) noexcept;

uint64_t str_num_u64(const char* text) noexcept;   // base 10, value2_get_u64
int64_t str_num_i64(const char* text) noexcept;    // base 10, value2_get_i64
double str_num_double(const char* text) noexcept;  // base 10, value2_get_double
uint64_t str_num_x64(const char* text) noexcept;   // base 16, value2_get_u64
