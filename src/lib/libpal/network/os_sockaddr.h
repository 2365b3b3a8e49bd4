// System socket addresses and name resolution: os_ipaddr records to and from the
// system's socket address structures (IPv4, IPv6, local sockets), host names to
// addresses (getaddrinfo) and addresses to host names (getnameinfo).
//
// Ports are in network order inside system addresses and host order inside os_ipaddr;
// address bytes are network order on both sides and are copied unchanged. A local
// socket address always has the length of the whole structure (110): an abstract name is
// the whole rest of the path area, trailing zero bytes included, the same for every use.
#pragma once

#include <sys/socket.h>

#include <cstddef>

#include "libpal/network/os_ipaddr.h"

// Lengths of the system addresses made and read here.
inline constexpr int OS_SOCKADDR_IPV4_LEN = 16;
inline constexpr int OS_SOCKADDR_IPV6_LEN = 28;
inline constexpr int OS_SOCKADDR_UNIX_LEN = 110;

// Fills ipaddr from the system address saddr; the address length (16, 28 or 110), or 0
// for null arguments. Another family is a programming error (fatal).
int os_sockaddr_save(os_ipaddr* ipaddr, const sockaddr* saddr) noexcept;
// Fills saddr (a buffer of at least 128 bytes, all of it cleared) from ipaddr; the
// address length, or 0 for null arguments or an abstract name of 107 characters. A
// record without a family is a programming error (fatal): check os_ipaddr_is_empty or
// set a family first. An empty record with a family stands for any address (binding).
int os_sockaddr_load(sockaddr_storage* saddr, const os_ipaddr* ipaddr) noexcept;

// Resolves the host text name into addr (its family, when 1 or 2, restricts the lookup;
// its port, when non-zero, is kept). The address length of the result, or 0.
int os_addrinfo_addr(const char* name, os_ipaddr* addr) noexcept;
// The host name of addr into name (maxn bytes); name, or nullptr when the address has
// no name.
char* os_addrinfo_name(const os_ipaddr* addr, char* name, size_t maxn) noexcept;
