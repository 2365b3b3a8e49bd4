// File hashing and byte counting over a page-cached file, side by side with the tools a
// user would otherwise run, in one run, printed as MB/s and ratios (best of three):
//   md5+sha1+sha256 (one "hash_cal" thread per digest)  vs  md5sum alone, and vs
//                                                            dc3dd hash=md5 hash=sha1 hash=sha256
//   psha256 over the pool                                vs  cat file > /dev/null
//   pxxh3 over the pool (a digest cheaper than reading)  vs  cat file > /dev/null
//   byte counting over the pool                          vs  cat file > /dev/null
// The pool rows run twice: read on the caller's thread alone ("1 reader") and by the
// reader threads of a positioned source ("readers"), so the ratio of the two is the gain
// of reading on several threads.
// Usage: file_hash_bench [file [size_mib]]  (default: a 2048 MiB file of random bytes in
// $TMPDIR, made once and kept). Not a test: run it by hand on an otherwise idle machine.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "libpal/comm/errp.h"
#include "libpal/hash/hash_mode.h"
#include "libpal/tframe/file_bcount.h"
#include "libpal/tframe/file_hash.h"

namespace {

constexpr uint32_t kBlock = 2u << 20;  // vzdd's default block size
constexpr uint32_t kCount = 32;        // 64 MiB ranges

int64_t fd_pread(void* h, void* buf, size_t len, int64_t off) {
    return pread(*static_cast<int*>(h), buf, len, off);
}
int64_t fd_pread_mt(void* h, void* buf, size_t len, int64_t off, errp* e) {
    int64_t n = pread(*static_cast<int*>(h), buf, len, off);
    if (n < 0) {
        ERRP_SET(e, VERR_DEV_IO, "read failed");
    }
    return n;
}
int fd_error(void*, errp* e) {
    return ERRP_SET(e, VERR_DEV_IO, "read failed");
}

double seconds_of(const std::string& cmd) {
    auto t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) {
        return -1;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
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

// readers: 1 for the caller's thread alone, 0 for the default reader threads.
double hash_file(const char* path, int64_t size, uint32_t mode, bool pool, uint32_t readers) {
    int fd = open(path, O_RDONLY);
    errp e{};
    file_hash_param p{};
    p.mode = mode;
    p.handle = &fd;
    p.read = fd_pread;
    p.vperror = fd_error;
    p.block_size = kBlock;
    p.block_count = kCount;
    p.use_thread_pool = pool;
    p.pread_mt = fd_pread_mt;
    p.read_threads = readers;
    auto t0 = std::chrono::steady_clock::now();
    file_hash* ctx = file_hash_open(&p, &e);
    for (int64_t off = 0; ctx != nullptr && off < size; off += int64_t{kBlock} * kCount) {
        if (file_hash_cal(ctx, static_cast<uint64_t>(off), kBlock * kCount) != 0) {
            break;
        }
    }
    unsigned char digest[64];
    for (size_t i = 0; i < HASH_MODE_COUNT; i++) {
        if (mode & hash_mode_at(i)->bit) {
            file_hash_get_digest(ctx, hash_mode_at(i)->bit, digest, sizeof digest);
        }
    }
    file_hash_free(ctx);
    close(fd);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double count_file(const char* path, int64_t size, uint32_t readers) {
    int fd = open(path, O_RDONLY);
    errp e{};
    file_bcount_param p{};
    p.handle = &fd;
    p.read = fd_pread;
    p.vperror = fd_error;
    p.block_size = kBlock;
    p.use_thread_pool = 1;
    p.pread_mt = fd_pread_mt;
    p.read_threads = readers;
    auto t0 = std::chrono::steady_clock::now();
    file_bcount* ctx = file_bcount_open(&p, &e);
    for (int64_t off = 0; ctx != nullptr && off < size; off += int64_t{kBlock} * kCount) {
        if (file_bcount_cal(ctx, static_cast<uint64_t>(off), kBlock * kCount) != 0) {
            break;
        }
    }
    file_bcount_free(ctx);
    close(fd);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void row(const char* what, int64_t size, double ours, const char* peer, double theirs) {
    double mb = static_cast<double>(size) / 1e6;
    if (theirs <= 0) {
        printf("%-34s %8.0f MB/s   %-40s (not available)\n", what, mb / ours, peer);
        return;
    }
    printf("%-34s %8.0f MB/s   %-40s %8.0f MB/s   ratio %.2f\n", what, mb / ours, peer, mb / theirs,
           theirs / ours);
}

}  // namespace

int main(int argc, char** argv) {
    std::string path = argc > 1 ? argv[1]
                                : std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") +
                                      "/vzdd_hash_bench.bin";
    int64_t mib = argc > 2 ? atoll(argv[2]) : 2048;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || st.st_size != mib << 20) {
        FILE* f = fopen(path.c_str(), "wb");
        if (f == nullptr) {
            perror(path.c_str());
            return 1;
        }
        std::mt19937_64 gen(1);
        std::vector<uint64_t> buf((1 << 20) / 8);
        for (int64_t i = 0; i < mib; i++) {
            for (auto& x : buf) {
                x = gen();
            }
            fwrite(buf.data(), 1, 1 << 20, f);
        }
        fclose(f);
    }
    int64_t size = mib << 20;
    std::string q = "'" + path + "'";
    seconds_of("cat " + q + " > /dev/null");  // into the page cache

    double cat = best_of_three([&] { return seconds_of("cat " + q + " > /dev/null"); });
    double md5sum = best_of_three([&] { return seconds_of("md5sum " + q + " > /dev/null"); });
    double dc3dd = best_of_three([&] {
        return seconds_of("dc3dd if=" + q +
                          " hash=md5 hash=sha1 hash=sha256 of=/dev/null "
                          ">/dev/null 2>&1");
    });
    const uint32_t three = HASH_MODE_MD5 | HASH_MODE_SHA1 | HASH_MODE_SHA256;
    double ours3 = best_of_three([&] { return hash_file(path.c_str(), size, three, false, 0); });
    double psha1 =
        best_of_three([&] { return hash_file(path.c_str(), size, HASH_MODE_PSHA256, true, 1); });
    double psha =
        best_of_three([&] { return hash_file(path.c_str(), size, HASH_MODE_PSHA256, true, 0); });
    double pxxh1 =
        best_of_three([&] { return hash_file(path.c_str(), size, HASH_MODE_PXXH3, true, 1); });
    double pxxh =
        best_of_three([&] { return hash_file(path.c_str(), size, HASH_MODE_PXXH3, true, 0); });
    double bcount1 = best_of_three([&] { return count_file(path.c_str(), size, 1); });
    double bcount = best_of_three([&] { return count_file(path.c_str(), size, 0); });

    printf("file %s, %lld MiB, page-cached; ratio = our speed / peer speed\n", path.c_str(),
           static_cast<long long>(mib));
    row("md5+sha1+sha256", size, ours3, "md5sum (md5 alone)", md5sum);
    row("md5+sha1+sha256", size, ours3, "dc3dd hash=md5 hash=sha1 hash=sha256", dc3dd);
    row("psha256 (pool, 1 reader)", size, psha1, "cat > /dev/null", cat);
    row("psha256 (pool, readers)", size, psha, "cat > /dev/null", cat);
    row("pxxh3 (pool, 1 reader)", size, pxxh1, "cat > /dev/null", cat);
    row("pxxh3 (pool, readers)", size, pxxh, "cat > /dev/null", cat);
    row("byte count (pool, 1 reader)", size, bcount1, "cat > /dev/null", cat);
    row("byte count (pool, readers)", size, bcount, "cat > /dev/null", cat);
    return 0;
}
