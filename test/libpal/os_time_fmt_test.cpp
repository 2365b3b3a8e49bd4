// Time texts in a fixed zone (TZ=CST-8, eight hours east of UTC, no daylight saving):
// a table of times to texts for every type and back through the two parse forms, the
// keywords, the static forms and the failure texts.
#include "libpal/env/os_time_fmt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "test_support.h"

namespace {

// Pins the process to one time zone for each test, so that local times can be compared with fixed
// texts and second counts. SetUp saves TZ and replaces it, and TearDown puts back the old value or
// its absence. The tests then format fixed times, parse texts back to seconds, and compare the
// calendar helpers with the C library. Because TZ belongs to the whole process, these tests must
// not run beside other threads that use local time.
class TimeText : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = getenv("TZ");
        // Copied into a string because the pointer from getenv may become invalid once setenv
        // changes the variable.
        saved_ = tz != nullptr ? tz : "";
        had_ = tz != nullptr;
        setenv("TZ", "CST-8", 1);
        // The C library keeps the zone it has already read, so it must be told to read TZ again,
        // here and after the restore.
        tzset();
    }
    void TearDown() override {
        if (had_)
            setenv("TZ", saved_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::string saved_;
    // Tells an unset TZ from one set to an empty text, which the C library treats differently.
    bool had_ = false;
};

// 2024-05-13 12:00:00 in the test zone (04:00:00 UTC).
constexpr int64_t kNoon = 1715572800;

// Fractions are cut, not rounded: 999999999 ns gives .999 and does not carry into the next second.
// They are also padded with zeros, so 7000000 ns reads .007 and 5 ns reads .000000005.
TEST_F(TimeText, EveryTypeOfOneTime) {
    struct row {
        int type;
        int32_t nsec;
        const char* local;
        const char* utc;
    };
    const row rows[] = {
        {0, 123456789, "2024-05-13 12:00:00", "2024-05-13 04:00:00"},
        {1, 123456789, "2024-05-13 12:00:00.123", "2024-05-13 04:00:00.123"},
        {1, 999999999, "2024-05-13 12:00:00.999", "2024-05-13 04:00:00.999"},
        {2, 123456789, "2024-05-13 12:00:00.123456", "2024-05-13 04:00:00.123456"},
        {3, 5, "2024-05-13 12:00:00.000000005", "2024-05-13 04:00:00.000000005"},
        {4, 123456789, "12:00:00", "04:00:00"},
        {5, 7000000, "12:00:00.007", "04:00:00.007"},
        {6, 123456789, "20240513120000", "20240513040000"},
        {7, 123456789, "20240513120000123", "20240513040000123"},
        {8, 123456789, "20240513120000123456", "20240513040000123456"},
    };
    for (const auto& r : rows) {
        const os_timespec t{kNoon, r.nsec};
        char buf[64];
        EXPECT_STREQ(os_time_fmt(&t, r.type, buf, sizeof buf), r.local) << r.type;
        EXPECT_STREQ(os_time_fmt_utc(&t, r.type, buf, sizeof buf), r.utc) << r.type;
    }
}

// The UTC parse takes the same digits as a UTC time, which comes 8 * 3600 = 28800 seconds after
// the local reading. A date alone means midnight: 12 hours before kNoon locally, and 12 - 8 = 4
// hours before it as UTC. An unknown form gives 0, the same value as the epoch itself.
TEST_F(TimeText, TextsBackToSeconds) {
    struct row {
        const char* text;
        int form;
        int64_t local;
        int64_t utc;
    };
    const row rows[] = {
        {"2024-05-13 12:00:00", 0, kNoon, kNoon + 8 * 3600},
        {"2024-5-13", 0, kNoon - 12 * 3600, kNoon - 4 * 3600},  // missing fields count as 0
        {"20240513120000", 6, kNoon, kNoon + 8 * 3600},
        {"1999-12-31 23:59:59", 0, 946655999, 946655999 + 8 * 3600},
        {"2024-05-13 12:00:00", 1, 0, 0},  // unknown form
    };
    for (const auto& r : rows) {
        EXPECT_EQ(os_time_parse_local(r.text, r.form), r.local) << r.text;
        EXPECT_EQ(os_time_parse_utc(r.text, r.form), r.utc) << r.text;
    }
    EXPECT_EQ(os_time_parse_default("2024-05-13 12:00:00"), kNoon);
    // A formatted time parses back to itself in both forms.
    for (int64_t s : {int64_t{0}, kNoon, int64_t{946655999}, int64_t{4102444799}}) {
        // The last value, 4102444799, does not fit a signed 32-bit integer, so the round trip also
        // covers wide second counts.
        char t0[32], t6[32];
        const os_timespec t{s, 0};
        os_time_fmt(&t, OS_TIME_YMDHMS, t0, sizeof t0);
        os_time_fmt(&t, OS_TIME_COMPACT, t6, sizeof t6);
        EXPECT_EQ(os_time_parse_local(t0, 0), s) << t0;
        EXPECT_EQ(os_time_parse_local(t6, 6), s) << t6;
    }
}

TEST_F(TimeText, InvalidTypeLogsAndLeavesEmpty) {
    log_capture cap;
    // Filled beforehand, so an empty result shows that the call cleared it.
    char buf[32] = "x";
    EXPECT_STREQ(os_time_now_fmt(9, buf, sizeof buf), "");
    EXPECT_TRUE(cap.contains("invalid type=9"));
}

TEST_F(TimeText, ShortBufferIsNotOverrun) {
    const os_timespec t{kNoon, 0};
    char buf[16];
    memset(buf, '#', sizeof buf);
    log_capture cap;
    // The text needs 20 bytes with its terminator but only 8 are offered. The other half of the
    // array must keep its marks.
    os_time_fmt(&t, OS_TIME_YMDHMS, buf, 8);
    EXPECT_STREQ(buf, "");  // the strict formatter empties a text that does not fit
    EXPECT_EQ(std::string(buf + 8, 8), std::string(8, '#'));
}

TEST_F(TimeText, SecondsForms) {
    char buf[32];
    EXPECT_STREQ(os_time_sec_fmt(kNoon, buf, sizeof buf), "2024-05-13 12:00:00");
    // The year would overflow the calendar fields, so the conversion fails and the text of zeros
    // stands in.
    EXPECT_STREQ(os_time_sec_fmt(INT64_MAX, buf, sizeof buf), "0000-00-00 00:00:00");
    EXPECT_STREQ(os_time_sec_fmt_static(0), "1970-01-01 08:00:00");
    const os_timespec t{kNoon, 0};
    EXPECT_STREQ(os_time_fmt_static(&t, OS_TIME_HMS), "12:00:00");
    EXPECT_EQ(strlen(os_time_now_fmt_static(OS_TIME_COMPACT)), 14u);
}

// Months and years are fixed spans here, 30 and 365 days, not calendar steps. The zone has no
// daylight saving, so going back whole days of 86400 seconds keeps the local clock time.
TEST_F(TimeText, KeywordDates) {
    char expect[16], buf[16];
    const int64_t now = time(nullptr);
    struct row {
        const char* word;
        int64_t back;
    };
    for (const row& r : {row{"today", 0}, row{"last_week", 7 * 86400}, row{"last_mon", 30 * 86400},
                         row{"last_year", 365 * 86400}}) {
        const time_t t = static_cast<time_t>(now - r.back);
        strftime(expect, sizeof expect, "%Y-%m-%d", localtime(&t));
        EXPECT_STREQ(os_time_keyword_date(r.word, buf, sizeof buf), expect) << r.word;
    }
    strcpy(buf, "keep");
    // Keywords are case-sensitive, and an unknown word leaves the buffer as it was, unlike an
    // invalid type, which empties it.
    EXPECT_STREQ(os_time_keyword_date("Today", buf, sizeof buf), "keep");
    EXPECT_STREQ(os_time_keyword_date("last_day", buf, sizeof buf), "keep");
}

TEST_F(TimeText, CalendarHelpers) {
    struct tm* tm = os_localtime(kNoon);
    ASSERT_NE(tm, nullptr);
    EXPECT_EQ(tm->tm_hour, 12);
    EXPECT_EQ(tm->tm_wday, 1);  // a Monday
    EXPECT_EQ(os_mktime(tm), kNoon);
    // The same fields read as UTC lie eight hours later.
    EXPECT_EQ(os_timegm(tm), kNoon + 8 * 3600);
    EXPECT_EQ(os_localtime(INT64_MAX), nullptr);

    os_sys_time st{};
    const int wday = os_systime(&st);
    const time_t now = time(nullptr);
    struct tm ref;
    localtime_r(&now, &ref);
    EXPECT_EQ(wday, st.weekday);
    EXPECT_EQ(st.year, ref.tm_year + 1900);
    EXPECT_LT(st.millis, 1000);
    // Packs the raw tm fields, so the year counts from 1900 and the month from 0: 2024-05-13
    // becomes 124 << 16 | 4 << 8 | 13 = 0x7c040d. The year in os_sys_time is the full one.
    EXPECT_EQ(os_date_packed(), static_cast<uint32_t>(ref.tm_year) << 16 |
                                    static_cast<uint32_t>(ref.tm_mon) << 8 |
                                    static_cast<uint32_t>(ref.tm_mday));
}

TEST_F(TimeText, ElapsedText) {
    char buf[32];
    // Starting 2.5 seconds back gives 2.5 and five further digits, which allows just under 0.1
    // second for the call itself.
    EXPECT_THAT(os_time_elapsed_fmt(static_cast<int64_t>(os_time_us()) - 2500000, buf, sizeof buf),
                ::testing::MatchesRegex("2\\.5[0-9]{5}"));
}

}  // namespace
