/*
 * Sends the lines of a log context to a syslog server. Opening with a URL only parses and stores
 * the target; the first line resolves the host and connects, and later lines reuse that socket. A
 * line gets a priority from its log level, is formed into one message and is sent under a time
 * limit. A failed send closes the socket and leads to one reconnect and resend, unless a recent
 * failed connect still holds attempts back. Connection state belongs to the context, while the
 * host name is shared by the process.
 */
#include "liblog/syslog/log_syslog.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string_view>

#include "liblog/conf/log2_init.h"
#include "liblog/log2.h"
#include "liblog/log2_ctx.h"
#include "liblog/log2_debug.h"
#include "libpal/env/os_sched.h"
#include "libpal/string/str_hide.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"

namespace {

struct name_value {
    const char* name;
    int value;
};

// Values are facility codes already shifted past the three severity bits: local0 is 16 * 8 = 128.
// A numeric facility must be given in this shifted form too.
constexpr name_value kFacilities[] = {
    {"kern", 0},      {"user", 8},      {"mail", 16},    {"daemon", 24},  {"auth", 32},
    {"security", 32}, {"syslog", 40},   {"lpr", 48},     {"news", 56},    {"uucp", 64},
    {"cron", 72},     {"authpriv", 80}, {"ftp", 88},     {"mark", 192},   {"local0", 128},
    {"local1", 136},  {"local2", 144},  {"local3", 152}, {"local4", 160}, {"local5", 168},
    {"local6", 176},  {"local7", 184},
};

constexpr name_value kSeverities[] = {
    {"emerg", 0}, {"panic", 0},   {"alert", 1},  {"crit", 2}, {"err", 3},   {"error", 3},
    {"warn", 4},  {"warning", 4}, {"notice", 5}, {"info", 6}, {"debug", 7}, {"none", 16},
};

// A name (any case) or an all-digit decimal that is one of the table's values; -1 else.
template <size_t N>
int lookup(std::string_view name, const name_value (&table)[N]) {
    if (!name.empty() && name[0] >= '0' && name[0] <= '9') {
        long v = 0;
        for (const char ch : name) {
            // Tested before the multiply, so v never exceeds 100000 * 10 + 9 and a long digit
            // string can't overflow.
            if (ch < '0' || ch > '9' || v > 100000)
                return -1;
            v = v * 10 + (ch - '0');
        }
        for (const auto& row : table)
            if (row.value == v)
                return row.value;
        return -1;
    }
    // name is a view that may have no zero byte of its own, so the sizes are compared first; this
    // also keeps "err" from matching "error".
    for (const auto& row : table)
        if (name.size() == strlen(row.name) && strncasecmp(row.name, name.data(), name.size()) == 0)
            return row.value;
    return -1;
}

int64_t now_ms() {
    using namespace std::chrono;
    // The steady clock keeps send limits and the connect back-off unaffected by changes to the
    // system time.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The local host name, read once per process unless set.
std::once_flag g_host_once;
char g_host[129] = "unknown";

void host_store(const char* name) {
    if (name == nullptr || name[0] == '\0' || strcmp(name, "(none)") == 0)
        name = "unknown";
    str_safecopy_trunc(g_host, sizeof g_host, name);
}

void host_read() {
    std::call_once(g_host_once, [] {
        char name[129] = "";
        if (gethostname(name, 128) != 0)
            name[0] = '\0';
        // gethostname may leave a cut name without a zero byte.
        name[128] = '\0';
        host_store(name);
    });
}

// Waits until sock is ready for events, at most ms milliseconds; true when ready.
bool wait_ready(int sock, short events, int ms) {
    pollfd p{sock, events, 0};
    for (;;) {
        const int r = poll(&p, 1, ms);
        // An error or hang-up still counts as ready when the wanted event is set with it; the
        // caller's getsockopt or send then reports the error.
        if (r > 0)
            return (p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0 || (p.revents & events);
        if (r == 0 || errno != EINTR)
            return false;
    }
}

// Non-blocking connect with a short limit; true when connected.
bool connect_limited(int sock, const sockaddr* addr, socklen_t len) {
    if (connect(sock, addr, len) == 0)
        return true;
    // An interrupted connect carries on in the background just as EINPROGRESS does, so both go on
    // to wait.
    if (errno != EINPROGRESS && errno != EINTR)
        return false;
    if (!wait_ready(sock, POLLOUT, LOG_SYSLOG_CONNECT_MS))
        return false;
    // Writable only means the attempt has ended; SO_ERROR tells whether it succeeded.
    int err = 0;
    socklen_t elen = sizeof err;
    return getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &elen) == 0 && err == 0;
}

// Sends all of data, waiting at most LOG_SYSLOG_SEND_MS for room; send's result or -1.
int send_bounded(int sock, const char* data, size_t len) {
    size_t done = 0;
    // One deadline covers the whole message. If partial sends and waits have used 200 of the 300
    // ms, the next wait is given 100.
    const int64_t until = now_ms() + LOG_SYSLOG_SEND_MS;
    while (done < len) {
        const ssize_t n = send(sock, data + done, len - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const int64_t left = until - now_ms();
            if (left > 0 && wait_ready(sock, POLLOUT, static_cast<int>(left)))
                continue;
        }
        // Part of the message may already be on a TCP stream; syslog_out closes the socket on -1,
        // so no other message follows the fragment.
        return -1;
    }
    return static_cast<int>(done);
}

void close_sock(log_syslog* st) {
    if (st->sock > 0)
        close(st->sock);
    st->sock = 0;
}

// Connects the state's socket unless a failed attempt is too recent.
void connect_state(log_syslog* st) {
    const int64_t now = now_ms();
    // During the back-off the socket becomes -1, which syslog_write refuses, so the line is
    // dropped without a connect. Callers close the old socket first, since st->sock is overwritten
    // here.
    if (now < st->retry_after_ms) {
        st->sock = -1;
        return;
    }
    char port[16];
    if (st->port != 0)
        snprintf(port, sizeof port, "%d", st->port);
    st->connects++;
    st->sock = syslog_open(st->host, st->port != 0 ? port : nullptr, st->transport);
    // The clock is read again because resolving and connecting take time; the pause counts from
    // the end of the failed attempt.
    if (st->sock < 0)
        st->retry_after_ms = now_ms() + LOG_SYSLOG_BACKOFF_MS;
}

int hook_open(log2_ctx* ctx, const char* url) {
    if (url == nullptr)
        return -1;
    // Held before log_syslog_of, which may create the state. hook_write and hook_close take no
    // hold, so their caller must already have the context locked.
    const log2_ctx_hold hold(ctx);
    log_syslog* st = log_syslog_of(ctx);
    return st != nullptr ? log_net_open(st, url) : -1;
}

void hook_write(log2_ctx* ctx, int level, const char* tag, const char* line, int len) {
    if (ctx->syslog_state != nullptr)
        syslog_out(static_cast<log_syslog*>(ctx->syslog_state), level, tag, line, len);
}

void hook_close(log2_ctx* ctx) {
    auto* st = static_cast<log_syslog*>(ctx->syslog_state);
    if (st == nullptr)
        return;
    syslog_close(st);
    // Cleared so that a later write or URL query finds no state and a later open builds a fresh
    // one.
    ctx->syslog_state = nullptr;
    delete st;
}

const char* hook_url(log2_ctx* ctx) {
    const auto* st = static_cast<const log_syslog*>(ctx->syslog_state);
    return st != nullptr ? syslog_get_url(st) : nullptr;
}

// Static storage, because log_syslog_output_init hands out pointers to both.
log2_output_hooks g_slots{};
log2_conf_url_ops g_url_ops{};

}  // namespace

int log_syslog_output_init() noexcept {
    static std::once_flag once;
    std::call_once(once, [] {
        g_slots.syslog_open = hook_open;
        g_slots.syslog_write = hook_write;
        g_slots.syslog_close = hook_close;
        log2_set_output_hooks(&g_slots);
        g_url_ops.syslog_url = hook_url;
        log2_conf_set_url_ops(&g_url_ops);
    });
    return 0;
}

log_syslog* log_syslog_of(log2_ctx* ctx) noexcept {
    if (ctx->syslog_state == nullptr) {
        // Value-initialised: state off, no socket, port 0 and no back-off, so lines are ignored
        // until log_net_open succeeds.
        auto* st = new (std::nothrow) log_syslog{};
        if (st == nullptr)
            return nullptr;
        st->ctx = ctx;
        ctx->syslog_state = st;
    }
    return static_cast<log_syslog*>(ctx->syslog_state);
}

int log_net_open(log_syslog* st, const char* url) noexcept {
    // Off first, so a URL that fails to parse leaves the output off instead of sending on to the
    // old server.
    st->state = LOG_SYSLOG_OFF;
    char shown[LOG_SYSLOG_TEXT_SIZE];
    str_hide_secrets(url, shown, sizeof shown);
    log2_debug_printf("log_net_open [%s]\n", shown);
    str_safecopy_trunc(st->url, sizeof st->url, url);
    str_url parsed{};
    auto* storage = static_cast<char*>(malloc(URL_STORAGE_SIZE));
    if (storage == nullptr || url_parse(&parsed, storage, url) != 0) {
        free(storage);
        LOG2_AT("tag", LOG2_DBG, "url_parser %.256s failed\n", shown);
        return -1;
    }
    st->transport = strcmp(parsed.protocol, "tcp") == 0 ? LOG_SYSLOG_TCP : LOG_SYSLOG_UDP;
    str_safecopy_trunc(st->host, sizeof st->host, parsed.host);
    if (parsed.port != 0)
        st->port = parsed.port;
    free(storage);
    // syslog_close also sets the state to off, so LOG_SYSLOG_SET must come after it. Clearing
    // retry_after_ms lets the new server be tried at once, even just after the old one failed.
    syslog_close(st);
    st->retry_after_ms = 0;
    st->state = LOG_SYSLOG_SET;
    return 0;
}

int syslog_out(log_syslog* st, int level, const char* tag, const char* line, int len) noexcept {
    if (st->state == LOG_SYSLOG_OFF)
        return 0;
    // The state moves on even when this connect fails; later attempts come from the failed-send
    // path below.
    if (st->state == LOG_SYSLOG_SET) {
        connect_state(st);
        st->state = LOG_SYSLOG_ATTEMPTED;
    }
    char pri[16];
    // The facility is fixed to user: LOG2_WARN gives "user.warn", which decodes to 8 | 4 = 12.
    snprintf(pri, sizeof pri, "user.%s", syslog_level_word(level));
    // The log call's line ends at len; the message takes no more of it.
    char text[LOG_SYSLOG_MSG_SIZE];
    // A negative len means that line ends at its zero byte.
    const size_t n = len < 0 ? strlen(line) : static_cast<size_t>(len);
    const size_t keep = n < sizeof text - 1 ? n : sizeof text - 1;
    memcpy(text, line, keep);
    text[keep] = '\0';
    int r = syslog_write(st->ctx, st->sock, pri, tag, text);
    if (r >= 0)
        return r;
    // Also reached when there was no socket to send on. If the connect above has just failed, its
    // back-off makes connect_state set -1 at once, and the line is lost with r still -1.
    close_sock(st);
    connect_state(st);
    if (st->sock > 0) {
        r = syslog_write(st->ctx, st->sock, pri, tag, text);
        if (r < 0) {
            char shown[LOG_SYSLOG_TEXT_SIZE];
            fprintf(stderr, "syslog_write %s err\n",
                    str_hide_secrets(st->url, shown, sizeof shown));
        }
    }
    return r;
}

int syslog_open(const char* host, const char* port, int transport) noexcept {
    log2_debug_printf("syslog_open [%s:%s]==>\n", host, port != nullptr ? port : "(null)");
    host_read();
    const bool tcp = (transport & LOG_SYSLOG_TCP) != 0;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = tcp ? SOCK_STREAM : SOCK_DGRAM;
    addrinfo* list = nullptr;
    const char* service = port != nullptr ? port : (tcp ? "syslog-conn" : "syslog");
    int rc = getaddrinfo(host, service, &hints, &list);
    if (rc != 0 && port == nullptr) {
        // A services database without the names: their well-known ports.
        rc = getaddrinfo(host, tcp ? "601" : "514", &hints, &list);
    }
    if (rc != 0) {
        perror("getaddrinfo");
        fprintf(stderr, "failed to resolve name %s port %s\n", host, service);
        return -1;
    }
    int sock = -1;
    // Addresses are tried in resolver order, each with its own connect limit. For UDP a connect
    // only fixes the peer, so success doesn't show that a server is listening.
    for (const addrinfo* a = list; a != nullptr && sock < 0; a = a->ai_next) {
        const int s =
            socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (s < 0)
            continue;
        if (connect_limited(s, a->ai_addr, a->ai_addrlen)) {
            // Keep descriptor 0 free: it means "no socket" in the state.
            if (s == 0) {
                const int moved = fcntl(s, F_DUPFD_CLOEXEC, 1);
                close(s);
                if (moved < 0)
                    continue;
                sock = moved;
            } else {
                sock = s;
            }
        } else {
            close(s);
        }
    }
    freeaddrinfo(list);
    if (sock < 0)
        fprintf(stderr, "failed to connect to %s port %s\n", host, service);
    return sock;
}

// Each word returned must be a row of kSeverities, because syslog_out's priority text is decoded
// through that table. LOG2_DBG and unknown levels take the default.
const char* syslog_level_word(int level) noexcept {
    switch (level) {
        case LOG2_CRIT:
            return "crit";
        case LOG2_ERR:
            return "error";
        case LOG2_WARN:
            return "warn";
        case LOG2_NOTI:
            return "notice";
        case LOG2_INFO:
            return "info";
        default:
            return "debug";
    }
}

int syslog_decode_pri(const char* text) noexcept {
    const std::string_view t(text);
    const size_t dot = t.find('.');
    // Text without a dot is a severity alone and keeps this facility, user.
    int facility = 8;
    std::string_view sev = t;
    if (dot != std::string_view::npos) {
        const std::string_view fac = t.substr(0, dot);
        facility = lookup(fac, kFacilities);
        if (facility < 0) {
            fprintf(stderr, "unknown facility name: %.*s\n", static_cast<int>(fac.size()),
                    fac.data());
            return -1;
        }
        sev = t.substr(dot + 1);
    }
    const int severity = lookup(sev, kSeverities);
    if (severity < 0) {
        fprintf(stderr, "unknown priority name: %.*s\n", static_cast<int>(sev.size()), sev.data());
        return -1;
    }
    // "local0.info" gives 6 | 128 = 134; the masks keep the two bit ranges apart.
    return (severity & 7) | (facility & 0x3f8);
}

int syslog_format(log2_ctx* ctx, int pri, const char* tag, const char* line, char* out,
                  int size) noexcept {
    host_read();
    const time_t now = time(nullptr);
    char when[32] = "";
    if (ctime_r(&now, when) == nullptr || strlen(when) < 19)
        snprintf(when, sizeof when, "Jan  1 00:00:00 1970");
    // The console line's time prefix is already in the message's own time stamp.
    const unsigned prefix = ctx != nullptr ? log2_ctx_get(ctx)->prefix.load() : 0U;
    size_t skip = 0;
    if (prefix & LOG2_P_TIME)
        skip = 9;
    else if (prefix & LOG2_P_TIME_MS)
        skip = 13;
    const size_t line_len = strlen(line);
    // A line shorter than the prefix becomes empty text instead of being read past its end.
    if (skip > line_len)
        skip = line_len;
    char pid[24];
    snprintf(pid, sizeof pid, "[%d]", static_cast<int>(getpid()));
    if (tag == nullptr || tag[0] == '\0')
        tag = "<someone>";
    // From ctime_r's "Thu Jan  1 00:00:00 1970", offset 4 and 15 characters give "Jan  1
    // 00:00:00". The other precisions bound host, tag and line, so the message fits in
    // LOG_SYSLOG_MSG_SIZE.
    const int n = snprintf(out, static_cast<size_t>(size), "<%d>%.15s %.32s %.64s%s: %.800s", pri,
                           when + 4, g_host, tag, pid, line + skip);
    if (n < 0)
        return -1;
    // snprintf returns the length it wanted; a cut message reports what out holds, because
    // syslog_write sends that many bytes plus the zero.
    return n < size ? n : size - 1;
}

int syslog_write(log2_ctx* ctx, int sock, const char* pri, const char* tag,
                 const char* line) noexcept {
    char msg[LOG_SYSLOG_MSG_SIZE];
    const int n = syslog_format(ctx, syslog_decode_pri(pri), tag, line, msg, sizeof msg);
    // Covers both 0 (no socket) and -1 (failed connect).
    if (n < 0 || sock <= 0)
        return -1;
    return send_bounded(sock, msg, static_cast<size_t>(n) + 1);
}

int syslog_close(log_syslog* st) noexcept {
    close_sock(st);
    st->state = LOG_SYSLOG_OFF;
    return 0;
}

const char* syslog_get_url(const log_syslog* st) noexcept {
    return st->url;
}

void syslog_set_host_name(const char* name) noexcept {
    // Uses up the one-time read first; otherwise a later host_read would overwrite the name stored
    // here.
    host_read();
    host_store(name);
}

const char* syslog_host_name() noexcept {
    host_read();
    // Points at the shared buffer, so a later syslog_set_host_name changes the text behind it.
    return g_host;
}
