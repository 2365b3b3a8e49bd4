// Inside the configuration library: the few file operations the ini back end needs, in
// one place (reads go through the platform's whole-file helpers).
#pragma once

#include <string>
#include <string_view>

// Reads the whole file into out; 0, or -1 with errno set.
int ini_file_read(const char* path, std::string& out);
// 0 when the file opens for reading, else -1 with errno set.
int ini_file_readable(const char* path) noexcept;
// Creates a missing file, empty and with mode 0600 (configuration files can hold
// credentials); an existing file is left alone. 0, or -1 with errno set.
int ini_file_create(const char* path) noexcept;
// Replaces the file's contents: a temporary file in the same directory is written,
// flushed to disk and renamed over the old one, so that a failure leaves the old file
// as it was. The old file's mode is kept (0600 for a new file), and its owner where the
// process may set it; a symbolic link is followed to its target. Logs the failing step;
// 0, or -1.
int ini_file_replace(const char* path, std::string_view data) noexcept;
