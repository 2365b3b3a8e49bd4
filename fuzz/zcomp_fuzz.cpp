// Fuzzes the block codecs: any input handed to the decompressor gives a result within
// the capacity and writes nothing past it, and any input packs and unpacks to itself.
// The first byte picks the codec and the capacity of the hostile decode.
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "libpack/zcomp.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_quiet_log();
    zcomp_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    zcomp_t z{};
    strcpy(z.name, (data[0] & 1) ? "lz4" : "none");
    FUZZ_EXPECT(zcomp_open_ex(&z) == 0);
    const uint8_t* in = data + 1;
    const auto n = static_cast<int32_t>(size - 1);

    // Hostile decode: the capacity ranges from nothing to four times the input.
    const int32_t cap =
        static_cast<int32_t>((static_cast<uint32_t>(data[0] >> 1) * 4 * (size + 1)) / 127);
    constexpr size_t kGuard = 32;
    std::vector<uint8_t> out(static_cast<size_t>(cap) + kGuard, 0x5a);
    const int32_t r = zcomp_decompress(&z, in, n, out.data(), cap);
    FUZZ_EXPECT(r <= cap);
    for (size_t i = static_cast<size_t>(cap); i < out.size(); i++)
        FUZZ_EXPECT(out[i] == 0x5a);
    void* exact = nullptr;
    if (zcomp_decompress_exact(&z, in, n, &exact, cap) == 0)
        FUZZ_EXPECT(r == cap && memcmp(exact, out.data(), static_cast<size_t>(cap)) == 0);

    // Round trip of the input as plain data.
    std::vector<uint8_t> packed(static_cast<size_t>(zcomp_bound(n)));
    const int32_t p = zcomp_compress(&z, in, n, packed.data(), static_cast<int32_t>(packed.size()));
    FUZZ_EXPECT(p > 0 || n == 0);
    if (p > 0) {
        std::vector<uint8_t> back(static_cast<size_t>(n) + 1);
        FUZZ_EXPECT(zcomp_decompress(&z, packed.data(), p, back.data(), n) == n);
        FUZZ_EXPECT(n == 0 || memcmp(back.data(), in, static_cast<size_t>(n)) == 0);
    }
    zcomp_close(&z);
    return 0;
}
