// The options of a device name: the query getters and map, the query editor with its
// forms, and the path and query appends.
#include "libpal/string/str_url_query.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "libpal/comm/pal_log.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/string/sbuf.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_hide.h"
#include "libpal/string/str_map.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_size.h"
#include "libpal/string/str_token.h"
#include "libpal/string/str_url.h"
#include "libpal/string/str_vector.h"

namespace {

constexpr size_t kNone = static_cast<size_t>(-1);

// Characters a query key may not hold, in the order the refusal shows them.
constexpr char kKeyForbidden[] = ";/\\\"'?:@# &=";

// True for the URL form (text holding "://" or starting with "///"), where "#" starts a
// fragment; in a plain path it is an ordinary character.
bool is_url_form(const char* text) noexcept {
    return strncmp(text, "///", 3) == 0 || strstr(text, "://") != nullptr;
}

// Where the query of a name lies: q is the index of its "?" (kNone without one), end the
// index where it stops (a fragment's "#" in the URL form, else the length).
struct query_span {
    size_t q;
    size_t end;
    size_t len;
};

query_span find_query(const char* url) noexcept {
    query_span s{kNone, 0, strlen(url)};
    s.end = s.len;
    const char* q = strchr(url, '?');
    if (q == nullptr)
        return s;
    s.q = static_cast<size_t>(q - url);
    if (is_url_form(url)) {
        if (const char* hash = strchr(q, '#'); hash != nullptr)
            s.end = static_cast<size_t>(hash - url);
    }
    return s;
}

// The query text of a name or bare query into work; false when it does not fit.
bool query_text(const char* url, char* work) noexcept {
    const query_span s = find_query(url);
    const size_t start = s.q == kNone ? 0 : s.q + 1;
    const size_t n = s.end - start;
    if (n + 1 > URL_TEXT_SIZE)
        return false;
    memcpy(work, url + start, n);
    work[n] = '\0';
    return true;
}

// The refusal line of the editor: the name through the display form and a secret value
// hidden, so that a refused edit does not leak what it carried.
void refuse(const char* url, const char* key, const char* value, int escape, int mode,
            const char* msg) noexcept {
    char shown[URL_TEXT_SIZE];
    url_hide_cipher_fmt(url != nullptr ? url : "", shown);
    const char* val = value == nullptr ? "(null)" : url_is_secret_key(key) ? "_" : value;
    // Long texts are cut so that the reason still fits the log line.
    PAL_ERR("url=[%.2048s] key=[%.256s] val=[%.1024s] escape=[%d] mode=[%s] error: %s\n", shown,
            key != nullptr ? key : "(null)", val, escape, str_kv_mode_name(mode), msg);
}

// Checks the arguments of url_set_query and prepares the value in val. Returns the
// refusal message, or null.
const char* check_edit(const char* key, const char* value, int escape, int mode, char* val,
                       char* msg, size_t msg_size) noexcept {
    if (key == nullptr || value == nullptr)
        return "key or val cannot be null";
    if (key[0] == '\0')
        return "key cannot be empty";
    if (strpbrk(key, kKeyForbidden) != nullptr) {
        snprintf(msg, msg_size, "key cannot contain [%s]", kKeyForbidden);
        return msg;
    }
    if (mode < URL_QUERY_SET_ALWAYS || mode > URL_QUERY_DEL_EXIST)
        return "invalid mode";
    if (escape != 0) {
        if (str_escape_url_args(value, val, URL_TEXT_SIZE) != 0)
            return "val too long";
    } else if (strchr(value, '&') != nullptr) {
        snprintf(msg, msg_size, "escape_val cannot contain [%s]", "&");
        return msg;
    } else if (const size_t n = strnlen(value, URL_TEXT_SIZE); n < URL_TEXT_SIZE) {
        memcpy(val, value, n + 1);
    } else {
        // Refused before any copy: the overflow line of a copy would show the value.
        return "val too long";
    }
    if (val[0] == '\0' && mode != URL_QUERY_DEL_EXIST)
        return "val cannot be empty";
    return nullptr;
}

// Writes the query items of url (span s, non-empty) with the edit applied into out.
int edit_items(sbuf* out, const char* url, const query_span& s, const char* key, const char* val,
               int mode) noexcept {
    char* query = os_strndup(url + s.q + 1, s.end - s.q - 1);
    // Identical items are taken once.
    str_vector* items = str_vector_new(0x40);
    int rc = query != nullptr && items != nullptr ? str_vector_split(query, "&", items) : -1;
    const size_t klen = strlen(key);
    bool matched = false;
    char sep = '?';
    for (uint32_t i = 0; rc == 0 && i < items->count; i++) {
        const char* item = items->items[i];
        const bool match = strncmp(item, key, klen) == 0 && item[klen] == '=';
        matched = matched || match;
        if (match && mode == URL_QUERY_DEL_EXIST)
            continue;
        if (match && mode != URL_QUERY_SET_NOT_EXIST)
            rc = sbuf_printf(out, "%c%s=%s", sep, key, val) < 0 ? -1 : 0;
        else
            rc = sbuf_printf(out, "%c%s", sep, item) < 0 ? -1 : 0;
        sep = '&';
    }
    if (rc == 0 && !matched && (mode == URL_QUERY_SET_ALWAYS || mode == URL_QUERY_SET_NOT_EXIST))
        rc = sbuf_printf(out, "%c%s=%s", sep, key, val) < 0 ? -1 : 0;
    str_vector_free(items);
    os_free(query);
    return rc;
}

// Puts a rebuilt name back into url when it fits; else logs the overflow.
int store_text(char* url, const sbuf* out) noexcept {
    if (out->len + 1 > URL_TEXT_SIZE) {
        char head[32];
        PAL_ERR("need_size=%zu buf_size=%zu head=[%s]\n", out->len + 1, URL_TEXT_SIZE,
                str_hide_head(out->data, head, sizeof head));
        pl_dump_stack();
        return -1;
    }
    memcpy(url, out->data, out->len + 1);
    return 0;
}

// url = url[0, at) + insert + url[at, end): the appends of path and query text.
int insert_text(char* url, size_t at, const char* sep, const char* insert) noexcept {
    sbuf* out = sbuf_new();
    int rc = out != nullptr ? 0 : -1;
    if (rc == 0)
        rc = sbuf_append_len(out, url, at) | sbuf_append(out, sep) | sbuf_append(out, insert) |
             sbuf_append(out, url + at);
    if (rc == 0)
        rc = store_text(url, out);
    sbuf_free(out);
    return rc;
}

}  // namespace

int url_set_query(char* url, const char* key, const char* value, int escape, int mode) noexcept {
    if (!PAL_CHECK(url != nullptr, "url"))
        return -1;
    char val[URL_TEXT_SIZE];
    char msg[128];
    if (const char* why = check_edit(key, value, escape, mode, val, msg, sizeof msg)) {
        refuse(url, key, value, escape, mode, why);
        return -1;
    }
    const query_span s = find_query(url);
    sbuf* out = sbuf_new();
    int rc = out != nullptr ? 0 : -1;
    if (rc == 0 && s.q != kNone && s.q + 1 < s.end) {
        rc = sbuf_append_len(out, url, s.q);
        if (rc == 0)
            rc = edit_items(out, url, s, key, val, mode);
    } else if (rc == 0) {
        // No query, or a lone "?" (which goes): add the item where the query belongs.
        rc = sbuf_append_len(out, url, s.q != kNone ? s.q : s.end);
        if (rc == 0 && (mode == URL_QUERY_SET_ALWAYS || mode == URL_QUERY_SET_NOT_EXIST))
            rc = sbuf_printf(out, "?%s=%s", key, val) < 0 ? -1 : 0;
    }
    if (rc == 0)
        rc = sbuf_append(out, url + s.end);  // the fragment, if any
    const char* why = rc != 0 ? "memory allocation failed" : nullptr;
    if (rc == 0 && out->len + 1 > URL_TEXT_SIZE)
        why = "url too long";
    if (why == nullptr)
        memcpy(url, out->data, out->len + 1);
    sbuf_free(out);
    if (why != nullptr) {
        refuse(url, key, value, escape, mode, why);
        return -1;
    }
    return 0;
}

int url_set_query_esc(char* url, const char* key, const char* value, int mode) noexcept {
    return url_set_query(url, key, value, 1, mode);
}

int url_set_query_str(char* url, const char* key, const char* value) noexcept {
    return url_set_query(url, key, value, 1, URL_QUERY_SET_ALWAYS);
}

int url_set_query_str2(char* url, const char* key, const char* value) noexcept {
    return url_set_query_str(url, key, value);
}

int url_set_query_raw(char* url, const char* key, const char* value) noexcept {
    return url_set_query(url, key, value, 0, URL_QUERY_SET_ALWAYS);
}

int url_set_query_int(char* url, const char* key, int value, int mode) noexcept {
    char text[32];
    snprintf(text, sizeof text, "%d", value);
    return url_set_query(url, key, text, 1, mode);
}

int url_set_query_int2(char* url, const char* key, int value) noexcept {
    return url_set_query_int(url, key, value, URL_QUERY_SET_ALWAYS);
}

int url_set_query_int64_mode(char* url, const char* key, int64_t value, int mode) noexcept {
    char text[64];
    snprintf(text, sizeof text, "%" PRId64, value);
    return url_set_query(url, key, text, 1, mode);
}

int url_set_query_int64(char* url, const char* key, int64_t value) noexcept {
    return url_set_query_int64_mode(url, key, value, URL_QUERY_SET_ALWAYS);
}

namespace {

int set_kv(char* url, const char* kv, int escape) noexcept {
    char key[URL_TEXT_SIZE];
    char value[URL_TEXT_SIZE];
    if (str_get_key_and_val(kv, "=", key, sizeof key, value, sizeof value) != 0)
        return -1;
    return url_set_query(url, key, value, escape, URL_QUERY_SET_ALWAYS);
}

int set_base64(char* url, const char* key, const char* text, int urlsafe) noexcept {
    if (text == nullptr)
        return url_set_query_str(url, key, text);  // refused as a null value
    char encoded[URL_TEXT_SIZE];
    // The terminator goes too, so that the decoded bytes are a complete text.
    if (str_base64_encode_imp(text, strlen(text) + 1, encoded, sizeof encoded, urlsafe) < 0)
        return -1;
    return url_set_query_str(url, key, encoded);
}

}  // namespace

int url_set_query_kv(char* url, const char* kv) noexcept {
    return set_kv(url, kv, 1);
}

int url_set_query_kv_raw(char* url, const char* kv) noexcept {
    return set_kv(url, kv, 0);
}

int url_set_query_base64(char* url, const char* key, const char* text) noexcept {
    return set_base64(url, key, text, 0);
}

int url_set_query_base64_2(char* url, const char* key, const char* text) noexcept {
    return set_base64(url, key, text, 1);
}

int url_del_query(char* url, const char* key) noexcept {
    return url_set_query(url, key, "", 1, URL_QUERY_DEL_EXIST);
}

int url_set_query_flag(char* url, const char* key) noexcept {
    return url_del_query(url, key);
}

int url_append_path(char* url, const char* part) noexcept {
    if (!PAL_CHECK(url != nullptr && part != nullptr, "url && part"))
        return -1;
    // The path ends at the query, and in the URL form also at a fragment.
    size_t at = strcspn(url, "?");
    if (is_url_form(url)) {
        const char* sep = strstr(url, "://");
        const size_t from = sep != nullptr ? static_cast<size_t>(sep - url) + 3 : 3;
        at = from + strcspn(url + from, "?#");
    }
    const bool part_sep = part[0] == '/' || part[0] == '\\';
    const bool url_sep = at > 0 && (url[at - 1] == '/' || url[at - 1] == '\\');
    return insert_text(url, at, at > 0 && !part_sep && !url_sep ? "/" : "", part);
}

int url_append_query(char* url, const char* text) noexcept {
    if (!PAL_CHECK(url != nullptr && text != nullptr, "url && text"))
        return -1;
    const query_span s = find_query(url);
    return insert_text(url, s.end, s.q != kNone ? "&" : "?", text);
}

char* url_get_query_str(const char* url, const char* key, const char* def, char* buf,
                        size_t size) noexcept {
    if (!PAL_CHECK(buf != nullptr && size > 0, "buf && size"))
        return buf;
    const char* fallback = def != nullptr ? def : "";
    char query[URL_TEXT_SIZE];
    char value[URL_TEXT_SIZE];
    if (url == nullptr || key == nullptr || !query_text(url, query) ||
        str_kv_get(query, "&", key, value, sizeof value) != 0) {
        str_safecopy(buf, size, fallback);
        return buf;
    }
    char plain[URL_TEXT_SIZE];
    str_unescape_url_args(value, plain, sizeof plain);
    // A value too long for the caller is not taken as an empty one. Its length is
    // checked before the copy, whose overflow line would show the (maybe secret) value.
    const size_t len = strlen(plain);
    if (len < size) {
        memcpy(buf, plain, len + 1);
    } else {
        PAL_ERR("key=[%.256s] need_size=%zu buf_size=%zu error: value does not fit\n", key, len + 1,
                size);
        str_safecopy(buf, size, fallback);
    }
    return buf;
}

char* url_get_query_dup(const char* url, const char* key, const char* def) noexcept {
    char buf[URL_PART_SIZE];
    return os_strdup(url_get_query_str(url, key, def, buf, sizeof buf));
}

int url_get_query_int(const char* url, const char* key, int def) noexcept {
    char buf[64];
    url_get_query_str(url, key, "", buf, sizeof buf);
    return buf[0] != '\0' ? str_atoi(buf) : def;
}

int64_t url_get_query_int64(const char* url, const char* key, int64_t def) noexcept {
    char buf[64];
    url_get_query_str(url, key, "", buf, sizeof buf);
    return buf[0] != '\0' ? str_atoll(buf) : def;
}

uint64_t url_get_query_size(const char* url, const char* key, uint64_t def) noexcept {
    char buf[64];
    url_get_query_str(url, key, "", buf, sizeof buf);
    return buf[0] != '\0' ? str_to_size(buf) : def;
}

int url_has_query(const char* url, const char* key) noexcept {
    char query[URL_TEXT_SIZE];
    char value[URL_TEXT_SIZE];
    if (url == nullptr || key == nullptr || !query_text(url, query))
        return 0;
    return str_kv_get(query, "&", key, value, sizeof value) == 0 ? 1 : 0;
}

int url_query_has_key(const char* url, const char* key) noexcept {
    if (url == nullptr || strchr(url, '?') == nullptr)
        return 0;
    return url_has_query(url, key);
}

str_map* url_get_query_map(const char* text) noexcept {
    str_url url{};
    char storage[URL_STORAGE_SIZE];
    if (url_parse(&url, storage, text) != 0 || url.query[0] == '\0')
        return nullptr;
    str_map* map = str_map_new(0x101);
    str_vector* items = str_vector_new(0x40);
    if (map == nullptr || items == nullptr || str_vector_split(url.query, "&", items) != 0) {
        str_map_free(map);
        str_vector_free(items);
        return nullptr;
    }
    for (uint32_t i = 0; i < items->count; i++) {
        char key[URL_PART_SIZE];
        char value[URL_TEXT_SIZE];
        char plain[URL_PART_SIZE];
        if (str_get_key_and_val(items->items[i], "=", key, sizeof key, value, sizeof value) != 0 ||
            str_unescape_url_args(value, plain, sizeof plain) != 0) {
            char shown[256];
            PAL_ERR("str_get_key_and_val [%s] failed\n",
                    str_hide_head(items->items[i], shown, sizeof shown));
            break;
        }
        str_map_set(map, key, plain);
    }
    str_vector_free(items);
    return map;
}
