// The data cipher of a run: chosen through the environment when the run starts, applied
// in place to every block the copy reads, at the block's input offset, before it is
// written. Independent of any cipher a device name selects in the block layer.
//
// The cipher works in 512-byte units numbered from the start of the input, so that the
// result decrypts whatever block sizes the later run uses. The run therefore refuses
// what would cut a unit: a missing key (the data could never be decrypted), an input
// block size and input or output offsets that are not multiples of 512. Reads deliver
// whole blocks; only the last piece of the data may end inside a unit, and of that piece
// the bytes after the last whole 16-byte block stay in clear, which the user is told.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "libcrypt/cipher_bs.h"
#include "libdd/dd_int.h"
#include "libpal/env/os_console.h"
#include "libpal/env/os_env.h"
#include "libpal/string/str_safe.h"

namespace {

constexpr size_t kKeyTextSize = 4096;
constexpr size_t kKeyBytes = 32;  // the cipher reads the first 32 bytes of the key text
constexpr int64_t kUnit = 512;    // data unit of the sector cipher
constexpr uint32_t kBlock = 16;   // cipher block: a shorter rest stays as it is

bool all_hex(const char* s) {
    for (; *s != '\0'; s++) {
        const char c = *s;
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    }
    return true;
}

// The refusals of a run that could not be decrypted with other block sizes: 0, or 1 with
// the message printed. Only the copy mode transforms data.
int check_geometry(const dd_ctx* ctx) {
    if (ctx->mode != DD_MODE_COPY)
        return 0;
    if (ctx->ibs % kUnit != 0) {
        os_console_printf(stderr, OS_COLOR_RED,
                          "ibs=%d error: with VZ_CRYPT_NAME the input block size must be a "
                          "multiple of 512 bytes (the cipher works in 512-byte units)\n",
                          ctx->ibs);
        return 1;
    }
    const uint32_t f = ctx->flags.load();
    // -1 is the resume point, the output's size: rounded down to a unit when the
    // output is opened (dd_crypt_resume_point).
    // An offset past what int64 holds is refused by the set-up later; here it only must
    // not overflow.
    const auto refused = [](const char* key, int64_t value, int64_t unit, const char* side) {
        int64_t at = 0;
        if (value <= 0 || __builtin_mul_overflow(value, unit, &at) || at % kUnit == 0)
            return false;
        os_console_printf(stderr, OS_COLOR_RED,
                          "%s=%" PRId64 " error: with VZ_CRYPT_NAME the %s offset (%" PRId64
                          " bytes) must be a multiple of 512 bytes\n",
                          key, value, side, at);
        return true;
    };
    if (refused("skip", ctx->skip, (f & DD_FLAG_SKIP_BYTES) != 0 ? 1 : ctx->ibs, "input") ||
        refused("seek", ctx->seek, (f & DD_FLAG_SEEK_BYTES) != 0 ? 1 : ctx->obs, "output"))
        return 1;
    return 0;
}

// The key text is used as it stands: tell the user when it is not exactly 32 bytes
// (never what it holds).
void warn_key_length(const char* key) {
    const size_t len = strlen(key);
    if (len < kKeyBytes) {
        os_console_printf(stderr, OS_COLOR_YELLOW,
                          "warning: VZ_CRYPT_KEY has %zu bytes: padded with zero bytes to 32 "
                          "bytes\n",
                          len);
    } else if (len > kKeyBytes) {
        os_console_printf(stderr, OS_COLOR_YELLOW,
                          "warning: VZ_CRYPT_KEY has %zu bytes: cut to its first 32 bytes%s\n", len,
                          all_hex(key) ? " (the text is the key as it stands: hex digits "
                                         "are not decoded)"
                                       : "");
    }
}

}  // namespace

int dd_crypt_init(dd_ctx* ctx) noexcept {
    ctx->crypt_enc = 1;
    ctx->crypt_tail_len = 0;
    const char* name_env = os_getenv("VZ_CRYPT_NAME");
    if (name_env == nullptr) {
        return 0;
    }
    char name[256];
    str_safecopy_trunc(name, sizeof name, name_env);
    const char* key_env = os_getenv("VZ_CRYPT_KEY");
    if (key_env == nullptr || key_env[0] == '\0') {
        // A key nobody has would make data that no later run can decrypt; an empty one
        // (all zero bytes) would hide nothing.
        os_console_printf(stderr, OS_COLOR_RED,
                          "VZ_CRYPT_NAME=%s error: VZ_CRYPT_KEY is %s; the data could never be "
                          "decrypted without it (to wipe with random data use clear_mode=100)\n",
                          name, key_env == nullptr ? "not set" : "empty");
        return 1;
    }
    if (check_geometry(ctx) != 0)
        return 1;
    fprintf(stderr, "VZ_CRYPT_NAME=%s\n", name);
    if (os_getenv("VZ_CRYPT_ENC") != nullptr) {
        // 0 decrypts, any other value encrypts.
        ctx->crypt_enc = os_getenv_int("VZ_CRYPT_ENC") != 0 ? 1 : 0;
        fprintf(stderr, "VZ_CRYPT_ENC=%d\n", ctx->crypt_enc);
    }
    ctx->crypt = cipher_bs_open(name);
    if (ctx->crypt == nullptr) {
        DD_CRIT("cipher_bs_open [%s] failed", name);
        return 1;
    }
    warn_key_length(key_env);
    char key[kKeyTextSize] = {};
    str_safecopy_trunc(key, sizeof key, key_env);
    const int rc = cipher_setkey(ctx->crypt, key);
    explicit_bzero(key, sizeof key);
    if (rc < 0) {
        DD_CRIT("cipher_setkey failed");
        return 1;
    }
    return 0;
}

int64_t dd_crypt_resume_point(const dd_ctx* ctx, int64_t size) noexcept {
    if (ctx->crypt == nullptr || size <= 0)
        return size;
    return size / kUnit * kUnit;  // the unit cut by the earlier run is done again
}

int dd_crypt_apply(dd_ctx* ctx, int64_t off, void* buf, uint32_t len) noexcept {
    if (ctx->crypt == nullptr || len == 0) {
        return 0;
    }
    if (off % kUnit != 0) {
        // An earlier piece ended inside a unit and was not the last: ciphering this one
        // would give data that no other block size decrypts.
        os_console_printf(stderr, OS_COLOR_RED,
                          "VZ_CRYPT error: a block starts at input offset %" PRId64
                          ", inside a 512-byte cipher unit (an earlier read ended short)\n",
                          off);
        ctx->crypt_tail_len = 0;  // not the end of the data: no tail to report
        return -1;
    }
    if (ctx->crypt_enc == 1) {
        cipher_bs_encrypt(ctx->crypt, off, buf, len);
    } else {
        cipher_bs_decrypt(ctx->crypt, off, buf, len);
    }
    // Only the last piece may leave a rest; what the last one left is said at the end.
    ctx->crypt_tail_len = len % kBlock;
    ctx->crypt_tail_at = off + static_cast<int64_t>(len - ctx->crypt_tail_len);
    return 0;
}

int dd_crypt_start(dd_ctx* ctx, uint32_t job, int64_t off, void* buf, uint32_t len,
                   uint32_t budget_us) noexcept {
    // A block inside a unit is refused by dd_crypt_apply, with its message.
    if (ctx->crypt == nullptr || len == 0 || off % kUnit != 0)
        return 0;
    return cipher_bs_start(ctx->crypt, job, ctx->crypt_enc == 1 ? 0 : 1, off, buf, len,
                           budget_us) == 0
               ? 1
               : 0;
}

void dd_crypt_finish(dd_ctx* ctx, uint32_t job, int64_t off, uint32_t len) noexcept {
    // As dd_crypt_apply, a missed wait limit leaves the block complete and is only logged.
    cipher_bs_finish(ctx->crypt, job);
    if (len == 0)
        return;  // a block dropped unseen: the tail stays that of the last one taken
    ctx->crypt_tail_len = len % kBlock;
    ctx->crypt_tail_at = off + static_cast<int64_t>(len - ctx->crypt_tail_len);
}

int dd_crypt_free(dd_ctx* ctx) noexcept {
    if (ctx->crypt != nullptr && ctx->crypt_tail_len != 0) {
        os_console_printf(stderr, OS_COLOR_YELLOW,
                          "warning: VZ_CRYPT: the last %u bytes of the data (from input offset "
                          "%" PRId64 "), less than one 16-byte cipher block, %s\n",
                          ctx->crypt_tail_len, ctx->crypt_tail_at,
                          ctx->crypt_enc == 1 ? "were left in clear" : "were passed unchanged");
        ctx->crypt_tail_len = 0;
    }
    if (ctx->crypt != nullptr) {
        cipher_bs_close(ctx->crypt);
        ctx->crypt = nullptr;
    }
    return 0;
}
