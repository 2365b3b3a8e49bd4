// Digest throughput over 1 MiB buffers on one core: each of our digests and the CRC-32
// next to its peer in the same run (OpenSSL's EVP digests, xxHash's XXH3_128bits; the
// CRC-32, which is zlib's, has none), then a table of MB/s and ours / peer from the best
// of five repetitions of each (the best is the least disturbed by other load).
// The digests run on the code the processor selects; SHA-1, SHA-256 and SHA-512 are
// also measured on the portable code (VZ_HASH_PORTABLE=1), and SHA-1 on its AVX2 code
// (what a processor without AVX-512 and without SHA-NI runs).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "libpal/hash/crc.h"
#include "libpal/hash/hash_cpu.h"
#include "libpal/hash/md5.h"
#include "libpal/hash/sha1.h"
#include "libpal/hash/sha256.h"
#include "libpal/hash/sha512.h"
#include "libpal/hash/sm3.h"
#include "libpal/hash/xxh3.h"

namespace {

// 1 MiB, 1048576 bytes. Our digests, the peers and the CRC-32 all hash this same length, so their
// rates compare directly.
constexpr size_t kBuf = 1 << 20;

// Filled on the first call and then shared read-only by the benchmarks. The fixed seed gives the
// same bytes in every run, and callers fetch the buffer before their timing loop, so the fill is
// not measured.
const std::vector<uint8_t>& buffer() {
    static const std::vector<uint8_t> b = [] {
        std::vector<uint8_t> v(kBuf);
        std::mt19937 gen(1);
        for (auto& x : v)
            x = static_cast<uint8_t>(gen());
        return v;
    }();
    return b;
}

using oneshot_fn = void (*)(const void*, size_t, uint8_t*);

// mask: the extensions allowed (hash_cpu_allow); HASH_CPU_ALL for the processor's choice.
void bm_ours(benchmark::State& st, oneshot_fn fn, unsigned mask) {
    // The digest function takes no mask, so the choice of code must be made here, before the loop.
    // A mask of 0 allows no extension, which is how the portable rows are measured.
    hash_cpu_allow(mask);
    const auto& b = buffer();
    // 64 bytes fit the longest digest registered here, SHA-512. The function is not told the size,
    // so a longer digest would need a larger array.
    uint8_t d[64];
    for (auto _ : st) {
        fn(b.data(), b.size(), d);
        // Marks the digest as used, so the compiler cannot drop the hashing as dead work.
        benchmark::DoNotOptimize(d);
    }
    // The library turns this total into the bytes_per_second counter. A benchmark that does not
    // set it is missing from the ratio table, because rate_reporter skips runs without that
    // counter.
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * b.size()));
    hash_cpu_force_portable(false);
}

// The algorithm comes as a getter such as EVP_sha256 and is looked up once. The context is also
// made once, so an iteration pays for init, update and final but not for allocation.
void bm_evp(benchmark::State& st, const EVP_MD* (*md)()) {
    const auto& b = buffer();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const EVP_MD* m = md();
    uint8_t d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    for (auto _ : st) {
        // A finished context must be initialised again before it takes more data; this also makes
        // each iteration a whole digest, like the one-shot calls in bm_ours.
        EVP_DigestInit_ex(ctx, m, nullptr);
        EVP_DigestUpdate(ctx, b.data(), b.size());
        EVP_DigestFinal_ex(ctx, d, &n);
        benchmark::DoNotOptimize(d);
    }
    EVP_MD_CTX_free(ctx);
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * b.size()));
}

void bm_xxh3_peer(benchmark::State& st) {
    const auto& b = buffer();
    for (auto _ : st) {
        XXH128_hash_t h = XXH3_128bits(b.data(), b.size());
        benchmark::DoNotOptimize(h);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * b.size()));
}

void bm_crc32(benchmark::State& st) {
    const auto& b = buffer();
    for (auto _ : st) {
        // The constant 0 starts a new checksum each time instead of continuing from the previous
        // result.
        uint32_t c = hash_crc32(b.data(), b.size(), 0);
        benchmark::DoNotOptimize(c);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * b.size()));
}

// Keeps the best rate of each benchmark's repetitions for the ratio table.
class rate_reporter : public benchmark::ConsoleReporter {
public:
    explicit rate_reporter(OutputOptions opts) : ConsoleReporter(opts) {}
    // Best rate in MB/s (10^6 bytes), keyed by the registered name without the repetition or time
    // suffixes. It is filled during the run and read by main afterwards.
    std::map<std::string, double> mbps;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            const auto it = r.counters.find("bytes_per_second");
            // Mean, median and deviation rows arrive here under the same function name, so only
            // real repetitions may count towards the best.
            if (r.run_type != Run::RT_Iteration || it == r.counters.end())
                continue;
            // A name seen for the first time starts at 0, so its first rate wins. A counter of 5e9
            // bytes per second is kept as 5000.
            double& best = mbps[r.run_name.function_name];
            best = std::max(best, it->second.value / 1e6);
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

// Looks up rates by the names given to RegisterBenchmark in main, so the strings in both places
// must match exactly. A renamed or filtered-out benchmark of ours loses its row without a message.
void print_ratios(const std::map<std::string, double>& mbps) {
    struct row {
        const char* name;
        const char* ours;
        const char* peer;  // nullptr: no peer
        double min_ratio;  // target ours / peer (0: none)
        double min_mbps;   // target MB/s (0: none)
    };
    const row rows[] = {
        {"MD5", "ours/md5", "openssl/md5", 0.9, 0},
        {"SHA-1", "ours/sha1", "openssl/sha1", 0.9, 0},
        {"SHA-1 AVX2", "ours/sha1_avx2", "openssl/sha1", 0, 0},
        {"SHA-1 portable", "ours/sha1_portable", "openssl/sha1", 0, 0},
        {"SHA-256", "ours/sha256", "openssl/sha256", 0.9, 0},
        {"SHA-256 portable", "ours/sha256_portable", "openssl/sha256", 0, 0},
        {"SHA-512", "ours/sha512", "openssl/sha512", 0.9, 0},
        {"SHA-512 portable", "ours/sha512_portable", "openssl/sha512", 0, 0},
        {"SM3", "ours/sm3", "openssl/sm3", 0.9, 0},
        {"XXH3-128", "ours/xxh3_128", "xxhash/XXH3_128bits", 0.9, 10000},
        {"CRC-32", "ours/crc32", nullptr, 0, 0},
    };
    printf("\n%-18s %12s %12s %8s\n", "digest", "ours MB/s", "peer MB/s", "ratio");
    for (const auto& r : rows) {
        const auto o = mbps.find(r.ours);
        // end() stands both for a row with no peer and for a peer that did not run; either way the
        // row prints dashes and no ratio.
        const auto p = r.peer != nullptr ? mbps.find(r.peer) : mbps.end();
        if (o == mbps.end())
            continue;
        const bool has_peer = p != mbps.end();
        const double ratio = has_peer ? o->second / p->second : 0;
        // A target of 0 cannot fail, since a ratio is not negative. With 850 MB/s against 1000,
        // the ratio 0.85 is under 0.9 and the row is marked. XXH3-128 has to meet both its ratio
        // and its MB/s target.
        const bool below =
            (has_peer && ratio < r.min_ratio) || (r.min_mbps > 0 && o->second < r.min_mbps);
        if (has_peer)
            printf("%-18s %12.0f %12.0f %8.2f%s\n", r.name, o->second, p->second, ratio,
                   below ? "  below target" : "");
        else
            printf("%-18s %12.0f %12s %8s%s\n", r.name, o->second, "-", "-",
                   below ? "  below target" : "");
    }
}

void reg(benchmark::internal::Benchmark* b) {
    // Five repetitions of at least 0.2 s each. Without UseRealTime the rates are based on CPU
    // time, which suits work done on the calling thread.
    b->Repetitions(5)->MinTime(0.2);
}

}  // namespace

int main(int argc, char** argv) {
    // The arguments after the function are stored and passed to it behind the State, here the
    // digest function and the mask.
    reg(benchmark::RegisterBenchmark("ours/md5", bm_ours, pl_md5, unsigned{HASH_CPU_ALL}));
    reg(benchmark::RegisterBenchmark("openssl/md5", bm_evp, EVP_md5));
    reg(benchmark::RegisterBenchmark("ours/sha1", bm_ours, pl_sha1, unsigned{HASH_CPU_ALL}));
    reg(benchmark::RegisterBenchmark("ours/sha1_avx2", bm_ours, pl_sha1, unsigned{HASH_CPU_AVX2}));
    reg(benchmark::RegisterBenchmark("ours/sha1_portable", bm_ours, pl_sha1, 0u));
    reg(benchmark::RegisterBenchmark("openssl/sha1", bm_evp, EVP_sha1));
    reg(benchmark::RegisterBenchmark("ours/sha256", bm_ours, pl_sha256, unsigned{HASH_CPU_ALL}));
    reg(benchmark::RegisterBenchmark("ours/sha256_portable", bm_ours, pl_sha256, 0u));
    reg(benchmark::RegisterBenchmark("openssl/sha256", bm_evp, EVP_sha256));
    reg(benchmark::RegisterBenchmark("ours/sha512", bm_ours, pl_sha512, unsigned{HASH_CPU_ALL}));
    reg(benchmark::RegisterBenchmark("ours/sha512_portable", bm_ours, pl_sha512, 0u));
    reg(benchmark::RegisterBenchmark("openssl/sha512", bm_evp, EVP_sha512));
    reg(benchmark::RegisterBenchmark("ours/sm3", bm_ours, pl_sm3, unsigned{HASH_CPU_ALL}));
    reg(benchmark::RegisterBenchmark("openssl/sm3", bm_evp, EVP_sm3));
    reg(benchmark::RegisterBenchmark("ours/xxh3_128", bm_ours, pl_xxh3_128,
                                     unsigned{HASH_CPU_ALL}));
    reg(benchmark::RegisterBenchmark("xxhash/XXH3_128bits", bm_xxh3_peer));
    reg(benchmark::RegisterBenchmark("ours/crc32", bm_crc32));
    // Initialize removes the flags it knows from argv, so it must run before the check below,
    // which rejects whatever is left.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    rate_reporter rep(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                            : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&rep);
    benchmark::Shutdown();
    // Has to follow the run, because the map is empty until ReportRuns has been called.
    print_ratios(rep.mbps);
    return 0;
}
