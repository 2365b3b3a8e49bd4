// Shared helpers of the image-library tests: running the independent tools, digests of
// files and of devices read through the block layer.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "libblock/block.h"
#include "libpal/hash/md5.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_hex.h"
#include "test_support.h"

namespace img_test {

inline constexpr uint32_t kIn = OS_FILE_RDONLY | OS_FILE_OFLAG | BD_OPEN_PROBE;
inline constexpr uint32_t kOut = OS_FILE_RDWR | OS_FILE_CREAT | OS_FILE_TRUNC | BD_OPEN_PROBE;

// Runs a shell command; its exit status.
inline int sh(const std::string& cmd) {
    const int r = std::system(("{ " + cmd + "\n} >/dev/null 2>&1").c_str());
    return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

// Standard output of a shell command.
inline std::string out_of(const std::string& cmd) {
    return command_output(cmd + " 2>/dev/null");
}

inline std::string md5sum(const std::string& path) {
    return out_of("md5sum '" + path + "'").substr(0, 32);
}

inline bool have(const char* tool) {
    return sh(std::string("command -v ") + tool) == 0;
}

// A source of random data and zeros, size a multiple of 1 MiB.
inline void make_source(const std::string& path, int random_mib, int zero_mib) {
    ASSERT_EQ(sh("head -c " + std::to_string(random_mib << 20) + " /dev/urandom > '" + path +
                 "' && head -c " + std::to_string(zero_mib << 20) + " /dev/zero >> '" + path + "'"),
              0);
}

// Everything the device gives from offset 0, hashed; the byte count in *total.
inline std::string md5_of_dev(bd_dev* d, int64_t* total) {
    pl_md5_ctx ctx;
    pl_md5_init(&ctx);
    std::vector<unsigned char> buf(1 << 20);
    int64_t off = 0;
    for (;;) {
        const int64_t n = bd_pread(d, buf.data(), static_cast<uint32_t>(buf.size()), off);
        if (n <= 0) {
            if (n < 0)
                off = -1;
            break;
        }
        pl_md5_update(&ctx, buf.data(), static_cast<size_t>(n));
        off += n;
    }
    *total = off;
    uint8_t dg[16];
    pl_md5_final(&ctx, dg);
    char hex[33];
    str_bin_encode_hex(dg, 16, hex, sizeof hex);
    return hex;
}

struct device {
    errp e{};
    bd_dev* d = nullptr;
    device(const std::string& name, uint32_t flags) {
        d = bd_open2s(name.c_str(), flags, nullptr, &e);
    }
    ~device() {
        close();
    }
    device(const device&) = delete;
    device& operator=(const device&) = delete;
    int close() {
        const int r = d != nullptr ? bd_close(d) : 0;
        d = nullptr;
        return r;
    }
    std::string msg() const {
        return errp_msg(&e);
    }
};

}  // namespace img_test
