// Network addresses: IPv4 and IPv6 texts (accepted and refused forms, the bytes they
// give, checked against inet_pton where both accept), the fixed-width text forms, the
// record's endpoint texts, kind conversions, equality across kinds, family changes and
// the fatal checks that guard programming errors.
#include "libpal/network/os_ipaddr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "test_support.h"

namespace {

// Feeds address texts and raw bytes to the os_ipv4, os_ipv6 and os_ipaddr calls and compares the
// results as hex strings, formatted texts and return codes. Two tables drive the parsing tests: a
// null byte column marks a refused text, which must leave the target's checked fields as they
// were. The record tests reuse one record through several steps, so later checks depend on the
// port, family or empty flag left by earlier ones. Misuse is checked in two ways: log_capture
// where the call returns a fixed answer, EXPECT_FATAL_ASSERT where it must not return.
std::string hex(const uint8_t* p, size_t n) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

struct v4_row {
    const char* text;
    const char* bytes;  // nullptr: refused
};

// clang-format off
const v4_row kV4[] = {
    {"1.2.3.4", "01020304"},
    {"001.002.003.004", "01020304"},
    {"255.255.255.255", "ffffffff"},
    {"0000000000255.0.0.1", "ff000001"},  // leading zeros, any count
    {"1..2.3", "01000203"},               // an empty part is 0
    {"1.2.3.", "01020300"},
    {"1.2.3.256", nullptr},
    {"1.2.3", nullptr},
    {"1.2.3.4.5", nullptr},
    {"a.b.c.d", nullptr},
    {"1.2.3.4 ", nullptr},
    {"", nullptr},
    {"99999999999999999999.1.1.1", nullptr},  // no wrap-around
};
// clang-format on

TEST(Ipv4Text, Table) {
    for (const auto& r : kV4) {
        os_ipv4 v{{9, 9, 9, 9}};
        const uint8_t ok = os_ipv4_cstr_set(&v, r.text);
        if (r.bytes == nullptr) {
            EXPECT_EQ(ok, 0) << r.text;
            EXPECT_EQ(hex(v.addr, 4), "09090909") << "refused text changed the value: " << r.text;
        } else {
            EXPECT_EQ(ok, 1) << r.text;
            EXPECT_EQ(hex(v.addr, 4), r.bytes) << r.text;
            // A null target turns the parser into a pure check: the answer is the same 1, with
            // nowhere to store the bytes.
            EXPECT_EQ(os_ipv4_cstr_set(nullptr, r.text), 1) << r.text;
        }
    }
}

TEST(Ipv4Text, FormatAndTests) {
    os_ipv4 v{};
    ASSERT_TRUE(os_ipv4_cstr_set(&v, "192.0.2.7"));
    char buf[OS_IPV4_CSTR_MAXN];
    EXPECT_STREQ(os_ipv4_cstr(&v, buf, sizeof buf), "192.0.2.7");
    EXPECT_EQ(os_ipv4_is_any(&v), 0);
    os_ipv4_clear(&v);
    EXPECT_EQ(os_ipv4_is_any(&v), 1);
    ASSERT_TRUE(os_ipv4_cstr_set(&v, "127.0.0.1"));
    EXPECT_EQ(os_ipv4_is_loopback(&v), 1);
    ASSERT_TRUE(os_ipv4_cstr_set(&v, "127.0.0.2"));
    EXPECT_EQ(os_ipv4_is_loopback(&v), 0);

    log_capture cap;
    char small[15];
    EXPECT_EQ(os_ipv4_cstr(&v, small, sizeof small), nullptr);
    EXPECT_TRUE(cap.contains("expr[ipv4 && data && maxn >= OS_IPV4_CSTR_MAXN]: assert failed"));
    EXPECT_EQ(os_ipv4_cstr_set(&v, nullptr), 0);
    EXPECT_TRUE(cap.contains("expr[cstr]: assert failed"));
}

TEST(Ipv4Text, SameSubnet) {
    EXPECT_EQ(os_ipv4_cstr_same_subnet("192.168.1.7", "255.255.255.0", "192.168.1.200"), 1);
    EXPECT_EQ(os_ipv4_cstr_same_subnet("192.168.1.7", "255.255.255.0", "192.168.2.1"), 0);
    EXPECT_EQ(os_ipv4_cstr_same_subnet("10.1.2.3", "255.0.0.0", "10.200.0.1"), 1);
    // An unreadable text in any of the three positions gives -1, apart from the 0 for different
    // subnets. A caller that tests the result as a plain truth value would take -1 for a match.
    EXPECT_EQ(os_ipv4_cstr_same_subnet("x", "255.255.255.0", "192.168.1.1"), -1);
    EXPECT_EQ(os_ipv4_cstr_same_subnet("192.168.1.1", "x", "192.168.1.1"), -1);
    EXPECT_EQ(os_ipv4_cstr_same_subnet("192.168.1.1", "255.255.255.0", "x"), -1);
}

// One row of the IPv6 table. A false pton on an accepted row means inet_pton is not consulted for
// it, as with scopes and long runs of leading zeros; on a refused row the field is not read.
struct v6_row {
    const char* text;
    const char* bytes;  // nullptr: refused
    uint32_t scope;
    bool pton;  // inet_pton accepts it too and must give the same bytes
};

// clang-format off
const v6_row kV6[] = {
    {"::", "00000000000000000000000000000000", 0, true},
    {"::1", "00000000000000000000000000000001", 0, true},
    {"2001:DB8::8:800:200C:417A", "20010db8000000000008080020 0c417a", 0, true},
    {"::FFFF:192.0.2.1", "00000000000000000000ffffc0000201", 0, true},
    {"::ffff:192.0.2.1", "00000000000000000000ffffc0000201", 0, true},
    {"::192.0.2.1", "000000000000000000000000c0000201", 0, true},
    {"fe80::1%3", "fe800000000000000000000000000001", 3, false},
    {"fe80::1%eth0", "fe800000000000000000000000000001", 0, false},
    {"fe80::1%", nullptr, 0, false},
    {"1:2:3:4:5:6:7:8", "00010002000300040005000600070008", 0, true},
    {"1:2:3:4:5:6:7:", "00010002000300040005000600070000", 0, false},
    {"::3:4:5:6:7:8", "00000000000300040005000600070008", 0, true},
    {"1:2:3:4:5:6::", "00010002000300040005000600000000", 0, true},
    {"1:2:3::5:6:7:8", "00010002000300000005000600070008", 0, true},  // "::" for one group
    {"0001:0002:0003:0004:0005:0006:0007:0008", "00010002000300040005000600070008", 0, true},
    {"00000001::", "00010000000000000000000000000000", 0, false},  // leading zeros, any count
    {"::2:3:4:5:6:7:8", nullptr, 0, false},
    {"1:2:3:4:5:6:7::", nullptr, 0, false},
    {"1::2::3", nullptr, 0, false},
    {":::1", nullptr, 0, false},
    {":1::2", nullptr, 0, false},
    {"12345::1", nullptr, 0, false},
    {"1:2:3:4:5:6:7:8:9", nullptr, 0, false},
    {"1:2:3:4:5:6:7:8:", nullptr, 0, false},
    {"1:2:3:4:5:6:7", nullptr, 0, false},
    {"1:2:3:4:5:6:7:10000", nullptr, 0, false},
    {"1:2:3:4:5:6:7:10000%1", nullptr, 0, false},
    {"g::1", nullptr, 0, false},
    {"1.2.3.4", nullptr, 0, false},
    {"", nullptr, 0, false},
    {"::1 ", nullptr, 0, false},
};
// clang-format on

std::string strip(const char* s) {
    // One expected byte string in the table contains a space, while hex() writes none, so spaces
    // are dropped before the two are compared.
    std::string r;
    for (; *s; ++s)
        if (*s != ' ')
            r += *s;
    return r;
}

TEST(Ipv6Text, Table) {
    for (const auto& r : kV6) {
        os_ipv6 v{};
        // The target is filled with 0x5a and scope 77 so that changes show. "1:2:3:4:5:6:7:10000"
        // fails on its last group; a parser writing straight into the target would already have
        // turned the first byte into 00.
        memset(v.addr, 0x5a, sizeof v.addr);
        v.scope = 77;
        const uint8_t ok = os_ipv6_cstr_set(&v, r.text);
        if (r.bytes == nullptr) {
            EXPECT_EQ(ok, 0) << r.text;
            EXPECT_EQ(v.scope, 77u) << r.text;
            EXPECT_EQ(v.addr[0], 0x5a) << r.text;
            continue;
        }
        // A fatal check: with a text refused here the target still holds the fill pattern, so
        // comparing its bytes would mean nothing. It also ends the test, leaving later rows
        // unchecked.
        ASSERT_EQ(ok, 1) << r.text;
        EXPECT_EQ(hex(v.addr, 16), strip(r.bytes)) << r.text;
        // A text without a scope must reset the 77 to 0, not leave it. "fe80::1%eth0" also expects
        // 0: the interface name is accepted but not turned into a number.
        EXPECT_EQ(v.scope, r.scope) << r.text;
        EXPECT_EQ(os_ipv6_cstr_set(nullptr, r.text), 1) << r.text;
        if (r.pton) {
            uint8_t sys[16];
            ASSERT_EQ(inet_pton(AF_INET6, r.text, sys), 1) << r.text;
            EXPECT_EQ(hex(sys, 16), hex(v.addr, 16)) << r.text;
        }
    }
}

TEST(Ipv6Text, FormatFixedWidthWithScope) {
    char buf[OS_IPV6_CSTR_MAXN];
    os_ipv6 v{};
    ASSERT_TRUE(os_ipv6_cstr_set(&v, "::1"));
    EXPECT_EQ(os_ipv6_is_loopback(&v), 1);
    EXPECT_STREQ(os_ipv6_cstr(&v, buf, sizeof buf), "0000:0000:0000:0000:0000:0000:0000:0001");
    ASSERT_TRUE(os_ipv6_cstr_set(&v, "fe80::1%2"));
    EXPECT_STREQ(os_ipv6_cstr(&v, buf, sizeof buf), "fe80:0000:0000:0000:0000:0000:0000:0001%2");
    // Link-local multicast shows its scope just as fe80 addresses do. The capitals of "AbCd" come
    // back in lower case, so the output is one fixed spelling whatever the input used.
    ASSERT_TRUE(os_ipv6_cstr_set(&v, "ff02::AbCd%7"));
    EXPECT_STREQ(os_ipv6_cstr(&v, buf, sizeof buf), "ff02:0000:0000:0000:0000:0000:0000:abcd%7");
    ASSERT_TRUE(os_ipv6_cstr_set(&v, "2001:db8::1%5"));  // global: the scope is not shown
    EXPECT_STREQ(os_ipv6_cstr(&v, buf, sizeof buf), "2001:0db8:0000:0000:0000:0000:0000:0001");
    // The scope is read as a signed decimal: past its range it becomes 0.
    ASSERT_TRUE(os_ipv6_cstr_set(&v, "fe80::1%2147483647"));
    // 2147483647 is 2^31 - 1, the largest signed 32-bit value, and is the last scope kept as
    // written.
    EXPECT_EQ(v.scope, 2147483647u);
    {
        log_capture cap;
        ASSERT_TRUE(os_ipv6_cstr_set(&v, "fe80::1%4294967295"));
        EXPECT_EQ(v.scope, 0u);
    }
    // The longest text fits the constant.
    v.scope = 4294967295u;
    // This scope cannot come from a text, as shown above, so it is written into the field directly
    // while the address bytes stay those of fe80::1. The length is 32 digits, 7 colons, the
    // percent sign and 10 scope digits: 50 characters, 51 bytes with the terminator.
    EXPECT_STREQ(os_ipv6_cstr(&v, buf, sizeof buf),
                 "fe80:0000:0000:0000:0000:0000:0000:0001%4294967295");
}

TEST(Ipv6Text, Classes) {
    struct row {
        const char* text;
        int any, loop, ll, sl, mc, mcll;
    };
    // The rows sit on the class borders. febf is the top of the link-local range (0xfebf & 0xffc0
    // = 0xfe80) and fec0 already belongs to the next class. ff12 and ff02 differ in the flag digit
    // alone and must class alike, while ff05 is multicast of a wider reach.
    const row rows[] = {
        {"::", 1, 0, 0, 0, 0, 0},         {"::1", 0, 1, 0, 0, 0, 0},
        {"fe80::1", 0, 0, 1, 0, 0, 0},    {"febf::1", 0, 0, 1, 0, 0, 0},
        {"fec0::1", 0, 0, 0, 1, 0, 0},    {"ff02::1", 0, 0, 0, 0, 1, 1},
        {"ff12::1", 0, 0, 0, 0, 1, 1},    {"ff05::1", 0, 0, 0, 0, 1, 0},
        {"2001:db8::", 0, 0, 0, 0, 0, 0},
    };
    // Every row goes through all six tests, so a class that wrongly overlaps another is caught.
    // Two answers of 1 are expected only for link-local multicast, which is multicast as well.
    for (const auto& r : rows) {
        os_ipv6 v{};
        ASSERT_TRUE(os_ipv6_cstr_set(&v, r.text)) << r.text;
        EXPECT_EQ(os_ipv6_is_any(&v), r.any) << r.text;
        EXPECT_EQ(os_ipv6_is_loopback(&v), r.loop) << r.text;
        EXPECT_EQ(os_ipv6_is_linklocal(&v), r.ll) << r.text;
        EXPECT_EQ(os_ipv6_is_sitelocal(&v), r.sl) << r.text;
        EXPECT_EQ(os_ipv6_is_multicast(&v), r.mc) << r.text;
        EXPECT_EQ(os_ipv6_is_mc_linklocal(&v), r.mcll) << r.text;
    }
}

TEST(Ipv6Text, EqualityComparesScopesOfLinkLocalOnly) {
    os_ipv6 a{}, b{};
    ASSERT_TRUE(os_ipv6_cstr_set(&a, "fe80::1%1"));
    ASSERT_TRUE(os_ipv6_cstr_set(&b, "fe80::1%2"));
    EXPECT_EQ(os_ipv6_is_equal(&a, &b), 0);
    // The address bytes were the same all along; changing the scope from 2 to 1 is enough to make
    // the two equal.
    b.scope = 1;
    EXPECT_EQ(os_ipv6_is_equal(&a, &b), 1);
    ASSERT_TRUE(os_ipv6_cstr_set(&a, "2001:db8::1%1"));
    ASSERT_TRUE(os_ipv6_cstr_set(&b, "2001:db8::1%2"));
    EXPECT_EQ(os_ipv6_is_equal(&a, &b), 1);
}

TEST(IpaddrRecord, EndpointTexts) {
    // Sized for a socket path because the same buffer takes one later. The IP calls pass the
    // smaller OS_IPADDR_CSTR_MAXN to show that this size is enough for them.
    char buf[OS_UNIXADDR_CSTR_MAXN];
    os_ipaddr a{};
    a.port = 80;
    // An empty record prints a port of 0 even though its port field holds 80.
    EXPECT_STREQ(os_ipaddr_cstr(&a, buf, OS_IPADDR_CSTR_MAXN), "0.0.0.0:0");
    // Family 0 leaves the choice to the text: the dotted form makes the record IPv4, and the colon
    // form below makes it IPv6.
    ASSERT_EQ(os_ipaddr_set(&a, "10.0.0.1", 22, 0), 1);
    EXPECT_EQ(os_ipaddr_family(&a), OS_IPADDR_FAMILY_IPV4);
    EXPECT_STREQ(os_ipaddr_cstr(&a, buf, OS_IPADDR_CSTR_MAXN), "10.0.0.1:22");
    EXPECT_STREQ(os_ipaddr_host_cstr(&a, buf, OS_IPADDR_CSTR_MAXN), "10.0.0.1");
    EXPECT_STREQ(os_ipaddr_ip_cstr(&a, buf, sizeof buf), "10.0.0.1");
    ASSERT_EQ(os_ipaddr_set(&a, "fe80::1%2", 8080, 0), 1);
    EXPECT_EQ(os_ipaddr_family(&a), OS_IPADDR_FAMILY_IPV6);
    EXPECT_STREQ(os_ipaddr_cstr(&a, buf, OS_IPADDR_CSTR_MAXN),
                 "[fe80:0000:0000:0000:0000:0000:0000:0001%2]:8080");
    // The host text keeps the brackets for IPv6, so a port can be appended without its colon being
    // mistaken for part of the address. For IPv4 the host text and the bare address are the same.
    EXPECT_STREQ(os_ipaddr_host_cstr(&a, buf, OS_IPADDR_CSTR_MAXN),
                 "[fe80:0000:0000:0000:0000:0000:0000:0001%2]");
    ASSERT_EQ(os_ipaddr_set(&a, "/tmp/x.sock", 99, OS_IPADDR_FAMILY_UNIX), 1);
    // The 99 passed in is not reported back: a record holding a path answers port 0.
    EXPECT_EQ(os_ipaddr_port(&a), 0);
    EXPECT_STREQ(os_ipaddr_cstr(&a, buf, sizeof buf), "/tmp/x.sock");
    {
        log_capture cap;
        // "/tmp/x.sock" would fit here, but a path record demands room for the longest path before
        // it writes anything. The refusal is a logged null, not an abort.
        EXPECT_EQ(os_ipaddr_cstr(&a, buf, OS_IPADDR_CSTR_MAXN), nullptr);
        EXPECT_TRUE(cap.contains("expr[maxn >= OS_UNIXADDR_CSTR_MAXN]: assert failed"));
    }
    // Empty records of each kind: the address texts of "any".
    os_ipaddr e{};
    // Setting a family on an empty record does not fill it. The family then selects which "any"
    // text is printed, and for IPv6 that is the short "::" instead of the fixed-width form.
    os_ipaddr_family_set(&e, OS_IPADDR_FAMILY_IPV4);
    EXPECT_STREQ(os_ipaddr_ip_cstr(&e, buf, sizeof buf), "0.0.0.0");
    os_ipaddr_family_set(&e, OS_IPADDR_FAMILY_IPV6);
    EXPECT_STREQ(os_ipaddr_ip_cstr(&e, buf, sizeof buf), "::");
}

TEST(IpaddrRecord, RefusedTextLeavesRecordAlone) {
    os_ipaddr a{};
    ASSERT_EQ(os_ipaddr_set(&a, "192.0.2.1", 5, OS_IPADDR_FAMILY_IPV4), 1);
    const os_ipaddr before = a;
    EXPECT_EQ(os_ipaddr_ip_cstr_set(&a, "::1", OS_IPADDR_FAMILY_IPV4), 0);  // wrong family
    EXPECT_EQ(os_ipaddr_ip_cstr_set(&a, "nope", 0), 0);
    // The comparison covers the entire record, so a refused text may not touch the port, family or
    // empty flag any more than the address.
    EXPECT_EQ(memcmp(&a, &before, sizeof a), 0);
    EXPECT_EQ(os_ipaddr_ip_cstr_set(nullptr, "1.2.3.4", 0), 1);  // validation only
    EXPECT_EQ(os_ipaddr_ip_cstr_set(nullptr, "1.2.3", 0), 0);
    // A null text keeps port and bytes, sets the family and empties the record.
    EXPECT_EQ(os_ipaddr_ip_cstr_set(&a, nullptr, OS_IPADDR_FAMILY_IPV6), 1);
    EXPECT_EQ(os_ipaddr_is_empty(&a), 1);
    EXPECT_EQ(os_ipaddr_family(&a), OS_IPADDR_FAMILY_IPV6);
    EXPECT_EQ(os_ipaddr_port(&a), 5);
}

TEST(IpaddrRecord, MappedAddressesAndEquality) {
    os_ipaddr m{}, v4{};
    ASSERT_EQ(os_ipaddr_set(&m, "::FFFF:192.0.2.1", 1, OS_IPADDR_FAMILY_IPV6), 1);
    ASSERT_EQ(os_ipaddr_set(&v4, "192.0.2.1", 1, OS_IPADDR_FAMILY_IPV4), 1);
    EXPECT_EQ(os_ipaddr_ip_is_equal(&m, &v4), 1);
    EXPECT_EQ(os_ipaddr_ip_is_equal(&v4, &m), 1);
    // This call is more than a getter: a mapped address is converted inside the record, so the
    // family reads IPv4 afterwards. The port survives the change.
    os_ipv4* p = os_ipaddr_ipv4(&m);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(os_ipaddr_family(&m), OS_IPADDR_FAMILY_IPV4);
    EXPECT_EQ(os_ipaddr_port(&m), 1);
    EXPECT_EQ(os_ipaddr_ip_is_equal(&m, &v4), 1);
    EXPECT_EQ(os_ipaddr_is_equal(&m, &v4), 1);
    // os_ipaddr_is_equal compares ports too, so moving one from 1 to 2 breaks equality although
    // the addresses still match.
    os_ipaddr_port_set(&m, 2);
    EXPECT_EQ(os_ipaddr_is_equal(&m, &v4), 0);

    // IPv4 asked as IPv6 turns into the mapped form.
    os_ipv6* q = os_ipaddr_ipv6(&v4);
    ASSERT_NE(q, nullptr);
    char buf[OS_IPADDR_CSTR_MAXN];
    // The four bytes 192, 0, 2, 1 are c0, 00, 02, 01 in hex and fill the last two groups as
    // c000:0201, after the ffff marker. From here on v4 holds an IPv6 address, including in the
    // comparisons further down.
    EXPECT_STREQ(os_ipaddr_ip_cstr(&v4, buf, sizeof buf),
                 "0000:0000:0000:0000:0000:ffff:c000:0201");
    os_ipv4 back{};
    EXPECT_EQ(os_ipaddr_ipv6_to_ipv4(q, &back), 1);
    EXPECT_EQ(back.addr[0], 192);
    os_ipaddr g{};
    ASSERT_EQ(os_ipaddr_set(&g, "2001:db8::1", 0, 0), 1);
    // 2001:db8::1 lacks the mapped prefix, so there is no IPv4 form to give and the answer is
    // null.
    EXPECT_EQ(os_ipaddr_ipv4(&g), nullptr);
    EXPECT_EQ(os_ipaddr_ipv6_to_ipv4(os_ipaddr_ipv6(&g), &back), 0);

    os_ipaddr e1{}, e2{};
    // Two empty records are equal, but an empty one does not equal a record with an address.
    EXPECT_EQ(os_ipaddr_ip_is_equal(&e1, &e2), 1);
    EXPECT_EQ(os_ipaddr_ip_is_equal(&e1, &v4), 0);
    os_ipaddr u{};
    ASSERT_EQ(os_ipaddr_unix_set_cstr(&u, "/tmp/a", 0), 1);
    EXPECT_EQ(os_ipaddr_ip_is_equal(&u, &v4), 0);
    EXPECT_EQ(os_ipaddr_ipv4(&u), nullptr);
    EXPECT_EQ(os_ipaddr_ipv6(&u), nullptr);
    os_ipaddr u2{};
    ASSERT_EQ(os_ipaddr_unix_set_cstr(&u2, "/tmp/a", 1), 1);
    EXPECT_EQ(os_ipaddr_ip_is_equal(&u, &u2), 1);  // paths only
}

TEST(IpaddrRecord, CopyAndSetters) {
    os_ipaddr src{}, dst{};
    ASSERT_EQ(os_ipaddr_set(&dst, "2001:db8::5", 7, 0), 1);
    // An empty source gives its port and family, the destination keeps its bytes and flag.
    os_ipaddr_family_set(&src, OS_IPADDR_FAMILY_IPV6);
    // The port is written straight into the field, which leaves the record empty; the copy below
    // depends on that state.
    src.port = 9;
    os_ipaddr_copy(&dst, &src);
    EXPECT_EQ(os_ipaddr_port(&dst), 9);
    EXPECT_EQ(os_ipaddr_is_empty(&dst), 0);
    // A set IPv4 source.
    ASSERT_EQ(os_ipaddr_set(&src, "1.2.3.4", 10, 0), 1);
    os_ipaddr_copy(&dst, &src);
    EXPECT_EQ(os_ipaddr_is_equal(&dst, &src), 1);

    const uint8_t raw[4] = {10, 9, 8, 7};
    EXPECT_EQ(os_ipaddr_bin_set(&dst, raw, 4, OS_IPADDR_FAMILY_IPV4), 1);
    char buf[OS_IPADDR_CSTR_MAXN];
    // Setting raw bytes replaces the address and keeps the port, here the 10 that came with the
    // copy.
    EXPECT_STREQ(os_ipaddr_cstr(&dst, buf, sizeof buf), "10.9.8.7:10");
    // The length must fit the family exactly: 3 bytes are too few for IPv4, and 4 are too few for
    // IPv6, which takes 16. Null bytes with length 0 are accepted and empty the record.
    EXPECT_EQ(os_ipaddr_bin_set(&dst, raw, 3, OS_IPADDR_FAMILY_IPV4), 0);
    EXPECT_EQ(os_ipaddr_bin_set(&dst, raw, 4, OS_IPADDR_FAMILY_IPV6), 0);
    EXPECT_EQ(os_ipaddr_bin_set(&dst, nullptr, 0, OS_IPADDR_FAMILY_IPV6), 1);
    EXPECT_EQ(os_ipaddr_is_empty(&dst), 1);

    os_ipaddr a{};
    a.port = 33;
    // Just the address is taken over: the record keeps its own port 33 and not the source's 10. A
    // null source empties it.
    os_ipaddr_ip_set(&a, &src);
    EXPECT_EQ(os_ipaddr_port(&a), 33);
    EXPECT_EQ(os_ipaddr_ip_is_equal(&a, &src), 1);
    os_ipaddr_ip_set(&a, nullptr);
    EXPECT_EQ(os_ipaddr_is_empty(&a), 1);

    // A path longer than 107 characters is cut.
    const std::string long_path(200, 'p');
    ASSERT_EQ(os_ipaddr_unix_set_cstr(&a, long_path.c_str(), 0), 1);
    // 107 characters and a terminator make 108 bytes, the size of a socket path on Linux. The call
    // still returns 1, so the caller is not told that the path was cut.
    EXPECT_EQ(strlen(os_ipaddr_unix(&a)->path), 107u);
    EXPECT_EQ(os_ipaddr_ip_is_any(&a), 0);
}

TEST(IpaddrRecord, AnyAndLoopback) {
    os_ipaddr a{};
    EXPECT_EQ(os_ipaddr_ip_is_any(&a), 1);
    ASSERT_EQ(os_ipaddr_set(&a, "0.0.0.0", 0, 0), 1);
    EXPECT_EQ(os_ipaddr_ip_is_any(&a), 1);
    ASSERT_EQ(os_ipaddr_set(&a, "::", 0, 0), 1);
    EXPECT_EQ(os_ipaddr_ip_is_any(&a), 1);
    ASSERT_EQ(os_ipaddr_set(&a, "::1", 0, 0), 1);
    EXPECT_EQ(os_ipaddr_ip_is_any(&a), 0);
    EXPECT_EQ(os_ipaddr_ip_is_loopback(&a), 1);
    ASSERT_EQ(os_ipaddr_set(&a, "127.0.0.1", 0, 0), 1);
    EXPECT_EQ(os_ipaddr_ip_is_loopback(&a), 1);
}

TEST(IpaddrRecord, ValidityChecks) {
    EXPECT_EQ(os_ipaddr_cstr_valid("127.0.0.1"), 1);
    EXPECT_EQ(os_ipaddr_cstr_valid("::1"), 0);
    EXPECT_EQ(os_ipaddr_cstr_valid6("::1"), 1);
    EXPECT_EQ(os_ipaddr_cstr_valid6("127.0.0.1"), 0);
    EXPECT_EQ(os_ipaddr_cstr_valid(nullptr), 0);
    EXPECT_EQ(os_ipaddr_cstr_valid6(nullptr), 0);
}

TEST(IpaddrRecord, FamilyChanges) {
    os_ipaddr a{};
    os_ipaddr_family_set(&a, OS_IPADDR_FAMILY_UNIX);
    EXPECT_EQ(os_ipaddr_family(&a), OS_IPADDR_FAMILY_UNIX);
    ASSERT_EQ(os_ipaddr_set(&a, "192.0.2.9", 1, 0), 1);
    // A filled IPv4 record is converted to its mapped form instead of being relabelled; the last
    // byte 9 becomes the 09 in c000:0209. Family 0 below has no form to convert to and drops the
    // address.
    os_ipaddr_family_set(&a, OS_IPADDR_FAMILY_IPV6);
    char buf[OS_IPADDR_CSTR_MAXN];
    EXPECT_STREQ(os_ipaddr_ip_cstr(&a, buf, sizeof buf), "0000:0000:0000:0000:0000:ffff:c000:0209");
    os_ipaddr_family_set(&a, 0);
    EXPECT_EQ(os_ipaddr_is_empty(&a), 1);
}

TEST(IpaddrRecordDeath, FatalChecksGuardProgrammingErrors) {
    os_ipaddr a{};
    ASSERT_EQ(os_ipaddr_set(&a, "1.2.3.4", 0, 0), 1);
    // An address cannot become a path, so this change is fatal, whereas an empty record may take
    // the same family. The pattern escapes its brackets because a bare [0] would match any single
    // 0.
    EXPECT_FATAL_ASSERT(os_ipaddr_family_set(&a, OS_IPADDR_FAMILY_UNIX), "expr\\[0\\]");
    os_ipaddr bad{};
    bad.is_set = 1;  // family 0 that claims an address
    EXPECT_FATAL_ASSERT(os_ipaddr_ip_is_equal(&bad, &a), "expr\\[0\\]");
    EXPECT_FATAL_ASSERT(os_ipaddr_ipv4(&bad), "expr\\[0\\]");
    os_ipaddr e{};
    os_ipaddr_family_set(&e, OS_IPADDR_FAMILY_IPV6);
    // The text would be "::", 3 bytes, yet 20 is fatal: the size is checked against the IPv6
    // maximum before anything is written.
    char small[20];
    EXPECT_FATAL_ASSERT(os_ipaddr_ip_cstr(&e, small, sizeof small),
                        "expr\\[maxn >= OS_IPV6_CSTR_MAXN\\]");
    // With neither a record nor a text there is nothing to change and nothing to validate. A null
    // record is accepted only together with a text.
    EXPECT_FATAL_ASSERT(os_ipaddr_ip_cstr_set(nullptr, nullptr, 1), "expr\\[ipaddr\\]");
}

TEST(IpaddrRecord, NullArgumentsAreNonFatal) {
    log_capture cap;
    EXPECT_EQ(os_ipaddr_is_empty(nullptr), 1);
    EXPECT_EQ(os_ipaddr_family(nullptr), 0);
    EXPECT_EQ(os_ipaddr_is_equal(nullptr, nullptr), 0);
    EXPECT_EQ(os_ipv6_is_loopback(nullptr), 1);
    os_ipaddr_copy(nullptr, nullptr);
    // One capture gathers the messages of all the calls above, so these lines check that each
    // expression was logged, not which call logged it.
    EXPECT_TRUE(cap.contains("expr[ipaddr]: assert failed"));
    EXPECT_TRUE(cap.contains("expr[ipaddr && other]: assert failed"));
    EXPECT_TRUE(cap.contains("expr[ipv6]: assert failed"));
    EXPECT_TRUE(cap.contains("expr[ipaddr && copied]: assert failed"));
}

}  // namespace
