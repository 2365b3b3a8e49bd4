// The sector cipher handle: open and close, key set-up, the buffer transforms and the
// split of large buffers over the handle's pool.
//
// Each task record moves through four states: free (no part of a running call), queued
// (filled, handed to the pool), running (claimed by a worker or by the caller) and done.
// Whoever claims a queued part first transforms it, so a part is never done twice or
// left out. Once every part is queued the caller claims, from the last part back, those
// no worker has started and transforms them itself: a busy or slow pool then costs no
// more than the one-thread transform, and the wait covers only parts that workers are
// computing. A task that the pool runs late, after its call returned, finds its record
// done or holding a later call's part, which it may then transform in that call's place;
// its direction is therefore the record's. A job has task records and a wait of its own, so
// that several buffers may be in flight; the buffers' records come first, then each job's.
#include "libcrypt/cipher_bs.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>

#include "libcrypt/crypt_log.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/os/os_cpu.h"
#include "libpal/string/str_vector.h"

// Completion of the current buffer's parts: a count under a lock, signalled at zero.
struct cipher_bs_wait {
    std::mutex mu;
    std::condition_variable cv;
    uint32_t pending = 0;  // parts claimed or queued but not yet done
};

namespace {

// The processors this process may run on, at least 1.
uint32_t online_cpus() {
    return static_cast<uint32_t>(os_cpu_count());
}

void transform(const cipher_bs_ctx* ctx, int64_t offset, uint8_t* data, uint32_t len,
               bool decrypt) {
    // offset is never negative here: the first data unit is floor(offset / 512).
    const uint64_t unit = static_cast<uint64_t>(offset) / XTS_UNIT_SIZE;
    if (decrypt)
        xts_decrypt(data, len, unit, ctx->key, ctx->key, ctx->cipher_id);
    else
        xts_encrypt(data, len, unit, ctx->key, ctx->key, ctx->cipher_id);
}

// Parts from this size on tell the speed of one thread (smaller ones are mostly overhead).
constexpr uint32_t kSpeedPartMin = 64u << 10;

// Keeps the best speed seen: a part that was interrupted only looks slower.
void note_speed(cipher_bs_ctx* ctx, uint32_t len, std::chrono::steady_clock::duration took) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
    if (us <= 0)
        return;
    const auto speed = static_cast<uint32_t>(std::min<int64_t>(len / us, UINT32_MAX));
    uint32_t best = ctx->speed.load(std::memory_order_relaxed);
    while (speed > best &&
           !ctx->speed.compare_exchange_weak(best, speed, std::memory_order_relaxed)) {
    }
}

// Claims a queued part and transforms it; false when someone else had claimed it.
bool run_part(cipher_bs_task* t) {
    uint32_t expect = CIPHER_TASK_QUEUED;
    if (!t->state.compare_exchange_strong(expect, CIPHER_TASK_RUNNING, std::memory_order_acquire,
                                          std::memory_order_relaxed))
        return false;
    if (t->len >= kSpeedPartMin) {
        const auto start = std::chrono::steady_clock::now();
        transform(t->ctx, t->offset, t->data, t->len, t->decrypt != 0);
        note_speed(t->ctx, t->len, std::chrono::steady_clock::now() - start);
    } else {
        transform(t->ctx, t->offset, t->data, t->len, t->decrypt != 0);
    }
    cipher_bs_wait* w = t->wait;  // read before the record may serve a later call
    t->state.store(CIPHER_TASK_DONE, std::memory_order_release);
    std::lock_guard<std::mutex> lock(w->mu);
    if (--w->pending == 0)
        w->cv.notify_all();
    return true;
}

bool wait_parts(cipher_bs_wait* w, uint32_t limit_ms) {
    std::unique_lock<std::mutex> lock(w->mu);
    return w->cv.wait_for(lock, std::chrono::milliseconds(limit_ms),
                          [w] { return w->pending == 0; });
}

void wait_parts(cipher_bs_wait* w) {
    std::unique_lock<std::mutex> lock(w->mu);
    w->cv.wait(lock, [w] { return w->pending == 0; });
}

// The least bytes of a part: the handle's choice, or by the block code in use. With the AES
// instructions a worker's wake-up and the wait for it cost more than the transform of a
// smaller part on the caller's thread.
uint32_t part_min(const cipher_bs_ctx* ctx) {
    if (ctx->part_min != 0)
        return ctx->part_min;
    return xts_cpu_features() != 0 ? CIPHER_BS_PART_MIN_HW : XTS_UNIT_SIZE;
}

// Queues a buffer as w parts on the records tasks, completion counted in wait: every part
// but the last gets floor(D / w) of the D whole data units, the last the rest of the
// buffer. A part the pool refuses is transformed at once.
void queue_parts(cipher_bs_ctx* ctx, cipher_bs_task* tasks, cipher_bs_wait* wait, uint32_t w,
                 int64_t offset, uint8_t* buf, uint32_t len, bool decrypt) {
    const uint32_t per = len / XTS_UNIT_SIZE / w;
    const cipher_task_fn fn = decrypt ? cipher_bs_task_decrypt : cipher_bs_task_encrypt;
    uint32_t parts = 0;
    for (uint32_t i = 0; i < w; ++i) {
        const uint32_t start = i * per * XTS_UNIT_SIZE;
        parts += (i + 1 < w ? per * XTS_UNIT_SIZE : len - start) != 0 ? 1u : 0u;
    }
    {
        std::lock_guard<std::mutex> lock(wait->mu);
        wait->pending = parts;
    }
    for (uint32_t i = 0; i < w; ++i) {
        const uint32_t start = i * per * XTS_UNIT_SIZE;
        const uint32_t part = i + 1 < w ? per * XTS_UNIT_SIZE : len - start;
        cipher_bs_task* t = &tasks[i];
        if (part == 0) {
            // More workers than data units: an empty part changes nothing.
            t->state.store(CIPHER_TASK_DONE, std::memory_order_relaxed);
            continue;
        }
        t->offset = offset + static_cast<int64_t>(start);
        t->data = buf + start;
        t->len = part;
        t->ctx = ctx;
        t->decrypt = decrypt ? 1 : 0;
        t->wait = wait;
        t->state.store(CIPHER_TASK_QUEUED, std::memory_order_release);
        if (ctx->pool_ops->submit(ctx->pool, fn, t) != 0)
            run_part(t);  // not queued: the caller does it
    }
}

// Transforms the parts of w queued ones no worker has started and waits for the rest. 0, or
// -1 when the wait limit passed (the buffer is complete all the same).
int claim_and_wait(cipher_bs_ctx* ctx, cipher_bs_task* tasks, cipher_bs_wait* wait, uint32_t w) {
    // The parts queued last are the ones workers reach last.
    for (uint32_t i = w; i-- > 0;)
        run_part(&tasks[i]);
    if (wait_parts(wait, ctx->wait_ms))
        return 0;
    CRYPT_ERR("thread_pool_wait_idle ret=%d", -2);
    // The buffer goes back to the caller only when it is complete and no worker still
    // writes into it; what is left is being computed.
    wait_parts(wait);
    return -1;
}

// Splits a buffer of more than CIPHER_BS_INLINE_MAX bytes over the pool and waits: W parts,
// one per worker, but with a least size above one data unit no more than the buffer holds
// parts of that size (at least one);
// every part but the last gets floor(D / W) of the D whole data units, the last the rest of
// the buffer. One part is transformed on the caller's thread. 0, or -1 when the wait limit
// passed (the buffer is complete all the same).
int cipher_bs(cipher_bs_ctx* ctx, int64_t offset, uint8_t* buf, uint32_t len, bool decrypt) {
    uint32_t w = ctx->workers;
    if (const uint32_t least = part_min(ctx); least > XTS_UNIT_SIZE)
        w = std::max(1u, std::min(w, len / least));
    if (w == 1) {
        transform(ctx, offset, buf, len, decrypt);
        return 0;
    }
    queue_parts(ctx, ctx->tasks, ctx->wait, w, offset, buf, len, decrypt);
    return claim_and_wait(ctx, ctx->tasks, ctx->wait, w);
}

// The task records and the wait of job number job.
cipher_bs_task* job_tasks(const cipher_bs_ctx* ctx, uint32_t job) {
    return ctx->tasks + static_cast<size_t>(ctx->workers) * (1 + job);
}

cipher_bs_wait* job_wait(const cipher_bs_ctx* ctx, uint32_t job) {
    return ctx->wait + 1 + job;
}

// The refusals of a transform of a non-empty buffer: true when it may run.
bool transform_allowed(const cipher_bs_ctx* ctx, int64_t offset, const void* buf, uint32_t len) {
    // A buffer must lie within the 63-bit offsets a device has.
    return CRYPT_CHECK(buf != nullptr, "buf") && CRYPT_CHECK(offset >= 0, "offset>=0") &&
           CRYPT_CHECK(offset <= INT64_MAX - static_cast<int64_t>(len), "offset+len<=INT64_MAX") &&
           CRYPT_CHECK(ctx->key != nullptr && ctx->key->keyed == 1, "cipher key set");
}

// What every transform does first: refuses what it must, and transforms an empty or small
// buffer at once. 1 when the buffer is still to be transformed (in parts), else the result:
// 0 done, -1 refused.
int transform_small(cipher_bs_ctx* ctx, int64_t offset, void* buf, uint32_t len, bool decrypt) {
    if (len == 0)
        return 0;
    if (!transform_allowed(ctx, offset, buf, len))
        return -1;
    if (len > CIPHER_BS_INLINE_MAX)
        return 1;
    transform(ctx, offset, static_cast<uint8_t*>(buf), len, decrypt);
    return 0;
}

int buffer_transform(cipher_bs_ctx* ctx, int64_t offset, void* buf, uint32_t len, bool decrypt) {
    if (!CRYPT_CHECK(ctx != nullptr, "ctx"))
        return -1;
    const int r = transform_small(ctx, offset, buf, len, decrypt);
    return r != 1 ? r : cipher_bs(ctx, offset, static_cast<uint8_t*>(buf), len, decrypt);
}

}  // namespace

cipher_bs_ctx* cipher_bs_open(const char* name) noexcept {
    return cipher_bs_open2(name, nullptr);
}

cipher_bs_ctx* cipher_bs_open2(const char* name, const cipher_bs_cfg* cfg) noexcept {
    if (name == nullptr || strcmp(name, "aes") != 0)
        return nullptr;
    const uint32_t workers = cfg != nullptr && cfg->workers != 0 ? cfg->workers : online_cpus();
    auto* ctx = static_cast<cipher_bs_ctx*>(os_zalloc(sizeof(cipher_bs_ctx)));
    if (ctx == nullptr)
        return nullptr;
    ctx->cipher_id = CIPHER_ID_AES;
    ctx->workers = workers;
    ctx->pool_ops = cfg != nullptr && cfg->pool != nullptr ? cfg->pool : cipher_pool_default();
    ctx->wait_ms = cfg != nullptr && cfg->wait_ms != 0 ? cfg->wait_ms : CIPHER_BS_WAIT_MS;
    ctx->part_min = cfg != nullptr ? cfg->part_min : 0;
    ctx->key = static_cast<xts_aes_key*>(os_zalloc(sizeof(xts_aes_key)));
    // The buffers' records, then each job's.
    const size_t records = static_cast<size_t>(workers) * (1 + CIPHER_BS_JOBS);
    ctx->tasks = static_cast<cipher_bs_task*>(os_calloc(records, sizeof(cipher_bs_task)));
    void* wait_mem = os_malloc(sizeof(cipher_bs_wait) * (1 + CIPHER_BS_JOBS));
    if (ctx->key == nullptr || ctx->tasks == nullptr || wait_mem == nullptr) {
        os_free(wait_mem);
        cipher_bs_close(ctx);
        return nullptr;
    }
    xts_aes_init(ctx->key);
    for (size_t i = 0; i < records; ++i)
        new (&ctx->tasks[i].state) std::atomic<uint32_t>(CIPHER_TASK_FREE);
    new (&ctx->speed) std::atomic<uint32_t>(0);
    ctx->wait = new (wait_mem) cipher_bs_wait[1 + CIPHER_BS_JOBS]();
    ctx->pool = ctx->pool_ops->init(CIPHER_BS_POOL_NAME, workers);
    if (ctx->pool == nullptr) {
        CRYPT_ERR("thread_pool_init failed\n");
        cipher_bs_close(ctx);
        return nullptr;
    }
    return ctx;
}

int cipher_setkey(cipher_bs_ctx* ctx, const void* key) noexcept {
    if (ctx == nullptr || ctx->cipher_id != CIPHER_ID_AES || ctx->key == nullptr || key == nullptr)
        return -1;
    return xts_aes_setkey(ctx->key, key);
}

int cipher_bs_encrypt(cipher_bs_ctx* ctx, int64_t offset, void* buf, uint32_t len) noexcept {
    return buffer_transform(ctx, offset, buf, len, false);
}

int cipher_bs_decrypt(cipher_bs_ctx* ctx, int64_t offset, void* buf, uint32_t len) noexcept {
    return buffer_transform(ctx, offset, buf, len, true);
}

uint32_t cipher_bs_job_parts(uint32_t len, uint32_t speed, uint32_t budget_us,
                             uint32_t workers) noexcept {
    uint64_t part = CIPHER_BS_PART_MIN_HW;
    if (speed != 0)
        part = std::max<uint64_t>(uint64_t{speed} * budget_us, CIPHER_BS_JOB_PART_MIN);
    const uint64_t parts = (uint64_t{len} + part - 1) / part;
    return static_cast<uint32_t>(std::clamp<uint64_t>(parts, 1, std::max(workers, 1u)));
}

int cipher_bs_start(cipher_bs_ctx* ctx, uint32_t job, int decrypt, int64_t offset, void* buf,
                    uint32_t len, uint32_t budget_us) noexcept {
    if (!CRYPT_CHECK(ctx != nullptr && job < CIPHER_BS_JOBS, "ctx && job<CIPHER_BS_JOBS"))
        return -1;
    ctx->job_parts[job] = 0;
    const int r = transform_small(ctx, offset, buf, len, decrypt != 0);
    if (r != 1)
        return r;
    auto* p = static_cast<uint8_t*>(buf);
    const uint32_t w = cipher_bs_job_parts(len, ctx->speed.load(std::memory_order_relaxed),
                                           budget_us, ctx->workers);
    queue_parts(ctx, job_tasks(ctx, job), job_wait(ctx, job), w, offset, p, len, decrypt != 0);
    ctx->job_parts[job] = w;
    return 0;
}

int cipher_bs_finish(cipher_bs_ctx* ctx, uint32_t job) noexcept {
    if (!CRYPT_CHECK(ctx != nullptr && job < CIPHER_BS_JOBS, "ctx && job<CIPHER_BS_JOBS"))
        return -1;
    const uint32_t w = ctx->job_parts[job];
    ctx->job_parts[job] = 0;
    if (w == 0)
        return 0;
    return claim_and_wait(ctx, job_tasks(ctx, job), job_wait(ctx, job), w);
}

int cipher_bs_close(cipher_bs_ctx* ctx) noexcept {
    if (ctx == nullptr)
        return 0;
    // The workers stop first: a late task may still read its record and the schedules.
    if (ctx->pool != nullptr)
        ctx->pool_ops->exit(ctx->pool);
    ctx->pool = nullptr;
    if (ctx->wait != nullptr) {
        for (uint32_t i = 0; i < 1 + CIPHER_BS_JOBS; ++i)
            ctx->wait[i].~cipher_bs_wait();
        os_free(ctx->wait);
    }
    os_free(ctx->tasks);
    if (ctx->key != nullptr) {
        xts_aes_wipe(ctx->key);
        os_free(ctx->key);
    }
    explicit_bzero(ctx, sizeof *ctx);
    os_free(ctx);
    return 0;
}

str_vector* cipher_bs_list() noexcept {
    str_vector* v = str_vector_new(STR_VECTOR_OWN);
    if (v == nullptr)
        return nullptr;
    if (str_vector_push_back(v, "aes") != 0) {
        str_vector_free(v);
        return nullptr;
    }
    return v;
}

void cipher_bs_task_encrypt(void* task) noexcept {
    run_part(static_cast<cipher_bs_task*>(task));
}

void cipher_bs_task_decrypt(void* task) noexcept {
    run_part(static_cast<cipher_bs_task*>(task));
}
