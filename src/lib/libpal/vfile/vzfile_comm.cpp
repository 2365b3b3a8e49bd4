// The stream record and its buffered I/O: lock and check, mode strings, creation and
// release, the write path (buffered write, byte write, common write-out, raw and
// line-end-converting writes), the read path (switch to reading, common read-in, raw
// read, byte, block and line reads, push-back), positioning, flags and closing.
//
// The buffer serves one state at a time: idle (all five pointers null), writing (wbase ..
// wpos pending, room up to wend) or reading (rpos .. rend read ahead).
#include <cstdarg>
#include <cstring>
#include <vector>

#include "libpal/comm/pal_log.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/os/os_file.h"
#include "libpal/vfile/vzfile.h"
#include "libpal/vfile/vzfile_int.h"

namespace {

// Largest run handed to a driver in one call (its length is 32-bit); a larger run is
// finished by further passes exactly like a short write.
constexpr size_t kMaxRun = 0x40000000;
constexpr size_t kCrlfChunk = 8192;

class stream_lock {
public:
    explicit stream_lock(vzfile* f) noexcept : f_(f) {
        VZLOCK(f_);
    }
    ~stream_lock() {
        VZUNLOCK(f_);
    }
    stream_lock(const stream_lock&) = delete;
    stream_lock& operator=(const stream_lock&) = delete;

private:
    vzfile* f_;
};

// The stream lock is recursive: callers may hold VZLOCK around a sequence of stream
// operations (the log writer reads the descriptor that way), each of which locks again.
os_mutex_t* new_stream_lock() noexcept {
    auto* m = static_cast<os_mutex_t*>(os_malloc(sizeof(os_mutex_t)));
    if (m == nullptr)
        return nullptr;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    const int r = pthread_mutex_init(m, &attr);
    pthread_mutexattr_destroy(&attr);
    if (r != 0) {
        os_free(m);
        return nullptr;
    }
    return m;
}

void free_stream_lock(os_mutex_t* m) noexcept {
    if (m == nullptr)
        return;
    pthread_mutex_destroy(m);
    os_free(m);
}

void set_write_state(vzfile* f) noexcept {
    f->wbase = f->wpos = f->buf;
    f->wend = f->buf + f->buf_size;
}

void clear_write_state(vzfile* f) noexcept {
    f->wbase = f->wpos = f->wend = nullptr;
}

// Switches to writing when not there yet: false (error flag set) on a read-only stream.
// Unread read-ahead is dropped without moving the driver position.
bool to_write(vzfile* f) noexcept {
    if (f->wend != nullptr)
        return true;
    if ((f->flags & VZFILE_F_RDONLY) != 0) {
        f->flags |= VZFILE_F_ERR;
        return false;
    }
    f->rpos = f->rend = nullptr;
    set_write_state(f);
    return true;
}

// The driver position of the next write: from the end for append streams.
int64_t write_offset(vzfile* f) noexcept {
    if (f->drv->seek == nullptr)
        return -1;
    return f->drv->seek(f->handle, 0, (f->flags & VZFILE_F_APPEND) != 0 ? 2 : 1);
}

// One driver write; with a crypt context the run is encrypted in a copy at its file
// offset, so neither the caller's bytes nor the pending output are changed.
int64_t vzfile_write_raw(vzfile* f, const uint8_t* data, size_t n) noexcept {
    if (f->drv->write == nullptr)
        return -1;
    const auto len = static_cast<uint32_t>(n < kMaxRun ? n : kMaxRun);
    if (f->crypt == nullptr || len == 0)
        return f->drv->write(f->handle, data, len);
    const int64_t off = write_offset(f);
    if (off < 0)
        return -1;
    auto* copy = static_cast<uint8_t*>(os_malloc(len));
    if (copy == nullptr)
        return -1;
    memcpy(copy, data, len);
    vzfile_crypt_data(f, 1, copy, len, off);
    const int64_t r = f->drv->write(f->handle, copy, len);
    os_free(copy);
    return r;
}

// Writes with every 0x0A turned into 0x0D 0x0A; the count reported is in caller bytes.
int64_t vzfile_write_crlf(vzfile* f, const uint8_t* data, size_t n) noexcept {
    uint8_t chunk[kCrlfChunk];
    size_t done = 0;    // caller bytes taken into chunks
    int64_t total = 0;  // bytes the driver took
    int64_t added = 0;  // 0x0D bytes inserted so far
    while (done < n) {
        size_t len = 0;
        while (done < n && len < kCrlfChunk - 1) {
            if (data[done] == 0x0A) {
                chunk[len++] = 0x0D;
                ++added;
            }
            chunk[len++] = data[done++];
        }
        const int64_t r = vzfile_write_raw(f, chunk, len);
        if (r < 0)
            return -1;
        total += r;
        if (static_cast<size_t>(r) < len)
            break;
    }
    const int64_t taken = total - added;
    return taken < 0 ? 0 : taken;
}

int64_t write_piece(vzfile* f, const uint8_t* data, size_t n) noexcept {
    return (f->flags & VZFILE_F_CRLF) != 0 ? vzfile_write_crlf(f, data, n)
                                           : vzfile_write_raw(f, data, n);
}

// The common write-out: the pending output, then n caller bytes. Returns n when all
// went out (the buffer is then an empty writing buffer); on a failure the stream gets
// the error flag, leaves writing state and the result is 0 while pending output was
// still unwritten, else the caller bytes that went out. A driver that takes nothing
// counts as a failure, so a stuck driver cannot make this loop for ever.
size_t vzfile_writv(vzfile* f, const uint8_t* data, size_t n) noexcept {
    const uint8_t* piece[2] = {f->wbase, data};
    size_t left[2] = {f->wbase != nullptr ? static_cast<size_t>(f->wpos - f->wbase) : 0, n};
    for (;;) {
        bool failed = false;
        for (int i = 0; i < 2 && !failed; ++i) {
            if (left[i] == 0)
                continue;
            const int64_t r = write_piece(f, piece[i], left[i]);
            if (r <= 0) {
                failed = true;
                break;
            }
            const auto got = static_cast<size_t>(r) < left[i] ? static_cast<size_t>(r) : left[i];
            piece[i] += got;
            left[i] -= got;
            if (left[i] != 0)
                break;  // short: the next pass goes on from here
        }
        if (failed) {
            clear_write_state(f);
            f->flags |= VZFILE_F_ERR;
            return left[0] != 0 ? 0 : n - left[1];
        }
        if (left[0] == 0 && left[1] == 0) {
            set_write_state(f);
            return n;
        }
    }
}

// One driver read; with a crypt context the bytes are decrypted at their file offset.
int64_t vzfile_read_raw(vzfile* f, uint8_t* data, size_t n) noexcept {
    if (f->drv->read == nullptr)
        return -1;
    const auto len = static_cast<uint32_t>(n < kMaxRun ? n : kMaxRun);
    int64_t off = 0;
    if (f->crypt != nullptr) {
        if (f->drv->seek == nullptr || (off = f->drv->seek(f->handle, 0, 1)) < 0)
            return -1;
    }
    const int64_t r = f->drv->read(f->handle, data, len);
    if (r > 0 && f->crypt != nullptr)
        vzfile_crypt_data(f, 0, data, static_cast<uint32_t>(r), off);
    return r;
}

// Switches to reading: pending output goes out, then an empty read-ahead. -1 on a
// write-only stream (error flag) and while end of file is in force.
int vzfile_toread(vzfile* f) noexcept {
    if (f->wend != nullptr)
        vzfile_writv(f, nullptr, 0);
    clear_write_state(f);
    if ((f->flags & VZFILE_F_WRONLY) != 0) {
        f->flags |= VZFILE_F_ERR;
        return -1;
    }
    f->rpos = f->rend = f->buf + f->buf_size;
    return (f->flags & VZFILE_F_EOF) != 0 ? -1 : 0;
}

// The common read-in of n (> 0) bytes: n - 1 straight into dest, then one refill whose
// first byte completes dest. Bytes delivered before a failed refill are still reported
// (with the error flag set).
size_t vzfile_readv(vzfile* f, uint8_t* dest, size_t n) noexcept {
    const size_t first = f->buf_size != 0 ? n - 1 : n;
    int64_t count;
    if (first > 0) {
        count = vzfile_read_raw(f, dest, first);
        if (count == static_cast<int64_t>(first)) {
            const int64_t more = vzfile_read_raw(f, f->buf, f->buf_size);
            if (more < 0) {
                f->flags |= VZFILE_F_ERR;
                return first;
            }
            count += more;
        }
    } else {
        count = vzfile_read_raw(f, f->buf, f->buf_size);
    }
    if (count == 0) {
        f->flags |= VZFILE_F_EOF;
        return 0;
    }
    if (count < 0) {
        f->flags |= VZFILE_F_ERR;
        return 0;
    }
    if (static_cast<size_t>(count) <= first)
        return static_cast<size_t>(count);
    f->rpos = f->buf;
    f->rend = f->buf + (static_cast<size_t>(count) - first);
    dest[n - 1] = *f->rpos++;
    return n;
}

int vzfile_uflow(vzfile* f) noexcept {
    uint8_t c = 0;
    if (vzfile_toread(f) != 0)
        return -1;
    return vzfile_readv(f, &c, 1) == 1 ? c : -1;
}

size_t read_binary(vzfile* f, uint8_t* dest, size_t n) noexcept {
    size_t done = 0;
    if (f->rpos != nullptr && f->rpos < f->rend) {
        const auto avail = static_cast<size_t>(f->rend - f->rpos);
        done = avail < n ? avail : n;
        memcpy(dest, f->rpos, done);
        f->rpos += done;
    }
    while (done < n) {
        if (vzfile_toread(f) != 0)
            break;
        const size_t got = vzfile_readv(f, dest + done, n - done);
        if (got == 0)
            break;
        done += got;
    }
    return done;
}

size_t read_text(vzfile* f, uint8_t* dest, size_t n) noexcept {
    size_t done = 0;
    while (done < n) {
        const int c = vzfile_getc_unlocked(f);
        if (c < 0)
            break;
        dest[done++] = static_cast<uint8_t>(c);
    }
    return done;
}

}  // namespace

// ---- lock, mode, creation -----------------------------------------------------------

void VZLOCK(vzfile* f) noexcept {
    PAL_CHECK_FATAL(f != nullptr, "f!=NULL");
    PAL_CHECK_FATAL(f->magic == VFILE_MAGIC, "f->magic==VFILE_MAGIC");
    if (f->lock != nullptr)
        os_mutex_lock(f->lock);
}

void VZUNLOCK(vzfile* f) noexcept {
    if (f->lock != nullptr)
        os_mutex_unlock(f->lock);
}

int vzfile_mode_parse(const char* mode, int share, uint32_t* open_flags,
                      uint32_t* stream_flags) noexcept {
    if (mode == nullptr)
        return -1;
    uint32_t of = 0;
    uint32_t sf = 0;
    switch (mode[0]) {
        case 'r':
            of = 0x1;
            sf = VZFILE_F_RDONLY;
            break;
        case 'w':
            of = 0x2A;
            sf = VZFILE_F_WRONLY;
            break;
        case 'a':
            of = 0x1A;
            sf = VZFILE_F_WRONLY | VZFILE_F_APPEND;
            break;
        default:
            return -1;
    }
    uint32_t share_bits = 0;
    switch (share) {
        case 16:
            share_bits = 0;
            break;
        case 32:
            share_bits = 0x500;
            break;
        case 48:
            share_bits = 0x600;
            break;
        case 64:
            share_bits = 0x700;
            break;
        case 128:
            share_bits = mode[0] == 'r' ? 0x100 : 0;
            break;
        default:
            return -1;
    }
    bool seen_b = false;
    bool seen_plus = false;
    for (const char* p = mode + 1; *p != '\0'; ++p) {
        if (*p == 'b' && !seen_b) {
            seen_b = true;
            sf |= VZFILE_F_BINARY;
        } else if (*p == 't' && !seen_b) {
            // text mode is the default
        } else if (*p == '+' && !seen_plus) {
            seen_plus = true;
            if ((of & 0x4) == 0) {
                of = (of & ~0x3u) | 0x4;
                sf &= ~(VZFILE_F_WRONLY | VZFILE_F_RDONLY);
            }
        } else {
            break;  // the rest is ignored
        }
    }
    *open_flags = of | share_bits;
    *stream_flags = sf;
    return 0;
}

vzfile* vzfile_new(uint32_t flags, uint32_t buf_size, int lbf) noexcept {
    auto* mem = static_cast<uint8_t*>(os_calloc(1, sizeof(vzfile) + VZFILE_UNGET_ROOM + buf_size));
    if (mem == nullptr)
        return nullptr;
    auto* f = reinterpret_cast<vzfile*>(mem);
    f->magic = VFILE_MAGIC;
    f->lock = new_stream_lock();
    f->flags = flags;
    f->buf = mem + sizeof(vzfile) + VZFILE_UNGET_ROOM;
    f->buf_size = buf_size;
    f->lbf = lbf;
    if ((flags & VZFILE_F_RDONLY) == 0) {
        vzfile_layer& l = vzfile_layer_get();
        const std::lock_guard<std::mutex> g(l.list_mu);
        if (l.write_fps != nullptr)
            vector_ptr_push(l.write_fps, f);
    }
    return f;
}

void vzfile_free(vzfile* f) noexcept {
    if (f == nullptr)
        return;
    vzfile_crypt_close(f);
    f->crypt = nullptr;
    {
        vzfile_layer& l = vzfile_layer_get();
        const std::lock_guard<std::mutex> g(l.list_mu);
        if (l.write_fps != nullptr)
            vector_ptr_remove(l.write_fps, f);
    }
    free_stream_lock(f->lock);
    f->lock = nullptr;
    f->magic = 0;
    os_free(f);
}

// ---- writing ------------------------------------------------------------------------

size_t vzfile_write_unlocked(vzfile* f, const void* data, size_t n) noexcept {
    const auto* p = static_cast<const uint8_t*>(data);
    if (!to_write(f))
        return 0;
    if (n > static_cast<size_t>(f->wend - f->wpos))
        return vzfile_writv(f, p, n);
    size_t done = 0;
    if (f->lbf >= 0 && n > 0) {
        const void* nl = memrchr(p, 0x0A, n);
        if (nl != nullptr) {
            const size_t k = static_cast<size_t>(static_cast<const uint8_t*>(nl) - p) + 1;
            const size_t r = vzfile_writv(f, p, k);
            if (r < k)
                return r;
            done = k;
        }
    }
    if (n > done) {
        memcpy(f->wpos, p + done, n - done);
        f->wpos += n - done;
    }
    return n;
}

int vzfile_putc_unlocked(int c, vzfile* f) noexcept {
    const auto b = static_cast<uint8_t>(c);
    if (f->wpos != nullptr && f->wpos < f->wend && b != f->lbf) {
        *f->wpos++ = b;
        return b;
    }
    if (!to_write(f))
        return -1;
    if (f->wpos < f->wend && b != f->lbf) {
        *f->wpos++ = b;
        return b;
    }
    return vzfile_writv(f, &b, 1) == 1 ? b : -1;
}

uint32_t vzfile_write(const void* data, uint32_t size, uint32_t count, vzfile* f) noexcept {
    const stream_lock g(f);
    if (size == 0)
        return 0;
    const size_t n = static_cast<size_t>(size) * count;
    const size_t taken = vzfile_write_unlocked(f, data, n);
    return taken == n ? count : static_cast<uint32_t>(taken / size);
}

int vzfile_puts(const char* text, vzfile* f) noexcept {
    const stream_lock g(f);
    const size_t n = strlen(text);
    return vzfile_write_unlocked(f, text, n) == n ? 0 : -1;
}

int vzfile_putc(int c, vzfile* f) noexcept {
    const stream_lock g(f);
    return vzfile_putc_unlocked(c, f);
}

int vzfile_printf(vzfile* f, const char* fmt, ...) noexcept {
    const stream_lock g(f);
    char* text = nullptr;
    va_list ap;
    va_start(ap, fmt);
    const int len = os_vasprintf(&text, fmt, ap);
    va_end(ap);
    if (len < 0)
        return len;
    vzfile_write_unlocked(f, text, static_cast<size_t>(len));
    os_free(text);
    return len;
}

int vzfile_flush_unlocked(vzfile* f) noexcept {
    if (f->wend != nullptr) {
        vzfile_writv(f, nullptr, 0);
        if (f->wpos == nullptr)
            return -1;
    }
    if (f->rpos != f->rend && f->drv->seek != nullptr)
        f->drv->seek(f->handle, f->rpos - f->rend, 1);  // give the read-ahead back
    f->rpos = f->rend = nullptr;
    clear_write_state(f);
    return 0;
}

int vzfile_flush(vzfile* f) noexcept {
    if (f != nullptr) {
        const stream_lock g(f);
        return vzfile_flush_unlocked(f);
    }
    vzfile_layer& l = vzfile_layer_get();
    const std::lock_guard<std::mutex> lg(l.list_mu);
    if (l.write_fps == nullptr)
        return 0;
    for (uint32_t i = 0; i < l.write_fps->count; ++i) {
        auto* s = static_cast<vzfile*>(l.write_fps->items[i]);
        const stream_lock g(s);
        vzfile_flush_unlocked(s);
    }
    return 0;
}

// ---- reading ------------------------------------------------------------------------

int vzfile_getc_unlocked(vzfile* f) noexcept {
    int c;
    do {
        if (f->rpos != nullptr && f->rpos < f->rend)
            c = *f->rpos++;
        else
            c = vzfile_uflow(f);
        if (c < 0)
            return -1;
    } while ((f->flags & VZFILE_F_BINARY) == 0 && c == 0x0D);
    return c;
}

uint32_t vzfile_read(void* data, uint32_t size, uint32_t count, vzfile* f) noexcept {
    const stream_lock g(f);
    if (size == 0)
        return 0;
    const size_t n = static_cast<size_t>(size) * count;
    auto* dest = static_cast<uint8_t*>(data);
    const size_t got =
        (f->flags & VZFILE_F_BINARY) != 0 ? read_binary(f, dest, n) : read_text(f, dest, n);
    return got == n ? count : static_cast<uint32_t>(got / size);
}

int vzfile_getc(vzfile* f) noexcept {
    const stream_lock g(f);
    return vzfile_getc_unlocked(f);
}

int vzfile_ungetc(int c, vzfile* f) noexcept {
    if (c == -1)
        return -1;
    const stream_lock g(f);
    if (f->rpos == nullptr)
        vzfile_toread(f);
    if (f->rpos != nullptr && f->rpos > f->buf - VZFILE_UNGET_ROOM) {
        *--f->rpos = static_cast<uint8_t>(c);
        f->flags &= ~VZFILE_F_EOF;
        return c & 0xFF;
    }
    return -1;
}

char* vzfile_gets(char* buf, int n, vzfile* f) noexcept {
    const stream_lock g(f);
    if (n <= 0)
        return nullptr;
    if (n == 1) {
        buf[0] = '\0';
        return buf;
    }
    auto room = static_cast<size_t>(n - 1);
    char* p = buf;
    while (room > 0) {
        if (f->rpos != nullptr && f->rpos < f->rend) {
            size_t take = static_cast<size_t>(f->rend - f->rpos);
            take = take < room ? take : room;
            const void* nl = memchr(f->rpos, 0x0A, take);
            if (nl != nullptr)
                take = static_cast<size_t>(static_cast<const uint8_t*>(nl) - f->rpos) + 1;
            memcpy(p, f->rpos, take);
            p += take;
            f->rpos += take;
            room -= take;
            if (nl != nullptr)
                break;
            continue;
        }
        const int c = vzfile_getc_unlocked(f);
        if (c < 0) {
            if (p == buf || (f->flags & VZFILE_F_EOF) == 0)
                return nullptr;
            break;
        }
        *p++ = static_cast<char>(c);
        --room;
        if (c == 0x0A)
            break;
    }
    *p = '\0';
    return buf;
}

void vzfile_skip_bom(vzfile* f) noexcept {
    uint8_t bom[3] = {0, 0, 0};
    const bool got = vzfile_read(bom, 3, 1, f) == 1;
    if (got && bom[0] == 0xEF && bom[1] == 0xBB && bom[2] == 0xBF)
        vzfile_seek(f, 3, 0);
    else
        vzfile_seek(f, 0, 0);
}

// ---- positioning and flags ----------------------------------------------------------

int vzfile_seek_unlocked(vzfile* f, int64_t off, int whence) noexcept {
    if (whence == 1 && f->rpos != nullptr)
        off -= f->rend - f->rpos;
    if (f->wend != nullptr) {
        vzfile_writv(f, nullptr, 0);
        if (f->wpos == nullptr)
            return -1;
    }
    clear_write_state(f);
    if (f->drv->seek == nullptr || f->drv->seek(f->handle, off, whence) < 0)
        return -1;
    f->rpos = f->rend = nullptr;
    f->flags &= ~VZFILE_F_EOF;
    return 0;
}

int64_t vzfile_tell_unlocked(vzfile* f) noexcept {
    if (f->drv->seek == nullptr)
        return -1;
    const bool pending = f->wpos != nullptr && f->wpos > f->wbase;
    const int whence = (f->flags & VZFILE_F_APPEND) != 0 && pending ? 2 : 1;
    int64_t pos = f->drv->seek(f->handle, 0, whence);
    if (pos < 0)
        return pos;
    if (f->rpos != nullptr)
        pos -= f->rend - f->rpos;
    else if (f->wpos != nullptr)
        pos += f->wpos - f->wbase;
    return pos;
}

int vzfile_seek(vzfile* f, int64_t off, int whence) noexcept {
    const stream_lock g(f);
    return vzfile_seek_unlocked(f, off, whence);
}

int vzfile_setpos(vzfile* f, int64_t pos) noexcept {
    return vzfile_seek(f, pos, 0);
}

void vzfile_rewind(vzfile* f) noexcept {
    const stream_lock g(f);
    vzfile_seek_unlocked(f, 0, 0);
    f->flags &= ~VZFILE_F_ERR;
}

int64_t vzfile_tell(vzfile* f) noexcept {
    const stream_lock g(f);
    return vzfile_tell_unlocked(f);
}

int vzfile_getpos(vzfile* f, int64_t* pos) noexcept {
    const int64_t p = vzfile_tell(f);
    if (p < 0)
        return -1;
    *pos = p;
    return 0;
}

int vzfile_eof(vzfile* f) noexcept {
    const stream_lock g(f);
    return (f->flags & VZFILE_F_EOF) != 0 ? 1 : 0;
}

int vzfile_error(vzfile* f) noexcept {
    const stream_lock g(f);
    return (f->flags & VZFILE_F_ERR) != 0 ? 1 : 0;
}

void vzfile_clearerr(vzfile* f) noexcept {
    const stream_lock g(f);
    f->flags &= ~(VZFILE_F_EOF | VZFILE_F_ERR);
}

int vzfile_get_fd(vzfile* f) noexcept {
    const stream_lock g(f);
    if (f->drv == &vzfile_drv_fd)
        return static_cast<int>(reinterpret_cast<intptr_t>(f->handle));
    if (f->handle == nullptr || f->drv->open != vzfile_drv_file.open)
        return -1;
    return os_file_fd(static_cast<const os_file*>(f->handle));
}

// ---- closing ------------------------------------------------------------------------

// Pending output is always handed to the driver first, also for drivers without a
// close slot (the descriptor driver): closing never drops written data.
int vzfile_close(vzfile* f) noexcept {
    int r = 0;
    {
        const stream_lock g(f);
        const int fr = vzfile_flush_unlocked(f);
        if (f->handle != nullptr && f->drv->close != nullptr)
            r = fr | f->drv->close(f->handle);
        else if (f->drv->write != nullptr)
            r = fr;
        f->handle = nullptr;
        if (f->volume != nullptr && (f->flags & VZFILE_F_VOLPATH) == 0 && f->drv->umount != nullptr)
            f->drv->umount(f->volume);
        f->volume = nullptr;
    }
    vzfile_free(f);
    return r;
}
