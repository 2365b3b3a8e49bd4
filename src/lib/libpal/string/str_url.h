// Device names: parsing a name into its parts, classifying it by scheme, reading and
// editing the options carried in its query, rebuilding URL text, and the display forms
// that hide secrets before a name is logged or printed. Also the small prefix and
// suffix tests of texts.
//
// Forms of a device name, after cleaning (quotes, surrounding blanks, "\" to "/"):
//   scheme://[user[:password]@]host[:port][path][?query][#fragment]
//   ///name/rest       a named target: scheme "name", host "name"
//   anything else      a plain path with an optional "?query": scheme "file"
// Query items are key=value separated by "&"; keys compare exactly (prefix "key="),
// values are percent-escaped with the URL-argument set (str_escape_url_args).
//
// Secrets: before a device name reaches a log line, an error text or the console, pass
// it through url_safe_hide() (or url_safe_hide_fmt() into a buffer). The display forms
// never show the password of the user part nor the values of the query keys alg, key,
// password, passwd, cookie and proxy_url (compared ignoring case); the names themselves
// stay unchanged.
//
// Buffers: URL texts that are edited in place or written whole use URL_TEXT_SIZE bytes;
// single parts are returned in URL_PART_SIZE bytes. Nothing here stops the process on
// outside input: an edit that would not fit is refused (-1, logged) and leaves the text.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/string/str_kv.h"
#include "libpal/string/str_url_query.h"

// A parsed name. After a successful parse every text is non-null (possibly empty) and
// lies in the caller's storage; the record and storage belong to the caller.
struct str_url {
    char* protocol;  // the scheme as written (case kept)
    char* user;
    char* passwd;
    char* host;     // without the brackets of an IPv6 address
    uint16_t port;  // 0 when the name has none
    char* path;
    char* query;    // without the "?"
    char* hash;     // the fragment, without the "#"
    char* storage;  // URL_STORAGE_SIZE bytes of the caller
};

// Classes of url_get_type. The values are fixed.
enum url_type : int {
    URL_TYPE_UNKNOWN = 0,
    URL_TYPE_FILE = 1,
    URL_TYPE_HTTP = 3,  // http, https
    URL_TYPE_VZP = 4,   // vzp, vzps
    URL_TYPE_FTP = 5,   // ftp, ftps
    URL_TYPE_DEV = 8,
    URL_TYPE_NET = 9,
    URL_TYPE_NAME = 16,
};

// Parsing. Clears the record and the storage and parses text into them: 0, or -1 for a
// missing storage or a name that cannot be held (8192 characters or more, or parts
// that with their terminators do not fit the storage). Every write stays in storage.
// A fragment is kept both after a query (p?q#f) and after the path (p#f, also p#f?q).
int url_parse(str_url* url, char* storage, const char* text) noexcept;
// The same with the arguments in the order text, record, storage.
int url_parse(const char* text, str_url* url, char* storage) noexcept;
// The parser itself, over a record whose storage is set.
int url_parser_imp(str_url* url, const char* text) noexcept;
// In place: surrounding white space and quote pairs stripped, "\" turned into "/".
char* url_clean(char* text) noexcept;
// In place (URL_TEXT_SIZE bytes): quoted when the text holds a blank, tab or ";".
char* url_quote_dq(char* text) noexcept;
char* url_quote_sq(char* text) noexcept;

// Parts of a name given as text.
int url_get_type(const char* text) noexcept;                 // url_type of the scheme, any case
int url_get_protocol(const char* text, char* out) noexcept;  // 0, or -1 when it fails
// out = the scheme and "://..." for messages ("file://..." when parsing fails).
char* url_get_scheme_fmt(const char* text, char* out) noexcept;
int url_get_host(const char* text, char* out) noexcept;  // -1 also when empty
int url_get_path(const char* text, char* out) noexcept;  // -1 also when empty
// The last name of the path (a position inside out), or out (empty) when there is no
// path.
char* url_get_basename(const char* text, char* out) noexcept;
// Parts of a parsed name.
// The port, else 80 for http and 443 for https (any case), else 0.
int url_get_port(const str_url* url) noexcept;
int url_is_net(const str_url* url) noexcept;  // tcp tcps http https vzp vzps, exactly
int url_is_tls(const str_url* url) noexcept;  // tcps https vzps, exactly
// Tests of a name given as text (after cleaning).
int url_is_plain_path(const char* text) noexcept;  // no "://"
int url_is_absolute(const char* text) noexcept;    // "://", a leading "/", or "x:"
int str_is_drive(const char* text) noexcept;       // a digit and ":" ("0:" volume prefix)
// For "///name/rest": name, and rest from its "/" (keep_slash 1) or after it (0); with
// no further "/", rest is "" (1) or "/" (0). Other names: name "", rest = the cleaned
// name. name and rest hold URL_TEXT_SIZE bytes. 0.
int url_split_name(const char* text, char* name, char* rest, int keep_slash) noexcept;
// The URL text of the parts: "file://path" for the scheme "file" (no query); else
// scheme://[user[:password]@]host[:port]path[?query][#fragment], a host holding ":"
// in brackets. out holds URL_TEXT_SIZE bytes; it is empty (logged) when the text does
// not fit. Returns out.
char* url_build(const str_url* url, char* out) noexcept;
// Prints the non-empty parts to standard output, one "name=value" line each; the
// password is not printed and secret query values are hidden.
void url_dump(const str_url* url) noexcept;

// Display forms (out holds URL_TEXT_SIZE bytes; a null out is a programming error).
// The shape of the name with fixed words for the credentials, endpoint and fragment:
// "vzp://user:pwd@host:port/disk?key=_" ("url parser error" when it does not parse, an
// empty out for a null text). Returns out.
char* url_safe_hide_fmt(const char* text, char* out) noexcept;
// The name with its user, host, port, path and fragment, without the password, and with
// the secret query values hidden. Returns out.
char* url_hide_cipher_fmt(const char* text, char* out) noexcept;
// url_safe_hide_fmt into a per-thread text, overwritten by the thread's next call.
const char* url_safe_hide(const char* text) noexcept;
// True when the query key (any case) carries a secret that display forms hide.
bool url_is_secret_key(const char* key) noexcept;

// A block of memory named as a device: "mem://%p_%zu" into buf (URL_TEXT_SIZE bytes).
// The block joins the process's set of named blocks (mem_name.h) until it is freed; buf
// is empty (logged) for a null address or when the set is full.
char* url_mem_fmt(char* buf, const void* address, size_t size) noexcept;
// The address and size of a name written by url_mem_fmt: 0, or -1 (logged) for any
// other text, also one of the same form whose block this process did not name or has
// freed since.
int url_mem_parse(const char* text, void** address, size_t* size) noexcept;

// Prefix and suffix tests: 1 or 0. An empty prefix or suffix is always there.
int str_starts_with(const char* text, const char* prefix) noexcept;
int str_istarts_with(const char* text, const char* prefix) noexcept;  // ASCII letters any case
int str_ends_with(const char* text, const char* suffix) noexcept;
int str_iends_with(const char* text, const char* suffix) noexcept;
// At least two characters, the first being first and the last being last.
int str_is_enclosed(const char* text, int first, int last) noexcept;
int str_is_all_chr(const char* text, int ch) noexcept;  // not empty, every character ch
