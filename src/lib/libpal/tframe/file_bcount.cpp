/*
 * Counts how often each of the 256 byte values occurs in ranges of a source and turns the totals
 * into hex text, percentages or a printable table. A context is opened, fed range by range and
 * freed; its counts add up over the ranges and can start from the text an earlier context wrote.
 * The reader places each range into blocks, which are counted by pool tasks, by the thread of a
 * block store, or inline when that store cannot be set up. Each range waits for its counting to
 * end, so the totals are complete between successful calls.
 */
#include "libpal/tframe/file_bcount.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "libpal/comm/errp.h"
#include "libpal/comm/pal_log.h"
#include "libpal/comm/verr.h"
#include "libpal/memory/mbuf2.h"
#include "libpal/os/os_file.h"
#include "libpal/string/sbuf.h"
#include "libpal/tframe/range_store.h"
#include "libpal/tframe/thread_pool.h"

namespace {

// 2 MiB, taken when the caller passes a block size of 0.
constexpr uint32_t kDefaultBlock = 0x200000;
// Two minutes, the longest wait for the counting of one range; running past it marks the context
// broken.
constexpr int kPoolWaitMs = 120000;
constexpr size_t kValues = 256;

// Adds the byte values of data to counts, 32 bytes per step. Four tables of partial
// counts let runs of one byte value (zeros, above all) proceed without each increment
// waiting for the one before.
void count_block(uint64_t* counts, const unsigned char* data, size_t len) {
    uint32_t part[4][256] = {};
    size_t i = 0;
    // For 70 bytes stop is 64, the end of the last whole group of 32, and the final loop counts
    // the other 6 one by one. A pass covers at most 2^30 bytes and each table takes a quarter of
    // them, so a partial counter reaches 2^28 at most.
    while (i + 32 <= len) {
        // 32-bit partial counts: flushed long before they could wrap.
        size_t stop = std::min(len - (len - i) % 32, i + (size_t{1} << 30));
        for (; i < stop; i += 32) {
            for (size_t j = 0; j < 32; j += 4) {
                part[0][data[i + j]]++;
                part[1][data[i + j + 1]]++;
                part[2][data[i + j + 2]]++;
                part[3][data[i + j + 3]]++;
            }
        }
        for (size_t v = 0; v < 256; v++) {
            // The first operand is widened so that the whole sum is done in 64 bits. The tables go
            // back to zero because a longer block runs the outer loop again.
            counts[v] += uint64_t{part[0][v]} + part[1][v] + part[2][v] + part[3][v];
            part[0][v] = part[1][v] = part[2][v] = part[3][v] = 0;
        }
    }
    for (; i < len; i++) {
        counts[data[i]]++;
    }
}

// Exactly 256 comma-separated hex values: true with them in out.
bool parse_counters(const char* text, uint64_t* out) {
    // On failure out may already hold the values parsed so far, so a caller must not use it then.
    if (text == nullptr) {
        return false;
    }
    const char* p = text;
    for (size_t i = 0; i < kValues; i++) {
        const char* start = p;
        while (isxdigit(static_cast<unsigned char>(*p))) {
            p++;
        }
        size_t n = static_cast<size_t>(p - start);
        // Sixteen hex digits fill 64 bits exactly, so strtoull cannot overflow. An empty field
        // fails, and so does a 0x prefix, because the x is not the expected comma.
        if (n == 0 || n > 16) {
            return false;
        }
        char digits[17];
        memcpy(digits, start, n);
        digits[n] = '\0';
        out[i] = strtoull(digits, nullptr, 16);
        if (i + 1 < kValues) {
            if (*p != ',') {
                return false;
            }
            p++;
        }
    }
    // A trailing comma or a 257th value ends up here and is refused.
    return *p == '\0';
}

}  // namespace

struct file_bcount {
    tframe_range_reader reader;  // the source and its reader threads
    // Borrowed from the caller of file_bcount_open and used by every later range, so it must
    // outlive the context.
    errp* e = nullptr;
    bool use_thread_pool = false;
    uint32_t block_size = kDefaultBlock;
    // Running totals over all ranges, never reset after opening.
    uint64_t counts[kValues] = {};
    std::mutex lock;  // pool path: the tasks merge their counts under it
    // Set by the first range, and only on the pool path; file_bcount_cal tests it for null before
    // clearing it.
    mbuf2* blocks = nullptr;
    thread_pool* pool = nullptr;
    range_store store;
    // True when the store's thread does the counting; false on the pool path and on the inline
    // path.
    bool queued = false;
    std::unique_ptr<unsigned char[]> fallback;
    bool ready = false;
    // Set when a wait timed out: workers may still be reading the blocks and changing counts, so
    // neither can be reused.
    bool broken = false;
    uint64_t range_len = 0;  // bytes the last range read (short at the end of the data)
};

namespace {

void pool_task(void* arg) {
    auto* blk = static_cast<mbuf2_block*>(arg);
    auto* ctx = static_cast<file_bcount*>(blk->owner);
    // The block is counted into a private table first, so the lock is held for 256 additions only
    // and the tasks count in parallel.
    uint64_t local[kValues] = {};
    count_block(local, blk->data, blk->len);
    std::lock_guard<std::mutex> guard(ctx->lock);
    for (size_t i = 0; i < kValues; i++) {
        ctx->counts[i] += local[i];
    }
}

// The block store, sized by the first range (size: its length in whole blocks).
int setup(file_bcount* ctx, uint32_t size) {
    if (ctx->use_thread_pool) {
        // At least 3 blocks, even when the first range needs fewer.
        ctx->blocks = mbuf2_init(std::max<uint32_t>(size, 3), ctx->block_size);
        if (ctx->blocks == nullptr) {
            ERRP_SET(ctx->e, VERR_NO_MEMORY, nullptr);
            return -1;
        }
    } else if (ctx->store.init(size, ctx->block_size)) {
        // This adds to counts without taking the lock, which relies on the store being started
        // with a single thread; raising that number would need a merge like the one in pool_task.
        auto fn = [ctx](size_t, const unsigned char* data, size_t n, uint32_t) {
            count_block(ctx->counts, data, n);
        };
        if (!ctx->store.start(1, "bcount_cal", fn)) {
            ERRP_SET(ctx->e, VERR_NO_MEMORY, "bcount_cal thread");
            return -1;
        }
        ctx->queued = true;
    } else {
        // Without the store a single block buffer serves all blocks, and the feeding code counts
        // each one as it is handed over.
        PAL_ERR("mbuf_init(bs=%d) failed\n", static_cast<int>(size));
        ctx->fallback.reset(new (std::nothrow) unsigned char[ctx->block_size]);
        if (!ctx->fallback) {
            ERRP_SET(ctx->e, VERR_NO_MEMORY, nullptr);
            return -1;
        }
    }
    ctx->ready = true;
    return 0;
}

}  // namespace

file_bcount* file_bcount_open(const file_bcount_param* param, errp* e) noexcept {
    PAL_CHECK_FATAL(param != nullptr, "param!=NULL");
    PAL_CHECK_FATAL(e != nullptr, "errp!=NULL");
    auto* ctx = new (std::nothrow) file_bcount();
    if (ctx == nullptr) {
        ERRP_SET(e, VERR_NO_MEMORY, nullptr);
        return nullptr;
    }
    ctx->e = e;
    // The effective size is kept in the context because file_bcount_file steps through its file by
    // it.
    ctx->block_size = param->block_size != 0 ? param->block_size : kDefaultBlock;
    tframe_range_reader::config rc{};
    rc.read = param->read;
    rc.vperror = param->vperror;
    rc.handle = param->handle;
    rc.pread_mt = param->pread_mt;
    rc.threads = param->read_threads;
    rc.thread_name = "bcount_read";
    rc.block_size = ctx->block_size;
    if (!ctx->reader.init(rc)) {
        ERRP_SET(e, VERR_NO_MEMORY, nullptr);
        delete ctx;
        return nullptr;
    }
    ctx->use_thread_pool = param->use_thread_pool != 0;
    if (ctx->use_thread_pool) {
        thread_pool_cfg cfg{0, "bcount_thread_pool", param->cpuset};
        ctx->pool = thread_pool_init(&cfg);
        if (ctx->pool == nullptr) {
            PAL_ERR("thread_pool_init failed\n");
            delete ctx;
            return nullptr;
        }
    }
    // Missing or malformed text is no error: counting starts from zero. The whole table is
    // cleared, since a failed parse may have filled part of it.
    if (!parse_counters(param->ctx_str, ctx->counts)) {
        std::fill(std::begin(ctx->counts), std::end(ctx->counts), 0);
    }
    return ctx;
}

int file_bcount_cal(file_bcount* ctx, uint64_t offset, uint32_t len) noexcept {
    if (!PAL_CHECK(ctx != nullptr, "ctx")) {
        return -1;
    }
    // The number of blocks is asked for only until setup has succeeded. The first range thus fixes
    // the capacity, and a later block beyond it makes place return null.
    uint32_t room = 0;
    if (tframe_step_begin(ctx->broken, len, ctx->block_size, ctx->ready ? nullptr : &room,
                          ctx->e) != 0 ||
        (!ctx->ready && setup(ctx, room) != 0)) {
        return -1;
    }
    // Reusing the blocks is possible because the previous call returned only after its counting
    // had ended, or else marked the context broken.
    if (ctx->blocks != nullptr) {
        mbuf2_clear(ctx->blocks);
    }
    if (ctx->queued) {
        ctx->store.reset();
    }
    ctx->range_len = 0;
    tframe_blocks b{};
    if (ctx->use_thread_pool) {
        b.area = ctx->blocks->data;
        b.area_len = size_t{ctx->blocks->max_idx} * ctx->block_size;
        b.place = [ctx](uint32_t k) -> unsigned char* {
            // mbuf2_get_block takes no index, so blocks must be placed in the order 0, 1, 2 and so
            // on; hand later finds the same block by its index k.
            mbuf2_block* blk = k < ctx->blocks->max_idx ? mbuf2_get_block(ctx->blocks) : nullptr;
            if (blk == nullptr) {
                PAL_ERR("alloc_wait_wctx failed\n");
                return nullptr;
            }
            return blk->data;
        };
        b.hand = [ctx](uint32_t k, const unsigned char*, uint32_t n) {
            mbuf2_block* blk = &ctx->blocks->blocks[k];  // handed out as block k
            // Length and owner must be set before the task is queued, as pool_task reads both.
            blk->len = n;
            blk->owner = ctx;
            thead_ctx_create(ctx->pool, pool_task, blk);
        };
    } else if (ctx->queued) {
        b.area = ctx->store.block(0);
        b.area_len = ctx->store.size();
        b.place = [ctx](uint32_t k) -> unsigned char* {
            if (k >= ctx->store.blocks()) {
                PAL_ERR("alloc_wait_wctx failed\n");
                return nullptr;
            }
            return ctx->store.block(k);
        };
        b.hand = [ctx](uint32_t k, const unsigned char*, uint32_t n) { ctx->store.commit(k, n); };
    } else {
        // Every block lands in the same buffer, so each must be counted in hand before the next
        // one is placed.
        b.place = [ctx](uint32_t) { return ctx->fallback.get(); };
        b.hand = [ctx](uint32_t, const unsigned char* data, uint32_t n) {
            count_block(ctx->counts, data, n);
        };
    }
    uint64_t got = 0;
    // A failed read does not return at once: blocks handed over before the failure are still being
    // counted, so the wait below must run first. Their bytes stay in the totals.
    int rc = ctx->reader.read(offset, len, b, ctx->e, &got);
    ctx->range_len = got;
    bool finished = true;
    if (ctx->use_thread_pool) {
        finished = thread_pool_wait_idle(ctx->pool, kPoolWaitMs) == 0;
        if (!finished) {
            PAL_ERR("thread_pool_wait_idle timeout !!!");
        }
    } else if (ctx->queued) {
        finished = ctx->store.wait(kPoolWaitMs);
    }
    if (!finished) {
        // A timeout takes precedence over the result of the read.
        ERRP_SET(ctx->e, VERR_TIMEOUT, nullptr);
        ctx->broken = true;
        return -1;
    }
    return rc;
}

// Writes the form parse_counters accepts, so the text can seed another context. A table of zeros
// takes 512 bytes with the terminator; 4352 bytes suffice for any counts.
int file_bcount_get_str(file_bcount* ctx, char* out, size_t size) noexcept {
    if (!PAL_CHECK(ctx != nullptr && out != nullptr && size > 0, "out")) {
        return -1;
    }
    size_t used = 0;
    for (size_t i = 0; i < kValues; i++) {
        int n = snprintf(out + used, size - used, i + 1 < kValues ? "%llx," : "%llx",
                         static_cast<unsigned long long>(ctx->counts[i]));
        // snprintf returns the length without the terminator, so a result equal to the room left
        // already means a cut text. out is emptied then, so that no partial list is taken for a
        // full one.
        if (n < 0 || static_cast<size_t>(n) >= size - used) {
            PAL_ERR("counter text needs more than %zu bytes\n", size);
            out[0] = '\0';
            return -1;
        }
        used += static_cast<size_t>(n);
    }
    return 0;
}

namespace {

double percent(uint64_t count, uint64_t total) {
    return total == 0 ? 0.0 : static_cast<double>(count) / static_cast<double>(total) * 100.0;
}

void fill_stat(const uint64_t* counts, uint64_t total, file_bcount_stat* stat) {
    // Starting min at the top and max at the bottom of the range lets the first percentage replace
    // both. With 6 zero bytes and 4 of 0x41, max is 60, max_non_zero 40 and min 0.
    stat->min = 100.0;
    stat->max = 0.0;
    stat->max_non_zero = 0.0;
    for (size_t i = 0; i < kValues; i++) {
        double p = percent(counts[i], total);
        stat->pct[i] = p;
        stat->min = std::min(stat->min, p);
        stat->max = std::max(stat->max, p);
        if (i > 0) {
            stat->max_non_zero = std::max(stat->max_non_zero, p);
        }
    }
}

}  // namespace

char* file_bcount_report(const char* text) noexcept {
    uint64_t counts[kValues];
    if (!parse_counters(text, counts)) {
        return nullptr;
    }
    uint64_t total = 0;
    for (uint64_t c : counts) {
        total += c;
    }
    sbuf* sb = sbuf_new();
    if (sb == nullptr) {
        return nullptr;
    }
    int rc = sbuf_printf(sb, "Hex\tDec\tChr\tNo\t%%\n");
    for (unsigned v = 0; v < kValues && rc >= 0; v++) {
        // Only printable ASCII is shown as itself; a dot replaces the rest, so a tab or newline
        // cannot break the columns.
        int ch = v >= 32 && v <= 126 ? static_cast<int>(v) : '.';
        rc = sbuf_printf(sb, "%02X\t%d\t%c\t%llu\t%0.2f%%\n", v, static_cast<int>(v), ch,
                         static_cast<unsigned long long>(counts[v]), percent(counts[v], total));
    }
    if (rc < 0) {
        sbuf_free(sb);
        return nullptr;
    }
    return sbuf_detach_str(sb);
}

int file_bcount_stat_str(const char* text, file_bcount_stat* stat) noexcept {
    uint64_t counts[kValues];
    if (stat == nullptr || !parse_counters(text, counts)) {
        return -1;
    }
    // The text carries no separate size, so the percentages are relative to the sum of its counts.
    uint64_t total = 0;
    for (uint64_t c : counts) {
        total += c;
    }
    fill_stat(counts, total, stat);
    return 0;
}

// counts receives the 256 totals and, at index 256, the file size. Both counts and stat are
// written only on success.
int file_bcount_file(const char* path, uint32_t block_size, uint64_t counts[257],
                     file_bcount_stat* stat) noexcept {
    if (!PAL_CHECK(path != nullptr && counts != nullptr && stat != nullptr, "path")) {
        return -1;
    }
    os_file* f = os_file_open_posix(path, O_RDONLY, 0);
    if (f == nullptr) {
        return -1;
    }
    int64_t size = os_file_size(f);
    errp e{};
    file_bcount_param param{};
    param.handle = f;
    param.block_size = block_size;
    file_bcount* ctx = size >= 0 ? file_bcount_open(&param, &e) : nullptr;
    int rc = ctx != nullptr ? 0 : -1;
    uint32_t step = ctx != nullptr ? ctx->block_size : 0;
    // Each range is one block at most: a 5 MiB file with 2 MiB blocks is read as 2, 2 and 1 MiB.
    // An empty file skips the loop and succeeds with all percentages 0.
    for (int64_t off = 0; rc == 0 && off < size; off += step) {
        auto len = static_cast<uint32_t>(std::min<int64_t>(step, size - off));
        rc = file_bcount_cal(ctx, static_cast<uint64_t>(off), len);
    }
    if (rc == 0) {
        std::copy(std::begin(ctx->counts), std::end(ctx->counts), counts);
        counts[256] = static_cast<uint64_t>(size);
        fill_stat(ctx->counts, static_cast<uint64_t>(size), stat);
    }
    // The context goes before the file and the local errp, since it holds pointers to both.
    file_bcount_free(ctx);
    os_file_close(f);
    return rc;
}

int file_bcount_free(file_bcount* ctx) noexcept {
    if (ctx == nullptr) {
        return 0;
    }
    // The order matters: the reader stops filling blocks first, then the pool ends before the
    // blocks its tasks read are released, and the store stops before the counts its callback
    // writes to are deleted.
    ctx->reader.stop();
    if (ctx->pool != nullptr) {
        thread_ctx_exit(ctx->pool);  // joins: a running task finishes first
    }
    if (ctx->blocks != nullptr) {
        mbuf2_exit(ctx->blocks);
    }
    ctx->store.stop();
    delete ctx;
    return 0;
}

uint64_t file_bcount_range_len(const file_bcount* ctx) noexcept {
    return ctx != nullptr ? ctx->range_len : 0;
}
