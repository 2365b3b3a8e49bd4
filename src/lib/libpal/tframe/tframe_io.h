// Reading a source for the hashing and counting contexts: the caller's read and error
// functions, the default pair over an os_file, and a read that fills a whole block.
#pragma once

#include <cstddef>
#include <cstdint>

struct errp;

// Reads up to len bytes at off: the bytes read (0 at the end), or a negative value.
using tframe_read_fn = int64_t (*)(void* handle, void* buf, size_t len, int64_t off);
// Fills the error record after a failed read of the caller's read function.
using tframe_vperror_fn = int (*)(void* handle, errp* e);

// The default read function: handle is an os_file, read with os_file_pread.
int64_t tframe_default_pread(void* handle, void* buf, size_t len, int64_t off) noexcept;

// A source: its read function (the default when the caller gave none), the handle, and
// how a failed read is reported.
struct tframe_source {
    tframe_read_fn read;
    void* handle;
    tframe_vperror_fn vperror;
    bool default_read;
};
void tframe_source_init(tframe_source* src, tframe_read_fn read, tframe_vperror_fn vperror,
                        void* handle) noexcept;

// Reads len bytes at off from src, through via(via_handle, ...) when via is given (a
// read-ahead cache over src), until len bytes are there or a read gives 0: a pipe or a
// network source may deliver a block in pieces, and a piece is not the end. The bytes
// read; -1 when a read failed (e filled with the operating system's error for the
// default read function, else by the caller's error function, which must be set) or
// when the first read gave 0 bytes (e: VERR_EOF, "Reached the end of the file.").
int64_t tframe_read_block(const tframe_source* src, tframe_read_fn via, void* via_handle, errp* e,
                          void* buf, size_t len, int64_t off) noexcept;
