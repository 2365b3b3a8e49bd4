// Fuzzes the vzz image library with hostile image files: opening (header, table and side
// checks), byte reads of every kind, packed reads into a small buffer, the table check,
// and a writable open that continues the image. The first input byte is the control:
//   bit 0    open for writing (continuing the image) instead of read-only
//   bits 1-7 where the random reads start and how large the packed-read buffer is
// the rest is the image. Properties: nothing reads or writes out of bounds, results stay
// within what was asked, a writable open that writes nothing leaves the file as it was,
// and a block appended by a writable open reads back as written.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "libvzz/vzz.h"

namespace {

std::string g_path;

void write_file(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        __builtin_trap();
    if (size != 0 && fwrite(data, 1, size, f) != size)
        __builtin_trap();
    fclose(f);
}

void read_only(uint8_t ctl) {
    errp e{};
    vzz_handle* h = vzz_open(g_path.c_str(), OS_FILE_RDONLY, &e);
    if (h == nullptr)
        return;
    const int64_t len = vzz_read_size(h);
    FUZZ_EXPECT(len >= vzz_size(h) && vzz_size(h) >= 0);
    // Sequential reads in pieces, at most 1 MiB in all.
    std::vector<uint8_t> buf(65536 + 16);
    int64_t done = 0;
    while (done < len && done < (1 << 20)) {
        const int64_t n = vzz_pread(h, done, buf.data(), 65536);
        FUZZ_EXPECT(n <= 65536);
        if (n <= 0)
            break;
        done += n;
    }
    // Reads at a few offsets derived from the control byte and the length.
    for (int i = 1; i <= 4; i++) {
        const int64_t off =
            len > 0 ? static_cast<int64_t>((uint64_t(ctl) * 7919u * i) % static_cast<uint64_t>(len))
                    : 0;
        FUZZ_EXPECT(vzz_pread(h, off, buf.data(), 100) <= 100);
    }
    // Packed reads into a buffer smaller than most records.
    const int32_t cap = 1 + (ctl >> 1) * 8;
    std::vector<uint8_t> z(static_cast<size_t>(cap));
    for (int i = 0; i < 64; i++) {
        int32_t zlen = 0;
        const int r = vzz_preadz(h, -1, z.data(), cap, &zlen);
        if (r <= 0)
            break;
        FUZZ_EXPECT(zlen > 0 && zlen <= cap);
    }
    vzz_off_cache_check(h);
    vzz_close(h);
}

std::vector<uint8_t> read_file(const std::string& path) {
    std::vector<uint8_t> out;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return out;
    uint8_t b[4096];
    size_t n = 0;
    while ((n = fread(b, 1, sizeof b, f)) > 0)
        out.insert(out.end(), b, b + n);
    fclose(f);
    return out;
}

void continue_image() {
    errp e{};
    // A writable open that writes nothing changes nothing. (Completion may: it finishes
    // an image whose offset table is missing, the one write it makes without data.)
    const std::vector<uint8_t> before = read_file(g_path);
    vzz_handle* h = vzz_open(g_path.c_str(), OS_FILE_RDWR | OS_FILE_APPEND, &e);
    if (h == nullptr)
        return;
    vzz_sync(h);
    vzz_close(h);
    FUZZ_EXPECT(read_file(g_path) == before);
    h = vzz_open(g_path.c_str(), OS_FILE_RDWR | OS_FILE_APPEND, &e);
    FUZZ_EXPECT(h != nullptr);
    const int64_t len = vzz_size(h);
    const int bl = vzz_get_block_len(h);
    const uint8_t tail[10] = {'a', 'p', 'p', 'e', 'n', 'd', 'e', 'd', '!', '\n'};
    const int32_t n = bl > 0 && bl < 10 ? bl - 1 : 10;  // shorter than a block: finishes it
    const bool appended =
        vzz_get_size_type(h) == VZZ_SIZE_GROWING && n > 0 && vzz_pwrite(h, -1, tail, n) == n;
    vzz_woff_cache_write_to_file(h);
    vzz_close(h);
    if (!appended)
        return;
    h = vzz_open(g_path.c_str(), OS_FILE_RDONLY, &e);
    FUZZ_EXPECT(h != nullptr);
    FUZZ_EXPECT(vzz_size(h) == len + n);
    uint8_t back[10] = {};
    FUZZ_EXPECT(vzz_pread(h, len, back, n) == n);
    FUZZ_EXPECT(memcmp(back, tail, static_cast<size_t>(n)) == 0);
    vzz_close(h);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_quiet_log();
    const char* tmp = getenv("TMPDIR");
    g_path = std::string(tmp != nullptr ? tmp : "/tmp") + "/vzz_fuzz_" + std::to_string(getpid()) +
             ".vzz";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const uint8_t ctl = data[0];
    write_file(g_path, data + 1, size - 1);
    unlink((g_path + "_off").c_str());
    if (ctl & 1)
        continue_image();
    else
        read_only(ctl);
    unlink(g_path.c_str());
    unlink((g_path + "_off").c_str());
    return 0;
}
