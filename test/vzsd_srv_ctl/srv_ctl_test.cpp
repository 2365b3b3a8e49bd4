// The test server's control side over a real file: hashing and byte counting on the
// server give what local hashing of the same bytes gives, for every mode, with the state
// carried between ranges through the text the client would hand back, and with the
// block-digest lists; the plain digests also equal the coreutils tools'. Fill writes,
// chain batches and the canned commands complete it.
#include "../vzsd_server/srv_ctl.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "libpal/comm/verr.h"
#include "libpal/hash/hash_mode.h"
#include "libpal/os/os_file.h"
#include "libpal/tframe/file_bcount.h"
#include "libpal/tframe/file_hash.h"
#include "test_support.h"

namespace {

// Drives srv_ctl_ioctl2 with the text or bytes of each request and compares the replies with
// results worked out locally from the same file. The fixture writes a fresh file for each test and
// opens it once; tests that need several server contexts give each one that same descriptor.
// Hashing, counting and filling all need their set-up command on a context before the first range
// command. The hash and count tests move to a new context after the first range, so only the
// returned text can carry the progress over.
constexpr uint32_t kBs = 65536;
constexpr uint32_t kFirst = 16 * kBs;  // the first range, a whole number of blocks

// A xorshift generator with a fixed nonzero seed yields the same bytes on every run, so failures
// can be repeated. The length is 3146962 bytes, which is 48 blocks of 65536 plus 1234, so the last
// block is partial.
std::string test_data() {
    std::string d(3 * 1024 * 1024 + 1234, '\0');
    uint32_t x = 2463534242u;
    for (auto& c : d) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x >> 24);
    }
    return d;
}

// The checksum tools print the digest, then a space and the file name, so cutting at the first
// space leaves the digest. Output with no space is returned whole, because find gives npos.
std::string run_tool(const std::string& cmd) {
    const std::string out = command_output(cmd);
    return out.substr(0, out.find(' '));
}

std::string hex(const std::string& b) {
    static const char* d = "0123456789abcdef";
    std::string h;
    // Reading each byte as unsigned keeps c >> 4 within 0 to 15; a negative char would index
    // before the digit table.
    for (unsigned char c : b) {
        h += d[c >> 4];
        h += d[c & 15];
    }
    return h;
}

// The view is one byte longer than the text, so the request includes the terminating NUL that
// c_str() guarantees. The default reply room is 16 MiB; pass a small olen to test cutting.
srv_ctl_reply cmd8(srv_ctl_file* f, int32_t cmd, const std::string& text, int32_t olen = 1 << 24) {
    srv_ctl_reply r;
    srv_ctl_ioctl2(f, cmd, std::string_view(text.c_str(), text.size() + 1), olen, &r);
    return r;
}

class srv_ctl_on_file : public ::testing::Test {
protected:
    void SetUp() override {
        data = test_data();
        path = dir.file("disk.img");
        put_file(path, data);
        f.fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(f.fd, 0);
    }
    void TearDown() override {
        ::close(f.fd);
    }
    temp_dir dir;
    std::string path;
    std::string data;
    srv_ctl_file f;
};

// Local reference: the project's hashing straight over the file.
struct local_hash {
    // Entry i of both lists is taken after range i: states[i] covers everything hashed so far, and
    // the server's replies are compared index by index.
    std::vector<std::string> states, lists;
    std::string digest;
};
// Hashes the file through one handle in kFirst steps, saving both texts after each step. The steps
// must match those of the server test, or the saved entries would describe different ranges.
local_hash hash_locally(const std::string& path, uint32_t mode, uint64_t size) {
    local_hash out;
    os_file* file = os_file_open(path.c_str(), OS_FILE_RDONLY);
    file_hash_param p{};
    p.mode = mode;
    p.handle = file;
    p.block_size = kBs;
    p.one_task = 1;
    p.size_limit = static_cast<int64_t>(size);
    errp e{};
    file_hash* h = file_hash_open(&p, &e);
    std::vector<char> text(1 << 24);
    for (uint64_t off = 0; off < size; off += kFirst) {
        // The final range is shorter: at offset 3145728 only 1234 bytes are left.
        const auto len = static_cast<uint32_t>(std::min<uint64_t>(kFirst, size - off));
        EXPECT_EQ(file_hash_cal(h, off, len), 0);
        file_hash_get_str(h, text.data(), text.size());
        out.states.emplace_back(text.data());
        file_hash_get_pstr(h, text.data(), text.size());
        out.lists.emplace_back(text.data());
    }
    unsigned char d[256];
    const hash_mode_info* m = nullptr;
    // Finds the first table row whose bit is in the mode, since its digest_len says how many bytes
    // of d belong to the digest.
    for (size_t i = 0; i < HASH_MODE_COUNT && m == nullptr; i++)
        if ((hash_mode_at(i)->bit & mode) != 0)
            m = hash_mode_at(i);
    EXPECT_EQ(file_hash_get_digest(h, mode, d, sizeof d), 0);
    out.digest.assign(reinterpret_cast<const char*>(d), m->digest_len);
    file_hash_free(h);
    os_file_close(file);
    return out;
}

TEST_F(srv_ctl_on_file, HashingEqualsLocalForEveryModeAcrossRanges) {
    const std::string fd = "1f";
    for (size_t i = 0; i < HASH_MODE_COUNT; i++) {
        const hash_mode_info* m = hash_mode_at(i);
        SCOPED_TRACE(m->name);
        const local_hash want = hash_locally(path, m->bit, data.size());
        // First range on one server context.
        srv_ctl_file a;
        a.fd = f.fd;
        // The last field is the saved state; left empty here, it starts a new hash.
        EXPECT_EQ(cmd8(&a, 10103, fd + "\t" + std::to_string(m->bit) + "\t65536\t0\t").eno, 0);
        srv_ctl_reply r = cmd8(&a, 10104, "0\t" + std::to_string(kFirst));
        ASSERT_EQ(r.eno, 0) << r.text;
        EXPECT_EQ(r.data, want.states[0]);
        // The list is asked for right after its range, matching the local list saved at the same
        // point.
        EXPECT_EQ(cmd8(&a, 10113, "").data, want.lists[0]);
        // The rest on a second context set up from the state text the client kept.
        srv_ctl_file b;
        b.fd = f.fd;
        r = cmd8(&b, 10103, fd + "\t" + std::to_string(m->bit) + "\t65536\t0\t" + want.states[0]);
        ASSERT_EQ(r.eno, 0) << r.text;
        // Starts at 1 because states[0] was already checked on the first context. With four ranges
        // in the file, k ends at 4.
        size_t k = 1;
        for (uint64_t off = kFirst; off < data.size(); off += kFirst, k++) {
            const uint64_t len = std::min<uint64_t>(kFirst, data.size() - off);
            r = cmd8(&b, 10104, std::to_string(off) + "\t" + std::to_string(len));
            ASSERT_EQ(r.eno, 0) << r.text;
            EXPECT_EQ(r.data, want.states[k]);
            EXPECT_EQ(cmd8(&b, 10113, "").data, want.lists[k]);
        }
        EXPECT_EQ(k, want.states.size());
        r = cmd8(&b, 10105, std::to_string(m->bit));
        ASSERT_EQ(r.eno, 0) << r.text;
        EXPECT_EQ(r.data, want.digest);
        // Only these four mode bits have a command-line tool to compare with; the other modes rest
        // on the local digest alone.
        const char* tool = m->bit == 0x1    ? "md5sum"
                           : m->bit == 0x2  ? "sha1sum"
                           : m->bit == 0x10 ? "sha256sum"
                           : m->bit == 0x40 ? "sha512sum"
                                            : nullptr;
        if (tool != nullptr) {
            EXPECT_EQ(hex(r.data), run_tool(std::string(tool) + " " + path));
        }
    }
}

TEST_F(srv_ctl_on_file, CountingEqualsLocalAcrossRanges) {
    srv_ctl_file a;
    a.fd = f.fd;
    ASSERT_EQ(cmd8(&a, 10106, "1f\t0\t65536\t0\t").eno, 0);
    srv_ctl_reply r = cmd8(&a, 10107, "0\t" + std::to_string(kFirst));
    ASSERT_EQ(r.eno, 0);
    // The counter text after the first 1 MiB becomes the last set-up field of the second context,
    // which then counts the remaining 2098386 bytes in one range.
    const std::string mid = r.data;
    srv_ctl_file b;
    b.fd = f.fd;
    ASSERT_EQ(cmd8(&b, 10106, "1f\t0\t65536\t0\t" + mid).eno, 0);
    r = cmd8(&b, 10107, std::to_string(kFirst) + "\t" + std::to_string(data.size() - kFirst));
    ASSERT_EQ(r.eno, 0);
    uint64_t counts[257] = {};
    file_bcount_stat st{};
    ASSERT_EQ(file_bcount_file(path.c_str(), kBs, counts, &st), 0);
    // The counter text against counts made here byte by byte.
    uint64_t mine[256] = {};
    for (unsigned char c : data)
        mine[c]++;
    std::string want;
    for (int i = 0; i < 256; i++) {
        char h[32];
        // Each counter is lowercase hex followed by a comma, so a count of 12300 becomes "300c,".
        // The comma after the last one is dropped below.
        snprintf(h, sizeof h, "%llx,", static_cast<unsigned long long>(mine[i]));
        want += h;
        EXPECT_EQ(counts[i], mine[i]);
    }
    want.pop_back();
    EXPECT_EQ(r.data, want);
}

// A hash or count range that passes the end of the file is refused at once with the
// end-of-file code and a text naming the range and the file's length, and the context
// still hashes the ranges that fit; the last, partial block's range is accepted.
TEST_F(srv_ctl_on_file, RangesPastTheEndAreRefusedClearly) {
    const std::string size = std::to_string(data.size());
    const std::string tail = std::to_string(data.size() - 1000);
    struct {
        int32_t init, cal;
        const char* set_up;
        const char* what;
    } kinds[] = {{10103, 10104, "1f\t1\t65536\t0\t", "hash"},
                 {10106, 10107, "1f\t0\t65536\t0\t", "count"}};
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.what);
        srv_ctl_file a;
        a.fd = f.fd;
        ASSERT_EQ(cmd8(&a, k.init, k.set_up).eno, 0);
        // With a size of 3146962, the first range starts at 3145962 and ends one byte too far. The
        // others start exactly at the end, start at 0 but run for 64 MiB, start far beyond the
        // end, and use a negative offset.
        const std::string past[] = {tail + "\t1001", size + "\t1", "0\t" + std::to_string(64 << 20),
                                    "67108864\t65536", "-1\t10"};
        for (const std::string& range : past) {
            SCOPED_TRACE(range);
            const srv_ctl_reply r = cmd8(&a, k.cal, range);
            EXPECT_EQ(r.eno, VERR_EOF);
            EXPECT_NE(r.text.find(std::string(k.what) + " range offset="), std::string::npos)
                << r.text;
            EXPECT_NE(r.text.find("passes the end of the file (" + size + " bytes)"),
                      std::string::npos)
                << r.text;
            EXPECT_TRUE(r.data.empty());
        }
        // Runs on the context that has just refused five ranges and covers the whole file,
        // including the 1234-byte partial block.
        const srv_ctl_reply ok = cmd8(&a, k.cal, "0\t" + size);
        EXPECT_EQ(ok.eno, 0) << ok.text;
        EXPECT_FALSE(ok.data.empty());
    }
}

TEST_F(srv_ctl_on_file, FillWriteUsesTheSetUpValue) {
    ASSERT_EQ(cmd8(&f, 10109, "1f\t171\t4096").eno, 0);
    // The set-up value 171 is 0xab. The length 10000 is no multiple of 4096, so the write ends at
    // 18192, inside a block, and the bytes on both sides must stay unchanged.
    srv_ctl_reply r = cmd8(&f, 10108, "8192\t10000");
    ASSERT_EQ(r.eno, 0) << r.text;
    EXPECT_EQ(r.data, "10000");
    const std::string now = get_file(path);
    EXPECT_EQ(now.substr(8192, 10000), std::string(10000, '\xab'));
    EXPECT_EQ(now.substr(0, 8192), data.substr(0, 8192));
    EXPECT_EQ(now.substr(18192), data.substr(18192));
}

TEST_F(srv_ctl_on_file, ChainReadBatchEqualsTheFile) {
    // base 4096; entries (0, 10) and (100000, 3), little-endian.
    std::string req;
    auto le = [&](uint64_t v, int n) {
        for (int i = 0; i < n; i++)
            req += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    // The second entry's offset counts from the base, so its data is read at 4096 + 100000 =
    // 104096.
    le(4096, 8);
    le(0, 4);
    le(10, 4);
    le(100000, 4);
    le(3, 4);
    srv_ctl_reply r;
    // Called directly because the request is 24 bytes of binary; cmd8 would add a NUL to it.
    srv_ctl_ioctl2(&f, 10114, req, 64, &r);
    ASSERT_EQ(r.eno, 0) << r.text;
    std::string want;
    std::string tmp;
    // The lambda le always appends to req, so req is emptied here and reused to build the expected
    // reply: a 4-byte length before each entry's data, 21 bytes in all.
    std::swap(req, tmp);
    le(10, 4);
    want = req + data.substr(4096, 10);
    req.clear();
    le(3, 4);
    want += req + data.substr(104096, 3);
    EXPECT_EQ(r.data, want);
}

TEST_F(srv_ctl_on_file, HostCommandsGetCannedTextsAndAreNeverRun) {
    // Both commands below would create this file if a shell ever ran them, so its absence shows
    // that they were not executed.
    const std::string marker = dir.file("ran");
    srv_ctl_reply r = cmd8(&f, 10100, "-X /dev/sda; touch " + marker, 4096);
    EXPECT_EQ(r.eno, 0);
    EXPECT_EQ(r.data, SRV_CTL_CANNED);
    // The recorded text must equal the command without the NUL that cmd8 sends after it.
    EXPECT_EQ(f.last_text, "-X /dev/sda; touch " + marker);
    EXPECT_EQ(get_file(marker), "<missing>");
    r = cmd8(&f, 10111, "$(touch " + marker + ")", 8);
    EXPECT_EQ(r.data, std::string(SRV_CTL_CANNED).substr(0, 8));  // cut at the room
    EXPECT_EQ(get_file(marker), "<missing>");
    r = cmd8(&f, 10110, "");
    EXPECT_EQ(r.data, "fff");
    // A command number the server does not know must give a nonzero error code.
    r = cmd8(&f, 99999, "");
    EXPECT_NE(r.eno, 0);
}

}  // namespace
