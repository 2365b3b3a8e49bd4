/*
 * Adapts the cipher handle's typed calls to the block layer's untyped table: the handle from
 * open_cipher travels as void* and every later call casts it back, so no other pointer may be
 * passed as ctx.
 */
#include "libcrypt/cipher_bd.h"

#include "libblock/block.h"
#include "libcrypt/cipher_bs.h"

namespace {

void* open_cipher(const char* name) {
    return cipher_bs_open(name);
}

int setkey(void* ctx, const void* key32) {
    return cipher_setkey(static_cast<cipher_bs_ctx*>(ctx), key32);
}

int encrypt(void* ctx, int64_t off, void* buf, uint32_t len) {
    return cipher_bs_encrypt(static_cast<cipher_bs_ctx*>(ctx), off, buf, len);
}

int decrypt(void* ctx, int64_t off, void* buf, uint32_t len) {
    return cipher_bs_decrypt(static_cast<cipher_bs_ctx*>(ctx), off, buf, len);
}

void close_cipher(void* ctx) {
    cipher_bs_close(static_cast<cipher_bs_ctx*>(ctx));
}

int start(void* ctx, uint32_t job, int decrypt, int64_t off, void* buf, uint32_t len,
          uint32_t budget_us) {
    return cipher_bs_start(static_cast<cipher_bs_ctx*>(ctx), job, decrypt, off, buf, len,
                           budget_us);
}

// Returns 0 at once for a buffer that start already transformed inline, since no parts were
// queued.
int finish(void* ctx, uint32_t job) {
    return cipher_bs_finish(static_cast<cipher_bs_ctx*>(ctx), job);
}

// With a larger device count, start would refuse job numbers from CIPHER_BS_JOBS (4) up with -1.
static_assert(BD_CIPHER_JOBS <= CIPHER_BS_JOBS, "a device's jobs are the handle's");

constexpr bd_cipher_ops kOps = {
    .open = open_cipher,
    .setkey = setkey,
    .encrypt = encrypt,
    .decrypt = decrypt,
    .close = close_cipher,
    .start = start,
    .finish = finish,
};

}  // namespace

int cipher_bd_register() noexcept {
    bd_set_cipher_ops(&kOps);
    return 0;
}
