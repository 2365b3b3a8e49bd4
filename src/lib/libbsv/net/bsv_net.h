// The network log: log records of calls flagged LOG2_F_NET or LOG2_F_NET_ONLY, framed
// with the source header (bsv_log.h), each sent as one UDP datagram to a collector.
//
// - Started from a URL: "udp://host[:port]" sends plain frames, "udps://host[:port]?key=<32
//   hex digits>" obfuscated ones (RC4 under the 16-byte frame key, which is a setting:
//   nothing is built in, and "udps" without a good key is refused with an error line).
//   Other schemes send plain frames. The port is 514 unless the URL names one.
// - The socket is opened off the logging thread by the thread "bsvnet" (name resolution
//   may be slow); the first frame sent meanwhile is held and sent once the socket is
//   ready, later ones in that time are dropped. Held frame, socket and opening flag share
//   one lock, so that the held frame goes out exactly once or the sender sends directly.
// - Sends never block: the socket is non-blocking, unsendable frames are dropped.
// - log_bsv_close() (from log2_exit) waits for a running opening at most
//   LOG_BSV_CLOSE_WAIT_MS, then lets the thread finish on its own.
// - URLs are shown only through the redaction helper.
//
// log_bsv_output_init() installs the network log and the record step into the log call's
// slots (log2_ctx.h) and its URL into the settings dump; control command 30 then starts it.
#pragma once

#include <cstdint>
#include <memory>

struct log2_ctx;
struct bsv_net_link;

inline constexpr int LOG_BSV_TEXT_SIZE = 8192;
inline constexpr int LOG_BSV_HELD_SIZE = 8192;
inline constexpr int LOG_BSV_DEFAULT_PORT = 514;
inline constexpr int LOG_BSV_CLOSE_WAIT_MS = 1000;

// Network-log state, one per log context.
struct log_bsv {
    char url[LOG_BSV_TEXT_SIZE];         // as given; empty when stopped
    char host[LOG_BSV_TEXT_SIZE];        //
    int port;                            // LOG_BSV_DEFAULT_PORT unless the URL names one
    std::shared_ptr<bsv_net_link> link;  // socket, held frame and opening flag, shared
                                         // with the thread "bsvnet"
};

// Installs the network log and the record step into the log call's slots, keeping the
// slots of the other outputs, and registers the channel "log". Once per process. 0.
int log_bsv_output_init() noexcept;
// The state of a context, made on first use; null when out of memory.
log_bsv* log_bsv_of(log2_ctx* ctx) noexcept;

// Starts the network log (replacing a running one of this state and the process-wide
// sender): 0, or -1 when the URL does not parse or "udps" has no usable key.
int log_bsv_udp_open(log_bsv* st, const char* url) noexcept;
// Uninstalls the sender, closes the socket (bounded wait for the opening), empties the URL. 0.
int log_bsv_close(log_bsv* st) noexcept;
const char* log_bsv_get_url(const log_bsv* st) noexcept;
// The sender (bsv_out_fn) with a link as its state.
void log_bsv_udp_send(int flags, const uint8_t* frame, int len, void* link) noexcept;

// For tests: frames held, sent and dropped by a state's current link since it started.
struct log_bsv_stat {
    int opening;  // 1 while the thread "bsvnet" runs its attempt
    int open;     // 1 with a socket
    int held;     // 1 when a frame waits
    uint64_t sent;
    uint64_t dropped;
};
int log_bsv_get_stat(const log_bsv* st, log_bsv_stat* out) noexcept;  // 0, -1 when stopped
// For tests: called by the thread "bsvnet" before it opens its socket (null: none), so
// that a test can hold the opening phase open.
void log_bsv_set_open_hook(void (*hook)()) noexcept;
