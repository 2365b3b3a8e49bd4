// Frames of typed binary records for the network: "bsv", a flags byte, the frame length
// and the record type, one record, an optional CRC-8 trailer, optionally obfuscated.
//
//   offset 0  3 bytes  magic "bsv"
//          3  1 byte   flags: bit 0 big-endian fields and record, bit 1 CRC-8 trailer,
//                      bit 2 obfuscated, bit 3 reserved; bits 4-7 version (0)
//          4  2 bytes  frame length, CRC byte included
//          6  2 bytes  record type
//          8  n bytes  the record
//        8+n  1 byte   CRC-8 of bytes 3 .. 8+n-1 (with bit 1)
//
// A frame is at most BSV_FRAME_MAX bytes. Obfuscation runs RC4 over bytes 4 to the end,
// keyed afresh per frame with the 16-byte frame key (bsv_set_frame_key); there is no
// built-in key, and without one a frame that asks for obfuscation is refused rather
// than sent or read in clear. The obfuscation hides nothing from anyone who knows the
// key and is no protection of the content.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int BSV_FRAME_MAX = 1472;
inline constexpr int BSV_FRAME_HEAD = 8;
inline constexpr int BSV_FRAME_MIN = 16;
inline constexpr size_t BSV_FRAME_KEY_SIZE = 16;

enum bsv_frame_flag : uint8_t {
    BSV_F_BIG_ENDIAN = 0x01,
    BSV_F_CRC = 0x02,
    BSV_F_CIPHER = 0x04,
};

struct bsv_frame {
    char magic[3];
    uint8_t flags;
    uint8_t len[2];   // in the order of flags bit 0
    uint8_t type[2];  // in the order of flags bit 0
};
static_assert(sizeof(bsv_frame) == BSV_FRAME_HEAD);

// Writes magic, flags (big-endian and CRC always, obfuscation when switched on) and the
// type (given type + 1: the big-endian twin). buf holds BSV_FRAME_MAX bytes.
// BSV_FRAME_HEAD, the position of the record.
int bsv_frame_head(uint8_t* buf, int type) noexcept;
// Fills in the length, appends the CRC and obfuscates. end is the position after the
// record. The frame length, or -1 when the frame would pass BSV_FRAME_MAX bytes (the CRC
// beyond offset 1471) or obfuscation is on without a key.
int bsv_frame_end(uint8_t* buf, int end) noexcept;
// Checks a received frame (deciphering it in place when it is obfuscated) and returns its
// record type, or -1 (logged at dbg with tag "bsv"). Never reads outside buf[0..len).
int bsv_parse_net_type(uint8_t* buf, int len) noexcept;

// The process-wide obfuscation switch of bsv_frame_head. Before the sender starts.
void bsv_set_cipher(int on) noexcept;
int bsv_get_cipher() noexcept;
// The frame key (BSV_FRAME_KEY_SIZE bytes; null forgets it). Before sender and reader start.
void bsv_set_frame_key(const uint8_t* key) noexcept;
bool bsv_has_frame_key() noexcept;
