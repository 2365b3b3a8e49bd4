// Log records and record channels: the record's bytes, the source-header frame around
// it, the tags and the build prefix of the record step, channel readers with a rule filter,
// pausing, the drop counters of a full ring, the text form, and dropping every channel.
#include "libbsv/bsv_log.h"

#include <unistd.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "libbsv/bsv_channel.h"
#include "libbsv/bsv_frame.h"
#include "libbsv/bsv_value.h"
#include "libbsv/net/bsv_net.h"
#include "libpal/memory/mem_endian.h"
#include "libpal/memory/os_malloc.h"
#include "test_support.h"

namespace {

// The texts of a record from offset 21 on, split at their NULs.
std::vector<std::string> texts_of(const uint8_t* rec, int len, int from = BSV_LOG_TEXT_OFFSET) {
    std::vector<std::string> out;
    std::string cur;
    // A text is added only when its NUL comes, so an unterminated tail is not returned. A count of
    // six therefore also shows that the last text is terminated.
    for (int i = from; i < len; i++) {
        if (rec[i] == 0) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(static_cast<char>(rec[i]));
        }
    }
    return out;
}

// Records the callback saw.
std::vector<std::vector<uint8_t>> g_seen;
// Runs in step with the records above: index i in both belongs to the same callback call.
std::vector<int> g_seen_flags;
// Copies the bytes, so a test can examine a record after the callback has returned.
void keep_record(int flags, const uint8_t* rec, int len, void*) {
    g_seen.emplace_back(rec, rec + len);
    g_seen_flags.push_back(flags);
}

// The callback and the two lists are shared by the whole process. They are emptied before the
// callback is set, and it is taken away afterwards so that later tests do not add to them.
class RecordCb : public ::testing::Test {
protected:
    void SetUp() override {
        g_seen.clear();
        g_seen_flags.clear();
        bsv_set_record_cb(keep_record, nullptr);
    }
    void TearDown() override {
        bsv_set_record_cb(nullptr, nullptr);
    }
};

TEST(BsvRecord, BuildsBigEndianFieldsAndSixTexts) {
    uint8_t rec[BSV_LOG_RECORD_MAX];
    // Taken before the build, so the record's seconds cannot be smaller unless the clock is set
    // back. The upper bound leaves five seconds for a slow run.
    const auto before = static_cast<uint64_t>(time(nullptr));
    const int len = bsv_log_record_build(rec, 4, "dd_a", "src/a.cpp", 42, "fn", "hello\n");
    ASSERT_GT(len, BSV_LOG_TEXT_OFFSET);
    const uint64_t sec = load_be64(rec);
    EXPECT_GE(sec, before);
    EXPECT_LE(sec, before + 5);
    // The fixed part holds the seconds in bytes 0 to 7, a fraction below one million at 8, the
    // process id at 12 and the level at 20, so the texts start at 21.
    EXPECT_LT(load_be32(rec + 8), 1000000U);
    EXPECT_EQ(load_be32(rec + 12), static_cast<uint32_t>(getpid()));
    EXPECT_EQ(rec[20], 4);
    const auto t = texts_of(rec, len);
    ASSERT_EQ(t.size(), 6U);
    EXPECT_EQ(t[0], "dd_a");
    EXPECT_EQ(t[2], "src/a.cpp");
    EXPECT_EQ(t[3], "42");
    EXPECT_EQ(t[4], "fn");
    EXPECT_EQ(t[5], "hello\n");
    // Read back through the layout of type 2 on this (little-endian) host.
    bsv_value* v = bsv_type_open_value(BSV_TYPE_LOG_BE);
    ASSERT_NE(v, nullptr);
    // The value calls take a field index, not a byte offset: field 0 is the seconds and field 10
    // the message.
    EXPECT_EQ(bsv_value_get_u64(v, rec, len, 0), sec);
    EXPECT_STREQ(bsv_value_get_str(v, rec, len, 10), "hello\n");
    bsv_value_exit(v);
}

TEST(BsvRecord, NullTextsStayAndLongMessagesAreCut) {
    uint8_t rec[BSV_LOG_RECORD_MAX];
    int len = bsv_log_record_build(rec, 7, "t", nullptr, 1, nullptr, "kept");
    auto t = texts_of(rec, len);
    ASSERT_EQ(t.size(), 6U);  // a null function does not lose the message
    EXPECT_EQ(t[2], "");
    EXPECT_EQ(t[4], "");
    EXPECT_EQ(t[5], "kept");

    const std::string big(5000, 'x');
    len = bsv_log_record_build(rec, 7, "t", "f", 1, "g", big.c_str());
    // A message that is too long shortens only itself: the record fills its maximum exactly, the
    // last byte stays NUL and the five texts before the message survive.
    EXPECT_EQ(len, BSV_LOG_RECORD_MAX);
    EXPECT_EQ(rec[len - 1], 0);
    t = texts_of(rec, len);
    ASSERT_EQ(t.size(), 6U);
    // The 21 is the fixed part. The 10 is "t", "f", "1" and "g" with a NUL each, which makes 8,
    // plus the NULs of t[1] and of the message. The length of t[1] is not fixed here, so it is
    // subtracted separately.
    EXPECT_EQ(t[5],
              std::string(static_cast<size_t>(BSV_LOG_RECORD_MAX) - 21 - 10 - t[1].size(), 'x'));

    len = bsv_log_record_build3(rec, 3, "t", "f", 9, "g", "m");
    // This layout differs from the one above: a little-endian 16-bit 1 at offset 20, then a byte
    // 2, and the level only at offset 23. Its texts start at an offset of their own.
    EXPECT_EQ(load_le16(rec + 20), 1);
    EXPECT_EQ(rec[22], 2);
    EXPECT_EQ(rec[23], 3);
    EXPECT_EQ(texts_of(rec, len, BSV_LOG_CPU_TEXT_OFFSET).back(), "m");
}

TEST(BsvRecord, SourceFrameCarriesTheRecordAndFitsEvenWhenFull) {
    // The cipher setting is not an argument of the frame call, so it is set before any frame is
    // built.
    bsv_set_cipher(0);
    for (const size_t msg_len : {size_t{5}, size_t{5000}}) {
        const std::string msg(msg_len, 'm');
        uint8_t rec[BSV_LOG_RECORD_MAX];
        const int rlen = bsv_log_record_build(rec, 6, "x", "f.c", 3, "fn", msg.c_str());
        uint8_t frame[BSV_FRAME_MAX];
        const int n = bsv_frame_source(frame, rec, rlen);
        ASSERT_GT(n, 0) << msg_len;
        EXPECT_LE(n, BSV_FRAME_MAX);
        EXPECT_EQ(frame[3], 0x03);
        ASSERT_EQ(bsv_parse_net_type(frame, n), BSV_TYPE_SOURCE_BE);
        bsv_value* src = bsv_type_open_value(BSV_TYPE_SOURCE_BE);
        bsv_source hdr{};
        ASSERT_EQ(bsv_source_read(frame, n, src, &hdr), 0);
        EXPECT_EQ(hdr.type_id, BSV_TYPE_LOG_BE);
        EXPECT_EQ(hdr.os_id, BSV_OS_LINUX);
        EXPECT_EQ(hdr.arch_id, BSV_ARCH_X64);
        if (msg_len == 5) {
            // A short record must come through the frame unchanged, in length and in bytes.
            ASSERT_EQ(hdr.data_len, rlen);
            EXPECT_EQ(memcmp(hdr.data, rec, static_cast<size_t>(rlen)), 0);
        } else {
            EXPECT_EQ(n, BSV_FRAME_MAX);  // the record was cut to fit, NUL-terminated
            EXPECT_EQ(hdr.data[hdr.data_len - 1], 0);
        }
        bsv_value_exit(src);
    }
}

TEST_F(RecordCb, OwnTagsGiveNoRecordAndTheBuildPrefixGoes) {
    bsv_log_emit(6, "bsv", "f", 1, "g", "a");
    bsv_log_emit(6, "net", "f", 1, "g", "b");
    EXPECT_TRUE(g_seen.empty());
    // The bit 0x400 above the level must reach the callback unchanged. Of the path, only the part
    // from "src" on is kept in the record.
    bsv_log_emit(6 | 0x400, "dd_a", "d:\\work\\vzs\\src\\x.c", 7, "g", "c");
    ASSERT_EQ(g_seen.size(), 1U);
    EXPECT_EQ(g_seen_flags[0], 6 | 0x400);
    const auto t = texts_of(g_seen[0].data(), static_cast<int>(g_seen[0].size()));
    EXPECT_EQ(t[2], "src\\x.c");
    EXPECT_EQ(t[5], "c");
}

TEST_F(RecordCb, TheLogCallHandsOnEveryAcceptedMessage) {
    // Through a context of its own: the record step runs from the log call's slot.
    log2_ctx* ctx = log2_ctx_new();
    log2_ioctl_int(ctx, LOG2_CMD_CONSOLE_ON, 0);
    // Connects the record step to the log call. It has to come before the messages that the
    // callback should see.
    log_bsv_output_init();
    log2_printf(ctx, LOG2_VERB, "dd_a", "f", 1, "g", "filtered %d\n", 1);
    // The net-only flag does not keep a message from the record callback.
    log2_printf(ctx, LOG2_ERR | LOG2_F_NET_ONLY, "dd_a", "f", 2, "g", "net only %d", 2);
    ASSERT_EQ(g_seen.size(), 1U);  // verb is above the level: no record
    EXPECT_EQ(texts_of(g_seen[0].data(), static_cast<int>(g_seen[0].size()))[5], "net only 2");
    log2_exit(ctx);
}

// ---- channels ----

class Channel : public ::testing::Test {
protected:
    void SetUp() override {
        // Runs before each test, so it must also succeed when the channel is already registered,
        // and it brings the channel back after a test that dropped them all.
        ASSERT_EQ(bsv_reg_log(), 0);
    }
    static void emit(const char* tag, const char* msg) {
        bsv_log_emit(LOG2_INFO, tag, "f.c", 1, "fn", msg);
    }
    temp_dir dir_;
};

TEST_F(Channel, OpenChecksTheNameAndSizesTheRing) {
    char err[BSV_ERR_SIZE];
    EXPECT_EQ(bsv_open("nope", err), nullptr);
    EXPECT_STREQ(err, "name does not exist");
    bsv_reader* r = bsv_open("log?bsv_rbuf_size=64k", err);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->ring->all_size, 65536U);
    bsv_reader_info_rec info{};
    ASSERT_EQ(bsv_reader_info(r, &info), 0);
    EXPECT_STREQ(info.name, "log");
    EXPECT_EQ(info.type, 2);
    EXPECT_EQ(info.big_endian, 1);
    EXPECT_EQ(info.max_record, 1472);
    EXPECT_EQ(bsv_reader_is_open(r), 0);
    // A size of 0 selects the default ring of 1 MiB instead of failing.
    bsv_reader* d = bsv_open("log?bsv_rbuf_size=0", err);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->ring->all_size, 1024U * 1024U);
    bsv_close(d);
    // Eight slots: the ninth reader is refused.
    std::vector<bsv_reader*> more;
    // The reader r still holds a slot while d has given its slot back, so seven more make eight.
    for (int i = 0; i < 7; i++)
        more.push_back(bsv_open("log?bsv_rbuf_size=4k", err));
    EXPECT_EQ(bsv_open("log", err), nullptr);
    EXPECT_STREQ(err, "no free reader slot");
    for (bsv_reader* m : more)
        bsv_close(m);
    bsv_close(r);
}

TEST_F(Channel, FilterKeepsWhatItsRulesKeepAndPauseStopsWriting) {
    bsv_log_reader* all = bsv_open_log();
    bsv_log_reader* some = bsv_open_log();
    ASSERT_NE(all, nullptr);
    ASSERT_NE(some, nullptr);
    const std::string rules = dir_.file("rules.txt");
    std::ofstream(rules) << "tag == keep\nlevel <= 4\n";  // either holds: the record stays
    ASSERT_GE(bsv_reader_set_filter(some->reader, rules.c_str()), 0);
    // A rule file that cannot be read gives a negative result and leaves the earlier rules in
    // force: "two" is still filtered out below.
    EXPECT_LT(bsv_reader_set_filter(some->reader, dir_.file("missing").c_str()), 0);

    emit("keep", "one");
    emit("other", "two");
    bsv_log_emit(LOG2_WARN, "other", "f.c", 1, "fn", "three");
    // Pausing acts on this reader alone: "four" still reaches the other one, and resuming does not
    // deliver it later.
    bsv_reader_pause(all->reader);
    emit("keep", "four");
    bsv_reader_resume(all->reader);

    auto messages = [](bsv_log_reader* h) {
        std::vector<std::string> out;
        char line[2048];
        int level = 0;
        while (bsv_read_log(h, &level, line, sizeof line) > 0) {
            const std::string s(line);
            // Takes what follows the last space of the line, so this works only for messages of
            // one word.
            out.push_back(s.substr(s.rfind(' ') + 1));
        }
        return out;
    };
    EXPECT_EQ(messages(all), (std::vector<std::string>{"one", "two", "three"}));
    // "one" and "four" stay by their tag and "three" by its level. "two" meets neither rule, as
    // the info level lies above 4.
    EXPECT_EQ(messages(some), (std::vector<std::string>{"one", "three", "four"}));
    bsv_log_free(all);
    bsv_log_free(some);
}

TEST_F(Channel, TextLineHasTheLogFileForm) {
    bsv_log_reader* h = bsv_open_log();
    ASSERT_NE(h, nullptr);
    bsv_log_emit(LOG2_WARN, "dd_a", "f.c", 1, "fn", "msg text");
    char line[2048];
    int level = 0;
    const int n = bsv_read_log(h, &level, line, sizeof line);
    ASSERT_GT(n, 0);
    EXPECT_EQ(level, LOG2_WARN);
    const std::string s(line, static_cast<size_t>(n));
    // "yyyy-mm-dd hh:mm:ss.mmm WARN  <pid> --- [<thread>] dd_a fn(): msg text"
    ASSERT_GT(s.size(), 24U);
    EXPECT_EQ(s[4], '-');
    EXPECT_EQ(s[19], '.');
    // The date takes 10 characters, a space 1 and the time 8, so the dot is at index 19. Three
    // digits and a space follow, and the level starts at 24.
    const std::string rest = s.substr(24);
    EXPECT_EQ(rest.rfind("WARN  " + std::to_string(getpid()) + " --- [", 0), 0U) << rest;
    EXPECT_NE(rest.find("] dd_a fn(): msg text"), std::string::npos) << rest;
    const uint8_t* raw = nullptr;
    // An empty ring gives 0, a null reader -1.
    EXPECT_EQ(bsv_read_raw_log(h, &raw), 0);  // nothing more
    EXPECT_EQ(bsv_read_raw_log(nullptr, &raw), -1);
    bsv_log_free(h);
}

TEST_F(Channel, FullRingDropsAndCountsIt) {
    char err[BSV_ERR_SIZE];
    // 4 KiB of 1474-byte slots: two records fit.
    bsv_reader* r = bsv_open("log?bsv_rbuf_size=4k", err);
    ASSERT_NE(r, nullptr);
    for (int i = 0; i < 5; i++)
        emit("t", "x");
    char* text = bsv_reader_stat_text(r);
    ASSERT_NE(text, nullptr);
    const std::string s(text);
    os_free(text);
    // The write count includes the refused records: 4096 bytes hold two slots of 1474, so of five
    // writes two are stored and three dropped.
    EXPECT_NE(s.find("write_count=5\n"), std::string::npos) << s;
    EXPECT_NE(s.find("drop_count=3\n"), std::string::npos) << s;
    uint8_t buf[BSV_LOG_READ_BUF];
    // One read can return several records in the buffer, so the cursor has to step through them
    // block by block.
    const int n = bsv_reader_read(r, buf, sizeof buf);
    rbuf_cursor cur{};
    rbuf_cursor_init(&cur, r->ring, buf, static_cast<size_t>(n));
    uint32_t len = 0;
    int blocks = 0;
    while (rbuf_block_next(&cur, &len) != nullptr)
        blocks++;
    EXPECT_EQ(blocks, 2);
    bsv_close(r);
}

TEST_F(Channel, DropAllDetachesReadersThatStaySafeToClose) {
    char err[BSV_ERR_SIZE];
    bsv_reader* r = bsv_open("log", err);
    ASSERT_NE(r, nullptr);
    // The count is compared with its earlier value, so the check does not rely on this reader
    // being the only one.
    const int before = bsv_consumers();
    bsv_drop_all();
    EXPECT_EQ(bsv_consumers(), before - 1);
    EXPECT_EQ(bsv_reader_is_open(r), -1);
    EXPECT_EQ(bsv_open("log", err), nullptr);
    EXPECT_STREQ(err, "name does not exist");
    emit("t", "after");  // no channel: nothing written, nothing read
    // Dropping the channel detaches the reader but does not free it; the caller still has to close
    // it.
    bsv_close(r);
    EXPECT_EQ(bsv_reg_log_type(), 2);
}

}  // namespace
