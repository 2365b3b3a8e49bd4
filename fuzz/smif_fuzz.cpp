// Fuzzes the image-library driver with hostile image files: the first input byte picks
// the format by file name (VMDK, VHD, VHDX, QCOW2, E01, split raw), the rest is the
// file. The driver opens it through its library and reads it; the library's errors must
// come back as device errors, and reads stay within the size the image claims.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "libimg/bdrv_smif.h"
#include "libpal/os/os_file.h"

namespace {

std::string g_base;

const char* const kExts[] = {".vmdk", ".vhd", ".vhdx", ".qcow2", ".E01", ".000"};

void write_file(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        __builtin_trap();
    if (size != 0 && fwrite(data, 1, size, f) != size)
        __builtin_trap();
    fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_quiet_log();
    const char* tmp = getenv("TMPDIR");
    g_base = std::string(tmp != nullptr ? tmp : "/tmp") + "/smif_fuzz_" + std::to_string(getpid());
    bdrv_smif_register();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const std::string path = g_base + kExts[data[0] % (sizeof kExts / sizeof kExts[0])];
    write_file(path, data + 1, size - 1);
    errp e{};
    bd_dev* d = bd_open2s(path.c_str(), OS_FILE_RDONLY | BD_OPEN_PROBE, nullptr, &e);
    if (d != nullptr) {
        const int64_t total = bd_size(d);
        FUZZ_EXPECT(total >= 0);
        std::vector<uint8_t> buf(65536);
        // A few reads spread over the claimed size, at most 1 MiB in all.
        for (int i = 0; i < 16; ++i) {
            const int64_t off = total > 0 ? (total / 16) * i / 512 * 512 : 0;
            const int64_t n = bd_pread(d, buf.data(), static_cast<uint32_t>(buf.size()), off);
            FUZZ_EXPECT(n <= static_cast<int64_t>(buf.size()));
            FUZZ_EXPECT(n < 0 || off + n <= total);
        }
        bd_close(d);
    } else {
        FUZZ_EXPECT(errp_msg(&e)[0] != '\0');
    }
    unlink(path.c_str());
    return 0;
}
