// Proxy handshakes: HTTP CONNECT, SOCKS4/4a and SOCKS5 over a temporary connection on
// the proxy socket.
#include "libnet/net_proxy.h"

#include <arpa/inet.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "libnet/net_log.h"
#include "libpal/memory/mem_endian.h"
#include "libpal/network/os_sockaddr.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_tool.h"

namespace {

// Rejects what would not survive the cast to uint16_t in the SOCKS requests: 65536 would go out as
// port 0.
bool valid_port(int port) noexcept {
    return port > 0 && port <= 65535;
}

// Two or more colons: an IPv6 literal.
bool is_ipv6_literal(const char* host) noexcept {
    // The second search starts one past the first hit, so "::1" counts as a literal while "a:1",
    // with its single colon, does not.
    const char* first = strchr(host, ':');
    return first != nullptr && strchr(first + 1, ':') != nullptr;
}

// A target that can stand in a request line: not empty, no blank, no control character.
bool safe_target(const char* host) noexcept {
    if (host[0] == '\0')
        return false;
    // The host is copied as it stands into the CONNECT line and the Host header, where a blank
    // would split the request line and a CR or LF would start a new header. Bytes from 0x80 up
    // pass.
    for (const auto* p = reinterpret_cast<const unsigned char*>(host); *p != 0; ++p)
        if (*p <= 0x20 || *p == 0x7f)
            return false;
    return true;
}

// Reads exactly n bytes (the connection waits its time-out for them); the count read.
int32_t read_n(net_conn* nc, void* buf, int32_t n) noexcept {
    // A time-out or a closing peer gives a short count and an error gives -1, so callers compare
    // the result with n rather than test for a negative value.
    return net_read(nc, buf, n);
}

// Codes 1 to 8 return a constant string and leave buf untouched; other codes are formatted into
// buf, so buf has to outlive the use of the result.
const char* socks5_reply_text(int code, char* buf, size_t size) noexcept {
    static const char* const kTexts[] = {
        nullptr,
        "General SOCKS server failure!",       // 1
        "Connection not allowed by ruleset!",  // 2
        "Network unreachable!",                // 3
        "Host unreachable!",                   // 4
        "Connection refused!",                 // 5
        "TTL (packet time to live) expired!",  // 6
        "SOCKS Command not supported!",        // 7
        "Address type not supported!",         // 8
    };
    if (code >= 1 && code <= 8)
        return kTexts[code];
    snprintf(buf, size, "proxy unkown error: %d", code);
    return buf;
}

}  // namespace

// Sends one CONNECT request, judges the reply by its first 12 bytes, then consumes the rest of the
// head up to the blank line. On 0 the next byte on the connection is the first one from the
// target.
int proxy_http_init(net_conn* nc, const char* host, int port, const vz_proxy_conf* proxy,
                    errp* e) noexcept {
    NET_LOG(LOG2_DBG, "==>\n");
    if (!safe_target(host) || !valid_port(port)) {
        ERRP_SET(e, VERR_PARAM, "proxy target invalid");
        return -1;
    }
    try {
        // The colons of an IPv6 literal would run into the port, hence the brackets: "2001:db8::1"
        // with port 443 becomes "[2001:db8::1]:443".
        const bool v6 = is_ipv6_literal(host);
        const std::string target =
            (v6 ? "[" + std::string(host) + "]" : std::string(host)) + ":" + std::to_string(port);
        std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
        // A second copy of the request for the log, built in step with req; it gets the
        // authorization header name without the credentials.
        std::string shown = req;
        if (proxy->user[0] != '\0') {
            std::string cred = std::string(proxy->user) + ":" + proxy->pwd;
            std::string b64(PL_BASE64_ENCODE_LEN(cred.size()) + 1, '\0');
            const int n = str_base64_encode(cred.data(), cred.size(), b64.data(), b64.size());
            std::fill(cred.begin(), cred.end(), '\0');
            if (n < 0) {
                ERRP_SET(e, VERR_GENERAL, "proxy send error");
                return -1;
            }
            req += "Proxy-Authorization: Basic " + b64.substr(0, static_cast<size_t>(n)) + "\r\n";
            std::fill(b64.begin(), b64.end(), '\0');
            shown += "Proxy-Authorization: Basic \r\n";
        }
        req += "\r\n";
        shown += "\r\n";
        if (req.size() >= 4096) {
            ERRP_SET(e, VERR_GENERAL, "proxy send error");
            return -1;
        }
        NET_LOG(LOG2_VERB, "[%s]", shown.c_str());
        const auto len = static_cast<int32_t>(req.size());
        const int32_t w = net_write(nc, req.data(), len);
        std::fill(req.begin(), req.end(), '\0');
        if (w != len) {
            ERRP_SET(e, VERR_GENERAL, "proxy send error");
            return -1;
        }
    } catch (const std::bad_alloc&) {
        ERRP_SET(e, VERR_NO_MEMORY, "proxy send error");
        return -1;
    }

    // Twelve bytes reach exactly to the end of the status code: in "HTTP/1.1 200" the digit at
    // index 9 is the status class. The four spare zero bytes keep the text terminated for the log.
    char buf[16] = {};
    const int32_t r = read_n(nc, buf, 12);
    if (r != 12) {
        NET_LOG(LOG2_DBG, "net_read ret=%d !=12 error\n", r);
        ERRP_SET(e, VERR_GENERAL, "proxy recv len error");
        return -1;
    }
    // Any 2xx status is success. On failure only the class digit picks the error text, so every
    // 4xx status gets the same one.
    if (buf[9] != '2') {
        buf[11] = '\0';
        // The bytes come from the peer, so control characters are turned into dots before they go
        // to the log.
        for (char& ch : buf)
            if (ch != '\0' && (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f))
                ch = '.';
        NET_LOG(LOG2_DBG, "net_read [%s] buf[9]=%c !=2 error\n", buf, buf[9]);
        ERRP_SET(e, VERR_GENERAL,
                 buf[9] == '4' ? "proxy user or pwd error" : "proxy read return error");
        return -1;
    }
    NET_LOG(LOG2_VERB, "read last...\n");
    bool after_cr = false;
    bool after_crlf = false;
    // Reads byte by byte because whatever follows the blank line already belongs to the tunnelled
    // stream; a larger read would swallow it. The bound stops a peer that sends header data
    // without end. The 12 status bytes are not counted.
    for (size_t count = 0; count < PROXY_HTTP_HEAD_MAX; ++count) {
        char ch = 0;
        if (net_read(nc, &ch, 1) <= 0) {
            ERRP_SET(e, VERR_GENERAL, "proxy read return error");
            return -1;
        }
        if (ch == '\r') {
            after_cr = true;
        } else if (ch == '\n' && after_cr) {
            if (after_crlf) {
                NET_LOG(LOG2_DBG, "proxy init ok!!\n");
                return 0;
            }
            // One line end seen. In "OK\r\n\r\n" the first LF sets this and the second returns
            // success; an ordinary character in between, as in "\r\nVia", clears both flags.
            after_crlf = true;
        } else {
            after_cr = false;
            after_crlf = false;
        }
    }
    ERRP_SET(e, VERR_GENERAL, "proxy reply head longer than %zu bytes", PROXY_HTTP_HEAD_MAX);
    return -1;
}

// Resolves the host here, since the plain SOCKS4 request carries only an IPv4 address, then sends
// one request and reads one fixed reply of 8 bytes.
int proxy_sock4_init(net_conn* nc, const char* host, int port, const vz_proxy_conf* proxy,
                     errp* e) noexcept {
    NET_LOG(LOG2_DBG, "==>\n");
    if (!valid_port(port) || host[0] == '\0') {
        ERRP_SET(e, VERR_PARAM, "proxy target invalid");
        return -1;
    }
    // Tested before the lookup, so a literal gets its own error text without asking the resolver.
    if (is_ipv6_literal(host)) {
        ERRP_SET(e, VERR_GENERAL, "SOCK4 does not support IPv6");
        return -1;
    }
    // An IPv4 address when the name has one; only a name with nothing but IPv6
    // addresses is the IPv6 case.
    os_ipaddr addr{};
    os_ipaddr_family_set(&addr, OS_IPADDR_FAMILY_IPV4);
    if (os_addrinfo_addr(host, &addr) == 0) {
        // This second lookup, with no family set, only chooses the error text: it tells a name
        // with IPv6 addresses alone from one that does not resolve. Both cases fail.
        os_ipaddr any{};
        if (os_addrinfo_addr(host, &any) != 0 && os_ipaddr_family(&any) == OS_IPADDR_FAMILY_IPV6) {
            ERRP_SET(e, VERR_GENERAL, "SOCK4 does not support IPv6");
            return -1;
        }
        ERRP_SET(e, VERR_PARAM, "addrinfo_addr %s error", host);
        return -1;
    }
    if (os_ipaddr_family(&addr) != OS_IPADDR_FAMILY_IPV4) {
        ERRP_SET(e, VERR_GENERAL, "SOCK4 does not support IPv6");
        return -1;
    }
    const uint8_t* ip = addr.u.ipv4.addr;  // network order
    NET_LOG(LOG2_VERB, "hostaddr=%x\n", load_be32(ip));
    const bool socks4a = ip[0] == 255 && ip[1] == 255 && ip[2] == 255 && ip[3] == 255;
    try {
        // The fixed part is 8 bytes: version, command, two for the port (443 goes out as 01 BB)
        // and four for the address.
        std::vector<uint8_t> req(8);
        req[0] = 4;  // version
        req[1] = 1;  // connect
        store_be16(&req[2], static_cast<uint16_t>(port));
        if (socks4a) {
            NET_LOG(LOG2_DBG, "use socks4a\n");
            const uint8_t marker[4] = {0, 0, 0, 1};
            memcpy(&req[4], marker, 4);
        } else {
            memcpy(&req[4], ip, 4);
        }
        // The + 1 takes the terminating zero along, which ends the field on the wire. An empty
        // user still sends that one byte, and user "bob" makes a request of 12 bytes.
        req.insert(req.end(), proxy->user, proxy->user + strlen(proxy->user) + 1);
        if (socks4a)
            req.insert(req.end(), host, host + strlen(host) + 1);
        net_write(nc, req.data(), static_cast<int32_t>(req.size()));  // a failure shows in the read
    } catch (const std::bad_alloc&) {
        ERRP_SET(e, VERR_NO_MEMORY, "proxy read return error");
        return -1;
    }
    uint8_t reply[8] = {};
    const int32_t r = read_n(nc, reply, 8);
    // 0x5A is the granted code. The port and address in the other six bytes are not used, but they
    // must be read here or they would appear as the first data of the session.
    if (r == 8 && reply[0] == 0 && reply[1] == 0x5A)
        return 0;
    NET_LOG(LOG2_DBG, "ret=%d error\n", r);
    ERRP_SET(e, VERR_GENERAL, "proxy read return error");
    return -1;
}

// Runs up to three exchanges in fixed order: method choice, user and password if the proxy picks
// method 2, then the connect request. Failed writes are not checked, as the read that follows each
// of them comes back short.
int proxy_sock5_init(net_conn* nc, const char* host, int port, const vz_proxy_conf* proxy,
                     errp* e) noexcept {
    NET_LOG(LOG2_VERB, "=>\n");
    const size_t host_len = strlen(host);
    const size_t user_len = strlen(proxy->user);
    const size_t pwd_len = strlen(proxy->pwd);
    // The host, user and password each travel behind a one-byte length, which is why longer values
    // are refused before anything is sent.
    if (!valid_port(port) || host_len == 0 || host_len > PROXY_SOCKS5_FIELD_MAX) {
        ERRP_SET(e, VERR_PARAM, "proxy target invalid for SOCKS5");
        return -1;
    }
    if (user_len > PROXY_SOCKS5_FIELD_MAX || pwd_len > PROXY_SOCKS5_FIELD_MAX) {
        ERRP_SET(e, VERR_PARAM, "SOCKS5 user or password longer than 255 bytes");
        return -1;
    }
    const bool with_user = user_len > 0;
    // Shared by all messages. The largest is the login, 1 + 1 + 255 + 1 + 255 = 513 bytes; a
    // connect request with a host name needs at most 4 + 1 + 255 + 2 = 262.
    uint8_t buf[4 + 1 + 255 + 2 + 255 + 2] = {};
    // Version, number of methods, then the methods: 0 is no authentication, 2 is user and
    // password. Method 2 is offered only when there is a user to send.
    const uint8_t greet_none[] = {5, 1, 0};
    const uint8_t greet_user[] = {5, 2, 0, 2};
    if (with_user)
        net_write(nc, greet_user, sizeof greet_user);
    else
        net_write(nc, greet_none, sizeof greet_none);
    int32_t r = read_n(nc, buf, 2);
    // Without a user only method 0 was offered, so any other choice is folded into 0xFF, the code
    // for no acceptable method, and fails below.
    if (!with_user && buf[1] != 0)
        buf[1] = 0xFF;
    if (r < 2 || buf[0] != 5 || buf[1] == 0xFF) {
        NET_LOG(LOG2_DBG, "nrbytes=%d buf[0]=0x%x buf[1]=0x%x error\n", r, buf[0], buf[1]);
        ERRP_SET(e, VERR_PARAM, "Proxy read return error");
        return -1;
    }
    if (buf[1] == 2) {
        size_t n = 0;
        buf[n++] = 1;
        buf[n++] = static_cast<uint8_t>(user_len);
        memcpy(buf + n, proxy->user, user_len);
        n += user_len;
        buf[n++] = static_cast<uint8_t>(pwd_len);
        memcpy(buf + n, proxy->pwd, pwd_len);
        n += pwd_len;
        net_write(nc, buf, static_cast<int32_t>(n));
        // Clears the password from the buffer before the reply is read into it.
        memset(buf, 0, sizeof buf);
        r = read_n(nc, buf, 2);
        // Both tests are needed: the buffer was just zeroed, so after a short read buf[1] would
        // still be 0 and look like success.
        if (r != 2 || buf[1] != 0) {
            ERRP_SET(e, VERR_PARAM, "Proxy password or user name error");
            return -1;
        }
    }

    size_t n = 0;
    buf[n++] = 5;  // version
    buf[n++] = 1;  // connect
    buf[n++] = 0;  // reserved
    in_addr v4{};
    os_ipv6 v6{};
    if (strcmp(host, "255.255.255.255") != 0 && inet_aton(host, &v4) != 0) {
        buf[n++] = 1;
        memcpy(buf + n, &v4.s_addr, 4);  // already network order
        n += 4;
    } else if (os_ipv6_cstr_set(&v6, host) != 0) {
        buf[n++] = 4;
        memcpy(buf + n, v6.addr, 16);
        n += 16;
    } else {
        buf[n++] = 3;
        buf[n++] = static_cast<uint8_t>(host_len);
        memcpy(buf + n, host, host_len);
        n += host_len;
    }
    store_be16(buf + n, static_cast<uint16_t>(port));
    n += 2;
    net_write(nc, buf, static_cast<int32_t>(n));

    r = read_n(nc, buf, 4);
    if (r == 4 && buf[0] == 5 && buf[1] == 0) {
        // What is left of the reply is the bound address and a two-byte port: 4 + 2 for IPv4, 16 +
        // 2 for IPv6, or the announced length + 2 for a name. It has to be drained so that the
        // session starts at its own first byte.
        int32_t rest = 0;
        switch (buf[3]) {
            case 1:
                rest = 6;
                break;
            case 4:
                rest = 18;
                break;
            case 3:
                if (read_n(nc, buf, 1) != 1) {
                    ERRP_SET(e, VERR_GENERAL, "proxy read return error");
                    return -1;
                }
                rest = buf[0] + 2;
                break;
            default:
                // RFC 1928 defines no other type: its length is unknown, the stream unusable.
                ERRP_SET(e, VERR_GENERAL, "proxy reply address type %u unknown", buf[3]);
                return -1;
        }
        if (read_n(nc, buf, rest) == rest)
            return 0;
        ERRP_SET(e, VERR_GENERAL, "proxy read return error");
        return -1;
    }
    char text[64];
    ERRP_SET(e, VERR_GENERAL, "%s", socks5_reply_text(buf[1], text, sizeof text));
    return -1;
}

// Connects to the proxy itself and runs the handshake that matches its type. The returned socket
// belongs to the caller and is ready for the target's data; if the handshake fails it is closed
// here.
os_socket proxy_tcp_connect(const char* host, int port, net_connect_params* p, errp* e) noexcept {
    NET_LOG(LOG2_VERB, "==>\n");
    // sock_tcp_init goes through the proxy named in p, so the type is set to direct for this one
    // call, which would otherwise lead back here. It is restored before the result is looked at,
    // leaving p unchanged on failure too.
    const int kept = p->proxy.type;
    p->proxy.type = VZ_PROXY_NONE;
    os_socket s = sock_tcp_init(p->proxy.host, p->proxy.port, p, e);
    p->proxy.type = kept;
    if (s == nullptr) {
        NET_LOG(LOG2_DBG, "connect proxy server %s:%d failed\n", p->proxy.host, p->proxy.port);
        return nullptr;
    }
    NET_LOG(LOG2_DBG, "connect proxy ip=%s port=%d ok!\n", p->proxy.host, p->proxy.port);
    // A short-lived wrapper that lets the handshakes use net_read and net_write. It has no TLS
    // session, so they run in clear text on the socket, and it is dropped without net_close
    // because the socket lives on.
    net_conn tmp{};
    tmp.type = NET_TCP_TYPE;
    tmp.handle = s;
    // The time-out bounds each read and write separately, so a handshake of several steps may take
    // longer than connect_timeout in total.
    tmp.timeout = p->connect_timeout;
    int rc = -1;
    switch (kept) {
        case VZ_PROXY_SOCKS4:
            rc = proxy_sock4_init(&tmp, host, port, &p->proxy, e);
            break;
        case VZ_PROXY_SOCKS5:
            rc = proxy_sock5_init(&tmp, host, port, &p->proxy, e);
            break;
        case VZ_PROXY_HTTP:
            rc = proxy_http_init(&tmp, host, port, &p->proxy, e);
            break;
        default:
            ERRP_SET(e, VERR_GENERAL, "Unsupported proxy type=%d", kept);
            break;
    }
    if (rc != 0) {
        sock_close(s);
        return nullptr;
    }
    return s;
}
