// Proxy configuration: which proxy a connection goes through, and the proxy file
// vz_proxy.ini with one section per named proxy.
//
// conf_proxy_get decides for one connection: a proxy given as a URL ("proxy_url"), else
// a named proxy of the proxy file ("proxy"), else the http_proxy environment variable,
// else none. The proxy file's path is VZ_PROXY_FILE for the lookup and the path kept by
// the client configuration for the list and by-name operations.
//
// Section keys: "proto" (http, socks4, socks5), "ip", "port", "user", and "pwd", the
// password's bytes as lower-case hexadecimal (at most 255 characters of text, so at most
// 127 bytes of password). Hex is an encoding, not protection: the file is what protects
// the password, and a file saved with one is narrowed to its owner (new files are 0600).
//
// URLs and proxy texts that may carry a password reach logs and error texts only
// through the redaction helper.
#pragma once

#include <cstddef>

#include "libpal/comm/errp.h"
#include "libpal/string/str_vector.h"

// Proxy types. The values are fixed.
enum vz_proxy_type : int {
    VZ_PROXY_NONE = 0,
    VZ_PROXY_HTTP = 1,
    VZ_PROXY_SOCKS4 = 2,
    VZ_PROXY_SOCKS5 = 3,
};

inline constexpr size_t VZ_PROXY_NAME_SIZE = 256;  // a proxy's name, terminator included

struct vz_proxy_conf {
    int type;         // vz_proxy_type
    char proto[32];   // "http", "socks4", "socks5"
    char host[1024];  // host name or address
    int port;         // 1..65535
    char user[4096];  // empty: no authentication
    char pwd[4096];   // password
};

// The proxy for a connection: 0 with r filled, 1 when none applies (r untouched), -1
// with the reason (code -2) in e. url is the decoded "proxy_url" value, name the
// "proxy" value; either may be null or empty.
int conf_proxy_get(const char* url, const char* name, vz_proxy_conf* r, errp* e) noexcept;
// 1, 2 or 3 for "http", "socks4", "socks5" (exactly); -1 (e set when given) otherwise.
int conf_proxy_2_id(const char* proto, errp* e) noexcept;
// Loads the proxy name from the file path into r, and its URL text (URL_TEXT_SIZE bytes,
// carrying the password: never log it unhidden) into url. 0 or -1 (e may be null).
int conf_proxy_load(const char* path, const char* name, vz_proxy_conf* r, char* url,
                    errp* e) noexcept;
// Saves r as section name of the file path (created when missing): the save's result
// (0), or -1.
int conf_proxy_save(const char* path, const char* name, const vz_proxy_conf* r) noexcept;
// The proxy names (sections of the kept proxy file), or null when it cannot be read.
// Free with str_vector_free.
str_vector* conf_proxy_list() noexcept;
// The name at position pos (from 1) into name (VZ_PROXY_NAME_SIZE bytes); empty for 0 or
// past the end. Returns name.
char* conf_proxy_name_at(int pos, char* name) noexcept;
// conf_proxy_load on the kept proxy file, without an error record: the proxy's URL text
// (URL_TEXT_SIZE bytes) into url.
int conf_proxy_load_by_name(const char* name, char* url) noexcept;
// Loads the proxy at position pos (from 1): its name into name, the record into r. The
// load's result, or 0 when there is no proxy there (name empty).
int conf_proxy_load_at(int pos, char* name, vz_proxy_conf* r) noexcept;
// Renames section old_name to new_name when they differ (old_name not empty), then saves
// r under new_name. The save's result, or -1.
int conf_proxy_rename_save(const char* old_name, const char* new_name,
                           const vz_proxy_conf* r) noexcept;
