// Fuzzes the batch executors with hostile requests over a small device in memory: every
// entry lands inside the device window or is refused, replies never overrun their
// buffer, and a reply's length words add up to its length.
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "libpal/comm/errp.h"
#include "libpal/memory/mem_endian.h"
#include "libpal/tframe/file_chain.h"

namespace {

constexpr int64_t kDevSize = 1 << 16;
unsigned char g_dev[kDevSize];

int64_t dev_pread(void*, void* buf, size_t len, int64_t off) {
    FUZZ_EXPECT(off >= 0);
    if (off >= kDevSize) {
        return 0;
    }
    size_t n = std::min<size_t>(len, static_cast<size_t>(kDevSize - off));
    memcpy(buf, g_dev + off, n);
    return static_cast<int64_t>(n);
}

int64_t dev_pwrite(void*, const void* buf, size_t len, int64_t off) {
    FUZZ_EXPECT(off >= 0);
    if (off >= kDevSize) {
        return 0;
    }
    size_t n = std::min<size_t>(len, static_cast<size_t>(kDevSize - off));
    memcpy(g_dev + off, buf, n);
    return static_cast<int64_t>(n);
}

int dev_error(void*, errp* e) {
    return ERRP_SET(e, VERR_DEV_IO, "device");
}

const file_chain_ops kOps = {dev_pread, dev_pwrite, dev_error};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const uint32_t rep_size = 64u + data[0] * 16u;
    std::vector<unsigned char> rep(rep_size);
    errp e{};
    const auto* req = data + 1;
    const auto len = static_cast<uint32_t>(size - 1);
    int n = file_chain_cpread_buf(nullptr, &kOps, req, len, rep.data(), rep_size, &e);
    FUZZ_EXPECT(n <= static_cast<int>(rep_size));
    if (n > 0) {
        // The length words and their data make up the reply exactly.
        uint32_t p = 0;
        while (p < static_cast<uint32_t>(n)) {
            FUZZ_EXPECT(p + 4 <= static_cast<uint32_t>(n));
            p += 4 + load_le32(rep.data() + p);
        }
        FUZZ_EXPECT(p == static_cast<uint32_t>(n));
    }
    n = file_chain_cpwrite_buf(nullptr, &kOps, req, len, rep.data(), rep_size, &e);
    FUZZ_EXPECT(n <= static_cast<int>(rep_size) && (n < 0 || n % 4 == 0));
    file_chain_cpread_buf(nullptr, nullptr, req, len, rep.data(), rep_size, nullptr);
    return 0;
}
