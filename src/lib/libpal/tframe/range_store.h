// The block store of a hashing or counting context: one area that holds a whole range,
// filled block by block by the reading thread and walked in order by one or more
// consumer threads, each at its own pace. Reading never waits for the consumers within a
// range; at its end the reader waits until every consumer has caught up.
//
// Waiting is on condition variables: a consumer sleeps until a block is committed, the
// reader until the last consumer catches up. Consumers stop by a flag and are joined; a
// consumer finishes every committed block first, so nothing it reads is freed under it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class range_store {
public:
    // feed(consumer index, block data, length, block index)
    using feed_fn = std::function<void(size_t, const unsigned char*, size_t, uint32_t)>;

    range_store() = default;
    range_store(const range_store&) = delete;
    range_store& operator=(const range_store&) = delete;
    ~range_store() {
        stop();
    }

    // Room for max_len bytes in blocks of block_size: false when memory runs out.
    bool init(uint32_t max_len, uint32_t block_size) noexcept;
    // Starts consumers threads named name: false when a thread cannot be started (the
    // ones started are stopped again).
    bool start(size_t consumers, const char* name, feed_fn feed) noexcept;
    // Begins a range: nothing committed. Only while every consumer has caught up.
    void reset() noexcept;
    unsigned char* block(uint32_t k) noexcept {
        return data_.get() + size_t{k} * block_size_;
    }
    uint32_t blocks() const noexcept {
        return static_cast<uint32_t>(lens_.size());
    }
    // Bytes of the area (block k at block(0) + k * block size).
    size_t size() const noexcept {
        return size_;
    }
    // Hands block k (the next one) with len bytes to the consumers.
    void commit(uint32_t k, uint32_t len) noexcept;
    // True once every consumer has fed every committed block; false after timeout_ms.
    bool wait(int timeout_ms) noexcept;
    // Lets the consumers finish what is committed, then joins them.
    void stop() noexcept;

private:
    struct consumer {
        std::atomic<uint32_t> done{0};
        std::thread thread;
    };
    void loop(consumer* self, size_t index) noexcept;
    bool caught_up() const noexcept;

    uint32_t block_size_ = 0;
    size_t size_ = 0;
    std::unique_ptr<unsigned char[]> data_;
    std::vector<uint32_t> lens_;
    std::atomic<uint32_t> committed_{0};
    std::vector<std::unique_ptr<consumer>> consumers_;
    feed_fn feed_;
    std::string name_;
    std::mutex mu_;
    std::condition_variable data_cv_;
    std::condition_variable done_cv_;
    std::atomic<bool> stop_{false};
};
