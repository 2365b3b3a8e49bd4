// MAC values and the machine id (fixture sysfs trees under a test root, and a private
// network namespace with a veth pair), adapters, the option table and the percentage.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "libpal/memory/os_malloc.h"
#include "libpal/os/os_mac.h"
#include "libpal/os/os_opt.h"
#include "libpal/os/pl_init.h"
#include "libpal/os/posix/os_adapter.h"
#include "libpal/os/posix/os_info.h"
#include "libpal/value/value_type.h"
#include "test_support.h"

namespace {

// The first byte becomes the most significant: the six bytes 00 11 22 33 44 55 give 0x1122334455,
// and the first seven of b8 give 0x01020304050607.
TEST(Mac, ToU64) {
    const uint8_t b6[] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    EXPECT_EQ(os_mac_to_u64(b6, 6), 0x0000001122334455ull);
    const uint8_t b8[] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(os_mac_to_u64(b8, 8), 0x0102030405060708ull);
    EXPECT_EQ(os_mac_to_u64(b8, 7), 0x01020304050607ull);
    // Lengths 5 and 9 give 0 instead of a partial value. Since b8 holds eight bytes, the length
    // has to be refused before a ninth is read.
    EXPECT_EQ(os_mac_to_u64(b8, 5), 0u);
    EXPECT_EQ(os_mac_to_u64(b8, 9), 0u);
}

TEST(Mac, FromText) {
    // The first row ends in a newline, as sysfs address files do. Groups may have one digit and
    // either case, text that stops early leaves the remaining bytes zero, and text with no hex
    // digits gives six zeros.
    const struct {
        const char* text;
        uint8_t want[6];
    } rows[] = {
        {"02:42:ac:11:00:02\n", {0x02, 0x42, 0xac, 0x11, 0x00, 0x02}},
        {"FF:ee:0:1:2:3", {0xff, 0xee, 0, 1, 2, 3}},
        {"12:34", {0x12, 0x34, 0, 0, 0, 0}},
        {"zz", {0, 0, 0, 0, 0, 0}},
    };
    for (const auto& r : rows) {
        // Left uninitialised, so the zeros expected for "12:34" and "zz" have to be written by
        // os_mac_from_str itself.
        uint8_t out[6];
        os_mac_from_str(r.text, out);
        EXPECT_EQ(std::vector<uint8_t>(out, out + 6), std::vector<uint8_t>(r.want, r.want + 6))
            << r.text;
    }
}

// Points the library's system lookups at a temporary tree holding just sys/class/net, so a test
// decides which interfaces exist by calling iface().
class sysfs_root : public ::testing::Test {
protected:
    void SetUp() override {
        // Start-up comes before the root is moved, so lookups it makes do not see the still empty
        // fixture tree.
        pl_init();
        ASSERT_EQ(system(("mkdir -p " + dir_.file("sys/class/net")).c_str()), 0);
        os_info_set_root(dir_.path().c_str());
    }
    void TearDown() override {
        // The root is process-wide state. Without this reset, later tests would go on looking in
        // this fixture's tree.
        os_info_set_root(nullptr);
    }
    // The text is written as given, so the caller supplies the newline. A null address makes an
    // interface directory with no address file in it.
    void iface(const std::string& name, const char* address) {
        const std::string d = dir_.file("sys/class/net/" + name);
        mkdir(d.c_str(), 0755);
        if (address != nullptr)
            std::ofstream(d + "/address") << address;
    }
    // The interface names in the order the directory lists them.
    std::vector<std::string> order() {
        std::vector<std::string> names;
        // readdir gives names in whatever order the file system keeps them, neither sorted nor by
        // creation, which is why the expected first address cannot be hard-coded.
        DIR* d = opendir(dir_.file("sys/class/net").c_str());
        while (const dirent* e = readdir(d)) {
            if (e->d_name[0] != '.')
                names.emplace_back(e->d_name);
        }
        closedir(d);
        return names;
    }
    temp_dir dir_;
};

// Small addresses do not count as machine ids: 0x5 and 0x123456 are dropped, while 0x2000000 and
// 0x3000000 stay, hence a count of 2. The interface with no address file is passed over without
// failing the listing.
TEST_F(sysfs_root, MachineIdFromAddresses) {
    iface("lo", "00:00:00:00:00:00\n");
    iface("low", "00:00:00:12:34:56\n");
    iface("five", "00:00:00:00:00:05\n");
    iface("three", "00:00:03:00:00:00\n");
    iface("two", "00:00:02:00:00:00\n");
    iface("noaddr", nullptr);
    uint64_t first = 0;
    // os_mac_id takes the first usable address in directory order, so the same walk is made here
    // to learn whether "three" or "two" comes first.
    for (const std::string& n : order()) {
        if (n == "three" || n == "two") {
            first = n == "three" ? 0x3000000 : 0x2000000;
            break;
        }
    }
    vector_u64* all = os_mac_get_all();
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(all->count, 2u);
    vector_u64_free(all);
    EXPECT_EQ(os_mac_id(), first);
    EXPECT_EQ(os_get_mac_id(), first);
    EXPECT_EQ(os_mac_id_min(), 0x2000000u);
    EXPECT_EQ(os_mac_id_max(), 0x3000000u);
    // 0x1000000 is accepted, so the cut-off lies above 0x123456 and no higher than this value. The
    // new minimum also shows that the earlier result was not cached.
    iface("edge", "00:00:01:00:00:00\n");
    EXPECT_EQ(os_mac_id_min(), 0x1000000u);
    char want[32];
    // The id is asked for again instead of reusing first, because "edge" may now be listed ahead
    // of the other two.
    snprintf(want, sizeof want, "%llx", static_cast<unsigned long long>(os_mac_id()));
    EXPECT_STREQ(os_mac_id_text(), want);
}

TEST_F(sysfs_root, NoInterfaces) {
    EXPECT_EQ(os_get_mac_id(), 0u);
    EXPECT_STREQ(os_mac_id_text(), "0");
    // An empty net directory and a root that does not exist both lead to id 0. For the missing
    // root the list itself is a null pointer, not an empty vector.
    os_info_set_root("/nonexistent-root");
    EXPECT_EQ(os_mac_get_all(), nullptr);
    EXPECT_EQ(os_mac_id_max(), 0u);
}

// The fingerprint against md5sum.
TEST_F(sysfs_root, Fingerprint) {
    iface("eth0", "02:00:00:aa:bb:cc\n");
    // printf '%s' adds no newline, which would change the digest, and substr drops the file name
    // column md5sum prints. The text sits inside single quotes, so it must not contain one.
    auto md5 = [](const std::string& text) {
        return command_output("printf '%s' '" + text + "' | md5sum").substr(0, 32);
    };
    // The id enters as lower-case hex without leading zeros: 02:00:00:aa:bb:cc becomes
    // "20000aabbcc". Its digest is then hashed again behind the host name and a tab.
    const std::string id_md5 = md5("20000aabbcc");
    ASSERT_EQ(id_md5.size(), 32u);
    EXPECT_EQ(std::string(os_host_fingerprint("host-a")), md5("host-a\t" + id_md5));
}

// ---- a private network namespace -------------------------------------------------------

// Runs body in a child inside new network and mount namespaces with sysfs mounted
// afresh; the child's exit code: 0 passed, 77 not permitted here, else failed.
template <class F>
int in_netns(F body) {
    // The namespaces are changed in a forked child, so the test process keeps its own network and
    // mounts.
    const pid_t pid = fork();
    if (pid == 0) {
        if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
            _exit(77);
        // The mounts are made private first, otherwise the new sysfs could propagate back to the
        // host. The fresh mount is needed because an inherited /sys still shows the old
        // namespace's interfaces.
        if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0)
            _exit(77);
        // Expectations recorded in the child would not reach the parent, so the body returns a
        // count of failed checks. _exit skips the exit handlers and stdio buffers inherited from
        // the test runner.
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Death by a signal maps above 100, for example SIGSEGV (11) to 111, so it cannot be taken for
    // a pass or a skip.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(NetNs, LoopbackOnly) {
    const int r = in_netns([] {
        pl_init();
        int bad = 0;
        // Filled beforehand, so that an empty string afterwards proves the failing call cleared
        // the buffer.
        char ip[64] = "x";
        bad += os_adapter_get_active_ip(ip, sizeof ip) != -1 || ip[0] != '\0';
        bad += os_get_mac_id() != 0;  // lo has the all-zero address
        vector_u64* l = os_mac_get_all2();
        bad += l != nullptr && l->count != 0;  // lo is down
        vector_u64_free(l);
        return bad;
    });
    if (r == 77)
        GTEST_SKIP() << "network namespaces are not permitted here";
    EXPECT_EQ(r, 0);
}

TEST(NetNs, VethPair) {
    const int r = in_netns([] {
        pl_init();
        // Only vzva gets an IP address and is brought up. vzvb stays down, which is what separates
        // the sysfs listing from the request-based one below.
        const char* setup =
            "ip link add vzva type veth peer name vzvb && "
            "ip link set vzva address 02:00:00:00:00:05 && "
            "ip link set vzvb address 02:00:00:00:00:09 && "
            "ip addr add 10.9.0.1/24 dev vzva && ip link set vzva up && ip link set lo up";
        // A failing setup, whether from missing rights or a missing ip tool, becomes a skip.
        if (system(setup) != 0)
            return 77;
        int bad = 0;
        char ip[64];
        bad += os_get_active_ip(ip, sizeof ip) != 0 || std::string(ip) != "10.9.0.1";
        // sysfs lists both ends; requests only the up interface with an address.
        bad += os_mac_id_min() != 0x020000000005ull || os_mac_id_max() != 0x020000000009ull;
        vector_u64* l = os_mac_get_all2();
        bad += l == nullptr || l->count != 1 || l->items[0] != 0x020000000005ull;
        vector_u64_free(l);
        return bad;
    });
    if (r == 77)
        GTEST_SKIP() << "veth pairs are not permitted here";
    EXPECT_EQ(r, 0);
}

TEST(Adapter, ShowListsInterfaces) {
    testing::internal::CaptureStdout();
    const int r = os_adapter_show();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, 0);
    EXPECT_NE(out.find("lo       AF_INET (2)\n\t\taddress: <127.0.0.1>\n"), std::string::npos)
        << out;
}

// ---- option table ----------------------------------------------------------------------

TEST(OptTable, GetApplyFree) {
    int32_t size = 0;
    char* name = nullptr;
    // A null name ends the table. The last column holds the pending text, which os_opt_kv_get
    // fills and os_opt_kv_apply converts into the target.
    os_opt_kv table[] = {
        {"size", &size, VALUE_TYPE_INT, nullptr},
        {"name", &name, 1, nullptr},
        {nullptr, nullptr, 0, nullptr},
    };
    log_capture cap;
    EXPECT_EQ(os_opt_kv_get(table, "Size=12"), 0);
    EXPECT_EQ(os_opt_kv_get(table, "size=13"), 0);  // replaces the pending value
    // Keys match in either case, and the split is at the first '=', so the value here is "a=b".
    EXPECT_EQ(os_opt_kv_get(table, "NAME=a=b"), 0);
    EXPECT_EQ(size, 0);
    os_opt_kv_apply(table);
    EXPECT_EQ(size, 13);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "a=b");
    // Applying keeps the pending texts; os_opt_kv_free releases them, while the string stored in
    // name stays with the caller and needs its own os_free.
    EXPECT_STREQ(table[0].pending, "13");
    os_opt_kv_free(table);
    EXPECT_EQ(table[0].pending, nullptr);
    EXPECT_EQ(table[1].pending, nullptr);
    os_free(name);
    EXPECT_EQ(os_opt_kv_get(table, "size"), -1);
    EXPECT_TRUE(cap.contains("size syntax error Example: k=v"));
    EXPECT_EQ(os_opt_kv_get(table, "other=1"), -1);
    EXPECT_TRUE(cap.contains("unsupported key [other]"));
    // os_opt_kv_set2 writes the target at once, with no apply step.
    EXPECT_EQ(os_opt_kv_set2(table, "SIZE", "77"), 0);
    EXPECT_EQ(size, 77);
    EXPECT_EQ(os_opt_kv_set2(table, "name", "direct"), 0);
    EXPECT_STREQ(name, "direct");
    os_free(name);
    EXPECT_EQ(os_opt_kv_set2(table, "nope", "1"), -1);
    EXPECT_TRUE(cap.contains("unsupported key=[nope] val=[1]"));
}

TEST(OptTable, ListEndsTheProcess) {
    // The target may be null because "list" exits with status 0 before anything is stored.
    os_opt_kv table[] = {{"alpha", nullptr, 1, nullptr}, {nullptr, nullptr, 0, nullptr}};
    EXPECT_EXIT(os_opt_kv_get(table, "list"), ::testing::ExitedWithCode(0), "");
}

TEST(Percent, OverMinimum) {
    uint64_t lowest = 100;
    // The excess is relative to the new value, not the minimum: (150 - 100) / 150 is 33.3%.
    EXPECT_NEAR(os_percent_over_min(&lowest, 150), 100.0 / 3.0, 1e-9);
    EXPECT_EQ(lowest, 100u);
    EXPECT_EQ(os_percent_over_min(&lowest, 50), 0.0);
    EXPECT_EQ(lowest, 50u);
    // Zero is not taken as a new minimum; otherwise lowest would stay at 0 from then on.
    EXPECT_EQ(os_percent_over_min(&lowest, 0), 0.0);
    EXPECT_EQ(lowest, 50u);
}

}  // namespace
