// The log set-up from ini files and texts, and the settings read back (see log2_init.h).
//
// Map: choosing the context; the key table and how each key is applied; log2_init_imp;
// the settings record and its text.
#include "liblog/conf/log2_init.h"

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "libconf/conf.h"
#include "liblog/file/log_file.h"
#include "liblog/log2.h"
#include "liblog/log2_ctx.h"
#include "liblog/log2_debug.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/string/str_hide.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_quote.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_size.h"

namespace {

constexpr int kMinFileSize = 2048;

std::atomic<const log2_conf_url_ops*> g_url_ops{nullptr};

// The first configuration of a process lands in the default context (made now, or made
// earlier by a log call); a later one gets a context of its own.
log2_ctx* choose_ctx() {
    std::atomic<int>& mark = log2_default_mark();
    if (log2_default_peek() == nullptr) {
        log2_ctx* def = log2_ctx_get(nullptr);
        mark.store(LOG2_MARK_CONFIGURED);
        return def;
    }
    int expected = LOG2_MARK_CREATED;
    if (mark.compare_exchange_strong(expected, LOG2_MARK_CONFIGURED))
        return log2_ctx_get(nullptr);
    log2_ctx* c = log2_ctx_new();
    return c != nullptr ? c : log2_ctx_get(nullptr);
}

const log2_output_hooks* out_hooks() {
    static const log2_output_hooks none{};
    const log2_output_hooks* h = log2_get_output_hooks();
    return h != nullptr ? h : &none;
}

// URLs may carry a password: shown hidden.
const char* hidden(const char* url, char* buf, size_t size) {
    return str_hide_secrets(url, buf, size);
}

// ---- one step per key, in the order of application ----

using key_step = void (*)(log2_ctx* ctx, const char* value);

void key_debug(log2_ctx*, const char* v) {
    if (strcmp(v, "1") == 0)
        log2_debug_set(true);
    log2_debug_printf("log.debug=%s\n", v);
}

void key_level(log2_ctx* ctx, const char* v) {
    log2_debug_printf("log.level=%s\n", v);
    log2_ioctl(ctx, LOG2_CMD_SET_LEVEL_NAME, v, 0);
}

void key_flags(log2_ctx* ctx, const char* v) {
    log2_debug_printf("log.flags=%s\n", v);
    log2_ioctl(ctx, LOG2_CMD_SET_TAGS, v, 0);
    log2_debug_printf("log_flags_2_int=%s 0x%x\n", v, log2_ctx_get(ctx)->prefix.load());
}

void key_syslog(log2_ctx* ctx, const char* v) {
    char shown[4096];
    log2_debug_printf("log.syslog=%s\n", hidden(v, shown, sizeof shown));
    if (out_hooks()->syslog_open == nullptr) {
        fputs("syslog output is not available in this build\n", stderr);
        return;
    }
    log2_ioctl(ctx, LOG2_CMD_SYSLOG_URL, v, 0);
    log2_ioctl_int(ctx, LOG2_CMD_SYSLOG_ON, 1);
}

void key_bsvlog(log2_ctx* ctx, const char* v) {
    char shown[4096];
    log2_debug_printf("log.bsvlog=%s\n", hidden(v, shown, sizeof shown));
    // The network log's start (control command 30) is filled in by the network-log
    // module; a program without it says so.
    if (out_hooks()->net_open == nullptr) {
        fputs("network log is not available in this build\n", stderr);
        return;
    }
    log2_ioctl(ctx, LOG2_CMD_NET_URL, v, 0);
}

void key_file_dir(log2_ctx* ctx, const char* v) {
    log2_debug_printf("log.file_dir=%s\n", v);
    log2_ioctl(ctx, LOG2_CMD_FILE_DIR, v, 0);
}

void key_file_mode(log2_ctx* ctx, const char* v) {
    // Configuration runs before other threads log to the context.
    if (log_file* lf = log_file_of(ctx))
        log_file_set_mode(lf, v);
}

void key_file(log2_ctx* ctx, const char* v) {
    log2_debug_printf("log.file=%s\n", v);
    log2_ioctl(ctx, LOG2_CMD_FILE_PATH, v, 0);
    log2_ioctl_int(ctx, LOG2_CMD_FILE_ON, 1);  // also when the open failed: it retries
}

void key_max_num_file(log2_ctx* ctx, const char* v) {
    log2_debug_printf("log.max_num_file=%s\n", v);
    log2_ioctl_int(ctx, LOG2_CMD_FILE_COUNT, str_atoi(v));
}

void key_key(log2_ctx* ctx, const char* v) {
    log2_ioctl(ctx, LOG2_CMD_FILE_KEY, v, 0);  // never shown
}

void key_file_size(log2_ctx* ctx, const char* v) {
    log2_debug_printf("log.file_size=%s\n", v);
    const uint64_t bytes = str_to_size(v);
    // A signed 32-bit count; larger sizes are held at the largest one rather than wrapped.
    const int n = bytes > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(bytes);
    if (n < kMinFileSize) {
        log2_printf(ctx, LOG2_WARN, "tag", __FILE__, __LINE__, __func__,
                    "log2_ioctl log.file_size=%d (must>=%d error)\n", n, kMinFileSize);
        return;
    }
    log2_debug_printf("log2_ioctl log.file_size=%d\n", n);
    log2_ioctl_int(ctx, LOG2_CMD_FILE_SIZE, n);
}

struct key_row {
    const char* key;
    key_step apply;
};

// The directory comes before the file so that a relative name lands in it; the file is
// opened before max_num_file so that the pattern of older files is known; the key comes
// after the file so that it applies to the open file.
constexpr key_row kKeys[] = {
    {"debug", key_debug},                // set-up prints on with "1"
    {"level", key_level},                // command 3
    {"flags", key_flags},                // command 5
    {"syslog", key_syslog},              // commands 31 and 43
    {"bsvlog", key_bsvlog},              // command 30
    {"file_dir", key_file_dir},          // command 21
    {"file_mode", key_file_mode},        // "a" or "w"
    {"file", key_file},                  // commands 20 and 42
    {"max_num_file", key_max_num_file},  // command 23
    {"key", key_key},                    // command 24
    {"file_size", key_file_size},        // command 22
};

// A text source is not echoed: it may hold the key.
void print_source(const char* kind, const char* source) {
    if (strcmp(kind, "ini_str") == 0)
        log2_debug_printf("conf=[<ini text, %zu bytes>]\n", strlen(source));
    else
        log2_debug_printf("conf=[%s]\n", source);
}

}  // namespace

log2_ctx* log2_init_imp(const char* kind, const char* source, const char* name) noexcept {
    log2_debug_check_env();
    log_file_output_init();
    log2_ctx* ctx = choose_ctx();
    if (source == nullptr) {
        log2_debug_printf("conf=[%s]\n", "(null)");
        return ctx;
    }
    if (kind == nullptr)
        kind = "(null)";
    print_source(kind, source);
    conf* c = nullptr;
    if (strcmp(kind, "ini_file") == 0) {
        c = conf_load(source);
        if (c == nullptr) {
            log2_debug_printf("conf_load [%s] failed\n", source);
            return ctx;
        }
    } else if (strcmp(kind, "ini_str") == 0) {
        c = conf_load_str(source, 0);
        if (c == nullptr) {
            log2_debug_printf("conf_load_str [<ini text>] failed\n");
            return ctx;
        }
    } else {
        log2_debug_printf("type [%s] error\n", kind);
        return ctx;
    }
    char section[256];
    if (name == nullptr)
        str_safecopy_trunc(section, sizeof section, "log");
    else
        snprintf(section, sizeof section, "log_%s", name);
    for (const key_row& row : kKeys) {
        const char* v = conf_get_str(c, section, row.key, "");
        if (v != nullptr && v[0] != '\0')
            row.apply(ctx, v);
    }
    conf_free(c);
    return ctx;
}

log2_ctx* log2_init_file(const char* path, const char* name) noexcept {
    return log2_init_imp("ini_file", path, name);
}

log2_ctx* log2_init_str(const char* text, const char* name) noexcept {
    return log2_init_imp("ini_str", text, name);
}

void log2_conf_set_url_ops(const log2_conf_url_ops* ops) noexcept {
    // One table for the process; syslog and the network log each fill their own slot, so a
    // module's call keeps what the other installed. A null table empties it.
    static log2_conf_url_ops table{};
    static std::mutex table_mutex;
    const std::lock_guard<std::mutex> lock(table_mutex);
    if (ops == nullptr) {
        table = log2_conf_url_ops{};
    } else {
        if (ops->syslog_url != nullptr)
            table.syslog_url = ops->syslog_url;
        if (ops->bsvlog_url != nullptr)
            table.bsvlog_url = ops->bsvlog_url;
    }
    g_url_ops.store(&table);
}

int log2_conf_get(log2_ctx* ctx, log2_conf_rec* out) noexcept {
    ctx = log2_ctx_get(ctx);
    *out = log2_conf_rec{};
    out->level = ctx->level.load();
    out->prefix = ctx->prefix.load();
    out->console_on = ctx->console_on.load() ? 1 : 0;
    out->file_on = ctx->file_on.load() ? 1 : 0;
    out->syslog_on = ctx->syslog_on.load() ? 1 : 0;
    out->file_size = LOG_FILE_DEFAULT_LIMIT;
    {
        const std::lock_guard<std::mutex> hold(ctx->mutex);
        if (const auto* lf = static_cast<const log_file*>(ctx->file_state)) {
            str_safecopy_trunc(out->file_path, sizeof out->file_path, lf->path);
            out->file_size = lf->size_limit;
        }
    }
    if (const log2_conf_url_ops* ops = g_url_ops.load()) {
        if (ops->syslog_url != nullptr && ops->syslog_url(ctx) != nullptr)
            str_safecopy_trunc(out->syslog_url, sizeof out->syslog_url, ops->syslog_url(ctx));
        if (ops->bsvlog_url != nullptr && ops->bsvlog_url(ctx) != nullptr)
            str_safecopy_trunc(out->bsvlog_url, sizeof out->bsvlog_url, ops->bsvlog_url(ctx));
    }
    return 0;
}

char* log2_conf_dump(log2_ctx* ctx) noexcept {
    auto* rec = static_cast<log2_conf_rec*>(os_malloc(sizeof(log2_conf_rec)));
    if (rec == nullptr)
        return nullptr;
    log2_conf_get(ctx, rec);
    char shown[4096];
    char file_q[4096], syslog_q[4096], bsv_q[4096];
    str_quote_sq(rec->file_path, file_q, sizeof file_q);
    str_quote_sq(hidden(rec->syslog_url, shown, sizeof shown), syslog_q, sizeof syslog_q);
    str_quote_sq(hidden(rec->bsvlog_url, shown, sizeof shown), bsv_q, sizeof bsv_q);
    const char* level = log2_level_name(rec->level);
    // Three quoted texts of at most 4096 bytes each and the fixed part.
    constexpr size_t kSize = 3 * 4096 + 512;
    char* text = static_cast<char*>(os_malloc(kSize));
    if (text != nullptr)
        snprintf(text, kSize,
                 "log_level=%s\nlog_shell_enale_out=%d\nlog_file_enale_out=%d\nlog_file_name=%s\n"
                 "log_file_max_size=%d\nlog_syslog_enale_out=%d\nlog_syslog_url=%s\n"
                 "log_bsvlog_url=%s\n",
                 level, rec->console_on, rec->file_on, file_q, rec->file_size, rec->syslog_on,
                 syslog_q, bsv_q);
    os_free(rec);
    return text;
}
