// A scripted peer for the remote-disk client tests: a socket pair whose far end the test
// drives by hand, a decoder of request frames written with byte arithmetic only
// (independent of the client's builders), and reply frames built field by field. The
// loopback fake server (sd_fake_srv.h) decodes its requests with the same decoder.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "libpal/network/os_socket.h"
#include "libvzsd/sd_comm.h"

namespace sdpeer {

using bytes = std::vector<uint8_t>;

enum : int { STR = 4, I64 = 5, I32 = 6, BIN = 3 };

struct fld {
    std::string name;
    int type;
    int64_t num;       // I32, I64
    std::string data;  // STR (without its zero), BIN
    bool operator==(const fld& o) const {
        return name == o.name && type == o.type && num == o.num && data == o.data;
    }
};
inline std::ostream& operator<<(std::ostream& os, const fld& f) {
    return os << f.name << "/" << f.type << "/" << f.num << "/" << f.data;
}
inline fld s_(const char* n, std::string v) {
    return {n, STR, 0, std::move(v)};
}
inline fld i32_(const char* n, int64_t v) {
    return {n, I32, v, {}};
}
inline fld i64_(const char* n, int64_t v) {
    return {n, I64, v, {}};
}
inline fld bin_(const char* n, std::string v) {
    return {n, BIN, 0, std::move(v)};
}
// A text sent as data: the text and its zero byte.
inline fld text_(const char* n, const std::string& v) {
    return bin_(n, v + std::string(1, '\0'));
}

inline uint64_t be(const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; i++)
        v = (v << 8) | p[i];
    return v;
}

// Decodes a request body (the root's payload, len bytes at p) into its fields; false when
// malformed. Data is addressed from p, never by indexing a container: an empty last field
// starts exactly at the end of the frame.
inline bool decode_body(const uint8_t* p, size_t len, std::vector<fld>* out) {
    size_t at = 0;
    while (at + 4 <= len) {
        const auto word = static_cast<uint32_t>(be(p + at, 4));
        const size_t raw = word & 0xffffff;
        if ((word & 0x80000000u) == 0 || raw < 8 || at + raw > len)
            return false;
        const auto nlen = static_cast<size_t>(be(p + at + 4, 2));
        const size_t d = 4 + ((nlen + 6) & ~size_t{3});
        if (d > raw)
            return false;
        fld x{std::string(reinterpret_cast<const char*>(p + at + 6), nlen),
              static_cast<int>((word >> 24) & 0x7f),
              0,
              {}};
        const size_t dlen = raw - d;
        const char* dp = reinterpret_cast<const char*>(p + at + d);
        if (x.type == I32 && dlen == 4)
            x.num = static_cast<int32_t>(be(p + at + d, 4));
        else if (x.type == I64 && dlen == 8)
            x.num = static_cast<int64_t>(be(p + at + d, 8));
        else if (x.type == STR && dlen >= 1 && dp[dlen - 1] == '\0')
            x.data.assign(dp, dlen - 1);
        else if (x.type == BIN)
            x.data.assign(dp, dlen);
        else
            return false;
        out->push_back(x);
        at += (raw + 3) & ~size_t{3};
    }
    return at == len || (at > len && at - len < 4);
}

// Decodes one request frame at f[*pos]: code and fields in order; advances *pos.
inline bool decode(const bytes& f, size_t* pos, int* code, std::vector<fld>* out) {
    const size_t base = *pos;
    if (f.size() < base + 8 || f[base] != 'V' || f[base + 1] != 'Z' || f[base + 2] != 1)
        return false;
    *code = f[base + 3];
    const auto root = static_cast<uint32_t>(be(f.data() + base + 4, 4));
    const size_t rlen = root & 0xffffff;
    const size_t padded_end = base + 4 + ((rlen + 3) & ~size_t{3});
    if ((root >> 24) != 2 || rlen < 4 || padded_end > f.size())
        return false;
    *pos = padded_end;
    return decode_body(f.data() + base + 8, rlen - 4, out);
}

struct frame {
    int code = -1;
    std::vector<fld> fields;
};

// The reply builder: fills one root of id 2 and frames it with the given version and
// code bytes.
inline bytes reply_frame(const std::function<void(msg_buf*)>& fill, uint8_t ver = 1,
                         uint8_t code = 0) {
    msg_buf b{};
    if (blob_buf_begin(&b, 2) != 0) {
        ADD_FAILURE() << "no room for a reply frame";
        return {};
    }
    fill(&b);
    bytes out = {'V', 'Z', ver, code};
    out.insert(out.end(), b.buf, b.buf + blob_padded_len(reinterpret_cast<blob_attr*>(b.buf)));
    blob_buf_release(&b);
    return out;
}
// "errno" 0 and a "data" binary field: the reply of a request-8 command.
inline bytes data_reply(const std::string& data) {
    return reply_frame([&](msg_buf* b) {
        blobmsg_put_u32(b, "errno", 0);
        blobmsg_put_string(b, "errno_str", "");
        blobmsg_put_field(b, BLOBMSG_TYPE_BINARY, "data", data.data(),
                          static_cast<unsigned>(data.size()));
    });
}
inline bytes errno_reply(int eno, const char* text) {
    return reply_frame([&](msg_buf* b) {
        blobmsg_put_u32(b, "errno", static_cast<uint32_t>(eno));
        blobmsg_put_string(b, "errno_str", text);
    });
}

class peer_test : public ::testing::Test {
protected:
    void SetUp() override {
        os_socket pair[2] = {nullptr, nullptr};
        ASSERT_EQ(os_socket_pair(OS_SOCKET_TYPE_TCP, pair), 1);
        s.conn.type = NET_TCP_TYPE;
        s.conn.handle = pair[0];
        s.conn.timeout = 200;
        s.err = &e;
        peer = pair[1];
    }
    void TearDown() override {
        vzsd_cli_ctx_free(&s);
        if (peer != nullptr)
            os_socket_exit(peer);
    }
    // Closes the far end: the client's next read sees the connection's end.
    void close_peer() {
        os_socket_exit(peer);
        peer = nullptr;
    }
    void send(const bytes& out) {
        ASSERT_EQ(os_socket_send(peer, out.data(), static_cast<int32_t>(out.size())),
                  static_cast<int32_t>(out.size()));
    }
    bytes recv_all() {
        bytes b(1 << 20);
        const int32_t r = os_socket_recv(peer, b.data(), static_cast<int32_t>(b.size()));
        b.resize(r > 0 ? static_cast<size_t>(r) : 0);
        return b;
    }
    // Exactly n bytes the client sent, or fewer when the connection ends first.
    bytes recv_exact(size_t n) {
        bytes b(n);
        size_t got = 0;
        while (got < n) {
            const int32_t r = os_socket_recv(peer, b.data() + got, static_cast<int32_t>(n - got));
            if (r <= 0)
                break;
            got += static_cast<size_t>(r);
        }
        b.resize(got);
        return b;
    }
    // Every request frame the client sent since the last call.
    std::vector<frame> frames() {
        const bytes b = recv_all();
        std::vector<frame> out;
        size_t at = 0;
        while (at < b.size()) {
            frame f;
            if (!decode(b, &at, &f.code, &f.fields)) {
                ADD_FAILURE() << "undecodable request frame";
                break;
            }
            out.push_back(std::move(f));
        }
        return out;
    }

    vzsd_cli_ctx s{};
    errp e{};
    os_socket peer = nullptr;
};

}  // namespace sdpeer
