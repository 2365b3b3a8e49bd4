// String vector and pointer vector: growth, pushes, searches, the shared sort and
// unique over the common head, the splits (plain, bounded, in place, quoted), then the
// separator tidy-up and the dotted version numbers.
#include "libpal/string/str_vector.h"

#include <strings.h>

#include <cstring>

#include "libpal/basic/array_algo.h"
#include "libpal/comm/pal_log.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"

namespace {

constexpr uint32_t kFirstCapacity = 16;
// Pointer vectors grow four-fold up to this many slots, then two-fold, so that long
// lists cost few reallocations while huge ones do not overshoot.
constexpr uint32_t kQuadGrowthLimit = 64001;

// Resizes an item array from old_slots to new_slots slots, zeroing the added part.
template <typename T>
bool resize_slots(T** items, uint32_t old_slots, uint32_t new_slots) {
    void* p = os_realloc(*items, static_cast<size_t>(new_slots) * sizeof(T));
    if (p == nullptr)
        return false;
    *items = static_cast<T*>(p);
    if (new_slots > old_slots)
        memset(static_cast<void*>(*items + old_slots), 0, (new_slots - old_slots) * sizeof(T));
    return true;
}

// The helpers below work on the common head {items, count, capacity, flags} of either
// vector, so that sorting and de-duplication are written once.
template <typename V>
void truncate_head(V* v, uint32_t n) {
    for (uint32_t i = n; i < v->count; i++) {
        if (v->flags & STR_VECTOR_OWN)
            os_free(v->items[i]);
        v->items[i] = nullptr;
    }
    if (n < v->count)
        v->count = n;
}

template <typename V>
int sort_head(V* v) {
    if (v->count == 0)
        return 0;
    const pl_cmp_fn cmp = cmp_array_get_proc(v->flags, nullptr, 0);
    if (cmp == nullptr)
        return -1;
    array_qsort(v->items, v->count, sizeof(v->items[0]), cmp);
    return 0;
}

template <typename V>
int unique_head(V* v) {
    if (v->count == 0)
        return 0;
    const pl_cmp_fn cmp = cmp_array_get_proc(v->flags, nullptr, 0);
    if (cmp == nullptr)
        return -1;
    const size_t kept = array_unique(v->items, v->count, sizeof(v->items[0]), cmp);
    truncate_head(v, static_cast<uint32_t>(kept));
    return 0;
}

// Makes room for one more item in a string vector: doubling, 16 to start.
bool str_vector_grow(str_vector* vec) {
    if (vec->count < vec->capacity)
        return true;
    if (vec->capacity > UINT32_MAX / 2)
        return false;
    const uint32_t cap = vec->capacity == 0 ? kFirstCapacity : vec->capacity * 2;
    if (!resize_slots(&vec->items, vec->capacity, cap))
        return false;
    vec->capacity = cap;
    return true;
}

// Pushes one token of a split; false when memory ran out.
bool push_token(str_vector* vec, const char* tok) {
    return str_vector_push_back(vec, tok) == 0;
}

// Replaces the vector's text copy by a copy of text, reusing the buffer when it is
// large enough. text may point into the old copy (an item): the move handles overlap.
char* set_text_copy(str_vector* vec, const char* text) {
    const size_t need = strlen(text) + 1;
    if (need > UINT32_MAX)
        return nullptr;
    if (vec->text == nullptr || vec->text_size < need) {
        char* copy = static_cast<char*>(os_malloc(need));
        if (copy == nullptr)
            return nullptr;
        memcpy(copy, text, need);
        os_free(vec->text);
        vec->text = copy;
        vec->text_size = static_cast<uint32_t>(need);
        return copy;
    }
    memmove(vec->text, text, need);
    return vec->text;
}

size_t count_quotes(const char* text, const char* quotes) {
    size_t n = 0;
    for (const char* p = text; *p != '\0'; p++)
        n += strchr(quotes, *p) != nullptr;
    return n;
}

// The quoted split of the vector's own copy: separators outside quotes end items.
int split_quoted(str_vector* vec, const char* seps, const char* quotes) {
    bool quoted = false;
    char* item = vec->text;
    for (char* p = vec->text; *p != '\0'; p++) {
        if (strchr(quotes, *p) != nullptr) {
            quoted = !quoted;
        } else if (!quoted && strchr(seps, *p) != nullptr) {
            *p = '\0';
            if (!push_token(vec, item))
                return -1;
            item = p + 1;
        }
    }
    if (*item != '\0' && !push_token(vec, item))
        return -1;
    return str_vector_terminate(vec);
}

}  // namespace

int str_vector_init(str_vector* vec, uint32_t flags) noexcept {
    if (!PAL_CHECK(vec != nullptr, "vec!=NULL"))
        return -1;
    *vec = str_vector{};
    vec->flags = (flags & STR_VECTOR_SORT_MASK) == 0 ? flags | STR_VECTOR_SORT_PTR : flags;
    return 0;
}

str_vector* str_vector_new(uint32_t flags) noexcept {
    auto* vec = static_cast<str_vector*>(os_zalloc(sizeof(str_vector)));
    if (vec == nullptr)
        return nullptr;
    str_vector_init(vec, flags);
    vec->heap = 1;
    return vec;
}

int str_vector_destroy(str_vector* vec) noexcept {
    if (vec == nullptr)
        return 0;
    truncate_head(vec, 0);
    os_free(vec->items);
    os_free(vec->text);
    vec->items = nullptr;
    vec->text = nullptr;
    vec->count = vec->capacity = vec->text_size = 0;
    return 0;
}

int str_vector_free(str_vector* vec) noexcept {
    if (vec == nullptr)
        return 0;
    str_vector_destroy(vec);
    if (vec->heap)
        os_free(vec);
    return 0;
}

int str_vector_clear(str_vector* vec) noexcept {
    if (vec == nullptr)
        return 0;
    truncate_head(vec, 0);
    vec->count = 0;
    os_free(vec->text);
    vec->text = nullptr;
    vec->text_size = 0;
    return 0;
}

int str_vector_push_back(str_vector* vec, const char* text) noexcept {
    if (!PAL_CHECK(text != nullptr, "str!=NULL"))
        return -1;
    if ((vec->flags & STR_VECTOR_NO_EMPTY) && *text == '\0')
        return 0;
    // Growth comes first, so a refused duplicate may still have grown the array.
    if (!str_vector_grow(vec))
        return -1;
    if ((vec->flags & STR_VECTOR_NO_DUP) && str_vector_find(vec, text) >= 0)
        return 0;
    char* item = const_cast<char*>(text);
    if (vec->flags & STR_VECTOR_OWN) {
        item = os_strdup(text);
        if (item == nullptr)
            return -1;
    }
    vec->items[vec->count++] = item;
    return 0;
}

int str_vector_terminate(str_vector* vec) noexcept {
    if (!str_vector_grow(vec))
        return -1;
    vec->items[vec->count] = nullptr;
    return 0;
}

int str_vector_index(const str_vector* vec, const char* text) noexcept {
    for (uint32_t i = 0; i < vec->count; i++) {
        if (strcmp(vec->items[i], text) == 0)
            return static_cast<int>(i);
    }
    return -1;
}

int str_vector_iindex(const str_vector* vec, const char* text) noexcept {
    for (uint32_t i = 0; i < vec->count; i++) {
        if (strcasecmp(vec->items[i], text) == 0)
            return static_cast<int>(i);
    }
    return -1;
}

int str_vector_find(const str_vector* vec, const char* text) noexcept {
    return (vec->flags & STR_VECTOR_NOCASE) ? str_vector_iindex(vec, text)
                                            : str_vector_index(vec, text);
}

int str_vector_remove(str_vector* vec, const char* text) noexcept {
    const bool nocase = vec->flags & STR_VECTOR_NOCASE;
    uint32_t kept = 0;
    for (uint32_t i = 0; i < vec->count; i++) {
        char* item = vec->items[i];
        const bool match = nocase ? strcasecmp(item, text) == 0 : strcmp(item, text) == 0;
        if (!match)
            vec->items[kept++] = item;
        else if (vec->flags & STR_VECTOR_OWN)
            os_free(item);
    }
    if (kept == vec->count)
        return -1;
    // The vacated slots become null, so a terminated vector stays terminated.
    for (uint32_t i = kept; i < vec->count; i++)
        vec->items[i] = nullptr;
    vec->count = kept;
    return 0;
}

int str_vector_sort(str_vector* vec) noexcept {
    return sort_head(vec);
}

int str_vector_unique(str_vector* vec) noexcept {
    return unique_head(vec);
}

int str_vector_split(const char* text, const char* seps, str_vector* vec) noexcept {
    return str_vector_split_max(text, seps, 0, vec);
}

int str_vector_split_max(const char* text, const char* seps, uint32_t max,
                         str_vector* vec) noexcept {
    if (!PAL_CHECK(text != nullptr && seps != nullptr, "str!=NULL"))
        return -1;
    char* copy = set_text_copy(vec, text);
    if (copy == nullptr)
        return -1;
    return str_vector_split_imp(copy, seps, max, vec);
}

int str_vector_split_in_place(char* text, const char* seps, str_vector* vec) noexcept {
    if (!PAL_CHECK(text != nullptr && seps != nullptr, "str!=NULL"))
        return -1;
    return str_vector_split_imp(text, seps, 0, vec);
}

// A failed push (memory) is reported as -1: the items pushed until then stay.
int str_vector_split_imp(char* text, const char* seps, uint32_t max, str_vector* vec) noexcept {
    // Owned items of an earlier split are released rather than leaked.
    truncate_head(vec, 0);
    if (max == 1) {
        if (!push_token(vec, text))
            return -1;
        return str_vector_terminate(vec);
    }
    char* rest = text;
    while (rest != nullptr) {
        const char* tok = strsep(&rest, seps);
        if (!push_token(vec, tok))
            return -1;
        if (max > 1 && rest != nullptr && vec->count >= max - 1) {
            if (!push_token(vec, rest))
                return -1;
            break;
        }
    }
    return str_vector_terminate(vec);
}

int str_split_esape(const char* text, const char* seps, const char* quotes,
                    str_vector* vec) noexcept {
    if (!PAL_CHECK(text != nullptr && seps != nullptr, "str!=NULL"))
        return -1;
    const size_t nquotes = quotes != nullptr ? count_quotes(text, quotes) : 0;
    // Checked before the vector is touched: a refused text leaves it as it was, with
    // its items still pointing into a live text copy.
    if (nquotes % 2 != 0) {
        PAL_ERR("syntax error\n");
        return -1;
    }
    char* copy = os_strdup(text);
    if (copy == nullptr)
        return -1;
    truncate_head(vec, 0);
    os_free(vec->text);
    vec->text = copy;
    vec->text_size = static_cast<uint32_t>(strlen(copy) + 1);
    if (nquotes == 0)
        return str_vector_split_in_place(copy, seps, vec);
    return split_quoted(vec, seps, quotes);
}

ptr_vector* ptr_vector_new(uint32_t capacity, uint32_t flags) noexcept {
    if (capacity >= UINT32_MAX)
        return nullptr;
    auto* vec = static_cast<ptr_vector*>(os_zalloc(sizeof(ptr_vector)));
    if (vec == nullptr)
        return nullptr;
    // One spare slot past the capacity keeps the item list null-terminated.
    vec->items = static_cast<void**>(os_calloc(static_cast<size_t>(capacity) + 1, sizeof(void*)));
    if (vec->items == nullptr) {
        os_free(vec);
        return nullptr;
    }
    vec->capacity = capacity;
    vec->flags = (flags & STR_VECTOR_SORT_MASK) == 0 ? flags | STR_VECTOR_SORT_PTR : flags;
    return vec;
}

int ptr_vector_push(ptr_vector* vec, const void* item) noexcept {
    if (vec->count >= vec->capacity) {
        uint64_t cap = vec->capacity == 0              ? kFirstCapacity
                       : vec->count < kQuadGrowthLimit ? uint64_t{vec->capacity} * 4
                                                       : uint64_t{vec->capacity} * 2;
        if (cap >= UINT32_MAX)
            return -1;
        if (!resize_slots(&vec->items, vec->capacity + 1, static_cast<uint32_t>(cap) + 1))
            return -1;
        vec->capacity = static_cast<uint32_t>(cap);
    }
    void* stored = const_cast<void*>(item);
    if (vec->flags & STR_VECTOR_OWN) {
        stored = os_strdup(static_cast<const char*>(item));
        if (stored == nullptr && item != nullptr)
            return -1;
    }
    vec->items[vec->count++] = stored;
    return 0;
}

void ptr_vector_truncate(ptr_vector* vec, uint32_t n) noexcept {
    truncate_head(vec, n);
}

void ptr_vector_free(ptr_vector* vec) noexcept {
    if (vec == nullptr)
        return;
    ptr_vector_truncate(vec, 0);
    os_free(vec->items);
    os_free(vec);
}

int ptr_vector_sort(ptr_vector* vec) noexcept {
    return sort_head(vec);
}

int ptr_vector_unique(ptr_vector* vec) noexcept {
    return unique_head(vec);
}

ptr_vector* ptr_vector_split(const char* text, const char* seps) noexcept {
    if (!PAL_CHECK(text != nullptr && seps != nullptr, "str!=NULL"))
        return nullptr;
    char* copy = os_strdup(text);
    ptr_vector* vec = copy != nullptr ? ptr_vector_new(kFirstCapacity, STR_VECTOR_OWN) : nullptr;
    for (char* rest = copy; vec != nullptr && rest != nullptr;) {
        const char* tok = strsep(&rest, seps);
        if (ptr_vector_push(vec, tok) != 0) {
            ptr_vector_free(vec);
            vec = nullptr;
        }
    }
    os_free(copy);
    return vec;
}

int str_sep_tidy(char* text, const char* seps) noexcept {
    if (!PAL_CHECK(text != nullptr && seps != nullptr, "str!=NULL"))
        return -1;
    str_vector vec;
    str_vector_init(&vec, 0);
    if (str_vector_split(text, seps, &vec) != 0) {
        str_vector_destroy(&vec);
        return -1;
    }
    // The rebuilt text never grows: appends are cut at the former length, which is
    // where the walk stops anyway.
    const size_t len = strlen(text);
    text[0] = '\0';
    for (uint32_t i = 0; i < vec.count && strlen(text) < len; i++) {
        str_safecat_trunc(text, len + 1, vec.items[i]);
        if (strlen(text) < len)
            str_safecat_trunc(text, len + 1, seps);
    }
    str_vector_destroy(&vec);
    return 0;
}

uint64_t str_version_parse(const char* text) noexcept {
    if (!PAL_CHECK(text != nullptr, "str!=NULL"))
        return 0;
    str_vector vec;
    str_vector_init(&vec, 0);
    uint64_t packed = 0;
    if (str_vector_split(text, ".", &vec) == 0 && vec.count >= 1 && vec.count <= 4) {
        const int p1 = str_atoi(vec.items[0]);
        if (p1 != 0) {
            // Each part keeps its sign when widened and is ORed without a mask: a part
            // above 65535 spills into the field above.
            packed = static_cast<uint64_t>(int64_t{p1}) << 48;
            for (uint32_t i = 1; i < vec.count; i++) {
                const int64_t part = str_atoi(vec.items[i]);
                packed |= static_cast<uint64_t>(part) << (48 - 16 * i);
            }
        }
    }
    str_vector_destroy(&vec);
    return packed;
}

int str_version_cmp(const char* a, const char* b) noexcept {
    const uint64_t va = str_version_parse(a);
    const uint64_t vb = str_version_parse(b);
    return va > vb ? 1 : va < vb ? -1 : 0;
}
