// Linked slab buffer: item layout, allocation and freeing under the mutex, growing,
// the text forms, holding and iteration.
#include "libpal/memory/lbuf.h"

#include <cstring>
#include <new>

#include "libpal/comm/pal_log.h"
#include "libpal/memory/os_malloc.h"

namespace {

// Item block: [list_node | ... | payload size (u32)][payload ...]. The header is
// padded so that the payload keeps the allocator's fundamental alignment.
constexpr size_t kAlign = alignof(std::max_align_t);
// With two 8-byte links and 16-byte alignment, 16 + 4 = 20 bytes round up to 32. The payload then
// starts at byte 32 and the size word fills bytes 28 to 31, with the padding before it rather than
// after.
constexpr size_t kHeader = (sizeof(list_node) + sizeof(uint32_t) + kAlign - 1) / kAlign * kAlign;
static_assert(kHeader % kAlign == 0 && kHeader >= sizeof(list_node) + sizeof(uint32_t));

inline unsigned char* payload_of(list_node* n) {
    return reinterpret_cast<unsigned char*>(n) + kHeader;
}

// Inverse of payload_of. It holds only for a pointer to the very start of a payload; an address
// inside one yields a false node.
inline list_node* node_of(const void* item) {
    return reinterpret_cast<list_node*>(static_cast<unsigned char*>(const_cast<void*>(item)) -
                                        kHeader);
}

// The size is placed relative to the payload, not the node, so lbuf_item_size can find it without
// knowing how much padding the header has.
inline void store_size(void* item, uint32_t size) {
    memcpy(static_cast<unsigned char*>(item) - sizeof(uint32_t), &size, sizeof size);
}

// The forward links are read by iterators that take no lock, so every change of a
// next pointer of a linked item is an atomic store, and the iterator loads them
// atomically. Back links are only used under the mutex or by the exclusive paths.
inline list_node* load_next(list_node* n) {
    return std::atomic_ref<list_node*>(n->next).load(std::memory_order_acquire);
}

inline void store_next(list_node* n, list_node* next) {
    std::atomic_ref<list_node*>(n->next).store(next, std::memory_order_release);
}

// Links a complete node at the tail; the store into the old tail's next publishes it.
void publish_tail(list_head* head, list_node* node) {
    list_node* tail = head->prev;
    // Plain writes suffice here, because no iterator can reach the node until store_next below
    // releases it; load_next's acquire then sees its links and payload complete.
    node->next = head;
    node->prev = tail;
    head->prev = node;
    store_next(tail, node);
}

// The caller owns the mutex. The removed node keeps its own links, so its memory may be released
// only after this returns.
void unlink(list_node* node) {
    node->next->prev = node->prev;
    store_next(node->prev, node->next);
}

class mutex_guard {
public:
    // With take false the guard holds null and neither locks nor unlocks, which lets one scope
    // serve both the ordinary caller and the holder.
    explicit mutex_guard(os_mutex_t* m, bool take = true) : m_(take ? m : nullptr) {
        if (m_ != nullptr)
            os_mutex_lock(m_);
    }
    ~mutex_guard() {
        if (m_ != nullptr)
            os_mutex_unlock(m_);
    }
    mutex_guard(const mutex_guard&) = delete;
    mutex_guard& operator=(const mutex_guard&) = delete;

private:
    os_mutex_t* m_;
};

// Common path of all allocations: block, size word, constructor, then linking. The payload is
// uninitialised unless zero is set.
void* alloc_item(lbuf* b, size_t size, bool zero) {
    // The stored size is 32 bits wide. Keeping header plus payload within UINT32_MAX also rules
    // out a wrap in the additions below: with a 32-byte header the largest size is 4294967263.
    if (size > UINT32_MAX - kHeader) {
        PAL_ERR("size=%zu malloc failed\n", size);
        pl_dump_stack();
        return nullptr;
    }
    void* block = zero ? os_zalloc(kHeader + size) : os_malloc(kHeader + size);
    if (block == nullptr)
        return nullptr;
    auto* node = static_cast<list_node*>(block);
    unsigned char* item = payload_of(node);
    store_size(item, static_cast<uint32_t>(size));
    // The constructor runs before the item is linked or counted, so no iterator meets a half-built
    // item. Its size word is already set, so lbuf_item_size works inside the callback.
    if (b->init_proc != nullptr)
        b->init_proc(item, b->user);
    {
        // Unlike lbuf_slab_free, this ignores the held flag and takes the mutex every time.
        mutex_guard lock(b->mutex);
        publish_tail(&b->items, node);
        b->count.fetch_add(1, std::memory_order_relaxed);
    }
    return item;
}

// Gives lbuf_slab_malloc_imp the (context, size) form that os_vasprintf_imp calls, so formatted
// text is written straight into an item.
void* alloc_ctx(void* ctx, size_t size) {
    return lbuf_slab_malloc_imp(static_cast<lbuf*>(ctx), size);
}

}  // namespace

lbuf* lbuf_init(const lbuf_cfg* cfg) noexcept {
    auto* b = static_cast<lbuf*>(os_zalloc(sizeof(lbuf)));
    if (b == nullptr)
        return nullptr;
    new (b) lbuf{};
    // Must come before the first possible lbuf_exit: the failure paths below walk this list, and
    // an empty one points at its own head.
    list_head_init(&b->items);
    if (cfg != nullptr) {
        b->user = cfg->user;
        b->item_size = cfg->item_size;
        b->init_proc = cfg->init_proc;
        b->free_proc = cfg->free_proc;
        if (cfg->name != nullptr && (b->name = os_strdup(cfg->name)) == nullptr) {
            lbuf_exit(b);
            return nullptr;
        }
    }
    if ((b->mutex = os_mutex_new()) == nullptr) {
        lbuf_exit(b);
        return nullptr;
    }
    return b;
}

// Items go first, since their free_proc still needs b->user. No other thread may be using the
// buffer by now: the items are freed without the lock and then the mutex itself goes.
void lbuf_exit(lbuf* b) noexcept {
    if (b == nullptr)
        return;
    lbuf_free_all(b);
    os_mutex_free(b->mutex);
    os_free(b->name);
    // Pairs with the placement new in lbuf_init; the memory came from os_zalloc, so it is returned
    // separately.
    b->~lbuf();
    os_free(b);
}

void lbuf_exit(lbuf* b, int) noexcept {
    lbuf_exit(b);
}

void* lbuf_slab_malloc(lbuf* b) noexcept {
    if (!PAL_CHECK(b->item_size != 0, "B->item_size != 0"))
        return nullptr;
    return alloc_item(b, b->item_size, false);
}

void* lbuf_slab_malloc0(lbuf* b) noexcept {
    if (!PAL_CHECK(b->item_size != 0, "B->item_size != 0"))
        return nullptr;
    return alloc_item(b, b->item_size, true);
}

void* lbuf_slab_malloc_imp(lbuf* b, size_t size) noexcept {
    return alloc_item(b, size, false);
}

void* lbuf_slab_malloc0_imp(lbuf* b, size_t size) noexcept {
    return alloc_item(b, size, true);
}

// The terminator is part of the item: "abc" gives an item of size 4. The text must not be null.
char* lbuf_strdup(lbuf* b, const char* text) noexcept {
    const size_t n = strlen(text);
    auto* p = static_cast<char*>(alloc_item(b, n + 1, false));
    if (p != nullptr)
        memcpy(p, text, n + 1);
    return p;
}

char* lbuf_strndup(lbuf* b, const char* text, size_t max) noexcept {
    // Reads at most max bytes, so text needs no terminator within them. "hello" with max 3 gives n
    // = 3 and a 4-byte item holding "hel".
    const size_t n = os_strnlen(text, max);
    auto* p = static_cast<char*>(alloc_item(b, n + 1, false));
    if (p != nullptr) {
        memcpy(p, text, n);
        p[n] = '\0';
    }
    return p;
}

// The result is an ordinary item: it is counted, walked and freed with the others.
char* lbuf_vprintf(lbuf* b, const char* fmt, va_list args) noexcept {
    char* out = nullptr;
    if (os_vasprintf_imp(&out, fmt, args, alloc_ctx, b) < 0)
        return nullptr;
    return out;
}

char* lbuf_printf(lbuf* b, const char* fmt, ...) noexcept {
    va_list ap;
    va_start(ap, fmt);
    char* out = lbuf_vprintf(b, fmt, ap);
    va_end(ap);
    return out;
}

// A 16-byte item asked for 24 bytes moves to a new item at the list's tail; asked for 8 it stays
// put, and lbuf_item_size still says 16.
void* lbuf_realloc(lbuf* b, void* item, size_t size) noexcept {
    if (item == nullptr)
        return lbuf_slab_malloc_imp(b, size);
    const uint32_t old = lbuf_item_size(item);
    if (old < size) {
        void* grown = lbuf_slab_malloc_imp(b, size);
        if (grown == nullptr)
            return nullptr;
        // init_proc has already run on the new item, and this copy overwrites its first old bytes.
        // The bytes beyond them are not carried over from anywhere. free_proc then runs on the old
        // item.
        memcpy(grown, item, old);
        lbuf_slab_free(b, item);
        return grown;
    }
    if (size != 0)
        return item;  // never shrinks
    lbuf_slab_free(b, item);
    return nullptr;
}

void lbuf_slab_free(lbuf* b, void* item) noexcept {
    if (item == nullptr)
        return;
    // Runs while the item is still linked and its payload intact, and before this function takes
    // the mutex.
    if (b->free_proc != nullptr)
        b->free_proc(item, b->user);
    list_node* node = node_of(item);
    {
        // The holder frees without the mutex it already owns.
        mutex_guard lock(b->mutex, b->held.load(std::memory_order_acquire) == 0);
        unlink(node);
        b->count.fetch_sub(1, std::memory_order_relaxed);
    }
    // The guard's scope has ended, so the heap call is made without the mutex this function took.
    os_free(node);
}

void lbuf_free_all(lbuf* b) noexcept {
    list_node* n = b->items.next;
    while (n != &b->items) {
        // Read before the node is freed. free_proc must leave this buffer's list alone: the next
        // node is already chosen, and the links are not repaired until the head is reset after the
        // loop.
        list_node* next = n->next;
        if (b->free_proc != nullptr)
            b->free_proc(payload_of(n), b->user);
        os_free(n);
        n = next;
    }
    list_head_init(&b->items);
    b->count.store(0, std::memory_order_relaxed);
}

uint64_t lbuf_count(const lbuf* b) noexcept {
    return b->count.load(std::memory_order_relaxed);
}

// Walks the list comparing addresses and does not read through addr, so a stale or foreign pointer
// may be asked about. It locks even when the buffer is held.
int lbuf_contains(lbuf* b, const void* addr) noexcept {
    mutex_guard lock(b->mutex);
    for (list_node* n = b->items.next; n != &b->items; n = n->next) {
        if (payload_of(n) == addr)
            return 1;
    }
    return 0;
}

uint32_t lbuf_item_size(const void* item) noexcept {
    uint32_t size;
    memcpy(&size, static_cast<const unsigned char*>(item) - sizeof(uint32_t), sizeof size);
    return size;
}

// The flag is set only once the mutex is owned. It names no thread: while it is 1, a free from any
// thread skips the mutex.
int lbuf_lock(lbuf* b) noexcept {
    os_mutex_lock(b->mutex);
    b->held.store(1, std::memory_order_release);
    return 1;
}

void lbuf_unlock(lbuf* b) noexcept {
    // Cleared before the unlock, so that a thread that takes the mutex next never
    // sees a stale flag and frees without it.
    b->held.store(0, std::memory_order_release);
    os_mutex_unlock(b->mutex);
}

void lbuf_iter_init(lbuf* b, lbuf_iter* it) noexcept {
    it->head = &b->items;
    // On an empty list this is the head itself, so the first lbuf_iter_next returns nullptr.
    it->next = load_next(&b->items);
}

void* lbuf_iter_next(lbuf_iter* it) noexcept {
    PAL_CHECK_FATAL(it != nullptr, "iter != NULL");
    list_node* n = it->next;
    if (n == it->head)
        return nullptr;
    // The successor is loaded before the item is handed out. With items A and B, returning A
    // already stores B: A may be freed, but B must live until the next call. Once the last item is
    // returned the iterator rests on the head, and later calls give nullptr.
    it->next = load_next(n);
    return payload_of(n);
}
