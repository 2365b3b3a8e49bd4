// Helpers of the vzz image tests: source patterns, whole files, the image handle with its
// error record, the fixture tool (vzz_tool.py) and the lz4 command as independent checks.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "libvzz/vzz.h"
#include "test_support.h"

namespace vzz_test {

using bytes = std::vector<uint8_t>;

// A third each of zeros, random bytes and text, in 4 KiB runs (the seed shifts them).
inline bytes pattern(size_t n, uint32_t seed = 1) {
    bytes b(n);
    std::mt19937 rng(seed);
    static const char text[] = "convert and copy a file, block by block; ";
    constexpr size_t tlen = sizeof text - 1;
    for (size_t run = 0; run * 4096 < n; run++) {
        uint8_t* p = b.data() + run * 4096;
        const size_t len = std::min<size_t>(4096, n - run * 4096);
        switch ((run + seed) % 3) {
            case 0:
                break;  // zeros
            case 1:
                for (size_t i = 0; i < len; i += 4) {
                    const auto v = static_cast<uint32_t>(rng());
                    memcpy(p + i, &v, std::min<size_t>(4, len - i));
                }
                break;
            default:
                for (size_t i = 0; i < len; i++)
                    p[i] = static_cast<uint8_t>(text[(run * 4096 + i) % tlen]);
        }
    }
    return b;
}

inline void write_file(const std::string& path, const bytes& b) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline bytes read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The first n bytes of a file.
inline bytes read_head(const std::string& path, size_t n = 64) {
    std::ifstream f(path, std::ios::binary);
    bytes b(n);
    f.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(n));
    b.resize(static_cast<size_t>(f.gcount()));
    return b;
}

inline bool exists(const std::string& path) {
    std::ifstream f(path);
    return f.good();
}

// Runs a shell command; its standard output (first line kept) and exit status.
inline int run(const std::string& cmd, std::string* out = nullptr) {
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return -1;
    char line[512] = "";
    std::string text;
    while (fgets(line, sizeof line, p) != nullptr)
        text += line;
    const int st = pclose(p);
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    if (out != nullptr)
        *out = text;
    return st;
}

inline std::string tool() {
    return std::string("python3 '") + VZZ_TOOL + "' ";
}

// The image's records through vzz_tool.py frame and `lz4 -d`; "" when they restore the
// bytes of src exactly (cmp), else what went wrong. info gets the tool's summary line.
inline std::string lz4_restores(const temp_dir& dir, const std::string& image,
                                const std::string& src, std::string* info = nullptr) {
    const std::string fr = dir.file("check.lz4"), out = dir.file("check.out");
    std::string line;
    if (run(tool() + "frame '" + image + "' '" + fr + "' 2>&1", &line) != 0)
        return "vzz_tool: " + line;
    if (info != nullptr)
        *info = line;
    if (run("lz4 -d -q -f '" + fr + "' '" + out + "' 2>&1") != 0)
        return "lz4 -d failed";
    if (run("cmp '" + out + "' '" + src + "' 2>&1", &line) != 0)
        return "cmp: " + line;
    return "";
}

// An open image with its error record; closed at the end of the scope.
struct image {
    errp e{};
    vzz_handle* h = nullptr;
    image(const std::string& path, os_file_flags flags) {
        h = vzz_open(path.c_str(), flags, &e);
    }
    ~image() {
        close();
    }
    int close() {
        const int r = vzz_close(h);
        h = nullptr;
        return r;
    }
    explicit operator bool() const {
        return h != nullptr;
    }
};

inline constexpr os_file_flags kCreate = OS_FILE_RDWR | OS_FILE_CREAT | OS_FILE_TRUNC;
inline constexpr os_file_flags kResume = OS_FILE_RDWR | OS_FILE_CREAT | OS_FILE_APPEND;
inline constexpr os_file_flags kRead = OS_FILE_RDONLY;

// Appends src from the image's current length on, block by block. true when every
// write took its whole block.
inline bool append(vzz_handle* h, const bytes& src) {
    const auto bl = static_cast<size_t>(vzz_get_block_len(h));
    for (auto pos = static_cast<size_t>(vzz_size(h)); pos < src.size(); pos += bl) {
        const size_t n = std::min(bl, src.size() - pos);
        if (vzz_pwrite(h, static_cast<int64_t>(pos), src.data() + pos, static_cast<int32_t>(n)) !=
            static_cast<int>(n))
            return false;
    }
    return true;
}

// A new image of src with the given block length, completed (offset table) and closed.
inline bool make_image(const std::string& path, const bytes& src, uint32_t block_len) {
    image im(path, kCreate);
    return im && vzz_set_block_len(im.h, block_len) == 0 && append(im.h, src) &&
           vzz_woff_cache_write_to_file(im.h) == 0 && im.close() == 0;
}

// The whole image, read in pieces of step bytes.
inline bytes read_all(vzz_handle* h, size_t step = 1 << 20) {
    bytes out(static_cast<size_t>(vzz_size(h)));
    size_t done = 0;
    while (done < out.size()) {
        const int64_t n = vzz_pread(h, static_cast<int64_t>(done), out.data() + done,
                                    static_cast<int64_t>(std::min(step, out.size() - done)));
        if (n <= 0)
            return {};
        done += static_cast<size_t>(n);
    }
    return out;
}

// Read system calls of this process so far (/proc/self/io).
inline long read_calls() {
    std::ifstream f("/proc/self/io");
    std::string key;
    long v = 0;
    while (f >> key >> v)
        if (key == "syscr:")
            return v;
    return -1;
}

}  // namespace vzz_test
