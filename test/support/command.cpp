// Shell commands of the tests: peers and oracles (md5sum, dd, getfattr, ...) run through
// popen and read whole.
#include <cstdio>
#include <string>

#include "test_support.h"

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
