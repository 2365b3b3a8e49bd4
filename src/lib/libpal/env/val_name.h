// Value-name tables: turn a numeric value into its display name and back.
//
// A table is a caller-owned array of {value, name} rows with its row count beside it.
// A table laid out so that row i holds value i is looked up directly; other tables are
// scanned (or searched by halving when sorted by value).
//
// val2name never returns nullptr: a value without a named row gives "unkown(%d)" in a
// per-thread buffer that the thread's next miss overwrites, so use it at once.
#pragma once

#include <cstddef>
#include <cstdint>

struct val_name {
    int32_t value;
    const char* name;
};

// The name of the first row holding value (direct try, then a scan).
const char* val2name(int32_t value, const val_name* table, size_t count) noexcept;
// The same for a table sorted ascending by value (direct try, then a binary search).
const char* val2name_sorted(int32_t value, const val_name* table, size_t count) noexcept;
// Sorts the rows ascending by value.
void val2name_sort(val_name* table, size_t count) noexcept;
// Replaces the name of the row holding value (direct try, then a scan); 0, or -1 when
// no row holds value.
int val2name_set(int32_t value, val_name* table, size_t count, const char* name) noexcept;
// The value of the first row named name (exact, case-sensitive; rows without a name are
// skipped), or -1.
int32_t name2val(const char* name, const val_name* table, size_t count) noexcept;
// The value of the first row whose name is this very pointer, or -1.
int32_t name2val_ptr(const char* name, const val_name* table, size_t count) noexcept;
