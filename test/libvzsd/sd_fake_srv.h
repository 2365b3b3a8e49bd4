// A small remote-disk peer for the session and file tests: a loopback TCP listener on a
// free port whose thread serves one connection after another. Requests are decoded with
// byte arithmetic (sd_peer.h, not the client's code) and recorded; replies come from a
// handler that fills a reply body, or asks to stay silent or drop the connection.
//
// model is a server of that kind with one file in memory: logins (none, plain, or
// handshake), information with a settable version and platform, the pack agreement,
// open, close, read and write in both forms, seek, flush, set length and descriptor
// information, and fault switches for hostile replies.
#pragma once

#include <arpa/inet.h>
#include <lz4.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libnet/blobmsg.h"
#include "libpwd/libpwd.h"
#include "sd_peer.h"

namespace sdt {

// Requests are decoded by the scripted peer's decoder.
using sdpeer::be;
using sdpeer::BIN;
using sdpeer::decode_body;
using sdpeer::fld;
using sdpeer::I32;
using sdpeer::I64;
using sdpeer::STR;

// One decoded request. The code is negative when the body could not be decoded, so a malformed
// request never matches an expected code.
struct request {
    int code = 0;
    std::vector<fld> fields;
    // Returns the first field of that name, or nullptr if there is none. The pointer refers into
    // this request's own vector and is valid only as long as that vector is unchanged.
    const fld* get(const std::string& n) const {
        for (const fld& f : fields)
            if (f.name == n)
                return &f;
        return nullptr;
    }
    int64_t num(const std::string& n) const {
        const fld* f = get(n);
        // An absent field gives an unlikely number, so a comparison with an expected value fails
        // instead of passing on a default of 0.
        return f != nullptr ? f->num : -12345;
    }
    std::string text(const std::string& n) const {
        const fld* f = get(n);
        // Keeps an absent field apart from one that is present but empty, which gives "".
        return f != nullptr ? f->data : "<none>";
    }
};

// What a handler does with a request.
enum action { REPLY, SILENT, DROP };
using handler = std::function<action(const request&, msg_buf*)>;

// The handler runs on the server's thread and without mu_ held, while the test thread reads the
// records through the locked accessors. State shared with the handler, such as the model's fault
// switches, should be changed only while no request is under way.
class fake_srv {
public:
    explicit fake_srv(handler h) : h_(std::move(h)) {
        lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays zero, so bind picks a free one; getsockname then reads back which it was.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(lfd_, 8);
        socklen_t n = sizeof a;
        ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
        // Started last, once the listening socket and port are set. A client may connect before
        // the thread reaches accept, as the listen queue holds the connection.
        th_ = std::thread([this] { run(); });
    }
    ~fake_srv() {
        // The flag is set before the shutdowns, so the thread finds it when it wakes. The
        // shutdowns unblock a waiting accept or recv, and without them join could wait forever.
        // The listener is closed after the join, so its descriptor number cannot be reused while
        // the thread still uses it.
        stop_ = true;
        ::shutdown(lfd_, SHUT_RDWR);
        {
            // run() sets cfd_ to -1 under this lock before it closes the socket, so the descriptor
            // seen here is still open and still the right one.
            std::lock_guard<std::mutex> g(mu_);
            if (cfd_ >= 0)
                ::shutdown(cfd_, SHUT_RDWR);
        }
        th_.join();
        ::close(lfd_);
    }
    int port() const {
        return port_;
    }
    // Returns a copy, so the caller can look through it while the thread goes on recording.
    std::vector<request> reqs() const {
        std::lock_guard<std::mutex> g(mu_);
        return reqs_;
    }
    // Codes in order of arrival, with malformed requests as negative numbers.
    std::vector<int> codes() const {
        std::vector<int> c;
        for (const request& r : reqs())
            c.push_back(r.code);
        return c;
    }
    int connections() const {
        return conns_.load();
    }
    // Forgets the recorded requests but not the connection count, nor the model's own request
    // counter.
    void clear() {
        std::lock_guard<std::mutex> g(mu_);
        reqs_.clear();
    }
    uint8_t proto = 2;  // version byte of the replies

private:
    // Reads exactly n bytes, as recv may return fewer at a time. False means the peer closed or
    // the read failed; n of 0 succeeds at once.
    static bool recv_all(int fd, uint8_t* p, size_t n) {
        while (n > 0) {
            const ssize_t r = ::recv(fd, p, n, 0);
            if (r <= 0)
                return false;
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }
    // Serves one connection to its end before accepting the next, so a reconnecting client is
    // answered only after its old connection is finished. A failed accept ends the thread, which
    // is how the destructor's shutdown of the listener stops it.
    void run() {
        while (!stop_) {
            const int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            conns_++;
            {
                std::lock_guard<std::mutex> g(mu_);
                cfd_ = fd;
            }
            serve(fd);
            {
                // Cleared before the close, so that the destructor never shuts down a descriptor
                // number that may already belong to something else.
                std::lock_guard<std::mutex> g(mu_);
                cfd_ = -1;
            }
            ::close(fd);
        }
    }
    // Answers requests until the connection ends, the frame head is wrong or the handler asks to
    // drop. A frame starts with 'V', 'Z', a version byte and the request code, followed by a
    // four-byte length word.
    void serve(int fd) {
        for (;;) {
            uint8_t head[8];
            if (!recv_all(fd, head, 8) || head[0] != 'V' || head[1] != 'Z')
                return;
            // Just the low 24 bits of the word are the length; the top byte is masked away.
            const auto raw = static_cast<uint32_t>(be(head + 4, 4)) & 0xffffff;
            // The length counts its own four bytes but not the padding up to a multiple of four.
            // For raw = 21, padded is 24, so 20 more bytes are read and 17 of them are decoded.
            // Leaving the padding unread would put the next frame head out of step.
            const size_t padded = (raw + 3) & ~size_t{3};
            std::vector<uint8_t> body(padded > 4 ? padded - 4 : 0);
            if (!body.empty() && !recv_all(fd, body.data(), body.size()))
                return;
            request rq;
            rq.code = head[3];
            if (!decode_body(body.data(), raw - 4, &rq.fields))
                rq.code = -rq.code;  // recorded as malformed
            {
                // Recorded before the handler runs and before a reply goes out, so a test whose
                // call has returned with a reply finds the request in the list.
                std::lock_guard<std::mutex> g(mu_);
                reqs_.push_back(rq);
            }
            msg_buf b{};
            blob_buf_begin(&b, 2);
            const action a = h_(rq, &b);
            // Returning lets run() close the socket, so the client sees the connection end in
            // place of a reply. SILENT instead falls through, and the loop waits for the next
            // request on the same connection.
            if (a == DROP) {
                blob_buf_release(&b);
                return;
            }
            if (a == REPLY) {
                // Echoes the code byte as received, not rq.code, which may have been negated. The
                // blob begins with its own length header, so these four bytes and the blob's first
                // four make up the eight-byte head.
                std::vector<uint8_t> out = {'V', 'Z', proto, head[3]};
                out.insert(out.end(), b.buf,
                           b.buf + blob_padded_len(reinterpret_cast<blob_attr*>(b.buf)));
                size_t at = 0;
                while (at < out.size()) {
                    // send may take part of the data, hence the loop. MSG_NOSIGNAL turns a client
                    // that has gone away into an error result; otherwise SIGPIPE would end the
                    // test program.
                    const ssize_t w = ::send(fd, out.data() + at, out.size() - at, MSG_NOSIGNAL);
                    if (w <= 0)
                        break;
                    at += static_cast<size_t>(w);
                }
            }
            blob_buf_release(&b);
        }
    }

    handler h_;
    int lfd_ = -1;
    int cfd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> conns_{0};
    // Guards reqs_ and cfd_, which both threads touch. It is mutable so that the const accessors
    // can lock it.
    mutable std::mutex mu_;
    std::vector<request> reqs_;
    std::thread th_;
};

inline void ok(msg_buf* b) {
    blobmsg_put_u32(b, "errno", 0);
    blobmsg_put_string(b, "errno_str", "");
}
// Uses the same two fields as a success reply, so the client tells them apart by the errno value.
inline void fail(msg_buf* b, int eno, const char* text) {
    blobmsg_put_u32(b, "errno", static_cast<uint32_t>(eno));
    blobmsg_put_string(b, "errno_str", text);
}

// A server of the protocol with one file in memory.
struct model {
    std::string ver = "1.8.2";
    std::string plat = "linux";
    std::string user;  // empty: the probe is accepted
    std::string pass;
    std::string data;  // the file
    // The one position of the file, shared by every open. Opening does not reset it, so a client
    // that reopens has to seek before it uses the sequential forms.
    uint64_t pos = 0;
    // The codec in force for read and write data. An accepted pack agreement changes it.
    std::string pack = "lz4";
    bool refuse_pack = false;
    int login_errno = 0;           // the probe is refused with this (not 1)
    int drop_nth = -1;             // drop the connection instead of answering request n (0-based)
    int read_errno = 0;            // read requests answered with this errno
    int close_errno = 0;           // file close requests answered with this errno
    int64_t read_len_extra = 0;    // hostile: the reply's "len" above what the data holds
    size_t read_pad = 0;           // hostile: extra packed bytes in read replies
    size_t read_more = 0;          // hostile: more plain bytes packed than asked
    int write_len_extra = 0;       // hostile: the write count above the piece
    size_t write_room = SIZE_MAX;  // a filling disk: writes store at most this many bytes more
    size_t write_short_once = 0;   // the next write stores only this many bytes (0: off)
    // Counts dropped requests too, and is never reset. Setting drop_nth to the present n therefore
    // drops the very next request.
    int n = 0;                     // requests seen
    std::map<int64_t, std::string> ioctl2_data;  // request 8: reply data by command

    // Packs the data of a read reply. A failed compression gives an empty string.
    std::string packed(const std::string& plain) const {
        if (pack == "none")
            return plain;
        std::string out(static_cast<size_t>(LZ4_compressBound(static_cast<int>(plain.size()))),
                        '\0');
        const int r = LZ4_compress_default(plain.data(), out.data(), static_cast<int>(plain.size()),
                                           static_cast<int>(out.size()));
        out.resize(r > 0 ? static_cast<size_t>(r) : 0);
        return out;
    }
    // Unpacks a write's data into at most len bytes. Data that does not unpack gives an empty
    // string, so the write stores nothing and reports a count of 0. With "none" the bytes pass
    // through and len is not applied.
    std::string unpacked(const std::string& z, size_t len) const {
        if (pack == "none")
            return z;
        std::string out(len, '\0');
        const int r = LZ4_decompress_safe(z.data(), out.data(), static_cast<int>(z.size()),
                                          static_cast<int>(len));
        out.resize(r > 0 ? static_cast<size_t>(r) : 0);
        return out;
    }

    action operator()(const request& r, msg_buf* b) {
        // The counter moves even when the request is dropped, so one setting of drop_nth drops a
        // single request. A dropped request changes nothing else in the model.
        if (n++ == drop_nth)
            return DROP;
        switch (r.code) {
            case 1: {
                // Checked before the credentials, so the set errno wins even when no user is
                // configured.
                if (login_errno != 0) {
                    fail(b, login_errno, "login refused");
                    return REPLY;
                }
                char sha[64];
                // The probe carries the hashed password, so the configured one is hashed in the
                // same way before the comparison.
                libpwd_sha_pwd(pass.c_str(), sha, sizeof sha);
                if (user.empty() || (r.text("user") == user && r.text("passwd") == sha)) {
                    ok(b);
                    blobmsg_put_u32(b, "os_type", 2);
                } else {
                    fail(b, 1, "Wrong user or password");
                }
                return REPLY;
            }
            // Gets no reply at all, and the connection stays open for the next request.
            case 2:
                return SILENT;
            case 4:
                ok(b);
                blobmsg_put_string(
                    b, "info",
                    ("ver=[" + ver + "]\nplat=[" + plat + "]\nlog_file=[/v/log]\n").c_str());
                return REPLY;
            // Hands out version 1 and a fixed certificate text. The next case builds its key from
            // the same two values, so a change here has to be made there as well or the login
            // fails.
            case 90:
                ok(b);
                blobmsg_put_u32(b, "ver", 1);
                blobmsg_put_string(b, "cert", std::string(256, 'c').c_str());
                return REPLY;
            case 91: {
                char key[41];
                libpwd_build_key(user.c_str(), pass.c_str(), 1, std::string(256, 'c').c_str(), key,
                                 sizeof key);
                if (r.text("lkey") == key)
                    ok(b);
                else
                    fail(b, 1, "Wrong user or password");
                return REPLY;
            }
            case 20:
                // 10001 is the pack agreement. Other commands, such as the per-file time-outs, are
                // accepted without effect and can be checked through the recorded requests.
                if (r.num("cmd") == 10001) {
                    std::string name = r.text("data");
                    // The name arrives with its terminating zero byte, which would make the
                    // comparisons below fail. Without such a byte find gives npos and the whole
                    // text is kept.
                    name = name.substr(0, name.find('\0'));
                    // A refusal leaves pack as it was, so later data still uses the codec agreed
                    // before.
                    if (refuse_pack || (name != "lz4" && name != "none")) {
                        fail(b, 22, "unknown pack");
                        return REPLY;
                    }
                    pack = name;
                }
                ok(b);
                return REPLY;
            case 8: {
                // A command without prepared data is answered as not implemented, so a test has to
                // fill the map first.
                const auto it = ioctl2_data.find(r.num("cmd"));
                if (it == ioctl2_data.end()) {
                    fail(b, 38, "not implemented");
                    return REPLY;
                }
                ok(b);
                blobmsg_put_field(b, BLOBMSG_TYPE_BINARY, "data", it->second.data(),
                                  static_cast<unsigned>(it->second.size()));
                return REPLY;
            }
            case 10:
                ok(b);
                blobmsg_put_u64(b, "fd", 5);
                return REPLY;
            case 11:
                if (close_errno != 0) {
                    fail(b, close_errno, "close failed on the server: Input/output error");
                    return REPLY;
                }
                ok(b);
                return REPLY;
            case 14:
                ok(b);
                return REPLY;
            case 16:
                // Growing the file fills the new part with zero bytes. The position stays where it
                // was.
                data.resize(static_cast<size_t>(r.num("len")));
                ok(b);
                return REPLY;
            case 15: {
                // Mode 0 counts from the start, 1 from the present position and anything else from
                // the end. With 10000 bytes in the file, mode 2 and offset -1 give 9999.
                const int64_t m = r.num("mode");
                const int64_t base = m == 0   ? 0
                                     : m == 1 ? static_cast<int64_t>(pos)
                                              : static_cast<int64_t>(data.size());
                pos = static_cast<uint64_t>(base + r.num("offset"));
                ok(b);
                blobmsg_put_u64(b, "offset", pos);
                return REPLY;
            }
            case 19:
                ok(b);
                blobmsg_put_u32(b, "type", 2);
                blobmsg_put_u64(b, "len", data.size());
                blobmsg_put_u64(b, "offset", pos);
                blobmsg_put_u32(b, "sector_bytes", 512);
                blobmsg_put_string(b, "info", "file");
                return REPLY;
            case 12:
            case 29: {
                if (read_errno != 0) {
                    fail(b, read_errno, "read failed");
                    return REPLY;
                }
                // 29 is the positioned form: it brings its own offset and leaves pos alone. 12
                // reads at pos and moves it on.
                const uint64_t at = r.code == 29 ? static_cast<uint64_t>(r.num("offset")) : pos;
                const auto len = static_cast<size_t>(r.num("len"));
                // At or past the end the reply holds no data and a length of 0. The check is
                // needed because substr throws when its start lies beyond the string.
                const std::string plain =
                    at < data.size() ? data.substr(static_cast<size_t>(at), len + read_more)
                                     : std::string();
                // Stays within the asked length even when read_more packs extra. With len 4096 and
                // read_more 100, up to 4196 bytes are packed while the reply speaks of 4096.
                const size_t told = std::min(plain.size(), len);
                if (r.code == 12)
                    pos = at + told;
                // The padding is added after packing, so it lengthens the packed field without
                // changing the reported plain length.
                std::string z = packed(plain) + std::string(read_pad, 'x');
                ok(b);
                blobmsg_put_u32(b, "len",
                                static_cast<uint32_t>(static_cast<int64_t>(told) + read_len_extra));
                blobmsg_put_u32(b, "flags", 0);
                blobmsg_put_field(b, BLOBMSG_TYPE_BINARY, "data", z.data(),
                                  static_cast<unsigned>(z.size()));
                return REPLY;
            }
            case 13:
            case 30: {
                const uint64_t at = r.code == 30 ? static_cast<uint64_t>(r.num("offset")) : pos;
                const auto len = static_cast<size_t>(r.num("len"));
                std::string plain = unpacked(r.text("data"), len);
                // Like a disk's write: what fits is stored, and the count says so.
                size_t keep = std::min(plain.size(), write_room);
                // Works for one write and then switches itself off, so a client that sends the
                // rest can finish.
                if (write_short_once != 0) {
                    keep = std::min(keep, write_short_once);
                    write_short_once = 0;
                }
                // SIZE_MAX means no limit and must not be counted down. With 100 left, a piece of
                // 4096 stores 100 bytes and reports 100, and the next one stores none.
                if (write_room != SIZE_MAX)
                    write_room -= keep;
                plain.resize(keep);
                // Extends the file first, filling any gap before the offset with zero bytes, as
                // replace throws when its start lies beyond the string.
                if (data.size() < at + plain.size())
                    data.resize(static_cast<size_t>(at) + plain.size());
                data.replace(static_cast<size_t>(at), plain.size(), plain);
                if (r.code == 13)
                    pos = at + plain.size();
                ok(b);
                // Reports what was stored, not what was asked, plus the excess a hostile test has
                // set.
                blobmsg_put_u32(
                    b, "len",
                    static_cast<uint32_t>(plain.size() + static_cast<size_t>(write_len_extra)));
                return REPLY;
            }
            default:
                // Requests without a case of their own end here, such as 9, which the path data
                // test sends to look at its frame.
                fail(b, 38, "not implemented");
                return REPLY;
        }
    }
};

}  // namespace sdt
