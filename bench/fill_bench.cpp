// Wipe speed of the fill writer beside dd, in one run, best of three: a fill byte against
// `dd if=/dev/zero` and random data against `dd if=/dev/urandom`, with the same block
// size (2 MiB), over a file in tmpfs (default /dev/shm) or a target given on the command
// line (a loop device, say). Prints MB/s and ratios (ours / dd).
// Usage: fill_bench [target [size_mib]]. Not a test: run it by hand on an idle machine.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "libpal/comm/errp.h"
#include "libpal/os/os_file.h"
#include "libpal/tframe/pwritex.h"

namespace {

constexpr uint32_t kBlock = 2u << 20;

double seconds_of(const std::string& cmd) {
    auto t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) {
        return -1;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double fill(const std::string& path, int64_t size, int32_t pattern) {
    os_file* f = os_file_open_posix(path.c_str(), O_RDWR | O_CREAT, 0600);
    if (f == nullptr) {
        return -1;
    }
    errp e{};
    pwritex px{};
    px.e = &e;
    auto t0 = std::chrono::steady_clock::now();
    double result = -1;
    if (pwritex_init(&px, f, pattern, kBlock) == 0) {
        int64_t off = 0;
        while (off < size && pwritex_exec(&px, off, kBlock) == kBlock) {
            off += kBlock;
        }
        os_file_fsync(f);
        if (off >= size) {
            result = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        }
    }
    pwritex_destroy(&px);
    os_file_close(f);
    return result;
}

template <typename F>
double best_of_three(F f) {
    double best = -1;
    for (int i = 0; i < 3; i++) {
        double s = f();
        if (s > 0 && (best < 0 || s < best)) {
            best = s;
        }
    }
    return best;
}

void row(const char* what, int64_t size, double ours, const char* peer, double theirs) {
    double mb = static_cast<double>(size) / 1e6;
    printf("%-12s %8.0f MB/s   %-24s %8.0f MB/s   ratio %.2f\n", what, mb / ours, peer,
           theirs > 0 ? mb / theirs : 0.0, theirs > 0 ? theirs / ours : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    std::string target = argc > 1 ? argv[1] : "/dev/shm/vzdd_fill_bench.bin";
    int64_t mib = argc > 2 ? atoll(argv[2]) : 1024;
    int64_t size = mib << 20;
    const std::string dd = "dd of='" + target + "' bs=2M count=" + std::to_string(mib / 2) +
                           " conv=notrunc,fsync status=none";
    double zero_dd = best_of_three([&] { return seconds_of(dd + " if=/dev/zero"); });
    double rand_dd = best_of_three([&] { return seconds_of(dd + " if=/dev/urandom"); });
    double zero = best_of_three([&] { return fill(target, size, 0); });
    double rnd = best_of_three([&] { return fill(target, size, PWRITEX_RANDOM); });
    printf("target %s, %lld MiB, 2 MiB writes; ratio = our speed / dd's\n", target.c_str(),
           static_cast<long long>(mib));
    row("fill 0x00", size, zero, "dd if=/dev/zero", zero_dd);
    row("fill random", size, rnd, "dd if=/dev/urandom", rand_dd);
    if (argc <= 1) {
        unlink(target.c_str());
    }
    return 0;
}
