// Array algorithms: pl_sort and its wrappers, the bubble sort, order check, unique,
// searches, counting and the base-2 logarithm.
#include "libpal/basic/array_algo.h"

#include <algorithm>
#include <cstring>

#include "libpal/memory/os_malloc.h"

namespace {

using byte = unsigned char;

template <typename T>
void swap_as(byte* a, byte* b) {
    T x, y;
    memcpy(&x, a, sizeof x);
    memcpy(&y, b, sizeof y);
    memcpy(a, &y, sizeof y);
    memcpy(b, &x, sizeof x);
}

// Exchanges two elements in place: the common widths in one move each, any other size
// byte by byte, so no scratch element is ever needed.
void swap_elem(byte* a, byte* b, size_t size) {
    if (a == b)
        return;
    switch (size) {
        case 1:
            swap_as<uint8_t>(a, b);
            return;
        case 2:
            swap_as<uint16_t>(a, b);
            return;
        case 4:
            swap_as<uint32_t>(a, b);
            return;
        case 8:
            swap_as<uint64_t>(a, b);
            return;
        default:
            std::swap_ranges(a, a + size, b);
            return;
    }
}

struct range {
    byte* lo;
    byte* hi;
};

// Median of three: afterwards *lo <= *mid <= *hi for a consistent comparator.
void median_of_three(byte* lo, byte* mid, byte* hi, size_t size, pl_cmp3_fn cmp, void* user) {
    if (cmp(mid, lo, user) < 0)
        swap_elem(mid, lo, size);
    if (cmp(hi, mid, user) < 0) {
        swap_elem(mid, hi, size);
        if (cmp(mid, lo, user) < 0)
            swap_elem(mid, lo, size);
    }
}

// Partitions [lo, hi] around the element at mid; the pivot's address follows it when it
// is exchanged. With a consistent comparator *hi and *lo stop the scans (median of
// three); the explicit bounds only matter when the comparator is not a strict weak order
// (NaN doubles), where they keep both scans inside the range.
void partition(byte* lo, byte* hi, byte* mid, size_t size, pl_cmp3_fn cmp, void* user,
               byte** out_left, byte** out_right) {
    byte* left = lo + size;
    byte* right = hi - size;
    do {
        while (cmp(left, mid, user) < 0 && left != hi)
            left += size;
        while (cmp(mid, right, user) < 0 && right != lo)
            right -= size;
        if (left < right) {
            swap_elem(left, right, size);
            if (mid == left)
                mid = right;
            else if (mid == right)
                mid = left;
            left += size;
            right -= size;
        } else if (left == right) {
            left += size;
            right -= size;
            break;
        }
    } while (left <= right);
    *out_left = left;
    *out_right = right;
}

// The quicksort phase: leaves every run of at most five elements unsorted but in place
// relative to the others, for the insertion phase to finish.
void quick_phase(byte* base, size_t count, size_t size, pl_cmp3_fn cmp, void* user) {
    const size_t thresh = 4 * size;
    // Each push keeps the larger part and the smaller part is at most half of the
    // range, so a 64-bit count never needs more than 64 entries.
    range stack[64];
    range* top = stack;
    *top++ = {nullptr, nullptr};  // popping this one ends the phase
    byte* lo = base;
    byte* hi = base + size * (count - 1);
    while (top > stack) {
        byte* mid = lo + size * ((static_cast<size_t>(hi - lo) / size) >> 1);
        median_of_three(lo, mid, hi, size, cmp, user);
        byte* left;
        byte* right;
        partition(lo, hi, mid, size, cmp, user, &left, &right);
        const size_t low_part = static_cast<size_t>(right - lo);
        const size_t high_part = static_cast<size_t>(hi - left);
        if (low_part <= thresh) {
            if (high_part <= thresh) {
                --top;
                lo = top->lo;
                hi = top->hi;
            } else {
                lo = left;
            }
        } else if (high_part <= thresh) {
            hi = right;
        } else if (low_part > high_part) {
            *top++ = {lo, right};
            lo = left;
        } else {
            *top++ = {left, hi};
            hi = right;
        }
    }
}

// Insertion phase. The smallest of the first five elements is the smallest of all after
// the quick phase and goes to index 0 as a sentinel. The backward walk is also bounded
// at index 0 so that an inconsistent comparator cannot walk before the array.
void insertion_phase(byte* base, size_t count, size_t size, pl_cmp3_fn cmp, void* user) {
    byte* const end = base + size * (count - 1);
    byte* smallest = base;
    byte* const first_run_end = std::min(end, base + 4 * size);
    for (byte* run = base + size; run <= first_run_end; run += size) {
        if (cmp(run, smallest, user) < 0)
            smallest = run;
    }
    swap_elem(smallest, base, size);

    for (size_t i = 2; i < count; i++) {
        byte* run = base + size * i;
        size_t j = i - 1;  // the walk stops at j; the element goes to j + 1
        bool before_all = false;
        while (cmp(run, base + size * j, user) < 0) {
            if (j == 0) {
                before_all = true;
                break;
            }
            j--;
        }
        byte* dest = before_all ? base : base + size * (j + 1);
        if (dest != run)
            std::rotate(dest, run, run + size);  // the ones in between move up by one
    }
}

}  // namespace

int array_cmp_adapter(const void* a, const void* b, void* fn) noexcept {
    return reinterpret_cast<pl_cmp_fn>(fn)(a, b);
}

void pl_sort(void* base, size_t count, size_t size, pl_cmp3_fn cmp3, void* user) noexcept {
    if (count == 0)
        return;
    auto* b = static_cast<byte*>(base);
    if (count > 4)
        quick_phase(b, count, size, cmp3, user);
    insertion_phase(b, count, size, cmp3, user);
}

void array_qsort_r(void* base, size_t count, size_t size, pl_cmp3_fn cmp3, void* user) noexcept {
    pl_sort(base, count, size, cmp3, user);
}

void array_qsort(void* base, size_t count, size_t size, pl_cmp_fn cmp) noexcept {
    pl_sort(base, count, size, array_cmp_adapter, reinterpret_cast<void*>(cmp));
}

void array_bubble_sort(void* base, size_t count, size_t size, pl_cmp_fn cmp) noexcept {
    if (count < 2)
        return;
    auto* b = static_cast<byte*>(base);
    size_t n = count - 1;
    while (n > 0) {
        size_t last = 0;
        for (size_t i = 0; i < n; i++) {
            byte* x = b + size * i;
            if (cmp(x, x + size) > 0) {
                swap_elem(x, x + size, size);
                last = i;
            }
        }
        n = last;
    }
}

int array_order_check(const void* base, size_t count, size_t size, pl_cmp_fn cmp) noexcept {
    const auto* b = static_cast<const byte*>(base);
    bool rising = false;
    bool falling = false;
    for (size_t i = 0; i + 1 < count && !(rising && falling); i++) {
        const int r = cmp(b + size * i, b + size * (i + 1));
        rising |= r < 0;
        falling |= r > 0;
    }
    if (rising && falling)
        return ARRAY_ORDER_NONE;
    if (rising)
        return ARRAY_ORDER_ASC;
    if (falling)
        return ARRAY_ORDER_DESC;
    return ARRAY_ORDER_SAME;
}

size_t array_unique(void* base, size_t count, size_t size, pl_cmp_fn cmp) noexcept {
    if (count < 2)
        return count;
    auto* b = static_cast<byte*>(base);
    size_t kept = 0;
    for (size_t i = 1; i < count; i++) {
        byte* e = b + size * i;
        if (cmp(b + size * kept, e) == 0)
            continue;
        kept++;
        swap_elem(b + size * kept, e, size);
    }
    return kept + 1;
}

int array_is_unique(const void* base, size_t count, size_t size, pl_cmp_fn cmp) noexcept {
    if (count < 2)
        return 1;
    const auto* b = static_cast<const byte*>(base);
    auto* copy = static_cast<byte*>(os_memdup(base, count * size));
    if (copy == nullptr) {
        // No room for the sorted copy: compare every pair instead. Slower, same answer.
        for (size_t i = 0; i < count; i++) {
            for (size_t j = i + 1; j < count; j++) {
                if (cmp(b + size * i, b + size * j) == 0)
                    return 0;
            }
        }
        return 1;
    }
    array_qsort(copy, count, size, cmp);
    int unique = 1;
    for (size_t i = 0; i + 1 < count && unique; i++)
        unique = cmp(copy + size * i, copy + size * (i + 1)) != 0;
    os_free(copy);
    return unique;
}

int array_bsearch_r(const void* key, const void* base, size_t count, size_t size, pl_cmp3_fn find3,
                    void* user) noexcept {
    const auto* b = static_cast<const byte*>(base);
    size_t lo = 0;
    size_t n = count;
    while (n > 0) {
        const size_t half = n / 2;
        const size_t probe = lo + half;
        const int r = find3(key, b + size * probe, user);
        if (r == 0)
            return static_cast<int>(probe);
        if (r < 0) {
            n = half;
        } else {
            lo = probe + 1;
            n = n - half - 1;
        }
    }
    return -1;
}

int array_bsearch(const void* key, const void* base, size_t count, size_t size,
                  pl_cmp_fn find) noexcept {
    return array_bsearch_r(key, base, count, size, array_cmp_adapter,
                           reinterpret_cast<void*>(find));
}

int array_find_r(const void* key, const void* base, size_t count, size_t size, pl_cmp3_fn find3,
                 void* user) noexcept {
    const auto* b = static_cast<const byte*>(base);
    for (size_t i = 0; i < count; i++) {
        if (find3(key, b + size * i, user) == 0)
            return static_cast<int>(i);
    }
    return -1;
}

int array_find(const void* key, const void* base, size_t count, size_t size,
               pl_cmp_fn find) noexcept {
    return array_find_r(key, base, count, size, array_cmp_adapter, reinterpret_cast<void*>(find));
}

size_t array_count_r(const void* key, const void* base, size_t count, size_t size, pl_cmp3_fn find3,
                     void* user) noexcept {
    const auto* b = static_cast<const byte*>(base);
    size_t n = 0;
    for (size_t i = 0; i < count; i++)
        n += find3(key, b + size * i, user) == 0;
    return n;
}

size_t array_count(const void* key, const void* base, size_t count, size_t size,
                   pl_cmp_fn find) noexcept {
    return array_count_r(key, base, count, size, array_cmp_adapter, reinterpret_cast<void*>(find));
}

int pl_log2(uint32_t value) noexcept {
    return value < 2 ? 0 : 31 - __builtin_clz(value);
}

int pl_log2_u64(uint64_t value) noexcept {
    return value < 2 ? 0 : 63 - __builtin_clzll(value);
}
