// The log call and the log context.
//
// Every module reports through log2_printf(): a context (nullptr for the process
// default), flags whose low byte is the level, a module tag, the source place and a
// printf format. The call filters by level, drops re-entry from the same thread,
// builds one prefixed line and hands it to the context's outputs: the console, the
// log file, syslog, two callbacks and a ring of recent text. A crit line ends the
// process with status 1 unless LOG2_F_NOEXIT is given; by then the call has let go of
// the context and flushed the standard streams, so exit handlers may still log.
//
// Modules log through a macro that supplies their tag and the source place, for
// example PAL_ERR("size=%u\n", n) in the platform library (libpal/comm/pal_log.h).
#pragma once

#include <cstdarg>
#include <cstdint>

#include "liblog/log2_attr.h"

// Levels: the low byte of the flags. A smaller value is more severe.
enum log2_level : int {
    LOG2_CRIT = 2,
    LOG2_ERR = 3,
    LOG2_WARN = 4,
    LOG2_NOTI = 5,
    LOG2_INFO = 6,
    LOG2_DBG = 7,
    LOG2_VERB = 8,
};

// Flag bits above the level byte (plain ints, so that "LOG2_ERR | LOG2_F_ERRNO" is an int).
inline constexpr int LOG2_F_LEVEL_MASK = 0xff;
inline constexpr int LOG2_F_ERRNO = 0x100;     // append the text of errno as it was at entry
inline constexpr int LOG2_F_NOEXIT = 0x200;    // a crit line does not end the process
inline constexpr int LOG2_F_NET = 0x400;       // also send the record to the network log
inline constexpr int LOG2_F_NET_ONLY = 0x800;  // network log only: no local output, no newline

// Bits of a context's prefix word.
enum log2_prefix : unsigned {
    LOG2_P_TID = 0x01,       // "[%u] " kernel thread id
    LOG2_P_TIME = 0x02,      // "%s " hh:mm:ss
    LOG2_P_FUNC = 0x04,      // "%s(): " function name, when given
    LOG2_P_FILE = 0x08,      // "[%s:%d] " source file and line
    LOG2_P_BASENAME = 0x10,  // with LOG2_P_FILE: only the file name
    LOG2_P_COLOR = 0x20,     // colour the console line by level
    LOG2_P_TIME_MS = 0x40,   // "%s " hh:mm:ss.mmm, used only without LOG2_P_TIME
    LOG2_P_TID_NAME = 0x80,  // "[%s] " registered thread name
    LOG2_P_DEFAULT = 0x27,
};

// Commands of log2_ioctl().
enum log2_ioctl_cmd : int {
    LOG2_CMD_SET_LEVEL = 1,               // int level
    LOG2_CMD_SET_PREFIX = 2,              // prefix word
    LOG2_CMD_SET_LEVEL_NAME = 3,          // short level name
    LOG2_CMD_SET_CONSOLE_LEVEL_NAME = 4,  // short level name
    LOG2_CMD_SET_TAGS = 5,                // tag words such as "time|tid|func"
    LOG2_CMD_SET_CB_HIGH = 6,             // log2_output_cb for levels 5..8
    LOG2_CMD_SET_CB_LOW = 7,              // log2_output_cb for levels up to 4
    LOG2_CMD_GET_LEVEL = 8,               // int* out, length >= 4
    LOG2_CMD_FILE_PATH = 20,              // log file path
    LOG2_CMD_FILE_DIR = 21,               // log file directory
    LOG2_CMD_FILE_SIZE = 22,              // log file size limit
    LOG2_CMD_FILE_COUNT = 23,             // number of log files kept
    LOG2_CMD_FILE_KEY = 24,               // log file key
    LOG2_CMD_NET_URL = 30,                // start the network log
    LOG2_CMD_SYSLOG_URL = 31,             // syslog server
    LOG2_CMD_CONSOLE_ON = 40,             // 0 or 1
    LOG2_CMD_FILE_ON = 42,                // 0 or 1
    LOG2_CMD_SYSLOG_ON = 43,              // 0 or 1
};

struct log2_ctx;

// Output callback: (level, tag, line, line length); the result is ignored.
using log2_output_cb = void (*)(int level, const char* tag, const char* line, int len);
// Redirect: takes over the whole call before any filtering.
using log2_redirect_cb = void (*)(int flags, const char* tag, const char* file, int line,
                                  const char* func, int saved_errno, const char* fmt, va_list ap);

// Logging. Every form returns 0 and leaves errno as it found it.
int log2_printf(log2_ctx* ctx, int flags, const char* tag, const char* file, int line,
                const char* func, const char* fmt, ...) noexcept LOG2_PRINTF_FMT(7, 8);
int log2_vprintf(log2_ctx* ctx, int flags, const char* tag, const char* file, int line,
                 const char* func, const char* fmt, va_list ap) noexcept LOG2_PRINTF_FMT(7, 0);
int log2_plugin_printf(int flags, const char* tag, const char* file, int line, const char* func,
                       const char* fmt, ...) noexcept LOG2_PRINTF_FMT(6, 7);
void log2_redirect_to_default(int flags, const char* tag, const char* file, int line,
                              const char* func, int saved_errno, const char* fmt,
                              va_list ap) noexcept LOG2_PRINTF_FMT(7, 0);
int log2_puts(log2_ctx* ctx, int flags, const char* tag, const char* file, int line,
              const char* func, const char* text) noexcept;
int log2_output(log2_ctx* ctx, int flags, const char* tag, const char* text, int len) noexcept;

// Context management.
log2_ctx* log2_ctx_new() noexcept;
log2_ctx* log2_ctx_get(log2_ctx* ctx) noexcept;
int log2_ioctl(log2_ctx* ctx, int cmd, const void* arg, int len) noexcept;
inline int log2_ioctl_int(log2_ctx* ctx, int cmd, intptr_t value) noexcept {
    return log2_ioctl(ctx, cmd, reinterpret_cast<const void*>(value), 0);
}
int log2_set_redirect(log2_ctx* ctx, log2_redirect_cb redirect) noexcept;
int log2_set_level(log2_ctx* ctx, int level) noexcept;
int log2_set_level_name(log2_ctx* ctx, const char* name) noexcept;
int log2_get_level(log2_ctx* ctx) noexcept;
const char* log2_get_level_name(log2_ctx* ctx) noexcept;
int log2_get_depth(log2_ctx* ctx) noexcept;
// The context's recent lines (the last 1024 bytes, whole lines): a copy taken under the
// context's lock into a per-thread buffer, overwritten by the thread's next call.
const char* log2_get_recent(log2_ctx* ctx) noexcept;
void* log2_get_file(log2_ctx* ctx) noexcept;
int log2_get_file_fd(log2_ctx* ctx) noexcept;
int log2_set_thread_name(const char* name) noexcept;
int log2_exit(log2_ctx* ctx) noexcept;

// Level and prefix texts.
int log2_level_parse(const char* name) noexcept;
const char* log2_level_name(int level) noexcept;
int log2_prefix_parse(const char* line_name) noexcept;
const char* log2_prefix_name(int level) noexcept;
const char* log2_syslog_name(int level) noexcept;
const char* log2_level_names() noexcept;
const char* log2_level_help() noexcept;
unsigned log_flags_2_int(const char* tags) noexcept;

// Log from a module: LOG2_AT(tag, flags, fmt, ...) on the default context with the
// caller's source place. Each library wraps it with its own tag.
#define LOG2_AT(tag, flags, ...) \
    log2_printf(nullptr, (flags), (tag), __FILE__, __LINE__, __func__, __VA_ARGS__)
