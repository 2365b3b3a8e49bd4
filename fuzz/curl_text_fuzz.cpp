// Fuzzes the URL driver's text handling of outside input: debug lines of any bytes (a
// server's headers) with credential headers hidden and the output bounded, and queries
// of any text filtered down to the items that may reach a server; Content-Range values
// and FTP SIZE replies of any bytes.
#include <strings.h>

#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "libcurl_drv/bdrv_curl.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = fuzz_text(data, size);
    for (size_t cap : {size_t{1}, size_t{16}, size_t{1024}}) {
        std::string out(cap, '\x7f');
        curl_debug_line_hide(text.data(), text.size(), out.data(), cap);
        const size_t n = std::strlen(out.c_str());
        FUZZ_EXPECT(n < cap);
        FUZZ_EXPECT(std::memchr(out.data(), '\n', n) == nullptr);
        if (strncasecmp(text.c_str(), "authorization:", 14) == 0 && cap > 16)
            FUZZ_EXPECT(std::strcmp(out.c_str() + 14, " _") == 0);
    }
    char q[512];
    curl_query_for_server(text.c_str(), q, sizeof(q));
    FUZZ_EXPECT(std::strlen(q) < sizeof(q));
    for (const char* key : {"password=", "key=", "cookie=", "proxy_url="}) {
        const char* at = std::strstr(q, key);
        FUZZ_EXPECT(at == nullptr || (at != q && at[-1] != '&'));
    }
    int64_t first = 0;
    int64_t last = 0;
    int64_t total = 0;
    if (curl_content_range_parse(text.c_str(), &first, &last, &total))
        FUZZ_EXPECT(total >= -1);
    const int64_t ftp = curl_ftp_size_reply(reinterpret_cast<const char*>(data), size);
    FUZZ_EXPECT(ftp >= -1 && ftp < 1000000000000000000);
    return 0;
}
