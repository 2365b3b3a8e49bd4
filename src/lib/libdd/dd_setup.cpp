// Device set-up of a pass: open both sides, learn their geometry, truncate the output at
// seek=, agree on compressed transport, and derive the expected bytes and block count.
//
// The first pass opens fresh and derives everything; later passes (retries) open the
// input again, reopen the output without truncation, and keep the offsets reached, so a
// retried copy goes on exactly where the data in hand ends.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "libdd/dd_diff.h"
#include "libdd/dd_hash.h"
#include "libdd/dd_int.h"
#include "libpal/comm/errp.h"
#include "libpal/comm/verr.h"
#include "libpal/env/os_console.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_size.h"
#include "libpal/string/str_url.h"

namespace {

constexpr uint32_t IN_ALWAYS = 0x80;  // every input open carries it (the block layer's)
constexpr size_t PAGE = 4096;

uint32_t in_open_flags(const dd_ctx* ctx) {
    const uint32_t f = ctx->flags.load();
    uint32_t o = OS_FILE_RDONLY | IN_ALWAYS;
    if ((f & DD_FLAG_IDIRECT) != 0)
        o |= OS_FILE_DIRECT;
    if ((f & DD_FLAG_IIMAGE) != 0)
        o |= BD_OPEN_PROBE;
    if ((f & DD_FLAG_IVSS) != 0)
        o |= OS_FILE_VSS;
    return o;
}

// The output's open flags by mode; diff, clear, sync and resume never truncate.
uint32_t out_open_flags(dd_ctx* ctx) {
    uint32_t f = ctx->flags.load();
    uint32_t o;
    switch (ctx->mode) {
        case DD_MODE_DIFF_HASH:
        case DD_MODE_DIFF_BIN:
            o = OS_FILE_RDONLY;
            ctx->flags |= DD_FLAG_NOTRUNC;
            break;
        case DD_MODE_CLEAR:
        case DD_MODE_SYNC:
            o = OS_FILE_RDWR;
            ctx->flags |= DD_FLAG_NOTRUNC;
            break;
        default:
            if ((f & DD_FLAG_RESUME) != 0)
                ctx->flags |= DD_FLAG_NOTRUNC;
            f = ctx->flags.load();
            // Not O_APPEND for notrunc and resume: on Linux it sends every positional
            // write to the end of the file, whatever seek= says.
            o = (f & DD_FLAG_NOTRUNC) != 0 ? OS_FILE_RDWR | OS_FILE_CREAT
                                           : OS_FILE_RDWR | OS_FILE_CREAT | OS_FILE_TRUNC;
            // With seek= the output is cut at the seek offset after the open (as dd does):
            // the bytes before it stay.
            if (ctx->seek > 0 && (f & DD_FLAG_NOTRUNC) == 0)
                o &= ~static_cast<uint32_t>(OS_FILE_TRUNC);
    }
    if ((f & DD_FLAG_ODIRECT) != 0 && o != OS_FILE_RDONLY)
        o |= OS_FILE_DIRECT;
    if ((f & DD_FLAG_OIMAGE) != 0)
        o |= BD_OPEN_PROBE;
    return o;
}

int open_in(dd_ctx* ctx) {
    if (ctx->has_in == 0) {
        ctx->in_size_type = BLOCK_SIZE_UNLIMITED;
        return 0;
    }
    errp e{};
    ctx->in = bd_open2s(ctx->in_path, in_open_flags(ctx), &ctx->in_cancel, &e);
    if (ctx->in == nullptr) {
        os_console_printf(stderr, 8, "open [%s] error: %s\n", ctx->in_name, errp_msg(&e));
        return dd_open_errno(&e);
    }
    return dd_hash_open_in(ctx);
}

// Opens the output with flags; the image writer's keys go into its name in copy mode.
// A failure leaves its text in errbuf and its code in *code.
bd_dev* open_out_dev(dd_ctx* ctx, uint32_t flags, char* errbuf, int32_t* code) {
    char path[DD_PATH_SIZE];
    str_safecopy_trunc(path, sizeof(path), ctx->out_path);
    if (ctx->mode == DD_MODE_COPY)
        dd_out_add_keys(path, ctx->in_size, ctx->in_sector);
    errbuf[0] = '\0';
    *code = VERR_NO_MEMORY;
    std::unique_ptr<errp> e(new (std::nothrow) errp{});  // 4 KiB: off the work thread's stack
    if (!e) {
        str_safecopy_trunc(errbuf, BD_ERRBUF_SIZE, verr2str(VERR_NO_MEMORY));
        return nullptr;
    }
    bd_dev* dev = bd_open2s(path, flags, &ctx->out_cancel, e.get());
    if (dev == nullptr) {
        *code = e->code;
        str_safecopy_trunc(errbuf, BD_ERRBUF_SIZE, errp_msg(e.get()));
    }
    return dev;
}

int start_fill(dd_ctx* ctx) {
    if (ctx->mode != DD_MODE_CLEAR)
        return 0;
    if (bd_pwritex_init(ctx->out, ctx->clear_fill, static_cast<uint32_t>(ctx->req_ibs)) < 0) {
        os_console_printf(stderr, 8, "bd_pwritex_init [%s] error: %s\n", ctx->out_name,
                          bd_errstr(ctx->out));
        return DD_ERR_FATAL;
    }
    return 0;
}

int open_out(dd_ctx* ctx) {
    if (ctx->has_out == 0)
        return 0;
    ctx->out_oflags = out_open_flags(ctx);
    char err[BD_ERRBUF_SIZE];
    int32_t code = 0;
    ctx->out = open_out_dev(ctx, ctx->out_oflags, err, &code);
    if (ctx->out == nullptr && ctx->mode == DD_MODE_COPY) {
        // An output that cannot be continued is started over.
        if ((ctx->flags.load() & DD_FLAG_RESUME) != 0)
            ctx->out_oflags |= OS_FILE_TRUNC;
        ctx->out = open_out_dev(ctx, ctx->out_oflags, err, &code);
    }
    if (ctx->out == nullptr && ctx->mode == DD_MODE_SYNC)
        return dd_diff_open_out_failed(ctx, code, err);
    if (ctx->out == nullptr) {
        os_console_printf(stderr, 8, "open [%s] error: %s\n", ctx->out_name, err);
        return DD_ERR_FATAL;
    }
    if (bd_ioctl(ctx->out, GET_DEV_INFO, &ctx->out_info, sizeof(ctx->out_info)) < 0) {
        os_console_printf(stderr, 8, "bd_info [%s] error: %s\n", ctx->out_name,
                          bd_errstr(ctx->out));
        return DD_ERR_FATAL;
    }
    ctx->out_size_type = ctx->out_info.size_type;
    ctx->out_sector = ctx->out_info.sector_size;
    ctx->out_size = ctx->out_info.size;
    const int r = start_fill(ctx);
    if (r != 0)
        return r;
    if ((ctx->flags.load() & DD_FLAG_RESUME) != 0) {
        ctx->seek = -1;
        ctx->skip = -1;
        ctx->flags |= DD_FLAG_SKIP_BYTES | DD_FLAG_SEEK_BYTES;
    }
    if (ctx->seek == -1)
        ctx->seek = dd_crypt_resume_point(ctx, ctx->out_size);
    return 0;
}

int reopen_out(dd_ctx* ctx) {
    if (ctx->has_in != 0)
        DD_DBG("i_offset=%" PRId64 "\n", ctx->in_off);
    if (ctx->has_out != 0) {
        ctx->out_oflags &= ~static_cast<uint32_t>(OS_FILE_TRUNC);
        char err[BD_ERRBUF_SIZE];
        int32_t code = 0;
        ctx->out = open_out_dev(ctx, ctx->out_oflags, err, &code);
        if (ctx->out == nullptr) {
            os_console_printf(stderr, 8, "open [%s] error: %s\n", ctx->out_name, err);
            return DD_ERR_OPEN;
        }
        const int r = start_fill(ctx);
        if (r != 0)
            return r;
    }
    DD_DBG("o_offset=%" PRId64 "\n", ctx->out_off);
    return ctx->mode == DD_MODE_COPY ? dd_pack_mode(ctx, 0) : 0;
}

int read_in_info(dd_ctx* ctx) {
    if (ctx->has_in == 0)
        return 0;
    bd_dev_info& info = ctx->in_info;
    if (bd_ioctl(ctx->in, GET_DEV_INFO, &info, sizeof(info)) < 0) {
        os_console_printf(stderr, 8, "bd_info [%s] error: %s\n", ctx->in_name, bd_errstr(ctx->in));
        return DD_ERR_FATAL;
    }
    ctx->in_size_type = info.size_type;
    ctx->in_size = info.size;
    ctx->in_sector = info.sector_size;
    DD_DBG("itype: %d [%s] sector_size=%d info=[%s]\n", info.size_type, info.size_type_name,
           info.sector_size, info.info);
    DD_DBG("%s [%s] vol_offset=%" PRId64 " %" PRId64 " [%s]\n", ctx->in_name, info.info,
           info.vol_start, info.size, str_size_human(static_cast<uint64_t>(info.size)));
    if ((ctx->flags.load() & DD_FLAG_BAD_READ) == 0)
        return 0;
    ctx->bad_chunk = std::min<int32_t>(ctx->ibs, ctx->in_sector * ctx->bad_skip_sectors);
    if (ctx->in_sector <= 0 || ctx->ibs % ctx->in_sector != 0) {
        os_console_printf(stderr, 8, "ibs=%d ibs must be sector_size (%d) aligned\n", ctx->ibs,
                          ctx->in_sector);
        return DD_ERR_FATAL;
    }
    return 0;
}

// Start offsets, the resume skip and the truncation at seek=. 0 or a result code.
int place_offsets(dd_ctx* ctx) {
    const uint32_t f = ctx->flags.load();
    if (ctx->skip == -1)
        ctx->skip = dd_crypt_resume_point(ctx, ctx->out_size);
    const int64_t in_start = (f & DD_FLAG_SKIP_BYTES) != 0 ? ctx->skip : ctx->skip * ctx->ibs;
    const int64_t out_start = (f & DD_FLAG_SEEK_BYTES) != 0 ? ctx->seek : ctx->seek * ctx->obs;
    if (ctx->has_in != 0 && ctx->in_size > 0 && ctx->in_size == in_start) {
        os_console_printf(stderr, 8,
                          "file [%s] skip=%" PRId64 " size=%" PRId64 " error: no data to copy\n",
                          ctx->out_name, ctx->skip, ctx->in_size);
        return DD_ERR_NODATA;
    }
    if (ctx->has_in != 0 && ctx->in_size < in_start && ctx->in_size_type != BLOCK_SIZE_UNLIMITED) {
        os_console_printf(stderr, 8,
                          "file [%s] skip=%" PRId64 " size=%" PRId64
                          " error: offset is larger than file size\n",
                          ctx->out_name, ctx->skip, ctx->in_size);
        return DD_ERR_NODATA;
    }
    if (ctx->has_out != 0 && ctx->seek != 0 && (f & DD_FLAG_NOTRUNC) == 0 &&
        ctx->out_size_type == BLOCK_SIZE_EXTENSIBLE && bd_set_size(ctx->out, out_start) < 0) {
        os_console_printf(stderr, 8, "truncate [%s] error: %s\n", ctx->out_name,
                          bd_errstr(ctx->out));
        return DD_ERR_FATAL;
    }
    if (ctx->has_in != 0 && ctx->skip != 0) {
        ctx->in_off = in_start;
        DD_VERB("ctx->skip: %" PRId64 " offset=%" PRId64 " blocksz=%d\n", ctx->skip, in_start,
                ctx->ibs);
    }
    if (ctx->has_out != 0 && ctx->seek != 0) {
        ctx->out_off = out_start;
        DD_VERB("ctx->seek: %" PRId64 " offset=%" PRId64 " blocksz=%d\n", ctx->seek, out_start,
                ctx->obs);
    }
    return 0;
}

void print_type(const char* side, const bd_dev_info& info, int64_t size, int64_t off) {
    fprintf(stderr,
            "%s type=[%s] size: %" PRId64 " (%s) offset: %" PRId64 " sector_size: %d [%s]\n", side,
            info.type_name, size, str_size_human(static_cast<uint64_t>(size)), off,
            info.sector_size, info.info);
}

int64_t ceil_div(int64_t a, int64_t b) {
    return a <= 0 ? 0 : (a + b - 1) / b;
}

// Expected bytes and block count of the run; an output smaller than the input leaves
// input bytes unread, which the summary reports.
void derive_counts(dd_ctx* ctx, int64_t given_count) {
    const bool out_fixed = ctx->has_out != 0 && ctx->out_size_type == BLOCK_SIZE_FIXED;
    const int64_t in_left =
        ctx->in_size > 0 ? std::max<int64_t>(ctx->in_size - ctx->in_off, 0) : -1;
    int64_t exp = in_left;
    if (out_fixed || (in_left < 0 && ctx->mode == DD_MODE_CLEAR))
        exp = std::max<int64_t>(ctx->out_size - ctx->out_off, 0);
    int64_t cnt = exp >= 0 ? ceil_div(exp, ctx->ibs) : -1;
    int64_t wanted = in_left;  // the input bytes the user asked for
    if (given_count >= 0) {
        cnt = cnt < 0 ? given_count : std::min(cnt, given_count);
        const int64_t cap = given_count * ctx->ibs;
        exp = exp < 0 ? cap : std::min(exp, cap);
        if (wanted >= 0)
            wanted = std::min(wanted, cap);
    }
    ctx->count = cnt;
    ctx->expected = exp;
    ctx->in_beyond = (ctx->mode == DD_MODE_COPY && wanted > exp && exp >= 0) ? wanted - exp : 0;
}

int first_pass_rest(dd_ctx* ctx, int64_t given_count) {
    if (ctx->mode == DD_MODE_CLEAR) {
        print_type("out", ctx->out_info, ctx->out_size, ctx->out_off);
    } else {
        print_type("in", ctx->in_info, ctx->in_size, ctx->in_off);
        if (ctx->has_out != 0)
            print_type("out", ctx->out_info, ctx->out_size, ctx->out_off);
    }
    dd_diff_cut_sizes(ctx);
    derive_counts(ctx, given_count);
    if ((ctx->flags.load() & DD_FLAG_RESUME) != 0 && ctx->in_size > 0) {
        ctx->off_count = ceil_div(ctx->out_size, ctx->ibs);
        if (ctx->count >= 0)
            ctx->all_count = ctx->count + ctx->off_count;
        DD_VERB("all_count=%" PRId64 " off_count=%" PRId64 "\n", ctx->all_count, ctx->off_count);
    }
    if (ctx->retry.limit == 0)
        ctx->retry.limit = 1;
    ctx->setup_done = 1;
    return 0;
}

}  // namespace

int dd_out_add_keys(char* path, int64_t fsize, int32_t sector_size) noexcept {
    char ver[64];
    str_sprintf_s2(ver, sizeof(ver), "%s %s", DD_SOFT_NAME, DD_SOFT_VER);
    // A local name is "file[?options]": only the text after its first "?" is a query,
    // so a "#" in the file name stays part of it.
    const bool local = url_is_plain_path(path) != 0;
    char* q = local ? strchr(path, '?') : nullptr;
    char work[DD_PATH_SIZE];
    char* target = path;
    if (local) {
        str_sprintf_s2(work, sizeof(work), "x?%s", q != nullptr ? q + 1 : "");
        target = work;
    }
    if (url_set_query_int64(target, "fsize", fsize) < 0 ||
        url_set_query_int2(target, "sector_size", sector_size) < 0 ||
        url_set_query_str(target, "acquiry_soft_ver", ver) < 0)
        return -1;
    if (!local)
        return 0;
    const size_t head = q != nullptr ? static_cast<size_t>(q - path) : strlen(path);
    if (head + strlen(work + 1) + 1 > DD_PATH_SIZE)
        return -1;
    memcpy(path + head, work + 1, strlen(work + 1) + 1);
    return 0;
}

int dd_pack_mode(dd_ctx* ctx, int first) noexcept {
    // The status digests need the data itself, and stored blocks moved as they are would
    // pass by every cipher: no compressed transport with digests, with the data cipher of
    // the run, nor with a device cipher on either side.
    const uint32_t digests = DD_FLAG_STATUS_MD5 | DD_FLAG_STATUS_SHA1;
    if (ctx->disable_pack_transport != 0 || (ctx->flags.load() & digests) != 0 ||
        ctx->crypt != nullptr || (ctx->in != nullptr && ctx->in->cipher != nullptr) ||
        (ctx->out != nullptr && ctx->out->cipher != nullptr))
        return bd_clear_pack_mode(ctx->in, ctx->out) < 0 ? DD_ERR_FATAL : 0;
    ctx->pack = bd_pack_rec{0, ctx->in_sector, ctx->req_ibs};
    if (bd_set_best_pack_mode(ctx->in, ctx->out, &ctx->pack) < 0) {
        os_console_printf(stderr, 8, "bd_set_best_pack_mode failed\n");
        return DD_ERR_FATAL;
    }
    if (ctx->pack.mode != 1 || first == 0)
        return 0;
    DD_DBG("pack mode start...\n");
    const size_t size = static_cast<size_t>(ctx->pack.block_len) * 2;
    auto* buf = static_cast<unsigned char*>(os_aligned_alloc(size, PAGE));
    if (buf == nullptr) {
        os_console_printf(stderr, 8, "malloc [%u] fail\n", static_cast<unsigned>(size));
        return DD_ERR_FATAL;
    }
    if (ctx->wbuf != ctx->rbuf)
        os_aligned_free(ctx->wbuf);
    os_aligned_free(ctx->rbuf);
    ctx->rbuf = ctx->wbuf = buf;
    ctx->flags &= ~static_cast<uint32_t>(DD_FLAG_SPLIT_OBUF);
    ctx->ibs = ctx->obs = ctx->pack.block_len;
    return 0;
}

namespace {

int refresh_out_size(dd_ctx* ctx) {
    if (ctx->has_out == 0)
        return 0;
    const int64_t size = bd_size(ctx->out);
    if (size < 0) {
        os_console_printf(stderr, 8, "size [%s] error: %s\n", ctx->out_name, bd_errstr(ctx->out));
        return DD_ERR_FATAL;
    }
    ctx->out_size = size;
    return 0;
}

}  // namespace

int dd_init_in_out(dd_ctx* ctx) noexcept {
    int r = open_in(ctx);
    if (r != 0)
        return r;
    if (ctx->setup_done != 0) {
        if ((r = reopen_out(ctx)) != 0)
            return r;
        if ((r = refresh_out_size(ctx)) != 0)
            return r;
        return dd_diff_open(ctx);
    }
    if ((r = read_in_info(ctx)) != 0)
        return r;
    if ((r = open_out(ctx)) != 0)
        return r;
    if ((r = place_offsets(ctx)) != 0)
        return r;
    if (ctx->mode == DD_MODE_COPY && (r = dd_pack_mode(ctx, 1)) != 0)
        return r;
    if ((r = refresh_out_size(ctx)) != 0)
        return r;
    if ((r = dd_diff_open(ctx)) != 0)
        return r;
    return first_pass_rest(ctx, ctx->given_count);
}
