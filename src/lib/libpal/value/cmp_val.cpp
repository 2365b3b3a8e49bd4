// Comparators and find functions for every supported value kind, the two comparator
// tables and the find table, and the lookups that choose one by code or flags word.
#include "libpal/value/cmp_val.h"

#include <cstring>

#include "libpal/comm/pal_log.h"
#include "libpal/value/value_type.h"

namespace {

template <typename T>
int three_way(T a, T b) {
    return a < b ? -1 : (a > b ? 1 : 0);
}

// Descending results are always exactly -1, 0 or 1, whatever the ascending one was.
int flip(int r) {
    return r == 0 ? 0 : (r > 0 ? -1 : 1);
}

// An element read through its address; memcpy keeps any alignment legal.
template <typename T>
T elem(const void* p) {
    T v;
    memcpy(&v, p, sizeof v);
    return v;
}

// A value carried in the pointer argument (cmp_key_int / cmp_key_u64).
uint64_t carried(const void* p) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
}

const char* record_text(const void* elem_addr) {
    // The element points to a record whose first member is the text pointer.
    const void* record = elem<const void*>(elem_addr);
    return elem<const char*>(record);
}

}  // namespace

int cmp_sign(int r) noexcept {
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

int cmp_str(const void* a, const void* b) noexcept {
    return strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
}
int cmp_str_desc(const void* a, const void* b) noexcept {
    return flip(cmp_str(a, b));
}

int cmp_pstr(const void* a, const void* b) noexcept {
    return strcmp(elem<const char*>(a), elem<const char*>(b));
}
int cmp_pstr_desc(const void* a, const void* b) noexcept {
    return flip(cmp_pstr(a, b));
}

int cmp_char(const void* a, const void* b) noexcept {
    return three_way(static_cast<int32_t>(carried(a)), static_cast<int32_t>(carried(b)));
}
int cmp_char_desc(const void* a, const void* b) noexcept {
    return flip(cmp_char(a, b));
}

int cmp_pchar(const void* a, const void* b) noexcept {
    return three_way(elem<int8_t>(a), elem<int8_t>(b));
}
int cmp_pchar_desc(const void* a, const void* b) noexcept {
    return flip(cmp_pchar(a, b));
}

int cmp_int(const void* a, const void* b) noexcept {
    return three_way(static_cast<int32_t>(carried(a)), static_cast<int32_t>(carried(b)));
}
int cmp_int_desc(const void* a, const void* b) noexcept {
    return flip(cmp_int(a, b));
}

int cmp_pint(const void* a, const void* b) noexcept {
    return three_way(elem<int32_t>(a), elem<int32_t>(b));
}
int cmp_pint_desc(const void* a, const void* b) noexcept {
    return flip(cmp_pint(a, b));
}

int cmp_uint64(const void* a, const void* b) noexcept {
    return three_way(carried(a), carried(b));
}
int cmp_uint64_desc(const void* a, const void* b) noexcept {
    return flip(cmp_uint64(a, b));
}

int cmp_puint64(const void* a, const void* b) noexcept {
    return three_way(elem<uint64_t>(a), elem<uint64_t>(b));
}
int cmp_puint64_desc(const void* a, const void* b) noexcept {
    return flip(cmp_puint64(a, b));
}

int cmp_ptr(const void* a, const void* b) noexcept {
    return three_way(reinterpret_cast<uintptr_t>(a), reinterpret_cast<uintptr_t>(b));
}
int cmp_ptr_desc(const void* a, const void* b) noexcept {
    return flip(cmp_ptr(a, b));
}

int cmp_pptr(const void* a, const void* b) noexcept {
    return three_way(elem<uintptr_t>(a), elem<uintptr_t>(b));
}
int cmp_pptr_desc(const void* a, const void* b) noexcept {
    return flip(cmp_pptr(a, b));
}

int cmp_ppstr(const void* a, const void* b) noexcept {
    return strcmp(record_text(a), record_text(b));
}
int cmp_ppstr_desc(const void* a, const void* b) noexcept {
    return flip(cmp_ppstr(a, b));
}

int cmp_int64(const void* a, const void* b) noexcept {
    return three_way(static_cast<int64_t>(carried(a)), static_cast<int64_t>(carried(b)));
}
int cmp_int64_desc(const void* a, const void* b) noexcept {
    return flip(cmp_int64(a, b));
}

int cmp_pint64(const void* a, const void* b) noexcept {
    return three_way(elem<int64_t>(a), elem<int64_t>(b));
}
int cmp_pint64_desc(const void* a, const void* b) noexcept {
    return flip(cmp_pint64(a, b));
}

int cmp_pu16(const void* a, const void* b) noexcept {
    return three_way(elem<uint16_t>(a), elem<uint16_t>(b));
}
int cmp_pu16_desc(const void* a, const void* b) noexcept {
    return flip(cmp_pu16(a, b));
}

int cmp_pu32(const void* a, const void* b) noexcept {
    return three_way(elem<uint32_t>(a), elem<uint32_t>(b));
}
int cmp_pu32_desc(const void* a, const void* b) noexcept {
    return flip(cmp_pu32(a, b));
}

int cmp_double(double a, double b) noexcept {
    if (a == b)
        return 0;
    return a > b ? 1 : -1;  // a smaller, or a NaN on either side
}

int cmp2_pstr(const void* key, const void* e) noexcept {
    return strcmp(static_cast<const char*>(key), elem<const char*>(e));
}

int cmp2_pchar(const void* key, const void* e) noexcept {
    return three_way(static_cast<int8_t>(carried(key) & 0xff), elem<int8_t>(e));
}

int cmp2_pint(const void* key, const void* e) noexcept {
    return three_way(static_cast<int32_t>(carried(key)), elem<int32_t>(e));
}

int cmp2_puint64(const void* key, const void* e) noexcept {
    const uint64_t a = carried(key);
    const uint64_t b = elem<uint64_t>(e);
    PAL_DBG("a=%llu b=%llu", static_cast<unsigned long long>(a),
            static_cast<unsigned long long>(b));
    return three_way(a, b);
}

int cmp2_pptr(const void* key, const void* e) noexcept {
    return three_way(reinterpret_cast<uintptr_t>(key), elem<uintptr_t>(e));
}

int cmp2_pint64(const void* key, const void* e) noexcept {
    return three_way(static_cast<int64_t>(carried(key)), elem<int64_t>(e));
}

int cmp2_ppstr(const void* key, const void* e) noexcept {
    return strcmp(static_cast<const char*>(key), record_text(e));
}

int cmp2_pu16(const void* key, const void* e) noexcept {
    return three_way(static_cast<uint16_t>(carried(key)), elem<uint16_t>(e));
}

int cmp2_pu32(const void* key, const void* e) noexcept {
    return three_way(static_cast<uint32_t>(carried(key)), elem<uint32_t>(e));
}

const cmp_val_row cmp_val_tables[2][CMP_VAL_TABLE_ROWS] = {
    {
        {VALUE_TYPE_STRING, cmp_str},    // two texts
        {VALUE_TYPE_PSTRING, cmp_pstr},  // texts the elements point to
        {VALUE_TYPE_CHAR, cmp_char},     // widened characters, signed
        {VALUE_TYPE_PCHAR, cmp_pchar},   // signed 8-bit elements
        {VALUE_TYPE_INT, cmp_int},       // ints, signed
        {VALUE_TYPE_PINT, cmp_pint},     // signed 32-bit elements
        {VALUE_TYPE_U64, cmp_uint64},    // unsigned 64-bit values
        {VALUE_TYPE_PU64, cmp_puint64},  // unsigned 64-bit elements
        {VALUE_TYPE_PTR, cmp_ptr},       // addresses, unsigned
        {VALUE_TYPE_PPTR, cmp_pptr},     // pointer elements, unsigned
    },
    {
        {VALUE_TYPE_STRING, cmp_str_desc},    // two texts
        {VALUE_TYPE_PSTRING, cmp_pstr_desc},  // texts the elements point to
        {VALUE_TYPE_CHAR, cmp_char_desc},     // widened characters, signed
        {VALUE_TYPE_PCHAR, cmp_pchar_desc},   // signed 8-bit elements
        {VALUE_TYPE_INT, cmp_int_desc},       // ints, signed
        {VALUE_TYPE_PINT, cmp_pint_desc},     // signed 32-bit elements
        {VALUE_TYPE_U64, cmp_uint64_desc},    // unsigned 64-bit values
        {VALUE_TYPE_PU64, cmp_puint64_desc},  // unsigned 64-bit elements
        {VALUE_TYPE_PTR, cmp_ptr_desc},       // addresses, unsigned
        {VALUE_TYPE_PPTR, cmp_pptr_desc},     // pointer elements, unsigned
    },
};

const cmp_val_row cmp2_find_table[CMP2_FIND_TABLE_ROWS] = {
    {VALUE_TYPE_PSTRING, cmp2_pstr},  // text key, text-pointer element
    {VALUE_TYPE_PCHAR, cmp2_pchar},   // character key, signed 8-bit element
    {VALUE_TYPE_PINT, cmp2_pint},     // int key, signed 32-bit element
    {VALUE_TYPE_PU64, cmp2_puint64},  // whole 64-bit key, unsigned 64-bit element
    {VALUE_TYPE_PPTR, cmp2_pptr},     // address key, pointer element
};

namespace {

pl_cmp_fn lookup(const cmp_val_row* rows, int n, int val_type) {
    for (int i = 0; i < n; i++) {
        if (rows[i].val_type == val_type)
            return rows[i].proc;
    }
    PAL_ERR("val_type=%d not support\n", val_type);
    pl_dump_stack();
    return nullptr;
}

}  // namespace

pl_cmp_fn cmp_val_get_proc(int val_type, int desc) noexcept {
    return lookup(cmp_val_tables[desc != 0 ? 1 : 0], CMP_VAL_TABLE_ROWS, val_type);
}

pl_cmp_fn cmp2_val_get_find_proc(int val_type) noexcept {
    return lookup(cmp2_find_table, CMP2_FIND_TABLE_ROWS, val_type);
}

pl_cmp_fn cmp_array_get_proc(uint32_t mode, pl_cmp_fn proc, int desc) noexcept {
    if (proc != nullptr)
        return proc;
    if (mode & 3)
        return desc ? cmp_pstr_desc : cmp_pstr;
    if (mode & 4)
        return desc ? cmp_pptr_desc : cmp_pptr;
    if (mode & 8)
        return desc ? cmp_ppstr_desc : cmp_ppstr;
    PAL_ERR("mode=0x%x not support\n", mode);
    pl_dump_stack();
    return nullptr;
}
