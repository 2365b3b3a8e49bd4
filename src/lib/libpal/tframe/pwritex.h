// Fill writer: writes one fill byte, or random data, over a byte range of a target in
// positional writes of one buffer's size (the wipe of clear mode). The record is
// embedded in its owner, which sets the write function, the error function and the error
// record before pwritex_init.
//
// Random data comes from the fast non-cryptographic generator: it hides what was there,
// it is not key material. A failed write is returned: a wipe never reports a write it
// did not make.
#pragma once

#include <cstddef>
#include <cstdint>

struct errp;

// Writes len bytes at off: the bytes written, or a negative value.
using pwritex_write_fn = int64_t (*)(void* handle, const void* buf, size_t len, int64_t off);
using pwritex_vperror_fn = int (*)(void* handle, errp* e);

inline constexpr int32_t PWRITEX_RANDOM = 256;  // fill value for random data

struct pwritex {
    int32_t fill;  // 0..255 that byte, 256 random data
    int32_t last_fill;
    void* handle;  // the target; an os_file when write is null
    unsigned char* buf;
    uint32_t buf_size;
    pwritex_write_fn write;      // null: os_file_pwrit on handle
    pwritex_vperror_fn vperror;  // required with a write function
    errp* e;                     // the owner's error record
};

// Replaces the buffer by one of buf_size bytes laid with the fill byte (random data is
// made before every write). 0; -1 with -2 in the error record for a fill outside 0..256
// or a size of 0, -8 when the buffer cannot be had (the old one is freed either way).
int pwritex_init(pwritex* ctx, void* handle, int32_t fill, uint32_t buf_size) noexcept;
// Writes the pattern over [off, off + len): the bytes written (a short write ends the
// run early, the caller compares), or -1 with the error record filled.
int64_t pwritex_exec(pwritex* ctx, int64_t off, uint32_t len) noexcept;
// One write of size bytes of the fill pattern at off, reusing (or growing) the buffer.
// The bytes written, or -1 with the error record filled.
int64_t pwritex_fill(pwritex* ctx, void* handle, int32_t fill, uint32_t size, int64_t off) noexcept;
// Frees the buffer; 0.
int pwritex_destroy(pwritex* ctx) noexcept;
