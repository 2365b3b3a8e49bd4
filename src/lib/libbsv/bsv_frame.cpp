/*
 * Turns a record into a frame in two steps and checks a received frame in one. bsv_frame_head
 * stores the flags, the caller writes the record behind them, and bsv_frame_end takes every choice
 * (byte order, CRC, RC4) from that stored byte, so switching the cipher between the two calls
 * cannot split a frame. The flags byte stays outside the RC4 range, which lets bsv_parse_net_type
 * know whether to decipher before it trusts any other field.
 */
#include "libbsv/bsv_frame.h"

#include <atomic>
#include <cstring>

#include "liblog/log2.h"
#include "libpal/hash/crc.h"
#include "libpal/memory/mem_endian.h"
#include "libpal/utils/rc4.h"

namespace {

std::atomic<int> g_cipher{0};
std::atomic<bool> g_has_key{false};
uint8_t g_key[BSV_FRAME_KEY_SIZE];

#define BSV_LOG(level, ...) LOG2_AT("bsv", level, __VA_ARGS__)

// RC4 over len bytes at p with the frame key; false without a key.
bool obfuscate(uint8_t* p, size_t len) {
    if (!g_has_key.load())
        return false;
    rc4_ctx rc{};
    return rc4_init(&rc, g_key, sizeof g_key) == 0 && rc4_crypt(&rc, p, p, len) == 0;
}

uint16_t get16(const uint8_t* p, bool big) {
    return big ? load_be16(p) : load_le16(p);
}

void put16(uint8_t* p, bool big, uint16_t v) {
    if (big)
        store_be16(p, v);
    else
        store_le16(p, v);
}

}  // namespace

void bsv_set_cipher(int on) noexcept {
    g_cipher.store(on != 0 ? 1 : 0);
}

int bsv_get_cipher() noexcept {
    return g_cipher.load();
}

void bsv_set_frame_key(const uint8_t* key) noexcept {
    if (key == nullptr) {
        // The flag drops before the bytes are wiped, and below it rises only after the copy. g_key
        // itself has no lock, so the key must not change while frames are being built or parsed.
        g_has_key.store(false);
        memset(g_key, 0, sizeof g_key);
        return;
    }
    memcpy(g_key, key, sizeof g_key);
    g_has_key.store(true);
}

bool bsv_has_frame_key() noexcept {
    return g_has_key.load();
}

int bsv_frame_head(uint8_t* buf, int type) noexcept {
    memcpy(buf, "bsv", 3);
    uint8_t flags = BSV_F_BIG_ENDIAN | BSV_F_CRC;
    if (g_cipher.load() != 0)
        flags |= BSV_F_CIPHER;
    buf[3] = flags;
    put16(buf + 4, true, 0);
    put16(buf + 6, true, static_cast<uint16_t>(type + 1));
    return BSV_FRAME_HEAD;
}

int bsv_frame_end(uint8_t* buf, int end) noexcept {
    const uint8_t flags = buf[3];
    const bool crc = (flags & BSV_F_CRC) != 0;
    if (end < BSV_FRAME_HEAD)
        return -1;
    // With a CRC, end 1471 gives 1472 and passes, while end 1472 gives 1473 and is refused.
    const int len = crc ? end + 1 : end;
    if (len > BSV_FRAME_MAX) {
        BSV_LOG(LOG2_DBG, "end=%d error: frame longer than %d\n", end, BSV_FRAME_MAX);
        return -1;
    }
    // The length goes in before the CRC because the CRC covers it, and RC4 comes last so that it
    // covers both.
    put16(buf + 4, (flags & BSV_F_BIG_ENDIAN) != 0, static_cast<uint16_t>(len));
    if (crc)
        buf[end] = hash_crc8(buf + 3, static_cast<size_t>(end - 3), 0);
    if ((flags & BSV_F_CIPHER) != 0 && !obfuscate(buf + 4, static_cast<size_t>(len - 4))) {
        BSV_LOG(LOG2_ERR, "frame obfuscation asked for without a frame key\n");
        return -1;
    }
    return len;
}

int bsv_parse_net_type(uint8_t* buf, int len) noexcept {
    if (buf == nullptr || len < BSV_FRAME_MIN) {
        BSV_LOG(LOG2_DBG, "len=%d error: len<16 \n", len);
        return -1;
    }
    if (memcmp(buf, "bsv", 3) != 0) {
        BSV_LOG(LOG2_DBG, "magic 0x%x-0x%x-0x%x error\n", buf[0], buf[1], buf[2]);
        return -1;
    }
    const uint8_t flags = buf[3];
    if (flags >= 16) {
        BSV_LOG(LOG2_DBG, "ver=%d not supportd\n", flags >> 4);
        return -1;
    }
    if (len > BSV_FRAME_MAX) {
        BSV_LOG(LOG2_DBG, "len=%d error: len>%d\n", len, BSV_FRAME_MAX);
        return -1;
    }
    // Deciphering leaves the flag set, so a second call on the same buffer would scramble it
    // again: parse a frame once.
    if ((flags & BSV_F_CIPHER) != 0 && !obfuscate(buf + 4, static_cast<size_t>(len - 4))) {
        BSV_LOG(LOG2_DBG, "obfuscated frame without a frame key\n");
        return -1;
    }
    // For len 51 this hashes the 47 bytes 3 to 49 and compares with byte 50.
    if ((flags & BSV_F_CRC) != 0 &&
        hash_crc8(buf + 3, static_cast<size_t>(len - 4), 0) != buf[len - 1]) {
        BSV_LOG(LOG2_DBG, "crc check failed\n");
        return -1;
    }
    const bool big = (flags & BSV_F_BIG_ENDIAN) != 0;
    const int dlen = get16(buf + 4, big);
    if (dlen != len) {
        BSV_LOG(LOG2_DBG, "len=%d dlen=%d endian=%d error: len!=dlen\n", len, dlen, big ? 1 : 0);
        return -1;
    }
    return get16(buf + 6, big);
}
