// The log file output (see log_file.h).
//
// Map: the stream the file is written through; the control commands (path, directory,
// size limit, keep count, key, mode); writing a line with its reopen and retry; the
// newest-half rewrite at the size limit; the output slots and the context lock.
#include "liblog/file/log_file.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

#include "liblog/file/file_replace.h"
#include "liblog/log2.h"
#include "liblog/log2_ctx.h"
#include "liblog/log2_debug.h"
#include "libpal/env/os_sched.h"
#include "libpal/env/os_thread_name.h"
#include "libpal/env/os_time_fmt.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_exe.h"
#include "libpal/os/os_path.h"
#include "libpal/os/os_proc.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"
#include "libpal/string/str_vars.h"
#include "libpal/string/str_vector.h"
#include "libpal/vfile/vzfile.h"

// ---- the stream the file is written through ----
//
// Every transfer of the text log goes through these few calls over the stream layer.
struct log_file_stream {
    vzfile* f;
};

namespace {

// Share mode of the log file: others may read and write it while it is open.
constexpr int kShare = 0x20;

log_file_stream* stream_open(const char* path, const char* mode) {
    vzfile* f = vzfile_open(path, mode, kShare);
    if (f == nullptr)
        return nullptr;
    auto* s = new (std::nothrow) log_file_stream{f};
    if (s == nullptr)
        vzfile_close(f);
    return s;
}

void stream_close(log_file_stream* s) {
    if (s == nullptr)
        return;
    vzfile_close(s->f);
    delete s;
}

// Writes the pieces and flushes; false when the stream reports an error.
bool stream_put(log_file_stream* s, std::string_view a, std::string_view b) {
    vzfile_write(a.data(), 1, static_cast<uint32_t>(a.size()), s->f);
    vzfile_write(b.data(), 1, static_cast<uint32_t>(b.size()), s->f);
    vzfile_flush(s->f);
    return vzfile_error(s->f) == 0;
}

// The size, as the position at the end; -1 when the stream cannot seek.
int64_t stream_size(log_file_stream* s) {
    if (vzfile_seek(s->f, 0, 2) != 0)
        return -1;
    return vzfile_tell(s->f);
}

int stream_fd(const log_file_stream* s) {
    return s != nullptr ? vzfile_get_fd(s->f) : -1;
}

// The stream layer's crypt set-up with an empty algorithm name and the key.
int stream_crypt(log_file_stream* s, const char* key) {
    return vzfile_crypt_open(s->f, "", key);
}

// ---- helpers ----

std::atomic<const log_file_pcap_ops*> g_pcap{nullptr};
std::atomic<bool> g_key_note{false};

// The key is never shown; that it does nothing is said once per process.
void key_note() {
    if (!g_key_note.exchange(true))
        fputs(
            "log file key: the stream layer applies no cipher in this build; the log file is "
            "written in the clear\n",
            stderr);
}

// Applies the key to a freshly opened stream.
int apply_key(log_file* lf) {
    if (lf->key[0] == '\0' || lf->stream == nullptr)
        return 0;
    const int r = stream_crypt(lf->stream, lf->key);
    if (r != 0)
        key_note();
    return r;
}

void close_file(log_file* lf) {
    stream_close(lf->stream);
    lf->stream = nullptr;
    if (lf->pcap != nullptr) {
        if (const log_file_pcap_ops* ops = g_pcap.load())
            ops->close(lf->pcap);
        lf->pcap = nullptr;
    }
}

// Opens the path again for appending, with the key. True when open.
bool reopen(log_file* lf) {
    stream_close(lf->stream);
    lf->stream = stream_open(lf->path, "a+");
    if (lf->stream == nullptr)
        return false;
    apply_key(lf);
    return true;
}

bool only_wildcards(const char* pattern) {
    for (const char* p = pattern; *p; p++) {
        if (*p != '?' && *p != '*')
            return false;
    }
    return true;
}

// ---- control commands ----

void set_dir(log_file* lf, const char* dir) {
    char work[LOG_FILE_PATH_SIZE] = "";
    if (dir != nullptr && dir[0] != '\0' && !path_is_absolute(dir)) {
        char exe[LOG_FILE_PATH_SIZE] = "";
        os_exe_get_dir(exe, sizeof exe);
        path_build2(work, sizeof work, exe, dir);
    } else {
        str_safecopy_trunc(work, sizeof work, dir != nullptr ? dir : "");
    }
    str_safecopy_trunc(lf->dir, sizeof lf->dir, work);
    if (work[0] != '\0' && os_mkdir_p(work) != 0)
        log2_debug_printf("os_mkdirs %s failed\n", work);
}

int set_path(log_file* lf, const char* arg) {
    close_file(lf);
    lf->path[0] = '\0';
    lf->pattern[0] = '\0';
    if (arg == nullptr || arg[0] == '\0')
        return -1;
    char work[LOG_FILE_PATH_SIZE];
    str_expand_env_buf(arg, work, sizeof work);
    str_expand_vars_mask_buf(arg, lf->pattern, sizeof lf->pattern);
    if (work[0] == '\0')
        return -1;
    if (!path_is_absolute(work) && lf->dir[0] != '\0') {
        char joined[LOG_FILE_PATH_SIZE];
        str_safecopy_trunc(joined, sizeof joined, lf->dir);
        str_add_chr_not_exist_tail(joined, sizeof joined, '/');
        str_safecat_trunc(joined, sizeof joined, work);
        str_safecopy_trunc(work, sizeof work, joined);
    }
    // Resolved, so that a change of directory later does not move the file; a file
    // that does not exist yet keeps the path as given and is created below.
    char real[LOG_FILE_PATH_SIZE];
    if (os_realpath(work, real, sizeof real)[0] != '\0')
        str_safecopy_trunc(work, sizeof work, real);
    log2_debug_printf("log_file_path=%s\n", work);

    const size_t n = strlen(work);
    lf->kind =
        n >= 5 && strcmp(work + n - 5, ".pcap") == 0 ? LOG_FILE_KIND_PCAP : LOG_FILE_KIND_TEXT;
    if (lf->kind == LOG_FILE_KIND_PCAP) {
        const log_file_pcap_ops* ops = g_pcap.load();
        if (ops == nullptr) {
            fputs("pcap log files are not available in this build\n", stderr);
            return -1;
        }
        lf->pcap = ops->open(lf, work, lf->mode[0] == 'a');
        if (lf->pcap == nullptr) {
            log2_debug_printf("bsvf_pcap_file %s err\n", work);
            return -1;
        }
    } else {
        // "+" so that the stream may also be read; "w" truncates, "a" appends.
        lf->stream = stream_open(work, lf->mode[0] == 'a' ? "a+" : "w+");
        if (lf->stream == nullptr) {
            log2_debug_printf("fopen %s failed\n", work);
            return -1;
        }
        apply_key(lf);
    }
    str_safecopy_trunc(lf->path, sizeof lf->path, work);
    return 0;
}

// Deletes the files of the open file's directory that match the name pattern, oldest
// name first, until count remain; the open file itself is always kept and counts among
// them. A pattern made only of variables would match every file there: never pruned.
void keep_count(log_file* lf, int count) {
    if (count <= 1 || lf->dir[0] == '\0' || lf->path[0] == '\0')
        return;
    const char* base = path_basename(lf->pattern);
    if (base[0] == '\0' || only_wildcards(base)) {
        log2_debug_printf("log.max_num_file: name [%s] has no fixed part, nothing pruned\n", base);
        return;
    }
    char dir[LOG_FILE_PATH_SIZE];
    str_safecopy_trunc(dir, sizeof dir, lf->path);
    path_dirname_sep(dir);
    const char* current = path_basename(lf->path);
    os_dir* d = os_opendir(dir, base);
    if (d == nullptr) {
        log2_debug_printf("os_opendir %s failed\n", dir);
        return;
    }
    str_vector* names = str_vector_new(STR_VECTOR_OWN);
    while (names != nullptr) {
        const os_dir_entry* e = os_dir_read(d);
        if (e == nullptr)
            break;
        // Regular files only (type 2 without the link bit), never the open one.
        if (e->status.type == 2 && e->name[0] != '\0' && strcmp(e->name, current) != 0)
            str_vector_push_back(names, e->name);
    }
    os_dir_close(d);
    if (names == nullptr)
        return;
    const auto others = static_cast<uint32_t>(count - 1);
    if (names->count > others) {
        str_vector_sort(names);
        for (uint32_t i = 0; i < names->count - others; i++) {
            char full[LOG_FILE_PATH_SIZE];
            path_build2(full, sizeof full, dir, names->items[i]);
            os_unlink(full);
        }
    }
    str_vector_free(names);
}

int set_key(log_file* lf, const char* key) {
    str_wipe(lf->key);
    lf->key[0] = '\0';
    if (key == nullptr || strlen(key) >= sizeof lf->key)
        return -1;
    str_safecopy_trunc(lf->key, sizeof lf->key, key);
    if (lf->stream == nullptr)
        return -1;
    return apply_key(lf);
}

// ---- the newest-half rewrite ----

// At the limit the file keeps its newest half, from a line start on; the stream then
// appends to the new file. A failed read-back or rewrite leaves the file as it was; it
// grows until the next line tries again.
void shrink(log_file* lf) {
    const int64_t half = lf->size_limit / 2;
    std::string tail;
    if (log_tail_read(lf->path, half, tail) != 0)
        return;
    if (log_file_replace(lf->path, log_keep_from_line(tail), 0644) != 0) {
        log2_debug_printf("log_file_write: rewrite of %s failed\n", lf->path);
        return;
    }
    if (!reopen(lf)) {
        stream_close(lf->stream);
        lf->stream = nullptr;  // the next line opens it again
    }
}

// ---- the output slots ----

int hook_ioctl(log2_ctx* ctx, int cmd, const void* arg, int len) {
    if (cmd == LOG2_CMD_FILE_COUNT) {
        log_file* lf = nullptr;
        {
            const log2_ctx_hold hold(ctx);
            lf = log_file_of(ctx);
        }
        // Pruning lists and removes files; it runs without the lock so that what the
        // directory helpers log reaches the log.
        return lf != nullptr ? log_file_ioctl(lf, cmd, arg, len) : -1;
    }
    const log2_ctx_hold hold(ctx);
    log_file* lf = log_file_of(ctx);
    return lf != nullptr ? log_file_ioctl(lf, cmd, arg, len) : -1;
}

void hook_write(log2_ctx* ctx, int level, const char* tag, const char* text, int len) {
    if (ctx->file_state != nullptr)
        log_file_write(static_cast<log_file*>(ctx->file_state), level, tag, text, len);
}

void hook_close(log2_ctx* ctx) {
    log_file_free(static_cast<log_file*>(ctx->file_state));
    ctx->file_state = nullptr;
}

int hook_fd(log2_ctx* ctx) {
    const log2_ctx_hold hold(ctx);
    return log_file_get_fd(static_cast<const log_file*>(ctx->file_state));
}

log2_output_hooks g_slots{};

}  // namespace

void log_file_set_pcap_ops(const log_file_pcap_ops* ops) noexcept {
    g_pcap.store(ops);
}

int log_file_output_init() noexcept {
    static std::once_flag once;
    std::call_once(once, [] {
        // Only the file slots: the table keeps what the other outputs installed.
        g_slots.file_ioctl = [](log2_ctx* c, int cmd, const void* arg, int len) {
            return hook_ioctl(c, cmd, arg, len);
        };
        g_slots.file_write = hook_write;
        g_slots.file_close = hook_close;
        g_slots.file_fd = hook_fd;
        log2_set_output_hooks(&g_slots);
    });
    return 0;
}

log_file* log_file_of(log2_ctx* ctx) noexcept {
    ctx = log2_ctx_get(ctx);
    if (ctx->file_state == nullptr) {
        auto* lf = new (std::nothrow) log_file{};
        if (lf == nullptr)
            return nullptr;
        lf->mode[0] = 'w';
        lf->size_limit = LOG_FILE_DEFAULT_LIMIT;
        lf->kind = LOG_FILE_KIND_TEXT;
        ctx->file_state = lf;
    }
    return static_cast<log_file*>(ctx->file_state);
}

int log_file_ioctl(log_file* lf, int cmd, const void* arg, int len) noexcept {
    (void)len;
    const auto num = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    switch (cmd) {
        case LOG2_CMD_FILE_PATH:
            return set_path(lf, static_cast<const char*>(arg));
        case LOG2_CMD_FILE_DIR:
            set_dir(lf, static_cast<const char*>(arg));
            return 0;
        case LOG2_CMD_FILE_SIZE:
            lf->size_limit = num < LOG_FILE_MIN_LIMIT ? LOG_FILE_MIN_LIMIT : num;
            return 0;
        case LOG2_CMD_FILE_COUNT:
            keep_count(lf, num);
            return 0;
        case LOG2_CMD_FILE_KEY:
            return set_key(lf, static_cast<const char*>(arg));
        default:
            return -1;
    }
}

int log_file_set_mode(log_file* lf, const char* mode) noexcept {
    if (mode != nullptr && (strcmp(mode, "a") == 0 || strcmp(mode, "w") == 0)) {
        lf->mode[0] = mode[0];
        return 0;
    }
    log2_debug_printf("mode %s err\n", mode != nullptr ? mode : "(null)");
    return -1;
}

int log_file_write(log_file* lf, int level, const char* tag, const char* text, int len) noexcept {
    if (lf == nullptr || lf->path[0] == '\0' || lf->kind == LOG_FILE_KIND_PCAP)
        return 0;
    // Gone or replaced by something else (moved away, deleted by an outside tool).
    if (lf->stream == nullptr || os_path_is_file(lf->path) != 1) {
        if (!reopen(lf))
            return -1;
    }
    char now[64];
    os_time_now_fmt(OS_TIME_YMDHMS_US, now, sizeof now);
    char thread[OS_THREAD_NAME_MAX + 32];
    os_thread_name_get(thread, sizeof thread);
    char head[8192];
    snprintf(head, sizeof head, "%s %-5s %d --- [%s] %s ", now, log2_prefix_name(level),
             static_cast<int>(os_proc_getpid()), thread, tag != nullptr ? tag : "tag");
    const std::string_view body(
        text != nullptr ? text : "",
        text != nullptr ? (len < 0 ? strlen(text) : static_cast<size_t>(len)) : 0);
    if (!stream_put(lf->stream, head, body)) {
        log2_debug_printf("log_file_write: fwrite error\n");
        if (!reopen(lf) || !stream_put(lf->stream, head, body)) {
            stream_close(lf->stream);
            lf->stream = nullptr;  // the next line tries to open it again
            return -1;
        }
    }
    const int64_t size = stream_size(lf->stream);
    if (size >= lf->size_limit)
        shrink(lf);
    return 0;
}

int log_file_close(log_file* lf) noexcept {
    if (lf != nullptr)
        close_file(lf);
    return 0;
}

int log_file_get_fd(const log_file* lf) noexcept {
    if (lf == nullptr)
        return -1;
    if (lf->stream != nullptr)
        return stream_fd(lf->stream);
    if (lf->pcap != nullptr) {
        if (const log_file_pcap_ops* ops = g_pcap.load())
            return ops->fd(lf->pcap);
    }
    return -1;
}

void log_file_free(log_file* lf) noexcept {
    if (lf == nullptr)
        return;
    close_file(lf);
    str_wipe(lf->key);
    delete lf;
}
