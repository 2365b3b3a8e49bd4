// Audit files (see flog.h): open, write with its one retry, the newest-half rewrite.
#include "liblog/file/flog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "liblog/file/file_replace.h"
#include "liblog/log2.h"
#include "libpal/comm/verr.h"
#include "libpal/env/os_time_fmt.h"
#include "libpal/string/str_safe.h"

namespace {

// Opens path "a+", creating a missing file owner-only.
FILE* open_append(const char* path) {
    // O_APPEND puts every write at the current end of the file, even when another process appends
    // too. The 0600 applies only on creation; an existing file keeps its mode.
    const int fd = open(path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    FILE* f = fdopen(fd, "a+");
    // A failed fdopen does not take over the descriptor, so it is still ours to close.
    if (f == nullptr)
        close(fd);
    return f;
}

bool put(FILE* f, std::string_view text) {
    fwrite(text.data(), 1, text.size(), f);
    // Flushing now pushes the text to the system, so that a full disk shows in ferror for this
    // write and not a later one.
    fflush(f);
    return ferror(f) == 0;
}

bool reopen(flog* f) {
    if (f->stream != nullptr)
        fclose(f->stream);
    f->stream = open_append(f->path);
    return f->stream != nullptr;
}

// Past the limit the file keeps its newest half from a line start on. A failed
// read-back or rewrite leaves it as it was until the next write.
void shrink(flog* f) {
    if (fseeko(f->stream, 0, SEEK_END) != 0)
        return;
    const int64_t size = ftello(f->stream);
    // With a limit of 1000, a file of 999 bytes is left alone. At 1000 the last 500 are read, and
    // if their first line feed is at index 19, the 480 bytes after it stay.
    if (size < f->size_limit)
        return;
    std::string tail;
    if (log_tail_read(f->path, f->size_limit / 2, tail) != 0)
        return;
    if (log_file_replace(f->path, log_keep_from_line(tail), 0600) != 0)
        return;
    // The rename put a new file at the path while the stream still refers to the old one; without
    // reopening, later lines would go to a file that no longer has a name.
    reopen(f);  // a failure leaves it closed; the next write opens it again
}

int write_locked(flog* f, std::string_view text) {
    if (f->stream == nullptr && !reopen(f))
        return -1;
    if (!put(f->stream, text)) {
        // The error flag of a stream stays set, so the one retry needs a fresh stream.
        if (!reopen(f) || !put(f->stream, text))
            return -1;
    }
    // The text is already written here, so a failed shrink does not change the result.
    if (f->size_limit > 0)
        shrink(f);
    return 0;
}

}  // namespace

flog* flog_open(const char* path, const flog_opts* opts) noexcept {
    if (path == nullptr)
        return nullptr;
    FILE* s = open_append(path);
    if (s == nullptr) {
        char err[256];
        log2_printf(nullptr, LOG2_DBG, "tag", __FILE__, __LINE__, __func__, "fopen %s error: %s\n",
                    path, os_errno2str(errno, err, sizeof err));
        return nullptr;
    }
    auto* f = new (std::nothrow) flog;
    char* copy = strdup(path);
    if (f == nullptr || copy == nullptr) {
        fclose(s);
        delete f;
        free(copy);
        return nullptr;
    }
    f->stream = s;
    f->path = copy;
    f->size_limit = opts != nullptr && opts->size_limit > 0 ? opts->size_limit : 0;
    f->result = 0;
    f->flags = opts != nullptr ? opts->flags : 0;
    return f;
}

int flog_write(flog* f, const char* text, int len) noexcept {
    if (f == nullptr)
        return -1;
    // A null text counts as empty whatever len says; with FLOG_F_TIME the time is still written.
    const std::string_view body(text != nullptr ? text : "", text == nullptr ? 0
                                                             : len < 0       ? strlen(text)
                                                                       : static_cast<size_t>(len));
    const std::lock_guard<std::mutex> hold(f->lock);
    int r = -1;
    try {
        std::string line;
        if (f->flags & FLOG_F_TIME) {
            char now[64];
            line = os_time_now_fmt(OS_TIME_YMDHMS, now, sizeof now);
            line += ' ';
        }
        line += body;
        r = write_locked(f, line);
    } catch (const std::bad_alloc&) {
        // An exception leaving this noexcept function would end the process, so running out of
        // memory becomes a failed write.
        r = -1;
    }
    f->result = r;
    return r;
}

int flog_printf(flog* f, const char* fmt, ...) noexcept {
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    str_vsprintf_trunc(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return flog_write(f, buf, -1);
}

int flog_get_result(const flog* f) noexcept {
    return f != nullptr ? f->result : -1;
}

int flog_close(flog* f) noexcept {
    if (f == nullptr)
        return -1;
    // The lock is not taken and is destroyed with the record, so no other thread may still be
    // using it.
    if (f->stream != nullptr)
        fclose(f->stream);
    free(f->path);
    delete f;
    return 0;
}
