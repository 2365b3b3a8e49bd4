// Preparation of a run (dd_work): checks of the options, the device names, the per-mode
// set-up, the plan printed to standard error, the bad-sector and retry settings, the
// buffers and the status digests; then the threads start.
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "libdd/dd_diff.h"
#include "libdd/dd_hash.h"
#include "libdd/dd_int.h"
#include "libpal/env/os_console.h"
#include "libpal/hash/hash_mode.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"

namespace {

// Turns the caller's options into a filled run context, one helper after another, each of which
// reads fields that earlier ones stored. Names and options are copied first, then the mode decides
// which sides exist and may enlarge the block size, and only then are the plan printed and memory
// taken. The helpers that can fail return nonzero, which stops dd_work before any thread starts. A
// summary requested from another thread shows nothing until the context is published as prepared.
constexpr size_t PAGE = 4096;
constexpr int32_t LARGE_BS = 0x20000000;

// The name the block layer opens: the operand with the proxy options of the run.
void url_add_proxy(const char* name, const dd_options* opts, char* out) {
    str_safecopy_trunc(out, DD_PATH_SIZE, name);
    if (url_get_type(out) == URL_TYPE_FILE)
        return;  // a local file needs no proxy
    // A non-empty proxy wins over proxy_url, and at most one of the two is added to the name.
    if (opts->proxy != nullptr && opts->proxy[0] != '\0')
        url_set_query_str(out, "proxy", opts->proxy);
    else if (opts->proxy_url != nullptr && opts->proxy_url[0] != '\0')
        url_set_query_base64_2(out, "proxy_url", opts->proxy_url);
}

// The display name: the operand without its password and secret option values.
char* display_name(const char* name) {
    char buf[URL_TEXT_SIZE];
    url_hide_cipher_fmt(name, buf);
    // The copy is on the heap because buf ends with this call; set_names checks both copies for
    // null.
    return os_strdup(buf[0] != '\0' ? buf : name);
}

int set_names(dd_ctx* ctx, const dd_options* opts) {
    // A missing operand becomes a device path, so later code needs no null case. data_on_stdout
    // compares out_path with this same "/dev/stdout" text to keep reports out of the data.
    const char* in = opts->if_ != nullptr ? opts->if_ : "/dev/stdin";
    const char* out = opts->of != nullptr ? opts->of : "/dev/stdout";
    url_add_proxy(in, opts, ctx->in_path);
    url_add_proxy(out, opts, ctx->out_path);
    ctx->in_name = display_name(in);
    ctx->out_name = display_name(out);
    if (ctx->in_name == nullptr || ctx->out_name == nullptr)
        return 1;
    // Kinds and drive types are taken from the final paths, after any proxy option was added,
    // since those are the names that get opened.
    ctx->in_url_kind = url_get_type(ctx->in_path);
    ctx->out_url_kind = url_get_type(ctx->out_path);
    ctx->in_size_type = bd_drv_type_of(ctx->in_path);
    ctx->out_size_type = bd_drv_type_of(ctx->out_path);
    return 0;
}

void copy_options(dd_ctx* ctx, const dd_options* opts) {
    // Plain diff becomes the hash diff here, so the switch in mode_setup needs no case for
    // DD_MODE_DIFF.
    ctx->mode = opts->mode == DD_MODE_DIFF ? DD_MODE_DIFF_HASH : opts->mode;
    // These two bits are state of the run, not options. alloc_buffers sets DD_FLAG_SPLIT_OBUF
    // itself once a second buffer exists.
    uint32_t flags = opts->flags & ~static_cast<uint32_t>(DD_FLAG_STOP | DD_FLAG_SPLIT_OBUF);
    // Block units win over byte units when both are given for the offsets.
    if ((flags & DD_FLAG_OFF_BLOCKS) != 0)
        flags &= ~static_cast<uint32_t>(DD_FLAG_SKIP_BYTES | DD_FLAG_SEEK_BYTES);
    ctx->flags.fetch_or(flags);  // a stop requested meanwhile stays
    ctx->start_ms = dd_now(ctx);
    // -1 means no count was given, which keeps an explicit count of 0 distinct from no limit.
    ctx->given_count = (opts->flags & DD_FLAG_COUNT) != 0 ? opts->count : -1;
    // req_ibs keeps the size as requested for the plan, while ibs may later be multiplied by
    // dd_set_step.
    ctx->ibs = ctx->req_ibs = opts->ibs;
    ctx->obs = opts->obs;
    ctx->hash_bs = opts->hash_bs;
    ctx->seek = opts->seek;
    ctx->skip = opts->skip;
    ctx->retry.mode = opts->retry_mode;
    ctx->disable_os_hibernate = opts->disable_os_hibernate;
    ctx->disable_pack_transport = opts->disable_pack_transport;
    ctx->cool_run_ms = opts->cool_run_ms;
    ctx->cool_rest_ms = opts->cool_rest_ms;
    ctx->clear_fill = opts->clear_fill;
    // At least 1, because dd_set_step multiplies by it and a 0 would give an empty block.
    ctx->bs_count = opts->bs_count > 0 ? opts->bs_count : 1;
}

// The sides and block sizes of the mode. 0, or 1 for a mode or value refused.
int mode_setup(dd_ctx* ctx, const dd_options* opts) {
    switch (ctx->mode) {
        case DD_MODE_COPY:
            // A copy keeps ibs and obs as given; they may differ, which alloc_buffers handles.
            ctx->has_in = ctx->has_out = 1;
            return 0;
        case DD_MODE_CLEAR:
            if (ctx->clear_fill < 0 || ctx->clear_fill > DD_CLEAR_RANDOM) {
                DD_ERR("clear_mode=%x error range: [0-100]\n",
                       static_cast<unsigned>(ctx->clear_fill));
                return 1;
            }
            ctx->has_out = 1;
            // One step covers bs_count blocks: ibs=65536 with bs_count=4 makes both sizes 262144.
            return dd_set_step(ctx, ctx->ibs);
        case DD_MODE_HASH:
        case DD_MODE_BCOUNT:
            return dd_hash_setup(ctx, opts);
        case DD_MODE_DIFF_HASH:
        case DD_MODE_DIFF_BIN:
        case DD_MODE_SYNC:
            return dd_diff_setup(ctx, opts);
        default:
            DD_ERR("mode=%d not supported\n", ctx->mode);
            return 1;
    }
}

void print_plan(dd_ctx* ctx, const dd_options* opts) {
    const int resume = (ctx->flags.load() & DD_FLAG_RESUME) != 0 ? 1 : 0;
    if (ctx->has_in != 0)
        fprintf(stderr, "in_file=[%s] dtype=[%s]\n", ctx->in_name, bd_drv_name_of(ctx->in_path));
    if (ctx->has_out != 0)
        fprintf(stderr, "out_file=[%s] dtype=[%s]\n", ctx->out_name, bd_drv_name_of(ctx->out_path));
    if (ctx->mode == DD_MODE_CLEAR) {
        if (ctx->clear_fill == DD_CLEAR_RANDOM)
            fprintf(stderr, "clear_chr=[RANDOM]\n");
        else
            fprintf(stderr, "clear_chr=[%02X]\n", static_cast<unsigned>(ctx->clear_fill));
        fprintf(stderr, "clear_bs_count=[%d]\n", ctx->bs_count);
        DD_LOG(LOG2_INFO | LOG2_F_NET_ONLY,
               "out=[%s] bsize=[%d] clear_mode=%d clear_bs_count=[%d]\n", ctx->out_name,
               ctx->req_ibs, ctx->clear_fill, ctx->bs_count);
    } else if (ctx->mode == DD_MODE_HASH || ctx->mode == DD_MODE_BCOUNT) {
        dd_hash_plan(ctx);
    } else if (ctx->diff != nullptr) {
        dd_diff_plan(ctx);
    } else {
        DD_LOG(LOG2_INFO | LOG2_F_NET_ONLY, "in=[%s] out=[%s] bsize=[%d] is_contiue=[%d]\n",
               ctx->in_name, ctx->out_name, ctx->req_ibs, resume);
    }
    (void)opts;
    // This is the requested size, so a clear with several blocks per step still shows the single
    // block here.
    fprintf(stderr, "block_size=[%d]\n", ctx->req_ibs);
    if (ctx->mode == DD_MODE_COPY)
        fprintf(stderr, "is_contiue=[%d]\n", resume);
}

void bad_and_retry(dd_ctx* ctx, const dd_options* opts) {
    if ((ctx->flags.load() & DD_FLAG_BAD_READ) != 0) {
        ctx->bad_skip_sectors =
            opts->bad_skip_sectors > 0 ? opts->bad_skip_sectors : DD_BAD_SKIP_DEFAULT;
        // At least one attempt, since read_sector loops this many times and would otherwise never
        // read the sector.
        ctx->bad_retry_count = opts->bad_retry_count > 0 ? opts->bad_retry_count : 1;
        // Zeroing first defines the bytes after a short pattern. fill_pattern repeats all
        // DD_BAD_FILL_MAX bytes, so "AB" yields A, B and then zeros up to that length, not ABAB.
        memset(ctx->bad_fill, 0, sizeof(ctx->bad_fill));
        memcpy(ctx->bad_fill, opts->bad_fill_str, strnlen(opts->bad_fill_str, DD_BAD_FILL_MAX));
        DD_VERB("ctx->bad_skip_sectors=%d ctx->bad_fill_str=[%s]\n", ctx->bad_skip_sectors,
                ctx->bad_fill);
    }
    dd_retry& r = ctx->retry;
    // Mode 1 limits retries by time and mode 2 by number; for other modes the limits stay
    // untouched.
    if (r.mode == 1) {
        const int64_t minutes = opts->retry_timeout_minutes > 0 ? opts->retry_timeout_minutes : 1;
        r.limit_ms = minutes * 60000;
        r.delay_s = opts->retry_delay_seconds > 0 ? opts->retry_delay_seconds : 5;
        // The pause never exceeds the whole retry window: a timeout of 1 minute with a delay of 90
        // seconds gives 60.
        if (r.delay_s > minutes * 60)
            r.delay_s = static_cast<int32_t>(minutes * 60);
    } else if (r.mode == 2) {
        r.limit = opts->retry_open > 0 ? opts->retry_open : 1;
        r.delay_s = opts->retry_delay_seconds > 0 ? opts->retry_delay_seconds : 1;
    }
}

int alloc_buffers(dd_ctx* ctx) {
    if (ctx->mode != DD_MODE_COPY)
        return 0;
    const size_t ibs = static_cast<size_t>(ctx->ibs);
    const size_t obs = static_cast<size_t>(ctx->obs);
    // Both pointers share one block by default, so data read can be written from the same memory
    // without a copy.
    ctx->rbuf = ctx->wbuf = static_cast<unsigned char*>(os_aligned_alloc(ibs, PAGE));
    if (ctx->rbuf == nullptr) {
        os_console_printf(stderr, 8, "malloc [%u] fail\n", static_cast<unsigned>(ibs));
        return 1;
    }
    // conv=swab pairs bytes across blocks: it keeps a held byte in a write buffer of its own.
    if (obs != ibs || (ctx->flags.load() & DD_FLAG_SWAB) != 0) {
        // Room for what waits below one output block plus one whole input block.
        ctx->wbuf = static_cast<unsigned char*>(os_aligned_alloc(obs + ibs, PAGE));
        if (ctx->wbuf == nullptr) {
            os_console_printf(stderr, 8, "malloc [%u] fail\n", static_cast<unsigned>(obs + ibs));
            return 1;
        }
        // Set only after the second allocation succeeded, so the flag means that wbuf is separate
        // from rbuf.
        ctx->flags |= DD_FLAG_SPLIT_OBUF;
    }
    // Only a warning, from 512 MiB upwards; the run goes on.
    if (ctx->ibs >= LARGE_BS)
        os_console_printf(stderr, 8, "warn: bs=%u is too large, timeout error may occur\n",
                          static_cast<unsigned>(ctx->ibs));
    return 0;
}

int start_digests(dd_ctx* ctx) {
    const uint32_t f = ctx->flags.load();
    // A digest that was not asked for keeps its state pointer as it was. On failure nothing is
    // released here, and a state already created stays in the context.
    if ((f & DD_FLAG_STATUS_MD5) != 0 && (ctx->md5 = hash_mode_state_new(HASH_MODE_MD5)) == nullptr)
        return 1;
    if ((f & DD_FLAG_STATUS_SHA1) != 0 &&
        (ctx->sha1 = hash_mode_state_new(HASH_MODE_SHA1)) == nullptr)
        return 1;
    return dd_crypt_init(ctx);
}

}  // namespace

// Sets both block sizes to unit times bs_count. The product is formed in 64 bits so that overflow
// is seen: 1073741824 times 2 is 2147483648, one above INT32_MAX, and is refused with the sizes
// unchanged.
int dd_set_step(dd_ctx* ctx, int32_t unit) noexcept {
    const int64_t bs = static_cast<int64_t>(unit) * ctx->bs_count;
    if (bs > INT32_MAX) {
        DD_ERR("ibs=%" PRId64 " error range: [1-%" PRId64 "]\n", bs,
               static_cast<int64_t>(INT32_MAX));
        return 1;
    }
    ctx->ibs = ctx->obs = static_cast<int32_t>(bs);
    return 0;
}

int dd_work(dd_ctx* ctx, const dd_options* opts) noexcept {
    if (ctx == nullptr || opts == nullptr)
        return 1;
    // Sizes are checked before the context is touched, so later code can rely on both being at
    // least 1.
    for (const int32_t bs : {opts->ibs, opts->obs}) {
        if (bs < 1) {
            DD_ERR("ibs=%lli error range: [1-%lli]\n", static_cast<long long>(bs), 2147483647LL);
            return 1;
        }
    }
    if (set_names(ctx, opts) != 0)
        return 1;
    // Must precede mode_setup, which reads the mode, ibs, bs_count and clear_fill from the
    // context.
    copy_options(ctx, opts);
    if (mode_setup(ctx, opts) != 0)
        return 1;
    print_plan(ctx, opts);
    bad_and_retry(ctx, opts);
    // Buffers come after mode_setup because their sizes depend on the final ibs and obs.
    if (alloc_buffers(ctx) != 0 || start_digests(ctx) != 0)
        return 1;
    // From here on a summary from another thread may read what was prepared.
    ctx->prepared.store(1, std::memory_order_release);
    // Every earlier failure returns before the store above, so dd_print_summary stays silent for a
    // run that was never prepared.
    return dd_start_threads(ctx, opts);
}
