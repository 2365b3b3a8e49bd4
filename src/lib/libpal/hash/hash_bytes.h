// Internal helpers of the digest modules: the buffering of partial blocks, the
// compile-time unrolling of round loops, wiping, and the saving and loading of a context
// as its state text. Words are loaded and stored in the algorithm's byte order with the
// system's explicit helpers (memory/mem_endian.h).
// Not a public interface: only the .cpp files of this folder include it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <utility>

#include "libpal/hash/hash_state.h"
#include "libpal/memory/mem_endian.h"

// Forces inlining: the block bodies are compiled once per instruction set by inlining
// them into functions with target attributes, and everything they call must come along.
#define PL_INLINE [[gnu::always_inline]] inline

namespace pl_hash {

// Calls f(std::integral_constant<size_t, I>) for I = 0 .. N-1 in order, each call inlined
// with I as a constant: round loops unroll completely and their role and word indexes
// fold to fixed registers.
template <size_t N, typename F>
[[gnu::always_inline]] inline void unroll(F&& f) {
    [&]<size_t... I>(std::index_sequence<I...>) __attribute__((always_inline)) {
        (f(std::integral_constant<size_t, I>{}), ...);
    }
    (std::make_index_sequence<N>{});
}

// Feeds len bytes to a block digest: first completes the partial block held in buf
// (held bytes of it), then hands whole blocks straight from the input to blocks(ptr, n),
// then keeps the tail in buf. Returns the new number of held bytes.
template <size_t B, typename Blocks>
[[gnu::always_inline]] inline size_t feed(uint8_t* buf, size_t held, const uint8_t* p, size_t len,
                                          Blocks&& blocks) {
    if (held != 0) {
        const size_t take = len < B - held ? len : B - held;
        memcpy(buf + held, p, take);
        held += take;
        p += take;
        len -= take;
        if (held < B)
            return held;
        blocks(buf, 1);
        held = 0;
    }
    if (len >= B) {
        blocks(p, len / B);
        p += len - len % B;
        len %= B;
    }
    if (len != 0)
        memcpy(buf, p, len);
    return len;
}

// Wipes a context so that no message state stays behind after the digest is taken;
// explicit_bzero is not removed as a dead store.
inline void wipe(void* p, size_t n) noexcept {
    explicit_bzero(p, n);
}

// MD5 and SHA-1 keep their bit count as two 32-bit halves. Adds len bytes to it (modulo
// 2^64, as the standards append it) and returns how many bytes the block buffer held.
inline size_t add_bit_count(uint32_t& lo, uint32_t& hi, size_t len) noexcept {
    const uint64_t bits = uint64_t{hi} << 32 | lo;
    const uint64_t total = bits + (uint64_t{len} << 3);
    lo = static_cast<uint32_t>(total);
    hi = static_cast<uint32_t>(total >> 32);
    return (bits >> 3) % 64;
}

// The state-text runs of a context laid out as {state words, count low, count high,
// block buffer} (MD5, SHA-1).
template <typename C>
auto words_count_buffer_fields(C* c) {
    return std::array{hash_state_field(c->state, std::size(c->state)),
                      hash_state_field(&c->count_lo, 1), hash_state_field(&c->count_hi, 1),
                      hash_state_field(c->buffer, std::size(c->buffer))};
}

// State texts. fields(ctx) gives a context's runs (an array of hash_state_run, or of
// hash_state_crun for a const context), written once per digest for both directions.
template <typename Ctx, typename Fields>
int save_state(const Ctx& ctx, Fields&& fields, char* buf, size_t size) noexcept {
    const auto runs = fields(&ctx);
    return hash_state_print(runs.data(), runs.size(), buf, size);
}

// The text is read into a new record, which replaces the context only when every field
// parsed and the record passes usable(record): a refused text leaves the context as it
// was. The fields cover the whole record, so the context's old bytes (junk, for a record
// never started) are not read.
template <typename Ctx, typename Fields, typename Usable>
int load_state(Ctx& ctx, const char* text, Fields&& fields, Usable&& usable) noexcept {
    Ctx copy{};
    const auto runs = fields(&copy);
    int ret = -1;
    if (hash_state_parse(text, runs.data(), runs.size()) == 0 && usable(copy)) {
        ctx = copy;
        ret = 0;
    }
    wipe(&copy, sizeof copy);
    return ret;
}

}  // namespace pl_hash
