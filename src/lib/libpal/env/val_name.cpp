// Value-name tables: lookups by value (direct, scanned or by halving), by name and by
// name pointer, sorting and renaming rows, and the per-thread text of a miss.
#include "libpal/env/val_name.h"

#include <cstring>

#include "libpal/basic/array_algo.h"
#include "libpal/string/str_safe.h"

namespace {

// The sign is tested before the cast, which would turn a negative value into a huge index. The
// last test proves that the row really holds the value; in a table not laid out by index it fails
// and the caller searches.
const val_name* direct_row(int32_t value, const val_name* table, size_t count) {
    if (value >= 0 && static_cast<size_t>(value) < count && table[value].value == value)
        return &table[value];
    return nullptr;
}

const val_name* scan_row(int32_t value, const val_name* table, size_t count) {
    for (size_t i = 0; i < count; i++) {
        if (table[i].value == value)
            return &table[i];
    }
    return nullptr;
}

// Compares instead of subtracting, because a difference such as INT32_MIN - 1 overflows.
int row_cmp(const void* a, const void* b) {
    const int32_t x = static_cast<const val_name*>(a)->value;
    const int32_t y = static_cast<const val_name*>(b)->value;
    return x < y ? -1 : (x > y ? 1 : 0);
}

// key carries the number itself in a pointer and must not be dereferenced. The order has to match
// row_cmp, or the search misses rows in a table sorted by it.
int row_find(const void* key, const void* row) {
    const auto x = static_cast<int32_t>(reinterpret_cast<intptr_t>(key));
    const int32_t y = static_cast<const val_name*>(row)->value;
    return x < y ? -1 : (x > y ? 1 : 0);
}

// A row without a name counts as a miss, so the result is never nullptr.
const char* name_or_miss(const val_name* row, int32_t value) {
    if (row != nullptr && row->name != nullptr)
        return row->name;
    // The longest text, for -2147483648, takes 20 bytes with its terminator.
    thread_local char miss[32];
    str_sprintf_s(miss, sizeof miss, "unkown(%d)", value);
    return miss;
}

}  // namespace

const char* val2name(int32_t value, const val_name* table, size_t count) noexcept {
    const val_name* row = direct_row(value, table, count);
    if (row == nullptr)
        row = scan_row(value, table, count);
    return name_or_miss(row, value);
}

// In an unsorted table the halving can miss a value that is present.
const char* val2name_sorted(int32_t value, const val_name* table, size_t count) noexcept {
    const val_name* row = direct_row(value, table, count);
    if (row == nullptr) {
        const int at = array_bsearch(cmp_key_int(value), table, count, sizeof *table, row_find);
        if (at >= 0)
            row = &table[at];
    }
    return name_or_miss(row, value);
}

void val2name_sort(val_name* table, size_t count) noexcept {
    array_qsort(table, count, sizeof *table, row_cmp);
}

int val2name_set(int32_t value, val_name* table, size_t count, const char* name) noexcept {
    const val_name* row = direct_row(value, table, count);
    if (row == nullptr)
        row = scan_row(value, table, count);
    if (row == nullptr)
        return -1;
    // The helpers return const rows; the index reaches the same row through the writable table.
    // Only the pointer is stored, so name must outlive its use in the table.
    table[row - table].name = name;
    return 0;
}

// A row may itself hold -1, which then looks like a miss.
int32_t name2val(const char* name, const val_name* table, size_t count) noexcept {
    if (name == nullptr)
        return -1;
    for (size_t i = 0; i < count; i++) {
        if (table[i].name != nullptr && strcmp(table[i].name, name) == 0)
            return table[i].value;
    }
    return -1;
}

// No text is compared, so a null name matches the first row without a name.
int32_t name2val_ptr(const char* name, const val_name* table, size_t count) noexcept {
    for (size_t i = 0; i < count; i++) {
        if (table[i].name == name)
            return table[i].value;
    }
    return -1;
}
