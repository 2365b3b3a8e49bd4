// The block device over fake drivers: the window and offsets (converted exactly once),
// positions of tracking and plain drivers, control-code dispatch, compressed-transport
// negotiation, unaligned reads, missing slots, the fill writer, hashing, counting and
// the sector cipher on the way through.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bd_test_cipher.h"
#include "block_test_util.h"
#include "libblock/block.h"
#include "libcrypt/cipher_bs.h"
#include "libpal/hash/hash_mode.h"
#include "test_support.h"

namespace {

class BlockCore : public ::testing::Test {
protected:
    void SetUp() override {
        fake_setup();
        plain = fake_disk("plain", 1 << 20);
        track = fake_disk("track", 1 << 20);
    }
    void TearDown() override {
        bd_set_cipher_ops(nullptr);
    }
    fake_state* plain = nullptr;
    fake_state* track = nullptr;
};

TEST_F(BlockCore, WindowStartIsAddedOnceForPlainDrivers) {
    errp e{};
    bd_dev* dev = bd_open2("fakeplain://plain?sector_off=8", 0x1, &e);
    ASSERT_NE(dev, nullptr) << errp_msg(&e);
    bd_volume vol{};
    ASSERT_EQ(bd_ioctl(dev, BLOCK_GET_VOLUME, &vol, sizeof vol), 0);
    EXPECT_EQ(vol.start, 4096);
    EXPECT_EQ(vol.size, (1 << 20) - 4096);
    EXPECT_EQ(bd_size(dev), (1 << 20) - 4096);

    char buf[512];
    plain->offsets.clear();
    EXPECT_EQ(bd_pread(dev, buf, sizeof buf, 0), 512);
    EXPECT_EQ(bd_pread(dev, buf, sizeof buf, 1024), 512);
    EXPECT_EQ(bd_read(dev, buf, sizeof buf), 512);  // current offset 0
    EXPECT_EQ(bd_read(dev, buf, sizeof buf), 512);  // then 512
    EXPECT_EQ(plain->offsets, (std::vector<int64_t>{4096, 5120, 4096, 4608}));
    EXPECT_EQ(bd_get_offset(dev), 1024);
    EXPECT_EQ(bd_close(dev), 0);
}

TEST_F(BlockCore, TrackingDriverGetsCurrentPositionUnchanged) {
    errp e{};
    bd_dev* dev = bd_open2("faketrack://track?sector_off=2", 0x1, &e);
    ASSERT_NE(dev, nullptr) << errp_msg(&e);
    EXPECT_EQ(track->pos, 1024);  // positioned at the window start by the open
    char buf[100];
    track->offsets.clear();
    EXPECT_EQ(bd_pread(dev, buf, sizeof buf, -1), 100);
    EXPECT_EQ(bd_pread(dev, buf, sizeof buf, 10), 100);
    EXPECT_EQ(track->offsets, (std::vector<int64_t>{-1, 1034}));
    EXPECT_EQ(bd_set_offset(dev, 300), 0);
    EXPECT_EQ(track->pos, 1324);
    EXPECT_EQ(bd_get_offset(dev), 300);
    EXPECT_EQ(bd_set_offset(dev, -1), -1);
    EXPECT_EQ(bd_last_errcode(dev), VERR_PARAM);
    bd_close(dev);
}

TEST_F(BlockCore, DriverPositionBeforeTheWindowIsAnErrorNotAnAbort) {
    errp e{};
    bd_dev* dev = bd_open2("faketrack://track?sector_off=4", 0x1, &e);
    ASSERT_NE(dev, nullptr) << errp_msg(&e);
    track->pos = 100;  // a driver (or peer) reports a position before the window
    bd_dev_info info{};
    EXPECT_LT(bd_ioctl(dev, GET_DEV_INFO, &info, sizeof info), 0);
    EXPECT_EQ(bd_last_errcode(dev), VERR_PARAM);
    EXPECT_EQ(bd_get_offset(dev), -1);
    bd_close(dev);
}

TEST_F(BlockCore, SectorOffsetBoundaryAndNegative) {
    errp e{};
    EXPECT_EQ(bd_open2("fakeplain://plain?sector_off=2048", 0x1, &e), nullptr);
    EXPECT_STREQ(errp_msg(&e), "dev_offset=1048576 >= 1048576");
    EXPECT_EQ(bd_open2("fakeplain://plain?sector_off=-1", 0x1, &e), nullptr);
    EXPECT_EQ(e.code, VERR_PARAM);
    bd_dev* dev = bd_open2("fakeplain://plain?sector_off=2047", 0x1, &e);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(bd_size(dev), 512);
    bd_close(dev);
}

TEST_F(BlockCore, ControlCodesAnsweredByTheLayer) {
    errp e{};
    bd_dev* dev = bd_open2("fakeplain://plain?sector_off=1", 0x1, &e);
    ASSERT_NE(dev, nullptr);
    int64_t mask = 0;
    EXPECT_EQ(bd_ioctl(dev, BLOCK_GET_HASH_ALGO, &mask, sizeof mask), 0);
    EXPECT_EQ(mask, 0xfff);
    EXPECT_EQ(bd_is_plain_file(dev), 0);
    int32_t ss = 0;
    EXPECT_EQ(bd_ioctl(dev, BLOCK_GET_SECTOR_SIZE, &ss, sizeof ss), 0);
    EXPECT_EQ(ss, 512);
    int32_t st = 0;
    EXPECT_EQ(bd_ioctl(dev, BLOCK_GET_SIZE_TYPE, &st, sizeof st), 0);
    EXPECT_EQ(st, BLOCK_SIZE_FIXED);
    const char* path = nullptr;
    EXPECT_EQ(bd_ioctl(dev, BLOCK_GET_PATH, &path, sizeof path), 0);
    EXPECT_STREQ(path, "fakeplain://plain?sector_off=1");
    // A code the driver does not know: -37 in the record, the driver named.
    EXPECT_EQ(bd_ioctl(dev, BLOCK_COMPLETE, nullptr, 0), -1);
    EXPECT_EQ(bd_last_errcode(dev), VERR_NOT_SUPPORTED);
    errp copy{};
    EXPECT_EQ(bd_ioctl(dev, BLOCK_GET_LAST_ERROR, &copy, sizeof copy), 0);
    EXPECT_EQ(copy.code, VERR_NOT_SUPPORTED);
    // The write-cache name needs no device; without its provider it is not supported.
    char name[64];
    bd_cache_name_req cr{"/x/src.img", name, sizeof name};
    EXPECT_EQ(bd_ioctl(nullptr, BLOCK_CACHE_NAME, &cr, sizeof cr), VERR_NOT_SUPPORTED);
    bd_close(dev);
}

TEST_F(BlockCore, ReadOnlyDriverRefusesWritesWithNotImplemented) {
    errp e{};
    fake_disk("ro", 4096);
    bd_dev* dev = bd_open2("fakeplain://ro", 0x1, &e);
    ASSERT_NE(dev, nullptr);
    // The same driver without a write slot.
    bd_drv ro = *dev->drv;
    ro.bdrv_write = nullptr;
    dev->drv = &ro;
    char buf[512] = {};
    EXPECT_EQ(bd_pwrite(dev, buf, sizeof buf, 0), -1);
    EXPECT_EQ(bd_last_errcode(dev), VERR_NOT_IMPLEMENTED);
    EXPECT_EQ(bd_pwritez(dev, buf, sizeof buf, 0, 0), -1);
    EXPECT_EQ(bd_last_errcode(dev), VERR_NOT_IMPLEMENTED);
    bd_close(dev);
}

TEST_F(BlockCore, PackFlagWithoutCompressedSlotIsAnError) {
    errp e{};
    bd_dev* dev = bd_open2("fakeplain://plain", 0x1, &e);
    ASSERT_NE(dev, nullptr);
    dev->pack_read = 1;
    dev->pack_write = 1;
    char buf[512];
    uint32_t zlen = 0;
    EXPECT_EQ(bd_preadz(dev, buf, sizeof buf, sizeof buf, &zlen, 0), -1);
    EXPECT_EQ(bd_last_errcode(dev), VERR_NOT_SUPPORTED);
    EXPECT_EQ(bd_pwritez(dev, buf, sizeof buf, 100, 0), -1);
    EXPECT_EQ(bd_last_errcode(dev), VERR_NOT_SUPPORTED);
    // Without the flags the compressed forms are plain transfers at the same offset.
    bd_clear_pack_mode(dev, dev);
    plain->offsets.clear();
    EXPECT_EQ(bd_preadz(dev, buf, sizeof buf, sizeof buf, &zlen, 512), 512);
    EXPECT_EQ(plain->offsets, (std::vector<int64_t>{512}));
    bd_close(dev);
}

TEST_F(BlockCore, PackNegotiation) {
    errp e{};
    fake_state* a = fake_disk("pa", 4096);
    fake_state* b = fake_disk("pb", 4096);
    struct row {
        int32_t ta, tb, mode;
    };
    for (const row& r : {row{0, 0, 0}, row{1, 1, 1}, row{1, 0, 0}, row{1, 2, 0}}) {
        a->pack_type = r.ta;
        b->pack_type = r.tb;
        bd_dev* in = bd_open2("fakeplain://pa", 0x1, &e);
        bd_dev* out = bd_open2("fakeplain://pb", 0x4, &e);
        ASSERT_NE(in, nullptr);
        ASSERT_NE(out, nullptr);
        bd_pack_rec rec{9, 512, 65536};
        EXPECT_EQ(bd_set_best_pack_mode(in, out, &rec), 0);
        EXPECT_EQ(rec.mode, r.mode) << r.ta << " " << r.tb;
        EXPECT_EQ(in->pack_read, r.mode);
        EXPECT_EQ(out->pack_write, r.mode);
        bd_close(in);
        bd_close(out);
    }
}

// The negotiation with a vzz-type side (type 4): new images take the other side's pack
// type, existing ones decide by theirs.
TEST_F(BlockCore, PackNegotiationWithImages) {
    errp e{};
    fake_state* a = fake_disk("za", 4096);
    fake_state* b = fake_disk("zb", 4096);
    bd_dev* in = bd_open2("fakeplain://za", 0x1, &e);
    bd_dev* out = bd_open2("fakeplain://zb", 0x4, &e);
    ASSERT_NE(in, nullptr);
    ASSERT_NE(out, nullptr);
    // The core asks the driver's capability, never its type: a driver that stores packed
    // blocks, whatever it is called.
    bd_drv vzz = *in->drv;
    vzz.caps = BD_CAP_PACK_STORE;
    const bd_drv* plain_drv = in->drv;
    struct row {
        bool in_vzz, out_vzz;
        int32_t a, in_pack, out_new, out_pack, mode, block_len, out_pack_after;
    };
    const row rows[] = {
        // plain input with pack type 1 into a new image: mode 1, the image takes type 1
        {false, true, 1, 0, 1, 0, 1, 65536, 1},
        // plain input without compression into a new image: mode 0
        {false, true, 0, 0, 1, 0, 0, 65536, 0},
        // into an existing image of another type: mode 0, its block length
        {false, true, 1, 0, 0, 2, 0, 4096, 2},
        // image into image (new): mode 1, the input's type and block length
        {true, true, 1, 1, 1, 0, 1, 65536, 1},
        // image of pack type 0 into a plain file: mode 0
        {true, false, 0, 0, 0, 0, 0, 32768, 0},
    };
    for (const row& r : rows) {
        a->pack_type = r.a;
        b->pack_type = 0;
        a->pack = {0, r.in_pack, 512, 32768};
        b->pack = {r.out_new, r.out_pack, 512, 4096};
        if (r.in_vzz && r.out_vzz)
            a->pack.block_len = 65536;
        in->drv = r.in_vzz ? &vzz : plain_drv;
        out->drv = r.out_vzz ? &vzz : plain_drv;
        bd_pack_rec rec{9, 512, 65536};
        ASSERT_EQ(bd_set_best_pack_mode(in, out, &rec), 0);
        EXPECT_EQ(rec.mode, r.mode) << &r - rows;
        EXPECT_EQ(rec.block_len, r.block_len) << &r - rows;
        if (r.out_vzz) {
            EXPECT_EQ(b->pack.pack_type, r.out_pack_after) << &r - rows;
        }
    }
    in->drv = plain_drv;
    out->drv = plain_drv;
    bd_close(in);
    bd_close(out);
}

// A remote-disk driver (type 2) receives the codes the layer answers for local devices
// and the hash and count requests with driver offsets.
TEST_F(BlockCore, RemoteDiskReceivesLocalCodesAndHashRequests) {
    errp e{};
    fake_state* r = fake_disk("remote", 1 << 16);
    bd_dev* dev = bd_open2("fakeplain://remote?sector_off=2", 0x1, &e);
    ASSERT_NE(dev, nullptr);
    bd_drv remote = *dev->drv;
    remote.type = BD_DRV_VZSD;
    dev->drv = &remote;
    r->codes.clear();
    EXPECT_EQ(bd_is_plain_file(dev), 0);
    int64_t mask = 0;
    bd_ioctl(dev, BLOCK_GET_HASH_ALGO, &mask, sizeof mask);
    bd_hash_req hr{};
    hr.mode = HASH_MODE_MD5;
    hr.block_size = 4096;
    EXPECT_EQ(bd_hash_init(dev, &hr), 0);
    char text[64];
    EXPECT_EQ(bd_hash_cal(dev, 100, 4096, text, sizeof text), 0);
    bd_count_req cr{};
    EXPECT_EQ(bd_count_init(dev, &cr), 0);
    EXPECT_EQ(bd_count_cal(dev, 0, 4096, text, sizeof text), 0);
    EXPECT_EQ(r->codes, (std::vector<int>{BLOCK_IS_FILE, BLOCK_GET_HASH_ALGO, BLOCK_HASH_INIT,
                                          BLOCK_HASH_CAL, BLOCK_COUNT_INIT, BLOCK_COUNT_CAL}));
    EXPECT_EQ(r->cal_offsets, (std::vector<int64_t>{1124, 1024}));
    // Forced local: computed here, nothing sent.
    r->codes.clear();
    hr.force_local = 1;
    EXPECT_EQ(bd_hash_init(dev, &hr), 0);
    char state[BD_HASH_STATE_SIZE];
    EXPECT_EQ(bd_hash_cal(dev, 0, 4096, state, sizeof state), 0);
    EXPECT_TRUE(r->codes.empty());
    bd_close(dev);
}

TEST_F(BlockCore, DriverNamingItsTypeGivesThatTypeName) {
    errp e{};
    fake_state* s = fake_disk("named", 4096);
    s->raw_text = "bd_type=curl";
    bd_dev* dev = bd_open2("fakeplain://named", 0x1, &e);
    ASSERT_NE(dev, nullptr);
    bd_dev_info info{};
    ASSERT_EQ(bd_get_dev_info(dev, &info), 0);
    EXPECT_STREQ(info.type_name, "curl");
    EXPECT_STREQ(info.info, "");
    s->raw_text = "some text";
    ASSERT_EQ(bd_get_dev_info(dev, &info), 0);
    EXPECT_STREQ(info.type_name, "bdev");
    EXPECT_STREQ(info.info, "");  // kind 6 keeps no text
    bd_close(dev);
}

TEST_F(BlockCore, PreadBufAcrossSectorsAndAtTheEnd) {
    fake_state* s = fake_disk("small", 1000);
    for (size_t i = 0; i < s->data.size(); ++i)
        s->data[i] = static_cast<unsigned char>(i * 7);
    errp e{};
    bd_dev* dev = bd_open2("fakeplain://small", 0x1, &e);
    ASSERT_NE(dev, nullptr);
    unsigned char buf[300];
    s->offsets.clear();
    EXPECT_EQ(bd_pread_buf(dev, buf, 10, 510), 10);
    EXPECT_EQ(s->offsets, (std::vector<int64_t>{0, 512}));
    EXPECT_EQ(std::memcmp(buf, s->data.data() + 510, 10), 0);
    // The device ends inside the range: only bytes that were read are copied.
    std::memset(buf, 0xee, sizeof buf);
    EXPECT_EQ(bd_pread_buf(dev, buf, 200, 900), 100);
    EXPECT_EQ(std::memcmp(buf, s->data.data() + 900, 100), 0);
    EXPECT_EQ(buf[100], 0xee);
    EXPECT_EQ(bd_pread_buf(dev, buf, 10, -1), -1);
    EXPECT_EQ(bd_last_errcode(dev), VERR_PARAM);
    bd_close(dev);
}

TEST_F(BlockCore, FillWriterWritesThroughTheWindow) {
    errp e{};
    bd_dev* dev = bd_open2("fakeplain://plain?sector_off=2", 0x4, &e);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(bd_pwritex(dev, 0xab, 100, 0), -1);  // not set up
    ASSERT_EQ(bd_pwritex_init(dev, 0xab, 4096), 0);
    EXPECT_EQ(bd_pwritex(dev, 0xab, 3000, 10), 3000);
    EXPECT_EQ(plain->data[1024 + 9], 0);
    EXPECT_EQ(plain->data[1024 + 10], 0xab);
    EXPECT_EQ(plain->data[1024 + 3009], 0xab);
    EXPECT_EQ(plain->data[1024 + 3010], 0);
    EXPECT_EQ(bd_pwritex(dev, 0xab, 10, -1), -1);
    EXPECT_EQ(bd_last_errcode(dev), VERR_PARAM);
    bd_close(dev);
}

std::vector<unsigned char> md5_of(const unsigned char* p, size_t n) {
    std::vector<unsigned char> out(16);
    unsigned int len = 0;
    EVP_Digest(p, n, out.data(), &len, EVP_md5(), nullptr);
    return out;
}

TEST_F(BlockCore, LocalHashOverTheWindowResumesFromItsStateText) {
    for (size_t i = 0; i < plain->data.size(); ++i)
        plain->data[i] = static_cast<unsigned char>(i ^ (i >> 8));
    errp e{};
    bd_dev* dev = bd_open2("fakeplain://plain?sector_off=8", 0x1, &e);
    ASSERT_NE(dev, nullptr);
    bd_hash_req req{};
    req.mode = HASH_MODE_MD5;
    req.block_size = 65536;
    ASSERT_EQ(bd_hash_init(dev, &req), 0) << bd_errstr(dev);
    char state[BD_HASH_STATE_SIZE];
    ASSERT_EQ(bd_hash_cal(dev, 0, 131072, state, sizeof state), 0) << bd_errstr(dev);
    // A new context from the saved state continues the digest.
    std::memcpy(req.ctx_str, state, sizeof state);
    ASSERT_EQ(bd_hash_init(dev, &req), 0);
    ASSERT_EQ(bd_hash_cal(dev, 131072, 65536, state, sizeof state), 0);
    unsigned char digest[16];
    ASSERT_EQ(bd_hash_update(dev, HASH_MODE_MD5, digest, sizeof digest), 0);
    EXPECT_EQ(std::vector<unsigned char>(digest, digest + 16),
              md5_of(plain->data.data() + 4096, 196608));
    EXPECT_EQ(bd_hash_cal(dev, -1, 10, state, sizeof state), -1);
    bd_close(dev);
}

TEST_F(BlockCore, LocalByteCountOverTheWindow) {
    std::fill(plain->data.begin(), plain->data.end(), 0);
    std::fill(plain->data.begin() + 512, plain->data.begin() + 1024, 0x41);
    errp e{};
    bd_dev* dev = bd_open2("fakeplain://plain?sector_off=1", 0x1, &e);
    ASSERT_NE(dev, nullptr);
    bd_count_req req{};
    req.block_size = 1024;
    ASSERT_EQ(bd_count_init(dev, &req), 0);
    char text[BD_COUNT_STATE_SIZE];
    ASSERT_EQ(bd_count_cal(dev, 0, 2048, text, sizeof text), 0);
    // Counter 0 then counter 0x41: 1536 zeros and 512 'A' in the 2048 bytes.
    const std::string t(text);
    EXPECT_EQ(t.substr(0, 4), "600,");
    size_t pos = 0;
    for (int i = 0; i < 0x41; ++i)
        pos = t.find(',', pos) + 1;
    EXPECT_EQ(t.substr(pos, 4), "200,");
    bd_close(dev);
}

const bd_cipher_ops& kAes = bd_test_cipher_aes;

const std::string kKeyHex = std::string(64, '4');

TEST_F(BlockCore, CipherEncryptsACopyAndNumbersUnitsByDriverOffset) {
    bd_set_cipher_ops(&kAes);
    errp e{};
    bd_dev* dev =
        bd_open2(("fakeplain://plain?sector_off=2&alg=aes&key=" + kKeyHex).c_str(), 0x4, &e);
    ASSERT_NE(dev, nullptr) << errp_msg(&e);
    std::vector<unsigned char> data(4096);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 13);
    const std::vector<unsigned char> orig = data;
    ASSERT_EQ(bd_pwrite(dev, data.data(), 4096, 512), 4096);
    EXPECT_EQ(data, orig);  // the caller's buffer is not touched
    // What reached the driver is the ciphertext at driver offset 1024 + 512.
    std::vector<unsigned char> expect = orig;
    cipher_bs_ctx* c = cipher_bs_open("aes");
    std::vector<unsigned char> key(32, 0x44);
    cipher_setkey(c, key.data());
    cipher_bs_encrypt(c, 1536, expect.data(), 4096);
    cipher_bs_close(c);
    EXPECT_EQ(0, std::memcmp(plain->data.data() + 1536, expect.data(), 4096));
    std::vector<unsigned char> back(4096);
    ASSERT_EQ(bd_pread(dev, back.data(), 4096, 512), 4096);
    EXPECT_EQ(back, orig);
    EXPECT_EQ(bd_pread(dev, back.data(), 1000, 0), -1);
    EXPECT_STREQ(bd_errstr(dev), "len=1000 crypt must 512 alignment");
    EXPECT_EQ(bd_pwrite(dev, back.data(), 512, 100), -1);
    EXPECT_STREQ(bd_errstr(dev), "offset=1124 crypt must 512 alignment");
    // Compressed transport stays off with a cipher.
    bd_pack_rec rec{1, 512, 65536};
    plain->pack_type = 1;
    EXPECT_EQ(bd_set_best_pack_mode(dev, dev, &rec), 0);
    EXPECT_EQ(rec.mode, 0);
    plain->pack_type = 0;
    bd_close(dev);
}

// The cipher left to the caller: a transfer without it plus the cipher alone at the same
// offset give the bytes the ciphered transfer gives, in a window too; the same checks.
TEST_F(BlockCore, CipherAppliedByTheCallerEqualsTheCipheredTransfer) {
    bd_set_cipher_ops(&kAes);
    errp e{};
    bd_dev* dev =
        bd_open2(("fakeplain://plain?sector_off=2&alg=aes&key=" + kKeyHex).c_str(), 0x4, &e);
    ASSERT_NE(dev, nullptr) << errp_msg(&e);
    std::vector<unsigned char> data(8192);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 7 + 3);
    ASSERT_EQ(bd_pwrite(dev, data.data(), 4096, 512), 4096);
    const std::vector<unsigned char> stored(plain->data.begin() + 1536,
                                            plain->data.begin() + 1536 + 4096);
    // Read without the cipher: the stored bytes; deciphered by the caller: the data.
    std::vector<unsigned char> raw(4096);
    ASSERT_EQ(bd_pread_full_nocipher(dev, raw.data(), 4096, 512), 4096);
    EXPECT_EQ(raw, stored);
    ASSERT_EQ(bd_cipher_at(dev, 0, 512, raw.data(), 4096, 4096), 0);
    EXPECT_TRUE(std::equal(raw.begin(), raw.end(), data.begin()));
    // Enciphered by the caller for offset 4608 and written there without the cipher: a
    // ciphered read gives the data back.
    std::vector<unsigned char> mine(data.begin(), data.begin() + 4096);
    ASSERT_EQ(bd_cipher_at(dev, 1, 4608, mine.data(), 4096, 4096), 0);
    EXPECT_NE(mine, stored);  // units are numbered by their offset
    ASSERT_EQ(bd_pwrite_nocipher(dev, mine.data(), 4096, 4608), 4096);
    ASSERT_EQ(bd_pread(dev, raw.data(), 4096, 4608), 4096);
    EXPECT_TRUE(std::equal(raw.begin(), raw.end(), data.begin()));
    // The transfers' checks: lengths and offsets of whole units, never the current position.
    EXPECT_EQ(bd_cipher_at(dev, 0, 0, raw.data(), 1000, 1000), -1);
    EXPECT_STREQ(bd_errstr(dev), "len=1000 crypt must 512 alignment");
    EXPECT_EQ(bd_cipher_at(dev, 1, 100, raw.data(), 512, 512), -1);
    EXPECT_STREQ(bd_errstr(dev), "offset=1124 crypt must 512 alignment");
    EXPECT_EQ(bd_cipher_at(dev, 1, -1, raw.data(), 512, 512), -1);
    EXPECT_EQ(bd_pread_full_nocipher(dev, raw.data(), 512, -1), -1);
    EXPECT_EQ(bd_pwrite_nocipher(dev, raw.data(), 512, -1), -1);
    bd_close(dev);
}

// The cipher left to the caller in two steps, by a cipher with jobs and by one without:
// started and later finished, it gives the bytes of bd_cipher_at, with the same checks.
TEST_F(BlockCore, CipherJobsGiveTheBytesOfTheCipherAppliedByTheCaller) {
    bd_cipher_ops with_jobs = kAes;
    with_jobs.start = [](void* c, uint32_t job, int decrypt, int64_t off, void* b, uint32_t n,
                         uint32_t budget_us) {
        return cipher_bs_start(static_cast<cipher_bs_ctx*>(c), job, decrypt, off, b, n, budget_us);
    };
    with_jobs.finish = [](void* c, uint32_t job) {
        return cipher_bs_finish(static_cast<cipher_bs_ctx*>(c), job);
    };
    const uint32_t len = 300 * 1024;
    std::vector<unsigned char> data(len);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 11 + 5);
    for (const bd_cipher_ops* ops : {&kAes, static_cast<const bd_cipher_ops*>(&with_jobs)}) {
        SCOPED_TRACE(ops == &kAes ? "without jobs" : "with jobs");
        bd_set_cipher_ops(ops);
        errp e{};
        bd_dev* dev =
            bd_open2(("fakeplain://plain?sector_off=2&alg=aes&key=" + kKeyHex).c_str(), 0x4, &e);
        ASSERT_NE(dev, nullptr) << errp_msg(&e);
        std::vector<unsigned char> want = data;
        ASSERT_EQ(bd_cipher_at(dev, 0, 512, want.data(), len, len), 0);
        std::vector<unsigned char> got[BD_CIPHER_JOBS];
        for (uint32_t j = 0; j < BD_CIPHER_JOBS; ++j) {
            got[j] = data;
            ASSERT_EQ(bd_cipher_start(dev, j, 0, 512, got[j].data(), len, len, 10), 0);
        }
        for (uint32_t j = 0; j < BD_CIPHER_JOBS; ++j) {
            ASSERT_EQ(bd_cipher_finish(dev, j), 0);
            EXPECT_EQ(got[j], want) << j;
        }
        // The checks of bd_cipher_at; a start that fails leaves the buffer and needs no finish.
        std::vector<unsigned char> b = data;
        EXPECT_EQ(bd_cipher_start(dev, 0, 0, 0, b.data(), 1000, 1000, 10), -1);
        EXPECT_STREQ(bd_errstr(dev), "len=1000 crypt must 512 alignment");
        EXPECT_EQ(bd_cipher_start(dev, 0, 1, 100, b.data(), 512, 512, 10), -1);
        EXPECT_STREQ(bd_errstr(dev), "offset=1124 crypt must 512 alignment");
        EXPECT_EQ(bd_cipher_start(dev, 0, 1, -1, b.data(), 512, 512, 10), -1);
        EXPECT_EQ(bd_cipher_start(dev, BD_CIPHER_JOBS, 1, 0, b.data(), 512, 512, 10), -1);
        EXPECT_EQ(b, data);
        EXPECT_EQ(bd_cipher_finish(dev, 0), 0);
        bd_close(dev);
    }
}

// A sector cipher that refuses its work refuses again on the next try: every transfer
// through it fails with a refused-class code and says where, so the engine never retries.
int refuse_cipher(void*, int64_t, void*, uint32_t) {
    return -1;
}

TEST_F(BlockCore, CipherThatRefusesFailsEveryTransferAsRefused) {
    bd_cipher_ops refusing = kAes;
    refusing.encrypt = refuse_cipher;
    refusing.decrypt = refuse_cipher;
    bd_set_cipher_ops(&refusing);
    errp e{};
    bd_dev* dev =
        bd_open2(("fakeplain://plain?sector_off=2&alg=aes&key=" + kKeyHex).c_str(), 0x4, &e);
    ASSERT_NE(dev, nullptr) << errp_msg(&e);
    std::vector<unsigned char> buf(4096, 0x61);
    const struct {
        const char* label;
        std::function<int64_t()> call;
        const char* says;
    } rows[] = {
        {"read", [&] { return bd_pread(dev, buf.data(), 4096, 512); },
         "decrypt at offset=1536 failed"},
        {"write", [&] { return bd_pwrite(dev, buf.data(), 4096, 512); },
         "encrypt at offset=1536 failed"},
        {"caller deciphers",
         [&] { return int64_t{bd_cipher_at(dev, 0, 512, buf.data(), 4096, 4096)}; },
         "decrypt at offset=1536 failed"},
        {"caller enciphers",
         [&] { return int64_t{bd_cipher_at(dev, 1, 512, buf.data(), 4096, 4096)}; },
         "encrypt at offset=1536 failed"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        EXPECT_EQ(r.call(), -1);
        EXPECT_EQ(bd_err_class(bd_last_errcode(dev)), BD_XC_REFUSED) << bd_last_errcode(dev);
        EXPECT_STREQ(bd_errstr(dev), r.says);
    }
    bd_close(dev);
}

TEST_F(BlockCore, CipherOptionsThatFailTheOpen) {
    errp e{};
    // Without a cipher provider the option is refused as not supported.
    EXPECT_EQ(bd_open2(("fakeplain://plain?alg=aes&key=" + kKeyHex).c_str(), 1, &e), nullptr);
    EXPECT_EQ(e.code, VERR_NOT_SUPPORTED);
    EXPECT_NE(std::string(errp_msg(&e)).find("(alg=_)"), std::string::npos) << errp_msg(&e);
    bd_set_cipher_ops(&kAes);
    struct row {
        std::string query;
        int code;
        const char* text;
    };
    // The algorithm is hidden as the device name hides it.
    for (const row& r :
         {row{"alg=SECRET&key=00", VERR_PARAM, "Unsupported encryption algorithm (alg=_)"},
          row{"alg=aes", VERR_PARAM, "the encryption key is invalid"},
          row{"alg=aes&key=123", VERR_PARAM, "the encryption key is invalid"},
          row{"alg=aes&key=zz", VERR_PARAM, "the encryption key is invalid"},
          row{"alg=aes&key=" + std::string(130, '1'), VERR_PARAM,
              "the encryption key is invalid"}}) {
        e = errp{};
        EXPECT_EQ(bd_open2(("fakeplain://plain?" + r.query).c_str(), 1, &e), nullptr) << r.query;
        EXPECT_EQ(e.code, r.code) << r.query;
        EXPECT_NE(std::string(errp_msg(&e)).find(r.text), std::string::npos) << errp_msg(&e);
        EXPECT_EQ(std::string(errp_msg(&e)).find("123"), std::string::npos);
        EXPECT_EQ(std::string(errp_msg(&e)).find("SECRET"), std::string::npos);
    }
    // A short key is used, padded, with a warning that says so.
    log_capture cap;
    bd_dev* dev = bd_open2("fakeplain://plain?alg=aes&key=0011", 1, &e);
    ASSERT_NE(dev, nullptr);
    EXPECT_TRUE(cap.contains("padded with zero bytes"));
    EXPECT_FALSE(cap.contains("0011"));
    bd_close(dev);
}

TEST_F(BlockCore, CloseReturnsTheDriverResult) {
    errp e{};
    plain->close_result = -5;
    bd_dev* dev = bd_open2("fakeplain://plain", 0x1, &e);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(bd_close(dev), -5);
    // A driver that gives no reason: the record names it, and no earlier failure of the
    // device passes for the close's.
    dev = bd_open2("fakeplain://plain", 0x1, &e);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(bd_ioctl(dev, 9999, nullptr, 0), -1);
    EXPECT_NE(bd_last_errcode(dev), 0);
    e = errp{};
    EXPECT_EQ(bd_close2(dev, &e), -5);
    EXPECT_EQ(e.code, VERR_GENERAL);
    EXPECT_STREQ(errp_msg(&e), "close failed (driver fakeplain)");
    plain->close_result = 0;
    EXPECT_EQ(bd_close(nullptr), 0);
    EXPECT_EQ(bd_close2(nullptr, &e), 0);
}

}  // namespace
