// The log call, its outputs step, the control call and the default context.
//
// Map: level and prefix texts; the calling thread's id; the default context; log2_vprintf and the
// outputs step; log2_ioctl and the small setters; log2_exit.
#include "liblog/log2.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <string_view>

#include "liblog/log2_ctx.h"
#include "libpal/comm/verr.h"
#include "libpal/env/os_console.h"
#include "libpal/env/os_sched.h"
#include "libpal/env/os_thread_name.h"
#include "libpal/env/os_time_fmt.h"
#include "libpal/env/val_name.h"
#include "libpal/string/sbuf.h"
#include "libpal/string/str_line_ring.h"
#include "libpal/string/str_safe.h"

namespace {

constexpr size_t kLineSize = 8192;
constexpr size_t kErrTextSize = 4096;

// ---- level and prefix texts ----

struct level_row {
    int value;
    const char* short_name;  // configuration texts, commands 3 and 4
    const char* line_name;   // log-file lines and record text
    int colour;              // console colour code
};

constexpr level_row kLevels[] = {
    {8, "verb", "VERB", 3}, {7, "dbg", "DEBUG", 5}, {6, "info", "INFO", 0}, {5, "noti", "NOTI", 2},
    {4, "warn", "WARN", 7}, {3, "err", "ERROR", 8}, {2, "crit", "CRIT", 9},
};

// Line names by value, for the value-to-name lookup and its "unkown(%d)" fallback.
constexpr val_name kLineNames[] = {
    {0, nullptr}, {1, nullptr}, {2, "CRIT"},  {3, "ERROR"}, {4, "WARN"},
    {5, "NOTI"},  {6, "INFO"},  {7, "DEBUG"}, {8, "VERB"},
};

const level_row* level_find(int value) {
    for (const auto& r : kLevels) {
        if (r.value == value)
            return &r;
    }
    return nullptr;
}

// ---- the calling thread ----

int cur_tid() {
    return os_gettid();
}

// ---- process-wide state ----

std::atomic<const log2_output_hooks*> g_hooks{nullptr};
std::atomic<log2_ctx*> g_default{nullptr};
std::atomic<int> g_mark{LOG2_MARK_NONE};
std::atomic<bool> g_default_exited{false};

const log2_output_hooks* hooks() {
    return g_hooks.load(std::memory_order_acquire);
}

// The default context is made once and never freed: a crit line may call exit() from
// any thread, and late log calls from other threads must not touch freed memory.
log2_ctx* default_ctx() {
    log2_ctx* c = g_default.load(std::memory_order_acquire);
    if (c != nullptr)
        return c;
    static log2_ctx* made = [] {
        auto* ctx = new log2_ctx;
        int expected = LOG2_MARK_NONE;
        g_mark.compare_exchange_strong(expected, LOG2_MARK_CREATED);
        g_default.store(ctx, std::memory_order_release);
        return ctx;
    }();
    return made;
}

void reset_defaults(log2_ctx* c) {
    c->prefix = LOG2_P_DEFAULT;
    c->level = LOG2_DBG;
    c->console_on = true;
    c->console_level = LOG2_DBG;
    c->file_on = false;
    c->syslog_on = false;
    c->cb_high = nullptr;
    c->cb_low = nullptr;
    c->redirect = nullptr;
}

// The thread that is running exit() for a crit line, 0 when none.
std::atomic<int> g_exit_tid{0};

// Ends the process after a crit line. Called with no context locked, so that exit
// handlers and static destructors can still log; the standard streams are flushed
// first (the log file flushes each line as it writes it). exit() is not safe to run
// twice at once: a crit from another thread waits for the first; a crit logged by an
// exit handler of the exiting thread returns, and the exit goes on.
void crit_exit() {
    fflush(stderr);
    fflush(stdout);
    const int self = cur_tid();
    int none = 0;
    if (!g_exit_tid.compare_exchange_strong(none, self)) {
        if (none == self)
            return;
        for (;;)
            pause();
    }
    exit(1);
}

// True when the flags make a line that ends the process.
bool ends_process(int flags) {
    return (flags & LOG2_F_LEVEL_MASK) == LOG2_CRIT && !(flags & LOG2_F_NOEXIT);
}

// Ends the text in buf (of kLineSize) with a line feed: appended, or replacing the
// last character when the buffer is full.
void end_line(char* buf) {
    size_t n = strlen(buf);
    if (n > 0 && buf[n - 1] == '\n')
        return;
    if (n + 1 >= kLineSize)
        n = kLineSize - 2;
    buf[n] = '\n';
    buf[n + 1] = '\0';
}

// The file-text buffer; without one (it could not be allocated) the line stands in.
void file_text_clear(log2_ctx* ctx) {
    if (ctx->file_text != nullptr)
        sbuf_clear(ctx->file_text);
}

void file_text_add(log2_ctx* ctx, const char* text) {
    if (ctx->file_text != nullptr)
        sbuf_append(ctx->file_text, text);
}

const char* file_text_end(log2_ctx* ctx) {
    if (ctx->file_text == nullptr)
        return nullptr;
    sbuf_add_chr_not_exist_tail(ctx->file_text, '\n');
    return sbuf_data(ctx->file_text);
}

// The outputs step: callbacks, console, log file, syslog, recent ring. True when the
// line went out; the caller ends the process for a crit line once it has let go of the
// context (crit_exit).
bool log2_out(log2_ctx* ctx, int flags, const char* tag, const char* line, int len,
              const char* file_text) {
    const int level = flags & LOG2_F_LEVEL_MASK;
    if (level > ctx->level.load(std::memory_order_relaxed))
        return false;
    if (len < 0)
        len = static_cast<int>(strlen(line));
    char tagbuf[256];
    str_safecopy_trunc(tagbuf, sizeof tagbuf, tag);

    const log2_output_cb hi = ctx->cb_high.load(), lo = ctx->cb_low.load();
    if (hi != nullptr && lo != nullptr) {
        if (level >= LOG2_NOTI)
            hi(level, tagbuf, line, len);
        else
            lo(level, tagbuf, line, len);
    }
    if (ctx->console_on.load() && level <= ctx->console_level.load()) {
        const level_row* row = level_find(level);
        const int colour = (ctx->prefix.load() & LOG2_P_COLOR) && row ? row->colour : 0;
        os_color_fputs(stderr, colour, line);
        fflush(stderr);
    }
    const log2_output_hooks* h = hooks();
    if (ctx->file_on.load() && h != nullptr && h->file_write != nullptr) {
        const char* t = file_text != nullptr ? file_text : line;
        h->file_write(ctx, level, tagbuf, t,
                      file_text != nullptr ? static_cast<int>(strlen(t)) : len);
    }
    if (ctx->syslog_on.load() && h != nullptr && h->syslog_write != nullptr)
        h->syslog_write(ctx, level, tagbuf, line, len);
    str_line_ring_add(&ctx->recent, line);
    return true;
}

// Holds the context for one log call: mutex, depth and owner.
class call_guard {
public:
    explicit call_guard(log2_ctx* ctx) : ctx_(ctx), lock_(ctx->mutex) {
        ctx_->depth.fetch_add(1);
        ctx_->owner_tid.store(cur_tid());
    }
    ~call_guard() {
        ctx_->owner_tid.store(0);
        ctx_->depth.fetch_sub(1);
    }
    call_guard(const call_guard&) = delete;
    call_guard& operator=(const call_guard&) = delete;

private:
    log2_ctx* ctx_;
    std::lock_guard<std::mutex> lock_;
};

bool reentered(log2_ctx* ctx) {
    return ctx->depth.load() != 0 && ctx->owner_tid.load() == cur_tid();
}

// Prefixes in their fixed order: time, thread id, thread name, file and line, function.
void add_prefixes(log2_ctx* ctx, char* line, const char* file, int lineno, const char* func,
                  const char* thread_name) {
    const unsigned p = ctx->prefix.load(std::memory_order_relaxed);
    char t[128];
    if (p & (LOG2_P_TIME | LOG2_P_TIME_MS)) {
        os_time_now_fmt((p & LOG2_P_TIME) ? OS_TIME_HMS : OS_TIME_HMS_MS, t, sizeof t);
        strcat_printf2(line, kLineSize, "%s ", t);
    }
    if (p & LOG2_P_TID)
        strcat_printf2(line, kLineSize, "[%u] ", static_cast<unsigned>(cur_tid()));
    if (p & LOG2_P_TID_NAME)
        strcat_printf2(line, kLineSize, "[%s] ", thread_name);
    if ((p & LOG2_P_FILE) && file != nullptr) {
        const char* f = file;
        if (p & LOG2_P_BASENAME) {
            for (const char* s = file; *s; s++) {
                if (*s == '/' || *s == '\\')
                    f = s + 1;
            }
        }
        strcat_printf2(line, kLineSize, "[%s:%d] ", f, lineno);
    }
    if ((p & LOG2_P_FUNC) && func != nullptr) {
        strcat_printf2(line, kLineSize, "%s(): ", func);
        file_text_add(ctx, func);
        file_text_add(ctx, "(): ");
    }
}

void record_step(log2_ctx* ctx, int flags, const char* tag, const char* file, int line,
                 const char* func, const char* msg) {
    const log2_output_hooks* h = hooks();
    if (h != nullptr && h->net_record != nullptr)
        h->net_record(ctx, flags, tag, file, line, func, msg);
}

}  // namespace

// ---- hooks and default-context state for the other liblog modules ----

void log2_set_output_hooks(const log2_output_hooks* h) noexcept {
    // One table for the process; each output module fills its own slots, so a module's
    // call keeps what the others installed. A null table empties it.
    static log2_output_hooks table{};
    static std::mutex table_mutex;
    std::lock_guard<std::mutex> lock(table_mutex);
    if (h == nullptr) {
        table = log2_output_hooks{};
    } else {
        auto take = [](auto& slot, auto from) {
            if (from != nullptr) {
                slot = from;
            }
        };
        take(table.file_ioctl, h->file_ioctl);
        take(table.file_write, h->file_write);
        take(table.file_close, h->file_close);
        take(table.file_fd, h->file_fd);
        take(table.syslog_open, h->syslog_open);
        take(table.syslog_write, h->syslog_write);
        take(table.syslog_close, h->syslog_close);
        take(table.net_open, h->net_open);
        take(table.net_record, h->net_record);
        take(table.net_close, h->net_close);
        take(table.net_exit, h->net_exit);
    }
    g_hooks.store(&table, std::memory_order_release);
}

const log2_output_hooks* log2_get_output_hooks() noexcept {
    return hooks();
}

std::atomic<int>& log2_default_mark() noexcept {
    return g_mark;
}

log2_ctx* log2_default_peek() noexcept {
    return g_default.load(std::memory_order_acquire);
}

// ---- texts ----

int log2_level_parse(const char* name) noexcept {
    if (name != nullptr) {
        for (const auto& r : kLevels) {
            if (strcmp(r.short_name, name) == 0)
                return r.value;
        }
    }
    fprintf(stderr, "error: invalid level [%s]\n", name ? name : "(null)");
    return -1;
}

const char* log2_level_name(int level) noexcept {
    const level_row* r = level_find(level);
    return r ? r->short_name : "unkown";
}

int log2_prefix_parse(const char* line_name) noexcept {
    if (line_name != nullptr) {
        for (const auto& r : kLevels) {
            if (strcmp(r.line_name, line_name) == 0)
                return r.value;
        }
    }
    fprintf(stderr, "error: invalid prefix [%s]\n", line_name ? line_name : "(null)");
    return -1;
}

const char* log2_prefix_name(int level) noexcept {
    return val2name(level, kLineNames, std::size(kLineNames));
}

const char* log2_syslog_name(int level) noexcept {
    switch (level) {
        case 8:
        case 7:
            return "debug";
        case 6:
            return "info";
        case 5:
        case 4:
            return "warning";
        case 3:
        case 2:
            return "error";
        default:
            return "unkown";
    }
}

const char* log2_level_names() noexcept {
    return "verb|dbg|info|noti|warn|err|crit";
}

const char* log2_level_help() noexcept {
    static char help[128];
    static std::once_flag once;
    std::call_once(once, [] {
        snprintf(help, sizeof help,
                 "log.verb=%d\nlog.dbg=%d\nlog.info=%d\nlog.noti=%d\nlog.warn=%d\nlog.err=%d\nlog."
                 "crit=%d",
                 8, 7, 6, 5, 4, 3, 2);
    });
    return help;
}

unsigned log_flags_2_int(const char* tags) noexcept {
    unsigned v = LOG2_P_COLOR;
    if (tags == nullptr)
        return v;
    const char* s = tags;
    while (*s) {
        const char* e = strchr(s, '|');
        const size_t n = e ? static_cast<size_t>(e - s) : strlen(s);
        if (n > 0) {
            const std::string_view w(s, n);
            if (w == "no_colour")
                v &= ~LOG2_P_COLOR;
            else if (w == "time")
                v |= LOG2_P_TIME;
            else if (w == "time_ms")
                v = (v & ~LOG2_P_TIME) | LOG2_P_TIME_MS;
            else if (w == "func")
                v |= LOG2_P_FUNC;
            else if (w == "tid")
                v |= LOG2_P_TID;
            else if (w == "tid_name")
                v |= LOG2_P_TID_NAME;
            else if (w == "file")
                v |= LOG2_P_FILE | LOG2_P_BASENAME;
            else
                fprintf(stderr, "Invalid tags: [%.*s]\n", static_cast<int>(n), s);
        }
        s += n;
        if (*s == '|')
            s++;
    }
    return v;
}

// ---- the log call ----

namespace {

// Builds the line (prefixes, text, and the errno text with LOG2_F_ERRNO), hands the
// message to the record step and, unless it is for the network log only, runs the
// outputs. Called with the context held. With record_buf (the text's own buffer, of
// kLineSize), the errno text is added to the record too.
bool emit(log2_ctx* ctx, int flags, const char* tag, const char* file, int line, const char* func,
          const char* text, char* record_buf, int saved_errno, const char* thread_name) {
    file_text_clear(ctx);
    char linebuf[kLineSize];
    linebuf[0] = '\0';
    add_prefixes(ctx, linebuf, file, line, func, thread_name);
    file_text_add(ctx, text);
    str_safecat_trunc(linebuf, sizeof linebuf, text);
    if (flags & LOG2_F_ERRNO) {
        char et[kErrTextSize];
        os_errno2str(saved_errno, et, sizeof et);
        strcat_printf2(linebuf, sizeof linebuf, "%s\n", et);
        if (record_buf != nullptr)
            strcat_printf2(record_buf, kLineSize, "%s\n", et);
        file_text_add(ctx, et);
        file_text_add(ctx, "\n");
    }
    record_step(ctx, flags, tag, file, line, func, text);
    if (flags & LOG2_F_NET_ONLY)
        return false;
    end_line(linebuf);
    return log2_out(ctx, flags, tag, linebuf, -1, file_text_end(ctx));
}

// The thread's name for the prefix, asked for before the context is locked: the name
// table logs under its own lock when its memory runs out, and that line waits for ours.
struct thread_name_text {
    explicit thread_name_text(const log2_ctx* ctx) {
        text[0] = '\0';
        if (ctx->prefix.load(std::memory_order_relaxed) & LOG2_P_TID_NAME)
            os_thread_name_get(text, sizeof text);
    }
    char text[OS_THREAD_NAME_MAX + 32];
};

// The checks before the lock: level filter and re-entry from the same thread.
bool accepted(log2_ctx* ctx, int flags) {
    const int level = flags & LOG2_F_LEVEL_MASK;
    return level <= ctx->level.load(std::memory_order_relaxed) && !reentered(ctx);
}

}  // namespace

log2_ctx::log2_ctx() noexcept {
    str_line_ring_init(&recent, recent_buf, sizeof recent_buf);
    file_text = sbuf_new();
}

log2_ctx::~log2_ctx() {
    sbuf_free(file_text);
}

int log2_vprintf(log2_ctx* ctx, int flags, const char* tag, const char* file, int line,
                 const char* func, const char* fmt, va_list ap) noexcept {
    ctx = log2_ctx_get(ctx);
    const int saved_errno = errno;
    if (tag == nullptr || tag[0] == '\0')
        tag = "tag";
    if (log2_redirect_cb r = ctx->redirect.load()) {
        va_list cp;
        va_copy(cp, ap);
        r(flags, tag, file, line, func, saved_errno, fmt, cp);
        va_end(cp);
        errno = saved_errno;
        return 0;
    }
    bool out = false;
    if (accepted(ctx, flags)) {
        const thread_name_text name(ctx);
        call_guard guard(ctx);
        char msg[kLineSize];
        va_list cp;
        va_copy(cp, ap);
        str_vsprintf_trunc(msg, sizeof msg, fmt, cp);
        va_end(cp);
        out = emit(ctx, flags, tag, file, line, func, msg, msg, saved_errno, name.text);
    }
    if (out && ends_process(flags))
        crit_exit();
    errno = saved_errno;
    return 0;
}

int log2_printf(log2_ctx* ctx, int flags, const char* tag, const char* file, int line,
                const char* func, const char* fmt, ...) noexcept {
    va_list ap;
    va_start(ap, fmt);
    log2_vprintf(ctx, flags, tag, file, line, func, fmt, ap);
    va_end(ap);
    return 0;
}

int log2_plugin_printf(int flags, const char* tag, const char* file, int line, const char* func,
                       const char* fmt, ...) noexcept {
    va_list ap;
    va_start(ap, fmt);
    log2_vprintf(nullptr, flags, tag, file, line, func, fmt, ap);
    va_end(ap);
    return 0;
}

void log2_redirect_to_default(int flags, const char* tag, const char* file, int line,
                              const char* func, int saved_errno, const char* fmt,
                              va_list ap) noexcept {
    if (flags & LOG2_F_ERRNO)
        errno = saved_errno;
    log2_vprintf(nullptr, flags, tag, file, line, func, fmt, ap);
}

int log2_puts(log2_ctx* ctx, int flags, const char* tag, const char* file, int line,
              const char* func, const char* text) noexcept {
    ctx = log2_ctx_get(ctx);
    const int saved_errno = errno;
    if (tag == nullptr || tag[0] == '\0')
        tag = "tag";
    bool out = false;
    if (accepted(ctx, flags)) {
        const thread_name_text name(ctx);
        call_guard guard(ctx);
        out = emit(ctx, flags, tag, file, line, func, text ? text : "", nullptr, saved_errno,
                   name.text);
    }
    if (out && ends_process(flags))
        crit_exit();
    errno = saved_errno;
    return 0;
}

int log2_output(log2_ctx* ctx, int flags, const char* tag, const char* text, int len) noexcept {
    ctx = log2_ctx_get(ctx);
    if (tag == nullptr || tag[0] == '\0')
        tag = "tag";
    if (reentered(ctx))
        return 0;
    bool out = false;
    {
        call_guard guard(ctx);
        out = log2_out(ctx, flags, tag, text ? text : "", len, nullptr);
    }
    if (out && ends_process(flags))
        crit_exit();
    return 0;
}

// ---- contexts and control ----

log2_ctx* log2_ctx_new() noexcept {
    auto* ctx = new (std::nothrow) log2_ctx;
    if (ctx != nullptr)
        g_mark.store(LOG2_MARK_CREATED);
    return ctx;
}

log2_ctx* log2_ctx_get(log2_ctx* ctx) noexcept {
    return ctx != nullptr ? ctx : default_ctx();
}

namespace {

int set_level_from_name(std::atomic<int>& target, const char* name) {
    const int v = log2_level_parse(name);
    if (v < 0)
        return -1;  // reported by the parser; the level stays as it was
    target.store(v);
    return 0;
}

int as_int(const void* arg) {
    return static_cast<int>(reinterpret_cast<intptr_t>(arg));
}

int file_command(log2_ctx* ctx, int cmd, const void* arg, int len) {
    const log2_output_hooks* h = hooks();
    if (h == nullptr || h->file_ioctl == nullptr)
        return -1;  // no log-file output in this program
    return h->file_ioctl(ctx, cmd, arg, len);
}

}  // namespace

int log2_ioctl(log2_ctx* ctx, int cmd, const void* arg, int len) noexcept {
    ctx = log2_ctx_get(ctx);
    const log2_output_hooks* h = hooks();
    switch (cmd) {
        case LOG2_CMD_SET_LEVEL:
            ctx->level.store(as_int(arg));
            return 0;
        case LOG2_CMD_SET_PREFIX:
            ctx->prefix.store(static_cast<unsigned>(as_int(arg)));
            return 0;
        case LOG2_CMD_SET_LEVEL_NAME:
            set_level_from_name(ctx->level, static_cast<const char*>(arg));
            return 0;
        case LOG2_CMD_SET_CONSOLE_LEVEL_NAME:
            set_level_from_name(ctx->console_level, static_cast<const char*>(arg));
            return 0;
        case LOG2_CMD_SET_TAGS:
            ctx->prefix.store(log_flags_2_int(static_cast<const char*>(arg)));
            return 0;
        case LOG2_CMD_SET_CB_HIGH:
            ctx->cb_high.store(reinterpret_cast<log2_output_cb>(const_cast<void*>(arg)));
            return 0;
        case LOG2_CMD_SET_CB_LOW:
            ctx->cb_low.store(reinterpret_cast<log2_output_cb>(const_cast<void*>(arg)));
            return 0;
        case LOG2_CMD_GET_LEVEL:
            if (len < static_cast<int>(sizeof(int)) || arg == nullptr)
                return -1;
            *static_cast<int*>(const_cast<void*>(arg)) = ctx->level.load();
            return 0;
        case LOG2_CMD_FILE_PATH:
        case LOG2_CMD_FILE_DIR:
        case LOG2_CMD_FILE_SIZE:
        case LOG2_CMD_FILE_COUNT:
        case LOG2_CMD_FILE_KEY:
            return file_command(ctx, cmd, arg, len);
        case LOG2_CMD_NET_URL:
            if (h == nullptr || h->net_open == nullptr)
                return -1;  // no network log in this program
            return h->net_open(ctx, static_cast<const char*>(arg));
        case LOG2_CMD_SYSLOG_URL:
            if (h == nullptr || h->syslog_open == nullptr)
                return -1;  // no syslog output in this program
            return h->syslog_open(ctx, static_cast<const char*>(arg));
        case LOG2_CMD_CONSOLE_ON:
            ctx->console_on.store(as_int(arg) != 0);
            return 0;
        case LOG2_CMD_FILE_ON:
            ctx->file_on.store(as_int(arg) != 0);
            return 0;
        case LOG2_CMD_SYSLOG_ON:
            ctx->syslog_on.store(as_int(arg) != 0);
            return 0;
    }
    fprintf(stderr, "Invalid command code=%d\n", cmd);
    return -1;
}

int log2_set_redirect(log2_ctx* ctx, log2_redirect_cb redirect) noexcept {
    log2_ctx_get(ctx)->redirect.store(redirect);
    return 0;
}

int log2_set_level(log2_ctx* ctx, int level) noexcept {
    log2_ctx_get(ctx)->level.store(level);
    return 0;
}

int log2_set_level_name(log2_ctx* ctx, const char* name) noexcept {
    return set_level_from_name(log2_ctx_get(ctx)->level, name);
}

int log2_get_level(log2_ctx* ctx) noexcept {
    return log2_ctx_get(ctx)->level.load();
}

const char* log2_get_level_name(log2_ctx* ctx) noexcept {
    return log2_level_name(log2_get_level(ctx));
}

int log2_get_depth(log2_ctx* ctx) noexcept {
    return log2_ctx_get(ctx)->depth.load();
}

const char* log2_get_recent(log2_ctx* ctx) noexcept {
    // A copy taken under the lock: other threads move the ring while they log. A
    // thread already inside a log call of this context (an output, or a fatal signal
    // caught in one) holds the lock and copies without it.
    thread_local char copy[sizeof(log2_ctx::recent_buf)];
    log2_ctx* c = log2_ctx_get(ctx);
    if (reentered(c)) {
        memcpy(copy, c->recent_buf, sizeof copy);
    } else {
        std::lock_guard<std::mutex> lock(c->mutex);
        memcpy(copy, c->recent_buf, sizeof copy);
    }
    copy[sizeof copy - 1] = '\0';
    return copy;
}

void* log2_get_file(log2_ctx* ctx) noexcept {
    return log2_ctx_get(ctx)->file_state;
}

int log2_get_file_fd(log2_ctx* ctx) noexcept {
    const log2_output_hooks* h = hooks();
    log2_ctx* c = log2_ctx_get(ctx);
    if (h == nullptr || h->file_fd == nullptr || c->file_state == nullptr)
        return -1;
    return h->file_fd(c);
}

int log2_set_thread_name(const char* name) noexcept {
    if (name == nullptr)
        return os_thread_name_del();
    return os_thread_name_set(name);
}

int log2_exit(log2_ctx* ctx) noexcept {
    const bool is_default = ctx == nullptr || ctx == log2_default_peek();
    if (is_default && g_default_exited.exchange(true))
        return 0;
    log2_ctx* c = is_default ? log2_default_peek() : ctx;
    if (c == nullptr)
        return 0;
    const log2_output_hooks* h = hooks();
    {
        std::lock_guard<std::mutex> lock(c->mutex);
        if (h != nullptr) {
            if (h->net_close != nullptr && c->net_state != nullptr)
                h->net_close(c);
            if (h->syslog_close != nullptr && c->syslog_state != nullptr)
                h->syslog_close(c);
            if (h->file_close != nullptr && c->file_state != nullptr)
                h->file_close(c);
        }
        if (is_default) {
            // The default context stays allocated (other threads may still log); it
            // goes back to its defaults and counts as made by a log call.
            if (h != nullptr && h->net_exit != nullptr)
                h->net_exit();
            os_thread_name_exit();
            reset_defaults(c);
            file_text_clear(c);
            g_mark.store(LOG2_MARK_CREATED);
        }
    }
    if (!is_default)
        delete c;
    return 0;
}
