// Random fill of a buffer from the fast or the rand generator.
#include "libpal/memory/random.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "libpal/comm/pal_log.h"
#include "libpal/env/os_clock.h"
#include "libpal/hash/prng.h"
#include "libpal/memory/mem_endian.h"

// Picks one draw function up front and stores its 32-bit results in order; the other functions
// only choose the generator and, for the seeded form, seed it first. For len 7, one draw fills
// bytes 0 to 3 and a second gives bytes 4 to 6, its lowest byte being discarded.
ptrdiff_t memory_random_imp(int gen, void* buf, size_t len) noexcept {
    if (len == 0)
        return 0;  // nothing is written, so no buffer is needed
    if (!PAL_CHECK(buf != nullptr, "buf"))
        return -1;
    uint32_t (*draw)() noexcept = gen == MEMORY_RANDOM_FAST ? random_next : random_u32_gen;
    auto* p = static_cast<unsigned char*>(buf);
    const size_t words = len / 4;
    for (size_t i = 0; i < words; i++)
        store_be32(p + 4 * i, draw());
    if (const size_t tail = len % 4; tail != 0) {
        unsigned char last[4];
        store_be32(last, draw());
        memcpy(p + 4 * words, last, tail);
    }
    return static_cast<ptrdiff_t>(len);
}

ptrdiff_t memory_random(void* buf, size_t len) noexcept {
    return memory_random_imp(MEMORY_RANDOM_FAST, buf, len);
}

ptrdiff_t memory_random_seeded(void* buf, size_t len) noexcept {
    // srand restarts the sequence that every rand() caller in the process shares.
    srand(static_cast<unsigned>(os_time_ms()));
    return memory_random_imp(MEMORY_RANDOM_RAND, buf, len);
}

ptrdiff_t memory_random_alloc(void* buf, size_t len) noexcept {
    return memory_random_seeded(buf, len);
}
