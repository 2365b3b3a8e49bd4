// State texts and hash-mode texts, which come back from files and from a remote server.
// The first byte picks the digest (mod 7) and how much data to hash after a load; the
// rest is the text, or for 6 the raw bytes of an XXH3 record, so that its counters are
// searched directly. A text that loads must then hash and finish without a fault, and
// save as a text that loads again to the same record; the hash-mode parser, the line
// finder and the block-list splitter run over the same text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "liblog/log2.h"
#include "libpal/hash/hash_mode.h"
#include "libpal/hash/xxh3.h"
#include "libpal/string/str_hex.h"
#include "libpal/string/str_vector.h"

namespace {

// Refusals are logged; the fuzzer only needs the results.
void drop_log(int, const char*, const char*, int, const char*, int, const char*, va_list) {}

void check(bool ok) {
    if (!ok)
        abort();
}

void state(uint32_t bit, uint8_t amount, const std::string& text) {
    void* st = hash_mode_state_new(bit);
    if (st == nullptr)
        return;
    if (hash_mode_state_set(bit, st, text.c_str()) == 0) {
        static char saved[4096], again[4096];
        check(hash_mode_state_get(bit, st, saved, sizeof saved) == 0);
        check(hash_mode_state_set(bit, st, saved) == 0);
        check(hash_mode_state_get(bit, st, again, sizeof again) == 0);
        check(strcmp(saved, again) == 0);
        static uint8_t data[4096];
        check(hash_mode_state_update(bit, st, data, size_t{amount} * 16) == 0);
        uint8_t digest[64];
        check(hash_mode_state_final(bit, st, digest, sizeof digest) == 0);
    }
    hash_mode_state_free(bit, st);
}

void mode_texts(const std::string& text) {
    file_hash_mode_parse(text.c_str());
    char line[HASH_MODE_LINE_MAX];
    file_hash_find_ctx(text.c_str(), "md5", line, sizeof line);
    std::string copy = text;
    str_vector vec;
    str_vector_init(&vec, 0);
    file_hash_split_list(copy.data(), &vec);
    str_vector_destroy(&vec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (log2_set_redirect(nullptr, drop_log), true);
    (void)quiet;
    if (size == 0)
        return 0;
    if (data[0] % 7 == 6) {
        if (size - 1 < PL_XXH3_128_STATE_BYTES)
            return 0;
        static char text[PL_XXH3_128_STATE_DIGITS + 1];
        str_bin_encode_hex(data + 1, PL_XXH3_128_STATE_BYTES, text, sizeof text);
        state(HASH_MODE_XXH3, data[0], text);
        return 0;
    }
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (text.find('\0') != std::string::npos)
        return 0;
    state(hash_mode_at(data[0] % 7)->bit, data[0], text);
    mode_texts(text);
    return 0;
}
