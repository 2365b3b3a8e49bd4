// String map: the item layout (key part, value part), growth, add and set, lookups
// (linear or binary by key), deletion, sorting and release.
#include "libpal/string/str_map.h"

#include <cstring>

#include "libpal/basic/array_algo.h"
#include "libpal/comm/pal_log.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/string/str_num.h"

namespace {

constexpr uint32_t kFirstCapacity = 16;
constexpr uint32_t kQuadGrowthLimit = 64001;

bool copies_key(const str_map* m) {
    return m->flags & STR_MAP_COPY_KEY;
}
bool copies_value(const str_map* m) {
    return m->flags & STR_MAP_COPY_VALUE;
}

// Item layout helpers. A referred key or value is a pointer stored in the item's bytes;
// it is read and written with memcpy since a copied key before it leaves it unaligned.
const char* item_key(const str_map* m, const void* item) {
    if (copies_key(m))
        return static_cast<const char*>(item);
    const char* key;
    memcpy(&key, item, sizeof key);
    return key;
}

size_t key_part_size(const str_map* m, const char* key) {
    return copies_key(m) ? strlen(key) + 1 : sizeof(const char*);
}

unsigned char* value_part(const str_map* m, void* item) {
    return static_cast<unsigned char*>(item) + key_part_size(m, item_key(m, item));
}

void* item_value(const str_map* m, void* item) {
    unsigned char* v = value_part(m, item);
    if (copies_value(m))
        return v;
    void* p;
    memcpy(&p, v, sizeof p);
    return p;
}

// A new item of key and value; null when memory runs out.
void* make_item(const str_map* m, const char* key, const void* value) {
    const size_t kpart = key_part_size(m, key);
    const size_t vpart =
        copies_value(m) ? strlen(static_cast<const char*>(value)) + 1 : sizeof(void*);
    auto* item = static_cast<unsigned char*>(os_malloc(kpart + vpart));
    if (item == nullptr)
        return nullptr;
    if (copies_key(m))
        memcpy(item, key, kpart);
    else
        memcpy(item, &key, kpart);
    if (copies_value(m))
        memcpy(item + kpart, value, vpart);
    else
        memcpy(item + kpart, &value, vpart);
    return item;
}

// Room for one more item: 16 slots to start, then four-fold below 64001, two-fold above.
bool grow(str_map* m) {
    if (m->items != nullptr && m->count < m->capacity)
        return true;
    uint64_t cap = m->capacity == 0                 ? kFirstCapacity
                   : m->capacity < kQuadGrowthLimit ? uint64_t{m->capacity} * 4
                                                    : uint64_t{m->capacity} * 2;
    if (cap > UINT32_MAX)
        return false;
    void* p = os_realloc(m->items, cap * sizeof(void*));
    if (p == nullptr)
        return false;
    m->items = static_cast<void**>(p);
    memset(static_cast<void*>(m->items + m->count), 0, (cap - m->count) * sizeof(void*));
    m->capacity = static_cast<uint32_t>(cap);
    return true;
}

// Lookups compare keys, so the sort always orders by key: a copied key is the item's
// own text (cmp_pstr), a referred one the text its first pointer names (cmp_ppstr).
// Any other order from the flags' low bits would break the binary search.
pl_cmp_fn key_cmp(const str_map* m) {
    return copies_key(m) ? cmp_pstr : cmp_ppstr;
}

bool value_ok(const str_map* m, const void* value) {
    return !copies_value(m) || PAL_CHECK(value != nullptr, "value!=NULL");
}

// Replaces the value of item i: in place when a copied value fits, else by a new item.
int replace_value(str_map* m, uint32_t i, const void* value) {
    void* item = m->items[i];
    if (!copies_value(m)) {
        void* old = item_value(m, item);
        // Setting the same owned pointer again must not free what stays stored.
        if ((m->flags & STR_MAP_OWN_VALUE) && old != value)
            os_free(old);
        memcpy(value_part(m, item), &value, sizeof value);
        return 0;
    }
    char* old = static_cast<char*>(item_value(m, item));
    const size_t need = strlen(static_cast<const char*>(value)) + 1;
    if (need <= strlen(old) + 1) {
        memmove(old, value, need);
        return 0;
    }
    void* fresh = make_item(m, item_key(m, item), value);
    if (!PAL_CHECK(fresh != nullptr, "nval"))
        return -1;
    m->items[i] = fresh;
    os_free(item);
    return 0;
}

}  // namespace

int str_map_init(str_map* map, uint32_t flags) noexcept {
    if (!PAL_CHECK(map != nullptr, "map!=NULL"))
        return -1;
    map->flags = (flags & STR_MAP_SORT_MASK) == 0 ? flags | STR_VECTOR_SORT_PSTR : flags;
    map->count = 0;
    map->items = nullptr;
    if (map->capacity != 0) {
        map->items = static_cast<void**>(os_calloc(map->capacity, sizeof(void*)));
        if (map->items == nullptr) {
            map->capacity = 0;
            return -1;
        }
    }
    return 0;
}

str_map* str_map_new(uint32_t flags) noexcept {
    auto* map = static_cast<str_map*>(os_zalloc(sizeof(str_map)));
    if (map != nullptr)
        str_map_init(map, flags);
    return map;
}

int str_map_add(str_map* map, const char* key, const void* value) noexcept {
    if (!PAL_CHECK(key != nullptr, "key!=NULL") || !value_ok(map, value))
        return -1;
    if (!grow(map))
        return -1;
    void* item = make_item(map, key, value);
    if (!PAL_CHECK(item != nullptr, "p"))
        return -1;
    map->items[map->count++] = item;
    return 0;
}

int str_map_set(str_map* map, const char* key, const void* value) noexcept {
    if (!PAL_CHECK(key != nullptr, "key!=NULL") || !value_ok(map, value))
        return -1;
    const int i = str_map_find(map, key);
    if (i >= 0)
        return replace_value(map, static_cast<uint32_t>(i), value);
    const int r = str_map_add(map, key, value);
    if (r == 0 && (map->flags & STR_MAP_SORTED))
        str_map_sort(map);
    return r;
}

int str_map_find(const str_map* map, const char* key) noexcept {
    if (key == nullptr || map->count == 0)
        return -1;
    if (map->flags & STR_MAP_SORTED) {
        if (copies_key(map))
            return str_array_bsearch(reinterpret_cast<char* const*>(map->items), map->count, key);
        return str_pair_array_bsearch(map->items, map->count, key);
    }
    for (uint32_t i = 0; i < map->count; i++) {
        if (strcmp(item_key(map, map->items[i]), key) == 0)
            return static_cast<int>(i);
    }
    return -1;
}

void* str_map_get(const str_map* map, const char* key) noexcept {
    const int i = str_map_find(map, key);
    return i < 0 ? nullptr : item_value(map, map->items[i]);
}

const char* str_map_key_at(const str_map* map, uint32_t i) noexcept {
    return i < map->count ? item_key(map, map->items[i]) : nullptr;
}

void* str_map_value_at(const str_map* map, uint32_t i) noexcept {
    return i < map->count ? item_value(map, map->items[i]) : nullptr;
}

int str_map_del(str_map* map, const char* key) noexcept {
    const int found = str_map_find(map, key);
    if (found < 0)
        return -1;
    const auto i = static_cast<uint32_t>(found);
    str_map_free_item(map, i);
    memmove(static_cast<void*>(map->items + i), map->items + i + 1,
            (map->count - i - 1) * sizeof(void*));
    map->items[--map->count] = nullptr;
    return 0;
}

int str_map_sort(str_map* map) noexcept {
    map->flags |= STR_MAP_SORTED;
    if (map->count > 0)
        array_qsort(map->items, map->count, sizeof(void*), key_cmp(map));
    return 0;
}

void str_map_free_item(str_map* map, uint32_t i) noexcept {
    if (i >= map->capacity || map->items == nullptr || map->items[i] == nullptr)
        return;
    if ((map->flags & STR_MAP_OWN_VALUE) && !copies_value(map))
        os_free(item_value(map, map->items[i]));
    os_free(map->items[i]);
    map->items[i] = nullptr;
}

void str_map_clear(str_map* map) noexcept {
    for (uint32_t i = 0; i < map->count; i++)
        str_map_free_item(map, i);
    map->count = 0;
}

int str_map_destroy(str_map* map) noexcept {
    if (map == nullptr || map->items == nullptr)
        return 0;
    str_map_clear(map);
    os_free(map->items);
    map->items = nullptr;
    map->capacity = 0;
    return 0;
}

int str_map_free(str_map* map) noexcept {
    if (map == nullptr)
        return 0;
    str_map_destroy(map);
    os_free(map);
    return 0;
}
