// The digest pipe: the ring of slots the feeding thread fills in order, one thread per
// digest walking the same slots in the same order, and the fallback onto the feeding
// thread.
#include "libpal/tframe/digest_pipe.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "libpal/env/os_thread_name.h"
#include "libpal/hash/hash_mode.h"
#include "libpal/memory/os_malloc.h"

namespace {

constexpr size_t kDefaultSlot = size_t{1} << 20;
constexpr unsigned kDefaultDepth = 4;
constexpr size_t kMaxDigests = HASH_MODE_COUNT;

}  // namespace

struct digest_pipe {
    struct digest {
        uint32_t bit = 0;
        void* state = nullptr;
        std::thread thread;
        std::condition_variable cv;  // a slot was handed over, or quit
        uint64_t hashed = 0;         // slots this digest is done with (under mu)
    };
    digest d[kMaxDigests];
    size_t count = 0;
    size_t slot_size = 0;
    unsigned depth = 0;
    unsigned char** bufs = nullptr;  // depth slots of slot_size bytes
    size_t* lens = nullptr;          // bytes in each handed-over slot
    std::mutex mu;
    std::condition_variable cv_feed;  // a digest finished a slot
    uint64_t published = 0;           // slots handed over (under mu)
    size_t fill = 0;                  // bytes in the slot being filled (index published % depth)
    bool quit = false;                // no more slots: the threads end once they hashed all
    bool threaded = false;            // else every digest runs inside digest_pipe_feed
    bool stopped = false;             // the threads are joined; no more bytes are taken

    // The slots every digest is done with (called with mu held).
    uint64_t released() const {
        uint64_t r = published;
        for (size_t i = 0; i < count; i++)
            r = std::min(r, d[i].hashed);
        return r;
    }
};

namespace {

void digest_loop(digest_pipe* p, digest_pipe::digest* self) {
    char name[32] = "digest_";
    const hash_mode_info* info = hash_mode_get(self->bit);
    strncat(name, info != nullptr ? info->name : "?", sizeof name - strlen(name) - 1);
    os_thread_name_set(name);
    for (;;) {
        uint64_t seq;
        {
            std::unique_lock<std::mutex> lk(p->mu);
            self->cv.wait(lk, [p, self] { return p->quit || self->hashed < p->published; });
            if (self->hashed >= p->published)
                break;  // quit, and every slot handed over is hashed
            seq = self->hashed;
        }
        // The slot stays as it is until every digest is done with it: the feeder refills
        // it only after released() has passed it.
        const size_t at = seq % p->depth;
        hash_mode_state_update(self->bit, self->state, p->bufs[at], p->lens[at]);
        {
            std::lock_guard<std::mutex> lk(p->mu);
            self->hashed++;
        }
        p->cv_feed.notify_one();
    }
    os_thread_name_del();
}

// Hands the slot being filled to every digest.
void publish(digest_pipe* p) {
    {
        std::lock_guard<std::mutex> lk(p->mu);
        p->lens[p->published % p->depth] = p->fill;
        p->published++;
    }
    p->fill = 0;
    for (size_t i = 0; i < p->count; i++)
        p->d[i].cv.notify_one();
}

// Hands over the last, partly filled slot, lets the threads hash everything and joins
// them. The pipe takes no more bytes.
void stop(digest_pipe* p) {
    if (p->stopped)
        return;
    p->stopped = true;
    if (!p->threaded)
        return;
    if (p->fill > 0)
        publish(p);
    {
        std::lock_guard<std::mutex> lk(p->mu);
        p->quit = true;
    }
    for (size_t i = 0; i < p->count; i++) {
        p->d[i].cv.notify_one();
        if (p->d[i].thread.joinable())
            p->d[i].thread.join();
    }
}

void free_slots(digest_pipe* p) {
    if (p->bufs != nullptr) {
        for (unsigned i = 0; i < p->depth; i++)
            os_free(p->bufs[i]);
        os_free(p->bufs);
        p->bufs = nullptr;
    }
    os_free(p->lens);
    p->lens = nullptr;
}

bool alloc_slots(digest_pipe* p) {
    p->bufs = static_cast<unsigned char**>(os_zalloc(p->depth * sizeof *p->bufs));
    p->lens = static_cast<size_t*>(os_zalloc(p->depth * sizeof *p->lens));
    if (p->bufs == nullptr || p->lens == nullptr)
        return false;
    for (unsigned i = 0; i < p->depth; i++) {
        p->bufs[i] = static_cast<unsigned char*>(os_malloc(p->slot_size));
        if (p->bufs[i] == nullptr)
            return false;
    }
    return true;
}

// Starts one thread per digest; false (with none left running) when one cannot start.
bool start_threads(digest_pipe* p) {
    size_t started = 0;
    try {
        for (; started < p->count; started++)
            p->d[started].thread = std::thread(digest_loop, p, &p->d[started]);
        return true;
    } catch (...) {
    }
    {
        std::lock_guard<std::mutex> lk(p->mu);
        p->quit = true;
    }
    for (size_t i = 0; i < started; i++) {
        p->d[i].cv.notify_one();
        p->d[i].thread.join();
    }
    p->quit = false;
    return false;
}

}  // namespace

digest_pipe* digest_pipe_new(uint32_t bits, size_t slot_size, unsigned depth) noexcept {
    auto* p = new (std::nothrow) digest_pipe;
    if (p == nullptr)
        return nullptr;
    for (size_t i = 0; const hash_mode_info* m = hash_mode_at(i); i++) {
        if ((bits & m->bit) == 0 || m->plain != m->bit)
            continue;
        p->d[p->count].bit = m->bit;
        p->d[p->count].state = hash_mode_state_new(m->bit);
        if (p->d[p->count++].state == nullptr) {
            digest_pipe_free(p);
            return nullptr;
        }
    }
    if (p->count == 0) {
        delete p;
        return nullptr;
    }
    p->slot_size = slot_size != 0 ? slot_size : kDefaultSlot;
    p->depth = depth != 0 ? depth : kDefaultDepth;
    // Without the slots or the threads the digests run on the feeding thread.
    p->threaded = alloc_slots(p) && start_threads(p);
    if (!p->threaded)
        free_slots(p);
    return p;
}

void digest_pipe_feed(digest_pipe* p, const void* data, size_t len) noexcept {
    if (p == nullptr || p->stopped || len == 0 || data == nullptr)
        return;
    const auto* src = static_cast<const unsigned char*>(data);
    if (!p->threaded) {
        for (size_t i = 0; i < p->count; i++)
            hash_mode_state_update(p->d[i].bit, p->d[i].state, src, len);
        return;
    }
    while (len > 0) {
        if (p->fill == 0) {
            // A new slot: wait until every digest is done with what it held before.
            std::unique_lock<std::mutex> lk(p->mu);
            p->cv_feed.wait(lk, [p] { return p->published - p->released() < p->depth; });
        }
        const size_t take = std::min(len, p->slot_size - p->fill);
        memcpy(p->bufs[p->published % p->depth] + p->fill, src, take);
        p->fill += take;
        src += take;
        len -= take;
        if (p->fill == p->slot_size)
            publish(p);
    }
}

int digest_pipe_final(digest_pipe* p, uint32_t bit, uint8_t* digest, size_t size) noexcept {
    if (p == nullptr)
        return -1;
    stop(p);
    for (size_t i = 0; i < p->count; i++) {
        if (p->d[i].bit == bit)
            return hash_mode_state_final(bit, p->d[i].state, digest, size);
    }
    return -1;
}

void digest_pipe_free(digest_pipe* p) noexcept {
    if (p == nullptr)
        return;
    stop(p);
    for (size_t i = 0; i < p->count; i++)
        hash_mode_state_free(p->d[i].bit, p->d[i].state);
    free_slots(p);
    delete p;
}

bool digest_pipe_threaded(const digest_pipe* p) noexcept {
    return p != nullptr && p->threaded;
}
