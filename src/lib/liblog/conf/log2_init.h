// The log set-up: a log context configured from the section "log" (or "log_<name>") of an
// ini file or text, and the current settings read back as a record or as lines of text.
//
// Keys, applied in this order through the context's control call: debug (1 turns the
// set-up prints on), level, flags (prefix tag words), syslog (server URL), bsvlog
// (network-log URL), file_dir, file_mode ("a" or "w"), file, max_num_file, key, file_size
// (a size text, at least 2048). Absent or empty keys change nothing. Syslog and the
// network log are handed their URLs when their outputs are in the program; without
// them one line on standard error says so and logging goes on. The key is never shown.
#pragma once

struct log2_ctx;

// Settings of a context.
struct log2_conf_rec {
    int level;
    unsigned prefix;
    int console_on;
    int file_on;
    char file_path[4096];
    int file_size;  // size limit of the log file
    int syslog_on;
    char syslog_url[4096];  // empty while the program has no syslog output
    char bsvlog_url[4096];  // empty while the program has no network log
};

// kind "ini_file" (source: a path) or "ini_str" (source: ini text); name null for the
// section "log", else "log_<name>". Returns the configured context, never null: the first
// configuration of a process takes the default context, a later one a new context that
// the caller uses explicitly. A source that cannot be opened, or another kind, leaves the
// context as it was (the set-up prints say which).
log2_ctx* log2_init_imp(const char* kind, const char* source, const char* name) noexcept;
log2_ctx* log2_init_file(const char* path, const char* name) noexcept;
log2_ctx* log2_init_str(const char* text, const char* name) noexcept;

// Fills the record from the context (null: the default). 0.
int log2_conf_get(log2_ctx* ctx, log2_conf_rec* out) noexcept;
// "log_level=...\n" and the other settings as a new text that the caller frees with
// os_free(); URLs with their passwords hidden. Null when out of memory.
char* log2_conf_dump(log2_ctx* ctx) noexcept;

// Where the syslog and network-log modules report their URLs for log2_conf_get; null
// slots read as empty.
struct log2_conf_url_ops {
    const char* (*syslog_url)(log2_ctx* ctx);
    const char* (*bsvlog_url)(log2_ctx* ctx);
};
// Installs the non-null slots of ops, keeping the slots installed before (null empties).
void log2_conf_set_url_ops(const log2_conf_url_ops* ops) noexcept;
