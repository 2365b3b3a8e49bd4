// Helpers of the partition-table tests: shell commands with their output, image files
// of a given size, and the list read back as plain rows.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "libpart/libpart.h"
#include "test_support.h"

namespace part_test {

using bytes = std::vector<uint8_t>;

// The command's standard output; status through *rc.
inline std::string run(const std::string& cmd, int* rc = nullptr) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        if (rc != nullptr)
            *rc = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    const int st = pclose(p);
    if (rc != nullptr)
        *rc = st;
    return out;
}

inline bool have(const char* tool) {
    int rc = 0;
    run(std::string("command -v ") + tool + " >/dev/null 2>&1", &rc);
    return rc == 0;
}

inline void write_file(const std::string& path, const bytes& b) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline void make_sparse(const std::string& path, uint64_t size) {
    int rc = 0;
    run("truncate -s " + std::to_string(size) + " '" + path + "'", &rc);
    ASSERT_EQ(rc, 0);
}

struct row {
    uint64_t start;
    uint64_t size;
    std::string name;
    bool bad = false;  // an entry that is no partition, kept in its place
    bool operator==(const row& o) const {
        return start == o.start && size == o.size && bad == o.bad;
    }
};

inline std::ostream& operator<<(std::ostream& os, const row& r) {
    return os << "{" << r.start << "," << r.size << ",\"" << r.name << "\"" << (r.bad ? ",bad" : "")
              << "}";
}

// libpart_get of a name: the result, the rows, the type and the error text.
struct listing {
    int rc = 0;
    std::vector<row> rows;
    uint32_t type = 99;
    uint32_t sector_size = 0;
    std::string err;
};

inline listing list_of(const std::string& name) {
    libpart_register();  // starts the block layer once
    listing l;
    libpart_info info{};
    std::string err(LIBPART_ERRBUF_SIZE, '\0');
    l.rc = libpart_get(name.c_str(), &info, err.data());
    l.err = err.c_str();
    for (uint32_t i = 0; i < info.count; ++i)
        l.rows.push_back({info.entries[i]->start, info.entries[i]->size, info.entries[i]->name,
                          info.entries[i]->bad[0] != '\0'});
    l.type = info.type;
    l.sector_size = info.sector_size;
    libpart_free(&info);
    return l;
}

}  // namespace part_test
