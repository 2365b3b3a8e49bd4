// The core enforces each slot's written contract (block.h) on drivers that break it once:
// a read or packed read that returns more than asked, packed bytes beyond the room, a
// write that moves less (or more) than its length without failing, and slots a driver
// lacks. Every refusal is the core's, a contract error of the format class (-255) or a
// refused-class code, and names the driver. The drivers that do keep the contract are run
// through one table in drv_contract_suite.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "block_test_util.h"
#include "libblock/block.h"
#include "libpal/hash/hash_mode.h"

namespace {

// The misbehaving slots: each gives its length plus or minus one, having moved at most
// the length (the core must not rely on the buffer having been overrun to notice).
int64_t long_read(bd_dev*, void*, int64_t, void* buf, uint32_t len) {
    std::memset(buf, 0x11, len);
    return int64_t{len} + 1;
}
int64_t long_readz(bd_dev*, void*, int64_t, void* buf, uint32_t len, uint32_t, uint32_t* zlen) {
    std::memset(buf, 0x22, std::min<uint32_t>(len, 16));
    *zlen = 16;
    return int64_t{len} + 1;
}
int64_t wide_readz(bd_dev*, void*, int64_t, void* buf, uint32_t len, uint32_t cap, uint32_t* zlen) {
    std::memset(buf, 0x33, cap);
    *zlen = cap + 1;  // claims packed bytes beyond the room
    return len;
}
int64_t short_write(bd_dev*, void*, int64_t, const void*, uint32_t len) {
    return int64_t{len} - 1;
}
int64_t long_write(bd_dev*, void*, int64_t, const void*, uint32_t len) {
    return int64_t{len} + 1;
}
int64_t short_writez(bd_dev*, void*, int64_t, const void*, uint32_t len, uint32_t) {
    return len / 2;
}
int64_t long_pread_mt(void*, int64_t, void* buf, uint32_t len, errp*) {
    if (buf == nullptr && len == 0)
        return 0;  // threads welcome
    std::memset(buf, 0x44, len);
    return int64_t{len} + 7;
}

enum op_kind { OP_PREAD, OP_PREAD_FULL, OP_READ, OP_PREADZ, OP_PWRITE, OP_PWRITE_NC, OP_PWRITEZ };

struct rule_row {
    const char* what;
    void (*bend)(bd_drv* d);  // breaks the rule in a copy of a good table
    op_kind op;
    int code;          // the code the core records
    const char* text;  // a part of the message
};

const rule_row kRows[] = {
    {"read returns more than asked", [](bd_drv* d) { d->bdrv_read = long_read; }, OP_PREAD,
     VERR_DEV_BAD_LENGTH,
     "driver [fakeplain] broke the read contract: 4097 bytes for a request "
     "of 4096 at offset=8192"},
    {"the gathering read meets it too", [](bd_drv* d) { d->bdrv_read = long_read; }, OP_PREAD_FULL,
     VERR_DEV_BAD_LENGTH, "driver [fakeplain] broke the read contract"},
    {"a sequential read meets it too", [](bd_drv* d) { d->bdrv_read = long_read; }, OP_READ,
     VERR_DEV_BAD_LENGTH, "driver [fakeplain] broke the read contract"},
    {"packed read returns more than asked", [](bd_drv* d) { d->bdrv_readz = long_readz; },
     OP_PREADZ, VERR_DEV_BAD_LENGTH, "driver [fakeplain] broke the compressed read contract"},
    {"packed read claims bytes past the room", [](bd_drv* d) { d->bdrv_readz = wide_readz; },
     OP_PREADZ, VERR_DEV_BAD_LENGTH, "compressed read contract: 8193 bytes for a request of 8192"},
    {"short write", [](bd_drv* d) { d->bdrv_write = short_write; }, OP_PWRITE, VERR_DEV_BAD_LENGTH,
     "driver [fakeplain] broke the write contract: 4095 bytes for a request "
     "of 4096 at offset=8192"},
    {"short write without the cipher path", [](bd_drv* d) { d->bdrv_write = short_write; },
     OP_PWRITE_NC, VERR_DEV_BAD_LENGTH, "driver [fakeplain] broke the write contract"},
    {"write claims more than its length", [](bd_drv* d) { d->bdrv_write = long_write; }, OP_PWRITE,
     VERR_DEV_BAD_LENGTH, "4097 bytes for a request of 4096"},
    {"short packed write", [](bd_drv* d) { d->bdrv_writez = short_writez; }, OP_PWRITEZ,
     VERR_DEV_BAD_LENGTH, "driver [fakeplain] broke the compressed write contract"},
    {"no read slot", [](bd_drv* d) { d->bdrv_read = nullptr; }, OP_PREAD, VERR_NOT_SUPPORTED,
     "driver [fakeplain] has no read"},
    {"no read slot, gathering", [](bd_drv* d) { d->bdrv_read = nullptr; }, OP_PREAD_FULL,
     VERR_NOT_SUPPORTED, "driver [fakeplain] has no read"},
    {"no packed read slot", [](bd_drv* d) { d->bdrv_readz = nullptr; }, OP_PREADZ,
     VERR_NOT_SUPPORTED, "driver [fakeplain] has no compressed read"},
    {"no write slot", [](bd_drv* d) { d->bdrv_write = nullptr; }, OP_PWRITE, VERR_NOT_IMPLEMENTED,
     "driver [fakeplain] has no write"},
    {"no write slot without the cipher path", [](bd_drv* d) { d->bdrv_write = nullptr; },
     OP_PWRITE_NC, VERR_NOT_IMPLEMENTED, "driver [fakeplain] has no write"},
    {"no packed write slot", [](bd_drv* d) { d->bdrv_writez = nullptr; }, OP_PWRITEZ,
     VERR_NOT_SUPPORTED, "driver [fakeplain] has no compressed write"},
};

int64_t run(bd_dev* dev, op_kind op, std::vector<unsigned char>& buf) {
    uint32_t z = 0;
    int32_t why = 0;
    switch (op) {
        case OP_PREAD:
            return bd_pread(dev, buf.data(), 4096, 8192);
        case OP_PREAD_FULL: {
            const int64_t n = bd_pread_full(dev, buf.data(), 4096, 8192, &why);
            EXPECT_EQ(why, bd_last_errcode(dev));
            return n;
        }
        case OP_READ:
            EXPECT_EQ(bd_set_offset(dev, 8192), 0);
            return bd_read(dev, buf.data(), 4096);
        case OP_PREADZ:
            return bd_preadz(dev, buf.data(), 4096, 8192, &z, 8192);
        case OP_PWRITE:
            return bd_pwrite(dev, buf.data(), 4096, 8192);
        case OP_PWRITE_NC:
            return bd_pwrite_nocipher(dev, buf.data(), 4096, 8192);
        case OP_PWRITEZ:
            return bd_pwritez(dev, buf.data(), 4096, 100, 8192);
    }
    return 0;
}

// A good driver with every transfer slot, so that each row breaks one rule only.
int64_t good_readz(bd_dev* dev, void* h, int64_t off, void* buf, uint32_t len, uint32_t,
                   uint32_t* zlen) {
    *zlen = 0;
    return fake_detail::read(dev, h, off, buf, len);
}
int64_t good_writez(bd_dev* dev, void* h, int64_t off, const void* buf, uint32_t len, uint32_t) {
    return fake_detail::write(dev, h, off, buf, len);
}

class BlockContract : public ::testing::Test {
protected:
    void SetUp() override {
        fake_setup();
        disk = fake_disk("contract", 1 << 16);
        errp e{};
        dev = bd_open2("fakeplain://contract", 0x4, &e);
        ASSERT_NE(dev, nullptr) << errp_msg(&e);
        good = *dev->drv;
        good.bdrv_readz = good_readz;
        good.bdrv_writez = good_writez;
        dev->pack_read = 1;
        dev->pack_write = 1;
    }
    void TearDown() override {
        if (dev != nullptr) {
            dev->drv = &fake_detail::plain;
            bd_close(dev);
        }
    }
    fake_state* disk = nullptr;
    bd_dev* dev = nullptr;
    bd_drv good{};
};

TEST_F(BlockContract, GoodDriverPassesEveryRow) {
    dev->drv = &good;
    std::vector<unsigned char> buf(8192 + 64, 0x5a);
    for (op_kind op :
         {OP_PREAD, OP_PREAD_FULL, OP_READ, OP_PREADZ, OP_PWRITE, OP_PWRITE_NC, OP_PWRITEZ})
        EXPECT_EQ(run(dev, op, buf), 4096) << op << ": " << bd_errstr(dev);
}

TEST_F(BlockContract, CoreRefusesEachBrokenRuleNamingTheDriver) {
    for (const rule_row& r : kRows) {
        bd_drv bad = good;
        r.bend(&bad);
        dev->drv = &bad;
        dev->err = errp{};
        std::vector<unsigned char> buf(8192 + 64, 0x5a);
        EXPECT_EQ(run(dev, r.op, buf), -1) << r.what;
        EXPECT_EQ(bd_last_errcode(dev), r.code) << r.what;
        EXPECT_NE(std::string(bd_errstr(dev)).find(r.text), std::string::npos)
            << r.what << ": " << bd_errstr(dev);
        // A contract error is never retried nor filled; a missing slot is a refusal.
        EXPECT_EQ(bd_err_class(r.code),
                  r.code == VERR_DEV_BAD_LENGTH ? BD_XC_FORMAT : BD_XC_REFUSED)
            << r.what;
    }
}

// The read of several threads is held to the same contract: the hash over it fails with
// the contract error instead of digesting bytes the driver never promised.
TEST_F(BlockContract, ConcurrentReadReturningMoreFailsTheHash) {
    fake_disk("contract_mt", 4 << 20);
    errp e{};
    bd_dev* mt = bd_open2("fakeplain://contract_mt", 0x1, &e);
    ASSERT_NE(mt, nullptr) << errp_msg(&e);
    bd_drv bad = *mt->drv;
    bad.bdrv_pread_mt = long_pread_mt;
    mt->drv = &bad;
    bd_hash_req req{};
    req.mode = HASH_MODE_MD5;
    req.block_size = 65536;
    req.use_thread_pool = 1;
    ASSERT_EQ(bd_hash_init(mt, &req), 0) << bd_errstr(mt);
    EXPECT_LT(bd_hash_cal(mt, 0, 4 << 20, nullptr, 0), 0);
    std::swap(dev, mt);
    mt->drv = &fake_detail::plain;
    bd_close(mt);
    EXPECT_EQ(bd_last_errcode(dev), VERR_DEV_BAD_LENGTH) << bd_errstr(dev);
    EXPECT_NE(std::string(bd_errstr(dev)).find("driver [fakeplain] broke the read contract"),
              std::string::npos)
        << bd_errstr(dev);
}

}  // namespace
