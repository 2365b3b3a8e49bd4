// Progress line and summary of a run.
//
// The progress line is rewritten in place on standard error (a leading "\r") at most once
// a second; a shorter line is padded with blanks over the previous one, whose length is
// the one value kept outside the context (the console is the process's). Texts are cut
// at 127 characters, never emptied. The summary prints the status digests (finished from
// copies, so the running states go on), the records counts, the unread-bytes line of an
// incomplete copy and the closing line with bytes, duration and speed.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "libdd/dd_diff.h"
#include "libdd/dd_hash.h"
#include "libdd/dd_int.h"
#include "libpal/env/os_console.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_size.h"
#include "libpal/string/str_url.h"

namespace {

constexpr size_t PROGRESS_SIZE = 128;
std::atomic<int32_t> g_last_len{0};  // length of the last progress line written

const char* mode_word(int32_t mode) {
    switch (mode) {
        case DD_MODE_CLEAR:
            return "clear";
        case DD_MODE_HASH:
            return "hash";
        case DD_MODE_BCOUNT:
            return "bcount";
        case DD_MODE_DIFF:
        case DD_MODE_DIFF_HASH:
            return "diff_hash";
        case DD_MODE_DIFF_BIN:
            return "diff_bin";
        default:
            return "copied";  // copy and sync
    }
}

// The estimate line of a limited count: speed, time left and the share done.
void limited_text(dd_ctx* ctx, double speed, char* out, size_t size) {
    const int64_t done = ctx->bytes_done.load();
    const int64_t rec_in = ctx->rec_in_full.load() + ctx->rec_in_part.load();
    char sp[32];
    char left[96];
    str_speed_human(speed, sp, sizeof(sp));
    double remain = 0;
    if (speed > 0)
        remain = static_cast<double>(ctx->count - rec_in) * ctx->ibs / speed;
    str_duration_human(remain < 0 ? 0 : remain, left, sizeof(left));
    double share =
        ctx->count > 0 ? static_cast<double>(rec_in) / static_cast<double>(ctx->count) : 0;
    if ((ctx->flags.load() & DD_FLAG_RESUME) != 0 && ctx->all_count > 0)
        share = static_cast<double>(ctx->off_count + rec_in) / static_cast<double>(ctx->all_count);
    char tail[96];
    dd_diff_progress_tail(ctx, tail, sizeof(tail));
    str_sprintf_s2(out, size, "%s%" PRId64 " bytes (%s), %s, %s, %d%%%s", "\r", done,
                   str_size_human(static_cast<uint64_t>(done)), sp, left,
                   static_cast<int>(share * 100.0), tail);
}

}  // namespace

int dd_progress_text(dd_ctx* ctx, int64_t now, int64_t bad_offset, int32_t secs_left, char* out,
                     size_t size) noexcept {
    if (ctx->last_progress_ms == 0) {  // the first call of a run primes the timer
        ctx->last_progress_ms = now;
        ctx->progress_bytes = ctx->bytes_done.load();
        return -1;
    }
    if (now - ctx->last_progress_ms < 1000)
        return -1;
    double interval = static_cast<double>(now - ctx->last_progress_ms) / 1000.0;
    if (interval <= 0)
        interval = 0.001;
    const int64_t done = ctx->bytes_done.load();
    const double speed = static_cast<double>(done - ctx->progress_bytes) / interval;
    ctx->last_progress_ms = now;
    ctx->progress_bytes = done;
    const char* human = str_size_human(static_cast<uint64_t>(done));
    if (secs_left >= 0) {
        str_sprintf_s2(out, size, "%s%" PRId64 " bytes (%s), SLEEP %dS", "\r", done, human,
                       secs_left);
    } else if (bad_offset != DD_NO_OFFSET) {
        str_sprintf_s2(out, size, "%s%" PRId64 " bytes (%s), bad_sector_offset=%" PRId64, "\r",
                       done, human, bad_offset);
    } else if (ctx->count >= 0) {
        limited_text(ctx, speed, out, size);
    } else {
        char sp[32];
        str_sprintf_s2(out, size, "%s%" PRId64 " bytes (%s), %s", "\r", done, human,
                       str_speed_human(speed, sp, sizeof(sp)));
    }
    return 0;
}

size_t dd_progress_pad(char* text, size_t size) noexcept {
    const size_t len = strlen(text);
    size_t last = static_cast<size_t>(g_last_len.load());
    if (last >= size)
        last = size - 1;
    size_t total = len;
    while (total < last)
        text[total++] = ' ';
    text[total] = '\0';
    g_last_len.store(static_cast<int32_t>(len));
    return total;
}

void dd_progress_reset() noexcept {
    g_last_len.store(0);
}

void dd_print_progress(dd_ctx* ctx, int64_t count, int64_t bad_offset, int32_t secs_left) noexcept {
    (void)count;  // the context's count decides the line's form
    if ((ctx->flags.load() & (DD_FLAG_STATUS_NONE | DD_FLAG_STATUS_NOXFER)) != 0)
        return;
    // Lines are a second apart: the blocks in between, nearly all of them, end here without
    // the lock or the text.
    const int64_t now = dd_now(ctx);
    if (now < ctx->progress_due_ms.load(std::memory_order_relaxed))
        return;
    // The reader of the block ring reports the bad-sector walk while the work thread
    // reports its blocks: one line at a time.
    std::lock_guard<std::mutex> lock(ctx->progress_mu);
    char text[PROGRESS_SIZE];
    const int r = dd_progress_text(ctx, now, bad_offset, secs_left, text, sizeof(text));
    ctx->progress_due_ms.store(ctx->last_progress_ms + 1000, std::memory_order_relaxed);
    if (r != 0)
        return;
    dd_progress_pad(text, sizeof(text));
    fputs(text, stderr);
    fflush(stderr);
    ctx->progress_shown = 1;
}

namespace {

// Whether the run writes its data to the file that is standard output: no of= (the output
// is then /dev/stdout), a name of descriptor 1, or any name of the same file (the same
// device and inode as descriptor 1: `of=img > img`, a pipe named through /proc).
bool data_on_stdout(const dd_ctx* ctx) {
    if (ctx->has_out == 0)
        return false;
    const char* path = ctx->out_path;
    for (const char* name : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"})
        if (strcmp(path, name) == 0)
            return true;
    if (url_is_plain_path(path) == 0)
        return false;
    std::unique_ptr<char[]> local(new (std::nothrow) char[URL_PART_SIZE]);
    if (!local || url_get_path(path, local.get()) != 0)
        return false;
    struct stat out {};
    struct stat one {};
    return stat(local.get(), &out) == 0 && fstat(STDOUT_FILENO, &one) == 0 &&
           out.st_dev == one.st_dev && out.st_ino == one.st_ino;
}

}  // namespace

FILE* dd_report_stream(const dd_ctx* ctx) noexcept {
    // A report on standard output would be written into the data there (`vzdd if=disk >
    // img`, `| gzip`, `| ssh host 'cat > img'`): the data keeps standard output to itself.
    return data_on_stdout(ctx) ? stderr : stdout;
}

int64_t dd_unread_bytes(const dd_ctx* ctx) noexcept {
    if (ctx->mode != DD_MODE_COPY)
        return 0;
    int64_t unread = 0;
    if (ctx->expected >= 0 && ctx->bytes_read < ctx->expected)
        unread = ctx->expected - ctx->bytes_read;
    if (ctx->bytes_read >= ctx->expected && ctx->in_beyond > 0)
        unread += ctx->in_beyond;
    return unread;
}

namespace {

// The status digests. Only the final summary prints them on the report's stream (standard
// output unless the data goes there), and only a
// run that copied all it was asked for prints a bare "MD5: <hex>": that digest is the
// whole data's. Any other digest line names the input bytes it covers, and a run that
// ends with none covered prints none (the digest of no data says nothing about the
// input). A summary asked for while the run goes on (SIGUSR1) prints its values on
// standard error, with the bytes they cover, so a script reading standard output never
// takes a partial digest for the final one.
void print_digests(dd_ctx* ctx, int result, bool final) {
    char md5[64];
    char sha1[64];
    int64_t bytes[2] = {0, 0};
    dd_status_digests(ctx, md5, sha1, bytes);
    const int64_t from = ctx->digest_from.load();
    const bool whole = final && ctx->digest_short.load() == 0 &&
                       ((result == 0 && dd_unread_bytes(ctx) == 0) ||
                        (result == DD_ERR_NODATA && ctx->digest_whole != 0));
    struct line {
        const char* name;
        const char* hex;
        int64_t bytes;
    };
    FILE* to = dd_report_stream(ctx);
    for (const line& l : {line{"MD5", md5, bytes[0]}, line{"SHA1", sha1, bytes[1]}}) {
        if (l.hex[0] == '\0')
            continue;
        char range[96] = "";
        if (l.bytes > 0)
            str_sprintf_s2(range, sizeof(range),
                           " (covers input bytes %" PRId64 " to %" PRId64 " only)", from,
                           from + l.bytes - 1);
        if (!final) {
            if (l.bytes <= 0)
                continue;  // nothing hashed yet: no digest to show
            fprintf(stderr, "%s so far (%" PRId64 " bytes): %s%s\n", l.name, l.bytes, l.hex,
                    from > 0 ? range : "");
        } else if (whole) {
            os_console_printf(to, 2, "%s: %s\n", l.name, l.hex);
        } else if (l.bytes > 0) {
            os_console_printf(to, 2, "%s: %s%s\n", l.name, l.hex, range);
        }
    }
    fflush(to);
}

}  // namespace

namespace {

void summary(dd_ctx* ctx, int result, bool final) {
    const int64_t now = dd_now(ctx);
    const int64_t done = ctx->bytes_done.load();
    if (result != 0 && result != -5 && result != -7 && done == 0) {
        // Nothing was written, yet a resume may already have hashed the part an earlier
        // run copied: that digest still says what it covers, whichever block the run met
        // its end at.
        if (final)
            print_digests(ctx, result, final);
        return;
    }
    if (ctx->progress_shown != 0)
        fputs("\n", stderr);
    print_digests(ctx, result, final);
    if (ctx->mode == DD_MODE_COPY)
        fprintf(stderr, "%" PRId64 "+%" PRId64 " records in\n%" PRId64 "+%" PRId64 " records out\n",
                ctx->rec_in_full.load(), ctx->rec_in_part.load(), ctx->rec_out_full.load(),
                ctx->rec_out_part.load());
    double elapsed = static_cast<double>(now - ctx->start_ms) / 1000.0;
    if (elapsed <= 0)
        elapsed = 0.001;
    char speed[32];
    char dur[96];
    char bad[96] = "";
    str_speed_human(static_cast<double>(done) / elapsed, speed, sizeof(speed));
    str_duration_human(elapsed, dur, sizeof(dur));
    const int64_t bad_bytes = ctx->bad_bytes.load();
    const bool bad_read = (ctx->flags.load() & DD_FLAG_BAD_READ) != 0;
    // A block zeroed without conv=bad_read is lost data too: it shows in the summary.
    if (bad_read || bad_bytes > 0)
        str_sprintf_s2(bad, sizeof(bad), "bad_bytes: %" PRId64 " (%s), ", bad_bytes,
                       str_size_human(static_cast<uint64_t>(bad_bytes)));
    dd_hash_report(ctx, result, final);
    if (dd_diff_report(ctx, result, final, bad, dur, speed)) {
        fflush(stderr);
        return;
    }
    const int64_t unread = final ? dd_unread_bytes(ctx) : 0;
    if (ctx->mode == DD_MODE_COPY && result == 0 && unread > 0)
        os_console_printf(stderr, 8, "need_bytes=%" PRIu64 " error: Unread completed\n",
                          static_cast<uint64_t>(unread));
    os_console_printf(stderr, bad_bytes != 0 ? 8 : 0, "%" PRIu64 " bytes (%s) %s, %s[%s], %s\n",
                      static_cast<uint64_t>(done), str_size_human(static_cast<uint64_t>(done)),
                      mode_word(ctx->mode), bad, dur, speed);
    fflush(stderr);
}

}  // namespace

void dd_print_summary(dd_ctx* ctx, int result) noexcept {
    // A summary asked for from outside the run is always a snapshot: the final one is the
    // work thread's. Before the run is prepared there is nothing to show.
    if (ctx == nullptr || ctx->prepared.load(std::memory_order_acquire) == 0)
        return;
    std::lock_guard<std::mutex> lk(ctx->summary_mu);
    if (!ctx->final_shown)
        summary(ctx, result, false);
}

void dd_print_summary_final(dd_ctx* ctx, int result) noexcept {
    std::lock_guard<std::mutex> lk(ctx->summary_mu);
    summary(ctx, result, true);
    ctx->final_shown = true;
}

int dd_fill_verdict(dd_ctx* ctx, int result) noexcept {
    const int64_t bad = ctx->bad_bytes.load();
    if (bad <= 0)
        return result;
    if (ctx->mode == DD_MODE_DIFF_HASH || ctx->mode == DD_MODE_DIFF_BIN) {
        // A diff fills nothing: the bytes it could not read were left out of the comparison,
        // so a run that found no difference elsewhere cannot call both sides the same.
        os_console_printf(stderr, 8,
                          "warning: %" PRId64
                          " bytes (%s) could not be read and were not compared (bad_bytes)\n",
                          bad, str_size_human(static_cast<uint64_t>(bad)));
        return result == DD_OK ? DD_ERR_FILLED : result;
    }
    if ((ctx->flags.load() & DD_FLAG_BAD_READ) != 0) {
        os_console_printf(stderr, 8,
                          "warning: %" PRId64
                          " bytes (%s) could not be read and were filled"
                          " (bad_bytes)\n",
                          bad, str_size_human(static_cast<uint64_t>(bad)));
        return result;
    }
    const int64_t zeroed = ctx->zero_filled.load();
    if (zeroed <= 0)
        return result;
    os_console_printf(stderr, 8,
                      "warning: %" PRId64
                      " bytes (%s) of unreadable blocks were filled with zeros"
                      " (bad_bytes); conv=bad_read rereads such blocks sector by sector\n",
                      zeroed, str_size_human(static_cast<uint64_t>(zeroed)));
    return result == DD_OK ? DD_ERR_FILLED : result;
}
