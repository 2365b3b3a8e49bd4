// The block device: the one object through which every source and target is read and
// written. A device is opened by name (bd_open2s), which chooses a driver by probing;
// afterwards each transfer goes through the device, which adds the volume window,
// applies the sector cipher, keeps the current position, calls the driver's slots and
// keeps the last error. Everything that is not a plain transfer is one integer-coded
// control call, bd_ioctl.
//
// What this header holds:
//   - the control codes and the records they carry;
//   - the driver table (bd_drv), the open arguments and the driver types;
//   - the device record (bd_dev) and its operations;
//   - the registry (bd_init, bd_drv_register, bd_drv_select, ...);
//   - opening by name (bd_open2s and its forms);
//   - the device information records (bd_raw_info, bd_dev_info) and sector-size rules;
//   - hooks that higher layers fill at start-up (sector cipher, partition lookup,
//     write-cache names), since the block layer may not reach them itself.
//
// Offsets: callers speak in device offsets (relative to the window start, -1 meaning
// the current position); drivers receive driver offsets (window start + offset). The
// conversion happens exactly once, in the core (bd_abs_offset); drivers never add the
// window start themselves.
//
// Results: transfers give a byte count or a negative value; control calls 0 or a
// negative value; on failure the device's error record holds the place, code and text.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/comm/errp.h"
#include "libpal/tframe/pwritex.h"

struct net_cancel;  // the cancel record of the network layer; opaque here
struct file_hash;
struct file_bcount;
struct bd_dev;

// ---- control codes ------------------------------------------------------------------
// The numbers leave the process (the remote-disk server receives some) and never change.
enum bd_ioctl_code : int {
    BLOCK_SYNC = 5,              // D: flush to stable storage
    BLOCK_SET_OFFSET = 6,        // G: int64 device offset
    BLOCK_GET_OFFSET = 7,        // G: int64 out
    BLOCK_SET_SIZE = 8,          // D: int64 size
    BLOCK_GET_SECTOR_SIZE = 9,   // G: int32 out
    BLOCK_GET_SIZE_TYPE = 10,    // G: int32 out
    BLOCK_COMPLETE = 11,         // D: the target was written completely
    BLOCK_GET_PACK_TYPE = 12,    // D: int32 out, codec id of compressed transport
    BLOCK_GET_PACK_INFO = 13,    // D: bd_pack_info out
    BLOCK_SET_PACK_INFO = 14,    // D: bd_pack_info in
    BLOCK_GET_VOLUME = 15,       // G: bd_volume out
    BLOCK_IS_FILE = 16,          // L: int32 out
    BLOCK_CHAIN_READ = 17,       // D: bd_chain_req
    BLOCK_CHAIN_WRITE = 18,      // D: bd_chain_req
    BLOCK_PWRITEX = 19,          // L: bd_pwritex_req
    BLOCK_HASH_INIT = 20,        // remote: bd_hash_req
    BLOCK_HASH_CAL = 21,         // remote: bd_cal_req
    BLOCK_HASH_GET_DIGEST = 22,  // remote: bd_hash_out_req
    BLOCK_HASH_GET_PSTR = 23,    // remote: bd_hash_out_req with bits 0
    BLOCK_COUNT_INIT = 24,       // remote: bd_count_req
    BLOCK_COUNT_CAL = 25,        // remote: bd_cal_req
    BLOCK_PWRITEX_INIT = 26,     // L: int32 fill, the length is the buffer size
    BLOCK_GET_HASH_ALGO = 27,    // L: int64 mask out
    BLOCK_GET_RAW_INFO = 28,     // G: bd_raw_info out
    GET_DEV_INFO = 29,           // G: bd_dev_info out
    BLOCK_GET_LAST_ERROR = 30,   // G: errp out
    BLOCK_GET_PATH = 31,         // G: const char* out
    BLOCK_CACHE_NAME = 32,       // G, no device: bd_cache_name_req
    BLOCK_GET_MISSING = 33,      // D: bd_extent in/out, drivers with BD_CAP_MISSING only
};

// The twelve hash-mode bits a local device can compute.
inline constexpr int64_t BD_HASH_ALGO_ALL = 0xfff;

// ---- records of the control codes -----------------------------------------------------
struct bd_volume {  // code 15
    int64_t start;  // window start (driver offset)
    int64_t size;   // window size, 0 = none set
};

struct bd_pack_info {     // codes 13 and 14
    int32_t new_image;    // the image is being created
    int32_t pack_type;    // codec id of the compression layer
    int32_t sector_size;  //
    int32_t block_len;    //
};

struct bd_pack_rec {  // owned by the copy engine
    int32_t mode;     // 1 = compressed blocks pass through
    int32_t sector_size;
    int32_t block_len;
};

struct bd_chain_req {  // codes 17 and 18: the batch format of the chained transfers
    const void* req;
    uint32_t req_len;
    void* rep;
    uint32_t rep_size;
};

struct bd_pwritex_req {  // code 19
    int32_t fill;        // 0..255, 256 random data
    int64_t offset;      // device offset
    uint32_t len;
};

inline constexpr size_t BD_HASH_STATE_SIZE = 8194;
inline constexpr size_t BD_COUNT_STATE_SIZE = 4098;

struct bd_hash_req {                   // code 20
    uint32_t mode;                     // hash_mode bits
    uint32_t block_size;               // block size of the per-block modes
    uint8_t use_thread_pool;           //
    uint8_t force_local;               // compute here even on a remote disk
    char ctx_str[BD_HASH_STATE_SIZE];  // state to resume from, "" to start afresh
};

struct bd_count_req {                   // code 24
    uint32_t param;                     // not read by the block layer
    uint32_t block_size;                //
    uint8_t use_thread_pool;            //
    uint8_t force_local;                //
    char ctx_str[BD_COUNT_STATE_SIZE];  // saved 256-value counter text
};

struct bd_cal_req {  // codes 21 and 25
    int64_t offset;  // driver offset
    uint32_t len;    //
    char* text;      // receives the state text
    uint32_t text_size;
};

struct bd_hash_out_req {  // codes 22 and 23
    uint32_t bits;        // the mode bit of the digest (0 for code 23)
    void* buf;
    uint32_t size;
};

struct bd_extent {  // code 33: driver offsets
    int64_t start;  // in: an offset whose read failed; out: where the lost region starts
    int64_t end;    // out: where it ends; end <= start when the offset lies in none
};

struct bd_cache_name_req {  // code 32
    const char* src;        // the source path
    char* buf;
    uint32_t size;
};

// ---- device information ---------------------------------------------------------------
enum bd_dev_kind : int32_t {
    BD_KIND_DIR = 1,     // directory
    BD_KIND_FILE = 2,    // regular file, or a target still being written
    BD_KIND_STREAM = 3,  // virtual device stream of the OS layer
    BD_KIND_DISK = 5,    // block device node, or a finished image
    BD_KIND_BDEV = 6,    // fixed-size source of a driver
};

enum bd_size_type : int32_t {
    BLOCK_SIZE_FIXED = 1,
    BLOCK_SIZE_EXTENSIBLE = 2,
    BLOCK_SIZE_UNLIMITED = 3,
};

inline constexpr size_t BD_INFO_TEXT_SIZE = 128;
inline constexpr size_t BD_TYPE_NAME_SIZE = 64;

struct bd_raw_info {  // code 28
    int32_t kind;     // low 8 bits: bd_dev_kind
    int64_t size;
    int64_t offset;  // driver's position (driver offset); device offset after completion
    int32_t sector_size;
    char text[BD_INFO_TEXT_SIZE];  // "bd_type=<name>" names the type
};

struct bd_dev_info {                    // code 29
    int32_t kind;                       // the whole kind word
    int32_t size_type;                  // bd_size_type
    int32_t sector_size;                // 512, 1024, 2048 or 4096
    int64_t vol_start;                  // window start
    int64_t size;                       //
    int64_t offset;                     // current device offset
    const char* size_type_name;         // static text
    char type_name[BD_TYPE_NAME_SIZE];  // "file", "disk", "dev", "bdev", "mem", ...
    char info[BD_INFO_TEXT_SIZE];       // the driver's information text
};

int bd_get_raw_info(bd_dev* dev, bd_raw_info* raw) noexcept;
int bd_get_dev_info(bd_dev* dev, bd_dev_info* info) noexcept;
int32_t bd_kind_size_type(int32_t kind) noexcept;
const char* bd_size_type_name(int32_t size_type) noexcept;
int bd_sector_size_valid(int64_t size) noexcept;  // 1 or 0
int32_t bd_sector_size_by_index(int index) noexcept;
const char* bd_sector_size_list() noexcept;
// True when the name holds an ISO 9660 or UDF file system.
bool bd_probe_optical(const char* name) noexcept;
// The control codes of a driver with no stored blocks and no codes of its own: code 12
// answers 0 (pack type 0, written where the argument has room); code 28 fills kind and
// the text "bd_type=<type>", or records -2 for a missing or short record; every other
// code records -37 ("Not supported."); -1 for those failures.
int bd_drv_ioctl_plain(bd_dev* dev, int code, void* arg, uint32_t len, int32_t kind,
                       const char* type) noexcept;

// ---- driver table -----------------------------------------------------------------------
// One number per kind of driver, so that a type compared anywhere names one driver (a
// switch over all of them in block_drv.cpp makes the compiler refuse a number used twice).
// The numbers stay in this process (no file or peer stores them); a new kind takes the next
// free number.
enum bd_drv_type : int32_t {
    BD_DRV_NONE = 0,
    BD_DRV_FILE = 1,
    BD_DRV_VZSD = 2,
    BD_DRV_CURL = 3,
    BD_DRV_VZZ = 4,
    BD_DRV_VZI = 5,
    BD_DRV_VDI = 6,
    BD_DRV_VMDK2 = 7,
    BD_DRV_SMIF = 8,
    BD_DRV_AFF4 = 9,
    BD_DRV_PLUGIN = 10,
    BD_DRV_MEM = 11,  // memory disks (VDI images keep 6)
};

// The image-probing bit of the open flags: plain paths are offered to every probe.
inline constexpr uint32_t BD_OPEN_PROBE = 0x8000;

struct bd_open_args {
    net_cancel* cancel;  // blocking work ends when its flag is raised; may be null
    int32_t flags;       // portable open flags with the "flags" query words
    int32_t vol_idx;     // partition index, 0 = none
    bd_dev* dev;         // the device being opened
    void* user;          // the driver's user data
    const char* name;    // the name as the caller gave it
};

// ---- the transfer contract ------------------------------------------------------------
// Each slot of bd_drv carries its own contract above it. The core (block.cpp) is the only
// caller of the slots and checks what it can: a null slot is refused naming the driver and
// the operation; a read that returns more than asked, or a write that returns another
// count than its length without failing, is a contract error (-255, format class) naming
// the driver. Offsets reach a slot as driver offsets: the core alone adds the volume
// window's start (bd_abs_offset); -1 reaches only a driver that keeps its own position (it
// set pos_track at open) and means that position. A failure is -1 (or another negative
// value) with the device's error record filled; its code sorts it into one class
// (bd_err_class, table in block_err.cpp):
//   BD_XC_END        the data ended (a read at or past the end may also just return 0);
//   BD_XC_MEDIUM     a sector that cannot be read (-250, -254): the engine may reread it
//                    sector by sector and fill what stays unreadable;
//   BD_XC_FORMAT     the image or reply is damaged (-147, -148, -255, -466, -3): never
//                    filled unless the user asked for fills (conv=bad_read), never retried;
//   BD_XC_TRANSPORT  network, time-out, a device that may come back: the run may retry;
//   BD_XC_REFUSED    read-only, out of range, not supported, not found, full, no memory;
//   BD_XC_STOPPED    the caller's cancel record was raised.
// The message in the record names the device, the offset and what was wrong; callers print
// it as it stands rather than re-wording it.
//
// bd_pread_full is the one place that gathers short reads: it returns len unless the data
// ends or an error comes.
enum bd_xfer_class : int32_t {
    BD_XC_DONE = 0,
    BD_XC_END = 1,
    BD_XC_MEDIUM = 2,
    BD_XC_FORMAT = 3,
    BD_XC_TRANSPORT = 4,
    BD_XC_REFUSED = 5,
    BD_XC_STOPPED = 6,
};

// The class of a result code of the system (0 is BD_XC_DONE); a code not named in the
// table is a transport failure, which a retry may cure.
int32_t bd_err_class(int code) noexcept;
const char* bd_err_class_name(int32_t cls) noexcept;

// What the core asks of a driver beyond its slots is said by its capability bits, never by
// its type: BD_CAP_PACK_STORE for a driver that stores packed blocks and answers codes 13
// and 14 (the image side of compressed transport), BD_CAP_EXTEND for one whose size may be
// tested by growing it and putting it back (bd_extend_test), BD_CAP_MISSING for one that
// can name a region its image has lost (code 33, bd_missing_extent).
enum bd_drv_caps : uint32_t {
    BD_CAP_PACK_STORE = 0x1,
    BD_CAP_EXTEND = 0x2,
    BD_CAP_MISSING = 0x4,
};

struct bd_drv {
    int32_t type;          // bd_drv_type
    void* user;            // handed to the probe and the open
    const char* name;      // driver name: every error of the core about the driver names it
    const char* exts;      // plug-ins only: supported extensions
    int32_t support_open;  // plug-ins only
    // Whether the driver takes a name: 0 takes it, else not. Reads only what it is handed
    // (the name, the open flags); never opens, creates or changes anything.
    int (*bdrv_probe)(const char* path, uint32_t flags, void* user);
    // Opens the object: its handle, or null with args->dev's record filled (refused class
    // for a name, flag or access it cannot serve). Sets dev->size and, for a driver that
    // keeps its own position, dev->pos_track; on failure it has released all it took.
    void* (*bdrv_open)(const char* path, bd_open_args* args);
    // Closes what the open returned: 0, or -1 when the object did not close cleanly (the
    // last data may not have reached it); a driver that knows why fills the error record
    // of the device it was opened for (kept from the open's arguments) before returning.
    int (*bdrv_close)(void* handle);
    // Reads up to len plain bytes at driver offset off into buf, which has room for len.
    // Returns 0..len: short only where the data ends (0 at or past the end) or where the
    // object is a stream that delivers what it has; never more than len. Fails -1 with
    // the record filled: medium (unreadable sector), format (damaged image or reply),
    // transport, refused (a driver of whole sectors refuses a part sector before the end)
    // or stopped. A sequential read (-1) moves the driver's position by the count.
    int64_t (*bdrv_read)(bd_dev* dev, void* handle, int64_t off, void* buf, uint32_t len);
    // One stored block at off: len is the plain length wanted (callers ask for whole
    // blocks), cap the room in buf (packed data may be longer than the plain data it
    // holds). Returns the block's plain length, 0..len, with its packed bytes in buf and
    // their count (<= cap) in *zlen; 0 at the end. Packed data longer than cap is never
    // copied: a peer's reply is a format failure (-148), a stored block is refused (-2); a
    // block whose plain length exceeds len is refused (-2) and the position stays. A
    // sequential read (-1) moves the driver's position past the block. Null: no compressed
    // transport.
    int64_t (*bdrv_readz)(bd_dev* dev, void* handle, int64_t off, void* buf, uint32_t len,
                          uint32_t cap, uint32_t* zlen);
    // Writes the len bytes of buf at off: returns len, or fails -1 with the record filled
    // (never a short count: a medium that takes only part fails full, -152, after keeping
    // that part; refused, medium or transport otherwise). Image writers take a block
    // shorter than their unit as the image's last. Null: a read-only driver (the core
    // refuses with -12 naming it).
    int64_t (*bdrv_write)(bd_dev* dev, void* handle, int64_t off, const void* buf, uint32_t len);
    // Stores one packed block: zlen packed bytes in buf standing for len plain bytes (zlen
    // 0: len plain bytes). Returns len, or fails -1 (a packed block that does not decode
    // to len bytes is refused). Null: no compressed transport.
    int64_t (*bdrv_writez)(bd_dev* dev, void* handle, int64_t off, const void* buf, uint32_t len,
                           uint32_t zlen);
    // The object's live size in bytes (driver offsets), or negative with the record filled.
    // Null: the size the open set.
    int64_t (*bdrv_size)(bd_dev* dev, void* handle);
    // A control code the core does not answer itself: 0, or negative with the record filled
    // (-37 for a code it does not know). Null: every such code is refused naming the driver.
    int (*bdrv_ioctl)(bd_dev* dev, void* handle, int code, void* arg, uint32_t len);
    uint32_t caps;  // bd_drv_caps
    // Optional: a read at a driver offset that several threads may make at once on one
    // open object, as bdrv_read gives it but with its failure in e, not in the device's
    // record. With buf null and len 0 it only answers whether this object allows it: 0,
    // or -1 (a stream, or an object without positions).
    int64_t (*bdrv_pread_mt)(void* handle, int64_t off, void* buf, uint32_t len, errp* e) = nullptr;
};

// ---- hooks filled by higher layers ---------------------------------------------------
// The sector cipher (by name, keyed with 32 bytes, in place at a driver offset).
struct bd_cipher_ops {
    void* (*open)(const char* name);  // null for an unknown name
    int (*setkey)(void* ctx, const void* key32);
    int (*encrypt)(void* ctx, int64_t off, void* buf, uint32_t len);
    int (*decrypt)(void* ctx, int64_t off, void* buf, uint32_t len);
    void (*close)(void* ctx);
    // Optional: starts job number job (< BD_CIPHER_JOBS) transforming len bytes at buf in
    // place, spread so that it takes about budget_us, and returns at once (0, or -1 with
    // nothing started); finish completes it (0, or -1: the transform failed).
    int (*start)(void* ctx, uint32_t job, int decrypt, int64_t off, void* buf, uint32_t len,
                 uint32_t budget_us);
    int (*finish)(void* ctx, uint32_t job);
};
inline constexpr uint32_t BD_CIPHER_JOBS = 4;  // jobs of one device in flight at once
void bd_set_cipher_ops(const bd_cipher_ops* ops) noexcept;
// The partition of a name: byte start and size; 0 or -1 with e filled.
using bd_volume_fn = int (*)(const char* name, int vol_idx, int64_t* start, int64_t* size, errp* e);
void bd_set_volume_fn(bd_volume_fn fn) noexcept;
// The default write-cache file name of a source: 0, or negative.
using bd_cache_name_fn = int (*)(const char* src, char* buf, uint32_t size);
void bd_set_cache_name_fn(bd_cache_name_fn fn) noexcept;
// Whether the image libraries read a local file by its name (its extension): 1 yes, 0 no.
// The image layer keeps the one list of those names; the placeholder of its driver asks it.
using bd_image_name_fn = int (*)(const char* path);
void bd_set_image_name_fn(bd_image_name_fn fn) noexcept;

// ---- the device ---------------------------------------------------------------------
struct bd_dev {
    void* handle;              // what the driver's open returned
    int64_t size;              // the underlying object's size as the driver set it
    int32_t sector_size;       // 512 at first; the answer of code 9 after the open
    char* path;                // owned copy of the name as the caller gave it
    uint8_t pos_track;         // the driver keeps its own file position
    int64_t offset;            // current device offset (drivers without positions)
    int64_t vol_start;         // window start
    int64_t vol_size;          // window size, 0 = none
    void* cipher;              // sector-cipher context or null
    file_hash* hash;           // local hash context or null
    uint8_t hash_local;        //
    file_bcount* bcount;       // local byte-count context or null
    uint8_t bcount_local;      //
    pwritex pwx;               // fill writer
    const bd_drv* drv;         // the driver's table
    uint8_t pack_read;         // compressed blocks pass through bdrv_readz
    uint8_t pack_write;        // compressed blocks pass through bdrv_writez
    errp err;                  // the last error
    unsigned char* crypt_buf;  // scratch copy for encrypted writes
    uint32_t crypt_buf_size;
    int64_t cal_len;  // bytes the last hash or count range covered; -1 unknown (remote)
};

// Offsets.
int64_t bd_abs_offset(bd_dev* dev, int64_t off) noexcept;
// Driver offset to device offset (-1 counts as 0); a driver offset before the window is
// refused with -2 recorded and -1 returned.
int64_t bd_offset_2_rel(bd_dev* dev, int64_t off) noexcept;

// Transfers.
int64_t bd_pread(bd_dev* dev, void* buf, uint32_t len, int64_t off) noexcept;
int64_t bd_pwrite(bd_dev* dev, const void* buf, uint32_t len, int64_t off) noexcept;
// Packed read (pack-read flag set): len plain bytes wanted into buf of cap bytes (see the
// bdrv_readz slot). Without the flag, a plain read of len bytes (*zlen untouched).
int64_t bd_preadz(bd_dev* dev, void* buf, uint32_t len, uint32_t cap, uint32_t* zlen,
                  int64_t off) noexcept;
int64_t bd_pwritez(bd_dev* dev, const void* buf, uint32_t len, uint32_t zlen, int64_t off) noexcept;
int64_t bd_read(bd_dev* dev, void* buf, uint32_t len) noexcept;
int64_t bd_readz(bd_dev* dev, void* buf, uint32_t len, uint32_t cap, uint32_t* zlen) noexcept;
int64_t bd_write(bd_dev* dev, const void* buf, uint32_t len) noexcept;
int64_t bd_writez(bd_dev* dev, const void* buf, uint32_t len, uint32_t zlen) noexcept;
int bd_crypt_check(bd_dev* dev, uint32_t len, int64_t drv_off) noexcept;
// A read that returns len unless the data ends or an error comes: short reads of streams
// are gathered (the sector cipher then sees the whole block). Returns the bytes read, or -1
// when the first read fails; a failure after part of the block was read delivers that part,
// and the next read meets the failure at its own offset. With fail given, it tells why a
// result is short: 0 where the data ended, else the code of the read that failed at
// off + result (the record keeps its message), so a caller can handle the failure at once
// rather than take the part for the end of the data.
int64_t bd_pread_full(bd_dev* dev, void* buf, uint32_t len, int64_t off,
                      int32_t* fail = nullptr) noexcept;
// The sector cipher applied by the caller (a copy engine that ciphers on other threads):
// bd_pread_full and bd_pwrite without the cipher, and the cipher alone, in place, at the
// data-unit position those transfers use at off (an offset, never -1). bd_cipher_at takes n
// bytes a transfer of len delivered (len is checked as the transfer checks it): 0, or -1
// with the record filled. A device without a cipher is left as it is.
int64_t bd_pread_full_nocipher(bd_dev* dev, void* buf, uint32_t len, int64_t off,
                               int32_t* fail = nullptr) noexcept;
int64_t bd_pwrite_nocipher(bd_dev* dev, const void* buf, uint32_t len, int64_t off) noexcept;
int bd_cipher_at(bd_dev* dev, int encrypt, int64_t off, void* buf, uint32_t n,
                 uint32_t len) noexcept;
// bd_cipher_at in two steps, so that the caller's thread goes on while the cipher works:
// bd_cipher_start checks as bd_cipher_at does and starts job number job (< BD_CIPHER_JOBS,
// one at a time per number; starts from one thread at a time) over the cipher's threads,
// asking it to take about budget_us; the buffer belongs to the job until
// bd_cipher_finish(dev, job), which may run on another thread and completes it. A
// cipher without jobs transforms at the start. Each returns 0, or -1 with the record filled
// (a start that failed started nothing, and needs no finish).
int bd_cipher_start(bd_dev* dev, uint32_t job, int encrypt, int64_t off, void* buf, uint32_t n,
                    uint32_t len, uint32_t budget_us) noexcept;
int bd_cipher_finish(bd_dev* dev, uint32_t job) noexcept;
// Any length at any offset through whole sectors; stops at a short sector read.
int64_t bd_pread_buf(bd_dev* dev, void* buf, uint32_t len, int64_t off) noexcept;

// Position and size.
int bd_set_offset(bd_dev* dev, int64_t off) noexcept;
int bd_seek(bd_dev* dev, int64_t off) noexcept;
int64_t bd_get_offset(bd_dev* dev) noexcept;
int64_t bd_size(bd_dev* dev) noexcept;
int bd_set_size(bd_dev* dev, int64_t size) noexcept;
int bd_sync(bd_dev* dev) noexcept;

// Control.
int64_t bd_ioctl(bd_dev* dev, int code, void* arg, uint32_t len) noexcept;
int bd_is_plain_file(bd_dev* dev) noexcept;
int bd_chain_read(void* dev, const void* req, uint32_t req_len, void* rep,
                  uint32_t rep_size) noexcept;
int bd_chain_write(void* dev, const void* req, uint32_t req_len, void* rep,
                   uint32_t rep_size) noexcept;
int bd_pwritex_init(bd_dev* dev, int32_t fill, uint32_t buf_size) noexcept;
int64_t bd_pwritex(bd_dev* dev, int32_t fill, uint32_t len, int64_t off) noexcept;
int bd_vperror(void* dev, errp* e) noexcept;
int bd_drv_volume(bd_dev* dev, bd_volume* vol) noexcept;
int bd_last_errcode(const bd_dev* dev) noexcept;
const char* bd_errstr(const bd_dev* dev) noexcept;
int32_t bd_dev_drv_type(const bd_dev* dev) noexcept;
const char* bd_dev_drv_name(const bd_dev* dev) noexcept;
int bd_close(bd_dev* dev) noexcept;
// The same, and when the close fails e (may be null) gets its reason: the record the
// driver filled, or one that names the driver when it filled none.
int bd_close2(bd_dev* dev, errp* e) noexcept;

// Hashing, counting and compressed transport over the device.
int bd_hash_init(bd_dev* dev, const bd_hash_req* req) noexcept;
int bd_hash_cal(bd_dev* dev, int64_t off, uint32_t len, char* text, uint32_t text_size) noexcept;
int bd_hash_update(bd_dev* dev, uint32_t bits, void* buf, uint32_t size) noexcept;
int bd_hash_bs_get(bd_dev* dev, char* buf, uint32_t size) noexcept;
int bd_count_init(bd_dev* dev, const bd_count_req* req) noexcept;
int bd_count_cal(bd_dev* dev, int64_t off, uint32_t len, char* text, uint32_t text_size) noexcept;
// The bytes the last successful bd_hash_cal or bd_count_cal covered: its length, less
// when the device ended inside the range (a pipe tells its end only there), or -1 when
// the server computed it and did not say.
int64_t bd_cal_len(const bd_dev* dev) noexcept;
int bd_set_best_pack_mode(bd_dev* in, bd_dev* out, bd_pack_rec* rec) noexcept;
int bd_clear_pack_mode(bd_dev* in, bd_dev* out) noexcept;
int bd_extend_test(bd_dev* dev, int64_t off, int64_t len) noexcept;
// After a failed read at the device offset off: the region holding off that the device's
// image has lost (no block of it is in the image, so every read in it fails alike), as
// device offsets [*start, *end) clipped to the window. 1 when there is one; 0 when off lies
// in none or the driver cannot tell (the error record stays as the read left it).
int bd_missing_extent(bd_dev* dev, int64_t off, int64_t* start, int64_t* end) noexcept;

// ---- registry ---------------------------------------------------------------------------
int bd_init() noexcept;
int bd_fini() noexcept;
// Appends a built-in driver; a table whose name is already registered takes its place
// (a driver that arrives later replaces the placeholder of its name, keeping the order).
int bd_drv_register(const bd_drv* drv) noexcept;
const bd_drv* bd_drv_select(const char* path, uint32_t flags) noexcept;
const bd_drv* bd_drv_for_path(const char* name) noexcept;
int32_t bd_drv_type_of(const char* name) noexcept;
const char* bd_drv_name_of(const char* name) noexcept;
const bd_drv* bd_drv_default() noexcept;
int bd_load_plugin_list(const char* text) noexcept;
int bd_load_conf_plugins(const char* path) noexcept;

// ---- opening by name --------------------------------------------------------------------
inline constexpr size_t BD_ERRBUF_SIZE = 4096;
bd_dev* bd_open2s(const char* name, uint32_t flags, net_cancel* cancel, errp* e) noexcept;
bd_dev* bd_open2(const char* name, uint32_t flags, errp* e) noexcept;
bd_dev* bd_open_errbuf(const char* name, uint32_t flags, char* errbuf) noexcept;
bd_dev* bd_open_errbuf2(const char* name, uint32_t flags, net_cancel* cancel,
                        char* errbuf) noexcept;
