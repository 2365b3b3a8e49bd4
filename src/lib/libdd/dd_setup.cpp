// Device set-up of a pass: open both sides, learn their geometry, truncate the output at
// seek=, agree on compressed transport, and derive the expected bytes and block count.
//
// The first pass opens fresh and derives everything; later passes (retries) open the
// input again, reopen the output without truncation, and keep the offsets reached, so a
// retried copy goes on exactly where the data in hand ends.
//
// An existing output is changed only by a run that passed its checks: the operands'
// arithmetic, the input (a directory, the same file as the output, a start past its end)
// and the sizes are checked first, and the output is cut only at the end of the set-up.
// A plain file is opened without O_TRUNC and cut then; an image writer makes its new image
// only at its first write (a run that ends well without one starts it then, dd_out_start),
// so a run that fails before its first block leaves an older image as it was. A resume that
// cannot reopen its output stops and leaves the file as it is.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "libblock/block_client.h"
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

// ---- checked arithmetic of offsets and sizes ---------------------------------------------
// Every offset and byte count of a run is an int64; a product or sum past INT64_MAX is
// refused with a line that names the operands, before anything is opened for writing.

bool mul_fits(int64_t a, int64_t b, int64_t* out) {
    return !__builtin_mul_overflow(a, b, out);
}

bool add_fits(int64_t a, int64_t b, int64_t* out) {
    return !__builtin_add_overflow(a, b, out);
}

// value (blocks of unit bytes, or bytes when bytes is set) as a byte count; false after
// the refusal line.
bool byte_count(const char* key, int64_t value, const char* unit_key, int32_t unit, bool bytes,
                int64_t* out) {
    if (bytes) {
        *out = value;
        return true;
    }
    if (mul_fits(value, unit, out))
        return true;
    os_console_printf(stderr, 8,
                      "error: %s=%" PRId64 " x %s=%d is more than %" PRId64
                      " bytes: the value is out of range\n",
                      key, value, unit_key, unit, static_cast<int64_t>(INT64_MAX));
    return false;
}

// start + len stays an offset; false after the refusal line.
bool end_fits(const char* what, int64_t start, int64_t len) {
    int64_t end = 0;
    if (add_fits(start, len, &end))
        return true;
    os_console_printf(stderr, 8,
                      "error: %s offset %" PRId64 " plus %" PRId64 " bytes is past %" PRId64
                      " bytes: the value is out of range\n",
                      what, start, len, static_cast<int64_t>(INT64_MAX));
    return false;
}

// a / b rounded up, for a >= 0 and b > 0, without the wrap-around of a + b - 1.
int64_t ceil_div(int64_t a, int64_t b) {
    return a <= 0 ? 0 : a / b + (a % b != 0 ? 1 : 0);
}

// ---- open flags -------------------------------------------------------------------------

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

// True when the file driver opens name with flags, as the block layer chooses it: plain
// names without image probing go to it, any other name to the driver that takes it.
bool opens_as_plain_file(const char* name, uint32_t flags) {
    std::unique_ptr<char[]> url(new (std::nothrow) char[URL_TEXT_SIZE]);
    std::unique_ptr<errp> e(new (std::nothrow) errp{});
    if (!url || !e || bd_client_resolve(name, url.get(), URL_TEXT_SIZE, e.get()) < 0)
        return false;
    if (strstr(url.get(), "://") == nullptr && (flags & BD_OPEN_PROBE) == 0)
        return true;
    const bd_drv* drv = bd_drv_select(url.get(), flags);
    return drv != nullptr && drv->type == BD_DRV_FILE;
}

// The local file behind a plain name (its query cut off); false for other names and
// names that do not exist.
bool local_stat(const char* name, struct stat* st) {
    if (url_is_plain_path(name) == 0)
        return false;
    std::unique_ptr<char[]> path(new (std::nothrow) char[URL_PART_SIZE]);
    if (!path || url_get_path(name, path.get()) != 0)
        return false;
    return stat(path.get(), st) == 0;
}

// ---- input ------------------------------------------------------------------------------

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

int read_in_info(dd_ctx* ctx) {
    if (ctx->has_in == 0)
        return 0;
    bd_dev_info& info = ctx->in_info;
    if (bd_ioctl(ctx->in, GET_DEV_INFO, &info, sizeof(info)) < 0) {
        os_console_printf(stderr, 8, "bd_info [%s] error: %s\n", ctx->in_name, bd_errstr(ctx->in));
        return DD_ERR_FATAL;
    }
    // A local directory opens like a file but has no data to read. (Only the file
    // driver's kinds are the local file system's.)
    if ((info.kind & 0xff) == BD_KIND_DIR && bd_dev_drv_type(ctx->in) == BD_DRV_FILE) {
        os_console_printf(stderr, 8, "open [%s] error: %s\n", ctx->in_name, os_errno_str(EISDIR));
        return DD_ERR_OPEN;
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
    ctx->bad_chunk = static_cast<int32_t>(
        std::min<int64_t>(ctx->ibs, int64_t{ctx->in_sector} * ctx->bad_skip_sectors));
    if (ctx->in_sector <= 0 || ctx->ibs % ctx->in_sector != 0) {
        os_console_printf(stderr, 8, "ibs=%d ibs must be sector_size (%d) aligned\n", ctx->ibs,
                          ctx->in_sector);
        return DD_ERR_FATAL;
    }
    return 0;
}

// The byte offsets of skip= and seek= (resume: both are the output's size in bytes).
bool start_offsets(const dd_ctx* ctx, int64_t* in_start, int64_t* out_start) {
    const uint32_t f = ctx->flags.load();
    return byte_count("skip", ctx->skip, "ibs", ctx->ibs, (f & DD_FLAG_SKIP_BYTES) != 0,
                      in_start) &&
           byte_count("seek", ctx->seek, "obs", ctx->obs, (f & DD_FLAG_SEEK_BYTES) != 0, out_start);
}

// The operands' own products, before any device is opened for writing: skip and seek
// (unless resume replaces them) and count, each in bytes.
int check_operands(const dd_ctx* ctx) {
    int64_t bytes = 0;
    if ((ctx->flags.load() & DD_FLAG_RESUME) == 0 && !start_offsets(ctx, &bytes, &bytes))
        return DD_ERR_FATAL;
    if (ctx->given_count >= 0 &&
        !byte_count("count", ctx->given_count, "ibs", ctx->ibs, false, &bytes))
        return DD_ERR_FATAL;
    return 0;
}

// A copy that would truncate its own input is refused: the same regular file (device
// and inode, through any name or link) as input and output, unless conv=notrunc or
// conv=resume keeps the output's bytes. Block devices rewritten in place are a dd idiom
// and pass.
int check_same_file(const dd_ctx* ctx) {
    if (ctx->mode != DD_MODE_COPY || ctx->has_in == 0 || ctx->has_out == 0 ||
        (ctx->flags.load() & (DD_FLAG_NOTRUNC | DD_FLAG_RESUME)) != 0)
        return 0;
    struct stat in {};
    struct stat out {};
    if (!local_stat(ctx->in_path, &in) || !local_stat(ctx->out_path, &out) ||
        !S_ISREG(in.st_mode) || in.st_dev != out.st_dev || in.st_ino != out.st_ino)
        return 0;
    os_console_printf(stderr, 8,
                      "if=[%s] of=[%s] error: input and output are the same file, which the "
                      "copy would truncate (conv=notrunc rewrites it in place)\n",
                      ctx->in_name, ctx->out_name);
    return DD_ERR_FATAL;
}

// True for an input that has no position to seek to: a pipe (standard input of
// "a | vzdd"), a FIFO or a socket given by its path.
bool input_is_stream(const dd_ctx* ctx) {
    struct stat st {};
    return ctx->in != nullptr && bd_dev_drv_type(ctx->in) == BD_DRV_FILE &&
           local_stat(ctx->in_path, &st) && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

// The start of the input against its size: nothing to copy, or a start past its end. The
// lines name the input, whose size they give. A stream has no size to check against: its
// skip is read (skip_stream).
int check_input_start(const dd_ctx* ctx, int64_t in_start) {
    if (ctx->has_in == 0 || input_is_stream(ctx))
        return 0;
    if (ctx->in_size > 0 && ctx->in_size == in_start) {
        os_console_printf(stderr, 8,
                          "file [%s] skip=%" PRId64 " size=%" PRId64 " error: no data to copy\n",
                          ctx->in_name, ctx->skip, ctx->in_size);
        return DD_ERR_NODATA;
    }
    if (ctx->in_size < in_start && ctx->in_size_type != BLOCK_SIZE_UNLIMITED) {
        os_console_printf(stderr, 8,
                          "file [%s] skip=%" PRId64 " size=%" PRId64
                          " error: offset is larger than file size\n",
                          ctx->in_name, ctx->skip, ctx->in_size);
        return DD_ERR_NODATA;
    }
    return 0;
}

// Checks of the input that need no output: the operands, the same file on both sides
// and (without resume, where the output's size gives the start) the start of the input.
int check_before_output(dd_ctx* ctx) {
    int r = check_operands(ctx);
    if (r == 0)
        r = check_same_file(ctx);
    if (r != 0 || (ctx->flags.load() & DD_FLAG_RESUME) != 0)
        return r;
    int64_t in_start = 0;
    int64_t out_start = 0;
    if (!start_offsets(ctx, &in_start, &out_start))
        return DD_ERR_FATAL;
    return check_input_start(ctx, in_start);
}

// ---- output -----------------------------------------------------------------------------

// Opens the output with flags; the image writer's keys go into its name in copy mode.
// The size an image writer is told to expect: where the run starts writing, plus what it
// will copy (the input from skip=, no more than count= blocks). An image whose header
// names more than is written would read back as unfinished. 0 when not known.
int64_t out_image_size(const dd_ctx* ctx) {
    if (ctx->in_size <= 0 || (ctx->flags.load() & DD_FLAG_RESUME) != 0)
        return ctx->in_size;
    int64_t in_start = 0;
    int64_t out_start = 0;
    const uint32_t f = ctx->flags.load();
    if (!mul_fits(ctx->skip, (f & DD_FLAG_SKIP_BYTES) != 0 ? 1 : ctx->ibs, &in_start) ||
        !mul_fits(ctx->seek, (f & DD_FLAG_SEEK_BYTES) != 0 ? 1 : ctx->obs, &out_start))
        return ctx->in_size;
    int64_t len = ctx->in_size > in_start ? ctx->in_size - in_start : 0;
    int64_t most = 0;
    if (ctx->given_count >= 0 && mul_fits(ctx->given_count, ctx->ibs, &most))
        len = std::min(len, most);
    int64_t total = 0;
    return add_fits(out_start, len, &total) ? total : ctx->in_size;
}

bd_dev* open_out_dev(dd_ctx* ctx, uint32_t flags, errp* e) {
    char path[DD_PATH_SIZE];
    str_safecopy_trunc(path, sizeof(path), ctx->out_path);
    if (ctx->mode == DD_MODE_COPY)
        dd_out_add_keys(path, out_image_size(ctx), ctx->in_sector);
    *e = errp{};
    return bd_open2s(path, flags, &ctx->out_cancel, e);
}

// The flags of the first open: a plain file that the run will cut is opened without
// O_TRUNC and cut at the end of the set-up, once every check has passed.
uint32_t first_out_flags(dd_ctx* ctx) {
    uint32_t flags = out_open_flags(ctx);
    if ((flags & OS_FILE_TRUNC) == 0)
        return flags;
    const uint32_t late = flags & ~static_cast<uint32_t>(OS_FILE_TRUNC);
    char path[DD_PATH_SIZE];
    str_safecopy_trunc(path, sizeof(path), ctx->out_path);
    dd_out_add_keys(path, ctx->in_size, ctx->in_sector);
    return opens_as_plain_file(path, late) ? late : flags;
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

// conv=resume could not reopen the output. A format that cannot be continued is started
// over, and the console says so first; any other reason (input/output, permission, a
// damaged partial image) stops the run and leaves the file as it is. 0 to open again
// with truncation, or the result code.
int resume_refused(dd_ctx* ctx, const errp* e) {
    if (e->code == VERR_NOT_SUPPORTED) {
        os_console_printf(stderr, 8,
                          "conv=resume: [%s] cannot be continued (%s): starting it over\n",
                          ctx->out_name, errp_msg(e));
        ctx->out_oflags |= OS_FILE_TRUNC;
        return 0;
    }
    os_console_printf(stderr, 8, "open [%s] error: %s\n", ctx->out_name, errp_msg(e));
    os_console_printf(stderr, 8,
                      "conv=resume: [%s] cannot be continued and is left as it is; run without "
                      "conv=resume to start it over\n",
                      ctx->out_name);
    return DD_ERR_FATAL;
}

// conv=resume into a write cache (vzi): its size is its source's whatever an earlier run
// wrote into it, and its block copies do not say how far that run got, so the size would
// make a stopped copy pass for a complete one. Refused before the output is opened, which
// leaves the cache as it is. 0, or the result code.
int refuse_resume_into_cache(const dd_ctx* ctx) {
    if ((ctx->flags.load() & DD_FLAG_RESUME) == 0 || ctx->mode != DD_MODE_COPY)
        return 0;
    const bd_drv* drv = bd_drv_for_path(ctx->out_path);
    if (drv == nullptr || drv->type != BD_DRV_VZI)
        return 0;
    os_console_printf(stderr, 8,
                      "conv=resume: [%s] is a write cache, whose size (its source's) does not "
                      "tell how much an earlier run copied: it cannot be continued and is left "
                      "as it is; run without conv=resume to copy again\n",
                      ctx->out_name);
    return DD_ERR_FATAL;
}

// conv=resume into an output of a fixed size (a block device, a memory or remote disk): its
// size is the device's whatever an earlier run copied into it, so it cannot tell where that
// run stopped, and taken for the part copied it would pass a stopped copy off as a whole one.
// A finished vzz image is of a fixed size too, but that size is the length its writer
// stored. Refused once the output is open, before anything is read or written. 0, or the
// result code.
int refuse_resume_fixed_size(const dd_ctx* ctx) {
    if ((ctx->flags.load() & DD_FLAG_RESUME) == 0 || ctx->mode != DD_MODE_COPY ||
        ctx->out_size_type != BLOCK_SIZE_FIXED || bd_dev_drv_type(ctx->out) == BD_DRV_VZZ)
        return 0;
    os_console_printf(stderr, 8,
                      "conv=resume: [%s] has a fixed size (%" PRId64
                      " bytes), which does not tell how much an earlier run copied: it cannot "
                      "be continued and is left as it is; continue with seek=N skip=N "
                      "oflag=seek_bytes iflag=skip_bytes, N the bytes the interrupted run "
                      "reported copied, or run without conv=resume to copy again\n",
                      ctx->out_name, ctx->out_size);
    return DD_ERR_FATAL;
}

// conv=resume into an image of whole blocks of its own length (vzz): a write shorter than
// that length stores the image's last block and ends it, so a continuation whose obs is
// not a whole number of its blocks would end it early, and the rest of the copy would be
// refused after the image was changed. Refused before anything is written, naming the bs
// to use (stored blocks moved as they are take the image's length themselves). 0, or the
// result code.
int refuse_resume_block_len(const dd_ctx* ctx) {
    if ((ctx->flags.load() & DD_FLAG_RESUME) == 0 || ctx->mode != DD_MODE_COPY ||
        ctx->out == nullptr || ctx->pack.mode == 1 ||
        (ctx->out->drv->caps & BD_CAP_PACK_STORE) == 0)
        return 0;
    bd_pack_info pi{};
    if (bd_ioctl(ctx->out, BLOCK_GET_PACK_INFO, &pi, sizeof pi) < 0 || pi.new_image != 0 ||
        pi.block_len <= 0 || ctx->obs % pi.block_len == 0)
        return 0;
    os_console_printf(stderr, 8,
                      "conv=resume: [%s] holds blocks of %d bytes and goes on in whole ones: "
                      "obs=%d would store a shorter block, which ends the image; it is left "
                      "as it is; continue with bs=%d (or an obs that is a multiple of it)\n",
                      ctx->out_name, pi.block_len, ctx->obs, pi.block_len);
    return DD_ERR_FATAL;
}

// Where conv=resume goes on, in bytes on both sides: the output's size, cut back to where
// the run cipher's unit starts, and to an even offset with conv=swab, whose pairs count
// from the start of the data (an output that ends inside a pair has that pair done again).
int64_t resume_point(const dd_ctx* ctx) {
    const int64_t at = dd_crypt_resume_point(ctx, ctx->out_size);
    return (ctx->flags.load() & DD_FLAG_SWAB) != 0 && at > 0 ? at & ~int64_t{1} : at;
}

// The result of an output that cannot be opened for writing: a read-only file system or
// write-protected device refuses the write as a full disk does, a local write error
// (exit 4); any other failure to open it is a set-up error.
int out_open_code(const errp* e) {
    return e->code == VERR_WRITE_PROTECT ? DD_ERR_WRITE : DD_ERR_FATAL;
}

int open_out(dd_ctx* ctx) {
    if (ctx->has_out == 0)
        return 0;
    if (const int r = refuse_resume_into_cache(ctx); r != 0)
        return r;
    ctx->out_oflags = first_out_flags(ctx);
    std::unique_ptr<errp> e(new (std::nothrow) errp{});  // 4 KiB: off the work thread's stack
    if (!e) {
        os_console_printf(stderr, 8, "open [%s] error: %s\n", ctx->out_name,
                          verr2str(VERR_NO_MEMORY));
        return DD_ERR_FATAL;
    }
    ctx->out = open_out_dev(ctx, ctx->out_oflags, e.get());
    if (ctx->out == nullptr && ctx->mode == DD_MODE_COPY) {
        if ((ctx->flags.load() & DD_FLAG_RESUME) != 0) {
            const int r = resume_refused(ctx, e.get());
            if (r != 0)
                return r;
        }
        ctx->out = open_out_dev(ctx, ctx->out_oflags, e.get());
    }
    if (ctx->out == nullptr && ctx->mode == DD_MODE_SYNC)
        return dd_diff_open_out_failed(ctx, e->code, errp_msg(e.get()));
    if (ctx->out == nullptr) {
        os_console_printf(stderr, 8, "open [%s] error: %s\n", ctx->out_name, errp_msg(e.get()));
        return out_open_code(e.get());
    }
    // Opened without O_TRUNC for a plain file, but another driver took the name: that one
    // starts its new image at its open.
    if ((ctx->out_oflags & OS_FILE_TRUNC) == 0 && bd_dev_drv_type(ctx->out) != BD_DRV_FILE &&
        out_open_flags(ctx) != ctx->out_oflags) {
        bd_close(ctx->out);
        ctx->out_oflags = out_open_flags(ctx);
        ctx->out = open_out_dev(ctx, ctx->out_oflags, e.get());
        if (ctx->out == nullptr) {
            os_console_printf(stderr, 8, "open [%s] error: %s\n", ctx->out_name, errp_msg(e.get()));
            return out_open_code(e.get());
        }
    }
    if (bd_ioctl(ctx->out, GET_DEV_INFO, &ctx->out_info, sizeof(ctx->out_info)) < 0) {
        os_console_printf(stderr, 8, "bd_info [%s] error: %s\n", ctx->out_name,
                          bd_errstr(ctx->out));
        return DD_ERR_FATAL;
    }
    ctx->out_size_type = ctx->out_info.size_type;
    ctx->out_sector = ctx->out_info.sector_size;
    ctx->out_size = ctx->out_info.size;
    if (const int r = refuse_resume_fixed_size(ctx); r != 0)
        return r;
    const int r = start_fill(ctx);
    if (r != 0)
        return r;
    if ((ctx->flags.load() & DD_FLAG_RESUME) != 0) {
        ctx->seek = -1;
        ctx->skip = -1;
        ctx->flags |= DD_FLAG_SKIP_BYTES | DD_FLAG_SEEK_BYTES;
    }
    if (ctx->seek == -1)
        ctx->seek = resume_point(ctx);
    return 0;
}

int reopen_out(dd_ctx* ctx) {
    if (ctx->has_in != 0)
        DD_DBG("i_offset=%" PRId64 "\n", ctx->in_off);
    if (ctx->has_out != 0) {
        // An image made anew that no block reached yet is still to be made anew: opened
        // without truncation, its driver would continue the older image under the name.
        if (ctx->out_start_pending == 0 || ctx->bytes_done.load() != 0)
            ctx->out_oflags &= ~static_cast<uint32_t>(OS_FILE_TRUNC);
        errp e{};
        ctx->out = open_out_dev(ctx, ctx->out_oflags, &e);
        if (ctx->out == nullptr) {
            os_console_printf(stderr, 8, "open [%s] error: %s\n", ctx->out_name, errp_msg(&e));
            // A refusal (a format that cannot be continued, say) gives the same answer on
            // every try: no retry.
            const int32_t c = bd_err_class(e.code);
            return c == BD_XC_REFUSED || c == BD_XC_FORMAT ? DD_ERR_FATAL : DD_ERR_OPEN;
        }
        const int r = start_fill(ctx);
        if (r != 0)
            return r;
    }
    DD_DBG("o_offset=%" PRId64 "\n", ctx->out_off);
    return ctx->mode == DD_MODE_COPY ? dd_pack_mode(ctx, 0) : 0;
}

// conv=resume into an output that already holds the whole input: nothing is copied, but
// the output is told that it was written completely, as a finished copy does. An image
// whose earlier run stored every block and then failed at its completion step (a vzz
// whose offset table could not be written) is completed now; other outputs stay as they
// are. nodata, or the result code of a failed completion.
int complete_resumed(dd_ctx* ctx, int nodata) {
    if (bd_ioctl(ctx->out, BLOCK_COMPLETE, nullptr, 0) >= 0 ||
        bd_last_errcode(ctx->out) == VERR_NOT_SUPPORTED)
        return nodata;
    os_console_printf(stderr, 8, "complete [%s] error: %s\n", ctx->out_name, bd_errstr(ctx->out));
    return dd_write_errno(ctx->out_url_kind, bd_last_errcode(ctx->out));
}

// skip= on a stream, as GNU dd does it: the bytes up to in_start are read and dropped
// (neither counted nor digested), so the copy starts there. A stream that ends before
// in_start says so as GNU dd does and the run copies nothing, with success: the copy
// then starts at the stream's end (*in_off), where it reads no data. 0, or a result code
// after the read error's line.
int skip_stream(dd_ctx* ctx, int64_t in_start, int64_t* in_off) {
    constexpr uint32_t kPiece = 65536;
    bd_raw_info raw{};
    int64_t at = bd_ioctl(ctx->in, BLOCK_GET_RAW_INFO, &raw, sizeof raw) >= 0 ? raw.offset : 0;
    auto* buf = static_cast<unsigned char*>(os_malloc(kPiece));
    if (buf == nullptr) {
        os_console_printf(stderr, 8, "malloc [%u] fail\n", kPiece);
        return DD_ERR_FATAL;
    }
    int r = 0;
    while (at < in_start) {
        const auto len = static_cast<uint32_t>(std::min<int64_t>(kPiece, in_start - at));
        int32_t fail = 0;
        const int64_t n = bd_pread_full(ctx->in, buf, len, at, &fail);
        if (dd_stopped(ctx)) {  // a stop during a long skip of a slow stream ends it there
            r = DD_ERR_STOP;
            break;
        }
        if (n < 0 || (n < len && fail != 0)) {
            const int code = n < 0 ? bd_last_errcode(ctx->in) : fail;
            os_console_printf(stderr, 8, "read [%s] offset=%" PRId64 " bs=%d errno=%d error: %s\n",
                              ctx->in_name, n < 0 ? at : at + n, static_cast<int>(len), code,
                              bd_errstr(ctx->in));
            r = dd_read_errno(ctx->in_url_kind, code);
            break;
        }
        at += n;
        if (n < len) {
            os_console_printf(stderr, 8, "'%s': cannot skip to specified offset\n", ctx->in_name);
            break;
        }
    }
    os_free(buf);
    *in_off = at;
    return r;
}

// Start offsets and the resume skip, with their checks. 0 or a result code.
int place_offsets(dd_ctx* ctx) {
    if (ctx->skip == -1)
        ctx->skip = resume_point(ctx);
    int64_t in_start = 0;
    int64_t out_start = 0;
    if (!start_offsets(ctx, &in_start, &out_start))
        return DD_ERR_FATAL;
    int r = check_input_start(ctx, in_start);
    if (r == DD_ERR_NODATA && ctx->has_out != 0 && (ctx->flags.load() & DD_FLAG_RESUME) != 0 &&
        ctx->in_size == in_start)
        r = complete_resumed(ctx, r);
    if (r != 0)
        return r;
    // One block beyond each start must stay an offset (a re-blocked write holds up to
    // obs + ibs bytes).
    if ((ctx->has_in != 0 && !end_fits("skip", in_start, ctx->ibs)) ||
        (ctx->has_out != 0 && !end_fits("seek", out_start, int64_t{ctx->obs} + ctx->ibs)))
        return DD_ERR_FATAL;
    if (ctx->has_in != 0 && ctx->skip != 0 && input_is_stream(ctx) &&
        (r = skip_stream(ctx, in_start, &in_start)) != 0)
        return r;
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

// Where the output is to be cut, once every check of the set-up has passed: at seek= (as
// dd does, the bytes before it stay), or to nothing for a plain file opened without
// O_TRUNC. An extensible output only; never with conv=notrunc (resume, diff, clear and
// sync set it).
void plan_cut(dd_ctx* ctx) {
    ctx->out_cut_pending = 0;
    ctx->out_start_pending = 0;
    if (ctx->has_out == 0 || (ctx->flags.load() & DD_FLAG_NOTRUNC) != 0 ||
        ctx->out_size_type != BLOCK_SIZE_EXTENSIBLE)
        return;
    int64_t at = ctx->out_off;
    if (ctx->seek == 0) {
        // An image writer opened to make its image anew cuts an older file itself, at its
        // first write (after the block passed the writer's checks).
        if (bd_dev_drv_type(ctx->out) != BD_DRV_FILE && (ctx->out_oflags & OS_FILE_TRUNC) != 0)
            ctx->out_start_pending = 1;
        if (bd_dev_drv_type(ctx->out) != BD_DRV_FILE || (ctx->out_oflags & OS_FILE_TRUNC) != 0)
            return;  // cut at its open, or by its driver
        at = 0;
    }
    ctx->out_cut_at = at;
    ctx->out_cut_pending = 1;
}

void print_type(const char* side, const bd_dev_info& info, int64_t size, int64_t off) {
    fprintf(stderr,
            "%s type=[%s] size: %" PRId64 " (%s) offset: %" PRId64 " sector_size: %d [%s]\n", side,
            info.type_name, size, str_size_human(static_cast<uint64_t>(size)), off,
            info.sector_size, info.info);
}

// Expected bytes and block count of the run; an output smaller than the input leaves
// input bytes unread, which the summary reports. 0, or -1 after the refusal line when a
// byte count or an end offset does not fit.
int derive_counts(dd_ctx* ctx, int64_t given_count) {
    const bool out_fixed = ctx->has_out != 0 && ctx->out_size_type == BLOCK_SIZE_FIXED;
    const int64_t in_left =
        ctx->in_size > 0 ? std::max<int64_t>(ctx->in_size - ctx->in_off, 0) : -1;
    int64_t exp = in_left;
    if (out_fixed || (in_left < 0 && ctx->mode == DD_MODE_CLEAR))
        exp = std::max<int64_t>(ctx->out_size - ctx->out_off, 0);
    int64_t cnt = exp >= 0 ? ceil_div(exp, ctx->ibs) : -1;
    int64_t wanted = in_left;  // the input bytes the user asked for
    if (given_count >= 0) {
        int64_t cap = 0;
        if (!byte_count("count", given_count, "ibs", ctx->ibs, false, &cap))
            return DD_ERR_FATAL;
        cnt = cnt < 0 ? given_count : std::min(cnt, given_count);
        exp = exp < 0 ? cap : std::min(exp, cap);
        if (wanted >= 0)
            wanted = std::min(wanted, cap);
    }
    if (exp > 0 && ((ctx->has_in != 0 && !end_fits("input", ctx->in_off, exp)) ||
                    (ctx->has_out != 0 && !end_fits("output", ctx->out_off, exp))))
        return DD_ERR_FATAL;
    ctx->count = cnt;
    ctx->expected = exp;
    ctx->in_beyond = (ctx->mode == DD_MODE_COPY && wanted > exp && exp >= 0) ? wanted - exp : 0;
    return 0;
}

// The resume progress: the blocks already in the output and the run's total.
int resume_counts(dd_ctx* ctx) {
    if ((ctx->flags.load() & DD_FLAG_RESUME) == 0 || ctx->in_size <= 0)
        return 0;
    ctx->off_count = ceil_div(ctx->out_size, ctx->ibs);
    if (ctx->count >= 0 && !add_fits(ctx->count, ctx->off_count, &ctx->all_count)) {
        os_console_printf(stderr, 8,
                          "error: count=%" PRId64 " plus %" PRId64
                          " blocks already copied: the value is out of range\n",
                          ctx->count, ctx->off_count);
        return DD_ERR_FATAL;
    }
    DD_VERB("all_count=%" PRId64 " off_count=%" PRId64 "\n", ctx->all_count, ctx->off_count);
    return 0;
}

void print_types(const dd_ctx* ctx) {
    if (ctx->mode == DD_MODE_CLEAR) {
        print_type("out", ctx->out_info, ctx->out_size, ctx->out_off);
    } else {
        print_type("in", ctx->in_info, ctx->in_size, ctx->in_off);
        if (ctx->has_out != 0)
            print_type("out", ctx->out_info, ctx->out_size, ctx->out_off);
    }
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

int dd_out_cut(dd_ctx* ctx) noexcept {
    if (ctx->out_cut_pending == 0 || ctx->out == nullptr)
        return 0;
    ctx->out_cut_pending = 0;
    if (bd_set_size(ctx->out, ctx->out_cut_at) < 0) {
        os_console_printf(stderr, 8, "truncate [%s] error: %s\n", ctx->out_name,
                          bd_errstr(ctx->out));
        return DD_ERR_FATAL;
    }
    // The device's window still has the size of the open: the new size is known here.
    ctx->out_size = ctx->out_cut_at;
    return 0;
}

int dd_out_start(dd_ctx* ctx) noexcept {
    if (ctx->out_start_pending == 0 || ctx->out == nullptr || ctx->bytes_done.load() != 0)
        return 0;
    ctx->out_start_pending = 0;
    // A driver that made its image at the open has nothing to start.
    if (bd_set_size(ctx->out, 0) < 0 && bd_last_errcode(ctx->out) != VERR_NOT_SUPPORTED) {
        os_console_printf(stderr, 8, "truncate [%s] error: %s\n", ctx->out_name,
                          bd_errstr(ctx->out));
        return DD_ERR_FATAL;
    }
    return 0;
}

int dd_pack_mode(dd_ctx* ctx, int first) noexcept {
    // The status digests and conv=swab need the data itself, and stored blocks moved as
    // they are would pass by every cipher: no compressed transport with digests or swab,
    // with the data cipher of the run, nor with a device cipher on either side.
    if (ctx->disable_pack_transport != 0 ||
        (ctx->flags.load() & (DD_STATUS_DIGESTS | DD_FLAG_SWAB)) != 0 || ctx->crypt != nullptr ||
        (ctx->in != nullptr && ctx->in->cipher != nullptr) ||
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
    if ((r = check_before_output(ctx)) != 0)
        return r;
    if ((r = open_out(ctx)) != 0)
        return r;
    if ((r = place_offsets(ctx)) != 0)
        return r;
    if (ctx->mode == DD_MODE_COPY && (r = dd_pack_mode(ctx, 1)) != 0)
        return r;
    if ((r = refuse_resume_block_len(ctx)) != 0)
        return r;
    if ((r = refresh_out_size(ctx)) != 0)
        return r;
    if ((r = dd_diff_open(ctx)) != 0)
        return r;
    // The counts are checked before the output is cut (a diff, which cuts nothing, derives
    // them again from the common size below).
    if ((r = derive_counts(ctx, ctx->given_count)) != 0)
        return r;
    // Every check has passed: an existing output is cut before the first block is written
    // into it (dd_out_cut from the write), so a run that fails before that leaves it as it
    // was. Its size from here on is the size it will have.
    plan_cut(ctx);
    if (ctx->out_cut_pending != 0)
        ctx->out_size = ctx->out_cut_at;
    print_types(ctx);
    dd_diff_cut_sizes(ctx);
    if ((r = derive_counts(ctx, ctx->given_count)) != 0 || (r = resume_counts(ctx)) != 0)
        return r;
    if (ctx->retry.limit == 0)
        ctx->retry.limit = 1;
    ctx->setup_done = 1;
    return 0;
}
