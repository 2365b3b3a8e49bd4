// Opening streams and the layer around them: the general open with its path rules
// (volume paths "<digit>:path" and archive paths through an installable vfs driver, the
// query keys "type", "alg" and "key"), opens through a built-in driver, reopen, the
// table of built-in drivers and the default driver, mounted volumes, the crypt hooks,
// and the layer's set-up and shut-down with the three standard streams.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "libpal/comm/pal_log.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/os/pl_init.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"
#include "libpal/string/str_url_query.h"
#include "libpal/vfile/vzfile.h"
#include "libpal/vfile/vzfile_int.h"

namespace {

constexpr int kShareDefault = 48;
constexpr int kShareDrv = 32;
constexpr uint32_t kOpenTypeFlag = 0x100000;  // the path carries a "type" query
constexpr size_t kKeySize = 4096;

// The one layer instance, shared through vzfile_layer_get. A null write_fps doubles as the mark
// that the layer is not set up, which vzfile_check_api tests.
vzfile_layer g_layer;

// The default driver: filled with the os_file operations on first use, until a caller
// replaces them.
std::mutex g_default_mu;
// A null open slot means not filled yet. Streams opened through the default driver hold this
// object's address, so replacing its operations reaches them too.
vzfile_drv g_default_drv{};

struct drv_entry {
    uint32_t id;
    const vzfile_drv* drv;
};
// Filled by vzfile_init in the order 0, 2, 1, 3, 4; the last entry ends the table.
drv_entry g_drv_table[6] = {{0, nullptr}, {2, nullptr}, {1, nullptr},
                            {3, nullptr}, {4, nullptr}, {UINT32_MAX, nullptr}};

vzfile* g_std[3] = {nullptr, nullptr, nullptr};  // stdin, stdout, stderr

bool is_volume_path(const char* path) noexcept {
    // An empty path already fails on its first byte, so path[1] is read only after a digit.
    return isdigit(static_cast<unsigned char>(path[0])) != 0 && path[1] == ':';
}

// The stream record over a handle, with the layer's buffer and no line flush.
vzfile* stream_over(void* handle, const vzfile_drv* drv, void* volume,
                    uint32_t stream_flags) noexcept {
    // A line-flush byte of -1 equals no byte value, so output waits in the buffer until it fills,
    // is flushed or the stream closes.
    vzfile* f = vzfile_new(stream_flags, VZFILE_BUF_SIZE, -1);
    if (f == nullptr)
        return nullptr;
    f->handle = handle;
    f->drv = drv;
    f->volume = volume;
    return f;
}

// Closes a handle whose stream could not be made.
void drop_handle(const vzfile_drv* drv, void* handle, void* volume, bool unmount) noexcept {
    // The handle goes before its volume, the same order as in vzfile_close.
    if (drv->close != nullptr)
        drv->close(handle);
    if (unmount && volume != nullptr && drv->umount != nullptr)
        drv->umount(volume);
}

// Index of the first case-insensitive ".zip" / ".7z" followed by a separator, or -1.
ssize_t archive_end(const char* text) noexcept {
    for (const char* ext : {".zip", ".7z"}) {
        const char* hit = strcasestr(text, ext);
        if (hit == nullptr)
            continue;
        // A match counts only as a whole path component: "a.zip/b" has its hit at 1 and gives 1 +
        // 4 = 5, the index of the separator, while a path that ends in ".zip" is an ordinary file.
        const char next = hit[strlen(ext)];
        if (next == '/' || next == '\\')
            return hit - text + static_cast<ssize_t>(strlen(ext));
    }
    return -1;
}

}  // namespace

vzfile_layer& vzfile_layer_get() noexcept {
    return g_layer;
}

// ---- general open -------------------------------------------------------------------

void vzfile_check_api() noexcept {
    bool down;
    {
        // Only the test is done under the lock. It is released before pl_init because list_mu is
        // not recursive and vzfile_init takes it as well.
        const std::lock_guard<std::mutex> g(g_layer.list_mu);
        down = g_layer.write_fps == nullptr;
    }
    if (down) {
        PAL_WARN("pl_init must call..\n");
        pl_init();
    }
    vzfile_drv_default();
}

// Both branches end with a handle and the driver that owns it; an explicit driver bypasses the
// volume and archive rules. From then on each failure has to undo what was opened: through
// drop_handle while there is no stream record, through vzfile_close once there is one.
vzfile* vzfile_open_imp(const char* path, const char* mode, int share,
                        const vzfile_drv* drv) noexcept {
    vzfile_check_api();
    uint32_t oflags = 0;
    uint32_t sflags = 0;
    if (path == nullptr || vzfile_mode_parse(mode, share, &oflags, &sflags) != 0)
        return nullptr;
    char copy[URL_TEXT_SIZE];
    if (url_get_path(path, copy) != 0)
        return nullptr;
    void* handle = nullptr;
    void* volume = nullptr;
    if (drv != nullptr) {
        char type[256];
        url_get_query_str(path, "type", "", type, sizeof type);
        if (type[0] != '\0') {
            // The driver gets the path taken out by url_get_path with only the "type" key put
            // back; the other query keys stay behind.
            url_set_query_str(copy, "type", type);
            oflags |= kOpenTypeFlag;
        }
        if (drv->open == nullptr)
            return nullptr;
        handle = drv->open(drv->ctx, copy, oflags);
    } else {
        drv = vzfile_drv_default();
        const vzfile_drv* vdrv = nullptr;
        const intptr_t h = vzfile_vfs_open(path, oflags, &vdrv, &volume);
        if (h == 0)
            return nullptr;
        // -1 means the path is no volume or archive path and belongs to the default driver. 0 was
        // a failed vfs open and does not fall back to it.
        if (h == -1) {
            handle = drv->open(drv->ctx, copy, oflags);
        } else {
            handle = reinterpret_cast<void*>(h);
            // Reads, writes and the close must go to the driver that made the handle, so the
            // default driver chosen above is replaced.
            drv = vdrv;
        }
    }
    if (handle == nullptr)
        return nullptr;
    // A "<digit>:" volume was mounted by vzfile_vfs_mount and outlives the stream; this flag makes
    // vzfile_close leave it mounted. An archive volume was mounted just for this open and lacks
    // the flag, so closing unmounts it.
    if (is_volume_path(path))
        sflags |= VZFILE_F_VOLPATH;
    vzfile* f = stream_over(handle, drv, volume, sflags);
    if (f == nullptr) {
        drop_handle(drv, handle, volume, (sflags & VZFILE_F_VOLPATH) == 0);
        return nullptr;
    }
    // This needs the finished record, since the context is kept in it, and has to precede the
    // first read or write. It takes the original path because the copy may no longer carry the
    // "alg" and "key" values.
    if (vzfile_crypt_attach(f, path) == -1) {
        vzfile_close(f);
        return nullptr;
    }
    return f;
}

vzfile* vzfile_open(const char* path, const char* mode, int share) noexcept {
    return vzfile_open_imp(path, mode, share, nullptr);
}

vzfile* vzfile_open2(const char* path, const char* mode) noexcept {
    return vzfile_open(path, mode, kShareDefault);
}

vzfile* vzfile_open_with_drv(const char* path, const char* mode, const vzfile_drv* drv) noexcept {
    return vzfile_open_imp(path, mode, kShareDefault, drv);
}

// ---- built-in drivers ---------------------------------------------------------------

vzfile* vzfile_open_drv(uint32_t id, const char* path, const char* mode, int share) noexcept {
    // The table's driver pointers are null until vzfile_init has run, and this open does not start
    // the layer itself, so an earlier call returns null. The path goes to the driver as it is,
    // with no query parsing, volume lookup or crypt context, which lets it be a text or a command.
    const vzfile_drv* drv = vzfile_drv_get(id);
    uint32_t oflags = 0;
    uint32_t sflags = 0;
    if (drv == nullptr || drv->open == nullptr ||
        vzfile_mode_parse(mode, share, &oflags, &sflags) != 0)
        return nullptr;
    void* handle = drv->open(drv->ctx, path, oflags);
    if (handle == nullptr)
        return nullptr;
    vzfile* f = stream_over(handle, drv, nullptr, sflags);
    if (f == nullptr)
        drop_handle(drv, handle, nullptr, false);
    return f;
}

vzfile* vzfile_open_str(const char* text) noexcept {
    return vzfile_open_drv(VZFILE_DRV_STR, text, "r", kShareDrv);
}

vzfile* vzfile_tmpfile() noexcept {
    const vzfile_drv* drv = vzfile_drv_get(VZFILE_DRV_STDIO);
    if (drv == nullptr)
        return nullptr;
    void* handle = drv->open(drv->ctx, "", 0);
    if (handle == nullptr)
        return nullptr;
    // Without the binary flag, reads from this stream drop 0x0D bytes. As it is not read-only,
    // vzfile_new also puts it on the flush-all list.
    vzfile* f = stream_over(handle, drv, nullptr, 0);  // reading and writing
    if (f == nullptr)
        drop_handle(drv, handle, nullptr, false);
    return f;
}

vzfile* vzfile_popen(const char* cmd, const char* mode) noexcept {
    return vzfile_open_drv(VZFILE_DRV_POPEN, cmd, mode, kShareDrv);
}

vzfile* vzfile_fdopen(int fd, const char* mode) noexcept {
    uint32_t oflags = 0;
    uint32_t sflags = 0;
    // Nothing is opened here; the parse only checks the mode and yields the stream flags, and
    // oflags goes unused.
    if (fd < 0 || vzfile_mode_parse(mode, kShareDrv, &oflags, &sflags) != 0)
        return nullptr;
    // The descriptor itself is stored as the handle, so descriptor 0 gives a null handle. That is
    // why vzfile_get_fd compares the driver before it looks at the handle. If the record cannot be
    // made, the descriptor stays open and remains the caller's.
    return stream_over(reinterpret_cast<void*>(static_cast<intptr_t>(fd)), &vzfile_drv_fd, nullptr,
                       sflags);
}

// The new file is opened with the stream unlocked (an open may take the flush-all list
// lock, which flush-all holds while it takes stream locks); handles are exchanged under
// the lock, and the spare record is closed after it is released.
vzfile* vzfile_reopen(const char* path, const char* mode, vzfile* f) noexcept {
    {
        VZLOCK(f);
        // Bytes written so far belong to the old handle and go out before the new file is opened.
        vzfile_flush_unlocked(f);
        VZUNLOCK(f);
    }
    vzfile* nf = path != nullptr ? vzfile_open2(path, mode) : nullptr;
    if (nf == nullptr) {
        // A failed reopen, or a null path, still uses up the old stream: after a null result the
        // caller must not touch f again.
        vzfile_close(f);
        return nullptr;
    }
    VZLOCK(f);
    // Another thread may have used the stream while it was unlocked for the open. This flush sends
    // that output to the old handle and leaves the buffer idle, so no old bytes or read-ahead
    // cross over to the new one.
    vzfile_flush_unlocked(f);
    if (nf->handle == f->handle) {
        // When the driver returned the same handle again, the spare record must not close it;
        // vzfile_close skips the close slot for a null handle.
        nf->handle = nullptr;
    } else {
        void* h = nf->handle;
        nf->handle = f->handle;
        f->handle = h;
    }
    void* v = nf->volume;
    nf->volume = f->volume;
    f->volume = v;
    const vzfile_drv* old_drv = f->drv;
    // The VZFILE_F_KEEP bits belong to the record and survive the reopen; the other flags come
    // from the new open.
    const uint32_t keep = f->flags & VZFILE_F_KEEP;
    const bool old_volpath = (f->flags & VZFILE_F_VOLPATH) != 0;
    f->flags = (nf->flags & ~VZFILE_F_VOLPATH) | keep | (nf->flags & VZFILE_F_VOLPATH);
    f->drv = nf->drv;
    // The spare record now carries the old handle and volume: it closes them through
    // the old driver, leaving a "<digit>:" volume mounted as before.
    nf->drv = old_drv;
    nf->flags = (nf->flags & ~VZFILE_F_VOLPATH) | (old_volpath ? uint32_t{VZFILE_F_VOLPATH} : 0u);
    VZUNLOCK(f);
    // The stream was read-only or writable before: its place on the flush-all list
    // follows its new flags.
    {
        // Taken only after the stream lock is released: flush-all locks the list first and then
        // each stream, and the opposite order here could deadlock.
        const std::lock_guard<std::mutex> g(g_layer.list_mu);
        if (g_layer.write_fps != nullptr) {
            // Removed before the push so that a stream which stays writable is not listed twice.
            vector_ptr_remove(g_layer.write_fps, f);
            if ((f->flags & VZFILE_F_RDONLY) == 0)
                vector_ptr_push(g_layer.write_fps, f);
        }
    }
    vzfile_close(nf);
    return f;
}

// ---- the layer ----------------------------------------------------------------------

int vzfile_init() noexcept {
    {
        const std::lock_guard<std::mutex> g(g_layer.list_mu);
        // The list has to exist before the standard streams are opened below: vzfile_new lists a
        // writable stream only if it finds one, and vzfile_check_api would otherwise call pl_init
        // from inside the set-up.
        if (g_layer.write_fps == nullptr)
            g_layer.write_fps = vector_ptr_new(8);
        PAL_CHECK_FATAL(g_layer.write_fps != nullptr, "g_write_fp_array!=NULL");
        if (g_layer.vfs_mounts == nullptr)
            g_layer.vfs_mounts = vector_ptr_new(8);
        PAL_CHECK_FATAL(g_layer.vfs_mounts != nullptr, "g_vfs_mount_array!=NULL");
    }
    static const vzfile_drv* const builtin[5] = {vzfile_drv_default(), &vzfile_drv_stdio,
                                                 &vzfile_drv_str, &vzfile_drv_popen,
                                                 &vzfile_drv_fd};
    // Slots are matched by position, so builtin must keep the order of the ids in g_drv_table:
    // slot 1 has id 2 and gets the stdio driver, slot 2 has id 1 and gets the string driver.
    for (int i = 0; i < 5; ++i)
        g_drv_table[i].drv = builtin[i];
    g_std[0] = vzfile_open2("/dev/stdin", "r");
    g_std[1] = vzfile_open2("/dev/stdout", "w");
    g_std[2] = vzfile_open2("/dev/stderr", "w");
    return 0;
}

int vzfile_exit() noexcept {
    // Streams still open elsewhere are flushed here but not closed; only the three standard
    // streams are closed by the layer.
    vzfile_flush(nullptr);
    for (vzfile*& s : g_std) {
        if (s != nullptr)
            vzfile_close(s);
        s = nullptr;
    }
    // The lock is taken only now because closing the streams above takes it too, in vzfile_free.
    const std::lock_guard<std::mutex> g(g_layer.list_mu);
    vector_ptr_free(g_layer.write_fps);
    vector_ptr_free(g_layer.vfs_mounts);
    // Null pointers mark the layer as down: a later vzfile_free skips the list, and the next
    // general open calls pl_init again.
    g_layer.write_fps = nullptr;
    g_layer.vfs_mounts = nullptr;
    return 0;
}

vzfile* vzfile_stdin() noexcept {
    return g_std[0];
}
vzfile* vzfile_stdout() noexcept {
    return g_std[1];
}
vzfile* vzfile_stderr() noexcept {
    return g_std[2];
}

const vzfile_drv* vzfile_drv_get(uint32_t id) noexcept {
    constexpr uint32_t n = sizeof g_drv_table / sizeof g_drv_table[0];
    // The direct index hits for ids 0, 3 and 4, which sit at their own position. Id 1 finds id 2
    // in slot 1, so the scan below picks it up in slot 2. UINT32_MAX matches the end entry and
    // gives null, like an unknown id.
    if (id < n && g_drv_table[id].id == id)
        return g_drv_table[id].drv;
    for (const drv_entry& e : g_drv_table) {
        if (e.id == id)
            return e.drv;
    }
    return nullptr;
}

vzfile_drv* vzfile_drv_default() noexcept {
    const std::lock_guard<std::mutex> g(g_default_mu);
    if (g_default_drv.open == nullptr)
        g_default_drv = vzfile_drv_file;
    return &g_default_drv;
}

vzfile_drv* vzfile_set_default_drv(const vzfile_drv* drv) noexcept {
    const std::lock_guard<std::mutex> g(g_default_mu);
    // A null argument brings back the os_file operations. The mount and umount slots are not
    // copied in either case, since volumes are handled by the driver set with vzfile_vfs_set_drv.
    const vzfile_drv* from = drv != nullptr ? drv : &vzfile_drv_file;
    g_default_drv.open = from->open;
    g_default_drv.close = from->close;
    g_default_drv.seek = from->seek;
    g_default_drv.read = from->read;
    g_default_drv.write = from->write;
    g_default_drv.flush = from->flush;
    g_default_drv.ctx = from->ctx;
    return &g_default_drv;
}

// ---- volumes ------------------------------------------------------------------------

void vzfile_vfs_set_drv(const vzfile_drv* drv) noexcept {
    PAL_CHECK_FATAL(drv != nullptr, "drv != NULL");
    // Mount and umount are called without a test later on, so they are required here; a null open
    // slot is tolerated and makes each vfs open fail. Only the pointer is kept, so the driver must
    // outlive its use.
    PAL_CHECK_FATAL(drv->mount != nullptr, "drv->mount != NULL");
    PAL_CHECK_FATAL(drv->umount != nullptr, "drv->umount != NULL");
    g_layer.vfs_drv = drv;
}

// Returns the handle, 0 for a failure, or -1 when the path is not for the vfs driver. The drv and
// volume outputs are written only along with a handle.
intptr_t vzfile_vfs_open(const char* path, uint32_t flags, const vzfile_drv** drv,
                         void** volume) noexcept {
    const vzfile_drv* vfs = g_layer.vfs_drv;
    if (is_volume_path(path)) {
        // One digit is all a path can hold, so only volumes 0 to 9 can be reached this way.
        const int idx = path[0] - '0';
        const int count =
            g_layer.vfs_mounts != nullptr ? static_cast<int>(g_layer.vfs_mounts->count) : 0;
        if (idx >= count) {
            PAL_ERR("vol_idx=%d > max_vol_count=%d\n", idx, count);
            return 0;
        }
        void* vol = g_layer.vfs_mounts->items[idx];
        if (vfs == nullptr || vol == nullptr || vfs->open == nullptr)
            return 0;
        // The two-byte prefix is cut off: "1:a/b" opens "a/b" on volume 1.
        void* h = vfs->open(vol, path + 2, flags);
        if (h == nullptr)
            return 0;
        *drv = vfs;
        *volume = vol;
        return reinterpret_cast<intptr_t>(h);
    }
    if (vfs == nullptr)
        return -1;
    char copy[PL_MAX_PATH];
    str_safecopy_trunc(copy, path);
    const ssize_t end = archive_end(copy);
    if (end < 0)
        return -1;
    // For "d/a.zip/x" the end is 7: the copy is cut to "d/a.zip" for the mount and the inner name
    // is "x". The inner name points into the caller's path, so truncation of the copy cannot
    // shorten it.
    const char* inner = path + end + 1;
    copy[end] = '\0';
    errp err{};
    void* vol = vfs->mount(copy, &err);
    if (vol == nullptr)
        return 0;
    void* h = vfs->open != nullptr ? vfs->open(vol, inner, flags) : nullptr;
    if (h == nullptr) {
        // The mount served this open alone and no stream will carry it, so it is undone at once.
        vfs->umount(vol);
        return 0;
    }
    *drv = vfs;
    *volume = vol;
    return reinterpret_cast<intptr_t>(h);
}

int vzfile_vfs_mount(const char* text, char* out) noexcept {
    const vzfile_drv* vfs = g_layer.vfs_drv;
    if (vfs == nullptr || g_layer.vfs_mounts == nullptr)
        return -1;
    errp err{};
    void* vol = vfs->mount(text, &err);
    if (vol == nullptr) {
        PAL_ERR("mount [%s] error: %s\n", text, err.msg);
        return -1;
    }
    if (vector_ptr_push(g_layer.vfs_mounts, vol) != 0) {
        vfs->umount(vol);
        return -1;
    }
    // The volume's index is handed back as text, ready for a "<digit>:" path or for
    // vzfile_vfs_umount: the second volume in the list gives "1". The out buffer must have room
    // for PL_MAX_PATH bytes.
    snprintf(out, PL_MAX_PATH, "%d", static_cast<int>(g_layer.vfs_mounts->count) - 1);
    return 0;
}

int vzfile_vfs_umount(const char* index) noexcept {
    const vzfile_drv* vfs = g_layer.vfs_drv;
    if (vfs == nullptr || g_layer.vfs_mounts == nullptr || index == nullptr)
        return -1;
    const int idx = str_atoi(index);
    if (idx < 0 || idx >= static_cast<int>(g_layer.vfs_mounts->count))
        return -1;
    void* vol = g_layer.vfs_mounts->items[idx];
    // The slot may be null after vzfile_vfs_umount_all.
    if (vol != nullptr)
        vfs->umount(vol);
    vector_ptr_erase(g_layer.vfs_mounts, idx);
    return 0;
}

int vzfile_vfs_umount_all() noexcept {
    const vzfile_drv* vfs = g_layer.vfs_drv;
    if (vfs == nullptr || g_layer.vfs_mounts == nullptr)
        return 0;
    for (uint32_t i = 0; i < g_layer.vfs_mounts->count; ++i) {
        if (g_layer.vfs_mounts->items[i] != nullptr)
            vfs->umount(g_layer.vfs_mounts->items[i]);
        // The slot stays in the list, so the count is unchanged; opening a path on such a volume
        // fails on the null entry.
        g_layer.vfs_mounts->items[i] = nullptr;
    }
    return 0;
}

// ---- crypt hooks --------------------------------------------------------------------

int vzfile_set_crypt_func(vzfile_crypt_open_fn open, vzfile_crypt_release_fn release,
                          vzfile_crypt_data_fn data) noexcept {
    // The hooks work as a set: a context made by open is later passed to data and release. Streams
    // use whichever hooks are installed at the time of the call, so install them before opening
    // encrypted streams.
    PAL_CHECK_FATAL(open != nullptr, "_o!=NULL");
    PAL_CHECK_FATAL(release != nullptr, "_c!=NULL");
    PAL_CHECK_FATAL(data != nullptr, "_d!=NULL");
    g_layer.crypt_open = open;
    g_layer.crypt_release = release;
    g_layer.crypt_data = data;
    return 0;
}

int vzfile_crypt_open(vzfile* f, const char* alg, const char* key) noexcept {
    if (g_layer.crypt_open == nullptr)
        return -1;
    void* ctx = g_layer.crypt_open(alg, key);
    if (ctx == nullptr)
        return -1;
    // The stream owns the context from here on; vzfile_free releases it through
    // vzfile_crypt_close.
    f->crypt = ctx;
    return 0;
}

// The key is a secret: it is read into a buffer that is wiped before it goes.
int vzfile_crypt_attach(vzfile* f, const char* path) noexcept {
    if (g_layer.crypt_open == nullptr)
        return 0;
    char alg[kKeySize];
    char key[kKeySize];
    url_get_query_str(path, "alg", "", alg, sizeof alg);
    url_get_query_str(path, "key", "", key, sizeof key);
    int r = 0;
    // The key alone decides: an "alg" without a "key" leaves the stream plain and still returns 0.
    // With a key, a refused context gives -1 and the open fails.
    if (key[0] != '\0')
        r = vzfile_crypt_open(f, alg, key);
    // A plain memset of a buffer that is about to go out of scope may be optimised away;
    // explicit_bzero is not.
    explicit_bzero(key, sizeof key);
    return r;
}

int vzfile_crypt_close(vzfile* f) noexcept {
    if (g_layer.crypt_release == nullptr || f->crypt == nullptr)
        return -1;
    // The pointer stays set after the release, so the caller has to clear it, as vzfile_free does.
    g_layer.crypt_release(f->crypt);
    return 0;
}

// Works in place on data. The write path passes direction 1 to encrypt and the read path 0 to
// decrypt, both with the file offset of the first byte.
int vzfile_crypt_data(vzfile* f, int direction, uint8_t* data, uint32_t len,
                      int64_t offset) noexcept {
    if (f->crypt == nullptr)
        return -1;
    if (len > 0 && g_layer.crypt_data != nullptr)
        g_layer.crypt_data(f->crypt, direction, data, len, offset);
    return 0;
}
