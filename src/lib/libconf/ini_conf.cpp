// The ini back end: opens files and texts into a key store and passes the
// configuration object's operations to it; ends in its conf_ops table.
#include "libconf/ini_conf.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "libconf/conf_log.h"
#include "libconf/ini_file.h"
#include "libconf/ini_text.h"
#include "libconf/iniparser.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/string/str_glob.h"

namespace {

// Handles made here pair a key store with the path it came from, and own both. The parser fills
// the store, the operations join section and key into one store key and work on it in memory, and
// a save renders the whole store and replaces the file. A handle opened from text has no path, so
// saving it fails. Joining keys can throw std::bad_alloc, which each operation that does so turns
// into its own failure result. The byte order mark below starts every saved text.
constexpr char kBom[] = "\xEF\xBB\xBF";

ini_conf* as_ini(void* h) noexcept {
    return static_cast<ini_conf*>(h);
}

// "section\tkey" as the store keeps it.
std::string store_key(const char* section, const char* key) {
    std::string k(section);
    k += '\t';
    k += key;
    return k;
}

// Takes over d whatever the outcome: when the handle or the path copy cannot be allocated, d is
// deleted here. That lets the openers pass the parser's result straight in, null included.
ini_conf* ini_conf_wrap(dictionary* d, const char* path) noexcept {
    if (d == nullptr)
        return nullptr;
    auto* h = static_cast<ini_conf*>(os_zalloc(sizeof(ini_conf)));
    if (h != nullptr && path != nullptr && (h->path = os_strdup(path)) == nullptr) {
        os_free(h);
        h = nullptr;
    }
    if (h == nullptr) {
        dictionary_del(d);
        return nullptr;
    }
    h->dict = d;
    return h;
}

int ini_conf_match(const char* path) {
    return path != nullptr && str_glob_list_match2(path, "*.ini|*.vzi|*.inf|*.cfg|*.dat") ? 0 : 1;
}

void* ini_conf_open(const char* path, int create) {
    if (path == nullptr)
        return nullptr;
    // A readable file is never created anew, even with create set; creation is tried only after
    // the readability check fails.
    if (ini_file_readable(path) != 0 && (create == 0 || ini_file_create(path) != 0))
        return nullptr;
    return ini_conf_wrap(iniparser_load(path), path);
}

void* ini_conf_open_str(const char* text, int type) {
    if (type != CONF_TYPE_INI)
        return nullptr;
    return ini_conf_wrap(iniparser_load_str(text), nullptr);
}

void ini_conf_free(void* h) {
    ini_conf* ini = as_ini(h);
    if (ini == nullptr)
        return;
    os_free(ini->path);
    dictionary_del(ini->dict);
    os_free(ini);
}

const char* ini_conf_get(void* h, const char* section, const char* key, const char* def) {
    if (section == nullptr || key == nullptr)
        return def;
    try {
        return iniparser_getstring(as_ini(h)->dict, store_key(section, key).c_str(), def);
    } catch (const std::bad_alloc&) {
        // Running out of memory reads the same as a missing key: the caller gets def.
        return def;
    }
}

int ini_conf_set(void* h, const char* section, const char* key, const char* value) {
    if (section == nullptr || key == nullptr || value == nullptr)
        return -1;
    dictionary* d = as_ini(h)->dict;
    try {
        // Keys outside sections (empty section name) have no section entry.
        const bool add_section = section[0] != '\0' && !iniparser_find_entry(d, section);
        if (add_section && iniparser_set(d, section, nullptr) != 0)
            return -1;
        if (iniparser_set(d, store_key(section, key).c_str(), value) == 0)
            return 0;
        // Takes back only a section entry added by this call, so a value that could not be set
        // leaves no empty section behind; one that existed before stays.
        if (add_section)
            iniparser_unset(d, section);
        return -1;
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

str_vector* ini_conf_list_sections(void* h) {
    const dictionary* d = as_ini(h)->dict;
    str_vector* list = str_vector_new(STR_VECTOR_OWN);
    const int n = iniparser_getnsec(d);
    // The null test covers both a list that could not be made and one dropped after a failed
    // append.
    for (int i = 0; list != nullptr && i < n; ++i) {
        if (str_vector_push_back(list, iniparser_getsecname(d, i)) != 0) {
            str_vector_free(list);
            list = nullptr;
        }
    }
    return list;
}

str_vector* ini_conf_list_keys(void* h, const char* section) {
    const dictionary* d = as_ini(h)->dict;
    str_vector* list = str_vector_new(STR_VECTOR_OWN);
    if (list == nullptr || section == nullptr)
        return list;
    const size_t len = strlen(section);
    for (int i = 0; i < d->size; ++i) {
        const char* k = d->key[i];
        // The character after the prefix decides: for "net", "net\tport" passes and is listed as
        // "port", while "network\tport" has 'w' there and the section entry "net" has its end.
        if (k == nullptr || strncmp(k, section, len) != 0 || k[len] != '\t')
            continue;
        if (str_vector_push_back(list, k + len + 1) != 0) {
            str_vector_free(list);
            return nullptr;
        }
    }
    return list;
}

int ini_conf_del_section(void* h, const char* section) {
    return iniparser_del_sec(as_ini(h)->dict, section);
}

int ini_conf_del_key(void* h, const char* section, const char* key) {
    if (section == nullptr || key == nullptr)
        return -1;
    try {
        return iniparser_unset(as_ini(h)->dict, store_key(section, key).c_str());
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

int ini_conf_rename_section(void* h, const char* old, const char* nsec) {
    dictionary* d = as_ini(h)->dict;
    if (old == nullptr || nsec == nullptr)
        return -1;
    try {
        std::string scratch;
        // Rendering the new name as a section line tests it; the text is thrown away. This comes
        // before the lookup, so a bad new name gives -1 even when the old section is missing.
        if (ini_section_line(nsec, scratch) != 0) {
            CONF_LOG(LOG2_ERR, "nsec=%s invalid section name\n", nsec);
            return -1;
        }
    } catch (const std::bad_alloc&) {
        return -1;
    }
    // A name with a TAB could match a key entry such as "net\tport", and an empty one the keys
    // outside sections, so neither counts as a section.
    if (old[0] == '\0' || strchr(old, '\t') != nullptr || !iniparser_find_entry(d, old))
        return -2;
    return iniparser_secrename(d, old, nsec);
}

int ini_conf_dump(void* h) {
    const int rc = iniparser_dump_ini(as_ini(h)->dict, stdout);
    fflush(stdout);
    return rc;
}

}  // namespace

// Swaps the key text inside its slot, so the entry keeps its value, its place in the file order
// and the comment lines before it.
int ini_conf_rename_key(void* h, const char* section, const char* old, const char* nkey) noexcept {
    if (h == nullptr || section == nullptr || old == nullptr || nkey == nullptr)
        return -1;
    dictionary* d = as_ini(h)->dict;
    try {
        const int at = dictionary_find(d, store_key(section, old).c_str());
        if (at < 0)
            return -2;
        const std::string new_key = store_key(section, nkey);
        // Renaming a key to its present name also ends here, as the lookup finds the entry itself.
        if (dictionary_find(d, new_key.c_str()) >= 0) {
            CONF_LOG(LOG2_ERR, "nkey=%s exist error\n", nkey);
            return -1;
        }
        // The new name must be written and read back with the value it keeps.
        std::string scratch;
        const char* value = d->val[at] != nullptr ? d->val[at] : "";
        // Both layouts are tried, plain and indented with spaces around the sign. A null value is
        // tested as empty text.
        if (ini_entry_line("", nkey, "=", value, scratch) != 0 ||
            ini_entry_line("\t", nkey, " = ", value, scratch) != 0) {
            CONF_LOG(LOG2_ERR, "nkey=%s invalid key name\n", nkey);
            return -1;
        }
        // The copy is made before the old key is freed, so a failed allocation leaves the entry
        // whole.
        char* copy = os_strdup(new_key.c_str());
        if (copy == nullptr)
            return -1;
        os_free(d->key[at]);
        d->key[at] = copy;
        // Lookups compare the hash before the text; with the old hash the renamed key would not be
        // found.
        d->hash[at] = dictionary_hash(copy);
        return 0;
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

int ini_conf_save(void* h) noexcept {
    const ini_conf* ini = as_ini(h);
    if (ini == nullptr || ini->path == nullptr)
        return -1;
    try {
        std::string text(kBom);
        // The full text is built before the file is touched, so an entry that cannot be rendered
        // leaves the file as it was.
        if (ini_render_text(ini->dict, text) != 0) {
            CONF_LOG(LOG2_ERR, "[%s] has an entry that cannot be written\n", ini->path);
            return -1;
        }
        return ini_file_replace(ini->path, text);
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

// Fills every slot, so no operation is reported as not supported for this back end. The
// designators must follow the member order of conf_ops.
const conf_ops ini_conf_ops = {
    .type = CONF_TYPE_INI,
    .match = ini_conf_match,
    .open = ini_conf_open,
    .open_str = ini_conf_open_str,
    .free = ini_conf_free,
    .get = ini_conf_get,
    .set = ini_conf_set,
    .list_sections = ini_conf_list_sections,
    .list_keys = ini_conf_list_keys,
    .del_section = ini_conf_del_section,
    .del_key = ini_conf_del_key,
    .rename_section = ini_conf_rename_section,
    .rename_key = ini_conf_rename_key,
    .dump = ini_conf_dump,
    .save = ini_conf_save,
};
