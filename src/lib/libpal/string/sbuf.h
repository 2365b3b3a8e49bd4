// The growable string buffer: a heap record whose text grows by appends and formatted
// appends. The text is always terminated; new space is zero-filled. Capacity starts at
// 4096 bytes and grows x4 below 64 KiB and x2 above (4096, 16384, 65536, 131072, ...),
// never shrinking until the buffer is freed, so a buffer can be cleared and reused.
//
// Both the record and its data come from os_zalloc()/os_realloc() and go back with
// os_free(). Functions return 0 for success and -1 for failure unless said otherwise; a
// failed growth leaves the buffer as it was.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "liblog/log2_attr.h"

struct sbuf {
    char* data;  // the text, terminated; owned by the record until detached
    size_t len;  // length of the text
    size_t cap;  // bytes allocated for data (len + 1 <= cap)
};

inline constexpr size_t SBUF_INIT_CAP = 4096;

sbuf* sbuf_new() noexcept;         // null when memory runs out
int sbuf_free(sbuf* sb) noexcept;  // frees data and record (null ignored); 0
// Frees the record and hands over data (os_free); when the text is empty the data is
// freed too and the result is null.
char* sbuf_detach(sbuf* sb) noexcept;
char* sbuf_detach_str(sbuf* sb) noexcept;  // as sbuf_detach, an empty text for null
int sbuf_clear(sbuf* sb) noexcept;         // empty text, capacity kept; 0
char* sbuf_data(const sbuf* sb) noexcept;  // the text, or null when it is empty

int sbuf_append_len(sbuf* sb, const void* bytes, size_t n) noexcept;  // may hold NULs
int sbuf_append(sbuf* sb, const char* text) noexcept;
int sbuf_append_chr(sbuf* sb, int ch) noexcept;
// Appends ch unless the text already ends with it.
int sbuf_add_chr_not_exist_tail(sbuf* sb, int ch) noexcept;
// Formatted appends: the formatted length (0 appends nothing); negative when the format
// fails or the text cannot be appended.
int sbuf_vprintf(sbuf* sb, const char* fmt, va_list args) noexcept LOG2_PRINTF_FMT(2, 0);
int sbuf_printf(sbuf* sb, const char* fmt, ...) noexcept LOG2_PRINTF_FMT(2, 3);
void sbuf_del_last_chr(sbuf* sb) noexcept;
// Drops the last min(n, len) characters and zero-fills their bytes.
void sbuf_del_tail(sbuf* sb, size_t n) noexcept;
// Replaces every occurrence of from by to in the text: -1 when the new text cannot be
// made, else the result of appending it.
int sbuf_replace(sbuf* sb, const char* from, const char* to) noexcept;
