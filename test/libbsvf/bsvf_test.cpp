// pcap captures of log records: the golden global header, packets made from records,
// appending, refusals, the size limit (a valid capture of the newest packets), the cut
// walk over malformed captures, the ".pcap" log file, and tcpdump and the independent
// python3 decoder reading what the tests wrote.
#include "libbsvf/bsvf.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "libbsv/bsv_log.h"
#include "liblog/file/log_file.h"
#include "liblog/log2.h"
#include "libpal/memory/mem_endian.h"
#include "libpal/mpcap/mpcap.h"
#include "test_support.h"

namespace {

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::string hex(const uint8_t* p, size_t n) {
    std::string out;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02x", p[i]);
        out += b;
    }
    return out;
}

std::string run(const std::string& cmd, int* status) {
    return command_output(cmd + " 2>&1", status);
}

// Packets of a big-endian capture walked from the header on; -1 when it does not end on
// a packet boundary.
int packet_count(const std::vector<uint8_t>& f) {
    size_t off = MPCAP_HDR_SIZE;
    int n = 0;
    while (off + MPCAP_PKT_HDR_SIZE <= f.size()) {
        off += MPCAP_PKT_HDR_SIZE + load_be32(f.data() + off + 8);
        n++;
    }
    return off == f.size() ? n : -1;
}

class Pcap : public ::testing::Test {
protected:
    static int record(uint8_t* rec, const char* msg) {
        return bsv_log_record_build(rec, LOG2_INFO, "dd_a", "f.c", 1, "fn", msg);
    }
    temp_dir dir_;
};

TEST_F(Pcap, NewCaptureHasTheGoldenHeaderAndRecordPackets) {
    const std::string path = dir_.file("a.pcap");
    bsvf_pcap* p = bsvf_pcap_create(path.c_str(), 2);
    ASSERT_NE(p, nullptr);
    uint8_t rec[BSV_LOG_RECORD_MAX];
    // A record of 100 bytes.
    const std::string msg(100 - 21 - 5 - 2 - 4 - 2 - 3 - 1, 'm');
    int len = 0;
    for (size_t cut = 0; cut < msg.size(); cut++) {
        len = record(rec, msg.substr(cut).c_str());
        if (len <= 100)
            break;
    }
    ASSERT_EQ(len, 100);
    ASSERT_EQ(bsvf_pcap_write(p, rec, len), 0);
    EXPECT_EQ(bsvf_pcap_write(p, rec, 0), 0);  // an empty packet header
    {
        log_capture cap;
        EXPECT_EQ(bsvf_pcap_write(p, rec, 12), -1);
        EXPECT_TRUE(cap.contains("expr[len > 12]: assert failed\n"));
    }
    EXPECT_EQ(bsvf_pcap_flush(p), 0);
    EXPECT_EQ(bsvf_pcap_pipe_reset(p), -1);
    EXPECT_EQ(bsvf_pcap_pipe_flush(p), -1);
    EXPECT_EQ(bsvf_pcap_free(p), 0);

    const auto f = read_file(path);
    ASSERT_EQ(f.size(), 24U + 16 + 88 + 16);
    EXPECT_EQ(hex(f.data(), 24), "a1b2c3d40002000400000000000000000001000000000094");
    const uint8_t* ph = f.data() + 24;
    EXPECT_EQ(load_be32(ph), static_cast<uint32_t>(load_be64(rec)));
    EXPECT_EQ(load_be32(ph + 4), load_be32(rec + 8));
    EXPECT_EQ(load_be32(ph + 8), 88U);
    EXPECT_EQ(load_be32(ph + 12), 88U);
    EXPECT_EQ(load_be32(ph + 16), static_cast<uint32_t>(getpid()));
    EXPECT_EQ(memcmp(ph + 16, rec + 12, 88), 0);
    EXPECT_EQ(hex(f.data() + 24 + 16 + 88, 16), std::string(32, '0'));

    EXPECT_EQ(bsvf_type_2_dlt(1), 147);
    EXPECT_EQ(bsvf_type_2_dlt(15), 161);
    EXPECT_EQ(bsvf_type_2_dlt(16), -1);
    EXPECT_EQ(bsvf_pcap_create(dir_.file("b.pcap").c_str(), 4), nullptr);  // no schema
    EXPECT_EQ(bsvf_pcap_create(dir_.file("no/such/dir/").c_str(), 2), nullptr);
}

TEST_F(Pcap, AppendingWritesNoSecondHeaderAndRefusesAnotherKind) {
    const std::string path = dir_.file("a.pcap");
    uint8_t rec[BSV_LOG_RECORD_MAX];
    for (int round = 0; round < 2; round++) {
        bsvf_pcap* p = bsvf_pcap_append(path.c_str(), 2);
        ASSERT_NE(p, nullptr);
        const int len = record(rec, round == 0 ? "one" : "two");
        ASSERT_EQ(bsvf_pcap_write(p, rec, len), 0);
        bsvf_pcap_free(p);
    }
    const auto f = read_file(path);
    EXPECT_EQ(packet_count(f), 2);
    // Little-endian packets of type 1 would make the big-endian capture unreadable.
    log_capture cap;
    EXPECT_EQ(bsvf_pcap_append(path.c_str(), 1), nullptr);
    EXPECT_EQ(read_file(path), f);
}

TEST_F(Pcap, SizeLimitKeepsAValidCaptureOfTheNewestPackets) {
    const std::string path = dir_.file("a.pcap");
    bsvf_pcap* p = bsvf_pcap_create(path.c_str(), 2);
    ASSERT_NE(p, nullptr);
    uint8_t rec[BSV_LOG_RECORD_MAX];
    size_t largest = 0;
    for (int i = 0; i < 200; i++) {
        const std::string msg =
            "packet " + std::to_string(i) + std::string(static_cast<size_t>(i % 37), '.');
        const int len = record(rec, msg.c_str());
        ASSERT_EQ(bsvf_pcap_write(p, rec, len), 0);
        ASSERT_EQ(bsvf_pcap_set_fsize(p, 4096), 0);
        bsvf_pcap_flush(p);
        const auto f = read_file(path);
        largest = std::max(largest, f.size());
        EXPECT_LE(f.size(), 4096U + 16 + static_cast<size_t>(len) - 12) << i;
        ASSERT_GT(packet_count(f), 0) << i;
        EXPECT_EQ(hex(f.data(), 8), "a1b2c3d400020004");
    }
    bsvf_pcap_free(p);
    EXPECT_GT(largest, 3000U);
    // The newest packet is the last one; the python3 decoder and tcpdump read the file.
    int status = 0;
    const std::string out = run(std::string("python3 ") + BSV_DECODER + " pcap " + path, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("\"linktype\": 148"), std::string::npos) << out;
    EXPECT_NE(out.find("\"msg\": \"packet 199" + std::string(199 % 37, '.') + "\"}}"),
              std::string::npos)
        << out;
    if (access("/usr/bin/tcpdump", X_OK) == 0 || access("/usr/sbin/tcpdump", X_OK) == 0) {
        const std::string td = run("tcpdump -nn -r " + path, &status);
        EXPECT_EQ(status, 0) << td;
        EXPECT_NE(td.find("link-type 148"), std::string::npos) << td;
        const auto f = read_file(path);
        size_t packets = 0;
        for (size_t at = td.find("UNSUPPORTED"); at != std::string::npos;
             at = td.find("UNSUPPORTED", at + 1))
            packets++;
        EXPECT_EQ(packets, static_cast<size_t>(packet_count(f))) << td;
    }
}

TEST(PcapCut, WalkIsBoundedByTheBuffer) {
    // Header, then packets of captured lengths 4 and 2, big-endian.
    std::vector<uint8_t> b(24, 0);
    auto add = [&](uint32_t caplen) {
        uint8_t h[16] = {};
        store_be32(h + 8, caplen);
        b.insert(b.end(), h, h + 16);
        b.insert(b.end(), caplen, 0xee);
    };
    add(4);
    add(2);
    struct row {
        size_t size;
        int64_t want;
        int64_t off;
    };
    const row rows[] = {
        {b.size(), 0, 24},       // nothing to skip
        {b.size(), 25, 44},      // past the first packet
        {b.size(), 44, 44},      //
        {b.size(), 45, 62},      // all packets go
        {b.size(), 100, 62},     // want beyond the end: the end
        {b.size() - 1, 45, -1},  // the second packet is cut
        {30, 25, -1},            // a packet header is cut
        {23, 0, -1},             // no global header
    };
    for (const row& r : rows)
        EXPECT_EQ(mpcap_cut_offset(b.data(), r.size, 1, r.want), r.off) << r.size << " " << r.want;
    store_be32(b.data() + 24 + 8, 0xffffffffU);  // a length past everything
    EXPECT_EQ(mpcap_cut_offset(b.data(), b.size(), 1, 30), -1);
    EXPECT_EQ(mpcap_cut_offset(b.data(), b.size(), 0, 30), -1);
}

TEST_F(Pcap, MalformedCaptureIsLeftWholeAndReported) {
    const std::string path = dir_.file("a.pcap");
    bsvf_pcap* p = bsvf_pcap_create(path.c_str(), 2);
    ASSERT_NE(p, nullptr);
    // A packet header whose captured length passes the end of the file, then a good one.
    uint8_t bad[MPCAP_PKT_HDR_SIZE] = {};
    store_be32(bad + 8, 100000);
    store_be32(bad + 12, 100000);
    ASSERT_EQ(fwrite(bad, 1, sizeof bad, p->dumper->fp), sizeof bad);
    uint8_t rec[BSV_LOG_RECORD_MAX];
    ASSERT_EQ(bsvf_pcap_write(p, rec, record(rec, "fine")), 0);
    bsvf_pcap_flush(p);
    const auto before = read_file(path);
    {
        log_capture cap;
        EXPECT_EQ(bsvf_pcap_set_fsize(p, 64), -1);
        EXPECT_TRUE(cap.contains("file error offset=32 fsize=")) << cap.text();
    }
    EXPECT_EQ(read_file(path), before);
    // From inside a log call the line goes to standard error.
    mpcap_set_quiet(true);
    testing::internal::CaptureStderr();
    EXPECT_EQ(bsvf_pcap_set_fsize(p, 64), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    mpcap_set_quiet(false);
    EXPECT_NE(err.find("file error offset=32 fsize="), std::string::npos) << err;
    bsvf_pcap_free(p);
}

TEST_F(Pcap, PcapLogFileGetsRecordsAndNoText) {
    log_file_output_init();
    bsvf_log_file_init();
    log2_ctx* ctx = log2_ctx_new();
    log2_ioctl_int(ctx, LOG2_CMD_CONSOLE_ON, 0);
    const std::string path = dir_.file("run.pcap");
    ASSERT_EQ(log2_ioctl(ctx, LOG2_CMD_FILE_PATH, path.c_str(), 0), 0);
    log2_ioctl_int(ctx, LOG2_CMD_FILE_ON, 1);
    for (int i = 0; i < 3; i++)
        log2_printf(ctx, LOG2_INFO, "dd_a", "f.c", i, "fn", "line %d\n", i);
    log2_exit(ctx);
    const auto f = read_file(path);
    ASSERT_GE(f.size(), 24U);
    EXPECT_EQ(hex(f.data(), 4), "a1b2c3d4");
    EXPECT_EQ(packet_count(f), 3);
    const std::string body(f.begin(), f.end());
    EXPECT_EQ(body.find("INFO"), std::string::npos);  // no text lines
    int status = 0;
    const std::string out = run(std::string("python3 ") + BSV_DECODER + " pcap " + path, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("\"msg\": \"line 2\\n\""), std::string::npos) << out;
}

}  // namespace
