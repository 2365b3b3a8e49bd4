// Ring buffer of blocks: creation and sizing, slot reservation with drop-oldest, the
// read modes, statistics and the batch cursor. Logs with the tag "bsv".
#include "libpal/memory/rbuf.h"

#include <climits>
#include <cstring>
#include <new>

#include "libpal/comm/pal_log.h"
#include "libpal/memory/os_malloc.h"

// Moves blocks through a slotted ring: the write forms end in rbuf_alloc_lock() and
// rbuf_alloc_unlock(), the read forms in rbuf_read_imp() and take_blocks(). read_idx and write_idx
// only grow between clears, so their difference is the number of blocks held, and slot() reduces
// them to a slot. Apart from rbuf_clear(), indexes and counters change under the mutex, while
// has_data() looks at bytes_held without it. Each side signals after unlocking: writers data_ev,
// the reader space_ev.
#define BSV_TAG "bsv"
#define BSV_LOG(flags, ...) LOG2_AT(BSV_TAG, (flags), __VA_ARGS__)
#define BSV_ERR(...) BSV_LOG(LOG2_ERR, __VA_ARGS__)
#define BSV_CHECK(cond, text) PL_CHECK_TAG(BSV_TAG, cond, text)

namespace {

// Example: with 10 slots of 102 bytes, idx 23 is slot 3 at byte 306. The 64-bit index makes the
// product 64-bit too.
inline unsigned char* slot(const rbuf* h, uint64_t idx) {
    return h->data + (idx % h->MaxQueueSize) * h->BlockSize;
}

// Prefixes are host-order integers of the ring's width, moved bytewise.
uint32_t load_prefix(const unsigned char* p, uint32_t width) {
    if (width == 4) {
        // memcpy, because a prefix may sit at an odd address, in a slot or in the middle of a
        // batch.
        uint32_t v;
        memcpy(&v, p, 4);
        return v;
    }
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}

void store_prefix(unsigned char* p, uint32_t width, uint32_t v) {
    if (width == 4) {
        memcpy(p, &v, 4);
        return;
    }
    // The cast loses nothing: 2-byte prefixes are used only when the block size is below 0x10000,
    // and rbuf_alloc_lock() refuses longer payloads.
    const auto s = static_cast<uint16_t>(v);
    memcpy(p, &s, 2);
}

// Also takes a ring that rbuf_init() built only in part, hence the tests on the events. The struct
// came from placement new, so its destructor is called by hand.
void ring_free(rbuf* h) {
    if (h->data_ev != nullptr)
        pcond_free(h->data_ev);
    if (h->space_ev != nullptr)
        pcond_free(h->space_ev);
    os_mutex_free(h->mutex);
    os_free(h->data);
    h->~rbuf();
    os_free(h);
}

bool has_data(const void* arg) {
    return static_cast<const rbuf*>(arg)->bytes_held.load(std::memory_order_acquire) > 0;
}

// Calls rbuf_is_full(), which locks the mutex and wants a non-const ring; the waiting thread must
// therefore not hold the mutex already.
bool not_full(const void* arg) {
    return rbuf_is_full(static_cast<rbuf*>(const_cast<void*>(arg))) == 0;
}

// Whether the rest of the buffer still takes a block in this mode.
bool has_room(const rbuf* h, int mode, size_t rest) {
    switch (mode) {
        case RBUF_READ_BATCH:
            // Tested against a whole slot, not the next block's own length, so a read may stop
            // although a short block would still fit. With 102-byte slots and 2-byte prefixes,
            // mode 0 needs 102 bytes left, modes 1 and 3 need 100.
            return rest >= h->BlockSize;
        case RBUF_READ_ONE:
        case RBUF_READ_DATA:
            return rest + h->bs_byte >= h->BlockSize;
        default:
            return true;
    }
}

// Takes the held blocks out under the mutex; returns the bytes copied.
size_t take_blocks(rbuf* h, unsigned char* out, size_t len, int mode, rbuf_each_fn fn) {
    size_t done = 0;
    while (h->read_idx.load(std::memory_order_relaxed) <
               h->write_idx.load(std::memory_order_relaxed) &&
           has_room(h, mode, len - done)) {
        const unsigned char* s = slot(h, h->read_idx.fetch_add(1, std::memory_order_relaxed));
        const uint32_t n = load_prefix(s, h->bs_byte);
        h->read_byte.fetch_add(n, std::memory_order_relaxed);
        size_t copied = 0;
        if (mode == RBUF_READ_BATCH) {
            copied = h->bs_byte + n;
            memcpy(out + done, s, copied);
        } else if (mode == RBUF_READ_EACH) {
            // The payload pointer leads into the slot itself and holds only during the call, since
            // a later write may reuse the slot. copied stays 0, so mode 2 returns 0.
            fn(s + h->bs_byte, n);
        } else {
            copied = n;
            memcpy(out + done, s + h->bs_byte, n);
        }
        h->used.fetch_sub(1, std::memory_order_relaxed);
        h->bytes_held.fetch_sub(n, std::memory_order_release);
        done += copied;
        if (mode == RBUF_READ_ONE)
            break;
    }
    return done;
}

}  // namespace

rbuf* rbuf_init(uint32_t all_size, uint32_t block_size) noexcept {
    if (!BSV_CHECK(all_size > 2, "all_size>2"))
        return nullptr;
    if (!BSV_CHECK(block_size > 2, "block_size>2 && block_size<=UINT16_MAX"))
        return nullptr;
    const uint32_t bs_byte = block_size >= 0x10000 ? 4 : 2;
    // Computed in 64 bits, because a block size near UINT32_MAX plus the prefix would wrap.
    // Example: all_size 1024 and block_size 100 give 102-byte slots, 10 of them, with 4 bytes left
    // unused at the end.
    const uint64_t slot_size = uint64_t{block_size} + bs_byte;
    const uint64_t slots = all_size / slot_size;
    if (slots < 2) {
        BSV_ERR("MaxQueueSize=%d <2 error\n", static_cast<int>(slots));
        return nullptr;
    }
    auto* h = static_cast<rbuf*>(os_zalloc(sizeof(rbuf)));
    if (h == nullptr)
        return nullptr;
    // Starts the lifetime of the atomics and leaves the pointers null, so that ring_free() can
    // tell which events were not created.
    new (h) rbuf{};
    h->all_size = all_size;
    h->BlockSize = static_cast<uint32_t>(slot_size);
    h->MaxQueueSize = static_cast<uint32_t>(slots);
    h->wide = bs_byte == 4;
    h->bs_byte = bs_byte;
    if ((h->data = static_cast<unsigned char*>(os_malloc(all_size))) == nullptr ||
        (h->mutex = os_mutex_new()) == nullptr || (h->data_ev = pcond_new()) == nullptr ||
        (h->space_ev = pcond_new()) == nullptr) {
        ring_free(h);
        return nullptr;
    }
    return h;
}

int rbuf_exit(rbuf* h) noexcept {
    if (!BSV_CHECK(h != nullptr, "h!=NULL"))
        return -1;
    ring_free(h);
    return 0;
}

int rbuf_clear(rbuf* h) noexcept {
    if (!BSV_CHECK(h != nullptr, "h!=NULL"))
        return -1;
    for (auto* v : {&h->read_idx, &h->write_idx, &h->write_byte, &h->write_count, &h->read_byte,
                    &h->read_count, &h->drop_byte, &h->drop_count})
        v->store(0, std::memory_order_relaxed);
    h->used.store(0, std::memory_order_relaxed);
    h->bytes_held.store(0, std::memory_order_relaxed);
    pcond_reset(h->data_ev);
    pcond_reset(h->space_ev);
    return 0;
}

void* rbuf_alloc_lock(rbuf* h, size_t size) noexcept {
    if (!BSV_CHECK(h != nullptr, "h!=NULL"))
        return nullptr;
    // Checked before locking, so a nullptr result never leaves the mutex held. The upper bound is
    // the block_size given at creation.
    if (!BSV_CHECK(size > 0 && size <= h->BlockSize - h->bs_byte,
                   "size>0 && size<=ctx->BlockSize-ctx->bs_byte"))
        return nullptr;
    os_mutex_lock(h->mutex);
    // fetch_add returns the old count, so equality means all slots were taken. The oldest block
    // then sits in the slot about to be written: with 10 slots, read_idx 3 and write_idx 13 both
    // lead to slot 3, so its length must be read before store_prefix() overwrites it.
    if (h->used.fetch_add(1, std::memory_order_relaxed) == h->MaxQueueSize) {
        // Full: the oldest block makes room.
        const uint32_t n = load_prefix(slot(h, h->read_idx.fetch_add(1)), h->bs_byte);
        h->drop_byte.fetch_add(n, std::memory_order_relaxed);
        h->bytes_held.fetch_sub(n, std::memory_order_release);
        h->drop_count.fetch_add(1, std::memory_order_relaxed);
        h->used.fetch_sub(1, std::memory_order_relaxed);
    }
    unsigned char* s = slot(h, h->write_idx.fetch_add(1, std::memory_order_relaxed));
    store_prefix(s, h->bs_byte, static_cast<uint32_t>(size));
    h->write_byte.fetch_add(size, std::memory_order_relaxed);
    h->write_count.fetch_add(1, std::memory_order_relaxed);
    // Counted as held now, so that a block filled through rbuf_alloc_lock() and
    // rbuf_alloc_unlock() is seen by readers like one from rbuf_write(). A reader that
    // sees the count still waits for the mutex, that is for the copy to finish.
    h->bytes_held.fetch_add(static_cast<int64_t>(size), std::memory_order_release);
    return s + h->bs_byte;
}

// To be called once for each successful rbuf_alloc_lock(), after the payload is filled. The signal
// follows the unlock, so this thread no longer holds the mutex a woken reader needs.
void rbuf_alloc_unlock(rbuf* h) noexcept {
    if (!BSV_CHECK(h != nullptr, "h!=NULL"))
        return;
    os_mutex_unlock(h->mutex);
    pcond_signal(h->data_ev);
}

int rbuf_write(rbuf* h, const void* block, size_t size) noexcept {
    if (!BSV_CHECK(h != nullptr, "h!=NULL"))
        return -1;
    if (!BSV_CHECK(block != nullptr, "block!=NULL"))
        return -1;
    void* p = rbuf_alloc_lock(h, size);
    if (p == nullptr)
        return -1;
    memcpy(p, block, size);
    rbuf_alloc_unlock(h);
    return 0;
}

int rbuf_write_wait(rbuf* h, const void* block, size_t size, int32_t timeout_ms) noexcept {
    if (!BSV_CHECK(h != nullptr, "h!=NULL"))
        return -1;
    // The wait and the write lock separately: another writer can take the space in between, and a
    // ring full by then drops its oldest block.
    const int r = pcond_wait_for(h->space_ev, timeout_ms, not_full, h);
    if (r != 0)
        return r;
    return rbuf_write(h, block, size);
}

int rbuf_read_imp(rbuf* h, void* buf, size_t len, int mode, int32_t timeout_ms) noexcept {
    if (!BSV_CHECK(h != nullptr, "h!=NULL"))
        return -1;
    if (!BSV_CHECK(buf != nullptr, "buf!=NULL"))
        return -1;
    if (!BSV_CHECK(mode >= RBUF_READ_BATCH && mode <= RBUF_READ_DATA, "mode>=0 && mode<=3"))
        return -1;
    // These length checks make sure that one block of the largest size fits, so has_room() cannot
    // refuse the first one.
    if (mode == RBUF_READ_BATCH && !BSV_CHECK(len >= h->BlockSize, "len>=ctx->BlockSize"))
        return -1;
    if ((mode == RBUF_READ_ONE || mode == RBUF_READ_DATA) &&
        !BSV_CHECK(len + h->bs_byte >= h->BlockSize, "len+ctx->bs_byte>=ctx->BlockSize"))
        return -1;
    // Mode 2 never waits, whatever timeout_ms says. A time-out and a failed wait both end as 0
    // here.
    if (mode != RBUF_READ_EACH && pcond_wait_for(h->data_ev, timeout_ms, has_data, h) != 0)
        return 0;
    // The result is an int: one read copies at most INT_MAX bytes.
    if (len > INT_MAX)
        len = INT_MAX;
    rbuf_each_fn fn = nullptr;
    if (mode == RBUF_READ_EACH)
        fn = reinterpret_cast<rbuf_each_fn>(buf);
    os_mutex_lock(h->mutex);
    h->read_count.fetch_add(1, std::memory_order_relaxed);
    const size_t done = take_blocks(h, static_cast<unsigned char*>(buf), len, mode, fn);
    os_mutex_unlock(h->mutex);
    pcond_signal(h->space_ev);
    return static_cast<int>(done);
}

int rbuf_read(rbuf* h, void* buf, size_t len) noexcept {
    return rbuf_read_imp(h, buf, len, RBUF_READ_ONE, 0);
}

int rbuf_read_wait(rbuf* h, void* buf, size_t len, int32_t timeout_ms) noexcept {
    return rbuf_read_imp(h, buf, len, RBUF_READ_ONE, timeout_ms);
}

int rbuf_read_each(rbuf* h, rbuf_each_fn fn) noexcept {
    return rbuf_read_imp(h, reinterpret_cast<void*>(fn), 0, RBUF_READ_EACH, 0);
}

int rbuf_read_all(rbuf* h, void* buf, size_t len) noexcept {
    return rbuf_read_imp(h, buf, len, RBUF_READ_BATCH, 0);
}

int rbuf_read_data(rbuf* h, void* buf, size_t len) noexcept {
    return rbuf_read_imp(h, buf, len, RBUF_READ_DATA, 0);
}

int rbuf_read_data_wait(rbuf* h, void* buf, size_t len, int32_t timeout_ms) noexcept {
    return rbuf_read_imp(h, buf, len, RBUF_READ_DATA, timeout_ms);
}

int rbuf_is_full(rbuf* h) noexcept {
    if (!BSV_CHECK(h != nullptr, "h!=NULL"))
        return 0;
    os_mutex_lock(h->mutex);
    // Reports full one slot early: with 10 slots, 9 held blocks already count as full, while
    // rbuf_alloc_lock() drops only when 10 are held.
    const int full = h->used.load(std::memory_order_relaxed) + 1 >= h->MaxQueueSize;
    os_mutex_unlock(h->mutex);
    return full;
}

int rbuf_is_empty(rbuf* h) noexcept {
    if (!BSV_CHECK(h != nullptr, "h!=NULL"))
        return 0;
    os_mutex_lock(h->mutex);
    const int empty =
        h->read_idx.load(std::memory_order_relaxed) >= h->write_idx.load(std::memory_order_relaxed);
    os_mutex_unlock(h->mutex);
    return empty;
}

int rbuf_has_dropped(rbuf* h) noexcept {
    if (!BSV_CHECK(h != nullptr, "h!=NULL"))
        return 0;
    return h->drop_count.load(std::memory_order_relaxed) != 0;
}

int64_t rbuf_get_data_size(rbuf* h) noexcept {
    if (!BSV_CHECK(h != nullptr, "h!=NULL"))
        return 0;
    return h->bytes_held.load(std::memory_order_acquire);
}

int rbuf_get_stat(rbuf* h, rbuf_stat* out) noexcept {
    if (!BSV_CHECK(h != nullptr, "h!=NULL"))
        return -1;
    // Under the mutex the six values belong together: write_byte minus read_byte minus drop_byte
    // is the payload still held.
    os_mutex_lock(h->mutex);
    out->write_byte = h->write_byte.load(std::memory_order_relaxed);
    out->read_byte = h->read_byte.load(std::memory_order_relaxed);
    out->drop_byte = h->drop_byte.load(std::memory_order_relaxed);
    out->write_count = h->write_count.load(std::memory_order_relaxed);
    out->read_count = h->read_count.load(std::memory_order_relaxed);
    out->drop_count = h->drop_count.load(std::memory_order_relaxed);
    os_mutex_unlock(h->mutex);
    return 0;
}

uint64_t rbuf_get_drop_count(rbuf* h) noexcept {
    if (!BSV_CHECK(h != nullptr, "h!=NULL"))
        return 0;
    return h->drop_count.load(std::memory_order_relaxed);
}

void rbuf_cursor_init(rbuf_cursor* cur, const rbuf* h, const void* batch, size_t len) noexcept {
    cur->buf = static_cast<const unsigned char*>(batch);
    cur->len = len;
    cur->offset = 0;
    cur->prefix_size = h != nullptr ? h->bs_byte : 2;
}

const void* rbuf_block_next(rbuf_cursor* cur, uint32_t* len) noexcept {
    const size_t width = cur->prefix_size == 4 ? 4 : 2;
    if (cur->offset >= cur->len || cur->len - cur->offset < width)
        return nullptr;
    const unsigned char* p = cur->buf + cur->offset;
    const uint32_t n = load_prefix(p, static_cast<uint32_t>(width));
    if (cur->len - cur->offset - width < n)
        return nullptr;  // a cut block is not handed out
    *len = n;
    // Example: payloads of 5 and 3 bytes with 2-byte prefixes move offset from 0 to 7 to 12. At
    // the end or at a cut block offset stays, so further calls return nullptr again.
    cur->offset += width + n;
    return p + width;
}
