// Fuzzes opening a device by name: any text is offered to every driver's probe, and as
// the query of a name of an in-memory test driver it either fails the open with a code
// or gives a device whose window lies inside it and whose sector size is a valid one;
// reads through the window stay inside the disk. A password planted in every name never
// reaches a log line.
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "libblock/block.h"
#include "libpal/string/str_url.h"

namespace {

constexpr int64_t kDiskSize = 65536;
std::vector<unsigned char> g_disk(kDiskSize, 0x5a);

int64_t fz_read(bd_dev*, void*, int64_t off, void* buf, uint32_t len) {
    FUZZ_EXPECT(off >= 0 && off <= kDiskSize);  // the layer never hands a driver -1 here
    const int64_t n = std::min<int64_t>(len, kDiskSize - off);
    std::memcpy(buf, g_disk.data() + off, static_cast<size_t>(n));
    return n;
}

int fz_ioctl(bd_dev* dev, void*, int code, void* arg, uint32_t) {
    if (code == BLOCK_GET_RAW_INFO) {
        static_cast<bd_raw_info*>(arg)->kind = BD_KIND_BDEV;
        return 0;
    }
    ERRP_SET(&dev->err, VERR_NOT_SUPPORTED, "fz: code %d", code);
    return -1;
}

const bd_drv kFz = {
    .type = BD_DRV_MEM,
    .user = nullptr,
    .name = "fz",
    .exts = nullptr,
    .support_open = 0,
    .bdrv_probe = [](const char* p, uint32_t,
                     void*) { return str_starts_with(p, "fz://") ? 0 : 1; },
    .bdrv_open = [](const char*, bd_open_args* a) -> void* {
        a->dev->size = kDiskSize;
        return g_disk.data();
    },
    .bdrv_close = [](void*) { return 0; },
    .bdrv_read = fz_read,
    .bdrv_readz = nullptr,
    .bdrv_write = nullptr,
    .bdrv_writez = nullptr,
    .bdrv_size = [](bd_dev*, void*) { return kDiskSize; },
    .bdrv_ioctl = fz_ioctl,
    .caps = 0,
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_quiet_log();
    fuzz_forbid_in_log("QZXSECRET");
    bd_init();
    bd_drv_register(&kFz);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text = fuzz_text(data, size);
    // Only the planted password may carry the marker: no upper-case Q and no escapes in
    // the rest of the name.
    for (char& c : text) {
        if (c == 'Q')
            c = 'q';
        else if (c == '%')
            c = '_';
    }
    for (uint32_t flags : {0x1u, 0x4u, 0x8001u})
        FUZZ_EXPECT(bd_drv_select(text.c_str(), flags) != nullptr);
    const std::string name = "fz://d/x?password=QZXSECRET&" + text;
    errp e{};
    bd_dev* dev = bd_open2s(name.c_str(), 0x8001, nullptr, &e);
    if (dev == nullptr) {
        FUZZ_EXPECT(e.code < 0);
        return 0;
    }
    FUZZ_EXPECT(bd_sector_size_valid(dev->sector_size) == 1);
    FUZZ_EXPECT(dev->vol_start >= 0 && dev->vol_size >= 0);
    FUZZ_EXPECT(dev->vol_start + dev->vol_size <= kDiskSize);
    unsigned char buf[4096];
    for (int64_t off : {int64_t{0}, dev->vol_size - 1, dev->vol_size, int64_t{-5}})
        bd_pread_buf(dev, buf, sizeof buf, off);
    bd_read(dev, buf, sizeof buf);
    bd_dev_info info{};
    bd_get_dev_info(dev, &info);
    bd_close(dev);
    return 0;
}
