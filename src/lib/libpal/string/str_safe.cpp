// Bounded string copy, append and formatting: the strict and truncating cores and the
// forms over them.
#include "libpal/string/str_safe.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "libpal/comm/pal_log.h"
#include "libpal/string/str_hide.h"

namespace {

// The fatal form of this module: "expr[_Expr_val]: <condition>", then pl_fatal().
[[noreturn]] void str_fatal(const char* file, int line, const char* func, const char* cond) {
    // Logged first, because pl_fatal() does not come back.
    log2_printf(nullptr, LOG2_ERR, PAL_TAG, file, line, func, "expr[%s]: %s\n", "_Expr_val", cond);
    pl_fatal();
}

// A macro rather than a function so that file, line and function name are those of the place where
// the check stands. The do/while makes it one statement, usable under an if without braces.
#define STR_REQUIRE(cond, text)                              \
    do {                                                     \
        if (__builtin_expect(!(cond), 0))                    \
            str_fatal(__FILE__, __LINE__, __func__, (text)); \
    } while (0)

constexpr const char* kDestCond = "(dest) != NULL && (size) > 0";
constexpr const char* kSrcCond = "(src) != NULL";
constexpr size_t kHeadSize = 32;

// Shared end of the strict copy and append: the whole of dest is given up, including text that was
// there before an append. errno is set last so that logging and the stack dump cannot overwrite
// it.
int strict_overflow(char* dest, size_t need, size_t size, const char* src) {
    char head[kHeadSize];
    PAL_ERR("need_size=%zu buf_size=%zu head=[%s]\n", need, size,
            str_hide_head(src, head, sizeof head));
    pl_dump_stack();
    dest[0] = '\0';
    errno = ERANGE;
    return ERANGE;
}

}  // namespace

char* str_get_head(const char* text, char* buf, size_t blen) noexcept {
    PAL_CHECK_FATAL(text != nullptr, "info!=NULL");
    PAL_CHECK_FATAL(buf != nullptr, "buf!=NULL");
    PAL_CHECK_FATAL(blen > 0, "blen>0");
    size_t o = 0;
    // Line breaks are dropped but still use up the limit: "a\r\nb" with blen 4 gives "a", as only
    // three characters are looked at.
    for (size_t i = 0; i + 1 < blen && text[i] != '\0'; i++) {
        if (text[i] != '\r' && text[i] != '\n')
            buf[o++] = text[i];
    }
    buf[o] = '\0';
    return buf;
}

int str_safecopy_imp(char* dest, size_t size, const char* src, int strict) noexcept {
    // Comes before the checks, so a copy onto itself succeeds whatever size is, and so do two null
    // pointers.
    if (dest == src)
        return 0;
    STR_REQUIRE(dest != nullptr && size > 0, kDestCond);
    if (src == nullptr) {
        dest[0] = '\0';
        STR_REQUIRE(false, kSrcCond);
    }
    // The terminator is copied by the same test that ends the loop. Falling out of the loop means
    // size bytes were written without one: "abc" into 3 bytes ends here, then becomes "ab" when
    // truncating or empty when strict.
    for (size_t i = 0; i < size; i++) {
        if ((dest[i] = src[i]) == '\0')
            return 0;
    }
    if (!strict) {
        dest[size - 1] = '\0';
        return 0;
    }
    return strict_overflow(dest, strlen(src) + 1, size, src);
}

int str_safecat_imp(char* dest, size_t size, const char* src, int strict) noexcept {
    STR_REQUIRE(dest != nullptr && size > 0, kDestCond);
    if (src == nullptr) {
        dest[0] = '\0';
        STR_REQUIRE(false, kSrcCond);
    }
    // Bounded by size, so a dest without a terminator is found without reading past its end.
    const size_t len = strnlen(dest, size);
    if (len == size) {
        dest[0] = '\0';
        STR_REQUIRE(false, "(\"String is not null terminated\" && 0)");
    }
    char* tail = dest + len;
    // Counts the terminator's byte and is at least 1. With "ab" in 5 bytes, room is 3: appending
    // "cde" leaves "abcd" when truncating, while the strict form empties dest and reports a need
    // of 6.
    const size_t room = size - len;
    for (size_t i = 0; i < room; i++) {
        if ((tail[i] = src[i]) == '\0')
            return 0;
    }
    if (!strict) {
        dest[size - 1] = '\0';
        return 0;
    }
    return strict_overflow(dest, len + strlen(src) + 1, size, src);
}

int str_safecopy(char* dest, size_t size, const char* src) noexcept {
    return str_safecopy_imp(dest, size, src, 1);
}

int str_safecopy_trunc(char* dest, size_t size, const char* src) noexcept {
    return str_safecopy_imp(dest, size, src, 0);
}

// Gives the length stored, not that of src: a result below strlen(src) means the text was cut.
size_t str_safecopy_len(char* dest, const char* src, size_t size) noexcept {
    str_safecopy_trunc(dest, size, src);
    return strlen(dest);
}

int str_safecat(char* dest, size_t size, const char* src) noexcept {
    return str_safecat_imp(dest, size, src, 1);
}

int str_safecat_trunc(char* dest, size_t size, const char* src) noexcept {
    return str_safecat_imp(dest, size, src, 0);
}

// The append needs a terminated text, so the character is wrapped in one; a ch of 0 appends
// nothing.
int str_safecat_char(char* dest, size_t size, char ch) noexcept {
    const char s[2] = {ch, '\0'};
    return str_safecat(dest, size, s);
}

int str_vsprintf_s_imp(char* dest, size_t size, const char* fmt, va_list args,
                       int strict) noexcept {
    STR_REQUIRE(dest != nullptr && size > 0, kDestCond);
    // Kept so that a successful format leaves the caller's errno as it was.
    const int saved = errno;
    const int n = vsnprintf(dest, size, fmt, args);
    if (n < 0) {
        // Taken at once, before the calls below can change errno.
        const int err = errno;
        char eb[256];
        dest[0] = '\0';
        PAL_ERR("buf_size=%zu fmt=[%s] eno=[%d] [%s]\n", size, fmt, err,
                strerror_r(err, eb, sizeof eb));
        pl_dump_stack();
        return n;
    }
    errno = saved;
    // n leaves out the terminator, so n equal to size is already one byte too long.
    if (static_cast<size_t>(n) < size)
        return n;
    // With size 4 and the result "hello", the truncating form keeps "hel" and returns 3, the
    // stored length. The strict form empties dest and returns 5, so its callers recognise overflow
    // by a result of size or more.
    if (!strict)
        return static_cast<int>(size - 1);
    dest[0] = '\0';
    PAL_ERR("need_size=%u buf_size=%zu fmt=[%s]\n", static_cast<unsigned>(n) + 1, size, fmt);
    pl_dump_stack();
    return n;
}

// Returns the total length of dest after the append. An unterminated dest gives -1 here, whereas
// str_safecat_imp treats it as fatal.
int strcat_vprintf(char* dest, size_t size, const char* fmt, va_list args, int strict) noexcept {
    STR_REQUIRE(dest != nullptr && size > 0, kDestCond);
    const size_t len = strnlen(dest, size);
    if (len >= size)
        return -1;
    const size_t clen = size - len;
    const int r = str_vsprintf_s_imp(dest + len, clen, fmt, args, strict);
    // "ab" in 5 bytes leaves clen 3: "cd" gives 2 + 2 = 4. "cde" returns 3 from the strict core,
    // fails this test and goes to the fatal check; the truncating core returns 2 and passes. A
    // format error is negative and is fatal in both.
    if (r >= 0 && static_cast<size_t>(r) < clen)
        return static_cast<int>(len) + r;
    PAL_CHECK_FATAL(false, "ret<clen");
    __builtin_unreachable();
}

int str_vsprintf_s(char* dest, size_t size, const char* fmt, va_list args) noexcept {
    return str_vsprintf_s_imp(dest, size, fmt, args, 1);
}

int str_vsprintf_trunc(char* dest, size_t size, const char* fmt, va_list args) noexcept {
    return str_vsprintf_s_imp(dest, size, fmt, args, 0);
}

int str_sprintf_s(char* dest, size_t size, const char* fmt, ...) noexcept {
    // The core checks the same thing, but testing here puts this function's name in the log line.
    STR_REQUIRE(dest != nullptr && size > 0, kDestCond);
    va_list ap;
    va_start(ap, fmt);
    const int n = str_vsprintf_s_imp(dest, size, fmt, ap, 1);
    va_end(ap);
    return n;
}

int str_sprintf_s2(char* dest, size_t size, const char* fmt, ...) noexcept {
    STR_REQUIRE(dest != nullptr && size > 0, kDestCond);
    va_list ap;
    va_start(ap, fmt);
    const int n = str_vsprintf_s_imp(dest, size, fmt, ap, 0);
    va_end(ap);
    return n;
}

int strcat_printf(char* dest, size_t size, const char* fmt, ...) noexcept {
    STR_REQUIRE(dest != nullptr && size > 0, kDestCond);
    va_list ap;
    va_start(ap, fmt);
    const int n = strcat_vprintf(dest, size, fmt, ap, 1);
    va_end(ap);
    return n;
}

// Text that is too long is cut here, where strcat_printf would end in the fatal check.
int strcat_printf2(char* dest, size_t size, const char* fmt, ...) noexcept {
    STR_REQUIRE(dest != nullptr && size > 0, kDestCond);
    va_list ap;
    va_start(ap, fmt);
    const int n = strcat_vprintf(dest, size, fmt, ap, 0);
    va_end(ap);
    return n;
}
