// Inside the vzz image library: its log tag, full-transfer helpers over the file object,
// the error helpers, the stride rule and the checks shared by the image code (vzz.cpp)
// and the offset caches (vzz_off.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "liblog/log2.h"
#include "libvzz/vzz.h"

#define VZZ_TAG "vzz"
#define VZZ_LOG(flags, ...) LOG2_AT(VZZ_TAG, (flags), __VA_ARGS__)
#define VZZ_ERR(...) VZZ_LOG(LOG2_ERR, __VA_ARGS__)
#define VZZ_DBG(...) VZZ_LOG(LOG2_DBG, __VA_ARGS__)
#define VZZ_VERB(...) VZZ_LOG(LOG2_VERB, __VA_ARGS__)

// Fills the handle's error record at the calling place.
#define VZZ_SET_ERR(h, code, ...) ERRP_SET((h)->err, (code), __VA_ARGS__)

namespace vzz_detail {

inline uint64_t round4(uint64_t n) noexcept {
    return (n + 3) & ~uint64_t{3};
}

// off_blksize rounded down to a multiple of block_len; 0 when either is 0 or the block is
// longer than the stride (no offset entries then).
inline uint64_t stride_of(uint32_t off_blksize, uint32_t block_len) noexcept {
    if (block_len == 0)
        return 0;
    return uint64_t{off_blksize} / block_len * block_len;
}

// Writes all len bytes at off. 0, or -1 (errno set; ENOSPC when the system stored nothing).
int write_full(os_file* f, const void* buf, size_t len, uint64_t off) noexcept;

// Records the system error of the last failed call (errno) with a context text; a zero
// errno records fallback instead. Returns -1.
int os_error(vzz_handle* h, int fallback, const char* what) noexcept;

// Records a damaged image (VERR_BAD_FILE_HEAD at open, VERR_BAD_FILE_BODY in a read), or
// a read past an unfinished image's records (VZZ_ERR_UNFINISHED), with a text that starts
// with the image's path. Returns -1.
int damaged(vzz_handle* h, int code, const char* fmt, ...) noexcept LOG2_PRINTF_FMT(3, 4);
// True when len bytes of entries (u64 in the given order) are whole entries, each at
// least 64, strictly increasing and below limit.
bool entries_valid(const void* buf, size_t len, int order, uint64_t limit) noexcept;

// Writable open of an unfinished image: checks that the records reach file_len (apply 0,
// at open: nothing is changed), or (apply 1, at the first write) cuts records beyond
// file_len and a trailing table, brings the side file up to file_len, and sets the write
// position. 0 or -1.
int resume_prepare(vzz_handle* h, int afresh, int apply) noexcept;

}  // namespace vzz_detail
