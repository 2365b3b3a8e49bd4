// Helpers of the cipher tests: hex texts, seeded random bytes, OpenSSL's XTS-AES-256 as
// the independent oracle (one EVP call per 512-byte data unit, the unit number as a
// 16-byte little-endian tweak) and pool tables that count, refuse or hold tasks.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "libcrypt/cipher_bs.h"
#include "libcrypt/cipher_pool.h"

using bytes = std::vector<uint8_t>;

inline bytes from_hex(std::string_view h) {
    bytes out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}

inline bytes random_bytes(size_t n, uint64_t seed) {
    std::mt19937_64 gen(seed);
    bytes b(n);
    for (auto& x : b)
        x = static_cast<uint8_t>(gen());
    return b;
}

// XTS-AES-256 of whole data units with OpenSSL, key = key1 || key2 (64 bytes). false when
// OpenSSL refuses (it will not encrypt with two equal halves).
inline bool evp_xts(bool encrypt, const bytes& key64, uint64_t unit, uint8_t* buf, size_t len) {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    bool ok = c != nullptr;
    for (size_t off = 0; ok && off < len; off += 512, ++unit) {
        uint8_t iv[16] = {};
        for (int i = 0; i < 8; ++i)
            iv[i] = static_cast<uint8_t>(unit >> (8 * i));
        const int n = static_cast<int>(std::min<size_t>(512, len - off));
        int out = 0;
        ok = EVP_CipherInit_ex(c, EVP_aes_256_xts(), nullptr, key64.data(), iv, encrypt ? 1 : 0) ==
                 1 &&
             EVP_CipherUpdate(c, buf + off, &out, buf + off, n) == 1 && out == n;
    }
    EVP_CIPHER_CTX_free(c);
    return ok;
}

inline bytes doubled(const bytes& key32) {
    bytes k = key32;
    k.insert(k.end(), key32.begin(), key32.end());
    return k;
}

// Pool tables for the tests; their state is process-wide, one test at a time.
struct test_pool_state {
    int submits = 0;                   // tasks handed over
    bool fail_init = false;            // init gives nullptr
    bool refuse = false;               // submit refuses every task
    bool hold = false;                 // submit keeps the tasks without running them
    bool stall = false;                // submit starts a worker that claims the task and stalls
    std::vector<std::thread> stalled;  // those workers; the test joins them
    std::vector<std::pair<cipher_task_fn, void*>> held;
};

inline test_pool_state& test_pool() {
    static test_pool_state s;
    return s;
}

inline const cipher_pool_ops* test_pool_ops() {
    static const cipher_pool_ops ops = {
        .init = [](const char*, uint32_t) -> void* {
            return test_pool().fail_init ? nullptr : &test_pool();
        },
        .submit = [](void*, cipher_task_fn fn, void* arg) -> int {
            auto& s = test_pool();
            if (s.refuse)
                return -1;
            ++s.submits;
            if (s.stall) {
                // Claimed as a worker would claim it; released to the task 150 ms later.
                auto* t = static_cast<cipher_bs_task*>(arg);
                t->state.store(CIPHER_TASK_RUNNING);
                s.stalled.emplace_back([fn, t] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(150));
                    t->state.store(CIPHER_TASK_QUEUED);
                    fn(t);
                });
            } else if (s.hold) {
                s.held.emplace_back(fn, arg);
            } else {
                fn(arg);
            }
            return 0;
        },
        .exit = [](void*) { test_pool().held.clear(); },
    };
    return &ops;
}
