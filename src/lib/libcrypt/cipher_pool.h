// How a cipher handle spreads the parts of a large buffer over threads.
//
// A handle creates one pool when it is opened, queues the parts of each large buffer on
// it and frees it when it is closed, through a table of three calls. The table is the
// handle's only tie to a thread pool. The default (cipher_pool_default) is the task
// framework's thread pool (workers "cipher_thread_pool_<n>"); the inline table runs every
// part at once on the queuing thread, in order, which gives the same bytes as any number
// of workers. Tests and benchmarks hand their own tables to cipher_bs_open2.
#pragma once

#include <cstdint>

using cipher_task_fn = void (*)(void* arg);

struct cipher_pool_ops {
    // Creates a pool of workers threads named "<prefix>_<index>"; nullptr when it cannot.
    void* (*init)(const char* prefix, uint32_t workers);
    // Queues fn(arg) on the pool: 0, or -1 when the task was not queued. A table may run
    // the task before it returns.
    int (*submit)(void* pool, cipher_task_fn fn, void* arg);
    // Stops the workers, lets a running task end first, drops the tasks not yet run and
    // frees the pool.
    void (*exit)(void* pool);
};

// The table handles use unless they are given one: the task framework's thread pool.
const cipher_pool_ops* cipher_pool_default() noexcept;
// Runs each task on the thread that queues it, before the submit call returns.
const cipher_pool_ops* cipher_pool_inline() noexcept;
