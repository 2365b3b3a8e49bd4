// Hashed dictionary: the key hash, the probe sequence, rebuilding (growth or the same
// size), set/get/delete, iteration, dump and the key list.
#include "libpal/basic/dict.h"

#include <cstring>

#include "libpal/comm/pal_log.h"
#include "libpal/memory/os_malloc.h"

namespace {

constexpr uint32_t kInitialSize = 8;
constexpr uint32_t kMurmurM = 0x5bd1e995u;

// A deleted slot's key: an address no real key can have.
const char* const kDeleted = reinterpret_cast<const char*>(~uintptr_t{0});

bool live(const dict_slot& s) {
    return s.key != nullptr && s.key != kDeleted;
}

bool owns_values(const dict* d) {
    return (d->flags & (DICT_F_STR_VALUE | DICT_F_OWN_VALUE)) != 0;
}

char* dict_strdup(const char* text) {
    return text == nullptr ? nullptr : os_strdup(text);
}

bool matches(const dict_slot& s, const char* key, uint32_t hash) {
    return s.hash == hash && strcmp(s.key, key) == 0;
}

// The slot that holds the key or where it is to be stored, or -1 when size rounds of
// the probe sequence met no empty slot. A key goes into the first deleted slot on its
// path only once an empty slot proves it absent further along.
int64_t dict_lookup(const dict_slot* slots, uint32_t size, const char* key, uint32_t hash) {
    const uint32_t mask = size - 1;
    uint32_t i = hash & mask;
    if (slots[i].key == nullptr || slots[i].key == key)
        return i;
    int64_t free_slot = -1;
    if (slots[i].key == kDeleted)
        free_slot = i;
    else if (matches(slots[i], key, hash))
        return i;
    uint32_t perturb = hash;
    for (uint32_t round = 0; round < size; round++) {
        i = (i * 5 + perturb + 1) & mask;
        perturb >>= 5;
        const dict_slot& s = slots[i];
        if (s.key == nullptr)
            return free_slot >= 0 ? free_slot : i;
        if (s.key == key)
            return i;
        if (s.key == kDeleted) {
            if (free_slot < 0)
                free_slot = i;
        } else if (matches(s, key, hash)) {
            return i;
        }
    }
    return -1;
}

// Moves every live key into a fresh array of new_size slots, in old slot order. On
// failure the table is left as it was.
int dict_rebuild(dict* d, uint32_t new_size) {
    auto* slots = static_cast<dict_slot*>(os_calloc(new_size, sizeof(dict_slot)));
    if (slots == nullptr)
        return -1;
    uint32_t used = 0;
    for (uint32_t i = 0; i < d->size; i++) {
        const dict_slot& old = d->slots[i];
        if (!live(old))
            continue;
        const uint32_t hash = dict_hash(old.key);
        const int64_t at = dict_lookup(slots, new_size, old.key, hash);
        if (at < 0) {  // cannot happen: the new array is at least half empty
            os_free(slots);
            return -1;
        }
        slots[at] = {old.key, old.value, hash};
        used++;
    }
    os_free(d->slots);
    d->slots = slots;
    d->size = new_size;
    d->used = used;
    d->fill = used;
    return 0;
}

// Grows to more than factor x used slots. When that is the present size, the table is
// rebuilt at the same size if deleted slots are part of the fill (they would otherwise
// crowd out every empty slot under set/delete churn); otherwise nothing changes.
int dict_resize(dict* d) {
    const uint64_t factor = d->size < 64001 ? 4 : 2;
    uint64_t new_size = d->size;
    while (new_size <= factor * d->used)
        new_size *= 2;
    if (new_size > UINT32_MAX / sizeof(dict_slot))
        return -1;
    if (new_size == d->size && d->fill == d->used)
        return 0;
    return dict_rebuild(d, static_cast<uint32_t>(new_size));
}

void release(const dict* d, const char* key, void* value) {
    if (d->flags & DICT_F_COPY_KEY)
        os_free(const_cast<char*>(key));
    if (owns_values(d))
        os_free(value);
}

// Finds the live slot of a key, or nullptr.
dict_slot* find_live(const dict* d, const char* key) {
    const int64_t at = dict_lookup(d->slots, d->size, key, dict_hash(key));
    if (at < 0 || !live(d->slots[at]))
        return nullptr;
    return &d->slots[at];
}

// Stores value into a slot, copying a text value first so that a failed copy changes
// nothing. A replaced value the table owns is freed (unless it is the same pointer).
int store_value(dict* d, dict_slot* s, bool is_new, const void* value) {
    void* v = const_cast<void*>(value);
    if (d->flags & DICT_F_STR_VALUE) {
        char* copy = dict_strdup(static_cast<const char*>(value));
        if (value != nullptr && copy == nullptr)
            return -1;
        v = copy;
    }
    if (!is_new && owns_values(d) && s->value != v)
        os_free(s->value);
    s->value = v;
    return 0;
}

}  // namespace

uint32_t dict_hash(const char* key) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(key);
    size_t len = strlen(key);
    if (len == 0)
        return 0;
    uint32_t h = static_cast<uint32_t>(len) ^ 0x0badcafeu;
    for (; len >= 4; p += 4, len -= 4) {
        // Most significant byte first, whatever the host's byte order.
        uint32_t k = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
        k *= kMurmurM;
        k ^= k >> 24;
        k *= kMurmurM;
        h = (h * kMurmurM) ^ k;
    }
    switch (len) {
        case 3:
            h ^= uint32_t{p[2]} << 16;
            [[fallthrough]];
        case 2:
            h ^= uint32_t{p[1]} << 8;
            [[fallthrough]];
        case 1:
            h ^= p[0];
            h *= kMurmurM;
            break;
        default:
            break;
    }
    h ^= h >> 13;
    h *= kMurmurM;
    h ^= h >> 15;
    return h;
}

dict* dict_new(uint32_t flags) noexcept {
    auto* d = static_cast<dict*>(os_calloc(1, sizeof(dict)));
    if (d == nullptr)
        return nullptr;
    d->slots = static_cast<dict_slot*>(os_calloc(kInitialSize, sizeof(dict_slot)));
    if (d->slots == nullptr) {
        os_free(d);
        return nullptr;
    }
    d->flags = flags;
    d->size = kInitialSize;
    return d;
}

void dict_exit(dict* d) noexcept {
    PAL_CHECK_FATAL(d != nullptr, "d!=NULL");
    for (uint32_t i = 0; i < d->size; i++) {
        if (live(d->slots[i]))
            release(d, d->slots[i].key, d->slots[i].value);
    }
    os_free(d->slots);
    os_free(d);
}

int dict_set(dict* d, const char* key, const void* value) noexcept {
    PAL_CHECK_FATAL(d != nullptr, "d!=NULL");
    PAL_CHECK_FATAL(key != nullptr, "key!=NULL");
    const uint32_t hash = dict_hash(key);
    int64_t at = dict_lookup(d->slots, d->size, key, hash);
    if (at < 0) {
        PAL_DBG("dict_lookup failed resize retry...");
        if (dict_resize(d) != 0)
            return -1;
        at = dict_lookup(d->slots, d->size, key, hash);
        if (at < 0)
            return -1;
    }
    dict_slot* s = &d->slots[at];
    const bool is_new = !live(*s);
    const char* stored_key = key;
    if (is_new && (d->flags & DICT_F_COPY_KEY)) {
        stored_key = dict_strdup(key);
        if (stored_key == nullptr)
            return -1;
    }
    if (store_value(d, s, is_new, value) != 0) {
        if (stored_key != key)
            os_free(const_cast<char*>(stored_key));
        return -1;
    }
    if (!is_new)
        return 0;
    s->key = stored_key;
    s->hash = hash;
    d->used++;
    d->fill++;
    // The key is in; a failed growth is retried on the next insertion.
    if (3ull * d->fill >= 2ull * d->size)
        dict_resize(d);
    return 0;
}

void* dict_get(const dict* d, const char* key, void* def) noexcept {
    if (d == nullptr || key == nullptr)
        return def;
    const dict_slot* s = find_live(d, key);
    return s == nullptr ? def : s->value;
}

int dict_del(dict* d, const char* key, char** out_key, void** out_value) noexcept {
    PAL_CHECK_FATAL(d != nullptr, "d!=NULL");
    PAL_CHECK_FATAL(key != nullptr, "key!=NULL");
    dict_slot* s = find_live(d, key);
    if (s == nullptr)
        return -1;
    if (out_key != nullptr)
        *out_key = const_cast<char*>(s->key);
    else if (d->flags & DICT_F_COPY_KEY)
        os_free(const_cast<char*>(s->key));
    if (out_value != nullptr)
        *out_value = s->value;
    else if (owns_values(d))
        os_free(s->value);
    s->key = kDeleted;
    s->value = nullptr;
    d->used--;
    return 0;
}

int dict_del(dict* d, const char* key) noexcept {
    return dict_del(d, key, nullptr, nullptr);
}

uint32_t dict_count(const dict* d) noexcept {
    return d == nullptr ? 0 : d->used;
}

int dict_next(const dict* d, int index, const char** out_key, void** out_value) noexcept {
    if (d == nullptr || out_key == nullptr || out_value == nullptr || index < 0)
        return -1;
    for (uint32_t i = static_cast<uint32_t>(index); i < d->size; i++) {
        if (live(d->slots[i])) {
            *out_key = d->slots[i].key;
            *out_value = d->slots[i].value;
            return static_cast<int>(i) + 1;
        }
    }
    *out_key = nullptr;
    *out_value = nullptr;
    return -1;
}

void dict_dump(const dict* d, FILE* stream) noexcept {
    if (d == nullptr || stream == nullptr)
        return;
    const char* key;
    void* value;
    for (int i = dict_next(d, 0, &key, &value); i >= 0; i = dict_next(d, i, &key, &value)) {
        fprintf(stream, "[rank=%d] %s: %s\n", i, key,
                value == nullptr ? "UNDEF" : static_cast<const char*>(value));
    }
}

int dict_get_key_list(const dict* d, dict_key_node** head) noexcept {
    PAL_CHECK_FATAL(d != nullptr, "d!=NULL");
    *head = nullptr;
    dict_key_node** tail = head;
    for (uint32_t i = 0; i < d->size; i++) {
        if (!live(d->slots[i]))
            continue;
        auto* node = static_cast<dict_key_node*>(os_calloc(1, sizeof(dict_key_node)));
        char* copy = node == nullptr ? nullptr : dict_strdup(d->slots[i].key);
        if (copy == nullptr) {
            os_free(node);
            while (*head != nullptr) {
                dict_key_node* next = (*head)->next;
                os_free((*head)->key);
                os_free(*head);
                *head = next;
            }
            return -2;
        }
        node->key = copy;
        *tail = node;
        tail = &node->next;
    }
    return -1;
}
