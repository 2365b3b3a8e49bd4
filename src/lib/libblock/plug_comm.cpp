// The plug-in adapter's driver slots, shared by the vzi and vmdk2 drivers and by every
// disk plug-in: open through the record, transfers cut to the device's size, sync and
// the raw information through the control call.
#include "libblock/plug_comm.h"

#include <cinttypes>
#include <cstring>

#include "libblock/block_log.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/string/str_safe.h"

namespace {

// The adapter's handle.
struct plug_handle {
    // Owned by this handle until plug_comm_close hands it to the record's close. The record is
    // only borrowed: later calls dispatch through it, so it must outlive the handle.
    void* h;            // what the record's open gave
    int32_t size_kind;  // PLUG_SIZE_FIXED, PLUG_SIZE_EXTENSIBLE or a built-in answer
    bd_plug_rec* rec;
};

// A failed plug-in transfer: the plug-in's last OS error, with its standard text.
void plugin_error(bd_dev* dev, const bd_plug_library* lib, void* h, const char* what) {
    // Asked right after the failed call, before another call on h can replace the stored error. A
    // zero answer is not mapped but becomes VERR_DEV_IO, so the failure still carries an error
    // code.
    const int eno = lib->last_errno(h);
    const int code = eno != 0 ? os_verr_get(eno) : VERR_DEV_IO;
    ERRP_SET(&dev->err, code, "plugin [%s] %s failed [%s]", lib->plugin_name, what, verr2str(code));
}

// The two record forms share only their first field, so the kind is tested before any other member
// is read. A missing driver or driver name gives an empty string, because callers print the result
// with %s.
const char* type_name(const plug_handle* p) {
    if (bd_plug_kind(p->rec) == BD_PLUG_LIBRARY)
        return p->rec->library.plugin_name;
    const bd_drv* d = p->rec->builtin.drv;
    return d != nullptr && d->name != nullptr ? d->name : "";
}

}  // namespace

void* comm_plugin_open(const char* path, bd_open_args* args) noexcept {
    auto* rec = static_cast<bd_plug_rec*>(args->user);
    bd_dev* dev = args->dev;
    void* h = nullptr;
    if (bd_plug_kind(rec) == BD_PLUG_BUILTIN) {
        // A built-in record gets dev->err and fills it itself, while a library only gets a text
        // buffer, from which the other branch builds the error.
        h = rec->builtin.open(path, static_cast<uint32_t>(args->flags), args->cancel, &dev->err,
                              args->name);
        if (h == nullptr)
            return nullptr;  // the record's open filled the error
    } else {
        // The plug-in is not told the buffer's size; 4096 bytes is what the record's contract
        // promises it. Starting empty keeps the text valid if the plug-in writes nothing.
        char msg[4096] = "";
        h = rec->library.open(path, static_cast<uint32_t>(args->flags), msg);
        if (h == nullptr) {
            // Ends a message that filled the whole buffer, since %s reads up to a NUL.
            msg[sizeof msg - 1] = '\0';
            ERRP_SET(&dev->err, VERR_GENERAL, "%s", msg);
            return nullptr;
        }
    }
    auto* p = static_cast<plug_handle*>(os_calloc(1, sizeof(plug_handle)));
    // The object is already open here and no one else holds h, so it is closed through the same
    // record before giving up.
    if (p == nullptr) {
        if (bd_plug_kind(rec) == BD_PLUG_BUILTIN)
            rec->builtin.close(h);
        else
            rec->library.close(h);
        ERRP_SET(&dev->err, VERR_NO_MEMORY, "Memory allocation failed.");
        return nullptr;
    }
    p->h = h;
    p->rec = rec;
    if (bd_plug_kind(rec) == BD_PLUG_BUILTIN) {
        const bd_plug_builtin& b = rec->builtin;
        // The kind is asked once and kept for writes and the raw information. The size is cached
        // in dev->size as well, which bounds reads and fixed-size writes.
        p->size_kind = b.size_kind != nullptr ? b.size_kind(h) : PLUG_SIZE_FIXED;
        dev->size = static_cast<int64_t>(b.size(h));
        dev->sector_size = b.sector_size(h);
    } else {
        const bd_plug_library& l = rec->library;
        p->size_kind = l.is_fixed_size(h) != 0 ? PLUG_SIZE_FIXED : PLUG_SIZE_EXTENSIBLE;
        dev->size = l.fsize(h);
        dev->sector_size = l.sector_size(h);
    }
    return p;
}

int plug_comm_close(void* handle) noexcept {
    auto* p = static_cast<plug_handle*>(handle);
    if (p == nullptr)
        return 0;
    // The object is closed before p is freed, as both h and the record are read from p. The result
    // of that close is not passed on.
    if (bd_plug_kind(p->rec) == BD_PLUG_BUILTIN)
        p->rec->builtin.close(p->h);
    else
        p->rec->library.close(p->h);
    os_free(p);
    return 0;
}

int64_t comm_plugin_read(bd_dev* dev, void* handle, int64_t off, void* buf, uint32_t len) noexcept {
    auto* p = static_cast<plug_handle*>(handle);
    // A read starting at or past the end gives 0, not an error.
    if (off < 0 || off >= dev->size)
        return 0;
    // With size 1000, off 900 and len 200, len becomes 100. Comparing with size - off, rather than
    // adding off and len, cannot overflow, as off is already known to lie inside the device.
    if (static_cast<int64_t>(len) > dev->size - off)
        len = static_cast<uint32_t>(dev->size - off);
    if (bd_plug_kind(p->rec) == BD_PLUG_BUILTIN) {
        const ssize_t n = p->rec->builtin.pread(p->h, buf, len, static_cast<uint64_t>(off));
        return n < 0 ? -1 : n;
    }
    const int64_t n = p->rec->library.pread(p->h, buf, len, off);
    if (n < 0) {
        plugin_error(dev, &p->rec->library, p->h, "pread");
        return -1;
    }
    return n;
}

// The whole length or -1. A fixed-size object keeps the part that fits and then fails
// full, as a disk does; a plug-in that takes fewer bytes than handed fails full too.
int64_t comm_plugin_write(bd_dev* dev, void* handle, int64_t off, const void* buf,
                          uint32_t len) noexcept {
    auto* p = static_cast<plug_handle*>(handle);
    if (off < 0) {
        ERRP_SET(&dev->err, VERR_PARAM, "negative offset");
        return -1;
    }
    uint32_t fits = len;
    // With a fixed size of 1000, off 900 and len 200, room and fits are 100: those bytes are
    // written, then the length check at the end returns -1. Other size kinds hand over the full
    // length.
    if (p->size_kind == PLUG_SIZE_FIXED) {
        if (off > dev->size)
            BLK_ERR("roffset=%ld > fsize=%ld\n", static_cast<long>(off),
                    static_cast<long>(dev->size));
        const int64_t room = off < dev->size ? dev->size - off : 0;
        if (static_cast<int64_t>(len) > room)
            fits = static_cast<uint32_t>(room);
    }
    int64_t n = 0;
    // When nothing fits, the plug-in is not called and n stays 0. A zero-length write therefore
    // succeeds with 0, while a longer one at the end of a fixed-size object fails full.
    if (fits != 0 && bd_plug_kind(p->rec) == BD_PLUG_BUILTIN) {
        n = p->rec->builtin.pwrite(p->h, buf, fits, static_cast<uint64_t>(off));
        if (n < 0)
            return -1;
        // A built-in object is asked for its new size; for a library it is worked out from the
        // write. Either way dev->size must follow, or comm_plugin_read would cut off the data just
        // added.
        if (p->size_kind != PLUG_SIZE_FIXED)
            dev->size = static_cast<int64_t>(p->rec->builtin.size(p->h));
    } else if (fits != 0) {
        n = p->rec->library.pwrite(p->h, buf, fits, off);
        if (n < 0) {
            plugin_error(dev, &p->rec->library, p->h, "pwrite");
            return -1;
        }
        // With size 1000, a write of 512 bytes at 1000 gives 1512. Rewriting bytes inside the
        // object leaves the size alone.
        if (p->size_kind != PLUG_SIZE_FIXED && off + n > dev->size)
            dev->size = off + n;
    }
    if (n != static_cast<int64_t>(len)) {
        ERRP_SET(&dev->err, VERR_DISK_FULL, "%s driver took %lld of %u bytes at offset=%lld",
                 type_name(p), static_cast<long long>(n), len, static_cast<long long>(off));
        return -1;
    }
    return n;
}

int64_t plug_comm_size(bd_dev* dev, void* /*handle*/) noexcept {
    return dev->size;
}

int comm_plugin_ioctl(bd_dev* dev, void* handle, int code, void* arg, uint32_t /*len*/) noexcept {
    auto* p = static_cast<plug_handle*>(handle);
    switch (code) {
        case BLOCK_SYNC: {
            int rc;
            if (bd_plug_kind(p->rec) == BD_PLUG_BUILTIN) {
                // Without a sync slot, the break leads to the not-supported error after the
                // switch.
                if (p->rec->builtin.sync == nullptr)
                    break;
                rc = p->rec->builtin.sync(p->h);
            } else {
                if (p->rec->library.sync == nullptr)
                    break;
                rc = p->rec->library.sync(p->h);
                if (rc < 0)
                    plugin_error(dev, &p->rec->library, p->h, "sync");
            }
            return rc < 0 ? -1 : 0;
        }
        case BLOCK_GET_PACK_TYPE:
            if (arg != nullptr)
                *static_cast<int32_t*>(arg) = 0;
            return 0;
        case BLOCK_GET_RAW_INFO: {
            // Filled from the cached values without calling the plug-in; arg must point to a
            // bd_raw_info.
            auto* raw = static_cast<bd_raw_info*>(arg);
            raw->kind = p->size_kind;
            raw->size = dev->size;
            raw->sector_size = dev->sector_size;
            str_sprintf_s(raw->text, sizeof raw->text, "bd_type=%s", type_name(p));
            return 0;
        }
        default:
            break;
    }
    ERRP_SET(&dev->err, VERR_NOT_SUPPORTED, "Not supported: %s driver control code %d",
             type_name(p), code);
    return -1;
}
