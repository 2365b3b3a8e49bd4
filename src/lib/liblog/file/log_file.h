// The log file output of a log context: every accepted line of the context goes to a text
// file through the stream layer.
//
// - The file name may carry environment variables ($NAME, ${NAME}), so that each run
//   writes a file of its own; older files of the same name pattern are pruned to a count.
// - The file is bounded: at its size limit it is rewritten with its newest half (written
//   to a temporary file beside it and renamed over it, keeping its mode).
// - A file that disappears while the program runs, or a write that fails, makes the next
//   line open it again.
// - A name ending in ".pcap" makes a pcap capture of log records instead, through the
//   pcap writer's table (log_file_set_pcap_ops); without one such a name is refused.
//
// log_file_output_init() installs the output into the log call's slots (log2_ctx.h);
// the context's control commands 20..24 and 42 then reach it. The state of a context is
// touched only under the context's lock.
#pragma once

#include <cstdint>

struct log2_ctx;

inline constexpr int LOG_FILE_PATH_SIZE = 4096;
inline constexpr int LOG_FILE_KEY_SIZE = 128;
inline constexpr int LOG_FILE_DEFAULT_LIMIT = 0x200000;  // 2 MiB
inline constexpr int LOG_FILE_MIN_LIMIT = 1024;

enum log_file_kind : int {
    LOG_FILE_KIND_PCAP = 1,  // pcap log of records
    LOG_FILE_KIND_TEXT = 2,  // text lines (default)
};

struct log_file_stream;  // the open text file (stream layer)

// Log-file state, one per log context.
struct log_file {
    char path[LOG_FILE_PATH_SIZE];     // resolved path of the open file, empty when none
    char pattern[LOG_FILE_PATH_SIZE];  // configured name, every variable as "?*"
    char dir[LOG_FILE_PATH_SIZE];      // directory of relative names, empty by default
    char key[LOG_FILE_KEY_SIZE];       // key handed to the stream's crypt hook; never shown
    char mode[2];                      // "w" (default) or "a": how set path opens
    int size_limit;                    // bytes, never below LOG_FILE_MIN_LIMIT
    int kind;                          // log_file_kind
    void* pcap;                        // pcap writer (kind 1), null when none
    log_file_stream* stream;           // open text file (kind 2), null while closed
};

// The pcap writer's entry points, installed by the pcap module; null until then.
struct log_file_pcap_ops {
    void* (*open)(log_file* lf, const char* path, int append);  // writer, or null
    void (*close)(void* writer);
    int (*fd)(void* writer);  // its descriptor, or -1
};
void log_file_set_pcap_ops(const log_file_pcap_ops* ops) noexcept;

// Installs the log file into the log call's output slots, keeping the slots other
// outputs filled. Once per process; later calls do nothing. 0.
int log_file_output_init() noexcept;

// The state of a context, made (with its defaults) on first use; null when out of memory.
// Call under the context's lock or before other threads log.
log_file* log_file_of(log2_ctx* ctx) noexcept;

// Control commands (20 path, 21 directory, 22 size limit, 23 keep count, 24 key), as the
// log call's log2_ioctl hands them on: path 0 or -1 (not opened); key the crypt set-up's
// result, -1 when no file is open or the key is too long; the others 0.
int log_file_ioctl(log_file* lf, int cmd, const void* arg, int len) noexcept;
// "a" or "w" becomes the mode of the next set path; else "mode %s err\n" on the set-up
// prints and -1.
int log_file_set_mode(log_file* lf, const char* mode) noexcept;

// Writes one line (level's line name, tag and text under a time, pid and thread header).
// 0, or -1 when the file could not be (re)opened or was written twice in a row without
// success.
int log_file_write(log_file* lf, int level, const char* tag, const char* text, int len) noexcept;
// Closes the file or the pcap writer; the settings stay. 0.
int log_file_close(log_file* lf) noexcept;
// The descriptor of the open file, or -1.
int log_file_get_fd(const log_file* lf) noexcept;
// Closes and frees a state made by log_file_of.
void log_file_free(log_file* lf) noexcept;
