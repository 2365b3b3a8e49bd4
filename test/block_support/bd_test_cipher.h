// The sector cipher of libcrypt behind the block layer's cipher hook, for tests that
// open devices with "alg=aes&key=..." (link vzcrypt). Install with
// bd_set_cipher_ops(&bd_test_cipher_aes) and remove with bd_set_cipher_ops(nullptr).
#pragma once

#include "libblock/block.h"
#include "libcrypt/cipher_bs.h"

inline const bd_cipher_ops bd_test_cipher_aes = {
    [](const char* name) -> void* { return cipher_bs_open(name); },
    [](void* c, const void* k) { return cipher_setkey(static_cast<cipher_bs_ctx*>(c), k); },
    [](void* c, int64_t off, void* b, uint32_t n) {
        return cipher_bs_encrypt(static_cast<cipher_bs_ctx*>(c), off, b, n);
    },
    [](void* c, int64_t off, void* b, uint32_t n) {
        return cipher_bs_decrypt(static_cast<cipher_bs_ctx*>(c), off, b, n);
    },
    [](void* c) { cipher_bs_close(static_cast<cipher_bs_ctx*>(c)); },
    nullptr,  // no jobs: bd_cipher_start transforms at once
    nullptr,
};
