// Remote-disk client, the wire: frames, the send and receive of one request, the reply
// check against a rule table, the client status and how it becomes the caller's error.
//
// A frame is an 8-byte head ("V", "Z", protocol version, request code, the body root's
// big-endian header word) followed by the root's payload and its zero padding. The
// protocol is one request at a time per session: a request goes out, its reply is read
// back into the session's reply buffer before the next one is sent.
//
// Replies come from another machine: every read is bounded by the lengths received, and
// a bad head or body is a status, never an assertion.
#pragma once

#include <atomic>
#include <cstdint>

#include "liblog/log2_attr.h"
#include "libnet/blobmsg.h"
#include "libnet/net_conn.h"
#include "libpack/zcomp.h"
#include "libpal/comm/errp.h"
#include "libpal/memory/mem_ptr.h"

// Client status: the result of every request operation and of the receive. Fixed values.
enum vzsd_status : int {
    VZSD_OK = 0,              // reply received, "errno" 0
    VZSD_NET_ERROR = 1,       // the connection failed
    VZSD_NET_DATA_ERROR = 2,  // bad magic, or a reply body that does not parse
    VZSD_TIMEOUT_ERROR = 3,   // no reply head in time, or the session gave up after a resume
    VZSD_SRV_ERROR = 4,       // the server answered with "errno" not 0
    VZSD_MEMORY_ERROR = 5,    // no memory for the reply or a request field
    VZSD_USER_STOP = 6,       // text only
    VZSD_UNPACK_ERROR = 7,    // packing of a request's data failed
    VZSD_DATA_LEN_ERROR = 8,  // a reply's lengths do not fit: head or body cut short, a root
                              // below 4, data longer than asked or than the buffer, or
                              // packed data that does not unpack to the length it gives
    VZSD_NOT_SENT = 9,        // the request was refused before sending
    VZSD_SEND_ERROR = 10,     // a request frame could not be sent whole
};

inline constexpr uint8_t VZSD_PROTO_VER = 1;     // byte 2 of every request head
inline constexpr int VZSD_ROOT_ID = 2;           // id of a request's root attribute
inline constexpr int VZSD_HEAD_LEN = 8;          // bytes of a frame head
inline constexpr int VZSD_ERRSTR_LEN = 4096;     // room of the server error text
inline constexpr int VZSD_FAULT_NO_SEND = 2;     // fault mode: requests counted, not sent
inline constexpr int VZSD_LOGIN_KEY_SIZE = 41;   // 40 hexadecimal characters and a zero
inline constexpr int VZSD_URL_SIZE = 8192;       // the kept connection URL
inline constexpr int VZSD_LOG_PATH_SIZE = 4096;  // the server's log file path
inline constexpr int VZSD_VER_SIZE = 32;         // the server's version text
inline constexpr int VZSD_WHY_SIZE = 256;        // the text of a failed send or a bad reply

struct vzsd_cli_ctx;

// Reconnect-and-resume step run by client_recv_response after a failed receive: 0 with
// the interrupted request's reply in the reply buffer and *len set, else a status.
using vzsd_fix_fn = int (*)(vzsd_cli_ctx* s, int32_t* len);

// The session record: the fields of the wire and the resume state. Value-initialise it
// (vzsd_cli_ctx s{}); vzsd_cli_ctx_free releases what it holds.
struct vzsd_cli_ctx {
    int32_t handle_type;               // 0: a session (files 1, directories 2)
    net_conn conn;                     // the connection to the server
    uint8_t peer_ver;                  // server's protocol version, from the first reply
    int32_t srv_errno;                 // "errno" of the last reply that carried one
    char srv_errstr[VZSD_ERRSTR_LEN];  // its "errno_str" (empty when it did not fit)
    int32_t os_type;                   // server's operating-system type (login reply)
    uint32_t srv_ver;                  // server version as 0xMMmmpp00 (1.5.3 = 0x01050300)
    int32_t net_errno;                 // OS error of the last failed read (0: none)
    // What the statuses 8 and 10 do not tell by themselves, written where the send failed
    // or the reply was found wrong: the code and text the error record gets for them.
    int32_t why_code;         //
    char why[VZSD_WHY_SIZE];  //
    msg_buf msg;              // every request is built here
    unsigned char* reply;     // the last reply from its root header word on
    int32_t reply_size;       // capacity of reply
    uint8_t fix_running;      // a resume is running
    uint8_t fix_failed;       // a resume failed: the session refuses to work
    uint32_t last_cmd;        // code of the last request counted
    uint64_t req_count;       // requests counted as sent
    int32_t fault_mode;       // 0 none; VZSD_FAULT_NO_SEND and others: no reply read
    uint8_t resume_enabled;   // a failed receive starts fix
    vzsd_fix_fn fix;          // resume step, or null (a resume then fails)
    errp* err;                // the caller's error record (may be null)
    // The session proper (sd_cli.h): what the connect keeps, the server's information,
    // the transport codec and the open handles.
    char login_key[VZSD_LOGIN_KEY_SIZE];  // from the handshake login; empty after a plain one
    char url[VZSD_URL_SIZE];              // connection URL with the port (holds the password)
    char log_file[VZSD_LOG_PATH_SIZE];    // the server's log file path
    char* host;                           // owned copy of the URL's host
    int32_t port;                         //
    int32_t read_timeout;                 // ms: bounds every reply
    int32_t write_timeout;                // ms: per-file time-out of Windows servers
    char* user;                           // owned copies for a later login (wiped at exit)
    char* passwd;                         //
    int32_t block_size;                   // largest piece of one read or write request
    int32_t max_read;                     // largest count one read request returned
    int32_t rdir_size;                    // capacity of a directory batch
    zcomp_t pack;                         // transport codec; name = the agreed pack name
    char ver[VZSD_VER_SIZE];              // the server's version text ("" when unknown)
    uint8_t v182;                         // the server is at least "1.8.2"
    uint8_t v153;                         // at least "1.5.3"
    uint8_t v164;                         // at least "1.6.4"
    uint8_t windows;                      // the server's platform is "windows"
    uint64_t srv_ctx_id;                  // the server's context id (resume)
    mem_ptr files;                        // open vzsd_cli_file handles
    mem_ptr dirs;                         // open vzsd_cli_dir handles
    std::atomic<int> user_stop;           // vzsd_cli_stop was called (from any thread)
};

// Frees the reply buffer and the message buffer and closes the connection.
void vzsd_cli_ctx_free(vzsd_cli_ctx* s) noexcept;

// Sends one request: head and the root's padded length n of message m. 0; 10 when the
// frame could not be written whole (a failed write with its OS error, or a short one at
// the write time-out), the reason kept for the error record; 3 after a failed resume. A
// session with resume enabled gives its connection up instead and returns 0: the
// receive that follows then fails at once and runs the resume.
int vzsd_send_request(vzsd_cli_ctx* s, uint8_t code, const void* m, int32_t n) noexcept;
// Reads one reply into the reply buffer; *len receives its padded root length. A status.
int vzsd_recv_request_len(vzsd_cli_ctx* s, int32_t* len) noexcept;
// The receive with reconnect-and-resume on failure when the session has it enabled.
int client_recv_response(vzsd_cli_ctx* s, int32_t* len) noexcept;
// Parses a reply body against a rule table that starts with "errno" and "errno_str":
// 0, or -1 when either is missing, or when "errno" is 0 and another slot stayed empty.
int cli_blobmsg_parse(const blobmsg_rule* rules, int count, blob_attr** tb, const void* data,
                      int32_t len) noexcept;
// The text of a status ("unkown error" for values outside the table).
const char* vzsd_status_name(int status) noexcept;
// Writes the outcome of status into the session's error record; returns status. A failed
// send (10) records its OS error's code (or -40 for a write time-out, -400 for a closed
// connection) and a text naming the request; a reply whose lengths do not fit (8) records
// -148 and the text naming the lengths, both as the failing step wrote them.
int vzsd_cli_set_last_error(vzsd_cli_ctx* s, int status) noexcept;
// A reply whose lengths do not fit: keeps code -148 and the formatted text for the error
// record and returns status 8.
int vzsd_reply_len_error(vzsd_cli_ctx* s, const char* fmt, ...) noexcept LOG2_PRINTF_FMT(2, 3);

// The body of the reply in the reply buffer (after its root header word) and its length.
inline const void* vzsd_reply_body(const vzsd_cli_ctx* s) noexcept {
    return s->reply + 4;
}
inline int32_t vzsd_reply_body_len(const vzsd_cli_ctx* s) noexcept {
    return static_cast<int32_t>(load_be32(s->reply) & BLOB_ATTR_LEN_MASK) - 4;
}
