// Double-NUL lists: several texts packed into one buffer, each ended by its NUL, the
// whole list closed by an empty text. The entries a and b are the five bytes
// 'a' 0 'b' 0 0; the empty list is 0 0. An entry is never empty (an empty text ends the
// list). The total size of a list is the sum of (length + 1) over its entries, plus 1.
#pragma once

#include <cstddef>

// Splits a list: fills items[0 .. count-1] (when items is not null) with pointers to the
// entries inside the list and stores the total size in *total (when not null). Returns
// the entry count, or -1 after a log line when the list holds more than max entries (the
// first max pointers are stored then). A null list is a fatal assertion.
int str_split_zz(const char* list, const char** items, unsigned max, size_t* total) noexcept;
inline int str_split_zz(char* list, char** items, unsigned max, size_t* total) noexcept {
    return str_split_zz(list, const_cast<const char**>(items), max, total);
}

// Offset of the first NUL of the closing pair, looking at the first max bytes only
// (max 0 means 65536): 0 for the empty list, -1 when no two NULs in a row lie within.
int str_zz_len(const char* list, size_t max) noexcept;

// A copy of the whole list (os_free), or null when it holds more than max entries or
// memory runs out.
char* str_zz_dup(const char* list, unsigned max) noexcept;

// Index (from 0) of the first entry equal to text, -1 when none; an empty or null text
// is never found.
int str_zz_find(const char* list, const char* text) noexcept;
