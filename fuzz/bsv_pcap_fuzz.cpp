// Fuzzes the readers of the pcap and record side: the size cut's walk over any bytes as a
// capture (both byte orders, any cut point), and any bytes as a log record taken from a
// channel reader and turned back into a text line, each read bounded by the record.
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "libbsv/bsv_channel.h"
#include "libpal/memory/mem_endian.h"
#include "libpal/mpcap/mpcap.h"

namespace {

bsv_log_reader* g_reader = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_quiet_log();
    g_reader = bsv_open_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Exact-size copy so that any read past the end is seen by the sanitizers.
    const std::vector<uint8_t> buf(data, data + size);
    const int64_t want = size >= 4 ? static_cast<int64_t>(load_be32(data) % 0x20000) : 0;
    for (int big = 0; big < 2; big++) {
        const int64_t off = mpcap_cut_offset(buf.data(), buf.size(), big, want);
        FUZZ_EXPECT(off == -1 || (off >= MPCAP_HDR_SIZE && static_cast<size_t>(off) <= size));
    }
    if (g_reader != nullptr && size > 0 && size <= 1472) {
        bsv_channel_write(bsv_log_channel(), buf.data(), static_cast<int>(buf.size()));
        char line[2048];
        int level = 0;
        while (bsv_read_log(g_reader, &level, line, sizeof line) > 0)
            FUZZ_EXPECT(strlen(line) < sizeof line);
    }
    return 0;
}
