// Fake drivers of the block-layer tests: "fakeplain://<disk>" (no position of its own)
// and "faketrack://<disk>" (keeps its own position, like the file driver), both over an
// in-memory disk that records the driver offsets it was handed and the name it was
// opened with.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "libblock/block.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"

// Backs two block drivers with vectors in memory, so a test can see what the block layer hands
// down to a driver. A test calls fake_setup to register the drivers, makes a disk with fake_disk,
// then opens a URL whose host part is that disk's name. The open slot returns the fake_state
// itself as the handle, so the read, write and control slots work on the same object the test
// holds, logging offsets and codes as they go. The two drivers share the code and differ in
// whether the device is marked as keeping its own position.
struct fake_state {
    std::vector<unsigned char> data;
    std::vector<int64_t> offsets;  // driver offsets of reads and writes
    std::string opened_name;       // the name the open slot received
    int64_t pos = 0;               // tracking driver's position
    int32_t pack_type = 0;         // answer of code 12
    int close_result = 0;
    std::string raw_text;              // text of the raw information
    bd_pack_info pack{};               // answer of code 13, replaced by code 14
    std::vector<int> codes;            // control codes the driver received
    std::vector<int64_t> cal_offsets;  // driver offsets of codes 21 and 25
};

// The static inside an inline function gives every test source the same map. It owns the states.
inline std::map<std::string, std::unique_ptr<fake_state>>& fake_disks() {
    static std::map<std::string, std::unique_ptr<fake_state>> m;
    return m;
}

// The returned pointer is borrowed from the map. Making a disk under a name already in use
// destroys the old state, so no pointer or open handle to it may be used afterwards.
inline fake_state* fake_disk(const std::string& name, size_t size) {
    auto s = std::make_unique<fake_state>();
    s->data.assign(size, 0);
    fake_state* p = s.get();
    fake_disks()[name] = std::move(s);
    return p;
}

namespace fake_detail {

inline void* open_common(const char* name, bd_open_args* a, bool track) {
    char host[URL_PART_SIZE];
    // Checked with count first, because indexing the map with an unknown name would insert a null
    // entry.
    if (url_get_host(name, host) != 0 || fake_disks().count(host) == 0) {
        ERRP_SET(&a->dev->err, VERR_FILE_NOT_FOUND, "no fake disk");
        return nullptr;
    }
    fake_state* s = fake_disks()[host].get();
    s->opened_name = name;
    // The size is taken once, at open, while xfer looks at the live vector.
    a->dev->size = static_cast<int64_t>(s->data.size());
    a->dev->pos_track = track ? 1 : 0;
    return s;
}

inline int64_t xfer(bd_dev* dev, void* h, int64_t off, void* rbuf, const void* wbuf, uint32_t len) {
    auto* s = static_cast<fake_state*>(h);
    // Logged before any check or translation, so -1 appears as received, and transfers that fail
    // or move nothing are listed too.
    s->offsets.push_back(off);
    if (off == -1) {
        if (dev->pos_track == 0)
            return -1;  // the layer must never hand -1 to a driver without positions
        off = s->pos;
    }
    const auto size = static_cast<int64_t>(s->data.size());
    // Holds for writes as well: the disk never grows.
    if (off >= size)
        return 0;
    // Cuts the transfer at the end of the disk: with 1000 bytes, offset 900 and length 4096, n is
    // 100.
    const uint32_t n = size - off < len ? static_cast<uint32_t>(size - off) : len;
    if (rbuf != nullptr)
        std::memcpy(rbuf, s->data.data() + off, n);
    else if (wbuf != nullptr)
        std::memcpy(s->data.data() + off, wbuf, n);
    // By now off holds the real position, so the logged value tells whether the caller passed -1.
    // Only then does the position advance, by the bytes moved: 512 becomes 612 after 100 bytes. An
    // explicit offset leaves it alone.
    if (s->offsets.back() == -1)
        s->pos += n;
    return n;
}

inline int ioctl(bd_dev* dev, void* h, int code, void* arg, uint32_t) {
    auto* s = static_cast<fake_state*>(h);
    // Logged before the switch, so refused codes are recorded too.
    s->codes.push_back(code);
    switch (code) {
        case BLOCK_GET_PACK_INFO:
            *static_cast<bd_pack_info*>(arg) = s->pack;
            return 0;
        case BLOCK_SET_PACK_INFO:
            s->pack = *static_cast<bd_pack_info*>(arg);
            return 0;
        case BLOCK_HASH_CAL:
        case BLOCK_COUNT_CAL:
            // Nothing is calculated and the request is left unchanged; only its offset is kept for
            // the test.
            s->cal_offsets.push_back(static_cast<bd_cal_req*>(arg)->offset);
            return 0;
        case BLOCK_HASH_INIT:
        case BLOCK_COUNT_INIT:
        case BLOCK_PWRITEX_INIT:
        case BLOCK_IS_FILE:
            return 0;
        case BLOCK_SET_OFFSET:
            // Sets where the next transfer at -1 starts.
            s->pos = *static_cast<int64_t*>(arg);
            return 0;
        case BLOCK_GET_PACK_TYPE:
            *static_cast<int32_t*>(arg) = s->pack_type;
            return 0;
        case BLOCK_GET_RAW_INFO: {
            auto* raw = static_cast<bd_raw_info*>(arg);
            raw->kind = BD_KIND_BDEV;
            raw->offset = s->pos;
            str_safecopy_trunc(raw->text, s->raw_text.c_str());
            return 0;
        }
        default:
            ERRP_SET(&dev->err, VERR_NOT_SUPPORTED, "fake: code %d", code);
            return -1;
    }
}

inline int64_t read(bd_dev* d, void* h, int64_t off, void* buf, uint32_t len) {
    return xfer(d, h, off, buf, nullptr, len);
}
inline int64_t write(bd_dev* d, void* h, int64_t off, const void* buf, uint32_t len) {
    return xfer(d, h, off, nullptr, buf, len);
}
inline int64_t size(bd_dev* d, void*) {
    return d->size;
}
// The state stays in the map, so a test can still inspect it after the close, and can preset
// close_result to make the close report a failure.
inline int close(void* h) {
    return static_cast<fake_state*>(h)->close_result;
}

// The probe answers 0 for a name it accepts and 1 otherwise.
inline const bd_drv plain = {
    .type = 6,
    .user = nullptr,
    .name = "fakeplain",
    .exts = nullptr,
    .support_open = 0,
    .bdrv_probe = [](const char* p, uint32_t,
                     void*) { return str_istarts_with(p, "fakeplain://") != 0 ? 0 : 1; },
    .bdrv_open = [](const char* n, bd_open_args* a) { return open_common(n, a, false); },
    .bdrv_close = close,
    .bdrv_read = read,
    .bdrv_readz = nullptr,
    .bdrv_write = write,
    .bdrv_writez = nullptr,
    .bdrv_size = size,
    .bdrv_ioctl = ioctl,
    .caps = 0,
};

inline const bd_drv track = {
    .type = 6,
    .user = nullptr,
    .name = "faketrack",
    .exts = nullptr,
    .support_open = 0,
    .bdrv_probe = [](const char* p, uint32_t,
                     void*) { return str_istarts_with(p, "faketrack://") != 0 ? 0 : 1; },
    .bdrv_open = [](const char* n, bd_open_args* a) { return open_common(n, a, true); },
    .bdrv_close = close,
    .bdrv_read = read,
    .bdrv_readz = nullptr,
    .bdrv_write = write,
    .bdrv_writez = nullptr,
    .bdrv_size = size,
    .bdrv_ioctl = ioctl,
    .caps = 0,
};

}  // namespace fake_detail

// bd_init and the two fake drivers, once per process.
inline void fake_setup() {
    // The initialiser runs on the first call only, so repeated calls register nothing twice. The
    // driver tables have static storage, so the registered pointers stay valid.
    static bool done = [] {
        bd_init();
        bd_drv_register(&fake_detail::plain);
        bd_drv_register(&fake_detail::track);
        return true;
    }();
    (void)done;
}
