// The client against the test server over loopback: hashing and counting through the
// remote-disk driver equal the same work done locally (every mode, state carried to a new
// device, the block-digest lists), chain batches equal local execution, fill writes, and
// the login change.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "libblock/block.h"
#include "libpal/hash/hash_mode.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_safe.h"
#include "libpal/tframe/file_chain.h"
#include "libvzsd/sd_ctl.h"
#include "libvzsd/sd_file.h"
#include "libvzsd_drv/bdrv_vzsd.h"
#include "test_support.h"
#include "vzsd_server.h"

namespace {

constexpr uint32_t kBs = 65536;
constexpr uint32_t kRange = 16 * kBs;

std::string test_data(size_t n) {
    std::string d(n, '\0');
    uint32_t x = 88172645u;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        d[i] = (i / 8192) % 3 == 0 ? static_cast<char>(i / 97) : static_cast<char>(x >> 24);
    }
    return d;
}

class remote : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(bdrv_vzsd_register(), 0);
    }
    void SetUp() override {
        data = test_data(3 * kRange + 777);
        put_file(dir.file("disk.img"), data);
        vzsd_srv_opts o;
        o.root = dir.path();
        server = std::make_unique<vzsd_server>(o);
        ASSERT_EQ(server->start(), 0);
    }
    std::string url(const std::string& path, const std::string& query = "") const {
        return server->url() + path + (query.empty() ? "" : "?" + query);
    }
    bd_dev* open_remote() {
        errp e{};
        bd_dev* d = bd_open2s(url("/disk.img").c_str(), OS_FILE_RDWR, nullptr, &e);
        EXPECT_NE(d, nullptr) << errp_msg(&e);
        return d;
    }
    bd_dev* open_local() {
        errp e{};
        bd_dev* d = bd_open2s(dir.file("disk.img").c_str(), OS_FILE_RDONLY, nullptr, &e);
        EXPECT_NE(d, nullptr) << errp_msg(&e);
        return d;
    }

    temp_dir dir;
    std::string data;
    std::unique_ptr<vzsd_server> server;
};

struct hash_run {
    std::vector<std::string> states, lists;
    std::string digest;
};

// Hashes the device in ranges; after the first range the work moves to `second` set up
// from the state text, as a resumed run does.
hash_run run_hash(bd_dev* first, bd_dev* second, uint32_t mode, bool local, uint64_t size) {
    hash_run out;
    bd_hash_req req{};
    req.mode = mode;
    req.block_size = kBs;
    req.force_local = local ? 1 : 0;
    EXPECT_EQ(bd_hash_init(first, &req), 0) << bd_errstr(first);
    std::vector<char> text(BD_HASH_STATE_SIZE);
    std::vector<char> lists(1 << 20);
    bd_dev* d = first;
    for (uint64_t off = 0; off < size; off += kRange) {
        const auto len = static_cast<uint32_t>(std::min<uint64_t>(kRange, size - off));
        EXPECT_EQ(bd_hash_cal(d, static_cast<int64_t>(off), len, text.data(),
                              static_cast<uint32_t>(text.size())),
                  0)
            << bd_errstr(d);
        out.states.emplace_back(text.data());
        lists[0] = '\0';
        EXPECT_EQ(bd_hash_bs_get(d, lists.data(), static_cast<uint32_t>(lists.size())), 0)
            << bd_errstr(d);
        out.lists.emplace_back(lists.data());
        if (off == 0) {
            str_safecopy(req.ctx_str, sizeof req.ctx_str, text.data());
            EXPECT_EQ(bd_hash_init(second, &req), 0) << bd_errstr(second);
            d = second;
        }
    }
    unsigned char dig[128] = {};
    EXPECT_EQ(bd_hash_update(d, mode, dig, sizeof dig), 0) << bd_errstr(d);
    const hash_mode_info* m = nullptr;
    for (size_t i = 0; i < HASH_MODE_COUNT && m == nullptr; i++)
        if ((hash_mode_at(i)->bit & mode) != 0)
            m = hash_mode_at(i);
    out.digest.assign(reinterpret_cast<const char*>(dig), m != nullptr ? m->digest_len : 0);
    return out;
}

TEST_F(remote, HashingOnTheServerEqualsLocalForEveryMode) {
    bd_dev* r1 = open_remote();
    bd_dev* r2 = open_remote();
    bd_dev* l1 = open_local();
    bd_dev* l2 = open_local();
    ASSERT_TRUE(r1 && r2 && l1 && l2);
    for (size_t i = 0; i < HASH_MODE_COUNT; i++) {
        const hash_mode_info* m = hash_mode_at(i);
        SCOPED_TRACE(m->name);
        server->clear_requests();
        const hash_run remote_run = run_hash(r1, r2, m->bit, false, data.size());
        const hash_run local_run = run_hash(l1, l2, m->bit, true, data.size());
        EXPECT_EQ(remote_run.states, local_run.states);
        EXPECT_EQ(remote_run.lists, local_run.lists);
        EXPECT_EQ(remote_run.digest, local_run.digest);
        // The work ran on the server: hash ranges went there, no data reads.
        size_t ranges = 0;
        for (const vzsd_rec_req& q : server->requests(8))
            ranges += q.cmd == 10104 ? 1 : 0;
        EXPECT_EQ(ranges, remote_run.states.size());
        EXPECT_EQ(server->count(29) + server->count(12), 0u);
    }
    // Locally forced on a remote device: the same results, from data reads.
    server->clear_requests();
    const hash_run forced = run_hash(r1, r2, 0x10, true, data.size());
    const hash_run local = run_hash(l1, l2, 0x10, true, data.size());
    EXPECT_EQ(forced.digest, local.digest);
    EXPECT_GT(server->count(29) + server->count(12), 0u);
    for (bd_dev* d : {r1, r2, l1, l2})
        bd_close(d);
}

TEST_F(remote, CountingOnTheServerEqualsLocal) {
    bd_dev* r = open_remote();
    bd_dev* l = open_local();
    ASSERT_TRUE(r && l);
    for (bd_dev* d : {r, l}) {
        bd_count_req req{};
        req.block_size = kBs;
        req.force_local = d == l ? 1 : 0;
        ASSERT_EQ(bd_count_init(d, &req), 0) << bd_errstr(d);
    }
    char rt[BD_COUNT_STATE_SIZE];
    char lt[BD_COUNT_STATE_SIZE];
    for (uint64_t off = 0; off < data.size(); off += kRange) {
        const auto len = static_cast<uint32_t>(std::min<uint64_t>(kRange, data.size() - off));
        ASSERT_EQ(bd_count_cal(r, static_cast<int64_t>(off), len, rt, sizeof rt), 0)
            << bd_errstr(r);
        ASSERT_EQ(bd_count_cal(l, static_cast<int64_t>(off), len, lt, sizeof lt), 0);
        EXPECT_STREQ(rt, lt);
    }
    bd_close(r);
    bd_close(l);
}

TEST_F(remote, AlgorithmMaskAndFillThroughTheDriver) {
    bd_dev* r = open_remote();
    ASSERT_NE(r, nullptr);
    uint64_t mask = 0;
    ASSERT_EQ(bd_ioctl(r, BLOCK_GET_HASH_ALGO, &mask, sizeof mask), 0) << bd_errstr(r);
    EXPECT_EQ(mask, 0xfffu);
    int32_t fill = 0x5a;
    ASSERT_EQ(bd_ioctl(r, BLOCK_PWRITEX_INIT, &fill, 4096), 0) << bd_errstr(r);
    bd_pwritex_req w{0x5a, 12345, 20000};
    EXPECT_EQ(bd_ioctl(r, BLOCK_PWRITEX, &w, sizeof w), 20000) << bd_errstr(r);
    bd_close(r);
    const std::string now = get_file(dir.file("disk.img"));
    EXPECT_EQ(now.substr(12345, 20000), std::string(20000, '\x5a'));
    EXPECT_EQ(now.substr(0, 12345), data.substr(0, 12345));
    EXPECT_EQ(now.substr(32345), data.substr(32345));
}

TEST_F(remote, ChainBatchesEqualLocalExecution) {
    // base 1000; entries (0, 100), (70000, 5), (-1000, 8), and one past the end.
    std::string req;
    auto le = [&](uint64_t v, int n) {
        for (int i = 0; i < n; i++)
            req += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    le(1000, 8);
    for (auto [off, len] : {std::pair<int64_t, uint32_t>{0, 100},
                            {70000, 5},
                            {-1000, 8},
                            {static_cast<int64_t>(data.size()) - 1000 - 10, 50}}) {
        le(static_cast<uint32_t>(off), 4);
        le(len, 4);
    }
    std::vector<char> local(4096), rem(4096);
    const int fd = ::open(dir.file("disk.img").c_str(), O_RDONLY);
    const file_chain_ops ops = {[](void* h, void* b, size_t n, int64_t o) -> int64_t {
                                    return ::pread(*static_cast<int*>(h), b, n, o);
                                },
                                nullptr, [](void*, errp*) { return 0; }};
    int h = fd;
    const int ln = file_chain_cpread_buf(&h, &ops, req.data(), static_cast<uint32_t>(req.size()),
                                         local.data(), 4096, nullptr);
    ::close(fd);
    ASSERT_GT(ln, 0);
    bd_dev* r = open_remote();
    ASSERT_NE(r, nullptr);
    bd_chain_req cr{req.data(), static_cast<uint32_t>(req.size()), rem.data(), 4096};
    const auto rn = static_cast<int>(bd_ioctl(r, BLOCK_CHAIN_READ, &cr, sizeof cr));
    EXPECT_EQ(rn, ln) << bd_errstr(r);
    EXPECT_EQ(std::string(rem.data(), static_cast<size_t>(std::max(rn, 0))),
              std::string(local.data(), static_cast<size_t>(ln)));
    bd_close(r);
}

TEST_F(remote, LoginChangeReachesTheServer) {
    errp e{};
    vzsd_cli_ctx* s = vzsd_cli_connect(url("/").c_str(), nullptr, &e);
    ASSERT_NE(s, nullptr) << errp_msg(&e);
    ASSERT_NE(s->login_key[0], '\0');  // the test server asks for the handshake
    ASSERT_EQ(vzsd_cli_set_user(s, "user=vzuser\r\npasswd=n3w-pass"), 0) << errp_msg(&e);
    vzsd_cli_exit(s);
    // The old password no longer works, the new one does.
    EXPECT_EQ(vzsd_cli_connect(url("/").c_str(), nullptr, &e), nullptr);
    const std::string u = "vzp://vzuser:n3w-pass@127.0.0.1:" + std::to_string(server->port()) + "/";
    s = vzsd_cli_connect(u.c_str(), nullptr, &e);
    ASSERT_NE(s, nullptr) << errp_msg(&e);
    char conf[256];
    EXPECT_GT(vzsd_cli_get_srv_conf(s, conf, sizeof conf), 0);
    int32_t refused = 7;
    EXPECT_EQ(vzsd_cli_readonly_refused(s, &refused), 0);
    EXPECT_EQ(refused, 0);
    vzsd_cli_exit(s);
}

}  // namespace
