// The remote disk driver through the block layer against a loopback peer: choice by
// name, open, transfers, size, the control codes it serves and refuses, and the reason
// of a failed remote open.
#include "libvzsd_drv/bdrv_vzsd.h"

#include <gtest/gtest.h>

#include "../libvzsd/sd_fake_srv.h"
#include "libpal/os/os_file.h"
#include "test_support.h"

namespace {

using sdt::fake_srv;
using sdt::model;

class vzsd_drv : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(bdrv_vzsd_register(), 0);
    }
    std::string url(const std::string& scheme = "vzp") const {
        return scheme + "://127.0.0.1:" + std::to_string(srv.port()) + "/disk.img";
    }
    model m;
    fake_srv srv{std::ref(m)};
};

TEST_F(vzsd_drv, chosen_by_scheme_in_any_case) {
    EXPECT_STREQ(bd_drv_name_of("VZPS://h/x"), "vzsd");
    EXPECT_STREQ(bd_drv_name_of("vzp://h/x"), "vzsd");
    EXPECT_EQ(bd_drv_type_of("Vzp://h/x"), BD_DRV_VZSD);
}

TEST_F(vzsd_drv, open_read_write_size_and_codes) {
    m.data = std::string(70000, 'a');
    errp e{};
    bd_dev* d = bd_open2s(url().c_str(), OS_FILE_RDWR, nullptr, &e);
    ASSERT_NE(d, nullptr) << errp_msg(&e);
    EXPECT_EQ(bd_size(d), 70000);
    EXPECT_EQ(d->sector_size, 512);
    std::string buf(4096, '\0');
    EXPECT_EQ(bd_pread(d, buf.data(), 4096, 8192), 4096);
    EXPECT_EQ(buf, std::string(4096, 'a'));
    const std::string w(1000, 'Z');
    EXPECT_EQ(bd_pwrite(d, w.data(), 1000, 100), 1000);
    EXPECT_EQ(m.data.substr(100, 1000), w);
    int32_t v = -1;
    EXPECT_EQ(bd_ioctl(d, BLOCK_GET_PACK_TYPE, &v, 4), 0);
    EXPECT_EQ(v, 1);  // lz4
    EXPECT_EQ(bd_ioctl(d, BLOCK_IS_FILE, &v, 4), 0);
    EXPECT_EQ(v, 1);  // the model reports 1.8.2
    EXPECT_EQ(bd_sync(d), 0);
    log_capture cap;
    EXPECT_EQ(bd_ioctl(d, BLOCK_GET_PACK_INFO, nullptr, 0), -1);
    EXPECT_EQ(d->err.code, VERR_NOT_SUPPORTED);
    EXPECT_TRUE(cap.contains("invliad cmd_code=13"));
    EXPECT_EQ(bd_close(d), 0);
}

// A packed read through the block layer names the plain length and, apart from it, the
// room of the buffer: the server is asked for the plain length, and packed data past the
// room is a damaged reply (-148) in the device's error record, never copied.
TEST_F(vzsd_drv, packed_read_asks_for_the_length_and_keeps_to_the_room) {
    struct row {
        const char* what;
        size_t pad;  // packed bytes the server adds to 4096 plain ones ("none" codec)
        int64_t result;
    };
    const row rows[] = {
        {"within the room", 0, 4096},
        {"exactly the room", 2048, 4096},
        {"one byte past the room", 2049, -1},
    };
    constexpr uint32_t kLen = 4096, kCap = 6144;
    for (const row& w : rows) {
        SCOPED_TRACE(w.what);
        m.data = std::string(70000, 'p');
        m.read_pad = w.pad;
        errp e{};
        bd_dev* d = bd_open2s((url() + "?pack=none").c_str(), OS_FILE_RDONLY, nullptr, &e);
        ASSERT_NE(d, nullptr) << errp_msg(&e);
        d->pack_read = 1;
        std::vector<char> buf(kCap);  // exactly the room, for ASan
        uint32_t zlen = 0;
        EXPECT_EQ(bd_preadz(d, buf.data(), kLen, kCap, &zlen, 8192), w.result) << errp_msg(&d->err);
        const auto reads = srv.reqs();
        ASSERT_FALSE(reads.empty());
        EXPECT_EQ(reads.back().code, 29);
        EXPECT_EQ(reads.back().num("len"), kLen);
        if (w.result > 0) {
            EXPECT_EQ(zlen, kLen + w.pad);
            EXPECT_EQ(std::string(buf.data(), kLen), std::string(kLen, 'p'));
        } else {
            EXPECT_EQ(d->err.code, VERR_BAD_FILE_BODY);
            EXPECT_STREQ(errp_msg(&d->err),
                         "packed reply of 6145 bytes (plain 4096 of 4096 asked) does not fit "
                         "the buffer of 6144 bytes");
        }
        EXPECT_EQ(bd_close(d), 0);
    }
}

// The server's answer to the close is the last word on a written file: a refusal is a
// failed close, with the server's code and text, which ending the session keeps.
TEST_F(vzsd_drv, refused_close_fails_with_the_servers_reason) {
    m.data = std::string(8192, 'a');
    m.close_errno = VERR_DEV_IO;
    errp e{};
    bd_dev* d = bd_open2s(url().c_str(), OS_FILE_RDWR, nullptr, &e);
    ASSERT_NE(d, nullptr) << errp_msg(&e);
    const std::string w(4096, 'Z');
    EXPECT_EQ(bd_pwrite(d, w.data(), 4096, 0), 4096);
    e = errp{};
    EXPECT_EQ(bd_close2(d, &e), -1);
    EXPECT_EQ(e.code, VERR_DEV_IO);
    EXPECT_STREQ(errp_msg(&e), "close failed on the server: Input/output error");
    // A close the server accepts is a success, and leaves the record alone.
    m.close_errno = 0;
    d = bd_open2s(url().c_str(), OS_FILE_RDWR, nullptr, &e);
    ASSERT_NE(d, nullptr) << errp_msg(&e);
    e = errp{};
    EXPECT_EQ(bd_close2(d, &e), 0);
    EXPECT_EQ(e.code, 0);
}

// A write moves its whole length or fails: a server that stores part of a request is
// asked for the rest, and one that stores nothing more fails the write as a full disk,
// with the part it took kept.
TEST_F(vzsd_drv, writes_are_whole_or_fail_as_a_full_disk) {
    struct row {
        const char* what;
        size_t short_once;  // the first request stores only this many bytes
        size_t room;        // bytes the server's disk takes in all
        int64_t result;
        size_t stored;  // bytes of the write on the server afterwards
    };
    const row rows[] = {
        {"whole at once", 0, SIZE_MAX, 4096, 4096},
        {"short once, then the rest", 1500, SIZE_MAX, 4096, 4096},
        {"the disk fills", 0, 1500, -1, 1500},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.what);
        m.data = std::string(8192, 'a');
        m.write_short_once = w.short_once;
        m.write_room = w.room;
        errp e{};
        bd_dev* d = bd_open2s(url().c_str(), OS_FILE_RDWR, nullptr, &e);
        ASSERT_NE(d, nullptr) << errp_msg(&e);
        const std::string data(4096, 'Z');
        EXPECT_EQ(bd_pwrite(d, data.data(), 4096, 100), w.result) << errp_msg(&d->err);
        EXPECT_EQ(m.data.substr(100, w.stored), std::string(w.stored, 'Z'));
        EXPECT_EQ(m.data[100 + w.stored], 'a');
        if (w.result < 0) {
            EXPECT_EQ(d->err.code, VERR_DISK_FULL);
            EXPECT_EQ(bd_err_class(d->err.code), BD_XC_REFUSED);
        }
        EXPECT_EQ(bd_close(d), 0);
    }
}

TEST_F(vzsd_drv, failed_remote_open_keeps_its_reason) {
    m.ver = "1.6.6";
    errp e{};
    bd_dev* d = bd_open2s(url().c_str(), OS_FILE_RDONLY | 0x10000, nullptr, &e);
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(e.code, VERR_NOT_IMPLEMENTED);
    EXPECT_NE(std::string(errp_msg(&e)).find("upgrade vzsd"), std::string::npos);
}

TEST_F(vzsd_drv, failed_connect_keeps_the_connection_error) {
    errp e{};
    const std::string bad = "vzp://127.0.0.1:1/x";
    EXPECT_EQ(bd_open2s(bad.c_str(), OS_FILE_RDONLY, nullptr, &e), nullptr);
    EXPECT_NE(e.code, 0);
}

}  // namespace
