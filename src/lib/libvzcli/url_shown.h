// A URL as logs and error texts show it: parsed, it keeps scheme, user, host, port and
// path and loses the password and secret query values (url_hide_cipher_fmt); a text that
// does not parse goes through the redaction helper as it is, so a parse error still
// shows what was given without its secrets.
#pragma once

#include "libpal/string/str_hide.h"
#include "libpal/string/str_url.h"

// out holds URL_TEXT_SIZE bytes. Returns out.
inline char* url_shown(const char* text, char* out) noexcept {
    str_url url{};
    char storage[URL_STORAGE_SIZE];
    if (text != nullptr && url_parse(&url, storage, text) == 0)
        return url_hide_cipher_fmt(text, out);
    return str_hide_secrets(text, out, URL_TEXT_SIZE);
}
