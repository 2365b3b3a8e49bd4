// Fuzzes the address texts: any text is accepted or refused without reading past it;
// an accepted address prints and reads back as itself; where the system's inet_pton
// accepts a text too, both give the same bytes (every dotted text it accepts is
// accepted here as well).
#include <arpa/inet.h>

#include <cstring>

#include "fuzz_support.h"
#include "libpal/network/os_ipaddr.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = fuzz_text(data, size);
    char buf[OS_UNIXADDR_CSTR_MAXN];

    os_ipv4 v4{};
    uint8_t sys4[4];
    const bool ok4 = os_ipv4_cstr_set(&v4, text.c_str()) == 1;
    if (inet_pton(AF_INET, text.c_str(), sys4) == 1)
        FUZZ_EXPECT(ok4 && memcmp(sys4, v4.addr, 4) == 0);
    if (ok4) {
        os_ipv4 back{};
        FUZZ_EXPECT(os_ipv4_cstr(&v4, buf, sizeof buf) != nullptr);
        FUZZ_EXPECT(os_ipv4_cstr_set(&back, buf) == 1 && os_ipv4_is_equal(&v4, &back));
    }

    os_ipv6 v6{};
    uint8_t sys6[16];
    const bool ok6 = os_ipv6_cstr_set(&v6, text.c_str()) == 1;
    if (ok6 && inet_pton(AF_INET6, text.c_str(), sys6) == 1)
        FUZZ_EXPECT(memcmp(sys6, v6.addr, 16) == 0);
    if (ok6) {
        os_ipv6 back{};
        FUZZ_EXPECT(os_ipv6_cstr(&v6, buf, sizeof buf) != nullptr);
        FUZZ_EXPECT(os_ipv6_cstr_set(&back, buf) == 1 && memcmp(back.addr, v6.addr, 16) == 0);
        FUZZ_EXPECT(os_ipv6_is_equal(&v6, &back) || v6.scope > 0x7fffffffu);
    }

    os_ipaddr a{};
    a.port = 443;
    if (os_ipaddr_ip_cstr_set(&a, text.c_str(), 0)) {
        FUZZ_EXPECT(ok4 || ok6);
        FUZZ_EXPECT(os_ipaddr_cstr(&a, buf, sizeof buf) != nullptr);
        FUZZ_EXPECT(os_ipaddr_host_cstr(&a, buf, sizeof buf) != nullptr);
        os_ipaddr b = a;
        FUZZ_EXPECT(os_ipaddr_ipv6(&b) != nullptr && os_ipaddr_ip_is_equal(&a, &b));
    } else {
        FUZZ_EXPECT(!ok4 && !ok6);
    }
    return 0;
}
