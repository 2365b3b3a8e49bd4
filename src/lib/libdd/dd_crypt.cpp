// The data cipher of a run: chosen through the environment when the run starts, applied
// in place to every block the copy reads, at the block's input offset, before it is
// written. Independent of any cipher a device name selects in the block layer.
#include <cstdio>
#include <cstring>

#include "libcrypt/cipher_bs.h"
#include "libdd/dd_int.h"
#include "libpal/env/os_env.h"
#include "libpal/hash/prng.h"
#include "libpal/string/str_safe.h"

namespace {

constexpr size_t kKeyTextSize = 4096;
constexpr char kAlnum[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// size - 1 characters of [0-9a-zA-Z] from the operating system's generator: this text is
// key material. Draws above the largest multiple of 62 are redrawn, so every character
// is equally likely. False when the generator fails.
bool random_key_text(char* out, size_t size) {
    size_t i = 0;
    unsigned char pool[256];
    while (i + 1 < size) {
        if (os_random_bytes(pool, sizeof pool) != 0) {
            return false;
        }
        for (unsigned char b : pool) {
            if (b < 248 && i + 1 < size) {  // 248 = 4 * 62
                out[i++] = kAlnum[b % 62];
            }
        }
    }
    out[i] = '\0';
    explicit_bzero(pool, sizeof pool);
    return true;
}

}  // namespace

int dd_crypt_init(dd_ctx* ctx) noexcept {
    ctx->crypt_enc = 1;
    const char* name_env = os_getenv("VZ_CRYPT_NAME");
    if (name_env == nullptr) {
        return 0;
    }
    char name[256];
    str_safecopy_trunc(name, sizeof name, name_env);
    fprintf(stderr, "VZ_CRYPT_NAME=%s\n", name);
    char key[kKeyTextSize] = {};
    if (const char* key_env = os_getenv("VZ_CRYPT_KEY")) {
        str_safecopy_trunc(key, sizeof key, key_env);
    } else if (!random_key_text(key, sizeof key)) {
        DD_CRIT("random key failed\n");
        return 0;
    }
    if (os_getenv("VZ_CRYPT_ENC") != nullptr) {
        // 0 decrypts, any other value encrypts.
        ctx->crypt_enc = os_getenv_int("VZ_CRYPT_ENC") != 0 ? 1 : 0;
        fprintf(stderr, "VZ_CRYPT_ENC=%d\n", ctx->crypt_enc);
    }
    ctx->crypt = cipher_bs_open(name);
    if (ctx->crypt == nullptr) {
        explicit_bzero(key, sizeof key);
        DD_CRIT("cipher_bs_open [%s] failed", name);
        return 0;
    }
    int rc = cipher_setkey(ctx->crypt, key);
    explicit_bzero(key, sizeof key);
    if (rc < 0) {
        DD_CRIT("cipher_setkey failed");
    }
    return 0;
}

int dd_crypt_apply(dd_ctx* ctx, int64_t off, void* buf, uint32_t len) noexcept {
    if (ctx->crypt == nullptr || len == 0) {
        return 0;
    }
    if (ctx->crypt_enc == 1) {
        cipher_bs_encrypt(ctx->crypt, off, buf, len);
    } else {
        cipher_bs_decrypt(ctx->crypt, off, buf, len);
    }
    return 0;
}

int dd_crypt_free(dd_ctx* ctx) noexcept {
    if (ctx->crypt != nullptr) {
        cipher_bs_close(ctx->crypt);
        ctx->crypt = nullptr;
    }
    return 0;
}
