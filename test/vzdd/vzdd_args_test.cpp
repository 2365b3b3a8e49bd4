/*
 * Feeds operand strings one by one to dd_parse_operand on a default options record, then checks
 * the fields, flag bits and error record left behind. The parsed helper owns that record for the
 * length of a scope, so each list of operands starts again from the defaults. The order within a
 * list is significant, since a later operand can overwrite what an earlier one set. The comma-list
 * parser is also called directly, and the usage text is checked by searching it for fixed
 * fragments.
 */
#include "vzdd_args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libpal/hash/hash_mode.h"
#include "test_support.h"

namespace {

struct parsed {
    dd_options opts;
    int rc = VZDD_ARG_OK;
    vzdd_arg_error err{};
    explicit parsed(std::vector<std::string> args) {
        dd_opts_default(&opts);
        for (const auto& a : args) {
            rc = dd_parse_operand(&opts, a.c_str(), &err);
            // Stopping here keeps rc and err on the refused operand; another pass would overwrite
            // rc. Operands before it have already taken effect, and those after it are never
            // parsed.
            if (rc != VZDD_ARG_OK) {
                break;
            }
        }
    }
    ~parsed() {
        dd_opts_free(&opts);
    }
};

TEST(VzddArgs, Defaults) {
    parsed p({});
    EXPECT_EQ(p.opts.mode, DD_MODE_COPY);
    // 0x40000 | 0x400000: image probing is on for both input and output until iflag=file or
    // oflag=file clears its side.
    EXPECT_EQ(p.opts.flags, 0x440000u);
    EXPECT_EQ(p.opts.ibs, 2097152);
    EXPECT_EQ(p.opts.obs, 2097152);
    EXPECT_EQ(p.opts.retry_mode, 1);
    EXPECT_EQ(p.opts.retry_delay_seconds, 5);
    EXPECT_EQ(p.opts.retry_timeout_minutes, 1);
    EXPECT_EQ(p.opts.disable_os_hibernate, 1);
    EXPECT_EQ(p.opts.if_, nullptr);
}

TEST(VzddArgs, SizesAndBlocks) {
    // bs= sets both block sizes and the later obs= replaces one of them, so ibs stays at 1 MiB
    // while obs ends at 512. A bare "--" is accepted and does not end the operands: the two after
    // it still apply.
    parsed p({"bs=1M", "count=0", "skip=3", "seek=2k", "--", "obs=512", "mbs=64k"});
    ASSERT_EQ(p.rc, VZDD_ARG_OK);
    EXPECT_EQ(p.opts.ibs, 1 << 20);
    EXPECT_EQ(p.opts.obs, 512);
    EXPECT_EQ(p.opts.count, 0);
    EXPECT_TRUE(p.opts.flags & DD_FLAG_COUNT);  // count=0 is a count
    EXPECT_EQ(p.opts.skip, 3);
    EXPECT_EQ(p.opts.seek, 2048);
    EXPECT_EQ(p.opts.hash_bs, 65536);

    // 4 blocks of 512 give 2048 on both sides, and offset= also switches skip and seek to bytes
    // (0x10000 | 0x100000).
    parsed off({"offset=4b"});
    EXPECT_EQ(off.opts.skip, 2048);
    EXPECT_EQ(off.opts.seek, 2048);
    EXPECT_EQ(off.opts.flags & 0x110000u, 0x110000u);
}

TEST(VzddArgs, UsageExits) {
    for (const char* bad :
         {"-v", "foo", "nokey=1", "bs=5G", "bs=abc", "bs=-1", "ibs=3G", "count=x", "cool_down=5",
          "cool_down=a-b", "diff_mode=words", "hash_mode=nothing", "clear_mode=101",
          "clear_mode=zz", "bs_count=0", "retry_open=ten", "skip=1zzz"}) {
        // Declared before the parse so that it is already in place when a refused size writes its
        // log line.
        log_capture cap;
        parsed p({bad});
        EXPECT_EQ(p.rc, VZDD_ARG_USAGE) << bad;
    }
}

TEST(VzddArgs, CommaListsAndTheirFailures) {
    parsed p({"conv=notrunc,sync,bad_read", "status=md5,noxfer", "iflag=file,direct",
              "oflag=seek_bytes"});
    ASSERT_EQ(p.rc, VZDD_ARG_OK);
    // The low 16 bits hold the conv words: notrunc 0x1, sync 0x2 and bad_read 0x40 make 0x43.
    EXPECT_EQ(p.opts.flags & 0xffffu, 0x43u);
    EXPECT_TRUE(p.opts.flags & DD_FLAG_STATUS_MD5);
    EXPECT_TRUE(p.opts.flags & DD_FLAG_STATUS_NOXFER);
    EXPECT_TRUE(p.opts.flags & DD_FLAG_IDIRECT);
    EXPECT_FALSE(p.opts.flags & DD_FLAG_IIMAGE);  // "file" clears the probing bit
    EXPECT_TRUE(p.opts.flags & DD_FLAG_OIMAGE);
    EXPECT_TRUE(p.opts.flags & DD_FLAG_SEEK_BYTES);

    parsed trailing({"conv=notrunc,"});
    EXPECT_EQ(trailing.rc, VZDD_ARG_BAD_WORD);
    EXPECT_STREQ(trailing.err.word, "");
    EXPECT_STREQ(trailing.err.key, "conv");
    parsed unknown({"oflag=vss"});
    EXPECT_EQ(unknown.rc, VZDD_ARG_BAD_WORD);
    EXPECT_STREQ(unknown.err.word, "vss");

    vzdd_arg_error err{};
    // The table is a run of NUL-ended words, and a word's position picks its bit: b is 2 and c is
    // 4, hence 6. An empty list counts as one empty word, which is refused with -1.
    EXPECT_EQ(parse_comma_flags("b,c", "a\0b\0c\0", "k", &err), 6);
    EXPECT_EQ(parse_comma_flags("", "a\0", "k", &err), -1);
}

// The on/off keys take the two values of their usage lines ([1|0]); any other value is
// refused naming the key and the value, and leaves the switch as it was.
TEST(VzddArgs, OnOffKeysTakeOneOrZero) {
    const struct {
        const char* value;
        bool taken;
        int want;  // when taken
    } rows[] = {{"1", true, 1},    {"0", true, 0},    {"-1", false, 0}, {"2", false, 0},
                {"255", false, 0}, {"256", false, 0}, {"01", false, 0}, {"1,0", false, 0},
                {"yes", false, 0}, {"", false, 0}};
    for (const char* key : {"disable_os_hibernate", "disable_pack_transport"}) {
        for (const auto& [value, taken, want] : rows) {
            const std::string arg = std::string(key) + "=" + value;
            SCOPED_TRACE(arg);
            parsed p({arg});
            const int got = std::string(key) == "disable_os_hibernate"
                                ? p.opts.disable_os_hibernate
                                : p.opts.disable_pack_transport;
            if (taken) {
                EXPECT_EQ(p.rc, VZDD_ARG_OK);
                EXPECT_EQ(got, want);
                continue;
            }
            EXPECT_EQ(p.rc, VZDD_ARG_BAD_WORD);
            EXPECT_STREQ(p.err.key, key);
            EXPECT_STREQ(p.err.word, value);
            EXPECT_EQ(got, std::string(key) == "disable_os_hibernate" ? 1 : 0);  // the default
        }
    }
}

TEST(VzddArgs, ModesSetTheirFields) {
    parsed later({"bs=1M", "hash_mode=md5", "bs_count=8"});
    EXPECT_EQ(later.opts.mode, DD_MODE_HASH);
    EXPECT_EQ(later.opts.hash_set, static_cast<int32_t>(HASH_MODE_MD5));
    EXPECT_EQ(later.opts.bs_count, 8);
    parsed earlier({"bs_count=8", "hash_mode=md5"});
    EXPECT_EQ(earlier.opts.bs_count, 32);  // the mode key overwrites it

    // An underscore separates the two numbers as well as a dash does. Both are minutes, stored as
    // milliseconds: 5 * 60000 = 300000.
    parsed cool({"cool_down=5_1"});
    EXPECT_EQ(cool.opts.cool_run_ms, 300000);
    EXPECT_EQ(cool.opts.cool_rest_ms, 60000);
    // The product is 6000000000, beyond the 2147483647 an int32 can hold.
    parsed long_cool({"cool_down=100000-1"});
    EXPECT_EQ(long_cool.opts.cool_run_ms, int64_t{100000} * 60000);  // 64-bit product

    // The negative maximum is accepted and raised to 0; had it been refused, diff_max would still
    // be the 8 that diff_mode= sets.
    parsed bin({"diff_mode=bin", "diff_max_count=-3"});
    EXPECT_EQ(bin.opts.mode, DD_MODE_DIFF_BIN);
    EXPECT_EQ(bin.opts.diff_unit, 2);
    EXPECT_EQ(bin.opts.diff_max, 0);
    EXPECT_EQ(bin.opts.bs_count, 1024);
    EXPECT_EQ(bin.opts.hash_bs, 65536);

    // The value is read as hexadecimal, so 100 is 256, one past the largest byte ff and the last
    // value accepted.
    parsed clear({"clear_mode=100"});
    EXPECT_EQ(clear.opts.mode, DD_MODE_CLEAR);
    EXPECT_EQ(clear.opts.clear_fill, 0x100);
    parsed sync({"hash_mode=sha1", "sync_mode=auto"});
    EXPECT_EQ(sync.opts.mode, DD_MODE_SYNC);
    EXPECT_EQ(sync.opts.hash_set, static_cast<int32_t>(HASH_MODE_SHA1));  // kept

    // retry_open= also moves retry_mode from its default 1 to 2. The 40-character fill string is
    // cut to 32 characters rather than refused.
    parsed retry({"retry_open=3", "bad_fill_str=0123456789012345678901234567890123456789"});
    EXPECT_EQ(retry.opts.retry_mode, 2);
    EXPECT_EQ(retry.opts.retry_open, 3);
    EXPECT_EQ(std::string(retry.opts.bad_fill_str).size(), 32u);
}

TEST(VzddArgs, UsageTextNamesItsNumbers) {
    // rfind with position 0 can match only at the very start, so it tests a prefix.
    std::string text = vzdd_usage_text();
    EXPECT_EQ(text.rfind("vzdd v1.7.5.0 (2024-5-13) [big] - convert and copy a file [staic]\n", 0),
              0u);
    EXPECT_NE(text.find("\tbs_count=[1-4096] The number"), std::string::npos);
    EXPECT_NE(text.find("\tdiff_max_count=[1-8192] Record"), std::string::npos);
    EXPECT_NE(text.find("\n\n\nmay be suffixed by b(512), kB(1000), k(1024), MB(1000000), M, "
                        "GB, G, TB, T\n"),
              std::string::npos);
    // Callers read the exit status: the text lists every one, 9 (filled blocks) included.
    for (const char* st :
         {"\t0 ", "\t1 ", "\t2 ", "\t3 ", "\t4 ", "\t5 ", "\t6 ", "\t7 ", "\t8 ",
          "\t9   copied to the end; unreadable blocks were filled", "\t253 ", "\t254 "})
        EXPECT_NE(text.find(st), std::string::npos) << st;
}

}  // namespace
