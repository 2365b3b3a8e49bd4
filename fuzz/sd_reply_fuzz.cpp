// Fuzzes the remote-disk client's receive and reply check: the input is what a server
// sent on the connection (any number of frames). Every receive stays within the frame it
// read, a reply it accepts has a body inside the reply buffer, and the check of that body
// hands out only fields that lie in it.
#include <cstring>

#include "fuzz_support.h"
#include "libpal/string/str_safe.h"
#include "libvzsd/sd_comm.h"

namespace {

const blobmsg_rule kRules[] = {
    {"errno", BLOBMSG_TYPE_INT32}, {"errno_str", BLOBMSG_TYPE_STRING}, {"len", BLOBMSG_TYPE_INT32},
    {"flags", BLOBMSG_TYPE_INT32}, {"data", BLOBMSG_TYPE_BINARY},      {"fd", BLOBMSG_TYPE_INT64},
};
constexpr int kCount = sizeof kRules / sizeof kRules[0];

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vzsd_cli_ctx s{};
    errp e{};
    s.err = &e;
    FUZZ_EXPECT(net_open2(&s.conn, "net://mem", &e) == 0);
    if (size > 0)
        FUZZ_EXPECT(net_write(&s.conn, data, static_cast<int32_t>(size)) ==
                    static_cast<int32_t>(size));
    for (int frame = 0; frame < 4; frame++) {
        int32_t len = -1;
        const int st = vzsd_recv_request_len(&s, &len);
        vzsd_cli_set_last_error(&s, st);
        if (st != VZSD_OK)
            break;
        FUZZ_EXPECT(len >= 4 && len % 4 == 0 && len + 4 <= s.reply_size);
        const int32_t body = vzsd_reply_body_len(&s);
        FUZZ_EXPECT(body >= 0 && body + 4 <= len);
        for (int count = 2; count <= kCount; count += 2) {
            blob_attr* tb[kCount] = {};
            if (cli_blobmsg_parse(kRules, count, tb, vzsd_reply_body(&s), body) != 0)
                continue;
            const auto* lo = static_cast<const unsigned char*>(vzsd_reply_body(&s));
            for (int i = 0; i < count; i++) {
                if (tb[i] == nullptr)
                    continue;
                const auto* d = static_cast<const unsigned char*>(blobmsg_data_ptr(tb[i]));
                FUZZ_EXPECT(d >= lo && d + blobmsg_data_size(tb[i]) <= lo + body);
            }
            if (blobmsg_get_u32(tb[0]) != 0)
                str_safecopy(s.srv_errstr, static_cast<const char*>(blobmsg_data_ptr(tb[1])));
        }
    }
    vzsd_cli_ctx_free(&s);
    return 0;
}
