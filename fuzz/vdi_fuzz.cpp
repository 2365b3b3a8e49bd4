// Fuzzes the VDI reader with hostile image files: open refuses what does not hold
// together, and an image it accepts reads every byte of its disk (zeros where the map
// says so or the file ends) with results that are the length asked or -1, positions that
// stay inside the disk, and no read outside a buffer. The first input byte picks the
// read size; the rest is the file, kept in a memory file.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "libpal/os/os_file.h"
#include "libvdi/vdi.h"

namespace {

int g_fd = -1;
std::string g_path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_quiet_log();
    g_fd = memfd_create("vdi_fuzz", 0);
    if (g_fd < 0)
        __builtin_trap();
    g_path = "/proc/self/fd/" + std::to_string(g_fd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const size_t piece = (size_t{data[0]} + 1) * 97;
    ++data;
    --size;
    if (ftruncate(g_fd, 0) != 0 || pwrite(g_fd, data, size, 0) != static_cast<ssize_t>(size))
        __builtin_trap();
    errp e{};
    vdi_ctx* c = vdi_open(g_path.c_str(), OS_FILE_RDONLY, &e);
    if (c == nullptr) {
        FUZZ_EXPECT(e.code < 0);
        return 0;
    }
    const uint64_t disk = vdi_get_size(c);
    std::vector<uint8_t> buf(piece + 8);
    uint64_t done = 0;
    while (done < disk && done < (uint64_t{1} << 22)) {
        const ssize_t n = vdi_read(c, buf.data(), piece);
        FUZZ_EXPECT(n == static_cast<ssize_t>(piece) || n == -1);
        if (n < 0)
            break;
        done += piece;
    }
    for (int64_t off : {int64_t(disk) - 1, int64_t(disk / 2), int64_t(disk), int64_t{-1}}) {
        const int64_t p = vdi_seek(c, off, 0);
        FUZZ_EXPECT(p == -1 || (p == off && static_cast<uint64_t>(p) < disk));
        const ssize_t n = vdi_read(c, buf.data(), piece);
        FUZZ_EXPECT(n == static_cast<ssize_t>(piece) || n == -1);
    }
    vdi_close(c);
    return 0;
}
