// Error classes, the retry decision and the cool-down duty cycle.
//
// What a failure means comes from the block layer's one class table (bd_err_class); the
// classifiers here only say what the engine does with each class in each situation:
// -1 for what a retry cannot cure, -2 open errors, -3 input/output errors that may pass,
// -4 write errors (retried only on a remote output), -7 end of data, -8 a stop. A damaged sector (a
// medium error) is not a pass failure: the work thread, which owns the counters, repairs the block
// when it takes it in (the block ring's reader only hands the failure over): it walks and fills the
// rest with conv=bad_read, else zeroes it. A damaged image or reply (a format error) ends the run,
// unless the user asked for fills with conv=bad_read.
// The retry decision and the cool-down read the clock through the context, so tests can run them
// without waiting.
#include <cinttypes>

#include "libdd/dd_diff.h"
#include "libdd/dd_int.h"
#include "libpal/comm/errp.h"
#include "libpal/comm/verr.h"

namespace {

constexpr int kBrokenPipe = -301;  // EPIPE: the reading end of the pipe is closed

}  // namespace

bool dd_is_bad_sector(int code) noexcept {
    return bd_err_class(code) == BD_XC_MEDIUM;
}

bool dd_is_format_error(int code) noexcept {
    return bd_err_class(code) == BD_XC_FORMAT;
}

int dd_err_class(int code) noexcept {
    switch (bd_err_class(code)) {
        case BD_XC_MEDIUM:
            return DD_OK;  // damaged sector: the reader handles the block
        case BD_XC_FORMAT:
        case BD_XC_REFUSED:
            return DD_ERR_FATAL;
        case BD_XC_STOPPED:
            return DD_ERR_STOP;
        default:
            return DD_ERR_IO;
    }
}

int dd_read_errno(int url_kind, int code) noexcept {
    const int32_t c = bd_err_class(code);
    if (c == BD_XC_STOPPED)
        return DD_ERR_STOP;
    if (url_kind == DD_URL_FILE || c == BD_XC_FORMAT || c == BD_XC_REFUSED)
        return DD_ERR_FATAL;
    return DD_ERR_IO;
}

int dd_write_errno(int url_kind, int code) noexcept {
    const int32_t c = bd_err_class(code);
    if (c == BD_XC_STOPPED)
        return DD_ERR_STOP;
    // A local output that is a pipe whose reader went away (vzdd ... | head): the SIGPIPE
    // that came with the failed write stops the run, with its summary, as SIGINT does.
    if (url_kind == DD_URL_FILE && code == kBrokenPipe)
        return DD_ERR_STOP;
    if (c == BD_XC_FORMAT)
        return DD_ERR_FATAL;
    // A local file or device that refuses a write (a full disk, /dev/full, a read-only
    // medium, a failing disk) is a write error; dd_retry_again never retries one.
    if (url_kind == DD_URL_FILE)
        return DD_ERR_WRITE;
    return c == BD_XC_REFUSED ? DD_ERR_FATAL : DD_ERR_WRITE;
}

int dd_dev_errno(bd_dev* dev) noexcept {
    switch (bd_err_class(bd_last_errcode(dev))) {
        case BD_XC_MEDIUM:
        case BD_XC_FORMAT:
        case BD_XC_REFUSED:
            return DD_ERR_FATAL;
        case BD_XC_END:
            return DD_ERR_NODATA;
        case BD_XC_STOPPED:
            return DD_ERR_STOP;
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
    // A stop result is final even without the flag: a write into a closed pipe where
    // SIGPIPE is ignored.
    if (ctx->bytes_done.load() == 0 || result == DD_OK || result == DD_ERR_FATAL ||
        result == DD_DIFF_NOT_SAME || result == DD_ERR_STOP) {
        DD_DBG("dd_work_imp ret=%d break\n", result);
        return false;
    }
    if ((ctx->flags.load() & DD_FLAG_NOERROR) != 0)
        return false;
    // A local output that failed a write fails it again: only a remote one may come back.
    if (result == DD_ERR_WRITE && ctx->out_url_kind == DD_URL_FILE) {
        DD_DBG("local write error: no retry\n");
        return false;
    }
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
