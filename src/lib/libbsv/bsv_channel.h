// Record channels and their readers: in-process consumers of typed records. A channel
// names a record type; each reader of it has a ring of length-prefixed blocks (rbuf), an
// optional rule filter (the rule language of libpal/qexpr: a reader keeps the records
// its rules keep) and an active flag. The table holds BSV_CHANNEL_MAX channels under one
// mutex; writing into the rings happens under it too. A full ring drops its oldest block
// and counts the drop (bsv_reader_stat_text).
//
// The channel "log" carries the log records of bsv_log.h (type 2, big-endian, records up
// to 1472 bytes, 8 reader slots). A log reader turns records back into text lines.
//
// Readers read their rings from their own threads (one reader thread per ring).
// bsv_drop_all() empties the table; readers their users still hold are detached, not
// freed, so that a later bsv_close() of them stays safe.
#pragma once

#include <cstdint>

#include "libpal/memory/rbuf.h"

inline constexpr int BSV_CHANNEL_MAX = 8;
inline constexpr int BSV_ERR_SIZE = 4096;
inline constexpr uint64_t BSV_RBUF_DEFAULT = 1024 * 1024;
inline constexpr int BSV_LOG_READ_BUF = 4096;

struct bsv_value;
struct bsv_reader;
struct qexpr;

struct bsv_channel {
    const char* name;      //
    const char* schema;    // schema text of the records
    int type;              // record type
    int big_endian;        // 1 big-endian records
    int max_record;        // largest record, bytes
    int slots;             // reader slots
    int count;             // readers attached
    bsv_reader** readers;  // slots entries, null when free; made by bsv_reg
    bsv_value* layout;     // for the filters; made by bsv_reg
};

struct bsv_reader {
    rbuf* ring;
    qexpr* filter;         // or null
    int active;            // 1 after opening, 0 paused (read and written under the table's mutex)
    bsv_channel* channel;  // null once detached
};

struct bsv_reader_info_rec {
    char name[512];
    int type;
    int big_endian;
    int max_record;
};

// A log reader: a reader of "log", the layout of its records and a read buffer.
struct bsv_log_reader {
    bsv_reader* reader;
    bsv_value* layout;
    uint8_t buf[BSV_LOG_READ_BUF];
    rbuf_cursor cur;  // over buf
};

int bsv_reg(bsv_channel* ch) noexcept;  // 0 added or already there, -1 full or no memory
int bsv_reg_log() noexcept;             // the channel "log"; 0 or -1
int bsv_reg_log_type() noexcept;        // bsv_reg_log, then the log record type (2), or -1

// "name[?bsv_rbuf_size=<size>]": a new active reader, or null with "name does not exist",
// "memory allocation failed" or "no free reader slot" in err (BSV_ERR_SIZE bytes).
bsv_reader* bsv_open(const char* name, char* err) noexcept;
void bsv_close(bsv_reader* r) noexcept;
int bsv_reader_info(bsv_reader* r, bsv_reader_info_rec* out) noexcept;  // 0, -1 detached
// Adds the rules of a file to the reader's filter (made when it has none): the rule
// set's result, or -1.
int bsv_reader_set_filter(bsv_reader* r, const char* rules_file) noexcept;
int bsv_reader_pause(bsv_reader* r) noexcept;   // 0
int bsv_reader_resume(bsv_reader* r) noexcept;  // 0
// Whole blocks with their length prefixes (host order, 2 bytes), no waiting. Bytes copied.
int bsv_reader_read(bsv_reader* r, void* buf, int size) noexcept;
int bsv_reader_is_open(bsv_reader* r) noexcept;  // 0 attached to a channel, else -1
// "write_byte=..\nread_byte=..\ndrop_byte=..\nwrite_count=..\nread_count=..\ndrop_count=..\n"
// as a new text (os_free), null when out of memory.
char* bsv_reader_stat_text(bsv_reader* r) noexcept;

// Writes a record to every active reader of the channel whose filter keeps it.
void bsv_channel_write(bsv_channel* ch, const uint8_t* rec, int len) noexcept;
bsv_channel* bsv_log_channel() noexcept;

bsv_log_reader* bsv_open_log() noexcept;
// The next record: its length and *out at its bytes (valid until the next read); 0 when
// none waits; -1 for a null handle.
int bsv_read_raw_log(bsv_log_reader* h, const uint8_t** out) noexcept;
// The next record as "yyyy-mm-dd hh:mm:ss.mmm LEVEL pid --- [thread] tag func(): msg"
// into text (size bytes); its length (0 when none waits), *level its level.
int bsv_read_log(bsv_log_reader* h, int* level, char* text, int size) noexcept;
void bsv_log_free(bsv_log_reader* h) noexcept;

void bsv_drop_all() noexcept;
