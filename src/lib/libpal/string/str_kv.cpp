// Key-value texts and separated values: the typed scanners and printer, the key
// lookups and their unquoting forms, the key-list rebuild and the query append.
#include "libpal/string/str_kv.h"

#include <cinttypes>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "libpal/comm/pal_log.h"
#include "libpal/comm/verr.h"
#include "libpal/env/val_name.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/string/sbuf.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_escape2.h"
#include "libpal/string/str_hide.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"
#include "libpal/string/str_vector.h"
#include "libpal/string/str_wtool.h"

namespace {

// Names of the update modes; row i holds mode i for the direct lookup.
constexpr val_name kModeNames[] = {
    {0, nullptr},
    {URL_QUERY_SET_ALWAYS, "set_always"},
    {URL_QUERY_SET_NOT_EXIST, "set_not_exist"},
    {URL_QUERY_SET_EXIST, "set_exist"},
    {URL_QUERY_DEL_EXIST, "del_exist"},
};
static_assert(URL_QUERY_SET_ALWAYS == 1 && URL_QUERY_SET_NOT_EXIST == 2 &&
              URL_QUERY_SET_EXIST == 3 && URL_QUERY_DEL_EXIST == 4);

// True when need bytes fit in size; else logs the overflow as the strict copies do.
bool fits(size_t need, size_t size, const char* head) noexcept {
    if (need <= size)
        return true;
    char shown[32];
    PAL_ERR("need_size=%zu buf_size=%zu head=[%s]\n", need, size,
            str_hide_head(head, shown, sizeof shown));
    pl_dump_stack();
    return false;
}

// Copies a built text into buf when it fits; buf stays as it was otherwise.
int commit(char* buf, size_t size, const char* text, size_t len) noexcept {
    if (!fits(len + 1, size, text))
        return -1;
    memcpy(buf, text, len + 1);
    return 0;
}

enum class scan_kind { u64, x64, u32, x32, i32, str, estr };

// The type names of the separated-value operations.
struct type_row {
    const char* name;
    scan_kind kind;
    int size;          // required destination size with lengths; 0: any
    const char* expr;  // the check's text when the size is wrong
};
constexpr type_row kTypes[] = {
    {"u64", scan_kind::u64, 8, "vlen==sizeof(uint64_t)"},  // unsigned decimal
    {"x64", scan_kind::x64, 8, "vlen==sizeof(uint64_t)"},  // unsigned hex
    {"u32", scan_kind::u32, 4, "vlen==sizeof(uint32_t)"},  // unsigned decimal
    {"x32", scan_kind::x32, 4, "vlen==sizeof(uint32_t)"},  // unsigned hex
    {"int", scan_kind::i32, 4, "vlen==sizeof(int)"},       // signed decimal
    {"str", scan_kind::str, 0, nullptr},                   // text
    {"estr", scan_kind::estr, 0, nullptr},                 // escaped text (scanning only)
};

const type_row* find_type(const char* name) noexcept {
    for (const type_row& row : kTypes) {
        if (strcmp(row.name, name) == 0)
            return &row;
    }
    return nullptr;
}

int invalid_type(const char* name) noexcept {
    PAL_ERR("invalid param [%s]", name);
    os_verr_set(VERR_PARAM);
    return -1;
}

enum class text_mode { copy, inplace, dequote };

// Stores one text value as the mode says.
void store_text(char** dst, char* item, scan_kind kind, text_mode mode) noexcept {
    if (mode == text_mode::inplace) {
        *dst = kind == scan_kind::str ? item : str_unescape_cstr_inplace(item, nullptr);
    } else if (kind == scan_kind::estr) {
        *dst = str_unescape_dup(item, nullptr);
    } else if (mode == text_mode::dequote) {
        char* s = str_unescape_dequote_dup(item);
        *dst = s != nullptr ? s : os_strdup("");
    } else {
        *dst = os_strdup(item);
    }
}

// Stores the split values by the type list; see str_scanf_sep_val.
int scan_values(str_vector& values, int with_len, const char* types, va_list args,
                text_mode mode) noexcept {
    str_vector names{};
    if (str_vector_split(types, "|", &names) != 0)
        return -1;
    const uint32_t n = values.count < names.count ? values.count : names.count;
    int result = static_cast<int>(n);
    for (uint32_t i = 0; i < n; i++) {
        void* dst = va_arg(args, void*);
        const int vlen = with_len != 0 ? va_arg(args, int) : 0;
        if (dst == nullptr) {
            os_verr_set(VERR_PARAM);
            result = -1;
            break;
        }
        const type_row* row = find_type(names.items[i]);
        if (row == nullptr) {
            result = invalid_type(names.items[i]);
            break;
        }
        if (with_len != 0 && row->size != 0 && !PAL_CHECK(vlen == row->size, row->expr)) {
            result = -1;
            break;
        }
        char* item = values.items[i];
        switch (row->kind) {
            case scan_kind::u64:
                *static_cast<uint64_t*>(dst) = str_ato64u(item);
                break;
            case scan_kind::x64:
                *static_cast<uint64_t*>(dst) = str_ato64x(item);
                break;
            case scan_kind::u32:
                *static_cast<uint32_t*>(dst) = str_ato32u(item);
                break;
            case scan_kind::x32:
                *static_cast<uint32_t*>(dst) = str_ato32x(item);
                break;
            case scan_kind::i32:
                *static_cast<int*>(dst) = str_atoi(item);
                break;
            case scan_kind::str:
            case scan_kind::estr:
                store_text(static_cast<char**>(dst), item, row->kind, mode);
                break;
        }
    }
    str_vector_destroy(&names);
    return result;
}

// Appends the next argument as kind says, followed by sep.
int print_value(sbuf* out, scan_kind kind, const char* sep, va_list& args) noexcept {
    switch (kind) {
        case scan_kind::u64:
            return sbuf_printf(out, "%" PRIu64 "%s", va_arg(args, uint64_t), sep);
        case scan_kind::x64:
            return sbuf_printf(out, "%" PRIx64 "%s", va_arg(args, uint64_t), sep);
        case scan_kind::u32:
            return sbuf_printf(out, "%u%s", va_arg(args, uint32_t), sep);
        case scan_kind::x32:
            return sbuf_printf(out, "%x%s", va_arg(args, uint32_t), sep);
        case scan_kind::i32:
            return sbuf_printf(out, "%d%s", va_arg(args, int), sep);
        case scan_kind::str: {
            const char* text = va_arg(args, const char*);
            return sbuf_printf(out, "%s%s", text != nullptr ? text : "", sep);
        }
        case scan_kind::estr:
            break;
    }
    return -1;
}

}  // namespace

const char* str_kv_mode_name(int mode) noexcept {
    return val2name(mode, kModeNames, sizeof kModeNames / sizeof kModeNames[0]);
}

int str_scanf_sep_val(const char* text, const char* seps, int with_len, const char* types,
                      ...) noexcept {
    if (!PAL_CHECK(text != nullptr && seps != nullptr && types != nullptr, "str && sep && types"))
        return -1;
    str_vector values{};
    int rc = -1;
    if (str_vector_split(text, seps, &values) == 0) {
        va_list args;
        va_start(args, types);
        rc = scan_values(values, with_len, types, args, text_mode::copy);
        va_end(args);
    }
    str_vector_destroy(&values);
    return rc;
}

int str_scanf_sep_val_inplace(char* text, const char* seps, int with_len, const char* types,
                              ...) noexcept {
    if (!PAL_CHECK(text != nullptr && seps != nullptr && types != nullptr, "str && sep && types"))
        return -1;
    str_vector values{};
    int rc = -1;
    if (str_vector_split_in_place(text, seps, &values) == 0) {
        va_list args;
        va_start(args, types);
        rc = scan_values(values, with_len, types, args, text_mode::inplace);
        va_end(args);
    }
    str_vector_destroy(&values);
    return rc;
}

int str_scanf_sep_val_esc(const char* text, const char* seps, int with_len, const char* types,
                          ...) noexcept {
    if (!PAL_CHECK(text != nullptr && seps != nullptr && types != nullptr, "str && sep && types"))
        return -1;
    str_vector values{};
    int rc = -1;
    if (str_split_esape(text, seps, "\"", &values) == 0) {
        va_list args;
        va_start(args, types);
        rc = scan_values(values, with_len, types, args, text_mode::dequote);
        va_end(args);
    }
    str_vector_destroy(&values);
    return rc;
}

int str_sprintf_sep_val_imp(char* buf, size_t size, const char* sep, const char* types,
                            va_list args) noexcept {
    if (!PAL_CHECK(buf != nullptr && sep != nullptr && types != nullptr, "buf && sep && types"))
        return -1;
    str_vector names{};
    sbuf* out = sbuf_new();
    int count = -1;
    // A local copy: a va_list parameter cannot be handed on by reference.
    va_list ap;
    va_copy(ap, args);
    if (out != nullptr && str_vector_split(types, "|", &names) == 0) {
        bool ok = true;
        for (uint32_t i = 0; i < names.count && ok; i++) {
            const type_row* row = find_type(names.items[i]);
            if (row == nullptr || row->kind == scan_kind::estr) {
                invalid_type(names.items[i]);
                ok = false;
                break;
            }
            ok = print_value(out, row->kind, sep, ap) >= 0;
        }
        if (ok) {
            str_del_suffix(out->data, sep);
            if (commit(buf, size, out->data, strlen(out->data)) == 0)
                count = static_cast<int>(names.count);
        }
    }
    va_end(ap);
    str_vector_destroy(&names);
    sbuf_free(out);
    return count;
}

int str_sprintf_sep_val(char* buf, size_t size, const char* sep, const char* types, ...) noexcept {
    va_list args;
    va_start(args, types);
    const int rc = str_sprintf_sep_val_imp(buf, size, sep, types, args);
    va_end(args);
    return rc;
}

namespace {

// Walks the entries of text; visit(key, value) returns true to stop with success.
// Returns 0 when visit stopped the walk, else -1. Keys and values are trimmed.
template <typename Visit>
int walk_entries(const char* text, const char* seps, int kv_sep, bool skip_bare,
                 Visit visit) noexcept {
    if (!PAL_CHECK(text != nullptr && seps != nullptr, "str && sep"))
        return -1;
    char work[STR_KV_WORK_SIZE];
    for (const char* p = text; *p != '\0';) {
        const char* end = str_ctok(p, seps, work, static_cast<int>(sizeof work));
        if (end == nullptr)
            return -1;
        p = *end != '\0' ? end + 1 : end;
        if (work[0] == '\0')
            continue;
        char* eq = strchr(work, kv_sep);
        if (eq == nullptr) {
            if (skip_bare)
                continue;
            return -1;
        }
        *eq = '\0';
        if (visit(str_trim(work), str_trim(eq + 1)))
            return 0;
    }
    return -1;
}

}  // namespace

int str_kv_find(const char* text, const char* seps, int kv_sep, const char* key, char* buf,
                size_t size) noexcept {
    if (!PAL_CHECK(key != nullptr && buf != nullptr && size > 0, "key && buf"))
        return -1;
    int rc = -1;
    const int found = walk_entries(text, seps, kv_sep, false, [&](char* k, char* v) {
        if (strcmp(k, key) != 0)
            return false;
        rc = str_safecopy(buf, size, v) == 0 ? 0 : -1;
        return true;
    });
    return found == 0 ? rc : -1;
}

int str_kv_find_key(const char* text, const char* seps, int kv_sep, const char* value, char* buf,
                    size_t size) noexcept {
    if (!PAL_CHECK(value != nullptr && buf != nullptr && size > 0, "val && buf"))
        return -1;
    int rc = -1;
    const int found = walk_entries(text, seps, kv_sep, true, [&](char* k, char* v) {
        if (strcmp(v, value) != 0)
            return false;
        rc = str_safecopy(buf, size, k) == 0 ? 0 : -1;
        return true;
    });
    return found == 0 ? rc : -1;
}

int str_kv_get(const char* text, const char* seps, const char* key, char* buf,
               size_t size) noexcept {
    return str_kv_find(text, seps, '=', key, buf, size);
}

int str_kv_get_line(const char* text, const char* key, char* buf, size_t size) noexcept {
    return str_kv_get(text, "\r\n", key, buf, size);
}

int str_kv_find_unquote(const char* text, const char* seps, int kv_sep, const char* key, char* buf,
                        size_t size) noexcept {
    if (str_kv_find(text, seps, kv_sep, key, buf, size) != 0)
        return -1;
    const size_t len = strlen(buf);
    if (len >= 2) {
        const char first = buf[0];
        const char last = buf[len - 1];
        if ((first == '\'' && last == '\'') || (first == '"' && last == '"') ||
            (first == '[' && last == ']'))
            str_del_head_tail(buf);
    }
    return 0;
}

int str_kv_get_unquote(const char* text, const char* key, char* buf, size_t size) noexcept {
    return str_kv_find_unquote(text, "\n", '=', key, buf, size);
}

int str_kv_get_bracket(const char* text, const char* key, char* buf, size_t size) noexcept {
    if (!PAL_CHECK(buf != nullptr, "buf"))
        return -1;
    char work[STR_KV_WORK_SIZE];
    if (str_kv_get(text, "\n", key, work, sizeof work) != 0)
        return -1;
    const char* open = strchr(work, '[');
    const char* close = open != nullptr ? strrchr(open, ']') : nullptr;
    if (close == nullptr || size < static_cast<size_t>(close - open))
        return -1;
    const size_t n = static_cast<size_t>(close - open) - 1;
    memcpy(buf, open + 1, n);
    buf[n] = '\0';
    return 0;
}

int url_get_query_unescaped(const char* query, const char* key, char* buf, size_t size) noexcept {
    char work[STR_KV_WORK_SIZE];
    if (str_kv_get(query, "&", key, work, sizeof work) != 0)
        return -1;
    return str_unescape_url_args(work, buf, size);
}

int str_kv_set(char* buf, size_t size, const char* sep, int mode, const char* key,
               const char* value) noexcept {
    if (!PAL_CHECK(buf != nullptr && sep != nullptr && key != nullptr && value != nullptr,
                   "buf && sep && key && val"))
        return -1;
    if (mode < URL_QUERY_SET_ALWAYS || mode > URL_QUERY_DEL_EXIST) {
        PAL_ERR("mode=[%s] error: invalid mode", str_kv_mode_name(mode));
        return -1;
    }
    str_vector items{};
    str_vector_init(&items, 0x20);
    sbuf* out = sbuf_new();
    int rc = -1;
    if (out != nullptr && str_vector_split(buf, sep, &items) == 0) {
        const size_t klen = strlen(key);
        const bool replace = mode == URL_QUERY_SET_ALWAYS || mode == URL_QUERY_SET_EXIST;
        bool seen = false;
        rc = 0;
        for (uint32_t i = 0; i < items.count && rc == 0; i++) {
            const char* item = items.items[i];
            const bool of_key = strncmp(item, key, klen) == 0 && item[klen] == '=';
            seen = seen || of_key;
            if (of_key && mode == URL_QUERY_DEL_EXIST)
                continue;
            if (of_key && replace)
                rc = sbuf_printf(out, "%s=%s%s", key, value, sep) < 0 ? -1 : 0;
            else
                rc = sbuf_printf(out, "%s%s", item, sep) < 0 ? -1 : 0;
        }
        if (rc == 0 && !seen && (mode == URL_QUERY_SET_ALWAYS || mode == URL_QUERY_SET_NOT_EXIST))
            rc = sbuf_printf(out, "%s=%s%s", key, value, sep) < 0 ? -1 : 0;
        if (rc == 0) {
            str_del_suffix(out->data, sep);
            rc = commit(buf, size, out->data, strlen(out->data));
        }
    }
    str_vector_destroy(&items);
    sbuf_free(out);
    return rc;
}

char* url_query_append(char* buf, size_t size, const char* key, const char* value) noexcept {
    if (!PAL_CHECK(buf != nullptr && key != nullptr && value != nullptr, "buf && key && val"))
        return buf;
    char escaped[STR_KV_WORK_SIZE];
    if (str_escape_url_args(value, escaped, sizeof escaped) != 0)
        return buf;
    const size_t len = strlen(buf);
    const size_t need = len + (len > 0 ? 1 : 0) + strlen(key) + 1 + strlen(escaped) + 1;
    if (!fits(need, size, buf))
        return buf;
    if (len > 0)
        str_safecat(buf, size, "&");
    strcat_printf(buf, size, "%s=%s", key, escaped);
    return buf;
}
