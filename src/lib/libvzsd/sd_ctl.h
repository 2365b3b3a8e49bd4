// Remote-disk client, control commands: the work the server does next to the data
// (hashing and byte counting of ranges, fill writes, chained reads and writes), its
// settings and login, disk-health queries, and the commands whose purpose belongs to
// the server, each formatting its data as the command list fixes it.
//
// Commands travel in request 20 (file control, no reply data) or request 8 (control
// with reply data). The operations here take the session and the remote descriptor
// (0 for the session itself); the handle forms resolve a handle to these two.
//
// Result convention: 0 (or a length) on success, -1 on failure with the reason in the
// session's error record. Refusals made before anything is sent:
//   - a server too old for the command: VERR_NOT_IMPLEMENTED (-12) and
//     "not supported, please upgrade vzsd to the latest version", naming the operation;
//   - a text that does not fit its buffer: VERR_PARAM (-2); never an empty argument.
// Reply texts copied into a caller's room are always terminated; a state or counter text
// that the room would cut fails the operation (a cut state could not be resumed).
#pragma once

#include <cstdint>

#include "libvzsd/sd_req.h"

// Command numbers of request 20 (file control). Fixed on the wire.
enum vzsd_fctl_cmd : int32_t {
    // 10001, the transport codec agreement, is the session's VZSD_IOCTL_PACK.
    VZSD_FCTL_10013 = 10013,                 // text
    VZSD_FCTL_10014 = 10014,                 // text
    VZSD_FCTL_10015 = 10015,                 // text
    VZSD_FCTL_10016 = 10016,                 // "%s\t%s\t%u"
    VZSD_FCTL_SET_PATH_TIMES = 10029,        // path and a times record
    VZSD_FCTL_SET_PATH_TIMES2 = 10030,       // the same, second form
    VZSD_FCTL_10035 = 10035,                 // "%s\t%lli"
    VZSD_FCTL_RMDIR2 = 10036,                // "%s\t%d"
    VZSD_FCTL_REMOVE2 = 10037,               // "%s\t%d"
    VZSD_FCTL_10042 = 10042,                 // text
    VZSD_FCTL_SET_FD_READ_TIMEOUT = 10100,   // "%d" ms
    VZSD_FCTL_10101 = 10101,                 // "%s\t%u"
    VZSD_FCTL_10102 = 10102,                 // "%u"
    VZSD_FCTL_10103 = 10103,                 // "%u\t%u"
    VZSD_FCTL_10104 = 10104,                 // "%u"
    VZSD_FCTL_SET_FD_WRITE_TIMEOUT = 10105,  // "%d" ms
    VZSD_FCTL_10200 = 10200,                 // no data
};

// Command numbers of request 8 (control with reply data). Fixed on the wire.
enum vzsd_ioctl2_cmd : int32_t {
    VZSD_IOCTL2_GET_SRV_CONF = 10,       // settings as key=value lines
    VZSD_IOCTL2_SET_USER = 11,           // user and password, enciphered
    VZSD_IOCTL2_RESUME_PREPARE = 101,    // "0"
    VZSD_IOCTL2_GET_CTX_ID = 102,        // the context id in decimal
    VZSD_IOCTL2_GET_LAST_CMD_IDX = 103,  // index of the last request a context received
    VZSD_IOCTL2_ATTACH_CTX = 104,        // attach to a context
    VZSD_IOCTL2_ATTACH_CTX_REPLY = 105,  // attach; the kept reply follows
    VZSD_IOCTL2_CTX_RUN_STATUS = 106,    // "1" while the old context runs
    VZSD_IOCTL2_CTX_REQ_STOP = 107,      // stop a context's worker
    VZSD_IOCTL2_10001 = 10001,           // text; eleven tab-separated numbers
    VZSD_IOCTL2_10002 = 10002,           // text; reply
    VZSD_IOCTL2_10003 = 10003,           // "%s"; reply
    VZSD_IOCTL2_10004 = 10004,           // "%s\t%s"; reply
    VZSD_IOCTL2_10005 = 10005,           // "%s\t%s"
    VZSD_IOCTL2_SEEKDIR = 10050,         // "%llu"
    VZSD_IOCTL2_SMART = 10100,           // an argument line; the query's output
    VZSD_IOCTL2_10101 = 10101,           // text; reply
    VZSD_IOCTL2_HASH_INIT = 10103,       // "%llx\t%u\t%u\t%u\t%s"
    VZSD_IOCTL2_HASH_GET = 10104,        // "%lld\t%u"; state text
    VZSD_IOCTL2_HASH_DIGEST = 10105,     // "%u"; digest text
    VZSD_IOCTL2_BCOUNT_INIT = 10106,     // "%llx\t%d\t%u\t%d\t%s"
    VZSD_IOCTL2_BCOUNT_GET = 10107,      // "%lld\t%u"; counter text
    VZSD_IOCTL2_PWRITEX = 10108,         // "%lld\t%u"; decimal count
    VZSD_IOCTL2_FILL_INIT = 10109,       // "%llx\t%u\t%u"
    VZSD_IOCTL2_GET_HASH_ALGO = 10110,   // hexadecimal mask
    VZSD_IOCTL2_VSS_MOUNT = 10111,       // text; reply
    VZSD_IOCTL2_10112 = 10112,           // no data
    VZSD_IOCTL2_HASH_GET2 = 10113,       // per-block digest lists
    VZSD_IOCTL2_CHAIN_READ = 10114,      // batch of chained reads
    VZSD_IOCTL2_CHAIN_WRITE = 10115,     // batch of chained writes
};

// Server versions (0xMMmmpp00) from which commands exist.
inline constexpr uint32_t VZSD_VER_1_5_2 = 0x01050200;  // fill write
inline constexpr uint32_t VZSD_VER_1_5_9 = 0x01050900;  // server-side hashing
inline constexpr uint32_t VZSD_VER_1_6_1 = 0x01060100;  // read-only permission query
inline constexpr uint32_t VZSD_VER_1_6_2 = 0x01060200;  // 10108/10109, byte counting
inline constexpr uint32_t VZSD_VER_1_6_3 = 0x01060300;  // algorithm mask, XXH3 modes
inline constexpr uint32_t VZSD_VER_1_6_7 = 0x01060700;  // shadow-copy mount
inline constexpr uint32_t VZSD_VER_1_6_8 = 0x01060800;  // per-block digest lists
inline constexpr uint32_t VZSD_VER_1_7_8 = 0x01070800;  // remove2, rmdir2

// Hash modes a server older than 1.6.3 offers: all but the XXH3 pair.
inline constexpr uint64_t VZSD_HASH_ALGO_OLD = 0x3ff;

// Room for the reply of the settings query and the resume commands.
inline constexpr int32_t VZSD_CTL_REPLY_ROOM = 4096;

// The eleven numbers of request-8 command 10001, in the order received.
struct vzsd_cli_u64x11 {
    uint64_t v[11];
};

// ---- helpers shared by the control, directory and resume operations -----------------------

// Gate: 0 when the server is at least ver, else -1 with the refusal recorded for func.
int vzsd_ctl_gate(vzsd_cli_ctx* s, uint32_t ver, const char* func) noexcept;
// Records a local refusal of a text that does not fit (VERR_PARAM) for func; -1.
int vzsd_ctl_too_long(vzsd_cli_ctx* s, const char* func) noexcept;
// Request 20 with a text (sent with its zero byte); the status mapped: 0 or -1.
int vzsd_ctl_fctl_text(vzsd_cli_ctx* s, uint64_t fd, int32_t cmd, const char* text) noexcept;
// Request 8 with data (len -1: a text) and no reply room; 0 or -1.
int vzsd_ctl_ioctl2(vzsd_cli_ctx* s, uint64_t fd, int32_t cmd, const void* data,
                    int32_t len) noexcept;
// The length of the "data" field of the reply in the session's reply buffer (what the
// server sent, before any cut at the room); 0 when there is none.
int32_t vzsd_ctl_reply_data_len(const vzsd_cli_ctx* s) noexcept;
// Request 8 whose reply is a text copied into (out, size), terminated. whole: a reply the
// room would cut fails (-1, VERR_PARAM). The text's length, or -1.
int vzsd_ctl_ioctl2_text(vzsd_cli_ctx* s, uint64_t fd, int32_t cmd, const void* data, int32_t len,
                         char* out, int32_t size, bool whole) noexcept;

// ---- work next to the data (the file's descriptor fd) ---------------------------------------

// Chained reads and writes: the request batch as data, the reply batch into (out, size).
// The reply length, or -1.
int vzsd_cli_chain_read_fd(vzsd_cli_ctx* s, uint64_t fd, const void* req, int32_t len, void* out,
                           int32_t size) noexcept;
int vzsd_cli_chain_write_fd(vzsd_cli_ctx* s, uint64_t fd, const void* req, int32_t len, void* out,
                            int32_t size) noexcept;
// Fill write of n bytes at off: bytes written, or -1. Servers before 1.6.2 get request 50
// with the fill value; newer ones take the value from the fill set-up.
int64_t vzsd_cli_pwritex_fd(vzsd_cli_ctx* s, uint64_t fd, int32_t fill, uint32_t n,
                            int64_t off) noexcept;
// Fill set-up: 0 or -1 (servers before 1.6.2: 0 and nothing sent).
int vzsd_cli_bd_ioctl26_fd(vzsd_cli_ctx* s, uint64_t fd, uint32_t fill, uint32_t bs) noexcept;
// Hash set-up with the modes, block size, thread-pool flag and a state text (may be
// empty or null): 0 or -1. The text buffer is sized from the state text.
int vzsd_cli_hash_init_fd(vzsd_cli_ctx* s, uint64_t fd, uint32_t modes, uint32_t bs,
                          uint8_t use_thread_pool, const char* state) noexcept;
// Hashes [off, off + n) on the server; its state text into (out, size). 0 or -1.
int vzsd_cli_hash_get_fd(vzsd_cli_ctx* s, uint64_t fd, int64_t off, uint32_t n, char* out,
                         int32_t size) noexcept;
// The final digest (binary, as the local hash gives it) of one mode bit into (out,
// size); a room shorter than the digest fails. 0 or -1.
int vzsd_cli_bd_ioctl22_fd(vzsd_cli_ctx* s, uint64_t fd, uint32_t mode, char* out,
                           int32_t size) noexcept;
// The per-block digest lists into (out, size); a null out: 0 and nothing sent. 0 or -1.
int vzsd_cli_hash_get2_fd(vzsd_cli_ctx* s, uint64_t fd, char* out, int32_t size) noexcept;
// The hash modes the server offers. 0 or -1.
int vzsd_cli_get_hash_algo_fd(vzsd_cli_ctx* s, uint64_t fd, uint64_t* mask) noexcept;
// Byte-count set-up: 0 or -1.
int vzsd_cli_bcount_init_fd(vzsd_cli_ctx* s, uint64_t fd, int32_t first, uint32_t bs,
                            uint8_t use_thread_pool, const char* counters) noexcept;
// Counts [off, off + n) on the server; its counter text into (out, size). 0 or -1.
int vzsd_cli_bcount_get_fd(vzsd_cli_ctx* s, uint64_t fd, int64_t off, uint32_t n, char* out,
                           int32_t size) noexcept;

// ---- settings, login, server queries ----------------------------------------------------------

// The server's settings ("\r\n"-separated key=value lines) into (out, size): the reply
// length, or -1.
int vzsd_cli_get_srv_conf_fd(vzsd_cli_ctx* s, uint64_t fd, char* out, int32_t size) noexcept;
// *refused = 1 when the server forbids setting read-only ("allow_set_readonly" is "0").
int vzsd_cli_readonly_refused_fd(vzsd_cli_ctx* s, uint64_t fd, int32_t* refused) noexcept;
// Changes the server's login: text holds "user" and "passwd" lines; both values travel
// enciphered with the session's login key (key). Without a key: refused (VERR_PARAM).
int vzsd_cli_set_user_fd(vzsd_cli_ctx* s, uint64_t fd, const char* text,
                         const char* login_key) noexcept;
// Mounts a shadow copy; the reply into out (4096 bytes). 0 or -1.
int vzsd_cli_vss_mount_fd(vzsd_cli_ctx* s, uint64_t fd, const char* text, char* out) noexcept;
// Disk-health queries: the argument line sent, the output into (out, size). 0 or -1.
int vzsd_cli_smart_scan_fd(vzsd_cli_ctx* s, uint64_t fd, char* out, int32_t size) noexcept;
int vzsd_cli_smart_info_fd(vzsd_cli_ctx* s, uint64_t fd, const char* dev, char* out,
                           int32_t size) noexcept;
int vzsd_cli_smart_test_fd(vzsd_cli_ctx* s, uint64_t fd, const char* kind, const char* dev,
                           char* out, int32_t size) noexcept;
int vzsd_cli_smart_abort_fd(vzsd_cli_ctx* s, uint64_t fd, const char* dev, char* out,
                            int32_t size) noexcept;

// ---- commands whose purpose is the server's -------------------------------------------------

// Request 20. 0 or -1.
int vzsd_cli_fctl10013_fd(vzsd_cli_ctx* s, uint64_t fd, const char* text) noexcept;
int vzsd_cli_fctl10014_fd(vzsd_cli_ctx* s, uint64_t fd, const char* text) noexcept;
int vzsd_cli_fctl10015_fd(vzsd_cli_ctx* s, uint64_t fd, const char* text) noexcept;
int vzsd_cli_fctl10042_fd(vzsd_cli_ctx* s, uint64_t fd, const char* text) noexcept;
int vzsd_cli_fctl10101_fd(vzsd_cli_ctx* s, uint64_t fd, const char* text, uint32_t v) noexcept;
int vzsd_cli_fctl10102_fd(vzsd_cli_ctx* s, uint64_t fd, uint32_t v) noexcept;
int vzsd_cli_fctl10103_fd(vzsd_cli_ctx* s, uint64_t fd, uint32_t a, uint32_t b) noexcept;
int vzsd_cli_fctl10104_fd(vzsd_cli_ctx* s, uint64_t fd, uint32_t v) noexcept;
int vzsd_cli_fctl10200_fd(vzsd_cli_ctx* s, uint64_t fd) noexcept;
// Request 8.
int vzsd_cli_ioctl2_10001_fd(vzsd_cli_ctx* s, uint64_t fd, const char* text,
                             vzsd_cli_u64x11* out) noexcept;  // 0 or -1
// The reply into (out, size): its length, or -1.
int vzsd_cli_ioctl2_10002_fd(vzsd_cli_ctx* s, uint64_t fd, const char* text, char* out,
                             int32_t size) noexcept;
int vzsd_cli_ioctl2_10003_fd(vzsd_cli_ctx* s, uint64_t fd, const char* text, char* out,
                             int32_t size) noexcept;
int vzsd_cli_ioctl2_10004_fd(vzsd_cli_ctx* s, uint64_t fd, const char* a, const char* b, char* out,
                             int32_t size) noexcept;
int vzsd_cli_ioctl2_10005_fd(vzsd_cli_ctx* s, uint64_t fd, const char* a,
                             const char* b) noexcept;  // 0 or -1
int vzsd_cli_ioctl2_10101_fd(vzsd_cli_ctx* s, uint64_t fd, const char* text, char* out,
                             int32_t size) noexcept;                  // 0 or -1
int vzsd_cli_ioctl2_10112_fd(vzsd_cli_ctx* s, uint64_t fd) noexcept;  // 0 or -1

// ---- the handle forms ---------------------------------------------------------------------
// The same operations on a handle: any handle (session, file or directory) or a file
// handle, as each operation needs. -1 also for an invalid handle.

struct vzsd_cli_file;

int vzsd_cli_fstat(void* h, vzsd_cli_stat* st) noexcept;                             // code 2
int vzsd_cli_set_times(void* h, const vzsd_cli_times* t) noexcept;                   // code 3
int vzsd_cli_range_op(void* h, int32_t type, int64_t offset, int64_t len) noexcept;  // code 4
int32_t vzsd_cli_get_pack_type(vzsd_cli_file* h) noexcept;  // codec id of the session
int vzsd_cli_chain_read(void* h, const void* req, int32_t len, void* rep, int32_t size) noexcept;
int vzsd_cli_chain_write(void* h, const void* req, int32_t len, void* rep, int32_t size) noexcept;
int64_t vzsd_cli_pwritex(vzsd_cli_file* h, int32_t fill, uint32_t len, int64_t offset) noexcept;
int vzsd_cli_bd_ioctl26(vzsd_cli_file* h, uint32_t fill, uint32_t bs) noexcept;
int vzsd_cli_hash_init(vzsd_cli_file* h, uint32_t modes, uint32_t bs, uint8_t use_thread_pool,
                       const char* state) noexcept;
int vzsd_cli_hash_get(vzsd_cli_file* h, int64_t off, uint32_t len, char* out,
                      int32_t size) noexcept;
int vzsd_cli_bd_ioctl22(vzsd_cli_file* h, uint32_t mode, void* out, int32_t size) noexcept;
int vzsd_cli_hash_get2(vzsd_cli_file* h, char* out, int32_t size) noexcept;
int vzsd_cli_get_hash_algo(vzsd_cli_file* h, uint64_t* mask) noexcept;
int vzsd_cli_bcount_init(vzsd_cli_file* h, int32_t first, uint32_t bs, uint8_t use_thread_pool,
                         const char* counters) noexcept;
int vzsd_cli_bcount_get(vzsd_cli_file* h, int64_t off, uint32_t len, char* out,
                        int32_t size) noexcept;
int vzsd_cli_get_srv_conf(void* h, char* out, int32_t size) noexcept;
int vzsd_cli_readonly_refused(void* h, int32_t* refused) noexcept;
int vzsd_cli_set_user(void* h, const char* text) noexcept;
int vzsd_cli_lsblk(vzsd_cli_ctx* s, char* out, int32_t size) noexcept;
int vzsd_cli_vss_mount(void* h, const char* text, char* out) noexcept;
int vzsd_cli_smart_scan(void* h, char* out, int32_t size) noexcept;
int vzsd_cli_smart_info(void* h, const char* dev, char* out, int32_t size) noexcept;
int vzsd_cli_smart_test(void* h, const char* kind, const char* dev, char* out,
                        int32_t size) noexcept;
int vzsd_cli_smart_abort(void* h, const char* dev, char* out, int32_t size) noexcept;
// The commands whose purpose is the server's, on any handle; results as above.
int vzsd_cli_fctl10013(void* h, const char* text) noexcept;
int vzsd_cli_fctl10014(void* h, const char* text) noexcept;
int vzsd_cli_fctl10015(void* h, const char* text) noexcept;
int vzsd_cli_fctl10042(void* h, const char* text) noexcept;
int vzsd_cli_fctl10101(void* h, const char* text, uint32_t v) noexcept;
int vzsd_cli_fctl10102(void* h, uint32_t v) noexcept;
int vzsd_cli_fctl10103(void* h, uint32_t a, uint32_t b) noexcept;
int vzsd_cli_fctl10104(void* h, uint32_t v) noexcept;
int vzsd_cli_fctl10200(void* h) noexcept;
int vzsd_cli_ioctl2_10001(void* h, const char* text, vzsd_cli_u64x11* out) noexcept;
int vzsd_cli_ioctl2_10002(void* h, const char* text, char* out, int32_t size) noexcept;
int vzsd_cli_ioctl2_10003(void* h, const char* text, char* out, int32_t size) noexcept;
int vzsd_cli_ioctl2_10004(void* h, const char* a, const char* b, char* out, int32_t size) noexcept;
int vzsd_cli_ioctl2_10005(void* h, const char* a, const char* b) noexcept;
int vzsd_cli_ioctl2_10101(void* h, const char* text, char* out, int32_t size) noexcept;
int vzsd_cli_ioctl2_10112(void* h) noexcept;
