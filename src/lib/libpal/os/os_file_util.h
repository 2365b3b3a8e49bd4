// Whole-file helpers: read a file into memory (bytes or text), write a text or buffer
// as the whole content (missing parent directories made), copy, create, remove, the
// UTF-8 byte-order mark, and a check that a file can be grown to a size.
//
// Reads report any read error as a failure (null), never a part of the file as the
// whole. Writes check the close of the written file: data the system could not store is
// a failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// The file's bytes in a new buffer (os_free), size through size_out; null when the file
// cannot be opened or read, memory runs out, or the file is empty (size 0 then).
void* os_file_read_all(const char* path, size_t* size_out) noexcept;
// The file's bytes and one NUL byte; null when it cannot be opened or read.
char* os_file_read_all_str(const char* path) noexcept;
// The common body: with nul, one zero byte is appended (and counted in *size_out).
void* os_file_read_all_imp(const char* path, size_t* size_out, int nul) noexcept;
// The file as text: each 4096-byte piece is kept up to its first NUL. Null when it
// cannot be opened or read, or is empty.
char* os_cat(const char* path) noexcept;
int os_file_write_all(const char* path, const char* text) noexcept;             // 0 or -1
int os_file_write_buf(const char* path, const void* buf, size_t len) noexcept;  // 0 or -1
// A target ending in a separator is a directory: the copy takes the source's name.
int os_file_copy(const char* src, const char* dst) noexcept;
int os_file_create(const char* path) noexcept;  // 0 when a non-directory is there after
int os_remove(const char* path) noexcept;       // a file, else an empty directory
// Whether the file (created when missing, and left behind) can hold size bytes: the
// blocks are reserved for real and released again. 0 or -1.
int os_file_save_space_check(const char* path, int64_t size) noexcept;
// Writes all len bytes to the descriptor, again after a short write or an interrupted
// call: 0, or -1 with errno.
int os_fd_write_all(int fd, const void* buf, size_t len) noexcept;
// Reads len bytes at off, again after a short read or an interrupted call: 0 with *got
// the bytes read (fewer only where the file ends), or -1 with errno and *got the bytes
// read before the error.
int os_file_pread_full(struct os_file* f, void* buf, size_t len, uint64_t off,
                       size_t* got) noexcept;
int os_fskip_bom(FILE* f) noexcept;   // the seek's result
int os_fwrite_bom(FILE* f) noexcept;  // items written (1)
