// Inside the copy engine: the copy context of a run and the steps its files share.
//
//   dd_prep.cpp    dd_work: checks, names, mode set-up, plan, buffers
//   dd_work.cpp    dd_open/dd_close, the work thread, block loop, writes, retries
//   dd_setup.cpp   device set-up of a pass: opens, geometry, truncation, pack agreement
//   dd_read.cpp    block reads, damaged-sector walk
//   dd_pipe.cpp    the block ring of a copy pass: reader, cipher and digest threads
//   dd_class.cpp   error classes, retry decision, cool-down duty cycle
//   dd_print.cpp   progress line and summary
//   dd_hash.cpp    hash and byte-count modes (dd_hash.h)
//   dd_diff.cpp    diff and sync modes (dd_diff.h)
//
// Threads: the work thread owns the devices and the counters; during a copy pass the
// ring's reader reads the input (and its cipher stage and digest threads work on blocks)
// while the work thread writes, and the pass joins them before it ends; the main thread
// starts and joins the work thread; dd_request_stop runs from a signal handler and only
// stores flags; dd_print_summary may run on another thread: once dd_work has published the
// prepared run (prepared), it reads the atomic counters (dd_counters), what dd_work set
// before that, and records under their locks, and prints from copies of the digests.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "libblock/block.h"
#include "libdd/dd.h"
#include "liblog/log2.h"
#include "libnet/net_conn.h"

struct os_thread;
struct dd_hash_req;
struct cipher_bs_ctx;
struct dd_count_req;
struct dd_diff_state;
struct dd_pipe;

#define DD_TAG "dd_a"
#define DD_LOG(flags, ...) LOG2_AT(DD_TAG, (flags), __VA_ARGS__)
#define DD_CRIT(...) DD_LOG(LOG2_CRIT, __VA_ARGS__)
#define DD_ERR(...) DD_LOG(LOG2_ERR, __VA_ARGS__)
#define DD_WARN(...) DD_LOG(LOG2_WARN, __VA_ARGS__)
#define DD_INFO(...) DD_LOG(LOG2_INFO, __VA_ARGS__)
#define DD_DBG(...) DD_LOG(LOG2_DBG, __VA_ARGS__)
#define DD_VERB(...) DD_LOG(LOG2_VERB, __VA_ARGS__)

inline constexpr size_t DD_PATH_SIZE = 8192;
// The program the image writers record as the acquiring software.
#define DD_SOFT_NAME "vzdd"
#define DD_SOFT_VER "1.7.5.0"
inline constexpr int32_t DD_BAD_SKIP_DEFAULT = 128;
inline constexpr uint32_t DD_STATUS_DIGESTS = DD_FLAG_STATUS_MD5 | DD_FLAG_STATUS_SHA1;
inline constexpr int64_t DD_NO_OFFSET = -1;  // dd_print_progress: no bad-sector offset
inline constexpr int32_t DD_NO_SLEEP = -1;   // dd_print_progress: no seconds left

// Classes of url_get_type the engine tells apart.
inline constexpr int32_t DD_URL_FILE = 1;
inline constexpr int32_t DD_URL_REMOTE = 4;

// Clock and sleep of the retry delay and the cool-down; tests replace them.
struct dd_clock {
    int64_t (*now_ms)(void* user);
    void (*sleep_s)(void* user, int seconds);
    void* user;
};

// The device being read, for the error classes.
struct dd_side {
    bd_dev* dev;
    int32_t sector_size;
    int32_t url_kind;  // url_get_type class
    const char* name;  // display name
};

// Retry settings and state of a run.
struct dd_retry {
    int32_t mode;         // 1 by time, 2 by count
    int32_t limit;        // by count: retries in a row allowed after the first
    int32_t delay_s;      // pause between attempts
    int32_t since_good;   // retries since the last good block
    int64_t limit_ms;     // by time
    int64_t deadline_ms;  // by time: end of retrying
};

// The options of a run: set by dd_work and the first set-up, read-only while blocks move.
struct dd_run_opts {
    int32_t mode;
    char in_path[DD_PATH_SIZE];   // what the block layer opens (proxy query added)
    char out_path[DD_PATH_SIZE];  //
    char* in_name;                // operand texts for messages (owned)
    char* out_name;               //
    int32_t req_ibs;              // the ibs asked for
    int32_t hash_bs;              //
    uint8_t disable_os_hibernate;
    uint8_t disable_pack_transport;
    int64_t cool_run_ms;                 // cool-down working time
    int64_t cool_rest_ms;                // cool-down resting time
    int64_t given_count;                 // count= of the operands; -1 when not given
    int32_t bad_retry_count;             // reads of one damaged sector
    int32_t bad_skip_sectors;            // sectors per reread chunk
    int32_t bad_chunk;                   // bytes per reread chunk
    char bad_fill[DD_BAD_FILL_MAX + 1];  // pattern, zero-padded
    int32_t in_url_kind;
    int32_t out_url_kind;
    int32_t clear_fill;  // clear mode: 0..255 byte, 0x100 random
    int32_t bs_count;    //
    dd_clock clock;      //
    int32_t crypt_enc;   // 1 encrypt, 0 decrypt
};

// The counters the progress line and the summary read from other threads: atomics only.
struct dd_counters {
    std::atomic<int64_t> bytes_done;  // bytes written (or hashed, counted)
    std::atomic<int64_t> rec_out_full;
    std::atomic<int64_t> rec_out_part;
    std::atomic<int64_t> rec_in_full;
    std::atomic<int64_t> rec_in_part;
    std::atomic<int64_t> bad_bytes;       // bytes filled or zeroed for damaged sectors
    std::atomic<int64_t> zero_filled;     // whole blocks zeroed without conv=bad_read
    std::atomic<int32_t> running;         // 1 while the work thread runs its passes
    std::atomic<uint8_t> progress_shown;  // a progress line is on the console
    // dd_work has prepared the run (options, mode records, digests): stored last, with
    // release order, so a summary from another thread that sees it sees all of them, and
    // before it reads nothing of the context.
    std::atomic<uint8_t> prepared;
    std::atomic<int64_t> digest_from;  // first input byte the status digests cover
    // The status digests begin after the start the run was asked for (a resumed part that
    // could not be read again).
    std::atomic<uint8_t> digest_short;
};

// Adds v to a counter of dd_counters. The work thread is the only writer of the byte and
// record counters (others only read them), so the sum needs no locked instruction: one
// plain load and store, still whole to every reader.
inline void dd_count_add(std::atomic<int64_t>& c, int64_t v) noexcept {
    c.store(c.load(std::memory_order_relaxed) + v, std::memory_order_relaxed);
}

// The copy context of a run: its options, its counters, and the state of its passes
// (devices, offsets, buffers, retries), which only the work thread touches while it runs.
struct dd_ctx : dd_run_opts, dd_counters {
    unsigned char* rbuf;          // read buffer (page-aligned, owned)
    unsigned char* wbuf;          // write buffer: rbuf unless DD_FLAG_SPLIT_OBUF
    int32_t ibs;                  // effective input block of one step
    int32_t obs;                  //
    int64_t seek;                 // blocks or bytes; -1: the output's size (resume)
    int64_t skip;                 //
    std::atomic<uint32_t> flags;  // dd_flags; DD_FLAG_STOP is set from signal handlers
    uint32_t out_oflags;          // output open flags, kept for reopening
    int32_t setup_done;           // first set-up of both sides done
    uint8_t out_cut_pending;      // the output is still to be cut at out_cut_at (dd_out_cut)
    int64_t out_cut_at;           //
    uint8_t out_start_pending;    // an image output made anew starts at its first write; a
                                  // run that writes none still starts it (dd_out_start)
    uint8_t has_in;               //
    uint8_t has_out;              //
    net_cancel in_cancel;         // raised by dd_request_stop
    net_cancel out_cancel;        //
    bd_pack_rec pack;             // agreed pack transport
    bd_dev_info in_info;          //
    bd_dev_info out_info;         //
    int64_t in_off;               // device offsets (bytes)
    int64_t out_off;              //
    int64_t in_size;              // 0: unknown
    int64_t out_size;             //
    int32_t in_sector;            //
    int32_t out_sector;           //
    int32_t obuf_fill;            // re-blocked bytes waiting in the write buffer
    uint8_t swab_held;            // conv=swab: the write buffer's last byte awaits its partner
    int64_t count;                // blocks of ibs; -1 unlimited
    int64_t all_count;            // resume progress
    int64_t off_count;            //
    int64_t expected;             // bytes to read; -1 unknown
    int64_t in_beyond;            // input bytes past a smaller fixed-size output
    int64_t bytes_read;           // input bytes delivered by reads (completeness)
    int64_t start_ms;             // run start
    int64_t last_progress_ms;     // 0: no line timed yet
    dd_retry retry;               //
    int64_t cool_start_ms;        // start of the working phase
    int32_t in_size_type;         // driver type before set-up, size type after
    int32_t out_size_type;
    bd_dev* in;               // owned from open to close
    bd_dev* out;              //
    os_thread* thread;        // the work thread
    int32_t joined;           // dd_wait_stop collected it
    int64_t progress_bytes;   // bytes done at the last progress line
    std::mutex digest_mu;     // guards the hash mode's record (a summary copies it)
    std::mutex status_mu[2];  // guard the MD5 and the SHA-1 status digest states
    std::mutex progress_mu;   // one progress line at a time (reader and work thread)
    // One summary at a time, and none after the final one: a snapshot taken before the end
    // is never printed after the final report.
    std::mutex summary_mu;
    bool final_shown = false;  // under summary_mu
    void* md5;                 // status=md5 running state
    void* sha1;                // status=sha1 running state
    int32_t result;            // result of the run, once finished
    dd_hash_req* hash_req;     // hash mode: the request record (dd_hash.h)
    dd_count_req* count_req;   // bcount mode: the request record
    cipher_bs_ctx* crypt;      // data cipher of the run (VZ_CRYPT_NAME), or null
    uint32_t crypt_tail_len;   // clear bytes after the last 16-byte block of the
    int64_t crypt_tail_at;     // last piece ciphered, and their input offset
    dd_diff_state* diff;       // diff and sync modes: their state, or null
    dd_pipe* pipe;             // copy pass: the block ring while its threads run
    uint8_t digest_whole;      // a resume found the output whole: the digests read all the input
    int64_t lost_start;        // conv=bad_read: the region of an image that has lost it, as
    int64_t lost_end;          // named on the console last (its blocks get no line each)
    // last_progress_ms + 1000, set beside it: the blocks before it skip progress_mu.
    std::atomic<int64_t> progress_due_ms{0};
    int32_t progress_skip;  // blocks of the copy loop left before it reads the clock again
};

// dd_crypt.cpp: the data cipher of the run, chosen through the environment.
// Sets it up (VZ_CRYPT_NAME, VZ_CRYPT_KEY, VZ_CRYPT_ENC) before any device is opened: 0,
// or 1 with a message for a run it refuses (VZ_CRYPT_KEY missing or empty; in copy mode an ibs,
// skip or seek offset that is not a multiple of 512). A cipher that cannot be opened or keyed ends
// the process with a crit line (exit status 1).
int dd_crypt_init(dd_ctx* ctx) noexcept;
// The resume point for an output of size bytes: with the data cipher rounded down to a
// whole 512-byte unit, else size.
int64_t dd_crypt_resume_point(const dd_ctx* ctx, int64_t size) noexcept;
// Transforms a block read at the input offset off in place: 0, or -1 with a message when
// off lies inside a 512-byte unit (an earlier read ended short inside one).
int dd_crypt_apply(dd_ctx* ctx, int64_t off, void* buf, uint32_t len) noexcept;
// dd_crypt_apply in two steps (the block ring's reader starts, the work thread finishes):
// dd_crypt_start starts the transform of the block as the cipher's job number job, asking it to
// take about budget_us, and returns 1; 0 when it started nothing (no cipher, nothing to do, or
// a block dd_crypt_apply refuses: apply it then). dd_crypt_finish completes a started job
// (len 0: of a block dropped unseen, which is not the data's last piece).
int dd_crypt_start(dd_ctx* ctx, uint32_t job, int64_t off, void* buf, uint32_t len,
                   uint32_t budget_us) noexcept;
void dd_crypt_finish(dd_ctx* ctx, uint32_t job, int64_t off, uint32_t len) noexcept;
int dd_crypt_free(dd_ctx* ctx) noexcept;

// dd_print.cpp
void dd_print_progress(dd_ctx* ctx, int64_t count, int64_t bad_offset, int32_t secs_left) noexcept;
// The progress text for the clock value now into out (at most 128 bytes with the
// terminator, cut when longer); 0, or -1 when no line is due (the first call only primes
// the timer).
int dd_progress_text(dd_ctx* ctx, int64_t now, int64_t bad_offset, int32_t secs_left, char* out,
                     size_t size) noexcept;
// Pads text (of size bytes) with blanks up to the length of the last line written and
// remembers the new text's own length. Returns the length to write.
size_t dd_progress_pad(char* text, size_t size) noexcept;
void dd_progress_reset() noexcept;  // forget the last line's length (tests)
// The summary at the end of the run (dd_print_summary prints a snapshot while the work
// thread runs: no completeness verdict then).
void dd_print_summary_final(dd_ctx* ctx, int result) noexcept;
// Where the final report (digests, verdicts, mode reports) goes: standard output, or
// standard error when the run writes its data to the file that is standard output.
FILE* dd_report_stream(const dd_ctx* ctx) noexcept;
// The unread-bytes check of a finished copy: the bytes that were expected but not read,
// or 0 when the copy is complete.
int64_t dd_unread_bytes(const dd_ctx* ctx) noexcept;
// The run's result once its data is known to be partly filled: a completed run that zeroed
// whole unreadable blocks without conv=bad_read ends with DD_ERR_FILLED, after a warning;
// with conv=bad_read the result stays and a warning names the bytes filled. A diff that
// left unreadable bytes out of its comparison ends with DD_ERR_FILLED as well, whatever
// conv=bad_read says. Errors and the diff verdicts are kept.
int dd_fill_verdict(dd_ctx* ctx, int result) noexcept;

// dd_class.cpp
int dd_err_class(int code) noexcept;
int dd_read_errno(int url_kind, int code) noexcept;
int dd_write_errno(int url_kind, int code) noexcept;
int dd_dev_errno(bd_dev* dev) noexcept;
int dd_open_errno(const errp* e) noexcept;
bool dd_is_bad_sector(int code) noexcept;    // a medium error (-250, -254)
bool dd_is_format_error(int code) noexcept;  // a damaged image or reply
// The retry decision after a pass ended with result: true to try again.
bool dd_retry_again(dd_ctx* ctx, int result) noexcept;
// Sleeps the retry delay in one-second steps; a stop cuts it short.
void dd_retry_sleep(dd_ctx* ctx) noexcept;
int dd_cool_down(dd_ctx* ctx) noexcept;  // 0 go on, -8 stopped, -3 remote device lost
int64_t dd_now(const dd_ctx* ctx) noexcept;
bool dd_stopped(const dd_ctx* ctx) noexcept;

// dd_read.cpp
// A read of the input or the output (diff and sync) with its error handling in line: the
// length read, 0 at the end, or a result code.
int64_t dd_preadz_imp(dd_ctx* ctx, bd_dev* dev, void* buf, uint32_t len, int64_t off,
                      uint32_t* zlen) noexcept;
int64_t dd_pread_imp(dd_ctx* ctx, bd_dev* dev, void* buf, uint32_t len, int64_t off) noexcept;
// Bytes a repair filled: counted in the run's counters only once their block is taken in,
// so a block read again after a failed write is not counted twice.
struct dd_fill {
    int64_t bad;     // filled or zeroed for damaged sectors
    int64_t zeroed;  // of those, whole unread parts zeroed without conv=bad_read
};
void dd_fill_commit(dd_ctx* ctx, const dd_fill& t) noexcept;
// One block of a copy as its read left it, for the repair, the ciphers and the write.
struct dd_blk {
    uint32_t req_len;  // the length the read asked for
    uint32_t zlen;     // stored length of a packed block, else 0
    int32_t fail;      // a read failed right after the bytes read, with this code: the thread
                       // that owns the counters repairs the rest (dd_read_repair); 0 none
    uint8_t padded;    // conv=sync padded the block before the run cipher
    uint8_t cut;       // the block ends short at a failure that ends the pass: never padded
    uint8_t dev_raw;   // the input device's cipher is still to be applied
    uint8_t want_raw;  // (asked) leave the input device's cipher to the caller
    dd_fill filled;    // what the repair filled, counted when the block is taken in
};
// The next step's read of the serial loop, repaired and ciphered: the length, 0 at the end,
// or a result code.
int64_t dd_read_block(dd_ctx* ctx, dd_blk* b) noexcept;
// The copy read of one block into buf at the input offset off, after done bytes of the pass
// were read, repaired where a read failed, conv=sync padding and the run cipher included.
// The length read, 0 at the end, or a result code.
int64_t dd_read_copy(dd_ctx* ctx, unsigned char* buf, int64_t off, int64_t done,
                     dd_blk* b) noexcept;
// The parts of dd_read_copy. dd_read_raw reads and has no other effect: no counter, message or
// repair, so a block read ahead and then discarded leaves no trace. A short length is the end
// of the data unless b->fail is set: then a read failed right after the bytes returned (0
// included), and the reader stops there. With b->want_raw, a sector cipher of the input
// device is left to the caller where bytes were read (b->dev_raw). dd_read_repair, on the
// thread that owns the counters, deciphers what a failed read left raw and repairs the rest
// of the block at its own offset (zeroed, or walked and filled, and counted): the block's
// length, the bytes before a failure that ends the pass (b->cut), or a result code.
// dd_cipher_block applies the run cipher to what they gave (n, or DD_ERR_FATAL when the block
// starts inside a cipher unit).
int64_t dd_read_raw(dd_ctx* ctx, unsigned char* buf, int64_t off, int64_t done, dd_blk* b) noexcept;
int64_t dd_read_repair(dd_ctx* ctx, unsigned char* buf, int64_t off, int64_t n, dd_blk* b) noexcept;
int64_t dd_cipher_block(dd_ctx* ctx, unsigned char* buf, int64_t off, int64_t n,
                        const dd_blk* b) noexcept;

// dd_pipe.cpp: the block ring of a copy pass. A reader thread reads blocks ahead into the
// ring (never past count= or the expected bytes, stopping at the first failure, end or
// stop) and does nothing else to them: a failed read is handed over with the slot and
// repaired by the work thread when it takes the block; the work thread takes them in order
// and writes them; with status digests one
// thread per digest hashes each block once the work thread has taken it in, in order.
// The work thread's counters (in_off, records, bytes) stay the truth of what was written:
// a pass that ends drains the ring (dd_pipe_end) before the devices are closed or
// reopened, and the next pass reads again from in_off.
struct dd_slot {
    unsigned char* buf;    // the block (room for ibs, or twice the packed block)
    unsigned char* plain;  // with status digests and an output cipher: the block as read, plain,
                           // for the digests (buf then holds the ciphered copy); else null
    int64_t n;             // length read, 0 the end, or the result code that ends the pass
    int64_t off;           // input offset of the block
    dd_blk blk;            // the read's state; blk.fail: the reader stopped at a failure
    uint32_t hash_len;     // bytes the digests take from the block (0: none)
    int64_t out_at;        // with out_ciphered: the output offset it was ciphered for
    uint8_t out_ciphered;  // holds the output device's ciphertext: written without its cipher
    uint8_t job;           // a cipher started by the reader runs on the block: DD_JOB_*
};
inline constexpr uint8_t DD_JOB_NONE = 0;
inline constexpr uint8_t DD_JOB_DEV = 1;  // the input device's cipher (job: the slot's index)
inline constexpr uint8_t DD_JOB_RUN = 2;  // the run cipher (job: the slot's index)
// Whether a pass of this run goes through the ring.
bool dd_pipe_wanted(const dd_ctx* ctx) noexcept;
// The buffers of a ring of blocks of slot_size bytes: depth read buffers (the blocks in
// flight), and with plain_copy (status digests and an output cipher) cipher_bufs more for
// the output cipher's copies. Together at most 4 blocks and 24 MiB.
struct dd_pipe_plan {
    uint32_t depth;
    uint32_t cipher_bufs;
};
dd_pipe_plan dd_pipe_plan_for(size_t slot_size, bool plain_copy) noexcept;
// Starts the ring of a pass whose devices are set up: 0, or 1 (the pass then runs serially).
int dd_pipe_start(dd_ctx* ctx) noexcept;
// The next block in order, waiting for the reader.
dd_slot* dd_pipe_take(dd_ctx* ctx) noexcept;
// The work thread is done with the block it took (its hash_len bytes go to the digests).
void dd_pipe_done(dd_ctx* ctx) noexcept;
// Whether the ring's threads take the status digests (the work thread then does not).
bool dd_pipe_digests(const dd_ctx* ctx) noexcept;
// Stops the reader, lets the digests take every block done, joins the threads, frees the
// ring. With keep (the slot the work thread took last, not done), its n bytes are moved into
// ctx->rbuf once every thread is joined: a buffer of the ring is reused only when no stage
// can read it any more. Safe to call without a ring.
void dd_pipe_end(dd_ctx* ctx, const dd_slot* keep = nullptr) noexcept;
// Tests only: called by the cipher stage right after it passes a block on (a test slows
// the stage there); null in a run.
extern std::atomic<void (*)()> dd_pipe_pause_hook;
// Tests only: called by each digest thread before it hashes a block (a test makes the
// digests lag the writer there); null in a run.
extern std::atomic<void (*)()> dd_pipe_digest_hook;
// The status digests of a piece of plain data (the serial path and resume).
void dd_add_digests(dd_ctx* ctx, const void* data, uint32_t len) noexcept;

// dd_setup.cpp
int dd_init_in_out(dd_ctx* ctx) noexcept;
int dd_pack_mode(dd_ctx* ctx, int first) noexcept;
// Cuts the output where the set-up decided (at seek=, or to nothing for a plain file that
// was opened without O_TRUNC), once: 0, or -1 after the "truncate" line. The set-up calls
// it once its checks have passed; a later call does nothing.
int dd_out_cut(dd_ctx* ctx) noexcept;
// A run that ends well without writing a block: an image output made anew, which its
// driver starts only at its first write, is started now (cut to nothing). 0, or the
// result code after the message.
int dd_out_start(dd_ctx* ctx) noexcept;
// The output name with the image writer's keys set in its query; a local path keeps
// every "#" of its file name. 0, or -1 when it does not fit.
int dd_out_add_keys(char* path, int64_t fsize, int32_t sector_size) noexcept;

// dd_prep.cpp
// The step of a mode that moves bs_count units of unit bytes at a time becomes both block
// sizes: 0, or 1 with the range error printed when it does not fit 32 bits.
int dd_set_step(dd_ctx* ctx, int32_t unit) noexcept;
// What a hashing or counting request (bd_hash_req, bd_count_req) takes from the run: the
// block size of its per-block work, conv=cal_one_task and conv=cal_force_local.
template <class R>
void dd_cal_req_fill(R* r, int32_t block_size, uint32_t flags) noexcept {
    r->block_size = static_cast<uint32_t>(block_size);
    r->use_thread_pool = (flags & DD_FLAG_CAL_ONE_TASK) != 0 ? 0 : 1;
    r->force_local = (flags & DD_FLAG_CAL_FORCE_LOCAL) != 0 ? 1 : 0;
}

// dd_work.cpp
// Starts the work thread: 0, or 1 with no thread left running.
int dd_start_threads(dd_ctx* ctx, const dd_options* opts) noexcept;
int dd_write_block(dd_ctx* ctx, const void* buf, uint32_t len, uint32_t zlen) noexcept;
// The same for a block that already holds the output device's ciphertext for out_off.
int dd_write_ciphered(dd_ctx* ctx, const void* buf, uint32_t len) noexcept;
// The MD5 and SHA-1 lines of the status digests, finished from copies; out gets "" when
// none is asked. bytes, when given, gets for each the number of bytes it covers (from
// digest_from on), taken from the same copy.
void dd_status_digests(dd_ctx* ctx, char* md5_hex, char* sha1_hex,
                       int64_t* bytes = nullptr) noexcept;
