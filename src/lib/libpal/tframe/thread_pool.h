// Thread pool: a fixed set of named workers, each with its own task queue.
//
// One thread submits to a pool and waits on it. Tasks go out to the workers in turn
// (the first after creation to worker 1, or worker 0 in a one-worker pool); tasks of one
// worker run in the order submitted, tasks of different workers in parallel. A task must
// lock whatever results it shares with other tasks.
//
// Idle detection and shutdown wait on condition variables, not on polling: a worker
// sleeps on its queue until a task or the stop arrives, and the submitter's idle wait is
// woken by the task that brings the pending total to zero. Workers are never cancelled:
// thread_ctx_exit clears their run flags, wakes them and joins them, so a task that is
// running finishes first; the tasks not yet run are freed unrun.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

struct queue;
struct thread_pool;

// Filled by the creator. A count of 0 means one worker per online processor; the pool
// writes the count it used back here. cpuset points at an 8-byte processor mask (bit n =
// processor n) given to every worker, or is null.
struct thread_pool_cfg {
    int count;
    const char* name;
    const uint64_t* cpuset;
};

struct thread_task {
    void (*func)(void* arg);
    void* arg;
};

struct thread_ctx {
    std::atomic<int> run;
    std::thread* thread;
    queue* q;
    std::atomic<int> pending;  // queued or running tasks of this worker
    char name[256];            // "<prefix>_<index>"
    thread_pool* pool;
};

struct thread_pool {
    int count;
    int submit;  // plain: one submitting thread
    thread_ctx* workers;
    std::mutex idle_mutex;
    std::condition_variable idle;  // notified when the pending total reaches 0
};

// The pool with its workers started, or nullptr (nothing is left running then).
thread_pool* thread_pool_init(thread_pool_cfg* cfg) noexcept;
// Queues func(arg) on the next worker in turn: 0, or -1 when it could not be queued.
int thead_ctx_create(thread_pool* pool, void (*func)(void*), void* arg) noexcept;
// 0 once no queued task is left unfinished; -2 when timeout_ms passed first (the tasks
// go on and the pool stays usable).
int thread_pool_wait_idle(thread_pool* pool, int timeout_ms) noexcept;
// Queued and running tasks of all workers (0: idle).
int thread_pool_pending(thread_pool* pool) noexcept;
// Stops and joins every worker (a running task finishes first), frees the tasks not yet
// run and the pool; 0.
int thread_ctx_exit(thread_pool* pool) noexcept;
