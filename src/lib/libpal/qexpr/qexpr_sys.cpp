// Seams of the rule expressions to the services around them: reading a rule file whole,
// $ expansion of operands and include paths, and the date keywords. Each is one small
// function so that the shared whole-file reader, expander and time keywords of the OS
// services can take their place without touching the language or the rule sets.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "libpal/comm/pal_log.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/qexpr/qexpr_text.h"
#include "libpal/string/str_safe.h"

int qexpr_read_file(const char* path, char** text) noexcept {
    *text = nullptr;
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    sbuf* out = sbuf_new();
    if (out == nullptr) {
        close(fd);
        errno = ENOMEM;
        return -1;
    }
    char piece[4096];
    for (;;) {
        const ssize_t n = read(fd, piece, sizeof piece);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int e = errno;
            close(fd);
            sbuf_free(out);
            errno = e;
            return -1;
        }
        if (n == 0)
            break;
        // As a text: what follows a NUL byte inside a piece is not kept.
        if (sbuf_append_len(out, piece, strnlen(piece, static_cast<size_t>(n))) != 0) {
            close(fd);
            sbuf_free(out);
            errno = ENOMEM;
            return -1;
        }
    }
    close(fd);
    errno = 0;
    *text = sbuf_detach(out);  // null for an empty file
    return 0;
}

namespace {

// Appends the value of name (or "${name}" when it has none, logged) and clears name.
void expand_name(const char* whole, std::string& out, std::string& name, qexpr_lookup_fn lookup,
                 void* user) {
    if (name.empty())
        return;
    char* v = lookup(name.c_str(), user);
    if (v != nullptr) {
        out += v;
        os_free(v);
    } else {
        PAL_ERR("[%s] var=[%s] get_failed", whole, name.c_str());
        out += "${" + name + "}";
    }
    name.clear();
}

char* env_lookup(const char* name, void*) {
    const char* v = getenv(name);
    return v != nullptr ? os_strdup(v) : nullptr;
}

}  // namespace

char* qexpr_expand_vars(const char* text, qexpr_lookup_fn lookup, void* user) noexcept {
    try {
        std::string out;
        std::string name;
        enum { plain, bare, braced } state = plain;
        for (const char* p = text; *p != '\0'; p++) {
            const char c = *p;
            if (state == plain) {
                if (c == '$')
                    state = bare;
                else
                    out += c;
            } else if (state == bare) {
                if (c == '{') {
                    state = braced;
                } else if (c == '$') {
                    expand_name(text, out, name, lookup, user);  // "$$" stays one '$'
                } else if (c == '\\' || c == '-' || c == '/' || c == ':' || c == '=') {
                    expand_name(text, out, name, lookup, user);
                    out += c;
                    state = plain;
                } else {
                    name += c;
                }
            } else if (c == '}') {
                expand_name(text, out, name, lookup, user);
                state = plain;
            } else {
                name += c;
            }
        }
        if (state == bare) {
            expand_name(text, out, name, lookup, user);
        } else if (state == braced) {
            PAL_ERR("[%s] syntax error", text);
            out += "${" + name;
        }
        return os_strdup(out.c_str());
    } catch (...) {  // no exception leaves the module: short memory is a null result
        return nullptr;
    }
}

char* qexpr_expand_env(const char* text) noexcept {
    return qexpr_expand_vars(text, env_lookup, nullptr);
}

bool qexpr_keyword_date(const char* name, char* out, size_t size) noexcept {
    struct keyword {
        const char* name;
        time_t back;  // seconds before now
    };
    static constexpr keyword kKeywords[] = {
        {"today", 0},
        {"last_week", 604800},    // 7 days
        {"last_mon", 2592000},    // 30 days
        {"last_year", 31536000},  // 365 days
    };
    for (const auto& k : kKeywords) {
        if (strcmp(name, k.name) != 0)
            continue;
        const time_t t = time(nullptr) - k.back;
        struct tm tm {};
        if (localtime_r(&t, &tm) == nullptr)
            str_safecopy(out, size, "0000-00-00");
        else
            str_sprintf_s(out, size, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                          tm.tm_mday);
        return true;
    }
    return false;
}
