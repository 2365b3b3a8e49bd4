// Time texts: the nine formats, conversions to and from broken-down time, the parsers of
// forms 0 and 6, the date keywords and the elapsed-time text.
#include "libpal/env/os_time_fmt.h"

#include <cstdio>
#include <cstring>

#include "libpal/comm/pal_log.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_token.h"

namespace {

// Fields of a broken-down time widened to 64 bits, so that the year of an extreme record
// cannot overflow when 1900 is added.
struct fields {
    // Month is kept as 1-12 and the year in full, so both print without further arithmetic; long
    // long also matches the %lld conversions of the format strings.
    long long year, mon, day, hour, min, sec;
};

// Turns the offsets of struct tm into calendar numbers: tm_year 124 and tm_mon 0 become 2024 and
// 1. The cast comes before the addition, so the sum is made in 64 bits.
fields fields_of(const struct tm* tm) noexcept {
    return {static_cast<long long>(tm->tm_year) + 1900,
            static_cast<long long>(tm->tm_mon) + 1,
            tm->tm_mday,
            tm->tm_hour,
            tm->tm_min,
            tm->tm_sec};
}

// Fills the caller's record. localtime_r fails when the year does not fit tm_year; out must not be
// read after false.
bool to_local(int64_t sec, struct tm* out) noexcept {
    const auto t = static_cast<time_t>(sec);
    return localtime_r(&t, out) != nullptr;
}

// Has the same signature as to_local, so that fmt_with can take either as its converter.
bool to_utc(int64_t sec, struct tm* out) noexcept {
    const auto t = static_cast<time_t>(sec);
    return gmtime_r(&t, out) != nullptr;
}

// Common path of the local and UTC formatters: convert picks the zone, os_get_time_type2 writes
// the text.
char* fmt_with(bool (*convert)(int64_t, struct tm*), const os_timespec* t, int type, char* out,
               size_t size) noexcept {
    if (!PAL_CHECK(out != nullptr && size > 0, "out && size"))
        return out;
    // Emptied first because three cases write nothing afterwards: a null t, a failed conversion
    // and an unknown type. The caller then reads an empty string, not old buffer contents.
    out[0] = '\0';
    struct tm tm;
    if (t != nullptr && convert(t->sec, &tm))
        os_get_time_type2(&tm, static_cast<uint32_t>(t->nsec), type, out, size);
    return out;
}

// Keywords of os_time_keyword_date and the periods they go back.
struct keyword_row {
    const char* word;
    int64_t seconds;
};
// The periods are fixed numbers of seconds, not calendar steps: "last_mon" asked on 31 March gives
// 1 March.
constexpr keyword_row kKeywords[] = {
    {"today", 0},             // this day
    {"last_week", 604800},    // 7 days ago
    {"last_mon", 2592000},    // 30 days ago
    {"last_year", 31536000},  // 365 days ago
};

// Fills f by the rules of the form, then builds one struct tm for either converter. The 0 returned
// for null text or an unknown form is also the value of the epoch itself.
int64_t parse_with(int64_t (*convert)(struct tm*), const char* text, int form) noexcept {
    if (!PAL_CHECK(text != nullptr, "text"))
        return 0;
    int f[6] = {0, 0, 0, 0, 0, 0};  // year, month, day, hour, minute, second
    if (form == 0) {
        // sscanf stops at the first field that does not match and the rest keep their 0, so
        // "2024-05-06" reads as midnight. A missing month or day is 0 too, which the converter
        // normalises backwards: "2024" becomes 30 November 2023.
        sscanf(text, "%d-%d-%d %d:%d:%d", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5]);
    } else if (form == 6) {
        // Fixed positions: 0-3 year, 4-5 month, 6-7 day, 8-9 hour, 10-11 min, 12-13 sec.
        static constexpr size_t kAt[6] = {0, 4, 6, 8, 10, 12};
        static constexpr size_t kLen[6] = {4, 2, 2, 2, 2, 2};
        // Without separators a plain %d would swallow all the digits as one number, so each field
        // is cut out first: "20240506070809" is split into 2024, 05, 06, 07, 08 and 09. The
        // longest piece has four characters and fits part with its terminator.
        for (int i = 0; i < 6; i++) {
            char part[8];
            f[i] = str_atoi(str_substr_buf(text, kAt[i], kLen[i], part, sizeof part));
        }
    } else {
        return 0;
    }
    struct tm tm;
    // Clears the members not set below, which would otherwise be indeterminate.
    memset(&tm, 0, sizeof tm);
    // Undoes the offsets that fields_of adds: years count from 1900 and months from 0.
    tm.tm_year = f[0] - 1900;
    tm.tm_mon = f[1] - 1;
    tm.tm_mday = f[2];
    tm.tm_hour = f[3];
    tm.tm_min = f[4];
    tm.tm_sec = f[5];
    // The 0 left by memset would declare standard time and move summer times by an hour in zones
    // with daylight saving.
    tm.tm_isdst = -1;  // the platform decides
    return convert(&tm);
}

}  // namespace

// Every formatter of struct tm texts by type ends here; the zone was settled when tm was filled.
// The widths in the formats are minimums, so a year past 9999 makes the text longer.
char* os_get_time_type2(const struct tm* tm, uint32_t nsec, int type, char* out,
                        size_t size) noexcept {
    if (!PAL_CHECK(tm != nullptr && out != nullptr && size > 0, "tm && out && size"))
        return out;
    const fields f = fields_of(tm);
    // Division cuts off and does not round: 999999999 ns gives 999 ms and 999999 us, so a fraction
    // never carries into the seconds.
    const unsigned ms = nsec / 1000000, us = nsec / 1000;
    switch (type) {
        case OS_TIME_YMDHMS:
            str_sprintf_s(out, size, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld", f.year, f.mon,
                          f.day, f.hour, f.min, f.sec);
            break;
        case OS_TIME_YMDHMS_MS:
            str_sprintf_s(out, size, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld.%03u", f.year,
                          f.mon, f.day, f.hour, f.min, f.sec, ms);
            break;
        case OS_TIME_YMDHMS_US:
            str_sprintf_s(out, size, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld.%06u", f.year,
                          f.mon, f.day, f.hour, f.min, f.sec, us);
            break;
        case OS_TIME_YMDHMS_NS:
            str_sprintf_s(out, size, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld.%09u", f.year,
                          f.mon, f.day, f.hour, f.min, f.sec, nsec);
            break;
        case OS_TIME_HMS:
            str_sprintf_s(out, size, "%02lld:%02lld:%02lld", f.hour, f.min, f.sec);
            break;
        case OS_TIME_HMS_MS:
            str_sprintf_s(out, size, "%02lld:%02lld:%02lld.%03u", f.hour, f.min, f.sec, ms);
            break;
        case OS_TIME_COMPACT:
            // This is the layout that parse form 6 reads back. Zero-padded fields from year down
            // to second make texts with four-digit years sort in time order.
            str_sprintf_s(out, size, "%04lld%02lld%02lld%02lld%02lld%02lld", f.year, f.mon, f.day,
                          f.hour, f.min, f.sec);
            break;
        case OS_TIME_COMPACT_MS:
            str_sprintf_s(out, size, "%04lld%02lld%02lld%02lld%02lld%02lld%03u", f.year, f.mon,
                          f.day, f.hour, f.min, f.sec, ms);
            break;
        case OS_TIME_COMPACT_US:
            str_sprintf_s(out, size, "%04lld%02lld%02lld%02lld%02lld%02lld%06u", f.year, f.mon,
                          f.day, f.hour, f.min, f.sec, us);
            break;
        default:
            PAL_ERR("invalid type=%d", type);
            break;
    }
    return out;
}

char* os_time_fmt(const os_timespec* t, int type, char* out, size_t size) noexcept {
    return fmt_with(to_local, t, type, out, size);
}

char* os_time_fmt_utc(const os_timespec* t, int type, char* out, size_t size) noexcept {
    return fmt_with(to_utc, t, type, out, size);
}

char* os_time_now_fmt(int type, char* out, size_t size) noexcept {
    os_timespec now;
    os_time_now(&now);
    return os_time_fmt(&now, type, out, size);
}

const char* os_time_fmt_static(const os_timespec* t, int type) noexcept {
    // The longest form, with nanoseconds, takes 29 characters for a four-digit year.
    thread_local char text[64];
    return os_time_fmt(t, type, text, sizeof text);
}

const char* os_time_now_fmt_static(int type) noexcept {
    // Separate from the buffer of os_time_fmt_static, so one result of each can be used in the
    // same statement.
    thread_local char text[64];
    return os_time_now_fmt(type, text, sizeof text);
}

char* os_time_sec_fmt(int64_t sec, char* out, size_t size) noexcept {
    if (!PAL_CHECK(out != nullptr && size > 0, "out && size"))
        return out;
    struct tm tm;
    if (!to_local(sec, &tm)) {
        // Has the same 19 characters as a normal text with a four-digit year, so columns stay
        // aligned.
        str_safecopy(out, size, "0000-00-00 00:00:00");
        return out;
    }
    out[0] = '\0';
    return os_get_time_type2(&tm, 0, OS_TIME_YMDHMS, out, size);
}

const char* os_time_sec_fmt_static(int64_t sec) noexcept {
    // Besides the year the text has 15 characters, so 24 bytes hold years of up to eight digits
    // with the terminator.
    thread_local char text[24];
    return os_time_sec_fmt(sec, text, sizeof text);
}

int64_t os_time_parse_local(const char* text, int form) noexcept {
    return parse_with(os_mktime, text, form);
}

// The result does not depend on the machine's zone: "1970-01-02 00:00:00" gives 86400.
int64_t os_time_parse_utc(const char* text, int form) noexcept {
    return parse_with(os_timegm, text, form);
}

int64_t os_time_parse_default(const char* text) noexcept {
    return os_time_parse_local(text, 0);
}

char* os_time_keyword_date(const char* keyword, char* out, size_t size) noexcept {
    if (!PAL_CHECK(keyword != nullptr && out != nullptr && size > 0, "keyword && out"))
        return out;
    for (const auto& row : kKeywords) {
        if (strcmp(keyword, row.word) != 0)
            continue;
        os_timespec now;
        os_time_now(&now);
        struct tm tm;
        // Whole days are subtracted as seconds, so when daylight saving changed in between, a call
        // close to midnight can land on the neighbouring date.
        if (!to_local(now.sec - row.seconds, &tm)) {
            str_safecopy(out, size, "0000-00-00");
            return out;
        }
        const fields f = fields_of(&tm);
        str_sprintf_s(out, size, "%04lld-%02lld-%02lld", f.year, f.mon, f.day);
        return out;
    }
    return out;
}

char* os_time_elapsed_fmt(int64_t start_us, char* out, size_t size) noexcept {
    if (!PAL_CHECK(out != nullptr && size > 0, "out && size"))
        return out;
    // The clock value is made signed before subtracting; an unsigned difference would wrap to a
    // huge number and the test below could not catch it.
    int64_t diff = static_cast<int64_t>(os_time_us()) - start_us;
    if (diff < 0)
        diff = 0;  // a start in the future reads as no time elapsed
    // The zero padding keeps the fraction right: 1500 us prints as "0.001500".
    str_sprintf_s(out, size, "%d.%06u", static_cast<int>(diff / 1000000),
                  static_cast<unsigned>(diff % 1000000));
    return out;
}

// The next call on the same thread refills the record, so copy it if it is needed longer.
struct tm* os_localtime(int64_t sec) noexcept {
    thread_local struct tm tm;
    return to_local(sec, &tm) ? &tm : nullptr;
}

// mktime returns -1 on failure, which is also the valid second before the epoch.
int64_t os_mktime(struct tm* tm) noexcept {
    return static_cast<int64_t>(mktime(tm));
}

int64_t os_timegm(struct tm* tm) noexcept {
    return static_cast<int64_t>(timegm(tm));
}

// 6 May 2024 packs as 124, 4 and 6, that is 0x7C0406. With the year on top, later dates compare
// greater. 0 can only mean failure, since a real day is at least 1.
uint32_t os_date_packed() noexcept {
    os_timespec now;
    os_time_now(&now);
    struct tm tm;
    if (!to_local(now.sec, &tm))
        return 0;
    return static_cast<uint32_t>(tm.tm_year) << 16 | static_cast<uint32_t>(tm.tm_mon) << 8 |
           static_cast<uint32_t>(tm.tm_mday);
}

int os_systime(os_sys_time* out) noexcept {
    if (!PAL_CHECK(out != nullptr, "out"))
        return -1;
    os_timespec now;
    os_time_now(&now);
    struct tm tm;
    // Cleared before the conversion, so a failure leaves all zeros. The 0 returned then equals
    // Sunday; month 0 tells the two apart.
    memset(out, 0, sizeof *out);
    if (!to_local(now.sec, &tm))
        return 0;
    out->year = static_cast<uint16_t>(tm.tm_year + 1900);
    out->month = static_cast<uint16_t>(tm.tm_mon + 1);
    out->weekday = static_cast<uint16_t>(tm.tm_wday);
    out->day = static_cast<uint16_t>(tm.tm_mday);
    out->hour = static_cast<uint16_t>(tm.tm_hour);
    out->minute = static_cast<uint16_t>(tm.tm_min);
    out->second = static_cast<uint16_t>(tm.tm_sec);
    out->millis = static_cast<uint16_t>(now.nsec / 1000000);
    return tm.tm_wday;
}
