// System socket addresses: IPv4, IPv6 (scopes of link-local addresses only), local
// paths and abstract names in both directions, compared byte for byte with addresses
// built by the system's own calls; name resolution in a child process whose hosts file
// is a private bind mount (no DNS is asked).
#include "libpal/network/os_sockaddr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstring>
#include <string>

#include "private_hosts.h"
#include "test_support.h"

namespace {

// The os_sockaddr calls take a generic sockaddr pointer. Going through void lets a sockaddr_in,
// sockaddr_in6, sockaddr_un or sockaddr_storage be passed without a cast at the call.
const sockaddr* sa(const void* p) {
    return static_cast<const sockaddr*>(p);
}

TEST(Sockaddr, Ipv4BothWays) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(8080);
    ASSERT_EQ(inet_pton(AF_INET, "192.0.2.5", &in.sin_addr), 1);
    os_ipaddr a{};
    // The result of a save or load is the length of the system structure, and 0 means failure: 16
    // bytes here for sockaddr_in, 28 for sockaddr_in6, 110 for sockaddr_un.
    EXPECT_EQ(os_sockaddr_save(&a, sa(&in)), 16);
    EXPECT_EQ(os_ipaddr_family(&a), OS_IPADDR_FAMILY_IPV4);
    EXPECT_EQ(os_ipaddr_is_empty(&a), 0);
    EXPECT_EQ(os_ipaddr_port(&a), 8080);
    char buf[OS_IPADDR_CSTR_MAXN];
    EXPECT_STREQ(os_ipaddr_cstr(&a, buf, sizeof buf), "192.0.2.5:8080");
    sockaddr_storage ss;
    // The 0xee fill makes bytes that the load leaves alone visible. The comparison covers the
    // first 16 bytes, sin_zero included, and the loop then expects bytes 16 to 127 to be zero.
    memset(&ss, 0xee, sizeof ss);
    ASSERT_EQ(os_sockaddr_load(&ss, &a), 16);
    EXPECT_EQ(memcmp(&ss, &in, sizeof in), 0);
    const auto* tail = reinterpret_cast<const unsigned char*>(&ss);
    for (size_t i = sizeof in; i < 128; ++i)
        ASSERT_EQ(tail[i], 0) << "byte " << i << " not cleared";
}

// The record gets a family and a port but no address, and the load must still give a usable
// wildcard address for bind, not refuse it as empty.
TEST(Sockaddr, EmptyRecordWithFamilyBindsAny) {
    os_ipaddr a{};
    os_ipaddr_family_set(&a, OS_IPADDR_FAMILY_IPV4);
    os_ipaddr_port_set(&a, 5000);
    sockaddr_storage ss;
    ASSERT_EQ(os_sockaddr_load(&ss, &a), 16);
    sockaddr_in in;
    memcpy(&in, &ss, sizeof in);
    EXPECT_EQ(in.sin_family, AF_INET);
    EXPECT_EQ(ntohs(in.sin_port), 5000);
    EXPECT_EQ(in.sin_addr.s_addr, htonl(INADDR_ANY));

    // Changing the family of the same record keeps its port, so 5000 is expected again in the
    // 28-byte IPv6 form.
    os_ipaddr_family_set(&a, OS_IPADDR_FAMILY_IPV6);
    ASSERT_EQ(os_sockaddr_load(&ss, &a), 28);
    sockaddr_in6 in6;
    memcpy(&in6, &ss, sizeof in6);
    EXPECT_EQ(in6.sin6_family, AF_INET6);
    EXPECT_EQ(ntohs(in6.sin6_port), 5000);
    EXPECT_TRUE(IN6_IS_ADDR_UNSPECIFIED(&in6.sin6_addr));
}

TEST(Sockaddr, Ipv6ScopeOnlyForLinkLocal) {
    struct row {
        const char* text;
        uint32_t sys_scope;
        uint32_t want_scope;
    };
    // fe80::1 is link-local unicast and ff02::1 link-local multicast, so scopes 3 and 4 survive.
    // 2001:db8::1 is global: the 3 given by the system is dropped on save and comes back as 0.
    const row rows[] = {{"fe80::1", 3, 3}, {"ff02::1", 4, 4}, {"2001:db8::1", 3, 0}};
    for (const auto& r : rows) {
        sockaddr_in6 in6{};
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(443);
        in6.sin6_scope_id = r.sys_scope;
        ASSERT_EQ(inet_pton(AF_INET6, r.text, &in6.sin6_addr), 1);
        os_ipaddr a{};
        EXPECT_EQ(os_sockaddr_save(&a, sa(&in6)), 28) << r.text;
        EXPECT_EQ(a.u.ipv6.scope, r.want_scope) << r.text;
        EXPECT_EQ(os_ipaddr_port(&a), 443) << r.text;
        sockaddr_storage ss;
        ASSERT_EQ(os_sockaddr_load(&ss, &a), 28);
        sockaddr_in6 back;
        memcpy(&back, &ss, sizeof back);
        EXPECT_EQ(memcmp(&back.sin6_addr, &in6.sin6_addr, 16), 0) << r.text;
        EXPECT_EQ(back.sin6_scope_id, r.want_scope) << r.text;
        EXPECT_EQ(back.sin6_port, in6.sin6_port) << r.text;
    }
    // A scope set on a global address is not handed to the system.
    os_ipaddr g{};
    // Here the scope comes from the %9 in the text and not from a save, so the load itself has to
    // leave it out.
    ASSERT_TRUE(os_ipaddr_set(&g, "2001:db8::1%9", 1, 0));
    sockaddr_storage ss;
    ASSERT_EQ(os_sockaddr_load(&ss, &g), 28);
    sockaddr_in6 back;
    memcpy(&back, &ss, sizeof back);
    EXPECT_EQ(back.sin6_scope_id, 0u);
}

TEST(Sockaddr, LocalPathsAndAbstractNames) {
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    strcpy(un.sun_path, "/tmp/x.sock");
    os_ipaddr a{};
    // 110 is the 2-byte family plus the 108-byte path area, whatever the length of the path. The
    // structure starts zeroed, so the later memcmp also proves that the bytes after the path are
    // zero.
    EXPECT_EQ(os_sockaddr_save(&a, sa(&un)), 110);
    EXPECT_EQ(os_ipaddr_family(&a), OS_IPADDR_FAMILY_UNIX);
    EXPECT_EQ(os_unixaddr_is_abstract(os_ipaddr_unix(&a)), 0);
    char buf[OS_UNIXADDR_CSTR_MAXN];
    EXPECT_STREQ(os_ipaddr_cstr(&a, buf, sizeof buf), "/tmp/x.sock");
    sockaddr_storage ss;
    ASSERT_EQ(os_sockaddr_load(&ss, &a), 110);
    EXPECT_EQ(memcmp(&ss, &un, sizeof un), 0);

    sockaddr_un ab{};
    ab.sun_family = AF_UNIX;
    // An abstract name starts with a zero byte in sun_path[0], so the text is copied from index 1.
    // The save drops that byte and keeps the fact as a flag; the load has to put it back for the
    // structures to match.
    memcpy(ab.sun_path + 1, "vz-abstract", 11);
    ASSERT_EQ(os_sockaddr_save(&a, sa(&ab)), 110);
    EXPECT_EQ(os_unixaddr_is_abstract(os_ipaddr_unix(&a)), 1);
    EXPECT_STREQ(os_ipaddr_unix(&a)->path, "vz-abstract");
    ASSERT_EQ(os_sockaddr_load(&ss, &a), 110);
    EXPECT_EQ(memcmp(&ss, &ab, sizeof ab), 0);

    // A full path area (108 bytes, no terminator) is cut to 107 characters.
    memset(un.sun_path, 'q', sizeof un.sun_path);
    ASSERT_EQ(os_sockaddr_save(&a, sa(&un)), 110);
    EXPECT_EQ(strlen(os_ipaddr_unix(&a)->path), 107u);

    // An abstract name of 107 characters leaves no room for its terminator.
    const std::string name(107, 'n');
    ASSERT_EQ(os_ipaddr_unix_set_cstr(&a, name.c_str(), 1), 1);
    log_capture cap;
    // The load requires n < 107, because the 108 bytes also hold the leading zero and a
    // terminator. With n = 107 it logs the assertion and returns 0 without ending the process.
    EXPECT_EQ(os_sockaddr_load(&ss, &a), 0);
    EXPECT_TRUE(cap.contains("expr[n < sizeof(addru->sun_path) - 1]: assert failed"));
}

TEST(Sockaddr, NullArguments) {
    log_capture cap;
    os_ipaddr a{};
    sockaddr_storage ss;
    EXPECT_EQ(os_sockaddr_save(nullptr, sa(&ss)), 0);
    EXPECT_EQ(os_sockaddr_load(nullptr, &a), 0);
    EXPECT_EQ(os_addrinfo_addr(nullptr, &a), 0);
    char name[64];
    EXPECT_EQ(os_addrinfo_name(&a, name, 0), nullptr);
    // The arguments are valid this time, so the call passes the check that stopped the one above
    // and fails later, at the saddrlen assertion, because the zeroed record gives no system
    // address.
    EXPECT_EQ(os_addrinfo_name(&a, name, sizeof name), nullptr);  // nothing to convert
    EXPECT_TRUE(cap.contains("expr[ipaddr && saddr]: assert failed"));
    EXPECT_TRUE(cap.contains("expr[saddr && ipaddr]: assert failed"));
    EXPECT_TRUE(cap.contains("expr[name && addr]: assert failed"));
    EXPECT_TRUE(cap.contains("expr[addr && name && maxn]: assert failed"));
    EXPECT_TRUE(cap.contains("expr[saddrlen]: assert failed"));
}

TEST(SockaddrDeath, UnknownFamiliesAreProgrammingErrors) {
    sockaddr_storage ss{};
    ss.ss_family = AF_PACKET;
    os_ipaddr a{};
    // The expected text is a regular expression, hence the escaped brackets. AF_PACKET is a real
    // Linux family, but not one of the three that the conversion knows.
    EXPECT_FATAL_ASSERT(os_sockaddr_save(&a, sa(&ss)), "expr\\[0\\]");
    EXPECT_FATAL_ASSERT(os_sockaddr_load(&ss, &a), "expr\\[0\\]");
}

// The lookups, run in a child whose hosts file is the test's own (private_hosts.h).
int resolve_with_private_hosts(const std::string& dir) {
    // Each failed check returns its own number, so the result tells which lookup went wrong first.
    // 77 is kept apart for a hosts file that could not be put in place, and 0 means that all
    // checks passed.
    if (!use_private_hosts(dir))
        return 77;
    char buf[OS_UNIXADDR_CSTR_MAXN];
    os_ipaddr a{};
    if (os_addrinfo_addr("vz-a.test", &a) != 16)
        return 1;
    if (strcmp(os_ipaddr_cstr(&a, buf, sizeof buf), "192.0.2.10:0") != 0)
        return 2;
    os_ipaddr b{};
    // The port is set before the lookup and must survive it: 3260 appears after the resolved
    // address. The family is left open, so the hosts entry decides that this is IPv6.
    os_ipaddr_port_set(&b, 3260);
    if (os_addrinfo_addr("vz-b.test", &b) != 28)
        return 3;
    if (strcmp(os_ipaddr_cstr(&b, buf, sizeof buf),
               "[2001:0db8:0000:0000:0000:0000:0000:0010]:3260") != 0)
        return 4;
    os_ipaddr c{};
    os_ipaddr_family_set(&c, OS_IPADDR_FAMILY_IPV6);  // asks for IPv6 only
    if (os_addrinfo_addr("vz-c.test", &c) != 28 || os_ipaddr_family(&c) != 2)
        return 5;
    os_ipaddr l{};
    // With no family asked for, either loopback address is accepted, so the length is only checked
    // against 0; the next lookup pins it to IPv6.
    if (os_addrinfo_addr("localhost", &l) == 0 || os_ipaddr_port(&l) != 0)
        return 6;
    os_ipaddr l6{};
    os_ipaddr_family_set(&l6, OS_IPADDR_FAMILY_IPV6);
    if (os_addrinfo_addr("localhost", &l6) != 28 || !os_ipaddr_ip_is_loopback(&l6))
        return 7;
    os_ipaddr none{};
    // Port 1 is a marker: a failed lookup returns 0 and must leave the caller's port as it was.
    os_ipaddr_port_set(&none, 1);
    if (os_addrinfo_addr("no-such-host.test", &none) != 0 || os_ipaddr_port(&none) != 1)
        return 8;
    char name[256];
    // The reverse lookup reuses the address found for vz-a.test in the first step, so that record
    // must stay unchanged until here.
    if (os_addrinfo_name(&a, name, sizeof name) == nullptr || strcmp(name, "vz-a.test") != 0)
        return 9;
    os_ipaddr unnamed{};
    // This is a well-formed address with no name to find. The result must be null, not the address
    // written as text.
    os_ipaddr_set(&unnamed, "192.0.2.99", 0, 0);
    if (os_addrinfo_name(&unnamed, name, sizeof name) != nullptr)
        return 10;
    return 0;
}

TEST(Resolve, HostsFileInPrivateMountNamespace) {
    RUN_WITH_PRIVATE_HOSTS(resolve_with_private_hosts);
}

}  // namespace
