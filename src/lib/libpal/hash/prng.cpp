// The reproducible generators (xorshift32, rand pairs, random texts, the additive
// generator) and the operating-system generator.
#include "libpal/hash/prng.h"

#include <sys/random.h>

#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "libpal/comm/pal_log.h"

namespace {

// The generators keep their unlocked character: a load and a store, no read-modify-write,
// so concurrent callers may repeat a value but the wipe fill stays cheap and there is no
// data race.
// Until the start-up seeds it, the state is a fixed non-zero word: a zero state would
// only ever give 0.
std::atomic<uint32_t> g_fast{2463534242u};

constexpr size_t kLfgWords = 31;
constexpr size_t kLfgSep = 3;  // i starts this far ahead of j

constexpr std::array<uint32_t, kLfgWords> lfg_words(uint64_t seed) {
    std::array<uint32_t, kLfgWords> w{};
    for (size_t k = 0; k < kLfgWords; ++k) {
        seed = seed * 6364136223846793005ULL + 1;
        w[k] = static_cast<uint32_t>(seed >> 32);
    }
    w[0] |= 1;
    return w;
}

struct lfg_state {
    std::atomic<uint32_t> word[kLfgWords];
    std::atomic<uint32_t> i;
    std::atomic<uint32_t> j;
};

template <size_t... K>
constexpr lfg_state lfg_make(const std::array<uint32_t, kLfgWords>& w, std::index_sequence<K...>) {
    return lfg_state{{w[K]...}, kLfgSep, 0};
}

// A fixed start: the state of seed 0 until random_lfg_seed is called.
constinit lfg_state g_lfg = lfg_make(lfg_words(0), std::make_index_sequence<kLfgWords>{});

constexpr char kDigits[] = "0123456789";
constexpr char kLower[] = "abcdefghijklmnopqrstuvwxyz";
constexpr char kUpper[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr char kAlnum[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr char kHex[] = "0123456789abcdef";
constexpr size_t kMaxAlphabet = 254;
// random_range draws this often by the two tests before it takes the value modulo the
// range: narrow ranges above 0xffff would otherwise need about 2^32 draws.
constexpr int kRangeDraws = 1024;
// random_str_class redraws at most this often. A request that passed its checks succeeds
// in one try with a chance above 1 in 200, so only a generator stuck at 0 (seed 1) runs
// out of tries.
constexpr int kClassTries = 100000;

void fill_from(char* buf, size_t size, const char* alphabet, uint32_t count) {
    for (size_t i = 0; i + 1 < size; ++i)
        buf[i] = alphabet[random_next() % count];
    buf[size - 1] = '\0';
}

// The alphabet of random_str_class in segments, with the class each segment stands for.
struct class_alphabet {
    char chars[kMaxAlphabet];
    uint32_t len = 0;
    struct segment {
        uint32_t end;  // one past its last index
        unsigned cls;
    } seg[4];
    int nseg = 0;

    void add(const char* text, size_t n, unsigned cls) {
        memcpy(chars + len, text, n);
        len += static_cast<uint32_t>(n);
        seg[nseg++] = {len, cls};
    }
    unsigned class_of(uint32_t index) const {
        for (int s = 0;; ++s) {
            if (index < seg[s].end)
                return seg[s].cls;
        }
    }
};

}  // namespace

void random_seed(uint64_t seed) noexcept {
    g_fast.store(static_cast<uint32_t>(seed) - 1, std::memory_order_relaxed);
}

uint32_t random_next() noexcept {
    uint32_t x = g_fast.load(std::memory_order_relaxed);
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    g_fast.store(x, std::memory_order_relaxed);
    return x;
}

uint32_t random_u32() noexcept {
    const auto a = static_cast<uint32_t>(rand());
    const auto b = static_cast<uint32_t>(rand());
    return (a << 16) | (b & 0xffff);
}

uint32_t random_u32_gen() noexcept {
    return random_u32();
}

uint32_t random_range(uint32_t low, uint32_t high) noexcept {
    if (!PAL_CHECK(low < high, "low<high"))
        return low;
    uint32_t v = 0;
    for (int n = 0; n < kRangeDraws; ++n) {
        v = random_u32();
        if (v >= low && v < high)
            return v;
        const uint32_t v16 = v & 0xffff;
        if (v16 >= low && v16 < high)
            return v16;
    }
    return low + v % (high - low);
}

void random_str_alnum(char* buf, size_t size) noexcept {
    if (size < 2 || !PAL_CHECK(buf != nullptr, "buf"))
        return;
    fill_from(buf, size, kAlnum, sizeof kAlnum - 1);
}

void random_str_hex(char* buf, size_t size) noexcept {
    if (size < 2 || !PAL_CHECK(buf != nullptr, "buf"))
        return;
    fill_from(buf, size, kHex, sizeof kHex - 1);
}

int random_str_class(char* buf, size_t size, const char* extra, unsigned classes) noexcept {
    if (size < 2)
        return 0;
    if (!PAL_CHECK(buf != nullptr, "buf"))
        return -1;
    buf[0] = '\0';
    const bool has_extra = extra != nullptr && extra[0] != '\0';
    if (has_extra)
        classes |= RANDOM_CLASS_EXTRA;
    if (!PAL_CHECK(classes != 0 && (classes & ~15u) == 0, "classes"))
        return -1;
    if (!PAL_CHECK(has_extra || (classes & RANDOM_CLASS_EXTRA) == 0, "extra"))
        return -1;
    if (!PAL_CHECK(size - 1 >= static_cast<size_t>(std::popcount(classes)), "size"))
        return -1;
    class_alphabet ab;
    // The class letters always fit (62 at most); the extra characters get the rest.
    const size_t room = kMaxAlphabet - ((classes & RANDOM_CLASS_DIGIT) ? 10 : 0) -
                        ((classes & RANDOM_CLASS_LOWER) ? 26 : 0) -
                        ((classes & RANDOM_CLASS_UPPER) ? 26 : 0);
    if (has_extra)
        ab.add(extra, strnlen(extra, room), RANDOM_CLASS_EXTRA);
    if (classes & RANDOM_CLASS_DIGIT)
        ab.add(kDigits, sizeof kDigits - 1, RANDOM_CLASS_DIGIT);
    if (classes & RANDOM_CLASS_LOWER)
        ab.add(kLower, sizeof kLower - 1, RANDOM_CLASS_LOWER);
    if (classes & RANDOM_CLASS_UPPER)
        ab.add(kUpper, sizeof kUpper - 1, RANDOM_CLASS_UPPER);
    // A class is counted by the segment a character was drawn from, so an extra
    // character that is also a digit cannot make a request unreachable.
    for (int tries = 0; tries < kClassTries; ++tries) {
        unsigned found = 0;
        for (size_t i = 0; i + 1 < size; ++i) {
            const uint32_t k = random_next() % ab.len;
            buf[i] = ab.chars[k];
            found |= ab.class_of(k);
        }
        if (found == classes) {
            buf[size - 1] = '\0';
            return 0;
        }
    }
    PAL_ERR("classes=0x%x not reached in %d tries\n", classes, kClassTries);
    buf[0] = '\0';
    return -1;
}

void random_lfg_seed(uint64_t seed) noexcept {
    const auto w = lfg_words(seed);
    for (size_t k = 0; k < kLfgWords; ++k)
        g_lfg.word[k].store(w[k], std::memory_order_relaxed);
    g_lfg.i.store(kLfgSep, std::memory_order_relaxed);
    g_lfg.j.store(0, std::memory_order_relaxed);
}

uint32_t random_lfg_next() noexcept {
    const uint32_t i = static_cast<uint32_t>(g_lfg.i.load(std::memory_order_relaxed) % kLfgWords);
    const uint32_t j = static_cast<uint32_t>(g_lfg.j.load(std::memory_order_relaxed) % kLfgWords);
    const uint32_t v = g_lfg.word[i].load(std::memory_order_relaxed) +
                       g_lfg.word[j].load(std::memory_order_relaxed);
    g_lfg.word[i].store(v, std::memory_order_relaxed);
    g_lfg.i.store((i + 1) % kLfgWords, std::memory_order_relaxed);
    g_lfg.j.store((j + 1) % kLfgWords, std::memory_order_relaxed);
    return v >> 1;
}

int os_random_bytes(void* buf, size_t len) noexcept {
    if (len == 0)
        return 0;
    if (!PAL_CHECK(buf != nullptr, "buf"))
        return -1;
    auto* p = static_cast<uint8_t*>(buf);
    while (len != 0) {
        const ssize_t n = getrandom(p, len, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            PAL_LOG(LOG2_ERR | LOG2_F_ERRNO, "getrandom len=%zu failed\n", len);
            return -1;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}
