// Fuzzes reopening a VMDK stream image: any file contents are either refused at open or
// give a context that accepts a write at its resume point and finishes without reading
// or writing outside what the header's checked geometry allows.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "fuzz_support.h"
#include "libpal/memory/mem_endian.h"
#include "vmdk_writer/vmdk_writer.h"

namespace {
int g_fd = -1;
std::string g_path;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_quiet_log();
    g_fd = memfd_create("vmdk_head_fuzz", 0);
    g_path = "/proc/self/fd/" + std::to_string(g_fd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (g_fd < 0 || ftruncate(g_fd, 0) != 0 ||
        pwrite(g_fd, data, size, 0) != static_cast<ssize_t>(size))
        return 0;
    // The disk size that the header names when it is small, else a fixed one.
    uint64_t fsize = 1048576;
    if (size >= 20) {
        const uint64_t cap = load_le64(data + 12);
        if (cap > 0 && cap <= 65536)
            fsize = cap * 512 - (size > 100 ? data[100] % 512 : 0);
    }
    const std::string name = g_path + "?fsize=" + std::to_string(fsize);
    errp err{};
    vmdk_ctx* c = vmdk_open(name.c_str(), OS_FILE_RDWR, &err);
    if (c == nullptr)
        return 0;
    uint8_t buf[70000];
    memset(buf, 0x5a, sizeof buf);
    const uint64_t at = vmdk_size(c);
    vmdk_pwrite(c, buf, sizeof buf, at);
    vmdk_close(c);
    return 0;
}
