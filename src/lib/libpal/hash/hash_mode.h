// The hash-mode set: the digests a hash run computes, as twelve bits with fixed names
// and digest lengths; the fixed order every walk over the selected modes follows;
// parsing and printing of name lists; the running digest state behind each plain mode;
// and the two texts of a hash run:
// - the state text: one line "<name> <state text>" per selected mode in the fixed order,
//   no newline after the last; a plain mode's state text is its digest's (70, 71, 74,
//   138 or 74 fields, or 1152 hex digits), a P mode's its column sums ("%x," each);
// - the block-digest text: one line "<name> <hex>|<hex>|..." per selected P mode with
//   the block digests of the last range in block order.
// A P mode hashes every block on its own with its plain partner's digest and combines
// the block digests into one digest that does not depend on the order of the blocks.
#pragma once

#include <cstddef>
#include <cstdint>

struct str_vector;

// The bits. Their values travel to the remote server and back: fixed.
enum hash_mode_bit : uint32_t {
    HASH_MODE_MD5 = 0x1,
    HASH_MODE_SHA1 = 0x2,
    HASH_MODE_PMD5 = 0x4,
    HASH_MODE_PSHA1 = 0x8,
    HASH_MODE_SHA256 = 0x10,
    HASH_MODE_PSHA256 = 0x20,
    HASH_MODE_SHA512 = 0x40,
    HASH_MODE_PSHA512 = 0x80,
    HASH_MODE_SM3 = 0x100,
    HASH_MODE_PSM3 = 0x200,
    HASH_MODE_XXH3 = 0x400,
    HASH_MODE_PXXH3 = 0x800,
};

inline constexpr uint32_t HASH_MODE_ALL = 0xfff;    // every defined bit
inline constexpr uint32_t HASH_MODE_PLAIN = 0x553;  // md5 sha1 sha256 sha512 sm3 xxh3
inline constexpr uint32_t HASH_MODE_P = 0xaac;      // their P forms
inline constexpr size_t HASH_MODE_COUNT = 12;
inline constexpr size_t HASH_MODE_STR_SIZE = 512;  // file_hash_mode_str's buffer
// The longest remainder of a line file_hash_find_ctx is asked for: every state text is
// far shorter (xxh3 1152 characters).
inline constexpr size_t HASH_MODE_LINE_MAX = 4096;

struct hash_mode_info {
    uint32_t bit;
    const char* name;
    uint32_t digest_len;  // bytes
    uint32_t plain;       // the plain mode whose digest it computes (itself when plain)
};

// The i-th mode of the fixed order md5, sha1, sha256, sha512, sm3, xxh3, pmd5, psha1,
// psha256, psha512, psm3, pxxh3 (i < 12); null past the end.
const hash_mode_info* hash_mode_at(size_t i) noexcept;
// The mode of exactly one defined bit; null for anything else.
const hash_mode_info* hash_mode_get(uint32_t bit) noexcept;
// The mode of that exact name (case matters); null for none.
const hash_mode_info* hash_mode_find(const char* name) noexcept;

// The bits of a comma-separated list of names, or -1 when the list holds no known name
// (an empty text too). Unknown names are ignored with a warn line each.
int32_t file_hash_mode_parse(const char* text) noexcept;
// The names of the defined bits set, in the fixed order, joined by "|" ("" for none),
// in a buffer of this thread that its next call overwrites.
const char* file_hash_mode_str(uint32_t bits) noexcept;
// Splits one line of the block-digest text: the line is cut at its first newline, then
// the text after its first blank is cut at every "|" in place, the items pointing into
// the line. 0 (no items when nothing follows the blank); -1 when the line has no blank.
int file_hash_split_list(char* line, str_vector* vec) noexcept;
// Finds a mode's line in a state text: the first line that begins with name and one
// blank. 0 with the rest of that line in out (cut to size - 1 characters); -1 with out
// empty when there is no such line.
int file_hash_find_ctx(const char* text, const char* name, char* out, size_t size) noexcept;

// Builds a text of one line "<name> <text>" per mode of bits, in the fixed order, no
// newline after the last: the state text with all selected bits, the block-digest text
// with the P bits. text(user, bit, buf, size) writes a mode's text into buf (which is
// out itself, so a mode's text is bounded by the whole text's room) and returns 0 or -1.
// 0; -1 with out empty when a mode's text fails, memory runs out or the whole text does
// not fit in size bytes (the strict copy's log line).
using hash_mode_text_fn = int (*)(void* user, uint32_t bit, char* buf, size_t size);
int hash_mode_text_join(uint32_t bits, hash_mode_text_fn text, void* user, char* out,
                        size_t size) noexcept;

// The one-shot digest of a mode into digest (size bytes at least its length): a P mode's
// is its plain partner's, the digest of one block. 0, or -1 for another bit or a short
// buffer.
int hash_mode_digest(uint32_t bit, const void* data, size_t len, uint8_t* digest,
                     size_t size) noexcept;

// Running states of the plain modes, each the digest's own context behind a void
// pointer; bit must be the plain mode the state was made for.
// A started state, or null for a bit that is not a plain mode or when memory runs out.
void* hash_mode_state_new(uint32_t bit) noexcept;
void hash_mode_state_free(uint32_t bit, void* state) noexcept;  // null is ignored
int hash_mode_state_update(uint32_t bit, void* state, const void* data, size_t len) noexcept;
// Writes the digest (size bytes at least its length): 0 or -1. MD5, SHA-1, SHA-256,
// SHA-512 and SM3 zero their state with it; the XXH3 state can go on.
int hash_mode_state_final(uint32_t bit, void* state, uint8_t* digest, size_t size) noexcept;
// The digest's state text, and back (0 or -1 as the digest's get_ctx and set_ctx).
int hash_mode_state_get(uint32_t bit, const void* state, char* buf, size_t size) noexcept;
int hash_mode_state_set(uint32_t bit, void* state, const char* text) noexcept;
