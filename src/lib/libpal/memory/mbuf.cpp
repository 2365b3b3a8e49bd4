// Block queue: creation, the writer's commit and waits, the reader's peek, release and
// copy-out.
#include "libpal/memory/mbuf.h"

#include <cstring>
#include <new>

#include "libpal/comm/pal_log.h"
#include "libpal/memory/os_malloc.h"

namespace {

// Also takes a queue that mbuf_init built only partly, hence the tests on the two conditions,
// which are created last.
void queue_free(mbuf* h) {
    if (h->release_ev != nullptr)
        pcond_free(h->release_ev);
    if (h->data_ev != nullptr)
        pcond_free(h->data_ev);
    os_mutex_free(h->mutex);
    os_free(h->data);
    h->~mbuf();
    os_free(h);
}

// Compared under the mutex, which also orders the block's bytes and the short block
// fields before the reader looks at them.
bool all_released(const void* arg) {
    auto* h = static_cast<mbuf*>(const_cast<void*>(arg));
    os_mutex_lock(h->mutex);
    // True for an empty queue (0 >= 0) and once the reader has caught up; with 3 blocks committed
    // and 2 released it is false.
    const bool done =
        h->read_idx.load(std::memory_order_relaxed) >= h->write_idx.load(std::memory_order_relaxed);
    os_mutex_unlock(h->mutex);
    return done;
}

bool has_unread(const void* arg) {
    return !all_released(arg);
}

// Looks only at in_use and takes no mutex. It says nothing about write_idx, which
// mbuf_get_write_block tests as well.
bool has_free_block(const void* arg) {
    const auto* h = static_cast<const mbuf*>(arg);
    return h->in_use.load(std::memory_order_acquire) < h->max_queue_size;
}

}  // namespace

mbuf* mbuf_init(uint32_t all_size, uint32_t block_size) noexcept {
    if (!PAL_CHECK(all_size > 2, "all_size>2"))
        return nullptr;
    if (!PAL_CHECK(block_size > 0, "block_size>0"))
        return nullptr;
    // A remainder is left unused: all_size 10 with block_size 4 gives 2 blocks, and the last 2
    // bytes are never handed out. A block larger than the whole area gives 0 and is refused.
    const uint32_t blocks = all_size / block_size;
    if (blocks == 0) {
        PAL_ERR("max_queue_size=%d <=0 error\n", 0);
        return nullptr;
    }
    auto* h = static_cast<mbuf*>(os_zalloc(sizeof(mbuf)));
    if (h == nullptr)
        return nullptr;
    new (h) mbuf{};
    h->all_size = all_size;
    h->block_size = block_size;
    h->max_queue_size = blocks;
    // The chain stops at the first failure, and queue_free then releases what was created up to
    // that point.
    if ((h->data = static_cast<unsigned char*>(os_malloc(all_size))) == nullptr ||
        (h->mutex = os_mutex_new()) == nullptr || (h->release_ev = pcond_new()) == nullptr ||
        (h->data_ev = pcond_new()) == nullptr) {
        queue_free(h);
        return nullptr;
    }
    return h;
}

int mbuf_exit(mbuf* h) noexcept {
    if (!PAL_CHECK(h != nullptr, "h!=NULL"))
        return -1;
    queue_free(h);
    return 0;
}

// The indexes only count up and do not wrap, so after max_queue_size commits this call is what
// makes the queue writable again. It takes no lock: neither writer nor reader may be active, and
// blocks still unread are dropped.
void mbuf_clear(mbuf* h) noexcept {
    h->in_use.store(0, std::memory_order_relaxed);
    h->read_idx.store(0, std::memory_order_relaxed);
    h->write_idx.store(0, std::memory_order_relaxed);
    h->short_block.store(nullptr, std::memory_order_relaxed);
    h->short_len.store(0, std::memory_order_relaxed);
    pcond_reset(h->release_ev);
    pcond_reset(h->data_ev);
}

unsigned char* mbuf_get_write_block(mbuf* h) noexcept {
    const auto w = static_cast<uint32_t>(h->write_idx.load(std::memory_order_relaxed));
    // Both tests are needed. With 2 blocks, both committed and released, in_use is 0 again but w
    // is 2, and block 2 would lie past the data area.
    if (h->in_use.load(std::memory_order_acquire) >= h->max_queue_size || w >= h->max_queue_size)
        return nullptr;
    // The 64-bit product keeps the offset from wrapping. The same block is returned until
    // mbuf_alloc_unref commits it, so there can be one writer at a time.
    return h->data + uint64_t{w} * h->block_size;
}

// Commits the block last given by mbuf_get_write_block, with size bytes filled. A rejected size or
// index commits nothing, and the caller gets no result to tell.
void mbuf_alloc_unref(mbuf* h, size_t size) noexcept {
    if (!PAL_CHECK(size > 0 && size <= h->block_size, "size>0 && size<=ctx->block_size"))
        return;
    os_mutex_lock(h->mutex);
    const auto w = static_cast<uint32_t>(h->write_idx.load(std::memory_order_relaxed));
    // A commit past the last block would let the reader walk off the data area.
    if (!PAL_CHECK(w < h->max_queue_size, "ctx->write_idx<ctx->max_queue_size")) {
        os_mutex_unlock(h->mutex);
        return;
    }
    // One short block is remembered. A second short commit replaces the first, which would then be
    // peeked at full length, so a short block belongs at the end of the data.
    if (size < h->block_size) {
        h->short_block.store(h->data + uint64_t{w} * h->block_size, std::memory_order_relaxed);
        h->short_len.store(static_cast<uint32_t>(size), std::memory_order_relaxed);
    }
    h->in_use.fetch_add(1, std::memory_order_release);
    // This release store pairs with the acquire load in mbuf_peek: a reader that sees the new
    // index also sees the block's bytes and the short-block fields.
    h->write_idx.fetch_add(1, std::memory_order_release);
    os_mutex_unlock(h->mutex);
    // Signalled after the unlock because the waiter's test, has_unread, takes the same mutex.
    pcond_signal(h->data_ev);
}

int mbuf_write(mbuf* h, const void* src, size_t size) noexcept {
    if (!PAL_CHECK(src != nullptr, "block!=NULL"))
        return -1;
    if (!PAL_CHECK(size > 0 && size <= h->block_size, "size>0 && size<=ctx->block_size"))
        return -1;
    unsigned char* b = mbuf_get_write_block(h);
    if (b == nullptr)
        return -1;
    // Copied without the mutex: the reader does not look at this block until write_idx moves past
    // it.
    memcpy(b, src, size);
    mbuf_alloc_unref(h, size);
    return 0;
}

int mbuf_write_wait(mbuf* h, const void* src, size_t size, int32_t timeout_ms) noexcept {
    // Waits for in_use to drop, not for the indexes to restart. Once max_queue_size blocks have
    // been committed the wait can succeed and mbuf_write still return -1, until mbuf_clear.
    if (pcond_wait_for(h->release_ev, timeout_ms, has_free_block, h) != 0)
        return -1;
    return mbuf_write(h, src, size);
}

// Waits for the reader to release everything committed, not for new data. The test is repeated
// after the wait, so the result is the state at that moment: 1 when nothing is unread, which
// includes an empty queue.
int mbuf_wait_data(mbuf* h, int32_t timeout_ms) noexcept {
    pcond_wait_for(h->release_ev, timeout_ms, all_released, h);
    return all_released(h) ? 1 : 0;
}

unsigned char* mbuf_peek(mbuf* h, size_t* len) noexcept {
    const auto r = static_cast<uint32_t>(h->read_idx.load(std::memory_order_relaxed));
    // Nothing unread: nullptr, with *len left untouched.
    if (static_cast<int32_t>(r) >= h->write_idx.load(std::memory_order_acquire))
        return nullptr;
    // Peeking does not advance, so repeated calls give this same block until mbuf_unref. With
    // 4096-byte blocks, one committed with 100 bytes reports 100 and the others 4096.
    unsigned char* b = h->data + uint64_t{r} * h->block_size;
    *len = b == h->short_block.load(std::memory_order_relaxed)
               ? h->short_len.load(std::memory_order_relaxed)
               : h->block_size;
    return b;
}

// Leaves the block unreleased: the caller must call mbuf_unref when done with it, or the next call
// returns the same block. A timeout gives nullptr.
unsigned char* mbuf_read_next(mbuf* h, size_t* len, int32_t timeout_ms) noexcept {
    if (pcond_wait_for(h->data_ev, timeout_ms, has_unread, h) != 0)
        return nullptr;
    return mbuf_peek(h, len);
}

int mbuf_unref(mbuf* h) noexcept {
    os_mutex_lock(h->mutex);
    // Releasing more than was committed would break the in-use count for good.
    const bool ok = PAL_CHECK(
        h->read_idx.load(std::memory_order_relaxed) < h->write_idx.load(std::memory_order_relaxed),
        "ctx->read_idx<ctx->write_idx");
    if (ok) {
        h->in_use.fetch_sub(1, std::memory_order_release);
        h->read_idx.fetch_add(1, std::memory_order_release);
    }
    os_mutex_unlock(h->mutex);
    if (!ok)
        return -1;
    // Two kinds of waiter use this condition: mbuf_write_wait for a free block and mbuf_wait_data
    // for the last release.
    pcond_signal(h->release_ev);
    return 0;
}

int mbuf_read_wait(mbuf* h, void* buf, size_t len, int32_t timeout_ms) noexcept {
    if (!PAL_CHECK(h != nullptr, "h!=NULL"))
        return -1;
    if (!PAL_CHECK(buf != nullptr, "buf!=NULL"))
        return -1;
    // A full block's room is required even if the next one is short, since its length is known
    // only after the wait.
    if (!PAL_CHECK(len >= h->block_size, "len>=ctx->block_size"))
        return -1;
    size_t n = 0;
    const unsigned char* b = mbuf_read_next(h, &n, timeout_ms);
    // Returns 0 when no block came in time, apart from -1 for bad arguments; a block has at least
    // 1 byte, so 0 is unambiguous.
    if (b == nullptr)
        return 0;
    memcpy(buf, b, n);
    // Released only after the copy, so the block still counts as in use while it is being read.
    mbuf_unref(h);
    return static_cast<int>(n);
}
