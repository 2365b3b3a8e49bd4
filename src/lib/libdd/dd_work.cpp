// The copy context, its preparation, the work thread and the copy loop.
//
// dd_work checks the options, copies what the run needs into the context, prints the
// plan, allocates the buffers and starts the thread "dd_work", which runs the passes
// (set-up, block loop, end actions, close, retry decision); a copy pass of large blocks
// takes its blocks from the ring of dd_pipe.cpp. dd_print_summary may run on
// another thread meanwhile (the command's SIGUSR1 thread): it reads atomic counters and
// finishes copies of the status digests. Re-blocking (ibs != obs) gathers input blocks in a write
// buffer of obs + ibs bytes and writes whole output blocks; bytes that a failed write left there
// stay and are written first by the next pass, so nothing is lost or shifted.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "libdd/dd_diff.h"
#include "libdd/dd_hash.h"
#include "libdd/dd_int.h"
#include "libpal/comm/verr.h"
#include "libpal/env/os_clock.h"
#include "libpal/env/os_console.h"
#include "libpal/env/os_sched.h"
#include "libpal/hash/hash_mode.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/os/os_proc.h"
#include "libpal/os/os_thread.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"

namespace {

int64_t clock_now(void*) {
    return static_cast<int64_t>(os_time_ms());
}

void clock_sleep(void*, int seconds) {
    os_sleep(seconds);
}

// ---- writes ---------------------------------------------------------------------------

int64_t write_clear(dd_ctx* ctx, uint32_t len) {
    const int64_t w = bd_pwritex(ctx->out, ctx->clear_fill, len, ctx->out_off);
    if (w < 0) {
        const int code = bd_last_errcode(ctx->out);
        os_console_printf(stderr, 8, "pwritex [%s] offset=%" PRId64 " mode=%x eno=%d error: %s\n",
                          ctx->out_name, ctx->out_off, static_cast<unsigned>(ctx->clear_fill), code,
                          bd_errstr(ctx->out));
        return dd_write_errno(ctx->out_url_kind, code);
    }
    return w;
}

// Hot, inlined into the block's write; its failure line is the cold part.
[[gnu::always_inline]] inline int64_t write_copy(dd_ctx* ctx, const void* buf, uint32_t len,
                                                 uint32_t zlen, bool ciphered) {
    const int64_t w = ciphered ? bd_pwrite_nocipher(ctx->out, buf, len, ctx->out_off)
                               : bd_pwritez(ctx->out, buf, len, zlen, ctx->out_off);
    if (w < 0) {
        const int code = bd_last_errcode(ctx->out);
        os_console_printf(stderr, 8, "writing '%s' offset=%" PRId64 " len=%d eno=%d error: %s\n",
                          ctx->out_name, ctx->out_off, static_cast<int>(len), code,
                          bd_errstr(ctx->out));
        return dd_write_errno(ctx->out_url_kind, code);
    }
    return w;  // whole: the block layer refuses a driver's short write
}

}  // namespace

namespace {

// Hot: inlined into the copy of each block (a 4 KiB block costs as much in calls as in work).
[[gnu::always_inline]] inline int write_block(dd_ctx* ctx, const void* buf, uint32_t len,
                                              uint32_t zlen, bool ciphered) {
    // The output is cut (truncation, seek=) just before its first block.
    if (ctx->out_cut_pending != 0) {
        const int c = dd_out_cut(ctx);
        if (c != 0)
            return c;
    }
    int64_t w = len;  // the hash and byte-count modes write nothing
    if (ctx->mode == DD_MODE_CLEAR)
        w = write_clear(ctx, len);
    else if (ctx->mode == DD_MODE_COPY)
        w = write_copy(ctx, buf, len, zlen, ciphered);
    if (w < 0)
        return static_cast<int>(w);
    if ((ctx->flags.load() & DD_FLAG_FSYNC) != 0 && ctx->out != nullptr && bd_sync(ctx->out) < 0) {
        os_console_printf(stderr, 8, "sync [%s] error: %s\n", ctx->out_name, bd_errstr(ctx->out));
        return dd_write_errno(ctx->out_url_kind, bd_last_errcode(ctx->out));
    }
    ctx->out_off += w;
    if (w == ctx->obs)
        dd_count_add(ctx->rec_out_full, 1);
    else if (w != 0)
        dd_count_add(ctx->rec_out_part, 1);
    dd_count_add(ctx->bytes_done, w);
    return 0;
}

}  // namespace

int dd_write_block(dd_ctx* ctx, const void* buf, uint32_t len, uint32_t zlen) noexcept {
    return write_block(ctx, buf, len, zlen, false);
}

int dd_write_ciphered(dd_ctx* ctx, const void* buf, uint32_t len) noexcept {
    return write_block(ctx, buf, len, 0, true);
}

namespace {

// The bytes a digest state holds, from its state text: its bit count, whose two 32-bit
// halves are the fields after the state words (four for MD5, five for SHA-1). -1 when the
// text does not have them.
int64_t state_bytes(uint32_t bit, const char* text) {
    const int words = bit == HASH_MODE_MD5 ? 4 : 5;
    uint64_t half[2] = {0, 0};
    const char* p = text;
    for (int field = 0; field < words + 2; field++) {
        char* end = nullptr;
        const unsigned long long v = strtoull(p, &end, 16);
        if (end == p || (*end != ',' && *end != '\0'))
            return -1;
        if (field >= words)
            half[field - words] = v & 0xffffffffu;
        if (*end == '\0' && field + 1 < words + 2)
            return -1;
        p = end + 1;
    }
    return static_cast<int64_t>(((half[1] << 32) | half[0]) / 8);
}

}  // namespace

void dd_status_digests(dd_ctx* ctx, char* md5_hex, char* sha1_hex, int64_t* bytes) noexcept {
    md5_hex[0] = sha1_hex[0] = '\0';
    struct pick {
        uint32_t bit;
        void** state;
        char* out;
    };
    const pick picks[2] = {{HASH_MODE_MD5, &ctx->md5, md5_hex},
                           {HASH_MODE_SHA1, &ctx->sha1, sha1_hex}};
    for (int i = 0; i < 2; i++) {
        const pick& p = picks[i];
        if (bytes != nullptr)
            bytes[i] = 0;
        // The running state goes on: the digest is finished from a copy. (A resume may
        // start a state afresh: the pointer too is read under the lock.)
        char text[HASH_MODE_LINE_MAX];
        {
            std::lock_guard<std::mutex> lock(ctx->status_mu[i]);
            if (*p.state == nullptr ||
                hash_mode_state_get(p.bit, *p.state, text, sizeof(text)) != 0)
                continue;
        }
        void* copy = hash_mode_state_new(p.bit);
        uint8_t digest[20];
        if (copy != nullptr && hash_mode_state_set(p.bit, copy, text) == 0 &&
            hash_mode_state_final(p.bit, copy, digest, sizeof(digest)) == 0) {
            const uint32_t n = hash_mode_get(p.bit)->digest_len;
            for (uint32_t k = 0; k < n; k++)
                snprintf(p.out + 2 * k, 3, "%02x", digest[k]);
            if (bytes != nullptr)
                bytes[i] = state_bytes(p.bit, text);
        }
        hash_mode_state_free(p.bit, copy);
    }
}

namespace {

// ---- the block loop -------------------------------------------------------------------

// Writes every whole output block waiting in the write buffer. 0 or a result code.
int flush_whole(dd_ctx* ctx) {
    const int32_t obs = ctx->obs;
    int32_t at = 0;
    int r = 0;
    // A byte held back for conv=swab is not yet what the output gets at its place.
    while (ctx->obuf_fill - ctx->swab_held - at >= obs) {
        r = dd_write_block(ctx, ctx->wbuf + at, static_cast<uint32_t>(obs), 0);
        if (r < 0)
            break;
        at += obs;
    }
    if (at > 0)
        memmove(ctx->wbuf, ctx->wbuf + at, static_cast<size_t>(ctx->obuf_fill - at));
    ctx->obuf_fill -= at;
    return r;
}

// Hot, inlined: a block read whole filled nothing and has no fill to commit.
[[gnu::always_inline]] inline void count_in(dd_ctx* ctx, int64_t n, const dd_blk& b) {
    if (b.filled.bad != 0 || b.filled.zeroed != 0)
        dd_fill_commit(ctx, b.filled);
    ctx->in_off += n;
    ctx->bytes_read += n;
    if (n == ctx->ibs)
        dd_count_add(ctx->rec_in_full, 1);
    else
        dd_count_add(ctx->rec_in_part, 1);
    ctx->retry.since_good = 0;
}

// Whether conv=sync pads a block of n bytes: only one that ends at the end of the data.
bool sync_pads(const dd_ctx* ctx, int64_t n, const dd_blk& b) {
    return n < ctx->ibs && b.cut == 0 && b.zlen == 0 && (ctx->flags.load() & DD_FLAG_SYNC) != 0;
}

// Swaps the bytes of each whole pair in [p, end): where the pairs end (end, or its last
// byte when the length is odd).
unsigned char* swap_pairs(unsigned char* p, unsigned char* end) {
    for (; end - p >= 2; p += 2)
        std::swap(p[0], p[1]);
    return p;
}

// conv=swab: the block joins the write buffer with every pair of bytes swapped, pairs
// counted from the start of the data and across blocks as GNU dd counts them. A block
// that ends on the first byte of a pair leaves that byte last in the buffer, held back
// from the writes (swab_held) until its partner comes; the end of the run writes it as it
// is. The status digests take the bytes as they will be written. A swab run always
// re-blocks (a separate write buffer, as GNU dd's two buffers) and runs without the block
// ring, whose digest and cipher stages see one block at a time. As copy_block.
int copy_swabbed(dd_ctx* ctx, const unsigned char* buf, int64_t n, int64_t len, const dd_blk& b,
                 bool* taken) {
    const int r = flush_whole(ctx);
    if (r < 0)
        return r;
    unsigned char* const from = ctx->wbuf + ctx->obuf_fill - ctx->swab_held;
    memcpy(ctx->wbuf + ctx->obuf_fill, buf, static_cast<size_t>(len));
    ctx->obuf_fill += static_cast<int32_t>(len);
    unsigned char* const end = ctx->wbuf + ctx->obuf_fill;
    unsigned char* const p = swap_pairs(from, end);
    ctx->swab_held = p < end ? 1 : 0;
    count_in(ctx, n, b);
    *taken = true;
    dd_add_digests(ctx, from, static_cast<uint32_t>(p - from));
    return flush_whole(ctx);
}

// The end of a pass that ended by its checks: a byte held for conv=swab has no partner
// to come in this run and is written as it is, the odd last byte GNU dd keeps.
void swab_release(dd_ctx* ctx) {
    if (ctx->swab_held == 0)
        return;
    ctx->swab_held = 0;
    dd_add_digests(ctx, ctx->wbuf + ctx->obuf_fill - 1, 1);
}

// One block of a copy: pad for conv=sync, then write it whole or re-block it. *taken
// tells that the block was taken in (written, or gathered in the write buffer), whatever
// the result. Hot: inlined into each step, a frame less per block.
[[gnu::always_inline]] inline int copy_block(dd_ctx* ctx, unsigned char* buf, int64_t n,
                                             const dd_blk& b, bool ciphered, bool* taken) {
    *taken = false;
    const uint32_t zlen = b.zlen;
    int64_t len = n;
    if (sync_pads(ctx, n, b)) {
        if (b.padded == 0)  // else the read padded it before the cipher
            memset(buf + n, 0, static_cast<size_t>(ctx->ibs - n));
        len = ctx->ibs;
    }
    if ((ctx->flags.load() & DD_FLAG_SWAB) != 0)
        return copy_swabbed(ctx, buf, n, len, b, taken);
    // The status digests take each block once it is taken in, in order: here, unless the
    // digest threads of the block ring do.
    const bool digests = (ctx->flags.load() & DD_STATUS_DIGESTS) != 0 && !dd_pipe_digests(ctx);
    if ((ctx->flags.load() & DD_FLAG_SPLIT_OBUF) == 0) {
        // (A device with a cipher enciphers a copy: buf keeps the plain data.)
        const int r = write_block(ctx, buf, static_cast<uint32_t>(len), zlen, ciphered);
        if (r == 0) {
            count_in(ctx, n, b);
            *taken = true;
            if (digests)
                dd_add_digests(ctx, buf, static_cast<uint32_t>(len));
        }
        return r;
    }
    // The block joins the write buffer first and counts as read: a failed write keeps
    // it there for the next pass.
    int r = flush_whole(ctx);
    if (r < 0)
        return r;
    memcpy(ctx->wbuf + ctx->obuf_fill, buf, static_cast<size_t>(len));
    ctx->obuf_fill += static_cast<int32_t>(len);
    count_in(ctx, n, b);
    *taken = true;
    if (digests)
        dd_add_digests(ctx, buf, static_cast<uint32_t>(len));
    return flush_whole(ctx);
}

// The length a block taken in gives the digests (its padded length).
uint32_t digest_len(const dd_ctx* ctx, int64_t n, const dd_blk& b) {
    return static_cast<uint32_t>(sync_pads(ctx, n, b) ? ctx->ibs : n);
}

// The length of the next step: 0 ends the loop, negative ends the pass.
int64_t next_step(dd_ctx* ctx, dd_blk* b) {
    if (ctx->mode == DD_MODE_CLEAR) {
        // The expected bytes are the output's size from the start offset.
        int64_t n = ctx->ibs;
        if (ctx->expected >= 0 && ctx->expected - ctx->bytes_read < n)
            n = ctx->expected - ctx->bytes_read;
        return n < 0 ? 0 : n;
    }
    return dd_read_block(ctx, b);
}

// A block the ring's reader stopped at: a read failed inside it. The failure's route:
//   read     the reader read the bytes before the failure (raw where the input device has a
//            cipher) and kept the failure's code in the slot's blk.fail;
//   publish  it published the slot as it was, with no message, repair or count, and read
//            nothing more;
//   end      the work thread took it here and ends the ring first: the digest threads finish
//            the blocks taken before it and every thread is joined; only then are the slot's
//            bytes moved into ctx->rbuf, a buffer of the ring that a lagging digest thread
//            could be reading until the join;
//   repair   deciphered, the rest of the block walked and filled or zeroed, and tallied;
//   write    run cipher, conv=sync padding and the write, as the serial loop would; the
//            tally is counted only once the block is taken in;
//   restart  the ring starts again after the block (not after one cut at a failure that
//            ends the pass: the next read meets that failure at its own offset).
// 0, or the result that ends the pass.
int take_failed(dd_ctx* ctx, dd_slot* s) {
    const int64_t off = s->off;
    int64_t n = s->n;
    dd_blk b = s->blk;
    dd_pipe_end(ctx, s);  // s is gone with the ring; its bytes are in ctx->rbuf
    n = dd_read_repair(ctx, ctx->rbuf, off, n, &b);
    n = dd_cipher_block(ctx, ctx->rbuf, off, n, &b);
    if (n < 0)
        return static_cast<int>(n);
    bool taken = false;
    const int r = copy_block(ctx, ctx->rbuf, n, b, false, &taken);
    if (r < 0)
        return r;
    if (b.cut == 0 && dd_pipe_start(ctx) != 0)
        DD_DBG("block ring not restarted: serial pass\n");
    return 0;
}

// The next block of the ring, in order; an end or a failure ends the pass as a read of the
// serial loop would. 1 a block was taken, 0 the end of the data, or the result code.
int ring_step(dd_ctx* ctx) {
    dd_slot* s = dd_pipe_take(ctx);
    if (s->blk.fail != 0) {
        const int r = take_failed(ctx, s);
        return r < 0 ? r : 1;
    }
    if (s->n <= 0)
        return static_cast<int>(s->n);
    // A block ciphered for the output device holds the ciphertext of one offset only.
    if (s->out_ciphered != 0 && s->out_at != ctx->out_off) {
        DD_ERR("block ciphered for output offset %" PRId64 " met offset %" PRId64 "\n", s->out_at,
               ctx->out_off);
        return DD_ERR_FATAL;
    }
    bool taken = false;
    const int r = copy_block(ctx, s->buf, s->n, s->blk, s->out_ciphered != 0, &taken);
    s->hash_len = taken ? digest_len(ctx, s->n, s->blk) : 0;
    dd_pipe_done(ctx);
    return r < 0 ? r : 1;
}

// The next block read and written here. 1 a block was done, 0 the end, or the result code.
int serial_step(dd_ctx* ctx) {
    dd_blk b{};
    const int64_t n = next_step(ctx, &b);
    if (n <= 0)
        return static_cast<int>(n);
    int r;
    if (ctx->mode == DD_MODE_COPY) {
        bool taken = false;
        r = copy_block(ctx, ctx->rbuf, n, b, false, &taken);
    } else {
        r = dd_write_block(ctx, nullptr, static_cast<uint32_t>(n), 0);
        if (r == 0)
            count_in(ctx, n, b);
    }
    return r < 0 ? r : 1;
}

// Whether the block just done reads the progress clock: one block in each 64 KiB of
// blocks does. Small blocks then read it about as often as 64 KiB blocks, whose line is
// never late by more than a block, instead of paying a clock reading per 4 KiB.
bool progress_poll(dd_ctx* ctx) {
    constexpr int32_t kPollBytes = 64 * 1024;
    if (--ctx->progress_skip > 0)
        return false;
    ctx->progress_skip = ctx->ibs >= kPollBytes ? 1 : kPollBytes / std::max(ctx->ibs, 1);
    return true;
}

// One step of the loop. 1 to go on, else the loop's end: 0 done, or a result code;
// *checked tells an end by the loop's own checks (end actions follow).
int loop_step(dd_ctx* ctx, bool* checked) {
    *checked = true;
    // Only count= counts reads: a derived count would end the copy early after short
    // reads (a file system splitting a read around damage); the expected bytes end it.
    const int64_t rec_in = ctx->rec_in_full.load() + ctx->rec_in_part.load();
    if (ctx->given_count >= 0 && rec_in >= ctx->count)
        return DD_OK;
    if (dd_stopped(ctx))
        return DD_ERR_STOP;
    if (ctx->diff != nullptr) {
        const int64_t d = diff_sync(ctx);
        if (d <= 0) {
            *checked = d == 0;
            return static_cast<int>(d);
        }
        *checked = false;
        if ((ctx->flags.load() & DD_FLAG_STATUS_NONE) == 0)
            dd_print_progress(ctx, ctx->count, DD_NO_OFFSET, DD_NO_SLEEP);
        int c = 0;
        if (ctx->cool_run_ms != 0 && (c = dd_cool_down(ctx)) < 0)
            return c;
        return 1;
    }
    int r = ctx->pipe != nullptr ? ring_step(ctx) : serial_step(ctx);
    if (r <= 0) {
        *checked = r == 0;
        return r;
    }
    if ((ctx->flags.load() & DD_FLAG_STATUS_NONE) == 0 && progress_poll(ctx))
        dd_print_progress(ctx, ctx->count, DD_NO_OFFSET, DD_NO_SLEEP);
    if (ctx->cool_run_ms != 0 && (r = dd_cool_down(ctx)) < 0)
        return r;
    return 1;
}

void print_ctx(dd_ctx* ctx) {
    DD_DBG("ctx->ibs:%u ctx->obs:%u\n", static_cast<unsigned>(ctx->ibs),
           static_cast<unsigned>(ctx->obs));
    DD_DBG("ctx->count: %" PRId64 "\n", ctx->count);
    if (ctx->mode == DD_MODE_CLEAR) {
        if (ctx->clear_fill == DD_CLEAR_RANDOM)
            DD_DBG("clear_chr=[RANDOM]\n");
        else
            DD_DBG("clear_chr=[%02X]\n", static_cast<unsigned>(ctx->clear_fill));
        DD_DBG("bs_count=[%d]\n", ctx->bs_count);
    }
    dd_hash_print_ctx(ctx);
    dd_diff_print_ctx(ctx);
    DD_VERB("start...\n");
}

// A failed end-of-run step on the output: its line, and the result that fails the pass.
int end_step_failed(dd_ctx* ctx, const char* step) {
    const int code = bd_last_errcode(ctx->out);
    os_console_printf(stderr, 8, "%s [%s] error: %s\n", step, ctx->out_name, bd_errstr(ctx->out));
    return dd_write_errno(ctx->out_url_kind, code);
}

// What a loop that ended by its checks still does, each step checked. The pass's result.
int end_actions(dd_ctx* ctx, int r) {
    // The re-blocked tail first: completion tells an image writer that nothing follows.
    swab_release(ctx);
    if (ctx->obuf_fill > 0) {
        int w = flush_whole(ctx);
        if (w == 0 && ctx->obuf_fill > 0) {
            w = dd_write_block(ctx, ctx->wbuf, static_cast<uint32_t>(ctx->obuf_fill), 0);
            if (w == 0)
                ctx->obuf_fill = 0;
        }
        if (r != DD_ERR_STOP)
            r = w;  // a stopped run stays stopped
    }
    if (r != DD_OK && r != DD_ERR_STOP)
        return r;
    // A run that completed without writing a block still cuts its output, as dd does.
    if (r == DD_OK && ctx->out_cut_pending != 0 && (r = dd_out_cut(ctx)) != 0)
        return r;
    if (r == DD_OK && (r = dd_out_start(ctx)) != 0)
        return r;
    // Completion is a hint: a driver that needs none answers "not supported". An input of
    // unknown size (a pipe) that ended without a failure, or at count=, was copied whole as
    // well: nothing is left to write into the image.
    if (r == DD_OK && ctx->mode == DD_MODE_COPY &&
        (ctx->in_size <= 0 || ctx->expected < 0 || dd_unread_bytes(ctx) == 0) &&
        bd_ioctl(ctx->out, BLOCK_COMPLETE, nullptr, 0) < 0 &&
        bd_last_errcode(ctx->out) != VERR_NOT_SUPPORTED)
        return end_step_failed(ctx, "complete");
    if (ctx->mode == DD_MODE_HASH)
        dd_hash_finish(ctx, r);
    // An output longer than the input is cut, once the whole input was walked.
    if (ctx->mode == DD_MODE_SYNC && r == DD_OK && ctx->in_off >= ctx->in_size &&
        bd_size(ctx->out) != ctx->out_off && bd_set_size(ctx->out, ctx->out_off) < 0)
        return end_step_failed(ctx, "truncate");
    if (r == DD_OK && ctx->out != nullptr &&
        (ctx->mode == DD_MODE_COPY || ctx->mode == DD_MODE_SYNC || ctx->mode == DD_MODE_CLEAR) &&
        (ctx->flags.load() & DD_FLAG_FSYNC) != 0 && bd_sync(ctx->out) < 0)
        return end_step_failed(ctx, "sync");
    return r;
}

// Where the status digests of a copy begin, once the first set-up ended with r. The
// digests cover the data from the input's start offset on; with conv=resume the part
// copied by an earlier run is read again (never written) so they cover the whole input,
// also when the output already holds all of it (r: nothing to copy) and the run copies
// nothing. Where that part cannot be read again (a pipe, a damaged sector), the digests
// start afresh at the resume offset and say so.
void digest_start(dd_ctx* ctx, int r) {
    const bool resume = (ctx->flags.load() & DD_FLAG_RESUME) != 0;
    // The resume offset of a whole output is the input's size (skip= in bytes by then).
    const bool whole = resume && r == DD_ERR_NODATA && ctx->in != nullptr && ctx->in_size > 0 &&
                       ctx->skip == ctx->in_size;
    if (r != 0 && !whole)
        return;
    const int64_t end = whole ? ctx->in_size : ctx->in_off;
    ctx->digest_from = resume ? 0 : ctx->in_off;
    if (!resume || (ctx->flags.load() & DD_STATUS_DIGESTS) == 0 || end <= 0)
        return;
    // With conv=swab the resume point is even: read in pieces of even length (in the empty
    // write buffer, which holds two bytes even for ibs=1), each piece swaps as the copy did.
    const bool swab = (ctx->flags.load() & DD_FLAG_SWAB) != 0;
    unsigned char* const buf = swab ? ctx->wbuf : ctx->rbuf;
    const int64_t piece = swab ? std::max<int64_t>(ctx->ibs & ~1, 2) : ctx->ibs;
    int64_t at = 0;
    while (at < end && buf != nullptr && !dd_stopped(ctx)) {
        const auto len = static_cast<uint32_t>(std::min<int64_t>(piece, end - at));
        const int64_t n = bd_pread_full(ctx->in, buf, len, at);
        if (n != len)
            break;
        dd_crypt_apply(ctx, at, buf, len);
        if (swab)
            swap_pairs(buf, buf + len);
        dd_add_digests(ctx, buf, len);
        at += len;
    }
    if (at == end) {
        ctx->digest_whole = whole ? 1 : 0;
        return;
    }
    DD_WARN("resume: input bytes 0-%" PRId64 " could not be read again for the digests\n", end);
    for (const uint32_t bit : {HASH_MODE_MD5, HASH_MODE_SHA1}) {
        std::lock_guard<std::mutex> lock(ctx->status_mu[bit == HASH_MODE_MD5 ? 0 : 1]);
        void*& state = bit == HASH_MODE_MD5 ? ctx->md5 : ctx->sha1;
        if (state == nullptr)
            continue;
        hash_mode_state_free(bit, state);
        state = hash_mode_state_new(bit);
    }
    ctx->digest_from = end;
    ctx->digest_short = 1;
}

// Set-up and block loop of one pass. The pass's result.
int run_pass(dd_ctx* ctx) {
    const bool first = ctx->setup_done == 0;
    int r = dd_init_in_out(ctx);
    if (first && ctx->mode == DD_MODE_COPY)
        digest_start(ctx, r);
    if (r != 0)
        return r;
    print_ctx(ctx);
    ctx->cool_start_ms = dd_now(ctx);
    // Large blocks of a copy go through the block ring; where it cannot start, the pass
    // runs serially, with the same result.
    if (dd_pipe_wanted(ctx) && dd_pipe_start(ctx) != 0)
        DD_DBG("block ring not started: serial pass\n");
    bool checked = false;
    while ((r = loop_step(ctx, &checked)) == 1) {
    }
    dd_pipe_end(ctx);  // drained before the end actions and before the devices close
    return checked ? end_actions(ctx, r) : r;
}

// Closes both devices; a failed close of the output fails a pass that had succeeded.
int close_devs(dd_ctx* ctx, int r) {
    // The record is large: one for both closes, off the stack.
    std::unique_ptr<errp> e(new (std::nothrow) errp{});
    const auto why = [&] { return e != nullptr ? errp_msg(e.get()) : ""; };
    if (ctx->in != nullptr && bd_close2(ctx->in, e.get()) < 0)
        os_console_printf(stderr, 8, "close file %s error: %s\n", ctx->in_name, why());
    ctx->in = nullptr;
    if (ctx->out != nullptr) {
        fputs("Closing file for writing, please wait...\n", stderr);
        if (bd_close2(ctx->out, e.get()) < 0) {
            os_console_printf(stderr, 8, "close file %s error: %s\n", ctx->out_name, why());
            if (r == DD_OK)
                r = DD_ERR_FATAL;  // the last data may not have reached it
        }
        ctx->out = nullptr;
    }
    return r;
}

void close_now(dd_ctx* ctx) {
    DD_VERB("==>\n");
    close_devs(ctx, 0);
    dd_crypt_free(ctx);
    if (ctx->wbuf != ctx->rbuf)
        os_aligned_free(ctx->wbuf);
    os_aligned_free(ctx->rbuf);
    ctx->wbuf = ctx->rbuf = nullptr;
    DD_VERB("<==\n");
}

int32_t work_thread(void* arg) {
    auto* ctx = static_cast<dd_ctx*>(arg);
    DD_DBG("==>\n");
    if (ctx->disable_os_hibernate != 0)
        os_hibernate_disable();
    ctx->running = 1;
    int r;
    for (;;) {
        r = run_pass(ctx);
        DD_DBG("ret=%d\n", r);
        r = close_devs(ctx, r);
        if (!dd_retry_again(ctx, r))
            break;
        dd_retry_sleep(ctx);
    }
    if ((ctx->flags.load() & DD_FLAG_STATUS_NONE) == 0)
        dd_print_summary_final(ctx, r);
    if (r == DD_OK && dd_unread_bytes(ctx) > 0)
        r = DD_ERR_FATAL;
    if (r == DD_OK)
        r = dd_diff_verdict(ctx);  // different data exits 5, unequal length 6
    r = dd_fill_verdict(ctx, r);
    close_now(ctx);
    ctx->result = r;
    ctx->running = 0;
    if (ctx->disable_os_hibernate != 0)
        os_hibernate_restore();
    DD_DBG("ret=%d <==\n", r);
    return r;
}

}  // namespace

dd_ctx* dd_open() noexcept {
    auto* ctx = new (std::nothrow) dd_ctx();
    if (ctx == nullptr)
        return nullptr;
    ctx->clock = dd_clock{clock_now, clock_sleep, nullptr};
    ctx->count = -1;
    ctx->given_count = -1;
    ctx->expected = -1;
    return ctx;
}

void dd_request_stop(dd_ctx* ctx) noexcept {
    if (ctx == nullptr)
        return;
    ctx->in_cancel.flag.store(1);
    ctx->out_cancel.flag.store(1);
    ctx->flags.fetch_or(DD_FLAG_STOP);
}

int dd_is_running(dd_ctx* ctx) noexcept {
    return ctx != nullptr ? ctx->running.load() : 0;
}

int dd_is_stopped(dd_ctx* ctx) noexcept {
    return ctx != nullptr && dd_stopped(ctx) ? DD_ERR_STOP : 0;
}

int dd_wait_stop(dd_ctx* ctx) noexcept {
    if (ctx == nullptr || ctx->thread == nullptr)
        return 1;
    int32_t res = 0;
    const int rc = os_thread_wait(ctx->thread, -1, &res);
    if (rc != 0) {
        DD_DBG("os_thread_wait ret=%d\n", rc);
        return 1;  // the outcome of the run is unknown: never report success
    }
    ctx->joined = 1;
    DD_DBG("os_thread_wait retval=%d\n", res);
    return -res;
}

namespace {

void stop_work_thread(dd_ctx* ctx) {
    if (ctx->thread == nullptr)
        return;
    DD_VERB("for_wait==>\n");
    for (int i = 0; i < 10 && ctx->running.load() != 0; i++)
        os_msleep(100);
    if (ctx->joined == 0) {
        if (ctx->running.load() != 0)
            DD_DBG("wait thread exit timeout\n");
        // The thread owns the devices and reads the context: it is joined, never left
        // running over freed memory. The raised cancel records end its blocking work.
        os_thread_wait(ctx->thread, -1, nullptr);
    }
    os_thread_free(ctx->thread);
    ctx->thread = nullptr;
}

}  // namespace

int dd_close(dd_ctx* ctx) noexcept {
    if (ctx == nullptr)
        return 0;
    DD_VERB("==>\n");
    dd_request_stop(ctx);
    stop_work_thread(ctx);
    close_now(ctx);
    hash_mode_state_free(HASH_MODE_MD5, ctx->md5);
    hash_mode_state_free(HASH_MODE_SHA1, ctx->sha1);
    dd_diff_free(ctx);
    dd_hash_free(ctx);  // after the join: a summary on another thread may read them
    os_free(ctx->in_name);
    os_free(ctx->out_name);
    delete ctx;
    DD_VERB("<==\n");
    return 0;
}

int dd_start_threads(dd_ctx* ctx, const dd_options* opts) noexcept {
    ctx->running = 1;  // set before the thread starts: dd_close never misses it
    ctx->thread = os_thread_init2("dd_work", work_thread, ctx, 0, opts->thread_attr);
    if (ctx->thread == nullptr) {
        ctx->running = 0;
        DD_LOG(LOG2_ERR | LOG2_F_ERRNO, "os_thread_init error: ");
        return 1;
    }
    return 0;
}
