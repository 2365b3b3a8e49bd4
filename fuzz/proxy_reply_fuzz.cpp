// Fuzzes the proxy handshakes with hostile replies: the first byte picks the protocol
// (HTTP CONNECT, SOCKS4, SOCKS5 without or with a user), the rest is what the proxy
// answers, served through the connection's installable read and write procedures (the
// requests go nowhere). Every reply must end in success or in a
// failure with a message, never read out of bounds or wait; the proxy password must
// never reach a log line.
#include <algorithm>
#include <cstring>

#include "fuzz_support.h"
#include "libnet/net_proxy.h"

namespace {

constexpr char kMarker[] = "Pw-marker";  // the proxy password

// The reply still to be served.
const uint8_t* g_reply = nullptr;
size_t g_left = 0;

int32_t reply_read(net_conn*, void* buf, int32_t len) {
    const size_t n = std::min(static_cast<size_t>(len), g_left);
    memcpy(buf, g_reply, n);
    g_reply += n;
    g_left -= n;
    return static_cast<int32_t>(n);
}

int32_t request_sink(net_conn*, const void*, int32_t len) {
    return len;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    // The reply itself may carry the marker (the fuzzer learns it): the peer's bytes may
    // be shown, so the check holds only for inputs without it.
    const bool planted =
        std::search(data, data + size, kMarker, kMarker + strlen(kMarker)) != data + size;
    fuzz_forbid_in_log(planted ? nullptr : kMarker);
    g_reply = data + 1;
    g_left = size - 1;
    // A TCP connection whose session procedures are the fuzz input and a sink; it is
    // never closed (its handles are only markers).
    static char marker;
    net_conn nc{};
    nc.type = NET_TCP_TYPE;
    nc.handle = &marker;
    nc.ssl = &marker;
    net_sock_update(&nc, reply_read, request_sink);
    errp e{};
    vz_proxy_conf proxy{};
    const int kind = data[0] % 4;
    if (kind == 3 || kind == 0) {
        strcpy(proxy.user, "user");
        strcpy(proxy.pwd, kMarker);
    }
    int rc = -1;
    switch (kind) {
        case 0:
            rc = proxy_http_init(&nc, "target.example", 443, &proxy, &e);
            break;
        case 1:
            rc = proxy_sock4_init(&nc, "127.0.0.1", 80, &proxy, &e);
            break;
        default:
            rc = proxy_sock5_init(&nc, "target.example", 443, &proxy, &e);
            break;
    }
    FUZZ_EXPECT(rc == 0 || rc == -1);
    FUZZ_EXPECT(rc == 0 || errp_msg(&e)[0] != '\0');
    FUZZ_EXPECT(planted || strstr(errp_msg(&e), kMarker) == nullptr);
    return 0;
}
