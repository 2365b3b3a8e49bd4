// Remote-disk client, directory batches: the unpacking of one batch of a listing and the
// walk over its entry lines. A batch is text made of entry lines, each ended by "\n";
// a line holding only "\n" ends the listing. An entry line holds tab-separated fields
// (split honouring quotes and escapes), numbers in decimal:
//   newer form (servers from 1.5.3), 19 fields: type, attrib_mode, uid, gid,
//     time_access, time_write, time_create, len, time_access_ns, time_write_ns,
//     time_create_ns, st_nlink, st_dev, st_rdev, st_ino, st_blksize, st_blocks, name,
//     second text;
//   older form, 10 fields: the first eight, name, second text (the stat fields from
//     time_access_ns on keep what the entry held).
//
// Batches come from the server: every step is bounded by the batch length, and a bad
// batch is a status, never an assertion.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpack/zcomp.h"
#include "libvzsd/sd_req.h"

inline constexpr int VZSD_DIRENT_NAME_SIZE = 512;
inline constexpr int VZSD_DIRENT_TEXT_SIZE = 4096;

// Unpacks the packed batch (packed, plen) with the session's codec into (buf, cap):
// 0 with *len set, or 7 (VZSD_UNPACK_ERROR).
int vzsd_dir_batch_unpack(zcomp_t* z, const void* packed, int32_t plen, char* buf, int32_t cap,
                          int32_t* len) noexcept;

// One step of the walk over (batch, len) from *cursor (>= 0):
//   1: an entry line was parsed into (st, name, text); *cursor moves past its "\n", or
//      becomes -1 when that was the end of the batch (its length reached or a zero byte);
//   0: the listing has ended (an empty line at the cursor; the cursor stays);
//   2 (VZSD_NET_DATA_ERROR): no line end before the end of the batch, or a line that is
//      not an entry (too few fields, unbalanced quotes).
// The line's "\n" is overwritten with a zero. Texts that do not fit leave their field
// empty.
int vzsd_dir_batch_step(char* batch, int32_t len, int32_t* cursor, bool newer, vzsd_cli_stat* st,
                        char* name, size_t name_size, char* text, size_t text_size) noexcept;
