// The error record: filling, appending the operating system's text, reading, copying.
#include "libpal/comm/errp.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "libpal/comm/pal_log.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/string/str_safe.h"

namespace {

void set_place(errp* e, const char* file, int line, const char* func, int code) {
    e->file = file;
    e->func = func;
    e->line = line;
    e->code = code;
}

// Formats into the record's message through a scratch copy, so that the arguments may
// be the record's own message (a caller adding context to an error it holds).
[[gnu::format(printf, 2, 0)]] int format_msg(errp* e, const char* fmt, va_list args) {
    if (fmt == nullptr) {
        e->msg[0] = '\0';
        return 0;
    }
    char scratch[ERRP_MSG_SIZE];
    const int n = os_vsnprintf(scratch, sizeof scratch, fmt, args);
    if (n < 0)
        scratch[0] = '\0';
    memcpy(e->msg, scratch, strlen(scratch) + 1);
    return n;
}

}  // namespace

int errp_set(errp* e, const char* file, int line, const char* func, int code, const char* fmt,
             ...) noexcept {
    if (e == nullptr)
        return 0;
    const int saved = errno;  // callers often read errno after recording it
    set_place(e, file, line, func, code);
    va_list ap;
    va_start(ap, fmt);
    const int n = format_msg(e, fmt, ap);
    va_end(ap);
    errno = saved;
    return n;
}

int errp_set_append(errp* e, const char* file, int line, const char* func, int code,
                    const char* extra, const char* fmt, ...) noexcept {
    if (e == nullptr)
        return 0;
    const int saved = errno;
    set_place(e, file, line, func, code);
    va_list ap;
    va_start(ap, fmt);
    const int n = format_msg(e, fmt, ap);
    va_end(ap);
    if (extra != nullptr) {
        // Cut appends: the message is the first part of the error and must survive an
        // extra text that does not fit, cut or left out.
        const size_t len = strlen(e->msg);
        if (len == 0 || e->msg[len - 1] != ' ')
            str_safecat_trunc(e->msg, sizeof e->msg, " ");
        str_safecat_trunc(e->msg, sizeof e->msg, extra);
    }
    errno = saved;
    return n;
}

const char* errp_msg(const errp* e) noexcept {
    if (e == nullptr)
        return "";
    return e->msg[0] != '\0' ? e->msg : verr2str(e->code);
}

void errp_copy(errp* dst, const errp* src) noexcept {
    if (dst == src)
        return;
    PAL_CHECK_FATAL(dst != nullptr && src != nullptr, "dst!=NULL && src!=NULL");
    set_place(dst, src->file, src->line, src->func, src->code);
    str_safecopy(dst->msg, sizeof dst->msg, src->msg);
}
