/*
 * Passes blocks from one filling thread to several consumer threads without copying them. The
 * filler raises a shared committed count and each consumer raises its own done count; comparing
 * the two under one mutex tells a consumer when to work and the filler when the range is finished.
 * For each range the order is reset, fill and commit blocks from 0 upwards, then wait.
 */
#include "libpal/tframe/range_store.h"

#include <chrono>
#include <new>

#include "libpal/env/os_thread_name.h"

bool range_store::init(uint32_t max_len, uint32_t block_size) noexcept {
    block_size_ = block_size;
    data_.reset(new (std::nothrow) unsigned char[max_len]);
    if (!data_) {
        return false;
    }
    try {
        lens_.assign((size_t{max_len} + block_size - 1) / block_size, 0);
    } catch (...) {
        data_.reset();
        return false;
    }
    size_ = max_len;
    return true;
}

bool range_store::start(size_t consumers, const char* name, feed_fn feed) noexcept {
    try {
        feed_ = std::move(feed);
        name_ = name;
        consumers_.reserve(consumers);
        for (size_t i = 0; i < consumers; i++) {
            // Each consumer is allocated separately, so the pointer its thread holds stays valid
            // as the vector changes.
            consumers_.push_back(std::make_unique<consumer>());
            consumer* c = consumers_.back().get();
            c->thread = std::thread(&range_store::loop, this, c, i);
        }
    } catch (...) {
        stop();
        return false;
    }
    return true;
}

void range_store::loop(consumer* c_self, size_t index) noexcept {
    os_thread_name_set(name_.c_str());
    consumer& self = *c_self;
    for (;;) {
        // The block to take and the count it raises are read and written under the lock,
        // as reset() writes them: a count read before a reset and a commit read after it
        // would skip the first blocks of the next range.
        uint32_t c;
        {
            std::unique_lock<std::mutex> lock(mu_);
            data_cv_.wait(lock,
                          [&] { return stop_.load() || committed_.load() > self.done.load(); });
            // A stop is obeyed only with no block left: with 5 committed and 3 done, blocks 3 and
            // 4 are still fed first.
            if (stop_.load() && committed_.load() <= self.done.load()) {
                break;
            }
            c = self.done.load();
        }
        // Runs without the lock, so slow hashing holds up neither commits nor other consumers.
        feed_(index, block(c), lens_[c], c);
        std::lock_guard<std::mutex> lock(mu_);
        // Raised only after the feed returns, so a caught-up count means the block is fully
        // processed.
        self.done.store(c + 1);
        if (c + 1 == committed_.load()) {
            done_cv_.notify_all();
        }
    }
    os_thread_name_del();
}

bool range_store::caught_up() const noexcept {
    uint32_t n = committed_.load();
    for (const auto& c : consumers_) {
        if (c->done.load() != n) {
            return false;
        }
    }
    return true;
}

void range_store::reset() noexcept {
    std::lock_guard<std::mutex> lock(mu_);
    // committed first: a consumer that sees its count reset also sees no block.
    committed_.store(0);
    for (auto& c : consumers_) {
        c->done.store(0);
    }
}

void range_store::commit(uint32_t k, uint32_t len) noexcept {
    // The length is stored before the count is raised, since a consumer may read it right after.
    // Committing block 2 sets the count to 3, which exposes blocks 0 to 2, so blocks must not be
    // skipped.
    lens_[k] = len;
    {
        std::lock_guard<std::mutex> lock(mu_);
        committed_.store(k + 1);
    }
    data_cv_.notify_all();
}

bool range_store::wait(int timeout_ms) noexcept {
    std::unique_lock<std::mutex> lock(mu_);
    return done_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [this] { return caught_up(); });
}

void range_store::stop() noexcept {
    {
        // The lock keeps the flag from changing between a consumer's check and its sleep, which
        // would lose the wake-up.
        std::lock_guard<std::mutex> lock(mu_);
        stop_.store(true);
    }
    data_cv_.notify_all();
    for (auto& c : consumers_) {
        if (c->thread.joinable()) {
            c->thread.join();
        }
    }
    // Leaves nothing to join, so the destructor may call this again.
    consumers_.clear();
}
