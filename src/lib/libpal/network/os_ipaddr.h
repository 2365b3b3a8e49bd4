// Network addresses: the one value record of every endpoint (os_ipaddr) and its three
// address kinds: IPv4 (os_ipv4), IPv6 with a scope (os_ipv6) and local sockets
// (os_unixaddr). Clearing, classification, comparison, text forms in both directions and
// conversions between the kinds.
//
// Address bytes are held in network order (first octet first), exactly as in the
// system's socket addresses and on the wire; ports are host-order numbers. Records are
// plain values: callers own them and copy them freely; a zero-filled record is an empty
// address of family 0.
//
// Bad pointer arguments are non-fatal checks ("expr[...]: assert failed") that give the
// failure result; the fatal checks guard programming errors only (a record of family 0
// that claims an address, a change between the IP and the local families, a buffer too
// small for the texts of empty addresses). Text parsers never reach a fatal check.
#pragma once

#include <cstddef>
#include <cstdint>

// Family codes of os_ipaddr (also the family codes of the socket layer).
enum os_ipaddr_family_code : int {
    OS_IPADDR_FAMILY_NONE = 0,
    OS_IPADDR_FAMILY_IPV4 = 1,  // AF_INET
    OS_IPADDR_FAMILY_IPV6 = 2,  // AF_INET6
    OS_IPADDR_FAMILY_UNIX = 3,  // AF_UNIX
};

// Buffer sizes of the text forms, terminator included.
inline constexpr size_t OS_IPV4_CSTR_MAXN = 16;
inline constexpr size_t OS_IPV6_CSTR_MAXN = 60;
inline constexpr size_t OS_UNIXADDR_CSTR_MAXN = 108;
inline constexpr size_t OS_IPADDR_CSTR_MAXN = 80;  // 108 for local-socket addresses

struct os_ipv4 {
    uint8_t addr[4];  // network order
};

struct os_ipv6 {
    uint32_t scope;    // scope id; meaningful for link-local and multicast link-local only
    uint8_t addr[16];  // network order
};

struct os_unixaddr {
    uint8_t is_abstract;  // non-zero: a name in the abstract namespace
    char path[108];       // at most 107 characters and the terminator
};

struct os_ipaddr {
    uint8_t family : 7;  // os_ipaddr_family_code
    uint8_t is_set : 1;  // 1 when an address is present; 0: the record is empty
    uint16_t port;       // host order; 0 for local sockets
    union {
        os_ipv4 ipv4;
        os_ipv6 ipv6;
        os_unixaddr unixaddr;
    } u;
};

// IPv4 values.
void os_ipv4_clear(os_ipv4* ipv4) noexcept;
uint8_t os_ipv4_is_any(const os_ipv4* ipv4) noexcept;       // 0.0.0.0
uint8_t os_ipv4_is_loopback(const os_ipv4* ipv4) noexcept;  // exactly 127.0.0.1
uint8_t os_ipv4_is_equal(const os_ipv4* ipv4, const os_ipv4* other) noexcept;
// "%u.%u.%u.%u" into data (maxn at least OS_IPV4_CSTR_MAXN); data, or nullptr.
char* os_ipv4_cstr(const os_ipv4* ipv4, char* data, size_t maxn) noexcept;
// Dotted text: exactly four parts of decimal digits, each at most 255 (leading zeros
// allowed, an empty part is 0). 1 valid (stored when ipv4 is given), 0 refused.
uint8_t os_ipv4_cstr_set(os_ipv4* ipv4, const char* text) noexcept;
// 1 when a and b agree on every bit set in mask, 0 when not, -1 when a text is refused.
int os_ipv4_cstr_same_subnet(const char* a, const char* mask, const char* b) noexcept;

// IPv6 values. The tests give 1 for a null pointer after the check.
void os_ipv6_clear(os_ipv6* ipv6) noexcept;
uint8_t os_ipv6_is_any(const os_ipv6* ipv6) noexcept;           // ::
uint8_t os_ipv6_is_loopback(const os_ipv6* ipv6) noexcept;      // ::1
uint8_t os_ipv6_is_linklocal(const os_ipv6* ipv6) noexcept;     // fe80::/10
uint8_t os_ipv6_is_sitelocal(const os_ipv6* ipv6) noexcept;     // fec0::/10
uint8_t os_ipv6_is_multicast(const os_ipv6* ipv6) noexcept;     // ff00::/8
uint8_t os_ipv6_is_mc_linklocal(const os_ipv6* ipv6) noexcept;  // ff02::/16 and kin
// Equal bytes and, when ipv6 is (multicast) link-local, equal scopes.
uint8_t os_ipv6_is_equal(const os_ipv6* ipv6, const os_ipv6* other) noexcept;
// Eight groups of four lower-case hex digits, no "::" shortening, "%<scope>" for
// (multicast) link-local addresses; maxn at least OS_IPV6_CSTR_MAXN. data, or nullptr.
char* os_ipv6_cstr(const os_ipv6* ipv6, char* data, size_t maxn) noexcept;
// IPv6 text (groups, one "::", an IPv4 tail after "::" or "::ffff:", a "%" scope).
// 1 valid (stored when ipv6 is given), 0 refused.
uint8_t os_ipv6_cstr_set(os_ipv6* ipv6, const char* text) noexcept;

// Local-socket values.
void os_unixaddr_clear(os_unixaddr* unixaddr) noexcept;  // the path only
uint8_t os_unixaddr_is_abstract(const os_unixaddr* unixaddr) noexcept;
uint8_t os_unixaddr_is_equal(const os_unixaddr* unixaddr, const os_unixaddr* other) noexcept;
char* os_unixaddr_cstr(const os_unixaddr* unixaddr, char* data, size_t maxn) noexcept;
// Stores the flag and the text cut to 107 characters; 1, or 0 for a null text.
uint8_t os_unixaddr_cstr_set(os_unixaddr* unixaddr, const char* text, uint8_t abstract) noexcept;

// Address records.
void os_ipaddr_clear(os_ipaddr* a) noexcept;  // family 0, empty, port 0
void os_ipaddr_copy(os_ipaddr* dst, const os_ipaddr* src) noexcept;
void os_ipaddr_ip_clear(os_ipaddr* a) noexcept;  // the set flag only
uint8_t os_ipaddr_ip_is_empty(const os_ipaddr* a) noexcept;
uint8_t os_ipaddr_is_empty(const os_ipaddr* a) noexcept;
uint8_t os_ipaddr_ip_is_any(const os_ipaddr* a) noexcept;
uint8_t os_ipaddr_ip_is_loopback(const os_ipaddr* a) noexcept;
uint8_t os_ipaddr_ip_is_equal(const os_ipaddr* a, const os_ipaddr* b) noexcept;  // ports ignored
uint8_t os_ipaddr_is_equal(const os_ipaddr* a, const os_ipaddr* b) noexcept;
char* os_ipaddr_ip_cstr(const os_ipaddr* a, char* data, size_t maxn) noexcept;  // no port
char* os_ipaddr_cstr(const os_ipaddr* a, char* data, size_t maxn) noexcept;     // with port
char* os_ipaddr_host_cstr(const os_ipaddr* a, char* data, size_t maxn) noexcept;
uint8_t os_ipaddr_ip_cstr_set(os_ipaddr* a, const char* text, int family) noexcept;
uint8_t os_ipaddr_ip_bin_set(os_ipaddr* a, const void* bytes, size_t len, int family) noexcept;
uint8_t os_ipaddr_bin_set(os_ipaddr* a, const void* bytes, size_t len, int family) noexcept;
uint8_t os_ipaddr_set(os_ipaddr* a, const char* text, uint16_t port, int family) noexcept;
os_ipv4* os_ipaddr_ipv4(os_ipaddr* a) noexcept;  // may turn an IPv4-mapped record into IPv4
void os_ipaddr_ipv4_set(os_ipaddr* a, const os_ipv4* ipv4) noexcept;
os_ipv6* os_ipaddr_ipv6(os_ipaddr* a) noexcept;  // may turn an IPv4 record into IPv4-mapped
void os_ipaddr_ipv6_set(os_ipaddr* a, const os_ipv6* ipv6) noexcept;
os_unixaddr* os_ipaddr_unix(os_ipaddr* a) noexcept;
void os_ipaddr_unix_set(os_ipaddr* a, const os_unixaddr* unixaddr) noexcept;
uint8_t os_ipaddr_unix_set_cstr(os_ipaddr* a, const char* text, uint8_t abstract) noexcept;
void os_ipaddr_ip_set(os_ipaddr* a, const os_ipaddr* src) noexcept;
int os_ipaddr_family(const os_ipaddr* a) noexcept;
void os_ipaddr_family_set(os_ipaddr* a, int family) noexcept;
uint16_t os_ipaddr_port(const os_ipaddr* a) noexcept;
void os_ipaddr_port_set(os_ipaddr* a, uint16_t port) noexcept;
uint8_t os_ipaddr_cstr_valid(const char* text) noexcept;   // IPv4 dotted text
uint8_t os_ipaddr_cstr_valid6(const char* text) noexcept;  // IPv6 text
// 1 and the embedded address when ipv6 is IPv4-mapped (::ffff:a.b.c.d), else 0.
uint8_t os_ipaddr_ipv6_to_ipv4(const os_ipv6* ipv6, os_ipv4* ipv4) noexcept;
