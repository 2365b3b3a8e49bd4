// A read position over a text, shared by the string and command-output drivers.
#pragma once

#include <cstdint>

struct vzfile_text {
    const char* text;  // the bytes
    uint32_t pos;      // next byte; may lie past the end
    uint32_t len;      // bytes in text
};

// whence 0: the offset's low 32 bits; 1: plus the offset; 2: len plus the offset; any
// other: unchanged. The position as an unsigned 32-bit value.
int64_t vzfile_text_seek(vzfile_text* t, int64_t off, int whence) noexcept;
// Copies at most len bytes from the position (none at or past the end).
int64_t vzfile_text_read(vzfile_text* t, void* buf, uint32_t len) noexcept;
