// The log call: filtering, prefixes, callbacks, redirect, re-entry, the recent ring,
// the control call and the crit exit.
#include "liblog/log2.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "liblog/log2_ctx.h"
#include "test_support.h"

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

namespace {

struct out_line {
    int level;
    std::string tag;
    std::string text;
    int len;
};

std::vector<out_line> g_out;
log2_ctx* g_reenter_ctx = nullptr;

void cb_collect(int level, const char* tag, const char* line, int len) {
    g_out.push_back({level, tag, line, len});
}

void cb_reenter(int level, const char* tag, const char* line, int len) {
    cb_collect(level, tag, line, len);
    log2_printf(g_reenter_ctx, LOG2_ERR, "t", "f.cpp", 1, "fn", "nested %d\n", 1);
}

// A private context with the console off and both callbacks collecting lines.
class LogCall : public ::testing::Test {
protected:
    void SetUp() override {
        g_out.clear();
        ctx = log2_ctx_new();
        ASSERT_NE(ctx, nullptr);
        log2_ioctl_int(ctx, LOG2_CMD_CONSOLE_ON, 0);
        log2_ioctl_int(ctx, LOG2_CMD_SET_PREFIX, 0);
        log2_ioctl(ctx, LOG2_CMD_SET_CB_HIGH, reinterpret_cast<const void*>(&cb_collect), 0);
        log2_ioctl(ctx, LOG2_CMD_SET_CB_LOW, reinterpret_cast<const void*>(&cb_collect), 0);
    }
    void TearDown() override {
        log2_exit(ctx);
    }

    void log(int flags, const char* fmt, ...) LOG2_PRINTF_FMT(3, 4) {
        va_list ap;
        va_start(ap, fmt);
        log2_vprintf(ctx, flags, "mod", "/src/lib/x/file.cpp", 42, "func", fmt, ap);
        va_end(ap);
    }

    log2_ctx* ctx = nullptr;
};

TEST_F(LogCall, LevelFilter) {
    struct row {
        int ctx_level;
        int msg_level;
        bool shown;
    };
    const row rows[] = {
        {7, 8, false}, {7, 7, true}, {8, 8, true},
        {3, 4, false}, {3, 3, true}, {2, 2 | LOG2_F_NOEXIT, true},
    };
    for (const auto& r : rows) {
        g_out.clear();
        log2_ioctl_int(ctx, LOG2_CMD_SET_LEVEL, r.ctx_level);
        log(r.msg_level, "m\n");
        EXPECT_EQ(g_out.size(), r.shown ? 1u : 0u)
            << "ctx " << r.ctx_level << " msg " << r.msg_level;
    }
}

TEST_F(LogCall, PrefixesInFixedOrder) {
    struct row {
        unsigned prefix;
        const char* re;
    };
    const row rows[] = {
        {0, "hello\n"},
        {LOG2_P_TID, "\\[[0-9]+\\] hello\n"},
        {LOG2_P_TIME, "[0-9]{2}:[0-9]{2}:[0-9]{2} hello\n"},
        {LOG2_P_TIME_MS, "[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} hello\n"},
        {LOG2_P_TIME | LOG2_P_TIME_MS, "[0-9]{2}:[0-9]{2}:[0-9]{2} hello\n"},
        {LOG2_P_FILE, "\\[/src/lib/x/file.cpp:42\\] hello\n"},
        {LOG2_P_FILE | LOG2_P_BASENAME, "\\[file.cpp:42\\] hello\n"},
        {LOG2_P_FUNC, "func\\(\\): hello\n"},
        {LOG2_P_TID_NAME, "\\[[0-9]+\\] hello\n"},
        {0xff, "[0-9:]{8} \\[[0-9]+\\] \\[[0-9]+\\] \\[file.cpp:42\\] func\\(\\): hello\n"},
    };
    for (const auto& r : rows) {
        g_out.clear();
        log2_ioctl_int(ctx, LOG2_CMD_SET_PREFIX, r.prefix);
        log(LOG2_ERR, "hello\n");
        ASSERT_EQ(g_out.size(), 1u);
        EXPECT_TRUE(std::regex_match(g_out[0].text, std::regex(r.re)))
            << std::hex << r.prefix << ": [" << g_out[0].text << "]";
    }
}

TEST_F(LogCall, FuncPrefixWithoutFunctionName) {
    log2_ioctl_int(ctx, LOG2_CMD_SET_PREFIX, LOG2_P_FUNC);
    log2_printf(ctx, LOG2_ERR, "mod", "f.cpp", 1, nullptr, "x\n");
    ASSERT_EQ(g_out.size(), 1u);
    EXPECT_EQ(g_out[0].text, "x\n");
}

TEST_F(LogCall, ThreadNameShowsInPrefix) {
    log2_ioctl_int(ctx, LOG2_CMD_SET_PREFIX, LOG2_P_TID_NAME);
    log2_set_thread_name("worker");
    log(LOG2_ERR, "x\n");
    log2_set_thread_name(nullptr);
    ASSERT_EQ(g_out.size(), 1u);
    EXPECT_THAT(g_out[0].text, MatchesRegex("\\[worker_[0-9a-f]{4}_[0-9]+\\] x\n"));
}

TEST_F(LogCall, EmptyTagBecomesTagAndNewlineIsAdded) {
    log2_printf(ctx, LOG2_ERR, "", "f.cpp", 1, "fn", "no newline");
    log2_printf(ctx, LOG2_ERR, nullptr, "f.cpp", 1, "fn", "has newline\n");
    ASSERT_EQ(g_out.size(), 2u);
    EXPECT_EQ(g_out[0].tag, "tag");
    EXPECT_EQ(g_out[0].text, "no newline\n");
    EXPECT_EQ(g_out[0].len, static_cast<int>(strlen("no newline\n")));
    EXPECT_EQ(g_out[1].text, "has newline\n");
}

TEST_F(LogCall, OverlongLineIsCutTo8191WithNewline) {
    std::string big(10000, 'x');
    log2_ioctl_int(ctx, LOG2_CMD_SET_PREFIX, LOG2_P_FUNC);
    log(LOG2_ERR, "%s", big.c_str());
    ASSERT_EQ(g_out.size(), 1u);
    EXPECT_EQ(g_out[0].text.size(), 8191u);
    EXPECT_EQ(g_out[0].text.back(), '\n');
    EXPECT_EQ(g_out[0].text.substr(0, 8), "func(): ");
}

TEST_F(LogCall, ErrnoTextAppendedAndErrnoPreserved) {
    errno = ENOENT;
    log(LOG2_ERR | LOG2_F_ERRNO, "open [%s] failed: ", "a");
    EXPECT_EQ(errno, ENOENT);
    ASSERT_EQ(g_out.size(), 1u);
    EXPECT_EQ(g_out[0].text, std::string("open [a] failed: ") + strerror(ENOENT) + "\n");

    g_out.clear();
    errno = 0;
    log(LOG2_ERR | LOG2_F_ERRNO, "x: ");
    ASSERT_EQ(g_out.size(), 1u);
    EXPECT_EQ(g_out[0].text, "x: ok\n");
}

TEST_F(LogCall, NetOnlyHasNoLocalOutput) {
    log(LOG2_ERR | LOG2_F_NET_ONLY, "only the network log\n");
    EXPECT_TRUE(g_out.empty());
    EXPECT_STREQ(log2_get_recent(ctx), "");
}

TEST_F(LogCall, CallbacksOnlyWhenBothAreSetAndSplitByLevel) {
    log2_ioctl(ctx, LOG2_CMD_SET_CB_LOW, nullptr, 0);
    log(LOG2_ERR, "a\n");
    log(LOG2_DBG, "b\n");
    EXPECT_TRUE(g_out.empty());

    static std::vector<int> high, low;
    high.clear();
    low.clear();
    log2_ioctl(ctx, LOG2_CMD_SET_CB_HIGH,
               reinterpret_cast<const void*>(
                   +[](int l, const char*, const char*, int) { high.push_back(l); }),
               0);
    log2_ioctl(ctx, LOG2_CMD_SET_CB_LOW,
               reinterpret_cast<const void*>(
                   +[](int l, const char*, const char*, int) { low.push_back(l); }),
               0);
    log2_ioctl_int(ctx, LOG2_CMD_SET_LEVEL, 8);
    for (int l = 8; l >= 3; l--)
        log(l, "x\n");
    EXPECT_EQ(high, (std::vector<int>{8, 7, 6, 5}));
    EXPECT_EQ(low, (std::vector<int>{4, 3}));
}

TEST_F(LogCall, ReentryFromAnOutputIsDroppedWithoutDeadlock) {
    g_reenter_ctx = ctx;
    log2_ioctl(ctx, LOG2_CMD_SET_CB_LOW, reinterpret_cast<const void*>(&cb_reenter), 0);
    log(LOG2_ERR, "outer\n");
    ASSERT_EQ(g_out.size(), 1u);
    EXPECT_EQ(g_out[0].text, "outer\n");
    EXPECT_EQ(log2_get_depth(ctx), 0);
}

TEST_F(LogCall, RedirectTakesTheCallBeforeTheLevelFilter) {
    static std::vector<std::string> seen;
    static int seen_errno;
    seen.clear();
    log2_set_redirect(ctx, [](int flags, const char* tag, const char*, int, const char*, int e,
                              const char* fmt, va_list ap) {
        char b[128];
        vsnprintf(b, sizeof b, fmt, ap);
        seen.push_back(std::string(tag) + "|" + std::to_string(flags) + "|" + b);
        seen_errno = e;
    });
    log2_ioctl_int(ctx, LOG2_CMD_SET_LEVEL, 2);
    errno = EIO;
    log2_printf(ctx, LOG2_VERB | LOG2_F_ERRNO, "", "f", 1, "fn", "v=%d", 5);
    EXPECT_EQ(seen, (std::vector<std::string>{"tag|264|v=5"}));
    EXPECT_EQ(seen_errno, EIO);
    EXPECT_TRUE(g_out.empty());
}

TEST_F(LogCall, RedirectToDefaultLogsIntoTheDefaultContext) {
    log_capture cap;  // the default context's own redirect sees what arrives there
    log2_set_redirect(ctx, log2_redirect_to_default);
    log2_printf(ctx, LOG2_WARN, "mod", "f", 1, "fn", "forwarded %d\n", 3);
    EXPECT_EQ(cap.count("forwarded 3"), 1);
    EXPECT_TRUE(g_out.empty());
}

TEST_F(LogCall, RecentRingKeepsTheLastWholeLines) {
    for (int i = 0; i < 200; i++)
        log2_printf(ctx, LOG2_ERR, "m", "f", 1, "fn", "line %03d\n", i);
    const std::string recent = log2_get_recent(ctx);
    EXPECT_LE(recent.size(), 1023u);
    EXPECT_GT(recent.size(), 1000u);
    EXPECT_EQ(recent.substr(recent.size() - 9), "line 199\n");
    EXPECT_EQ(recent.substr(0, 5), "line ");  // starts at a whole line
}

TEST_F(LogCall, PutsAndOutputTakeFinishedText) {
    errno = EACCES;
    log2_puts(ctx, LOG2_ERR | LOG2_F_ERRNO, "m", "f", 1, "fn", "denied: ");
    log2_output(ctx, LOG2_WARN, "m", "raw line\n", -1);
    log2_output(ctx, LOG2_VERB, "m", "above the level\n", -1);
    ASSERT_EQ(g_out.size(), 2u);
    EXPECT_EQ(g_out[0].text, std::string("denied: ") + strerror(EACCES) + "\n");
    EXPECT_EQ(g_out[1].text, "raw line\n");
}

TEST_F(LogCall, ConsoleLevelFiltersOnlyTheConsole) {
    log2_ioctl_int(ctx, LOG2_CMD_CONSOLE_ON, 1);
    log2_ioctl(ctx, LOG2_CMD_SET_CONSOLE_LEVEL_NAME, "err", -1);
    ::testing::internal::CaptureStderr();
    log(LOG2_WARN, "warn line\n");
    log(LOG2_ERR, "err line\n");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "err line\n");  // no colour escapes: stderr is not a terminal
    EXPECT_EQ(g_out.size(), 2u);   // both reached the other outputs
}

TEST(LogControl, CommandsAndTheirRefusals) {
    log2_ctx* ctx = log2_ctx_new();
    int level = 0;
    EXPECT_EQ(log2_ioctl(ctx, LOG2_CMD_GET_LEVEL, &level, 2), -1);
    EXPECT_EQ(level, 0);
    EXPECT_EQ(log2_ioctl(ctx, LOG2_CMD_GET_LEVEL, &level, sizeof level), 0);
    EXPECT_EQ(level, 7);

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(log2_ioctl(ctx, 41, nullptr, 0), -1);
    EXPECT_EQ(log2_ioctl(ctx, LOG2_CMD_SET_LEVEL_NAME, "nope", -1), 0);
    EXPECT_EQ(log2_set_level_name(ctx, "loud"), -1);
    EXPECT_EQ(log2_ioctl(ctx, LOG2_CMD_FILE_PATH, "/tmp/x.log", -1), -1);  // no file output here
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("Invalid command code=41\n"));
    EXPECT_THAT(err, HasSubstr("error: invalid level [nope]\n"));
    EXPECT_THAT(err, HasSubstr("error: invalid level [loud]\n"));
    EXPECT_EQ(log2_get_level(ctx), 7);  // an unknown name leaves the level unchanged

    EXPECT_EQ(log2_ioctl(ctx, LOG2_CMD_SET_LEVEL_NAME, "warn", -1), 0);
    EXPECT_EQ(log2_get_level(ctx), 4);
    EXPECT_STREQ(log2_get_level_name(ctx), "warn");
    EXPECT_EQ(log2_ioctl(ctx, LOG2_CMD_SET_TAGS, "time|tid|func", -1), 0);
    EXPECT_EQ(log2_get_file_fd(ctx), -1);
    log2_exit(ctx);
}

TEST(LogControl, TagWords) {
    struct row {
        const char* tags;
        unsigned value;
    };
    const row rows[] = {
        {"", 0x20},        {"time|tid|func", 0x27},   {"no_colour", 0x00},
        {"time_ms", 0x60}, {"time|time_ms", 0x60},    {"time_ms|time", 0x62},
        {"file", 0x38},    {"tid_name||func|", 0xa4},
    };
    for (const auto& r : rows)
        EXPECT_EQ(log_flags_2_int(r.tags), r.value) << r.tags;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(log_flags_2_int("time|bogus"), 0x22u);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Invalid tags: [bogus]\n");
}

TEST(LogControl, LevelTexts) {
    const char* shorts[] = {"crit", "err", "warn", "noti", "info", "dbg", "verb"};
    const char* lines[] = {"CRIT", "ERROR", "WARN", "NOTI", "INFO", "DEBUG", "VERB"};
    const char* sys[] = {"error", "error", "warning", "warning", "info", "debug", "debug"};
    for (int l = 2; l <= 8; l++) {
        EXPECT_EQ(log2_level_parse(shorts[l - 2]), l);
        EXPECT_STREQ(log2_level_name(l), shorts[l - 2]);
        EXPECT_STREQ(log2_prefix_name(l), lines[l - 2]);
        EXPECT_EQ(log2_prefix_parse(lines[l - 2]), l);
        EXPECT_STREQ(log2_syslog_name(l), sys[l - 2]);
    }
    EXPECT_STREQ(log2_prefix_name(12), "unkown(12)");
    EXPECT_STREQ(log2_level_names(), "verb|dbg|info|noti|warn|err|crit");
    EXPECT_STREQ(
        log2_level_help(),
        "log.verb=8\nlog.dbg=7\nlog.info=6\nlog.noti=5\nlog.warn=4\nlog.err=3\nlog.crit=2");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(log2_prefix_parse("LOUD"), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "error: invalid prefix [LOUD]\n");
}

TEST(LogDeath, CritEndsTheProcessWithStatus1AfterItsLine) {
    EXPECT_CRIT_EXIT(log2_printf(nullptr, LOG2_CRIT, "mod", "f", 1, "fn", "fatal %d\n", 7),
                     "fatal 7");
}

// Exit handlers run after the crit line has let go of the log: a handler that logs,
// from its own thread or another, gets its line out; one that logs a crit line itself
// does not start a second exit.
TEST(LogDeath, ExitHandlersOfACritLineCanLog) {
    EXPECT_EXIT(
        {
            atexit([] {
                if (log2_get_depth(nullptr) != 0)
                    _exit(3);  // still inside the crit line's call
                log2_printf(nullptr, LOG2_ERR, "m", "f", 1, "fn", "handler logs\n");
                std::thread([] {
                    log2_printf(nullptr, LOG2_ERR, "m", "f", 1, "fn", "other thread logs\n");
                }).join();
                log2_printf(nullptr, LOG2_CRIT, "m", "f", 1, "fn", "crit in handler\n");
                fprintf(stderr, "handler done\n");
            });
            log2_printf(nullptr, LOG2_CRIT, "mod", "f", 1, "fn", "fatal\n");
        },
        ::testing::ExitedWithCode(1),
        "fatal\n(.|\n)*handler logs\n(.|\n)*other thread logs\n(.|\n)*crit in "
        "handler\n(.|\n)*handler done");
}

TEST(LogDeath, CritWithNoExitReturns) {
    EXPECT_EXIT(
        {
            log2_printf(nullptr, LOG2_CRIT | LOG2_F_NOEXIT, "mod", "f", 1, "fn", "survives\n");
            fprintf(stderr, "after\n");
            exit(0);
        },
        ::testing::ExitedWithCode(0), "survives\n(.|\n)*after");
}

TEST(LogDefault, ExitResetsTheDefaultContextOnce) {
    // In a child: log2_exit(NULL) must leave a usable default context behind.
    EXPECT_EXIT(
        {
            log2_ioctl_int(nullptr, LOG2_CMD_SET_LEVEL, 3);
            log2_exit(nullptr);
            if (log2_get_level(nullptr) != 7)
                exit(2);
            log2_ioctl_int(nullptr, LOG2_CMD_SET_LEVEL, 5);
            log2_exit(nullptr);  // second time: returns at once, nothing reset
            if (log2_get_level(nullptr) != 5)
                exit(3);
            log2_printf(nullptr, LOG2_ERR, "m", "f", 1, "fn", "still logs\n");
            exit(0);
        },
        ::testing::ExitedWithCode(0), "still logs");
}

}  // namespace

namespace {

std::vector<std::string> g_default_lines;

void cb_default(int, const char*, const char* line, int) {
    g_default_lines.emplace_back(line);
}

// The thread-name table logs under its own lock when its memory runs out; with the
// thread name in the prefix, that line must neither deadlock nor lose the message.
TEST(LogThreadName, FailureInsideTheNameTableLogsWithoutDeadlock) {
    EXPECT_EXIT(
        {
            log2_ioctl_int(nullptr, LOG2_CMD_CONSOLE_ON, 0);
            log2_ioctl_int(nullptr, LOG2_CMD_SET_PREFIX, LOG2_P_TID_NAME);
            log2_ioctl(nullptr, LOG2_CMD_SET_CB_HIGH, reinterpret_cast<const void*>(&cb_default),
                       0);
            log2_ioctl(nullptr, LOG2_CMD_SET_CB_LOW, reinterpret_cast<const void*>(&cb_default), 0);
            log2_set_thread_name("before");  // the table exists
            int failed = 0;
            for (int nth = 1; nth <= 8 && failed == 0; nth++) {
                alloc_fail fail(nth, false, true);  // fails and logs like the default hooks
                log2_set_thread_name(("t" + std::to_string(nth)).c_str());
                failed = fail.failures();
            }
            log2_printf(nullptr, LOG2_ERR, "m", "f", 1, "fn", "after\n");
            bool logged_failure = false;
            for (const auto& l : g_default_lines)
                logged_failure |= l.find("malloc failed") != std::string::npos;
            const bool ok = failed > 0 && logged_failure &&
                            g_default_lines.back().find("after") != std::string::npos;
            exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
