// Wall-clock times as the fixed texts of log lines, file names and reports, two of those
// texts parsed back into seconds, and the dates the rule expressions compare against.
//
// The formatters write into the caller's (out, size) with the strict bounded formatter:
// nothing is written past size, and a text that does not fit leaves out empty. The
// *_static forms return a per-thread text that the next call on the same thread
// overwrites.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "libpal/env/os_clock.h"

// Text forms: Y year (4 digits), M month 1-12, D day, h m s (2 digits each).
enum os_time_type : int {
    OS_TIME_YMDHMS = 0,      // "YYYY-MM-DD hh:mm:ss"
    OS_TIME_YMDHMS_MS = 1,   // ... ".mmm" milliseconds
    OS_TIME_YMDHMS_US = 2,   // ... ".uuuuuu" microseconds
    OS_TIME_YMDHMS_NS = 3,   // ... ".nnnnnnnnn" nanoseconds
    OS_TIME_HMS = 4,         // "hh:mm:ss"
    OS_TIME_HMS_MS = 5,      // "hh:mm:ss.mmm"
    OS_TIME_COMPACT = 6,     // "YYYYMMDDhhmmss"
    OS_TIME_COMPACT_MS = 7,  // ... "mmm"
    OS_TIME_COMPACT_US = 8,  // ... "uuuuuu"
};

// Calendar record of os_systime.
struct os_sys_time {
    uint16_t year;     // e.g. 2024
    uint16_t month;    // 1-12
    uint16_t weekday;  // 0-6, 0 = Sunday
    uint16_t day;      // 1-31
    uint16_t hour;
    uint16_t minute;
    uint16_t second;
    uint16_t millis;
};

// Formats a broken-down time with nanoseconds nsec as type into out; returns out. An
// unknown type logs "invalid type=%d" and leaves out as it was.
char* os_get_time_type2(const struct tm* tm, uint32_t nsec, int type, char* out,
                        size_t size) noexcept;
// A time value in local time / UTC; out is empty when the conversion fails.
char* os_time_fmt(const os_timespec* t, int type, char* out, size_t size) noexcept;
char* os_time_fmt_utc(const os_timespec* t, int type, char* out, size_t size) noexcept;
// The current time in local time.
char* os_time_now_fmt(int type, char* out, size_t size) noexcept;
const char* os_time_fmt_static(const os_timespec* t, int type) noexcept;
const char* os_time_now_fmt_static(int type) noexcept;
// Type 0 text of local time sec; "0000-00-00 00:00:00" when it cannot be converted.
char* os_time_sec_fmt(int64_t sec, char* out, size_t size) noexcept;
const char* os_time_sec_fmt_static(int64_t sec) noexcept;

// Seconds of a text in form 0 ("Y-M-D h:m:s", missing fields 0) or 6 (14 digits), read as
// local time / UTC; 0 when the form is unknown.
int64_t os_time_parse_local(const char* text, int form) noexcept;
int64_t os_time_parse_utc(const char* text, int form) noexcept;
int64_t os_time_parse_default(const char* text) noexcept;  // local, form 0

// "today", "last_week" (7 days ago), "last_mon" (30 days), "last_year" (365 days) as the
// local date "YYYY-MM-DD"; another keyword leaves out untouched. Returns out.
char* os_time_keyword_date(const char* keyword, char* out, size_t size) noexcept;
// Seconds since start_us (os_time_us, monotonic) as "%d.%06u"; returns out.
char* os_time_elapsed_fmt(int64_t start_us, char* out, size_t size) noexcept;

// Broken-down local time of sec in a per-thread record, or NULL.
struct tm* os_localtime(int64_t sec) noexcept;
// Seconds of a broken-down time read as local time / UTC (the record is normalised).
int64_t os_mktime(struct tm* tm) noexcept;
int64_t os_timegm(struct tm* tm) noexcept;
// Today's local date packed as (years since 1900) << 16 | (month 0-11) << 8 | day.
uint32_t os_date_packed() noexcept;
// Fills out with the current local time; returns the weekday.
int os_systime(os_sys_time* out) noexcept;
