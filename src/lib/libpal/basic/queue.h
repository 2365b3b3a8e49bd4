// Blocking FIFO queue of pointers: many producers, one consumer, optionally bounded.
//
// Producers append to an input list under the mutex; the consumer owns an output list
// that it refills by taking the whole input list in one step, so a busy consumer pops
// without locking. Elements leave in push order. The element count is atomic and read
// without the lock; it rises only after a node is linked and falls only after it is
// unlinked, so a non-zero count seen by the consumer always has a node behind it.
// A bounded queue counts reserved slots apart: a producer takes its slot with one
// compare-and-swap before it links, so that several producers never pass the bound.
//
// Nodes: by default the queue allocates a two-word node per element; with
// not_alloc_node the element itself is the node and its first pointer-sized word is
// the link (the queue overwrites it).
//
// queue_del() and queue_clear() change the consumer's list under the mutex only, so
// they must not run during a pop; queue_close() only when no other thread uses the
// queue. A null handle or element is a fatal assertion.
#pragma once

#include <atomic>
#include <cstdint>

#include "libpal/env/cond.h"
#include "libpal/env/os_mutex.h"

// Called with (user, element) for every element the queue drops while it owns the node.
using queue_free_fn = void (*)(void* user, void* element);

// Configuration read once by queue_new() (the caller's storage; nullptr = all zero).
struct queue_cfg {
    void* user;               // first argument of free_proc
    int32_t max_size;         // 0: unbounded
    uint8_t not_alloc_node;   // the element is its own node (first word = link)
    queue_free_fn free_proc;  // may be null
};

struct queue {
    queue_free_fn free_proc;
    void* in_head;   // oldest node not yet taken over by the consumer
    void* in_tail;   // newest node; meaningful only while in_head is set
    void* out_head;  // the consumer's own list
    int32_t max_size;
    std::atomic<int32_t> count;     // linked elements, read without the lock
    std::atomic<int32_t> reserved;  // slots taken by producers (linked or about to be)
    os_mutex_t* mutex;              // guards the input list and the hand-over
    pcond* not_empty;               // signalled by every push
    pcond* not_full;                // signalled by every pop
    uint8_t not_alloc_node;
    void* user;
};

queue* queue_new(const queue_cfg* cfg) noexcept;
// 0 queued; -2 full for the whole time-out (ms, -1 no limit); -1 when the wait failed or
// no node could be allocated. On a negative result the element stays the caller's.
int queue_push_wait(queue* hq, void* element, int32_t timeout_ms) noexcept;
int queue_push(queue* hq, void* element) noexcept;  // time-out 0
// The oldest element, or nullptr when the queue stays empty for the time-out.
void* queue_pop_wait(queue* hq, int32_t timeout_ms) noexcept;
void* queue_pop(queue* hq) noexcept;  // time-out 0
int32_t queue_size(queue* hq) noexcept;
bool queue_isfull(queue* hq) noexcept;
bool queue_empty(queue* hq) noexcept;
// Removes the first node holding element (input list first, then the consumer's),
// hands the element to free_proc; 0, or -1 when it is not queued. Only for queues
// that allocate their nodes.
int queue_del(queue* hq, void* element) noexcept;
// Drops every element (free_proc for each when the queue owns the nodes), resets both
// events; 0.
int queue_clear(queue* hq) noexcept;
// queue_clear(), then frees everything; 0.
int queue_close(queue* hq) noexcept;
