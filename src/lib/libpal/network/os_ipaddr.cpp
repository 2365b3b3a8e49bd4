// Network addresses: the IPv4, IPv6 and local-socket kinds, then the os_ipaddr record
// (clearing, tests, equality, text forms, setters, kind conversions).
#include "libpal/network/os_ipaddr.h"

#include <cstring>

#include "libpal/comm/pal_log.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"

namespace {

// The IPv4 octets of a mapped address follow this prefix at offset 12, so the conversions and the
// mixed-family comparison below copy or compare four bytes at addr + 12.
constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Digits of both cases are taken. The -1 for other characters keeps them apart from the digit 0,
// so callers must test for >= 0, not for non-zero.
int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Tells whether the scope is part of the address's identity. Equality and the text form both ask
// here, so they agree on when a scope counts.
bool scoped(const os_ipv6& v) noexcept {
    return os_ipv6_is_linklocal(&v) || os_ipv6_is_mc_linklocal(&v);
}

bool is_mapped(const os_ipv6& v) noexcept {
    return memcmp(v.addr, kMappedPrefix, sizeof kMappedPrefix) == 0;
}

// The mask fits the code into the 7-bit field. The is_set bit beside it is not touched, so callers
// set or clear that flag themselves.
void set_family(os_ipaddr* a, int family) noexcept {
    a->family = static_cast<uint8_t>(family) & 0x7fu;
}

void ipv4_to_mapped(os_ipaddr* a) noexcept {
    // The mapped value is built in a local because u.ipv4 and u.ipv6 share storage: the IPv6 scope
    // lies over the four IPv4 octets, and writing it in place would wipe them before they are
    // copied.
    os_ipv6 v{};
    memcpy(v.addr, kMappedPrefix, sizeof kMappedPrefix);
    memcpy(v.addr + 12, a->u.ipv4.addr, 4);
    a->u.ipv6 = v;
    // The family changes only after the bytes are in place. Port and is_set stay as they were, so
    // an empty record remains empty.
    set_family(a, OS_IPADDR_FAMILY_IPV6);
}

// A path into a local-socket value, cut to 107 characters.
void unix_store(os_unixaddr* u, const char* text, uint8_t abstract) noexcept {
    // The whole area is zeroed first so that no bytes of a longer, earlier path remain. Because of
    // this order, text must not point into u->path itself.
    memset(u->path, 0, sizeof u->path);
    u->is_abstract = abstract;
    str_safecopy_trunc(u->path, sizeof u->path, text);
}

// The general IPv6 form: groups of hex digits, single ':' separators, one "::" that
// stands for a run of zero groups, an optional "%scope" after the eighth group.
bool ipv6_parse_groups(const char* text, os_ipv6* out) noexcept {
    // Groups start as zero, so a "::" only has to advance n over the ones it stands for.
    uint16_t groups[8] = {};
    int n = 0;  // groups closed so far, the zero run of "::" included
    uint32_t cur = 0;
    bool seen_double = false;
    uint32_t scope = 0;
    // Stores the group being read and starts the next one. The bound is tested before the write,
    // so a ninth group fails instead of running past the array. A group without digits is stored
    // as 0.
    auto close_group = [&]() noexcept -> bool {
        if (n >= 8)
            return false;
        groups[n++] = static_cast<uint16_t>(cur);
        cur = 0;
        return true;
    };
    // A text may start with "::" but not with a single colon.
    if (text[0] == ':' && text[1] != ':')
        return false;
    const char* p = text;
    for (; *p != '\0'; ++p) {
        const int h = hex_value(*p);
        if (h >= 0) {
            cur = cur * 16 + static_cast<uint32_t>(h);
            // Testing after every digit keeps cur small enough never to overflow. The limit is on
            // the value, not on the number of digits: "00001" passes, "10000" is refused.
            if (cur > 0xffff)
                return false;
            continue;
        }
        if (*p == ':') {
            if (p[1] != ':') {
                if (!close_group())
                    return false;
                continue;
            }
            // A second "::" would leave the length of each zero run undecided, and ":::" is no
            // separator at all.
            if (seen_double || p[2] == ':')
                return false;
            seen_double = true;
            // This closes the group before the "::". At the very start of a text there is none, so
            // a zero group is stored, which is correct since the run covers it.
            if (!close_group())
                return false;
            // Each colon counted here stands before one group still to be closed, so the count
            // tells how many places to keep free. For "fe80::1", n is 1 after "fe80", colons is 1
            // and run is 8 - 1 - 1 = 6. That makes n 7, and the final "1" closes as the eighth
            // group.
            int colons = 0;  // from the second colon of "::" to the end, scope included
            for (const char* q = p + 1; *q != '\0'; ++q)
                colons += *q == ':';
            const int run = 8 - n - colons;
            if (colons >= 7 || run <= 0)
                return false;
            n += run;  // the groups are already zero
            // Steps over the second colon of the pair. Otherwise the loop would take it for a
            // single separator and close one more group.
            ++p;
            continue;
        }
        if (*p == '%') {
            // With n at 7 the group being read is the eighth, and it is closed here. A "%" met
            // earlier, or one with nothing after it, refuses the text.
            if (n != 7 || !close_group() || p[1] == '\0')
                return false;
            // Only a scope that starts with a digit is converted. A name after the "%" is accepted
            // and leaves the scope 0.
            if (p[1] >= '0' && p[1] <= '9')
                scope = static_cast<uint32_t>(str_atoi(p + 1));
            // Leaving the loop here keeps p on the "%", which tells the code below that the last
            // group is already closed.
            break;
        }
        // This also refuses '.', which is why os_ipv6_cstr_set handles the dotted IPv4 tails
        // before it calls this parser.
        return false;
    }
    // The last group has no separator after it, so the end of the text closes it.
    if (*p == '\0' && !close_group())
        return false;
    if (n != 8)
        return false;
    // The result is written only once the whole text has passed, so a refused text leaves *out
    // untouched.
    out->scope = scope;
    for (int i = 0; i < 8; ++i) {
        // The high byte goes first, as network order asks: group 0xfe80 becomes the bytes fe, 80.
        out->addr[2 * i] = static_cast<uint8_t>(groups[i] >> 8);
        out->addr[2 * i + 1] = static_cast<uint8_t>(groups[i] & 0xff);
    }
    return true;
}

// Only text is folded to lower case, so prefix must be given in lower case. A text shorter than
// the prefix fails at its terminator, and nothing beyond it is read.
bool ci_prefix(const char* text, const char* prefix) noexcept {
    for (; *prefix != '\0'; ++text, ++prefix) {
        const char c = (*text >= 'A' && *text <= 'Z') ? static_cast<char>(*text + 32) : *text;
        if (c != *prefix)
            return false;
    }
    return true;
}

}  // namespace

// ---- IPv4 ----

void os_ipv4_clear(os_ipv4* ipv4) noexcept {
    if (!PAL_CHECK(ipv4 != nullptr, "ipv4"))
        return;
    memset(ipv4->addr, 0, sizeof ipv4->addr);
}

uint8_t os_ipv4_is_any(const os_ipv4* ipv4) noexcept {
    if (!PAL_CHECK(ipv4 != nullptr, "ipv4"))
        return 1;
    return (ipv4->addr[0] | ipv4->addr[1] | ipv4->addr[2] | ipv4->addr[3]) == 0;
}

uint8_t os_ipv4_is_loopback(const os_ipv4* ipv4) noexcept {
    if (!PAL_CHECK(ipv4 != nullptr, "ipv4"))
        return 0;
    static constexpr uint8_t kLoop[4] = {127, 0, 0, 1};
    return memcmp(ipv4->addr, kLoop, 4) == 0;
}

uint8_t os_ipv4_is_equal(const os_ipv4* ipv4, const os_ipv4* other) noexcept {
    if (!PAL_CHECK(ipv4 != nullptr && other != nullptr, "ipv4 && other"))
        return 0;
    return memcmp(ipv4->addr, other->addr, 4) == 0;
}

char* os_ipv4_cstr(const os_ipv4* ipv4, char* data, size_t maxn) noexcept {
    if (!PAL_CHECK(ipv4 != nullptr && data != nullptr && maxn >= OS_IPV4_CSTR_MAXN,
                   "ipv4 && data && maxn >= OS_IPV4_CSTR_MAXN"))
        return nullptr;
    str_sprintf_s(data, maxn, "%u.%u.%u.%u", ipv4->addr[0], ipv4->addr[1], ipv4->addr[2],
                  ipv4->addr[3]);
    return data;
}

uint8_t os_ipv4_cstr_set(os_ipv4* ipv4, const char* text) noexcept {
    if (!PAL_CHECK(text != nullptr, "cstr"))
        return 0;
    uint8_t parts[4] = {};
    int n = 0;
    uint32_t cur = 0;
    // The loop has no end condition because the terminator is handled as a separator: it closes
    // the last part in the same branch as '.', and the break there stops the reading.
    for (const char* p = text;; ++p) {
        if (*p >= '0' && *p <= '9') {
            cur = cur * 10 + static_cast<uint32_t>(*p - '0');
            // Testing after each digit means cur is at most 255 * 10 + 9 = 2559 before it is
            // refused, so a long run of digits cannot overflow it.
            if (cur > 255)
                return 0;
        } else if (*p == '.' || *p == '\0') {
            // Tested before the store, so the fifth part of "1.2.3.4.5" is refused instead of
            // being written past parts.
            if (n == 4)
                return 0;
            parts[n++] = static_cast<uint8_t>(cur);
            cur = 0;
            if (*p == '\0')
                break;
        } else {
            return 0;
        }
    }
    // Fewer than four parts are refused. os_ipv6_cstr_set relies on this: the "1" of "::1" must
    // not pass as an IPv4 tail.
    if (n != 4)
        return 0;
    // A null target makes the call a pure validity test. A refused text never gets here, so the
    // old value survives it.
    if (ipv4 != nullptr)
        memcpy(ipv4->addr, parts, 4);
    return 1;
}

int os_ipv4_cstr_same_subnet(const char* a, const char* mask, const char* b) noexcept {
    os_ipv4 va{}, vm{}, vb{};
    if (!os_ipv4_cstr_set(&va, a) || !os_ipv4_cstr_set(&vm, mask) || !os_ipv4_cstr_set(&vb, b))
        return -1;
    uint32_t x, m, y;
    memcpy(&x, va.addr, 4);
    memcpy(&m, vm.addr, 4);
    memcpy(&y, vb.addr, 4);
    return ((x ^ y) & m) == 0 ? 1 : 0;
}

// ---- IPv6 ----

void os_ipv6_clear(os_ipv6* ipv6) noexcept {
    if (!PAL_CHECK(ipv6 != nullptr, "ipv6"))
        return;
    *ipv6 = os_ipv6{};
}

uint8_t os_ipv6_is_any(const os_ipv6* ipv6) noexcept {
    if (!PAL_CHECK(ipv6 != nullptr, "ipv6"))
        return 1;
    static constexpr uint8_t kZero[16] = {};
    return memcmp(ipv6->addr, kZero, 16) == 0;
}

uint8_t os_ipv6_is_loopback(const os_ipv6* ipv6) noexcept {
    if (!PAL_CHECK(ipv6 != nullptr, "ipv6"))
        return 1;
    static constexpr uint8_t kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return memcmp(ipv6->addr, kLoop, 16) == 0;
}

uint8_t os_ipv6_is_linklocal(const os_ipv6* ipv6) noexcept {
    if (!PAL_CHECK(ipv6 != nullptr, "ipv6"))
        return 1;
    // The prefix is ten bits long, so only the top two bits of the second byte are compared.
    // Second bytes 0x80 to 0xbf match; 0xc0 and above belong to the site-local test.
    return ipv6->addr[0] == 0xfe && (ipv6->addr[1] & 0xc0) == 0x80;
}

uint8_t os_ipv6_is_sitelocal(const os_ipv6* ipv6) noexcept {
    if (!PAL_CHECK(ipv6 != nullptr, "ipv6"))
        return 1;
    return ipv6->addr[0] == 0xfe && (ipv6->addr[1] & 0xc0) == 0xc0;
}

uint8_t os_ipv6_is_multicast(const os_ipv6* ipv6) noexcept {
    if (!PAL_CHECK(ipv6 != nullptr, "ipv6"))
        return 1;
    return ipv6->addr[0] == 0xff;
}

uint8_t os_ipv6_is_mc_linklocal(const os_ipv6* ipv6) noexcept {
    if (!PAL_CHECK(ipv6 != nullptr, "ipv6"))
        return 1;
    // The low four bits of the second byte hold the multicast scope and the high four hold flags,
    // which are ignored: ff02 and ff12 match, ff05 does not.
    return ipv6->addr[0] == 0xff && (ipv6->addr[1] & 0x0f) == 0x02;
}

uint8_t os_ipv6_is_equal(const os_ipv6* ipv6, const os_ipv6* other) noexcept {
    if (!PAL_CHECK(ipv6 != nullptr && other != nullptr, "ipv6 && other"))
        return 0;
    if (memcmp(ipv6->addr, other->addr, 16) != 0)
        return 0;
    // The bytes are known to be equal here, so testing one side for link-local is enough. fe80::1
    // with scope 2 differs from fe80::1 with scope 3, while for a global address the scopes are
    // ignored.
    return !scoped(*ipv6) || ipv6->scope == other->scope;
}

char* os_ipv6_cstr(const os_ipv6* ipv6, char* data, size_t maxn) noexcept {
    if (!PAL_CHECK(ipv6 != nullptr && data != nullptr && maxn >= OS_IPV6_CSTR_MAXN,
                   "ipv6 && data && maxn >= OS_IPV6_CSTR_MAXN"))
        return nullptr;
    unsigned g[8];
    for (int i = 0; i < 8; ++i)
        g[i] = static_cast<unsigned>(ipv6->addr[2 * i] << 8 | ipv6->addr[2 * i + 1]);
    // Stays empty for addresses without a meaningful scope. At most it holds '%', ten digits and
    // the terminator, 12 bytes. With the 39 characters of the groups the full text needs 51 bytes,
    // within OS_IPV6_CSTR_MAXN.
    char scope[16] = "";
    if (scoped(*ipv6))
        str_sprintf_s(scope, sizeof scope, "%%%u", ipv6->scope);
    str_sprintf_s(data, maxn, "%04x:%04x:%04x:%04x:%04x:%04x:%04x:%04x%s", g[0], g[1], g[2], g[3],
                  g[4], g[5], g[6], g[7], scope);
    return data;
}

uint8_t os_ipv6_cstr_set(os_ipv6* ipv6, const char* text) noexcept {
    if (!PAL_CHECK(text != nullptr, "cstr"))
        return 0;
    os_ipv6 v{};
    os_ipv4 tail{};
    if (ci_prefix(text, "::ffff:") && os_ipv4_cstr_set(&tail, text + 7)) {
        memcpy(v.addr, kMappedPrefix, sizeof kMappedPrefix);
        memcpy(v.addr + 12, tail.addr, 4);
    } else if (text[0] == ':' && text[1] == ':' && os_ipv4_cstr_set(&tail, text + 2)) {
        memcpy(v.addr + 12, tail.addr, 4);
    } else if (!ipv6_parse_groups(text, &v)) {
        return 0;
    }
    // As in the IPv4 setter, null asks for validation only, and a refused text leaves the target
    // unchanged.
    if (ipv6 != nullptr)
        *ipv6 = v;
    return 1;
}

// ---- local sockets ----

void os_unixaddr_clear(os_unixaddr* unixaddr) noexcept {
    if (!PAL_CHECK(unixaddr != nullptr, "unixaddr"))
        return;
    memset(unixaddr->path, 0, sizeof unixaddr->path);
}

uint8_t os_unixaddr_is_abstract(const os_unixaddr* unixaddr) noexcept {
    if (!PAL_CHECK(unixaddr != nullptr, "unixaddr"))
        return 0;
    return unixaddr->is_abstract;
}

uint8_t os_unixaddr_is_equal(const os_unixaddr* unixaddr, const os_unixaddr* other) noexcept {
    if (!PAL_CHECK(unixaddr != nullptr && other != nullptr, "unixaddr && other"))
        return 0;
    // The path alone decides; is_abstract takes no part. The length bound keeps the comparison
    // inside the array when a path fills it without a terminator.
    return strncmp(unixaddr->path, other->path, sizeof unixaddr->path) == 0;
}

char* os_unixaddr_cstr(const os_unixaddr* unixaddr, char* data, size_t maxn) noexcept {
    if (!PAL_CHECK(unixaddr != nullptr && data != nullptr && maxn >= OS_UNIXADDR_CSTR_MAXN,
                   "unixaddr && data && maxn >= OS_UNIXADDR_CSTR_MAXN"))
        return nullptr;
    // The path area may be full (107 characters and no room to spare): bound the read.
    char path[sizeof unixaddr->path + 1] = {};
    memcpy(path, unixaddr->path, sizeof unixaddr->path);
    str_sprintf_s(data, maxn, "%s", path);
    return data;
}

uint8_t os_unixaddr_cstr_set(os_unixaddr* unixaddr, const char* text, uint8_t abstract) noexcept {
    if (!PAL_CHECK(text != nullptr, "cstr") || !PAL_CHECK(unixaddr != nullptr, "unixaddr"))
        return 0;
    unix_store(unixaddr, text, abstract);
    return 1;
}

// ---- records ----

void os_ipaddr_clear(os_ipaddr* a) noexcept {
    if (!PAL_CHECK(a != nullptr, "ipaddr"))
        return;
    // The address bytes in the union stay behind. With is_set at 0 and family 0 they carry no
    // meaning.
    a->family = 0;
    a->is_set = 0;
    a->port = 0;
}

void os_ipaddr_copy(os_ipaddr* dst, const os_ipaddr* src) noexcept {
    if (!PAL_CHECK(dst != nullptr && src != nullptr, "ipaddr && copied"))
        return;
    if (!src->is_set) {
        dst->port = src->port;
        dst->family = src->family;
    } else if (src->family == OS_IPADDR_FAMILY_IPV4) {
        // An IPv4 source transfers just its four octets, and the rest of dst's union keeps its old
        // bytes. The other kinds copy the whole record. Port and family travel in both cases,
        // unlike in os_ipaddr_ip_set, which keeps the target's port.
        set_family(dst, OS_IPADDR_FAMILY_IPV4);
        dst->is_set = 1;
        dst->port = src->port;
        memcpy(dst->u.ipv4.addr, src->u.ipv4.addr, 4);
    } else if (dst != src) {
        *dst = *src;
    }
}

void os_ipaddr_ip_clear(os_ipaddr* a) noexcept {
    if (!PAL_CHECK(a != nullptr, "ipaddr"))
        return;
    // The family stays, and os_ipaddr_ip_cstr uses it to choose the text for an empty address.
    a->is_set = 0;
}

uint8_t os_ipaddr_ip_is_empty(const os_ipaddr* a) noexcept {
    if (!PAL_CHECK(a != nullptr, "ipaddr"))
        return 1;
    return a->is_set == 0;
}

uint8_t os_ipaddr_is_empty(const os_ipaddr* a) noexcept {
    if (!PAL_CHECK(a != nullptr, "ipaddr"))
        return 1;
    // The port is not looked at: a record with a port but no address still counts as empty.
    return a->is_set == 0;
}

uint8_t os_ipaddr_ip_is_any(const os_ipaddr* a) noexcept {
    if (!PAL_CHECK(a != nullptr, "ipaddr"))
        return 1;
    // An absent address counts as the wildcard, whatever family the record names.
    if (!a->is_set)
        return 1;
    switch (a->family) {
        case OS_IPADDR_FAMILY_NONE:
            return 1;
        case OS_IPADDR_FAMILY_IPV4:
            return os_ipv4_is_any(&a->u.ipv4);
        case OS_IPADDR_FAMILY_IPV6:
            return os_ipv6_is_any(&a->u.ipv6);
        // A local-socket address has no wildcard value.
        default:
            return 0;
    }
}

uint8_t os_ipaddr_ip_is_loopback(const os_ipaddr* a) noexcept {
    if (!PAL_CHECK(a != nullptr, "ipaddr"))
        return 1;
    if (a->family == OS_IPADDR_FAMILY_IPV4)
        return os_ipv4_is_loopback(&a->u.ipv4);
    if (a->family == OS_IPADDR_FAMILY_IPV6)
        return os_ipv6_is_loopback(&a->u.ipv6);
    return 0;
}

uint8_t os_ipaddr_ip_is_equal(const os_ipaddr* a, const os_ipaddr* b) noexcept {
    if (!PAL_CHECK(a != nullptr && b != nullptr, "ipaddr && other"))
        return 0;
    // Two empty records are equal even when their families differ; an empty and a set one never
    // are.
    if (!a->is_set || !b->is_set)
        return !a->is_set && !b->is_set;
    PAL_CHECK_FATAL(a->family != 0 && b->family != 0, "0");
    if (a->family == b->family) {
        switch (a->family) {
            case OS_IPADDR_FAMILY_IPV4:
                return os_ipv4_is_equal(&a->u.ipv4, &b->u.ipv4);
            case OS_IPADDR_FAMILY_IPV6:
                return os_ipv6_is_equal(&a->u.ipv6, &b->u.ipv6);
            case OS_IPADDR_FAMILY_UNIX:
                return os_unixaddr_is_equal(&a->u.unixaddr, &b->u.unixaddr);
            default:
                return 0;
        }
    }
    // Sorts the two records by family so that one comparison serves both argument orders. If the
    // pair is not one IPv4 and one IPv6 record, at least one pointer lands on the wrong family and
    // the next test gives 0.
    const os_ipaddr* v4 = a->family == OS_IPADDR_FAMILY_IPV4 ? a : b;
    const os_ipaddr* v6 = a->family == OS_IPADDR_FAMILY_IPV6 ? a : b;
    if (v4->family != OS_IPADDR_FAMILY_IPV4 || v6->family != OS_IPADDR_FAMILY_IPV6)
        return 0;
    return is_mapped(v6->u.ipv6) && memcmp(v6->u.ipv6.addr + 12, v4->u.ipv4.addr, 4) == 0;
}

uint8_t os_ipaddr_is_equal(const os_ipaddr* a, const os_ipaddr* b) noexcept {
    if (!PAL_CHECK(a != nullptr && b != nullptr, "ipaddr && other"))
        return 0;
    // Ports count even for empty records, so two of them with different ports are not equal.
    return a->port == b->port && os_ipaddr_ip_is_equal(a, b);
}

char* os_ipaddr_ip_cstr(const os_ipaddr* a, char* data, size_t maxn) noexcept {
    if (!PAL_CHECK(a != nullptr && data != nullptr && maxn != 0, "ipaddr && data && maxn"))
        return nullptr;
    // An empty record still gets a text, chosen by its family. A too small buffer is a plain null
    // result for a set address but a fatal check for an empty one.
    switch (a->family) {
        case OS_IPADDR_FAMILY_IPV4:
            if (a->is_set)
                return os_ipv4_cstr(&a->u.ipv4, data, maxn);
            PAL_CHECK_FATAL(maxn >= OS_IPV4_CSTR_MAXN, "maxn >= OS_IPV4_CSTR_MAXN");
            str_safecopy(data, maxn, "0.0.0.0");
            return data;
        case OS_IPADDR_FAMILY_IPV6:
            if (a->is_set)
                return os_ipv6_cstr(&a->u.ipv6, data, maxn);
            PAL_CHECK_FATAL(maxn >= OS_IPV6_CSTR_MAXN, "maxn >= OS_IPV6_CSTR_MAXN");
            // The short form appears only for an empty record. A set all-zero address goes through
            // os_ipv6_cstr and is written out in eight full groups.
            str_safecopy(data, maxn, "::");
            return data;
        case OS_IPADDR_FAMILY_UNIX:
            if (a->is_set)
                return os_unixaddr_cstr(&a->u.unixaddr, data, maxn);
            PAL_CHECK_FATAL(maxn >= OS_UNIXADDR_CSTR_MAXN, "maxn >= OS_UNIXADDR_CSTR_MAXN");
            memset(data, 0, maxn);
            return data;
        // Family 0 has no text form, so a caller must give the record a family first, even an
        // empty one. os_ipaddr_cstr avoids this by answering for empty records itself.
        default:
            PAL_CHECK_FATAL(false, "0");
            return nullptr;
    }
}

char* os_ipaddr_cstr(const os_ipaddr* a, char* data, size_t maxn) noexcept {
    if (!PAL_CHECK(a != nullptr && data != nullptr && maxn >= OS_IPADDR_CSTR_MAXN,
                   "ipaddr && data && maxn >= OS_IPADDR_CSTR_MAXN"))
        return nullptr;
    // An empty record gives this fixed text whatever its family and stored port.
    if (!a->is_set) {
        str_safecopy(data, maxn, "0.0.0.0:0");
        return data;
    }
    if (a->family == OS_IPADDR_FAMILY_UNIX) {
        // The entry check only asked for 80 bytes, but a path can need 108.
        if (!PAL_CHECK(maxn >= OS_UNIXADDR_CSTR_MAXN, "maxn >= OS_UNIXADDR_CSTR_MAXN"))
            return nullptr;
        return os_unixaddr_cstr(&a->u.unixaddr, data, maxn);
    }
    // Local sockets are already handled, so only the IP texts must fit, and 80 bytes exceed the
    // minimum of either.
    char ip[OS_IPADDR_CSTR_MAXN];
    if (os_ipaddr_ip_cstr(a, ip, sizeof ip) == nullptr)
        return nullptr;
    const bool v6 = a->family == OS_IPADDR_FAMILY_IPV6;
    // The brackets keep the colons inside an IPv6 address apart from the one before the port. The
    // longest result has 50 characters of address, two brackets, a colon and five digits, 58 in
    // all, plus the terminator.
    str_sprintf_s(data, maxn, "%s%s%s:%u", v6 ? "[" : "", ip, v6 ? "]" : "",
                  static_cast<unsigned>(a->port));
    return data;
}

char* os_ipaddr_host_cstr(const os_ipaddr* a, char* data, size_t maxn) noexcept {
    if (os_ipaddr_cstr(a, data, maxn) == nullptr)
        return nullptr;
    char* colon = strrchr(data, ':');
    if (colon != nullptr)
        *colon = '\0';
    return data;
}

uint8_t os_ipaddr_ip_cstr_set(os_ipaddr* a, const char* text, int family) noexcept {
    // A null text is a request to empty the record: it succeeds, stores the family and leaves the
    // port alone. Here a must be given, while with a text it may be null.
    if (text == nullptr) {
        PAL_CHECK_FATAL(a != nullptr, "ipaddr");
        set_family(a, family);
        a->is_set = 0;
        return 1;
    }
    // Parsing goes into a scratch record so that a refused text leaves a exactly as it was.
    os_ipaddr scratch{};
    switch (family) {
        case OS_IPADDR_FAMILY_IPV4:
            if (!os_ipv4_cstr_set(&scratch.u.ipv4, text))
                return 0;
            break;
        case OS_IPADDR_FAMILY_IPV6:
            if (!os_ipv6_cstr_set(&scratch.u.ipv6, text))
                return 0;
            break;
        case OS_IPADDR_FAMILY_UNIX:
            unix_store(&scratch.u.unixaddr, text, 0);
            break;
        // Any other family code means "find out". IPv4 is tried first, then IPv6, and family is
        // overwritten with the kind that matched. A local-socket path is never guessed; it must be
        // asked for.
        default:
            if (os_ipv4_cstr_set(&scratch.u.ipv4, text))
                family = OS_IPADDR_FAMILY_IPV4;
            else if (os_ipv6_cstr_set(&scratch.u.ipv6, text))
                family = OS_IPADDR_FAMILY_IPV6;
            else
                return 0;
            break;
    }
    if (a == nullptr)
        return 1;
    set_family(&scratch, family);
    scratch.is_set = 1;
    // os_ipaddr_copy carries the port along, so the current one is put into scratch first. Without
    // this line, setting an address would reset the port to 0.
    scratch.port = a->port;
    os_ipaddr_copy(a, &scratch);
    return 1;
}

uint8_t os_ipaddr_ip_bin_set(os_ipaddr* a, const void* bytes, size_t len, int family) noexcept {
    if (bytes == nullptr) {
        PAL_CHECK_FATAL(a != nullptr, "ipaddr");
        set_family(a, family);
        a->is_set = 0;
        return 1;
    }
    os_ipaddr scratch{};
    // The length must fit the family exactly, and local sockets have no binary form here. The
    // bytes are expected in network order. An IPv6 address set this way gets scope 0 from the
    // zeroed scratch record.
    if (family == OS_IPADDR_FAMILY_IPV4 && len == 4)
        memcpy(scratch.u.ipv4.addr, bytes, 4);
    else if (family == OS_IPADDR_FAMILY_IPV6 && len == 16)
        memcpy(scratch.u.ipv6.addr, bytes, 16);
    else
        return 0;
    if (a == nullptr)
        return 1;
    set_family(&scratch, family);
    scratch.is_set = 1;
    scratch.port = a->port;
    os_ipaddr_copy(a, &scratch);
    return 1;
}

uint8_t os_ipaddr_bin_set(os_ipaddr* a, const void* bytes, size_t len, int family) noexcept {
    // os_ipaddr_ip_bin_set accepts a null record as a validity test and ends in a fatal check when
    // bytes is null too. This entry gives 0 for a null record in both cases.
    if (!PAL_CHECK(a != nullptr, "ipaddr"))
        return 0;
    return os_ipaddr_ip_bin_set(a, bytes, len, family);
}

uint8_t os_ipaddr_set(os_ipaddr* a, const char* text, uint16_t port, int family) noexcept {
    if (!PAL_CHECK(a != nullptr, "ipaddr"))
        return 0;
    // os_ipaddr_ip_cstr_set keeps the record's port, so the value stored here is the one that ends
    // up beside the new address. Local sockets have no port, and the argument is ignored for them.
    a->port = family == OS_IPADDR_FAMILY_UNIX ? uint16_t{0} : port;
    return os_ipaddr_ip_cstr_set(a, text, family);
}

os_ipv4* os_ipaddr_ipv4(os_ipaddr* a) noexcept {
    if (!PAL_CHECK(a != nullptr, "ipaddr"))
        return nullptr;
    if (!a->is_set || a->family == OS_IPADDR_FAMILY_UNIX)
        return nullptr;
    if (a->family == OS_IPADDR_FAMILY_IPV4)
        return &a->u.ipv4;
    PAL_CHECK_FATAL(a->family == OS_IPADDR_FAMILY_IPV6, "0");
    // An IPv6 address that is not IPv4-mapped has no IPv4 form; the caller gets null and the
    // record stays as it is.
    if (!is_mapped(a->u.ipv6))
        return nullptr;
    // The octets pass through a local because source and target are members of the same union.
    // Afterwards the record really is IPv4, so a pointer obtained earlier from os_ipaddr_ipv6 no
    // longer refers to a valid IPv6 value.
    os_ipv4 v;
    memcpy(v.addr, a->u.ipv6.addr + 12, 4);
    a->u.ipv4 = v;
    set_family(a, OS_IPADDR_FAMILY_IPV4);
    return &a->u.ipv4;
}

void os_ipaddr_ipv4_set(os_ipaddr* a, const os_ipv4* ipv4) noexcept {
    if (!PAL_CHECK(a != nullptr, "ipaddr"))
        return;
    if (ipv4 == nullptr) {
        // A null address empties the record but keeps its family and port.
        a->is_set = 0;
        return;
    }
    set_family(a, OS_IPADDR_FAMILY_IPV4);
    a->is_set = 1;
    a->u.ipv4 = *ipv4;
}

os_ipv6* os_ipaddr_ipv6(os_ipaddr* a) noexcept {
    if (!PAL_CHECK(a != nullptr, "ipaddr"))
        return nullptr;
    if (!a->is_set || a->family == OS_IPADDR_FAMILY_UNIX)
        return nullptr;
    // The record itself is converted, not a copy, and the result points into it. os_ipaddr_ipv4
    // turns it back, because the mapped form keeps the four octets.
    if (a->family == OS_IPADDR_FAMILY_IPV4)
        ipv4_to_mapped(a);
    PAL_CHECK_FATAL(a->family == OS_IPADDR_FAMILY_IPV6, "0");
    return &a->u.ipv6;
}

void os_ipaddr_ipv6_set(os_ipaddr* a, const os_ipv6* ipv6) noexcept {
    if (!PAL_CHECK(a != nullptr && ipv6 != nullptr, "ipaddr && ipv6"))
        return;
    set_family(a, OS_IPADDR_FAMILY_IPV6);
    a->is_set = 1;
    a->u.ipv6 = *ipv6;
}

os_unixaddr* os_ipaddr_unix(os_ipaddr* a) noexcept {
    if (!PAL_CHECK(a != nullptr, "ipaddr"))
        return nullptr;
    // No conversion is tried: local sockets and IP addresses have no common form.
    return a->is_set && a->family == OS_IPADDR_FAMILY_UNIX ? &a->u.unixaddr : nullptr;
}

void os_ipaddr_unix_set(os_ipaddr* a, const os_unixaddr* unixaddr) noexcept {
    if (!PAL_CHECK(a != nullptr && unixaddr != nullptr, "ipaddr && unixaddr"))
        return;
    // The source is copied before the record is changed, so it may lie inside the record's own
    // union.
    const os_unixaddr copy = *unixaddr;
    set_family(a, OS_IPADDR_FAMILY_UNIX);
    a->is_set = 1;
    a->port = 0;
    a->u.unixaddr = copy;
    // The source path may fill all 108 bytes without a terminator. Forcing the last one to zero
    // keeps the stored path within 107 characters.
    a->u.unixaddr.path[sizeof copy.path - 1] = '\0';
}

uint8_t os_ipaddr_unix_set_cstr(os_ipaddr* a, const char* text, uint8_t abstract) noexcept {
    if (!PAL_CHECK(a != nullptr, "ipaddr"))
        return 0;
    // Null is refused with the record unchanged, unlike in os_ipaddr_ip_cstr_set, where it empties
    // the record.
    if (text == nullptr)
        return 0;
    set_family(a, OS_IPADDR_FAMILY_UNIX);
    a->is_set = 1;
    a->port = 0;
    unix_store(&a->u.unixaddr, text, abstract);
    return 1;
}

void os_ipaddr_ip_set(os_ipaddr* a, const os_ipaddr* src) noexcept {
    if (!PAL_CHECK(a != nullptr, "ipaddr"))
        return;
    if (src == nullptr) {
        a->is_set = 0;
        return;
    }
    // The family is checked even if src is empty, so a zero-filled record of family 0 may not be
    // passed here.
    PAL_CHECK_FATAL(src->family >= OS_IPADDR_FAMILY_IPV4 && src->family <= OS_IPADDR_FAMILY_UNIX,
                    "0");
    const os_ipaddr copy = *src;
    // Only the address part is taken over: family, flag and union. The port of a stays.
    a->family = copy.family;
    a->is_set = copy.is_set;
    a->u = copy.u;
}

int os_ipaddr_family(const os_ipaddr* a) noexcept {
    if (!PAL_CHECK(a != nullptr, "ipaddr"))
        return 0;
    return a->family;
}

void os_ipaddr_family_set(os_ipaddr* a, int family) noexcept {
    if (!PAL_CHECK(a != nullptr, "ipaddr"))
        return;
    const int from = a->family;
    if (from == OS_IPADDR_FAMILY_IPV4 && family == OS_IPADDR_FAMILY_IPV6) {
        ipv4_to_mapped(a);
        a->u.ipv6.scope = 0;
    } else {
        const bool ip_kinds =
            from <= OS_IPADDR_FAMILY_IPV6 && family >= 0 && family <= OS_IPADDR_FAMILY_IPV6;
        const bool local = from == OS_IPADDR_FAMILY_UNIX && family == OS_IPADDR_FAMILY_UNIX;
        // Changes among family 0 and the IP families pass, as does local to local, and family 0
        // may lead to or come from local sockets. A direct change between an IP family and local
        // sockets is fatal.
        PAL_CHECK_FATAL(ip_kinds || local || from == 0 || family == 0, "0");
        set_family(a, family);
    }
    // A record without a family must not claim an address; os_ipaddr_ip_is_equal treats that state
    // as fatal.
    if (a->family == 0)
        a->is_set = 0;
}

uint16_t os_ipaddr_port(const os_ipaddr* a) noexcept {
    if (!PAL_CHECK(a != nullptr, "ipaddr"))
        return 0;
    return a->port;
}

void os_ipaddr_port_set(os_ipaddr* a, uint16_t port) noexcept {
    if (!PAL_CHECK(a != nullptr, "ipaddr"))
        return;
    a->port = port;
}

uint8_t os_ipaddr_cstr_valid(const char* text) noexcept {
    // A null text names no address (the setter would take it as "clear the address").
    if (text == nullptr)
        return 0;
    os_ipaddr scratch{};
    return os_ipaddr_ip_cstr_set(&scratch, text, OS_IPADDR_FAMILY_IPV4);
}

uint8_t os_ipaddr_cstr_valid6(const char* text) noexcept {
    // Null must be caught here, since the setter would take it as a request to empty the scratch
    // record and report success.
    if (text == nullptr)
        return 0;
    os_ipaddr scratch{};
    return os_ipaddr_ip_cstr_set(&scratch, text, OS_IPADDR_FAMILY_IPV6);
}

uint8_t os_ipaddr_ipv6_to_ipv4(const os_ipv6* ipv6, os_ipv4* ipv4) noexcept {
    // Both pointers are required, and a null one is fatal here rather than a failure result.
    PAL_CHECK_FATAL(ipv6 != nullptr && ipv4 != nullptr, "ipv6 && ipv4");
    // The source is only read, unlike in os_ipaddr_ipv4, which converts its record. When the
    // address is not mapped, *ipv4 keeps its old value.
    if (!is_mapped(*ipv6))
        return 0;
    memcpy(ipv4->addr, ipv6->addr + 12, 4);
    return 1;
}
