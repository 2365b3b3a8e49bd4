// Error classes, the retry decision and the cool-down duty cycle.
//
// The classifiers turn the block layer's error codes into the engine's result codes:
// -1 for what a retry cannot cure, -2 open errors, -3 input/output errors that may pass,
// -4 write errors, -7 end of data. A damaged sector (-250, -254) is not a pass failure:
// the block is repaired or zeroed by the reader. The retry decision and the cool-down
// read the clock through the context, so tests can run them without waiting.
#include <cinttypes>

#include "libdd/dd_int.h"
#include "libpal/comm/errp.h"
#include "libpal/comm/verr.h"

bool dd_is_bad_sector(int code) noexcept {
    return code == VERR_DEV_IO || code == VERR_DEV_CRC;
}

int dd_err_class(int code) noexcept {
    switch (code) {
        case VERR_DEV_NO_DEVICE:
        case VERR_FILE_NOT_FOUND:
        case VERR_BAD_FILE_HEAD:  // damaged image or reply: no retry, no fill
        case VERR_BAD_FILE_BODY:
        case VERR_PROTOCOL:
            return DD_ERR_FATAL;
        case VERR_DEV_CRC:
        case VERR_DEV_IO:
            return DD_OK;  // damaged sector: the reader handles the block
        default:
            return DD_ERR_IO;
    }
}

int dd_read_errno(int url_kind, int code) noexcept {
    if (url_kind == DD_URL_FILE)
        return DD_ERR_FATAL;
    switch (code) {
        case VERR_NOT_IMPLEMENTED:
        case VERR_DEV_NO_DEVICE:
        case VERR_FILE_NOT_FOUND:
        case VERR_BAD_FILE_HEAD:
        case VERR_BAD_FILE_BODY:
        case VERR_PROTOCOL:
            return DD_ERR_FATAL;
        default:
            return DD_ERR_IO;
    }
}

int dd_write_errno(int url_kind, int code) noexcept {
    if (url_kind == DD_URL_FILE)
        return DD_ERR_FATAL;
    switch (code) {
        case VERR_NOT_IMPLEMENTED:
        case VERR_NO_MEMORY:
        case VERR_DISK_FULL:
        case VERR_DEV_NO_DEVICE:
        case VERR_FILE_NOT_FOUND:
            return DD_ERR_FATAL;
        default:
            return DD_ERR_WRITE;
    }
}

int dd_dev_errno(bd_dev* dev) noexcept {
    switch (bd_last_errcode(dev)) {
        case VERR_DEV_NO_DEVICE:
        case VERR_FILE_NOT_FOUND:
        case VERR_DEV_CRC:
        case VERR_DEV_IO:
        case VERR_BAD_FILE_HEAD:
        case VERR_BAD_FILE_BODY:
        case VERR_PROTOCOL:
            return DD_ERR_FATAL;
        case VERR_EOF:
            return DD_ERR_NODATA;
        default:
            return DD_ERR_IO;
    }
}

int dd_open_errno(const errp* e) noexcept {
    DD_VERB("ioerr=%d\n", e->code);
    if (e->code == VERR_PATH_NOT_FOUND || e->code == VERR_FILE_NOT_FOUND)
        return DD_ERR_FATAL;
    return DD_ERR_OPEN;
}

int64_t dd_now(const dd_ctx* ctx) noexcept {
    return ctx->clock.now_ms(ctx->clock.user);
}

bool dd_stopped(const dd_ctx* ctx) noexcept {
    return (ctx->flags.load() & DD_FLAG_STOP) != 0;
}

bool dd_retry_again(dd_ctx* ctx, int result) noexcept {
    if (dd_stopped(ctx))
        return false;
    if (ctx->bytes_done.load() == 0 || result == DD_OK || result == DD_ERR_FATAL || result == -5) {
        DD_DBG("dd_work_imp ret=%d break\n", result);
        return false;
    }
    if ((ctx->flags.load() & DD_FLAG_NOERROR) != 0)
        return false;
    dd_retry& r = ctx->retry;
    if (r.mode == 1) {
        const int64_t now = dd_now(ctx);
        if (r.since_good == 0)
            r.deadline_ms = now + r.limit_ms;
        r.since_good++;
        return now <= r.deadline_ms;
    }
    if (r.mode == 2) {
        const int32_t before = r.since_good++;
        return before <= r.limit;  // a limit of N allows N + 1 retries in a row
    }
    return false;
}

void dd_retry_sleep(dd_ctx* ctx) noexcept {
    for (int32_t i = 0; i < ctx->retry.delay_s && !dd_stopped(ctx); i++)
        ctx->clock.sleep_s(ctx->clock.user, 1);
}

namespace {

// Keeps remote disks from dropping the session while the run rests: 0, or -3.
int cool_keep_alive(dd_ctx* ctx) {
    if (ctx->in != nullptr && ctx->in_url_kind == DD_URL_REMOTE && bd_size(ctx->in) < 0)
        return DD_ERR_IO;
    if (ctx->out != nullptr && ctx->out_url_kind == DD_URL_REMOTE && bd_size(ctx->out) < 0)
        return DD_ERR_IO;
    return DD_OK;
}

}  // namespace

int dd_cool_down(dd_ctx* ctx) noexcept {
    if (dd_now(ctx) - ctx->cool_start_ms < ctx->cool_run_ms)
        return DD_OK;
    const int64_t rest_start = dd_now(ctx);
    int64_t left = ctx->cool_rest_ms / 1000;
    for (;;) {
        if (dd_stopped(ctx))
            return DD_ERR_STOP;
        for (int slept = 0; dd_now(ctx) - rest_start < ctx->cool_rest_ms && slept < 30; slept++) {
            if (dd_stopped(ctx))
                return DD_ERR_STOP;
            ctx->clock.sleep_s(ctx->clock.user, 1);
            left--;
            dd_print_progress(ctx, ctx->count, DD_NO_OFFSET,
                              static_cast<int32_t>(left < 0 ? 0 : left));
        }
        if (dd_now(ctx) - rest_start >= ctx->cool_rest_ms) {
            ctx->cool_start_ms = dd_now(ctx);
            return DD_OK;
        }
        const int r = cool_keep_alive(ctx);
        if (r != DD_OK)
            return r;
    }
}
