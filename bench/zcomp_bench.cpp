// The compression layer against the raw LZ4 block calls on 64 KiB blocks of three kinds
// (zeros, random bytes, text): the layer packs at acceleration 17 through a reused state,
// the peer at the library's default of 1 and at 17. Ratios are in the counters.
#include <benchmark/benchmark.h>
#include <lz4.h>

#include <cstring>
#include <random>
#include <vector>

#include "libpack/zcomp.h"

namespace {

// Times LZ4 packing and unpacking of one generated block per benchmark argument, through the layer
// and directly. Each benchmark builds its input and buffers before the timed loop, so only the
// codec call is measured; the unpacking ones also pack their block there, once. The last packed
// size then goes to set_counters, which turns it into the ratio. The layer's handle is named,
// opened, used and closed in that order.
constexpr int kBlock = 65536;

// The fixed seed gives each benchmark the same bytes for a kind, so the layer and its peer work on
// equal input. A kind other than 0 and 1 falls through to the text.
std::vector<char> block(int kind) {
    std::vector<char> b(kBlock);
    std::mt19937 rng(42);
    // The sentence has 67 characters and sizeof counts the NUL too, hence the minus one below.
    // Repeated unchanged it would pack to almost nothing; the random digits break up the long
    // matches.
    const char text[] = "convert and copy a file, block by block, with hashes and a summary\n";
    for (size_t i = 0; i < b.size(); i++) {
        if (kind == 0)
            b[i] = 0;
        else if (kind == 1)
            b[i] = static_cast<char>(rng());
        else  // the text with one character in eight replaced by a digit
            b[i] =
                rng() % 8 == 0 ? static_cast<char>('0' + rng() % 10) : text[i % (sizeof text - 1)];
    }
    return b;
}

// Throughput counts unpacked bytes in both directions, so packing and unpacking rates compare
// directly. A lower ratio is better: 16384 packed bytes give 0.25, and random bytes end slightly
// above 1.
void set_counters(benchmark::State& st, int packed) {
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * kBlock);
    st.counters["ratio"] = static_cast<double>(packed) / kBlock;
}

void BM_zcomp_compress(benchmark::State& st) {
    const auto in = block(static_cast<int>(st.range(0)));
    zcomp_init();
    zcomp_t z{};
    // The open call gets nothing but the handle, so the codec name has to be in it beforehand.
    strcpy(z.name, "lz4");
    zcomp_open_ex(&z);
    std::vector<char> out(static_cast<size_t>(zcomp_bound(kBlock)));
    int32_t n = 0;
    for (auto _ : st) {
        n = zcomp_compress(&z, in.data(), kBlock, out.data(), static_cast<int32_t>(out.size()));
        benchmark::DoNotOptimize(n);
    }
    set_counters(st, n);
    zcomp_close(&z);
}

void BM_lz4_compress_default(benchmark::State& st) {
    const auto in = block(static_cast<int>(st.range(0)));
    std::vector<char> out(static_cast<size_t>(LZ4_compressBound(kBlock)));
    int n = 0;
    for (auto _ : st) {
        n = LZ4_compress_default(in.data(), out.data(), kBlock, static_cast<int>(out.size()));
        benchmark::DoNotOptimize(n);
    }
    set_counters(st, n);
}

void BM_lz4_compress_fast17(benchmark::State& st) {
    const auto in = block(static_cast<int>(st.range(0)));
    std::vector<char> out(static_cast<size_t>(LZ4_compressBound(kBlock)));
    int n = 0;
    for (auto _ : st) {
        n = LZ4_compress_fast(in.data(), out.data(), kBlock, static_cast<int>(out.size()), 17);
        benchmark::DoNotOptimize(n);
    }
    set_counters(st, n);
}

// The exact packed size n, not the capacity of the buffer, is what the decoder gets as input
// length.
void BM_zcomp_decompress(benchmark::State& st) {
    const auto in = block(static_cast<int>(st.range(0)));
    zcomp_init();
    zcomp_t z{};
    strcpy(z.name, "lz4");
    zcomp_open_ex(&z);
    std::vector<char> packed(static_cast<size_t>(zcomp_bound(kBlock))), out(kBlock);
    const int32_t n =
        zcomp_compress(&z, in.data(), kBlock, packed.data(), static_cast<int32_t>(packed.size()));
    for (auto _ : st)
        benchmark::DoNotOptimize(zcomp_decompress(&z, packed.data(), n, out.data(), kBlock));
    set_counters(st, n);
    zcomp_close(&z);
}

// Packs at 17 like the layer, so that both decoders read streams made at the same acceleration.
void BM_lz4_decompress_safe(benchmark::State& st) {
    const auto in = block(static_cast<int>(st.range(0)));
    std::vector<char> packed(static_cast<size_t>(LZ4_compressBound(kBlock))), out(kBlock);
    const int n =
        LZ4_compress_fast(in.data(), packed.data(), kBlock, static_cast<int>(packed.size()), 17);
    for (auto _ : st)
        benchmark::DoNotOptimize(LZ4_decompress_safe(packed.data(), out.data(), n, kBlock));
    set_counters(st, n);
}

// Argument: 0 zeros, 1 random bytes, 2 text.
BENCHMARK(BM_zcomp_compress)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_lz4_compress_default)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_lz4_compress_fast17)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_zcomp_decompress)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_lz4_decompress_safe)->Arg(0)->Arg(1)->Arg(2);

}  // namespace

BENCHMARK_MAIN();
