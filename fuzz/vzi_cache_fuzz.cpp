// Fuzzes loading a write-cache file: any head and block table is either refused at open
// or gives a cache whose reads and a write stay inside the file and the source.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "libpal/memory/mem_endian.h"
#include "libvzi/fcache.h"

namespace {

int g_fd = -1;
std::string g_path;
uint64_t g_src_size = 0;  // the fake source's size for the current input

void* src_open(const char*, os_file_flags, void*, errp*) {
    return &g_src_size;
}
int src_info(void*, uint64_t* size, uint32_t* sector) {
    *size = g_src_size;
    *sector = 512;
    return 0;
}
ssize_t src_pread(void*, void* buf, size_t len, uint64_t off) {
    if (off > g_src_size || len > g_src_size - off)
        __builtin_trap();  // the cache must never read past its source
    memset(buf, static_cast<int>(off & 0xff), len);
    return static_cast<ssize_t>(len);
}
void src_perror(void*, errp*) {}
int src_close(void*) {
    return 0;
}
const vzi_raw_ops g_src = {src_open, src_info, src_pread, src_perror, src_close};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_quiet_log();
    g_fd = memfd_create("vzi_cache_fuzz", 0);
    g_path = "/proc/self/fd/" + std::to_string(g_fd);
    vzi_set_raw_ops(&g_src);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (g_fd < 0 || ftruncate(g_fd, 0) != 0 ||
        pwrite(g_fd, data, size, 0) != static_cast<ssize_t>(size))
        return 0;
    // The source has the size the head names when it is small, so the tables are used.
    g_src_size = 1048576;
    if (size >= 24) {
        const uint64_t named =
            (memcmp(data, "VZI0", 4) == 0) ? load_be64(data + 16) : load_le64(data + 16);
        if (named > 0 && named <= (64u << 20) && named % 512 == 0)
            g_src_size = named;
    }
    errp err{};
    vzi_open_param p{};
    p.raw_file = "/fuzz/src.img";
    p.cache_file = g_path.c_str();
    p.proj_path = "/fuzz/p.vzi";
    p.param = "";
    p.flags = OS_FILE_RDWR;
    p.err = &err;
    void* h = libfcache_open(&p);
    if (h == nullptr)
        return 0;
    static uint8_t buf[1 << 16];
    const uint64_t src = libfcache_size(h);
    for (uint64_t off = 0; off < src && off < (1u << 22); off += sizeof buf)
        libfcache_pread(h, buf,
                        static_cast<size_t>(src - off < sizeof buf ? src - off : sizeof buf), off);
    memset(buf, 0xab, 512);
    libfcache_pwrite(h, buf, 512, src / 2 / 512 * 512);
    libfcache_close(h);
    return 0;
}
