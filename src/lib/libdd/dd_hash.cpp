// Hash and byte-count modes: the request records, one step over a range, the final
// digests and the reports of the summary.
//
// The block layer writes the resumable text of a step into a scratch buffer first; the
// record keeps it only when the step succeeded, so a pass that opens the input again
// resumes from the last range that was really hashed, never from a half-updated text.
// The end of the data is the end of the device when its size is known; a pipe or a
// stream ends where a range comes back short (a short read inside a range is not the
// end: the block layer reads on until the range is full or the source says none left).
#include "libdd/dd_hash.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "libdd/dd_int.h"
#include "libpal/comm/verr.h"
#include "libpal/env/os_console.h"
#include "libpal/hash/hash_mode.h"
#include "libpal/tframe/file_bcount.h"

namespace {

// Where each digest lives in the record.
uint8_t* digest_place(dd_hash_req* h, uint32_t bit, size_t* len) {
    struct place {
        uint32_t bit;
        uint8_t* p;
        size_t len;
    };
    const place places[] = {
        {HASH_MODE_MD5, h->md5, sizeof h->md5},
        {HASH_MODE_PMD5, h->pmd5, sizeof h->pmd5},
        {HASH_MODE_SHA1, h->sha1, sizeof h->sha1},
        {HASH_MODE_PSHA1, h->psha1, sizeof h->psha1},
        {HASH_MODE_SHA256, h->sha256, sizeof h->sha256},
        {HASH_MODE_PSHA256, h->psha256, sizeof h->psha256},
        {HASH_MODE_SM3, h->sm3, sizeof h->sm3},
        {HASH_MODE_PSM3, h->psm3, sizeof h->psm3},
        {HASH_MODE_XXH3, h->xxh3, sizeof h->xxh3},
        {HASH_MODE_PXXH3, h->pxxh3, sizeof h->pxxh3},
        {HASH_MODE_SHA512, h->sha512, sizeof h->sha512},
        {HASH_MODE_PSHA512, h->psha512, sizeof h->psha512},
    };
    for (const place& p : places) {
        if (p.bit == bit) {
            *len = p.len;
            return p.p;
        }
    }
    return nullptr;
}

// The order and labels of the digest lines ("MD5: %s\n" and so on).
struct digest_line {
    uint32_t bit;
    const char* label;
};
constexpr digest_line LINES[] = {
    {HASH_MODE_MD5, "MD5"},       {HASH_MODE_PMD5, "PMD5"},       {HASH_MODE_XXH3, "XXH3"},
    {HASH_MODE_PXXH3, "PXXH3"},   {HASH_MODE_SHA1, "SHA1"},       {HASH_MODE_PSHA1, "PSHA1"},
    {HASH_MODE_SHA256, "SHA256"}, {HASH_MODE_PSHA256, "PSHA256"}, {HASH_MODE_SM3, "SM3"},
    {HASH_MODE_PSM3, "PSM3"},     {HASH_MODE_SHA512, "SHA512"},   {HASH_MODE_PSHA512, "PSHA512"},
};
static_assert(sizeof LINES / sizeof LINES[0] == HASH_MODE_COUNT);

void to_hex(const uint8_t* p, size_t len, char* out) {
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < len; i++) {
        out[2 * i] = digits[p[i] >> 4];
        out[2 * i + 1] = digits[p[i] & 0xf];
    }
    out[2 * len] = '\0';
}

// Copies a step's text into the record's state (NUL-terminated, never past its room).
void keep_text(char* dst, size_t room, const char* src) {
    const size_t n = strnlen(src, room - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

}  // namespace

namespace {

// A request record of the mode (dd_hash_req, dd_count_req) filled from the run; null when
// memory runs out.
template <class R>
R* new_req(const dd_ctx* ctx) {
    auto* h = new (std::nothrow) R{};
    if (h == nullptr)
        return nullptr;
    dd_cal_req_fill(&h->req, ctx->req_ibs, ctx->flags.load());
    h->bs_count = ctx->bs_count;
    return h;
}

}  // namespace

int dd_hash_setup(dd_ctx* ctx, const dd_options* opts) noexcept {
    if (dd_set_step(ctx, ctx->req_ibs) != 0)
        return 1;
    if (ctx->mode == DD_MODE_HASH) {
        if ((ctx->hash_req = new_req<dd_hash_req>(ctx)) == nullptr)
            return 1;
        ctx->hash_req->req.mode = static_cast<uint32_t>(opts->hash_set);
    } else {
        if ((ctx->count_req = new_req<dd_count_req>(ctx)) == nullptr)
            return 1;
        ctx->count_req->req.param = static_cast<uint32_t>(opts->bcount_param);
    }
    ctx->has_in = 1;
    return 0;
}

void dd_hash_plan(dd_ctx* ctx) noexcept {
    if (ctx->mode == DD_MODE_HASH) {
        const char* set = file_hash_mode_str(ctx->hash_req->req.mode);
        fprintf(stderr, "hash_mode=[%s]\n", set);
        fprintf(stderr, "hash_bs_count=[%d]\n", ctx->bs_count);
        DD_LOG(LOG2_INFO | LOG2_F_NET_ONLY, "in=[%s] hash_mode=[%s] hash_bs_count=[%d]\n",
               ctx->in_name, set, ctx->bs_count);
    } else {
        fprintf(stderr, "bcount_mode=u8\n");
        fprintf(stderr, "bcount_bs_count=[%d]\n", ctx->bs_count);
        DD_LOG(LOG2_INFO | LOG2_F_NET_ONLY, "in=[%s] bcount_mode=[u8] bcount_bs_count=[%d]\n",
               ctx->in_name, ctx->bs_count);
    }
}

void dd_hash_print_ctx(dd_ctx* ctx) noexcept {
    if (ctx->mode == DD_MODE_HASH) {
        DD_DBG("hash_mode=[%s]\n", file_hash_mode_str(ctx->hash_req->req.mode));
        DD_DBG("bs_count=[%d]\n", ctx->bs_count);
        DD_DBG("use_thread_pool=[%d]\n", ctx->hash_req->req.use_thread_pool);
    } else if (ctx->mode == DD_MODE_BCOUNT) {
        DD_DBG("bcount_mode=[byte]\n");
        DD_DBG("bs_count=[%d]\n", ctx->bs_count);
        DD_DBG("use_thread_pool=[%d]\n", ctx->count_req->req.use_thread_pool);
    }
}

int dd_hash_open_in(dd_ctx* ctx) noexcept {
    if (ctx->mode == DD_MODE_HASH) {
        // A pass that opens the input again resumes from the text of the last good step.
        if (bd_hash_init(ctx->in, &ctx->hash_req->req) < 0) {
            os_console_printf(stderr, 8, "bd_hash_init [%s] error: %s\n", ctx->in_name,
                              bd_errstr(ctx->in));
            return DD_ERR_FATAL;
        }
    } else if (ctx->mode == DD_MODE_BCOUNT) {
        if (bd_count_init(ctx->in, &ctx->count_req->req) < 0) {
            os_console_printf(stderr, 8, "bd_count_init [%s] error: %s\n", ctx->in_name,
                              bd_errstr(ctx->in));
            return DD_ERR_FATAL;
        }
    }
    return 0;
}

int64_t dd_hash_step(dd_ctx* ctx, uint32_t len) noexcept {
    const bool hash = ctx->mode == DD_MODE_HASH;
    uint8_t& ended = hash ? ctx->hash_req->ended : ctx->count_req->ended;
    if (ended != 0)
        return 0;
    char* text = hash ? ctx->hash_req->step_text : ctx->count_req->step_text;
    const int r = hash ? bd_hash_cal(ctx->in, ctx->in_off, len, text, DD_HASH_TEXT_MAX)
                       : bd_count_cal(ctx->in, ctx->in_off, len, text, DD_COUNT_TEXT_MAX);
    if (r < 0) {
        // A source of unknown size tells its end by a range that finds no data at all.
        if (bd_last_errcode(ctx->in) == VERR_EOF && ctx->in_size <= 0)
            return 0;
        os_console_printf(stderr, 8, "%s [%s] offset=%lld error: %s\n",
                          hash ? "bd_hash_cal" : "bd_count_cal", ctx->in_name,
                          static_cast<long long>(ctx->in_off), bd_errstr(ctx->in));
        return dd_dev_errno(ctx->in);
    }
    int64_t n = bd_cal_len(ctx->in);
    if (n < 0 || n > len)
        n = len;  // the server does not say: the whole range
    if (hash) {
        keep_text(ctx->hash_req->req.ctx_str, DD_HASH_TEXT_MAX + 1, text);
    } else {
        std::lock_guard<std::mutex> lock(ctx->digest_mu);
        keep_text(ctx->count_req->req.ctx_str, DD_COUNT_TEXT_MAX + 1, text);
    }
    // A short range ends a source of unknown size; a device of known size that ends
    // early is found by the next range (end of the device, -7).
    if (n < len && ctx->in_size <= 0)
        ended = 1;
    return n;
}

void dd_hash_finish(dd_ctx* ctx, int result) noexcept {
    if (ctx->mode != DD_MODE_HASH || ctx->in == nullptr)
        return;
    dd_hash_req* h = ctx->hash_req;
    h->done = result == 0 ? 1 : 0;
    for (size_t i = 0; const hash_mode_info* m = hash_mode_at(i); i++) {
        if ((h->req.mode & m->bit) == 0)
            continue;
        size_t len = 0;
        uint8_t* place = digest_place(h, m->bit, &len);
        if (place != nullptr)  // a failure leaves the place as it was
            bd_hash_update(ctx->in, m->bit, place, static_cast<uint32_t>(len));
    }
}

void dd_hash_print(dd_ctx* ctx) noexcept {
    dd_hash_req* h = ctx->hash_req;
    char hex[2 * 64 + 1];
    FILE* to = dd_report_stream(ctx);
    for (const digest_line& l : LINES) {
        if ((h->req.mode & l.bit) == 0)
            continue;
        size_t len = 0;
        const uint8_t* place = digest_place(h, l.bit, &len);
        to_hex(place, len, hex);
        os_console_printf(to, 2, "%s: %s\n", l.label, hex);
    }
    if ((h->req.mode & HASH_MODE_SHA256) != 0) {
        to_hex(h->sha256, sizeof h->sha256, hex);
        os_console_printf(to, 2, "https://%s/gui/file/%s/detection\n", DD_REPUTATION_HOST, hex);
    }
    fflush(to);
}

void dd_hash_report(dd_ctx* ctx, int result, bool final) noexcept {
    if (ctx->mode == DD_MODE_HASH) {
        // The digests exist only once the run has finished them.
        if (result == 0 && final && ctx->hash_req != nullptr && ctx->hash_req->done != 0)
            dd_hash_print(ctx);
        return;
    }
    if (ctx->mode != DD_MODE_BCOUNT || ctx->count_req == nullptr)
        return;
    char text[BD_COUNT_STATE_SIZE];
    {
        std::lock_guard<std::mutex> lock(ctx->digest_mu);
        keep_text(text, sizeof text, ctx->count_req->req.ctx_str);
    }
    // Nothing counted yet: the distribution of no bytes.
    if (text[0] == '\0') {
        std::string zeros;
        for (int i = 0; i < 256; i++)
            zeros += i == 0 ? "0" : ",0";
        keep_text(text, sizeof text, zeros.c_str());
    }
    char* report = file_bcount_report(text);
    if (report == nullptr)
        return;
    fputs(report, stderr);
    fputs("\n", stderr);
    free(report);
    fflush(stderr);
}

void dd_hash_free(dd_ctx* ctx) noexcept {
    delete ctx->hash_req;
    delete ctx->count_req;
    ctx->hash_req = nullptr;
    ctx->count_req = nullptr;
}
