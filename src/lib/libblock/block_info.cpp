// Device information: the raw record a driver fills (code 28), its completion by the
// block layer, the device information record built from it (code 29), the size-type
// and sector-size rules, and the optical-disc probe.
#include <cstring>

#include "libblock/block.h"
#include "libblock/block_log.h"
#include "libpal/string/str_safe.h"

namespace {

// Marks a text that carries only a driver's type: bd_drv_ioctl_plain writes it, and
// bd_get_dev_info recognises it and takes what follows as the type name, so the two must agree on
// it.
constexpr char kTypePrefix[] = "bd_type=";

}  // namespace

// Fills only the kind and the text of the record; the sector size and the size come from
// bd_get_raw_info once the driver has returned.
int bd_drv_ioctl_plain(bd_dev* dev, int code, void* arg, uint32_t len, int32_t kind,
                       const char* type) noexcept {
    if (code == BLOCK_GET_PACK_TYPE) {
        // Always answered; the value goes only where there is room for it.
        if (arg != nullptr && len >= sizeof(int32_t))
            *static_cast<int32_t*>(arg) = 0;
        return 0;
    }
    if (code != BLOCK_GET_RAW_INFO) {
        ERRP_SET(&dev->err, VERR_NOT_SUPPORTED, "Not supported.");
        return -1;
    }
    if (arg == nullptr || len < sizeof(bd_raw_info)) {
        ERRP_SET(&dev->err, VERR_PARAM, "control code %d: argument of %u bytes", code, len);
        return -1;
    }
    auto* raw = static_cast<bd_raw_info*>(arg);
    raw->kind = kind;
    str_sprintf_s2(raw->text, sizeof raw->text, "%s%s", kTypePrefix, type);
    return 0;
}

int bd_get_raw_info(bd_dev* dev, bd_raw_info* raw) noexcept {
    if (!BLK_CHECK(dev != nullptr && raw != nullptr, "dev && raw"))
        return -1;
    if (dev->drv->bdrv_ioctl == nullptr) {
        ERRP_SET(&dev->err, VERR_NOT_SUPPORTED, "Not supported: driver [%s] has no information",
                 dev->drv->name);
        return -1;
    }
    const int r = dev->drv->bdrv_ioctl(dev, dev->handle, BLOCK_GET_RAW_INFO, raw, sizeof *raw);
    if (r < 0)
        return r;
    // The driver may have filled the text to its last byte; bd_get_dev_info reads it as a string
    // and needs the terminator.
    raw->text[sizeof raw->text - 1] = '\0';
    raw->sector_size = dev->sector_size;
    // With pos_track set, the driver's own position is converted into one inside the window, and a
    // negative result fails the call. Otherwise the layer's dev->offset is used, which already
    // counts from the window start.
    if (dev->pos_track != 0) {
        const int64_t rel = bd_offset_2_rel(dev, raw->offset);
        if (rel < 0)
            return -1;
        raw->offset = rel;
    } else {
        raw->offset = dev->offset;
    }
    // A zero vol_size means no window is set, so the whole device counts. A device of 1000000
    // bytes opened with sector_off=8 and 512-byte sectors reports 1000000 - 4096 = 995904.
    raw->size = dev->vol_size != 0 ? dev->vol_size : dev->size;
    return 0;
}

int bd_get_dev_info(bd_dev* dev, bd_dev_info* info) noexcept {
    if (!BLK_CHECK(dev != nullptr && info != nullptr, "dev && info"))
        return -1;
    bd_raw_info raw{};
    const int r = bd_get_raw_info(dev, &raw);
    if (r < 0)
        return r;
    *info = bd_dev_info{};
    info->kind = raw.kind;
    // The kind proper is the low byte; info->kind keeps the higher bits too.
    const int32_t k = raw.kind & 0xff;
    info->size_type = bd_kind_size_type(k);
    info->size_type_name = bd_size_type_name(info->size_type);
    info->vol_start = dev->vol_start;
    info->size = raw.size;
    info->offset = raw.offset;
    // A size outside the four accepted ones is reported as 512, so 8192 also becomes 512.
    info->sector_size = bd_sector_size_valid(raw.sector_size) != 0 ? raw.sector_size : 512;
    // A text "bd_type=mem" gives the type name "mem" and leaves info->info empty.
    if (std::strncmp(raw.text, kTypePrefix, sizeof kTypePrefix - 1) == 0) {
        str_safecopy_trunc(info->type_name, raw.text + sizeof kTypePrefix - 1);
        return 0;
    }
    const char* name = "file";
    if (k == BD_KIND_STREAM)
        name = "dev";
    else if (k == BD_KIND_DISK)
        name = "disk";
    else if (k == BD_KIND_BDEV)
        name = "bdev";
    str_safecopy_trunc(info->type_name, name);
    if (raw.kind != BD_KIND_BDEV)
        str_safecopy_trunc(info->info, raw.text);
    return 0;
}

int32_t bd_kind_size_type(int32_t kind) noexcept {
    switch (kind) {
        case BD_KIND_DISK:
        case BD_KIND_BDEV:
            return BLOCK_SIZE_FIXED;
        case BD_KIND_FILE:
            return BLOCK_SIZE_EXTENSIBLE;
        default:
            return BLOCK_SIZE_UNLIMITED;
    }
}

const char* bd_size_type_name(int32_t size_type) noexcept {
    switch (size_type) {
        case BLOCK_SIZE_FIXED:
            return "fixed size type";
        case BLOCK_SIZE_EXTENSIBLE:
            return "extensible size type";
        case BLOCK_SIZE_UNLIMITED:
            return "unlimited size type";
        default:
            return "error size type";
    }
}

int bd_sector_size_valid(int64_t size) noexcept {
    return size == 512 || size == 1024 || size == 2048 || size == 4096 ? 1 : 0;
}

// Index 1 gives 512 and index 4 gives 512 << 3 = 4096; the range check also keeps the shift count
// from going negative. The sizes must stay in step with bd_sector_size_valid and
// bd_sector_size_list.
int32_t bd_sector_size_by_index(int index) noexcept {
    return index >= 1 && index <= 4 ? 512 << (index - 1) : 0;
}

const char* bd_sector_size_list() noexcept {
    return "512 1024 2048 4096";
}

// A failed open or a short read counts as "not optical", so a device ending before byte 32768 +
// 2048 = 34816 gives false.
bool bd_probe_optical(const char* name) noexcept {
    char errbuf[BD_ERRBUF_SIZE];
    bd_dev* dev = bd_open_errbuf(name, 0x81, errbuf);
    if (dev == nullptr)
        return false;
    unsigned char sec[2048];
    // 0x8000 is sector 16 of 2048 bytes, where the volume descriptors of an optical disc begin.
    const int64_t n = bd_pread(dev, sec, sizeof sec, 0x8000);
    bd_close(dev);
    if (n != static_cast<int64_t>(sizeof sec))
        return false;
    // Each signature is a descriptor type byte, a five-letter identifier and a version byte; all
    // seven must match.
    static constexpr unsigned char kIso[7] = {0x01, 'C', 'D', '0', '0', '1', 0x01};
    static constexpr unsigned char kUdf[7] = {0x00, 'B', 'E', 'A', '0', '1', 0x01};
    return std::memcmp(sec, kIso, 7) == 0 || std::memcmp(sec, kUdf, 7) == 0;
}
