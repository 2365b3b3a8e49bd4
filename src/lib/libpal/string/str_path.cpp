// Path strings: cleaning (normalise, tidy, drive mapping), splitting, tests, joining,
// lexical resolution, quoting and the platform's realpath.
#include "libpal/string/str_path.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "libpal/comm/pal_log.h"
#include "libpal/string/str_escape2.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_hide.h"
#include "libpal/string/str_quote.h"
#include "libpal/string/str_replace.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"

namespace {

bool is_sep(char c) noexcept {
    return c == '/' || c == '\\';
}

bool is_ascii_letter(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The last separator of path, or null.
const char* last_sep(const char* path) noexcept {
    const char* found = nullptr;
    for (const char* p = path; *p != '\0'; p++) {
        if (is_sep(*p))
            found = p;
    }
    return found;
}

// Copies src into a PL_MAX_PATH work buffer; false (logged by the strict copy) when it
// does not fit.
bool work_copy(char* work, const char* src) noexcept {
    return str_safecopy(work, PL_MAX_PATH, src) == 0;
}

}  // namespace

char* path_tidy_sep(char* path, int sep) noexcept {
    if (path == nullptr)
        return path;
    str_replace_chr(path, sep == '/' ? '\\' : '/', sep);
    return str_squeeze_chr(path, sep);
}

char* path_tidy_slash(char* path) noexcept {
    return path_tidy_sep(path, '/');
}

wchar_t* wpath_tidy_bslash(wchar_t* path) noexcept {
    if (path == nullptr)
        return path;
    size_t o = 0;
    for (size_t i = 0; path[i] != 0; i++) {
        const wchar_t c = path[i] == L'/' ? L'\\' : path[i];
        if (c == L'\\' && o > 0 && path[o - 1] == L'\\')
            continue;
        path[o++] = c;
    }
    path[o] = 0;
    return path;
}

char* path_normalize(char* path) noexcept {
    if (path == nullptr)
        return path;
    str_strip_quotes(path);
    str_replace_chr(path, '\\', '/');
    if (path[0] != '\0' && path[strspn(path, "/")] == '\0') {
        path[1] = '\0';
        return path;
    }
    if (strncmp(path, "file://", 7) == 0)
        memmove(path, path + 7, strlen(path + 7) + 1);
    return path_tidy_slash(path);
}

char* path_normalize_copy(const char* src, char* buf, size_t size) noexcept {
    str_safecopy(buf, size, src);
    path_normalize(buf);
    return buf;
}

char* path_drive_to_dir(char* path) noexcept {
    if (path == nullptr || path[0] == '\0' || path[1] == '\0')
        return path;
    path[1] = '_';
    // The text grows by one at the front: format from a copy, not from itself.
    char work[PL_MAX_PATH];
    if (!work_copy(work, path)) {
        path[0] = '\0';
        return path;
    }
    str_sprintf_s(path, PL_MAX_PATH, "/%s", work);
    return path;
}

char* path_tidy(char* path) noexcept {
    if (path == nullptr)
        return path;
    str_replace_chr(path, '\\', '/');
    str_squeeze_chr(path, '/');
    if (strcmp(path, "/") != 0)
        str_rtrim_chr(path, '/');
    if (pl_glob_match("/?:*", path, 1, 0) != 0)
        path[2] = '_';
    if (pl_glob_match("?:*", path, 1, 0) != 0)
        path_drive_to_dir(path);
    return path;
}

char* path_tidy_copy(const char* src, char* buf, size_t size) noexcept {
    if (str_safecopy(buf, size, src) != 0 || size >= PL_MAX_PATH) {
        path_tidy(buf);
        return buf;
    }
    // A drive path grows by one ("D:x" to "/D_x"), and path_tidy writes within
    // PL_MAX_PATH bytes: tidy a full-size copy, then copy back what fits in size.
    char work[PL_MAX_PATH];
    memcpy(work, buf, strlen(buf) + 1);
    str_safecopy(buf, size, path_tidy(work));
    return buf;
}

const char* path_basename(const char* path) noexcept {
    if (path == nullptr)
        return path;
    const char* sep = last_sep(path);
    return sep != nullptr ? sep + 1 : path;
}

char* path_dirname(char* path) noexcept {
    if (path == nullptr)
        return path;
    if (char* sep = const_cast<char*>(last_sep(path)); sep != nullptr)
        *sep = '\0';
    return path;
}

char* path_dirname_sep(char* path) noexcept {
    if (path == nullptr)
        return path;
    char* sep = const_cast<char*>(last_sep(path));
    if (sep != nullptr)
        sep[1] = '\0';
    else
        path[0] = '\0';
    return path;
}

char* path_del_ext(char* path) noexcept {
    if (path == nullptr)
        return path;
    if (char* dot = strrchr(const_cast<char*>(path_basename(path)), '.'); dot != nullptr)
        *dot = '\0';
    return path;
}

char* path_del_sep_tail(char* path) noexcept {
    if (path == nullptr)
        return path;
    const size_t len = strlen(path);
    if (len > 1 && path[len - 1] == '/')
        path[len - 1] = '\0';
    return path;
}

bool path_is_absolute(const char* path) noexcept {
    if (!PAL_CHECK(path != nullptr, "path"))
        return false;
    if (is_sep(path[0]))
        return true;
    if (is_ascii_letter(path[0]) && path[1] == ':')
        return true;
    return strstr(path, "://") != nullptr || strstr(path, ":\\\\") != nullptr;
}

bool path_is_win_root(const char* path) noexcept {
    static constexpr const char* kRoots[] = {"\\\\.\\", "\\\\?\\", "\\\\\\", "\\\\", "\\"};
    if (path == nullptr)
        return false;
    char work[PL_MAX_PATH];
    if (!work_copy(work, path))
        return false;
    str_replace_chr(work, '/', '\\');
    for (const char* root : kRoots) {
        if (strcmp(work, root) == 0)
            return true;
    }
    return false;
}

bool path_has_sep_tail(const char* path) noexcept {
    return path != nullptr && path[0] != '\0' && is_sep(path[strlen(path) - 1]);
}

bool path_has_sep_head(const char* path) noexcept {
    return path != nullptr && is_sep(path[0]);
}

bool path_is_bare_name(const char* path) noexcept {
    return path != nullptr && strpbrk(path, "/\\") == nullptr;
}

namespace {

// Compares the normalised forms of a and b, each cut after its last separator first
// when dir_only is set. Paths too long for a work buffer would both end up empty and
// look equal: they are compared as given instead.
bool normalised_equal(const char* a, const char* b, bool dir_only) noexcept {
    if (a == nullptr || b == nullptr)
        return a == b;
    char wa[PL_MAX_PATH];
    char wb[PL_MAX_PATH];
    if (strlen(a) >= PL_MAX_PATH || strlen(b) >= PL_MAX_PATH)
        return strcmp(a, b) == 0;
    work_copy(wa, a);
    work_copy(wb, b);
    if (dir_only) {
        path_dirname_sep(wa);
        path_dirname_sep(wb);
    }
    return strcmp(path_normalize(wa), path_normalize(wb)) == 0;
}

}  // namespace

bool path_equal(const char* a, const char* b) noexcept {
    return normalised_equal(a, b, false);
}

bool path_same_dir(const char* a, const char* b) noexcept {
    return normalised_equal(a, b, true);
}

int path_count_sep(const char* path) noexcept {
    if (path == nullptr)
        return 0;
    int n = 0;
    for (; *path != '\0'; path++)
        n += is_sep(*path) ? 1 : 0;
    return n;
}

char* path_add_sep_not_exist_tail(char* path) noexcept {
    if (path == nullptr)
        return path;
    const size_t len = strlen(path);
    if (len > 0 && is_sep(path[len - 1]))
        return path;
    // Paths come from outside: a full buffer is refused, not fatal.
    if (!PAL_CHECK(len + 2 <= PL_MAX_PATH, "len+2<=PL_MAX_PATH"))
        return path;
    path[len] = '/';
    path[len + 1] = '\0';
    return path;
}

char* path_build2(char* out, size_t size, const char* dir, const char* file) noexcept {
    PAL_CHECK_FATAL(out != nullptr, "opath!=NULL");
    PAL_CHECK_FATAL(dir != nullptr, "path!=NULL");
    PAL_CHECK_FATAL(file != nullptr, "file!=NULL");
    // Stop at the first piece that does not fit: going on after the strict copy emptied
    // out would leave a path under the root ("/file") instead of an empty one.
    bool ok = str_safecopy(out, size, dir) == 0;
    if (ok && !path_has_sep_tail(dir))
        ok = str_safecat(out, size, "/") == 0;
    if (ok)
        ok = str_safecat(out, size, is_sep(file[0]) ? file + 1 : file) == 0;
    if (!ok && size > 0)
        out[0] = '\0';
    return out;
}

char* path_build(char* out, const char* dir, const char* file) noexcept {
    return path_build2(out, PL_MAX_PATH, dir, file);
}

char* path_build_unescape_name(char* out, const char* dir, const char* escaped_name) noexcept {
    PAL_CHECK_FATAL(out != nullptr, "opath!=NULL");
    PAL_CHECK_FATAL(dir != nullptr, "path!=NULL");
    char name[PL_MAX_PATH];
    size_t n = 1;
    str_unescape_cstr_buf(escaped_name, name, sizeof name, &n);
    const size_t dlen = strlen(dir);
    const size_t sep = path_has_sep_tail(dir) ? 0 : 1;
    if (dlen + sep + (n - 1) + 2 > PL_MAX_PATH) {
        char dir_shown[256];
        char name_shown[256];
        PAL_ERR("path=[%s] escape_name=[%s] error: too long!!",
                str_hide_head(dir, dir_shown, sizeof dir_shown),
                str_hide_head(escaped_name, name_shown, sizeof name_shown));
        pl_dump_stack();
        out[0] = '\0';
        return out;
    }
    memcpy(out, dir, dlen);
    if (sep != 0)
        out[dlen] = '/';
    // The decoded name may hold NUL bytes: copy its counted bytes.
    memcpy(out + dlen + sep, name, n - 1);
    out[dlen + sep + n - 1] = '\0';
    return out;
}

namespace {

// The output of path_resolve: writes within PL_MAX_PATH bytes and remembers overflow.
struct resolve_out {
    char* buf;
    size_t pos = 0;
    bool overflow = false;
    void put(const char* s, size_t n) noexcept {
        if (pos + n + 1 > PL_MAX_PATH) {
            overflow = true;
            return;
        }
        memcpy(buf + pos, s, n);
        pos += n;
    }
};

// Walks the components of work (after its prefix) into out; see path_resolve.
void resolve_components(const char* p, bool rooted, size_t root, resolve_out& out) noexcept {
    size_t stack[PL_MAX_PATH / 2];
    size_t depth = 0;
    for (;;) {
        while (*p == '/')
            p++;
        if (*p == '\0')
            return;
        const size_t len = strcspn(p, "/");
        if (len == 1 && p[0] == '.') {
            p += 1;
        } else if (len == 2 && p[0] == '.' && p[1] == '.') {
            if (depth > 0)
                out.pos = stack[--depth];
            else if (rooted)
                out.pos = root;
            else
                out.put("../", 3);
            p += 2;
        } else {
            stack[depth++] = out.pos;
            out.put(p, p[len] == '/' ? len + 1 : len);
            p += len;
        }
    }
}

// The overflow result of path_resolve: empty, ERANGE, one line with the path's head.
char* resolve_overflow(const char* path, char* out) noexcept {
    char head[64];
    PAL_ERR("path=[%s] len=%zu error: too long!!\n", str_hide_head(path, head, sizeof head),
            strlen(path));
    out[0] = '\0';
    errno = ERANGE;
    return out;
}

}  // namespace

char* path_resolve(const char* path, const char* base, char* out) noexcept {
    if (!PAL_CHECK(path != nullptr && out != nullptr, "path && out"))
        return out;
    char work[PL_MAX_PATH];
    // A work text that does not fit is empty, which the walk would turn into "./": the
    // result is empty instead, so that no caller acts on the current directory.
    bool fits;
    if (path_is_absolute(path)) {
        fits = work_copy(work, path);
    } else {
        char cwd[PL_MAX_PATH];
        if (base == nullptr) {
            if (getcwd(cwd, sizeof cwd) == nullptr) {
                PAL_LOG(LOG2_ERR | LOG2_F_ERRNO, "getcwd failed ");
                str_safecopy(cwd, sizeof cwd, ".");
            }
            base = cwd;
        }
        fits = path_build(work, base, path)[0] != '\0';
    }
    if (!fits)
        return resolve_overflow(path, out);
    path_normalize(work);

    resolve_out o{out};
    const char* p = work;
    if (is_ascii_letter(p[0]) && p[1] == ':') {
        o.put(p, 2);
        p += 2;
    }
    const size_t prefix = o.pos;
    const bool rooted = *p == '/';
    if (rooted)
        o.put("/", 1);
    resolve_components(p, rooted, o.pos, o);
    if (o.pos == prefix)
        o.put("./", 2);
    if (o.overflow)
        return resolve_overflow(path, out);
    out[o.pos] = '\0';
    return out;
}

char* path_quote_inplace(char* path) noexcept {
    if (path == nullptr)
        return path;
    char work[PL_MAX_PATH];
    str_quote_dq_sp(path, work, sizeof work);
    str_safecopy(path, PL_MAX_PATH, work);
    return path;
}

char* path_quote(const char* path, char* out) noexcept {
    return str_quote_dq_sp(path, out, PL_MAX_PATH);
}

char* path_realpath(const char* path, char* resolved, int /*unused*/) noexcept {
    return realpath(path, resolved);
}
