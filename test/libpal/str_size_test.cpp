// Size values: accepted and refused texts (with their one log line), exactness above
// 2^53, every suffix that GNU dd also accepts checked against dd's own byte count, and
// the size, speed, count and duration formatters.
#include "libpal/string/str_size.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <optional>
#include <set>
#include <string>

#include "liblog/log2.h"
#include "test_support.h"

namespace {

TEST(StrToSize, AcceptedTexts) {
    const struct {
        const char* text;
        uint64_t want;
    } rows[] = {
        {"4k", 4096},
        {"4kb", 4000},
        {"4KB", 4000},
        {"4kD", 4000},
        {"1m", 1048576},
        {"1MB", 1000000},
        {"1md", 1000000},
        {"1G", 1073741824},
        {"2gb", 2000000000},
        {"1T", 1099511627776ULL},
        {"1tb", 1000000000000ULL},
        {"1P", 1125899906842624ULL},
        {"1pb", 1000000000000000ULL},
        {"2w", 4},
        {"3b", 1536},
        {"1c", 1},
        {"1.5k", 1536},
        {"0.5M", 524288},
        {"1e3k", 1024000},
        {".5k", 512},
        {"1bk", 524288},  // suffixes multiply
        {"1kk", 1048576},
        {"5 ", 5},  // trailing characters of the number part are ignored
        {"5 k", 5120},
        {"0", 0},
        {"0k", 0},
        {"0.9c", 0},  // truncated toward zero
        {"1.9999", 1},
        // Digit-only numbers are exact above 2^53.
        {"9007199254740993", 9007199254740993ULL},
        {"9007199254740993c", 9007199254740993ULL},
        {"4503599627370497w", 9007199254740994ULL},
        {"8191P", 8191ULL << 50},
        {"16383P", 16383ULL << 50},
        {"18446744073709551615", 18446744073709551615ULL},
        {"18446744073709551kB", 18446744073709551000ULL},
        // 256 characters is still within the limit.
        {"00000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "00000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "00000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "000000000000042k",
         43008},
    };
    for (const auto& r : rows) {
        log_capture cap;
        EXPECT_EQ(str_to_size(r.text), r.want) << "[" << r.text << "]";
        EXPECT_TRUE(str_size_valid(r.text)) << "[" << r.text << "]";  // zeros too
        EXPECT_TRUE(cap.lines().empty()) << "[" << r.text << "] " << cap.text();
    }
}

TEST(StrToSize, RefusedTextsGiveZeroAndOneLine) {
    const std::string long_text(257, '1');
    const struct {
        const char* text;
        const char* logged;
    } rows[] = {
        {nullptr, "invalid size [NULL]"},
        {"", "invalid size []"},
        {"+5", "invalid size [+5]"},
        {"-5", "invalid size [-5]"},
        {" 5", "invalid size [ 5]"},
        {"\t5", "invalid size [\t5]"},
        {"\n5", "invalid size [\n5]"},
        {"k", "invalid size [k]"},
        {"kB", "invalid size [kB]"},
        {"1KiB", "invalid size [1KiB]"},    // three trailing letters
        {"1kkkk", "invalid size [1kkkk]"},  // four
        {"x5", "invalid size [x5]"},        // no number
        {".k", "invalid size [.k]"},
        {"10x", "invalid size suffix [10x]"},
        {"1ab", "invalid size suffix [1ab]"},
        {"1E", "invalid size suffix [1E]"},  // no exabyte row
        {long_text.c_str(), "size text too long len=257"},
        {"18446744073709551616", "size out of range [18446744073709551616]"},
        {"99999999999999999999999", "size out of range [99999999999999999999999]"},
        {"16384P", "size out of range [16384P]"},
        {"18446744073709552kB", "size out of range [18446744073709552kB]"},
        {"16384.0P", "size out of range [16384.0P]"},
        {"1e20", "size out of range [1e20]"},
        {"1e400", "size out of range [1e400]"},
        {"inf0", "size out of range [inf0]"},
        {"nan0", "size out of range [nan0]"},
    };
    for (const auto& r : rows) {
        log_capture cap;
        const std::string shown = r.text ? r.text : "NULL";
        EXPECT_EQ(str_to_size(r.text), 0u) << "[" << shown << "]";
        const auto lines = cap.lines();
        ASSERT_EQ(lines.size(), 1u) << "[" << shown << "]";
        EXPECT_EQ(lines[0].text, r.logged);
        EXPECT_EQ(lines[0].flags, LOG2_WARN);
        EXPECT_EQ(lines[0].tag, "pal");
        log_capture quiet;
        EXPECT_FALSE(str_size_valid(r.text)) << "[" << shown << "]";
        EXPECT_TRUE(quiet.lines().empty()) << "[" << shown << "] " << quiet.text();
    }
}

TEST(StrToSize, OtherTables) {
    const size_suffix table[] = {{"x", 3}, {"", 7}, {nullptr, 0}};  // an empty suffix never matches
    EXPECT_EQ(str_to_size_imp("2xx", table), 18u);
    log_capture cap;
    EXPECT_EQ(str_to_size_imp("2k", table), 0u);
    EXPECT_EQ(cap.count("invalid size suffix [2k]"), 1);
}

std::string with_case(const char* s, int mode) {
    std::string r = s;
    for (char& c : r)
        c = static_cast<char>(mode == 1 ? tolower(c) : mode == 2 ? toupper(c) : c);
    return r;
}

TEST(StrToSize, SuffixesAgreeWithGnuDd) {
    temp_dir dir;
    std::set<std::string> compared;
    for (const size_suffix* row = size_suffix_table; row->suffix != nullptr; row++) {
        for (int mode = 0; mode < 3; mode++) {
            const std::string suffix = with_case(row->suffix, mode);
            // Suffixes match ignoring case here, so "B" is the block suffix "b" (512);
            // GNU dd reads a lone "B" as bytes. A known difference, not compared.
            if (suffix == "B")
                continue;
            for (const char* number : {"1", "3", "1000"}) {
                const std::string text = number + suffix;
                const auto dd = gnu_dd_size(dir, text);
                if (!dd)
                    continue;  // a form dd does not know
                compared.insert(suffix);
                EXPECT_EQ(str_to_size(text.c_str()), *dd) << text;
            }
        }
    }
    // dd knows c w b k K kB KB kD M MB G GB T TB P PB at least.
    EXPECT_GE(compared.size(), 16u);
    // Large exact values, where a double would round.
    for (const char* text :
         {"9007199254740993", "9007199254740993c", "4503599627370497w", "8191P", "8191PB",
          "9223372036854775807", "17592186044415b", "8388607T", "1234567890123K"}) {
        const auto dd = gnu_dd_size(dir, text);
        ASSERT_TRUE(dd.has_value()) << text;
        EXPECT_EQ(str_to_size(text), *dd) << text;
    }
}

TEST(StrSizeFmt, Table) {
    const struct {
        uint64_t size;
        uint32_t divisor;
        const char* want;
    } rows[] = {
        {0, 0, "0"},
        {0, 1000, "0"},
        {1023, 0, "1023"},
        {1024, 0, "1.0K"},
        {1536, 0, "1.5K"},
        {1048575, 0, "1024.0K"},  // the rounding carry stays in the unit
        {1048576, 0, "1.0M"},
        {1073741824ULL * 5 / 2, 0, "2.5G"},
        {UINT64_MAX, 0, "16.0E"},
        {1048575, 1000, "1049"},
        {1499, 1000, "1"},
        {1500, 1000, "2"},
        {7, 2, "4"},
        {UINT64_MAX, 1, "18446744073709551615"},
        {UINT64_MAX, 1000, "18446744073709552"},  // no wrap-around when rounding
        {UINT64_MAX, 2, "9223372036854775808"},
        {0x8000000000000000ULL, 1, "9223372036854775808"},  // never negative
    };
    for (const auto& r : rows) {
        char buf[32];
        EXPECT_STREQ(str_size_fmt(r.size, r.divisor, buf, sizeof buf), r.want) << r.size;
        EXPECT_STREQ(str_size_human(r.size, r.divisor), r.want) << r.size;
    }
    char buf[8];
    EXPECT_STREQ(str_size_fmt(1536, buf, sizeof buf), "1.5K");
    EXPECT_STREQ(str_size_human(1536), "1.5K");
    log_capture cap;
    char small[4];
    EXPECT_STREQ(str_size_fmt(1536, small, sizeof small), "");  // does not fit: empty, logged
    EXPECT_EQ(cap.count("need_size=5 buf_size=4"), 1);
}

TEST(StrSizeFmt, SpeedAndCount) {
    const struct {
        double v;
        const char* want;
    } speeds[] = {
        {0, "0B/S"},           {1024, "1024B/S"},
        {1536, "1.5KB/S"},     {1048576, "1024.0KB/S"},
        {3145728, "3.00MB/S"}, {5000000000.0, "4.657GB/S"},
    };
    for (const auto& r : speeds) {
        char buf[32];
        EXPECT_STREQ(str_speed_human(r.v, buf, sizeof buf), r.want) << r.v;
    }
    const struct {
        uint64_t n;
        const char* want;
    } counts[] = {
        {0, "0 B"},
        {999, "999 B"},
        {1000, "1.00 Q"},
        {12345, "1.23 W"},
        {99999999, "10000.00 W"},
        {123456789012ULL, "1234.57 Y"},
        {UINT64_MAX, "184467440737.10 Y"},
    };
    for (const auto& r : counts) {
        char buf[32];
        EXPECT_STREQ(str_count_human(r.n, buf, sizeof buf), r.want) << r.n;
    }
}

TEST(StrSizeFmt, Durations) {
    const struct {
        double s;
        const char* worded;
        const char* clock;
    } rows[] = {
        {0, "0.000 second", "00:00.000"},
        {0.5, "0.500 second", "00:00.500"},
        {1.5, "1.500 seconds", "00:01.500"},
        {59.9, "59.900 seconds", "00:59.900"},
        {59.9996, "60.000 seconds", "01:00.000"},  // the clock carries the rounding
        {60, "1 minute", "01:00.000"},
        {61, "1 minute", "01:01.000"},
        {3600, "1 hour 0.000 second", "01:00:00.000"},
        {3661, "1 hour 1 minute", "01:01:01.000"},
        {7322.5, "2 hours 2 minutes", "02:02:02.500"},
        {90061, "1 day 1 hour 1 minute", "1_01:01:01.000"},
        {172800.25, "2 days 0.250 second", "2_00:00:00.250"},
        {-5.5, "-5.500 second", "00:-5"},
    };
    for (const auto& r : rows) {
        char buf[64];
        EXPECT_STREQ(str_duration_human(r.s, buf, sizeof buf), r.worded) << r.s;
        EXPECT_STREQ(str_duration_clock(r.s, buf, sizeof buf), r.clock) << r.s;
    }
    // Out-of-range input stays defined.
    char buf[64];
    EXPECT_STREQ(str_duration_human(std::nan(""), buf, sizeof buf), "0.000 second");
    EXPECT_STREQ(str_duration_clock(std::nan(""), buf, sizeof buf), "00:00");
    EXPECT_STRNE(str_duration_human(1e300, buf, sizeof buf), "");
    EXPECT_STRNE(str_duration_clock(1e300, buf, sizeof buf), "");
    // The worded form is cut at the buffer's end, never past it.
    char small[8];
    EXPECT_STREQ(str_duration_human(90061, small, sizeof small), "1 day 1");
}

TEST(StrSizeFmt, Hours) {
    const struct {
        uint64_t h;
        const char* want;
    } rows[] = {
        {0, "0 hour "},
        {1, "1 hour "},
        {2, "2 hours "},
        {24, "1 day 0 hour "},
        {745, "1 month 1 day 1 hour "},
        {8759, "12 months 4 days 23 hours "},
        {8760, "1 year 0 hour "},
        {17520 + 1440 + 48 + 5, "2 years 2 months 2 days 5 hours "},
    };
    for (const auto& r : rows) {
        char buf[64];
        EXPECT_STREQ(str_hours_human(r.h, buf, sizeof buf), r.want) << r.h;
    }
    char small[6];
    EXPECT_STREQ(str_hours_human(8759, small, sizeof small), "12 mo");
}

}  // namespace
