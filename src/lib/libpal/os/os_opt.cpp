// The OS option table.
#include "libpal/os/os_opt.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libpal/comm/pal_log.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_token.h"
#include "libpal/value/value_type.h"

namespace {

// The search runs until the row whose key is null, so a table without that row would be read past
// its end. When two rows share a key, the first one is found.
os_opt_kv* find_row(os_opt_kv* table, const char* key) noexcept {
    for (os_opt_kv* r = table; r->key != nullptr; ++r) {
        if (strcasecmp(r->key, key) == 0)
            return r;
    }
    return nullptr;
}

// Stores text into a row's variable (a copy for text variables; an earlier text is
// left to its owner).
void store(os_opt_kv* r, const char* text) noexcept {
    if (r->type == VALUE_TYPE_INT)
        *static_cast<int32_t*>(r->var) = str_atoi(text);
    else
        *static_cast<char**>(r->var) = os_strdup(text);
}

}  // namespace

int os_opt_kv_get(os_opt_kv* table, const char* text) noexcept {
    // This word is matched exactly, case included, unlike the keys: "LIST" goes on to the
    // key=value split below.
    if (text != nullptr && strcmp(text, "list") == 0) {
        printf("support the following key settings\n");
        for (const os_opt_kv* r = table; r->key != nullptr; ++r)
            printf("%s\n", r->key);
        fflush(stdout);
        exit(0);
    }
    char key[256];
    char value[256];
    if (text == nullptr ||
        str_get_key_and_val(text, "=", key, sizeof key, value, sizeof value) != 0) {
        PAL_ERR("%s syntax error Example: k=v\n", text != nullptr ? text : "");
        return -1;
    }
    os_opt_kv* r = find_row(table, key);
    if (r == nullptr) {
        PAL_ERR("unsupported key [%s]\n", key);
        return -1;
    }
    // The row owns its pending text, so an earlier one is freed before it is replaced: after "a=1"
    // and then "a=2" only "2" is left for os_opt_kv_apply.
    os_free(r->pending);
    r->pending = safe_strdup(value);
    return 0;
}

// Goes past the pending value: one still waiting in the row stays there, and a later
// os_opt_kv_apply puts it over the value stored here.
int os_opt_kv_set2(os_opt_kv* table, const char* key, const char* value) noexcept {
    os_opt_kv* r = find_row(table, key);
    if (r == nullptr) {
        PAL_DBG("unsupported key=[%s] val=[%s]\n", key, value);
        return -1;
    }
    store(r, value);
    return 0;
}

// Rows without a pending value are skipped, so their variables keep the defaults they had.
void os_opt_kv_apply(os_opt_kv* table) noexcept {
    for (os_opt_kv* r = table; r->key != nullptr; ++r) {
        if (r->pending != nullptr)
            store(r, r->pending);
    }
}

void os_opt_kv_free(os_opt_kv* table) noexcept {
    for (os_opt_kv* r = table; r->key != nullptr; ++r) {
        // The variables are not touched, as store gave them their own copies. The pointer is
        // cleared so that a later apply or get does not use freed text.
        os_free(r->pending);
        r->pending = nullptr;
    }
}
