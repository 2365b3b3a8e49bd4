/*
 * Runs tasks on a fixed set of threads, each with a queue of its own. thead_ctx_create spreads
 * tasks over the workers in turn, and thread_pool_worker pops, runs and deletes them. Each
 * worker's pending counter covers a task from before its push until it has run or been dropped,
 * and the sum of the counters is what thread_pool_wait_idle waits on. Shutdown clears a worker's
 * run flag, wakes it, joins it and only then empties and closes its queue.
 */
#include "libpal/tframe/thread_pool.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <new>

#include "libpal/basic/queue.h"
#include "libpal/comm/pal_log.h"
#include "libpal/env/os_thread_name.h"
#include "libpal/string/str_safe.h"

namespace {

// Pushed by thread_ctx_exit to wake a worker that sleeps on an empty queue.
thread_task g_stop_task{nullptr, nullptr};

int online_cpus() noexcept {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    // A failed query counts as one processor, so a pool sized from this gets at least one worker.
    return n > 0 ? static_cast<int>(n) : 1;
}

int pending_total(const thread_pool* pool) noexcept {
    int sum = 0;
    for (int i = 0; i < pool->count; i++) {
        sum += pool->workers[i].pending.load(std::memory_order_acquire);
    }
    return sum;
}

void task_done(thread_ctx* ctx) noexcept {
    thread_pool* pool = ctx->pool;
    // fetch_sub returns the old value, so 1 means this worker has just run dry. Only then are the
    // others summed: if another worker still has a task, nobody is woken, and that worker makes
    // the same test when it finishes.
    if (ctx->pending.fetch_sub(1, std::memory_order_acq_rel) == 1 && pending_total(pool) == 0) {
        // Notify under the lock, so that a waiter between its check and its sleep
        // cannot miss the wake-up.
        std::lock_guard<std::mutex> lock(pool->idle_mutex);
        pool->idle.notify_all();
    }
}

void set_affinity(const uint64_t* mask) noexcept {
    if (mask == nullptr) {
        return;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    for (unsigned cpu = 0; cpu < 64; cpu++) {
        // Bit n selects CPU n, so a mask of 0x5 allows CPUs 0 and 2. CPUs from 64 up cannot be
        // chosen, and a null mask leaves the affinity the thread started with.
        if ((*mask >> cpu) & 1U) {
            CPU_SET(cpu, &set);
        }
    }
    if (pthread_setaffinity_np(pthread_self(), sizeof(set), &set) != 0) {
        PAL_DBG("set affinity mask=%#llx failed\n", static_cast<unsigned long long>(*mask));
    }
}

void thread_pool_worker(thread_ctx* ctx, const uint64_t* cpuset) noexcept {
    // Linux limits a thread name to 16 bytes with its terminator and rejects longer ones, so a
    // shortened copy is used there.
    char short_name[16];
    str_safecopy_trunc(short_name, sizeof(short_name), ctx->name);
    pthread_setname_np(pthread_self(), short_name);
    os_thread_name_set(ctx->name);
    set_affinity(cpuset);
    PAL_VERB("==>\n");
    while (ctx->run.load(std::memory_order_acquire) != 0) {
        auto* task = static_cast<thread_task*>(queue_pop_wait(ctx->q, -1));
        if (task == nullptr || task == &g_stop_task) {
            continue;  // the run flag decides
        }
        if (ctx->run.load(std::memory_order_acquire) == 0) {
            // Stopping: the task stays unrun; thread_ctx_exit's drain cannot see it
            // any more, so it is dropped here.
            delete task;
            task_done(ctx);
            break;
        }
        if (task->func != nullptr) {
            task->func(task->arg);
        }
        delete task;
        // Counted down only after the function has returned, so an idle pool has no task still
        // running. The task object is deleted here, but arg stays the business of whoever
        // submitted it.
        task_done(ctx);
    }
    PAL_VERB("<==\n");
    os_thread_name_del();
}

void stop_worker(thread_ctx* ctx) noexcept {
    PAL_VERB("[%s]\n", ctx->name);
    // The flag has to be cleared before the wake-up is pushed, or the worker could pop the stop
    // task, still see the flag set and go back to sleep.
    ctx->run.store(0, std::memory_order_release);
    if (ctx->thread != nullptr) {
        // Wake a sleeping worker; when the push fails the worker is busy or already
        // has tasks, and it sees the cleared flag after its current pop.
        (void)queue_push(ctx->q, &g_stop_task);
        ctx->thread->join();
        delete ctx->thread;
        ctx->thread = nullptr;
    }
    if (ctx->q != nullptr) {
        // After the join no worker pops from this queue any more. The stop task may still be in it
        // if the worker left on the flag alone, and as a static object it must not be deleted.
        while (void* p = queue_pop(ctx->q)) {
            if (p != &g_stop_task) {
                delete static_cast<thread_task*>(p);
                ctx->pending.fetch_sub(1, std::memory_order_acq_rel);
            }
        }
        queue_close(ctx->q);
        ctx->q = nullptr;
    }
}

void free_pool(thread_pool* pool) noexcept {
    for (int i = 0; i < pool->count; i++) {
        // Copes with a half-built pool: the last worker counted may lack a thread or a queue, and
        // stop_worker skips whichever is null.
        stop_worker(&pool->workers[i]);
    }
    delete[] pool->workers;
    delete pool;
}

}  // namespace

thread_pool* thread_pool_init(thread_pool_cfg* cfg) noexcept {
    if (!PAL_CHECK(cfg != nullptr && cfg->count >= 0, "cfg")) {
        return nullptr;
    }
    auto* pool = new (std::nothrow) thread_pool();
    if (pool == nullptr) {
        return nullptr;
    }
    if (cfg->count == 0) {
        // The chosen number is written back, so the caller finds the real worker count in cfg.
        cfg->count = online_cpus();
    }
    pool->workers = new (std::nothrow) thread_ctx[static_cast<size_t>(cfg->count)]();
    if (pool->workers == nullptr) {
        PAL_ERR("malloc workq failed!\n");
        delete pool;
        return nullptr;
    }
    pool->submit = 0;
    const char* prefix = cfg->name != nullptr ? cfg->name : "";
    for (int i = 0; i < cfg->count; i++) {
        thread_ctx* ctx = &pool->workers[i];
        pool->count = i + 1;  // what free_pool must stop if this worker fails
        snprintf(ctx->name, sizeof(ctx->name), "%s_%d", prefix, i);
        ctx->pool = pool;
        ctx->q = queue_new(nullptr);
        if (ctx->q == nullptr) {
            PAL_ERR("queue for [%s] failed\n", ctx->name);
            free_pool(pool);
            return nullptr;
        }
        // Must be set before the thread starts, because a worker that finds it at zero leaves its
        // loop at once.
        ctx->run.store(1, std::memory_order_release);
        try {
            ctx->thread = new std::thread(thread_pool_worker, ctx, cfg->cpuset);
        } catch (...) {
            ctx->thread = nullptr;
        }
        if (ctx->thread == nullptr) {
            PAL_ERR("thread [%s] failed\n", ctx->name);
            free_pool(pool);
            return nullptr;
        }
    }
    pool->count = cfg->count;
    return pool;
}

int thead_ctx_create(thread_pool* pool, void (*func)(void*), void* arg) noexcept {
    if (!PAL_CHECK(pool != nullptr && pool->count > 0, "pool")) {
        return -1;
    }
    pool->submit++;
    // The counter is raised before use, so with 4 workers the first tasks go to workers 1, 2, 3
    // and 0. The choice ignores load, and a task can wait behind a long one while other workers
    // are idle.
    thread_ctx* ctx = &pool->workers[pool->submit % pool->count];
    auto* task = new (std::nothrow) thread_task{func, arg};
    if (task == nullptr) {
        return -1;
    }
    // Counted before the push, so that the task's own completion never sees a total
    // without it.
    ctx->pending.fetch_add(1, std::memory_order_acq_rel);
    if (queue_push(ctx->q, task) != 0) {
        PAL_ERR("Failed to push task to queue");
        delete task;
        // Takes back the count made before the push, and wakes a waiter that may have seen the
        // pool as busy because of it.
        task_done(ctx);
        return -1;
    }
    return 0;
}

int thread_pool_wait_idle(thread_pool* pool, int timeout_ms) noexcept {
    if (!PAL_CHECK(pool != nullptr, "pool")) {
        return -1;
    }
    std::unique_lock<std::mutex> lock(pool->idle_mutex);
    bool idle =
        pool->idle.wait_for(lock, std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms),
                            [pool] { return pending_total(pool) == 0; });
    return idle ? 0 : -2;
}

int thread_pool_pending(thread_pool* pool) noexcept {
    return pool != nullptr ? pending_total(pool) : 0;
}

int thread_ctx_exit(thread_pool* pool) noexcept {
    if (pool == nullptr) {
        return 0;
    }
    // Tasks still queued are deleted without being run, while one already running is finished
    // first. Wait for idle beforehand if all of them must run, and do not use the pool afterwards.
    free_pool(pool);
    return 0;
}
