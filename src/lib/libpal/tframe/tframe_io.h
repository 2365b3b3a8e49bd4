// Reading a source for the hashing and counting contexts: the caller's read and error
// functions, the default pair over an os_file, a read that fills a whole block, the
// read-ahead cache, and the reading of one range block by block (tframe_range_reader).
//
// A range is read in the order of its blocks on the caller's thread, or, when the source
// allows positioned reads from several threads (a plain file or block device, or a read
// function the caller gives for that), by reader threads that read ahead into the
// range's area while the caller hands the finished blocks on in order. The reader threads
// make exactly the reads the caller's thread would make (same offsets and lengths, never
// past the range nor past the size limit); at the first read that does not deliver all
// it asked for (a failure, a short read, the end of the data) the others stop, and the
// caller's thread goes on from there as if it had made every read itself. Digests, counts,
// the end of the data and the errors are therefore the same whichever way a range is read.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libpal/comm/errp.h"

// Reads up to len bytes at off: the bytes read (0 at the end), or a negative value.
using tframe_read_fn = int64_t (*)(void* handle, void* buf, size_t len, int64_t off);
// Fills the error record after a failed read of the caller's read function.
using tframe_vperror_fn = int (*)(void* handle, errp* e);
// A positioned read that several threads may make at once on one handle: the bytes read
// (0 at the end), or -1 with e (the calling thread's own record) filled.
using tframe_pread_mt_fn = int64_t (*)(void* handle, void* buf, size_t len, int64_t off, errp* e);

// The default read function: handle is an os_file, read with os_file_pread.
int64_t tframe_default_pread(void* handle, void* buf, size_t len, int64_t off) noexcept;
// The same for several threads; a failure fills e as tframe_read_block does for the
// default read function.
int64_t tframe_default_pread_mt(void* handle, void* buf, size_t len, int64_t off, errp* e) noexcept;
// True when handle (an os_file) is a regular file or a block device, which several
// threads may read at their own offsets; false for streams and devices without positions.
bool tframe_os_file_positioned(void* handle) noexcept;

// A source: its read function (the default when the caller gave none), the handle, and
// how a failed read is reported.
struct tframe_source {
    tframe_read_fn read;
    void* handle;
    tframe_vperror_fn vperror;
    bool default_read;
};
void tframe_source_init(tframe_source* src, tframe_read_fn read, tframe_vperror_fn vperror,
                        void* handle) noexcept;

// Reads len bytes at off from src, through via(via_handle, ...) when via is given (a
// read-ahead cache over src), until len bytes are there or a read gives 0: a pipe or a
// network source may deliver a block in pieces, and a piece is not the end. The bytes
// read; -1 when a read failed (e filled with the operating system's error for the
// default read function, else by the caller's error function, which must be set) or
// when the first read gave 0 bytes (e: VERR_EOF, "Reached the end of the file.").
int64_t tframe_read_block(const tframe_source* src, tframe_read_fn via, void* via_handle, errp* e,
                          void* buf, size_t len, int64_t off) noexcept;

// The start of a step of a hashing or counting context over len bytes read in blocks of
// block_size: -1 with e filled (VERR_TIMEOUT) when an earlier range did not finish, its
// blocks perhaps still in flight (broken); else 0, and with room given, *room is the range
// rounded up to whole blocks, the room a first range sets up (-1 with e filled, VERR_PARAM,
// when that is 0 or does not fit 32 bits).
int tframe_step_begin(bool broken, uint32_t len, uint32_t block_size, uint32_t* room,
                      errp* e) noexcept;

// Read-ahead: reads the source in chunks so that small blocks do not each cost a read.
// A read is served first from the cached chunk when that continues at its offset (a
// stream cannot deliver those bytes again); the rest, when it is a chunk or more, goes
// straight to the source, else into a new chunk (never read at or past limit).
struct tframe_rcache {
    uint32_t chunk = 0;
    std::unique_ptr<unsigned char[]> buf;
    uint32_t pos = 0;    // next unread byte in buf
    uint32_t valid = 0;  // bytes of buf that hold data (0: empty)
    int64_t limit = 0;   // no read at or past it (0: none)
    int64_t offset = 0;  // source offset of buf[0]
    void* handle = nullptr;
    tframe_read_fn read = nullptr;

    // Bytes delivered (as the read function), -1 on a failed read.
    int64_t pread(void* out, size_t len, int64_t off) noexcept;
};
// tframe_read_fn over a tframe_rcache.
int64_t tframe_rcache_read(void* handle, void* buf, size_t len, int64_t off) noexcept;

// Reader threads: read a batch of units (one read each, straight into its place) in
// order, at most a window of units ahead of the one the caller takes. A unit that does
// not deliver its whole length halts the batch: no later unit is started.
class tframe_readers {
public:
    struct unit {
        int64_t off;
        uint32_t len;
        unsigned char* dst;
    };
    // take(): the unit was never read (the batch was halted before it).
    static constexpr int64_t kNotRead = -2;

    tframe_readers() = default;
    tframe_readers(const tframe_readers&) = delete;
    tframe_readers& operator=(const tframe_readers&) = delete;
    ~tframe_readers() {
        stop();
    }

    // Starts threads readers named name: false when a thread cannot be started or memory
    // runs out (the ones started are stopped again).
    bool start(size_t threads, const char* name, tframe_pread_mt_fn fn, void* handle) noexcept;
    bool started() const noexcept {
        return !threads_.empty();
    }
    // Begins a batch of count units (kept by the caller until end()).
    void begin(const unit* units, size_t count) noexcept;
    // Waits for unit i (taken in order, each once): the bytes read, -1 with e filled, or
    // kNotRead.
    int64_t take(size_t i, errp* e) noexcept;
    // Ends the batch: no unit starts after it, and it returns once no read is running.
    void end() noexcept;
    // Ends the threads by a flag (a running read finishes first) and joins them.
    void stop() noexcept;

private:
    struct slot {
        bool done = false;
        int64_t n = 0;
        errp err{};
    };
    void loop() noexcept;
    bool claimable() const noexcept;

    tframe_pread_mt_fn fn_ = nullptr;
    void* handle_ = nullptr;
    std::string name_;
    std::vector<std::thread> threads_;
    std::vector<slot> slots_;  // the window, by unit index modulo its size
    std::mutex mu_;
    std::condition_variable work_cv_;
    std::condition_variable done_cv_;
    const unit* units_ = nullptr;
    size_t count_ = 0;
    size_t next_ = 0;   // next unit to start
    size_t taken_ = 0;  // units the caller has taken
    size_t running_ = 0;
    bool active_ = false;
    bool halted_ = false;
    bool stop_ = false;
};

// Where the blocks of one range go: block k's place (null when there is none, the
// caller having reported why), and the hand-off of block k with its byte count. Reader
// threads need the places to lie in one area, block k at area + k * block size, of
// area_len bytes; without an area the range is read on the caller's thread.
struct tframe_blocks {
    unsigned char* area;
    size_t area_len;
    std::function<unsigned char*(uint32_t k)> place;
    std::function<void(uint32_t k, const unsigned char* data, uint32_t n)> hand;
};

// Reads ranges of one source block by block; one thread calls it.
class tframe_range_reader {
public:
    struct config {
        tframe_read_fn read;  // the source as tframe_source_init takes it
        tframe_vperror_fn vperror;
        void* handle;
        tframe_pread_mt_fn pread_mt;  // several threads' reads of handle; null: the default
                                      // one when read is null and handle a positioned file
        uint32_t threads;             // reader threads (1: none; 0: the default, 4)
        const char* thread_name;
        uint32_t block_size;
        uint32_t chunk;  // read-ahead chunk; 0: no read-ahead, every block read directly
        int64_t limit;   // read-ahead never reads at or past it; 0: none
    };

    tframe_range_reader() = default;
    tframe_range_reader(const tframe_range_reader&) = delete;
    tframe_range_reader& operator=(const tframe_range_reader&) = delete;

    // False when memory runs out. The reader threads start with the first range they read.
    bool init(const config& cfg) noexcept;
    // Reads [offset, offset + len) into the places of b and hands each block on, in
    // order: 0, or -1 (e filled, unless the place of a block was missing). A block shorter
    // than the block size ends the range. *got: the bytes handed on.
    int read(uint64_t offset, uint32_t len, const tframe_blocks& b, errp* e,
             uint64_t* got) noexcept;
    // Ends the reader threads.
    void stop() noexcept {
        readers_.stop();
    }

private:
    // A source whose next read at (off, len) is answered with a result a reader thread
    // got before: the caller's thread goes on as if it had made that read itself.
    struct replay {
        tframe_source inner{};
        bool armed = false;
        int64_t off = 0;
        size_t len = 0;
        int64_t n = 0;
        const unsigned char* data = nullptr;
        bool failed = false;  // the last read answered was a failure, recorded in err
        errp err{};
    };
    static int64_t replay_read(void* h, void* buf, size_t len, int64_t off) noexcept;
    static int replay_vperror(void* h, errp* e) noexcept;

    bool plan(uint64_t offset, uint64_t end, const tframe_blocks& b) noexcept;

    config cfg_{};
    replay replay_;
    tframe_source via_{};  // reads and errors through replay_
    tframe_rcache cache_;
    bool cached_ = false;
    tframe_readers readers_;
    bool readers_failed_ = false;
    std::vector<tframe_readers::unit> units_;
};
