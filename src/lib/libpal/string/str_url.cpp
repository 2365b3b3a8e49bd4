// Device names: the parser and its bounded storage, part getters and classes, URL
// rebuilding, query reading and editing, the secret-hiding display forms, memory
// device names, and the prefix and suffix tests.
#include "libpal/string/str_url.h"

#include <strings.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "libpal/comm/pal_log.h"
#include "libpal/memory/mem_name.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/string/str_hide.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_quote.h"
#include "libpal/string/str_replace.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"
#include "libpal/string/str_wtool.h"

namespace {

// Blank and the characters tab to carriage return.
bool is_space(char c) noexcept {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Hands out the parts of a parse from the caller's storage, never past its end.
class storage_writer {
public:
    // base must point to URL_STORAGE_SIZE bytes that outlive the record, because the parts are
    // pointers into them.
    explicit storage_writer(char* base) noexcept : base_(base) {}
    // Parts lie one behind the other, each with its own terminator: "http" takes bytes 0 to 4 and
    // the next part starts at 5.
    char* put(const char* text, size_t n) noexcept {
        // A part that does not fit leaves pos_ alone, so a later, shorter one may still be stored.
        // full_ stays set, and url_parser_imp() rejects the whole parse by it.
        if (pos_ + n + 1 > URL_STORAGE_SIZE) {
            full_ = true;
            return base_;  // storage[0]: a terminator until something fits there
        }
        char* at = base_ + pos_;
        memcpy(at, text, n);
        at[n] = '\0';
        pos_ += n + 1;
        return at;
    }
    char* put(const char* text) noexcept {
        return put(text, strlen(text));
    }
    bool full() const noexcept {
        return full_;
    }

private:
    char* base_;
    size_t pos_ = 0;
    bool full_ = false;
};

// Every part the empty text at storage[0] (a failed parse leaves a readable record).
void set_empty(str_url* url) noexcept {
    // storage must already be set. When parse_endpoint() refuses a port, path, query and hash have
    // not been filled by that parse, so they get their readable text here.
    url->storage[0] = '\0';
    url->protocol = url->user = url->passwd = url->host = url->storage;
    url->path = url->query = url->hash = url->storage;
    url->port = 0;
}

// User and password: the first "@" before the query. A query value may hold "@" (an
// address, a user name) without turning what precedes it into credentials.
const char* parse_credentials(str_url* url, const char* rest, storage_writer& w) noexcept {
    // Without a "?" the limit is the whole length. In "host/x?mail=a@b" it is 6, so the "@" of the
    // query is not found and no credentials are read.
    const size_t limit = strcspn(rest, "?");
    const auto* at = static_cast<const char*>(memchr(rest, '@', limit));
    if (at == nullptr) {
        url->user = w.put("");
        url->passwd = w.put("");
        return rest;
    }
    // The search ends at the "@", so the colon of a port is not taken for the separator. The first
    // colon splits: "u:a:b@h" gives the user "u" and the password "a:b".
    const auto* colon = static_cast<const char*>(memchr(rest, ':', static_cast<size_t>(at - rest)));
    if (colon != nullptr) {
        url->user = w.put(rest, static_cast<size_t>(colon - rest));
        url->passwd = w.put(colon + 1, static_cast<size_t>(at - colon - 1));
    } else {
        url->user = w.put(rest, static_cast<size_t>(at - rest));
        url->passwd = w.put("");
    }
    return at + 1;
}

// Host (bracketed for IPv6) and port. nullptr, logged, for a port above 65535: kept in
// 16 bits it would name another port, and the device would connect there.
const char* parse_endpoint(str_url* url, const char* rest, storage_writer& w) noexcept {
    if (*rest == '[') {
        // Without its "]" the address ends where a path, query or fragment starts, so
        // that it does not swallow them.
        const size_t n = strcspn(rest + 1, "]/?#");
        // For "[::1]:8080/x" n is 3, the host is stored as "::1" without brackets, and rest moves
        // past the "]" to the colon of the port.
        url->host = w.put(rest + 1, n);
        rest += 1 + n;
        if (*rest == ']')
            rest++;
    } else {
        // Whatever character ends the host stays in rest: a colon leads to the port below,
        // anything else goes to parse_tail().
        const size_t n = strcspn(rest, " \t\n\v\f\r\\&/:?");
        url->host = w.put(rest, n);
        rest += n;
    }
    // 0 stands for "no port given": url_build() then writes none and url_get_port() falls back to
    // the default of the scheme. A colon without digits also ends up as 0.
    url->port = 0;
    if (*rest == ':') {
        rest++;
        // At most 12 digits; what follows them is left for the path.
        size_t n = 0;
        uint64_t value = 0;
        // Twelve digits give at most 999999999999, which fits 64 bits, so value cannot wrap before
        // it is compared with the limit.
        while (n < 12 && rest[n] >= '0' && rest[n] <= '9') {
            value = value * 10 + static_cast<uint64_t>(rest[n] - '0');
            n++;
        }
        if (value > UINT16_MAX) {
            PAL_ERR("port=[%.*s] error: port out of range 0..65535\n", static_cast<int>(n), rest);
            // The null return is the signal for url_parser_imp() to empty the record and fail.
            return nullptr;
        }
        url->port = static_cast<uint16_t>(value);
        rest += n;
    }
    return rest;
}

const char* skip_query_lead(const char* rest) noexcept {
    while (*rest == '?' || is_space(*rest))
        rest++;
    return rest;
}

// Path, query and fragment of the URL form.
void parse_tail(str_url* url, const char* rest, storage_writer& w) noexcept {
    // A blank ends the host in parse_endpoint(), so blanks can stand in front of the path.
    while (is_space(*rest))
        rest++;
    const size_t n = strcspn(rest, "?#");
    url->path = n > 0 ? w.put(rest, n) : w.put("/");
    rest += n;
    // Null marks a part as not found yet; the two tests at the end turn what is still null into an
    // empty text.
    url->query = nullptr;
    url->hash = nullptr;
    if (*rest == '?') {
        rest = skip_query_lead(rest);
        // "/p?a=1#f" gives the query "a=1" and the hash "f". The hash runs to the end, with any
        // further "?" or "#" in it.
        const size_t q = strcspn(rest, "#");
        url->query = w.put(rest, q);
        if (rest[q] == '#')
            url->hash = w.put(rest + q + 1);
    } else if (*rest == '#') {
        // A fragment right after the path runs to a later "?", whose query then runs
        // to the end: nothing of the name is dropped.
        rest++;
        // "/p#f?a=1" gives the hash "f" and the query "a=1".
        const size_t h = strcspn(rest, "?");
        url->hash = w.put(rest, h);
        if (rest[h] == '?')
            url->query = w.put(skip_query_lead(rest + h));
    }
    if (url->query == nullptr)
        url->query = w.put("");
    if (url->hash == nullptr)
        url->hash = w.put("");
}

// A parse into a record and storage of its own, for the getters.
struct parsed_url {
    // The pointers in url lead into the storage member of the same object, so a parsed_url must
    // not be copied: the copy would point into the original.
    str_url url{};
    char storage[URL_STORAGE_SIZE];
    int rc;
    explicit parsed_url(const char* text) noexcept {
        // A null text needs no test in the getters: url_parse() returns -1 for it and ok() is
        // false.
        rc = url_parse(&url, storage, text);
    }
    bool ok() const noexcept {
        return rc == 0;
    }
};

}  // namespace

// Expects url->storage to point to URL_STORAGE_SIZE bytes; url_parse() sets that up. The text is
// cleaned, its scheme is split off, and each helper then returns the place where the next one
// continues.
int url_parser_imp(str_url* url, const char* text) noexcept {
    if (!PAL_CHECK(url != nullptr && url->storage != nullptr, "p"))
        return -1;
    // Cleaning edits in place, so it works on a copy and the caller's text stays as it was. No
    // part points into this buffer, since put() copies each one to the storage.
    char work[URL_TEXT_SIZE];
    // The length is checked before the copy: a name may carry a password, and the
    // overflow line of a copy would show its start.
    const size_t len = text != nullptr ? strnlen(text, sizeof work) : 0;
    // strnlen() stops at sizeof work, so that value means "at least this long"; hence the ">=" in
    // the log line.
    if (text == nullptr || len >= sizeof work) {
        if (text != nullptr)
            PAL_ERR("len>=%zu error: device name longer than %zu bytes\n", len, sizeof work - 1);
        set_empty(url);
        return -1;
    }
    memcpy(work, text, len + 1);
    // Must come before the scheme tests, so that a name written with backslashes matches "///" and
    // "://" as well.
    url_clean(work);
    storage_writer w(url->storage);
    const char* rest = work;
    // "///cam/x" becomes the protocol "name", the host "cam" and the path "/x". Being tested
    // first, this form wins even if "://" follows later in the text.
    if (strncmp(work, "///", 3) == 0) {
        url->protocol = w.put("name");
        rest = work + 3;
    } else if (const char* sep = strstr(work, "://"); sep != nullptr) {
        url->protocol = w.put(work, static_cast<size_t>(sep - work));
        rest = sep + 3;
    } else {
        // Without a scheme the text is a file name and is split at the first "?" alone:
        // "C:/v.mp4?a=1" gives the path "C:/v.mp4" and the query "a=1". An "@" or "#" before the
        // "?" stays in the path.
        url->protocol = w.put("file");
        const char* q = strchr(rest, '?');
        url->user = w.put("");
        url->passwd = w.put("");
        url->host = w.put("");
        url->port = 0;
        url->path = w.put(rest, q != nullptr ? static_cast<size_t>(q - rest) : strlen(rest));
        url->query = w.put(q != nullptr ? q + 1 : "");
        url->hash = w.put("");
        // The record is complete; null skips the steps for credentials, endpoint and tail.
        rest = nullptr;
    }
    if (rest != nullptr) {
        rest = parse_credentials(url, rest, w);
        rest = parse_endpoint(url, rest, w);
        if (rest == nullptr) {
            set_empty(url);
            return -1;
        }
        parse_tail(url, rest, w);
    }
    // One test at the end is enough, because full_ stays set after the first part that did not
    // fit.
    if (w.full()) {
        PAL_ERR("len=%zu error: url parts do not fit %zu bytes\n", strlen(work), URL_STORAGE_SIZE);
        set_empty(url);
        return -1;
    }
    return 0;
}

int url_parse(str_url* url, char* storage, const char* text) noexcept {
    if (!PAL_CHECK(url != nullptr && storage != nullptr, "p"))
        return -1;
    *url = str_url{};
    // storage must have URL_STORAGE_SIZE bytes. Clearing all of them removes what an earlier parse
    // left there, a password included.
    memset(storage, 0, URL_STORAGE_SIZE);
    url->storage = storage;
    return url_parser_imp(url, text);
}

int url_parse(const char* text, str_url* url, char* storage) noexcept {
    return url_parse(url, storage, text);
}

char* url_clean(char* text) noexcept {
    if (text == nullptr)
        return text;
    str_strip_quotes(text);
    return str_replace_chr(text, '\\', '/');
}

// text must lie in a buffer of URL_TEXT_SIZE bytes, because the quoted result can be longer than
// the input.
char* url_quote_dq(char* text) noexcept {
    char work[URL_TEXT_SIZE];
    // An empty result leaves the text unchanged instead of clearing it.
    if (text != nullptr && str_quote_dq_sp(text, work, sizeof work)[0] != '\0')
        str_safecopy(text, URL_TEXT_SIZE, work);
    return text;
}

char* url_quote_sq(char* text) noexcept {
    char work[URL_TEXT_SIZE];
    // As in url_quote_dq(), text needs URL_TEXT_SIZE bytes and an empty result changes nothing.
    if (text != nullptr && str_quote_sq(text, work, sizeof work)[0] != '\0')
        str_safecopy(text, URL_TEXT_SIZE, work);
    return text;
}

int url_get_type(const char* text) noexcept {
    // Schemes and their classes, compared ignoring case.
    static constexpr struct {
        const char* scheme;
        url_type type;
    } kTypes[] = {
        {"file", URL_TYPE_FILE}, {"dev", URL_TYPE_DEV},   {"net", URL_TYPE_NET},
        {"name", URL_TYPE_NAME}, {"http", URL_TYPE_HTTP}, {"https", URL_TYPE_HTTP},
        {"ftp", URL_TYPE_FTP},   {"ftps", URL_TYPE_FTP},  {"vzp", URL_TYPE_VZP},
        {"vzps", URL_TYPE_VZP},
    };
    // A plain path parses with the protocol "file" and "///x" with "name", so both find their row
    // without a written scheme.
    const parsed_url p(text);
    if (!p.ok())
        return URL_TYPE_UNKNOWN;
    for (const auto& row : kTypes) {
        if (strcasecmp(p.url.protocol, row.scheme) == 0)
            return row.type;
    }
    return URL_TYPE_UNKNOWN;
}

// out needs URL_PART_SIZE bytes. A protocol that does not fit gives -1, like a name that does not
// parse.
int url_get_protocol(const char* text, char* out) noexcept {
    const parsed_url p(text);
    if (!p.ok())
        return -1;
    return str_safecopy(out, URL_PART_SIZE, p.url.protocol) == 0 ? 0 : -1;
}

char* url_get_scheme_fmt(const char* text, char* out) noexcept {
    const parsed_url p(text);
    str_sprintf_s(out, URL_PART_SIZE, "%s://...", p.ok() ? p.url.protocol : "file");
    return out;
}

int url_get_host(const char* text, char* out) noexcept {
    const parsed_url p(text);
    // A name without a scheme has an empty host, so it ends here with -1.
    if (!p.ok() || p.url.host[0] == '\0')
        return -1;
    return str_safecopy(out, URL_PART_SIZE, p.url.host) == 0 ? 0 : -1;
}

int url_get_path(const char* text, char* out) noexcept {
    const parsed_url p(text);
    // The path can be empty in the plain file form alone, for instance for "?a=1"; parse_tail()
    // puts "/" otherwise.
    if (!p.ok() || p.url.path[0] == '\0')
        return -1;
    return str_safecopy(out, URL_PART_SIZE, p.url.path) == 0 ? 0 : -1;
}

char* url_get_basename(const char* text, char* out) noexcept {
    // Emptied first, so that a name without a path yields an empty text.
    out[0] = '\0';
    if (url_get_path(text, out) != 0)
        return out;
    // Use the returned pointer as the name; out itself was filled with the whole path.
    return path_basename(out);
}

// A port in the name wins over the default. Schemes other than http and https have no default here
// and give 0.
int url_get_port(const str_url* url) noexcept {
    if (url->port != 0)
        return url->port;
    if (strcasecmp(url->protocol, "http") == 0)
        return 80;
    if (strcasecmp(url->protocol, "https") == 0)
        return 443;
    return 0;
}

int url_is_net(const str_url* url) noexcept {
    // A result of 0 from str_in_list() means found, hence the reversal into 1. The schemes "ftp"
    // and "net" are not in the list, although url_get_type() knows them.
    return str_in_list(url->protocol, "tcp|tcps|http|https|vzp|vzps", '|') == 0 ? 1 : 0;
}

int url_is_tls(const str_url* url) noexcept {
    return str_in_list(url->protocol, "tcps|https|vzps", '|') == 0 ? 1 : 0;
}

namespace {

// A cleaned copy of text; false when it does not fit (logged with its length only).
bool cleaned(const char* text, char* work) noexcept {
    if (text == nullptr)
        return false;
    // The limit keeps the scan within URL_TEXT_SIZE bytes, and work must hold that many.
    const size_t len = strnlen(text, URL_TEXT_SIZE);
    if (len >= URL_TEXT_SIZE) {
        PAL_ERR("len>=%zu error: device name longer than %zu bytes\n", len, URL_TEXT_SIZE - 1);
        return false;
    }
    memcpy(work, text, len + 1);
    url_clean(work);
    return true;
}

}  // namespace

// 0 also stands for a null or overlong text, so it does not prove a URL. The "///name" form holds
// no "://" and counts as plain.
int url_is_plain_path(const char* text) noexcept {
    char work[URL_TEXT_SIZE];
    return cleaned(text, work) && strstr(work, "://") == nullptr ? 1 : 0;
}

int url_is_absolute(const char* text) noexcept {
    char work[URL_TEXT_SIZE];
    if (!cleaned(text, work))
        return 0;
    return strstr(work, "://") != nullptr || work[0] == '/' || (work[0] != '\0' && work[1] == ':')
               ? 1
               : 0;
}

int str_is_drive(const char* text) noexcept {
    // Drives are single digits here: "0:/x" is one, "c:/x" is not. The tests run left to right and
    // stop at the terminator of a short text.
    return text != nullptr && text[0] >= '0' && text[0] <= '9' && text[1] == ':' ? 1 : 0;
}

// name and rest each need URL_TEXT_SIZE bytes. Both are emptied first, so they are readable after
// a -1 too.
int url_split_name(const char* text, char* name, char* rest, int keep_slash) noexcept {
    name[0] = '\0';
    rest[0] = '\0';
    char work[URL_TEXT_SIZE];
    if (!cleaned(text, work))
        return -1;
    // Not the name form: the whole cleaned text goes to rest, name stays empty, and this counts as
    // success.
    if (strncmp(work, "///", 3) != 0) {
        str_safecopy(rest, URL_TEXT_SIZE, work);
        return 0;
    }
    char* start = work + 3;
    char* slash = strchr(start, '/');
    if (slash == nullptr) {
        str_safecopy(name, URL_TEXT_SIZE, start);
        str_safecopy(rest, URL_TEXT_SIZE, keep_slash != 0 ? "" : "/");
        return 0;
    }
    // Must be copied before the slash is overwritten, or rest would come out empty with
    // keep_slash. "///cam/a/b" gives the name "cam" and the rest "/a/b", or "a/b" without
    // keep_slash.
    str_safecopy(rest, URL_TEXT_SIZE, keep_slash != 0 ? slash : slash + 1);
    *slash = '\0';
    str_safecopy(name, URL_TEXT_SIZE, start);
    return 0;
}

namespace {

// Builds a text within a buffer; the first piece that does not fit logs the overflow
// and the text ends empty.
class text_out {
public:
    // buf must have at least one byte, as the terminator is written without looking at size.
    text_out(char* buf, size_t size) noexcept : buf_(buf), size_(size) {
        buf_[0] = '\0';
    }
    void add(const char* text, size_t n) noexcept {
        // After the first overflow nothing more is added, so a short later piece cannot produce a
        // text with a gap in it.
        if (!ok_)
            return;
        if (pos_ + n + 1 > size_) {
            char head[32];
            // The buffer may already hold a user and password from url_build(), so its start goes
            // through str_hide_head() before it is logged.
            PAL_ERR("need_size=%zu buf_size=%zu head=[%s]\n", pos_ + n + 1, size_,
                    str_hide_head(buf_, head, sizeof head));
            pl_dump_stack();
            ok_ = false;
            buf_[0] = '\0';
            return;
        }
        memcpy(buf_ + pos_, text, n);
        pos_ += n;
        buf_[pos_] = '\0';
    }
    void add(const char* text) noexcept {
        add(text, strlen(text));
    }
    void add_port(unsigned port) noexcept {
        char digits[16];
        // snprintf() returns the length without the terminator, as add() expects. A colon, ten
        // digits and the terminator take 12 of the 16 bytes.
        add(digits, static_cast<size_t>(snprintf(digits, sizeof digits, ":%u", port)));
    }
    bool ok() const noexcept {
        return ok_;
    }

private:
    char* buf_;
    size_t size_;
    size_t pos_ = 0;
    bool ok_ = true;
};

// The query with the values of secret keys replaced by "_".
void add_redacted_query(text_out& out, const char* query) noexcept {
    // One round per "&"-separated item. If "pwd" is a secret key, "a=1&pwd=x" becomes "a=1&pwd=_".
    // An empty query is one empty item and adds nothing.
    for (const char* item = query;;) {
        const size_t len = strcspn(item, "&");
        // Limited to len, so that an item without "=" does not take the one of the next item.
        const auto* eq = static_cast<const char*>(memchr(item, '=', len));
        char key[64];
        size_t klen = eq != nullptr ? static_cast<size_t>(eq - item) : 0;
        bool secret = false;
        if (eq != nullptr && klen < sizeof key) {
            memcpy(key, item, klen);
            key[klen] = '\0';
            // The key is tested without surrounding blanks, on a copy because str_trim() edits in
            // place; the output keeps the key as written.
            secret = url_is_secret_key(str_trim(key));
        }
        if (secret) {
            out.add(item, klen);
            out.add("=_");
        } else {
            out.add(item, len);
        }
        if (item[len] == '\0')
            return;
        out.add("&");
        item += len + 1;
    }
}

// The scheme part of the display forms: nothing for "file", "///" for "name".
void add_scheme(text_out& out, const char* protocol) noexcept {
    // url_parser_imp() writes "file" and "name" in lower case for names without a scheme, so the
    // exact comparison finds them.
    if (strcmp(protocol, "file") == 0)
        return;
    if (strcmp(protocol, "name") == 0) {
        out.add("///");
        return;
    }
    out.add(protocol);
    out.add("://");
}

}  // namespace

bool url_is_secret_key(const char* key) noexcept {
    return str_is_secret_key(key);
}

char* url_build(const str_url* url, char* out) noexcept {
    if (!PAL_CHECK(url != nullptr && out != nullptr, "url && out"))
        return out;
    text_out o(out, URL_TEXT_SIZE);
    o.add(url->protocol);
    o.add("://");
    // Of a file record the path alone is written; user, host, port, query and hash are left out.
    if (strcmp(url->protocol, "file") == 0) {
        o.add(url->path);
        return out;
    }
    if (url->user[0] != '\0') {
        o.add(url->user);
        if (url->passwd[0] != '\0') {
            o.add(":");
            o.add(url->passwd);
        }
        o.add("@");
    }
    // An IPv6 address goes back into its brackets, or its colons would read as a port.
    const bool bracket = strchr(url->host, ':') != nullptr;
    if (bracket)
        o.add("[");
    o.add(url->host);
    if (bracket)
        o.add("]");
    if (url->port != 0)
        o.add_port(url->port);
    o.add(url->path);
    if (url->query[0] != '\0') {
        o.add("?");
        o.add(url->query);
    }
    if (url->hash[0] != '\0') {
        o.add("#");
        o.add(url->hash);
    }
    return out;
}

// The password is not printed, and the query goes through the redaction first; the user name is
// shown.
void url_dump(const str_url* url) noexcept {
    if (!PAL_CHECK(url != nullptr, "url"))
        return;
    const auto line = [](const char* name, const char* value) {
        if (value != nullptr && value[0] != '\0')
            printf("%s=%s\n", name, value);
    };
    line("protocol", url->protocol);
    line("user", url->user);
    line("host", url->host);
    if (url->port != 0)
        printf("port=%d\n", url->port);
    line("path", url->path);
    char query[URL_TEXT_SIZE];
    text_out q(query, sizeof query);
    // Unlike line(), this needs a query that is not null. A record filled by url_parser_imp() has
    // one, even after a failed parse.
    add_redacted_query(q, url->query);
    line("query", query);
    line("hash", url->hash);
}

namespace {

// The common frame of the display forms: out (URL_TEXT_SIZE bytes) is empty for a null
// text, "url parser error" for one that does not parse, else what body writes.
template <typename Body>
char* display_form(const char* text, char* out, Body&& body) noexcept {
    out[0] = '\0';
    if (text == nullptr)
        return out;
    const parsed_url p(text);
    if (!p.ok()) {
        // A fixed text instead of the name, which could hold a password that was not recognised.
        str_safecopy(out, URL_TEXT_SIZE, "url parser error");
        return out;
    }
    text_out o(out, URL_TEXT_SIZE);
    body(o, p.url);
    return out;
}

}  // namespace

char* url_safe_hide_fmt(const char* text, char* out) noexcept {
    PAL_CHECK_FATAL(out != nullptr, "out!=NULL");
    return display_form(text, out, [](text_out& o, const str_url& u) {
        add_scheme(o, u.protocol);
        if (u.user[0] != '\0')
            o.add(u.passwd[0] != '\0' ? "user:pwd@" : "user@");
        if (u.host[0] != '\0')
            o.add("host");
        if (u.port != 0)
            o.add(":port");
        o.add(u.path);
        if (u.query[0] != '\0') {
            o.add("?");
            add_redacted_query(o, u.query);
        }
        if (u.hash[0] != '\0')
            o.add("#hash");
    });
}

char* url_hide_cipher_fmt(const char* text, char* out) noexcept {
    PAL_CHECK_FATAL(out != nullptr, "out!=NULL");
    return display_form(text, out, [](text_out& o, const str_url& u) {
        add_scheme(o, u.protocol);
        if (u.user[0] != '\0') {
            o.add(u.user);
            o.add("@");
        }
        o.add(u.host);
        if (u.port != 0)
            o.add_port(u.port);
        o.add(u.path);
        if (u.query[0] != '\0') {
            o.add("?");
            add_redacted_query(o, u.query);
        }
        if (u.hash[0] != '\0') {
            o.add("#");
            o.add(u.hash);
        }
    });
}

const char* url_safe_hide(const char* text) noexcept {
    // One buffer per thread: the result holds until the next call on the same thread, so two calls
    // within one log line would show the same text. The caller must not free it.
    thread_local char shown[URL_TEXT_SIZE];
    return url_safe_hide_fmt(text, shown);
}

char* url_mem_fmt(char* buf, const void* address, size_t size) noexcept {
    buf[0] = '\0';
    // The block is registered before its name is written, because url_mem_parse() accepts
    // registered blocks alone. On failure buf stays empty.
    if (mem_name_add(address, size) != 0) {
        PAL_ERR("ptr=%p size=%zu error: cannot name the block (null, or %zu named)\n", address,
                size, MEM_NAME_MAX);
        return buf;
    }
    str_sprintf_s(buf, URL_TEXT_SIZE, "mem://%p_%zu", address, size);
    return buf;
}

namespace {

// Reads an unsigned number of base 10 or 16 at *p (at least one digit, no sign, no
// blank); false when there is none or it does not fit 64 bits.
bool read_number(const char*& p, unsigned base, uint64_t& value) noexcept {
    value = 0;
    const char* start = p;
    for (;; p++) {
        unsigned d;
        if (*p >= '0' && *p <= '9')
            d = static_cast<unsigned>(*p - '0');
        else if (base == 16 && *p >= 'a' && *p <= 'f')
            d = static_cast<unsigned>(*p - 'a' + 10);
        else if (base == 16 && *p >= 'A' && *p <= 'F')
            d = static_cast<unsigned>(*p - 'A' + 10);
        else
            break;
        // Both steps are checked for each digit, so a number too large for 64 bits is refused
        // instead of wrapping to another address or size.
        if (__builtin_mul_overflow(value, base, &value) || __builtin_add_overflow(value, d, &value))
            return false;
    }
    // p now stands on the first character that is no digit; the caller checks there for the "_" or
    // the terminator.
    return p != start;
}

}  // namespace

int url_mem_parse(const char* text, void** address, size_t* size) noexcept {
    if (text == nullptr || address == nullptr || size == nullptr)
        return -1;
    // Exactly "mem://0x<hex>_<decimal>", as url_mem_fmt writes it.
    const char* p = text;
    uint64_t a = 0;
    uint64_t n = 0;
    // form carries the outcome through the steps: once false, the later ones are skipped and the
    // single error exit below is taken.
    bool form = strncmp(p, "mem://0x", 8) == 0;
    if (form) {
        p += 8;
        form = read_number(p, 16, a) && *p == '_';
    }
    if (form) {
        p++;
        form = read_number(p, 10, n) && *p == '\0';
    }
    void* const block = reinterpret_cast<void*>(static_cast<uintptr_t>(a));
    // The registry is asked for the pair of address and size, and only when the form is right.
    // Without it, any text could turn a number into a pointer. On failure the caller's address and
    // size are not touched.
    if (!form || !mem_name_has(block, static_cast<size_t>(n))) {
        char head[64];
        PAL_ERR("name=[%s] error: not a memory block named by this process\n",
                str_hide_head(text, head, sizeof head));
        return -1;
    }
    *address = block;
    *size = static_cast<size_t>(n);
    return 0;
}

int str_starts_with(const char* text, const char* prefix) noexcept {
    if (text == nullptr || prefix == nullptr)
        return 0;
    // An empty prefix gives 1. A text shorter than the prefix differs at its terminator, so it is
    // not read further.
    return strncmp(text, prefix, strlen(prefix)) == 0 ? 1 : 0;
}

int str_istarts_with(const char* text, const char* prefix) noexcept {
    if (text == nullptr || prefix == nullptr)
        return 0;
    return strncasecmp(text, prefix, strlen(prefix)) == 0 ? 1 : 0;
}

int str_ends_with(const char* text, const char* suffix) noexcept {
    if (text == nullptr || suffix == nullptr)
        return 0;
    const size_t tl = strlen(text);
    const size_t sl = strlen(suffix);
    // The length test comes first, or tl - sl would wrap. For "a.mp4" and ".mp4" the comparison
    // starts at offset 1. An empty suffix gives 1.
    return sl <= tl && memcmp(text + tl - sl, suffix, sl) == 0 ? 1 : 0;
}

int str_iends_with(const char* text, const char* suffix) noexcept {
    if (text == nullptr || suffix == nullptr)
        return 0;
    const size_t tl = strlen(text);
    const size_t sl = strlen(suffix);
    // The same order as in str_ends_with() keeps the offset inside the text.
    return sl <= tl && strncasecmp(text + tl - sl, suffix, sl) == 0 ? 1 : 0;
}

int str_is_enclosed(const char* text, int first, int last) noexcept {
    if (text == nullptr)
        return 0;
    const size_t len = strlen(text);
    // Two characters are the minimum, so that a single quote does not enclose itself.
    return len >= 2 && text[0] == static_cast<char>(first) &&
                   text[len - 1] == static_cast<char>(last)
               ? 1
               : 0;
}

int str_is_all_chr(const char* text, int ch) noexcept {
    // An empty text gives 0, although no character in it differs from ch.
    if (text == nullptr || text[0] == '\0')
        return 0;
    for (; *text != '\0'; text++) {
        if (*text != static_cast<char>(ch))
            return 0;
    }
    return 1;
}
