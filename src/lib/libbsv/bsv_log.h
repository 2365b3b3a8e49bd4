// Log records: every message a log call accepts becomes one type-2 record (big-endian
// fixed fields, then six NUL-terminated texts), which goes to up to three consumers:
//
// - the network sender, for calls with LOG2_F_NET or LOG2_F_NET_ONLY: the record is
//   wrapped in a source-header frame (type 6) and handed to the sender (bsv_net.h);
// - the record callback (the pcap log file), every record;
// - the readers of the record channel "log" (bsv_channel.h).
//
// With none of them set the record step is one relaxed atomic load: nothing is built.
// The sender and the callback are process-wide, one of each; they are called under one
// mutex of this module, so that uninstalling one waits for a call in progress.
//
// Record type 2 ("sec-u64,usec-u32,pid-u32,tid-u32,level-u8,tag|tid_name|file|line|func|msg-str"):
//   0 sec, 8 usec, 12 pid, 16 tid, 20 level, 21.. tag, thread name, source file, line as
//   decimal text, function, message. At most BSV_LOG_RECORD_MAX bytes.
#pragma once

#include <cstdint>

inline constexpr int BSV_LOG_RECORD_MAX = 1470;
inline constexpr int BSV_LOG_TEXT_ROOM = 1449;  // BSV_LOG_RECORD_MAX - 21
inline constexpr int BSV_LOG_CPU_TEXT_OFFSET = 24;
// Room for the host name and the record after the 34 bytes of the source header, so that
// the frame with its CRC byte stays within BSV_FRAME_MAX (8 + 34 + 1429 + 1 = 1472).
inline constexpr int BSV_SOURCE_DATA_ROOM = 1429;
// Source file names built on the original build host carry this prefix; it is dropped.
inline constexpr char BSV_BUILD_PREFIX[] = "d:\\work\\vzs\\";

// Sender and record callback: (flags of the log call, frame or record, length, state).
using bsv_out_fn = void (*)(int flags, const uint8_t* data, int len, void* state);

// Builds one type-2 record into buf (BSV_LOG_RECORD_MAX bytes) with the current time,
// process id and thread id; a null text is recorded empty. The record's length.
int bsv_log_record_build(uint8_t* buf, int level, const char* tag, const char* file, int line,
                         const char* func, const char* msg) noexcept;
// The type-3 form (little-endian, cpu_num 1, irql 2, texts from offset 24).
int bsv_log_record_build3(uint8_t* buf, int level, const char* tag, const char* file, int line,
                          const char* func, const char* msg) noexcept;
// Wraps a type-2 record into a type-6 frame (buf: BSV_FRAME_MAX bytes) with this process's
// source header. The frame length, or -1 (bsv_frame_end refused it).
int bsv_frame_source(uint8_t* buf, const uint8_t* rec, int len) noexcept;

// The record step of the log call: nothing for the tags "bsv" and "net", nothing when no
// consumer is set.
void bsv_log_emit(int flags, const char* tag, const char* file, int line, const char* func,
                  const char* msg) noexcept;

// Install (null removes) the sender and the record callback.
void bsv_set_sender(bsv_out_fn fn, void* state) noexcept;
void bsv_set_record_cb(bsv_out_fn fn, void* user) noexcept;
// Remove them only while they are still (fn, state): an older owner never removes a newer.
void bsv_clear_sender(bsv_out_fn fn, void* state) noexcept;
void bsv_clear_record_cb(bsv_out_fn fn, void* user) noexcept;

// The count of consumers (sender, callback, channel readers) that the record step checks.
// For the channel module.
void bsv_consumers_add(int delta) noexcept;
int bsv_consumers() noexcept;

int bsv_log_nop() noexcept;  // 0
