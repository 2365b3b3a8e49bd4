// Shell commands of the tests: peers and oracles (md5sum, dd, getfattr, ...) run through
// popen and read whole.
#include <sys/stat.h>

#include <cstdio>
#include <regex>
#include <string>

#include "test_support.h"

// Runs a command through a pipe and collects everything it prints; gnu_dd_size builds on this to
// ask dd how it reads a size. The output is read to its end before pclose waits, because a child
// that fills the pipe would otherwise block and never exit.
std::string command_output(const std::string& cmd, int* status) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        if (status != nullptr)
            *status = -1;
        return out;
    }
    char buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    const int st = pclose(p);
    if (status != nullptr)
        *status = st;
    return out;
}

std::optional<uint64_t> gnu_dd_size(const temp_dir& dir, const std::string& value) {
    const std::string file = dir.file("dd_out");
    std::remove(file.c_str());
    // With bs=1 seek counts bytes, and count=0 copies nothing, so 1K leaves a 1024-byte file.
    const std::string cmd =
        "LC_ALL=C dd if=/dev/null of='" + file + "' bs=1 seek='" + value + "' count=0 2>&1";
    const std::string out = command_output(cmd);
    if (out.find("invalid number") != std::string::npos)
        return std::nullopt;
    std::smatch m;
    if (std::regex_search(out, m, std::regex("failed to truncate to ([0-9]+) bytes")))
        return std::stoull(m[1]);
    struct stat st {};
    EXPECT_EQ(stat(file.c_str(), &st), 0) << out;
    return static_cast<uint64_t>(st.st_size);
}
