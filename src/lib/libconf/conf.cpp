// Configuration object: the back-end registry, the pass-through operations, and the
// helpers built on them (typed getters, section-and-key paths, numbered value lists,
// one-shot file reads and the merge of two files).
#include "libconf/conf.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "libconf/conf_log.h"
#include "libconf/ini_conf.h"
#include "libpal/comm/verr.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_size.h"

namespace {

// conf_open and conf_load_str walk every slot and skip null ones, so slots left unfilled need no
// marker for the end of the list.
constexpr int kSlots = 4;
// A longer section part of a path is cut to this many bytes before the lookup: an 8200-byte one is
// looked up by its first 8191 bytes.
constexpr size_t kSectionMax = 8191;
// Private default of conf_has_key: no stored text can be this pointer.
constexpr char kAbsent[] = "";

// The registry, filled once at the first open (a static initialiser, so a first open
// racing from two threads is still safe).
const conf_ops* const* conf_registry() noexcept {
    // Static storage starts as all nulls and lives until the process ends, so the returned pointer
    // needs no owner.
    static const conf_ops* slots[kSlots] = {};
    static const bool filled = [] {
        for (const conf_ops*& slot : slots) {
            if (slot == nullptr) {
                slot = &ini_conf_ops;
                break;
            }
        }
        return true;
    }();
    (void)filled;
    return slots;
}

// A back end that lacks an operation: logged once per call, reported as not supported.
bool has_op(const conf* c, bool present, const char* op) noexcept {
    // A null object is not logged, since there is no back-end type to name. The argument "present"
    // is evaluated before this check runs, which is why callers put their own null test in front
    // of c->ops.
    if (c == nullptr)
        return false;
    if (!present) {
        CONF_LOG(LOG2_WARN, "back end %d has no %s\n", c->ops->type, op);
        return false;
    }
    return true;
}

conf* conf_open(const char* path, int create) noexcept {
    if (path == nullptr)
        return nullptr;
    for (int i = 0; i < kSlots; ++i) {
        const conf_ops* ops = conf_registry()[i];
        // A match result of 0 means the back end takes the name. An entry without match or open
        // cannot serve a file and is passed over.
        if (ops == nullptr || ops->match == nullptr || ops->open == nullptr ||
            ops->match(path) != 0)
            continue;
        // The first back end that takes the name decides; no other is tried.
        void* h = ops->open(path, create);
        if (h == nullptr)
            return nullptr;
        auto* c = static_cast<conf*>(safe_malloc(sizeof(conf)));
        // From here the object owns the handle; conf_free gives it back through the same ops
        // table.
        c->handle = h;
        c->ops = ops;
        return c;
    }
    return nullptr;
}

// Null and "" are not numbers, nor are "-1" or " 1". Leading zeros do pass, so "07" counts as a
// numbered key here although is_list_key turns it down.
bool all_digits(const char* s) noexcept {
    if (s == nullptr || *s == '\0')
        return false;
    for (; *s != '\0'; ++s) {
        if (*s < '0' || *s > '9')
            return false;
    }
    return true;
}

// Splits "section:key" or "section\tkey"; false without separator.
bool split_path(const char* path, std::string& section, const char** key) {
    if (path == nullptr)
        return false;
    // A tab wins over a colon wherever it stands, so a section name may hold colons: "a:b\tk"
    // gives section "a:b" and key "k". Without a tab the first colon splits: "a:b:c" gives section
    // "a" and key "b:c".
    const char* sep = strchr(path, '\t');
    if (sep == nullptr)
        sep = strchr(path, ':');
    if (sep == nullptr)
        return false;
    // The section is copied because it needs its own terminator, and that copy can throw, so the
    // noexcept callers catch bad_alloc. The key is not copied: it points into path and is valid as
    // long as path is.
    section.assign(path, std::min(static_cast<size_t>(sep - path), kSectionMax));
    *key = sep + 1;
    return true;
}

int int_value(const char* v, int def) noexcept {
    // The marker is compared by address, not by text: callers pass CONF_NOT_FOUND as the default
    // and look for that same pointer coming back.
    if (v == CONF_NOT_FOUND || v == nullptr)
        return def;
    // A key that is present but empty reads as 0, not as the default.
    return *v == '\0' ? 0 : str_atoi(v);
}

// True when the key is one of "0".."count-1" written without leading zeros.
bool is_list_key(const char* k, uint32_t count) noexcept {
    const size_t len = strlen(k);
    // The limit of nine digits keeps the number at 999999999 or below, so strtoul cannot overflow.
    // With a count of 3, "0" and "2" are list keys, while "3" and "02" are not.
    if (!all_digits(k) || len > 9 || (len > 1 && k[0] == '0'))
        return false;
    return strtoul(k, nullptr, 10) < count;
}

// Writes the values under "0".."n-1" and removes every other all-digit key, so that
// no stale numbered value stays behind.
int values_write(conf* c, const char* section, const str_vector* values) noexcept {
    // The largest uint32_t has ten digits, so the text and its NUL fit.
    char key[16];
    for (uint32_t i = 0; i < values->count; ++i) {
        snprintf(key, sizeof key, "%u", i);
        // A failed write returns before any stale key is removed. Values written so far stay in
        // the object; there is no rollback.
        if (conf_set_str(c, section, key, values->items[i]) != 0)
            return -1;
    }
    // The keys are listed after the writes, so the new ones can be among them and is_list_key has
    // to spare them. With two values and the keys "0", "1", "2", "07" and "name", the loop deletes
    // "2" and "07"; "name" is not a number and stays.
    str_vector* keys = conf_list_keys(c, section);
    if (keys == nullptr)
        return -1;
    int rc = 0;
    for (uint32_t i = 0; i < keys->count; ++i) {
        const char* k = keys->items[i];
        // One failed deletion does not end the loop: the remaining stale keys are still tried, and
        // the result is -1.
        if (all_digits(k) && !is_list_key(k, values->count) && conf_del_key(c, section, k) != 0)
            rc = -1;
    }
    str_vector_free(keys);
    return rc;
}

}  // namespace

// ---- opening and closing ----

conf* conf_load(const char* path) noexcept {
    return conf_open(path, 0);
}

conf* conf_create_load(const char* path) noexcept {
    return conf_open(path, 1);
}

conf* conf_load_str(const char* text, int type) noexcept {
    for (int i = 0; i < kSlots; ++i) {
        const conf_ops* ops = conf_registry()[i];
        // Text has no file name to match, so the caller's type picks the back end.
        if (ops == nullptr || ops->type != type)
            continue;
        // The first slot of the right type decides: without open_str, or when it fails, the result
        // is null and no later slot is tried.
        void* h = ops->open_str != nullptr ? ops->open_str(text, type) : nullptr;
        if (h == nullptr)
            return nullptr;
        auto* c = static_cast<conf*>(safe_malloc(sizeof(conf)));
        c->handle = h;
        c->ops = ops;
        return c;
    }
    return nullptr;
}

int conf_free(conf* c) noexcept {
    if (c == nullptr)
        return 0;
    // The handle goes first, because both it and the function that frees it are read from the
    // object released below.
    if (c->ops->free != nullptr)
        c->ops->free(c->handle);
    os_free(c);
    return 0;
}

// ---- back-end operations ----

const char* conf_get_str(conf* c, const char* section, const char* key, const char* def) noexcept {
    // A null object and a missing operation both give def, so the caller cannot tell them from an
    // absent key.
    if (!has_op(c, c != nullptr && c->ops->get != nullptr, "get"))
        return def;
    // The presence checks in this file rely on the back end handing back the def pointer itself,
    // not a copy, when the key is absent.
    return c->ops->get(c->handle, section, key, def);
}

int conf_set_str(conf* c, const char* section, const char* key, const char* value) noexcept {
    // -1 stands for a null object and VERR_NOT_SUPPORTED for a back end without the operation;
    // other results are the back end's own. The delete, rename, dump and save calls below answer
    // the same way.
    if (!has_op(c, c != nullptr && c->ops->set != nullptr, "set"))
        return c == nullptr ? -1 : VERR_NOT_SUPPORTED;
    return c->ops->set(c->handle, section, key, value);
}

// The caller owns the returned list and releases it with str_vector_free, as conf_has_section
// does. conf_list_keys follows the same rule.
str_vector* conf_list_sections(conf* c) noexcept {
    return has_op(c, c != nullptr && c->ops->list_sections != nullptr, "list_sections")
               ? c->ops->list_sections(c->handle)
               : nullptr;
}

str_vector* conf_list_keys(conf* c, const char* section) noexcept {
    return has_op(c, c != nullptr && c->ops->list_keys != nullptr, "list_keys")
               ? c->ops->list_keys(c->handle, section)
               : nullptr;
}

int conf_del_section(conf* c, const char* section) noexcept {
    if (!has_op(c, c != nullptr && c->ops->del_section != nullptr, "del_section"))
        return c == nullptr ? -1 : VERR_NOT_SUPPORTED;
    return c->ops->del_section(c->handle, section);
}

int conf_del_key(conf* c, const char* section, const char* key) noexcept {
    if (!has_op(c, c != nullptr && c->ops->del_key != nullptr, "del_key"))
        return c == nullptr ? -1 : VERR_NOT_SUPPORTED;
    return c->ops->del_key(c->handle, section, key);
}

int conf_rename_section(conf* c, const char* old, const char* nsec) noexcept {
    if (!has_op(c, c != nullptr && c->ops->rename_section != nullptr, "rename_section"))
        return c == nullptr ? -1 : VERR_NOT_SUPPORTED;
    return c->ops->rename_section(c->handle, old, nsec);
}

int conf_rename_key(conf* c, const char* section, const char* old, const char* nkey) noexcept {
    if (!has_op(c, c != nullptr && c->ops->rename_key != nullptr, "rename_key"))
        return c == nullptr ? -1 : VERR_NOT_SUPPORTED;
    return c->ops->rename_key(c->handle, section, old, nkey);
}

int conf_dump(conf* c) noexcept {
    if (!has_op(c, c != nullptr && c->ops->dump != nullptr, "dump"))
        return c == nullptr ? -1 : VERR_NOT_SUPPORTED;
    return c->ops->dump(c->handle);
}

// The setters and value-list helpers here do not call this; conf_merge does so itself once it has
// changed something.
int conf_save(conf* c) noexcept {
    if (!has_op(c, c != nullptr && c->ops->save != nullptr, "save"))
        return c == nullptr ? -1 : VERR_NOT_SUPPORTED;
    return c->ops->save(c->handle);
}

// ---- built on them ----

str_vector* conf_list_sections_match(conf* c, const char* pattern) noexcept {
    str_vector* all = conf_list_sections(c);
    // A null pattern gives null, not the full list.
    if (all == nullptr || pattern == nullptr) {
        str_vector_free(all);
        return nullptr;
    }
    str_vector* out = str_vector_new(STR_VECTOR_OWN);
    // A null out ends the loop, whether the list could not be made or a push failed, so the caller
    // gets null rather than a partial list. No match gives an empty list.
    for (uint32_t i = 0; out != nullptr && i < all->count; ++i) {
        if (str_glob_list_match(all->items[i], pattern) &&
            str_vector_push_back(out, all->items[i]) != 0) {
            str_vector_free(out);
            out = nullptr;
        }
    }
    str_vector_free(all);
    return out;
}

int conf_has_section(conf* c, const char* section) noexcept {
    str_vector* all = conf_list_sections(c);
    // A failed listing or a null section reads as 0, the same as a section that is not there.
    const int found = all != nullptr && section != nullptr && str_vector_index(all, section) >= 0;
    str_vector_free(all);
    return found;
}

int conf_has_key(conf* c, const char* section, const char* key) noexcept {
    // Comparing addresses makes a key with an empty value count as present.
    return conf_get_str(c, section, key, kAbsent) != kAbsent ? 1 : 0;
}

int conf_get_int(conf* c, const char* section, const char* key, int def) noexcept {
    return int_value(conf_get_str(c, section, key, CONF_NOT_FOUND), def);
}

int conf_set_int(conf* c, const char* section, const char* key, int value) noexcept {
    // The longest int, "-2147483648", takes 11 characters and the NUL.
    char text[16];
    snprintf(text, sizeof text, "%d", value);
    return conf_set_str(c, section, key, text);
}

const char* conf_get_path(conf* c, const char* path, const char* def) noexcept {
    // An exception leaving a noexcept function would end the process, so running out of memory for
    // the section copy is turned into the default.
    try {
        std::string section;
        const char* key = nullptr;
        if (!split_path(path, section, &key))
            return def;
        // The section text lives only until this function returns, and the key lies inside path.
        return conf_get_str(c, section.c_str(), key, def);
    } catch (const std::bad_alloc&) {
        return def;
    }
}

int conf_get_int_path(conf* c, const char* path, int def) noexcept {
    return int_value(conf_get_path(c, path, CONF_NOT_FOUND), def);
}

uint32_t conf_get_size_path(conf* c, const char* path, uint32_t def) noexcept {
    const char* v = conf_get_path(c, path, CONF_NOT_FOUND);
    // Unlike in the int getters, an empty value has no case of its own and goes on to str_to_size.
    if (v == CONF_NOT_FOUND || v == nullptr)
        return def;
    return static_cast<uint32_t>(str_to_size(v));
}

int conf_set_path(conf* c, const char* path, const char* value) noexcept {
    try {
        std::string section;
        const char* key = nullptr;
        if (!split_path(path, section, &key))
            return -1;
        return conf_set_str(c, section.c_str(), key, value);
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

int conf_set_int_path(conf* c, const char* path, int value) noexcept {
    char text[16];
    snprintf(text, sizeof text, "%d", value);
    return conf_set_path(c, path, text);
}

str_vector* conf_get_section_values(conf* c, const char* section) noexcept {
    str_vector* keys = conf_list_keys(c, section);
    if (keys == nullptr)
        return nullptr;
    str_vector* values = str_vector_new(STR_VECTOR_OWN);
    for (uint32_t i = 0; values != nullptr && i < keys->count; ++i) {
        // Named keys are left out. The values come in the order in which conf_list_keys gives the
        // keys; they are not sorted by number.
        if (!all_digits(keys->items[i]))
            continue;
        // A key without a readable value still adds an entry, CONF_ERROR_VAL.
        const char* v = conf_get_str(c, section, keys->items[i], CONF_ERROR_VAL);
        if (str_vector_push_back(values, v != nullptr ? v : CONF_ERROR_VAL) != 0) {
            str_vector_free(values);
            values = nullptr;
        }
    }
    str_vector_free(keys);
    return values;
}

int conf_section_values_add(conf* c, const char* section, const char* value) noexcept {
    if (value == nullptr)
        return -1;
    str_vector* values = conf_get_section_values(c, section);
    if (values == nullptr)
        return -1;
    int rc = 0;
    // A value already in the list returns 0 with nothing written. Otherwise the whole list is
    // renumbered, which closes gaps: with "0"=a and "5"=b listed in that order, adding c writes
    // "0"=a, "1"=b, "2"=c and deletes "5".
    if (str_vector_index(values, value) < 0)
        rc = str_vector_push_back(values, value) == 0 ? values_write(c, section, values) : -1;
    str_vector_free(values);
    return rc;
}

int conf_section_values_del(conf* c, const char* section, const char* value) noexcept {
    if (value == nullptr)
        return -1;
    str_vector* values = conf_get_section_values(c, section);
    if (values == nullptr)
        return -1;
    int rc = 0;
    // The section is rewritten only when the removal reports 0; otherwise it stays untouched and
    // the result is still 0. Removing b from a, b, c writes "0"=a and "1"=c, then deletes "2".
    if (str_vector_remove(values, value) == 0)
        rc = values_write(c, section, values);
    str_vector_free(values);
    return rc;
}

int conf_section_values_clear(conf* c, const char* section) noexcept {
    str_vector* keys = conf_list_keys(c, section);
    if (keys == nullptr)
        return -1;
    int rc = 0;
    for (uint32_t i = 0; i < keys->count; ++i) {
        // Named keys stay, so the section may outlive the clearing. A failed deletion gives -1,
        // but the other keys are still tried.
        if (all_digits(keys->items[i]) && conf_del_key(c, section, keys->items[i]) != 0)
            rc = -1;
    }
    str_vector_free(keys);
    return rc;
}

str_map* conf_get_section_map(conf* c, const char* section) noexcept {
    str_vector* keys = conf_list_keys(c, section);
    if (keys == nullptr)
        return nullptr;
    // The key list is freed before the map is returned, so the map has to hold its own copies.
    str_map* map = str_map_new(STR_MAP_COPY_KEY | 0x20 | 0x40 | STR_MAP_COPY_VALUE);
    for (uint32_t i = 0; map != nullptr && i < keys->count; ++i) {
        const char* v = conf_get_str(c, section, keys->items[i], CONF_ERROR_VAL);
        // One failed add discards the whole map, so a returned map has had each listed key added.
        if (str_map_add(map, keys->items[i], v != nullptr ? v : CONF_ERROR_VAL) != 0) {
            str_map_free(map);
            map = nullptr;
        }
    }
    str_vector_free(keys);
    return map;
}

char* conf_file_get_path(const char* file, const char* path, const char* def, char* buf,
                         size_t size) noexcept {
    // Without room for even the NUL nothing is written, and the file is not opened.
    if (buf == nullptr || size == 0)
        return buf;
    conf* c = conf_load(file);
    const char* v = c != nullptr ? conf_get_path(c, path, def) : def;
    // A value that does not fit comes back empty rather than cut.
    str_safecopy(buf, size, v != nullptr ? v : "");
    // The value may lie in storage of the object, so the object is freed only after the copy.
    conf_free(c);
    return buf;
}

int conf_file_get_int_path(const char* file, const char* path, int def) noexcept {
    conf* c = conf_load(file);
    // A file that cannot be loaded gives def, just like an absent key.
    const int v = c != nullptr ? conf_get_int_path(c, path, def) : def;
    conf_free(c);
    return v;
}

int conf_merge(const char* target, const char* source) noexcept {
    conf* t = conf_load(target);
    conf* s = conf_load(source);
    // The walk follows the target's sections and keys, so the source can change values but not add
    // keys. With a=1, b=2 in the target and a=5, c=9 in the source, the result is a=5, b=2, and c
    // is ignored.
    str_vector* sections = t != nullptr && s != nullptr ? conf_list_sections(t) : nullptr;
    // When either file fails to load, the list stays null and -1 skips the loop, leaving just the
    // common cleanup at the end.
    int rc = sections != nullptr ? 0 : -1;
    int changed = 0;
    for (uint32_t i = 0; rc == 0 && i < sections->count; ++i) {
        const char* sec = sections->items[i];
        str_vector* keys = conf_list_keys(t, sec);
        if (keys == nullptr) {
            rc = -1;
            break;
        }
        for (uint32_t k = 0; rc == 0 && k < keys->count; ++k) {
            // The private default tells a key missing from the source, which is skipped, from one
            // with an empty value, which overwrites the target's.
            const char* from = conf_get_str(s, sec, keys->items[k], kAbsent);
            const char* to = conf_get_str(t, sec, keys->items[k], kAbsent);
            if (from == kAbsent || from == nullptr || (to != nullptr && strcmp(from, to) == 0))
                continue;
            // Only changed values count, so that a merge that changes nothing leaves
            // the target file as it is.
            if (conf_set_str(t, sec, keys->items[k], from) != 0)
                rc = -1;
            else
                ++changed;
        }
        str_vector_free(keys);
    }
    // After an error nothing is saved here: the changes made so far go away with the target
    // object.
    if (rc == 0 && changed > 0)
        rc = conf_save(t);
    str_vector_free(sections);
    conf_free(s);
    conf_free(t);
    return rc;
}
