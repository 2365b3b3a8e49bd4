// Fuzzes the remote-disk client's read and write replies and the server information: the
// first byte picks the codec ("lz4" or "none"), the read form (plain or packed, at an
// offset or not) and whether a write is answered instead; the rest is what the server
// sent. A read never writes past the caller's room (ASan) and never reports more than it
// asked; a write never reports more than it sent. The same bytes as server information
// set only the flags the version text allows.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "libpal/string/str_safe.h"
#include "libvzsd/sd_cli.h"
#include "libvzsd/sd_req_pack.h"

namespace {

constexpr uint32_t kLen = 4096;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_quiet_log();
    zcomp_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const uint8_t mode = data[0];
    vzsd_cli_ctx s{};
    errp e{};
    s.err = &e;
    str_safecopy(s.pack.name, (mode & 1) != 0 ? "none" : "lz4");
    FUZZ_EXPECT(zcomp_open_ex(&s.pack) == 0);
    FUZZ_EXPECT(net_open2(&s.conn, "net://mem", &e) == 0);
    if (size > 1)
        FUZZ_EXPECT(net_write(&s.conn, data + 1, static_cast<int32_t>(size - 1)) ==
                    static_cast<int32_t>(size - 1));
    const int64_t off = (mode & 4) != 0 ? 512 : -1;
    if ((mode & 8) != 0) {
        std::vector<uint8_t> plain(kLen, 0x5a);
        int32_t put = -1;
        if (cli_write_imp(&s, 7, plain.data(), kLen, 0, off, 0, &put) == VZSD_OK)
            FUZZ_EXPECT(put >= 0 && static_cast<uint32_t>(put) <= kLen);
    } else {
        const bool raw = (mode & 2) != 0;
        // Exactly the room the caller promises, so that ASan sees any byte past it; a
        // packed read's room is apart from the plain length it asks for.
        const uint32_t cap = raw ? kLen + kLen / 2 : kLen;
        std::vector<uint8_t> buf(cap);
        int32_t got = -1;
        uint32_t zlen = 0;
        if (cli_read_imp(&s, 7, buf.data(), kLen, cap, off, raw ? 1 : 0, &got, &zlen) == VZSD_OK) {
            FUZZ_EXPECT(got >= 0 && static_cast<uint32_t>(got) <= kLen);
            if (raw)
                FUZZ_EXPECT(zlen <= cap);
        }
    }
    vzsd_cli_set_last_error(&s, VZSD_OK);
    vzsd_cli_ctx_free(&s);
    zcomp_close(&s.pack);

    const std::string info(reinterpret_cast<const char*>(data + 1), size - 1);
    vzsd_cli_ctx t{};
    vzsd_cli_parse_info(&t, info.c_str());
    FUZZ_EXPECT(strlen(t.ver) < sizeof t.ver && strlen(t.log_file) < sizeof t.log_file);
    if (t.ver[0] == '\0')
        FUZZ_EXPECT(t.v153 == 0 && t.v164 == 0 && t.v182 == 0);
    FUZZ_EXPECT(t.v182 == 0 || t.v164 == 1);
    return 0;
}
