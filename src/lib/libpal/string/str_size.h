// Size values and human-readable formatting.
//
// str_to_size() turns size texts with unit suffixes ("4k", "1.5M", "3b", "2kB") into byte
// counts; the formatters write sizes, transfer speeds, counts and durations for messages
// and progress lines. Formatters write into the caller's (buf, len) with the bounded
// string functions and return buf; str_size_human() returns a per-thread static text.
#pragma once

#include <cstddef>
#include <cstdint>

// One row of a suffix table: the suffix (compared ignoring case over its own length) and
// its multiplier. A table ends with a row whose suffix is null.
struct size_suffix {
    const char* suffix;
    uint64_t multiplier;
};

// c 1, w 2, b 512, kB/kD/KB/KD 1000, k/K 1024, MB/MD 10^6, M 2^20, GB/GD 10^9, G 2^30,
// TB 10^12, T 2^40, PB 10^15, P 2^50; searched in this order, first match wins.
extern const size_suffix size_suffix_table[];

// A decimal number (fractions and exponents allowed) followed by up to two suffix letters
// whose multipliers all apply ("1kk" is 2^20). Digit-only numbers are computed exactly in
// 64 bits; others in double precision and truncated toward zero. 0 for a refused text
// (null, empty, leading sign or white space, no number, unknown suffix, three trailing
// letters, 257 characters or more, a value of 2^64 or more), with one warn line.
uint64_t str_to_size(const char* text) noexcept;
uint64_t str_to_size_imp(const char* text, const size_suffix* table) noexcept;
// Whether str_to_size takes text: it gives 0 for a refused text as for a zero, which this
// tells apart (without the warn line).
bool str_size_valid(const char* text) noexcept;

// divisor 0: 1024-based with one decimal ("1.5K", "16.0E"), or the plain count below 1024.
// Otherwise the count divided by divisor, rounded to nearest. "0" for 0.
char* str_size_fmt(uint64_t size, uint32_t divisor, char* buf, size_t len) noexcept;
// The 1024-based form (divisor 0).
char* str_size_fmt(uint64_t size, char* buf, size_t len) noexcept;
// str_size_fmt into a 21-byte per-thread text, overwritten by the thread's next call.
const char* str_size_human(uint64_t size, uint32_t divisor = 0) noexcept;

// "%0.3fGB/S", "%0.2fMB/S", "%0.1fKB/S" or "%0.0fB/S" (1024-based).
char* str_speed_human(double bytes_per_second, char* buf, size_t len) noexcept;
// "%llu B" below 1000, then "%0.2f Q" (thousands), "%0.2f W" (ten-thousands), "%0.2f Y"
// (hundred-millions).
char* str_count_human(uint64_t count, char* buf, size_t len) noexcept;
// Worded: "1 day 1 hour 1 minute", "59.900 seconds"; seconds are shown only below a minute.
char* str_duration_human(double seconds, char* buf, size_t len) noexcept;
// Clock form: "00:00.500", "02:02:02.500", "1_01:01:01.000".
char* str_duration_clock(double seconds, char* buf, size_t len) noexcept;
// Worded hours: "12 months 4 days 23 hours " (year 8760 h, month 720 h, day 24 h).
char* str_hours_human(uint64_t hours, char* buf, size_t len) noexcept;
