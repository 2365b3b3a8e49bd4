// System socket addresses (save: system to record; load: record to system) and the
// forward and reverse lookups.
#include "libpal/network/os_sockaddr.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstring>

#include "libpal/comm/pal_log.h"
#include "libpal/memory/mem_endian.h"
#include "libpal/string/str_safe.h"

// Converts between os_ipaddr records and the system's socket address structures, and builds host
// name lookups in both directions on top of that. The family field picks the layout each time, and
// the result is the length of that layout, with 0 meaning failure. A forward lookup passes the
// first answer through os_sockaddr_save; a reverse lookup builds the system address with
// os_sockaddr_load first. These assertions tie the fixed lengths to the platform's structures, so
// a different layout stops the build.
static_assert(sizeof(sockaddr_in) == OS_SOCKADDR_IPV4_LEN);
static_assert(sizeof(sockaddr_in6) == OS_SOCKADDR_IPV6_LEN);
static_assert(sizeof(sockaddr_un) == OS_SOCKADDR_UNIX_LEN);
// os_sockaddr_load clears 128 bytes behind a sockaddr_storage pointer, so the type must be at
// least that large.
static_assert(sizeof(sockaddr_storage) >= 128);

namespace {

// Ports travel in network order: one explicit conversion each way.
uint16_t port_from_wire(const in_port_t& wire) noexcept {
    // Port 80 lies in memory as the bytes 0 and 80, which are read high byte first on a machine of
    // either byte order.
    return load_be16(&wire);
}

in_port_t port_to_wire(uint16_t port) noexcept {
    in_port_t wire;
    store_be16(&wire, port);
    return wire;
}

// Save and load share this test, so they agree on which addresses carry a scope; for others the
// scope is not copied.
bool v6_scoped(const os_ipv6& v) noexcept {
    return os_ipv6_is_linklocal(&v) || os_ipv6_is_mc_linklocal(&v);
}

}  // namespace

// The whole structure of the family is copied, whatever length the system reported, so saddr must
// have that many readable bytes: 110 for a local socket. Callers that receive into a zeroed
// sockaddr_storage meet this, and the zeros end a short path.
int os_sockaddr_save(os_ipaddr* ipaddr, const sockaddr* saddr) noexcept {
    if (!PAL_CHECK(ipaddr != nullptr && saddr != nullptr, "ipaddr && saddr"))
        return 0;
    os_ipaddr_clear(ipaddr);
    switch (saddr->sa_family) {
        case AF_INET: {
            sockaddr_in in;
            memcpy(&in, saddr, sizeof in);
            os_ipaddr_bin_set(ipaddr, &in.sin_addr, 4, OS_IPADDR_FAMILY_IPV4);
            ipaddr->port = port_from_wire(in.sin_port);
            return OS_SOCKADDR_IPV4_LEN;
        }
        case AF_INET6: {
            sockaddr_in6 in6;
            memcpy(&in6, saddr, sizeof in6);
            os_ipaddr_bin_set(ipaddr, &in6.sin6_addr, 16, OS_IPADDR_FAMILY_IPV6);
            ipaddr->port = port_from_wire(in6.sin6_port);
            if (v6_scoped(ipaddr->u.ipv6))
                ipaddr->u.ipv6.scope = in6.sin6_scope_id;
            return OS_SOCKADDR_IPV6_LEN;
        }
        case AF_UNIX: {
            sockaddr_un un;
            memcpy(&un, saddr, sizeof un);
            // The path area has 108 bytes. Zero filling plus a copy that is at least one byte
            // short keeps a terminator at the end.
            char name[sizeof un.sun_path] = {};
            if (un.sun_path[0] != '\0') {
                memcpy(name, un.sun_path, sizeof un.sun_path - 1);  // cut to 107
                os_ipaddr_unix_set_cstr(ipaddr, name, 0);
            } else {
                // The leading zero byte marks an abstract name and is not part of it, so copying
                // starts at byte 1; the flag passed below records the kind instead.
                memcpy(name, un.sun_path + 1, sizeof un.sun_path - 2);  // cut to 106
                os_ipaddr_unix_set_cstr(ipaddr, name, 1);
            }
            return OS_SOCKADDR_UNIX_LEN;
        }
        default:
            PAL_CHECK_FATAL(false, "0");
            return 0;
    }
}

int os_sockaddr_load(sockaddr_storage* saddr, const os_ipaddr* ipaddr) noexcept {
    if (!PAL_CHECK(saddr != nullptr && ipaddr != nullptr, "saddr && ipaddr"))
        return 0;
    memset(saddr, 0, 128);
    // For an empty IP address the structure's zero bytes stay, which the system reads as the
    // wildcard address; family and port are still set.
    const bool any = os_ipaddr_ip_is_any(ipaddr);
    switch (ipaddr->family) {
        case OS_IPADDR_FAMILY_IPV4: {
            sockaddr_in in{};
            in.sin_family = AF_INET;
            if (!any)
                memcpy(&in.sin_addr, ipaddr->u.ipv4.addr, 4);
            in.sin_port = port_to_wire(ipaddr->port);
            memcpy(saddr, &in, sizeof in);
            return OS_SOCKADDR_IPV4_LEN;
        }
        case OS_IPADDR_FAMILY_IPV6: {
            sockaddr_in6 in6{};
            in6.sin6_family = AF_INET6;
            if (!any) {
                memcpy(&in6.sin6_addr, ipaddr->u.ipv6.addr, 16);
                if (v6_scoped(ipaddr->u.ipv6))
                    in6.sin6_scope_id = ipaddr->u.ipv6.scope;
            }
            in6.sin6_port = port_to_wire(ipaddr->port);
            memcpy(saddr, &in6, sizeof in6);
            return OS_SOCKADDR_IPV6_LEN;
        }
        case OS_IPADDR_FAMILY_UNIX: {
            sockaddr_un un{};
            un.sun_family = AF_UNIX;
            const os_unixaddr& u = ipaddr->u.unixaddr;
            const size_t n = strnlen(u.path, sizeof u.path);
            if (!u.is_abstract) {
                // A path of 108 or more characters is cut to 107, so the zeroed structure still
                // ends it with a zero byte.
                memcpy(un.sun_path, u.path, n < sizeof un.sun_path ? n : sizeof un.sun_path - 1);
            } else {
                // At most 106 characters pass: they fill bytes 1 to 106 and byte 107 stays zero.
                // An abstract name is refused rather than cut, since a cut one would name a
                // different socket.
                if (!PAL_CHECK(n < sizeof un.sun_path - 1, "n < sizeof(addru->sun_path) - 1"))
                    return 0;
                memcpy(un.sun_path + 1, u.path, n);
            }
            memcpy(saddr, &un, sizeof un);
            return OS_SOCKADDR_UNIX_LEN;
        }
        default:
            PAL_CHECK_FATAL(false, "0");
            return 0;
    }
}

int os_addrinfo_addr(const char* name, os_ipaddr* addr) noexcept {
    if (!PAL_CHECK(name != nullptr && addr != nullptr, "name && addr"))
        return 0;
    // addr is both input and output: its family and port are read into the request before
    // os_sockaddr_save overwrites them. If the lookup fails, addr keeps its old content.
    addrinfo hints{};
    hints.ai_family = addr->family == OS_IPADDR_FAMILY_IPV4   ? AF_INET
                      : addr->family == OS_IPADDR_FAMILY_IPV6 ? AF_INET6
                                                              : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    char service[32] = "";
    // Passing the port as service text makes it come back inside the answer: 8080 becomes "8080"
    // and is saved as 8080 again. Port 0 passes no service.
    if (addr->port != 0)
        str_sprintf_s(service, sizeof service, "%u", static_cast<unsigned>(addr->port));
    addrinfo* answer = nullptr;
    if (getaddrinfo(name, service[0] != '\0' ? service : nullptr, &hints, &answer) != 0)
        return 0;
    int len = 0;
    // Just the first answer is used. It is copied into addr before the list is freed.
    if (PAL_CHECK(answer != nullptr && answer->ai_addr != nullptr, "answer && answer->ai_addr"))
        len = os_sockaddr_save(addr, answer->ai_addr);
    if (answer != nullptr)
        freeaddrinfo(answer);
    return len;
}

char* os_addrinfo_name(const os_ipaddr* addr, char* name, size_t maxn) noexcept {
    if (!PAL_CHECK(addr != nullptr && name != nullptr && maxn != 0, "addr && name && maxn"))
        return nullptr;
    sockaddr_storage ss;
    // A record with no address and no family would hit the fatal branch of os_sockaddr_load, so it
    // gets length 0 and fails the check below instead.
    const int len = os_ipaddr_is_empty(addr) && addr->family == 0 ? 0 : os_sockaddr_load(&ss, addr);
    if (!PAL_CHECK(len != 0, "saddrlen"))
        return nullptr;
    // NI_NAMEREQD makes an address without a name an error; without it the numeric text would come
    // back as if it were a host name.
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&ss), static_cast<socklen_t>(len), name,
                    static_cast<socklen_t>(maxn), nullptr, 0, NI_NAMEREQD) != 0)
        return nullptr;
    return name;
}
