// The redaction helper: the list of secret keys, the scan that hides credentials and
// secret values in any text, and the head of a text for overflow lines.
//
// Nothing here logs or calls a strict copy: the strict copies call it from their own
// overflow line.
#include "libpal/string/str_hide.h"

#include <strings.h>

#include <cstring>

namespace {

// Keys whose values are secrets.
constexpr const char* kSecretKeys[] = {
    "alg",        // cipher of a device
    "key",        // cipher key
    "password",   // login of the HTTP and FTP drivers
    "passwd",     // the same, short form
    "pwd",        // the same, shortest form
    "cookie",     // HTTP session
    "proxy_url",  // base64 of a proxy URL with its credentials
};

// Characters that end a hidden value.
constexpr const char kValueEnd[] = "&#; \t\r\n";
// How much of a text the head scan reads: enough to find the "@" of a long user part.
constexpr size_t kHeadWindow = 1024;

bool is_word(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A bounded, truncating writer.
class hidden_out {
public:
    hidden_out(char* buf, size_t size) noexcept : buf_(buf), size_(size) {
        if (size_ > 0)
            buf_[0] = '\0';
    }
    void add(const char* text, size_t n) noexcept {
        if (size_ == 0)
            return;
        const size_t room = size_ - 1 - pos_;
        if (n > room)
            n = room;
        memcpy(buf_ + pos_, text, n);
        pos_ += n;
        buf_[pos_] = '\0';
    }

private:
    char* buf_;
    size_t size_;
    size_t pos_ = 0;
};

// Position of the first of chars in text[from, n), or n.
size_t find_any(const char* text, size_t from, size_t n, const char* chars) noexcept {
    for (size_t i = from; i < n; i++) {
        if (strchr(chars, text[i]) != nullptr)
            return i;
    }
    return n;
}

// The authority after a "://" at text[i]: writes it with the password hidden and
// returns the position after what was written.
size_t hide_authority(const char* text, size_t i, size_t n, bool cut, hidden_out& out) noexcept {
    // The user part ends at the first "@" before the query, as the name parser reads it.
    const size_t limit = find_any(text, i, n, "?");
    const size_t at = find_any(text, i, limit, "@");
    if (at < limit) {
        const size_t colon = find_any(text, i, at, ":");
        if (colon < at) {
            out.add(text + i, colon - i);
            out.add(":_@", 3);
        } else {
            out.add(text + i, at + 1 - i);
        }
        return at + 1;
    }
    if (!cut)
        return i;
    // No "@" in what is left of a cut text: a ":" may start a password or a port.
    size_t host_end = i;
    if (text[i] == '[')
        host_end = find_any(text, i, n, "]");
    const size_t colon = find_any(text, host_end, n, ":/?#");
    if (colon >= n || text[colon] != ':')
        return i;
    size_t d = colon + 1;
    while (d < n && text[d] >= '0' && text[d] <= '9')
        d++;
    if (d > colon + 1 && d < n && strchr("/?#", text[d]) != nullptr)
        return i;  // a port
    out.add(text + i, colon - i);
    out.add(":_", 2);
    return limit;
}

// The length of a secret key starting at text[i] and followed by "=", or 0.
size_t secret_key_at(const char* text, size_t i, size_t n) noexcept {
    if (i > 0 && is_word(text[i - 1]))
        return 0;
    size_t k = i;
    while (k < n && (is_word(text[k]) || text[k] == '-'))
        k++;
    if (k == i || k >= n || text[k] != '=')
        return 0;
    return str_is_secret_key(text + i, k - i) ? k - i : 0;
}

// Writes text[0, n) with its secrets hidden; cut: the text went on past n.
void hide(const char* text, size_t n, bool cut, hidden_out& out) noexcept {
    size_t i = 0;
    while (i < n) {
        if (n - i >= 3 && memcmp(text + i, "://", 3) == 0) {
            out.add("://", 3);
            i = hide_authority(text, i + 3, n, cut, out);
            continue;
        }
        if (const size_t klen = secret_key_at(text, i, n); klen > 0) {
            out.add(text + i, klen);
            out.add("=_", 2);
            i = find_any(text, i + klen + 1, n, kValueEnd);
            continue;
        }
        // Copy up to the next place where a secret may start.
        size_t j = i + 1;
        while (j < n && text[j] != ':' && is_word(text[j]) == is_word(text[j - 1]))
            j++;
        out.add(text + i, j - i);
        i = j;
    }
}

}  // namespace

bool str_is_secret_key(const char* key, size_t len) noexcept {
    if (key == nullptr)
        return false;
    if (len == static_cast<size_t>(-1))
        len = strlen(key);
    for (const char* secret : kSecretKeys) {
        if (strlen(secret) == len && strncasecmp(key, secret, len) == 0)
            return true;
    }
    return false;
}

char* str_hide_secrets(const char* text, char* out, size_t size) noexcept {
    hidden_out o(out, size);
    if (text != nullptr && out != nullptr)
        hide(text, strlen(text), false, o);
    return out;
}

char* str_hide_head(const char* text, char* buf, size_t blen) noexcept {
    if (buf == nullptr || blen == 0)
        return buf;
    if (text == nullptr)
        text = "(null)";
    const size_t n = strnlen(text, kHeadWindow);
    char hidden[kHeadWindow + 1];
    hidden_out h(hidden, sizeof hidden);
    hide(text, n, text[n] != '\0', h);
    size_t o = 0;
    for (size_t i = 0; o + 1 < blen && hidden[i] != '\0'; i++) {
        if (hidden[i] != '\r' && hidden[i] != '\n')
            buf[o++] = hidden[i];
    }
    buf[o] = '\0';
    return buf;
}
