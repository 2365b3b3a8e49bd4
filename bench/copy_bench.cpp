// Copy speed of the copy engine beside GNU dd, in one run, best of three, with the same
// block size (2 MiB): file to file, file to /dev/null and file to a target given on the
// command line (a loop device, say), each also with iflag=direct and oflag=direct. The
// source is a page-cached file (default in /dev/shm, so direct I/O on it falls back to
// a file on the current directory's file system). Prints seconds and the ratio of our
// time to dd's (goal: 1.0 or less).
// Usage: copy_bench [device [size_mib]]. Not a test: run it by hand on an idle machine.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libdd/dd.h"
#include "liblog/log2.h"

namespace {

double seconds_of(const std::string& cmd) {
    auto t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0)
        return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// One run of the engine, quiet; flags are dd_flags words to add.
double ours(const std::string& in, const std::string& out, uint32_t flags) {
    dd_options o{};
    dd_opts_default(&o);
    o.if_ = strdup(in.c_str());
    o.of = strdup(out.c_str());
    o.flags |= flags | DD_FLAG_STATUS_NONE;
    o.flags &= ~static_cast<uint32_t>(DD_FLAG_IIMAGE | DD_FLAG_OIMAGE);  // as iflag=file oflag=file
    auto t0 = std::chrono::steady_clock::now();
    dd_ctx* ctx = dd_open();
    int rc = dd_work(ctx, &o);
    if (rc == 0)
        rc = dd_wait_stop(ctx);
    dd_close(ctx);
    dd_opts_free(&o);
    // A larger device than the source ends with the unread-bytes status (1): still a copy.
    if (rc != 0 && rc != 1)
        return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

template <typename F>
double best_of_three(F f) {
    double best = -1;
    for (int i = 0; i < 3; i++) {
        const double s = f();
        if (s > 0 && (best < 0 || s < best))
            best = s;
    }
    return best;
}

void row(const std::string& what, double us, double dd) {
    printf("%-40s vzdd %7.3f s   dd %7.3f s   ratio %.2f\n", what.c_str(), us, dd,
           us > 0 && dd > 0 ? us / dd : 0.0);
}

struct bench_case {
    const char* name;
    std::string out;
    uint32_t flags;
    const char* dd_flags;
};

}  // namespace

int main(int argc, char** argv) {
    log2_ioctl(nullptr, LOG2_CMD_SET_CONSOLE_LEVEL_NAME, "err", 0);
    log2_set_level_name(nullptr, "err");
    const std::string dev = argc > 1 ? argv[1] : "";
    const long long mib = argc > 2 ? atoll(argv[2]) : 1024;
    const std::string src = "vzdd_copy_bench.src";
    const std::string dst = "vzdd_copy_bench.dst";
    if (seconds_of("head -c " + std::to_string(mib << 20) + " /dev/urandom > " + src) < 0)
        return 1;
    libdd_init();
    const bench_case cases[] = {
        {"file -> file", dst, 0, ""},
        {"file -> file, iflag/oflag=direct", dst, DD_FLAG_IDIRECT | DD_FLAG_ODIRECT,
         " iflag=direct oflag=direct"},
        {"file -> /dev/null", "/dev/null", 0, ""},
        {"file -> /dev/null, iflag=direct", "/dev/null", DD_FLAG_IDIRECT, " iflag=direct"},
        {"file -> device", dev, 0, " conv=notrunc"},
        {"file -> device, iflag/oflag=direct", dev, DD_FLAG_IDIRECT | DD_FLAG_ODIRECT,
         " iflag=direct oflag=direct conv=notrunc"},
    };
    printf("source %s, %lld MiB, bs=2M; ratio = our time / dd's\n", src.c_str(), mib);
    for (const bench_case& c : cases) {
        if (c.out.empty())
            continue;
        const std::string cmd = "dd if=" + src + " of=" + c.out + " bs=2M status=none" + c.dd_flags;
        const double theirs = best_of_three([&] { return seconds_of(cmd); });
        const double us = best_of_three([&] { return ours(src, c.out, c.flags); });
        row(c.name, us, theirs);
    }
    libdd_fini();
    unlink(src.c_str());
    unlink(dst.c_str());
    return 0;
}
