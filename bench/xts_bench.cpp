// Sector cipher throughput over 2 MiB buffers: our XTS-AES-256 encrypt and decrypt on one
// core (on the best instructions the processor has, on AES-NI alone and on the portable
// mbed TLS path) and spread
// over every core by a worker pool, next to OpenSSL's EVP aes-256-xts decrypting the same
// buffers with the same transform (one EVP call per 512-byte unit, the key written
// twice); then a table of MB/s and ours / OpenSSL from the best of five repetitions.
// OpenSSL is also timed on one call over the whole buffer (one tweak for 2 MiB, not the
// same transform): the speed of its block loop without per-unit calls.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "../test/libcrypt/std_thread_pool.h"
#include "libcrypt/cipher_bs.h"

namespace {

constexpr uint32_t kBuf = 2u << 20;

std::vector<uint8_t>& buffer() {
    static std::vector<uint8_t> b = [] {
        std::vector<uint8_t> v(kBuf);
        std::mt19937 gen(1);
        for (auto& x : v)
            x = static_cast<uint8_t>(gen());
        return v;
    }();
    return b;
}

const std::vector<uint8_t>& key() {
    static const std::vector<uint8_t> k = [] {
        std::vector<uint8_t> v(32);
        std::mt19937 gen(2);
        for (auto& x : v)
            x = static_cast<uint8_t>(gen());
        return v;
    }();
    return k;
}

// workers 1 with the inline table: one core; workers 0 with a thread pool: every core.
// paths: the instruction sets allowed (xts_cpu_allow).
void bm_ours(benchmark::State& st, bool decrypt, unsigned paths, bool pool) {
    xts_cpu_allow(paths);
    const cipher_bs_cfg cfg = {pool ? 0u : 1u, pool ? std_thread_pool::ops() : cipher_pool_inline(),
                               0, XTS_UNIT_SIZE};
    cipher_bs_ctx* c = cipher_bs_open2("aes", &cfg);
    if (c == nullptr || cipher_setkey(c, key().data()) != 0) {
        st.SkipWithError("cipher set-up failed");
        cipher_bs_close(c);
        return;
    }
    auto& b = buffer();
    for (auto _ : st) {
        if (decrypt)
            cipher_bs_decrypt(c, 0, b.data(), kBuf);
        else
            cipher_bs_encrypt(c, 0, b.data(), kBuf);
        benchmark::DoNotOptimize(b.data());
    }
    cipher_bs_close(c);
    xts_cpu_allow(XTS_CPU_ALL);
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * kBuf);
}

void bm_openssl(benchmark::State& st, bool per_unit) {
    std::vector<uint8_t> k2 = key();
    k2.insert(k2.end(), key().begin(), key().end());
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    uint8_t iv[16] = {};
    // Decryption: OpenSSL refuses to encrypt with two equal key halves.
    if (c == nullptr || EVP_DecryptInit_ex(c, EVP_aes_256_xts(), nullptr, k2.data(), iv) != 1) {
        st.SkipWithError("EVP set-up failed");
        EVP_CIPHER_CTX_free(c);
        return;
    }
    auto& b = buffer();
    const uint32_t step = per_unit ? 512 : kBuf;
    for (auto _ : st) {
        for (uint32_t off = 0; off < kBuf; off += step) {
            const uint64_t unit = off / 512;
            for (int i = 0; i < 8; ++i)
                iv[i] = static_cast<uint8_t>(unit >> (8 * i));
            int out = 0;
            EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, iv);
            EVP_DecryptUpdate(c, b.data() + off, &out, b.data() + off, static_cast<int>(step));
        }
        benchmark::DoNotOptimize(b.data());
    }
    EVP_CIPHER_CTX_free(c);
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * kBuf);
}

// Keeps the best rate of each benchmark's repetitions for the ratio table.
class rate_reporter : public benchmark::ConsoleReporter {
public:
    explicit rate_reporter(OutputOptions opts) : ConsoleReporter(opts) {}
    std::map<std::string, double> mbps;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            const auto it = r.counters.find("bytes_per_second");
            if (r.run_type != Run::RT_Iteration || it == r.counters.end())
                continue;
            double& best = mbps[r.run_name.function_name];
            best = std::max(best, it->second.value / 1e6);
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

void print_ratios(const std::map<std::string, double>& mbps) {
    struct row {
        const char* name;
        const char* ours;
        double min_ratio;  // target ours / OpenSSL per unit (0: none)
    };
    const row rows[] = {
        {"encrypt, 1 core", "ours/encrypt", 0.8},
        {"decrypt, 1 core", "ours/decrypt", 0.8},
        {"encrypt, AES-NI", "ours/encrypt_aesni", 0},
        {"decrypt, AES-NI", "ours/decrypt_aesni", 0},
        {"encrypt, portable", "ours/encrypt_portable", 0},
        {"decrypt, portable", "ours/decrypt_portable", 0},
        {"encrypt, pool", "ours/encrypt_pool", 0},
        {"decrypt, pool", "ours/decrypt_pool", 0},
        {"OpenSSL, 1 call", "openssl/decrypt_one_call", 0},
    };
    const auto peer = mbps.find("openssl/decrypt");
    if (peer == mbps.end())
        return;
    printf("\nOpenSSL EVP aes-256-xts decrypt, per 512-byte unit, 1 core: %.0f MB/s\n",
           peer->second);
    printf("%-20s %12s %8s\n", "", "MB/s", "ratio");
    for (const auto& r : rows) {
        const auto o = mbps.find(r.ours);
        if (o == mbps.end())
            continue;
        const double ratio = o->second / peer->second;
        printf("%-20s %12.0f %8.2f%s\n", r.name, o->second, ratio,
               r.min_ratio > 0 && ratio < r.min_ratio ? "  below target" : "");
    }
}

void reg(benchmark::internal::Benchmark* b) {
    b->Repetitions(5)->MinTime(0.2)->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned all = XTS_CPU_ALL;
    const unsigned aesni = XTS_CPU_AESNI;
    reg(benchmark::RegisterBenchmark("ours/encrypt", bm_ours, false, all, false));
    reg(benchmark::RegisterBenchmark("ours/decrypt", bm_ours, true, all, false));
    reg(benchmark::RegisterBenchmark("openssl/decrypt", bm_openssl, true));
    reg(benchmark::RegisterBenchmark("openssl/decrypt_one_call", bm_openssl, false));
    reg(benchmark::RegisterBenchmark("ours/encrypt_aesni", bm_ours, false, aesni, false));
    reg(benchmark::RegisterBenchmark("ours/decrypt_aesni", bm_ours, true, aesni, false));
    reg(benchmark::RegisterBenchmark("ours/encrypt_portable", bm_ours, false, 0u, false));
    reg(benchmark::RegisterBenchmark("ours/decrypt_portable", bm_ours, true, 0u, false));
    reg(benchmark::RegisterBenchmark("ours/encrypt_pool", bm_ours, false, all, true));
    reg(benchmark::RegisterBenchmark("ours/decrypt_pool", bm_ours, true, all, true));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    rate_reporter rep(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                            : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&rep);
    benchmark::Shutdown();
    print_ratios(rep.mbps);
    return 0;
}
