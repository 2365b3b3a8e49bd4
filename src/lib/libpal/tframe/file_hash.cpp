/*
 * Computes a set of digests over successive ranges of one source, keeping each digest's running
 * state between ranges. Opening checks the parameters and, when the longest range is already
 * known, builds the states, combiners and block store; otherwise the first range does that. Each
 * range call then reads blocks through the shared reader and hands them to consumer threads, a
 * thread pool or the calling thread, and each of these ends in the same feeding function. A range
 * call waits for the hashing to catch up before it returns, so text and digests are read from
 * settled state. A timeout marks the context broken, because blocks may still be in use.
 */
#include "libpal/tframe/file_hash.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "libpal/comm/errp.h"
#include "libpal/comm/pal_log.h"
#include "libpal/comm/verr.h"
#include "libpal/env/os_thread_name.h"
#include "libpal/hash/hash_mode.h"
#include "libpal/memory/mbuf2.h"
#include "libpal/memory/mem_add.h"
#include "libpal/tframe/range_store.h"
#include "libpal/tframe/thread_pool.h"

namespace {

constexpr int kDefaultTimeoutMs = 120000;
constexpr uint32_t kDefaultChunk = 0x200000;

}  // namespace

struct file_hash {
    uint32_t mode = 0;
    errp* e = nullptr;
    uint32_t block_size = 0;
    uint32_t block_count = 0;
    uint32_t max_len = 0;
    std::string ctx_str;
    bool use_thread_pool = false;
    bool one_task = false;
    int timeout = kDefaultTimeoutMs;
    bool broken = false;     // a range timed out: blocks may still be in flight
    uint64_t range_len = 0;  // bytes the last range read (short at the end of the data)

    // Both arrays are indexed by bit position, not by table position. After setup a selected mode
    // has just one of state[b] and comb[b] non-null, and the text and digest getters test which
    // one to pick their functions.
    void* state[HASH_MODE_COUNT] = {};    // plain modes, by bit index
    mem_add* comb[HASH_MODE_COUNT] = {};  // P modes, by bit index
    tframe_range_reader reader;           // the source, its read-ahead and reader threads

    // Sequential path: the range store and the modes each "hash_cal" thread computes.
    range_store store;
    bool queued = false;
    // One bit mask per consumer thread; the consumer index given to the feed function is the index
    // here.
    std::vector<uint32_t> groups;
    std::unique_ptr<unsigned char[]> fallback;  // one block when the store is not had

    // Pool path.
    mbuf2* blocks = nullptr;
    thread_pool* pool = nullptr;
    bool pool_is_callers = false;
    uint64_t cpuset = 0;
    bool has_cpuset = false;
    bool ready = false;  // machinery set up
};

namespace {

// Counts trailing zeros, so 0x8 gives 3. The argument must have a bit set: the builtin is
// undefined for 0.
int bit_index(uint32_t bit) noexcept {
    return __builtin_ctz(bit);
}

// Feeds one block to the modes of bits: plain states in order, then the P combiners
// with the block's record index.
void feed(file_hash* ctx, uint32_t bits, const unsigned char* data, size_t len, uint32_t idx) {
    for (size_t i = 0; i < HASH_MODE_COUNT; i++) {
        const hash_mode_info* m = hash_mode_at(i);
        if ((bits & m->bit) == 0) {
            continue;
        }
        int b = bit_index(m->bit);
        // A plain mode names its own bit as its plain mode and streams the data through one state,
        // so it must see the blocks in order. A P mode hashes the block by itself and files the
        // digest under idx, which is what lets blocks arrive in another order.
        if (m->plain == m->bit) {
            hash_mode_state_update(m->bit, ctx->state[b], data, len);
        } else {
            uint8_t digest[64];
            hash_mode_digest(m->bit, data, len, digest, sizeof(digest));
            mem_add_buf(ctx->comb[b], digest, static_cast<int32_t>(idx));
        }
    }
}

// Loads one mode's saved text into the state or combiner that setup has already allocated. A
// combiner is reset before the saved sum goes in. Any result but 0 means failure.
int restore_mode(file_hash* ctx, const hash_mode_info* m, const char* text) {
    int b = bit_index(m->bit);
    if (m->plain == m->bit) {
        if (hash_mode_state_set(m->bit, ctx->state[b], text) != 0) {
            if (m->bit == HASH_MODE_MD5) {
                PAL_ERR("pl_md5_set_ctx [%s] failed\n", text);
            }
            return -1;
        }
        return 0;
    }
    mem_add_reset(ctx->comb[b]);
    return mem_add_set_sum(ctx->comb[b], text);
}

// Digest states, combiners and the block store; once, when the range length is known.
int file_hash_init_env(file_hash* ctx) {
    // Rounds up so a short last block counts: 2500 bytes in blocks of 1024 give (2500 + 1023) /
    // 1024 = 3. The sum is taken in 64 bits because a max_len near 4 GiB would wrap in 32.
    ctx->block_count = static_cast<uint32_t>(
        (static_cast<uint64_t>(ctx->max_len) + ctx->block_size - 1) / ctx->block_size);
    std::vector<char> line(HASH_MODE_LINE_MAX + 1);
    for (size_t i = 0; i < HASH_MODE_COUNT; i++) {
        const hash_mode_info* m = hash_mode_at(i);
        if ((ctx->mode & m->bit) == 0) {
            continue;
        }
        int b = bit_index(m->bit);
        // A mode without a line in the saved text simply starts fresh here, whereas
        // file_hash_set_ctx fails on a missing line.
        bool saved = !ctx->ctx_str.empty() && file_hash_find_ctx(ctx->ctx_str.c_str(), m->name,
                                                                 line.data(), line.size()) == 0;
        if (m->plain == m->bit) {
            ctx->state[b] = hash_mode_state_new(m->bit);
            // One plain mode switches the pool off for the whole context, P modes included. The
            // choice is final only after the loop, so the store or pool is set up below it.
            ctx->use_thread_pool = false;  // plain digests need the data in order
        } else {
            ctx->comb[b] = mem_add_malloc(static_cast<int32_t>(m->digest_len),
                                          static_cast<int32_t>(ctx->block_count), nullptr);
        }
        // One of the two was just requested for this mode, so both null means that allocation
        // failed.
        if (ctx->state[b] == nullptr && ctx->comb[b] == nullptr) {
            ERRP_SET(ctx->e, VERR_NO_MEMORY, nullptr);
            return -1;
        }
        if (saved && restore_mode(ctx, m, line.data()) != 0) {
            // A digest restarted from nothing would be reported as the data's.
            ERRP_SET(ctx->e, VERR_PARAM, "%s state does not parse", m->name);
            return -1;
        }
    }
    if (!ctx->use_thread_pool) {
        if (!ctx->store.init(ctx->max_len, ctx->block_size)) {
            PAL_ERR("mbuf_init(len=%d) failed\n", static_cast<int>(ctx->max_len));
            // Without room for a whole range, hashing falls back to a single block on the calling
            // thread. queued stays false, which is how file_hash_cal_loop knows, and no consumer
            // threads are started.
            ctx->fallback.reset(new (std::nothrow) unsigned char[ctx->block_size]);
            if (!ctx->fallback) {
                ERRP_SET(ctx->e, VERR_NO_MEMORY, nullptr);
                return -1;
            }
            ctx->ready = true;
            return 0;
        }
        for (size_t i = 0; i < HASH_MODE_COUNT; i++) {
            uint32_t bit = hash_mode_at(i)->bit;
            if ((ctx->mode & bit) == 0) {
                continue;
            }
            // With one_task the first mode opens a group and the others join it: bits 0x1 and 0x4
            // give the single group 0x5. Without it they give two groups, 0x1 and 0x4, and so two
            // threads.
            if (ctx->one_task && !ctx->groups.empty()) {
                ctx->groups[0] |= bit;
            } else {
                ctx->groups.push_back(bit);
            }
        }
        // The groups must be complete before the threads start, as they are read here without a
        // lock. Each bit sits in one group only, so two consumers never update the same state or
        // combiner.
        auto fn = [ctx](size_t c, const unsigned char* data, size_t len, uint32_t idx) {
            feed(ctx, ctx->groups[c], data, len, idx);
        };
        if (!ctx->store.start(ctx->groups.size(), "hash_cal", fn)) {
            ERRP_SET(ctx->e, VERR_NO_MEMORY, "hash_cal thread");
            return -1;
        }
        ctx->queued = true;
    } else {
        // A pool is made only when the caller gave none, so the processor mask has no effect on a
        // caller's pool.
        if (ctx->pool == nullptr) {
            thread_pool_cfg cfg{0, "phash_thread_pool", ctx->has_cpuset ? &ctx->cpuset : nullptr};
            ctx->pool = thread_pool_init(&cfg);
            if (ctx->pool == nullptr) {
                PAL_ERR("thread_pool_init failed\n");
                ERRP_SET(ctx->e, VERR_NO_MEMORY, nullptr);
                return -1;
            }
        }
        ctx->blocks = mbuf2_init(std::max<uint32_t>(ctx->max_len, 3), ctx->block_size);
        if (ctx->blocks == nullptr) {
            PAL_ERR("mbuf_init(len=%d) failed\n", static_cast<int>(ctx->max_len));
            ERRP_SET(ctx->e, VERR_NO_MEMORY, nullptr);
            return -1;
        }
    }
    // Set last, so a setup that failed part way leaves the context refusing ranges and digest
    // reads.
    ctx->ready = true;
    return 0;
}

// Runs one range with blocks kept in order. With the store, the reader fills each block in place
// and committing it wakes the consumers; without it, each block is hashed inside hand.
int file_hash_cal_loop(file_hash* ctx, uint64_t offset, uint32_t len) {
    const bool queued = ctx->queued;
    tframe_blocks b{};
    if (queued) {
        // Resetting needs consumers that have caught up. The wait at the end of the previous range
        // saw to that, or else marked the context broken.
        ctx->store.reset();
        b.area = ctx->store.block(0);
        b.area_len = ctx->store.size();
        b.place = [ctx](uint32_t k) { return ctx->store.block(k); };
        b.hand = [ctx](uint32_t k, const unsigned char*, uint32_t n) { ctx->store.commit(k, n); };
    } else {
        // Every index maps to the same buffer, so a block has to be hashed in hand before the next
        // one is read over it. The area fields stay zero because no range-long store exists.
        b.place = [ctx](uint32_t) { return ctx->fallback.get(); };
        b.hand = [ctx](uint32_t k, const unsigned char* data, uint32_t n) {
            feed(ctx, ctx->mode, data, n, k);
        };
    }
    uint64_t got = 0;
    int rc = ctx->reader.read(offset, len, b, ctx->e, &got);
    ctx->range_len = got;
    // The wait happens even when the read failed, since blocks committed before the failure are
    // still being hashed. A timeout takes precedence over the read's own result.
    if (queued && !ctx->store.wait(ctx->timeout)) {
        ERRP_SET(ctx->e, VERR_TIMEOUT, nullptr);
        ctx->broken = true;
        return -1;
    }
    return rc;
}

// Runs on a pool thread, with the block carrying everything it needs. ctx->mode holds only P modes
// here, because a plain mode would have switched the pool off.
void pool_task(void* arg) {
    auto* blk = static_cast<mbuf2_block*>(arg);
    auto* ctx = static_cast<file_hash*>(blk->owner);
    feed(ctx, ctx->mode, blk->data, blk->len, static_cast<uint32_t>(blk->idx));
}

int wait_pool(file_hash* ctx) {
    if (thread_pool_wait_idle(ctx->pool, ctx->timeout) != 0) {
        ERRP_SET(ctx->e, VERR_TIMEOUT, nullptr);
        // Unfinished tasks still point into the block pool, and the next range would clear and
        // refill those blocks, so the context must not go on.
        ctx->broken = true;
        return -1;
    }
    return 0;
}

int file_hash_cal_thread_pool(file_hash* ctx, uint64_t offset, uint32_t len) {
    // Clearing the blocks below is allowed only with no task left that reads them. The count is
    // taken for the pool as a whole, so on a caller's pool other pending work also makes the range
    // fail.
    if (thread_pool_pending(ctx->pool) != 0) {
        PAL_ERR("thread_pool must empty");
        ERRP_SET(ctx->e, -1, "thread_pool must empty");
        return -1;
    }
    mbuf2_clear(ctx->blocks);
    tframe_blocks b{};
    b.area = ctx->blocks->data;
    b.area_len = size_t{ctx->blocks->max_idx} * ctx->block_size;
    // The index is ignored: blocks come out of the pool in sequence after the clear, and hand
    // relies on that when it looks block k up by index.
    b.place = [ctx](uint32_t) -> unsigned char* {
        mbuf2_block* blk = mbuf2_get_block(ctx->blocks);
        if (blk == nullptr) {
            PAL_ERR("mbuf2_get_block failed\n");
            ERRP_SET(ctx->e, -1, "mbuf2_get_block failed");
            return nullptr;
        }
        return blk->data;
    };
    b.hand = [ctx](uint32_t k, const unsigned char*, uint32_t n) {
        mbuf2_block* blk = &ctx->blocks->blocks[k];  // handed out as block k
        // All fields are filled before the task is queued, because a pool thread may start on it
        // at once.
        blk->len = n;
        blk->idx = k;
        blk->owner = ctx;
        thead_ctx_create(ctx->pool, pool_task, blk);
    };
    uint64_t got = 0;
    int rc = ctx->reader.read(offset, len, b, ctx->e, &got);
    ctx->range_len = got;
    // Waits after a failed read too, so no task of this range outlives the call unless the wait
    // times out.
    if (wait_pool(ctx) != 0) {
        return -1;
    }
    return rc;
}

}  // namespace

file_hash* file_hash_open(const file_hash_param* param, errp* e) noexcept {
    PAL_CHECK_FATAL(param != nullptr, "param!=NULL");
    PAL_CHECK_FATAL(e != nullptr, "errp!=NULL");
    if ((param->mode & ~HASH_MODE_ALL) != 0) {
        PAL_ERR("flag=0x%x\n", param->mode);
        ERRP_SET(e, VERR_NOT_SUPPORTED, nullptr);
        return nullptr;
    }
    // The product is taken in 64 bits to catch ranges beyond 32: blocks of 0x100000 bytes times
    // 4096 make 0x100000000 and are refused, while 4095 of them make 0xFFF00000 and fit. A block
    // count of 0 gives 0 and is accepted, which leaves the sizing to the first range.
    uint64_t max_len = static_cast<uint64_t>(param->block_size) * param->block_count;
    if (param->mode == 0 || param->size_limit < 0 || param->block_size == 0 ||
        max_len > UINT32_MAX) {
        ERRP_SET(e, VERR_PARAM, nullptr);
        return nullptr;
    }
    auto* ctx = new (std::nothrow) file_hash();
    if (ctx == nullptr) {
        ERRP_SET(e, VERR_NO_MEMORY, nullptr);
        return nullptr;
    }
    ctx->mode = param->mode;
    ctx->e = e;
    ctx->timeout = param->timeout > 0 ? param->timeout : kDefaultTimeoutMs;
    ctx->block_size = param->block_size;
    ctx->block_count = param->block_count;
    ctx->max_len = static_cast<uint32_t>(max_len);
    ctx->use_thread_pool = param->use_thread_pool != 0;
    ctx->one_task = param->one_task != 0;
    // The text and the processor mask are copied, since setup may run only at the first range,
    // long after this call. The error record, handle and pool are kept as pointers and must
    // outlive the context.
    if (param->ctx_str != nullptr) {
        ctx->ctx_str = param->ctx_str;
    }
    ctx->pool = param->pool;
    ctx->pool_is_callers = param->pool != nullptr;
    if (param->cpuset != nullptr) {
        ctx->cpuset = *param->cpuset;
        ctx->has_cpuset = true;
    }
    tframe_range_reader::config rc{};
    rc.read = param->read;
    rc.vperror = param->vperror;
    rc.handle = param->handle;
    rc.pread_mt = param->pread_mt;
    rc.threads = param->read_threads;
    rc.thread_name = "hash_read";
    rc.block_size = param->block_size;
    rc.chunk = param->rcache_size != 0 ? param->rcache_size : kDefaultChunk;
    rc.limit = param->size_limit;
    if (!ctx->reader.init(rc)) {
        ERRP_SET(e, VERR_NO_MEMORY, nullptr);
        // A plain delete is enough here, as no state, store or pool has been made yet. After a
        // failed setup file_hash_free is needed to release whatever part was built.
        delete ctx;
        return nullptr;
    }
    if (ctx->max_len != 0 && file_hash_init_env(ctx) != 0) {
        file_hash_free(ctx);
        return nullptr;
    }
    return ctx;
}

// Hashes one range and returns only once its blocks are digested or the wait has timed out. State
// carries over from range to range, so ranges must be given in order.
int file_hash_cal(file_hash* ctx, uint64_t offset, uint32_t len) noexcept {
    if (!PAL_CHECK(ctx != nullptr, "ctx")) {
        return -1;
    }
    const bool first = ctx->max_len == 0;  // the first range sets the room up
    uint32_t room = 0;
    if (tframe_step_begin(ctx->broken, len, ctx->block_size, first ? &room : nullptr, ctx->e) !=
        0) {
        return -1;
    }
    if (first) {
        // max_len is stored before the setup runs, so a failed setup is not tried again: later
        // calls see a nonzero max_len with ready false and return -1.
        ctx->max_len = room;
        if (file_hash_init_env(ctx) != 0) {
            return -1;
        }
    } else if (len > ctx->max_len) {
        PAL_ERR("len=%u > max_len=%u\n", len, ctx->max_len);
        return -1;
    } else if (!ctx->ready) {
        return -1;
    }
    // Block indexes start at 0 in every range, so the previous range's records are emptied first,
    // even if file_hash_get_pstr was never called.
    for (mem_add* c : ctx->comb) {
        if (c != nullptr) {
            mem_add_clear(c);
        }
    }
    ctx->range_len = 0;
    return ctx->use_thread_pool ? file_hash_cal_thread_pool(ctx, offset, len)
                                : file_hash_cal_loop(ctx, offset, len);
}

namespace {

// Callback for joining the state text; the non-null pointer tells whether the mode is plain or
// combined.
int state_text(void* user, uint32_t bit, char* buf, size_t size) {
    auto* ctx = static_cast<file_hash*>(user);
    int b = bit_index(bit);
    if (ctx->state[b] != nullptr) {
        return hash_mode_state_get(bit, ctx->state[b], buf, size);
    }
    if (ctx->comb[b] != nullptr) {
        return mem_add_get_sum(ctx->comb[b], buf, size);
    }
    return -1;
}

int record_text(void* user, uint32_t bit, char* buf, size_t size) {
    auto* ctx = static_cast<file_hash*>(user);
    mem_add* c = ctx->comb[bit_index(bit)];
    return c != nullptr ? mem_add_get_record(c, buf, size) : -1;
}

}  // namespace

int file_hash_get_str(file_hash* ctx, char* out, size_t size) noexcept {
    if (!PAL_CHECK(ctx != nullptr && out != nullptr && size > 0, "out")) {
        return -1;
    }
    // With a block count of 0, nothing exists before the first range; that yields an empty text
    // and success.
    if (!ctx->ready) {
        out[0] = '\0';
        return 0;
    }
    return hash_mode_text_join(ctx->mode, state_text, ctx, out, size);
}

int file_hash_get_digest(file_hash* ctx, uint32_t bits, void* out, size_t size) noexcept {
    if (!PAL_CHECK(ctx != nullptr && out != nullptr, "out") || !ctx->ready) {
        return -1;
    }
    // Walks the mode table, so with several bits given the first match in table order wins and the
    // rest are ignored. To get every digest, call once per bit.
    for (size_t i = 0; i < HASH_MODE_COUNT; i++) {
        const hash_mode_info* m = hash_mode_at(i);
        if ((ctx->mode & bits & m->bit) == 0) {
            continue;
        }
        if (size < m->digest_len) {
            return -1;
        }
        int b = bit_index(m->bit);
        if (ctx->state[b] != nullptr) {
            return hash_mode_state_final(m->bit, ctx->state[b], static_cast<uint8_t*>(out), size);
        }
        return mem_add_get_digest(ctx->comb[b], out, size);
    }
    return -1;
}

int file_hash_get_pstr(file_hash* ctx, char* out, size_t size) noexcept {
    if (!PAL_CHECK(ctx != nullptr, "ctx")) {
        return -1;
    }
    int rc = 0;
    if (out != nullptr && size > 0) {
        out[0] = '\0';
        if (ctx->ready && (ctx->mode & HASH_MODE_P) != 0) {
            rc = hash_mode_text_join(ctx->mode & HASH_MODE_P, record_text, ctx, out, size);
        }
    }
    // The records are dropped on every path, including when the text did not fit, so a second call
    // cannot fetch them again.
    for (mem_add* c : ctx->comb) {
        if (c != nullptr) {
            mem_add_clear(c);
        }
    }
    return rc;
}

int file_hash_set_ctx(file_hash* ctx, const char* text) noexcept {
    if (!PAL_CHECK(ctx != nullptr && text != nullptr, "text") || !ctx->ready) {
        return -1;
    }
    std::vector<char> line(HASH_MODE_LINE_MAX + 1);
    // Modes are restored one by one in table order, so a failure leaves those before it already
    // replaced.
    for (size_t i = 0; i < HASH_MODE_COUNT; i++) {
        const hash_mode_info* m = hash_mode_at(i);
        if ((ctx->mode & m->bit) == 0) {
            continue;
        }
        if (file_hash_find_ctx(text, m->name, line.data(), line.size()) != 0 ||
            restore_mode(ctx, m, line.data()) != 0) {
            return -1;
        }
    }
    return 0;
}

int file_hash_free(file_hash* ctx) noexcept {
    if (ctx == nullptr) {
        return 0;
    }
    // Teardown runs from producer to consumer: the reader stops first, then the pool drains and
    // the consumer threads are joined. Only then are the blocks, states and combiners freed,
    // because the hashing threads use them until they end.
    ctx->reader.stop();
    if (ctx->pool != nullptr) {
        // Tasks of a timed-out range still point into the block pool: let them finish.
        if (ctx->blocks != nullptr) {
            // Has no upper limit: it retries in one-second waits until the pool is idle. Without a
            // block pool no task was ever queued, so there is nothing to wait for.
            while (thread_pool_wait_idle(ctx->pool, 1000) != 0) {
            }
        }
        if (!ctx->pool_is_callers) {
            thread_ctx_exit(ctx->pool);
        }
    }
    ctx->store.stop();
    if (ctx->blocks != nullptr) {
        mbuf2_exit(ctx->blocks);
    }
    for (size_t i = 0; i < HASH_MODE_COUNT; i++) {
        // The arrays are indexed by bit position, so slot i belongs to bit 1 << i. Slots of modes
        // that were not selected are passed as null.
        hash_mode_state_free(1U << i, ctx->state[i]);
        mem_add_free(ctx->comb[i]);
    }
    delete ctx;
    return 0;
}

uint64_t file_hash_range_len(const file_hash* ctx) noexcept {
    return ctx != nullptr ? ctx->range_len : 0;
}
