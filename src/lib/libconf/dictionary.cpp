// Key store of the ini back end.
//
// Map: the hash; new and delete; lookup; set with slot choice and doubling; unset;
// section rename (checked first, then applied, so that it is all or nothing); dump.
#include "libconf/dictionary.h"

#include <cstring>

#include "libconf/conf_log.h"
#include "libpal/memory/os_malloc.h"

namespace {

constexpr int kMinSlots = 128;

// Grows the four arrays to new_size slots, the new ones zeroed. All or nothing.
int dict_grow(dictionary* d, int new_size) noexcept {
    const auto n = static_cast<size_t>(new_size);
    auto** val = static_cast<char**>(os_calloc(n, sizeof(char*)));
    auto** key = static_cast<char**>(os_calloc(n, sizeof(char*)));
    auto** pre = static_cast<char**>(os_calloc(n, sizeof(char*)));
    auto* hash = static_cast<uint32_t*>(os_calloc(n, sizeof(uint32_t)));
    if (val == nullptr || key == nullptr || pre == nullptr || hash == nullptr) {
        os_free(val);
        os_free(key);
        os_free(pre);
        os_free(hash);
        return -1;
    }
    const auto old = static_cast<size_t>(d->size);
    if (old > 0) {
        memcpy(val, d->val, old * sizeof(char*));
        memcpy(key, d->key, old * sizeof(char*));
        memcpy(pre, d->pre, old * sizeof(char*));
        memcpy(hash, d->hash, old * sizeof(uint32_t));
    }
    os_free(d->val);
    os_free(d->key);
    os_free(d->pre);
    os_free(d->hash);
    d->val = val;
    d->key = key;
    d->pre = pre;
    d->hash = hash;
    d->size = new_size;
    return 0;
}

void dict_free_slot(dictionary* d, int i) noexcept {
    os_free(d->key[i]);
    os_free(d->val[i]);
    os_free(d->pre[i]);
    d->key[i] = nullptr;
    d->val[i] = nullptr;
    d->pre[i] = nullptr;
    d->hash[i] = 0;
}

// True when key is the section name itself or one of its keys ("name\t...").
bool in_section(const char* key, const char* name, size_t len) noexcept {
    return strncmp(key, name, len) == 0 && (key[len] == '\0' || key[len] == '\t');
}

}  // namespace

uint32_t dictionary_hash(const char* key) noexcept {
    uint32_t h = 0;
    for (const char* p = key; *p != '\0'; ++p) {
        h += static_cast<unsigned char>(*p);
        h += h << 10;
        h ^= h >> 6;
    }
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    return h;
}

dictionary* dictionary_new(int size) noexcept {
    auto* d = static_cast<dictionary*>(os_zalloc(sizeof(dictionary)));
    if (d == nullptr)
        return nullptr;
    if (dict_grow(d, size > kMinSlots ? size : kMinSlots) != 0) {
        os_free(d);
        return nullptr;
    }
    return d;
}

void dictionary_del(dictionary* d) noexcept {
    if (d == nullptr)
        return;
    for (int i = 0; i < d->size; ++i)
        dict_free_slot(d, i);
    os_free(d->val);
    os_free(d->key);
    os_free(d->pre);
    os_free(d->hash);
    os_free(d->tail);
    os_free(d);
}

int dictionary_find(const dictionary* d, const char* key) noexcept {
    if (d == nullptr || key == nullptr)
        return -1;
    const uint32_t h = dictionary_hash(key);
    for (int i = 0; i < d->size; ++i) {
        if (d->key[i] != nullptr && d->hash[i] == h && strcmp(d->key[i], key) == 0)
            return i;
    }
    return -1;
}

const char* dictionary_get(const dictionary* d, const char* key, const char* def) noexcept {
    const int i = dictionary_find(d, key);
    return i < 0 ? def : d->val[i];
}

int dictionary_set(dictionary* d, const char* key, const char* val, const char* pre) noexcept {
    if (d == nullptr || key == nullptr)
        return -1;
    char* val_copy = nullptr;
    if (val != nullptr && (val_copy = os_strdup(val)) == nullptr)
        return -1;
    const int found = dictionary_find(d, key);
    if (found >= 0) {
        os_free(d->val[found]);
        d->val[found] = val_copy;
        return 0;
    }
    char* key_copy = os_strdup(key);
    char* pre_copy = pre != nullptr ? os_strdup(pre) : nullptr;
    if (key_copy == nullptr || (pre != nullptr && pre_copy == nullptr) ||
        (d->n == d->size && dict_grow(d, d->size * 2) != 0)) {
        os_free(val_copy);
        os_free(key_copy);
        os_free(pre_copy);
        return -1;
    }
    // First free slot from index n on, wrapping; there is one since n < size.
    int i = d->n;
    while (d->key[i] != nullptr)
        i = (i + 1) % d->size;
    d->key[i] = key_copy;
    d->val[i] = val_copy;
    d->pre[i] = pre_copy;
    d->hash[i] = dictionary_hash(key);
    d->n++;
    return 0;
}

int dictionary_unset(dictionary* d, const char* key) noexcept {
    const int i = dictionary_find(d, key);
    if (i < 0)
        return -1;
    dict_free_slot(d, i);
    d->n--;
    return 0;
}

int dictionary_secrename(dictionary* d, const char* old, const char* nsec) noexcept {
    if (d == nullptr || old == nullptr || nsec == nullptr)
        return -1;
    const size_t old_len = strlen(old);
    const size_t new_len = strlen(nsec);
    // A key already under the new name would be merged with (or shadowed by) a renamed
    // one, so any entry of the new section refuses the rename.
    for (int i = 0; i < d->size; ++i) {
        if (d->key[i] != nullptr && in_section(d->key[i], nsec, new_len)) {
            CONF_LOG(LOG2_ERR, "nsec=%s exist error\n", nsec);
            return -1;
        }
    }
    // New keys are built first and put in place only when all of them could be made.
    const auto slots = static_cast<size_t>(d->size);
    auto** renamed = static_cast<char**>(os_calloc(slots, sizeof(char*)));
    if (renamed == nullptr)
        return -1;
    int count = 0;
    int rc = 0;
    for (int i = 0; i < d->size && rc == 0; ++i) {
        if (d->key[i] == nullptr || !in_section(d->key[i], old, old_len))
            continue;
        const char* rest = d->key[i] + old_len;
        char* key = static_cast<char*>(os_malloc(new_len + strlen(rest) + 1));
        if (key == nullptr) {
            rc = -1;
            break;
        }
        memcpy(key, nsec, new_len);
        strcpy(key + new_len, rest);
        renamed[i] = key;
        ++count;
    }
    for (int i = 0; i < d->size; ++i) {
        if (renamed[i] == nullptr)
            continue;
        if (rc == 0) {
            os_free(d->key[i]);
            d->key[i] = renamed[i];
            d->hash[i] = dictionary_hash(renamed[i]);
        } else {
            os_free(renamed[i]);
        }
    }
    os_free(renamed);
    if (rc != 0)
        return rc;
    return count > 0 ? 0 : -2;
}

void dictionary_dump(const dictionary* d, FILE* out) noexcept {
    if (d == nullptr || out == nullptr)
        return;
    if (d->n < 1) {
        fprintf(out, "empty dictionary\n");
        return;
    }
    for (int i = 0; i < d->size; ++i) {
        if (d->key[i] != nullptr)
            fprintf(out, "%20s\t[%s]\n", d->key[i], d->val[i] != nullptr ? d->val[i] : "UNDEF");
    }
}
