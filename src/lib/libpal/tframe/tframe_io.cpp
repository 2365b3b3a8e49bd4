/*
 * Delivers a source range as consecutive blocks, using reader threads when the source and
 * destination allow it. tframe_range_reader::read asks plan for a list of reads, gives them to
 * tframe_readers as a batch and takes the results in index order while it hands blocks on.
 * Whatever the batch leaves undone is read by a loop on the caller's thread, which goes through
 * the optional cache to replay_read and from there to the source. Both paths meet in cache_ and
 * replay_, which read fills in only after the batch has ended. A range reader needs a successful
 * init before its first read, and batch state shared with the threads is guarded by mu_.
 */
#include "libpal/tframe/tframe_io.h"

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <new>

#include "libpal/comm/pal_log.h"
#include "libpal/comm/verr.h"
#include "libpal/env/os_thread_name.h"
#include "libpal/os/os_file.h"

namespace {

constexpr uint32_t kDefaultReaders = 4;  // reader threads unless the caller says
constexpr size_t kMaxReaders = 16;

// The error of a failed read of src: the operating system's for the default read
// function (errno as the read left it), else the caller's error function's.
void read_error(const tframe_source* src, errp* e) {
    if (src->default_read) {
        ERRP_SET(e, os_verr_get(errno), "%s", os_last_error_str());
    } else {
        PAL_CHECK_FATAL(src->vperror != nullptr, "ctx->vperror!=NULL");
        src->vperror(src->handle, e);
    }
}

}  // namespace

int64_t tframe_default_pread(void* handle, void* buf, size_t len, int64_t off) noexcept {
    return os_file_pread(static_cast<os_file*>(handle), buf, len, off);
}

int64_t tframe_default_pread_mt(void* handle, void* buf, size_t len, int64_t off,
                                errp* e) noexcept {
    int64_t n = os_file_pread(static_cast<os_file*>(handle), buf, len, off);
    if (n < 0) {
        // Only default_read matters to read_error on this path, so an otherwise empty source will
        // do. The call must follow the read directly and on the same thread, because errno belongs
        // to the thread and the next failing call may replace it.
        tframe_source src{};
        src.default_read = true;
        read_error(&src, e);
    }
    return n;
}

bool tframe_os_file_positioned(void* handle) noexcept {
    int fd = os_file_fd(static_cast<os_file*>(handle));
    struct stat st {};
    // A handle without a descriptor, or one that fstat rejects, counts as not positioned, so it is
    // read on one thread and any error shows up in an ordinary read.
    return fd >= 0 && fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
}

void tframe_source_init(tframe_source* src, tframe_read_fn read, tframe_vperror_fn vperror,
                        void* handle) noexcept {
    src->default_read = read == nullptr;
    src->read = read != nullptr ? read : tframe_default_pread;
    src->handle = handle;
    src->vperror = vperror;
}

// With len=100 and a first read of 60, the second asks for 40 bytes at p+60 and off+60. If that
// gives 0 the result is 60; if it fails the result is -1 and the 60 bytes are not reported. Errors
// are taken from src even when the bytes come through via.
int64_t tframe_read_block(const tframe_source* src, tframe_read_fn via, void* via_handle, errp* e,
                          void* buf, size_t len, int64_t off) noexcept {
    if (via == nullptr) {
        via = src->read;
        via_handle = src->handle;
    }
    auto* p = static_cast<unsigned char*>(buf);
    size_t got = 0;
    while (got < len) {
        int64_t n = via(via_handle, p + got, len - got, off + static_cast<int64_t>(got));
        if (n < 0) {
            read_error(src, e);
            return -1;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    // A request for zero bytes makes no read and returns 0, so it must not be taken for the end of
    // the data.
    if (got == 0 && len > 0) {
        ERRP_SET(e, VERR_EOF, nullptr);
        return -1;
    }
    return static_cast<int64_t>(got);
}

int tframe_step_begin(bool broken, uint32_t len, uint32_t block_size, uint32_t* room,
                      errp* e) noexcept {
    if (broken) {
        ERRP_SET(e, VERR_TIMEOUT, "an earlier range did not finish");
        return -1;
    }
    // Without room only the broken flag is tested, and len is not checked at all.
    if (room == nullptr) {
        return 0;
    }
    // The sum is made in 64 bits because len + block_size - 1 can wrap in 32. With block_size
    // 4096, len=5000 gives 9095 / 4096 * 4096 = 8192, len=0 gives 0 and is refused, and
    // len=4294967295 gives 4294967296, which is refused as too large. block_size must not be zero.
    const uint64_t rounded = (uint64_t{len} + block_size - 1) / block_size * block_size;
    if (rounded == 0 || rounded > UINT32_MAX) {
        ERRP_SET(e, VERR_PARAM, "len=%u", len);
        return -1;
    }
    *room = static_cast<uint32_t>(rounded);
    return 0;
}

// ---- read-ahead ---------------------------------------------------------------------

int64_t tframe_rcache::pread(void* out, size_t len, int64_t off) noexcept {
    auto* dst = static_cast<unsigned char*>(out);
    size_t done = 0;
    // Bytes read ahead that continue at off are used first, also before a direct read: a
    // stream cannot give them again.
    if (valid > 0 && off == offset + pos) {
        size_t n = std::min<size_t>(len, valid - pos);
        memcpy(dst, buf.get() + pos, n);
        pos += static_cast<uint32_t>(n);
        if (pos == valid) {
            // An empty cache is marked by valid alone, and plan tests the same field before it
            // lets reader threads near the source.
            valid = 0;
        }
        done = n;
        if (done == len) {
            return static_cast<int64_t>(len);
        }
    } else {
        // A read that does not continue at the cached position drops what was read ahead, so bytes
        // skipped over are fetched again if they are wanted later.
        valid = 0;
    }
    int64_t at = off + static_cast<int64_t>(done);
    // With a chunk of 1000 and 200 bytes cached, a request for 1500 copies 200 and reads the other
    // 1300 straight into out. A request for 1100 leaves 900, less than a chunk, so a whole chunk
    // is read and 100 bytes stay cached.
    if (len - done >= chunk) {
        int64_t n = read(handle, dst + done, len - done, at);
        if (n < 0) {
            // Bytes already copied have left the cache, so they are reported as a short read
            // instead of being lost behind the error. A caller that reads on at the later offset
            // asks the source again.
            return done > 0 ? static_cast<int64_t>(done) : -1;
        }
        return static_cast<int64_t>(done) + n;
    }
    int64_t want = chunk;
    if (limit > 0) {
        // With limit=2500 and chunk=1000, a chunk at 2000 is cut to 500 bytes. At 2500 or beyond
        // nothing is left to read, and the cached bytes already delivered, perhaps none, are the
        // result.
        want = std::min<int64_t>(want, std::max<int64_t>(limit - at, 0));
    }
    if (want == 0) {
        return static_cast<int64_t>(done);
    }
    // The old chunk is used up or dropped by this point, so buf may be overwritten, and a failed
    // read leaves the cache empty.
    int64_t n = read(handle, buf.get(), static_cast<size_t>(want), at);
    if (n < 0) {
        return done > 0 ? static_cast<int64_t>(done) : -1;
    }
    size_t use = std::min<size_t>(static_cast<size_t>(n), len - done);
    memcpy(dst + done, buf.get(), use);
    done += use;
    // State is stored only when bytes are left over. offset describes buf[0], not the next unread
    // byte, which lies at offset + pos.
    if (static_cast<size_t>(n) > use) {
        offset = at;
        pos = static_cast<uint32_t>(use);
        valid = static_cast<uint32_t>(n);
    }
    return static_cast<int64_t>(done);
}

int64_t tframe_rcache_read(void* handle, void* buf, size_t len, int64_t off) noexcept {
    return static_cast<tframe_rcache*>(handle)->pread(buf, len, off);
}

// ---- reader threads -------------------------------------------------------------------

bool tframe_readers::start(size_t threads, const char* name, tframe_pread_mt_fn fn,
                           void* handle) noexcept {
    try {
        // These are set before the first thread exists, so loop can use them without taking mu_.
        fn_ = fn;
        handle_ = handle;
        name_ = name;
        // Two units per thread: one being read, one read and waiting to be taken.
        slots_ = std::vector<slot>(2 * threads);
        threads_.reserve(threads);
        for (size_t i = 0; i < threads; i++) {
            threads_.emplace_back(&tframe_readers::loop, this);
        }
    } catch (...) {
        // Threads already started are waiting without a batch; they see the stop flag, leave and
        // are joined here.
        stop();
        return false;
    }
    return true;
}

// The caller must hold mu_. With 4 threads there are 8 slots, so units 0 to 7 may start at once,
// while unit 8, which shares slot 0, waits until unit 0 has been taken.
bool tframe_readers::claimable() const noexcept {
    return active_ && !halted_ && next_ < count_ && next_ < taken_ + slots_.size();
}

void tframe_readers::loop() noexcept {
    // Signals are for the threads that wait for them: a read here is never interrupted.
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE}) {
        sigaddset(&set, sig);
    }
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    os_thread_name_set(name_.c_str());
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        work_cv_.wait(lock, [this] { return stop_ || claimable(); });
        if (stop_) {
            break;
        }
        // Claiming under the lock gives each index to one thread and starts the units in index
        // order, which is what lets take compare i with next_ to see whether a unit was started.
        size_t i = next_++;
        running_++;
        const unit u = units_[i];
        slot& s = slots_[i % slots_.size()];
        lock.unlock();
        // The slot is this thread's until done is set: the caller took unit i - window.
        int64_t n = fn_(handle_, u.dst, u.len, u.off, &s.err);
        lock.lock();
        s.n = n;
        s.done = true;
        running_--;
        if (n != static_cast<int64_t>(u.len)) {
            halted_ = true;  // a failure or the end of the data: read no further
        }
        done_cv_.notify_all();
    }
    lock.unlock();
    os_thread_name_del();
}

void tframe_readers::begin(const unit* units, size_t count) noexcept {
    {
        // The done flags are not reset here; they are clear because end() cleared them, so a batch
        // must be ended before the next begins.
        std::lock_guard<std::mutex> lock(mu_);
        units_ = units;
        count_ = count;
        next_ = 0;
        taken_ = 0;
        halted_ = false;
        active_ = true;
    }
    work_cv_.notify_all();
}

int64_t tframe_readers::take(size_t i, errp* e) noexcept {
    std::unique_lock<std::mutex> lock(mu_);
    slot& s = slots_[i % slots_.size()];
    // A claimed unit delivers its result even after a halt, so take waits for it. If unit 5 falls
    // short while 6 and 7 are running, those two still finish, but take(8) returns at once because
    // unit 8 can no longer start.
    done_cv_.wait(lock, [&] { return s.done || (i >= next_ && (halted_ || !active_)); });
    if (!s.done) {
        return kNotRead;
    }
    int64_t n = s.n;
    if (n < 0 && e != nullptr) {
        errp_copy(e, &s.err);
    }
    // The count and the error have to be copied out first: once taken_ moves on, another thread
    // may claim the unit one window later and write into this same slot.
    s.done = false;
    taken_ = i + 1;
    lock.unlock();
    work_cv_.notify_all();
    return n;
}

void tframe_readers::end() noexcept {
    std::unique_lock<std::mutex> lock(mu_);
    // Clearing active_ stops new claims, and the wait lets running reads finish, so after this no
    // thread writes into the range's memory or a slot. Results nobody took are dropped.
    active_ = false;
    done_cv_.wait(lock, [this] { return running_ == 0; });
    for (slot& s : slots_) {
        s.done = false;
    }
    units_ = nullptr;
    count_ = 0;
}

void tframe_readers::stop() noexcept {
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Set under mu_, so a thread between testing its condition and going to sleep cannot miss
        // the wake-up. A second stop, such as the destructor's, finds threads_ empty and does
        // nothing more.
        stop_ = true;
    }
    work_cv_.notify_all();
    for (std::thread& t : threads_) {
        if (t.joinable()) {
            t.join();
        }
    }
    threads_.clear();
}

// ---- ranges -------------------------------------------------------------------------

int64_t tframe_range_reader::replay_read(void* h, void* buf, size_t len, int64_t off) noexcept {
    auto* r = static_cast<replay*>(h);
    // The stored result answers one read with exactly this offset and length, then is disarmed. A
    // repeat of the same read reaches the real source.
    if (r->armed && off == r->off && len == r->len) {
        r->armed = false;
        if (r->n < 0) {
            r->failed = true;
            return -1;
        }
        // Without a cache the block's place is the very memory the reader thread filled, so the
        // bytes are already there, and memcpy must not be given overlapping regions.
        if (r->n > 0 && buf != r->data) {
            memcpy(buf, r->data, static_cast<size_t>(r->n));
        }
        return r->n;
    }
    r->failed = false;
    return r->inner.read(r->inner.handle, buf, len, off);
}

int tframe_range_reader::replay_vperror(void* h, errp* e) noexcept {
    auto* r = static_cast<replay*>(h);
    if (r->failed) {
        r->failed = false;
        // The failure happened on a reader thread, whose errno is not visible here, so its saved
        // record is passed on. Other failures came from a read on this thread and are reported by
        // the inner source.
        errp_copy(e, &r->err);
    } else {
        read_error(&r->inner, e);
    }
    return e->code;
}

bool tframe_range_reader::init(const config& cfg) noexcept {
    cfg_ = cfg;
    // The default read of an os_file allows reads from several threads on a regular file
    // or block device; a read function of the caller's only when it gives one.
    if (cfg_.pread_mt == nullptr && cfg_.read == nullptr &&
        tframe_os_file_positioned(cfg_.handle)) {
        cfg_.pread_mt = tframe_default_pread_mt;
    }
    if (cfg_.threads == 0) {
        cfg_.threads = kDefaultReaders;
    }
    tframe_source_init(&replay_.inner, cfg.read, cfg.vperror, cfg.handle);
    via_.read = replay_read;
    via_.handle = &replay_;
    via_.vperror = replay_vperror;
    // Must be false even over an os_file, since otherwise read_error would look at errno and never
    // ask replay_vperror for a stored failure.
    via_.default_read = false;
    cached_ = cfg.chunk != 0;
    if (cached_) {
        cache_.chunk = cfg.chunk;
        cache_.limit = cfg.limit;
        // The cache reads through the replay layer as well, so a stored result is found whether
        // the next source read fills a chunk or goes directly to a block.
        cache_.handle = &replay_;
        cache_.read = replay_read;
        cache_.buf.reset(new (std::nothrow) unsigned char[cfg.chunk]);
        if (!cache_.buf) {
            return false;
        }
    }
    return true;
}

// The reads the caller's thread would make for the range, as long as each delivers all
// it asks for: units_, those the reader threads may make (inside the range, the area and
// the limit). True when there are enough of them to be worth the threads.
bool tframe_range_reader::plan(uint64_t offset, uint64_t end, const tframe_blocks& b) noexcept {
    units_.clear();
    // Bytes left in the cache from the previous range would have to be used before any source
    // read, so such a range stays on the caller's thread.
    if (cfg_.pread_mt == nullptr || cfg_.threads < 2 || b.area == nullptr || readers_failed_ ||
        (cached_ && cache_.valid != 0)) {
        return false;
    }
    const uint64_t bs = cfg_.block_size;
    const uint64_t limit = cached_ && cfg_.limit > 0 ? static_cast<uint64_t>(cfg_.limit) : 0;
    auto add = [&](uint64_t at, uint64_t len) {
        if (at + len > end || at + len - offset > b.area_len || (limit > 0 && at + len > limit)) {
            return false;
        }
        units_.push_back(
            {static_cast<int64_t>(at), static_cast<uint32_t>(len), b.area + (at - offset)});
        return true;
    };
    try {
        uint64_t pos = offset;
        uint64_t read_to = offset;  // the end of what the planned reads cover
        bool more = true;
        while (more && pos < end) {
            uint64_t want = std::min(bs, end - pos);
            // This follows the choices of tframe_rcache::pread and must change along with it. With
            // blocks of 1000, a chunk of 4000, no limit and a range of 0 to 10000, it plans reads
            // at 0 and 4000; one at 8000 would pass the end, so the last two blocks are left to
            // the caller's thread. A limit of 10000 cuts that third read to 2000 bytes, and it is
            // planned too.
            if (cached_ && want < cfg_.chunk) {
                while (more && read_to < pos + want) {
                    uint64_t w = cfg_.chunk;
                    if (limit > 0) {
                        w = read_to < limit ? std::min(w, limit - read_to) : 0;
                    }
                    more = w > 0 && add(read_to, w);
                    read_to += more ? w : 0;
                }
            } else {
                // A direct read: after read-ahead bytes not yet used it is not modelled.
                more = read_to == pos && add(pos, want);
                read_to += more ? want : 0;
            }
            pos += want;
        }
        if (units_.size() < 2) {
            return false;
        }
        // More readers than this only crowd the threads that use the data.
        const size_t threads = std::min<size_t>(cfg_.threads, kMaxReaders);
        if (!readers_.started() &&
            !readers_.start(threads, cfg_.thread_name, cfg_.pread_mt, cfg_.handle)) {
            // Remembered for good, so later ranges do not try to start threads again.
            readers_failed_ = true;  // one thread reads on
            PAL_ERR("%s threads could not be started: reading on one thread\n", cfg_.thread_name);
            return false;
        }
    } catch (...) {
        return false;
    }
    return true;
}

int tframe_range_reader::read(uint64_t offset, uint32_t len, const tframe_blocks& b, errp* e,
                              uint64_t* got) noexcept {
    const uint64_t bs = cfg_.block_size;
    const uint64_t end = offset + len;
    uint64_t pos = offset;
    uint32_t k = 0;
    unsigned char* data = nullptr;  // block k's place once asked for
    int rc = 0;
    bool finished = false;
    replay_.armed = false;
    replay_.failed = false;
    if (plan(offset, end, b)) {
        readers_.begin(units_.data(), units_.size());
        size_t u = 0;
        uint64_t covered = offset;  // bytes [offset, covered) read in full
        int64_t last = 0;           // the result of unit u when it was taken and fell short
        bool short_unit = false;
        while (pos < end) {
            data = b.place(k);
            if (data == nullptr) {
                rc = -1;
                finished = true;
                break;
            }
            PAL_CHECK_FATAL(data == b.area + (pos - offset), "block place in the area");
            uint64_t want = std::min(bs, end - pos);
            // One unit may cover several blocks. With blocks of 1000 and chunks of 4000, block 0
            // takes unit 0 and blocks 1 to 3 are handed on without waiting.
            while (covered < pos + want && u < units_.size()) {
                last = readers_.take(u, &replay_.err);
                if (last != static_cast<int64_t>(units_[u].len)) {
                    short_unit = true;
                    break;
                }
                covered += units_[u].len;
                u++;
            }
            // data still holds block k's place, so the loop further down does not ask place for
            // the same block twice.
            if (covered < pos + want) {
                break;  // the caller's thread goes on from block k
            }
            b.hand(k, data, static_cast<uint32_t>(want));
            data = nullptr;
            pos += want;
            k++;
            if (want < bs) {
                finished = true;
                break;
            }
        }
        finished = finished || pos >= end;
        // Reader threads may still be writing into the area, so the batch has to end before its
        // bytes are copied or the caller's thread reads into it.
        readers_.end();
        if (!finished) {
            // The state the caller's thread would be in at block k: the read-ahead holding
            // the rest of the last chunk read, and unit u's result waiting as its next read.
            if (covered > pos && cached_) {
                const tframe_readers::unit& c = units_[u - 1];
                PAL_CHECK_FATAL(static_cast<uint64_t>(c.off) <= pos, "chunk holds the block");
                // With blocks of 3000, chunks of 4000 and a short second unit, pos is 3000 and
                // covered 4000. The cache then describes the chunk at 0 with pos=3000 and
                // valid=4000, and only its last 1000 bytes are copied, as the earlier ones have
                // been handed on.
                cache_.offset = c.off;
                cache_.pos = static_cast<uint32_t>(pos - static_cast<uint64_t>(c.off));
                cache_.valid = c.len;
                memcpy(cache_.buf.get() + cache_.pos, b.area + (pos - offset), covered - pos);
            }
            // If the unit at 4000 gave 1500 of 4000 bytes, the next source read asks for the same
            // 4000 at 4000 and receives those 1500 without touching the source.
            if (short_unit && last != tframe_readers::kNotRead) {
                replay_.armed = true;
                replay_.off = units_[u].off;
                replay_.len = units_[u].len;
                replay_.n = last;
                replay_.data = units_[u].dst;
            }
        }
    }
    for (; !finished && pos < end; k++) {
        if (data == nullptr && (data = b.place(k)) == nullptr) {
            rc = -1;
            break;
        }
        size_t want = static_cast<size_t>(std::min(bs, end - pos));
        int64_t n = tframe_read_block(&via_, cached_ ? tframe_rcache_read : nullptr,
                                      cached_ ? &cache_ : nullptr, e, data, want,
                                      static_cast<int64_t>(pos));
        // Blocks handed on earlier still count in *got. With blocks of 1000, a source of 5000
        // bytes read for 8000 ends here with VERR_EOF and *got=5000, while one of 4500 ends with a
        // short block, 0 and *got=4500.
        if (n < 0) {
            rc = -1;
            break;
        }
        b.hand(k, data, static_cast<uint32_t>(n));
        data = nullptr;
        pos += static_cast<uint64_t>(n);
        if (static_cast<uint64_t>(n) < bs) {
            break;
        }
    }
    replay_.armed = false;
    *got = pos - offset;
    return rc;
}
