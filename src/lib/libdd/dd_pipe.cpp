// The block ring of a copy pass: reading, the per-block work and writing side by side.
//
// Stages, each in order over the same ring of slots:
//   reader     a thread that reads a block at its own cursor (conv=sync padding included)
//              and publishes it; reading has no other effect: a failed read is published
//              with its code and the bytes before it, the reader stops there, and the work
//              thread repairs it (walk, fill, counts) only if it takes that block;
//   cipher     with a cipher (the input device's, the run cipher, the output device's), a
//              thread that applies them to each block read, in order and in that order,
//              while the next block is read (each cipher spreads a large block over its
//              pool); a block ciphered for the output device is written without its cipher
//              at the offset it was ciphered for. With status digests the output cipher
//              works on a copy in a buffer of its own, which goes back as soon as the block
//              is written, and the digests take the plain block the reader left. Into
//              the null device the work thread has nothing else to do: it applies the
//              ciphers itself as it takes each block, and a hand-over less per block
//              leaves the reader alone on its processor. A read with one cipher (the input
//              device's or the run's) starts it instead right after each read, while the
//              block is still in the cache, spread over the cipher's pool in parts that
//              each take half the time of the read at most; the pool works while the
//              reader reads the next block, and the work thread completes the block as it
//              takes it;
//   work       the work thread: takes the blocks in order and writes or re-blocks them, with
//              the counters, retries and end actions of the serial loop;
//   digests    one thread per status digest: hashes each block the work thread took in, in
//              order.
// A slot is free again once every stage behind the reader is done with it. Its buffer goes
// back on a stack and the reader takes the buffer freed last: with nothing to overlap (a
// sink that takes blocks at once) one or two buffers stay in use and warm in the cache. The reader
// never reads past count= or the expected bytes, and stops after the first end, failure or stop it
// meets, so what follows stays in a pipe as with the serial loop. The work thread's counters
// stay the truth of what was written: dd_pipe_end stops the reader, lets the digests take
// what was written, joins every thread and frees the slots; the next pass reads again from
// in_off. Threads stop by the quit flag and the stop flag of the run, never by cancellation.
// Each waiting thread has a condition of its own, and a stage wakes only the one stage its
// step can unblock: a block read wakes the cipher stage (or the work thread), a block ciphered
// the work thread, a block taken the digests and the reader. Waking every thread at each step
// cost more than the cipher itself on small blocks.
#include <algorithm>
#include <cinttypes>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "libdd/dd_int.h"
#include "libpal/env/os_clock.h"
#include "libpal/env/os_console.h"
#include "libpal/hash/hash_mode.h"
#include "libpal/memory/os_malloc.h"

namespace {

constexpr uint32_t DEPTH = 4;             // slots: at most 4 blocks in flight
constexpr int32_t MIN_BLOCK = 16 * 1024;  // below it the hand-over costs more than it saves
constexpr size_t PAGE = 4096;
static_assert(DEPTH <= BD_CIPHER_JOBS, "each slot's cipher runs as the job of its index");

// The ring's buffers stay within DEPTH blocks and this much more: the process stays within
// four blocks and 32 MiB, its code, digests and cipher pool taking well under the rest.
constexpr size_t RING_EXTRA = size_t{24} << 20;

}  // namespace

struct dd_pipe {
    dd_ctx* ctx = nullptr;
    size_t slot_size = 0;
    dd_slot slots[DEPTH] = {};  // published blocks, in order
    std::mutex mu;
    std::condition_variable cv_read;       // the reader: a slot was freed, or quit
    std::condition_variable cv_cipher;     // the cipher stage: a block was read, or quit
    std::condition_variable cv_work;       // the work thread: a block is ready for it
    std::condition_variable cv_digest[2];  // each digest: a block was taken in, or quit
    uint64_t produced = 0;                 // blocks the reader published
    uint64_t ciphered = 0;                 // blocks the cipher stage is done with
    bool cipher_on = false;                // blocks are ciphered after they are read
    bool cipher_thread = false;            // by a thread of their own, else by the work thread
    bool jobs = false;                     // the reader starts the one cipher (cipher jobs)
    bool in_dev = false;                   // the stage applies the input device's cipher
    bool out_dev = false;                  // the stage applies the output device's cipher
    int64_t out_at = 0;                    // output offset of the next block the stage ciphers
    uint64_t taken = 0;                    // blocks the work thread is done with
    uint64_t hashed[2] = {};               // blocks each digest thread is done with
    bool digest_on[2] = {};                // MD5, SHA-1
    bool quit = false;                     // the pass ends: the reader stops, the digests finish
    bool plain_copy = false;               // the output cipher works on copies (cipher_bufs)
    uint32_t depth = DEPTH;                // blocks in flight at most (slots with a buffer)
    std::thread reader;
    std::thread cipher;
    std::thread digest[2];
    // Read buffers not in a published slot, the one freed last on top.
    std::vector<unsigned char*> free_bufs;
    std::vector<unsigned char*> all_bufs;
    // Buffers of the output cipher's copies not in a slot (plain_copy), and all of them.
    std::vector<unsigned char*> free_cbufs;
    std::vector<unsigned char*> all_cbufs;
    uint64_t reclaimed = 0;  // slots whose buffers went back on the stack
    // The reader's cursor.
    int64_t rd_off = 0;
    int64_t rd_done = 0;
    int64_t rd_rec = 0;

    // Blocks no stage needs any more (called with mu held).
    uint64_t released() const {
        uint64_t r = taken;
        for (int i = 0; i < 2; i++)
            if (digest_on[i])
                r = std::min(r, hashed[i]);
        return r;
    }
};

namespace {

// The reader publishes a block: the next stage may take it.
void published(dd_pipe* p) {
    {
        std::lock_guard<std::mutex> lk(p->mu);
        p->produced++;
    }
    (p->cipher_thread ? p->cv_cipher : p->cv_work).notify_one();
}

// A device cipher that failed: its line, and the result that ends the pass.
int64_t device_cipher_failed(bd_dev* dev, const char* name, const char* what, int64_t off) {
    os_console_printf(stderr, 8, "%s [%s] offset=%" PRId64 " error: %s\n", what, name, off,
                      bd_errstr(dev));
    return DD_ERR_FATAL;
}

// Starts the one cipher of a block of n bytes just read as the job of its slot: its parts take
// half the time of the read (read_ns) at most where the pool has a worker for each. A block
// whose cipher does not start is ciphered when it is taken, as without jobs.
void start_job(dd_pipe* p, dd_slot& s, int64_t n, uint32_t job, uint64_t read_ns) {
    dd_ctx* ctx = p->ctx;
    const auto budget_us = static_cast<uint32_t>(std::min<uint64_t>(read_ns / 2000, UINT32_MAX));
    const auto len = static_cast<uint32_t>(n);
    if (s.blk.dev_raw != 0) {
        if (bd_cipher_start(ctx->in, job, 0, s.off, s.buf, len, s.blk.req_len, budget_us) == 0) {
            s.blk.dev_raw = 0;
            s.job = DD_JOB_DEV;
        }
        return;
    }
    if (s.blk.zlen != 0)
        return;  // stored packed: never ciphered
    const uint32_t clen = s.blk.padded != 0 ? static_cast<uint32_t>(ctx->ibs) : len;
    if (dd_crypt_start(ctx, job, s.off, s.buf, clen, budget_us) == 1)
        s.job = DD_JOB_RUN;
}

// Completes the cipher the reader started on the block of slot index job: 0, or the result
// that ends the pass.
int64_t finish_job(dd_pipe* p, dd_slot& s, uint32_t job) {
    dd_ctx* ctx = p->ctx;
    const uint8_t kind = s.job;
    s.job = DD_JOB_NONE;
    if (kind == DD_JOB_DEV && bd_cipher_finish(ctx->in, job) < 0)
        return device_cipher_failed(ctx->in, ctx->in_name, "decrypt", s.off);
    if (kind == DD_JOB_RUN) {
        const uint32_t clen =
            s.blk.padded != 0 ? static_cast<uint32_t>(ctx->ibs) : static_cast<uint32_t>(s.n);
        dd_crypt_finish(ctx, job, s.off, clen);
    }
    return 0;
}

// A pass that ends completes the ciphers started on blocks never taken: no worker may
// still write into a buffer that is freed or read again.
void finish_jobs(dd_pipe* p) {
    for (uint32_t i = 0; i < DEPTH; i++) {
        dd_slot& s = p->slots[i];
        if (s.job == DD_JOB_DEV)
            bd_cipher_finish(p->ctx->in, i);
        else if (s.job == DD_JOB_RUN)
            dd_crypt_finish(p->ctx, i, s.off, 0);
        s.job = DD_JOB_NONE;
    }
}

void read_loop(dd_pipe* p) {
    dd_ctx* ctx = p->ctx;
    for (;;) {
        {
            std::unique_lock<std::mutex> lk(p->mu);
            p->cv_read.wait(lk, [p] { return p->quit || p->produced - p->released() < p->depth; });
            if (p->quit)
                return;
            for (const uint64_t rel = p->released(); p->reclaimed < rel; p->reclaimed++) {
                // The block the reader left: the plain one where the output cipher made a copy.
                const dd_slot& done = p->slots[p->reclaimed % DEPTH];
                p->free_bufs.push_back(done.plain != nullptr ? done.plain : done.buf);
            }
        }
        dd_slot& s = p->slots[p->produced % DEPTH];
        s.buf = p->free_bufs.back();  // never empty: fewer than depth slots are out
        s.plain = nullptr;
        p->free_bufs.pop_back();
        s.blk = dd_blk{};
        s.blk.want_raw = p->in_dev ? 1 : 0;
        s.hash_len = 0;
        s.out_at = 0;
        s.out_ciphered = 0;
        s.job = DD_JOB_NONE;
        s.off = p->rd_off;
        int64_t n;
        if (ctx->given_count >= 0 && p->rd_rec >= ctx->count) {
            n = 0;
        } else if (dd_stopped(ctx)) {
            n = DD_ERR_STOP;
        } else {
            const uint64_t t0 = p->jobs ? os_time_ns() : 0;
            n = dd_read_raw(ctx, s.buf, p->rd_off, p->rd_done, &s.blk);
            if (p->jobs && n > 0 && s.blk.fail == 0)
                start_job(p, s, n, static_cast<uint32_t>(p->produced % DEPTH), os_time_ns() - t0);
        }
        s.n = n;
        if (s.blk.fail != 0) {
            // Handed over as it is: the work thread repairs and counts it if it takes it.
            published(p);
            return;
        }
        if (n > 0) {
            p->rd_off += n;
            p->rd_done += n;
            p->rd_rec++;
        }
        published(p);
        if (n <= 0)
            return;
    }
}

// A buffer for the output cipher's copy, waiting until the work thread has written one;
// nullptr when the pass ends meanwhile.
unsigned char* take_cbuf(dd_pipe* p) {
    std::unique_lock<std::mutex> lk(p->mu);
    p->cv_cipher.wait(lk, [p] { return p->quit || !p->free_cbufs.empty(); });
    if (p->free_cbufs.empty())
        return nullptr;
    unsigned char* c = p->free_cbufs.back();
    p->free_cbufs.pop_back();
    return c;
}

void give_cbuf(dd_pipe* p, unsigned char* c) {
    std::lock_guard<std::mutex> lk(p->mu);
    p->free_cbufs.push_back(c);
}

// Every cipher of one block read, in the order of a block-by-block copy: the input device's,
// conv=sync padding, the run cipher, the output device's. With status digests the output
// cipher works on a copy that the slot then holds as its block (buf), the block the reader
// left staying plain for the digests (plain).
int64_t cipher_block(dd_pipe* p, dd_slot& s) {
    dd_ctx* ctx = p->ctx;
    int64_t n = s.n;
    if (n <= 0 || s.blk.fail != 0)
        return n;  // a failed read goes to the work thread as the reader left it
    if (s.job != DD_JOB_NONE) {
        // The reader started the one cipher: nothing else is left to apply.
        const int64_t r = finish_job(p, s, static_cast<uint32_t>(&s - p->slots));
        return r < 0 ? r : n;
    }
    if (s.blk.dev_raw != 0 &&
        bd_cipher_at(ctx->in, 0, s.off, s.buf, static_cast<uint32_t>(n), s.blk.req_len) < 0)
        return device_cipher_failed(ctx->in, ctx->in_name, "decrypt", s.off);
    s.blk.dev_raw = 0;
    n = dd_cipher_block(ctx, s.buf, s.off, n, &s.blk);
    if (n <= 0 || !p->out_dev)
        return n;
    int64_t len = n;
    if (n < ctx->ibs && (ctx->flags.load() & DD_FLAG_SYNC) != 0) {
        if (s.blk.padded == 0)
            memset(s.buf + n, 0, static_cast<size_t>(ctx->ibs - n));
        s.blk.padded = 1;
        len = ctx->ibs;
    }
    unsigned char* out = s.buf;
    if (p->plain_copy) {
        out = take_cbuf(p);
        if (out == nullptr)
            return DD_ERR_STOP;  // the pass ends: the block is never taken
        memcpy(out, s.buf, static_cast<size_t>(len));
    }
    if (bd_cipher_at(ctx->out, 1, p->out_at, out, static_cast<uint32_t>(len),
                     static_cast<uint32_t>(len)) < 0) {
        if (out != s.buf)
            give_cbuf(p, out);
        return device_cipher_failed(ctx->out, ctx->out_name, "encrypt", p->out_at);
    }
    if (out != s.buf) {
        s.plain = s.buf;
        s.buf = out;
    }
    s.out_ciphered = 1;
    s.out_at = p->out_at;
    p->out_at += len;
    return n;
}

void cipher_loop(dd_pipe* p) {
    for (;;) {
        uint64_t seq;
        {
            std::unique_lock<std::mutex> lk(p->mu);
            p->cv_cipher.wait(lk, [p] { return p->quit || p->ciphered < p->produced; });
            if (p->ciphered >= p->produced)
                return;  // quit
            seq = p->ciphered;
        }
        dd_slot& s = p->slots[seq % DEPTH];
        // The slot belongs to later stages, and then to a later block, once it is passed on:
        // what decides this loop is kept before.
        const bool failed = s.blk.fail != 0;
        const int64_t n = cipher_block(p, s);
        s.n = n;
        {
            std::lock_guard<std::mutex> lk(p->mu);
            p->ciphered++;
        }
        p->cv_work.notify_one();
        if (void (*pause)() = dd_pipe_pause_hook.load())
            pause();
        if (n <= 0 || failed)
            return;  // the end or a failure: nothing follows it
    }
}

void digest_loop(dd_pipe* p, int which) {
    dd_ctx* ctx = p->ctx;
    const uint32_t bit = which == 0 ? HASH_MODE_MD5 : HASH_MODE_SHA1;
    void* state = which == 0 ? ctx->md5 : ctx->sha1;
    for (;;) {
        uint64_t seq;
        {
            std::unique_lock<std::mutex> lk(p->mu);
            p->cv_digest[which].wait(lk,
                                     [p, which] { return p->quit || p->hashed[which] < p->taken; });
            if (p->hashed[which] >= p->taken)
                return;  // quit, and every block taken in is hashed
            seq = p->hashed[which];
        }
        if (void (*lag)() = dd_pipe_digest_hook.load())
            lag();
        const dd_slot& s = p->slots[seq % DEPTH];
        if (s.hash_len > 0) {
            const unsigned char* data = s.plain != nullptr ? s.plain : s.buf;
            std::lock_guard<std::mutex> lk(ctx->status_mu[which]);
            hash_mode_state_update(bit, state, data, s.hash_len);
        }
        {
            std::lock_guard<std::mutex> lk(p->mu);
            p->hashed[which]++;
        }
        p->cv_read.notify_one();  // the block may be free now
    }
}

void free_bufs(dd_pipe* p) {
    for (unsigned char* b : p->all_bufs)
        if (b != p->ctx->rbuf)
            os_aligned_free(b);
    for (unsigned char* c : p->all_cbufs)
        os_aligned_free(c);
}

}  // namespace

std::atomic<void (*)()> dd_pipe_pause_hook{nullptr};
std::atomic<void (*)()> dd_pipe_digest_hook{nullptr};

dd_pipe_plan dd_pipe_plan_for(size_t slot_size, bool plain_copy) noexcept {
    dd_pipe_plan plan{DEPTH, 0};
    if (!plain_copy)
        return plan;
    // Two copies let the output cipher work on the next block while the work thread
    // writes one; larger blocks make do with one copy, and the largest with a slot less.
    if (slot_size <= RING_EXTRA / 2)
        plan.cipher_bufs = 2;
    else if (slot_size <= RING_EXTRA)
        plan.cipher_bufs = 1;
    else
        plan = dd_pipe_plan{DEPTH - 1, 1};
    return plan;
}

bool dd_pipe_wanted(const dd_ctx* ctx) noexcept {
    // The cool-down rests the source between working phases: it reads only when the work
    // thread asks. Diff and sync walk both sides themselves. conv=swab carries a byte from
    // one block to the next, which the per-block digest and cipher stages cannot follow.
    if (ctx->mode != DD_MODE_COPY || ctx->diff != nullptr || ctx->cool_run_ms != 0 ||
        (ctx->flags.load() & DD_FLAG_SWAB) != 0 || ctx->ibs < MIN_BLOCK || ctx->rbuf == nullptr ||
        ctx->in == nullptr)
        return false;
    // A read into the null device with no work on its blocks has nothing to overlap: the
    // hand-over between threads would only add to it.
    const bool work = (ctx->flags.load() & DD_STATUS_DIGESTS) != 0 || ctx->crypt != nullptr ||
                      ctx->in->cipher != nullptr ||
                      (ctx->out != nullptr && ctx->out->cipher != nullptr);
    return work || strcmp(ctx->out_path, "/dev/null") != 0;
}

int dd_pipe_start(dd_ctx* ctx) noexcept {
    auto* p = new (std::nothrow) dd_pipe();
    if (p == nullptr)
        return 1;
    p->ctx = ctx;
    // A packed read may fill twice the block of the pack agreement.
    p->slot_size =
        static_cast<size_t>(std::max<int64_t>(ctx->ibs, int64_t{ctx->pack.block_len} * 2));
    const uint32_t f = ctx->flags.load();
    p->digest_on[0] = (f & DD_FLAG_STATUS_MD5) != 0 && ctx->md5 != nullptr;
    p->digest_on[1] = (f & DD_FLAG_STATUS_SHA1) != 0 && ctx->sha1 != nullptr;
    // Device ciphers move to the stage for plain transfers at given offsets; packed ones
    // (never with a cipher) and re-blocked writes keep the block layer's own.
    p->in_dev = ctx->in->cipher != nullptr && ctx->in->pack_read == 0;
    p->out_dev = ctx->out != nullptr && ctx->out->cipher != nullptr && ctx->out->pack_write == 0 &&
                 (f & DD_FLAG_SPLIT_OBUF) == 0;
    p->out_at = ctx->out_off;
    p->cipher_on = ctx->crypt != nullptr || p->in_dev || p->out_dev;
    p->cipher_thread = p->cipher_on && strcmp(ctx->out_path, "/dev/null") != 0;
    p->jobs =
        p->cipher_on && !p->cipher_thread && !p->out_dev && p->in_dev != (ctx->crypt != nullptr);
    p->plain_copy = (p->digest_on[0] || p->digest_on[1]) && p->out_dev;
    const dd_pipe_plan plan = dd_pipe_plan_for(p->slot_size, p->plain_copy);
    p->depth = plan.depth;
    bool ok = true;
    try {
        p->all_bufs.reserve(plan.depth);
        p->free_bufs.reserve(plan.depth);
        p->all_cbufs.reserve(plan.cipher_bufs);
        p->free_cbufs.reserve(plan.cipher_bufs);
        for (uint32_t i = 0; i < plan.depth && ok; i++) {
            unsigned char* b =
                i == 0 ? ctx->rbuf
                       : static_cast<unsigned char*>(os_aligned_alloc(p->slot_size, PAGE));
            if (b != nullptr)
                p->all_bufs.push_back(b);
            ok = b != nullptr;
        }
        for (uint32_t i = 0; i < plan.cipher_bufs && ok; i++) {
            auto* c = static_cast<unsigned char*>(os_aligned_alloc(p->slot_size, PAGE));
            if (c != nullptr)
                p->all_cbufs.push_back(c);
            ok = c != nullptr;
        }
        // The read buffer on top: it is the one already in the cache.
        p->free_bufs.assign(p->all_bufs.rbegin(), p->all_bufs.rend());
        p->free_cbufs = p->all_cbufs;
    } catch (...) {
        ok = false;
    }
    if (!ok) {
        free_bufs(p);
        delete p;
        return 1;
    }
    p->rd_off = ctx->in_off;
    p->rd_done = ctx->bytes_read;
    p->rd_rec = ctx->rec_in_full.load() + ctx->rec_in_part.load();
    ctx->pipe = p;
    try {
        for (int i = 0; i < 2; i++)
            if (p->digest_on[i])
                p->digest[i] = std::thread(digest_loop, p, i);
        if (p->cipher_thread)
            p->cipher = std::thread(cipher_loop, p);
        p->reader = std::thread(read_loop, p);
    } catch (...) {
        dd_pipe_end(ctx);
        return 1;
    }
    return 0;
}

dd_slot* dd_pipe_take(dd_ctx* ctx) noexcept {
    dd_pipe* p = ctx->pipe;
    std::unique_lock<std::mutex> lk(p->mu);
    p->cv_work.wait(lk, [p] { return (p->cipher_thread ? p->ciphered : p->produced) > p->taken; });
    dd_slot* s = &p->slots[p->taken % DEPTH];
    lk.unlock();
    if (p->cipher_on && !p->cipher_thread)
        s->n = cipher_block(p, *s);  // the slot is the work thread's until dd_pipe_done
    return s;
}

void dd_pipe_done(dd_ctx* ctx) noexcept {
    dd_pipe* p = ctx->pipe;
    bool cbuf_back = false;
    {
        std::lock_guard<std::mutex> lk(p->mu);
        // The output cipher's copy is written: it serves the next block. The plain block
        // stays in the slot until the digests are done with it.
        dd_slot& s = p->slots[p->taken % DEPTH];
        if (s.plain != nullptr && s.buf != nullptr) {
            p->free_cbufs.push_back(s.buf);
            s.buf = nullptr;
            cbuf_back = true;
        }
        p->taken++;
    }
    for (int i = 0; i < 2; i++)
        if (p->digest_on[i])
            p->cv_digest[i].notify_one();
    if (cbuf_back)
        p->cv_cipher.notify_one();
    p->cv_read.notify_one();
}

bool dd_pipe_digests(const dd_ctx* ctx) noexcept {
    return ctx->pipe != nullptr && (ctx->pipe->digest_on[0] || ctx->pipe->digest_on[1]);
}

void dd_pipe_end(dd_ctx* ctx, const dd_slot* keep) noexcept {
    dd_pipe* p = ctx->pipe;
    if (p == nullptr)
        return;
    {
        std::lock_guard<std::mutex> lk(p->mu);
        p->quit = true;
    }
    p->cv_read.notify_one();
    p->cv_cipher.notify_one();
    for (std::condition_variable& cv : p->cv_digest)
        cv.notify_one();
    if (p->reader.joinable())
        p->reader.join();
    if (p->cipher.joinable())
        p->cipher.join();
    for (std::thread& t : p->digest)
        if (t.joinable())
            t.join();
    finish_jobs(p);
    // No thread of the ring runs now: the read buffer, a slot's buffer until here, takes the
    // kept block.
    if (keep != nullptr && keep->n > 0 && keep->buf != ctx->rbuf)
        memcpy(ctx->rbuf, keep->buf, static_cast<size_t>(keep->n));
    ctx->pipe = nullptr;
    free_bufs(p);
    delete p;
}

void dd_add_digests(dd_ctx* ctx, const void* data, uint32_t len) noexcept {
    if ((ctx->flags.load() & DD_STATUS_DIGESTS) == 0)
        return;
    struct pick {
        uint32_t bit;
        void* state;
    };
    const pick picks[2] = {{HASH_MODE_MD5, ctx->md5}, {HASH_MODE_SHA1, ctx->sha1}};
    for (int i = 0; i < 2; i++) {
        if (picks[i].state == nullptr)
            continue;
        std::lock_guard<std::mutex> lk(ctx->status_mu[i]);
        hash_mode_state_update(picks[i].bit, picks[i].state, data, len);
    }
}
