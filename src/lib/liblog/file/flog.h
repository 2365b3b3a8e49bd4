// Audit files: formatted lines appended to a file that, past its size limit, keeps its
// newest half (from a line start, rewritten beside it and renamed over it). The login
// routines keep their address-check record in one. New audit files are made owner-only
// (0600): what they record is for the administrator.
#pragma once

#include <cstdio>
#include <mutex>

#include "liblog/log2_attr.h"

inline constexpr int FLOG_F_TIME = 0x1;  // each write starts with the local time and a blank

struct flog_opts {
    int size_limit;  // bytes; 0 = unlimited
    int flags;       // FLOG_F_*
};

struct flog {
    FILE* stream;     // open "a+", null after a failed reopen
    char* path;       // own copy
    int size_limit;   // 0 = unlimited
    int result;       // of the last write
    int flags;        // FLOG_F_*
    std::mutex lock;  // held for a whole write, size check included
};

// Opens (creating it 0600) for appending and reading. Null when the file cannot be
// opened ("fopen %s error: %s\n" logged at dbg) or memory runs out.
flog* flog_open(const char* path, const flog_opts* opts) noexcept;
// Formats up to 4096 bytes and writes them; the write result.
int flog_printf(flog* f, const char* fmt, ...) noexcept LOG2_PRINTF_FMT(2, 3);
// Writes the text (len bytes, -1 for up to its NUL): 0, or -1 when it could not be
// written even on a reopened file, or for no record.
int flog_write(flog* f, const char* text, int len) noexcept;
int flog_get_result(const flog* f) noexcept;
// Closes and frees; -1 for no record, else 0.
int flog_close(flog* f) noexcept;
