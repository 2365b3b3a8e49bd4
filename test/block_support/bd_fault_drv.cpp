// The "fault" test driver: see bd_fault_drv.h.
#include "bd_fault_drv.h"

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "libblock/block.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"

namespace {

// Guards the registry, the transfer counters and the bytes, rules and write log of all disks. It
// is not recursive, so code that runs under it must not call back into create, remove or open.
std::mutex g_mu;
// Call with g_mu held. The map owns each disk through a unique_ptr, so a disk's address stays the
// same while other names come and go, and open devices can keep it as their handle.
std::map<std::string, std::unique_ptr<bd_fault_disk>>& disks() {
    static std::map<std::string, std::unique_ptr<bd_fault_disk>> m;
    return m;
}

int fault_probe(const char* path, uint32_t /*flags*/, void* /*user*/) {
    return path != nullptr && str_istarts_with(path, "fault://") != 0 ? 0 : 1;
}

// The handle is borrowed from the registry, not owned by the device.
void* fault_open(const char* name, bd_open_args* args) {
    char host[URL_PART_SIZE];
    if (url_get_host(name, host) != 0) {
        ERRP_SET(&args->dev->err, VERR_PARAM, "fault disk name missing");
        return nullptr;
    }
    std::lock_guard<std::mutex> lk(g_mu);
    auto it = disks().find(host);
    if (it == disks().end()) {
        ERRP_SET(&args->dev->err, VERR_FILE_NOT_FOUND, "fault disk [%s] does not exist", host);
        return nullptr;
    }
    bd_fault_disk* d = it->second.get();
    args->dev->size = static_cast<int64_t>(d->data.size());
    // A sector size already set on the device is kept; sector rules are still counted in the
    // disk's own sector size.
    if (args->dev->sector_size == 0)
        args->dev->sector_size = d->sector_size;
    return d;
}

// Nothing is freed: the disk outlives the device, so its bytes, counters and write log can be
// examined after closing.
int fault_close(void* /*handle*/) {
    return 0;
}

// The rule that fails this transfer, if any (a one-time rule is then spent).
const bd_fault_rule* check(bd_fault_disk* d, int op, int64_t off, uint32_t len, int count) {
    for (size_t i = 0; i < d->rules.size(); ++i) {
        bd_fault_rule& r = d->rules[i];
        if (r.op != op)
            continue;
        // count is the transfer's own number from before(). With nth = 3, a one-time rule hits
        // only transfer 3, a persistent one 3, 4, 5 and so on.
        bool hit = r.nth != 0 && (r.persistent ? count >= r.nth : count == r.nth);
        if (r.first_sector >= 0 && len > 0) {
            const int64_t s0 = off / d->sector_size;
            const int64_t s1 = (off + len - 1) / d->sector_size;
            // Overlap of sectors s0..s1 with the rule's range. With 512-byte sectors and a rule on
            // sector 8, a transfer of 1024 bytes at 3584 covers sectors 7 to 8 and hits.
            hit = hit || (s0 < r.first_sector + r.sector_count && s1 >= r.first_sector);
        }
        if (!hit)
            continue;
        ++d->fired;
        static thread_local bd_fault_rule fired;
        // Copied because the erase below would invalidate a reference into rules. The result holds
        // until the next hit on the same thread.
        fired = r;
        if (!r.persistent)
            d->rules.erase(d->rules.begin() + static_cast<std::ptrdiff_t>(i));
        return &fired;
    }
    return nullptr;
}

// The part of a transfer that lies on the disk: with 1000 bytes, 512 asked at 900 give 100, and an
// offset at or past the end gives 0.
uint32_t inside(const bd_fault_disk* d, int64_t off, uint32_t len) {
    const auto size = static_cast<int64_t>(d->data.size());
    if (off < 0 || off >= size)
        return 0;
    return size - off < len ? static_cast<uint32_t>(size - off) : len;
}

// The hook and the delay of a transfer, before the disk's lock is taken. Its number.
int before(bd_fault_disk* d, int op) {
    int nth;
    {
        std::lock_guard<std::mutex> lk(g_mu);
        nth = op == BD_FAULT_READ ? ++d->reads : ++d->writes;
    }
    // Runs without g_mu, so the hook may create or remove other disks, and a sleeping transfer
    // does not hold up the rest.
    if (d->on_transfer)
        d->on_transfer(op, nth);
    if (d->delay_every > 0 && nth % d->delay_every == 0)
        std::this_thread::sleep_for(std::chrono::microseconds(d->delay_us));
    // The local copy is returned because another thread may have advanced the counter by now.
    return nth;
}

// A read that starts before the sectors of a partial rule ends where they begin.
uint32_t stop_before_partial(const bd_fault_disk* d, int64_t off, uint32_t len) {
    for (const bd_fault_rule& r : d->rules) {
        if (r.op != BD_FAULT_READ || !r.partial || r.first_sector < 0)
            continue;
        // With 512-byte sectors and a rule on sector 8, start is 4096: a read of 4096 bytes at
        // 2048 is cut to 2048.
        const int64_t start = r.first_sector * d->sector_size;
        if (off < start && off + len > start)
            len = static_cast<uint32_t>(start - off);
    }
    return len;
}

int64_t fault_read(bd_dev* dev, void* handle, int64_t off, void* buf, uint32_t len) {
    auto* d = static_cast<bd_fault_disk*>(handle);
    const int nth = before(d, BD_FAULT_READ);
    std::lock_guard<std::mutex> lk(g_mu);
    // Must come before check(): the shortened read no longer touches the bad sectors, so their
    // rule neither fails it nor is spent.
    len = stop_before_partial(d, off, len);
    if (const bd_fault_rule* r = check(d, BD_FAULT_READ, off, len, nth)) {
        ERRP_SET(&dev->err, r->code, "fault: read error offset=%lld len=%u",
                 static_cast<long long>(off), len);
        return -1;
    }
    len = inside(d, off, len);
    if (len != 0)
        std::memcpy(buf, d->data.data() + off, len);
    return len;
}

int64_t fault_write(bd_dev* dev, void* handle, int64_t off, const void* buf, uint32_t len) {
    auto* d = static_cast<bd_fault_disk*>(handle);
    const int nth = before(d, BD_FAULT_WRITE);
    std::lock_guard<std::mutex> lk(g_mu);
    if (const bd_fault_rule* r = check(d, BD_FAULT_WRITE, off, len, nth)) {
        ERRP_SET(&dev->err, r->code, "fault: write error offset=%lld len=%u",
                 static_cast<long long>(off), len);
        return -1;
    }
    len = inside(d, off, len);
    if (len != 0)
        std::memcpy(d->data.data() + off, buf, len);
    // Logs the length after clipping to the disk. A write failed by a rule has returned earlier
    // and leaves neither bytes nor an entry.
    d->write_log.emplace_back(off, len);
    return len;
}

int64_t fault_size(bd_dev* dev, void* /*handle*/) {
    return dev->size;
}

int fault_ioctl(bd_dev* dev, void* handle, int code, void* arg, uint32_t /*len*/) {
    switch (code) {
        case BLOCK_SYNC:
        // Writes go straight into memory, so there is nothing to flush.
        case BLOCK_COMPLETE:
            return 0;
        case BLOCK_GET_PACK_TYPE:
            *static_cast<int32_t*>(arg) = 0;
            return 0;
        case BLOCK_GET_RAW_INFO: {
            auto* raw = static_cast<bd_raw_info*>(arg);
            raw->kind = static_cast<bd_fault_disk*>(handle)->kind;
            str_safecopy_trunc(raw->text, "bd_type=fault");
            return 0;
        }
        default:
            ERRP_SET(&dev->err, VERR_NOT_SUPPORTED, "Not supported: fault driver control code %d",
                     code);
            return -1;
    }
}

const bd_drv bdrv_fault = {
    .type = BD_DRV_MEM,         // a fixed-size source like the memory disk
    .user = nullptr,            // no user data
    .name = "fault",            //
    .exts = nullptr,            // plug-ins only
    .support_open = 0,          // plug-ins only
    .bdrv_probe = fault_probe,  // fault://<disk name>
    .bdrv_open = fault_open,    //
    .bdrv_close = fault_close,  //
    .bdrv_read = fault_read,    //
    .bdrv_readz = nullptr,      //
    .bdrv_write = fault_write,  //
    .bdrv_writez = nullptr,     //
    .bdrv_size = fault_size,    //
    .bdrv_ioctl = fault_ioctl,  //
    .caps = 0,
};

}  // namespace

void bd_fault_register() {
    bd_drv_register(&bdrv_fault);
}

// Reusing a name destroys the earlier disk, and with it the target of its pointers and open
// handles.
bd_fault_disk* bd_fault_disk_create(const std::string& name, int64_t size, int32_t sector_size) {
    auto d = std::make_unique<bd_fault_disk>();
    d->name = name;
    d->sector_size = sector_size;
    d->data.assign(static_cast<size_t>(size), 0);
    bd_fault_disk* p = d.get();
    std::lock_guard<std::mutex> lk(g_mu);
    disks()[name] = std::move(d);
    return p;
}

// Destroys the disk, so no device may transfer through it afterwards. An unknown name is ignored.
void bd_fault_disk_remove(const std::string& name) {
    std::lock_guard<std::mutex> lk(g_mu);
    disks().erase(name);
}
