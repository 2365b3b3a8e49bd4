// The sector cipher: AES-256 in XTS mode over 512-byte data units, addressed by the byte
// offset of a buffer on its device, so that every sector can be read or written alone.
//
// One 32-byte key serves as data key and as tweak key. The result equals standard
// XTS-AES-256 given the 64-byte key formed by the 32-byte key written twice; it is not the
// two-key form of IEEE 1619, and encrypted devices and images depend on this choice.
//
// A handle holds the key schedules and a pool for large buffers: up to 65536 bytes are
// transformed on the caller's thread; a larger buffer is cut into one part per worker, but
// into no more parts than it holds of the least part size (1 MiB when the AES instructions
// run the transform, one data unit on the portable path), each starting on a data-unit
// boundary and carrying its own unit number, so the bytes are the same whatever the worker
// count. A buffer that makes one part is transformed on the caller's thread. A part the pool does
// not accept runs on the caller's thread, and so do the parts no worker has started by the time the
// caller has queued them all. The caller then waits for the parts workers are computing, up to a
// limit (120000 ms); past it, it logs, waits on and returns -1: the buffer is complete
// either way, and no worker touches it after the call returns.
//
// A transform may also run as a job (cipher_bs_start, cipher_bs_finish): started where the
// data has just arrived, it goes on over the pool while the starting thread does other work,
// and the thread that needs the result completes it. Its parts are sized from the cipher's
// measured speed so that the transform takes about the time the starter allows, and a part
// no worker has started by then runs on the finishing thread.
//
// Calling order: cipher_bs_open, cipher_setkey, any number of cipher_bs_encrypt and
// cipher_bs_decrypt calls and jobs, cipher_bs_close. One handle serves one thread at a time
// (buffers and job starts queue on the pool from that thread), except that a started job may
// be finished on another thread, once a hand-over orders the finish after the start.
// Key schedules are wiped on re-key and on close; the key never reaches a log line.
#pragma once

#include <atomic>
#include <cstdint>

#include "libcrypt/cipher_pool.h"
#include "libcrypt/xts.h"

struct str_vector;
struct cipher_bs_ctx;
struct cipher_bs_wait;  // the wait for a buffer's parts (cipher_bs.cpp)

inline constexpr uint32_t CIPHER_BS_INLINE_MAX = 65536;  // larger buffers use the pool
inline constexpr uint32_t CIPHER_BS_WAIT_MS = 120000;    // limit of the wait for the parts
// The least part with the AES instructions: about 120 us of one processor's work with VAES,
// 200 us with AES-NI, against the tens of microseconds a worker takes to wake up.
inline constexpr uint32_t CIPHER_BS_PART_MIN_HW = 1u << 20;
inline constexpr const char* CIPHER_BS_POOL_NAME = "cipher_thread_pool";
inline constexpr uint32_t CIPHER_BS_JOBS = 4;  // jobs a handle keeps in flight at once
// The least part of a job: smaller parts cost more in hand-overs than they save in time.
inline constexpr uint32_t CIPHER_BS_JOB_PART_MIN = 128u << 10;

// States of a task record.
enum cipher_task_state : uint32_t {
    CIPHER_TASK_FREE = 0,     // no part of a running call
    CIPHER_TASK_QUEUED = 1,   // filled and handed to the pool
    CIPHER_TASK_RUNNING = 2,  // claimed by a worker or the caller: being transformed
    CIPHER_TASK_DONE = 3,     // transformed
};

// One part of a large buffer, handed to a worker.
struct cipher_bs_task {
    int64_t offset;               // byte offset of the part on the device
    uint8_t* data;                // the part's first byte
    uint32_t len;                 // bytes in the part
    cipher_bs_ctx* ctx;           // the handle
    std::atomic<uint32_t> state;  // a cipher_task_state
    uint32_t decrypt;             // 1: decrypt the part, 0: encrypt it
    cipher_bs_wait* wait;         // completion of the buffer the part belongs to
};

struct cipher_bs_ctx {
    uint32_t cipher_id;                  // CIPHER_ID_AES, the only value
    xts_aes_key* key;                    // encryption then decryption schedule; owned
    uint32_t workers;                    // parts per large buffer, at least 1
    cipher_bs_task* tasks;               // one per worker for buffers, then as many per job; owned
    void* pool;                          // from pool_ops->init; owned
    const cipher_pool_ops* pool_ops;     // the pool's table
    cipher_bs_wait* wait;                // completion of the current buffer's parts, then one per
                                         // job; owned
    uint32_t wait_ms;                    // limit of that wait
    uint32_t part_min;                   // least bytes of a part; 0: by the block code in use
    std::atomic<uint32_t> speed;         // bytes a microsecond of one thread transforms, the best
                                         // measured on a part; 0: not measured yet
    uint32_t job_parts[CIPHER_BS_JOBS];  // parts of each started job (0: none queued)
};

// Choices of cipher_bs_open2; zero fields take the defaults.
struct cipher_bs_cfg {
    uint32_t workers;             // 0: the number of online processors
    const cipher_pool_ops* pool;  // nullptr: cipher_pool_default()
    uint32_t wait_ms;             // 0: CIPHER_BS_WAIT_MS
    uint32_t part_min;            // least bytes of a part (512: one part per worker); 0:
                                  // CIPHER_BS_PART_MIN_HW with the AES instructions, else 512
};

// A new handle for the cipher named name ("aes" only, compared exactly), its pool
// "cipher_thread_pool" with one worker per online processor. nullptr for any other name
// (nothing logged) or when the pool cannot be made ("thread_pool_init failed" logged).
cipher_bs_ctx* cipher_bs_open(const char* name) noexcept;
// The same with the worker count, pool table and wait limit of cfg (nullptr: defaults).
cipher_bs_ctx* cipher_bs_open2(const char* name, const cipher_bs_cfg* cfg) noexcept;
// Expands the first 32 bytes at key into both schedules, replacing (and wiping) the
// earlier ones. 0, or -1 when the cipher id is not CIPHER_ID_AES or a schedule cannot be
// built (the handle then holds no key).
int cipher_setkey(cipher_bs_ctx* ctx, const void* key) noexcept;
// Encrypts (decrypts) len bytes at buf in place; the first data unit is offset / 512.
// Bytes after the last whole 16-byte block stay as they are. 0; -1 without a change when
// the handle has no key, the offset is negative, offset + len passes INT64_MAX or buf is
// null with len > 0; -1 after a complete transform when the pool missed the wait limit.
int cipher_bs_encrypt(cipher_bs_ctx* ctx, int64_t offset, void* buf, uint32_t len) noexcept;
int cipher_bs_decrypt(cipher_bs_ctx* ctx, int64_t offset, void* buf, uint32_t len) noexcept;
// Starts job number job (< CIPHER_BS_JOBS, not started since its last finish): the transform
// of cipher_bs_encrypt (decrypt != 0: cipher_bs_decrypt) of the len bytes at buf, spread over
// the pool in parts that take about budget_us each at the measured speed (and at least
// CIPHER_BS_JOB_PART_MIN bytes; one part per worker at most), and returns at once; a buffer
// of up to CIPHER_BS_INLINE_MAX bytes is transformed before it returns. buf belongs to the
// job until cipher_bs_finish. 0; -1 with nothing started for the refusals of
// cipher_bs_encrypt and a job number out of range.
int cipher_bs_start(cipher_bs_ctx* ctx, uint32_t job, int decrypt, int64_t offset, void* buf,
                    uint32_t len, uint32_t budget_us) noexcept;
// Completes a started job: transforms the parts no worker has started and waits for the
// others. 0, or -1 when the wait limit passed (the buffer is complete all the same).
int cipher_bs_finish(cipher_bs_ctx* ctx, uint32_t job) noexcept;
// The parts of a job of len bytes with the time budget_us per part at speed bytes a
// microsecond (0: not measured, parts of CIPHER_BS_PART_MIN_HW) over workers workers.
uint32_t cipher_bs_job_parts(uint32_t len, uint32_t speed, uint32_t budget_us,
                             uint32_t workers) noexcept;
// Stops and frees the pool, then wipes and frees the schedules, tasks and handle. 0;
// nullptr is accepted.
int cipher_bs_close(cipher_bs_ctx* ctx) noexcept;
// A new string vector holding the one name "aes"; nullptr when memory runs out.
str_vector* cipher_bs_list() noexcept;

// The pool tasks: transform the part of one cipher_bs_task, unless the caller has taken
// it back.
void cipher_bs_task_encrypt(void* task) noexcept;
void cipher_bs_task_decrypt(void* task) noexcept;
