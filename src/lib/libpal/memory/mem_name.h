// Memory blocks that this process has named as devices ("mem://%p_%zu", url_mem_fmt in
// str_url.h). A name read back from outside input is honoured only when its address and
// size are a block named here, so that a typed name can never point the process at
// memory of its choice. A block leaves the set when it is freed through os_free,
// os_aligned_free or os_realloc, or when its owner forgets it.
//
// A small fixed set, safe from any thread.
#pragma once

#include <cstddef>

inline constexpr size_t MEM_NAME_MAX = 64;  // blocks named at one time

// Adds the block (a block already named gets the new size): 0, or -1 when the set is
// full or the address is null.
int mem_name_add(const void* address, size_t size) noexcept;
// True when exactly this address and size were named and not forgotten since.
bool mem_name_has(const void* address, size_t size) noexcept;
// Forgets the block at address (nothing when it is not named); cheap when nothing is.
void mem_name_forget(const void* address) noexcept;
