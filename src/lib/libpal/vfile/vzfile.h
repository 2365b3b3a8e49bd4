// Buffered streams (vzfile): locked, buffered file streams in the manner of the standard
// I/O streams, over exchangeable drivers.
//
// - The record and its driver table, stream flags and the mode-string parser.
// - Buffered writing, reading, positioning, flags and closing (vzfile_comm.cpp).
// - Opening by path (with volume and archive paths through an installable vfs driver and
//   the "type", "alg" and "key" query keys), through a built-in driver, over a text, a
//   command's output, a temporary file or a descriptor; the layer's set-up and
//   shut-down with the three standard streams; the crypt hooks (vzopen.cpp).
// - The built-in drivers, one per file (drv_file, drv_str, drv_stdio, drv_popen, drv_fd).
//
// Every public operation on a stream holds the stream's lock for its whole run. Counts
// are unsigned 32-bit, positions signed 64-bit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "liblog/log2_attr.h"
#include "libpal/comm/errp.h"
#include "libpal/env/os_mutex.h"

inline constexpr uint32_t VFILE_MAGIC = 0x5646494C;
inline constexpr uint32_t VZFILE_BUF_SIZE = 0x40000;  // buffer of every opened stream
inline constexpr uint32_t VZFILE_UNGET_ROOM = 8;      // push-back room before the buffer

// Stream flags.
enum vzfile_flag : uint32_t {
    VZFILE_F_KEEP = 0x1,       // kept by vzfile_reopen; no open sets it
    VZFILE_F_WRONLY = 0x2,     // reading fails
    VZFILE_F_RDONLY = 0x4,     // writing fails; never on the flush-all list
    VZFILE_F_APPEND = 0x8,     // positions of tell and crypt taken from the end
    VZFILE_F_BINARY = 0x10,    // without it byte reads skip 0x0D
    VZFILE_F_CRLF = 0x20,      // 0x0A written as 0x0D 0x0A
    VZFILE_F_EOF = 0x100,      // end of file seen
    VZFILE_F_ERR = 0x200,      // a transfer failed or was refused
    VZFILE_F_VOLPATH = 0x800,  // opened through "<digit>:" (closing leaves the volume)
};

// A driver: nine words; an empty slot is null. Handles and volumes are the driver's own.
struct vzfile_drv {
    void* (*mount)(const char* text, errp* err);                 // vfs only: a volume
    void (*umount)(void* volume);                                // vfs only
    void* (*open)(void* ctx, const char* path, uint32_t flags);  // handle or null
    int (*close)(void* h);                                       // 0 on success
    int64_t (*seek)(void* h, int64_t off, int whence);           // position, <0 failure
    int64_t (*read)(void* h, void* buf, uint32_t len);           // count, 0 end, <0 failure
    int64_t (*write)(void* h, const void* buf, uint32_t len);    // count, <0 failure
    int (*flush)(void* h);                                       // 0 or -1; never called
    void* ctx;                                                   // first argument of open
};

// The stream record; record, push-back room and buffer are one zeroed allocation.
struct vzfile {
    uint32_t magic;         // VFILE_MAGIC while alive
    uint32_t flags;         // vzfile_flag
    const vzfile_drv* drv;  // not owned
    uint8_t* rpos;          // next unread byte (reading state)
    uint8_t* rend;          // end of the read-ahead
    uint8_t* wend;          // end of the room for output (writing state)
    uint8_t* wpos;          // next free byte
    uint8_t* wbase;         // start of the pending output
    uint8_t* buf;           // start of the buffer
    uint32_t buf_size;      // buffer size
    os_mutex_t* lock;       // recursive; null when it could not be made: no locking
    int lbf;                // line-flush character, -1 none
    void* crypt;            // crypt context, null none
    void* handle;           // the driver's handle, null none
    void* volume;           // vfs volume the stream was opened on, null none
};

// Built-in driver ids.
enum vzfile_drv_id : uint32_t {
    VZFILE_DRV_FILE = 0,   // os_file (the default)
    VZFILE_DRV_STR = 1,    // read-only text
    VZFILE_DRV_STDIO = 2,  // a temporary FILE
    VZFILE_DRV_POPEN = 3,  // a command's captured output
    VZFILE_DRV_FD = 4,     // a descriptor
};

// Crypt hooks: open(algorithm, key) gives a context or null; release(context);
// transform(context, 1 before a write / 0 after a read, bytes, length, file offset).
using vzfile_crypt_open_fn = void* (*)(const char* alg, const char* key);
using vzfile_crypt_release_fn = void (*)(void* ctx);
using vzfile_crypt_data_fn = void (*)(void* ctx, int direction, uint8_t* data, uint32_t len,
                                      int64_t offset);

// ---- locking, mode and creation -----------------------------------------------------
// Asserts the stream (null or bad magic stops the process), then takes its lock.
void VZLOCK(vzfile* f) noexcept;
void VZUNLOCK(vzfile* f) noexcept;
// Mode text ('r', 'w', 'a', then 'b', 't', '+') and share value (16, 32, 48, 64, 128)
// into os_file open flags and stream flags. 0 or -1.
int vzfile_mode_parse(const char* mode, int share, uint32_t* open_flags,
                      uint32_t* stream_flags) noexcept;
// A new idle stream (on the flush-all list unless read-only), or null.
vzfile* vzfile_new(uint32_t flags, uint32_t buf_size, int lbf) noexcept;
// Releases a stream without flushing or closing its handle.
void vzfile_free(vzfile* f) noexcept;

// ---- buffered I/O -------------------------------------------------------------------
uint32_t vzfile_write(const void* data, uint32_t size, uint32_t count, vzfile* f) noexcept;
int vzfile_puts(const char* text, vzfile* f) noexcept;  // 0, or -1
int vzfile_putc(int c, vzfile* f) noexcept;             // the byte, or -1
int vzfile_printf(vzfile* f, const char* fmt, ...) noexcept LOG2_PRINTF_FMT(2, 3);
int vzfile_flush(vzfile* f) noexcept;  // null: every writable stream, 0
uint32_t vzfile_read(void* data, uint32_t size, uint32_t count, vzfile* f) noexcept;
int vzfile_getc(vzfile* f) noexcept;           // next byte or -1
int vzfile_ungetc(int c, vzfile* f) noexcept;  // the byte or -1
char* vzfile_gets(char* buf, int n, vzfile* f) noexcept;
int vzfile_seek(vzfile* f, int64_t off, int whence) noexcept;  // 0 or -1
int vzfile_setpos(vzfile* f, int64_t pos) noexcept;
void vzfile_rewind(vzfile* f) noexcept;
int64_t vzfile_tell(vzfile* f) noexcept;
int vzfile_getpos(vzfile* f, int64_t* pos) noexcept;
int vzfile_eof(vzfile* f) noexcept;
int vzfile_error(vzfile* f) noexcept;
void vzfile_clearerr(vzfile* f) noexcept;
void vzfile_skip_bom(vzfile* f) noexcept;
// The descriptor under the stream: the os_file's for the default driver, the descriptor
// itself for the descriptor driver; -1 when there is none.
int vzfile_get_fd(vzfile* f) noexcept;
// Flushes, closes the handle, unmounts an archive volume and frees the record: the
// flush result OR-ed with the close result.
int vzfile_close(vzfile* f) noexcept;

// Unlocked steps, for callers that hold the lock themselves.
size_t vzfile_write_unlocked(vzfile* f, const void* data, size_t n) noexcept;
int vzfile_flush_unlocked(vzfile* f) noexcept;
int vzfile_seek_unlocked(vzfile* f, int64_t off, int whence) noexcept;
int64_t vzfile_tell_unlocked(vzfile* f) noexcept;
int vzfile_getc_unlocked(vzfile* f) noexcept;
int vzfile_putc_unlocked(int c, vzfile* f) noexcept;

// ---- opening ------------------------------------------------------------------------
vzfile* vzfile_open(const char* path, const char* mode, int share) noexcept;
vzfile* vzfile_open2(const char* path, const char* mode) noexcept;  // share 48
vzfile* vzfile_open_with_drv(const char* path, const char* mode, const vzfile_drv* drv) noexcept;
vzfile* vzfile_open_imp(const char* path, const char* mode, int share,
                        const vzfile_drv* drv) noexcept;
vzfile* vzfile_open_drv(uint32_t id, const char* path, const char* mode, int share) noexcept;
// The text must outlive the stream.
vzfile* vzfile_open_str(const char* text) noexcept;
vzfile* vzfile_tmpfile() noexcept;
vzfile* vzfile_popen(const char* cmd, const char* mode) noexcept;
vzfile* vzfile_fdopen(int fd, const char* mode) noexcept;
vzfile* vzfile_reopen(const char* path, const char* mode, vzfile* f) noexcept;

// ---- the layer ----------------------------------------------------------------------
int vzfile_init() noexcept;
int vzfile_exit() noexcept;
void vzfile_check_api() noexcept;
const vzfile_drv* vzfile_drv_get(uint32_t id) noexcept;
vzfile_drv* vzfile_drv_default() noexcept;
vzfile_drv* vzfile_set_default_drv(const vzfile_drv* drv) noexcept;
// The three standard streams while the layer is up (null otherwise).
vzfile* vzfile_stdin() noexcept;
vzfile* vzfile_stdout() noexcept;
vzfile* vzfile_stderr() noexcept;

// ---- volumes ------------------------------------------------------------------------
void vzfile_vfs_set_drv(const vzfile_drv* drv) noexcept;
// A handle, 0 (failure) or -1 (no volume rule applies), as a pointer-sized value.
intptr_t vzfile_vfs_open(const char* path, uint32_t flags, const vzfile_drv** drv,
                         void** volume) noexcept;
int vzfile_vfs_mount(const char* text, char* out) noexcept;  // out: 4096 bytes
int vzfile_vfs_umount(const char* index) noexcept;
int vzfile_vfs_umount_all() noexcept;

// ---- crypt hooks --------------------------------------------------------------------
int vzfile_set_crypt_func(vzfile_crypt_open_fn open, vzfile_crypt_release_fn release,
                          vzfile_crypt_data_fn data) noexcept;
int vzfile_crypt_open(vzfile* f, const char* alg, const char* key) noexcept;
int vzfile_crypt_attach(vzfile* f, const char* path) noexcept;
int vzfile_crypt_close(vzfile* f) noexcept;
int vzfile_crypt_data(vzfile* f, int direction, uint8_t* data, uint32_t len,
                      int64_t offset) noexcept;

// The built-in driver tables.
extern const vzfile_drv vzfile_drv_file;
extern const vzfile_drv vzfile_drv_str;
extern const vzfile_drv vzfile_drv_stdio;
extern const vzfile_drv vzfile_drv_popen;
extern const vzfile_drv vzfile_drv_fd;
