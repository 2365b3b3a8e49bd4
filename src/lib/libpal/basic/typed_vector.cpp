// Typed vectors: one template implementation for every member, the per-member choice of
// comparators and of how a key travels to a find function, and the exported functions.
#include "libpal/basic/typed_vector.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "libpal/basic/array_algo.h"
#include "libpal/memory/os_malloc.h"

namespace {

// Implements growable arrays once, as templates over the record type, and stamps out thin exported
// functions for each record with a macro. Elements enter through vec_insert, which calls vec_grow
// when the array is full; the erase and remove operations validate their arguments and leave the
// move to vec_cut. The traits pick the comparators for sorting, order checks and binary search,
// while linear lookups compare with same(). Every change keeps the slots from count on zero, and
// later steps rely on that instead of clearing slots again.
constexpr uint32_t kDefaultCapacity = 8;

// What each member sorts, checks and searches with.
template <typename V>
struct traits;

// In each specialisation asc and desc compare two stored elements, while find compares a key with
// an element. The pointer made by key() is only meaningful to the find of the same specialisation,
// so the two must be changed together.
template <>
struct traits<vector_char> {
    static constexpr pl_cmp_fn asc = cmp_pchar, desc = cmp_pchar_desc, find = cmp2_pchar;
    static const void* key(char e) {
        return cmp_key_int(e);
    }
};
template <>
struct traits<vector_int> {
    static constexpr pl_cmp_fn asc = cmp_pint, desc = cmp_pint_desc, find = cmp2_pint;
    static const void* key(int32_t e) {
        return cmp_key_int(e);
    }
};
template <>
struct traits<vector_u16> {
    static constexpr pl_cmp_fn asc = cmp_pu16, desc = cmp_pu16_desc, find = cmp2_pu16;
    static const void* key(uint16_t e) {
        return cmp_key_u64(e);
    }
};
template <>
struct traits<vector_u32> {
    static constexpr pl_cmp_fn asc = cmp_pu32, desc = cmp_pu32_desc, find = cmp2_pu32;
    static const void* key(uint32_t e) {
        return cmp_key_u64(e);
    }
};
template <>
struct traits<vector_u64> {
    // The key travels whole (64 bits) to the find function.
    static constexpr pl_cmp_fn asc = cmp_puint64, desc = cmp_puint64_desc, find = cmp2_puint64;
    static const void* key(uint64_t e) {
        return cmp_key_u64(e);
    }
};
// A pointer key needs no conversion: the address itself is what find receives.
template <>
struct traits<vector_ptr> {
    static constexpr pl_cmp_fn asc = cmp_pptr, desc = cmp_pptr_desc, find = cmp2_pptr;
    static const void* key(const void* e) {
        return e;
    }
};

// Strips one pointer level from the items field, so vector_ptr, whose items is void**, yields
// void*.
template <typename V>
using elem_t = std::remove_pointer_t<decltype(V::items)>;

// Element equality on the whole element; const pointer keys compare with stored ones.
template <typename E, typename K>
bool same(E stored, K key) {
    return stored == key;
}

template <typename V>
V* vec_new(uint32_t capacity) {
    using E = elem_t<V>;
    // A zero capacity is replaced here, so a vector made by this function always has room for at
    // least one element.
    if (capacity == 0)
        capacity = kDefaultCapacity;
    auto* v = static_cast<V*>(os_zalloc(sizeof(V)));
    if (v == nullptr)
        return nullptr;
    // The extra element is the zero slot that remains behind a full vector. Widening before the
    // addition keeps UINT32_MAX + 1 from wrapping to 0 where size_t has 64 bits.
    v->items = static_cast<E*>(os_calloc(size_t{capacity} + 1, sizeof(E)));
    if (v->items == nullptr) {
        os_free(v);
        return nullptr;
    }
    v->capacity = capacity;
    return v;
}

// Doubles the capacity: the array becomes 2 * capacity + 1 elements and everything from
// count on is zeroed. A record that starts with no room at all grows to one element.
template <typename V>
int vec_grow(V* v) {
    using E = elem_t<V>;
    // Beyond this limit doubling would wrap in 32 bits and yield a capacity smaller than the
    // current one.
    if (v->capacity > UINT32_MAX / 2)
        return -1;
    const uint32_t cap = v->capacity == 0 ? 1 : v->capacity * 2;
    // The result stays in a local until it is known to be good, so a failure leaves items, count
    // and capacity as they were.
    auto* items = static_cast<E*>(os_realloc(v->items, (size_t{cap} + 1) * sizeof(E)));
    if (items == nullptr)
        return -1;
    // Reallocated memory is not cleared, so the new tail is zeroed here. With count 8 and capacity
    // 8, cap becomes 16, the array has 17 elements and slots 8 to 16 are cleared.
    memset(static_cast<void*>(items + v->count), 0, (size_t{cap} + 1 - v->count) * sizeof(E));
    v->items = items;
    v->capacity = cap;
    return 0;
}

template <typename V>
int vec_insert(V* v, int index, elem_t<V> e) {
    // An index equal to count is an append, which is how the push functions use this. The check
    // precedes the growth, so a bad index never reallocates.
    if (index < 0 || static_cast<uint32_t>(index) > v->count)
        return -1;
    if (v->count >= v->capacity && vec_grow(v) != 0)
        return -1;
    // Computed only after the growth, which may have moved the array.
    auto* at = v->items + index;
    // The ranges overlap, hence memmove. With count 3 and index 1, two elements move from slot 1
    // to slot 2; an append moves none.
    memmove(static_cast<void*>(at + 1), at, (v->count - static_cast<uint32_t>(index)) * sizeof *at);
    *at = e;
    v->count++;
    return 0;
}

// Removes n elements from start, moving the rest down and zeroing the freed tail.
template <typename V>
void vec_cut(V* v, uint32_t start, uint32_t n) {
    using E = elem_t<V>;
    // Callers ensure start + n <= count, otherwise the unsigned length would wrap. With count 5,
    // start 1 and n 2, slots 3 and 4 move to 1 and 2, then slots 3 and 4 are zeroed.
    memmove(static_cast<void*>(v->items + start), v->items + start + n,
            (v->count - start - n) * sizeof(E));
    memset(static_cast<void*>(v->items + v->count - n), 0, n * sizeof(E));
    v->count -= n;
}

template <typename V>
int vec_erase(V* v, int index) {
    // An empty vector reports success for any index, even one that would otherwise be rejected.
    if (v->count == 0)
        return 0;
    if (index == -1)
        index = static_cast<int>(v->count) - 1;
    if (index < 0 || static_cast<uint32_t>(index) >= v->count)
        return -1;
    vec_cut(v, static_cast<uint32_t>(index), 1);
    return 0;
}

template <typename V>
int vec_erase_range(V* v, int start, int n) {
    if (v->count == 0)
        return 0;
    // Only -1 is accepted as a negative length; an n of 0 passes and removes nothing.
    if (start < 0 || static_cast<uint32_t>(start) >= v->count || n < -1)
        return -1;
    const uint32_t after = v->count - static_cast<uint32_t>(start);
    // A length past the end is clipped rather than refused: with count 5, start 3 and n 10, after
    // is 2 and two elements go.
    const uint32_t cut =
        (n == -1 || static_cast<uint32_t>(n) > after) ? after : static_cast<uint32_t>(n);
    vec_cut(v, static_cast<uint32_t>(start), cut);
    return 0;
}

template <typename V, typename K>
int vec_find(const V* v, K e) {
    for (uint32_t i = 0; i < v->count; i++) {
        if (same(v->items[i], e))
            return static_cast<int>(i);
    }
    return -1;
}

// Removes only the first match; later equal elements stay and move down by one.
template <typename V, typename K>
int vec_remove(V* v, K e) {
    const int at = vec_find(v, e);
    if (at >= 0)
        vec_cut(v, static_cast<uint32_t>(at), 1);
    return at;
}

template <typename V, typename K>
int vec_count(const V* v, K e) {
    int n = 0;
    for (uint32_t i = 0; i < v->count; i++)
        n += same(v->items[i], e);
    return n;
}

template <typename V>
void vec_free(V* v) {
    if (v == nullptr)
        return;
    os_free(v->items);
    os_free(v);
}

template <typename V>
void vec_clear(V* v) {
    // Clearing the used slots is enough because the rest are already zero. The array and its
    // capacity are kept for reuse.
    if (v->count > 0)
        memset(static_cast<void*>(v->items), 0, v->count * sizeof *v->items);
    v->count = 0;
}

template <typename V>
void vec_sort(V* v, int desc) {
    // Only the first count elements take part, so the zero slot behind them stays in place.
    array_qsort(v->items, v->count, sizeof *v->items, desc ? traits<V>::desc : traits<V>::asc);
}

template <typename V>
int vec_order(const V* v) {
    // The ascending comparator alone serves for both directions; the result tells them apart.
    return array_order_check(v->items, v->count, sizeof *v->items, traits<V>::asc);
}

template <typename V>
void vec_reverse(V* v) {
    std::reverse(v->items, v->items + v->count);
}

template <typename V>
void vec_unique(V* v) {
    if (v->count < 2)
        return;
    // w is the slot of the last element kept. For 3,3,5,5,3 the kept prefix becomes 3,5,3, so w
    // ends at 2, two slots are zeroed and count becomes 3; the second run of 3 survives because
    // only neighbours are compared.
    uint32_t w = 0;
    for (uint32_t i = 1; i < v->count; i++) {
        if (!same(v->items[i], v->items[w]))
            v->items[++w] = v->items[i];
    }
    const uint32_t dropped = v->count - (w + 1);
    memset(static_cast<void*>(v->items + w + 1), 0, dropped * sizeof *v->items);
    v->count = w + 1;
}

template <typename V, typename K>
int vec_bsearch(const V* v, K key) {
    // The elements must be in the ascending order of traits::asc, since find assumes that order.
    return array_bsearch(traits<V>::key(key), v->items, v->count, sizeof *v->items,
                         traits<V>::find);
}

template <typename V>
int vec_get(const V* v, int index, elem_t<V>* out) {
    // On a bad index *out is left untouched.
    if (index < 0 || static_cast<uint32_t>(index) >= v->count)
        return -1;
    *out = v->items[index];
    return 0;
}

}  // namespace

// The sixteen operations of member M (element E, lookup key K); SORT names its sort by
// the member's comparator.
#define PL_TYPED_VECTOR_DEFINE(M, E, K, SORT)                \
    M* M##_new(uint32_t capacity) noexcept {                 \
        return vec_new<M>(capacity);                         \
    }                                                        \
    int M##_push(M* v, E e) noexcept {                       \
        return vec_insert(v, static_cast<int>(v->count), e); \
    }                                                        \
    int M##_insert(M* v, int index, E e) noexcept {          \
        return vec_insert(v, index, e);                      \
    }                                                        \
    int M##_erase(M* v, int index) noexcept {                \
        return vec_erase(v, index);                          \
    }                                                        \
    int M##_erase_range(M* v, int start, int n) noexcept {   \
        return vec_erase_range(v, start, n);                 \
    }                                                        \
    int M##_remove(M* v, K e) noexcept {                     \
        return vec_remove(v, e);                             \
    }                                                        \
    int M##_find(const M* v, K e) noexcept {                 \
        return vec_find(v, e);                               \
    }                                                        \
    int M##_count(const M* v, K e) noexcept {                \
        return vec_count(v, e);                              \
    }                                                        \
    void M##_free(M* v) noexcept {                           \
        vec_free(v);                                         \
    }                                                        \
    void M##_clear(M* v) noexcept {                          \
        vec_clear(v);                                        \
    }                                                        \
    void SORT(M* v, int desc) noexcept {                     \
        vec_sort(v, desc);                                   \
    }                                                        \
    int M##_order(const M* v) noexcept {                     \
        return vec_order(v);                                 \
    }                                                        \
    void M##_reverse(M* v) noexcept {                        \
        vec_reverse(v);                                      \
    }                                                        \
    void M##_unique(M* v) noexcept {                         \
        vec_unique(v);                                       \
    }                                                        \
    int M##_bsearch(const M* v, K key) noexcept {            \
        return vec_bsearch(v, key);                          \
    }                                                        \
    int M##_get(const M* v, int index, E* out) noexcept {    \
        return vec_get(v, index, out);                       \
    }

// For vector_ptr the lookup key is const void*, so a pointer to const can be searched for without
// a cast. Its sort has a separate name because vector_ptr_sort takes a comparator.
PL_TYPED_VECTOR_DEFINE(vector_char, char, char, vector_char_sort)
PL_TYPED_VECTOR_DEFINE(vector_int, int32_t, int32_t, vector_int_sort)
PL_TYPED_VECTOR_DEFINE(vector_u16, uint16_t, uint16_t, vector_u16_sort)
PL_TYPED_VECTOR_DEFINE(vector_u32, uint32_t, uint32_t, vector_u32_sort)
PL_TYPED_VECTOR_DEFINE(vector_u64, uint64_t, uint64_t, vector_u64_sort)
PL_TYPED_VECTOR_DEFINE(vector_ptr, void*, const void*, vector_ptr_sort_addr)

void vector_ptr_sort(vector_ptr* v, pl_cmp_fn cmp) noexcept {
    // Unless cmp orders by ascending address, vector_ptr_bsearch cannot be used on the result.
    array_qsort(v->items, v->count, sizeof *v->items, cmp);
}

int ptr_array_find(void* const* array, uint32_t n, const void* p) noexcept {
    // With n 0 the array is never read; a null p matches the first null entry.
    for (uint32_t i = 0; i < n; i++) {
        if (array[i] == p)
            return static_cast<int>(i);
    }
    return -1;
}
