// The network log (see bsv_net.h).
//
// Map: the link shared with the thread "bsvnet"; the opening thread; the sender; start and
// stop; the log call's slots and the settings dump.
#include "libbsv/net/bsv_net.h"

#include <fcntl.h>
#include <strings.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "libbsv/bsv_channel.h"
#include "libbsv/bsv_frame.h"
#include "libbsv/bsv_log.h"
#include "liblog/conf/log2_init.h"
#include "liblog/log2.h"
#include "liblog/log2_ctx.h"
#include "libpal/env/os_sched.h"
#include "libpal/network/os_socket.h"
#include "libpal/os/os_handle.h"
#include "libpal/os/os_thread.h"
#include "libpal/string/str_hex.h"
#include "libpal/string/str_hide.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"

#define BSV_LOG(level, ...) LOG2_AT("bsv", level, __VA_ARGS__)

// What the sender and the thread "bsvnet" share. Lives as long as either holds it.
struct bsv_net_link {
    std::mutex lock;
    std::condition_variable opened;  // signalled when the opening phase ends
    char host[LOG_BSV_TEXT_SIZE];
    int port = LOG_BSV_DEFAULT_PORT;
    os_udp sock = nullptr;
    bool opening = true;  // the thread's attempt runs
    bool closed = false;  // stopped: the thread closes what it opens
    int held_len = 0;
    int held_flags = 0;
    uint64_t sent = 0;
    uint64_t dropped = 0;
    uint8_t held[LOG_BSV_HELD_SIZE];
};

namespace {

std::atomic<void (*)()> g_open_hook{nullptr};

void set_nonblocking(os_udp udp) {
    const int fd = os_handle_to_fd(reinterpret_cast<os_handle_t>(udp));
    const int fl = fcntl(fd, F_GETFL);
    if (fl >= 0)
        fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

void send_locked(bsv_net_link* l, const uint8_t* frame, int len) {
    if (os_udp_send(l->sock, frame, len) == len)
        l->sent++;
    else
        l->dropped++;  // a full buffer or an unreachable collector: never waited for
}

// The thread "bsvnet": opens the socket, then sends the held frame (or closes the socket
// when the log was stopped meanwhile). The failure is logged after the link is settled,
// so that a close waiting for the opening is not held up by the log call's lock.
int32_t net_open_thread(void* arg) {
    auto* own = static_cast<std::shared_ptr<bsv_net_link>*>(arg);
    const std::shared_ptr<bsv_net_link> link = *own;
    delete own;
    if (void (*hook)() = g_open_hook.load())
        hook();
    os_udp udp = os_udp_open(link->host, link->port);
    if (udp != nullptr)
        set_nonblocking(udp);
    bool stopped = false;
    {
        const std::lock_guard<std::mutex> hold(link->lock);
        stopped = link->closed;
        if (stopped) {
            if (udp != nullptr)
                os_udp_close(udp);
            udp = nullptr;
        } else {
            link->sock = udp;
            if (udp != nullptr && link->held_len > 0)
                send_locked(link.get(), link->held, link->held_len);
            else if (link->held_len > 0)
                link->dropped++;
        }
        link->held_len = 0;
        link->opening = false;
    }
    link->opened.notify_all();
    if (udp == nullptr && !stopped)
        BSV_LOG(LOG2_DBG, "os_udp_open %s:%d failed\n", link->host, link->port);
    return udp != nullptr ? 0 : -1;
}

// Stops a link: waits a bounded time for its opening, closes its socket.
void stop_link(const std::shared_ptr<bsv_net_link>& link) {
    if (link == nullptr)
        return;
    bsv_clear_sender(log_bsv_udp_send, link.get());
    std::unique_lock<std::mutex> hold(link->lock);
    link->opened.wait_for(hold, std::chrono::milliseconds(LOG_BSV_CLOSE_WAIT_MS),
                          [&] { return !link->opening; });
    link->closed = true;
    if (link->sock != nullptr) {
        os_udp_close(link->sock);
        link->sock = nullptr;
    }
    link->held_len = 0;
}

// The frame key from the URL's query ("key", 32 hex digits); false when absent or bad.
bool url_frame_key(const char* url, uint8_t* key) {
    char text[80] = "";
    url_get_query_str(url, "key", "", text, sizeof text);
    const bool ok = strlen(text) == 2 * BSV_FRAME_KEY_SIZE &&
                    str_hex_decode_bin(text, 0, key, BSV_FRAME_KEY_SIZE) ==
                        static_cast<ptrdiff_t>(BSV_FRAME_KEY_SIZE);
    memset(text, 0, sizeof text);
    return ok;
}

}  // namespace

void log_bsv_set_open_hook(void (*hook)()) noexcept {
    g_open_hook.store(hook);
}

void log_bsv_udp_send(int flags, const uint8_t* frame, int len, void* state) noexcept {
    auto* l = static_cast<bsv_net_link*>(state);
    if (l == nullptr || frame == nullptr || len <= 0)
        return;
    const std::lock_guard<std::mutex> hold(l->lock);
    if (l->closed)
        return;
    if (l->opening && l->held_len == 0) {
        const int n = len < LOG_BSV_HELD_SIZE ? len : LOG_BSV_HELD_SIZE;
        memcpy(l->held, frame, static_cast<size_t>(n));
        l->held_len = n;
        l->held_flags = flags;
        return;
    }
    if (l->sock != nullptr)
        send_locked(l, frame, len);
    else
        l->dropped++;
}

int log_bsv_udp_open(log_bsv* st, const char* url) noexcept {
    char shown[LOG_BSV_TEXT_SIZE];
    str_hide_secrets(url, shown, sizeof shown);
    auto storage = std::unique_ptr<char[]>(new (std::nothrow) char[URL_STORAGE_SIZE]);
    str_url u{};
    if (url == nullptr || storage == nullptr || url_parse(&u, storage.get(), url) != 0) {
        BSV_LOG(LOG2_DBG, "url_parser%s failed\n", shown);
        return -1;
    }
    if (strcasecmp(u.protocol, "udps") == 0) {
        uint8_t key[BSV_FRAME_KEY_SIZE];
        if (!url_frame_key(url, key)) {
            // Never fall back to plain frames: the user asked for obfuscation.
            BSV_LOG(LOG2_ERR,
                    "network log %s refused: udps needs the frame key as key=<32 hex digits>\n",
                    shown);
            return -1;
        }
        bsv_set_frame_key(key);
        memset(key, 0, sizeof key);
        bsv_set_cipher(1);  // process-wide; stays on
    }
    stop_link(st->link);
    st->link.reset();
    if (u.port != 0)
        st->port = u.port;
    str_safecopy_trunc(st->host, sizeof st->host, u.host);
    str_safecopy_trunc(st->url, sizeof st->url, url);

    auto link = std::shared_ptr<bsv_net_link>(new (std::nothrow) bsv_net_link);
    if (link == nullptr)
        return -1;
    str_safecopy_trunc(link->host, sizeof link->host, st->host);
    link->port = st->port;
    st->link = link;
    bsv_set_sender(log_bsv_udp_send, link.get());
    auto* arg = new (std::nothrow) std::shared_ptr<bsv_net_link>(link);
    os_thread* t =
        arg != nullptr ? os_thread_init2("bsvnet", net_open_thread, arg, 0, nullptr) : nullptr;
    if (t == nullptr) {
        delete arg;
        const std::lock_guard<std::mutex> hold(link->lock);
        link->opening = false;  // no socket: frames are dropped
        return 0;
    }
    os_thread_free(t);  // the thread releases its handle when it ends
    return 0;
}

int log_bsv_close(log_bsv* st) noexcept {
    stop_link(st->link);
    st->link.reset();
    st->url[0] = '\0';
    return 0;
}

const char* log_bsv_get_url(const log_bsv* st) noexcept {
    return st->url;
}

int log_bsv_get_stat(const log_bsv* st, log_bsv_stat* out) noexcept {
    *out = log_bsv_stat{};
    const std::shared_ptr<bsv_net_link> l = st->link;
    if (l == nullptr)
        return -1;
    const std::lock_guard<std::mutex> hold(l->lock);
    out->opening = l->opening ? 1 : 0;
    out->open = l->sock != nullptr ? 1 : 0;
    out->held = l->held_len > 0 ? 1 : 0;
    out->sent = l->sent;
    out->dropped = l->dropped;
    return 0;
}

// ---- the log call's slots ----

namespace {

int hook_open(log2_ctx* ctx, const char* url) {
    if (url == nullptr)
        return -1;
    log_bsv* st = nullptr;
    {
        const log2_ctx_hold hold(ctx);
        st = log_bsv_of(ctx);
    }
    // Started without the context's lock: its refusals are logged on this context.
    return st != nullptr ? log_bsv_udp_open(st, url) : -1;
}

void hook_record(log2_ctx*, int flags, const char* tag, const char* file, int line,
                 const char* func, const char* msg) {
    bsv_log_emit(flags, tag, file, line, func, msg);
}

void hook_close(log2_ctx* ctx) {
    auto* st = static_cast<log_bsv*>(ctx->net_state);
    if (st == nullptr)
        return;
    log_bsv_close(st);
    ctx->net_state = nullptr;
    delete st;
}

void hook_exit() {
    bsv_drop_all();
}

const char* hook_url(log2_ctx* ctx) {
    const auto* st = static_cast<const log_bsv*>(ctx->net_state);
    return st != nullptr ? log_bsv_get_url(st) : nullptr;
}

log2_output_hooks g_slots{};
log2_conf_url_ops g_url_ops{};

}  // namespace

int log_bsv_output_init() noexcept {
    static std::once_flag once;
    std::call_once(once, [] {
        bsv_reg_log();
        g_slots.net_open = hook_open;
        g_slots.net_record = hook_record;
        g_slots.net_close = hook_close;
        g_slots.net_exit = hook_exit;
        log2_set_output_hooks(&g_slots);
        g_url_ops.bsvlog_url = hook_url;
        log2_conf_set_url_ops(&g_url_ops);
    });
    return 0;
}

log_bsv* log_bsv_of(log2_ctx* ctx) noexcept {
    if (ctx->net_state == nullptr) {
        auto* st = new (std::nothrow) log_bsv{};
        if (st == nullptr)
            return nullptr;
        st->port = LOG_BSV_DEFAULT_PORT;
        ctx->net_state = st;
    }
    return static_cast<log_bsv*>(ctx->net_state);
}
