// The syslog output of a log context: every accepted line goes to a remote syslog server
// as one BSD-form message ("<PRI>Mmm dd hh:mm:ss host tag[pid]: line", NUL included),
// over UDP, or over TCP when the URL's scheme is "tcp".
//
// - The connection is made at the first line and made again once when a send fails.
// - A server that cannot be reached never stalls the caller: connects are non-blocking
//   with a short limit (LOG_SYSLOG_CONNECT_MS), and after a failed connect no new attempt
//   is made for LOG_SYSLOG_BACKOFF_MS; lines in between are dropped.
// - URLs are shown only through the redaction helper.
//
// log_syslog_output_init() installs the output into the log call's slots (log2_ctx.h);
// control commands 31 (URL) and 43 (on/off) then reach it. The state of a context is
// touched only under the context's lock.
#pragma once

#include <cstdint>

struct log2_ctx;

inline constexpr int LOG_SYSLOG_TEXT_SIZE = 8192;
inline constexpr int LOG_SYSLOG_MSG_SIZE = 1536;
inline constexpr int LOG_SYSLOG_CONNECT_MS = 300;
inline constexpr int LOG_SYSLOG_SEND_MS = 300;
inline constexpr int64_t LOG_SYSLOG_BACKOFF_MS = 5000;

enum log_syslog_transport : int {
    LOG_SYSLOG_UDP = 2,
    LOG_SYSLOG_TCP = 4,
};

enum log_syslog_mode : int {
    LOG_SYSLOG_OFF = 0,
    LOG_SYSLOG_SET = 1,        // URL set, not yet connected
    LOG_SYSLOG_ATTEMPTED = 2,  // connect attempted
};

// Syslog state, one per log context.
struct log_syslog {
    char url[LOG_SYSLOG_TEXT_SIZE];   // as given
    char host[LOG_SYSLOG_TEXT_SIZE];  //
    int port;                         // 0: the service name
    int transport;                    // log_syslog_transport
    int sock;                         // 0 when none, -1 after a failed connect
    int state;                        // log_syslog_mode
    log2_ctx* ctx;                    // owning context (its prefix word)
    int64_t retry_after_ms;           // monotonic time before which no connect is tried
    int connects;                     // connect attempts made (for diagnostics)
};

// Installs the syslog output into the log call's slots, keeping the slots other outputs
// filled. Once per process; later calls do nothing. 0.
int log_syslog_output_init() noexcept;
// The state of a context, made on first use; null when out of memory. Under the
// context's lock or before other threads log.
log_syslog* log_syslog_of(log2_ctx* ctx) noexcept;

// Command 31: 0, or -1 when the URL does not parse (the output is then off).
int log_net_open(log_syslog* st, const char* url) noexcept;
// Sends one line when the state is not off; the send result (0 when off).
int syslog_out(log_syslog* st, int level, const char* tag, const char* line, int len) noexcept;
// A connected socket (non-blocking), or -1. port may be null (the service name is used);
// transport is log_syslog_transport.
int syslog_open(const char* host, const char* port, int transport) noexcept;
// Forms one message and sends it: send's result, or -1 (also for an unknown priority
// text, which is sent with PRI -1 as before).
int syslog_write(log2_ctx* ctx, int sock, const char* pri, const char* tag,
                 const char* line) noexcept;
// Closes the socket when above 0; socket 0, state off. 0.
int syslog_close(log_syslog* st) noexcept;
// The URL text as given (never printed without the redaction helper).
const char* syslog_get_url(const log_syslog* st) noexcept;

// "facility.severity" (or "severity") as PRI, or -1 with "unknown facility name: %s" or
// "unknown priority name: %s" on standard error.
int syslog_decode_pri(const char* text) noexcept;
// The syslog word of a log level: crit, error, warn, notice, info, debug.
const char* syslog_level_word(int level) noexcept;
// Forms the message into out (LOG_SYSLOG_MSG_SIZE bytes); its length without the NUL.
int syslog_format(log2_ctx* ctx, int pri, const char* tag, const char* line, char* out,
                  int size) noexcept;
// Replaces the local host name read from the system (empty and "(none)" become
// "unknown"), for hosts and tests with a name of their own. Before other threads log.
void syslog_set_host_name(const char* name) noexcept;
const char* syslog_host_name() noexcept;
