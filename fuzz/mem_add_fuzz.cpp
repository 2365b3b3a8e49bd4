// Fuzzes the digest combiner's sum texts (the resumable part of a per-block digest's
// state, read back from a saved state): a refused text leaves the sums as they were, an
// accepted one is written back in its one canonical form, which loads again to the same
// sums and the same final digest; sums, records and digests never pass their buffers.
// The input's first byte picks the digest length; the rest is the text.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "libpal/memory/mem_add.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_quiet_log();
    return 0;
}

namespace {

std::string sum_of(const mem_add* m, int32_t len) {
    std::vector<char> out(static_cast<size_t>(len) * 9);
    FUZZ_EXPECT(mem_add_get_sum(m, out.data(), out.size()) == 0);
    return out.data();
}

std::vector<unsigned char> digest_of(const mem_add* m, int32_t len) {
    std::vector<unsigned char> d(static_cast<size_t>(len) + 1, 0xee);
    FUZZ_EXPECT(mem_add_get_digest(m, d.data(), static_cast<size_t>(len)) == 0);
    FUZZ_EXPECT(d[static_cast<size_t>(len)] == 0xee);
    return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const int32_t len = 1 + data[0] % 64;
    const std::string text = fuzz_text(data + 1, size - 1);
    mem_add* m = mem_add_malloc(len, 2, nullptr);
    FUZZ_EXPECT(m != nullptr);
    // Some sums first, so that a refused text has something to leave alone.
    std::vector<unsigned char> block(static_cast<size_t>(len), 0x5a);
    mem_add_buf(m, block.data(), 1);
    const std::string before = sum_of(m, len);
    if (mem_add_set_sum(m, text.c_str()) != 0) {
        FUZZ_EXPECT(sum_of(m, len) == before);
    } else {
        const std::string canon = sum_of(m, len);
        const auto digest = digest_of(m, len);
        mem_add* again = mem_add_malloc(len, 2, canon.c_str());
        FUZZ_EXPECT(again != nullptr);
        FUZZ_EXPECT(sum_of(again, len) == canon);
        FUZZ_EXPECT(digest_of(again, len) == digest);
        mem_add_free(again);
    }
    // A record list written into a buffer too small for it is refused and left empty.
    mem_add_buf(m, block.data(), 0);
    char small[8];
    if (mem_add_get_record(m, small, sizeof small) != 0)
        FUZZ_EXPECT(small[0] == '\0');
    mem_add_free(m);
    return 0;
}
