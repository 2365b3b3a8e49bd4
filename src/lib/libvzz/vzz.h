// vzz compressed images: the image library (header, block records, byte and packed
// transfers, append-only writing) and its offset caches (in-memory cache, trailing table,
// "_off" side file).
//
// File layout, every number in the order the magic names ("VZZ0" big-endian, "VZZ1"
// little-endian; new images are "VZZ1", both are read and appended to in their order):
//   0                64-byte header (vzz_head)
//   64               block records back to back, block k holding bytes k*block_len ..
//                    (k+1)*block_len of the source (the last one up to file_len):
//                      zlen (u32, 1..2*block_len, bit 31 clear), zlen codec bytes,
//                      zero bytes up to a multiple of 4, zlen again
//   off_cache        optional trailing table: tlen|0x80000000, tlen/8 u64 file offsets
//                    (entry k: the record holding position (k+1)*stride), the word again;
//                    it ends at the end of the file
// The first block shorter than block_len ends ("finishes") the image. file_len in the
// header is authoritative: records beyond it are left-overs of an interrupted writer and
// are cut off by the first write of the next writable open (a writable open that writes
// nothing leaves the image and its side file as they were).
//
// The image is outside input: a header whose version, codec or geometry is not one this
// library writes, or whose file_len no file of its size could hold, is refused at open
// with -147; a record that is cut, empty, longer than the header allows, whose two length
// words differ or that does not decode to its block's length is -148 at the read that
// meets it. Both messages name the image, the file offset and what was wrong.
//
// Results: a count or 0 on success, -1 on failure with the caller's error record filled
// (codes of verr.h), unless a line says otherwise. A handle serves one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpack/zcomp.h"
#include "libpal/comm/errp.h"
#include "libpal/os/os_file.h"

// ---- on-disk constants ---------------------------------------------------------------

inline constexpr uint32_t VZZ_HEAD_SIZE = 64;
inline constexpr char VZZ_MAGIC_BE[4] = {'V', 'Z', 'Z', '0'};
inline constexpr char VZZ_MAGIC_LE[4] = {'V', 'Z', 'Z', '1'};
inline constexpr uint16_t VZZ_MAJOR_VER = 1;
inline constexpr uint16_t VZZ_MINOR_VER = 0;
inline constexpr uint32_t VZZ_BLOCK_LEN_MAX = 0x40000000u;       // largest block_len read
inline constexpr uint32_t VZZ_SET_BLOCK_LEN_MAX = 0x8000000u;    // vzz_set_block_len: below this
inline constexpr uint32_t VZZ_OFF_BLKSIZE_DEFAULT = 0x8000000u;  // stride of new images
inline constexpr uint32_t VZZ_SECTOR_SIZE_DEFAULT = 512;
inline constexpr uint32_t VZZ_TABLE_BIT = 0x80000000u;  // length word of the trailing table
inline constexpr uint32_t VZZ_TABLE_MAX = 0x6400000u;   // largest trailing table (bytes)
inline constexpr uint32_t VZZ_WOFF_HEAD = 16;           // side file: the guid

// Header field offsets.
inline constexpr size_t VZZ_OFF_MAGIC = 0;
inline constexpr size_t VZZ_OFF_MAJOR = 4;
inline constexpr size_t VZZ_OFF_MINOR = 6;
inline constexpr size_t VZZ_OFF_PACK_TYPE = 8;
inline constexpr size_t VZZ_OFF_BLOCK_LEN = 12;
inline constexpr size_t VZZ_OFF_SECTOR_SIZE = 16;
inline constexpr size_t VZZ_OFF_RESERVED1 = 20;
inline constexpr size_t VZZ_OFF_FILE_LEN = 24;
inline constexpr size_t VZZ_OFF_OFF_BLKSIZE = 32;
inline constexpr size_t VZZ_OFF_RESERVED2 = 36;
inline constexpr size_t VZZ_OFF_OFF_CACHE = 40;
inline constexpr size_t VZZ_OFF_GUID = 48;

// Byte orders (the mem_endian.h values).
inline constexpr int VZZ_ORDER_BE = 0;
inline constexpr int VZZ_ORDER_LE = 1;

// The code of a read past the records of an unfinished image: "value out of range", a
// refusal in the block layer's class table, never a damage that a fill may stand in for.
inline constexpr int VZZ_ERR_UNFINISHED = -54;
// Size types of vzz_get_size_type.
inline constexpr int VZZ_SIZE_GROWING = 2;  // still accepts blocks
inline constexpr int VZZ_SIZE_FIXED = 5;    // finished

// The header in host form.
struct vzz_head {
    char magic[4];         // "VZZ0" or "VZZ1"
    uint16_t major_ver;    // 1
    uint16_t minor_ver;    // 0
    uint32_t pack_type;    // codec id: 0 "none", 1 "lz4"
    uint32_t block_len;    // uncompressed bytes per block, 1..VZZ_BLOCK_LEN_MAX
    uint32_t sector_size;  // of the imaged source
    int64_t file_len;      // uncompressed length, never negative
    uint32_t off_blksize;  // stride of the offset table before rounding to block_len
    int64_t off_cache;     // file offset of the trailing table, 0: none
    uint8_t guid[16];      // ties the side file to the image; no byte order
};

// Encodes/decodes the 64 header bytes in the given order (reserved words written as 0).
void vzz_head_encode(const vzz_head* h, int order, uint8_t out[VZZ_HEAD_SIZE]) noexcept;
void vzz_head_decode(const uint8_t in[VZZ_HEAD_SIZE], int order, vzz_head* h) noexcept;

// ---- offset cache and side file -----------------------------------------------------

struct off_cache_entry {
    uint64_t pos;   // uncompressed position, index * stride
    uint64_t foff;  // file offset of its record; 0: not known
};

struct off_cache {
    off_cache_entry* entries;  // max_idx entries, owned
    int32_t max_idx;           // file_len / stride + 1 (bounded by what the file can hold)
    int32_t count;             // entries 0 .. count-1 are settled
    uint64_t stride;           // off_blksize rounded down to a multiple of block_len
};

struct write_cache_info {
    os_file* file;     // the open side file, or none
    int32_t last_idx;  // entries in the file
    int order;         // the image's byte order
    uint64_t stride;
};

// ---- image handle -------------------------------------------------------------------

struct vzz_handle {
    os_file* file;          // the image
    os_file_flags oflag;    // open flags after the read-write adjustment
    int order;              // VZZ_ORDER_*
    errp* err;              // the caller's error record
    char* woff_name;        // side file: image path + "_off"
    uint8_t read_only;      // image finished
    uint8_t is_new;         // created by this open
    uint8_t head_pending;   // new image whose header is not yet written
    uint8_t cut_pending;    // new image over an older file, which is cut only when the
                            // first record is written: a run that fails before that
                            // leaves the older file as it was
    uint8_t cache_enabled;  // offset cache in use (read-only opens)
    uint8_t trailer_seen;   // a reader met a length word with bit 31 set
    uint8_t woff_open;      // side file open
    uint8_t dirty;          // file_len changed since it was stored
    uint8_t writable;       // opened for writing
    uint8_t resume_afresh;  // writable: rebuild the side file instead of reusing it (at
                            // the first write, which also cuts left-over records: a
                            // writable open changes nothing before it)
    uint8_t unfinished;     // read-only: a writer never completed the image
    uint64_t data_end;      // read-only, unfinished: where its complete records end
    uint8_t gap_known;      // read-only: a read found the file ending before the data did
    uint64_t gap_off;       // and the data offset of the first block without a record
    char* path;             // the image's path, for messages
    uint64_t wpos;          // where the next record goes
    uint64_t cur_foff;      // lookup cursor: file offset of the next record
    uint64_t cur_off;       // and its uncompressed position
    uint64_t pos;           // logical position of the byte interface
    vzz_head head;          // header fields in host form
    uint8_t pack_open;      // codec opened
    zcomp_t z;              // the compressor object
    uint8_t* blk_buf;       // block buffer (decoded blocks), grown on demand
    uint32_t blk_cap;       // its size
    uint8_t* zbuf;          // record buffer: length word, packed bytes, padding, word
    uint32_t zbuf_cap;      // its size
    uint8_t cache_valid;    // one-block cache: blk_buf holds the block at cache_off
    uint64_t cache_off;     //
    int32_t cache_len;      // its decoded length
    off_cache oc;           // offset cache
    write_cache_info wci;   // side-file state
};

// ---- image operations ---------------------------------------------------------------

// Opens an image (read-only flag) or opens/creates one for writing (write-only or
// read-write; the append flag keeps the side file, without it the side file starts
// afresh). An empty file opened for writing is a new image: nothing is written until the
// first block; opened read-only it has no header and is refused (-147).
// A writable open of an unfinished image cuts off records beyond file_len and a trailing
// table, and brings the side file up to file_len. NULL with the error record filled.
vzz_handle* vzz_open(const char* path, os_file_flags flags, errp* err) noexcept;
// Stores file_len when changed, closes the side file, frees everything. 0, or -1 when
// file_len could not be stored (the handle is released all the same). NULL: 0.
int vzz_close(vzz_handle* h) noexcept;

int64_t vzz_size(vzz_handle* h) noexcept;  // file_len
// The size a reader of the image is given: file_len, except for an unfinished image
// opened read-only (its side file is still there, or it spans more than one stride
// without its offset table): the end of its complete records plus one block, so that a
// copy of it takes what the records hold and then fails at the missing block with the
// message that the image is unfinished (code -54, a refusal: no fill stands in for it).
int64_t vzz_read_size(vzz_handle* h) noexcept;
// 1 when the image was opened read-only and a writer never completed it.
int vzz_is_unfinished(vzz_handle* h) noexcept;
// The end of the region that holds off and that the image has lost: a read met the end of
// the file before a record, so no block from that record's data offset up to the read size
// is in the file (a cut image). -1 when off is not known to lie in such a region.
int64_t vzz_missing_end(vzz_handle* h, uint64_t off) noexcept;
// The data offset where that region starts, -1 when none is known.
int64_t vzz_missing_start(vzz_handle* h) noexcept;
int64_t vzz_get_offset(vzz_handle* h) noexcept;
int vzz_set_offset(vzz_handle* h, int64_t off) noexcept;  // 0 or -1
int vzz_get_size_type(vzz_handle* h) noexcept;            // VZZ_SIZE_FIXED or _GROWING
int vzz_get_new_flag(vzz_handle* h) noexcept;             // 1: created by this open
int vzz_get_pack_type(vzz_handle* h) noexcept;
// The three setters work on a new image before its first block; later they accept only
// the value already in place (pack type, sector size) or fail (block length).
int vzz_set_pack_type(vzz_handle* h, int32_t id) noexcept;  // 0, or -1 (unknown id)
int vzz_get_block_len(vzz_handle* h) noexcept;
int vzz_set_block_len(vzz_handle* h, uint32_t len) noexcept;  // 0 or -1
int vzz_get_sector_size(vzz_handle* h) noexcept;
int vzz_set_sector_size(vzz_handle* h, uint32_t size) noexcept;  // 0

// Codec set-up, once before the first compression or decompression. 0 or -1.
int vzz_pack_init(vzz_handle* h) noexcept;

// One stored block at a block-aligned offset (-1: the block after the last one read):
// its stored bytes into buf (cap bytes; a record longer than cap is an error), their
// length into *zlen. The stored bytes are decoded once to check them, as a plain read
// would: a record that does not decode to its block is this image's damage (-148 with its
// offset), never passed on. The block's uncompressed length, 0 at or past file_len, -1.
int vzz_preadz(vzz_handle* h, int64_t off, void* buf, int32_t cap, int32_t* zlen) noexcept;
// The same with data = 0: only locates the record and reads its length word.
int vzz_preadz_imp(vzz_handle* h, int64_t off, void* buf, int32_t cap, int32_t* zlen,
                   int data) noexcept;
// File offset of the record that holds the block-aligned offset; moves the lookup cursor
// there. The file offset, or -1.
int64_t vzz_get_block_offset(vzz_handle* h, uint64_t off) noexcept;
// One block decoded into dst (cap bytes). Its length, 0 at the end, -1.
int vzz_pread_block(vzz_handle* h, int64_t off, void* dst, int32_t cap) noexcept;
// Bytes from off (-1: the logical position). Bytes read, 0 at or past file_len, -1.
int64_t vzz_pread(vzz_handle* h, int64_t off, void* buf, int64_t len) noexcept;

// Appends one block at off (-1 or file_len). zlen 0: data is plain (compressed here);
// else data is the stored form of len bytes: 1 <= zlen <= 2*block_len, and it must decode
// to exactly len bytes. len below block_len finishes the image. len, 0 for 0, -1.
int vzz_pwritez(vzz_handle* h, int64_t off, const void* data, int32_t len, int32_t zlen) noexcept;
int vzz_pwrite(vzz_handle* h, int64_t off, const void* data, int32_t len) noexcept;

// Stores file_len (new_len -1: keep the value) at header offset 24. 1, or 0 on failure.
int vzz_update_len(vzz_handle* h, int64_t new_len) noexcept;
// Only to 0: the image becomes new again. 1, or 0 (other lengths: -12).
int vzz_truncate(vzz_handle* h, int64_t len) noexcept;
// Stores file_len when changed and flushes image and side file. 1, or 0 on failure.
int vzz_sync(vzz_handle* h) noexcept;

// ---- offset caches, trailing table, side file ---------------------------------------

// Modes of off_cache_set_buf and vzz_off_cache_file.
inline constexpr int OFF_CACHE_FILL = 1;     // cache entries from the buffer
inline constexpr int OFF_CACHE_COMPARE = 2;  // compare buffer and cache
inline constexpr int OFF_CACHE_EXPORT = 3;   // cache entries into the buffer (set_buf only)

int off_cache_init(off_cache* oc, int64_t file_len, uint32_t off_blksize,
                   uint32_t block_len) noexcept;  // 0, or -1
int off_cache_free(off_cache* oc) noexcept;       // 0
int off_cache_set_buf(off_cache* oc, int mode, int order, void* buf, uint32_t len) noexcept;
int off_cache_put(off_cache* oc, uint64_t pos, uint64_t foff) noexcept;  // 0
void off_cache_find(const off_cache* oc, uint64_t pos, off_cache_entry* out) noexcept;

int vzz_off_cache_enable(vzz_handle* h) noexcept;  // 0, or -1 (memory)
int vzz_off_cache_init_form_file(vzz_handle* h) noexcept;
int vzz_off_cache_file(vzz_handle* h, int mode) noexcept;  // set_buf result, -1 or -2
int vzz_write_off_table(vzz_handle* h, const void* table, uint32_t len) noexcept;  // 0 or -1
// Completion: the side file's entries become the trailing table (when there are any)
// and the side file is removed. 0 or the failing step's result.
int vzz_woff_cache_write_to_file(vzz_handle* h) noexcept;

int write_cache_info_init(write_cache_info* w, const char* name, const uint8_t guid[16], int order,
                          uint32_t off_blksize, uint32_t block_len,
                          int afresh) noexcept;                                       // 0 or -1
int write_cache_info_set(write_cache_info* w, uint64_t pos, uint64_t foff) noexcept;  // 0/-1
// The side file's entries in a new buffer (os_free) and their length (0: none). 0 or -1.
int write_cache_info_get(const char* name, const uint8_t guid[16], void** buf,
                         uint32_t* len) noexcept;
int vzz_woff_close(write_cache_info* w) noexcept;  // 0

// Operations the block layer does not call.
int vzz_has_off_table(vzz_handle* h) noexcept;
int vzz_off_cache_check(vzz_handle* h) noexcept;
int vzz_off_cache_write(vzz_handle* h) noexcept;
int vzz_off_cache_test(vzz_handle* h) noexcept;
int vzz_off_cache_fix_del(vzz_handle* h) noexcept;
