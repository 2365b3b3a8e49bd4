// The set of memory blocks named as devices: a fixed table under a mutex, with an
// atomic count so that frees pay one load while no block is named.
#include "libpal/memory/mem_name.h"

#include <atomic>
#include <mutex>

namespace {

struct named_block {
    const void* address;  // nullptr: free slot
    size_t size;
};

std::mutex g_mutex;
named_block g_blocks[MEM_NAME_MAX];
std::atomic<size_t> g_count{0};

}  // namespace

int mem_name_add(const void* address, size_t size) noexcept {
    if (address == nullptr)
        return -1;
    std::lock_guard<std::mutex> lock(g_mutex);
    named_block* free_slot = nullptr;
    for (auto& b : g_blocks) {
        if (b.address == address) {
            b.size = size;
            return 0;
        }
        if (b.address == nullptr && free_slot == nullptr)
            free_slot = &b;
    }
    if (free_slot == nullptr)
        return -1;
    *free_slot = {address, size};
    g_count.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

bool mem_name_has(const void* address, size_t size) noexcept {
    if (address == nullptr)
        return false;
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const auto& b : g_blocks) {
        if (b.address == address)
            return b.size == size;
    }
    return false;
}

void mem_name_forget(const void* address) noexcept {
    if (address == nullptr || g_count.load(std::memory_order_relaxed) == 0)
        return;
    std::lock_guard<std::mutex> lock(g_mutex);
    for (auto& b : g_blocks) {
        if (b.address == address) {
            b = {nullptr, 0};
            g_count.fetch_sub(1, std::memory_order_relaxed);
            return;
        }
    }
}
