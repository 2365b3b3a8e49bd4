// Interface addresses through getifaddrs.
#include "libpal/os/posix/os_adapter.h"

#include <ifaddrs.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "libpal/comm/pal_log.h"
#include "libpal/network/os_ipaddr.h"
#include "libpal/string/str_safe.h"

namespace {

// Walks the system's list of interface addresses for two uses: picking the first usable numeric
// address, and printing the entries. Both take a fresh list from getifaddrs, skip entries without
// an address, turn IPv4 and IPv6 ones into text with getnameinfo, and release the list before
// returning. No state is kept between calls.
socklen_t addr_len(int family) noexcept {
    return family == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6);
}

const char* family_text(int family) noexcept {
    switch (family) {
        case AF_PACKET:
            return "AF_PACKET";
        case AF_INET:
            return "AF_INET";
        case AF_INET6:
            return "AF_INET6";
        default:
            return "???";
    }
}

}  // namespace

// When nothing qualifies, out stays empty and the result is -1. The order of the system's list
// decides which address wins.
int os_adapter_get_active_ip(char* out, size_t size) noexcept {
    if (size > 0)
        out[0] = '\0';
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        PAL_LOG(LOG2_ERR | LOG2_F_ERRNO, "getifaddrs error: ");
        return -1;
    }
    int r = -1;
    for (const struct ifaddrs* a = list; a != nullptr && r != 0; a = a->ifa_next) {
        if (a->ifa_addr == nullptr)
            continue;
        const int family = a->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6)
            continue;
        char host[256];
        const int e = getnameinfo(a->ifa_addr, addr_len(family), host, sizeof host, nullptr, 0,
                                  NI_NUMERICHOST);
        // getnameinfo returns its own error codes, so gai_strerror supplies the text. Only this
        // entry is dropped and the search goes on.
        if (e != 0) {
            PAL_ERR("getnameinfo() failed: %s\n", gai_strerror(e));
            continue;
        }
        // IPv4 loopback is matched by its exact text; what else is refused depends on
        // os_ipaddr_cstr_valid.
        if (strcmp(host, "127.0.0.1") == 0 || os_ipaddr_cstr_valid(host) == 0)
            continue;
        str_safecopy_trunc(out, size, host);
        r = 0;
    }
    freeifaddrs(list);
    return r;
}

int os_get_active_ip(char* out, size_t size) noexcept {
    return os_adapter_get_active_ip(out, size);
}

int os_adapter_show() noexcept {
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        PAL_LOG(LOG2_ERR | LOG2_F_ERRNO, "getifaddrs error: ");
        return -1;
    }
    // An interface has one entry per address, so its name can be printed several times.
    for (const struct ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr)
            continue;
        const int family = a->ifa_addr->sa_family;
        printf("%-8s %s (%d)\n", a->ifa_name, family_text(family), family);
        // Entries of other families, such as AF_PACKET, get their heading line but no address
        // line.
        if (family != AF_INET && family != AF_INET6)
            continue;
        char host[NI_MAXHOST];
        const int e = getnameinfo(a->ifa_addr, addr_len(family), host, sizeof host, nullptr, 0,
                                  NI_NUMERICHOST);
        if (e != 0) {
            PAL_ERR("getnameinfo() failed: %s\n", gai_strerror(e));
            continue;
        }
        printf("\t\taddress: <%s>\n", host);
    }
    // Standard output may be buffered, for instance into a pipe; the flush makes the listing
    // appear at once.
    fflush(stdout);
    freeifaddrs(list);
    return 0;
}
