// A remote-disk server for the tests: it speaks the wire of the remote-disk client (frames
// of "V" "Z", protocol version, request code and a TLV body; every reply starts with
// "errno" and "errno_str") and serves files below one root directory.
//
// In-process: make a vzsd_server with its options, start() it (an ephemeral loopback port
// by default; port() tells which), drive it with a client, query its recorder, arm fault
// hooks, stop() it (or let the destructor). As a program: vzsd_test_srv (vzsd_test_srv.cpp).
//
// Threads: connections are accepted on the socket event layer's thread (libnet
// sock_event); each connection then gets a session thread of its own that reads a request,
// runs its handler and writes the reply, one request at a time. stop() wakes and joins them.
// The login state (libpwd: stores and lockout) is process-wide, so one server at a time
// runs per process.
//
// Adding requests and commands: handlers live in files of their own (srv_login.cpp,
// srv_file.cpp, ...). Each such file defines one function
//     void vzsd_srv_add_<name>(vzsd_srv_table& t)
// that fills its rows: t.req[code] for a request code, t.cmd20[cmd] for a command of
// request 20 (file control), t.cmd8[cmd] for a command of request 8 (control with reply
// data). Declare it below with the others and append one call to srv_modules.cpp. A
// handler reads its fields from the request, writes reply fields in the order the client's
// rule table expects, and answers failures with set_error(portable code of verr.h, text).
// State a module keeps per connection goes into vzsd_srv_session::ext, state shared by all
// connections into vzsd_server::ext (both keyed by the module's name). Never hand a
// received text to a shell; paths go through vzsd_srv_session::open_beneath and kin.
#pragma once

#include <sys/types.h>

#include <any>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "libpack/zcomp.h"

class vzsd_server;

// Server settings.
struct vzsd_srv_opts {
    std::string host = "127.0.0.1";  // listen address
    int port = 0;                    // 0: an ephemeral port
    std::string root;                // served directory; empty: file requests refused
    std::string user = "vzuser";     // the login
    std::string password = "vzpass";
    bool open_access = false;        // accept the probe user ":" without a login
    uint8_t proto_ver = 2;           // byte 2 of every reply head (1: plain login, else handshake)
    std::string version = "1.8.2";   // "ver" of the information text
    std::string platform = "linux";  // "plat" of the information text
    std::string log_file = "/var/log/vzsd.log";  // "log_file" of the information text
    int32_t os_type = 2;                         // "os_type" of the login reply
    int fail_count = 5;                          // lockout: failures that lock (0: off)
    int lock_minutes = 60;
    int max_ips = 0;
    std::string audit;  // audit file of login outcomes, or empty
};

// A named field of a request body (the TLV codec's types: 3 binary, 4 string, 5 int64,
// 6 int32).
struct vzsd_srv_field {
    std::string name;
    int type = 0;
    const unsigned char* data = nullptr;  // into the request body
    uint32_t size = 0;
};

struct vzsd_srv_req {
    uint8_t code = 0;
    uint8_t ver = 0;  // protocol version byte of the request head
    std::vector<vzsd_srv_field> fields;
    const vzsd_srv_field* find(std::string_view name) const;
    // Typed getters: false when the field is missing or of another type.
    bool i32(std::string_view name, int32_t* v) const;
    bool i64(std::string_view name, int64_t* v) const;
    bool str(std::string_view name, std::string* v) const;  // without its zero byte
    bool bin(std::string_view name, const unsigned char** p, uint32_t* n) const;
};

// A reply under construction: "errno" and "errno_str" come first on the wire.
struct vzsd_srv_reply {
    struct field {
        std::string name;
        int type;
        std::vector<unsigned char> data;
    };
    int32_t err = 0;
    std::string err_text;
    std::vector<field> fields;
    bool none = false;   // send nothing (requests without a reply)
    bool close = false;  // close the connection after this request

    void set_error(int32_t code, std::string text) {
        err = code;
        err_text = std::move(text);
    }
    void put_i32(const char* name, int32_t v);
    void put_i64(const char* name, int64_t v);
    void put_str(const char* name, std::string_view v);
    void put_bin(const char* name, const void* p, size_t n);
    field* find(std::string_view name);
};

// One connection.
struct vzsd_srv_session {
    vzsd_server* srv = nullptr;
    int fd = -1;       // the connection (owned by the server)
    std::string peer;  // client address text
    bool logged_in = false;
    std::string expected_key;  // of the handshake in progress
    zcomp_t pack{};            // agreed codec of data fields (open: "none" at first)
    std::map<std::string, std::shared_ptr<void>> ext;  // per-module state
    std::atomic<bool> done{false};
    std::thread th;
    std::string user;       // the user that logged in
    std::string login_key;  // the handshake login's key: deciphers control texts

    // Packs n plain bytes with the agreed codec: false when it fails.
    bool pack_data(const void* p, size_t n, std::vector<unsigned char>* out);
    // Unpacks a data field of at most cap plain bytes: the plain length, or -1.
    int64_t unpack_data(const void* p, size_t n, void* out, size_t cap);
};

using vzsd_srv_handler = void (*)(vzsd_srv_session& s, const vzsd_srv_req& rq, vzsd_srv_reply& out);

struct vzsd_srv_table {
    std::array<vzsd_srv_handler, 256> req{};    // by request code
    std::map<int32_t, vzsd_srv_handler> cmd8;   // commands of request 8
    std::map<int32_t, vzsd_srv_handler> cmd20;  // commands of request 20
};

// The information text of request 4 (in the core: it reads the server's settings).
void srv_info(vzsd_srv_session& s, const vzsd_srv_req& rq, vzsd_srv_reply& out);

// Handler modules (one file each) and the call that runs them all (srv_modules.cpp).
void vzsd_srv_add_login(vzsd_srv_table& t);
void vzsd_srv_add_file(vzsd_srv_table& t);
void vzsd_srv_add_ctl(vzsd_srv_table& t);  // control commands, resume (srv_ctl_mod.cpp)
void vzsd_srv_add_dir(vzsd_srv_table& t);  // directories and path commands (srv_dir.cpp)
void vzsd_srv_add_all(vzsd_srv_table& t);

// One request as the recorder saw it. Data of binary fields is kept up to 4096 bytes.
struct vzsd_rec_field {
    std::string name;
    int type = 0;
    uint32_t size = 0;                // the whole data length
    std::vector<unsigned char> data;  // its first bytes
    int64_t num = 0;                  // value of an integer field
    std::string text() const {        // a string field without its zero byte
        return std::string(data.begin(), data.end() - (data.empty() ? 0 : 1));
    }
};
struct vzsd_rec_req {
    uint8_t code = 0;
    int32_t cmd = -1;  // "cmd" of requests 8 and 20
    std::vector<vzsd_rec_field> fields;
    const vzsd_rec_field* find(std::string_view name) const;
    int64_t num(std::string_view name, int64_t def = -1) const;  // integer field or def
};

// Fault hooks: each one applies to the next `times` replies that match code (and cmd for
// requests 8 and 20; -1 matches any; and min_len), then expires (times -1: for good). The
// first hook that matches a reply is the one applied. cut_request acts on the request
// instead, as soon as its head is read, so it matches on code alone.
enum class vzsd_fault_kind {
    delay,           // sleep delay_ms before replying (stop() cuts it short)
    drop,            // send no reply
    bad_magic,       // reply head starts "VX"
    short_head,      // send `bytes` (below 8) of the head, then close the connection
    short_body,      // send the head and `bytes` of the body, then close
    missing_field,   // leave the reply field `field` out
    errno_override,  // answer with errno `err` and text `err_text` instead
    oversize_data,   // the reply's "data" carries `bytes` plain bytes (packed), "len" says so
    close,           // close the connection without a reply
    cut_request,     // read only the head of the request, then reset the connection with
                     // its body unread: the client's send of a body larger than the
                     // socket buffers fails with a reset (not recorded, no reply)
};
struct vzsd_fault {
    vzsd_fault_kind kind = vzsd_fault_kind::drop;
    int code = -1;
    int32_t cmd = -1;
    int times = 1;
    int64_t min_len = -1;  // hit only requests whose "len" field is at least this (-1: any)
    int delay_ms = 0;
    uint32_t bytes = 0;
    std::string field;
    int32_t err = 0;
    std::string err_text;
};

class vzsd_server {
public:
    explicit vzsd_server(vzsd_srv_opts opts);
    ~vzsd_server();
    vzsd_server(const vzsd_server&) = delete;
    vzsd_server& operator=(const vzsd_server&) = delete;

    // Binds, listens and starts accepting: 0, or -1 (logged).
    int start();
    // Stops accepting, wakes and joins every session, closes every connection. A server
    // that is not running (never started, or stopped) is left alone.
    void stop();
    int port() const {
        return port_;
    }
    const vzsd_srv_opts& opts() const {
        return opts_;
    }
    // "vzp://user:password@host:port" of this server (no path).
    std::string url() const;

    // Settings that tests change while the server runs (taken by the next request).
    void set_version(const std::string& v);
    void set_platform(const std::string& p);
    void set_proto_ver(uint8_t v);
    std::string version() const;
    std::string platform() const;
    uint8_t proto_ver() const;
    // Replaces a handler (tests).
    void set_handler(uint8_t code, vzsd_srv_handler h);

    // Recorder.
    std::vector<vzsd_rec_req> requests() const;
    std::vector<vzsd_rec_req> requests(uint8_t code) const;
    size_t count(uint8_t code) const;
    void clear_requests();

    // Fault hooks.
    void add_fault(const vzsd_fault& f);
    void clear_faults();

    // Module state shared by all sessions (lock ext_mu while using it).
    std::mutex ext_mu;
    std::map<std::string, std::shared_ptr<void>> ext;

    // Inner workings, public for the accept trampoline and the handlers.
    void on_accept(int fd, const std::string& peer);
    void run_session(vzsd_srv_session* s);
    bool sleep_ms(int ms);  // false when stop() cut it short
    bool stopping() const {
        return stop_.load();
    }
    int root_fd() const {
        return root_fd_;
    }

private:
    // at_head: the hooks that act on a request's head (cut_request), else those of replies.
    bool take_fault(uint8_t code, int32_t cmd, int64_t len, vzsd_fault* f, bool at_head = false);
    void reap(bool all);
    std::string info_text() const;
    void send_reply(vzsd_srv_session* s, const vzsd_srv_req& rq, int32_t cmd, vzsd_srv_reply& r);
    friend void srv_info(vzsd_srv_session& s, const vzsd_srv_req& rq, vzsd_srv_reply& out);

    vzsd_srv_opts opts_;
    vzsd_srv_table table_;
    int port_ = 0;
    int root_fd_ = -1;
    void* listener_ = nullptr;  // the listening socket (os_socket)
    void* gate_ = nullptr;      // accept trampoline's record
    std::atomic<bool> stop_{false};
    bool running_ = false;   // between a successful start() and stop()
    mutable std::mutex mu_;  // settings, recorder, faults, sessions
    std::condition_variable cv_;
    std::vector<vzsd_rec_req> rec_;
    std::vector<vzsd_fault> faults_;
    std::vector<std::unique_ptr<vzsd_srv_session>> sessions_;
};

// Paths below the server's root: the request's path resolved beneath the root directory
// (absolute paths count from the root; "..", symbolic links and mount points that lead
// out are refused with EXDEV or ELOOP). The descriptor, or -1 with errno set.
int vzsd_srv_open_beneath(const vzsd_server* srv, const std::string& path, int flags, int mode);
// The portable code (verr.h) of an OS error number.
int32_t vzsd_srv_errcode(int eno);
// Sets the reply's error from errno: its portable code and "what: <OS text>".
void vzsd_srv_os_error(vzsd_srv_reply& out, const char* what);
// The portable file type of a mode: 1 file, 2 directory, 3 block, 4 character device,
// 5 symbolic link, 0 anything else.
int32_t vzsd_srv_type_of(mode_t m);
// The OS descriptor behind a descriptor id of the session's file requests, or -1.
int vzsd_srv_file_fd(vzsd_srv_session& s, int64_t id);
// Resume contexts (srv_ctl_mod.cpp): every request is counted into the connection's
// context before its handler runs; its reply is kept afterwards for a replay.
void vzsd_srv_resume_before(vzsd_srv_session& s, uint8_t code, int32_t cmd);
void vzsd_srv_resume_after(vzsd_srv_session& s, uint8_t code, int32_t cmd,
                           const vzsd_srv_reply& out);
