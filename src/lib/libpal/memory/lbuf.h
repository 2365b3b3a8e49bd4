// Linked slab buffer: an owner of many small heap items.
//
// Every item is one heap block: a hidden header (a list node and the payload size)
// followed by the payload the caller sees. The header links the item into the buffer's
// list in allocation order, so the buffer can count its items, walk them, run a
// constructor and a destructor on each and free them all at once. A buffer has a fixed
// item size for the "slab" forms and also serves items of any size.
//
// Payloads are aligned to alignof(std::max_align_t); the payload size (32 bits) lies
// in the word right before the payload.
//
// Threads: allocation and freeing may come from several threads (a mutex guards the
// list and the count; the callbacks run outside it). lbuf_lock() lets one thread hold
// the buffer while it walks it and frees items without the mutex. Iteration,
// lbuf_count() and lbuf_free_all() take no lock; an iterating thread may run while
// others allocate, since an item is linked completely before it becomes reachable.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "liblog/log2_attr.h"
#include "libpal/basic/list.h"
#include "libpal/env/os_mutex.h"

// Constructor / destructor of an item: (payload, user).
using lbuf_item_fn = void (*)(void* item, void* user);

// Configuration read by lbuf_init() (the caller's storage).
struct lbuf_cfg {
    const char* name;        // copied, may be null
    lbuf_item_fn init_proc;  // on every new item before it is linked, or null
    lbuf_item_fn free_proc;  // on every item before it is freed, or null
    void* user;              // handed to both callbacks
    uint32_t item_size;      // size of the slab items; 0 when only explicit sizes are used
};

struct lbuf {
    list_head items;  // in allocation order
    char* name;
    void* user;
    uint32_t item_size;
    lbuf_item_fn init_proc;
    lbuf_item_fn free_proc;
    std::atomic<uint64_t> count;  // live items; read without the lock
    os_mutex_t* mutex;            // guards the list and the count
    std::atomic<int32_t> held;    // 1 while a caller holds the buffer (lbuf_lock)
};

// Iterator in the caller's storage.
struct lbuf_iter {
    list_node* next;  // next node to visit
    list_head* head;  // the end mark
};

lbuf* lbuf_init(const lbuf_cfg* cfg) noexcept;
void lbuf_exit(lbuf* b) noexcept;
// The same; the flag is accepted for callers that pass one and has no effect.
void lbuf_exit(lbuf* b, int flag) noexcept;

// Items of item_size bytes (item_size 0 is a failed assertion and nullptr).
void* lbuf_slab_malloc(lbuf* b) noexcept;
void* lbuf_slab_malloc0(lbuf* b) noexcept;
// Items of an explicit size; the "0" form is zeroed. nullptr when memory runs out.
void* lbuf_slab_malloc_imp(lbuf* b, size_t size) noexcept;
void* lbuf_slab_malloc0_imp(lbuf* b, size_t size) noexcept;

char* lbuf_strdup(lbuf* b, const char* text) noexcept;
char* lbuf_strndup(lbuf* b, const char* text, size_t max) noexcept;
char* lbuf_printf(lbuf* b, const char* fmt, ...) noexcept LOG2_PRINTF_FMT(2, 3);
char* lbuf_vprintf(lbuf* b, const char* fmt, va_list args) noexcept LOG2_PRINTF_FMT(2, 0);

// Grows an item: nullptr item allocates; a larger size moves the payload to a new item
// (the old one is freed through lbuf_slab_free) or gives nullptr leaving the old item
// as it was; a size the item already holds returns it unchanged; size 0 frees it and
// gives nullptr.
void* lbuf_realloc(lbuf* b, void* item, size_t size) noexcept;

// Runs free_proc, unlinks and frees the item; nullptr does nothing.
void lbuf_slab_free(lbuf* b, void* item) noexcept;
// Runs free_proc on every item in list order and frees them all. Takes no lock.
void lbuf_free_all(lbuf* b) noexcept;

uint64_t lbuf_count(const lbuf* b) noexcept;
// 1 when some item's payload starts at addr, else 0.
int lbuf_contains(lbuf* b, const void* addr) noexcept;
// The payload size of an item.
uint32_t lbuf_item_size(const void* item) noexcept;

// Holding: locks the mutex and sets the held flag (returns 1); while held, freeing
// skips the mutex, so only the holder may free, and the holder must not allocate.
int lbuf_lock(lbuf* b) noexcept;
void lbuf_unlock(lbuf* b) noexcept;

void lbuf_iter_init(lbuf* b, lbuf_iter* it) noexcept;
// The next item's payload, or nullptr at the end. The item just returned may be freed
// before the next call; items allocated during a walk appear at its end.
void* lbuf_iter_next(lbuf_iter* it) noexcept;
