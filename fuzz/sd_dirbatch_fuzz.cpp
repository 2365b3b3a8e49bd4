// Fuzzes the remote-disk client's directory batches: the input's first byte picks the
// entry form and the codec, the rest is a packed batch as a server would send it. The
// unpacking stays within its capacity and the walk over the lines within the batch,
// ending in the listing's end, a request for the next batch or a data error.
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "libpal/string/str_safe.h"
#include "libvzsd/sd_dirbatch.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 20))
        return 0;
    const bool newer = (data[0] & 1) != 0;
    zcomp_t z{};
    (void)zcomp_init();
    str_safecopy(z.name, (data[0] & 2) != 0 ? "lz4" : "none");
    FUZZ_EXPECT(zcomp_open_ex(&z) == 0);
    constexpr int32_t kCap = 8192;
    std::vector<char> batch(kCap);
    int32_t len = -1;
    const int st = vzsd_dir_batch_unpack(&z, data + 1, static_cast<int32_t>(size - 1), batch.data(),
                                         kCap, &len);
    if (st == VZSD_OK) {
        FUZZ_EXPECT(len >= 0 && len <= kCap);
        batch.resize(static_cast<size_t>(len));  // the sanitizer now sees the batch's end
        int32_t cursor = 0;
        vzsd_cli_stat st_rec{};
        char name[VZSD_DIRENT_NAME_SIZE];
        char text[VZSD_DIRENT_TEXT_SIZE];
        for (int i = 0; i < kCap && len > 0; i++) {
            const int r = vzsd_dir_batch_step(batch.data(), len, &cursor, newer, &st_rec, name,
                                              sizeof name, text, sizeof text);
            FUZZ_EXPECT(r == 0 || r == 1 || r == VZSD_NET_DATA_ERROR);
            if (r != 1)
                break;
            FUZZ_EXPECT(strlen(name) < sizeof name && strlen(text) < sizeof text);
            FUZZ_EXPECT(cursor == -1 || (cursor > 0 && cursor < len));
            if (cursor == -1)
                break;
        }
    } else {
        FUZZ_EXPECT(st == VZSD_UNPACK_ERROR);
    }
    zcomp_close(&z);
    return 0;
}
