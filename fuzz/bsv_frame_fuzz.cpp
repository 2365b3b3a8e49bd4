// Fuzzes the frame check and the record reads of a collector: any bytes as a frame (in
// clear and obfuscated), then every field of the carried source header and log record,
// each read bounded by what the frame holds. Also schemas from the input.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "libbsv/bsv_frame.h"
#include "libbsv/bsv_value.h"

namespace {

bsv_value* g_src = nullptr;
bsv_value* g_log = nullptr;
const uint8_t kKey[16] = {7, 7, 7, 7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

void read_all(bsv_value* v, const uint8_t* rec, int len) {
    for (int i = 0; i < bsv_value_get_count(v); ++i) {
        uint64_t out = 0;
        if (bsv_value_get(&out, v, rec, len, i) == 0 && v->val[i].type == VALUE_TYPE_STRING) {
            const char* s = reinterpret_cast<const char*>(static_cast<uintptr_t>(out));
            FUZZ_EXPECT(s >= reinterpret_cast<const char*>(rec) &&
                        s + strlen(s) < reinterpret_cast<const char*>(rec) + len);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_quiet_log();
    g_src = bsv_type_open_value(BSV_TYPE_SOURCE_BE);
    g_log = bsv_type_open_value(BSV_TYPE_LOG_BE);
    bsv_set_frame_key(kKey);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Exact-size copy so that any read past the end is seen by the sanitizers.
    std::vector<uint8_t> frame(data, data + size);
    const int len = static_cast<int>(size > 4096 ? 4096 : size);
    const int type = bsv_parse_net_type(frame.data(), len);
    if (type >= 0) {
        FUZZ_EXPECT(len >= BSV_FRAME_MIN && len <= BSV_FRAME_MAX);
        const int blen = len - BSV_FRAME_HEAD - ((frame[3] & BSV_F_CRC) ? 1 : 0);
        const uint8_t* body = frame.data() + BSV_FRAME_HEAD;
        read_all(g_src, body, blen);
        bsv_source hdr{};
        if (bsv_source_read(frame.data(), len, g_src, &hdr) == 0) {
            FUZZ_EXPECT(hdr.data_len >= 0 && hdr.data + hdr.data_len <= frame.data() + len);
            read_all(g_log, hdr.data, hdr.data_len);
        }
        read_all(g_log, body, blen);
        if (blen > BSV_SOURCE_HOST_OFFSET) {
            const char* host = bsv_value_get_str(g_src, body, blen, 8);
            if (host != nullptr) {
                const int off = BSV_SOURCE_HOST_OFFSET + static_cast<int>(strlen(host)) + 1;
                if (off < blen)
                    read_all(g_log, body + off, blen - off);
            }
        }
    }
    // The input as a schema.
    const std::string schema = fuzz_text(data, size > 512 ? 512 : size);
    if (bsv_value* v = bsv_value_init(schema.c_str(), size & 1)) {
        read_all(v, data, static_cast<int>(size));
        bsv_value_exit(v);
    }
    return 0;
}
