// Blocking FIFO queue: node handling, the bounded waits, the consumer's hand-over,
// deletion and clearing.
#include "libpal/basic/queue.h"

#include <cstring>
#include <new>

#include "libpal/comm/pal_log.h"
#include "libpal/memory/os_malloc.h"

namespace {

// A node the queue allocates: the link word first, like an element that is its own
// node, so that both kinds are walked the same way.
struct qnode {
    void* next;
    void* element;
};

// The link word is read and written bytewise: with not_alloc_node it lies in the
// caller's record, whose type the queue does not know.
inline void* next_of(const void* node) {
    void* n;
    memcpy(&n, node, sizeof n);
    return n;
}

inline void set_next(void* node, void* next) {
    memcpy(node, &next, sizeof next);
}

inline void* element_of(const queue* hq, void* node) {
    return hq->not_alloc_node ? node : static_cast<qnode*>(node)->element;
}

// Drops one node that the queue owns: the element to free_proc, the node freed. A
// queue whose elements are their own nodes forgets them.
void drop_node(const queue* hq, void* node) {
    if (hq->not_alloc_node)
        return;
    if (hq->free_proc != nullptr)
        hq->free_proc(hq->user, static_cast<qnode*>(node)->element);
    os_free(node);
}

// The readiness test of a bounded push, which takes the slot when there is one: a test
// and a separate increment would let several producers pass on the same free slot.
bool take_slot(const void* arg) {
    auto* hq = static_cast<queue*>(const_cast<void*>(arg));
    int32_t n = hq->reserved.load(std::memory_order_acquire);
    while (n < hq->max_size) {
        if (hq->reserved.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel))
            return true;
    }
    return false;
}

// Gives back n slots and wakes a waiting producer.
void release_slots(queue* hq, int32_t n) {
    if (hq->max_size == 0 || n == 0)
        return;
    hq->reserved.fetch_sub(n, std::memory_order_acq_rel);
    pcond_signal(hq->not_full);
}

bool has_element(const void* arg) {
    return static_cast<const queue*>(arg)->count.load(std::memory_order_acquire) > 0;
}

}  // namespace

queue* queue_new(const queue_cfg* cfg) noexcept {
    auto* hq = static_cast<queue*>(os_zalloc(sizeof(queue)));
    if (hq == nullptr)
        return nullptr;
    new (hq) queue{};
    if (cfg != nullptr) {
        hq->free_proc = cfg->free_proc;
        hq->max_size = cfg->max_size;
        hq->not_alloc_node = cfg->not_alloc_node;
        hq->user = cfg->user;
    }
    hq->mutex = os_mutex_new();
    hq->not_empty = hq->mutex != nullptr ? pcond_new() : nullptr;
    hq->not_full = hq->not_empty != nullptr ? pcond_new() : nullptr;
    if (hq->not_full == nullptr) {
        if (hq->not_empty != nullptr)
            pcond_free(hq->not_empty);
        os_mutex_free(hq->mutex);
        hq->~queue();
        os_free(hq);
        return nullptr;
    }
    return hq;
}

int queue_push_wait(queue* hq, void* element, int32_t timeout_ms) noexcept {
    PAL_CHECK_FATAL(hq != nullptr, "hq!=NULL");
    PAL_CHECK_FATAL(element != nullptr, "node!=NULL");
    if (hq->max_size != 0) {
        const int r = pcond_wait_for(hq->not_full, timeout_ms, take_slot, hq);
        if (r != 0)
            return r;
        // Signals do not pile up: when more slots are free, pass the wake-up on.
        if (hq->reserved.load(std::memory_order_acquire) < hq->max_size)
            pcond_signal(hq->not_full);
    }
    void* node = element;
    if (!hq->not_alloc_node) {
        auto* q = static_cast<qnode*>(os_zalloc(sizeof(qnode)));
        if (q == nullptr) {
            release_slots(hq, 1);
            return -1;
        }
        q->element = element;
        node = q;
    }
    set_next(node, nullptr);
    os_mutex_lock(hq->mutex);
    if (hq->in_head == nullptr)
        hq->in_head = node;
    else
        set_next(hq->in_tail, node);
    hq->in_tail = node;
    os_mutex_unlock(hq->mutex);
    hq->count.fetch_add(1, std::memory_order_release);
    pcond_signal(hq->not_empty);
    return 0;
}

int queue_push(queue* hq, void* element) noexcept {
    return queue_push_wait(hq, element, 0);
}

void* queue_pop_wait(queue* hq, int32_t timeout_ms) noexcept {
    PAL_CHECK_FATAL(hq != nullptr, "hq!=NULL");
    if (pcond_wait_for(hq->not_empty, timeout_ms, has_element, hq) != 0)
        return nullptr;
    if (hq->out_head == nullptr) {
        os_mutex_lock(hq->mutex);
        hq->out_head = hq->in_head;
        hq->in_head = nullptr;
        os_mutex_unlock(hq->mutex);
        if (hq->out_head == nullptr)
            return nullptr;
    }
    void* node = hq->out_head;
    hq->out_head = next_of(node);
    void* element = element_of(hq, node);
    if (!hq->not_alloc_node)
        os_free(node);
    hq->count.fetch_sub(1, std::memory_order_release);
    release_slots(hq, 1);
    return element;
}

void* queue_pop(queue* hq) noexcept {
    return queue_pop_wait(hq, 0);
}

int32_t queue_size(queue* hq) noexcept {
    PAL_CHECK_FATAL(hq != nullptr, "hq!=NULL");
    return hq->count.load(std::memory_order_acquire);
}

bool queue_isfull(queue* hq) noexcept {
    PAL_CHECK_FATAL(hq != nullptr, "hq!=NULL");
    return hq->max_size != 0 && hq->reserved.load(std::memory_order_acquire) >= hq->max_size;
}

bool queue_empty(queue* hq) noexcept {
    PAL_CHECK_FATAL(hq != nullptr, "hq!=NULL");
    return hq->count.load(std::memory_order_acquire) == 0;
}

namespace {

// Unlinks the first node of the list at *head that holds element; *tail (or nullptr
// for the consumer's list, which keeps no tail) follows a removed last node. Returns
// the node or nullptr.
void* unlink_element(const queue* hq, void** head, void** tail, void* element) {
    void* prev = nullptr;
    for (void* n = *head; n != nullptr; prev = n, n = next_of(n)) {
        if (element_of(hq, n) != element)
            continue;
        if (prev == nullptr)
            *head = next_of(n);
        else
            set_next(prev, next_of(n));
        if (tail != nullptr && next_of(n) == nullptr && prev != nullptr)
            *tail = prev;
        return n;
    }
    return nullptr;
}

}  // namespace

int queue_del(queue* hq, void* element) noexcept {
    PAL_CHECK_FATAL(hq != nullptr, "hq!=NULL");
    PAL_CHECK_FATAL(!hq->not_alloc_node, "ctx->not_alloc_node == FALSE");
    os_mutex_lock(hq->mutex);
    void* node = unlink_element(hq, &hq->in_head, &hq->in_tail, element);
    if (node == nullptr)
        node = unlink_element(hq, &hq->out_head, nullptr, element);
    if (node != nullptr)
        drop_node(hq, node);
    os_mutex_unlock(hq->mutex);
    if (node == nullptr)
        return -1;
    hq->count.fetch_sub(1, std::memory_order_release);
    release_slots(hq, 1);
    return 0;
}

int queue_clear(queue* hq) noexcept {
    PAL_CHECK_FATAL(hq != nullptr, "hq!=NULL");
    os_mutex_lock(hq->mutex);
    int32_t dropped = 0;
    for (void** head : {&hq->in_head, &hq->out_head}) {
        for (void* n = *head; n != nullptr;) {
            void* next = next_of(n);
            drop_node(hq, n);
            dropped++;
            n = next;
        }
        *head = nullptr;
    }
    os_mutex_unlock(hq->mutex);
    // Counted down by what was dropped: a push between its slot and its link keeps both.
    hq->count.fetch_sub(dropped, std::memory_order_release);
    pcond_reset(hq->not_empty);
    pcond_reset(hq->not_full);
    release_slots(hq, dropped);
    return 0;
}

int queue_close(queue* hq) noexcept {
    queue_clear(hq);
    os_mutex_free(hq->mutex);
    pcond_free(hq->not_empty);
    pcond_free(hq->not_full);
    hq->~queue();
    os_free(hq);
    return 0;
}
