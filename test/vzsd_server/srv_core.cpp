// The test server's core: listening on the socket event layer, one session thread per
// connection, frames in and out, the request recorder, the fault hooks and the dispatch
// through the handler table.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "libnet/blobmsg.h"
#include "libnet/sock_event.h"
#include "libpal/comm/verr.h"
#include "libpal/memory/mem_endian.h"
#include "libpal/network/os_ipaddr.h"
#include "libpal/network/os_poller.h"
#include "libpal/network/os_socket.h"
#include "libpwd/libpwd.h"
#include "vzsd_server.h"

namespace {

constexpr size_t kRecDataMax = 4096;        // bytes of a binary field the recorder keeps
constexpr int32_t kPermissionDenied = -10;  // portable code "Permission denied."

// The listener's record for the socket event layer. It outlives its server (the event
// thread may still hold it while stop() runs), so it is never freed: stop() only detaches
// the server under the record's lock.
struct accept_gate {
    sock_listen_rec rec;  // first: the layer reads the record type from the first word
    // Guards srv. gate_accept() holds it for the whole of on_accept(), so when stop() gets the
    // lock no accept is half done, and a later one finds srv null.
    std::mutex mu;
    vzsd_server* srv;
};

std::vector<accept_gate*>& gates() {
    static auto* g = new std::vector<accept_gate*>;  // kept reachable for the leak checker
    return *g;
}
// Guards the list alone; the srv pointer inside a gate has that gate's own mutex.
std::mutex gates_mu;

// Runs when the event layer accepts a connection. The gate's lock is taken before srv is looked at
// and kept until on_accept() returns, so the server can't be detached in between. With no server,
// or one that is stopping, the new socket is closed at once and no session is made.
void gate_accept(os_socket sock, const os_ipaddr* peer, void* user) {
    auto* g = static_cast<accept_gate*>(user);
    char text[128] = "";
    os_ipaddr_ip_cstr(peer, text, sizeof text);
    std::lock_guard lk(g->mu);
    if (g->srv == nullptr || g->srv->stopping()) {
        os_socket_exit(sock);
        return;
    }
    g->srv->on_accept(os_socket_fd(sock), text);
}

// Reads exactly n bytes: false on end of stream or error.
bool read_full(int fd, void* p, size_t n) {
    auto* b = static_cast<unsigned char*>(p);
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::recv(fd, b + got, n - got, 0);
        if (r > 0) {
            got += static_cast<size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        return false;
    }
    return true;
}

bool write_full(int fd, const void* p, size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    size_t put = 0;
    while (put < n) {
        // MSG_NOSIGNAL makes a write to a connection the peer has closed fail with EPIPE; without
        // it SIGPIPE would end the whole test process.
        const ssize_t r = ::send(fd, b + put, n - put, MSG_NOSIGNAL);
        if (r > 0) {
            put += static_cast<size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        return false;
    }
    return true;
}

// Aborts the connection with a reset while the descriptor stays the session's (it is
// closed when the session is reaped): connect() to AF_UNSPEC disconnects a TCP socket,
// and an established one sends a reset. A peer still writing sees its send fail.
void reset_conn(int fd) {
    sockaddr sa{};
    sa.sa_family = AF_UNSPEC;
    (void)::connect(fd, &sa, sizeof sa);
}

// The named fields of a request body (the root's payload); false when one is malformed.
bool parse_fields(const unsigned char* body, size_t n, std::vector<vzsd_srv_field>* out) {
    size_t off = 0;
    while (off + 4 <= n) {
        const auto* a = reinterpret_cast<const blob_attr*>(body + off);
        const unsigned raw = blob_raw_len(a);
        const size_t padded = (static_cast<size_t>(raw) + 3) & ~size_t{3};
        // A length below 4 couldn't even cover the attribute's own header, and a length of 0 would
        // leave off where it is and loop forever.
        if (raw < 4 || off + padded > n || !blob_is_named(a))
            return false;
        // The check reads the field's padded length, which lies inside the body here.
        if (!blobmsg_check_field(a, true))
            return false;
        vzsd_srv_field f;
        f.name.assign(blobmsg_name(a), blobmsg_name_len(a));
        f.type = blob_id(a);
        // Points into body, nothing is copied. The caller must keep the body alive and unchanged
        // for as long as the fields are used; run_session() does so by refilling it for the next
        // frame, after the request has gone out of scope.
        f.data = static_cast<const unsigned char*>(blobmsg_data_ptr(a));
        f.size = blobmsg_data_size(a);
        out->push_back(std::move(f));
        off += padded;
    }
    return true;
}

// Makes a copy of a request that owns its data, since the request's own fields point into the
// session's receive buffer, which the next frame overwrites. The size stays the real one while the
// data is cut: a field of 10000 bytes is recorded with size 10000 and 4096 bytes of data.
vzsd_rec_req record_of(const vzsd_srv_req& rq) {
    vzsd_rec_req r;
    r.code = rq.code;
    for (const vzsd_srv_field& f : rq.fields) {
        vzsd_rec_field rf;
        rf.name = f.name;
        rf.type = f.type;
        rf.size = f.size;
        rf.data.assign(f.data, f.data + std::min<size_t>(f.size, kRecDataMax));
        // The cast to a signed type comes before the widening to 64 bits, so a four-byte field of
        // ff ff ff ff is recorded as -1 and not as 4294967295.
        if (f.type == 6 && f.size == 4)
            rf.num = static_cast<int32_t>(load_be32(f.data));
        else if (f.type == 5 && f.size == 8)
            rf.num = static_cast<int64_t>(load_be64(f.data));
        r.fields.push_back(std::move(rf));
    }
    // Requests 8 and 20 are the ones run_session() dispatches by command, so their number is
    // pulled out here; it is -1 when the field is absent or not an integer.
    if (rq.code == 8 || rq.code == 20)
        r.cmd = static_cast<int32_t>(r.num("cmd", -1));
    return r;
}

}  // namespace

// ---- request and reply records --------------------------------------------------------------

const vzsd_srv_field* vzsd_srv_req::find(std::string_view name) const {
    for (const vzsd_srv_field& f : fields)
        if (f.name == name)
            return &f;
    return nullptr;
}
bool vzsd_srv_req::i32(std::string_view name, int32_t* v) const {
    const vzsd_srv_field* f = find(name);
    if (f == nullptr || f->type != BLOBMSG_TYPE_INT32 || f->size != 4)
        return false;
    *v = static_cast<int32_t>(load_be32(f->data));
    return true;
}
bool vzsd_srv_req::i64(std::string_view name, int64_t* v) const {
    const vzsd_srv_field* f = find(name);
    if (f == nullptr || f->type != BLOBMSG_TYPE_INT64 || f->size != 8)
        return false;
    *v = static_cast<int64_t>(load_be64(f->data));
    return true;
}
// The field must end in a zero byte, which is left out of the result: five bytes "abcd\0" give the
// four characters abcd. A field of size 0 is refused before its last byte is looked at.
bool vzsd_srv_req::str(std::string_view name, std::string* v) const {
    const vzsd_srv_field* f = find(name);
    if (f == nullptr || f->type != BLOBMSG_TYPE_STRING || f->size == 0 || f->data[f->size - 1] != 0)
        return false;
    v->assign(reinterpret_cast<const char*>(f->data), f->size - 1);
    return true;
}
// Accepts a field of whatever type. The pointer handed out leads into the session's receive
// buffer, so a handler that needs the bytes after it returns must copy them.
bool vzsd_srv_req::bin(std::string_view name, const unsigned char** p, uint32_t* n) const {
    const vzsd_srv_field* f = find(name);
    if (f == nullptr)
        return false;
    *p = f->data;
    *n = f->size;
    return true;
}

const vzsd_rec_field* vzsd_rec_req::find(std::string_view name) const {
    for (const vzsd_rec_field& f : fields)
        if (f.name == name)
            return &f;
    return nullptr;
}
// Falls back to def both for a missing field and for one that is not type 5 or 6.
int64_t vzsd_rec_req::num(std::string_view name, int64_t def) const {
    const vzsd_rec_field* f = find(name);
    return f != nullptr && (f->type == 5 || f->type == 6) ? f->num : def;
}

// The put functions store values in wire form: integers big-endian, strings with their closing
// zero. send_reply() then copies the bytes into the frame as they are. A name put twice is sent
// twice, since nothing here replaces an earlier field.
void vzsd_srv_reply::put_i32(const char* name, int32_t v) {
    field f{name, BLOBMSG_TYPE_INT32, std::vector<unsigned char>(4)};
    store_be32(f.data.data(), static_cast<uint32_t>(v));
    fields.push_back(std::move(f));
}
void vzsd_srv_reply::put_i64(const char* name, int64_t v) {
    field f{name, BLOBMSG_TYPE_INT64, std::vector<unsigned char>(8)};
    store_be64(f.data.data(), static_cast<uint64_t>(v));
    fields.push_back(std::move(f));
}
void vzsd_srv_reply::put_str(const char* name, std::string_view v) {
    field f{name, BLOBMSG_TYPE_STRING, std::vector<unsigned char>(v.begin(), v.end())};
    f.data.push_back(0);
    fields.push_back(std::move(f));
}
void vzsd_srv_reply::put_bin(const char* name, const void* p, size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    fields.push_back(field{name, BLOBMSG_TYPE_BINARY, std::vector<unsigned char>(b, b + n)});
}
// The pointer leads into the fields vector, so another put may invalidate it.
vzsd_srv_reply::field* vzsd_srv_reply::find(std::string_view name) {
    for (field& f : fields)
        if (f.name == name)
            return &f;
    return nullptr;
}

// Compresses with the session's own context. Empty input gives empty output and counts as success.
// The buffer is first sized to the worst case from zcomp_bound() and then cut to the bytes really
// written. The check against ZCOMP_MAX_INPUT comes before the narrowing to int32_t.
bool vzsd_srv_session::pack_data(const void* p, size_t n, std::vector<unsigned char>* out) {
    out->clear();
    if (n == 0)
        return true;
    if (n > ZCOMP_MAX_INPUT)
        return false;
    const int32_t bound = zcomp_bound(static_cast<int32_t>(n));
    if (bound <= 0)
        return false;
    out->resize(static_cast<size_t>(bound));
    const int32_t r = zcomp_compress(&pack, p, static_cast<int32_t>(n), out->data(), bound);
    if (r <= 0)
        return false;
    out->resize(static_cast<size_t>(r));
    return true;
}

// Returns the number of bytes written to out, 0 for empty input and -1 on failure. Sizes above
// INT32_MAX are refused first, because the cast for the decompressor would turn them into wrong or
// negative lengths.
int64_t vzsd_srv_session::unpack_data(const void* p, size_t n, void* out, size_t cap) {
    if (n == 0)
        return 0;
    if (n > INT32_MAX || cap > INT32_MAX)
        return -1;
    const int32_t r =
        zcomp_decompress(&pack, p, static_cast<int32_t>(n), out, static_cast<int32_t>(cap));
    return r < 0 ? -1 : r;
}

// ---- the server -----------------------------------------------------------------------------

vzsd_server::vzsd_server(vzsd_srv_opts opts) : opts_(std::move(opts)) {
    vzsd_srv_add_all(table_);
}

vzsd_server::~vzsd_server() {
    stop();
}

// Returns 0 once the listener is in the poller, otherwise -1. Nothing resets stop_, so an object
// that was stopped can't be started again.
int vzsd_server::start() {
    if (running_ || stop_.load())
        return -1;  // one run per object
    zcomp_init();
    const libpwd_conf pc{opts_.user.c_str(), opts_.password.c_str(), opts_.audit.c_str(), 0,
                         opts_.fail_count,   opts_.lock_minutes,     opts_.max_ips};
    if (libpwd_init(&pc) != 0)
        return -1;
    // Set as soon as libpwd is up and before the steps that can fail: stop() does nothing while
    // this is false, so with it set the destructor still releases what a failed start() had
    // opened.
    running_ = true;
    if (!opts_.root.empty()) {
        // O_PATH gives a descriptor that serves as the base for the *at() calls but can't be read
        // itself, and O_DIRECTORY makes the open fail when the root is not a directory.
        root_fd_ = ::open(opts_.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (root_fd_ < 0)
            return -1;
    }
    const int family =
        opts_.host.find(':') != std::string::npos ? OS_IPADDR_FAMILY_IPV6 : OS_IPADDR_FAMILY_IPV4;
    os_socket l = os_socket_init(OS_SOCKET_TYPE_TCP, family);
    if (l == nullptr)
        return -1;
    os_ipaddr a{};
    os_socket_reuse_addr_port(l);
    if (os_ipaddr_set(&a, opts_.host.c_str(), static_cast<uint16_t>(opts_.port), family) == 0 ||
        os_socket_bind(l, &a) != 1 || os_socket_listen(l, 64) != 1 || os_socket_local(l, &a) != 1) {
        os_socket_exit(l);
        return -1;
    }
    // Read back from the bound socket, so with a configured port of 0 this is the port the system
    // picked; url() relies on it.
    port_ = os_ipaddr_port(&a);
    listener_ = l;
    sock_env_init();
    auto* g = new accept_gate{};
    g->rec.type = SOCKET_TYPE_LISTEN;
    g->rec.name = "vzsd_srv";
    g->rec.accept = gate_accept;
    g->rec.user = g;
    g->srv = this;
    {
        std::lock_guard lk(gates_mu);
        gates().push_back(g);
    }
    gate_ = g;
    const os_poller_object o{OS_POLLER_OBJECT_SOCKET, l};
    // Comes last because a connection may be accepted from here on: the gate must be filled in and
    // port_ known by then. On failure stop() takes back all that was set up.
    if (os_poller_insert(sock_env_poller(), &o, OS_POLLER_EV_READ, &g->rec) != 1) {
        stop();
        return -1;
    }
    os_poller_spak(sock_env_poller());
    return 0;
}

// The order matters. New connections are cut off first, by removing the listener from the poller
// and detaching the gate; then the sessions are woken and joined; then the root descriptor and
// libpwd, which handlers may be using until their thread has ended, are released. A second call
// returns at once.
void vzsd_server::stop() {
    if (!running_)
        return;
    running_ = false;
    if (gate_ != nullptr) {
        auto* g = static_cast<accept_gate*>(gate_);
        const os_poller_object o{OS_POLLER_OBJECT_SOCKET, static_cast<os_socket>(listener_)};
        if (sock_env_poller() != nullptr)
            os_poller_remove(sock_env_poller(), &o);
        std::lock_guard lk(g->mu);
        g->srv = nullptr;
        gate_ = nullptr;
    }
    if (listener_ != nullptr) {
        os_socket_exit(static_cast<os_socket>(listener_));
        listener_ = nullptr;
    }
    {
        // The flag is set under mu_ although it is atomic: otherwise sleep_ms() could test it,
        // miss the notification sent just before it starts waiting, and sleep its full time.
        std::lock_guard lk(mu_);
        stop_.store(true);
    }
    cv_.notify_all();
    reap(true);
    if (root_fd_ >= 0) {
        ::close(root_fd_);
        root_fd_ = -1;
    }
    libpwd_exit();
}

// Needs a started server, since the port comes from start(). An IPv6 host is put in brackets to
// keep its colons apart from the one before the port: "::1" becomes "[::1]".
std::string vzsd_server::url() const {
    std::string host = opts_.host;
    if (host.find(':') != std::string::npos)
        host = "[" + host + "]";
    return "vzp://" + opts_.user + ":" + opts_.password + "@" + host + ":" + std::to_string(port_);
}

// The setters may be called while sessions run. They share mu_ with the getters and info_text(),
// which session threads use, so a string is not read while it is being replaced.
void vzsd_server::set_version(const std::string& v) {
    std::lock_guard lk(mu_);
    opts_.version = v;
}
void vzsd_server::set_platform(const std::string& p) {
    std::lock_guard lk(mu_);
    opts_.platform = p;
}
void vzsd_server::set_proto_ver(uint8_t v) {
    std::lock_guard lk(mu_);
    opts_.proto_ver = v;
}
std::string vzsd_server::version() const {
    std::lock_guard lk(mu_);
    return opts_.version;
}
std::string vzsd_server::platform() const {
    std::lock_guard lk(mu_);
    return opts_.platform;
}
uint8_t vzsd_server::proto_ver() const {
    std::lock_guard lk(mu_);
    return opts_.proto_ver;
}
// A null handler makes the code answer as an unknown request. For codes 8 and 20 an entry set here
// has no effect, as run_session() looks those up by command in their own tables.
void vzsd_server::set_handler(uint8_t code, vzsd_srv_handler h) {
    std::lock_guard lk(mu_);
    table_.req[code] = h;
}

// Returns a copy, so the caller can go through it while sessions go on recording.
std::vector<vzsd_rec_req> vzsd_server::requests() const {
    std::lock_guard lk(mu_);
    return rec_;
}
std::vector<vzsd_rec_req> vzsd_server::requests(uint8_t code) const {
    std::lock_guard lk(mu_);
    std::vector<vzsd_rec_req> out;
    for (const vzsd_rec_req& r : rec_)
        if (r.code == code)
            out.push_back(r);
    return out;
}
size_t vzsd_server::count(uint8_t code) const {
    std::lock_guard lk(mu_);
    return static_cast<size_t>(std::count_if(
        rec_.begin(), rec_.end(), [&](const vzsd_rec_req& r) { return r.code == code; }));
}
void vzsd_server::clear_requests() {
    std::lock_guard lk(mu_);
    rec_.clear();
}
void vzsd_server::add_fault(const vzsd_fault& f) {
    std::lock_guard lk(mu_);
    faults_.push_back(f);
}
void vzsd_server::clear_faults() {
    std::lock_guard lk(mu_);
    faults_.clear();
}

// Finds the first fault, in the order added, that fits the request and copies it to f. For code
// and cmd -1 fits everything, and so does a negative min_len. A positive times is counted down and
// the fault removed at zero; otherwise it stays. With code 8, min_len 4096 and times 2, the first
// two requests of code 8 that ask for 4096 or more are hit and the third passes.
bool vzsd_server::take_fault(uint8_t code, int32_t cmd, int64_t len, vzsd_fault* f, bool at_head) {
    std::lock_guard lk(mu_);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        // cut_request faults are matched when the head has arrived, the other kinds when the reply
        // is sent. At the head neither command nor length is known and both are passed as -1, so a
        // cut_request fault that names a command or a min_len of 0 or more doesn't fit there.
        if ((it->kind == vzsd_fault_kind::cut_request) != at_head)
            continue;
        if ((it->code != -1 && it->code != code) || (it->cmd != -1 && it->cmd != cmd) ||
            (it->min_len >= 0 && len < it->min_len))
            continue;
        *f = *it;
        if (it->times > 0 && --it->times == 0)
            faults_.erase(it);
        return true;
    }
    return false;
}

// True when the full time has passed, false when stop() cut it short. Waiting on the condition
// variable keeps a long delay from holding up stop(), which joins this thread.
bool vzsd_server::sleep_ms(int ms) {
    std::unique_lock lk(mu_);
    return !cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return stop_.load(); });
}

void vzsd_server::on_accept(int fd, const std::string& peer) {
    // The layer's sockets are non-blocking; a session thread blocks on its own socket and
    // stop() wakes it with a shutdown.
    const int fl = fcntl(fd, F_GETFL);
    if (fl >= 0)
        fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    // A reply goes out as head and body in two writes: without this the body waits for
    // the peer's delayed acknowledgement.
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Sessions that have ended are collected here or by stop(), so their descriptors stay open
    // until the next connection arrives.
    reap(false);
    auto s = std::make_unique<vzsd_srv_session>();
    s->srv = this;
    s->fd = fd;
    s->peer = peer;
    std::snprintf(s->pack.name, sizeof s->pack.name, "%s", "none");
    zcomp_open_ex(&s->pack);
    // The thread gets the plain pointer because s is moved into the list. The object itself
    // doesn't move, so the pointer holds until reap() has joined the thread.
    vzsd_srv_session* raw = s.get();
    // Held until the thread object is stored, so that reap(), which needs the same lock, can't see
    // a session whose th is still empty and destroy it without a join.
    std::lock_guard lk(mu_);
    if (stop_.load()) {
        zcomp_close(&s->pack);
        ::close(fd);
        return;
    }
    sessions_.push_back(std::move(s));
    raw->th = std::thread([this, raw] { run_session(raw); });
}

// Joins finished sessions (all of them, after waking them, when all is set) and closes
// their connections.
void vzsd_server::reap(bool all) {
    // Sessions are moved out under the lock but joined after it is released: a session thread
    // takes mu_ itself, and joining it with the lock held would deadlock.
    std::vector<std::unique_ptr<vzsd_srv_session>> gone;
    {
        std::lock_guard lk(mu_);
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            // Makes a thread blocked in recv() see the end of the stream. The descriptor is closed
            // after the join, so its number can't be given to a new connection while the old
            // thread still uses it.
            if (all && !(*it)->done.load())
                ::shutdown((*it)->fd, SHUT_RDWR);
            if (all || (*it)->done.load()) {
                gone.push_back(std::move(*it));
                it = sessions_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& s : gone) {
        if (s->th.joinable())
            s->th.join();
        zcomp_close(&s->pack);
        ::close(s->fd);
    }
}

std::string vzsd_server::info_text() const {
    std::lock_guard lk(mu_);
    return "ver=[" + opts_.version + "]\nplat=[" + opts_.platform +
           "]\narch=[x86_64]\nbit=[64]\norder=[little]\nis_root=[" +
           std::to_string(geteuid() == 0 ? 1 : 0) + "]\nlog_file=[" + opts_.log_file + "]\n";
}

// Handles one connection, one request at a time: read the 8-byte head ('V', 'Z', version, code,
// big-endian length word), read the body, parse, record, dispatch, reply. Malformed bodies and
// refused requests get an error reply and the loop goes on; a bad head or a failed read ends the
// session.
void vzsd_server::run_session(vzsd_srv_session* s) {
    std::vector<unsigned char> body;
    while (!stop_.load()) {
        unsigned char head[8];
        if (!read_full(s->fd, head, sizeof head))
            break;
        if (head[0] != 'V' || head[1] != 'Z')
            break;  // no way to find the next frame
        const uint32_t word = load_be32(head + 4);
        const uint32_t len = word & BLOB_ATTR_LEN_MASK;
        // The length counts its own four-byte word, so less than 4 is impossible and would make
        // the subtractions below wrap around.
        if (len < 4)
            break;
        if (vzsd_fault cut; take_fault(head[3], -1, -1, &cut, true)) {
            reset_conn(s->fd);
            break;
        }
        // The sender pads the body to a multiple of four, and the padding must be read too or the
        // next head would start in the wrong place. With len 13, 12 bytes are read and the first 9
        // are parsed.
        const size_t padded = (static_cast<size_t>(len) + 3) & ~size_t{3};
        body.assign(padded - 4, 0);
        if (!read_full(s->fd, body.data(), body.size()))
            break;
        vzsd_srv_req rq;
        rq.code = head[3];
        rq.ver = head[2];
        vzsd_srv_reply out;
        int32_t cmd = -1;
        const bool parsed = parse_fields(body.data(), len - 4, &rq.fields);
        if (parsed)
            cmd = record_of(rq).cmd;
        // Every request received counts for resume, refused or not (see srv_resume.h).
        vzsd_srv_resume_before(*s, rq.code, cmd);
        if (!parsed) {
            out.set_error(VERR_PROTOCOL, "malformed request body");
        } else {
            vzsd_rec_req rec = record_of(rq);
            cmd = rec.cmd;
            vzsd_srv_handler h = nullptr;
            {
                // Recorded before the handler runs and the reply leaves, so a client that has its
                // answer finds its request in requests(). The lock ends before the handler is
                // called, because methods such as info_text() take it themselves.
                std::lock_guard lk(mu_);
                rec_.push_back(std::move(rec));
                if (rq.code == 8 || rq.code == 20) {
                    const auto& t = rq.code == 8 ? table_.cmd8 : table_.cmd20;
                    auto it = t.find(cmd);
                    h = it != t.end() ? it->second : nullptr;
                } else {
                    h = table_.req[rq.code];
                }
            }
            const bool login_req = rq.code == 1 || rq.code == 2 || rq.code == 90 || rq.code == 91;
            if (!s->logged_in && !login_req)
                out.set_error(kPermissionDenied, "not logged in");
            else if (h == nullptr)
                out.set_error(VERR_NOT_IMPLEMENTED,
                              "unknown request " + std::to_string(rq.code) +
                                  (cmd >= 0 ? " command " + std::to_string(cmd) : ""));
            else
                h(*s, rq, out);
        }
        // Runs before send_reply(), so it sees the reply as the handler made it, before a fault
        // alters or drops it.
        vzsd_srv_resume_after(*s, rq.code, cmd, out);
        send_reply(s, rq, cmd, out);
        if (out.close) {
            ::shutdown(s->fd, SHUT_RDWR);
            break;
        }
    }
    // The peer sees the end at once; the descriptor is closed when the session is reaped.
    ::shutdown(s->fd, SHUT_RDWR);
    // Set last, when the thread is finished with the session: from here on reap() may join it and
    // free the session.
    s->done.store(true);
}

// Applies at most one matching fault, builds the frame and writes it. A dropped reply leaves the
// connection open and the session reads on; where r.close is set, run_session() shuts the
// connection down afterwards.
void vzsd_server::send_reply(vzsd_srv_session* s, const vzsd_srv_req& rq, int32_t cmd,
                             vzsd_srv_reply& r) {
    if (r.none)
        return;
    vzsd_fault f;
    int32_t rq_len = -1;
    rq.i32("len", &rq_len);
    const bool faulted = take_fault(rq.code, cmd, rq_len, &f);
    if (faulted) {
        switch (f.kind) {
            case vzsd_fault_kind::delay:
                if (!sleep_ms(f.delay_ms))
                    return;
                break;
            case vzsd_fault_kind::drop:
                return;
            case vzsd_fault_kind::close:
                r.close = true;
                return;
            case vzsd_fault_kind::errno_override:
                r.fields.clear();
                r.set_error(f.err, f.err_text);
                break;
            case vzsd_fault_kind::oversize_data: {
                // Fills f.bytes with a fixed pattern and sends it packed in place of the real
                // data. The shift changes the pattern every 512 bytes: byte 0 is 0 and byte 512 is
                // 1 (3584 + 1, cut to eight bits). An existing four-byte "len" is set to the
                // unpacked size so the two agree.
                std::vector<unsigned char> plain(f.bytes);
                for (size_t i = 0; i < plain.size(); ++i)
                    plain[i] = static_cast<unsigned char>(i * 7 + (i >> 9));
                std::vector<unsigned char> packed;
                s->pack_data(plain.data(), plain.size(), &packed);
                if (vzsd_srv_reply::field* d = r.find("data"))
                    d->data = packed;
                else
                    r.put_bin("data", packed.data(), packed.size());
                if (vzsd_srv_reply::field* l = r.find("len"); l != nullptr && l->data.size() == 4)
                    store_be32(l->data.data(), f.bytes);
                break;
            }
            default:
                break;
        }
    }
    // These two are not in r.fields, so the loop below, which skips a missing field by name, can't
    // leave them out.
    const bool skip_errno =
        faulted && f.kind == vzsd_fault_kind::missing_field && f.field == "errno";
    const bool skip_errstr =
        faulted && f.kind == vzsd_fault_kind::missing_field && f.field == "errno_str";
    msg_buf mb{};
    bool ok = blob_buf_begin(&mb, 2) == 0;
    unsigned char b4[4];
    store_be32(b4, static_cast<uint32_t>(r.err));
    if (ok && !skip_errno)
        ok = blobmsg_put_field(&mb, BLOBMSG_TYPE_INT32, "errno", b4, 4) == 0;
    if (ok && !skip_errstr)
        ok = blobmsg_put_field(&mb, BLOBMSG_TYPE_STRING, "errno_str", r.err_text.c_str(),
                               static_cast<unsigned>(r.err_text.size() + 1)) == 0;
    for (const vzsd_srv_reply::field& fl : r.fields) {
        if (!ok)
            break;
        if (faulted && f.kind == vzsd_fault_kind::missing_field && f.field == fl.name)
            continue;
        ok = blobmsg_put_field(&mb, fl.type, fl.name.c_str(), fl.data.data(),
                               static_cast<unsigned>(fl.data.size())) == 0;
    }
    if (!ok) {
        // Too large for one frame (or no memory): an error reply instead.
        blob_buf_begin(&mb, 2);
        store_be32(b4, static_cast<uint32_t>(VERR_NO_MEMORY));
        blobmsg_put_field(&mb, BLOBMSG_TYPE_INT32, "errno", b4, 4);
        blobmsg_put_string(&mb, "errno_str", "reply too large");
    }
    // The root attribute's first four bytes become bytes 4 to 7 of the head, so the body sent
    // starts at offset 4 of the buffer. A root of 32 padded bytes goes out as the 8-byte head and
    // 28 bytes of body.
    const auto* root = reinterpret_cast<const blob_attr*>(mb.buf);
    const size_t total = blob_padded_len(root);
    unsigned char head[8] = {'V', 'Z', proto_ver(), rq.code, 0, 0, 0, 0};
    memcpy(head + 4, mb.buf, 4);
    if (faulted && f.kind == vzsd_fault_kind::bad_magic)
        head[1] = 'X';
    if (faulted && f.kind == vzsd_fault_kind::short_head) {
        // At most 7 of the head's 8 bytes, however large f.bytes is, so the head is cut short in
        // each case.
        write_full(s->fd, head, std::min<size_t>(f.bytes, 7));
        r.close = true;
    } else if (faulted && f.kind == vzsd_fault_kind::short_body) {
        write_full(s->fd, head, sizeof head);
        // The full body has total - 4 bytes; the limit of total - 5 makes sure at least one is
        // missing while the head announces them all.
        write_full(s->fd, mb.buf + 4, std::min<size_t>(f.bytes, total - 5));
        r.close = true;
    } else if (write_full(s->fd, head, sizeof head)) {
        write_full(s->fd, mb.buf + 4, total - 4);
    }
    blob_buf_release(&mb);
}

void srv_info(vzsd_srv_session& s, const vzsd_srv_req& rq, vzsd_srv_reply& out) {
    (void)rq;
    out.put_str("info", s.srv->info_text());
}

// An errno without a portable code becomes VERR_GENERAL, so the result is not 0 even then.
int32_t vzsd_srv_errcode(int eno) {
    const int c = os_verr_get(eno);
    return c == 0 ? VERR_GENERAL : c;
}

void vzsd_srv_os_error(vzsd_srv_reply& out, const char* what) {
    // Saved before anything else, as building the strings may change errno. For the same reason
    // the caller must come here straight after the failing call.
    const int eno = errno;
    out.set_error(vzsd_srv_errcode(eno), std::string(what) + ": " + strerror(eno));
}

// Maps the file type bits to the number used in replies; a FIFO or socket gives 0. A symbolic link
// shows up as 5 when the mode comes from a call that doesn't follow links, such as lstat().
int32_t vzsd_srv_type_of(mode_t m) {
    if (S_ISREG(m))
        return 1;
    if (S_ISDIR(m))
        return 2;
    if (S_ISBLK(m))
        return 3;
    if (S_ISCHR(m))
        return 4;
    if (S_ISLNK(m))
        return 5;
    return 0;
}
