// Inside the log-file library: the file operations that the log file and the audit files
// share when they keep only the newest half of a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The part of a file's tail that is kept: what follows the first line feed of the bytes
// read, so that the file starts at the beginning of a line; when they hold none, all
// but the first byte.
std::string_view log_keep_from_line(std::string_view tail) noexcept;

// Reads the last n bytes of the file (fewer when it is shorter) into out. 0, or -1.
int log_tail_read(const char* path, int64_t n, std::string& out) noexcept;

// Replaces the file's contents: a temporary file in the same directory is written,
// flushed to disk and renamed over it, so that a failure leaves the old file whole. The
// old file's mode is kept (new_mode when there was none), and its owner where the
// process may set it. 0, or -1 with errno set.
int log_file_replace(const char* path, std::string_view data, uint32_t new_mode) noexcept;
