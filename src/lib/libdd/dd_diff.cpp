// Diff and sync modes: the steps of a run, the pool tasks, the per-block work of a step
// whose digests differ, the plain copy of a sync tail and the diff report.
#include "libdd/dd_diff.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "libdd/dd_int.h"
#include "libpal/comm/verr.h"
#include "libpal/env/os_console.h"
#include "libpal/env/os_sched.h"
#include "libpal/hash/hash_mode.h"
#include "libpal/memory/lbuf.h"
#include "libpal/memory/mem_diff.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/string/str_size.h"
#include "libpal/string/str_url.h"
#include "libpal/string/str_vector.h"
#include "libpal/tframe/file_chain.h"
#include "libpal/tframe/thread_pool.h"

namespace {

constexpr size_t PAGE = 4096;
constexpr uint32_t TEXT_MAX = 8192;
constexpr uint32_t LIST_PER_BLOCK = 256;
constexpr uint32_t HASH_PXXH3 = 0x800;
constexpr uint32_t HASH_MD5 = 0x1;
constexpr int WAIT_ROUND_MS = 200;
// The unit of the sector walk over a damaged range: past the chunk that holds a failure,
// the rest is read whole again.
constexpr uint32_t WALK_CHUNK = 65536;
// A side whose range digest met a damaged sector: the step is judged on its data.
constexpr int DD_DIFF_UNREADABLE = -101;

// Byte ranges [first, second) of a side's buffer that could not be read.
using bad_list = std::vector<std::pair<uint32_t, uint32_t>>;

}  // namespace

struct dd_diff_state {
    uint32_t unit = 0;  // MDIFF flags: 2 byte positions, 4 blocks
    int32_t max = 0;
    uint8_t use_chain = 0;
    file_chain chain{};
    uint8_t chain_ready = 0;
    int32_t bs_count = 1;
    std::atomic<int64_t> in_len{0};  // step results, written by the pool tasks
    std::atomic<int64_t> out_len{0};
    std::atomic<int32_t> in_err{0};
    std::atomic<int32_t> out_err{0};
    int32_t step_len = 0;
    int32_t chunk = 0;
    unsigned char* ibuf = nullptr;  // input block buffer (sync tail, fallback compares)
    unsigned char* obuf = nullptr;  // output block buffer
    char* in_list = nullptr;        // per-block digest lists of the last range
    char* out_list = nullptr;
    uint32_t list_size = 0;
    std::atomic<int64_t> synced{0};  // bytes written by sync
    // The recorder is filled by the work thread and read by a summary from another
    // thread: every use of it after setup holds diff_mu, so a summary sees whole records
    // and a count and status that belong together.
    std::mutex diff_mu;
    mem_diff* diff = nullptr;
    std::atomic<uint8_t> unequal{0};   // the two sides' sizes differed
    std::atomic<uint8_t> unproven{0};  // a step could not be judged
    std::atomic<uint8_t> complete{0};  // the last pass reached the end
    std::atomic<int64_t> unread{0};    // bytes not compared: unreadable on either side
    bad_list in_bad;                   // unreadable ranges of the last direct reads
    bad_list out_bad;                  //
    uint8_t ended = 0;                 // the input ended inside a step
    bd_hash_req in_req{};              // ctx_str stays "" for a fresh start
    bd_hash_req out_req{};             //
    char in_text[TEXT_MAX]{};          // state texts of the last range
    char out_text[TEXT_MAX]{};
    thread_pool* pool = nullptr;
};

namespace {

bool hash_mode_of(int32_t mode) {
    return mode == DD_MODE_DIFF_HASH || mode == DD_MODE_SYNC;
}

// Whether the input's size bounds the steps. Only a stream (a pipe, standard input) has
// none: a remote disk reports its length even where its server calls the file by a kind
// the block layer counts as unlimited, and a step must never ask for a range past it.
bool in_size_known(const dd_ctx* ctx) {
    return ctx->in_size_type != BLOCK_SIZE_UNLIMITED || ctx->in_size > 0 ||
           ctx->in_url_kind == URL_TYPE_VZP;
}

// ---- chain callbacks ------------------------------------------------------------------

int64_t chain_read(void* dev, void* buf, size_t len, int64_t off) {
    return bd_pread(static_cast<bd_dev*>(dev), buf, static_cast<uint32_t>(len), off);
}

int64_t chain_write(void* dev, const void* buf, size_t len, int64_t off) {
    return bd_pwrite(static_cast<bd_dev*>(dev), buf, static_cast<uint32_t>(len), off);
}

int dd_chain_stop_check(file_chain* chain, file_chain_fctx* fctx) {
    auto* ctx = static_cast<dd_ctx*>(chain->owner);
    // Both sides of a diff check at once: only the first one prints.
    if (fctx == chain->f1 && (ctx->flags.load() & DD_FLAG_STATUS_NONE) == 0)
        dd_print_progress(ctx, ctx->count, DD_NO_OFFSET, DD_NO_SLEEP);
    if (dd_stopped(ctx)) {
        chain->stop_result.store(DD_ERR_STOP);
        return 1;
    }
    return 0;
}

void dd_chain_error(file_chain* chain, file_chain_fctx* fctx) {
    auto* ctx = static_cast<dd_ctx*>(chain->owner);
    auto* dev = static_cast<bd_dev*>(fctx->user);
    const bool is_in = dev == ctx->in;
    const int code = bd_last_errcode(dev);
    os_console_printf(stderr, 8, "%s [%s] offset=%" PRId64 " errno=%d error: %s\n",
                      fctx->err_name != nullptr ? fctx->err_name : "chain",
                      is_in ? ctx->in_name : ctx->out_name, fctx->err_off, code, bd_errstr(dev));
    chain->err_code.store(fctx->err_dir == 1
                              ? dd_read_errno(is_in ? ctx->in_url_kind : ctx->out_url_kind, code)
                              : dd_write_errno(ctx->out_url_kind, code));
}

// ---- pool tasks -----------------------------------------------------------------------

// A read failure a diff walks and leaves out of its comparison: a damaged sector, or with
// conv=bad_read (which asks for fills in a copy) a damaged image record; never with
// conv=noerror, which ends the run at its first read error.
bool walkable(const dd_ctx* ctx, int code) {
    const uint32_t f = ctx->flags.load();
    if ((f & DD_FLAG_NOERROR) != 0)
        return false;
    return dd_is_bad_sector(code) || ((f & DD_FLAG_BAD_READ) != 0 && dd_is_format_error(code));
}

// The result code of a failed hash or chain transfer on dev.
int side_code(dd_ctx* ctx, bd_dev* dev) {
    const int code = bd_last_errcode(dev);
    if ((ctx->flags.load() & DD_FLAG_NOERROR) != 0)
        return dd_read_errno(dev == ctx->in ? ctx->in_url_kind : ctx->out_url_kind, code);
    // A range refused as past the device's end, or a request the device refuses, fails
    // the same way on every retry.
    if (code == VERR_EOF || code == VERR_PARAM || code == VERR_NOT_SUPPORTED ||
        code == VERR_NOT_IMPLEMENTED)
        return DD_ERR_FATAL;
    const int c = dd_err_class(code);
    return c != 0 ? c : DD_ERR_IO;
}

void hash_side(dd_ctx* ctx, bool in) {
    dd_diff_state* s = ctx->diff;
    bd_dev* dev = in ? ctx->in : ctx->out;
    const int64_t off = in ? ctx->in_off : ctx->out_off;
    char* text = in ? s->in_text : s->out_text;
    char* list = in ? s->in_list : s->out_list;
    std::atomic<int32_t>& err = in ? s->in_err : s->out_err;
    text[0] = '\0';
    list[0] = '\0';
    if (bd_hash_cal(dev, off, static_cast<uint32_t>(s->step_len), text, TEXT_MAX) < 0) {
        os_console_printf(stderr, 8, "bd_hash_cal [%s] offset=%" PRId64 " error: %s\n",
                          in ? ctx->in_name : ctx->out_name, off, bd_errstr(dev));
        // A damaged sector ends no diff: the step is compared on its data, which walks it.
        const bool walk = ctx->mode == DD_MODE_DIFF_HASH && walkable(ctx, bd_last_errcode(dev));
        err.store(walk ? DD_DIFF_UNREADABLE : side_code(ctx, dev));
        return;
    }
    // The lists of the range are taken every step (a device keeps them until asked);
    // a set without per-block digests leaves the text empty.
    if (bd_hash_bs_get(dev, list, s->list_size) < 0)
        list[0] = '\0';
}

void dd_task_hash_in(void* arg) {
    hash_side(static_cast<dd_ctx*>(arg), true);
}

void dd_task_hash_out(void* arg) {
    hash_side(static_cast<dd_ctx*>(arg), false);
}

// The class of a read failure that is not a damaged area to be walked: a result code; 0
// for a damaged area.
int read_fail_code(dd_ctx* ctx, bd_dev* dev, int code) {
    const int kind = dev == ctx->in ? ctx->in_url_kind : ctx->out_url_kind;
    if ((ctx->flags.load() & DD_FLAG_NOERROR) != 0)
        return dd_read_errno(kind, code);
    if (walkable(ctx, code))
        return 0;
    const int c = dd_err_class(code);
    return c != 0 ? c : DD_ERR_IO;
}

// One damaged sector's bytes [at, at + len) of buf, read again up to bad_retry_count
// times. The bytes read (len unless the data ends inside them), or -1 once they stay
// unreadable (zeroed and listed in bad), or a result code below -1.
int64_t read_sector(dd_ctx* ctx, bd_dev* dev, unsigned char* buf, uint32_t at, uint32_t len,
                    int64_t off, bad_list* bad) {
    const int32_t tries = std::max(ctx->bad_retry_count, 1);
    int32_t code = 0;
    for (int32_t i = 0; i < tries; i++) {
        int32_t fail = 0;
        const int64_t r = bd_pread_full(dev, buf + at, len, off + at, &fail);
        if (r >= 0 && fail == 0)
            return r;  // whole, or the end of the data
        code = fail != 0 ? fail : bd_last_errcode(dev);
        if (const int c = read_fail_code(ctx, dev, code); c != 0)
            return c;
    }
    os_console_printf(stderr, 8, "read [%s] s_offset=%" PRId64 " bs=%u errno=%d error: %s\n",
                      dev == ctx->in ? ctx->in_name : ctx->out_name, (off + at) / dev->sector_size,
                      len, code, bd_errstr(dev));
    memset(buf + at, 0, len);
    try {
        if (!bad->empty() && bad->back().second == at)
            bad->back().second = at + len;
        else
            bad->emplace_back(at, at + len);
    } catch (const std::bad_alloc&) {
        return DD_ERR_FATAL;
    }
    return -1;
}

// Reads [off, off + len) of dev into buf as a diff compares it: a damaged sector never
// ends the read nor shifts the bytes after it; the chunk that holds the failure is read
// sector by sector, the sectors that stay unreadable are listed in bad (their bytes are
// never compared), and the rest is read whole again at its own offsets. The bytes up to
// the end of the data (len unless it ends first), or a result code.
int64_t read_walk(dd_ctx* ctx, bd_dev* dev, unsigned char* buf, uint32_t len, int64_t off,
                  bad_list* bad) {
    const auto ss = static_cast<uint32_t>(dev->sector_size > 0 ? dev->sector_size : 512);
    uint32_t got = 0;
    while (got < len) {
        int32_t fail = 0;
        const int64_t r = bd_pread_full(dev, buf + got, len - got, off + got, &fail);
        if (r > 0)
            got += static_cast<uint32_t>(r);
        if (r >= 0 && fail == 0)
            return got;  // the whole rest, or the end of the data
        const int32_t code = fail != 0 ? fail : bd_last_errcode(dev);
        os_console_printf(stderr, 8, "read [%s] offset=%" PRId64 " errno=%d error: %s\n",
                          dev == ctx->in ? ctx->in_name : ctx->out_name, off + got, code,
                          bd_errstr(dev));
        if (const int c = read_fail_code(ctx, dev, code); c != 0)
            return c;
        const uint32_t end = std::min(len, (got / WALK_CHUNK + 1) * WALK_CHUNK);
        while (got < end) {
            if (dd_stopped(ctx))
                return DD_ERR_STOP;
            // To the next sector boundary of the device, so every later read is aligned.
            const auto in_sector = static_cast<uint32_t>((off + got) % ss);
            const uint32_t n = std::min(ss - in_sector, end - got);
            const int64_t g = read_sector(ctx, dev, buf, got, n, off, bad);
            if (g < -1)
                return g;
            if (g >= 0 && g < n)
                return got + static_cast<uint32_t>(g);  // the data ends inside the sector
            got += n;
        }
    }
    return got;
}

void read_side(dd_ctx* ctx, bool in, uint32_t len, int64_t in_at, int64_t out_at) {
    dd_diff_state* s = ctx->diff;
    bd_dev* dev = in ? ctx->in : ctx->out;
    unsigned char* buf = in ? (ctx->rbuf != nullptr ? ctx->rbuf : s->ibuf) : s->obuf;
    bad_list* bad = in ? &s->in_bad : &s->out_bad;
    bad->clear();
    const int64_t r = read_walk(ctx, dev, buf, len, in ? in_at : out_at, bad);
    if (r < 0) {
        (in ? s->in_err : s->out_err).store(static_cast<int32_t>(r));
        return;
    }
    (in ? s->in_len : s->out_len).store(r);
}

struct read_job {
    dd_ctx* ctx;
    uint32_t len;
    int64_t in_at;
    int64_t out_at;
};

void dd_task_read_in(void* arg) {
    auto* j = static_cast<read_job*>(arg);
    read_side(j->ctx, true, j->len, j->in_at, j->out_at);
}

void dd_task_read_out(void* arg) {
    auto* j = static_cast<read_job*>(arg);
    read_side(j->ctx, false, j->len, j->in_at, j->out_at);
}

void chain_side(dd_ctx* ctx, bool in) {
    dd_diff_state* s = ctx->diff;
    int64_t done = 0;
    const int r = in ? file_chain_pread(ctx->in, &s->chain, ctx->in_off, &done)
                     : file_chain_pread2(ctx->out, &s->chain, ctx->out_off, &done);
    if (r != 0)
        (in ? s->in_err : s->out_err).store(r);
}

void dd_task_chain_read_in(void* arg) {
    chain_side(static_cast<dd_ctx*>(arg), true);
}

void dd_task_chain_read_out(void* arg) {
    chain_side(static_cast<dd_ctx*>(arg), false);
}

void clear_results(dd_diff_state* s) {
    s->in_len = 0;
    s->out_len = 0;
    s->in_err = 0;
    s->out_err = 0;
}

// Waits until both tasks of a step have finished: never leaves them running over the
// buffers. A stop request raised meanwhile (it also ends blocking device work) gives -8
// once they are done. Then the first side's failure, else the second's, else 0.
int diff_thread_pool_wait_check(dd_ctx* ctx) {
    dd_diff_state* s = ctx->diff;
    bool stopped = false;
    while (thread_pool_wait_idle(s->pool, WAIT_ROUND_MS) != 0) {
        if (dd_stopped(ctx))
            stopped = true;
    }
    if (stopped || dd_stopped(ctx))
        return DD_ERR_STOP;
    if (s->in_err.load() != 0)
        return s->in_err.load();
    return s->out_err.load();
}

// Submits both tasks and waits for them. 0 or a result code.
int run_pair(dd_ctx* ctx, void (*in_fn)(void*), void (*out_fn)(void*), void* arg) {
    dd_diff_state* s = ctx->diff;
    clear_results(s);
    if (thead_ctx_create(s->pool, in_fn, arg) != 0) {
        DD_ERR("thead_ctx_create failed\n");
        return DD_ERR_FATAL;
    }
    if (thead_ctx_create(s->pool, out_fn, arg) != 0) {
        DD_ERR("thead_ctx_create failed\n");
        (void)diff_thread_pool_wait_check(ctx);
        return DD_ERR_FATAL;
    }
    return diff_thread_pool_wait_check(ctx);
}

// ---- per-block work -------------------------------------------------------------------

// The items of a block-digest text (its first line), or false.
bool split_list(char* text, str_vector* vec) {
    if (text[0] == '\0' || file_hash_split_list(text, vec) != 0) {
        DD_WARN("return hash_item error\n");
        return false;
    }
    return true;
}

int chain_transfer(dd_ctx* ctx) {
    dd_diff_state* s = ctx->diff;
    if (ctx->mode == DD_MODE_SYNC) {
        int64_t done = 0;
        int r = file_chain_pread(ctx->in, &s->chain, ctx->in_off, &done);
        if (r == 0) {
            done = 0;
            r = file_chain_pwrite(ctx->out, &s->chain, ctx->out_off, &done);
            s->synced += done;
        }
        return r != 0 && dd_stopped(ctx) ? DD_ERR_STOP : r;
    }
    int r = run_pair(ctx, dd_task_chain_read_in, dd_task_chain_read_out, ctx);
    if (r != 0)
        return dd_stopped(ctx) ? DD_ERR_STOP : r;
    // Both sides' segments in offset order, at their device offsets.
    auto segs = [](file_chain_fctx* f) {
        auto** first = reinterpret_cast<file_chain_seg**>(f->segs.items);
        std::sort(first, first + f->segs.count,
                  [](const file_chain_seg* a, const file_chain_seg* b) { return a->off < b->off; });
        return first;
    };
    file_chain_seg** a = segs(s->chain.f1);
    file_chain_seg** b = segs(s->chain.f2);
    const uint32_t n = std::min(s->chain.f1->segs.count, s->chain.f2->segs.count);
    for (uint32_t i = 0; i < n && r == 0; i++) {
        {
            std::lock_guard<std::mutex> lock(s->diff_mu);
            r = mem_diff_cmp(s->diff, ctx->in_off + a[i]->off, a[i]->data, a[i]->rlen, b[i]->data,
                             b[i]->rlen);
        }
        if (r == -2) {  // one side ended inside the block: the data differs there
            s->unproven = 1;
            r = 0;
        }
    }
    return r < 0 && r != -4 ? DD_ERR_FATAL : 0;
}

// The differing blocks of a step whose range digests differ: recorded, compared or
// copied. 0, a result code, or DD_DIFF_NO_LIST.
int dd_diff_or_sync(dd_ctx* ctx, uint32_t len) {
    dd_diff_state* s = ctx->diff;
    str_vector a{};
    str_vector b{};
    str_vector_init(&a, 0);
    str_vector_init(&b, 0);
    int r = DD_DIFF_NO_LIST;
    const uint32_t bs = static_cast<uint32_t>(ctx->hash_bs);
    const uint32_t n = (len + bs - 1) / bs;
    if (split_list(s->in_list, &a) && split_list(s->out_list, &b) && a.count == n && b.count == n) {
        file_chain_buf_new(&s->chain);
        const bool blocks = ctx->mode == DD_MODE_DIFF_HASH && (s->unit & MDIFF_BS_MODE) != 0;
        r = 0;
        for (uint32_t j = 0, at = 0; j < n; j++, at += bs) {
            const uint32_t m = std::min(bs, len - at);
            if (strcmp(a.items[j], b.items[j]) == 0)
                continue;
            if (blocks) {
                std::lock_guard<std::mutex> lock(s->diff_mu);
                (void)mem_diff_add_bs(s->diff, ctx->in_off + at, m);
            } else if (file_chain_add(&s->chain, static_cast<int32_t>(at), m) != 0)
                r = DD_ERR_FATAL;
            if (dd_stopped(ctx)) {
                r = DD_ERR_STOP;
                break;
            }
        }
        if (file_chain_add(&s->chain, 0, 0) != 0 && r == 0)
            r = DD_ERR_FATAL;
        if (r == 0 && !blocks)
            r = chain_transfer(ctx);
        file_chain_buf_free(&s->chain);
    }
    str_vector_free(&a);
    str_vector_free(&b);
    return r;
}

// ---- fallbacks and the sync tail ------------------------------------------------------

// The unreadable ranges of both sides inside [0, len), sorted and merged.
bad_list unreadable_of(const dd_diff_state* s, uint32_t len) {
    bad_list all;
    all.reserve(s->in_bad.size() + s->out_bad.size());
    for (const bad_list* l : {&s->in_bad, &s->out_bad})
        for (const auto& r : *l)
            if (r.first < len)
                all.emplace_back(r.first, std::min(r.second, len));
    std::sort(all.begin(), all.end());
    bad_list merged;
    for (const auto& r : all) {
        if (!merged.empty() && r.first <= merged.back().second)
            merged.back().second = std::max(merged.back().second, r.second);
        else
            merged.push_back(r);
    }
    return merged;
}

// Compares len bytes of both sides' buffers, at pos, into the recorder: the bytes that
// either side could not read are counted as unread and never compared; with the block
// unit the piece is one block, recorded once when a readable byte differs. 0, or -1 when
// the list of unreadable ranges cannot be made (the recorder keeps its own status).
int compare_readable(dd_ctx* ctx, int64_t pos, const unsigned char* a, const unsigned char* b,
                     uint32_t len) {
    dd_diff_state* s = ctx->diff;
    if (s->in_bad.empty() && s->out_bad.empty()) {
        std::lock_guard<std::mutex> lock(s->diff_mu);
        (void)mem_diff_cmp2(s->diff, pos, a, len, b, len);
        return 0;
    }
    bad_list bad;
    try {
        bad = unreadable_of(s, len);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    int64_t unread = 0;
    for (const auto& r : bad)
        unread += r.second - r.first;
    s->unread += unread;
    ctx->bad_bytes += unread;
    const bool blocks = (s->unit & MDIFF_BS_MODE) != 0;
    bool differ = false;
    std::lock_guard<std::mutex> lock(s->diff_mu);
    uint32_t at = 0;
    for (size_t i = 0; i <= bad.size(); i++) {
        const uint32_t end = i < bad.size() ? bad[i].first : len;
        if (end > at) {
            if (blocks)
                differ = differ || memcmp(a + at, b + at, end - at) != 0;
            else
                (void)mem_diff_cmp2(s->diff, pos + at, a + at, end - at, b + at, end - at);
        }
        if (i < bad.size())
            at = bad[i].second;
    }
    if (blocks && differ)
        (void)mem_diff_add_bs(s->diff, pos, len);
    return 0;
}

// Both sides of [in_off, + len) read and compared directly, in chunks.
int compare_range(dd_ctx* ctx, uint32_t len) {
    dd_diff_state* s = ctx->diff;
    const bool blocks = (s->unit & MDIFF_BS_MODE) != 0;
    const uint32_t piece =
        blocks ? static_cast<uint32_t>(ctx->hash_bs) : static_cast<uint32_t>(s->chunk);
    for (uint32_t at = 0; at < len;) {
        const uint32_t m = std::min(piece, len - at);
        read_job j{ctx, m, ctx->in_off + at, ctx->out_off + at};
        const int r = run_pair(ctx, dd_task_read_in, dd_task_read_out, &j);
        if (r != 0)
            return r;
        const int64_t a = s->in_len.load();
        const int64_t b = s->out_len.load();
        if (a != b) {
            s->unproven = 1;  // a side ended early
            return 0;
        }
        if (compare_readable(ctx, ctx->in_off + at, s->ibuf, s->obuf, static_cast<uint32_t>(a)) !=
            0)
            return DD_ERR_FATAL;
        if (a < m) {
            s->unproven = 1;  // a side ended early
            return 0;
        }
        at += m;
    }
    return 0;
}

int dd_copy_range(dd_ctx* ctx, int64_t in_at, int64_t out_at, int64_t len) {
    dd_diff_state* s = ctx->diff;
    for (;;) {
        if (len <= 0)
            return 0;
        if (dd_stopped(ctx))
            return DD_ERR_STOP;
        const uint32_t m = static_cast<uint32_t>(std::min<int64_t>(s->chunk, len));
        const int64_t r = dd_pread_imp(ctx, ctx->in, s->ibuf, m, in_at);
        if (r < 0) {
            os_console_printf(stderr, 8, "pread [%s] offset=%" PRId64 " bs=%u errno=%d error: %s\n",
                              ctx->in_name, in_at, m, bd_last_errcode(ctx->in), bd_errstr(ctx->in));
            return static_cast<int>(r);
        }
        if (r < m) {
            os_console_printf(stderr, 8,
                              "pread [%s] offset=%" PRId64 " bs=%u rlen=%" PRId64
                              " error: input ended early\n",
                              ctx->in_name, in_at, m, r);
            return DD_ERR_IO;
        }
        const int64_t w = bd_pwrite(ctx->out, s->ibuf, m, out_at);
        if (w != m) {
            const int code = bd_last_errcode(ctx->out);
            os_console_printf(stderr, 8,
                              "pwrite [%s] offset=%" PRId64 " bs=%u errno=%d error: %s\n",
                              ctx->out_name, out_at, m, code, bd_errstr(ctx->out));
            return w < 0 ? dd_write_errno(ctx->out_url_kind, code) : DD_ERR_WRITE;
        }
        s->synced += m;
        in_at += m;
        out_at += m;
        len -= m;
        if (len > 0 && (ctx->flags.load() & DD_FLAG_STATUS_NONE) == 0)
            dd_print_progress(ctx, ctx->count, DD_NO_OFFSET, DD_NO_SLEEP);
    }
}

// The output's running hash takes the input's state, so the next step's digests compare
// that step alone. 0 or -1.
int resync_out_hash(dd_ctx* ctx) {
    dd_diff_state* s = ctx->diff;
    memcpy(s->out_req.ctx_str, s->in_text,
           std::min(sizeof(s->out_req.ctx_str), sizeof(s->in_text)));
    s->out_req.ctx_str[sizeof(s->out_req.ctx_str) - 1] = '\0';
    const int r = bd_hash_init(ctx->out, &s->out_req);
    s->out_req.ctx_str[0] = '\0';
    if (r < 0) {
        os_console_printf(stderr, 8, "bd_hash_init [%s] error: %s\n", ctx->out_name,
                          bd_errstr(ctx->out));
        return DD_ERR_FATAL;
    }
    return 0;
}

// Starts both sides' running digests: at the open (their block sizes asked for too), or
// afresh after a step whose digest could not be had, so that the next step's digests
// compare that step alone. 0 or DD_ERR_FATAL after the message.
int start_hashes(dd_ctx* ctx, bool afresh) {
    dd_diff_state* s = ctx->diff;
    const struct {
        bd_dev* dev;
        const char* name;
        bd_hash_req* req;
    } sides[2] = {{ctx->in, ctx->in_name, &s->in_req}, {ctx->out, ctx->out_name, &s->out_req}};
    for (const auto& side : sides) {
        if (afresh)
            side.req->ctx_str[0] = '\0';
        if (bd_hash_init(side.dev, side.req) < 0) {
            os_console_printf(stderr, 8, "bd_hash_init [%s] error: %s\n", side.name,
                              bd_errstr(side.dev));
            return DD_ERR_FATAL;
        }
        if (!afresh && bd_hash_bs_get(side.dev, nullptr, 0) < 0)
            os_console_printf(stderr, 8, "bd_hash_bs_get [%s] error: %s\n", side.name,
                              bd_errstr(side.dev));
    }
    return 0;
}

int hash_step(dd_ctx* ctx, uint32_t len) {
    dd_diff_state* s = ctx->diff;
    int r = run_pair(ctx, dd_task_hash_in, dd_task_hash_out, ctx);
    if (r == DD_DIFF_UNREADABLE) {
        // A damaged sector on a side: unless the other side failed otherwise, the step is
        // compared on its data, whose walk leaves out only the sectors that stay unreadable.
        const int out = s->out_err.load();
        if (out != 0 && out != DD_DIFF_UNREADABLE)
            return out;
        r = compare_range(ctx, len);
        return r < 0 ? r : start_hashes(ctx, true);
    }
    if (r != 0)
        return r;
    if (strcmp(s->in_text, s->out_text) == 0)
        return 0;
    r = dd_diff_or_sync(ctx, len);
    DD_VERB("ret=%d\n", r);
    if (r == DD_DIFF_NO_LIST) {
        // No per-block lists: the step is judged on its data.
        r = ctx->mode == DD_MODE_SYNC ? dd_copy_range(ctx, ctx->in_off, ctx->out_off, len)
                                      : compare_range(ctx, len);
    }
    if (r < 0)
        return r;
    return resync_out_hash(ctx);
}

// The bytes compared (less than len where the input ended), or a result code.
int64_t bin_step(dd_ctx* ctx, uint32_t len) {
    dd_diff_state* s = ctx->diff;
    read_job j{ctx, len, ctx->in_off, ctx->out_off};
    const int r = run_pair(ctx, dd_task_read_in, dd_task_read_out, &j);
    if (r != 0)
        return r;
    const int64_t a = s->in_len.load();
    const int64_t b = s->out_len.load();
    if (a < len)
        s->ended = 1;  // an input of unknown size ends here
    if (a == 0 && b == 0)
        return 0;
    // Sides of different lengths (an input of unknown size): the common part is compared.
    const int64_t common = std::min(a, b);
    if (a != b)
        s->unequal = 1;
    if (compare_readable(ctx, ctx->in_off, ctx->rbuf, s->obuf, static_cast<uint32_t>(common)) != 0)
        return DD_ERR_FATAL;
    return a;
}

}  // namespace

int dd_diff_setup(dd_ctx* ctx, const dd_options* opts) noexcept {
    auto* s = new (std::nothrow) dd_diff_state();
    if (s == nullptr)
        return 1;
    ctx->diff = s;
    s->unit = opts->diff_unit == 4 ? MDIFF_BS_MODE : 2u;
    s->max = opts->diff_max;
    s->bs_count = ctx->bs_count;
    s->chunk = ctx->req_ibs;
    ctx->has_in = ctx->has_out = 1;
    if (hash_mode_of(ctx->mode)) {
        if (ctx->hash_bs <= 0) {
            DD_ERR("hash_bs must > 0\n");
            return 1;
        }
        if (ctx->req_ibs % ctx->hash_bs != 0) {
            DD_ERR("hash_bs=%d bs/hash_bs Must be a multiple\n", ctx->hash_bs);
            return 1;
        }
        if (dd_set_step(ctx, ctx->hash_bs) != 0)
            return 1;
        s->use_chain = 1;
        for (bd_hash_req* r : {&s->in_req, &s->out_req}) {
            r->mode = static_cast<uint32_t>(opts->hash_set);
            dd_cal_req_fill(r, ctx->hash_bs, ctx->flags.load());
        }
        s->chain.second = ctx->mode == DD_MODE_DIFF_HASH ? 1 : 0;
        s->chain.read = chain_read;
        s->chain.write = chain_write;
        s->chain.batch_read_fn = bd_chain_read;
        s->chain.batch_write_fn = bd_chain_write;
        s->chain.stop_check = dd_chain_stop_check;
        s->chain.on_error = dd_chain_error;
        s->chain.owner = ctx;
        s->chain.buf_size = static_cast<uint32_t>(ctx->req_ibs);
        if (file_chain_init(&s->chain) != 0)
            return 1;
        s->chain_ready = 1;
        s->list_size = static_cast<uint32_t>(s->bs_count) * LIST_PER_BLOCK;
        s->in_list = static_cast<char*>(os_zalloc(s->list_size));
        s->out_list = static_cast<char*>(os_zalloc(s->list_size));
        if (s->in_list == nullptr || s->out_list == nullptr)
            return 1;
    } else {
        ctx->rbuf = ctx->wbuf =
            static_cast<unsigned char*>(os_aligned_alloc(static_cast<size_t>(ctx->ibs), PAGE));
        if (ctx->rbuf == nullptr) {
            os_console_printf(stderr, 8, "malloc [%u] fail\n", static_cast<unsigned>(ctx->ibs));
            return 1;
        }
    }
    const size_t chunk = static_cast<size_t>(
        hash_mode_of(ctx->mode) ? std::max(ctx->req_ibs, ctx->hash_bs) : ctx->ibs);
    s->chunk = static_cast<int32_t>(chunk);
    s->ibuf = static_cast<unsigned char*>(os_aligned_alloc(chunk, PAGE));
    s->obuf = static_cast<unsigned char*>(os_aligned_alloc(chunk, PAGE));
    if (s->ibuf == nullptr || s->obuf == nullptr) {
        os_console_printf(stderr, 8, "malloc [%u] fail\n", static_cast<unsigned>(chunk));
        return 1;
    }
    s->diff = mem_diff_new(s->unit, s->max);
    if (s->diff == nullptr)
        return 1;
    thread_pool_cfg cfg{0, "dd_thread_pool", opts->thread_attr};
    s->pool = thread_pool_init(&cfg);
    if (s->pool == nullptr) {
        DD_ERR("thread_pool_init failed\n");
        return 1;
    }
    return 0;
}

void dd_diff_plan(dd_ctx* ctx) noexcept {
    dd_diff_state* s = ctx->diff;
    const char* set = s->in_req.mode == 0 ? "auto" : file_hash_mode_str(s->in_req.mode);
    if (ctx->mode == DD_MODE_SYNC) {
        fprintf(stderr, "sync_hash_mode=[%s]\n", set);
        fprintf(stderr, "sync_hash_bs_count=[%d]\n", s->bs_count);
        fprintf(stderr, "sync_hash_bs=[%d]\n", ctx->hash_bs);
        DD_LOG(LOG2_INFO | LOG2_F_NET_ONLY, "in=[%s] out=[%s] sync_mode\n", ctx->in_name,
               ctx->out_name);
        return;
    }
    const bool hash = ctx->mode == DD_MODE_DIFF_HASH;
    if (hash) {
        fprintf(stderr, "diff_mode=[auto]\n");
        fprintf(stderr, "diff_real_mode=[hash]\n");
        fprintf(stderr, "diff_hash_mode=[%s]\n", set);
        fprintf(stderr, "diff_hash_bs_count=[%d]\n", s->bs_count);
        fprintf(stderr, "diff_hash_bs=[%d]\n", ctx->hash_bs);
    } else {
        fprintf(stderr, "diff_real_mode=[bin]\n");
    }
    fprintf(stderr, "diff_max=%u\n", static_cast<unsigned>(s->max));
    DD_LOG(LOG2_INFO | LOG2_F_NET_ONLY, "in=[%s] out=[%s] diff_mode=[%s] diff_max=%u\n",
           ctx->in_name, ctx->out_name, hash ? "hash" : "bin", static_cast<unsigned>(s->max));
}

void dd_diff_print_ctx(dd_ctx* ctx) noexcept {
    dd_diff_state* s = ctx->diff;
    if (s == nullptr)
        return;
    if (ctx->mode == DD_MODE_DIFF_BIN) {
        DD_DBG("diff_mode=[bin]\n");
    } else {
        DD_DBG("diff_mode=[%s]\n", file_hash_mode_str(s->in_req.mode));
        DD_DBG("bs_count=[%d]\n", s->bs_count);
        DD_DBG("use_thread_pool=[%d]\n", s->in_req.use_thread_pool);
    }
    DD_DBG("max_diff=[%d]\n", s->max);
}

int dd_diff_open(dd_ctx* ctx) noexcept {
    dd_diff_state* s = ctx->diff;
    if (s == nullptr || !hash_mode_of(ctx->mode))
        return 0;
    const int in_file = bd_is_plain_file(ctx->in);
    const int out_file = bd_is_plain_file(ctx->out);
    // Both sides are read through the batch reads of a diff.
    s->chain.batch_read =
        static_cast<uint8_t>(in_file != 0 && (ctx->mode == DD_MODE_SYNC || out_file != 0) ? 1 : 0);
    s->chain.batch_write = static_cast<uint8_t>(out_file != 0 ? 1 : 0);
    if (s->in_req.mode == 0) {
        int64_t sets[2] = {0, 0};
        bd_dev* devs[2] = {ctx->in, ctx->out};
        for (int i = 0; i < 2; i++) {
            if (bd_ioctl(devs[i], BLOCK_GET_HASH_ALGO, &sets[i], sizeof(sets[i])) < 0) {
                os_console_printf(stderr, 8, "bd_ioctl BLOCK_GET_HASH_ALGO [%s] error: %s\n",
                                  i == 0 ? ctx->in_name : ctx->out_name, bd_errstr(devs[i]));
                return DD_ERR_FATAL;
            }
        }
        const bool p = (sets[0] & HASH_PXXH3) != 0 && (sets[1] & HASH_PXXH3) != 0;
        s->in_req.mode = s->out_req.mode = p ? HASH_PXXH3 : HASH_MD5;
        fprintf(stderr, p ? "real_hash_mode=xxh3_128\n" : "real_hash_mode=md5\n");
    }
    return start_hashes(ctx, false);
}

int dd_diff_open_out_failed(dd_ctx* ctx, int32_t code, const char* err) noexcept {
    // A remote server may answer with its system's errno instead of a portable code.
    const int32_t c = code > 0 ? os_verr_get(code) : code;
    if (c == VERR_FILE_NOT_FOUND || c == VERR_PATH_NOT_FOUND) {
        os_console_printf(stderr, 8,
                          "sync [%s] error: the output does not exist; sync writes only into an "
                          "existing file or device and never creates one\n",
                          ctx->out_name);
        return DD_ERR_OPEN;
    }
    os_console_printf(stderr, 8, "open [%s] error: %s\n", ctx->out_name, err);
    // A read-only medium refuses the writes of the sync: a write error, as for a copy.
    return c == VERR_WRITE_PROTECT ? DD_ERR_WRITE : DD_ERR_FATAL;
}

void dd_diff_cut_sizes(dd_ctx* ctx) noexcept {
    if (ctx->diff == nullptr || ctx->mode == DD_MODE_SYNC || !in_size_known(ctx))
        return;  // an input of unknown size is measured by its end
    if (ctx->in_size != ctx->out_size) {
        ctx->diff->unequal = 1;
        std::lock_guard<std::mutex> lock(ctx->diff->diff_mu);
        mem_diff_set_err(ctx->diff->diff, -2);
    }
    ctx->in_size = ctx->out_size = std::min(ctx->in_size, ctx->out_size);
}

int64_t diff_sync(dd_ctx* ctx) noexcept {
    dd_diff_state* s = ctx->diff;
    clear_results(s);
    int64_t len = ctx->ibs;
    int64_t extra = 0;
    if (in_size_known(ctx)) {
        if (ctx->mode != DD_MODE_SYNC) {
            len = std::min<int64_t>(ctx->ibs, ctx->in_size - ctx->in_off);
        } else {
            const int64_t common = std::min(ctx->in_size, ctx->out_size);
            const int64_t part = std::min<int64_t>(ctx->ibs, ctx->in_size - ctx->in_off);
            if (ctx->in_off < common) {
                len = std::min<int64_t>(ctx->ibs, common - ctx->in_off);
                extra = part - len;
            } else {
                len = 0;
                extra = part;
            }
        }
    }
    if (ctx->given_count >= 0 &&
        ctx->rec_in_full.load() + ctx->rec_in_part.load() >= ctx->given_count)
        len = extra = 0;
    len = std::max<int64_t>(len, 0);
    extra = std::max<int64_t>(extra, 0);
    DD_VERB("off=%" PRId64 " len=%" PRId64 "\n", ctx->in_off, len);
    if (s->ended != 0)
        len = extra = 0;
    if (len == 0 && extra == 0) {
        s->complete = 1;
        return 0;
    }
    s->step_len = static_cast<int32_t>(len);
    if (len > 0) {
        const int64_t r = ctx->mode == DD_MODE_DIFF_BIN
                              ? bin_step(ctx, static_cast<uint32_t>(len))
                              : hash_step(ctx, static_cast<uint32_t>(len));
        if (r < 0)
            return r;
        if (ctx->mode == DD_MODE_DIFF_BIN)
            len = r;
        if (len == 0) {
            s->complete = 1;
            return 0;
        }
        ctx->in_off += len;
        ctx->out_off += len;
    }
    if (extra > 0) {
        const int r = dd_copy_range(ctx, ctx->in_off, ctx->out_off, extra);
        if (r < 0)
            return r;
        ctx->in_off += extra;
        ctx->out_off += extra;
    }
    const int64_t step = len + extra;
    if (step == ctx->obs)
        ctx->rec_out_full++;
    else
        ctx->rec_out_part++;
    if (step == ctx->ibs)
        ctx->rec_in_full++;
    else
        ctx->rec_in_part++;
    ctx->bytes_done += step;
    ctx->retry.since_good = 0;
    return step;
}

namespace {

// The verdict from a count read under diff_mu.
int verdict_of(const dd_diff_state* s, uint64_t count) {
    if (s->unequal != 0)
        return DD_DIFF_UNEQUAL;
    if (count > 0 || s->unproven != 0)
        return DD_DIFF_NOT_SAME;
    return 0;
}

}  // namespace

int dd_diff_verdict(dd_ctx* ctx) noexcept {
    dd_diff_state* s = ctx->diff;
    if (s == nullptr || ctx->mode == DD_MODE_SYNC)
        return 0;
    std::lock_guard<std::mutex> lock(s->diff_mu);
    return verdict_of(s, mem_diff_get_count(s->diff));
}

int dd_diff_print(dd_ctx* ctx, bool final, bool complete) noexcept {
    dd_diff_state* s = ctx->diff;
    if (s == nullptr || s->diff == nullptr)
        return 0;
    // The report of the run goes to standard output (standard error when the data goes
    // there); a snapshot asked for while it goes on goes to standard error, so a script
    // never takes it for the verdict.
    FILE* to = final ? dd_report_stream(ctx) : stderr;
    // One snapshot of the recorder while the work thread may still be adding to it.
    std::unique_lock<std::mutex> lock(s->diff_mu);
    const uint64_t count = mem_diff_get_count(s->diff);
    const int32_t status = mem_diff_get_err(s->diff);
    const int verdict = ctx->mode == DD_MODE_SYNC ? 0 : verdict_of(s, count);
    if (verdict == DD_DIFF_UNEQUAL)
        os_console_printf(to, 2, "diff_same=[Unequal length]\n");
    else if (verdict == DD_DIFF_NOT_SAME)
        os_console_printf(to, 2, "diff_same=[NO not same!!!]\n");
    else if (final && complete && s->unread.load() > 0)  // found none where it could read
        os_console_printf(to, 2, "diff_same=[UNKNOWN: %lld unreadable bytes not compared]\n",
                          static_cast<long long>(s->unread.load()));
    else if (final && complete)  // only a run that compared everything is the same
        os_console_printf(to, 2, "diff_same=[YES]\n");
    const bool blocks = (s->unit & MDIFF_BS_MODE) != 0;
    uint32_t shown = 0;
    lbuf* list = mem_diff_get_list(s->diff);
    if (mem_diff_get_list_count(s->diff) > 0) {
        os_console_printf(to, 2, "Offsets:\n");
        lbuf_iter it{};
        lbuf_iter_init(list, &it);
        for (void* p = lbuf_iter_next(&it); p != nullptr; p = lbuf_iter_next(&it), shown++) {
            if (blocks) {
                const auto* r = static_cast<const mem_diff_bs_rec*>(p);
                os_console_printf(to, 2, "0x%llx\n", static_cast<unsigned long long>(r->pos));
            } else {
                const auto* r = static_cast<const mem_diff_byte_rec*>(p);
                os_console_printf(to, 2, "0x%llx:\t %02x %02x\n",
                                  static_cast<unsigned long long>(r->pos), r->a, r->b);
            }
        }
    }
    lock.unlock();
    const int64_t compared = ctx->bytes_done.load();
    double pct = 0;
    if (blocks) {
        const int64_t bs = ctx->hash_bs > 0 ? ctx->hash_bs : 1;
        const int64_t units = (compared + bs - 1) / bs;
        pct = units > 0 ? static_cast<double>(count) * 100.0 / static_cast<double>(units) : 0;
    } else if (compared > 0) {
        pct = static_cast<double>(count) * 100.0 / static_cast<double>(compared);
    }
    if (status != -4)
        os_console_printf(to, 2, "%d Show, %lli (%s) difference(s) found, %0.3f%%\n",
                          static_cast<int>(shown), static_cast<long long>(count),
                          str_size_human(count), pct);
    fflush(to);
    return dd_stopped(ctx) ? DD_ERR_STOP : verdict;
}

bool dd_diff_report(dd_ctx* ctx, int result, bool final, const char* bad, const char* dur,
                    const char* speed) noexcept {
    dd_diff_state* s = ctx->diff;
    if (s == nullptr)
        return false;
    if (ctx->mode != DD_MODE_SYNC) {
        dd_diff_print(ctx, final, result == 0 && s->complete != 0);
        return false;
    }
    const uint64_t done = static_cast<uint64_t>(ctx->bytes_done.load());
    const uint64_t synced = static_cast<uint64_t>(s->synced.load());
    char sz[32];
    os_console_printf(stderr, 0, "Check %llu (%s) Sync %llu (%s) Bytes, %s[%s], %s\n",
                      static_cast<unsigned long long>(done), str_size_human(done),
                      static_cast<unsigned long long>(synced), str_size_fmt(synced, sz, sizeof(sz)),
                      bad, dur, speed);
    return true;
}

void dd_diff_progress_tail(dd_ctx* ctx, char* out, size_t size) noexcept {
    out[0] = '\0';
    dd_diff_state* s = ctx->diff;
    if (s == nullptr || ctx->mode == DD_MODE_DIFF_BIN)
        return;
    const bool sync = ctx->mode == DD_MODE_SYNC;
    int64_t v = 0;
    if (sync) {
        v = s->synced.load();
    } else {
        std::lock_guard<std::mutex> lock(s->diff_mu);
        v = static_cast<int64_t>(mem_diff_get_count(s->diff));
    }
    snprintf(out, size, " %s=%lli (%s)", sync ? "sync_bytes" : "diff_count",
             static_cast<long long>(v), str_size_human(static_cast<uint64_t>(v)));
}

void dd_diff_free(dd_ctx* ctx) noexcept {
    dd_diff_state* s = ctx->diff;
    if (s == nullptr)
        return;
    if (s->pool != nullptr)
        thread_ctx_exit(s->pool);
    if (s->chain_ready != 0)
        file_chain_exit(&s->chain);
    mem_diff_free(s->diff);
    os_aligned_free(s->ibuf);
    os_aligned_free(s->obuf);
    os_free(s->in_list);
    os_free(s->out_list);
    delete s;
    ctx->diff = nullptr;
}
