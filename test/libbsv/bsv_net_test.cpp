// The network log against a loopback UDP collector: which calls are sent, the frames'
// bytes (also read by the independent python3 decoder), obfuscation and its key, the
// default port, the vzdd.ini key, the settings dump, and collectors that cannot be reached.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bsv_net_support.h"
#include "liblog/conf/log2_init.h"
#include "liblog/log2.h"
#include "libpal/memory/os_malloc.h"
#include "test_support.h"

namespace {

// Points a log context at a UDP collector on loopback and compares the frames that arrive with the
// calls that were made. Tests that deliver set the collector's URL on a context, wait for the
// network output to open, log with different flags, then drain the collector. Message texts are
// checked in process by frame_msg, and in two tests whole frames also go through a python3
// decoder. The cipher switch and frame key lie outside the context, so the fixture resets them
// separately after each test.
const char kKeyHex[] = "000102030405060708090a0b0c0d0e0f";

class NetLog : public ::testing::Test {
protected:
    void SetUp() override {
        log_bsv_output_init();
        ctx_ = log2_ctx_new();
        log2_ioctl_int(ctx_, LOG2_CMD_CONSOLE_ON, 0);
    }
    // The udps test leaves the cipher and key set, and neither belongs to the context, so
    // log2_exit alone would let them reach the next test.
    void TearDown() override {
        log2_exit(ctx_);
        bsv_set_cipher(0);
        bsv_set_frame_key(nullptr);
    }
    // File, line and function are constants because the decoder's output is searched for exactly
    // these values. The message goes through "%s", so a percent sign in it is not taken as a
    // format.
    void log(int flags, const char* tag, const char* msg) {
        log2_printf(ctx_, flags, tag, "src/x.cpp", 12, "fn", "%s", msg);
    }
    // Runs the decoder over the frames; its output lines.
    std::string decode(const std::vector<std::vector<uint8_t>>& frames, const char* key = "") {
        const std::string path = dir_.file("frames.bin");
        {
            // The inner block closes the stream, which flushes the frames to disk before the
            // decoder opens the file.
            std::ofstream f(path, std::ios::binary);
            for (const auto& fr : frames) {
                // Each frame is preceded by its length in two bytes, high byte first: 300 bytes
                // give 01 2c.
                const char len[2] = {static_cast<char>(fr.size() >> 8),
                                     static_cast<char>(fr.size() & 0xff)};
                f.write(len, 2);
                f.write(reinterpret_cast<const char*>(fr.data()),
                        static_cast<std::streamsize>(fr.size()));
            }
        }
        // Standard error is joined to the output so that a decoder failure shows up in the
        // assertion text.
        const std::string cmd =
            std::string("python3 ") + BSV_DECODER + " frames " + path + " " + key + " 2>&1";
        std::string out;
        FILE* p = popen(cmd.c_str(), "r");
        char buf[4096];
        size_t n = 0;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        // pclose returns the wait status, which is 0 only when the command exited normally with
        // code 0.
        EXPECT_EQ(pclose(p), 0) << out;
        return out;
    }
    log2_ctx* ctx_ = nullptr;
    temp_dir dir_;
};

TEST_F(NetLog, FlaggedCallsArriveOnceAndOthersNever) {
    collector c;
    ASSERT_EQ(log2_ioctl(ctx_, LOG2_CMD_NET_URL, c.url().c_str(), 0), 0);
    ASSERT_TRUE(wait_opened(ctx_));
    log(LOG2_INFO, "dd_a", "plain");
    log(LOG2_INFO | LOG2_F_NET, "dd_a", "to the collector");
    log(LOG2_ERR | LOG2_F_NET_ONLY, "dd_a", "only there");
    // The tags bsv and net are held back even with the flag set, while dd_a with the same flags
    // goes out.
    log(LOG2_INFO | LOG2_F_NET, "bsv", "own tag");
    log(LOG2_INFO | LOG2_F_NET, "net", "own tag too");
    log(LOG2_VERB | LOG2_F_NET, "dd_a", "above the level");
    const auto got = c.drain();
    // Six calls must give exactly two frames, which also rules out a flagged call being sent
    // twice. The assertion stops the test here because both frames are indexed next.
    ASSERT_EQ(got.size(), 2U);
    EXPECT_EQ(frame_msg(got[0]), "to the collector");
    EXPECT_EQ(frame_msg(got[1]), "only there");
    // The wire form as the independent decoder reads it.
    const std::string out = decode(got);
    EXPECT_NE(out.find("\"flags\": 3, "), std::string::npos) << out;
    EXPECT_NE(out.find("\"type\": 6, "), std::string::npos) << out;
    // bsv_os_name and bsv_arch_name map these ids to linux and x64, so the check expects to run on
    // such a host.
    EXPECT_NE(out.find("\"os_id\": 2, \"arch_id\": 2, \"type_id\": 2"), std::string::npos) << out;
    EXPECT_NE(out.find("\"pid\": " + std::to_string(getpid())), std::string::npos) << out;
    EXPECT_NE(out.find("\"level\": 3, \"tag\": \"dd_a\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"file\": \"src/x.cpp\", \"line\": \"12\", \"func\": \"fn\", "
                       "\"msg\": \"to the collector\""),
              std::string::npos)
        << out;
}

TEST_F(NetLog, ObfuscationNeedsItsKeyAndNeverFallsBackToClear) {
    collector c;
    {
        log_capture cap;
        EXPECT_EQ(log2_ioctl(ctx_, LOG2_CMD_NET_URL, c.url("udps").c_str(), 0), -1);
        const std::string bad = c.url("udps") + "?key=0011zz";
        EXPECT_EQ(log2_ioctl(ctx_, LOG2_CMD_NET_URL, bad.c_str(), 0), -1);
        // Both refusals log the same line: the URL without a key, and the one whose key is too
        // short and not hex.
        EXPECT_EQ(cap.count("udps needs the frame key"), 2) << cap.text();
        EXPECT_FALSE(cap.contains("0011zz"));  // key values are hidden
    }
    // A refused URL must not leave the cipher switched on.
    EXPECT_EQ(bsv_get_cipher(), 0);
    // The scheme is accepted in capitals, and the dump below shows it kept as typed.
    const std::string url = c.url("UDPS") + "?key=" + kKeyHex;
    ASSERT_EQ(log2_ioctl(ctx_, LOG2_CMD_NET_URL, url.c_str(), 0), 0);
    ASSERT_TRUE(wait_opened(ctx_));
    log(LOG2_WARN | LOG2_F_NET, "dd_a", "hidden");
    const auto got = c.drain();
    ASSERT_EQ(got.size(), 1U);
    // Byte 3 stays readable in an enciphered frame: a plain frame has 3 there, and the extra bit 4
    // marks the cipher.
    EXPECT_EQ(got[0][3], 0x07);
    EXPECT_EQ(std::string(got[0].begin(), got[0].end()).find("hidden"), std::string::npos);
    EXPECT_EQ(frame_msg(got[0]), "hidden");  // deciphered with the same key
    const std::string out = decode(got, kKeyHex);
    EXPECT_NE(out.find("\"msg\": \"hidden\""), std::string::npos) << out;
    // The settings show the URL with its key hidden.
    char* dump = log2_conf_dump(ctx_);
    ASSERT_NE(dump, nullptr);
    EXPECT_NE(std::string(dump).find("log_bsvlog_url=" + c.url("UDPS") + "?key=_\n"),
              std::string::npos)
        << dump;
    // The dump is a heap string that the caller releases with os_free.
    os_free(dump);
}

TEST_F(NetLog, PortDefaultsTo514AndCloseEmptiesTheUrl) {
    ASSERT_EQ(log2_ioctl(ctx_, LOG2_CMD_NET_URL, "udp://127.0.0.1", 0), 0);
    // No wait is needed here, because host and port must already be filled in when the ioctl
    // returns.
    auto* st = static_cast<log_bsv*>(ctx_->net_state);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->port, 514);
    EXPECT_STREQ(st->host, "127.0.0.1");
    log2_conf_rec rec{};
    log2_conf_get(ctx_, &rec);
    EXPECT_STREQ(rec.bsvlog_url, "udp://127.0.0.1");
    const std::string too_long = "udp://" + std::string(9000, 'h');
    EXPECT_EQ(log2_ioctl(ctx_, LOG2_CMD_NET_URL, too_long.c_str(), 0), -1);
    // After the close the URL reads as an empty string, not as null.
    log_bsv_close(st);
    EXPECT_STREQ(log_bsv_get_url(st), "");
}

TEST_F(NetLog, IniKeyStartsTheNetworkLog) {
    collector c;
    log2_init_str("[other]\n", nullptr);  // the process's first configuration takes the default
    log2_ctx* ctx = log2_init_str(("[log]\nbsvlog=" + c.url() + "\n").c_str(), nullptr);
    ASSERT_NE(ctx, log2_default_peek());
    log2_ioctl_int(ctx, LOG2_CMD_CONSOLE_ON, 0);
    ASSERT_TRUE(wait_opened(ctx));
    log2_printf(ctx, LOG2_INFO | LOG2_F_NET, "dd_a", "f", 1, "g", "from ini");
    const auto got = c.drain();
    ASSERT_EQ(got.size(), 1U);
    EXPECT_EQ(frame_msg(got[0]), "from ini");
    // This context is separate from the fixture's ctx_, so TearDown does not end it.
    log2_exit(ctx);
}

TEST_F(NetLog, UnreachableCollectorsNeverStopTheLogCall) {
    // A port nobody listens on: the sends fail and are dropped.
    int port = 0;
    {
        // The collector takes a port and gives it up at the end of the block, which yields a
        // number that nobody is listening on.
        collector gone;
        port = gone.port();
    }
    const std::string url = "udp://127.0.0.1:" + std::to_string(port);
    ASSERT_EQ(log2_ioctl(ctx_, LOG2_CMD_NET_URL, url.c_str(), 0), 0);
    ASSERT_TRUE(wait_opened(ctx_));
    for (int i = 0; i < 2000; i++)
        log(LOG2_INFO | LOG2_F_NET, "dd_a", "into the void");
    log_bsv_stat st{};
    ASSERT_EQ(log_bsv_get_stat(static_cast<log_bsv*>(ctx_->net_state), &st), 0);
    EXPECT_EQ(st.open, 1);
    // The split is left open because UDP may accept a send to a closed port and report the refusal
    // on a later one. Only the sum is certain: each call is counted once.
    EXPECT_EQ(st.sent + st.dropped, 2000U);

    // A name that does not resolve: no socket, every frame dropped, the failure logged.
    log_capture cap;
    ASSERT_EQ(log2_ioctl(ctx_, LOG2_CMD_NET_URL, "udp://no-such-host.invalid:9", 0), 0);
    // wait_opened also succeeds when the attempt to open has failed, as st.open being 0 below
    // shows.
    ASSERT_TRUE(wait_opened(ctx_));
    log(LOG2_INFO | LOG2_F_NET, "dd_a", "held, then dropped");
    log(LOG2_INFO | LOG2_F_NET, "dd_a", "dropped");
    ASSERT_EQ(log_bsv_get_stat(static_cast<log_bsv*>(ctx_->net_state), &st), 0);
    EXPECT_EQ(st.open, 0);
    EXPECT_EQ(st.held, 0);
    // The failure line may come after the wait has ended, so it is polled for up to 100 times 10
    // ms, about one second.
    for (int i = 0; i < 100 && !cap.contains("os_udp_open no-such-host.invalid:9 failed"); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(cap.contains("os_udp_open no-such-host.invalid:9 failed\n")) << cap.text();
}

}  // namespace
