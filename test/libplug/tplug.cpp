// A tiny disk plug-in for the tests: names ending in ".tplug" are memory disks of the
// size given by the query key "size" (default 1 MiB). Built twice: whole, and without
// its read entry (TPLUG_NO_PREAD). It has no sync entry.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct disk {
    uint8_t* data;
    int64_t size;
    int last_errno;
};

struct init_rec {
    uint32_t size;
    int (*log)(int, const char*, const char*, int, const char*, const char*, ...);
};

bool ends_with(const std::string& s, const std::string& e) {
    return s.size() >= e.size() && s.compare(s.size() - e.size(), e.size(), e) == 0;
}

}  // namespace

extern "C" {

int g_tplug_init_size = 0;  // what init received, for the tests

const char* vz_disk_plug_name() {
    return "tplug";
}
const char* vz_disk_plug_version() {
    return "1.0";
}
const char* vz_disk_plug_support_exts() {
    return ".tplug";
}
int32_t vz_disk_plug_support_open() {
    return 1;
}
int vz_disk_plug_init(const init_rec* r) {
    g_tplug_init_size = static_cast<int>(r->size);
    if (r->log != nullptr)
        r->log(7, "tplug", __FILE__, __LINE__, __func__, "tplug init size=%u\n", r->size);
    return 0;
}
int vz_disk_plug_probe(const char* path, uint32_t) {
    std::string p(path);
    const size_t q = p.find('?');
    return ends_with(p.substr(0, q), ".tplug") ? 0 : -1;
}
void* vz_disk_plug_open(const char* path, uint32_t, char* msg) {
    std::string p(path);
    if (p.find("fail") != std::string::npos) {
        strcpy(msg, "tplug refuses this disk");
        return nullptr;
    }
    int64_t size = 1 << 20;
    const size_t at = p.find("size=");
    if (at != std::string::npos)
        size = std::atoll(p.c_str() + at + 5);
    auto* d = new disk{static_cast<uint8_t*>(std::calloc(static_cast<size_t>(size), 1)), size, 0};
    return d;
}
int vz_disk_plug_close(void* h) {
    auto* d = static_cast<disk*>(h);
    std::free(d->data);
    delete d;
    return 0;
}
int vz_disk_plug_last_errno(void* h) {
    return static_cast<disk*>(h)->last_errno;
}
int64_t vz_disk_plug_fsize(void* h) {
    return static_cast<disk*>(h)->size;
}
int32_t vz_disk_plug_sector_size(void*) {
    return 512;
}
int vz_disk_plug_is_fixed_size(void*) {
    return 1;
}
#ifndef TPLUG_NO_PREAD
int64_t vz_disk_plug_pread(void* h, void* buf, uint32_t len, int64_t off) {
    auto* d = static_cast<disk*>(h);
    if (off == 4096) {  // one bad sector
        d->last_errno = EIO;
        return -1;
    }
    std::memcpy(buf, d->data + off, len);
    return len;
}
#endif
int64_t vz_disk_plug_pwrite(void* h, const void* buf, uint32_t len, int64_t off) {
    auto* d = static_cast<disk*>(h);
    std::memcpy(d->data + off, buf, len);
    return len;
}
}
